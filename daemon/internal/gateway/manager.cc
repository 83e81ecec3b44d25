#include "internal/gateway/manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <regex>

#include "internal/apivell/apivell.h"
#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "internal/gateway/turn_rec.h"
#include "internal/linkloop/linkloop.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

constexpr Duration kResolveBound = 20s;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

DialResult DefaultDial(std::shared_ptr<clock::Executor> ex, const base::Context& ctx,
                       const std::string& url) {
  egress::WsOptions o;
  o.read_limit = linkloop::kReadLimit;
  o.executor = std::move(ex);
  egress::DialAnswer answer;
  DialResult r;
  auto ws = egress::WebSocket::Dial(ctx, url, o, &answer);
  r.status = answer.status == 101 ? 0 : answer.status;
  r.body = answer.body;
  if (ws) {
    r.conn = std::move(*ws);
  } else {
    r.error = ws.error();
  }
  return r;
}

}  // namespace

// ---- timing, back-off, addresses ------------------------------------------------------------------

bool Timing::AllZero() const {
  for (Duration d : {handshake_timeout, write_timeout, queue_ttl, settle_retry, new_chat_timeout, abort_grace,
                     provision_poll, none_poll, healthy_after, dial_window, thought_retry}) {
    if (d.count() != 0) return false;
  }
  return true;
}

Timing DefaultTiming() {
  Timing t;
  t.handshake_timeout = 10s;
  t.write_timeout = 5s;
  t.queue_ttl = 300s;
  t.settle_retry = 2s;
  t.new_chat_timeout = 10s;
  t.abort_grace = 5s;
  t.provision_poll = 15s;
  t.none_poll = 60s;
  t.healthy_after = 30s;
  t.dial_window = linkloop::kDialWindow;
  t.thought_retry = 2s;
  return t;
}

base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps) {
  auto u = egress::ParseUrl(endpoint);
  if (!u || u->Hostname().empty()) return base::Fail("gateway: the Companion address is not usable");
  std::string scheme = Lower(u->scheme);
  if (scheme == "ws" || scheme == "http") {
    scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    scheme = "wss";
  } else {
    return base::Fail("gateway: the Companion address has no usable scheme");
  }
  std::string q;
  if (!caps.empty()) q += "caps=" + egress::QueryEscape(caps) + "&";
  q += "device=" + egress::QueryEscape(device) + "&token=" + egress::QueryEscape(token);
  std::string out = scheme + "://";
  if (!u->userinfo.empty()) out += u->userinfo + "@";
  out += u->host + "/ws?" + q;
  return out;
}

Json DropletStatus::ToJson() const {
  Json j = {{"state", state}, {"secure", secure}};
  if (since) j["since"] = *since;
  if (retry_in_ms) j["retry_in_ms"] = *retry_in_ms;
  if (endpoint) j["endpoint"] = *endpoint;
  if (cloud) j["cloud"] = true;
  if (stream_post) j["stream_post"] = true;
  if (lane_rates) j["lane_rates"] = *lane_rates;
  if (lane_models) j["lane_models"] = *lane_models;
  return j;
}

// ---- the record -----------------------------------------------------------------------------------

std::shared_ptr<Manager> Manager::New(Config cfg) { return std::make_shared<Manager>(std::move(cfg)); }

Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.mono) cfg_.mono = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  if (cfg_.timing.AllZero()) cfg_.timing = DefaultTiming();
  if (!cfg_.rand) cfg_.rand = linkloop::UniformRand;
  budget_.SetWindow(cfg_.timing.dial_window);
  loop_ = std::make_unique<linkloop::Loop>(cfg_.clock);
  if (!cfg_.dial) {
    cfg_.dial = [ex = cfg_.executor](const base::Context& ctx, const std::string& url) {
      return DefaultDial(ex, ctx, url);
    };
  }
}

Manager::~Manager() { Stop(); }

void Manager::Changed(Scope& s) {
  if (!cfg_.changed) return;
  if (Holding()) {
    std::lock_guard l(hold_mu_);
    pend_changed_ = true;
    return;
  }
  s.Add(cfg_.changed);
}

void Manager::ActivityCb(Scope& s) {
  if (!cfg_.activity) return;
  if (Holding()) {
    std::lock_guard l(hold_mu_);
    pend_activity_ = true;
    return;
  }
  s.Add(cfg_.activity);
}

