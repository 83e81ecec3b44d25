// The websocket dial: the address checked, the TCP dial and TLS handshake shared with the HTTP
// client, the upgrade on the stream kind's own file, and the same-host redirect rule.
#include "internal/egress/websocket.h"

#include <boost/asio/post.hpp>

#include "internal/egress/slots.h"
#include "internal/egress/ws_stream.h"

namespace quiv::egress {

namespace {

// The match is exact, so `name` must be in lower case, as the upgrade stores the names in a
// DialAnswer. The first match wins, and an absent header reads the same as an empty one.
std::string HeaderOf(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "";
}

// Makes one attempt on a fresh Conn, so nothing of a refused hop's connection is carried into the
// next one.
base::Result<std::unique_ptr<WebSocket::Core>> OneHop(const base::Context& ctx, const Url& url,
                                                      const WsOptions& wo, TimePoint overall,
                                                      DialAnswer& answer) {
  Options o;
  o.connect_timeout = wo.connect_timeout;
  o.tls_handshake_timeout = wo.tls_handshake_timeout;
  auto conn = std::make_unique<Conn>(url.scheme + "://" + url.host);
  Conn* c = conn.get();
  {
    // The cancellation posts to the io_context, so that `abort` runs on the task driving it and
    // not beside it. The registration's block ends before `conn` is moved on; detail::Open
    // registers again for the upgrade.
    auto reg = ctx.OnCancel([c] {
      boost::asio::post(c->ioc, [c] {
        if (c->abort) c->abort();
      });
    });
    if (auto st = Dial(ctx, *c, url, o, overall); !st) return base::Fail(st.error());
    if (url.scheme == "wss") {
      auto tls = NewTlsContext(ReplacementRoots(), wo.extra_roots_pem);
      if (!tls) return base::Fail(tls.error());
      if (auto st = Handshake(ctx, *c, url, o, overall, *tls); !st) return base::Fail(st.error());
    }
  }
  WsOpen open{&url, &wo, overall, &answer};
  return url.scheme == "wss" ? OpenTls(ctx, std::move(conn), open) : OpenPlain(ctx, std::move(conn), open);
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx, std::string_view text,
                                                         const WsOptions& options, DialAnswer* answer) {
  DialAnswer local;
  // The redirect rule needs the status and headers even when the caller asked for no answer, so a
  // local one stands in.
  DialAnswer& a = answer ? *answer : local;
  a = DialAnswer{};
  auto parsed = ParseUrl(text);
  if (!parsed) return base::Fail(parsed.error());
  Url url = *parsed;
  if (url.scheme != "ws" && url.scheme != "wss") {
    return base::Failf("egress: unsupported websocket scheme {}", base::Quote(url.scheme));
  }
  if (!url.userinfo.empty()) return base::Fail("egress: credentials in a URL are not sent");
  // One absolute deadline is shared by all hops, so a chain of redirects cannot stretch the
  // caller's limit; the connect and handshake timeouts start anew with each hop.
  TimePoint overall = kNoDeadline;
  if (auto d = ctx.Deadline()) overall = *d;
  std::vector<Url> via;
  for (;;) {
    // Clears the last hop's answer: if a redirect's target cannot be reached, the caller sees
    // status 0 and not the earlier 302.
    a = DialAnswer{};
    auto core = OneHop(ctx, url, options, overall, a);
    if (core) return std::make_unique<WebSocket>(std::move(*core));
    via.push_back(url);
    if (!core.error().Is(kErrWsRefused) || !IsRedirect(a.status)) return base::Fail(core.error());
    std::string location = HeaderOf(a.headers, "location");
    if (location.empty()) return base::Fail(core.error());
    auto next = ResolveReference(url, location);
    if (!next) return base::Fail(core.error());
    auto verdict = SameHostOnly(*next, via);
    if (!verdict) return base::Fail(verdict.error());
    // `a` still holds this hop's answer here, so a 302 to another host reaches the caller as
    // status 302 with kErrWsRefused.
    if (*verdict == RedirectVerdict::kHandBack) return base::Fail(core.error());
    url = *next;
  }
}

WebSocket::WebSocket(std::unique_ptr<Core> core) : core_(std::move(core)) {}
// Defined here because unique_ptr needs the complete Core to delete it, and the header only
// declares it.
WebSocket::~WebSocket() = default;

bool WebSocket::Tls() const { return core_->Tls(); }
void WebSocket::SetReadLimit(std::size_t bytes) { core_->SetReadLimit(bytes); }
base::Result<WsMessage> WebSocket::Read(const base::Context& ctx) { return core_->Read(ctx); }
base::Status WebSocket::Write(const base::Context& ctx, std::string_view data, bool binary) {
  return core_->Write(ctx, data, binary);
}
base::Status WebSocket::Enqueue(std::string data, bool binary) {
  return core_->Enqueue(std::move(data), binary);
}
void WebSocket::OnWritten(WrittenHook hook) { core_->OnWritten(std::move(hook)); }
base::Status WebSocket::Ping(const base::Context& ctx) { return core_->Ping(ctx); }
base::Status WebSocket::Close(const base::Context& ctx, int code, std::string_view reason) {
  return core_->Close(ctx, code, reason);
}
void WebSocket::Drop() { core_->Drop(); }
std::optional<CloseInfo> WebSocket::PeerClose() const { return core_->PeerClose(); }

}  // namespace quiv::egress
