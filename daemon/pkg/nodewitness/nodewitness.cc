/*
 * Makes and checks witnesses: records of a gesture, bound by a MAC to one call and one subject and
 * accepted once. Key derives the MAC key from a token, Mint fills in a witness and signs it with
 * Mac, and a Verifier recomputes that MAC from the call it is asked about. CheckParams uses the
 * method's rule to take subject and digest from the params, then hands over to Check, which
 * remembers accepted ids under a mutex. Both sides have to build subject, digest and MAC text byte
 * for byte alike.
 */
#include "pkg/nodewitness/nodewitness.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace quiv::nodewitness {

namespace {

// 24 ASCII bytes naming the key and its version; the menu-bar app uses the same label.
constexpr std::string_view kKeyLabel = "quivlets node witness v1";
static_assert(kKeyLabel.size() == 24);

// Every refusal has the same reason, "gesture_required", and differs only in its explanation. The
// mark lets callers recognise a refusal without reading the text.
base::Error Refuse(std::string why) {
  Refusal r{"gesture_required", std::move(why)};
  // Taken before r is moved into the payload, since a moved-from refusal may have lost its
  // strings.
  std::string text = r.Text();
  return base::Error::WithPayload(std::move(text), std::move(r)).Mark(kErrRefused);
}

void Wipe(std::string& s) {
  // A plain memset before clear could be optimised away as a dead store; OPENSSL_cleanse is not.
  // clear alone would leave the bytes in memory.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

nlohmann::json ToJson(const Witness& w) {
  return nlohmann::json{{"witness_id", w.witness_id},
                        {"for_call", w.for_call},
                        {"subject_id", w.subject_id},
                        {"kind", w.kind},
                        {"held_ms", w.held_ms},
                        {"held", w.held},
                        {"at", w.at},
                        {"mac", w.mac}};
}

// Every member is required with its exact type, and the first bad one ends the parse with an error
// that names it. Members not known here are ignored.
base::Result<Witness> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("nodewitness: witness is not an object");
  Witness w;
  auto str = [&](const char* name, std::string& out) -> base::Status {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
      return base::Failf("nodewitness: witness.{} is not a string", name);
    out = it->get<std::string>();
    return {};
  };
  // Each pair points into w, so the loop fills the witness in place.
  for (auto [name, field] : {std::pair{"witness_id", &w.witness_id}, std::pair{"for_call", &w.for_call},
                             std::pair{"subject_id", &w.subject_id}, std::pair{"kind", &w.kind},
                             std::pair{"at", &w.at}, std::pair{"mac", &w.mac}}) {
    if (auto s = str(name, *field); !s) return base::Fail(s.error());
  }
  auto held_ms = j.find("held_ms");
  if (held_ms == j.end() || !(held_ms->is_number_unsigned() || held_ms->is_number_integer())) {
    return base::Fail("nodewitness: witness.held_ms is not an integer");
  }
  // nlohmann::json keeps parsed non-negative integers as unsigned and negative ones as signed. The
  // bound comes before the cast because 9223372036854775808 would turn negative in int64_t. A
  // value such as 400.0 is a float and was refused above.
  if (held_ms->is_number_unsigned()) {
    auto v = held_ms->get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return base::Fail("nodewitness: witness.held_ms is out of range");
    w.held_ms = int64_t(v);
  } else {
    w.held_ms = held_ms->get<int64_t>();
  }
  if (w.held_ms < 0) return base::Fail("nodewitness: witness.held_ms is negative");
  auto held = j.find("held");
  if (held == j.end() || !held->is_boolean()) return base::Fail("nodewitness: witness.held is not a boolean");
  w.held = held->get<bool>();
  return w;
}

// Trailing line ends are stripped first, so "tok" and "tok\n" give the same key, and a token made
// only of line ends counts as empty.
base::Result<std::string> Key(std::string_view token) {
  while (!token.empty() && (token.back() == '\r' || token.back() == '\n')) token.remove_suffix(1);
  if (token.empty()) return base::Fail("nodewitness: empty token");
  // HKDF-SHA256 with one output block: PRK = HMAC(salt, IKM) with the empty salt (HMAC pads it to
  // the same zero block the hash-length zero salt gives), OKM = HMAC(PRK, info || 0x01).
  std::string prk = base::HmacSha256("", token);
  std::string info(kKeyLabel);
  info += '\x01';
  std::string okm = base::HmacSha256(prk, info);
  // The intermediate key is enough to derive the final one, so it does not stay in memory. The
  // returned key is the caller's to wipe; the Verifier does so when destroyed.
  Wipe(prk);
  return okm;
}

// The signed text is one field per line in this fixed order, with the digest last and no newline
// after it. A held time of 700 with held set contributes "700\n1\n". Changing the order, a
// separator or a number format breaks agreement with any other signer.
std::string Mac(std::string_view key, std::string_view method, std::string_view digest, const Witness& w) {
  std::string text;
  text.reserve(256);
  text.append("witness-v1\n")
      .append(method)
      .append("\n")
      .append(w.witness_id)
      .append("\n")
      .append(w.for_call)
      .append("\n")
      .append(w.subject_id)
      .append("\n")
      .append(w.kind)
      .append("\n")
      .append(std::to_string(w.held_ms))
      .append("\n")
      .append(w.held ? "1" : "0")
      .append("\n")
      .append(w.at)
      .append("\n")
      .append(digest);
  std::string mac = base::HmacSha256(key, text);
  // The 32 bytes of the MAC become 43 characters, without padding.
  std::string out = base::Base64RawUrlEncode(mac);
  return out;
}

Witness Mint(std::string_view key, std::string_view method, std::string_view subject, std::string_view kind,
             int64_t held_ms, std::string_view digest, base::Time at) {
  Witness w;
  w.witness_id = "w-" + base::RandomHex(12);
  w.for_call = std::string(method);
  w.subject_id = std::string(subject);
  w.kind = std::string(kind);
  w.held_ms = held_ms;
  // Only a hold that lasted at least kHoldMs counts as held; a shortcut or dialog gets false
  // whatever its duration. Check refuses a witness that claims otherwise.
  w.held = kind == "hold" && held_ms >= kHoldMs;
  w.at = base::FormatRFC3339(at);
  // Signed last, because the MAC covers all the fields set above.
  w.mac = Mac(key, method, digest, w);
  return w;
}

// Condenses the terms of a grant into one subject, so changing any of them changes the subject.
// Path "/a", mode "read", search on and repo off hash the text "grant\n/a\nread\ntrue\nfalse".
std::string GrantSubject(std::string_view path, std::string_view mode, bool search, bool repo) {
  std::string text = "grant\n";
  text.append(path).append("\n").append(mode).append("\n");
  text.append(search ? "true" : "false").append("\n").append(repo ? "true" : "false");
  return base::Sha256Hex(text);
}

namespace {

constexpr std::string_view kHoldOrShortcut[] = {"hold", "shortcut"};
constexpr std::string_view kHold[] = {"hold"};
constexpr std::string_view kDialog[] = {"dialog"};

using S = CallRule::Subject;
// Each row gives the method, where its subject comes from, the param name or fixed text for that,
// the param holding the digest if there is one, and the accepted kinds. Methods are matched whole,
// so "hands.grant" does not also cover "hands.grant.update".
const CallRule kRules[] = {
    {"hands.approve", S::kParam, "card_id", "digest", kHoldOrShortcut},
    {"hands.resume", S::kFixed, "resume", "", kHoldOrShortcut},
    {"hands.grant.update", S::kParam, "grant_id", "", kHoldOrShortcut},
    {"hands.grant", S::kGrant, "", "", kDialog},
    {"wb.approve", S::kParam, "pending_id", "digest", kHoldOrShortcut},
    {"wb.enable", S::kFixed, "enable", "", kHold},
    {"wb.resume", S::kFixed, "resume", "", kHold},
    {"media.save", S::kParam, "media_id", "", kHoldOrShortcut},
    {"wiki.ops.send", S::kFirstOpId, "", "", kHold},
    {"wb.pair.open", S::kFixed, "pair", "", kHold},
    {"wb.pair.confirm", S::kParam, "pair_id", "", kHold},
    {"wb.devices.reconfirm", S::kParam, "device_id", "", kHold},
    {"wb.seat.open", S::kParam, "sid", "", kHold},
    {"wb.watch.set", S::kParam, "sid", "", kHold},
    {"wb.repo.watch.set", S::kParam, "repo_grant_id", "", kHold},
    {"wb.sandbox.optout", S::kParam, "repo_grant_id", "", kHold},
    {"wb.lockpolicy.set", S::kFixed, "lockpolicy", "", kHold},
    {"wb.awayhint.set", S::kFixed, "awayhint", "", kHold},
    {"wb.automode.set", S::kFixed, "automode", "", kHold},
};

// A non-object, a missing member and a member of another type all read as empty, so callers need
// no checks of their own.
std::string StringMember(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return "";
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Only a real JSON true counts: the string "true" or the number 1 reads as false.
bool BoolMember(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return false;
  auto it = j.find(name);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::span<const CallRule> Rules() { return kRules; }

// The result points into the static table and stays valid; null means the method has no rule.
const CallRule* RuleFor(std::string_view method) {
  for (const auto& r : kRules) {
    if (r.method == method) return &r;
  }
  return nullptr;
}

std::string SubjectFromParams(const CallRule& rule, const nlohmann::json& params) {
  switch (rule.subject) {
    case S::kParam:
      return StringMember(params, rule.subject_value);
    case S::kFixed:
      return std::string(rule.subject_value);
    case S::kGrant:
      // Path and mode have to be present, while search and repo may be left out and then count as
      // false.
      if (!params.is_object() || !params.contains("path") || !params.contains("mode")) return "";
      return GrantSubject(StringMember(params, "path"), StringMember(params, "mode"),
                          BoolMember(params, "search"), BoolMember(params, "repo"));
    case S::kFirstOpId: {
      if (!params.is_object()) return "";
      auto ops = params.find("ops");
      if (ops == params.end() || !ops->is_array() || ops->empty()) return "";
      // For {"ops":[{"op_id":"o1"}]} the subject is "o1".
      return StringMember((*ops)[0], "op_id");
    }
  }
  return "";
}

std::string DigestFromParams(const CallRule& rule, const nlohmann::json& params) {
  // The empty digest still goes into the MAC text as an empty last line, so the signer has to use
  // an empty one too.
  if (rule.digest_param.empty()) return "";
  return StringMember(params, rule.digest_param);
}

base::Result<std::unique_ptr<Verifier>> Verifier::New(std::string_view token, NowFn now) {
  auto key = Key(token);
  if (!key) return base::Fail(key.error());
  // Without a clock from the caller the system clock is used; it has to be wall time because
  // witnesses carry a calendar timestamp.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Verifier>(new Verifier(std::move(*key), std::move(now)));
}

Verifier::~Verifier() { Wipe(key_); }

// The order matters: the id is recorded only after every other check has passed, so a refused
// witness neither uses up its id nor pushes out a remembered one.
base::Status Verifier::Check(std::string_view method, const std::optional<Witness>& w,
                             std::string_view subject, std::string_view digest,
                             std::span<const std::string_view> kinds) {
  if (!w) return base::Fail(Refuse("no witness"));
  if (w->witness_id.empty() || w->mac.empty()) return base::Fail(Refuse("no mac"));
  if (w->for_call != method) return base::Fail(Refuse("a witness is for one call"));
  if (w->subject_id != subject) return base::Fail(Refuse("a witness is for one subject"));
  // An empty list of kinds means that any kind is accepted.
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), w->kind) == kinds.end()) {
    return base::Fail(Refuse("not the gesture this call takes"));
  }
  if (w->held && (w->kind != "hold" || w->held_ms < kHoldMs))
    return base::Fail(Refuse("held without the hold"));
  // Method and digest come from the call and the rest from the witness. The digest is not a
  // witness field, so a call with different content shows up here as a MAC that does not match.
  std::string want = Mac(key_, method, digest, *w);
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guess was right.
  if (want.size() != w->mac.size() || !base::ConstantTimeEqual(want, w->mac)) {
    return base::Fail(Refuse("mac does not match"));
  }
  auto at = base::ParseRFC3339(w->at);
  if (!at) return base::Fail(Refuse("bad time"));
  base::Time now = now_();
  auto skew = now - *at;
  // Applies both ways, so a timestamp ahead of this clock is refused like an old one; a difference
  // of exactly kMaxSkew still passes.
  if (skew > kMaxSkew || skew < -kMaxSkew) return base::Fail(Refuse("stale"));

