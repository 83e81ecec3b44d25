/*
 * Keeps one websocket link dialled while it is wanted and carries each session from its dial to
 * its end. Run, on the loop's worker, checks the flags and the dial budget and calls Attempt; a
 * dial that succeeds goes on through Serve to Finish, and the Duration handed back is how long Run
 * waits before its next look. Public calls from other tasks change flags under mu_ and kick the
 * loop, or cut the session so that its pending Read fails and Finish runs. Where both locks are
 * held, mu_ is taken before the session's mu_. SetState and Finish lock for themselves, so their
 * callers release both first.
 */
#include "internal/linkloop/supervisor.h"

#include <atomic>
#include <utility>

namespace quiv::linkloop {

namespace {

// Overrides Enqueue and OnWritten as well, so the websocket's own queue holds the hook and the
// base class's written_ stays unused here.
class WsAdapter final : public Conn {
 public:
  explicit WsAdapter(std::shared_ptr<egress::WebSocket> ws) : ws_(std::move(ws)) {}
  base::Result<egress::WsMessage> Read(const base::Context& ctx) override { return ws_->Read(ctx); }
  base::Status Write(const base::Context& ctx, std::string_view data, bool binary) override {
    return ws_->Write(ctx, data, binary);
  }
  base::Status Enqueue(std::string data, bool binary) override {
    return ws_->Enqueue(std::move(data), binary);
  }
  void OnWritten(egress::WrittenHook hook) override { ws_->OnWritten(std::move(hook)); }
  base::Status Ping(const base::Context& ctx) override { return ws_->Ping(ctx); }
  base::Status Close(const base::Context& ctx, int code, std::string_view reason) override {
    return ws_->Close(ctx, code, reason);
  }
  void Drop() override { ws_->Drop(); }
  std::optional<egress::CloseInfo> PeerClose() const override { return ws_->PeerClose(); }
  bool Tls() const override { return ws_->Tls(); }
  void SetReadLimit(std::size_t bytes) override { ws_->SetReadLimit(bytes); }

 private:
  std::shared_ptr<egress::WebSocket> ws_;
};

bool Wss(const std::string& url) { return url.rfind("wss://", 0) == 0; }

}  // namespace

// The write's outcome goes to the hook, not to the caller: the return value is success even when
// the write failed.
base::Status Conn::Enqueue(std::string data, bool binary) {
  auto st = Write(base::Context::Background(), data, binary);
  if (written_) written_(std::move(data), st);
  return {};
}

// A null websocket gives a null Conn, not an adapter around nothing: Attempt tells a refused dial
// from a good one by that null.
std::shared_ptr<Conn> WsConn(std::shared_ptr<egress::WebSocket> ws) {
  if (!ws) return nullptr;
  return std::make_shared<WsAdapter>(std::move(ws));
}

std::string_view EndWord(End e) {
  switch (e) {
    case End::kStopped:
      return "stopped";
    case End::kChosen:
      return "chosen";
    case End::kDropped:
      return "dropped";
    case End::kNoHandshake:
      return "no_handshake";
    case End::kRefused:
      return "refused";
    case End::kNoPong:
      return "no_pong";
    case End::kExpired:
      return "expired";
  }
  // The switch has no default case, so a value without a word of its own ends here and reads as a
  // drop.
  return "dropped";
}

// ---- the session ----------------------------------------------------------------------------------

Session::Session(std::shared_ptr<Conn> conn, std::string url, bool tls, Time since, base::Context ctx,
                 std::shared_ptr<clock::Clock> mono, Duration write_timeout)
    : conn_(std::move(conn)),
      url_(std::move(url)),
      secure_(tls),
      since_(since),
      ctx_(std::move(ctx)),
      mono_(std::move(mono)),
      write_timeout_(write_timeout) {}

// The write timeout starts once the lock is held. With a timeout of 10 s, a second writer may
// first wait up to 10 s for the one before it.
base::Status Session::Write(std::string_view data, bool binary) {
  std::lock_guard w(wmu_);
  return WriteLocked(data, binary);
}

// The caller must hold wmu_. The context is not a child of ctx_, so what cancels it is the timer,
// not the end of the session.
base::Status Session::WriteLocked(std::string_view data, bool binary) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto t = mono_->AfterFunc(write_timeout_, [ctx] { ctx.Cancel(); });
  auto st = conn_->Write(ctx, data, binary);
  t->Stop();
  return st;
}

