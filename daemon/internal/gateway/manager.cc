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
  if (!cfg_.dial) {
    cfg_.dial = [ex = cfg_.executor](const base::Context& ctx, const std::string& url) {
      return DefaultDial(ex, ctx, url);
    };
  }
  linkloop::SupervisorConfig sc;
  sc.name = "Companion";
  sc.log = cfg_.log;
  sc.log_component = "gateway";
  // The droplet's own words stand for the supervisor's states (the Wire sets the others: resolving,
  // none, no_address, provisioning, asleep); the status never says "closed".
  sc.words = {"", "connecting", "connected", "away", "resting", "unknown"};
  sc.clock = cfg_.clock;
  sc.mono = cfg_.mono;
  sc.executor = cfg_.executor;
  sc.rand = cfg_.rand;
  sc.dial = [dial = cfg_.dial](const base::Context& ctx, const std::string& url) {
    DialResult r = dial(ctx, url);
    return linkloop::Dialed{linkloop::WsConn(r.conn), r.status, r.body, false, r.error};
  };
  sc.handshake_timeout = cfg_.timing.handshake_timeout;
  sc.write_timeout = cfg_.timing.write_timeout;
  sc.healthy_after = cfg_.timing.healthy_after;
  sc.dial_window = cfg_.timing.dial_window;
  wire_ = std::make_unique<Wire>(this);
  sup_ = std::make_unique<linkloop::Supervisor>(std::move(sc), wire_.get());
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
  if (word != "connected") {
    lane_rates_.clear();
    lane_models_.clear();
    node_features_.clear();
  }
  Changed(s);
}

// ---- start and stop -------------------------------------------------------------------------------

void Manager::Start() {
  {
    Lock l(mu_);
    if (started_) return;
    started_ = true;
    loop_ctx_ = base::Context::WithCancel(base::Context::Background());
  }
  // The loop lives as long as the link: it runs on the supervisor's own worker, not the shared pool's.
  sup_->Start();
}

void Manager::Stop() {
  bool started;
  {
    Lock l(mu_);
    started = started_;
  }
  if (!started) return;
  loop_ctx_.Cancel();
  sup_->Stop();
  StopAppended();
  Lock l(mu_);
  cv_.wait(l, [&] { return ctx_tasks_ == 0; });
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
  auto w = s->ls->WriteLock();
  return WriteLocked(s, frame);
}

base::Status Manager::WriteLocked(const std::shared_ptr<Session>& s, const std::string& frame) {
  if (auto st = CheckOutboundOn(frame, s->wss); !st) return st;
  return s->ls->WriteLocked(frame);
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
  auto retry_at = sup_->RetryAt();
  if (d_state_ == "away" && retry_at) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_at - cfg_.clock->Now()).count();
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

void Manager::Wake() { sup_->Kick(); }

void Manager::Open() { sup_->Open(); }

void Manager::Summon() { sup_->Summon(); }

void Manager::Resume() {
  {
    std::lock_guard l(mu_);
    expired_ = false;
  }
  sup_->Resume();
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
  auto w = s->ls->WriteLock();
  {
    std::lock_guard l(mu_);
    if (!s->up || s->sent == word) return;
  }
  // Once the session is closing, only its last word may still go: a declaration taken up as the
  // session came up (or made since) must not follow the close's "inactive".
  if (word != "inactive" && s->ls->Closing()) return;
  if (auto st = WriteLocked(s, *frame); !st) {
    Log("warn", "client_state not written", "err", ScrubErr(st.error()));
    return;
  }
  std::lock_guard l(mu_);
  s->sent = word;
}

void Manager::Close(Duration grace) {
  {
    std::lock_guard l(mu_);
    close_grace_ = grace;
  }
  sup_->Close(grace);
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
  // A session filed under the old id ends by choice, and the link dials again at once.
  sup_->Redial();
}

// ---- the Companion's side of the supervisor -------------------------------------------------------

struct Manager::Wire final : linkloop::Protocol {
  explicit Wire(Manager* manager) : m(manager) {}
  Manager* m;

