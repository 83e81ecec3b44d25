// The phone gate and the message dispatch: the catalogue of phone message types, the gate every
// phone request passes (kill switch, phone use, scope, screen lock, the freshness of the biometric
// proof), the challenge and proof, signed actions, the one nonce memory per device, the per-device
// work queue, the mission writes, and the frames and strict bodies all phone handlers share.
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <array>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/consent/consent.h"
#include "internal/consent/phone_labels.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;

// Counted from the latest proof, typing or read, so steady reading keeps it open.
constexpr std::chrono::seconds kReadWindow{900};
// Shorter than the read window and not extended by reads: it counts from the latest proof or
// typing.
constexpr std::chrono::seconds kActWindow{300};
// While a challenge is younger than this, another is not sent, so a burst of stale requests leads
// to one bio.need.
constexpr std::chrono::seconds kChallengeSpacing{30};
// Longer than the spacing, but a newer challenge replaces the older nonce, which then fails even
// within its 60 seconds.
constexpr std::chrono::seconds kProofLife{60};

// The size must equal the number of entries. A size too large would leave empty views at the end,
// and In would then accept an empty type.
constexpr std::array<std::string_view, 24> kReadTypes = {
    "sessions",
    "state",
    "snapshot",
    "transcript.items",
    "resize",
    "diff.get",
    "hands.view",
    "hands.audit",
    "presence",
    "ping",
    "wb.presence.get",
    "wb.resume.list",
    "wb.complete",
    "wb.sessions.list",
    "wb.repos.list",
    "wb.devices.list",
    "wb.approvals.list",
    "wb.transcript.get",
    "wb.changes.get",
    "wb.diff.get",
    "wb.live.open",
    "wb.live.resync",
    "wb.live.close",
    "wb.live.ack",
};
// These pass the read gate without moving last_read, so background traffic such as pings does not
// keep the read window open.
constexpr std::array<std::string_view, 5> kNoRefresh = {"ping", "presence", "resize", "wb.live.ack",
                                                        "wb.live.close"};
constexpr std::array<std::string_view, 12> kWatchTypes = {
    "watch.ask",    "watch.key",    "watch.tap",     "watch.list",     "watch.stop",     "watch.type",
    "watch.scroll", "watch.secret", "watch.approve", "watch.handback", "watch.takeover", "watch.frame_ack",
};
constexpr std::array<std::string_view, 6> kMissionWrites = {"wb.live.wheel",     "wb.live.resize",
                                                            "wb.session.new",    "wb.session.stop",
                                                            "wb.session.rename", "wb.session.resume"};
// Queued types whose handlers are installed from outside the consent.
constexpr std::array<std::string_view, 5> kInstalled = {"release", "file.put", "read.grant", "read.deny",
                                                        "read.stop"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// A SAX builder that refuses a key given twice in one object and nesting past the bound.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  bool null() override { return Put(json(nullptr)); }
  bool boolean(bool v) override { return Put(json(v)); }
  bool number_integer(number_integer_t v) override { return Put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(json(v)); }
  bool string(string_t& v) override { return Put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // The top of the stack is the object being filled, as the parser reports keys only inside an
    // object.
    auto& top = *stack_.back();
    // Refusing here stops the parse at the second use of a key, even if the first value was null;
    // otherwise one value would silently replace the other.
    if (top.contains(k)) return false;
    keys_.back() = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  json root;
  bool done = false;

 private:
  // A value goes to the root, under the last key of the open object, or to the end of the open
  // array. A bare value at the root completes the parse at once.
  bool Put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
      return true;
    }
    auto& top = *stack_.back();
    if (top.is_object()) {
      top[keys_.back()] = std::move(v);
    } else {
      top.push_back(std::move(v));
    }
    return true;
  }
  bool Open(json v) {
    // The limit counts open containers, objects and arrays together, and is tested before the new
    // one is stored.
    if (stack_.size() >= static_cast<size_t>(kStrictDepth)) return false;
    json* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      auto& top = *stack_.back();
      if (top.is_object()) {
        slot = &(top[keys_.back()] = std::move(v));
      } else {
        top.push_back(std::move(v));
        slot = &top.back();
      }
    }
    // The pointer stays valid while it is on the stack: only the top container grows, so a parent
    // array cannot reallocate until this child has been closed and popped.
    stack_.push_back(slot);
    // Keeps keys_ level with stack_; arrays get an unused entry too, so Close can pop both.
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    if (stack_.empty()) done = true;
    return true;
  }
  std::vector<json*> stack_;
  std::vector<std::string> keys_;
};

