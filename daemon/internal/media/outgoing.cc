// Outgoing media: finished uploads taken into a message, its wire parts and the sent marks.
#include <nlohmann/json.hpp>

#include "internal/envelope/media.h"
#include "internal/media/body.h"
#include "internal/media/engine.h"
#include "internal/media/engine_internal.h"
#include "internal/rpc/error.h"

namespace quiv::media {

// Id checks that need no lock come first, then one locked pass looks up each upload. Nothing in
// the table changes here: an upload stays takeable until Sent marks it, so the same ids can be
// taken again after a failed send.
base::Result<std::shared_ptr<Outgoing>> Engine::Take(const std::vector<std::string>& media_ids) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  if (media_ids.empty()) return rpc::InvalidParams("no media to send");
  if (media_ids.size() > envelope::kMaxMediaItems) return rpc::InvalidParams("too many items in one thought");
  auto out = std::make_shared<Outgoing>();
  // The message shares the engine's mutex, because FileBody and Parts read items that Sent changes
  // under it.
  out->mu_ = mu_;
  for (size_t i = 0; i < media_ids.size(); ++i) {
    // Comparing pairs is cheap since the count is already capped. For a, b, a the match comes at i
    // = 2, j = 0.
    for (size_t j = 0; j < i; ++j) {
      if (media_ids[i] == media_ids[j]) return rpc::InvalidParams("the same media twice");
    }
  }
  std::lock_guard lock(*mu_);
  for (const auto& id : media_ids) {
    auto h = held_.find(id);
    // An entry with no out item, or one already sent, gets the same answer as an unknown id.
    if (h == held_.end() || !h->second.out || h->second.out->sent) {
      return base::Fail(AppErr("not_found", "that upload is not here (finish it with media.upload.end)"));
    }
    const OutItem& item = *h->second.out;
    // The first item sets the mode and type that the rest must match.
    if (out->ids_.empty()) {
      out->mode_ = item.mode;
      out->typ_ = item.typ;
    }
    if (item.mode != out->mode_)
      return rpc::InvalidParams("sealed and unsealed media cannot share one thought");
    // Two images pass. Two audio items fail although their types agree, since a count above one
    // needs "image".
    if (item.typ != out->typ_ || (media_ids.size() >= 2 && out->typ_ != "image")) {
      return rpc::InvalidParams("a thought carries photos, or one voice note, video or file");
    }
    out->ids_.push_back(id);
    out->outs_.push_back(h->second.out);
  }
  return out;
}

// Unlike Take, this hands out the bytes themselves, so an entry whose data is empty is refused
// too. One bad id fails the whole call.
base::Result<std::vector<Copy>> Engine::Copies(const std::vector<std::string>& media_ids) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  if (media_ids.empty()) return rpc::InvalidParams("no media to send");
  if (media_ids.size() > envelope::kMaxMediaItems) return rpc::InvalidParams("too many items in one thought");
  for (size_t i = 0; i < media_ids.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (media_ids[i] == media_ids[j]) return rpc::InvalidParams("the same media twice");
    }
  }
  std::vector<Copy> out;
  std::lock_guard lock(*mu_);
  for (const auto& id : media_ids) {
    auto h = held_.find(id);
    if (h == held_.end() || !h->second.out || h->second.out->sent || h->second.data.empty()) {
      return base::Fail(AppErr("not_found", "that upload is not here (finish it with media.upload.end)"));
    }
    const Held& held = h->second;
    // The clone belongs to the caller and stays usable after the lock is released.
    out.push_back(Copy{held.ref.kind.str(), held.ref.mime, held.out->name, held.data.Clone()});
  }
  return out;
}

// Ids no longer in the table are skipped, so the result can be shorter than the message and must
// not be paired with it by index.
std::vector<nodeapi::MediaRef> Engine::Refs(const Outgoing& out) {
  std::vector<nodeapi::MediaRef> refs;
  std::lock_guard lock(*mu_);
  for (const auto& id : out.ids_) {
    if (auto h = held_.find(id); h != held_.end()) refs.push_back(h->second.ref);
  }
  return refs;
}

void Engine::Sent(const Outgoing* out, std::string_view scope, std::string_view message_id) {
  if (!out) return;
  // A blank message id would give aliases that name no message, so nothing is marked.
  if (message_id.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  // The second item of direct message 900 gets the alias "dm:900:1".
  const std::string prefix =
      std::string(scope == "channel" ? "ch" : "dm") + ":" + std::string(message_id) + ":";
  std::lock_guard lock(*mu_);
  for (size_t i = 0; i < out->ids_.size(); ++i) {
    auto h = held_.find(out->ids_[i]);
    // The pointer comparison skips an entry replaced under the same id since Take. The index still
    // advances, so later aliases keep their item's position in the message.
    if (h == held_.end() || !h->second.out || h->second.out != out->outs_[i]) continue;
    OutItem& item = *h->second.out;
    item.sent = true;
    ClearKeys(item);
    alias_[prefix + std::to_string(i)] = out->ids_[i];
  }
}

// The flag is false unless the message is exactly one file; the string is then empty and not a
// body.
std::pair<std::string, bool> Outgoing::FileBody(std::string_view caption) const {
  if (outs_.size() != 1 || typ_ != "file") return {{}, false};
  std::string name;
  int64_t size = 0;
  {
    std::lock_guard lock(*mu_);
    name = outs_[0]->name;
    size = outs_[0]->size;
  }
  return {EncodeFileBody(name, size, caption), true};
}

base::Result<Outgoing::Wire> Outgoing::Parts(envelope::Sealer& sealer, std::string_view body_nonce,
                                             std::string_view sender, bool to_companion) const {
  using Json = nlohmann::json;
  Wire w;
  w.message_type = typ_;
  if (mode_ == "ss1") {
    if (to_companion) {
      return base::Fail(
          AppErr("invalid_state",
                 "this was sealed for a friend; the Companion reads it unsealed, so send it again"));
    }
    std::vector<envelope::MediaItem> items;
    {
      std::lock_guard lock(*mu_);
      for (const auto& o : outs_) {
        if (o->item.object.media_key.empty()) {
          // The wiping guard below does not exist yet, so this return has to wipe the keys copied
          // so far.
          for (auto& it : items) keys::Wipe(it.object.media_key);
          return base::Fail(AppErr("invalid_state", "that upload is no longer held"));
        }
        items.push_back(o->item);
      }
    }
    // From here on, success and failure alike wipe the copied keys when the function returns.
    struct WipeItems {
      std::vector<envelope::MediaItem>& v;
      ~WipeItems() {
        for (auto& it : v) keys::Wipe(it.object.media_key);
      }
    } wipe{items};
    if (body_nonce.empty() || sender.empty()) {
      return base::Fail(AppErr("internal", "the body has no nonce to bind to"));
    }
    Json payload = Json::object();
    payload["message_type"] = typ_;
    auto sealed = envelope::SealMediaWire(sealer, payload, items, body_nonce, sender);
    if (!sealed) return base::Fail(AppErr("internal", "could not seal that media"));
    w.uri = (*sealed)["uri"].dump();
    w.pulse_metadata = (*sealed)["pulse_metadata"].dump();
    return w;
  }
  Json list = Json::array();
  {
    std::lock_guard lock(*mu_);
    for (const auto& o : outs_) {
      if (typ_ == "audio") {
        list.push_back(o->gs);
      } else {
        list.push_back(Json{{"gsURI", o->gs}});
      }
    }
  }
  w.uri = list.dump();
  return w;
}

}  // namespace quiv::media