// Gives no reason and does not wait: the loop's Read fails, and Finish works out the reason from
// closing_ and cut_for_, or keeps kDropped.
void Session::Cut() {
  ctx_.Cancel();
  conn_->Drop();
}

bool Session::Up() const {
  std::lock_guard l(mu_);
  return up_;
}

bool Session::Closing() const {
  std::lock_guard l(mu_);
  return closing_;
}

// ---- the supervisor -------------------------------------------------------------------------------

Supervisor::Supervisor(SupervisorConfig cfg, Protocol* protocol)
    : cfg_(std::move(cfg)), proto_(protocol), budget_(cfg_.dial_window), alive_(std::make_shared<Alive>()) {
  // The defaults go in before the loop is made below, because it is handed cfg_.clock.
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.mono) cfg_.mono = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  if (!cfg_.rand) cfg_.rand = UniformRand;
  alive_->self = this;
  loop_ = std::make_unique<Loop>(cfg_.clock);
  word_ = std::string(cfg_.words[static_cast<std::size_t>(State::kClosed)]);
}

Supervisor::~Supervisor() { Stop(); }

// Works once: stopping_ is not cleared again, so a stopped supervisor cannot be restarted.
// loop_running_ is set before the worker exists, so that a Stop arriving in between waits for it;
// if the worker cannot start, end() clears the flag, or that Stop would wait for ever.
void Supervisor::Start() {
  {
    std::lock_guard l(mu_);
    if (started_ || stopping_) return;
    started_ = true;
    loop_running_ = true;
  }
  auto end = [this] {
    // Notifying under the lock keeps Stop from returning, and the supervisor from being destroyed,
    // while cv_ is still in use.
    std::lock_guard l(mu_);
    loop_running_ = false;
    cv_.notify_all();
  };
  if (!loop_->Start([this, end] {
        Run();
        end();
      }))
    end();
}

// Must not be called from the loop or from a spawned task, since it waits for both to end. The
// order matters: the flags and the dial's cancellation first, so nothing new begins; then the
// timers' way in is shut, the session cut and the loop ended; the tasks are waited for last, as
// the loop may post some until it ends. A second call finds nothing left to do, which lets the
// destructor call it again.
void Supervisor::Stop() {
  SessionPtr s;
  {
    std::lock_guard l(mu_);
    want_ = false;
    stopping_ = true;
    s = sess_;
    if (dial_cancel_) dial_cancel_->Cancel();
  }
  {
    // No timer callback starts a task past this point, and none is under way once it has the lock.
    std::lock_guard l(alive_->mu);
    alive_->self = nullptr;
  }
  if (s) s->Cut();
  loop_->Stop();
  std::shared_ptr<clock::Timer> t;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !loop_running_; });
  }
  // A task may post another before it ends, never after: the count falls to zero once.
  tasks_.Wait();
  {
    std::lock_guard l(mu_);
    t = std::move(ping_timer_);
  }
  if (t) t->Stop();
}

// Tasks that use the supervisor go through here, because tasks_ counts them and Stop waits for
// that count.
void Supervisor::Spawn(std::function<void()> fn) { tasks_.Post(*cfg_.executor, std::move(fn)); }

// ---- the dial --------------------------------------------------------------------------------------

WsDialed DialWs(std::shared_ptr<clock::Executor> ex, std::string roots, const base::Context& ctx,
                const std::string& url) {
  egress::WsOptions o;
  o.read_limit = kReadLimit;
  o.executor = std::move(ex);
  o.extra_roots_pem = std::move(roots);
  egress::DialAnswer answer;
  WsDialed r;
  auto ws = egress::WebSocket::Dial(ctx, url, o, &answer);
  // 101 is the status of an upgrade that succeeded, so it is not reported as a refusal: 101
  // becomes 0, while 401 stays 401.
  r.status = answer.status == 101 ? 0 : answer.status;
  r.body = answer.body;
  r.tls = url.rfind("wss://", 0) == 0;
  if (ws) {
    r.conn = std::move(*ws);
  } else {
    r.error = ws.error();
  }
  return r;
}