  std::shared_ptr<Session> Of(const linkloop::SessionPtr& ls) {
    std::lock_guard l(m->mu_);
    return m->sess_ && m->sess_->ls == ls ? m->sess_ : nullptr;
  }

  bool Ready() override { return m->cfg_.auth && m->cfg_.auth->GetCreds(); }

  // The resolution, then the address with the token; nothing while the droplet has no address (the
  // loop polls) or when the resolution expired the link.
  base::Result<std::optional<std::string>> Url(const base::Context&) override {
    auto creds = m->cfg_.auth ? m->cfg_.auth->GetCreds() : std::nullopt;
    if (!creds) return std::optional<std::string>();
    std::string endpoint, token;
    bool same;
    {
      std::lock_guard l(m->mu_);
      m->keep_word_ = false;
      m->poll_ = Duration{0};
      same = std::exchange(m->redial_same_, false);
      endpoint = m->dial_endpoint_;
    }
    if (same) {
      // A refresh after a refused upgrade: the same address with the renewed token.
      token = creds->token;
    } else {
      auto r = Resolve(*creds);
      if (!r) return base::Fail(r.error());
      if (!*r) return std::optional<std::string>();
      std::tie(endpoint, token) = **r;
    }
    std::string device = m->DeviceID();
    bool cloud;
    {
      std::lock_guard l(m->mu_);
      cloud = m->cloud_;
    }
    std::string caps = m->cfg_.caps && !cloud ? m->cfg_.caps() : "";
    auto url = DialURL(endpoint, token, device, caps);
    if (!url) {
      m->Log("warn", "bad Companion address", "err", url.error().Text());
      return base::Fail(url.error());
    }
    std::lock_guard l(m->mu_);
    m->d_wss_ = url->rfind("wss://", 0) == 0;
    m->d_dev_ = device;
    m->dial_endpoint_ = endpoint;
    m->dial_token_ = token;
    return std::optional<std::string>(*url);
  }

  // The resolution: the address and the token it was made with; nothing when there is no address to
  // dial (the droplet word says why) or the link expired.
  base::Result<std::optional<std::pair<std::string, std::string>>> Resolve(const Creds& creds) {
    using Out = std::optional<std::pair<std::string, std::string>>;
    if (m->cfg_.log) m->cfg_.log->AddSecret(creds.token);
    bool was_none;
    {
      Scope s(m);
      std::lock_guard l(m->mu_);
      was_none = m->d_state_ == "none";
      if (!was_none) m->SetDropletLocked(s, "resolving");
    }
    auto res = m->Resolve(creds);
    if (m->loop_ctx_.Done()) return Out();
    if (!res) {
      if (res.error().Is(apivell::kErrSessionExpired)) {
        m->sup_->Expire();
        return Out();
      }
      m->Log("warn", "could not resolve the Companion", "err", m->ScrubErr(res.error()));
      std::lock_guard l(m->mu_);
      m->keep_word_ = was_none;
      return base::Fail(res.error());
    }
    auto [answer, used] = *res;
    if (!m->sup_->Wanted()) return Out();
    if (answer.state == "none") {
      Scope s(m);
      {
        std::lock_guard l(m->mu_);
        m->endpoint_.clear();
        m->cloud_ = false;
        m->SetDropletLocked(s, "none");
        m->poll_ = m->cfg_.timing.none_poll;
      }
      m->FailQueue(s, "no_companion", false);
      return Out();
    }
    if (answer.state == "no_address" || answer.state == "provisioning") {
      Scope s(m);
      std::lock_guard l(m->mu_);
      m->endpoint_.clear();
      m->SetDropletLocked(s, answer.state);
      m->poll_ = m->cfg_.timing.provision_poll;
      return Out();
    }
    {
      // The session travels in the address's query: over plain ws only to this machine.
      auto u = egress::ParseUrl(answer.endpoint);
      std::string scheme = u ? Lower(u->scheme) : "";
      if (u && (scheme == "ws" || scheme == "http") && !LoopbackHost(u->Hostname())) {
        bool first;
        {
          std::lock_guard l(m->mu_);
          first = m->plain_warned_.insert(answer.endpoint).second;
        }
        if (first) m->Log("warn", "the Companion address is not encrypted; the session is not sent to it");
        Scope s(m);
        std::lock_guard l(m->mu_);
        m->endpoint_ = answer.endpoint;
        m->cloud_ = answer.cloud;
        m->SetDropletLocked(s, "no_address");
        m->poll_ = m->cfg_.timing.provision_poll;
        return Out();
      }
    }
    {
      Scope s(m);
      std::lock_guard l(m->mu_);
      m->endpoint_ = answer.endpoint;
      m->cloud_ = answer.cloud;
      m->SetDropletLocked(s, "connecting");
      m->Changed(s);
    }
    return Out(std::make_pair(answer.endpoint, used.token));
  }