bool Manager::Holding() {
  std::lock_guard l(hold_mu_);
  return !held_turns_.empty();
}

void Manager::EmitTurn(Scope&, const std::string& turn_id, const std::string& event, const Json& data) {
  {
    std::lock_guard l(hold_mu_);
    auto it = held_turns_.find(turn_id);
    if (it != held_turns_.end()) {
      it->second.emplace_back(event, data);
      return;
    }
  }
  if (cfg_.out) cfg_.out->Emit(event, data);
}

void Manager::HoldTurn(const std::string& turn_id) {
  std::lock_guard l(hold_mu_);
  held_turns_.try_emplace(turn_id);
}

void Manager::ReleaseTurn(const std::string& turn_id) {
  Scope s(this);
  std::vector<std::pair<std::string, Json>> events;
  bool changed = false, activity = false;
  {
    std::lock_guard l(hold_mu_);
    auto it = held_turns_.find(turn_id);
    if (it == held_turns_.end()) return;
    events = std::move(it->second);
    held_turns_.erase(it);
    if (held_turns_.empty()) {
      changed = std::exchange(pend_changed_, false);
      activity = std::exchange(pend_activity_, false);
    }
  }
  for (auto& [name, data] : events) {
    if (cfg_.out) cfg_.out->Emit(name, data);
  }
  if (changed) s.Add(cfg_.changed);
  if (activity) s.Add(cfg_.activity);
}

void Manager::SetDropletLocked(Scope& s, const std::string& word) {
  if (word == d_state_) return;
  d_state_ = word;
  d_since_ = cfg_.clock->Now();
  if (word != "away") retry_at_.reset();
  if (word != "connected") {
    lane_rates_.clear();
    lane_models_.clear();
    node_features_.clear();
  }
  Changed(s);
}

// ---- start and stop -------------------------------------------------------------------------------

void Manager::Start() {
  Lock l(mu_);
  if (started_) return;
  started_ = true;
  loop_ctx_ = base::Context::WithCancel(base::Context::Background());
  loop_running_ = true;
  l.unlock();
  auto end = [this] {
    std::lock_guard g(mu_);
    loop_running_ = false;
    cv_.notify_all();
  };
  // The loop lives as long as the link: it runs on the loop's own worker, not the shared pool's.
  if (!loop_->Start([this, end] {
        Run();
        end();
      }))
    end();
}

void Manager::Stop() {
  std::shared_ptr<Session> s;
  bool started;
  {
    Lock l(mu_);
    started = started_;
    s = sess_;
    want_ = false;
  }
  if (!started) return;
  loop_ctx_.Cancel();
  loop_->Kick();
  {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }
  if (s) {
    s->ctx.Cancel();
    if (s->c) s->c->Drop();
  }
  StopAppended();
  Lock l(mu_);
  cv_.wait(l, [&] { return !loop_running_ && closes_posted_ == 0 && ctx_tasks_ == 0; });
  l.unlock();
  loop_->Stop();
}

// ---- the write path -------------------------------------------------------------------------------

base::Status Manager::Write(const std::string& frame) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    if (!sess_ || !sess_->up) return base::Fail("gateway: the link is not up");
    s = sess_;
  }
  return WriteSess(s, frame);
}

base::Status Manager::WriteSess(const std::shared_ptr<Session>& s, const std::string& frame) {
  std::lock_guard w(s->wmu);
  return WriteLocked(s, frame);
}

base::Status Manager::WriteLocked(const std::shared_ptr<Session>& s, const std::string& frame) {
  if (auto st = CheckOutboundOn(frame, s->wss); !st) return st;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto t = cfg_.mono->AfterFunc(cfg_.timing.write_timeout, [ctx] { ctx.Cancel(); });
  auto st = s->c->Write(ctx, frame);
  t->Stop();
  return st;
}

std::string Manager::ScrubErr(const base::Error& err) const { return ScrubErr(err.Text()); }