Dialer AsDialer(WsDialer dial, bool tls_refusals) {
  return [dial = std::move(dial), tls_refusals](const base::Context& ctx, const std::string& url) {
    WsDialed r = dial(ctx, url);
    return Dialed{WsConn(r.conn), r.status, r.body, tls_refusals && r.tls, r.error};
  };
}

// ---- the surface ----------------------------------------------------------------------------------

void Supervisor::Open() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    want_ = true;
  }
  loop_->Kick();
}

// Does not clear expired_: an expired link stays undialled until Resume, however often it is
// summoned.
void Supervisor::Summon() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    want_ = true;
    budget_.Hurry();
  }
  loop_->Kick();
}

// Leaves want_ as it is, so a link that was closed before its expiry still rests until Open or
// Summon.
void Supervisor::Resume() {
  {
    std::lock_guard l(mu_);
    expired_ = false;
    budget_.Reset();
    budget_.Hurry();
    refreshed_ = false;
  }
  loop_->Kick();
}

void Supervisor::Kick() { loop_->Kick(); }

// Waits for Finish, which runs on the loop; a call from the loop itself would therefore sit out
// the grace and then cut the session. want_ goes false and closing_ true under one hold of mu_, so
// Finish sees the end as chosen and no back-off follows.
void Supervisor::Close(Duration grace) {
  SessionPtr s;
  {
    std::lock_guard l(mu_);
    want_ = false;
    s = sess_;
    if (!s) {
      if (dial_cancel_) dial_cancel_->Cancel();
    } else {
      std::lock_guard g(s->mu_);
      s->closing_ = true;
      // Between its handshake and up, the link may already show the session as up; this Close
      // then waits for it and gives the last words itself.
      if (s->rising_) s->closer_waits_ = true;
      if (s->up_ || s->rising_) {
        budget_.Hurry();
        budget_.Reset();
      }
    }
  }
  loop_->Kick();
  if (!s) {
    SetState(State::kResting, "hidden");
    return;
  }
  // While OnUp runs, the session is neither in its handshake nor up. Waiting for rising_ to fall
  // settles which it is, so that OnClosing is called just for a session that came up.
  WaitSession(s, grace, [&] { return !s->rising_; });
  if (s->Up()) proto_->OnClosing(s);
  auto conn = s->conn_;
  auto mono = cfg_.mono;
  // The closing handshake runs as a task so that the grace can be waited out here. With
  // kUnwantedCloseGrace, 2 s, the peer gets 1 s before the drop, and the other second is left for
  // the loop to finish the session.
  Spawn([conn, mono, grace] {
    auto t = mono->AfterFunc(grace / 2, [conn] { conn->Drop(); });
    (void)conn->Close(base::Context::Background(), 1000, "");
    t->Stop();
  });
  if (WaitDone(s, grace)) return;
  s->Cut();
  WaitDone(s, kCutGrace);
}

// closing_ makes Finish treat the cut as chosen: it resets the budget, skips Failed and returns a
// zero wait. want_ is untouched, so Run goes on to dial if the link is still wanted. Without a
// session this is just a kick.
void Supervisor::Redial() {
  SessionPtr s;
  {
    std::lock_guard l(mu_);
    s = sess_;
    if (s) {
      std::lock_guard g(s->mu_);
      s->closing_ = true;
      budget_.Hurry();
      budget_.Reset();
    }
  }
  if (s) s->Cut();
  loop_->Kick();
}

// With a session open, the expiry is left as its reason and carried out by Finish, so OnEnd hears
// kExpired before the state changes. A reason already on the session stands.
void Supervisor::Expire() {
  SessionPtr s;
  {
    std::lock_guard l(mu_);
    s = sess_;
  }
  if (!s) {
    DoExpire();
    return;
  }
  {
    std::lock_guard g(s->mu_);
    if (!s->cut_for_) s->cut_for_ = End::kExpired;
  }
  s->Cut();
}

void Supervisor::Cut() {
  if (auto s = Current()) s->Cut();
}

State Supervisor::GetState() const {
  std::lock_guard l(mu_);
  return state_;
}

std::string Supervisor::Word() const {
  std::lock_guard l(mu_);
  return word_;
}

