#include "internal/wblink/relay.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/egress/url.h"
#include "internal/egress/websocket.h"

namespace quiv::wblink {

namespace {

using namespace std::chrono_literals;

constexpr auto kWriteTimeout = 10s;
constexpr auto kDialTimeout = 10s;
constexpr auto kPingEvery = 20s;
// No frame and no pong for 45 s ends a connection: the ping goes after 20 s and waits 25 s more.
constexpr auto kPingTimeout = 25s;
constexpr auto kOffWait = 30s;
constexpr auto kReauthEarly = 60s;
constexpr auto kReauthFloor = 1s;
// A whole record frame masked in one piece: one TLS write per frame rather than one per 4 KiB.
constexpr std::size_t kWriteBuffer = kMaxFrame + 16;
// Written frames' buffers kept for the next ones, up to a queue's worth and 4 MiB: a busy link then
// writes without allocating (and without touching fresh pages), and an idle one holds little.
constexpr std::size_t kSpareBytes = 4u << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The connection as the supervisor sees it, with one message of our own first: the relay says
// nothing after the authentication frame, so the handshake step is the writing of that frame, and
// this message lets the supervisor reach it without waiting on the socket.
class FirstStepConn final : public linkloop::Conn {
 public:
  explicit FirstStepConn(std::shared_ptr<linkloop::Conn> inner) : inner_(std::move(inner)) {}
  Result<egress::WsMessage> Read(const base::Context& ctx) override {
    if (!primed_.exchange(true)) return egress::WsMessage{};
    return inner_->Read(ctx);
  }
  base::Status Write(const base::Context& ctx, std::string_view data, bool binary) override {
    return inner_->Write(ctx, data, binary);
  }
  base::Status Enqueue(std::string data, bool binary) override {
    return inner_->Enqueue(std::move(data), binary);
  }
  void OnWritten(egress::WrittenHook hook) override { inner_->OnWritten(std::move(hook)); }
  base::Status Ping(const base::Context& ctx) override { return inner_->Ping(ctx); }
  base::Status Close(const base::Context& ctx, int code, std::string_view reason) override {
    return inner_->Close(ctx, code, reason);
  }
  void Drop() override { inner_->Drop(); }
  std::optional<egress::CloseInfo> PeerClose() const override { return inner_->PeerClose(); }
  bool Tls() const override { return inner_->Tls(); }
  void SetReadLimit(std::size_t bytes) override { inner_->SetReadLimit(bytes); }

 private:
  std::shared_ptr<linkloop::Conn> inner_;
  std::atomic<bool> primed_{false};
};

linkloop::Dialed DefaultDial(std::shared_ptr<clock::Executor> ex, std::string roots, const base::Context& ctx,
                             const std::string& url) {
  egress::WsOptions o;
  o.read_limit = kMaxFrame;
  o.executor = std::move(ex);
  o.extra_roots_pem = std::move(roots);
  o.connect_timeout = kDialTimeout;
  o.write_buffer = kWriteBuffer;
  egress::DialAnswer answer;
  linkloop::Dialed r;
  auto ws = egress::WebSocket::Dial(base::Context::WithTimeout(ctx, kDialTimeout), url, o, &answer);
  r.status = answer.status == 101 ? 0 : answer.status;
  r.body = answer.body;
  r.tls = url.rfind("wss://", 0) == 0;
  if (ws) {
    r.conn = linkloop::WsConn(std::shared_ptr<egress::WebSocket>(std::move(*ws)));
  } else {
    r.error = ws.error();
  }
  return r;
}

}  // namespace

base::Status CheckURL(std::string_view url, bool allow_plain_loopback) {
  auto u = egress::ParseUrl(url);
  if (!u || u->host.empty() || u->Hostname().empty()) return base::Fail("wblink: bad relay URL");
  if (u->has_query || url.find("token=") != std::string_view::npos) {
    return base::Fail("wblink: the relay URL carries no query (the JWT rides the first frame)");
  }
  const std::string scheme = Lower(u->scheme);
  if (scheme == "wss") return {};
  if (allow_plain_loopback && scheme == "ws") {
    const std::string host = u->Hostname();
    if (host == "127.0.0.1" || Lower(host) == "localhost" || host == "::1") return {};
  }
  return base::Fail("wblink: the relay is wss only");
}

// One connection's sending side. Send encodes a frame into a spare buffer and hands it to the
// websocket's own queue, which writes frame after frame on the connection's pump; the count of
// frames handed over and not yet written is the relay's queue. Written buffers come back for reuse.
struct Outbox {
  // Held by a Send from its sequence number to the hand-over, so frames leave in the order of their
  // seq; the encoding runs under it, never under mu, which the pump takes after each write.
  std::mutex order;
  std::mutex mu;
  linkloop::SessionPtr session;  // null once the connection ended
  std::size_t in_flight = 0;
  bool failed = false;
  std::vector<std::string> spare;
  std::size_t spare_bytes = 0;

