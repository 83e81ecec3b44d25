// The sign-in service: the user's desktop sign-in flows (Google in the user's own browser through a
// one-shot loopback page, or a phone number and a one-time code) and sign-out, for the Node.
//
// Every flow ends the same way: the identity service's answer logs in to the account REST API, the
// returned session token is committed to the session memory, and the Sink hears of it. The service
// holds at most one flow; an epoch that rises with every add and cancel makes sure a result that
// arrives after its flow was cancelled or replaced is never reported (its server session is ended
// quietly instead).
//
// Errors are apivell::SignInError values (reason, message, retryable, args).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apivell/apivell.h"
#include "internal/apivell/identity.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/logring/ring.h"
#include "internal/session/memory.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::auth {

using Atom = session::Atom;

// The receiver of a flow's outcome. Called without the service's lock, from the flow's task.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Failed(const std::string& flow_id, const nodeapi::Problem& problem) = 0;
  // The session is already committed, as that generation of the session memory: a sign-out or
  // another sign-in since then makes the report stale.
  virtual void SignedIn(const Atom& atom, const std::string& flow_id, std::uint64_t generation) = 0;
  // Declared for the Node; the service never calls it.
  virtual void SignedOut() = 0;
};

// Asked of the Sink at run time: used instead of SignedIn when the login named the sanctuary the
// account landed in.
class LandingSink {
 public:
  virtual ~LandingSink() = default;
  virtual void SignedInLanding(const Atom& atom, const std::string& flow_id, std::uint64_t generation,
                               const std::string& name, const std::string& masked_email, bool confirmed) = 0;
};

// Shows a URL to the user.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual base::Status Open(const std::string& url) = 0;
};

// A request to, and an answer of, the loopback page's server.
struct LoopbackRequest {
  std::string method;
  std::string target;  // as in the request line
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // unescaped
  std::string host;
  std::string content_type;
  std::string body;
  // The first query value of that name; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
};
struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using LoopbackHandler = std::function<LoopbackResponse(const LoopbackRequest&)>;

// A substitute identity provider served on the loopback under "/__idp/".
class IdPStandIn {
 public:
  virtual ~IdPStandIn() = default;
  virtual LoopbackHandler Handler() = 0;
};

struct GoogleConfig {
  std::string client_id;
  std::string client_secret;  // sent only when not empty
  std::string auth_url;       // empty: Google's authorization endpoint
  std::string token_url;      // empty: Google's token endpoint
};

inline constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";
// The client id used with a substitute provider when none is set up.
inline constexpr const char* kStandInClientID = "quivlets-standin.apps.local";

struct Timing {
  std::chrono::milliseconds otp_expiry{0};
  std::chrono::milliseconds google_window{0};
  std::chrono::milliseconds logout_limit{0};
};

struct Config {
  std::shared_ptr<apivell::Client> api;
  std::shared_ptr<session::Memory> sess;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<logring::RingLogger> log;  // optional
  std::shared_ptr<clock::Clock> clock;       // the real clock when null
  apivell::Firebase firebase;
  bool phone = false;
  GoogleConfig google;
  std::shared_ptr<Opener> opener;   // optional
  std::shared_ptr<IdPStandIn> idp;  // optional
  Timing timing;
  // The build has no Quivlets service: Google sign-in is refused before anything is asked.
  bool no_service = false;
  // Where flows, loopback servers and quiet ends run; the shared default executor when null.
  std::shared_ptr<clock::Executor> executor;
  // Runs with the flow id once a login answered, before the epoch is checked (a seam for tests that
  // move the epoch while a login is in flight).
  std::function<void(const std::string&)> after_login;
};

struct PhoneStarted {
  std::string flow_id;
  std::int64_t expires_in_s = 0;
  int code_length = 6;
};

struct PhoneVerified {
  Atom atom;
  bool auto_recovered = false;
  // Calls SignedIn of the Sink; the caller runs it after its reply went out.
  std::function<void()> after_reply;
};

struct GoogleStarted {
  std::string flow_id;
  bool opened = false;
  std::string url;
};