std::optional<Time> Supervisor::RetryAt() const {
  std::lock_guard l(mu_);
  // retry_at_ keeps its last value after the wait is over, so it means something in kAway alone.
  if (state_ != State::kAway) return std::nullopt;
  return retry_at_;
}

bool Supervisor::Wanted() const {
  std::lock_guard l(mu_);
  return want_;
}

bool Supervisor::Expired() const {
  std::lock_guard l(mu_);
  return expired_;
}

bool Supervisor::Started() const {
  std::lock_guard l(mu_);
  return started_;
}

SessionPtr Supervisor::Current() const {
  std::lock_guard l(mu_);
  return sess_;
}

SessionPtr Supervisor::UpSession() const {
  std::lock_guard l(mu_);
  if (!sess_ || !sess_->Up()) return nullptr;
  return sess_;
}

// The session may end between the look-up and the write. The shared pointer keeps it alive, and
// the caller then gets the write's error instead of kErrNotUp.
base::Status Supervisor::Write(std::string_view data, bool binary) {
  auto s = UpSession();
  if (!s) return base::Fail(kErrNotUp);
  return s->Write(data, binary);
}

std::int64_t Supervisor::Failures() const {
  std::lock_guard l(mu_);
  return budget_.Failures();
}

// ---- states ---------------------------------------------------------------------------------------

void Supervisor::SetState(State st, std::string_view reason) {
  std::string from, to;
  {
    std::lock_guard l(mu_);
    if (st == state_) return;
    state_ = st;
    from = word_;
    std::string_view w = cfg_.words[static_cast<std::size_t>(st)];
    // An empty word keeps the old one, and then the change is not logged, though OnState is still
    // told.
    if (!w.empty()) word_ = std::string(w);
    to = word_;
  }
  if (from != to) Log("debug", "link state", "link", cfg_.name, "from", from, "to", to, "reason", reason);
  proto_->OnState(st, reason);
}

void Supervisor::DoExpire() {
  {
    // Set before the state changes, so that an OnState handler asking Expired() already gets true.
    std::lock_guard l(mu_);
    expired_ = true;
  }
  SetState(State::kExpired, "expired");
}

Duration Supervisor::Failed() {
  Duration d;
  {
    std::lock_guard l(mu_);
    d = budget_.Failed(cfg_.clock->Now(), cfg_.rand());
    // Stored before SetState, so that an OnState handler for kAway can read RetryAt.
    retry_at_ = budget_.NextDialAt();
  }
  SetState(State::kAway, "failed");
  return d;
}

// ---- the loop -------------------------------------------------------------------------------------

void Supervisor::Wait(Duration delay) {
  if (loop_->Context().Done()) return;
  // A delay of zero means no time limit: the wait lasts until a kick or the loop's end.
  loop_->Wait(delay.count() > 0 ? std::optional<Duration>(delay) : std::nullopt);
}

void Supervisor::Run() {
  auto ctx = loop_->Context();
  while (!ctx.Done()) {
    bool go;
    {
      // Callers change a flag under mu_ and kick after releasing it. A change made before this
      // look is seen here, and the kick of a later one comes after ClearKick and ends the wait, so
      // none is lost.
      std::lock_guard l(mu_);
      go = want_ && !expired_;
      // This look answers every kick sent so far; one left over would end the next wait at once.
      loop_->ClearKick();
    }
    // Asked after the kicks are cleared: credentials that arrived with a cleared kick are still
    // noticed here.
    if (go) go = proto_->Ready();
    if (!go) {
      Wait(Duration{0});
      continue;
    }
    Duration delay;
    {
      std::lock_guard l(mu_);
      Time now = cfg_.clock->Now();
      delay = budget_.Delay(now);
      if (delay.count() > 0) retry_at_ = now + delay;
    }
    if (delay.count() > 0) {
      SetState(State::kAway, "backoff");
      Wait(delay);
      continue;
    }
    Duration next = Attempt();
    if (next.count() > 0) Wait(next);
  }
}

