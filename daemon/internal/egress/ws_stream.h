// Package-private: one open websocket on a plain or TLS stream, and its upgrade. Built for the plain
// stream by ws_plain.cc and for the TLS stream by ws_tls.cc, so that no one file instantiates both.
//
// The upgrade runs on the dialling task, driving the connection's io_context itself (as an HTTP
// exchange does). Once open, one pump task on the executor runs the io_context until the connection
// is dropped; every later step is posted to it and its caller waits on a condition variable.
//
// Messages go out through one queue on the pump: a Write's step and each enqueued message join it,
// and the pump starts the next write when the last one ends, so a busy connection writes message
// after message without a hand-off between tasks. Pings and the close go to Beast directly, which
// holds them until the write under way ends.
//
// The stream may be destroyed while calls are under way on other tasks (a link's reader is still in
// its Read when the link lets go of the socket): the destructor drops the connection, then waits for
// every call to leave and for the pump to end before any member goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/base/text.h"
#include "internal/egress/conn.h"
#include "internal/egress/websocket.h"

namespace quiv::egress {

// What both stream kinds are told to open with.
struct WsOpen {
  const Url* url = nullptr;
  const WsOptions* options = nullptr;
  TimePoint deadline = kNoDeadline;
  DialAnswer* answer = nullptr;  // always set by the dialler
};

base::Result<std::unique_ptr<WebSocket::Core>> OpenPlain(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                                         const WsOpen& open);
base::Result<std::unique_ptr<WebSocket::Core>> OpenTls(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                                       const WsOpen& open);

struct WebSocket::Core {
  virtual ~Core() = default;
  virtual bool Tls() const = 0;
  virtual void SetReadLimit(std::size_t bytes) = 0;
  virtual base::Result<WsMessage> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, std::string_view data, bool binary) = 0;
  virtual base::Status Enqueue(std::string data, bool binary) = 0;
  virtual void OnWritten(WrittenHook hook) = 0;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  virtual base::Status Close(const base::Context& ctx, int code, std::string_view reason) = 0;
  virtual void Drop() = 0;
  virtual std::optional<CloseInfo> PeerClose() const = 0;
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;

// The calls under way on a stream. It is shared with the cancellation callbacks, which may fire on
// another task just as their call ends: once the stream is shutting, they find the gate shut and
// leave the stream alone.
class CallGate {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    ++live_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--live_ == 0) cv_.notify_all();
  }
  // Refuses new calls and waits for those under way to leave.
  void Shut() {
    std::unique_lock lock(mu_);
    shut_ = true;
    cv_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
  bool shut_ = false;
};

// One call's stay inside the gate; false when the stream is shutting.
class InCall {
 public:
  explicit InCall(const std::shared_ptr<CallGate>& gate) : gate_(gate->Enter() ? gate : nullptr) {}
  ~InCall() {
    if (gate_) gate_->Leave();
  }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  std::shared_ptr<CallGate> gate_;  // owned, so that leaving never touches a freed gate
};

inline base::Error DroppedError(std::string_view what) {
  return base::Errorf("egress: websocket {}dropped", what).Mark(kErrWsDropped);
}

template <class Stream>
class WsStream final : public WebSocket::Core {
 public:
  WsStream(std::unique_ptr<Conn> conn, Stream&& stream, bool tls)
      : conn_(std::move(conn)), ws_(std::move(stream)), tls_(tls) {}

