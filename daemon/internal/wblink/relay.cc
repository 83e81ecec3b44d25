#include "internal/wblink/relay.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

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

// One connection's writing side: the queue, the re-authentication signal and the end.
struct Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool reauth = false;  // a one-slot signal
  bool done = false;
  bool running = false;
};

struct Relay::Impl final : linkloop::Protocol, std::enable_shared_from_this<Relay::Impl> {
  RelayConfig cfg;
  std::unique_ptr<linkloop::Supervisor> sup;

  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> up{false};
  std::atomic<bool> no_companion{false};

  // Guards the current connection's writer and session, and the off mark.
  mutable std::mutex mu;
  std::shared_ptr<Writer> writer;
  linkloop::SessionPtr session;
  std::string end_reason;  // the first reason of the current connection
  bool auth_ok = false;
  std::optional<clock::Time> off_until;
  std::shared_ptr<clock::Timer> off_timer;
  std::shared_ptr<clock::Timer> reauth_timer;
  std::mutex run_mu;
  bool started = false;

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
    auto w = std::make_shared<Writer>();
    {
      std::lock_guard l(mu);
      writer = w;
      session = s;
    }
    // The authentication frame goes before the writing task starts: it is always first.
    keys::SecureBytes frame = EncodeAuthFrame(token->jwt.view(), "laptop", cfg.device_key);
    if (auto st = s->Write(frame.view()); !st) {
      SetReason("write");
      return;
    }
    {
      std::lock_guard l(mu);
      auth_ok = true;
    }
    ArmReauth(w, token->expiry);
  }

  linkloop::Verdict OnHandshake(const linkloop::SessionPtr&, const egress::WsMessage&) override {
    std::lock_guard l(mu);
    return auth_ok ? linkloop::Verdict::kGoOn : linkloop::Verdict::kFail;
  }

  linkloop::Verdict OnUp(const linkloop::SessionPtr& s) override {
    std::shared_ptr<Writer> w;
    {
      std::lock_guard l(mu);
      w = writer;
    }
    if (!w) return linkloop::Verdict::kFail;
    {
      std::lock_guard wl(w->mu);
      w->running = true;
    }
    auto self = shared_from_this();
    cfg.executor->Post([self, s, w] { self->WriteLoop(s, w); });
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
    std::shared_ptr<Writer> w;
    std::shared_ptr<clock::Timer> t;
    std::string reason;
    {
      std::lock_guard l(mu);
      if (session == s || !session) {
        w = std::move(writer);
        session.reset();
      }
      t = std::move(reauth_timer);
      reason = end_reason;
    }
    if (t) t->Stop();
    up.store(false);
    if (w) {
      std::unique_lock wl(w->mu);
      w->done = true;
      w->queue.clear();  // frames still queued go with the connection
      w->cv.notify_all();
      // The writing task ends with the session's context; its last write is bounded.
      w->cv.wait(wl, [&] { return !w->running; });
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

  // ---- the writing task ----

  void WriteLoop(const linkloop::SessionPtr& s, const std::shared_ptr<Writer>& w) {
    auto reg = s->Context().OnCancel([w] {
      std::lock_guard wl(w->mu);
      w->done = true;
      w->cv.notify_all();
    });
    for (;;) {
      std::optional<std::string> next;
      bool reauth = false;
      {
        std::unique_lock wl(w->mu);
        w->cv.wait(wl, [&] { return w->done || w->reauth || !w->queue.empty(); });
        if (w->done) break;
        if (w->reauth) {
          w->reauth = false;
          reauth = true;
        } else {
          next = std::move(w->queue.front());
          w->queue.pop_front();
        }
      }
      if (next) {
        if (!s->Write(*next)) {
          SetReason("write");
          s->Cut();
          break;
        }
        continue;
      }
      if (reauth) {
        auto token = cfg.auth(s->Context());
        if (!token || token->jwt.empty()) {
          SetReason("reauth");
          s->Cut();
          break;
        }
        keys::SecureBytes frame = EncodeAuthFrame(token->jwt.view(), "", "");
        if (!s->Write(frame.view())) {
          SetReason("write");
          s->Cut();
          break;
        }
        ArmReauth(w, token->expiry);
      }
    }
    reg.Reset();
    std::lock_guard wl(w->mu);
    w->running = false;
    w->cv.notify_all();
  }

  void ArmReauth(const std::shared_ptr<Writer>& w, clock::Time expiry) {
    std::shared_ptr<clock::Timer> old;
    std::shared_ptr<clock::Timer> t;
    if (expiry != clock::Time{}) {
      auto d = std::chrono::duration_cast<clock::Duration>(expiry - kReauthEarly - cfg.clock->Now());
      if (d < kReauthFloor) d = kReauthFloor;
      std::weak_ptr<Writer> ww = w;
      t = cfg.clock->AfterFunc(d, [ww] {
        if (auto w = ww.lock()) {
          std::lock_guard wl(w->mu);
          w->reauth = true;
          w->cv.notify_all();
        }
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
      if (auto self = wself.lock()) self->sup->Kick();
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
  impl->sup = std::make_unique<linkloop::Supervisor>(std::move(sc), impl.get());
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() {
  impl_->sup->Stop();
  std::shared_ptr<clock::Timer> a, b;
  {
    std::lock_guard l(impl_->mu);
    a = std::move(impl_->off_timer);
    b = std::move(impl_->reauth_timer);
  }
  if (a) a->Stop();
  if (b) b->Stop();
}

base::Status Relay::Send(Frame f) {
  Impl& m = *impl_;
  if ((f.t == "wb.event" || f.t == "client_tool_result") && m.no_companion.load()) {
    return base::Fail("wblink: the droplet has no Companion line");
  }
  if (f.t == "wb.relay") f.seq = m.seq.fetch_add(1);
  auto text = EncodeFrame(f);
  if (!text) return base::Fail(text.error());
  std::shared_ptr<Writer> w;
  {
    std::lock_guard l(m.mu);
    w = m.writer;
  }
  if (!w) return base::Fail("wblink: the relay link is down");
  std::lock_guard wl(w->mu);
  if (w->done) return base::Fail("wblink: the relay link is down");
  if (w->queue.size() >= kQueueSize) return base::Fail("wblink: the relay queue is full");
  w->queue.push_back(std::move(*text));
  w->cv.notify_all();
  return {};
}

bool Relay::Up() const { return impl_->up.load(); }

void Relay::Close(std::string_view reason) {
  linkloop::SessionPtr s;
  {
    std::lock_guard l(impl_->mu);
    s = impl_->session;
  }
  if (!s) return;
  // The close goes on the executor: its handshake waits for the relay's answer, and Close never waits.
  impl_->cfg.executor->Post([s, reason = std::string(reason)] {
    auto ctx = base::Context::WithTimeout(s->Context(), std::chrono::seconds(2));
    (void)s->Connection().Close(ctx, 1000, reason);
    s->Cut();
  });
}

void Relay::Run(const base::Context& ctx) {
  Impl& m = *impl_;
  {
    std::lock_guard l(m.run_mu);
    if (m.started) return;
    m.started = true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  m.sup->Start();
  m.sup->Open();
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done || ctx.Done(); });
  }
  reg.Reset();
  m.sup->Stop();
}

}  // namespace quiv::wblink