  // mu held.
  void Keep(std::string buffer) {
    if (!session || spare.size() >= kQueueSize || spare_bytes + buffer.capacity() > kSpareBytes) return;
    buffer.clear();
    spare_bytes += buffer.capacity();
    spare.push_back(std::move(buffer));
  }
  std::string Take() {
    if (spare.empty()) return {};
    std::string out = std::move(spare.back());
    spare.pop_back();
    spare_bytes -= out.capacity();
    return out;
  }
};

struct Relay::Impl final : linkloop::Protocol, std::enable_shared_from_this<Relay::Impl> {
  RelayConfig cfg;
  // Each run has a supervisor of its own, made from this config: a supervisor's loop ends for good
  // at its Stop, and a new run starts again from its first dial, with no back-off left from the
  // failures of an earlier run.
  linkloop::SupervisorConfig sup_cfg;

  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> up{false};
  std::atomic<bool> no_companion{false};

  // Guards the current connection's outboxes and session, the off mark and the timers.
  mutable std::mutex mu;
  std::shared_ptr<Outbox> outbox;   // the connection that is up
  std::shared_ptr<Outbox> pending;  // the connection past its authentication frame, not yet up
  linkloop::SessionPtr session;
  std::string end_reason;  // the first reason of the current connection
  bool auth_ok = false;
  std::optional<clock::Time> off_until;
  std::shared_ptr<clock::Timer> off_timer;
  std::shared_ptr<clock::Timer> reauth_timer;
  std::shared_ptr<linkloop::Supervisor> sup;  // the current run's; null between runs
  std::mutex run_mu;
  bool running = false;

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg.log) cfg.log->Log(level, "wblink", msg, kv...);
  }

  void SetReason(std::string_view r) {
    std::lock_guard l(mu);
    if (end_reason.empty()) end_reason = std::string(r);
  }

  // ---- Protocol ----

  Result<std::optional<std::string>> Url(const base::Context&) override {
    return std::optional<std::string>(cfg.url);
  }

  bool Ready() override {
    std::lock_guard l(mu);
    if (!off_until) return true;
    if (cfg.clock->Now() >= *off_until) {
      off_until.reset();
      return true;
    }
    return false;
  }

  linkloop::Verdict OnRefused(const linkloop::Dialed& r) override {
    Log("info", "relay dial failed", "status", r.status);
    if (cfg.on_down) cfg.on_down("dial");
    return linkloop::Verdict::kFail;
  }

  void OnSession(const linkloop::SessionPtr& s) override {
    {
      std::lock_guard l(mu);
      end_reason.clear();
      auth_ok = false;
    }
    auto token = cfg.auth(s->Context());
    if (!token || token->jwt.empty()) {
      auto cctx = base::Context::WithTimeout(s->Context(), 2s);
      (void)s->Connection().Close(cctx, 1000, "no jwt");
      SetReason("auth");
      return;
    }
    no_companion.store(false);
    auto ob = std::make_shared<Outbox>();
    ob->session = s;
    std::weak_ptr<Impl> wself = weak_from_this();
    std::weak_ptr<Outbox> wob = ob;
    s->Connection().OnWritten([wself, wob](std::string buffer, const base::Status& st) {
      if (auto self = wself.lock()) self->Written(wob, std::move(buffer), st);
    });
    {
      std::lock_guard l(mu);
      pending = ob;
      session = s;
    }
    // The authentication frame goes before any other: Send refuses until the connection is up.
    keys::SecureBytes frame = EncodeAuthFrame(token->jwt.view(), "laptop", cfg.device_key);
    if (auto st = s->Write(frame.view()); !st) {
      SetReason("write");
      return;
    }
    {
      std::lock_guard l(mu);
      auth_ok = true;
    }
    ArmReauth(ob, token->expiry);
  }

  linkloop::Verdict OnHandshake(const linkloop::SessionPtr&, const egress::WsMessage&) override {
    std::lock_guard l(mu);
    return auth_ok ? linkloop::Verdict::kGoOn : linkloop::Verdict::kFail;
  }

  linkloop::Verdict OnUp(const linkloop::SessionPtr&) override {
    {
      std::lock_guard l(mu);
      if (!pending) return linkloop::Verdict::kFail;
      outbox = std::move(pending);
    }
    up.store(true);
    if (cfg.on_up) cfg.on_up();
    return linkloop::Verdict::kGoOn;
  }

  void OnFrames(const linkloop::SessionPtr& s, const egress::WsMessage& m) override {
    if (m.binary) return;
    auto f = DecodeFrame(m.data);
    if (!f) {
      Log("debug", "relay frame dropped", "error", f.error().Text());
      return;
    }
    if (f->t == "wb.error" && f->code == "off") {
      if (f->reason == "no_companion") {
        no_companion.store(true);
      } else {
        SetReason("off");
        {
          std::lock_guard l(mu);
          off_until = cfg.clock->Now() + kOffWait;
        }
        ArmOffKick();
        s->Cut();
      }
    }
    cfg.on_frame(*f);
  }

  linkloop::Verdict OnEnd(const linkloop::SessionPtr& s, const linkloop::Ended& e) override {
    std::shared_ptr<Outbox> ob, pend;
    std::shared_ptr<clock::Timer> t;
    std::string reason;
    {
      std::lock_guard l(mu);
      if (session == s || !session) {
        ob = std::move(outbox);
        pend = std::move(pending);
        session.reset();
      }
      t = std::move(reauth_timer);
      reason = end_reason;
    }
    if (t) t->Stop();
    up.store(false);
    // Frames still queued go with the connection: its websocket fails them.
    for (const auto& o : {ob, pend}) {
      if (!o) continue;
      std::lock_guard l(o->mu);
      o->session.reset();
      o->spare.clear();
      o->spare_bytes = 0;
    }
    if (reason.empty()) {
      switch (e.reason) {
        case linkloop::End::kStopped:
          reason = "stopped";
          break;
        case linkloop::End::kNoHandshake:
        case linkloop::End::kRefused:
          reason = "auth";
          break;
        default:
          reason = "read";
      }
    }
    Log("info", "relay connection ended", "reason", reason);
    if (cfg.on_down) cfg.on_down(reason);
    return linkloop::Verdict::kGoOn;
  }

  std::string Scrub(std::string_view text) override { return std::string(text); }

  // ---- the sending side ----

  // A frame handed to the websocket ended, on the connection's pump: the buffer goes back to the
  // spares and the count down; a failed write ends the connection (on a task, as Cut cancels).
  void Written(const std::weak_ptr<Outbox>& wob, std::string buffer, const base::Status& st) {
    auto ob = wob.lock();
    if (!ob) return;
    linkloop::SessionPtr cut;
    {
      std::lock_guard l(ob->mu);
      if (ob->in_flight > 0) --ob->in_flight;
      ob->Keep(std::move(buffer));
      if (!st && !ob->failed && ob->session) {
        ob->failed = true;
        cut = ob->session;
      }
    }
    if (!cut) return;
    auto self = shared_from_this();
    clock::PostOrElse(
        *cfg.executor,
        [self, cut] {
          if (!cut->Context().Done()) self->SetReason("write");
          cut->Cut();
        },
        [cut] { cut->Cut(); });
  }

  base::Status SendOn(const std::shared_ptr<Outbox>& ob, Frame& f) {
    std::lock_guard order(ob->order);
    if (f.t == "wb.relay") f.seq = seq.fetch_add(1);
    std::string buffer;
    {
      std::lock_guard l(ob->mu);
      buffer = ob->Take();
    }
    auto st = EncodeFrameInto(f, buffer);
    linkloop::SessionPtr s;
    {
      std::lock_guard l(ob->mu);
      if (!st || !ob->session || ob->failed || ob->in_flight >= kQueueSize) {
        ob->Keep(std::move(buffer));
        if (!st) return st;
        if (!ob->session || ob->failed) return base::Fail("wblink: the relay link is down");
        return base::Fail("wblink: the relay queue is full");
      }
      ++ob->in_flight;
      s = ob->session;
    }
    if (!s->Connection().Enqueue(std::move(buffer), false)) {
      std::lock_guard l(ob->mu);
      --ob->in_flight;
      return base::Fail("wblink: the relay link is down");
    }
    return {};
  }

  // The re-authentication, on a task of the executor: the token may take a refresh, and its frame is
  // written with a wait (the buffer holding the token is wiped, never kept as a spare).
  void Reauth(const std::shared_ptr<Outbox>& ob) {
    linkloop::SessionPtr s;
    {
      std::lock_guard l(ob->mu);
      s = ob->session;
    }
    if (!s || s->Context().Done()) return;
    auto token = cfg.auth(s->Context());
    if (!token || token->jwt.empty()) {
      SetReason("reauth");
      s->Cut();
      return;
    }
    keys::SecureBytes frame = EncodeAuthFrame(token->jwt.view(), "", "");
    if (!s->Write(frame.view())) {
      SetReason("write");
      s->Cut();
      return;
    }
    ArmReauth(ob, token->expiry);
  }

  void ArmReauth(const std::shared_ptr<Outbox>& ob, clock::Time expiry) {
    std::shared_ptr<clock::Timer> old;
    std::shared_ptr<clock::Timer> t;
    if (expiry != clock::Time{}) {
      auto d = std::chrono::duration_cast<clock::Duration>(expiry - kReauthEarly - cfg.clock->Now());
      if (d < kReauthFloor) d = kReauthFloor;
      std::weak_ptr<Impl> wself = weak_from_this();
      std::weak_ptr<Outbox> wob = ob;
      t = cfg.clock->AfterFunc(d, [wself, wob] {
        auto self = wself.lock();
        auto ob = wob.lock();
        if (!self || !ob) return;
        clock::PostOrElse(
            *self->cfg.executor, [self, ob] { self->Reauth(ob); }, [] {});
      });
    }
    {
      std::lock_guard l(mu);
      old = std::exchange(reauth_timer, t);
    }
    if (old) old->Stop();
  }

  void ArmOffKick() {
    std::weak_ptr<Impl> wself = weak_from_this();
    auto t = cfg.clock->AfterFunc(kOffWait, [wself] {
      auto self = wself.lock();
      if (!self) return;
      std::shared_ptr<linkloop::Supervisor> s;
      {
        std::lock_guard l(self->mu);
        s = self->sup;
      }
      if (s) s->Kick();
    });
    std::shared_ptr<clock::Timer> old;
    {
      std::lock_guard l(mu);
      old = std::exchange(off_timer, t);
    }
    if (old) old->Stop();
  }
};