// One round of dials: it returns on success, failure, rest or expiry, and goes round again just
// for a refresh that renewed the credentials.
Duration Supervisor::Attempt() {
  auto loop_ctx = loop_->Context();
  SetState(State::kConnecting, "");
  for (;;) {
    auto url = proto_->Url(loop_ctx);
    if (!url) return Failed();
    if (!*url) {
      std::unique_lock l(mu_);
      if (expired_) return Duration{0};
      if (!want_) {
        // SetState takes mu_ itself, and the mutex is not recursive.
        l.unlock();
        SetState(State::kResting, "hidden");
        return Duration{0};
      }
      l.unlock();
      return proto_->NothingToDial();
    }
    base::Context dial_ctx;
    {
      std::unique_lock l(mu_);
      budget_.Dialed(cfg_.clock->Now());
      if (!want_) {
        l.unlock();
        SetState(State::kResting, "hidden");
        return Duration{0};
      }
      // Stored under the same lock that checked want_: a Close either came earlier and was seen,
      // or finds dial_cancel_ and cancels this dial.
      dial_ctx = base::Context::WithCancel(loop_ctx);
      dial_cancel_ = dial_ctx;
    }
    auto t = cfg_.mono->AfterFunc(cfg_.handshake_timeout, [dial_ctx] { dial_ctx.Cancel(); });
    Dialed r = cfg_.dial(dial_ctx, **url);
    t->Stop();
    {
      std::lock_guard l(mu_);
      dial_cancel_.reset();
    }
    if (r.conn) return Serve(r.conn, **url);
    dial_ctx.Cancel();
    // A dial broken off by Stop, or below by Close, is no refusal: the protocol is not asked and
    // no failure is counted.
    if (loop_ctx.Done()) return Duration{0};
    {
      std::unique_lock l(mu_);
      if (!want_) {
        l.unlock();
        SetState(State::kResting, "hidden");
        return Duration{0};
      }
    }
    switch (proto_->OnRefused(r)) {
      case Verdict::kExpire:
        DoExpire();
        return Duration{0};
      case Verdict::kFail:
        return Failed();
      case Verdict::kRest:
        SetState(State::kResting, "hidden");
        return Duration{0};
      default:
        break;
    }
    if (r.status == 401) {
      bool first;
      {
        std::lock_guard l(mu_);
        first = !refreshed_;
        // Set before the refresh and cleared by a session coming up or by Resume. So 401, renewed,
        // 401 again does not refresh twice: the second 401 expires the link, or counts as a
        // failure if the answer was for older credentials.
        refreshed_ = true;
      }
      if (first) {
        Refreshed how = proto_->Refresh(loop_ctx);
        if (how == Refreshed::kFailed) return Failed();
        if (how == Refreshed::kRenewed) continue;
      }
      if (proto_->Stale()) return Failed();
      DoExpire();
      return Duration{0};
    }
    if (r.status == 403) {
      if (proto_->Stale()) return Failed();
      DoExpire();
      return Duration{0};
    }
    Log("warn", cfg_.name + " link failed", "http", r.status, "err",
        proto_->Scrub(r.error ? r.error->Text() : ""));
    return Failed();
  }
}