  // One lock spans the lookup and the insert, so of two simultaneous calls with the same witness
  // only one gets through. The MAC work above runs without it.
  std::lock_guard lock(mu_);
  if (seen_.count(w->witness_id)) return base::Fail(Refuse("used already"));
  seen_.emplace(w->witness_id, now);
  order_.push_back(w->witness_id);
  // order_ lists the ids of seen_ from oldest to newest, and both shrink together to stay at
  // kRemembered. The erase comes before the pop because it reads the front element.
  if (order_.size() > kRemembered) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return {};
}

base::Status Verifier::CheckParams(std::string_view method, const nlohmann::json& params) {
  const CallRule* rule = RuleFor(method);
  // A method without a rule takes no witness, so it is refused whatever the params hold.
  if (!rule) return base::Fail(Refuse("a witness is for one call"));
  std::optional<Witness> w;
  if (params.is_object()) {
    auto it = params.find("witness");
    if (it != params.end() && !it->is_null()) {
      // A malformed witness leaves w empty, so Check answers "no witness" and the parse error is
      // dropped.
      if (auto parsed = FromJson(*it)) w = std::move(*parsed);
    }
  }
  return Check(method, w, SubjectFromParams(*rule, params), DigestFromParams(*rule, params), rule->kinds);
}

// True only while the id is still remembered; ids refused by Check were never recorded.
bool Verifier::Seen(std::string_view id) {
  std::lock_guard lock(mu_);
  return seen_.count(std::string(id)) > 0;
}

}  // namespace quiv::nodewitness
