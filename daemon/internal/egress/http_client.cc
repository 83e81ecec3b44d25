// The HTTP client behind egress.h, over Boost.Beast and OpenSSL: the pool of kept connections, the
// TLS set-up and the redirect loop. The steps on a connection (dial, handshake, exchange) are in
// dial.cc and exchange_*.cc; conn.h says how a connection is run.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <boost/asio/post.hpp>

#include "internal/egress/conn.h"
#include "internal/egress/egress.h"
#include "internal/egress/slots.h"

namespace quiv::egress {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The size test comes first, so texts of different length are told apart without making the two
// lowered copies.
bool IEquals(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// A line break inside a name or value would end the header line early and turn the rest into a
// line of its own, so Do refuses it before dialling.
bool SafeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The chain's end, with the status of the redirect answer that was not followed.
base::Error TooManyRedirects(int status) {
  // The error carries the mark and the status: callers can match on the mark and still read which
  // redirect status ended the chain.
  return base::Error::WithPayload(kErrTooManyRedirects.Text(), RedirectStop{status})
      .Mark(kErrTooManyRedirects);
}

// Methods that may be sent twice with the same effect; RoundTrip resends only these after a kept
// connection proves stale. The match is case-sensitive, which suffices because Do accepts
// upper-case methods only.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// Where a cancellation from another task finds the connection in use.
struct CancelSlot {
  std::mutex mu;
  Conn* conn = nullptr;
};

class Attach {
 public:
  Attach(std::shared_ptr<CancelSlot> slot, Conn* c) : slot_(std::move(slot)) {
    std::lock_guard lock(slot_->mu);
    // Each use of a connection gets a new number. An abort posted during use 4 that runs once use
    // 5 has begun finds 4 != 5 and does nothing, so a late cancellation cannot hit the next
    // request.
    ++c->seq;
    slot_->conn = c;
  }
  ~Attach() {
    std::lock_guard lock(slot_->mu);
    slot_->conn = nullptr;
  }
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

 private:
  std::shared_ptr<CancelSlot> slot_;
};

}  // namespace

struct HttpClient::Impl {
  explicit Impl(Options opts) : o(std::move(opts)) {}

  Options o;
  // Guards the pool and the cached TLS state below; the options are set once in the constructor
  // and read without it.
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<const std::string> tls_roots;
  // Tells "never built" from "built without replacement roots", since tls_roots is null in both
  // cases.
  bool tls_built = false;
  std::optional<base::Error> tls_error;

  // ---- the TLS set-up, rebuilt when the replacement roots change ----
  base::Result<std::shared_ptr<ssl::context>> TlsContext() {
    auto roots = ReplacementRoots();
    std::lock_guard lock(mu);
    // Compares the pointers, not the texts: SetReplacementRoots stores a new string on each call,
    // so setting the same PEM again also causes a rebuild. A failed build is remembered too, and
    // its error is returned until the roots change.
    if (tls_built && roots == tls_roots) {
      if (tls_error) return base::Fail(*tls_error);
      return tls;
    }
    tls_built = true;
    tls_roots = roots;
    tls_error.reset();
    tls.reset();
    auto made = NewTlsContext(roots, o.extra_roots_pem);
    if (!made) {
      tls_error = made.error();
      return base::Fail(*tls_error);
    }
    tls = *made;
    return tls;
  }

  // ---- the pool of kept connections ----
  std::unique_ptr<Conn> Take(const std::string& key) {
    for (;;) {
      // Expired connections are gathered here so that their destructors run after the lock is
      // released.
      std::vector<std::unique_ptr<Conn>> dead;
      std::unique_ptr<Conn> found;
      {
        std::lock_guard lock(mu);
        auto now = SteadyClock::now();
        for (auto it = idle.begin(); it != idle.end();) {
          if (now - (*it)->idle_since >= o.idle_timeout) {
            dead.push_back(std::move(*it));
            it = idle.erase(it);
          } else {
            ++it;
          }
        }
        // Searches from the back, so the most recently used connection is taken first and older
        // ones are left to expire.
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if ((*it)->key == key) {
            found = std::move(*it);
            // A reverse iterator's base() points one element further on, so the step by next() is
            // needed to erase the matched element: for the last one, next(rbegin()).base() is
            // end() - 1.
            idle.erase(std::next(it).base());
            break;
          }
        }
      }
      dead.clear();
      if (!found) return nullptr;
      if (StillOpen(*found)) return found;
    }
  }

