// The HTTP client behind egress.h, over Boost.Beast and OpenSSL. This is the only file of the package
// that includes the network stack, so that including egress.h stays cheap.
//
// Each connection owns a small io_context that the calling task runs while it uses the connection:
// a request runs on its caller's task from dial to last byte, a kept connection can be taken by any
// later caller, and a cancellation from another task is posted into the io_context of the connection
// in use. Every step waits under a deadline: the step's own limit or the overall one, whichever ends
// first.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "internal/egress/egress.h"
#include "internal/egress/slots.h"

namespace quiv::egress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using boost::system::error_code;

namespace {

constexpr TimePoint kNoDeadline = TimePoint::max();

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

std::string EcText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool SafeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One kept or in-use connection.
struct Conn {
  explicit Conn(std::string k) : key(std::move(k)) {}
  asio::io_context ioc{1};  // first member: destroyed last, after the streams bound to it
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls;
  std::shared_ptr<ssl::context> tls_ctx;
  beast::flat_buffer buffer;
  std::string key;
  TimePoint idle_since;
  std::uint64_t seq = 0;        // which request owns it; guarded by that request's cancel slot
  std::function<void()> abort;  // stops the step under way; used only on the io_context's task

  beast::tcp_stream& Lowest() { return tls ? tls->next_layer() : *plain; }

  // Runs the io_context until the step's handler set `done`.
  void RunUntil(const bool& done) {
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
  }

