// The one place where the daemon's outgoing connections and HTTP clients are made.
//
// Every cloud client of the daemon (account API, identity service, catch-up, media, calls, the REST
// proxy, model downloads) sends its requests through an HttpClient built here, so the same rules hold
// everywhere: no proxy, a process-wide dial check before each connection attempt, TLS 1.2 or later
// verified against the system's roots (or a process-wide replacement set), bounded waits at every
// step, a cap on what is read, and a redirect rule that stays on the first request's host and scheme.
//
// This header is cheap to include: the network stack lives behind a pimpl in http_client.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/url.h"

namespace quiv::egress {

using Duration = std::chrono::milliseconds;

// An exchange that did not finish in the time it was given (connect, handshake, headers, a read, or
// the client's overall limit). A caller's own context deadline is reported as
// base::kErrDeadlineExceeded instead, and a cancelled context as base::kErrCanceled.
inline const base::Error kErrTimeout = base::Error::Sentinel("egress: timeout");
// The redirect chain of a request grew past 10 redirects. From HttpClient::Do the error carries a
// RedirectStop with the status of the last redirect answer, the one not followed.
inline const base::Error kErrTooManyRedirects = base::Error::Sentinel("egress: stopped after 10 redirects");
struct RedirectStop {
  int status = 0;
};
// A redirect of a kFollowHttps client named an address that is not https.
inline const base::Error kErrInsecureRedirect =
    base::Error::Sentinel("egress: refused a redirect to an address that is not https");

// ---- Process-wide slots -------------------------------------------------------------------------

// The dial check: asked with the network kind ("tcp4" or "tcp6") and the resolved "address:port" of
// every connection attempt just before it connects; an error refuses that attempt. Empty by default,
// so every dial passes. Replaced atomically.
using DialCheck = std::function<base::Status(std::string_view network, std::string_view address)>;
void SetDialCheck(DialCheck check);  // an empty function clears the slot
base::Status Check(std::string_view network, std::string_view address);

// The host map: a host name (lower case, without port) dialled at another "address:port" instead of
// its own address, while TLS still checks the certificate against the name as written. Empty by
// default; only a test build fills it, so that links with exact hosts and no port reach loopback
// servers. Replaced atomically; an empty map clears the slot.
using HostMap = std::map<std::string, std::string>;
void SetHostMap(HostMap map);
// The address a host is dialled at, when the map names it.
std::optional<std::string> MappedAddress(std::string_view host);
// Reads "name address:port" lines (blank lines and lines starting with "#" skipped); a name must be
// a host name and the address an IP literal with a port.
base::Result<HostMap> ParseHostMap(std::string_view text);

// A replacement set of trusted roots (PEM). When one is held, every TLS connection dialled from then
// on trusts only those roots. Nothing in a release build sets it; a test build installs its test CA
// here. The PEM is checked before it is installed. nullopt clears the slot.
base::Status SetReplacementRoots(std::optional<std::string> pem);

// ---- Requests and answers -----------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives the next bytes of a request body at `out` (at most n of them); 0 only once all are given.
using BodyReader = std::function<base::Result<std::size_t>(char* out, std::size_t n)>;

// A request body written as it is read instead of held whole: `size` bytes, read from the first one
// by a fresh reader for each attempt (a retry on a new connection reads it again).
struct BodySource {
  std::size_t size = 0;
  std::function<BodyReader()> open;
};

// A source over bytes that outlive the request.
BodySource SourceOver(std::string_view bytes);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given, after Host and User-Agent (a given User-Agent replaces ours)
  std::string body;  // sent with a Content-Length; an empty body on GET/HEAD/DELETE sends none
  // When set, the body comes from here instead of `body`, with its size as the Content-Length.
  std::optional<BodySource> source;
  // When set, the body of a 2xx answer is given here piece by piece as it arrives instead of being
  // kept in Response.body (other answers keep theirs); `max_body` still bounds it. A false return
  // stops the read: the answer then carries a `body_error`.
  std::function<bool(std::string_view piece)> sink;
  // The most answer bytes to keep; more is dropped and `truncated` set. 0 takes the client's cap.
  std::size_t max_body = 0;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
  bool truncated = false;  // the body went past the cap and was cut there
  // A failure while reading the body after the headers arrived (a cut connection, a read time-out,
  // a cancellation); `body` holds what arrived before it.
  std::optional<base::Error> body_error;
  // The answer came over TLS whose certificate chain and host name were verified. Plain http answers
  // are false: they prove nothing about who sent them.
  bool verified_tls = false;
  std::string url;  // the URL that gave this answer (after any redirects followed)

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// ---- Clients ------------------------------------------------------------------------------------

enum class RedirectRule {
  kSameHostOnly,  // follow only to the first request's scheme and host:port; else hand back the 3xx
  kFollow,        // follow anywhere (credentials are dropped when the host changes)
  kFollowHttps,   // as kFollow, but only to https addresses: any other is kErrInsecureRedirect
  kNever,         // hand every 3xx back
};

struct Options {
  Duration timeout{0};  // overall limit of one request with its redirects; 0 means none
  Duration connect_timeout{10'000};
  Duration tls_handshake_timeout{10'000};
  Duration response_header_timeout{60'000};  // from the request written to the answer's headers
  Duration read_timeout{60'000};     // the longest the request may take to go out, or the body be silent
  Duration idle_timeout{60'000};     // an idle kept connection older than this is closed
  std::size_t max_idle = 8;          // idle connections kept for reuse
  std::size_t max_body = 32u << 20;  // default answer cap
  std::size_t max_header_bytes = 64u << 10;
  RedirectRule redirects = RedirectRule::kSameHostOnly;
  // Extra roots (PEM) trusted by this client beside the system's or the replacement set: a test
  // cloud's CA. Empty in production.
  std::string extra_roots_pem;
  std::string user_agent = "quivlets-node";
};

class HttpClient {
 public:
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. Any status is an answer; only a failure to get one is an
  // error: the context's own error unchanged when it was cancelled or its deadline passed, a
  // kErrTimeout-marked error when one of the client's limits ran out, kErrTooManyRedirects, or the
  // transport's failure ("egress: dial tcp 127.0.0.1:9: connection refused"). Safe to call from many
  // tasks at once; each call blocks its caller.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client every cloud call uses: the given overall limit (0 = none) and kSameHostOnly.
std::shared_ptr<HttpClient> Client(Duration timeout);
// The same with kFollowHttps; only model downloads use it.
std::shared_ptr<HttpClient> FollowingClient(Duration timeout);

// The redirect decision of kSameHostOnly, apart so that it can be tested alone. `via` are the URLs
// of the requests made so far in this chain, first one first.
enum class RedirectVerdict { kFollow, kHandBack };
base::Result<RedirectVerdict> SameHostOnly(const Url& next, const std::vector<Url>& via);

}  // namespace quiv::egress
