// The daemon's client of the account REST API: sign-in, session, droplet status, keys, hand-offs,
// device registration, profiles and the voice proxies. One Client serves every route and owns the
// rules they share: how a request is sent (through an egress client), how much of an answer is read
// (1 MiB), how statuses become the error values below, and the key-wipe hook through which the cloud
// can order the account key wiped.
//
// A wipe order is honoured only from an answer that came over verified TLS (or from the test cloud's
// origin when a test names it), never from plain http: a plain answer proves nothing about its sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/clock/executor.h"
#include "internal/egress/egress.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::apivell {

inline const base::Error kErrSessionExpired = base::Error::Sentinel("apivell: session expired");
inline const base::Error kErrUnauthorized = base::Error::Sentinel("apivell: unauthorized");
inline const base::Error kErrUnreachable = base::Error::Sentinel("apivell: unreachable");
inline const base::Error kErrAnotherSanctuary = base::Error::Sentinel("apivell: another sanctuary");
inline const base::Error kErrDeviceRemoved = base::Error::Sentinel("apivell: device removed");
inline const base::Error kErrNotFound = base::Error::Sentinel("apivell: not found");
inline const base::Error kErrHandoffTaken = base::Error::Sentinel("apivell: hand-off already taken");
inline const base::Error kErrHandoffExpired = base::Error::Sentinel("apivell: hand-off expired");
inline const base::Error kErrRateLimited = base::Error::Sentinel("apivell: rate limited");
inline const base::Error kErrHandoffNotServed = base::Error::Sentinel("apivell: hand-off not served");
inline const base::Error kErrUnexpectedAnswer = base::Error::Sentinel("apivell: unexpected answer");

// A refusal of a sign-in route, carried as the payload of its error ("apivell: answered 409").
struct HTTPError {
  std::int64_t status = 0;
  bool waitlisted = false;
  bool should_link = false;
  bool proof = false;
  std::string message;
  std::string code;
  std::string masked_email;
};
base::Error MakeHTTPError(HTTPError e);
// The HTTPError an error is or wraps, or null.
const HTTPError* AsHTTPError(const base::Error& e);

struct Sanctuary {
  std::string name;
  std::string masked_email;
};

struct LoginResult {
  std::string token;
  std::string user_id;
  std::string name;
  std::string avatar_url;
  bool auto_recovered = false;
  std::optional<Sanctuary> sanctuary;
};

struct GoogleUser {
  std::string uid;
  std::string google_id;
  std::string email;
  std::string display_name;
  std::string given_name;
  std::string family_name;
  std::string photo_url;
  std::string id_token;
  bool signin_only = false;
};

struct DropletStatus {
  std::string state;  // "none", "provisioning", "no_address" or "ready"
  std::string endpoint;
  bool https = false;
  std::string node_host;
};

struct KeysState {
  std::optional<std::string> sign_public_key;  // raw bytes
  std::optional<std::string> keyring;          // as stored, undecoded
  std::int64_t amk_generation = 0;
};

struct KeyDirectory {
  bool found = false;
  std::string public_key;  // 32 bytes when found
};

struct Mailbox {
  std::string id;
  base::Time expires;
};

struct Taken {
  std::string sealed;
  bool waiting = false;
  base::Time expires;
};

struct DeviceMailbox {
  std::string id;
  base::Time expires;
  std::chrono::seconds ttl{0};
};

struct DeviceTaken {
  std::optional<std::string> session;
  std::optional<std::string> key;
  bool done = false;
  bool waiting = false;
  bool approved = false;
  bool key_deposited = false;
  bool session_taken = false;
  base::Time expires;
};

struct Profile {
  std::string name;
  std::string avatar_url;
};

struct UserContext {
  std::string blob;  // empty when none
  std::int64_t version = 0;
};

// The error of the voice routes, carried as the payload of its error ("<reason>: <message>").
struct VoiceError {
  std::string reason;
  std::string message;
  bool retryable = false;
  std::optional<nodeapi::Quota> quota;
  bool refused = false;  // the chosen voice or request was refused; the default voice may do
  nodeapi::Problem Problem() const;
};
base::Error MakeVoiceError(VoiceError e);
const VoiceError* AsVoiceError(const base::Error& e);
bool VoiceRefused(const base::Error& e);

struct SpeechVoice {
  std::string provider;
  std::string voice;
};
// The speech route's body.
nlohmann::json SpeechBody(std::string_view text, const std::optional<SpeechVoice>& voice);

// Where the daemon's session token comes from for callers that hold none themselves; the session
// memory implements it.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::string Token() = 0;  // empty when signed out
};

struct Options {
  // Registers a text as a log secret; called with every token the client sends or receives.
  std::function<void(std::string_view)> add_secret;
  // Tests only: an origin ("http://127.0.0.1:PORT", loopback only) whose plain-http answers may
  // order a key wipe, for the test cloud. Empty in the daemon.
  std::string trusted_test_origin;
  // Where wipe callbacks run; the shared default executor when null.
  std::shared_ptr<clock::Executor> executor;
};