  Duration NothingToDial() override {
    std::lock_guard l(m->mu_);
    return m->poll_;
  }

  // A refusal of an older token must not end a newer session.
  bool Stale() override {
    auto now = m->cfg_.auth ? m->cfg_.auth->GetCreds() : std::nullopt;
    std::lock_guard l(m->mu_);
    return now && now->token != m->dial_token_;
  }

  linkloop::Verdict OnRefused(const linkloop::Dialed& r) override {
    if ((r.status == 401 || r.status == 403) && Stale()) return linkloop::Verdict::kFail;
    return linkloop::Verdict::kGoOn;
  }

  linkloop::Refreshed Refresh(const base::Context& ctx) override {
    auto st = m->cfg_.auth->Refresh(ctx);
    if (!st && !st.error().Is(apivell::kErrSessionExpired)) return linkloop::Refreshed::kFailed;
    if (st) {
      if (auto fresh = m->cfg_.auth->GetCreds()) {
        if (m->cfg_.log) m->cfg_.log->AddSecret(fresh->token);
        std::lock_guard l(m->mu_);
        m->redial_same_ = true;
        return linkloop::Refreshed::kRenewed;
      }
    }
    return linkloop::Refreshed::kExpired;
  }

  std::string Scrub(std::string_view text) override { return m->ScrubErr(std::string(text)); }

  void OnSession(const linkloop::SessionPtr& ls) override {
    auto s = std::make_shared<Session>();
    s->ls = ls;
    s->ctx = ls->Context();
    std::string dev;
    {
      std::lock_guard l(m->mu_);
      s->wss = m->d_wss_ && ls->Secure();
      m->sess_ = s;
      dev = m->d_dev_;
    }
    // The device id changed during the dial: this session ends by choice, and the next dial carries
    // the new one.
    if (!dev.empty() && dev != m->DeviceID()) m->sup_->Redial();
  }

  // The handshake: the first `authenticated` frame, and what followed it in the same message.
  linkloop::Verdict OnHandshake(const linkloop::SessionPtr& ls, const egress::WsMessage& msg) override {
    auto s = Of(ls);
    if (!s) return linkloop::Verdict::kRest;
    if (msg.binary) return linkloop::Verdict::kMore;
    auto split = Split(msg.data);
    if (split.unreadable > 0) {
      m->unreadable_ += split.unreadable;
      m->Log("debug", "unreadable lines", "count", split.unreadable);
    }
    bool got = linkloop::Greet(split.frames, "authenticated", s->got, s->held,
                               [&](const Frame& f) { s->auth = DecodeAuthenticated(f.data); });
    return got ? linkloop::Verdict::kGoOn : linkloop::Verdict::kMore;
  }

