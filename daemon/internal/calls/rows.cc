/*
 * Turns a call's media key into sealed rows for its members and back again, and derives each
 * sender's frame key from it. For sending, TargetKeys resolves atom ids to public keys, and
 * SealRows builds a plaintext per target with MediaPayload and boxes it through the Holder.
 * OpenRowContent goes the other way and hands out a key only after the sealed member, call, epoch
 * and owner have been checked. Both directions need an unlocked Holder, while frame keys need only
 * the media key.
 */
#include "internal/calls/rows.h"

#include <sodium.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/calls/call.h"
#include "internal/calls/engine.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"

namespace quiv::calls {

namespace {

// Malformed encodings, a box that does not open and wrong content share this one refusal, so its
// reason does not tell which check failed.
tl::unexpected<base::Error> Invalid() {
  return Refuse("group_key_invalid", "the call's key did not check out");
}

// Twenty digits are as many as 2^64-1 has. Overflow is caught by from_chars, and a partial read by
// the end check: "1.5" stops at the dot and gives nothing. Leading zeros pass, so "007" reads as
// 7.
std::optional<std::uint64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// JSON string escaping for the few texts a row carries (ids and base64 need none, but a call id or
// member id from the wire is escaped all the same).
void AppendString(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

}  // namespace

base::Result<keys::SecureBytes> FrameKey(std::string_view mk, std::string_view call_id,
                                         std::string_view sender) {
  if (mk.size() != 32) return base::Fail("calls: a media key is 32 bytes");
  std::string info;
  info.reserve(kFrameLabel.size() + sender.size());
  info.append(kFrameLabel);
  info.append(sender);
  // The call id is normalised so that members who hold it in different letter case still derive
  // the same key.
  auto key = keys::HkdfSha256(mk, NormID(call_id), info, 32);
  if (!key) return base::Fail(key.error());
  return keys::EncodeB64Secret(key->view());
}

bool ValidAtomID(std::string_view id) {
  auto n = Number(id);
  return n && *n != 0;
}

bool IdLess(std::string_view a, std::string_view b) {
  auto x = Number(a), y = Number(b);
  // By number "9" comes before "10", which a byte comparison would reverse. "7" and "007" are
  // equal here, so neither is less.
  if (x && y) return *x < *y;
  return a < b;
}

keys::SecureBytes MediaPayload(std::string_view mk, std::string_view call_id, std::int64_t epoch,
                               std::string_view for_member, std::string_view owner) {
  auto b64 = keys::EncodeB64Secret(mk);
  // Written by hand into locked memory: the media key never passes through a JSON library's strings.
  std::string head = "{\"mk\":\"";
  std::string tail = "\",\"callId\":";
  AppendString(tail, call_id);
  tail += ",\"epoch\":" + std::to_string(epoch) + ",\"forMemberId\":";
  AppendString(tail, for_member);
  tail += ",\"ownerId\":";
  AppendString(tail, owner);
  tail += "}";
  // Sized exactly from the three parts, so the copies below fill the buffer without a gap; a
  // 32-byte key takes 44 characters between head and tail.
  auto out = keys::SecureBytes::Locked(head.size() + b64.size() + tail.size());
  char* p = reinterpret_cast<char*>(out.data());
  std::copy(head.begin(), head.end(), p);
  std::copy(b64.view().begin(), b64.view().end(), p + head.size());
  std::copy(tail.begin(), tail.end(), p + head.size() + b64.size());
  return out;
}

// All or nothing: one failed draw or seal returns the error and discards the rows already made.
base::Result<std::vector<MediaUpload>> SealRows(keys::Holder* holder, const RandFn& rand, std::string_view mk,
                                                std::string_view call_id, std::string_view self,
                                                std::int64_t epoch, const std::vector<WrapTarget>& targets) {
  if (!holder) return base::Fail(keys::kErrLocked);
  auto own = holder->PublicKey();
  if (!own) return base::Fail(own.error());
  const std::string sender = keys::EncodeB64(*own);
  RandFn draw = rand ? rand : SystemRand();
  std::vector<MediaUpload> rows;
  rows.reserve(targets.size());
  for (const auto& t : targets) {
    // Built anew for each target because the member's id is sealed inside, which lets the reader
    // refuse a row meant for someone else.
    auto content = MediaPayload(mk, call_id, epoch, t.id, self);
    std::string nonce(24, '\0');
    if (auto st = draw(nonce.data(), nonce.size()); !st) return base::Fail(st.error());
    auto box = holder->BoxSeal(content.view(), nonce, t.pub);
    if (!box) return base::Fail(box.error());
    rows.push_back({t.uid, keys::EncodeB64(*box), keys::EncodeB64(nonce), sender});
  }
  return rows;
}

base::Result<OpenedRow> OpenRowContent(keys::Holder* holder, const KeyRow& row, std::string_view call_id,
                                       std::string_view self) {
  auto box = keys::DecodeB64(row.encrypted_key);
  auto nonce = keys::DecodeB64(row.iv);
  auto spk = keys::DecodeB64(row.sender_pub);
  // Checked before the holder is used, so a malformed row is group_key_invalid even while the key
  // is locked.
  if (!box || !nonce || !spk || nonce->size() != 24 || spk->size() != 32) return Invalid();
  if (!holder) return Refuse("key_locked", "the key is locked");
  auto plain = holder->BoxOpen(*box, *nonce, *spk);
  if (!plain) {
    if (plain.error().Is(keys::kErrLocked)) return Refuse("key_locked", "the key is locked");
    return Invalid();
  }
  // The plaintext is parsed once and its copy of the key is wiped with the parse tree.
  auto j = nlohmann::json::parse(plain->view(), nullptr, false);
  // Declared after the parse tree, so it is destroyed first and wipes the key's text on each
  // return below.
  struct Wipe {
    nlohmann::json& j;
    ~Wipe() {
      if (j.is_object())
        if (auto it = j.find("mk"); it != j.end() && it->is_string())
          sodium_memzero(it->get_ref<std::string&>().data(), it->get_ref<std::string&>().size());
    }
  } wipe{j};
  if (!j.is_object()) return Invalid();
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Kept as an iterator instead of going through text(), which would leave a copy of the key that
  // Wipe does not reach.
  auto mk_text = j.find("mk");
  auto for_member = text("forMemberId");
  auto cid = text("callId");
  auto ep = j.find("epoch");
  auto owner = FlexMember(j, "ownerId");
  if (mk_text == j.end() || !mk_text->is_string() || !for_member || !cid || ep == j.end() ||
      !ep->is_number_integer() || !owner)
    return Invalid();
  std::int64_t epoch = ep->get<std::int64_t>();
  if (*for_member != self || NormID(*cid) != NormID(call_id) || epoch < 0 || !ValidAtomID(*owner))
    return Invalid();
  // Comes after the other content checks, so this error means a row that is right for this member
  // and call but labelled, say, 2 with 1 sealed inside.
  if (row.epoch != epoch) return base::Fail(kErrRowLabel);
  auto mk = keys::DecodeB64Secret(mk_text->get_ref<const std::string&>());
  if (!mk || mk->size() != 32) return Invalid();
  return OpenedRow{std::move(*mk), epoch, *owner, *spk};
}

// Ids that cannot be served are skipped and the rest go on, so the result may be shorter than ids
// but keeps their order. A cancelled context ends the loop with its error.
base::Result<std::vector<WrapTarget>> Engine::TargetKeys(const base::Context& ctx, const std::string& call_id,
                                                         const std::string& self,
                                                         const std::vector<std::string>& ids) {
  auto* h = Holder();
  if (!h) return base::Fail(keys::kErrLocked);
  auto own = h->PublicKey();
  if (!own) return base::Fail(own.error());
  std::vector<WrapTarget> out;
  for (const auto& id : ids) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    auto uid = ValidAtomID(id) ? Number(id) : std::nullopt;
    if (!uid) continue;
    // This atom's key comes from the holder, not the directory, and so passes no pin check.
    if (id == self) {
      out.push_back({id, *uid, *own});
      continue;
    }
    auto key = DirectoryKey(ctx, id);
    if (!key) continue;
    if (cfg_.pins->Check(id, *key).changed) {
      Log("warn", "a member's key differs from the pin; nothing is wrapped for them", "call", Short(call_id));
      (void)PinChanged(id, call_id);
      continue;
    }
    out.push_back({id, *uid, std::move(*key)});
  }
  // An empty list is an error, so a caller that gets targets has at least one to seal for.
  if (out.empty()) return base::Fail("calls: nobody to wrap for");
  return out;
}

}  // namespace quiv::calls