using WipeCallback = std::function<void(std::string reason)>;

class Client {
 public:
  // `http` defaults to an egress client with a 15 s limit.
  explicit Client(std::string base_url, std::shared_ptr<egress::HttpClient> http = nullptr,
                  Options options = {});

  const std::string& base() const { return base_; }
  // Replaces the wipe callback; it runs on a task of its own for every recognised refusal.
  void OnWipe(WipeCallback callback);

  // Sign-in and session routes.
  base::Result<DropletStatus> GetDropletStatus(const base::Context& ctx, const std::string& token,
                                               const std::string& user_id) const;
  base::Result<std::string> Refresh(const base::Context& ctx, const std::string& token) const;
  base::Status SendOTP(const base::Context& ctx, const std::string& phone) const;
  base::Result<LoginResult> LoginPhone(const base::Context& ctx, const std::string& uid,
                                       const std::string& phone, const std::string& id_token) const;
  base::Result<LoginResult> LoginGoogle(const base::Context& ctx, const GoogleUser& user) const;
  base::Result<bool> Logout(const base::Context& ctx, const std::string& token) const;
  base::Status Probe(const base::Context& ctx, const std::string& token) const;
  base::Result<UserContext> GetUserContext(const base::Context& ctx, const std::string& token) const;

  // Keys, hand-offs, devices and profile.
  base::Result<KeysState> GetKeysState(const base::Context& ctx, const std::string& token) const;
  base::Result<KeyDirectory> EncryptionKey(const base::Context& ctx, const std::string& token,
                                           const std::string& user_id) const;
  base::Result<Mailbox> OpenHandoff(const base::Context& ctx, const std::string& token) const;
  base::Result<Taken> TakeHandoff(const base::Context& ctx, const std::string& token,
                                  const std::string& id) const;
  base::Status CancelHandoff(const base::Context& ctx, const std::string& token, const std::string& id) const;
  base::Result<DeviceMailbox> OpenDeviceHandoff(const base::Context& ctx, const std::string& eph_pub,
                                                const std::string& label, const std::string& atom_id) const;
  base::Result<DeviceTaken> TakeDeviceHandoff(const base::Context& ctx, const std::string& id) const;
  base::Status CancelDeviceHandoff(const base::Context& ctx, const std::string& id) const;
  base::Status RegisterDevice(const base::Context& ctx, const std::string& token,
                              const std::string& device_id, const std::string& label,
                              const std::string& platform) const;
  base::Result<Profile> UserProfile(const base::Context& ctx, const std::string& token,
                                    const std::string& user_id) const;

  // Voice proxies.
  base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& token,
                                       std::string_view wav, int segment) const;
  base::Result<std::string> SpeechAs(const base::Context& ctx, const std::string& token,
                                     std::string_view text, const std::optional<SpeechVoice>& voice) const;

  // Package-internal plumbing shared by the route files.
  struct Answer {
    std::string body;
    int status = 0;
  };
  base::Result<Answer> DoRaw(const base::Context& ctx, egress::Request req, bool* trusted = nullptr) const;
  base::Result<Answer> Do(const base::Context& ctx, egress::Request req) const;
  base::Result<Answer> PostJSON(const base::Context& ctx, std::string_view path, const std::string& token,
                                const nlohmann::json* body) const;
  // PostJSON with the body already encoded (for bodies whose key order matters).
  base::Result<Answer> PostJSONText(const base::Context& ctx, std::string_view path, const std::string& token,
                                    const std::string* body_json) const;
  base::Result<Answer> KeysCall(const base::Context& ctx, std::string method, std::string_view path,
                                const std::string& token) const;
  base::Result<Answer> PublicCall(const base::Context& ctx, std::string method, std::string_view path,
                                  const nlohmann::json* body) const;
  void NoteRefusal(int status, std::string_view body, bool trusted) const;
  void Secret(std::string_view text) const;

 private:
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view path,
                                  const std::string& body_json) const;

  std::string base_;
  std::shared_ptr<egress::HttpClient> http_;
  Options options_;
  mutable std::mutex mu_;  // guards on_wipe_
  WipeCallback on_wipe_;
};

// The phone relay's address for a droplet status, or "" when there is none.
std::string RelayURL(const DropletStatus& status, std::string_view node_domain);
// A host under the node domain suffix (".example"), in lower case, with valid labels.
bool ValidNodeHost(std::string_view host, std::string_view node_domain);

// A decoded JSON value as text: a text as it is, an integer in base 10, a float truncated; anything
// else "".
std::string AnyString(const nlohmann::json* v);

// Helpers for the wrapped forms "%w: %v" and "%w: status %d".
base::Error WrapCause(const base::Error& sentinel, const base::Error& cause);
base::Error WrapStatus(const base::Error& sentinel, int status);
base::Error WrapText(const base::Error& sentinel, std::string_view text);

}  // namespace quiv::apivell
