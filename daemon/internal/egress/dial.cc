// The connection steps before an exchange: the TCP dial (with the dial check before each attempt)
// and the TLS handshake with the peer's verification.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/egress/conn.h"
#include "internal/egress/slots.h"

namespace quiv::egress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string EcText(const error_code& ec) {
  std::string s = ec.message();
  // The cast to unsigned char is needed because tolower is undefined for a negative char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error StepError(const base::Context& ctx, const error_code& ec, TimePoint overall,
                      std::string_view what) {
  // The context comes first: a cancelled step ends with an aborted operation, and the caller
  // should see the cancellation rather than that code.
  if (auto e = ctx.Err()) return *e;
  // The second test covers a step that ended with some other error although its limit had already
  // passed.
  if (ec == beast::error::timeout || (overall != kNoDeadline && SteadyClock::now() >= overall)) {
    return base::Errorf("egress: {}: timeout", what).Mark(kErrTimeout);
  }
  return base::Errorf("egress: {}: {}", what, EcText(ec));
}

// Tries the addresses one after another and returns at the first that connects, leaving the stream
// in `c.plain`. If none does, the error is that of the last address tried.
base::Status Dial(const base::Context& ctx, Conn& c, const Url& url, const Options& o, TimePoint overall) {
  std::string host = url.Hostname();
  std::string port = url.PortOrDefault();
  // A mapped name is dialled elsewhere; the handshake still checks the name itself.
  if (auto mapped = MappedAddress(host)) {
    // The scheme is added only so that ParseUrl can split the entry into host and port.
    auto at = ParseUrl("tcp://" + *mapped);
    if (!at) return base::Failf("egress: dial tcp {}: bad host map entry", url.host);
    host = at->Hostname();
    port = at->Port();
  }
  // One deadline for the lookup and all attempts together. With a limit of 10 s, a lookup of 4 s
  // leaves 6 s for every address, not 6 s for each.
  TimePoint dial_deadline = std::min(StepDeadline(o.connect_timeout), overall);
  c.plain = std::make_unique<beast::tcp_stream>(c.ioc);

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // `ec` tells the two cases apart: it is clear when the host is a literal address, which needs no
  // lookup.
  auto addr = asio::ip::make_address(host, ec);
  unsigned long port_num = std::stoul(port.empty() ? "0" : port);
  // Must precede the cast to unsigned short, which would turn 65536 into 0.
  if (port_num > 65535) return base::Failf("egress: dial tcp {}: invalid port", url.host);
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(port_num));
  } else {
    tcp::resolver resolver(c.ioc);
    // The resolver has no expiry of its own as the TCP stream does, so a timer cancels it at the
    // deadline.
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
    // The function refers to the local resolver and must not outlive it.
    c.abort = nullptr;
    if (ec) {
      // Either the timer or a caller's cancel aborted the lookup. StepError asks the context
      // first, so what remains is the time-out.
      if (ec == asio::error::operation_aborted) ec = beast::error::timeout;
      return base::Fail(StepError(ctx, ec, dial_deadline, "dial tcp: lookup " + host));
    }
    // Let the timer's cancelled wait finish before the timer goes away.
    c.ioc.restart();
    // RunUntil stops as soon as `done` is set, which can leave the timer's handler queued; poll
    // runs it without waiting.
    c.ioc.poll();
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::optional<base::Error> last;
  for (const auto& ep : endpoints) {
    std::string network = ep.address().is_v4() ? "tcp4" : "tcp6";
    std::string text = ep.address().is_v4() ? ep.address().to_string() : "[" + ep.address().to_string() + "]";
    text += ":" + std::to_string(ep.port());
    // Checks the resolved address, not the name. A refused address is skipped and the next one
    // still gets its turn.
    if (auto st = Check(network, text); !st) {
      last = st.error().Wrap("egress: dial tcp " + text);
      continue;
    }
    if (auto e = ctx.Err()) return base::Fail(*e);
    c.Deadline(dial_deadline, kNoDeadline);
    bool done = false;
    // A plain cancel is enough here, since a connect is a single operation; the handshake needs
    // Abort.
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
      // Failures to set these options are ignored, as the connection works without them.
      sock.set_option(asio::socket_base::keep_alive(true), ignored);
      sock.set_option(tcp::no_delay(true), ignored);
      int secs = 30;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      return {};
    }
    last = StepError(ctx, ec, dial_deadline, "dial tcp " + text);
    // After a cancel or a time-out the other addresses have no time left either, so the loop ends.
    if (ctx.Err() || last->Is(kErrTimeout)) return base::Fail(*last);
    error_code ignored;
    // The next address may be of the other family, so the next connect must open a new socket.
    c.Lowest().socket().close(ignored);
  }
  // Reached without an error only when the lookup gave no addresses.
  if (!last) last = base::Errorf("egress: dial tcp {}: no address", url.host);
  return base::Fail(*last);
}

base::Result<std::shared_ptr<ssl::context>> NewTlsContext(const std::shared_ptr<const std::string>& roots,
                                                          const std::string& extra_roots_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  // Given roots take the place of the system's; the extra ones below are added to whichever set
  // was chosen.
  if (roots) {
    ctx->add_certificate_authority(asio::buffer(*roots), ec);
    if (ec) return base::Failf("egress: replacement roots: {}", EcText(ec));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return base::Failf("egress: system roots: {}", EcText(ec));
  }
  if (!extra_roots_pem.empty()) {
    if (CountPemCertificates(extra_roots_pem) == 0)
      return base::Fail("egress: extra roots hold no certificate");
    ctx->add_certificate_authority(asio::buffer(extra_roots_pem), ec);
    if (ec) return base::Failf("egress: extra roots: {}", EcText(ec));
  }
  return ctx;
}

base::Status Handshake(const base::Context& ctx, Conn& c, const Url& url, const Options& o, TimePoint overall,
                       std::shared_ptr<ssl::context> tls_ctx) {
  // The connection shares ownership of the context, so it lives on while the connection is kept.
  c.tls_ctx = std::move(tls_ctx);
  // Takes over the connected socket, so Dial must have succeeded first. From here on Lowest() is
  // the stream beneath TLS.
  c.tls = std::make_unique<ssl::stream<beast::tcp_stream>>(std::move(*c.plain), *c.tls_ctx);
  c.plain.reset();
  std::string host = url.Hostname();
  SSL* ssl_handle = c.tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal address is matched against the certificate's IP entries. No server name is sent,
    // since that extension carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    // Refuses a wildcard that covers part of a label, such as "w*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  c.tls->set_verify_mode(ssl::verify_peer);
  if (auto e = ctx.Err()) return base::Fail(*e);
  c.Deadline(StepDeadline(o.tls_handshake_timeout), overall);
  bool done = false;
  // A handshake is a chain of reads and writes, so cancelling the pending one would not be enough
  // to stop it.
  c.abort = [&c] { c.Abort(); };
  c.tls->async_handshake(ssl::stream_base::client, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  c.RunUntil(done);
  c.abort = nullptr;
  if (ec) return base::Fail(StepError(ctx, ec, overall, "tls handshake with " + url.host));
  return {};
}

}  // namespace quiv::egress