class Loopback;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Config config);
  explicit Service(Config config);
  ~Service();

  base::Result<PhoneStarted> PhoneStart(const base::Context& ctx, const std::string& phone);
  base::Result<PhoneVerified> PhoneVerify(const base::Context& ctx, const std::string& flow_id,
                                          const std::string& code);
  // Returns at once; the flow reports through the Sink. ctx is not used for the flow.
  base::Result<GoogleStarted> GoogleStartWith(const base::Context& ctx, bool signin_only);
  base::Status Cancel(const std::string& flow_id);
  void CancelAll();
  // Whether the server ended the session. Never fails.
  bool SignOut(const base::Context& ctx);

  const Config& config() const { return cfg_; }
  // Waits (bounded by real time) until no flow task and no quiet end is under way; for tests and
  // shutdown.
  bool WaitIdle(std::chrono::nanoseconds timeout);

 private:
  struct Flow {
    std::string id;
    std::string kind;  // "google" or "phone"
    std::string phone;
    std::string session;
    base::Time expires{};
    std::function<void()> cancel;
    bool used = false;
  };
  struct GoogleRun;

  std::uint64_t Add(Flow f);
  std::optional<Flow> Get(const std::string& id);
  void Drop(const std::string& id);
  std::uint64_t CurrentEpoch();
  void MarkUsed(const std::string& id);

  base::Status Commit(const std::string& token, const std::string& user_id, const std::string& name,
                      const std::string& avatar, Atom* out, std::uint64_t* generation);
  void EndQuietly(const std::string& token);
  void Secret(std::string_view s);
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "auth", msg, kv...);
  }
  void Post(std::function<void()> fn);
  void Delivered(const std::shared_ptr<GoogleRun>& run);
  void RunGoogle(const std::shared_ptr<GoogleRun>& run);
  void FinishGoogle(const std::shared_ptr<GoogleRun>& run);

  Config cfg_;
  std::shared_ptr<clock::Executor> exec_;
  std::mutex mu_;
  std::map<std::string, Flow> flows_;
  std::uint64_t epoch_ = 0;

  std::mutex busy_mu_;
  std::condition_variable busy_cv_;
  int busy_ = 0;
};

// ---- pieces of the Google flow, apart so that they can be tested and fuzzed alone ----

// n random bytes as unpadded base64url.
std::string RandB64(std::size_t n);
// Unpadded base64url of the SHA-256 of the verifier's characters.
std::string Challenge(std::string_view verifier);
// The sign-in URL: the endpoint, "?" and the parameters in sorted key order, form-encoded.
std::string SignInURL(const std::string& endpoint, const std::string& client_id, const std::string& challenge,
                      const std::string& redirect_uri, const std::string& state);

struct Claims {
  std::string sub, email, name, given_name, family_name, picture;
};
// The ID token's payload, read without checking its signature; empty on any failure.
Claims IdClaims(std::string_view token);
// The Google account id: the "sub" claim, else the text after the last "/" of the federated id.
std::string GoogleSub(const Claims& c, const std::string& federated_id);
// A URL with its query and fragment cut, for error texts.
std::string WithoutQuery(std::string_view url);

// The loopback page's answer to one request, and what it delivers (the code, or an error), for a
// flow whose loopback listens on host. Passing the guard adds the no-store and no-referrer headers.
struct CallbackOutcome {
  LoopbackResponse response;
  bool delivered = false;
  std::string code;
  std::optional<apivell::SignInError> error;
};
CallbackOutcome HandleCallback(const LoopbackRequest& req, const std::string& host, const std::string& state);
// Constant-time equality of two texts over the whole length.
bool SameText(std::string_view a, std::string_view b);

// Shows a URL with the desktop's opener: xdg-open, found at start, run without a shell.
class System : public Opener {
 public:
  // bin: the opener's absolute path; empty: xdg-open looked up on PATH now. executor reaps it.
  explicit System(std::string bin = "", std::shared_ptr<clock::Executor> executor = nullptr);
  base::Status Open(const std::string& url) override;
  const std::string& bin() const { return bin_; }

 private:
  std::string bin_;
  std::shared_ptr<clock::Executor> exec_;
};

}  // namespace quiv::auth
