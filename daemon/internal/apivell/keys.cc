// Key state, encryption keys, the key hand-off mailbox, the device hand-off, device registration and
// profiles.
#include <charconv>

#include "internal/apivell/apivell.h"
#include "internal/apivell/decode.h"
#include "internal/base/encoding.h"

namespace quiv::apivell {

using nlohmann::json;

namespace {

// Text that does not parse, the empty string included, gives the default time instead of an error,
// so a bad expiry never makes the answer around it fail.
base::Time ParseTime(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

// Standard padded base64 of at least one byte; "" is no bytes.
base::Result<std::optional<std::string>> B64Blob(const std::string& text) {
  if (text.empty()) return std::optional<std::string>();
  auto raw = base::Base64StdDecode(text);
  // Broken text is an error and not nullopt, so that a damaged session or key cannot pass for one
  // that was not sent.
  if (!raw || raw->empty()) return base::Fail(kErrUnexpectedAnswer);
  return std::optional<std::string>(std::move(*raw));
}

// Errors of the device hand-off routes. The code in the body wins over the status, which decides
// only when the code is none of the known words: a 410 with "handoff_used" is kErrHandoffTaken,
// while a 410 without a code is kErrHandoffExpired.
base::Error DhErr(int status, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  Obj o(j);
  std::string code = o.Str("code");
  if (code == "other_sanctuary") return kErrAnotherSanctuary;
  if (code == "handoff_expired") return kErrHandoffExpired;
  if (code == "handoff_used") return kErrHandoffTaken;
  if (code == "handoff_unavailable") return kErrHandoffNotServed;
  if (code == "handoff_limit" || code == "rate_limited" || status == 429) return kErrRateLimited;
  if (status == 404) return kErrNotFound;
  if (status == 410) return kErrHandoffExpired;
  // Also reached by a success status the caller did not expect, such as a 204.
  if (status < 500) return WrapStatus(kErrUnexpectedAnswer, status);
  return WrapStatus(kErrUnreachable, status);
}

// A base-10 64-bit integer with an optional sign, as a whole text; nullopt otherwise (also on
// overflow).
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars reads a minus sign itself but refuses a plus, so one plus is taken off first: "+42"
  // gives 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // from_chars stops quietly at the first character that is no digit; comparing the end refuses
  // "12x", which would otherwise read as 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

base::Result<KeysState> Client::GetKeysState(const base::Context& ctx, const std::string& token) const {
  auto a = KeysCall(ctx, "GET", "/api/keys/state", token);
  if (!a) return base::Fail(a.error());
  if (auto st = a->status; st == 401 || st == 403 || st == 429 || st >= 500) {
    if (st == 401) return base::Fail(kErrUnauthorized);
    if (st == 403) return base::Fail(kErrSessionExpired);
    if (st == 429) return base::Fail(kErrRateLimited);
    return base::Fail(WrapStatus(kErrUnreachable, st));
  }
  if (a->status != 200)
    return base::Fail(WrapText(kErrUnexpectedAnswer, fmt::format("/api/keys/state answered {}", a->status)));
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  KeysState out;
  std::string key = o.Str("sign_public_key");
  // Asked apart from the value, since an empty string alone could not tell a missing keyring from
  // an empty one.
  bool has_ring = o.Has("keyring");
  std::string ring = o.Str("keyring");
  out.amk_generation = o.Int("amk_generation");
  // Checked after the reads and before any of the values is used.
  if (!o.ok) return base::Fail(kErrUnexpectedAnswer);
  // An empty key is a valid state and leaves sign_public_key as it was constructed; only text that
  // is not base64 fails.
  if (!key.empty()) {
    auto raw = base::Base64StdDecode(key);
    if (!raw) return base::Fail(kErrUnexpectedAnswer);
    out.sign_public_key = std::move(*raw);
  }
  if (has_ring) out.keyring = ring;
  return out;
}

base::Result<KeyDirectory> Client::EncryptionKey(const base::Context& ctx, const std::string& token,
                                                 const std::string& user_id) const {
  // Escaping keeps an id with a slash within one path segment.
  auto a = KeysCall(ctx, "GET", "/auth/encryption-key/" + egress::PathEscape(user_id), token);
  if (!a) return base::Fail(a.error());
  // A 404 is an answer here, not a failure: the caller gets a default KeyDirectory, whereas a
  // found key comes with true as the first member.
  if (a->status == 404) return KeyDirectory{};
  if (a->status == 401) return base::Fail(kErrUnauthorized);
  if (a->status == 403) return base::Fail(kErrSessionExpired);
  if (a->status == 429) return base::Fail(kErrRateLimited);
  if (a->status >= 500) return base::Fail(WrapStatus(kErrUnreachable, a->status));
  if (a->status != 200) {
    return base::Fail(WrapText(kErrUnexpectedAnswer, fmt::format("encryption-key answered {}", a->status)));
  }
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  std::string key = o.Str("publicKey");
  auto raw = base::Base64StdDecode(key);
  // The key must be exactly 32 raw bytes, which is 44 characters of padded base64. A missing or
  // empty key fails this check too.
  if (!o.ok || !raw || raw->size() != 32) return base::Fail(kErrUnexpectedAnswer);
  return KeyDirectory{true, std::move(*raw)};
}

namespace {

// The statuses that mean the same on each route that uses this; nullopt leaves the status to the
// caller. A 503 gives kErrUnreachable with the status, a 404 gives nullopt. Callers run it before
// their own cases, so a route that reads one of these statuses differently has to test it earlier,
// as RegisterDevice does with 403.
std::optional<base::Error> CommonOf(int status) {
  if (status == 401) return kErrUnauthorized;
  if (status == 403) return kErrSessionExpired;
  if (status == 429) return kErrRateLimited;
  if (status >= 500) return WrapStatus(kErrUnreachable, status);
  return std::nullopt;
}

}  // namespace

// Opens a mailbox whose id the caller then gives to TakeHandoff or CancelHandoff.
base::Result<Mailbox> Client::OpenHandoff(const base::Context& ctx, const std::string& token) const {
  auto a = KeysCall(ctx, "POST", "/api/keys/handoff", token);
  if (!a) return base::Fail(a.error());
  if (auto e = CommonOf(a->status)) return base::Fail(*e);
  if (a->status == 200 || a->status == 201) {
    json j = json::parse(a->body, nullptr, false);
    Obj o(j);
    Mailbox m;
    m.id = o.Str("handoff_id");
    std::string expires = o.Str("expires_at");
    // The id is required because nothing can be taken or cancelled without it; an unreadable
    // expiry is tolerated.
    if (!o.ok || m.id.empty()) return base::Fail(kErrUnexpectedAnswer);
    m.expires = ParseTime(expires);
    return m;
  }
  // No id is in this path, so a 404 speaks of the route itself; in TakeHandoff it speaks of the
  // mailbox.
  if (a->status == 404) return base::Fail(kErrHandoffNotServed);
  return base::Fail(WrapText(kErrUnexpectedAnswer, fmt::format("/api/keys/handoff answered {}", a->status)));
}

// Asks once and does not wait. A 200 brings the sealed bytes, a 202 says that nothing has been
// deposited yet, and the caller must ask again.
base::Result<Taken> Client::TakeHandoff(const base::Context& ctx, const std::string& token,
                                        const std::string& id) const {
  auto a = KeysCall(ctx, "GET", "/api/keys/handoff/" + egress::PathEscape(id), token);
  if (!a) return base::Fail(a.error());
  if (auto e = CommonOf(a->status)) return base::Fail(*e);
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  switch (a->status) {
    case 200: {
      std::string sealed = o.Str("sealed");
      auto raw = base::Base64StdDecode(sealed);
      if (!o.ok || !raw || raw->empty()) return base::Fail(kErrUnexpectedAnswer);
      return Taken{std::move(*raw), false, {}};
    }
    case 202: {
      std::string expires = o.Str("expires_at");
      return Taken{"", true, ParseTime(o.ok ? expires : "")};
    }
    case 404:
      return base::Fail(kErrNotFound);
    case 410:
      // A 410 has two meanings, and anything but "handoff_expired" counts as taken. DhErr has the
      // opposite default for the device routes.
      return base::Fail(o.Str("code") == "handoff_expired" ? kErrHandoffExpired : kErrHandoffTaken);
    default:
      return base::Fail(WrapText(kErrUnexpectedAnswer, fmt::format("take answered {}", a->status)));
  }
}

base::Status Client::CancelHandoff(const base::Context& ctx, const std::string& token,
                                   const std::string& id) const {
  auto a = KeysCall(ctx, "DELETE", "/api/keys/handoff/" + egress::PathEscape(id), token);
  if (!a) return base::Fail(a.error());
  if (auto e = CommonOf(a->status)) return base::Fail(*e);
  // Every status CommonOf leaves over counts as done, a 404 included, so cancelling a mailbox that
  // is already gone succeeds.
  return {};
}

base::Result<DeviceMailbox> Client::OpenDeviceHandoff(const base::Context& ctx, const std::string& eph_pub,
                                                      const std::string& label,
                                                      const std::string& atom_id) const {
  json body = {{"eph_pub", eph_pub}};
  if (!label.empty()) body["label"] = label;
  // The id goes out as a number and only when positive: "42" is sent as 42, while "", "0", "-3"
  // and "12x" are left out without an error.
  if (auto n = ParseDecimal(atom_id); n && *n > 0) body["atom_id"] = *n;
  auto a = PublicCall(ctx, "POST", "/auth/device-handoff", &body);
  if (!a) return base::Fail(a.error());
  if (a->status == 200 || a->status == 201) {
    json j = json::parse(a->body, nullptr, false);
    Obj o(j);
    DeviceMailbox m;
    m.id = o.Str("id");
    std::string expires = o.Str("expires_at");
    m.ttl = std::chrono::seconds(o.Int("ttl_s"));
    if (!o.ok || m.id.empty()) return base::Fail(kErrUnexpectedAnswer);
    m.expires = ParseTime(expires);
    return m;
  }
  // Tested before DhErr, which would report a 404 without a known code as kErrNotFound, as if a
  // hand-off were missing.
  if (a->status == 404) return base::Fail(kErrHandoffNotServed);
  return base::Fail(DhErr(a->status, a->body));
}

// Asks once, without a session token. A 200 may bring the session, the key, both or neither; a 202
// brings only progress flags, and the caller asks again.
base::Result<DeviceTaken> Client::TakeDeviceHandoff(const base::Context& ctx, const std::string& id) const {
  auto a = PublicCall(ctx, "POST", "/auth/device-handoff/" + egress::PathEscape(id) + "/take", nullptr);
  if (!a) return base::Fail(a.error());
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  DeviceTaken t;
  if (a->status == 200) {
    std::string session = o.Str("session"), key = o.Str("key");
    t.done = o.Bool("done");
    std::string expires = o.Str("expires_at");
    if (!o.ok) return base::Fail(kErrUnexpectedAnswer);
    // Both texts are decoded before either is stored, so a bad key fails the whole answer even
    // when the session was good.
    auto s = B64Blob(session);
    if (!s) return base::Fail(s.error());
    auto k = B64Blob(key);
    if (!k) return base::Fail(k.error());
    t.session = std::move(*s);
    t.key = std::move(*k);
    t.expires = ParseTime(expires);
    // Secret gets the base64 text, the form in which the session travels, and not the raw bytes.
    if (t.session) Secret(base::Base64StdEncode(*t.session));
    return t;
  }
  if (a->status == 202) {
    // Set only for a 202, which tells this case from a 200 that brought neither session nor key.
    t.waiting = true;
    t.approved = o.Bool("approved");
    t.key_deposited = o.Bool("key_deposited");
    t.session_taken = o.Bool("session_taken");
    t.expires = ParseTime(o.Str("expires_at"));
    return t;
  }
  return base::Fail(DhErr(a->status, a->body));
}

base::Status Client::CancelDeviceHandoff(const base::Context& ctx, const std::string& id) const {
  auto a = PublicCall(ctx, "DELETE", "/auth/device-handoff/" + egress::PathEscape(id), nullptr);
  if (!a) return base::Fail(a.error());
  // Stricter than CancelHandoff: anything but a 200 is an error, and a 404 without a known code
  // becomes kErrNotFound.
  if (a->status == 200) return {};
  return base::Fail(DhErr(a->status, a->body));
}

base::Status Client::RegisterDevice(const base::Context& ctx, const std::string& token,
                                    const std::string& device_id, const std::string& label,
                                    const std::string& platform) const {
  json body = {{"kind", "laptop"}, {"device_id", device_id}};
  if (!label.empty()) body["label"] = label;
  if (!platform.empty()) body["platform"] = platform;
  egress::Request req;
  req.method = "POST";
  req.url = base_ + "/api/keys/devices";
  req.body = body.dump();
  req.headers.emplace_back("Content-Type", "application/json");
  Secret(token);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // Sent without the wipe hook: this route's refusals say something about the registration only.
  auto a = DoRaw(ctx, std::move(req));
  if (!a) return base::Fail(a.error());
  // Must come before CommonOf, which turns every 403 into kErrSessionExpired and would hide that
  // the device was removed. A 403 with another code still goes there.
  if (a->status == 403) {
    json j = json::parse(a->body, nullptr, false);
    Obj o(j);
    if (o.Str("code") == "device_removed") return base::Fail(kErrDeviceRemoved);
  }
  if (auto e = CommonOf(a->status)) return base::Fail(*e);
  if (a->status == 200 || a->status == 201) return {};
  if (a->status == 404) return base::Fail(kErrHandoffNotServed);
  return base::Fail(WrapText(kErrUnexpectedAnswer, fmt::format("/api/keys/devices answered {}", a->status)));
}

base::Result<Profile> Client::UserProfile(const base::Context& ctx, const std::string& token,
                                          const std::string& user_id) const {
  auto a = KeysCall(ctx, "GET", "/user/profile?userId=" + egress::QueryEscape(user_id), token);
  if (!a) return base::Fail(a.error());
  if (auto e = CommonOf(a->status)) return base::Fail(*e);
  if (a->status != 200) {
    return base::Fail(WrapText(kErrUnexpectedAnswer, fmt::format("/user/profile answered {}", a->status)));
  }
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  // A pointer, not a copy: j and o have to stay alive until the profile is filled.
  const json* user = o.Object("user");
  if (!o.ok || !user) return base::Fail(kErrUnexpectedAnswer);
  Profile p;
  // The first name that is not blank wins, in this order. With first_name "  " and username "sam",
  // the first trims to nothing and the loop goes on to "sam". When none is usable the name stays
  // empty, which is no error.
  for (const char* key : {"first_name", "firstName", "displayName", "display_name", "username"}) {
    auto it = user->find(key);
    p.name = TrimSpace(AnyString(it == user->end() ? nullptr : &*it));
    if (!p.name.empty()) break;
  }
  auto avatar = user->find("avatar_image");
  p.avatar_url = AnyString(avatar == user->end() ? nullptr : &*avatar);
  return p;
}

}  // namespace quiv::apivell