std::string Manager::ScrubErr(const std::string& text) const {
  // token=<value>: only the value goes; user:password@ in an address goes whole.
  static const std::regex token_re(R"(([Tt][Oo][Kk][Ee][Nn]=)[^&\s"']*)");
  static const std::regex user_re(R"(((?:wss?|https?)://)[^/@\s"']+@)", std::regex::icase);
  std::string out = std::regex_replace(text, token_re, "$1[redacted]");
  out = std::regex_replace(out, user_re, "$1");
  if (cfg_.log) out = cfg_.log->Scrub(out);
  return out;
}

std::string Manager::DeviceID() {
  std::lock_guard l(dev_mu_);
  return dev_.empty() ? cfg_.device_id : dev_;
}

bool Manager::WaitFor(const std::function<bool()>& pred, Duration d) {
  auto passed = std::make_shared<std::atomic<bool>>(false);
  auto t = cfg_.mono->AfterFunc(d, [this, passed] {
    passed->store(true);
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  Lock l(mu_);
  cv_.wait(l, [&] { return pred() || passed->load(); });
  bool ok = pred();
  l.unlock();
  t->Stop();
  return ok;
}

// ---- queries --------------------------------------------------------------------------------------

bool Manager::LinkUp() {
  std::lock_guard l(mu_);
  return sess_ && sess_->up;
}

bool Manager::LinkOpen() {
  std::lock_guard l(mu_);
  return sess_ != nullptr;
}

bool Manager::NodeFeature(const std::string& name) {
  std::lock_guard l(mu_);
  return d_state_ == "connected" && node_features_.count(name) > 0;
}

bool Manager::Secure() {
  std::lock_guard l(mu_);
  return d_state_ == "connected" && sess_ && sess_->wss;
}

std::int64_t Manager::Unreadable() { return unreadable_.load(); }

gateway::Snapshot Manager::GetSnapshot() {
  std::lock_guard l(mu_);
  gateway::Snapshot snap;
  DropletStatus& d = snap.droplet;
  d.state = d_state_;
  if (d_since_) d.since = base::FormatRFC3339(*d_since_);
  if (d_state_ == "away" && retry_at_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_at_ - cfg_.clock->Now()).count();
    d.retry_in_ms = std::max<std::int64_t>(0, left);
  }
  if (!endpoint_.empty()) {
    auto u = egress::ParseUrl(endpoint_);
    d.endpoint = u ? u->scheme + "://" + u->host : std::string("[unreadable address]");
  }
  d.secure = d_state_ == "connected" && d_wss_;
  d.cloud = cloud_;
  bool connected = d_state_ == "connected";
  d.stream_post = connected && node_features_.count("stream_post") > 0;
  if (connected && !lane_rates_.empty()) d.lane_rates = lane_rates_;
  if (connected && !lane_models_.empty()) d.lane_models = lane_models_;
  if (turn_) snap.turn = RunningTurn{turn_->id, turn_->state};
  snap.queued = static_cast<int>(queue_.size());
  return snap;
}

// ---- presence surface -----------------------------------------------------------------------------

void Manager::Wake() {
  std::lock_guard l(mu_);
  loop_->Kick();
  cv_.notify_all();
}

void Manager::Open() {
  std::lock_guard l(mu_);
  want_ = true;
  loop_->Kick();
  cv_.notify_all();
}

void Manager::Summon() {
  std::lock_guard l(mu_);
  want_ = true;
  budget_.Hurry();
  loop_->Kick();
  cv_.notify_all();
}

void Manager::Resume() {
  std::lock_guard l(mu_);
  expired_ = false;
  budget_.Reset();
  budget_.Hurry();
  refreshed_this_ = false;
  loop_->Kick();
  cv_.notify_all();
}

void Manager::Declare(const std::string& word) {
  if (word != "active" && word != "inactive") return;
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    declared_ = word;
    if (sess_ && sess_->up && sess_->sent != word) s = sess_;
  }
  if (s) WriteState(s, word);
}

void Manager::WriteState(const std::shared_ptr<Session>& s, const std::string& word) {
  auto frame = EncodeClientState(word);
  if (!frame) return;
  std::lock_guard w(s->wmu);
  {
    std::lock_guard l(mu_);
    if (!s->up || s->sent == word) return;
  }
  if (auto st = WriteLocked(s, *frame); !st) {
    Log("warn", "client_state not written", "err", ScrubErr(st.error()));
    return;
  }
  std::lock_guard l(mu_);
  s->sent = word;
}

void Manager::Close(Duration grace) {
  std::shared_ptr<Session> s;
  bool up = false;
  std::string sent;
  {
    std::lock_guard l(mu_);
    want_ = false;
    s = sess_;
    if (!s) {
      if (dial_cancel_) dial_cancel_->Cancel();
    } else {
      s->closing = true;
      up = s->up;
      sent = s->sent;
      if (up) {
        budget_.Hurry();
        budget_.Reset();
      }
    }
    loop_->Kick();
    cv_.notify_all();
  }
  if (!s) {
    Rest();
    return;
  }
  if (up && sent != "inactive") {
    auto wrote = std::make_shared<bool>(false);
    auto self = this;
    clock::PostOrElse(
        *cfg_.executor,
        [self, s, wrote] {
          self->WriteState(s, "inactive");
          std::lock_guard l(self->mu_);
          *wrote = true;
          self->cv_.notify_all();
        },
        [self, wrote] {
          std::lock_guard l(self->mu_);
          *wrote = true;
          self->cv_.notify_all();
        });
    WaitFor([wrote] { return *wrote; }, grace / 2);
  }
  auto conn = s->c;
  auto mono = cfg_.mono;
  cfg_.executor->Post([conn, mono, grace] {
    auto t = mono->AfterFunc(grace / 2, [conn] { conn->Drop(); });
    (void)conn->Close(base::Context::Background(), 1000, "");
    t->Stop();
  });
  if (WaitFor([s] { return s->done; }, grace)) return;
  conn->Drop();
  s->ctx.Cancel();
  WaitFor([s] { return s->done; }, 250ms);
}

void Manager::SetAsleep(bool asleep) {
  Scope sc(this);
  std::lock_guard l(mu_);
  if (asleep) {
    if (d_state_ != "asleep") {
      slept_from_none_ = d_state_ == "none";
      SetDropletLocked(sc, "asleep");
    }
  } else if (d_state_ == "asleep") {
    SetDropletLocked(sc, slept_from_none_ ? "none" : "resting");
  }
}

void Manager::SetDeviceID(const std::string& id) {
  if (id.empty()) return;
  {
    std::lock_guard l(dev_mu_);
    std::string cur = dev_.empty() ? cfg_.device_id : dev_;
    if (id == cur) return;
    dev_ = id;
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = sess_;
    if (s) {
      s->closing = true;
      budget_.Hurry();
      budget_.Reset();
    }
  }
  if (s) {
    s->ctx.Cancel();
    if (s->c) s->c->Drop();
  }
  Wake();
}

// ---- the dial loop --------------------------------------------------------------------------------

void Manager::WaitKick(Duration delay) {
  if (loop_ctx_.Done()) return;
  loop_->Wait(delay.count() > 0 ? std::optional<Duration>(delay) : std::nullopt);
}

void Manager::Run() {
  while (!loop_ctx_.Done()) {
    bool go;
    {
      std::lock_guard l(mu_);
      go = want_ && !expired_;
      // This look answers every wake-up sent so far; one left pending would end the next wait at
      // once and cut short the poll after a "none" or "provisioning" answer.
      loop_->ClearKick();
    }
    std::optional<Creds> creds;
    if (go && cfg_.auth) creds = cfg_.auth->GetCreds();
    if (!go || !creds) {
      WaitKick(Duration{0});
      continue;
    }
    Duration delay;
    {
      std::lock_guard l(mu_);
      delay = budget_.Delay(cfg_.clock->Now());
    }
    if (delay.count() <= 0) {
      Duration next = Attempt(*creds);
      if (next.count() > 0) WaitKick(next);
      continue;
    }
    {
      Scope s(this);
      std::lock_guard l(mu_);
      retry_at_ = cfg_.clock->Now() + delay;
      SetDropletLocked(s, "away");
      retry_at_ = cfg_.clock->Now() + delay;
      Changed(s);
    }
    WaitKick(delay);
  }
}

Duration Manager::LinkFailedKeep(bool keep) {
  Scope s(this);
  std::lock_guard l(mu_);
  double x = cfg_.rand();
  Time now = cfg_.clock->Now();
  Duration d = budget_.Failed(now, x);
  if (!keep) SetDropletLocked(s, "away");
  retry_at_ = now + d;
  Changed(s);
  return d;
}

Duration Manager::Attempt(const Creds& creds) {
  if (cfg_.log) cfg_.log->AddSecret(creds.token);
  bool was_none;
  {
    Scope s(this);
    std::lock_guard l(mu_);
    was_none = d_state_ == "none";
    if (!was_none) SetDropletLocked(s, "resolving");
  }
  auto res = Resolve(creds);
  if (loop_ctx_.Done()) return Duration{0};
  if (!res) return ResolveFailed(res.error(), was_none);
  auto [answer, used] = *res;
  {
    std::lock_guard l(mu_);
    if (!want_) {
      goto rest;
    }
  }
  if (answer.state == "none") {
    Scope s(this);
    {
      std::lock_guard l(mu_);
      endpoint_.clear();
      cloud_ = false;
      SetDropletLocked(s, "none");
    }
    FailQueue(s, "no_companion", false);
    return cfg_.timing.none_poll;
  }
  if (answer.state == "no_address" || answer.state == "provisioning") {
    Scope s(this);
    std::lock_guard l(mu_);
    endpoint_.clear();
    SetDropletLocked(s, answer.state);
    return cfg_.timing.provision_poll;
  }
  {
    // The session travels in the address's query: over plain ws only to this machine.
    auto u = egress::ParseUrl(answer.endpoint);
    std::string scheme = u ? Lower(u->scheme) : "";
    if (u && (scheme == "ws" || scheme == "http") && !LoopbackHost(u->Hostname())) {
      bool first;
      {
        std::lock_guard l(mu_);
        first = plain_warned_.insert(answer.endpoint).second;
      }
      if (first) Log("warn", "the Companion address is not encrypted; the session is not sent to it");
      Scope s(this);
      std::lock_guard l(mu_);
      endpoint_ = answer.endpoint;
      cloud_ = answer.cloud;
      SetDropletLocked(s, "no_address");
      return cfg_.timing.provision_poll;
    }
  }
  {
    Scope s(this);
    std::lock_guard l(mu_);
    endpoint_ = answer.endpoint;
    cloud_ = answer.cloud;
    SetDropletLocked(s, "connecting");
    Changed(s);
  }
  return DialAndServe(used.token, answer.endpoint);
rest:
  Rest();
  return Duration{0};
}

base::Result<std::pair<Resolution, Creds>> Manager::Resolve(const Creds& creds) {
  if (!cfg_.resolver) return base::Fail("gateway: no resolver");
  auto call = [&](const Creds& c) {
    auto ctx = base::Context::WithCancel(loop_ctx_);
    auto t = cfg_.mono->AfterFunc(kResolveBound, [ctx] { ctx.Cancel(); });
    auto r = cfg_.resolver(ctx, c);
    t->Stop();
    ctx.Cancel();
    return r;
  };
  auto r = call(creds);
  if (r) return std::make_pair(*r, creds);
  if (!r.error().Is(apivell::kErrUnauthorized)) return base::Fail(r.error());
  if (auto st = cfg_.auth->Refresh(loop_ctx_); !st) return base::Fail(st.error());
  auto fresh = cfg_.auth->GetCreds();
  if (!fresh) return base::Fail(apivell::kErrSessionExpired);
  if (cfg_.log) cfg_.log->AddSecret(fresh->token);
  auto r2 = call(*fresh);
  if (!r2) {
    if (r2.error().Is(apivell::kErrUnauthorized)) return base::Fail(apivell::kErrSessionExpired);
    return base::Fail(r2.error());
  }
  return std::make_pair(*r2, *fresh);
}

Duration Manager::ResolveFailed(const base::Error& err, bool keep) {
  if (err.Is(apivell::kErrSessionExpired)) {
    Expire();
    return Duration{0};
  }
  Log("warn", "could not resolve the Companion", "err", ScrubErr(err));
  return LinkFailedKeep(keep);
}

void Manager::Expire() {
  {
    Scope s(this);
    {
      std::lock_guard l(mu_);
      expired_ = true;
      endpoint_.clear();
      SetDropletLocked(s, "unknown");
    }
    FailQueue(s, "session_expired", false);
  }
  if (cfg_.auth) cfg_.auth->Expired();
}

Duration Manager::DialAndServe(std::string token, const std::string& endpoint) {
  for (;;) {
    std::string device = DeviceID();
    bool cloud;
    {
      std::lock_guard l(mu_);
      cloud = cloud_;
    }
    std::string caps = cfg_.caps && !cloud ? cfg_.caps() : "";
    auto url = DialURL(endpoint, token, device, caps);
    if (!url) {
      Log("warn", "bad Companion address", "err", url.error().Text());
      return LinkFailedKeep(false);
    }
    base::Context dial_ctx;
    {
      std::lock_guard l(mu_);
      d_wss_ = url->rfind("wss://", 0) == 0;
      d_dev_ = device;
      budget_.Dialed(cfg_.clock->Now());
      if (!want_) {
        goto rest;
      }
      dial_ctx = base::Context::WithCancel(loop_ctx_);
      dial_cancel_ = dial_ctx;
    }
    {
      auto t = cfg_.mono->AfterFunc(cfg_.timing.handshake_timeout, [dial_ctx] { dial_ctx.Cancel(); });
      DialResult r = cfg_.dial(dial_ctx, *url);
      t->Stop();
      dial_ctx.Cancel();
      {
        std::lock_guard l(mu_);
        dial_cancel_.reset();
      }
      if (r.conn) return Serve(r.conn, url->rfind("wss://", 0) == 0);
      if (loop_ctx_.Done()) return Duration{0};
      bool not_wanted;
      {
        std::lock_guard l(mu_);
        not_wanted = !want_;
      }
      if (not_wanted) goto rest;
      if (r.status == 401 || r.status == 403) {
        // A refusal of an older token must not end a newer session.
        auto now_creds = cfg_.auth ? cfg_.auth->GetCreds() : std::nullopt;
        if (now_creds && now_creds->token != token) return LinkFailedKeep(false);
      }
      if (r.status == 401) {
        bool first;
        {
          std::lock_guard l(mu_);
          first = !refreshed_this_;
          refreshed_this_ = true;
        }
        if (first) {
          auto st = cfg_.auth->Refresh(loop_ctx_);
          if (!st && !st.error().Is(apivell::kErrSessionExpired)) return LinkFailedKeep(false);
          if (st) {
            auto fresh = cfg_.auth->GetCreds();
            if (fresh) {
              if (cfg_.log) cfg_.log->AddSecret(fresh->token);
              token = fresh->token;
              continue;
            }
          }
        }
        Expire();
        return Duration{0};
      }
      if (r.status == 403) {
        Expire();
        return Duration{0};
      }
      Log("warn", "Companion link failed", "http", r.status, "err", ScrubErr(r.error ? r.error->Text() : ""));
      return LinkFailedKeep(false);
    }
  }
rest:
  Rest();
  return Duration{0};
}

Duration Manager::Serve(std::shared_ptr<egress::WebSocket> conn, bool wss) {
  conn->SetReadLimit(linkloop::kReadLimit);
  auto s = std::make_shared<Session>();
  s->c = conn;
  s->ctx = base::Context::WithCancel(loop_ctx_);
  s->since = cfg_.clock->Now();
  bool want;
  std::string dev;
  {
    std::lock_guard l(mu_);
    s->wss = d_wss_ && wss;
    sess_ = s;
    want = want_;
    dev = d_dev_;
  }
  struct Finish {
    Manager* m;
    std::shared_ptr<Session> s;
    ~Finish() {
      s->ctx.Cancel();
      s->c->Drop();
      std::lock_guard l(m->mu_);
      s->done = true;
      m->cv_.notify_all();
    }
  } finish{this, s};

  if (!want) {
    EndSession(s);
    return Duration{0};
  }
  if (!dev.empty() && dev != DeviceID()) {
    {
      std::lock_guard l(mu_);
      s->closing = true;
    }
    EndSession(s);
    return Duration{0};
  }

  // The handshake: the first `authenticated` frame, and what followed it in the same message.
  Authenticated auth;
  std::vector<Frame> held;
  {
    auto hctx = base::Context::WithCancel(s->ctx);
    auto t = cfg_.mono->AfterFunc(cfg_.timing.handshake_timeout, [hctx] { hctx.Cancel(); });
    std::optional<base::Error> failed;
    bool got = false;
    while (!got) {
      auto m = conn->Read(hctx);
      if (!m) {
        failed = m.error();
        break;
      }
      if (m->binary) continue;
      auto split = Split(m->data);
      if (split.unreadable > 0) {
        unreadable_ += split.unreadable;
        Log("debug", "unreadable lines", "count", split.unreadable);
      }
      for (auto& f : split.frames) {
        if (got) {
          held.push_back(std::move(f));
        } else if (f.type == "authenticated") {
          got = true;
          auth = DecodeAuthenticated(f.data);
        }
      }
    }
    t->Stop();
    if (failed) {
      Log("warn", "no authenticated frame", "err", ScrubErr(*failed));
      EndSession(s);
      return AfterEnd(s, false);
    }
  }
  if (int dropped = CleanAuthenticated(auth); dropped > 0) {
    Log("debug", "authenticated entries dropped", "count", dropped);
  }

  std::string word;
  {
    std::lock_guard l(mu_);
    word = declared_ == "active" ? "active" : "inactive";
  }
  auto frame = EncodeClientState(word);
  base::Status wrote = frame ? WriteSess(s, *frame) : base::Status(base::Fail(frame.error()));
  if (!wrote) {
    Log("warn", "client_state not written", "err", ScrubErr(wrote.error()));
    EndSession(s);
    return AfterEnd(s, false);
  }
  {
    Scope sc(this);
    {
      std::lock_guard l(mu_);
      s->sent = word;
      s->up = true;
      lane_rates_ = auth.lane_rates;
      lane_models_ = auth.lane_models;
      SetDropletLocked(sc, "connected");
      node_features_ = std::set<std::string>(auth.node_features.begin(), auth.node_features.end());
      lane_rates_ = auth.lane_rates;
      lane_models_ = auth.lane_models;
      refreshed_this_ = false;
    }
    Log("info", "droplet link up", "declared", word, "device", DeviceID());
    FlushQueue(sc);
    Changed(sc);
    ActivityCb(sc);
    if (cfg_.comms) sc.Add([c = cfg_.comms] { c->CommsLinkUp(); });
    sc.Add(cfg_.linked);
  }
  SyncContext(s);
  bool want_now;
  std::string declared;
  {
    std::lock_guard l(mu_);
    want_now = want_;
    declared = declared_;
  }
  if (!declared.empty()) {
    std::string sent;
    {
      std::lock_guard l(mu_);
      sent = s->sent;
    }
    if (declared != sent) WriteState(s, declared);
  }
  if (!held.empty()) {
    Scope sc(this);
    for (const auto& f : held) HandleFrame(sc, s, f);
  }
  if (!want_now) {
    // The task uses the manager: Stop waits until it has ended, so it never outlives the manager.
    {
      std::lock_guard l(mu_);
      ++closes_posted_;
    }
    auto done = [this] {
      std::lock_guard l(mu_);
      --closes_posted_;
      cv_.notify_all();
    };
    clock::PostOrElse(
        *cfg_.executor,
        [this, done] {
          Close(2s);
          done();
        },
        done);
  }
  for (;;) {
    auto m = conn->Read(s->ctx);
    if (!m) break;
    if (m->binary) continue;
    HandleMessage(s, m->data);
  }
  EndSession(s);
  return AfterEnd(s, true);
}

void Manager::EndSession(const std::shared_ptr<Session>& s) {
  Scope sc(this);
  bool was_up, by_request;
  {
    std::lock_guard l(mu_);
    was_up = s->up;
    s->up = false;
    ctx_state_.clear();
    if (sess_ == s) sess_.reset();
    by_request = s->closing || !want_;
  }
  if (was_up) {
    Log("info", "droplet link closed", "on_purpose", by_request);
    FailActive(sc, "droplet_away", true);
    {
      std::lock_guard l(mu_);
      owned_.clear();
      owned_fifo_.clear();
    }
    if (cfg_.tools) cfg_.tools->LinkDown();
  }
  if (by_request) {
    std::lock_guard l(mu_);
    MarkRestingLocked(sc);
  }
  Changed(sc);
  ActivityCb(sc);
}

Duration Manager::AfterEnd(const std::shared_ptr<Session>& s, bool was_up) {
  bool by_request;
  {
    std::lock_guard l(mu_);
    by_request = s->closing || !want_;
    if (was_up && (cfg_.clock->Now() - s->since >= cfg_.timing.healthy_after || by_request)) budget_.Reset();
  }
  if (by_request) return Duration{0};
  return LinkFailedKeep(false);
}

void Manager::Rest() {
  Scope s(this);
  std::lock_guard l(mu_);
  MarkRestingLocked(s);
}

void Manager::MarkRestingLocked(Scope& s) {
  const std::string& st = d_state_;
  if (st == "away" || st == "unknown" || st == "connected" || st == "resolving" || st == "connecting") {
    SetDropletLocked(s, "resting");
  }
}

}  // namespace quiv::gateway