  void Put(std::unique_ptr<Conn> c) {
    if (o.max_idle == 0) return;
    std::vector<std::unique_ptr<Conn>> dead;
    {
      std::lock_guard lock(mu);
      c->idle_since = SteadyClock::now();
      // An abort handler belongs to a single use; cleared here, a cancellation that was posted
      // late finds nothing to call.
      c->abort = nullptr;
      idle.push_back(std::move(c));
      // The limit counts connections of all keys together. With max_idle 2, a third connection
      // pushes out the one that has been idle longest, whatever its host.
      while (idle.size() > o.max_idle) {
        dead.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
      }
    }
  }

  // A kept connection is usable only while the server has neither closed it nor sent anything.
  static bool StillOpen(Conn& c) {
    // Bytes left in the buffer belong to no request, and a new answer would be read starting with
    // them.
    if (c.buffer.size() != 0) return false;
    char b;
    // Peeks at the raw socket without blocking or consuming: 0 means the peer closed, 1 means
    // unasked-for bytes, and only "would block" means open and quiet.
    ssize_t n = ::recv(c.Lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;
  base::Result<Response> RoundTrip(const base::Context& ctx, const Url& url, const Request& req,
                                   TimePoint overall, const std::shared_ptr<CancelSlot>& slot);
};

base::Result<Response> HttpClient::Impl::RoundTrip(const base::Context& ctx, const Url& url,
                                                   const Request& req, TimePoint overall,
                                                   const std::shared_ptr<CancelSlot>& slot) {
  // The host is used as written, port included, so "example.com" and "example.com:443" keep
  // separate connections.
  std::string key = url.scheme + "://" + url.host;
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt looks in the pool. The second always dials, and since reused is then
    // false it cannot loop again: two attempts at most.
    std::unique_ptr<Conn> c = attempt == 0 ? Take(key) : nullptr;
    bool reused = c != nullptr;
    if (!c) c = std::make_unique<Conn>(key);
    // Declared after c, so on an early return the slot is emptied before the connection it points
    // to is destroyed.
    Attach attach(slot, c.get());
    if (!reused) {
      if (auto st = Dial(ctx, *c, url, o, overall); !st) return base::Fail(st.error());
      if (url.scheme == "https") {
        auto tls_ctx = TlsContext();
        if (!tls_ctx) return base::Fail(tls_ctx.error());
        if (auto st = Handshake(ctx, *c, url, o, overall, *tls_ctx); !st) return base::Fail(st.error());
      }
    }
    bool stale = false, keep = false;
    base::Result<Response> res = c->tls ? ExchangeTls(ctx, *c, url, req, o, overall, stale, keep)
                                        : ExchangePlain(ctx, *c, url, req, o, overall, stale, keep);
    // A stale kept connection says nothing about the server's health, so the request goes out once
    // more on a new one. A POST is not repeated, because the server may already have acted on it.
    if (!res && stale && reused && IsIdempotent(req.method)) continue;
    if (!res) return res;
    // Has to be read before Put, which moves c away.
    res->verified_tls = c->tls != nullptr;
    res->url = url.String();
    if (keep) Put(std::move(c));
    return res;
  }
}

base::Result<Response> HttpClient::Impl::Do(const base::Context& ctx, const Request& request) const {
  // The pool and the TLS cache change during a const call; mu makes that sound for concurrent
  // callers.
  auto* self = const_cast<Impl*>(this);
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !SafeHeaderText(name) || !SafeHeaderText(value)) {
      return base::Fail("egress: a request header holds a line break");
    }
  }
  for (char ch : request.method) {
    if (!std::isupper(static_cast<unsigned char>(ch)))
      return base::Failf("egress: invalid method {:?}", request.method);
  }
  // The loop above accepts an empty method, as it has no character to reject.
  if (request.method.empty()) return base::Fail("egress: invalid method \"\"");
  auto parsed = ParseUrl(request.url);
  if (!parsed) return base::Fail(parsed.error());
  Url url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Failf("egress: unsupported protocol scheme {:?}", url.scheme);
  }
  if (!url.userinfo.empty()) return base::Fail("egress: credentials in a URL are not sent");
  if (auto e = ctx.Err()) return base::Fail(*e);

  // Computed once for the whole chain: every hop and retry draws on the same time, and the
  // context's own deadline wins if it is earlier.
  TimePoint overall = StepDeadline(o.timeout);
  if (auto d = ctx.Deadline()) overall = std::min(overall, *d);

  auto slot = std::make_shared<CancelSlot>();
  // Runs on whichever task cancels. It does not touch the connection directly but posts to its
  // io_context, so abort runs where that context is being run; the captured shared_ptr keeps the
  // slot alive for the callback.
  auto reg = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    if (Conn* c = slot->conn) {
      std::uint64_t seq = c->seq;
      asio::post(c->ioc, [c, seq] {
        if (c->seq == seq && c->abort) c->abort();
      });
    }
  });

  // Each hop is the request without a copy of its body: the body is read from the caller's string.
  Request hop;
  hop.method = request.method;
  hop.url = request.url;
  hop.headers = request.headers;
  hop.source = request.source;
  hop.sink = request.sink;
  hop.max_body = request.max_body;
  // A caller's own source takes precedence over body. The source made here only views
  // request.body, which stays valid for the length of this call.
  if (!hop.source && !request.body.empty()) hop.source = SourceOver(request.body);
  std::vector<Url> via;
  for (;;) {
    auto res = self->RoundTrip(ctx, url, hop, overall, slot);
    if (!res) return res;
    // Holds the URLs already fetched, the first request included, so its size is 1 at the first
    // redirect.
    via.push_back(url);
    if (o.redirects == RedirectRule::kNever || !IsRedirect(res->status)) return res;
    auto location = res->Header("location");
    if (!location || location->empty()) return res;
    // Relative to the hop just fetched, not to the first URL.
    auto next = ResolveReference(url, *location);
    if (!next) return base::Fail(next.error().Wrap("egress: redirect"));
    if (o.redirects == RedirectRule::kSameHostOnly) {
      auto verdict = SameHostOnly(*next, via);
      if (!verdict) return base::Fail(TooManyRedirects(res->status));
      // The redirect answer itself is returned, and the caller decides what to do with its
      // Location.
      if (*verdict == RedirectVerdict::kHandBack) return res;
    } else {
      // Ten requests at most: the ninth redirect is still followed, and a redirect in answer to
      // the tenth request is the error.
      if (via.size() >= 10) return base::Fail(TooManyRedirects(res->status));
      if (next->scheme != "http" && next->scheme != "https") {
        return base::Failf("egress: redirect to unsupported protocol scheme {:?}", next->scheme);
      }
      if (o.redirects == RedirectRule::kFollowHttps && next->scheme != "https")
        return base::Fail(kErrInsecureRedirect);
      // Credentials meant for one host must not reach another. The host includes the port, so a
      // change of port drops them as well, and since hop is reused they stay dropped even if a
      // later hop returns to the first host.
      if (next->host != url.host) {
        std::erase_if(hop.headers, [](const auto& h) {
          return IEquals(h.first, "authorization") || IEquals(h.first, "cookie") ||
                 IEquals(h.first, "proxy-authorization");
        });
      }
    }
    // A POST answered with 303 goes on as a GET without body or content type. 307 and 308 keep the
    // method and the body, which is read again from its source.
    if ((res->status == 301 || res->status == 302 || res->status == 303) && hop.method != "GET" &&
        hop.method != "HEAD") {
      hop.method = "GET";
      hop.source.reset();
      std::erase_if(hop.headers, [](const auto& h) { return IEquals(h.first, "content-type"); });
    }
    url = *next;
    hop.url = url.String();
  }
}

// The bytes are viewed, not copied, so they must outlive the source and its readers. Each opening
// gives a reader with its own position at 0, which lets a retry or redirect send the body again.
// Ten bytes read through a 4-byte buffer come as 4, 4, 2 and then 0 for the end.
BodySource SourceOver(std::string_view bytes) {
  return BodySource{bytes.size(), [bytes]() -> BodyReader {
                      return [bytes, at = std::size_t{0}](
                                 char* out, std::size_t n) mutable -> base::Result<std::size_t> {
                        n = std::min(n, bytes.size() - at);
                        std::memcpy(out, bytes.data() + at, n);
                        at += n;
                        return n;
                      };
                    }};
}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because Impl is a complete type only in this file.
HttpClient::~HttpClient() = default;

base::Result<Response> HttpClient::Do(const base::Context& ctx, const Request& request) const {
  return impl_->Do(ctx, request);
}

const Options& HttpClient::options() const { return impl_->o; }

}  // namespace quiv::egress
