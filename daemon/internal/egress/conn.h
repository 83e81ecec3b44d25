// Package-private: one connection of the HTTP client and the steps run on it (dial, TLS handshake,
// one exchange). The steps live in files of their own (dial.cc, exchange_plain.cc, exchange_tls.cc)
// so that no one file instantiates the whole network stack; http_client.cc keeps the pool and the
// redirect loop.
//
// Each connection owns a small io_context that the calling task runs while it uses the connection:
// a request runs on its caller's task from dial to last byte, a kept connection can be taken by any
// later caller, and a cancellation from another task is posted into the io_context of the connection
// in use. Every step waits under a deadline: the step's own limit or the overall one, whichever ends
// first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "internal/egress/egress.h"

namespace quiv::egress {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

inline TimePoint StepDeadline(Duration limit) {
  if (limit.count() <= 0) return kNoDeadline;
  return SteadyClock::now() + limit;
}

// One kept or in-use connection.
struct Conn {
  explicit Conn(std::string k) : key(std::move(k)) {}
  boost::asio::io_context ioc{1};  // first member: destroyed last, after the streams bound to it
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  std::shared_ptr<boost::asio::ssl::context> tls_ctx;
  boost::beast::flat_buffer buffer;
  std::string key;
  TimePoint idle_since;
  std::uint64_t seq = 0;        // which request owns it; guarded by that request's cancel slot
  std::function<void()> abort;  // stops the step under way; used only on the io_context's task

  PlainStream& Lowest() { return tls ? tls->next_layer() : *plain; }

  // Ends a step of several reads and writes (a TLS handshake, an exchange) for good. A cancel alone
  // ends only the operation pending at that moment: one that has just completed, its handler not yet
  // run, goes on to start the next, which would then wait out the step's whole limit. Shut down as
  // well, the socket fails that next one at once. A connection aborted so is not used again.
  void Abort() {
    Lowest().cancel();
    boost::system::error_code ignored;
    Lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }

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

// The error for a step that failed: the context's own error when it ended, a time-out when a limit
// ran out, otherwise the transport's failure.
base::Error StepError(const base::Context& ctx, const boost::system::error_code& ec, TimePoint overall,
                      std::string_view what);

// Error texts as the rest of the client writes them: lower-case first letter.
std::string EcText(const boost::system::error_code& ec);

// A client TLS set-up: TLS 1.2 or later, peers verified against `roots` when given (the replacement
// set) or else the system's, plus `extra_roots_pem` when not empty (dial.cc).
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const std::shared_ptr<const std::string>& roots, const std::string& extra_roots_pem);

// Opens the TCP connection (dial.cc).
base::Status Dial(const base::Context& ctx, Conn& c, const Url& url, const Options& o, TimePoint overall);
// Wraps the connection in TLS and verifies the peer for the URL's host (dial.cc).
base::Status Handshake(const base::Context& ctx, Conn& c, const Url& url, const Options& o, TimePoint overall,
                       std::shared_ptr<boost::asio::ssl::context> tls_ctx);

// Writes the request and reads the answer on the connection's plain or TLS stream
// (exchange_plain.cc, exchange_tls.cc). `stale` is set when a kept connection turned out to be
// closed before anything of an answer arrived, so that the request may go again on a new one;
// `keep` when the connection may be kept for another request.
base::Result<Response> ExchangePlain(const base::Context& ctx, Conn& c, const Url& url, const Request& req,
                                     const Options& o, TimePoint overall, bool& stale, bool& keep);
base::Result<Response> ExchangeTls(const base::Context& ctx, Conn& c, const Url& url, const Request& req,
                                   const Options& o, TimePoint overall, bool& stale, bool& keep);

}  // namespace quiv::egress