// Parses the first value of body; nullopt when it does not parse, repeats a key or nests too deep.
std::optional<json> ParseFirst(std::string_view body) {
  // The size is checked before parsing, so an oversized body costs no work here.
  if (body.size() > kMaxPhoneBody) return std::nullopt;
  StrictSax sax;
  // strict=false: what follows the first value is not examined.
  bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, false, true);
  if (!sax.done) return std::nullopt;
  (void)ok;  // a trailing fault after a complete first value is not the body's
  return std::move(sax.root);
}

bool ConstantEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool IsPhoneReadType(std::string_view type) { return In(kReadTypes, type); }
bool IsNoRefreshType(std::string_view type) { return In(kNoRefresh, type); }
bool IsWatchType(std::string_view type) { return In(kWatchTypes, type); }
bool IsMissionWrite(std::string_view type) { return In(kMissionWrites, type); }

// Accepts one object whose top-level keys are all in allowed. Nested keys are not compared with
// the list, and absent ones are not reported; the getters and the caller deal with those.
std::optional<json> StrictObject(std::string_view body, const std::vector<std::string_view>& allowed) {
  auto v = ParseFirst(body);
  if (!v || !v->is_object()) return std::nullopt;
  for (auto it = v->begin(); it != v->end(); ++it) {
    bool known = false;
    for (auto k : allowed)
      if (k == it.key()) known = true;
    if (!known) return std::nullopt;
  }
  return v;
}

// Finds an id for the reply to a body that failed or skipped the strict decode. It accepts unknown
// keys and returns an empty string if there is no string id. The callers here drop an id longer
// than kMaxReplyID.
std::string LooseID(std::string_view body) {
  auto v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    // Only the first value counts: a body with something after it still names its id.
    auto first = ParseFirst(body);
    if (!first || !first->is_object()) return "";
    v = std::move(*first);
  }
  auto it = v.find("id");
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Absent and null both succeed and leave *out as it was, so the caller's default stands; only a
// value of another type fails. The other getters follow the same rule.
bool GetStr(const json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool GetBool(const json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// present tells an absent or null number from a given 0. A number written with a fraction, such as
// 3.0, is refused.
bool GetInt(const json& o, const char* key, int64_t* out, bool* present) {
  auto it = o.find(key);
  if (present) *present = false;
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    return false;  // beyond int64
  } else {
    return false;
  }
  if (present) *present = true;
  return true;
}

bool GetStrList(const json& o, const char* key, std::vector<std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out->clear();
  for (const auto& e : *it) {
    // On a failure here out already holds the earlier elements, so the caller must drop it.
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

// The prefix and label make the first line and each field follows on a line of its own. Fields "a"
// and "b" give "a\nb", the same as one field holding that newline, which is why VerifyAction
// rejects such fields.
std::string ActionText(std::string_view label, const std::vector<std::string>& fields) {
  std::string text(kActionLabel);
  text += label;
  text += '\n';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) text += '\n';
    text += fields[i];
  }
  return text;
}

// HMAC-SHA-256 gives 32 bytes, so the hex is 64 characters, the length DecodeAnswer demands of a
// mac.
std::string ActionMAC(std::string_view key, std::string_view label, const std::vector<std::string>& fields) {
  std::string text = ActionText(label, fields);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string BioMessage(std::string_view nonce, std::string_view device) {
  std::string m(kBioLabel);
  m += nonce;
  // Appended as a char; as a string literal it would add nothing. The zero byte marks where the
  // nonce ends and the device begins.
  m += '\0';
  m += device;
  return m;
}

// Takes 16 to 64 characters of the URL-safe base64 alphabet, so the nonce can sit in a signed
// field and its cost in the nonce memory is bounded.
bool GoodNonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 64) return false;
  for (char c : nonce) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

void SendTo(const std::shared_ptr<ConsentPhone>& ph, const json& frame) {
  if (!ph) return;
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8, so a frame with a broken string is dropped whole
    // instead of being sent altered.
    text = frame.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return;  // not encodable: nothing goes out
  }
  (void)ph->Send(text);
}

void Refuse(const std::shared_ptr<ConsentPhone>& ph, const std::string& id, const std::string& ref,
            const std::string& reason) {
  SendTo(ph, {{"t", "refused"}, {"id", id}, {"ref", ref}, {"reason", reason}});
}