  void Deadline(TimePoint step, TimePoint overall) {
    TimePoint t = std::min(step, overall);
    if (t == kNoDeadline) {
      Lowest().expires_never();
    } else {
      Lowest().expires_at(t);
    }
  }
};

namespace {

// Where a cancellation from another task finds the connection in use.
struct CancelSlot {
  std::mutex mu;
  Conn* conn = nullptr;
};

class Attach {
 public:
  Attach(std::shared_ptr<CancelSlot> slot, Conn* c) : slot_(std::move(slot)) {
    std::lock_guard lock(slot_->mu);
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

TimePoint StepDeadline(Duration limit) {
  if (limit.count() <= 0) return kNoDeadline;
  return SteadyClock::now() + limit;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(Options opts) : o(std::move(opts)) {}

  Options o;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<const std::string> tls_roots;
  bool tls_built = false;
  std::optional<base::Error> tls_error;

  // ---- the TLS set-up, rebuilt when the replacement roots change ----
  base::Result<std::shared_ptr<ssl::context>> TlsContext() {
    auto roots = ReplacementRoots();
    std::lock_guard lock(mu);
    if (tls_built && roots == tls_roots) {
      if (tls_error) return base::Fail(*tls_error);
      return tls;
    }
    tls_built = true;
    tls_roots = roots;
    tls_error.reset();
    tls.reset();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (roots) {
      ctx->add_certificate_authority(asio::buffer(*roots), ec);
      if (ec) tls_error = base::Errorf("egress: replacement roots: {}", EcText(ec));
    } else {
      ctx->set_default_verify_paths(ec);
      if (ec) tls_error = base::Errorf("egress: system roots: {}", EcText(ec));
    }
    if (!tls_error && !o.extra_roots_pem.empty()) {
      if (CountPemCertificates(o.extra_roots_pem) == 0) {
        tls_error = base::Error("egress: extra roots hold no certificate");
      } else {
        ctx->add_certificate_authority(asio::buffer(o.extra_roots_pem), ec);
        if (ec) tls_error = base::Errorf("egress: extra roots: {}", EcText(ec));
      }
    }
    if (tls_error) return base::Fail(*tls_error);
    tls = ctx;
    return tls;
  }

  // ---- the pool of kept connections ----
  std::unique_ptr<Conn> Take(const std::string& key) {
    for (;;) {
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
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if ((*it)->key == key) {
            found = std::move(*it);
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
      c->abort = nullptr;
      idle.push_back(std::move(c));
      while (idle.size() > o.max_idle) {
        dead.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
      }
    }
  }

  // A kept connection is usable only while the server has neither closed it nor sent anything.
  static bool StillOpen(Conn& c) {
    if (c.buffer.size() != 0) return false;
    char b;
    ssize_t n = ::recv(c.Lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;
  base::Result<Response> RoundTrip(const base::Context& ctx, const Url& url, const Request& req,
                                   TimePoint overall, const std::shared_ptr<CancelSlot>& slot);
};

namespace {

// The error for a step that failed: the context's own error when it ended, a time-out when a limit
// ran out, otherwise the transport's failure.
base::Error StepError(const base::Context& ctx, const error_code& ec, TimePoint overall,
                      std::string_view what) {
  if (auto e = ctx.Err()) return *e;
  if (ec == beast::error::timeout || (overall != kNoDeadline && SteadyClock::now() >= overall)) {
    return base::Errorf("egress: {}: timeout", what).Mark(kErrTimeout);
  }
  return base::Errorf("egress: {}: {}", what, EcText(ec));
}

base::Status Dial(const base::Context& ctx, Conn& c, const Url& url, const Options& o, TimePoint overall) {
  std::string host = url.Hostname();
  std::string port = url.PortOrDefault();
  TimePoint dial_deadline = std::min(StepDeadline(o.connect_timeout), overall);
  c.plain = std::make_unique<beast::tcp_stream>(c.ioc);

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  unsigned long port_num = std::stoul(port.empty() ? "0" : port);
  if (port_num > 65535) return base::Failf("egress: dial tcp {}: invalid port", url.host);
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(port_num));
  } else {
    tcp::resolver resolver(c.ioc);
    asio::steady_timer timer(c.ioc);
    bool done = false;
    tcp::resolver::results_type results;
    c.abort = [&] { resolver.cancel(); };
    if (dial_deadline != kNoDeadline) {
      timer.expires_at(dial_deadline);
      timer.async_wait([&](const error_code& e) {
        if (!e) resolver.cancel();
      });
    }
    resolver.async_resolve(host, port, [&](const error_code& e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      done = true;
      timer.cancel();
    });
    c.RunUntil(done);
    c.abort = nullptr;
    if (ec) {
      if (ec == asio::error::operation_aborted) ec = beast::error::timeout;
      return base::Fail(StepError(ctx, ec, dial_deadline, "dial tcp: lookup " + host));
    }
    // Let the timer's cancelled wait finish before the timer goes away.
    c.ioc.restart();
    c.ioc.poll();
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::optional<base::Error> last;
  for (const auto& ep : endpoints) {
    std::string network = ep.address().is_v4() ? "tcp4" : "tcp6";
    std::string text = ep.address().is_v4() ? ep.address().to_string() : "[" + ep.address().to_string() + "]";
    text += ":" + std::to_string(ep.port());
    if (auto st = Check(network, text); !st) {
      last = st.error().Wrap("egress: dial tcp " + text);
      continue;
    }
    if (auto e = ctx.Err()) return base::Fail(*e);
    c.Deadline(dial_deadline, kNoDeadline);
    bool done = false;
    c.abort = [&c] { c.Lowest().cancel(); };
    c.Lowest().async_connect(ep, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    c.RunUntil(done);
    c.abort = nullptr;
    if (!ec) {
      auto& sock = c.Lowest().socket();
      error_code ignored;
      sock.set_option(asio::socket_base::keep_alive(true), ignored);
      sock.set_option(tcp::no_delay(true), ignored);
      int secs = 30;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      return {};
    }
    last = StepError(ctx, ec, dial_deadline, "dial tcp " + text);
    if (ctx.Err() || last->Is(kErrTimeout)) return base::Fail(*last);
    error_code ignored;
    c.Lowest().socket().close(ignored);
  }
  if (!last) last = base::Errorf("egress: dial tcp {}: no address", url.host);
  return base::Fail(*last);
}

base::Status Handshake(const base::Context& ctx, Conn& c, const Url& url, const Options& o, TimePoint overall,
                       std::shared_ptr<ssl::context> tls_ctx) {
  c.tls_ctx = std::move(tls_ctx);
  c.tls = std::make_unique<ssl::stream<beast::tcp_stream>>(std::move(*c.plain), *c.tls_ctx);
  c.plain.reset();
  std::string host = url.Hostname();
  SSL* ssl_handle = c.tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  c.tls->set_verify_mode(ssl::verify_peer);
  if (auto e = ctx.Err()) return base::Fail(*e);
  c.Deadline(StepDeadline(o.tls_handshake_timeout), overall);
  bool done = false;
  c.abort = [&c] { c.Lowest().cancel(); };
  c.tls->async_handshake(ssl::stream_base::client, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  c.RunUntil(done);
  c.abort = nullptr;
  if (ec) return base::Fail(StepError(ctx, ec, overall, "tls handshake with " + url.host));
  return {};
}

// Writes the request and reads the answer. `stale` is set when a kept connection turned out to be
// closed before anything of an answer arrived, so that the request may go again on a new one.
template <class Stream>
base::Result<Response> Exchange(const base::Context& ctx, Conn& c, Stream& stream, const Url& url,
                                const Request& req, const Options& o, TimePoint overall, bool& stale,
                                bool& keep) {
  stale = false;
  keep = false;
  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(url.RequestTarget());
  msg.set(http::field::host, url.host);
  msg.set(http::field::user_agent, o.user_agent);
  for (const auto& [name, value] : req.headers) {
    if (IEquals(name, "host") || IEquals(name, "content-length") || IEquals(name, "transfer-encoding"))
      continue;
    if (IEquals(name, "user-agent")) {
      msg.set(http::field::user_agent, value);
    } else {
      msg.insert(name, value);
    }
  }
  msg.body() = req.body;
  bool bodyless = req.body.empty() && (req.method == "GET" || req.method == "HEAD" ||
                                       req.method == "DELETE" || req.method == "OPTIONS");
  if (!bodyless) msg.prepare_payload();

  error_code ec;
  bool done = false;
  if (auto e = ctx.Err()) return base::Fail(*e);
  c.Deadline(StepDeadline(o.response_header_timeout), overall);
  c.abort = [&c] { c.Lowest().cancel(); };
  http::async_write(stream, msg, [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  c.RunUntil(done);
  if (ec) {
    stale = !ctx.Err() && ec != beast::error::timeout;
    return base::Fail(StepError(ctx, ec, overall, "write request"));
  }

  http::response_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.method == "HEAD") parser.skip(true);
  done = false;
  http::async_read_header(stream, c.buffer, parser, [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  c.RunUntil(done);
  if (ec) {
    stale = !ctx.Err() && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset || ec == ssl::error::stream_truncated);
    if (ec == http::error::end_of_stream) ec = asio::error::eof;
    return base::Fail(StepError(ctx, ec, overall, "read answer headers"));
  }

  Response res;
  res.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    auto name = field.name_string();
    res.headers.emplace_back(Lower(std::string_view(name.data(), name.size())), std::string(field.value()));
  }
  std::size_t cap = req.max_body ? req.max_body : o.max_body;
  char chunk[16384];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    if (auto e = ctx.Err()) {
      res.body_error = *e;
      break;
    }
    c.Deadline(StepDeadline(o.read_timeout), overall);
    done = false;
    http::async_read(stream, c.buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    c.RunUntil(done);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t n = sizeof chunk - parser.get().body().size;
    std::size_t room = cap - res.body.size();
    res.body.append(chunk, std::min(n, room));
    if (n > room) {
      res.truncated = true;
      break;
    }
    if (ec) {
      res.body_error = StepError(ctx, ec, overall, "read answer body");
      break;
    }
  }
  c.abort = nullptr;
  keep = parser.is_done() && parser.get().keep_alive() && !res.truncated && !res.body_error;
  return res;
}

}  // namespace

base::Result<Response> HttpClient::Impl::RoundTrip(const base::Context& ctx, const Url& url,
                                                   const Request& req, TimePoint overall,
                                                   const std::shared_ptr<CancelSlot>& slot) {
  std::string key = url.scheme + "://" + url.host;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c = attempt == 0 ? Take(key) : nullptr;
    bool reused = c != nullptr;
    if (!c) c = std::make_unique<Conn>(key);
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
    base::Result<Response> res = c->tls ? Exchange(ctx, *c, *c->tls, url, req, o, overall, stale, keep)
                                        : Exchange(ctx, *c, *c->plain, url, req, o, overall, stale, keep);
    if (!res && stale && reused && IsIdempotent(req.method)) continue;
    if (!res) return res;
    res->verified_tls = c->tls != nullptr;
    res->url = url.String();
    if (keep) Put(std::move(c));
    return res;
  }
}

base::Result<Response> HttpClient::Impl::Do(const base::Context& ctx, const Request& request) const {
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
  if (request.method.empty()) return base::Fail("egress: invalid method \"\"");
  auto parsed = ParseUrl(request.url);
  if (!parsed) return base::Fail(parsed.error());
  Url url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Failf("egress: unsupported protocol scheme {:?}", url.scheme);
  }
  if (!url.userinfo.empty()) return base::Fail("egress: credentials in a URL are not sent");
  if (auto e = ctx.Err()) return base::Fail(*e);

  TimePoint overall = StepDeadline(o.timeout);
  if (auto d = ctx.Deadline()) overall = std::min(overall, *d);

  auto slot = std::make_shared<CancelSlot>();
  auto reg = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    if (Conn* c = slot->conn) {
      std::uint64_t seq = c->seq;
      asio::post(c->ioc, [c, seq] {
        if (c->seq == seq && c->abort) c->abort();
      });
    }
  });

  Request hop = request;
  std::vector<Url> via;
  for (;;) {
    auto res = self->RoundTrip(ctx, url, hop, overall, slot);
    if (!res) return res;
    via.push_back(url);
    if (o.redirects == RedirectRule::kNever || !IsRedirect(res->status)) return res;
    auto location = res->Header("location");
    if (!location || location->empty()) return res;
    auto next = ResolveReference(url, *location);
    if (!next) return base::Fail(next.error().Wrap("egress: redirect"));
    if (o.redirects == RedirectRule::kSameHostOnly) {
      auto verdict = SameHostOnly(*next, via);
      if (!verdict) return base::Fail(verdict.error());
      if (*verdict == RedirectVerdict::kHandBack) return res;
    } else {
      if (via.size() >= 10) return base::Fail(kErrTooManyRedirects);
      if (next->scheme != "http" && next->scheme != "https") {
        return base::Failf("egress: redirect to unsupported protocol scheme {:?}", next->scheme);
      }
      if (next->host != url.host) {
        std::erase_if(hop.headers, [](const auto& h) {
          return IEquals(h.first, "authorization") || IEquals(h.first, "cookie") ||
                 IEquals(h.first, "proxy-authorization");
        });
      }
    }
    if ((res->status == 301 || res->status == 302 || res->status == 303) && hop.method != "GET" &&
        hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& h) { return IEquals(h.first, "content-type"); });
    }
    url = *next;
    hop.url = url.String();
  }
}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

base::Result<Response> HttpClient::Do(const base::Context& ctx, const Request& request) const {
  return impl_->Do(ctx, request);
}

const Options& HttpClient::options() const { return impl_->o; }

}  // namespace quiv::egress