Result<std::unique_ptr<Relay>> NewRelay(RelayConfig cfg) {
  if (auto s = CheckURL(cfg.url, cfg.allow_plain_loopback); !s) return base::Fail(s.error());
  if (!cfg.auth || !cfg.on_frame) return base::Fail("wblink: relay needs Auth and OnFrame");
  if (!cfg.clock) cfg.clock = clock::Real();
  if (!cfg.executor) cfg.executor = clock::DefaultExecutor();
  if (!cfg.rand) cfg.rand = linkloop::UniformRand;
  auto impl = std::make_shared<Relay::Impl>();
  linkloop::Dialer inner = cfg.dial;
  if (!inner) {
    inner = [ex = cfg.executor, roots = cfg.extra_roots_pem](const base::Context& ctx,
                                                             const std::string& url) {
      return DefaultDial(ex, roots, ctx, url);
    };
  }
  linkloop::SupervisorConfig sc;
  sc.name = "relay";
  sc.log = cfg.log;
  sc.log_component = "wblink";
  sc.clock = cfg.clock;
  sc.mono = cfg.clock;
  sc.executor = cfg.executor;
  sc.rand = cfg.rand;
  sc.dial = [inner](const base::Context& ctx, const std::string& url) {
    linkloop::Dialed d = inner(ctx, url);
    if (d.conn) d.conn = std::make_shared<FirstStepConn>(std::move(d.conn));
    return d;
  };
  sc.handshake_timeout = kDialTimeout;
  sc.write_timeout = kWriteTimeout;
  sc.healthy_after = 30s;
  sc.ping_every = kPingEvery;
  sc.ping_timeout = kPingTimeout;
  sc.read_limit = kMaxFrame;
  impl->cfg = std::move(cfg);
  impl->sup_cfg = std::move(sc);
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() {
  std::shared_ptr<linkloop::Supervisor> s;
  std::shared_ptr<clock::Timer> a, b;
  {
    std::lock_guard l(impl_->mu);
    s = impl_->sup;
    a = std::move(impl_->off_timer);
    b = std::move(impl_->reauth_timer);
  }
  if (s) s->Stop();
  if (a) a->Stop();
  if (b) b->Stop();
}

base::Status Relay::Send(Frame f) {
  Impl& m = *impl_;
  if ((f.t == "wb.event" || f.t == "client_tool_result") && m.no_companion.load()) {
    return base::Fail("wblink: the droplet has no Companion line");
  }
  std::shared_ptr<Outbox> ob;
  {
    std::lock_guard l(m.mu);
    ob = m.outbox;
  }
  if (!ob) {
    if (f.t == "wb.relay") f.seq = m.seq.fetch_add(1);
    if (auto text = EncodeFrame(f); !text) return base::Fail(text.error());
    return base::Fail("wblink: the relay link is down");
  }
  return m.SendOn(ob, f);
}

bool Relay::Up() const { return impl_->up.load(); }

std::shared_future<void> Relay::Close(std::string_view reason) {
  linkloop::SessionPtr s;
  {
    std::lock_guard l(impl_->mu);
    s = impl_->session;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::shared_future<void> out = closed->get_future().share();
  if (!s) {
    closed->set_value();
    return out;
  }
  // The close goes on the executor: its handshake waits for the relay's answer, and Close never waits.
  // An executor that drops the task breaks the promise, which readies the future all the same.
  impl_->cfg.executor->Post([s, reason = std::string(reason), closed] {
    auto ctx = base::Context::WithTimeout(s->Context(), std::chrono::seconds(2));
    (void)s->Connection().Close(ctx, 1000, reason);
    s->Cut();
    closed->set_value();
  });
  return out;
}

void Relay::Run(const base::Context& ctx) {
  Impl& m = *impl_;
  {
    std::lock_guard l(m.run_mu);
    if (m.running) return;
    m.running = true;
  }
  auto sup = std::make_shared<linkloop::Supervisor>(m.sup_cfg, &m);
  {
    std::lock_guard l(m.mu);
    m.sup = sup;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  sup->Start();
  sup->Open();
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done || ctx.Done(); });
  }
  reg.Reset();
  sup->Stop();
  {
    std::lock_guard l(m.mu);
    m.sup.reset();
  }
  std::lock_guard l(m.run_mu);
  m.running = false;
}

}  // namespace quiv::wblink