void PhoneReply(const std::shared_ptr<ConsentPhone>& ph, const std::string& id, json result) {
  // Built member by member: an initializer list would copy the whole result once more.
  json f = json::object();
  f["t"] = "wb.reply";
  f["id"] = id;
  f["ok"] = true;
  f["result"] = std::move(result);
  SendTo(ph, f);
}

void WbReplyErr(const std::shared_ptr<ConsentPhone>& ph, const std::string& id, const std::string& code) {
  SendTo(ph, {{"t", "wb.reply"}, {"id", id}, {"ok", false}, {"error", {{"code", code}}}});
}

// ---- the dispatcher

void Consent::HandlePhone(const std::shared_ptr<ConsentPhone>& ph, const std::string& type,
                          const std::string& body) {
  // Input and installed types go through the device's queue, since typing may wait for the settle
  // delay. Proofs, answers and pauses are handled directly and do not line up behind it.
  if (!ph || !ph->Ready()) return;
  std::weak_ptr<Consent> weak = weak_from_this();
  if (type == "input" || type == "wb.input" || type == "wb.live.input") {
    Queue(ph, [weak, ph, type, body] {
      if (auto c = weak.lock()) c->OnInput(ph, body, type);
    });
    return;
  }
  if (In(kInstalled, type)) {
    Queue(ph, [weak, ph, type, body] {
      if (auto c = weak.lock()) c->OnInstalled(ph, type, body);
    });
    return;
  }
  if (type == "bio.proof") return OnBioProof(ph, body);
  if (type == "approval.answer") return OnAnswer(ph, body);
  // A pause passes no gate, so it works even when the biometric proof is stale.
  if (type == "node.pause") return OnPause(body);
  if (IsWatchType(type)) return OnWatch(ph, type, body);
  if (IsMissionWrite(type)) return OnMissionWrite(ph, type, body);
  if (IsPhoneReadType(type)) {
    if (auto why = GateP(ph, GateKind::kRead, !IsNoRefreshType(type), false, false); !why.empty()) {
      Refuse(ph, "", type, why);
      return;
    }
    std::shared_ptr<const PhoneFn> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Copies the pointer under the lock and calls after it: the function stays alive if
      // SetPassthrough replaces it, and it may call back into Consent.
      fn = passthrough_;
    }
    if (fn && *fn) (*fn)(ph, type, body);
    return;
  }
  Refuse(ph, "", type, "unknown_message");
}

void Consent::OnPause(const std::string& body) {
  std::string scope;
  auto v = json::parse(body, nullptr, false);
  if (v.is_object()) {
    if (auto it = v.find("scope"); it != v.end() && it->is_string()) scope = it->get<std::string>();
  }
  // A missing, unknown or unreadable scope pauses everything, so a damaged request stops more, not
  // less.
  if (scope != "hands" && scope != "workbench" && scope != "all") scope = "all";
  Pause(scope, "phone");
}

void Consent::OnInstalled(const std::shared_ptr<ConsentPhone>& ph, const std::string& type,
                          const std::string& body) {
  PhoneFn fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied out so the handler runs without mu_. An empty function counts as none and leads to
    // not_available_yet.
    if (auto it = installed_.find(type); it != installed_.end()) fn = it->second;
  }
  if (fn) return fn(ph, type, body);
  // Not built here yet: an answer the phone can tell from a refusal of its request.
  std::string id = LooseID(body);
  if (id.size() > kMaxReplyID) id.clear();
  if (!id.empty()) return WbReplyErr(ph, id, "not_available_yet");
  Refuse(ph, "", type, "not_available_yet");
}

void Consent::OnMissionWrite(const std::shared_ptr<ConsentPhone>& ph, const std::string& type,
                             const std::string& body) {
  std::string id = LooseID(body);
  if (id.size() > kMaxReplyID) id.clear();
  if (auto why = Gate(ph, GateKind::kAct); !why.empty()) return Refuse(ph, id, type, why);
  auto fn = Mission();
  if (!fn) return WbReplyErr(ph, id, "not_available_yet");
  // The gate is passed before the work is posted and is not asked again when it runs. The closure
  // owns copies of the function and the message.
  Work()->Post([fn, ph, type, body, id] {
    if (!fn(ph, type, body)) WbReplyErr(ph, id, "not_available_yet");
  });
}

// ---- the slots

