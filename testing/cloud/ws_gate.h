// Package-private: the layer under a websocket session that can hold its reads. A websocket read is
// always under way on a session, so holding back the next read alone would still let that one take
// a close frame and answer it. While this gate is shut no byte reaches the websocket layer at all:
// no close is answered, no ping gets its pong, and the peer's frames wait here until it opens. The
// socket is still read, so a peer that cuts the connection ends the session at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace quiv::testcloud {

template <class Stream>
class Gated {
 public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;
  using error_code = boost::system::error_code;

  explicit Gated(Stream&& s) : s_(std::move(s)), st_(std::make_shared<State>(s_.get_executor())) {}
  Gated(const Gated&) = delete;
  Gated& operator=(const Gated&) = delete;
  ~Gated() { st_->alive = false; }

  executor_type get_executor() noexcept { return s_.get_executor(); }
  Stream& next_layer() noexcept { return s_; }
  const Stream& next_layer() const noexcept { return s_; }

  // On the stream's executor only.
  void Shut(bool shut) {
    st_->shut = shut;
    Pump();
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          st_->parked = true;
          Park(st_, std::move(h), b);
          Pump();
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return s_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Runs fn once no read of ours is under way on the stream below, and starts none after it: the
  // close handshake's teardown reads that stream itself, and two reads at once would break TLS.
  void WhenIdle(std::function<void()> fn) {
    st_->torn = true;
    if (!st_->reading) return fn();
    st_->idle = std::move(fn);
  }

 private:
  // Shared with the handlers under way, which may outlive the gate (a socket closed under a read
  // completes it later).
  struct State {
    explicit State(const executor_type& ex) : wake(ex) {
      wake.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer wake;  // the websocket layer's read waits on it
    std::string held;                // read from the socket, not yet handed up
    error_code ec;
    bool failed = false, shut = false, reading = false, parked = false, alive = true, torn = false;
    std::function<void()> idle;  // the teardown, waiting for our read to end
    std::array<char, 16384> chunk{};
  };
  static constexpr std::size_t kMaxHeld = 32u << 20;

  static bool Ready(const State& st) {
    return st.failed ? (st.shut || st.held.empty()) : (!st.shut && !st.held.empty());
  }

  // Every hand-up goes through the timer, so that no read completes inside its own start.
  template <class Handler, class Buffers>
  static void Park(std::shared_ptr<State> st, Handler h, Buffers b) {
    State& s = *st;
    s.wake.async_wait([st = std::move(st), h = std::move(h), b](const error_code&) mutable {
      if (!Ready(*st)) return Park(std::move(st), std::move(h), b);
      st->parked = false;
      if (!st->held.empty() && !st->shut) {
        std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(st->held));
        st->held.erase(0, n);
        return h(error_code{}, n);
      }
      h(st->ec, 0);
    });
  }

  void Pump() {
    State& s = *st_;
    // Open, a read goes down only for a waiting read with nothing held; shut, the socket is still
    // read (up to the cap) so that a cut is seen.
    bool want = s.shut ? s.held.size() < kMaxHeld : s.parked && s.held.empty();
    if (!s.reading && !s.failed && !s.torn && want) {
      s.reading = true;
      s_.async_read_some(boost::asio::buffer(s.chunk), [this, st = st_](const error_code& ec, std::size_t n) {
        st->reading = false;
        if (ec) {
          st->failed = true;
          st->ec = ec;
        } else {
          st->held.append(st->chunk.data(), n);
        }
        if (st->idle) {
          auto fn = std::move(st->idle);
          st->idle = nullptr;
          return fn();
        }
        if (st->alive) Pump();
      });
    }
    if (s.parked && Ready(s)) s.wake.cancel();
  }

  Stream s_;
  std::shared_ptr<State> st_;
};

template <class Stream>
void teardown(boost::beast::role_type role, Gated<Stream>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Stream, class Handler>
void async_teardown(boost::beast::role_type role, Gated<Stream>& s, Handler&& handler) {
  // std::function needs a copyable target; the handler is move-only.
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  s.WhenIdle([&s, role, h] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(*h));
  });
}

}  // namespace quiv::testcloud
