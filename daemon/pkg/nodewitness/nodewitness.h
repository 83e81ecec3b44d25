// Witness tokens: a short-lived proof that the user made a physical gesture in the menu-bar app (a
// hold, a shortcut, a native dialog or a passkey prompt) for one call and one subject. The app mints
// them (Mint); the daemon's handlers check them (Verifier::Check), each once and within 15 seconds of
// the time it was made, either way.
//
// The MAC key is derived from the daemon's socket token, which only native code reads, so the web
// front end inside the app cannot forge one. The MAC covers the checked method, the witness members
// and the call's digest where it has one, so a witness approves one card as it was shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace quiv::nodewitness {

// The `witness` member of a call's parameters.
struct Witness {
  std::string witness_id;  // "w-" and 24 lower-case hex digits when minted
  std::string for_call;    // the method it was made for
  std::string subject_id;  // what the gesture confirms
  std::string kind;        // "hold", "shortcut", "dialog" or "passkey"
  int64_t held_ms = 0;
  bool held = false;  // kind "hold" and held_ms >= 800
  std::string at;     // RFC 3339, minted in UTC with whole seconds
  std::string mac;    // 43 characters of unpadded base64url
};

nlohmann::json ToJson(const Witness& w);
// Strict: every member present with its JSON type, held_ms an integer of 0 or more.
base::Result<Witness> FromJson(const nlohmann::json& j);

inline constexpr int64_t kHoldMs = 800;
inline constexpr std::chrono::seconds kMaxSkew{15};
inline constexpr size_t kRemembered = 4096;

// Why a witness was refused. Reason is always "gesture_required".
struct Refusal {
  std::string reason;
  std::string why;
  std::string Text() const { return reason + ": " + why; }
};

// Every refusal Is this and carries its Refusal (e.As<Refusal>()); its text is "gesture_required: <why>".
inline const base::Error kErrRefused = base::Error::Sentinel("gesture_required");

// The 32-byte MAC key: HKDF-SHA256 of the token (trailing CR and LF cut), empty salt, a fixed 24-byte
// label. Fails with "nodewitness: empty token".
base::Result<std::string> Key(std::string_view token);

// The 43-character MAC of w for method and digest (w.mac is not covered).
std::string Mac(std::string_view key, std::string_view method, std::string_view digest, const Witness& w);

// A fresh witness for method and subject, made at `at`.
Witness Mint(std::string_view key, std::string_view method, std::string_view subject, std::string_view kind,
             int64_t held_ms, std::string_view digest, base::Time at);

// The subject of a hands.grant witness, which has no id yet when it is made: the hex SHA-256 of
// "grant", path, mode, search and repo ("true"/"false"), one per line.
std::string GrantSubject(std::string_view path, std::string_view mode, bool search, bool repo);

// Where a witnessed call's subject and digest come from, and which gestures it takes.
struct CallRule {
  enum class Subject { kParam, kFixed, kGrant, kFirstOpId };
  std::string_view method;
  Subject subject;
  std::string_view subject_value;  // the parameter name (kParam) or the fixed word (kFixed)
  std::string_view digest_param;   // empty: the call has no digest
  std::span<const std::string_view> kinds;
};

// The rule of a witnessed method, or null.
const CallRule* RuleFor(std::string_view method);
// All 19 rules.
std::span<const CallRule> Rules();
// The subject and digest a call's parameters give under rule; empty texts where a parameter is
// missing or not a string.
std::string SubjectFromParams(const CallRule& rule, const nlohmann::json& params);
std::string DigestFromParams(const CallRule& rule, const nlohmann::json& params);

class Verifier {
 public:
  using NowFn = std::function<base::Time()>;

  // now may be empty: the system time.
  static base::Result<std::unique_ptr<Verifier>> New(std::string_view token, NowFn now = nullptr);
  ~Verifier();

  // Accepts w once for method, subject and digest, with one of kinds (empty: any kind); otherwise an
  // error that Is kErrRefused. Nothing is remembered of a refused witness.
  base::Status Check(std::string_view method, const std::optional<Witness>& w, std::string_view subject,
                     std::string_view digest, std::span<const std::string_view> kinds = {});

  // Check with the subject, digest and kinds that the method's rule takes from the call's params
  // (the witness from params["witness"]; a malformed one counts as none). A method without a rule is
  // refused.
  base::Status CheckParams(std::string_view method, const nlohmann::json& params);

  // Whether id is among the remembered accepted ids.
  bool Seen(std::string_view id);

 private:
  Verifier(std::string key, NowFn now) : key_(std::move(key)), now_(std::move(now)) {}

  std::string key_;
  NowFn now_;
  std::mutex mu_;
  std::unordered_map<std::string, base::Time> seen_;
  std::deque<std::string> order_;
};

}  // namespace quiv::nodewitness