void Consent::SetPassthrough(PhoneFn fn) {
  auto p = fn ? std::make_shared<const PhoneFn>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> l(mu_);
  passthrough_ = std::move(p);
}
PhoneFn Consent::Passthrough() {
  std::lock_guard<std::mutex> l(mu_);
  return passthrough_ ? *passthrough_ : PhoneFn();
}
void Consent::SetMission(MissionFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  mission_ = std::move(fn);
}
MissionFn Consent::Mission() {
  std::lock_guard<std::mutex> l(mu_);
  return mission_;
}
void Consent::SetPhoneHandler(const std::string& type, PhoneFn fn) {
  // Other types are ignored, because HandlePhone would not look them up in installed_.
  if (!In(kInstalled, type)) return;
  std::lock_guard<std::mutex> l(mu_);
  installed_[type] = std::move(fn);
}

std::shared_ptr<clock::Executor> Consent::Work() { return cfg_.work ? cfg_.work : clock::DefaultExecutor(); }

// ---- the gate

std::string Consent::GateP(const std::shared_ptr<ConsentPhone>& ph, GateKind kind, bool refresh,
                           bool skip_bio, bool proved) {
  // Returns an empty string to pass or the reason to refuse. The pause stops reads too; the
  // switch, scope and lock checks apply to non-reads, and an answer is exempt from the lock. Then
  // the age of the proof is tested, and a stale one triggers a challenge.
  auto now = Now();
  std::string dev = ph->DeviceID();
  std::string scope = ph->Scope();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (paused_) return "paused";
    if (kind != GateKind::kRead) {
      if (!st_.enabled) return "not_enabled";
      if (scope != "drive") return "watch_only";
      if (locked_ && kind != GateKind::kAnswer && !st_.drive_while_locked) return "locked";
    }
    if (skip_bio) return "";
    auto& d = devs_[dev];
    // With a proof at 0 s and typing at 200 s, an action at 450 s passes, being 250 s old. With a
    // proof at 0 s and only a read at 800 s, an action at 801 s is stale, while another read still
    // passes.
    base::Time ref = std::max(d.last_proof, d.last_typed);
    std::chrono::nanoseconds window = kActWindow;
    if (kind == GateKind::kRead) {
      ref = std::max(ref, d.last_read);
      window = kReadWindow;
    }
    // A device with no recorded time is stale, and need_fresh_proof overrides recent times. An age
    // of exactly the window still passes.
    bool stale = d.need_fresh_proof || ref == base::Time{} || now - ref > window;
    // A proof made with this very request stands in for the stored one and renews it, but it does
    // not get past the pause, scope or lock checks above.
    if (proved) {
      d.need_fresh_proof = false;
      d.last_proof = now;
      stale = false;
    }
    if (!stale) {
      if (refresh) {
        d.last_read = now;
        // An action renews both times; a read renews just last_read, so reading cannot extend the
        // right to act.
        if (kind != GateKind::kRead) d.last_typed = now;
      }
      return "";
    }
  }
  // The challenge goes out with the lock released.
  Challenge(ph);
  return "need_bio";
}

void Consent::Challenge(const std::shared_ptr<ConsentPhone>& ph) {
  // 18 bytes encode to 24 characters with no padding.
  std::string raw = cfg_.random ? cfg_.random(18) : base::RandomBytes(18);
  std::string nonce = base::Base64RawUrlEncode(raw);
  auto now = Now();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& d = devs_[ph->DeviceID()];
    // The phone still has the earlier nonce to sign. A successful match clears pending_nonce, so a
    // later challenge is not held back by the spacing.
    if (!d.pending_nonce.empty() && now - d.nonce_at < kChallengeSpacing) return;
    d.pending_nonce = nonce;
    d.nonce_at = now;
  }
  SendTo(ph, {{"t", "bio.need"}, {"nonce", nonce}});
}

void Consent::OnBioProof(const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  auto v = StrictObject(body, {"t", "nonce", "sig"});
  std::string t, nonce, sig;
  if (!v || !GetStr(*v, "t", &t) || !GetStr(*v, "nonce", &nonce) || !GetStr(*v, "sig", &sig)) return;
  auto now = Now();
  std::string dev = ph->DeviceID();
  bool match = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& d = devs_[dev];
    if (!d.pending_nonce.empty() && ConstantEq(d.pending_nonce, nonce) && now - d.nonce_at <= kProofLife) {
      match = true;
      // Cleared before the signature is checked, so a nonce allows one attempt: a bad signature
      // uses it up as well.
      d.pending_nonce.clear();
    }
  }
  auto raw = base::HexDecode(sig);
  // The signature check runs without mu_, so the state is locked again, and looked up again, to
  // store the result.
  if (match && raw && ph->VerifyChip(BioMessage(nonce, dev), *raw)) {
    auto at = Now();
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& d = devs_[dev];
      // One proof opens both windows, for reading and for acting.
      d.last_proof = d.last_typed = d.last_read = at;
      d.need_fresh_proof = false;
    }
    SendTo(ph, {{"t", "bio.ok"}});
    if (cfg_.phone_fresh) cfg_.phone_fresh(ph);
    return;
  }
  SendTo(ph, {{"t", "bio.fail"}});
}