  linkloop::Verdict OnUp(const linkloop::SessionPtr& ls) override {
    auto s = Of(ls);
    if (!s) return linkloop::Verdict::kRest;
    Authenticated& auth = s->auth;
    if (int dropped = CleanAuthenticated(auth); dropped > 0) {
      m->Log("debug", "authenticated entries dropped", "count", dropped);
    }
    std::string word;
    {
      std::lock_guard l(m->mu_);
      word = m->declared_ == "active" ? "active" : "inactive";
    }
    auto frame = EncodeClientState(word);
    base::Status wrote = frame ? m->WriteSess(s, *frame) : base::Status(base::Fail(frame.error()));
    if (!wrote) {
      m->Log("warn", "client_state not written", "err", m->ScrubErr(wrote.error()));
      return linkloop::Verdict::kFail;
    }
    Scope sc(m);
    {
      std::lock_guard l(m->mu_);
      s->sent = word;
      s->up = true;
      m->lane_rates_ = auth.lane_rates;
      m->lane_models_ = auth.lane_models;
      m->SetDropletLocked(sc, "connected");
      m->node_features_ = std::set<std::string>(auth.node_features.begin(), auth.node_features.end());
      m->lane_rates_ = auth.lane_rates;
      m->lane_models_ = auth.lane_models;
    }
    m->Log("info", "droplet link up", "declared", word, "device", m->DeviceID());
    m->FlushQueue(sc);
    m->Changed(sc);
    m->ActivityCb(sc);
    if (m->cfg_.comms) sc.Add([c = m->cfg_.comms] { c->CommsLinkUp(); });
    sc.Add(m->cfg_.linked);
    return linkloop::Verdict::kGoOn;
  }

  void OnLive(const linkloop::SessionPtr& ls) override {
    auto s = Of(ls);
    if (!s) return;
    m->SyncContext(s);
    std::string declared, sent;
    {
      std::lock_guard l(m->mu_);
      declared = m->declared_;
      sent = s->sent;
    }
    if (!declared.empty() && declared != sent) m->WriteState(s, declared);
    auto held = std::move(s->held);
    if (!held.empty()) {
      Scope sc(m);
      for (const auto& f : held) m->HandleFrame(sc, s, f);
    }
  }

  void OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& msg) override {
    if (msg.binary) return;
    auto s = Of(ls);
    if (!s) return;
    m->HandleMessage(s, msg.data);
  }

  // Close: the last client_state, "inactive", within half the grace.
  void OnClosing(const linkloop::SessionPtr& ls) override {
    auto s = Of(ls);
    if (!s) return;
    Duration grace;
    {
      std::lock_guard l(m->mu_);
      if (!s->up || s->sent == "inactive") return;
      grace = m->close_grace_;
    }
    auto wrote = std::make_shared<bool>(false);
    Manager* self = m;
    clock::PostOrElse(
        *m->cfg_.executor,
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
    m->WaitFor([wrote] { return *wrote; }, grace / 2);
  }

  linkloop::Verdict OnEnd(const linkloop::SessionPtr& ls, const linkloop::Ended& e) override {
    if (e.reason == linkloop::End::kNoHandshake && !ls->Closing()) {
      m->Log("warn", "no authenticated frame", "err", m->ScrubErr(e.error ? e.error->Text() : ""));
    }
    std::shared_ptr<Session> s;
    {
      std::lock_guard l(m->mu_);
      if (m->sess_ && m->sess_->ls == ls) s = m->sess_;
    }
    if (s) m->EndSession(s, e.reason == linkloop::End::kChosen || e.reason == linkloop::End::kStopped);
    return linkloop::Verdict::kGoOn;
  }

  void OnState(linkloop::State st, std::string_view reason) override {
    switch (st) {
      case linkloop::State::kAway: {
        Scope s(m);
        std::lock_guard l(m->mu_);
        if (reason == "backoff" || !m->keep_word_) m->SetDropletLocked(s, "away");
        m->Changed(s);
        break;
      }
      case linkloop::State::kResting: {
        Scope s(m);
        std::lock_guard l(m->mu_);
        m->MarkRestingLocked(s);
        break;
      }
      case linkloop::State::kExpired:
        m->Expired();
        break;
      default:
        break;
    }
  }
};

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

void Manager::Expired() {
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

void Manager::EndSession(const std::shared_ptr<Session>& s, bool by_request) {
  Scope sc(this);
  bool was_up;
  {
    std::lock_guard l(mu_);
    was_up = s->up;
    s->up = false;
    ctx_state_.clear();
    if (sess_ == s) sess_.reset();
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

void Manager::MarkRestingLocked(Scope& s) {
  const std::string& st = d_state_;
  if (st == "away" || st == "unknown" || st == "connected" || st == "resolving" || st == "connecting") {
    SetDropletLocked(s, "resting");
  }
}

}  // namespace quiv::gateway
