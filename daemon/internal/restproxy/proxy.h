// The REST proxy: one cloud call for a route row. It checks that the row may run on the current link,
// pins the caller's parameters to the signed-in account and checks guarded ids, validates and places
// every parameter in the path, query, headers or JSON body, adds the session's bearer token, sends
// with a time-out, refreshes the session once on 401, maps every other failure to an Error with a
// reason word, caps the answer's size, and hands back the answer after its filter. The token never
// reaches a caller, a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/egress.h"
#include "internal/logring/logger.h"
#include "internal/restproxy/table.h"
#include "internal/rpc/problem.h"

namespace quiv::restproxy {

// Parameters by name, each the text of one JSON value; JSON null counts as not given.
using Params = std::map<std::string, std::string>;

// What a session's Refresh reports when the session was taken away while it ran, and when the
// server ended the session; any other error counts as the server out of reach.
inline const base::Error kErrRefreshSignedOut = base::Error::Sentinel("restproxy: signed out");
inline const base::Error kErrRefreshExpired = base::Error::Sentinel("restproxy: session expired");

// The signed-in session: the current bearer token (empty when signed out), and its renewal.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::string Token() = 0;
  virtual base::Status Refresh(const base::Context& ctx) = 0;
};

// A refusal by the daemon or by the server.
struct Error {
  std::string reason;  // route_not_allowed, needs_secure_link, no_companion, not_signed_in, forbidden,
                       // session_expired, not_found, bad_request, quota_exhausted, server_unavailable,
                       // offline, too_large, internal, not_available_yet
  std::string message;
  bool retryable = false;
  std::optional<std::int64_t> retry_after_ms;
  int status = 0;    // the HTTP status when the server answered
  std::string body;  // refusing 4xx answers: the first 4096 bytes of the server's answer

  std::string Text() const { return reason + ": " + message; }
  rpc::Problem Problem() const;
};

// A fault in the caller's parameters.
struct ParamError {
  std::string msg;
  std::string Text() const { return "invalid params: " + msg; }
};

// As base errors ("restproxy: " + the text), carrying the record; and back.
base::Error ToBase(Error e);
base::Error ToBase(ParamError e);
const Error* AsError(const base::Error& e);
const ParamError* AsParamError(const base::Error& e);

// A registered guard: given the id and every given parameter's id text by name, whether it passes.
using GuardCheck = std::function<bool(const std::string& id, const std::map<std::string, std::string>& ids)>;

struct PictureOut {
  std::string mime, data;
  int width = 0, height = 0;
};

struct SessionSnapshot {
  std::string token, atom;
};

struct Config {
  std::shared_ptr<Session> session;
  std::string api_base;
  std::function<std::string()> droplet_base;
  std::function<bool()> secure;
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<egress::HttpClient> http;
  std::chrono::milliseconds timeout{0};  // 0: 20 s
  std::int64_t max_body = 0;             // 0: 4 MiB
  std::function<base::Result<std::string>(std::string_view)> walk;
  std::function<std::string()> self;
  std::map<std::string, GuardCheck> guards;
  std::function<bool()> cloud;
  std::function<SessionSnapshot()> snapshot;  // token and atom read together; replaces Token and self
  std::function<void()> on_session_expired;
  std::function<void()> on_device_removed;
  std::function<bool()> id_headers;
  std::function<base::Result<PictureOut>(std::string_view bytes)> picture;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{20'000};
inline constexpr std::int64_t kDefaultMaxBody = 4 << 20;
inline constexpr std::size_t kRefusalBodyCap = 4096;

class SeenSets;

class Proxy {
 public:
  static std::shared_ptr<Proxy> New(Config config);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Runs the public row of that id. method, when not empty, must equal the row's ignoring case.
  // Errors carry an Error or a ParamError, or are the caller's own cancellation unchanged.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view id, std::string_view method,
                                 const Params& params);
  // Runs a row the caller holds; refused when the public table holds its id.
  base::Result<std::string> CallRow(const base::Context& ctx, const Params& params, const Route& row);

  // Forgets every learned id (sign-in, sign-out, expiry).
  void Reset();

  const Config& config() const { return cfg_; }
  SeenSets& Seen() { return *seen_; }

 private:
  explicit Proxy(Config config);
  base::Result<std::string> Run(const base::Context& ctx, const Params& params, const Route& row);
  SessionSnapshot Snapshot();
  void Refused(std::string_view route, std::string_view why);
  tl::unexpected<base::Error> Untold(const Route& row);

  Config cfg_;
  std::unique_ptr<SeenSets> seen_;
};

// ---- Steps, apart so that each can be tested alone ----------------------------------------------

// An id or key from the caller as it may appear in a message or log: controls and bad UTF-8 as "?",
// cut after 48 bytes with "...".
std::string SafeID(std::string_view id);

// The placed request: the filled path, the query values in the order added, the headers and the
// body (empty: none).
struct Placed {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
base::Result<Placed> Place(const Params& params, bool id_headers, const Route& row);

// The query in the form encoding, keys sorted, the values of a repeated key in the order added.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace quiv::restproxy