// Runs the session on the loop from its first read to its last; each way out goes through Finish,
// which clears sess_ and wakes whoever waits for the end.
Duration Supervisor::Serve(std::shared_ptr<Conn> conn, const std::string& url) {
  conn->SetReadLimit(cfg_.read_limit);
  auto s =
      std::make_shared<Session>(conn, url, Wss(url), cfg_.clock->Now(),
                                base::Context::WithCancel(loop_->Context()), cfg_.mono, cfg_.write_timeout);
  bool wanted;
  {
    std::lock_guard l(mu_);
    sess_ = s;
    wanted = want_;
  }
  // A Close after the dial's last check of want_ may have found no session to end, so it is
  // honoured here. OnEnd then comes without an OnSession before it.
  if (!wanted) return Finish(s, Ended{End::kChosen, false, std::nullopt});
  proto_->OnSession(s);

  // The handshake, under its own deadline.
  Verdict v = Verdict::kMore;
  {
    // A child of the session's context, so Cut ends the handshake too. The one deadline covers all
    // its messages: a peer that keeps sending does not push it back.
    auto hctx = base::Context::WithCancel(s->ctx_);
    auto t = cfg_.mono->AfterFunc(cfg_.handshake_timeout, [hctx] { hctx.Cancel(); });
    std::optional<base::Error> failed;
    while (v == Verdict::kMore) {
      auto m = conn->Read(hctx);
      if (!m) {
        failed = m.error();
        break;
      }
      v = proto_->OnHandshake(s, *m);
    }
    t->Stop();
    hctx.Cancel();
    if (failed) return Finish(s, Ended{End::kNoHandshake, false, failed});
  }
  if (v == Verdict::kGoOn) {
    {
      std::lock_guard g(s->mu_);
      // From here until up_ is set, a Close marks itself in closer_waits_ and waits instead of
      // closing at once.
      s->rising_ = true;
    }
    v = proto_->OnUp(s);
  }
  switch (v) {
    case Verdict::kGoOn:
    case Verdict::kMore:
      break;
    case Verdict::kExpire:
      return Finish(s, Ended{End::kExpired, false, std::nullopt});
    case Verdict::kRest: {
      std::lock_guard g(s->mu_);
      s->closing_ = true;
    }
      // Outside the block above, because Finish locks the session's mu_ again.
      return Finish(s, Ended{End::kChosen, false, std::nullopt});
    case Verdict::kFail:
      return Finish(s, Ended{End::kRefused, false, std::nullopt});
  }

  bool want_now, closer;
  {
    // up_ is set and want_ read under one hold of mu_. A Close that came before shows in want_now,
    // and one that comes after finds the session up.
    std::lock_guard l(mu_);
    {
      std::lock_guard g(s->mu_);
      s->up_ = true;
      s->rising_ = false;
      closer = s->closer_waits_;
      s->done_cv_.notify_all();
    }
    refreshed_ = false;
    want_now = want_;
  }
  SetState(State::kUp, "");
  proto_->OnLive(s);
  // The Close that came during the handshake did not wait for it to come up, so one more is needed
  // to give the last words. It runs as a task because it waits for the end that the reads below
  // bring about.
  if (!want_now && !closer) Spawn([this] { Close(kUnwantedCloseGrace); });
  ArmPing(s);
  std::optional<base::Error> err;
  for (;;) {
    auto m = conn->Read(s->ctx_);
    if (!m) {
      err = m.error();
      break;
    }
    proto_->OnFrames(s, *m);
  }
  return Finish(s, Ended{End::kDropped, true, err});
}

// Settles the reason, tells the protocol, then decides between rest, expiry and back-off; the
// return value is the wait before the next dial. A reason in cut_for_ replaces the caller's, a
// stop overrides both, and a plain drop becomes kChosen if the end was chosen.
Duration Supervisor::Finish(const SessionPtr& s, Ended e) {
  bool chosen, stopping;
  {
    std::lock_guard l(mu_);
    stopping = stopping_;
    if (sess_ == s) sess_.reset();
    std::lock_guard g(s->mu_);
    s->up_ = false;
    if (s->rising_) {
      s->rising_ = false;
      s->done_cv_.notify_all();
    }
    // The choice is kept apart from the reason: a handshake broken off by Close still reports
    // kNoHandshake but starts no back-off.
    chosen = s->closing_ || !want_;
    if (s->cut_for_) {
      e.reason = *s->cut_for_;
      if (s->cut_err_) e.error = s->cut_err_;
    }
  }
  if (stopping || loop_->Context().Done()) {
    e.reason = End::kStopped;
  } else if (chosen && e.reason == End::kDropped) {
    e.reason = End::kChosen;
  }
  s->ctx_.Cancel();
  s->conn_->Drop();
  Verdict v = proto_->OnEnd(s, e);
  if (!Expired()) SetState(chosen ? State::kResting : State::kClosed, chosen ? "hidden" : "dropped");
  bool expire = v == Verdict::kExpire || e.reason == End::kExpired;
  bool exp;
  {
    std::lock_guard l(mu_);
    // since_ is taken when the dial succeeds, so the handshake counts towards the healthy time.
    // With healthy_after at 60 s, a session lost after 59 s leaves the failure count standing, and
    // one lost after 61 s clears it before Failed counts this end.
    if ((e.was_up && cfg_.clock->Now() - s->since_ >= cfg_.healthy_after) || chosen) budget_.Reset();
    exp = expired_;
  }
  Duration next{0};
  if (expire) {
    DoExpire();
  } else if (!chosen && !exp && e.reason != End::kStopped) {
    next = Failed();
  }
  proto_->AfterEnd(s);
  {
    std::lock_guard g(s->mu_);
    // Comes last, so a Close that sees done_ knows that AfterEnd has returned and the state is
    // settled.
    s->done_ = true;
    s->done_cv_.notify_all();
  }
  return next;
}