  ~WsStream() override {
    DropNow();
    gate_->Shut();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pumping_; });
  }

  // The upgrade, on the dialling task.
  base::Status Upgrade(const base::Context& ctx, const WsOpen& open) {
    const WsOptions& o = *open.options;
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    Headers headers = o.headers;
    std::string ua = o.user_agent;
    ws_.set_option(websocket::stream_base::decorator([headers, ua](websocket::request_type& req) {
      req.set(http::field::user_agent, ua);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(0);  // no cap of its own: ReadSome keeps the limit
    if (o.write_buffer >= 8) ws_.write_buffer_bytes(o.write_buffer);
    read_limit_ = o.read_limit;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mu_);
      ++pongs_;
      cv_.notify_all();
    });
    if (open.deadline == kNoDeadline) {
      Lowest().expires_never();
    } else {
      Lowest().expires_at(open.deadline);
    }
    websocket::response_type res;
    error_code ec;
    bool done = false;
    conn_->abort = [this] { Lowest().cancel(); };
    ws_.async_handshake(res, open.url->host, open.url->RequestTarget(), [&](const error_code& e) {
      ec = e;
      done = true;
    });
    conn_->RunUntil(done);
    conn_->abort = nullptr;
    DialAnswer& a = *open.answer;
    // An untouched response reads as 200: only an answer that came with header fields has a status.
    const bool answered = res.begin() != res.end();
    a.status = answered ? static_cast<int>(res.result_int()) : 0;
    a.body = res.body().substr(0, kRefusalBodyMax);
    a.headers.clear();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    if (ec) {
      if (ec == websocket::error::upgrade_declined || (a.status != 0 && a.status != 101)) {
        return base::Fail(
            base::Errorf("egress: websocket upgrade refused: status {}", a.status).Mark(kErrWsRefused));
      }
      a.status = 0;
      return base::Fail(StepError(ctx, ec, open.deadline, "websocket upgrade with " + open.url->host));
    }
    Lowest().expires_never();
    return {};
  }

  // Starts the pump on the executor.
  void Pump(clock::Executor& ex) {
    guard_.emplace(conn_->ioc.get_executor());
    {
      std::lock_guard lock(mu_);
      pumping_ = true;
    }
    clock::PostOrElse(
        ex,
        [this] {
          conn_->ioc.restart();
          conn_->ioc.run();
          std::lock_guard lock(mu_);
          pumping_ = false;
          cv_.notify_all();
        },
        [this] {
          std::lock_guard lock(mu_);
          dropped_ = true;
          pumping_ = false;
          cv_.notify_all();
        });
  }

  bool Tls() const override { return tls_; }
  void SetReadLimit(std::size_t bytes) override { read_limit_ = bytes; }

  base::Result<WsMessage> Read(const base::Context& ctx) override {
    InCall call(gate_);
    if (!call) return base::Fail(DroppedError(""));
    auto msg = std::make_shared<WsMessage>();
    auto st =
        Step(ctx, [this, msg](std::function<void(error_code)> done) { ReadSome(msg, std::move(done)); });
    if (!st) return base::Fail(st.error());
    return std::move(*msg);
  }

  base::Status Write(const base::Context& ctx, std::string_view data, bool binary) override {
    InCall call(gate_);
    if (!call) return base::Fail(DroppedError(""));
    std::lock_guard w(write_mu_);
    return Step(ctx, [this, data, binary](std::function<void(error_code)> done) {
      {
        std::lock_guard lock(mu_);
        queue_.push_back(Outgoing{{}, data, binary, std::move(done)});
        if (draining_) return;
        draining_ = true;
      }
      WriteNext();
    });
  }

  base::Status Enqueue(std::string data, bool binary) override {
    InCall call(gate_);
    if (!call) return base::Fail(DroppedError(""));
    std::lock_guard lock(mu_);
    if (dropped_) return base::Fail(DroppedError(""));
    queue_.push_back(Outgoing{std::move(data), {}, binary, {}});
    if (!draining_) {
      draining_ = true;
      asio::post(conn_->ioc, [this] { WriteNext(); });
    }
    return {};
  }

  void OnWritten(WrittenHook hook) override { written_ = std::move(hook); }

  base::Status Ping(const base::Context& ctx) override {
    InCall call(gate_);
    if (!call) return base::Fail(DroppedError("ping: "));
    std::lock_guard w(write_mu_);
    std::uint64_t before;
    {
      std::lock_guard lock(mu_);
      before = pongs_;
    }
    auto st = Step(ctx, [this](std::function<void(error_code)> done) {
      ws_.async_ping({}, [done = std::move(done)](const error_code& ec) { done(ec); });
    });
    if (!st) return st;
    auto reg = ctx.OnCancel([this, gate = gate_] {
      InCall call(gate);
      if (!call) return;
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto ready = [&] { return pongs_ > before || dropped_ || ctx.Done(); };
    if (auto d = ctx.Deadline()) {
      cv_.wait_until(lock, *d, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (pongs_ > before) return {};
    lock.unlock();
    if (auto e = ctx.Err()) {
      DropNow();
      return base::Fail(*e);
    }
    return base::Fail(DroppedError("ping: "));
  }

  base::Status Close(const base::Context& ctx, int code, std::string_view reason) override {
    InCall call(gate_);
    if (!call) return base::Fail(DroppedError(""));
    std::lock_guard w(write_mu_);
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = std::string(reason.substr(0, 123));
    return Step(ctx, [this, cr](std::function<void(error_code)> done) {
      ws_.async_close(cr, [this, done = std::move(done)](const error_code& ec) {
        if (!ec) NotePeerClose();
        done(ec);
      });
    });
  }

  void Drop() override {
    InCall call(gate_);
    if (call) DropNow();
  }

  std::optional<CloseInfo> PeerClose() const override {
    InCall call(gate_);
    if (!call) return std::nullopt;
    return PeerCloseNow();
  }

 private:
  void DropNow() {
    std::lock_guard lock(mu_);
    if (dropped_) return;
    dropped_ = true;
    cv_.notify_all();
    if (!guard_) return;
    asio::post(conn_->ioc, [this] {
      error_code ignored;
      Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      Lowest().socket().close(ignored);
      guard_.reset();
    });
  }

  std::optional<CloseInfo> PeerCloseNow() const {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

  // Reads a message piece by piece, so that one past the limit is refused as soon as it is.
  void ReadSome(std::shared_ptr<WsMessage> msg, std::function<void(error_code)> done) {
    ws_.async_read_some(rbuf_, 64u << 10,
                        [this, msg, done = std::move(done)](const error_code& ec, std::size_t) mutable {
                          if (ec) {
                            if (ec == websocket::error::closed) NotePeerClose();
                            rbuf_.consume(rbuf_.size());
                            return done(ec);
                          }
                          if (rbuf_.size() > read_limit_.load()) {
                            rbuf_.consume(rbuf_.size());
                            too_big_ = true;
                            DropNow();
                            return done(websocket::error::message_too_big);
                          }
                          if (!ws_.is_message_done()) return ReadSome(std::move(msg), std::move(done));
                          msg->binary = !ws_.got_text();
                          msg->data = beast::buffers_to_string(rbuf_.data());
                          rbuf_.consume(rbuf_.size());
                          done({});
                        });
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(ws_); }

  // One message waiting for the pump: an enqueued one owns its bytes; a Write's step points at its
  // caller's, who waits for `done`.
  struct Outgoing {
    std::string owned;
    std::string_view borrowed;
    bool binary = false;
    std::function<void(error_code)> done;
  };

  // On the pump: starts the next queued write, or marks the queue idle.
  void WriteNext() {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string_view data = current_.done ? current_.borrowed : std::string_view(current_.owned);
    ws_.text(!current_.binary);
    ws_.async_write(asio::buffer(data.data(), data.size()), [this](const error_code& ec, std::size_t) {
      Outgoing out = std::move(current_);
      if (out.done) {
        out.done(ec);
      } else if (written_) {
        written_(std::move(out.owned), ec ? base::Status(base::Fail(WriteFailure(ec))) : base::Status());
      }
      WriteNext();
    });
  }

  base::Error WriteFailure(const error_code& ec) {
    if (ec == websocket::error::closed) return base::Error("egress: websocket closed").Mark(kErrWsClosed);
    {
      std::lock_guard lock(mu_);
      if (dropped_) return DroppedError("");
    }
    return base::Errorf("egress: websocket: {}", EcText(ec));
  }

  void NotePeerClose() {
    const auto& r = ws_.reason();
    CloseInfo info{r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
                   std::string(r.reason.data(), r.reason.size())};
    std::lock_guard lock(mu_);
    if (!peer_close_) peer_close_ = std::move(info);
  }

  // Runs one step on the pump and waits for it. `start` begins the asynchronous operation and calls
  // its argument once, on the pump, when it ends.
  base::Status Step(const base::Context& ctx, std::function<void(std::function<void(error_code)>)> start) {
    struct State {
      bool done = false;
      error_code ec;
    };
    if (auto e = ctx.Err()) return base::Fail(*e);
    auto st = std::make_shared<State>();
    std::optional<TimePoint> deadline = ctx.Deadline();
    {
      std::lock_guard lock(mu_);
      if (dropped_) return base::Fail(DroppedError(""));
      asio::post(conn_->ioc, [this, st, deadline, start = std::move(start)] {
        std::shared_ptr<asio::steady_timer> timer;
        if (deadline) {
          timer = std::make_shared<asio::steady_timer>(conn_->ioc);
          timer->expires_at(*deadline);
          timer->async_wait([this](const error_code& e) {
            if (!e) DropNow();
          });
        }
        start([this, st, timer](error_code ec) {
          if (timer) timer->cancel();
          std::lock_guard lock(mu_);
          st->done = true;
          st->ec = ec;
          cv_.notify_all();
        });
      });
    }
    auto reg = ctx.OnCancel([this, gate = gate_] {
      InCall call(gate);
      if (call) DropNow();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return st->done || (!pumping_ && dropped_); });
      if (!st->done) st->ec = asio::error::operation_aborted;
    }
    reg.Reset();
    if (!st->ec) return {};
    return base::Fail(StepFailure(ctx, st->ec));
  }

  base::Error StepFailure(const base::Context& ctx, const error_code& ec) {
    if (auto e = ctx.Err()) return *e;
    if (ec == websocket::error::closed) {
      auto pc = PeerCloseNow();
      return base::Errorf("egress: websocket closed: {} {}", pc ? pc->code : 1005,
                          pc ? base::Quote(pc->reason) : "\"\"")
          .Mark(kErrWsClosed);
    }
    if (ec == websocket::error::message_too_big || too_big_) {
      return base::Error("egress: websocket message too big").Mark(kErrWsTooBig);
    }
    {
      std::lock_guard lock(mu_);
      if (dropped_) return DroppedError("");
    }
    return base::Errorf("egress: websocket: {}", EcText(ec));
  }

  std::unique_ptr<Conn> conn_;  // first: its io_context outlives the stream
  websocket::stream<Stream> ws_;
  bool tls_;
  beast::flat_buffer rbuf_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::atomic<std::size_t> read_limit_{0};
  std::mutex write_mu_;  // one writing call at a time
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool dropped_ = false;
  std::atomic<bool> too_big_{false};
  bool pumping_ = false;
  std::uint64_t pongs_ = 0;
  std::optional<CloseInfo> peer_close_;
  std::deque<Outgoing> queue_;  // under mu_
  bool draining_ = false;       // a write of the queue is under way or posted (under mu_)
  Outgoing current_;            // the pump's
  WrittenHook written_;
  std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
};

template <class Stream>
base::Result<std::unique_ptr<WebSocket::Core>> Open(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                                    Stream&& stream, bool tls, const WsOpen& open) {
  Conn* c = conn.get();
  auto ws = std::make_unique<WsStream<Stream>>(std::move(conn), std::move(stream), tls);
  {
    auto reg = ctx.OnCancel([c] {
      asio::post(c->ioc, [c] {
        if (c->abort) c->abort();
      });
    });
    if (auto st = ws->Upgrade(ctx, open); !st) return base::Fail(st.error());
  }
  auto ex = open.options->executor ? open.options->executor : clock::DefaultExecutor();
  ws->Pump(*ex);
  return std::unique_ptr<WebSocket::Core>(std::move(ws));
}

}  // namespace detail
}  // namespace quiv::egress