void Consent::Resumed(const std::shared_ptr<ConsentPhone>& ph) {
  if (!ph) return;
  std::lock_guard<std::mutex> l(mu_);
  // Makes the next biometric check of this device fail, reads included, however recent its last
  // proof is.
  devs_[ph->DeviceID()].need_fresh_proof = true;
}

// ---- signed actions and nonces

std::string Consent::VerifyAction(const std::shared_ptr<ConsentPhone>& ph, const std::string& label,
                                  const std::vector<std::string>& fields, const std::string& mac,
                                  const std::string& chip_sig, bool need_chip) {
  for (const auto& f : fields) {
    if (f.find('\n') != std::string::npos || f.find('\0') != std::string::npos) return "bad_message";
  }
  std::string key = ph->MacKey();
  // A MAC under an empty key could be computed by anyone, so a missing key is a refusal.
  if (key.empty()) return "bad_mac";
  std::string want = ActionMAC(key, label, fields);
  // Wipes this copy of the key as soon as the MAC is made; unlike a plain memset, the call is not
  // optimized away.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ConstantEq(Lower(mac), want)) return "bad_mac";
  // A signature that is present must verify even where none is required, so a deny with a bad one
  // is refused.
  if (!chip_sig.empty()) {
    auto raw = base::HexDecode(chip_sig);
    if (raw && ph->VerifyChip(ActionText(label, fields), *raw)) return "";
    return "bad_sig";
  }
  return need_chip ? "bad_sig" : "";
}

// The caller must hold mu_. The set answers whether a nonce was seen and the deque keeps arrival
// order; both must hold the same nonces, so the oldest leaves both once the count passes
// kNonceMemory.
bool Consent::SpendLocked(DevState& d, const std::string& nonce) {
  if (!d.seen.insert(nonce).second) return false;
  d.order.push_back(nonce);
  while (d.order.size() > kNonceMemory) {
    d.seen.erase(d.order.front());
    d.order.pop_front();
  }
  return true;
}

size_t Consent::NoncesHeld(const std::string& device) {
  std::lock_guard<std::mutex> l(mu_);
  // Uses find so that asking about an unknown device does not create an entry for it.
  auto it = devs_.find(device);
  return it == devs_.end() ? 0 : it->second.order.size();
}

// ---- the queue

void Consent::Queue(const std::shared_ptr<ConsentPhone>& ph, std::function<void()> item) {
  if (cfg_.inline_queue) {
    if (ph->Ready()) item();
    return;
  }
  std::shared_ptr<clock::Executor> q;
  std::string dev = ph->DeviceID();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    auto& d = devs_[dev];
    // The limit applies per device and counts items not yet started, so one phone's backlog does
    // not use up another's room.
    if (d.waiting >= kPhoneQueue) {
      q = nullptr;
    } else {
      if (!d.q) d.q = std::make_shared<clock::Sequence>(Work());
      d.waiting++;
      q = d.q;
    }
  }
  if (!q) return Refuse(ph, "", "input", "busy");
  // A weak pointer keeps queued items from holding the Consent alive; if it is gone by then, the
  // item does nothing.
  std::weak_ptr<Consent> weak = weak_from_this();
  q->Post([weak, ph, dev, item = std::move(item)] {
    auto c = weak.lock();
    if (!c) return;
    bool run;
    {
      std::lock_guard<std::mutex> l(c->mu_);
      auto& d = c->devs_[dev];
      // Lowered before the item runs and also when it is skipped, so the count cannot stay high
      // after a close.
      if (d.waiting > 0) d.waiting--;
      run = !c->closed_;
    }
    // The phone may have dropped off while the item waited, so Ready is asked again.
    if (run && ph->Ready()) item();
  });
}

void Consent::Bump(const std::string& device, int64_t bytes) {
  auto now = Now();
  std::lock_guard<std::mutex> l(mu_);
  auto it = attached_.find(device);
  // Only devices already in attached_ are counted; typing does not add one.
  if (it == attached_.end()) return;
  it->second.bytes_in += bytes;
  it->second.last_in = now;
}

}  // namespace quiv::consent