bool Supervisor::WaitDone(const SessionPtr& s, Duration d) {
  return WaitSession(s, d, [&] { return s->done_; });
}

// Bounded by a timer on mono instead of a timed wait, so the configured clock decides when time is
// up.
bool Supervisor::WaitSession(const SessionPtr& s, Duration d, const std::function<bool()>& pred) {
  auto passed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Session> w = s;
  auto t = cfg_.mono->AfterFunc(d, [w, passed] {
    passed->store(true);
    if (auto s = w.lock()) {
      // The lock before the notify closes a gap: without it the timer could fire between the
      // waiter's check of passed and its sleep, and the wake-up would be lost.
      std::lock_guard g(s->mu_);
      s->done_cv_.notify_all();
    }
  });
  std::unique_lock g(s->mu_);
  s->done_cv_.wait(g, [&] { return pred() || passed->load(); });
  // Read once more after the wait, so a condition met just as time ran out still counts as met.
  bool ok = pred();
  g.unlock();
  t->Stop();
  return ok;
}

// ---- keep-alive -----------------------------------------------------------------------------------

void Supervisor::ArmPing(const SessionPtr& s) {
  if (cfg_.ping_every.count() <= 0 || cfg_.ping_timeout.count() <= 0) return;
  std::weak_ptr<Session> w = s;
  auto alive = alive_;
  // Fires once; PingOnce arms the next after an answer. With a period of 30 s and an answer that
  // takes 2 s, the pings go out at 30 s and 62 s. The weak pointer keeps a waiting timer from
  // holding an ended session.
  auto t = cfg_.mono->AfterFunc(cfg_.ping_every, [alive, w] {
    std::lock_guard l(alive->mu);
    auto s = w.lock();
    if (!alive->self || !s || s->ctx_.Done()) return;
    Supervisor* self = alive->self;
    self->Spawn([self, s] { self->PingOnce(s); });
  });
  std::shared_ptr<clock::Timer> old;
  {
    std::lock_guard l(mu_);
    // Checked under mu_, so a timer is either stored where Stop will take it or stopped right
    // here.
    if (stopping_) {
      old = std::move(t);
    } else {
      old = std::exchange(ping_timer_, std::move(t));
    }
  }
  if (old) old->Stop();
}

// Ends a session by dropping its connection; Finish, on the loop, then reads the reason left in
// cut_for_.
void Supervisor::PingOnce(const SessionPtr& s) {
  if (s->ctx_.Done()) return;
  auto pctx = base::Context::WithCancel(s->ctx_);
  // The reason goes on the session before the cancellation, which drops the connection at once.
  std::weak_ptr<Session> w = s;
  auto t = cfg_.mono->AfterFunc(cfg_.ping_timeout, [pctx, w] {
    if (auto s = w.lock()) {
      std::lock_guard g(s->mu_);
      if (!s->cut_for_) {
        s->cut_for_ = End::kNoPong;
        s->cut_err_ = kErrNoPong;
      }
    }
    pctx.Cancel();
  });
  auto st = proto_->KeepAlive(s, pctx);
  t->Stop();
  pctx.Cancel();
  if (st) {
    if (!s->ctx_.Done()) ArmPing(s);
    return;
  }
  // A session already ending, or a connection already closed or dropped, keeps the reason it has;
  // the loop's own Read reports that end.
  if (s->ctx_.Done() || s->Closing()) return;
  if (st.error().Is(egress::kErrWsClosed) || st.error().Is(egress::kErrWsDropped)) return;
  {
    std::lock_guard g(s->mu_);
    if (!s->cut_for_) {
      s->cut_for_ = End::kNoPong;
      s->cut_err_ = st.error();
    }
  }
  s->conn_->Drop();
}

}  // namespace quiv::linkloop
