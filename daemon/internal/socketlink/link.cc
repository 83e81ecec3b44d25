#include "internal/socketlink/link.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/base/random.h"
#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "internal/egress/websocket.h"
#include "internal/linkloop/linkloop.h"
#include "internal/linkloop/supervisor.h"
#include "internal/socketlink/parking.h"
#include "internal/wipe/wipe.h"

#ifndef QUIV_SOCIAL_SOCKET_URL
#define QUIV_SOCIAL_SOCKET_URL ""
#endif

namespace quiv::socketlink {

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kSeenCap = 2048, kAnnouncedCap = 2048, kUnackedCap = 256, kSentCap = 256;
constexpr std::size_t kSeenSaved = 512, kAckBatch = 100, kLaneCap = 1024, kFeedCap = 256, kKeyCacheCap = 1024;
// How many conversations of one session wait for their keys at once; the others queue behind them.
constexpr int kKeyWaiters = 4;
// A hidden poll over REST gives up after this; the feed of a summoned poll's last items after this.
constexpr Duration kRestPollBound = 60s, kPollFeedBound = 15s;
// A poll that opened the link for itself closes it with this grace.
constexpr Duration kPollCloseGrace = 2s;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

DialResult DefaultDial(std::shared_ptr<clock::Executor> ex, std::string roots, const base::Context& ctx,
                       const std::string& url) {
  egress::WsOptions o;
  o.read_limit = linkloop::kReadLimit;
  o.executor = std::move(ex);
  o.extra_roots_pem = std::move(roots);
  egress::DialAnswer answer;
  DialResult r;
  auto ws = egress::WebSocket::Dial(ctx, url, o, &answer);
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

// Wakes one wait: set by a timer or a cancellation, read by the waiter under its lock.
struct Waker {
  std::mutex* m = nullptr;
  std::condition_variable* cv = nullptr;
  std::shared_ptr<void> keep;
  std::atomic<bool> hit{false};
  void Hit() {
    hit = true;
    std::lock_guard g(*m);
    cv->notify_all();
  }
};

// Blocks (l held on entry and exit) until pred holds, `d` passes on clk, or ctx ends. pred() after.
bool Await(std::unique_lock<std::mutex>& l, std::condition_variable& cv, std::shared_ptr<void> keep,
           const std::function<bool()>& pred, clock::Clock* clk, std::optional<Duration> d,
           const base::Context* ctx) {
  if (pred()) return true;
  if (d && d->count() <= 0) return false;
  if (ctx && ctx->Done()) return false;
  auto w = std::make_shared<Waker>();
  w->m = l.mutex();
  w->cv = &cv;
  w->keep = std::move(keep);
  l.unlock();
  std::shared_ptr<clock::Timer> t, td;
  base::Context::Registration reg;
  if (d) t = clk->AfterFunc(*d, [w] { w->Hit(); });
  if (ctx) {
    reg = ctx->OnCancel([w] { w->Hit(); });
    if (auto dl = ctx->Deadline()) {
      auto left = *dl - std::chrono::steady_clock::now();
      td = clock::Real()->AfterFunc(std::max<Duration>(Duration(1), left), [w] { w->Hit(); });
    }
  }
  l.lock();
  cv.wait(l, [&] { return pred() || w->hit.load() || (ctx && ctx->Done()); });
  bool ok = pred();
  l.unlock();
  if (t) t->Stop();
  if (td) td->Stop();
  reg.Reset();
  l.lock();
  return ok;
}

const std::set<std::string>& OrderedTypes() {
  static const std::set<std::string> s = {
      "receive_pulse", "receive_channel_pulse", "message_status_update", "channel_message_status_update",
      "user_typing",   "user_stopped_typing",   "pulse_edited",          "pulse_deleted",
      "reactionAdded", "reactionRemoved",       "pollUpdated",           "pulse_media_abandoned"};
  return s;
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

Json ParseData(const std::string& data) {
  if (data.empty()) return Json::object();
  Json j = Json::parse(data, nullptr, false);
  return j.is_object() ? j : Json::object();
}

base::Error Rejected(const std::string& reason) {
  return base::Error::WithPayload("socketlink: the server did not save it (" + reason + ")",
                                  SendRejected{reason})
      .Mark(kErrSendRejected);
}

}  // namespace

// ---- small pieces ---------------------------------------------------------------------------------

bool Opener::KeyAtHand(const Pulse&) { return true; }
void Opener::FetchKey(const base::Context&, const Pulse&) {}
base::Result<Opened> Opener::OpenFetched(const base::Context& ctx, const Pulse& pulse) {
  return Open(ctx, pulse);
}

bool Timing::AllZero() const {
  for (Duration d : {handshake_timeout, write_timeout, confirm_timeout, ack_delay, typing_every,
                     healthy_after, dial_window, key_ask_ttl, key_ask_jitter, key_ask_backoff_min,
                     key_ask_backoff_max, ping_every, ping_timeout}) {
    if (d.count() != 0) return false;
  }
  return key_ask_retries == 0;
}

Timing DefaultTiming() {
  Timing t;
  t.handshake_timeout = 10s;
  t.write_timeout = 5s;
  t.confirm_timeout = 25s;
  t.ack_delay = 50ms;
  t.typing_every = 3s;
  t.healthy_after = 30s;
  t.dial_window = linkloop::kDialWindow;
  t.key_ask_ttl = 600s;
  t.key_ask_jitter = 250ms;
  t.key_ask_backoff_min = 1s;
  t.key_ask_backoff_max = 30s;
  t.key_ask_retries = 4;
  t.ping_every = 25s;
  t.ping_timeout = 20s;
  return t;
}

bool ValidDeviceID(const std::string& id) {
  static const std::regex re(R"(^node-[A-Za-z0-9._:-]{4,59}$)");
  return std::regex_match(id, re);
}

namespace {

struct Base {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // host[:port]
  std::string hostname;
};

base::Result<Base> ParseEndpoint(const std::string& endpoint) {
  auto u = egress::ParseUrl(endpoint);
  if (!u || u->Hostname().empty()) return base::Fail("socketlink: the socket-vell address is not usable");
  std::string scheme = Lower(u->scheme);
  Base b;
  if (scheme == "ws" || scheme == "http") {
    b.scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    b.scheme = "wss";
  } else {
    return base::Fail("socketlink: the socket-vell address has no usable scheme");
  }
  b.host = u->host;
  b.hostname = u->Hostname();
  return b;
}

}  // namespace

base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps,
                                  const std::string& version) {
  auto b = ParseEndpoint(endpoint);
  if (!b) return base::Fail(b.error());
  std::string q;
  if (!caps.empty()) q += "caps=" + egress::QueryEscape(caps) + "&";
  q += "deviceId=" + egress::QueryEscape(device) + "&token=" + egress::QueryEscape(token);
  if (!version.empty()) q += "&v=" + egress::QueryEscape(version);
  return b->scheme + "://" + b->host + "/ws?" + q;
}

std::string DefaultEndpoint() { return QUIV_SOCIAL_SOCKET_URL; }

// ---- the record -----------------------------------------------------------------------------------

namespace {

using Item = std::function<void()>;

// A conversation whose key is awaited beside the message lane: what the wait is for (the peer's
// atom, or the room and its key epoch) and the pulse that asks.
struct KeyWait {
  std::string conversation, token;
  Pulse pulse;
};

struct Lanes {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> msg, other, feed;
  // A lane's runner is a task that runs while the lane has items and ends when it is empty, so an
  // idle session holds no worker; `active` marks a lane whose runner is posted or running.
  bool active[2] = {false, false};
  int running = 0;
  // Pulses whose conversation waits for a key (own lock); the waits queued and running (under m).
  Parking parking;
  std::deque<KeyWait> waits;
  int waiters = 0;
};

struct Waiter {
  bool bg = false;
  std::optional<Frame> frame;
};

struct AskCall {
  bool done = false;
  base::Result<PublicKeyAnswer> result = base::Fail(kErrNoKey);
};

struct KeyEntry {
  base::Result<PublicKeyAnswer> result = base::Fail(kErrNoKey);
  Time until{};
};

template <class K, class V>
struct Bounded {
  std::map<K, V> m;
  std::deque<K> order;
  // Adds or replaces; a new key goes to the end and the oldest leaves past cap.
  void Put(const K& k, V v, std::size_t cap) {
    auto [it, fresh] = m.insert_or_assign(k, std::move(v));
    if (!fresh) return;
    order.push_back(k);
    while (order.size() > cap) {
      m.erase(order.front());
      order.pop_front();
    }
  }
  void Erase(const K& k) {
    if (m.erase(k) == 0) return;
    order.erase(std::remove(order.begin(), order.end(), k), order.end());
  }
  bool Has(const K& k) const { return m.count(k) > 0; }
};

}  // namespace

struct Link::Impl : std::enable_shared_from_this<Impl>, linkloop::Protocol {
  // The link's record of one session of the supervisor: what it declared, its lanes, and what the
  // handshake brought.
  struct Session {
    linkloop::SessionPtr ls;
    base::Context ctx;
    bool up = false;
    std::string sent;
    bool secure = false;
    std::shared_ptr<Lanes> lanes;
    Creds creds;
    bool got = false;
    Json auth;
    std::vector<Frame> held;
    bool was_honoured = false, now_honoured = false;
  };
  using SessPtr = std::shared_ptr<Session>;
  using Lock = std::unique_lock<std::mutex>;

  Config cfg;
  std::string caps;

  std::mutex dev_mu;
  std::string dev;

  std::mutex proc_mu;

  std::mutex mu;
  std::condition_variable cv;
  bool poll_want = false;
  SessPtr sess, ending;
  // The dial loop, the handshake, the keep-alive and the session's end.
  std::unique_ptr<linkloop::Supervisor> sup;
  Creds dial_creds;
  std::string dial_url;
  bool opened = false, secure = false;
  std::string user_id;
  bool honoured = false, catching = false;
  bool started = false;
  int tasks = 0;
  base::Context loop_ctx;
  // The receive pipeline.
  Bounded<std::string, bool> seen;
  bool seen_save = false, seen_loaded = false;
  Bounded<std::string, std::string> announced;
  Bounded<std::string, Pulse> unacked;
  std::deque<std::string> ack_q;
  std::shared_ptr<clock::Timer> ack_timer;
  // Requests.
  std::map<std::string, std::shared_ptr<Waiter>> waiters;
  Bounded<std::string, std::string> sent_ids;
  std::map<std::string, Time> typing_at;
  // Key asks.
  std::mutex ka_mu;
  std::condition_variable ka_cv;
  std::map<std::string, KeyEntry> key_cache;
  std::deque<std::string> key_order;
  std::map<std::string, std::shared_ptr<AskCall>> inflight;
  bool own_keys = false;  // the link's own asks are its Keys

  std::atomic<std::int64_t> unreadable{0};

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg.log) cfg.log->Log(level, "socketlink", msg, kv...);
  }

  std::string ScrubErr(const std::string& text) const {
    static const std::regex token_re(R"(([Tt][Oo][Kk][Ee][Nn]=)[^&\s"']*)");
    std::string out = std::regex_replace(text, token_re, "$1[redacted]");
    if (cfg.log) out = cfg.log->Scrub(out);
    return out;
  }
  std::string ScrubErr(const base::Error& e) const { return ScrubErr(e.Text()); }

  std::string DeviceID() {
    std::lock_guard l(dev_mu);
    return dev.empty() ? cfg.device_id : dev;
  }
  Time Now() { return cfg.clock->Now(); }
  void Activity() {
    if (cfg.activity) cfg.activity();
  }

  // A task of the link's executor that Stop waits for.
  void Spawn(std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      ++tasks;
    }
    auto self = shared_from_this();
    auto done = [self] {
      std::lock_guard l(self->mu);
      --self->tasks;
      self->cv.notify_all();
    };
    clock::PostOrElse(
        *cfg.executor,
        [fn = std::move(fn), done]() mutable {
          fn();
          fn = nullptr;  // what the task holds goes before Stop may return
          done();
        },
        done);
  }

  bool WaitFor(const std::function<bool()>& pred, clock::Clock* clk, std::optional<Duration> d,
               const base::Context* ctx) {
    Lock l(mu);
    return Await(l, cv, shared_from_this(), pred, clk, d, ctx);
  }

  void MakeSupervisor() {
    linkloop::SupervisorConfig sc;
    sc.name = "socket-vell";
    sc.log = cfg.log;
    sc.log_component = "socketlink";
    sc.clock = cfg.clock;
    sc.mono = cfg.mono;
    sc.executor = cfg.executor;
    sc.rand = cfg.rand;
    sc.dial = [dial = cfg.dial](const base::Context& ctx, const std::string& url) {
      DialResult r = dial(ctx, url);
      return linkloop::Dialed{linkloop::WsConn(r.conn), r.status, r.body, r.tls, r.error};
    };
    sc.handshake_timeout = cfg.timing.handshake_timeout;
    sc.write_timeout = cfg.timing.write_timeout;
    sc.healthy_after = cfg.timing.healthy_after;
    sc.dial_window = cfg.timing.dial_window;
    sc.ping_every = cfg.timing.ping_every;
    sc.ping_timeout = cfg.timing.ping_timeout;
    sup = std::make_unique<linkloop::Supervisor>(std::move(sc), this);
  }

  // The link's record of the supervisor's session, while it is the current one.
  SessPtr Of(const linkloop::SessionPtr& ls) {
    std::lock_guard l(mu);
    return sess && sess->ls == ls ? sess : nullptr;
  }

  // ---- states ----
  void OnState(linkloop::State st, std::string_view reason) override {
    LinkState ls;
    {
      std::lock_guard l(mu);
      if (st == linkloop::State::kUp) opened = true;
      ls.up = st == linkloop::State::kUp;
      ls.secure = secure && ls.up;
      ls.reason = std::string(reason);
    }
    if (cfg.changed) cfg.changed();
    if (st != linkloop::State::kConnecting && cfg.sink) cfg.sink->State(ls);
    if (st == linkloop::State::kExpired && cfg.auth) cfg.auth->Expired();
  }

  void Kick() { sup->Kick(); }

  bool WipeCounts(bool tls, const std::string& url) {
    if (tls) return true;
    if (!cfg.plain_loopback_wipes) return false;
    auto b = ParseEndpoint(url);
    return b && LoopbackHost(b->hostname);
  }

  void Wiped(const std::string& reason) {
    Log("warn", "socket-vell says this laptop's key must go", "reason", reason);
    if (!cfg.on_wipe) return;
    auto fn = cfg.on_wipe;
    Spawn([fn, reason] { fn(reason); });
  }

  // ---- the dial ----
  bool Ready() override { return cfg.auth->GetCreds().has_value(); }

  base::Result<std::optional<std::string>> Url(const base::Context&) override {
    auto creds = cfg.auth->GetCreds();
    if (!creds) return std::optional<std::string>();
    if (cfg.log) cfg.log->AddSecret(creds->token);
    auto url = DialURL(cfg.endpoint, creds->token, DeviceID(), caps, cfg.version);
    if (!url) {
      Log("warn", "bad socket-vell address", "err", url.error().Text());
      return base::Fail(url.error());
    }
    std::lock_guard l(mu);
    dial_creds = *creds;
    dial_url = *url;
    return std::optional<std::string>(*url);
  }

  // A refusal that would expire the link, made with a token that is no longer current, counts as a
  // failure instead: a newer session must not end for an older token's answer.
  bool Stale() override {
    auto now = cfg.auth->GetCreds();
    std::lock_guard l(mu);
    return now && now->token != dial_creds.token;
  }

  linkloop::Refreshed Refresh(const base::Context& ctx) override {
    auto st = cfg.auth->Refresh(ctx);
    if (!st && !st.error().Is(apivell::kErrSessionExpired)) return linkloop::Refreshed::kFailed;
    if (st && cfg.auth->GetCreds()) return linkloop::Refreshed::kRenewed;
    return linkloop::Refreshed::kExpired;
  }

  linkloop::Verdict OnRefused(const linkloop::Dialed& r) override {
    std::string url;
    {
      std::lock_guard l(mu);
      url = dial_url;
    }
    bool wss = url.rfind("wss://", 0) == 0;
    if (r.status != 0 && !r.body.empty()) {
      std::string body = r.body.substr(0, egress::kRefusalBodyMax);
      if (auto reason = wipe::FromHTTP(r.status, body)) {
        if (WipeCounts(r.tls && wss, url)) {
          Wiped(std::string(*reason));
          return linkloop::Verdict::kExpire;
        }
        Log("warn", "a wipe order over a plain connection was ignored", "reason", std::string(*reason));
      }
    }
    return linkloop::Verdict::kGoOn;
  }

  std::string Scrub(std::string_view text) override { return ScrubErr(std::string(text)); }

  // ---- sessions ----
  bool NoteClose(const linkloop::SessionPtr& s) {
    auto pc = s->Connection().PeerClose();
    if (!pc) return false;
    auto reason = wipe::FromClose(pc->code, pc->reason);
    if (!reason) return false;
    if (!WipeCounts(s->Secure() && s->Connection().Tls(), s->Url())) {
      Log("warn", "a wipe order over a plain connection was ignored", "reason", std::string(*reason));
      return false;
    }
    Wiped(std::string(*reason));
    return true;
  }

  void OnSession(const linkloop::SessionPtr& ls) override {
    auto s = std::make_shared<Session>();
    s->ls = ls;
    s->ctx = ls->Context();
    s->secure = ls->Secure();
    std::lock_guard l(mu);
    s->creds = dial_creds;
    sess = s;
    secure = s->secure;
    user_id = dial_creds.user_id;
  }

  // The handshake: the first `authenticated` frame, and what followed it in the same message.
  linkloop::Verdict OnHandshake(const linkloop::SessionPtr& ls, const egress::WsMessage& m) override {
    auto s = Of(ls);
    if (!s) return linkloop::Verdict::kFail;
    if (m.binary) return linkloop::Verdict::kMore;
    auto split = Split(m.data);
    CountUnreadable(split.unreadable);
    bool got = linkloop::Greet(split.frames, "authenticated", s->got, s->held,
                               [&](const Frame& f) { s->auth = ParseData(f.data); });
    return got ? linkloop::Verdict::kGoOn : linkloop::Verdict::kMore;
  }

  linkloop::Verdict OnUp(const linkloop::SessionPtr& ls) override {
    auto s = Of(ls);
    if (!s) return linkloop::Verdict::kFail;
    const Json& auth = s->auth;
    std::string got_dev = Str(auth, "deviceId"), got_user = Str(auth, "userId");
    if (got_dev != DeviceID()) {
      Log("error", "socket-vell filed this node under another device id; closing", "got", got_dev, "want",
          DeviceID());
      return linkloop::Verdict::kFail;
    }
    if (!s->creds.user_id.empty() && !got_user.empty() && s->creds.user_id != got_user) {
      Log("error", "socket-vell authenticated another atom; closing");
      return linkloop::Verdict::kExpire;
    }
    s->now_honoured = auth.contains("attention_honoured") && auth["attention_honoured"].is_boolean() &&
                      auth["attention_honoured"].get<bool>();
    {
      std::lock_guard l(mu);
      s->was_honoured = honoured;
      honoured = s->now_honoured;
    }
    auto frame = Encode("client_state", "", R"({"state":"inactive"})");
    base::Status wrote = frame ? WriteSess(s, *frame) : base::Status(base::Fail(frame.error()));
    if (!wrote) {
      Log("warn", "client_state not written", "err", ScrubErr(wrote.error()));
      return linkloop::Verdict::kFail;
    }
    {
      std::lock_guard l(mu);
      s->sent = "inactive";
      s->up = true;
      if (!got_user.empty()) {
        user_id = got_user;
        s->creds.user_id = got_user;
      }
    }
    LoadSeen();
    return linkloop::Verdict::kGoOn;
  }

  void OnLive(const linkloop::SessionPtr& ls) override {
    auto s = Of(ls);
    if (!s) return;
    Log("info", "socket-vell link up", "declared", "inactive", "device", DeviceID(), "attention_honoured",
        s->now_honoured);
    if (s->was_honoured != s->now_honoured) Activity();
    if (cfg.linked) cfg.linked();
    auto lanes = std::make_shared<Lanes>();
    {
      std::lock_guard l(mu);
      s->lanes = lanes;
    }
    if (cfg.catch_up) {
      auto self = shared_from_this();
      Creds c = s->creds;
      Spawn([self, s, c] { self->RunCatchUp(s->ctx, c); });
    }
    auto held = std::move(s->held);
    HandleFrames(s, held);
  }

  void OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& m) override {
    if (m.binary) return;
    auto s = Of(ls);
    if (!s) return;
    auto split = Split(m.data);
    CountUnreadable(split.unreadable);
    HandleFrames(s, split.frames);
  }

  void OnClosing(const linkloop::SessionPtr&) override { FlushAcks(); }

  linkloop::Verdict OnEnd(const linkloop::SessionPtr& ls, const linkloop::Ended& e) override {
    SessPtr s;
    {
      std::lock_guard l(mu);
      if (sess && sess->ls == ls) s = sess;
    }
    if (e.reason == linkloop::End::kNoPong) {
      Log("warn", "socket-vell did not answer a ping; taking the line down", "err",
          ScrubErr(e.error ? e.error->Text() : ""));
    }
    if (e.reason == linkloop::End::kNoHandshake) {
      Log("warn", "no authenticated frame", "err", ScrubErr(e.error ? e.error->Text() : ""));
    }
    bool wiped = (e.reason == linkloop::End::kNoHandshake || e.was_up) && NoteClose(ls);
    bool chosen = e.reason == linkloop::End::kChosen || e.reason == linkloop::End::kStopped;
    EndSession(s, chosen);
    {
      std::lock_guard l(mu);
      ending = s;
    }
    return wiped ? linkloop::Verdict::kExpire : linkloop::Verdict::kGoOn;
  }

  // The lanes' runners of the ended session leave before Close may return.
  void AfterEnd(const linkloop::SessionPtr&) override {
    SessPtr s;
    {
      std::lock_guard l(mu);
      s = std::move(ending);
    }
    if (!s || !s->lanes) return;
    auto lanes = s->lanes;
    std::unique_lock l(lanes->m);
    lanes->cv.notify_all();
    lanes->cv.wait(l, [&] { return lanes->running == 0; });
  }

  void CountUnreadable(int n) {
    if (n <= 0) return;
    unreadable += n;
    Log("debug", "skipped unreadable frames", "n", n);
  }

  void EndSession(const SessPtr& s, bool chosen) {
    bool was_up = false;
    std::vector<std::shared_ptr<Waiter>> ws;
    {
      std::lock_guard l(mu);
      if (s) {
        was_up = s->up;
        s->up = false;
      }
      if (sess == s) sess.reset();
      if (ack_timer) ack_timer->Stop();
      ack_timer.reset();
      ack_q.clear();
      typing_at.clear();
      std::set<Waiter*> dedup;
      for (auto& [k, w] : waiters) {
        if (dedup.insert(w.get()).second) ws.push_back(w);
      }
      waiters.clear();
      for (auto& w : ws) {
        if (!w->frame) w->frame = Frame{"_down", "", "", 0};
      }
      cv.notify_all();
    }
    if (was_up) Log("info", "socket-vell link closed", "on_purpose", chosen);
    Activity();
  }

  // Ends a session as a failure from outside its reading task.
  void TakeDown(const SessPtr& s) { s->ls->Cut(); }
  // ---- lanes ----
  // Marks the lane's runner to start when it has none (lanes->m held); the caller posts it after
  // letting go of the lock.
  static bool WantRunnerLocked(const SessPtr& s, Lanes& lanes, bool msg) {
    if (lanes.active[msg] || s->ctx.Done()) return false;
    lanes.active[msg] = true;
    ++lanes.running;
    return true;
  }

  void StartRunner(const SessPtr& s, const std::shared_ptr<Lanes>& lanes, bool msg) {
    auto self = shared_from_this();
    auto stop = [lanes, msg] {
      std::lock_guard l(lanes->m);
      lanes->active[msg] = false;
      --lanes->running;
      lanes->cv.notify_all();
    };
    clock::PostOrElse(
        *cfg.executor,
        [self, s, lanes, msg] {
          for (;;) {
            Item it;
            {
              std::lock_guard l(lanes->m);
              auto& q = msg ? lanes->msg : lanes->other;
              if (s->ctx.Done() || (q.empty() && (!msg || lanes->feed.empty()))) {
                lanes->active[msg] = false;
                --lanes->running;
                lanes->cv.notify_all();
                return;
              }
              if (!q.empty()) {
                it = std::move(q.front());
                q.pop_front();
              } else {
                it = std::move(lanes->feed.front());
                lanes->feed.pop_front();
              }
              lanes->cv.notify_all();
            }
            it();
          }
        },
        stop);
  }

  void Push(const SessPtr& s, bool msg, Item it) {
    auto lanes = s->lanes;
    if (!lanes) return;
    bool over, start = false;
    {
      std::lock_guard l(lanes->m);
      auto& q = msg ? lanes->msg : lanes->other;
      over = q.size() >= kLaneCap;
      if (!over) {
        q.push_back(std::move(it));
        lanes->cv.notify_all();
        start = WantRunnerLocked(s, *lanes, msg);
      }
    }
    if (start) StartRunner(s, lanes, msg);
    if (over && !s->ctx.Done()) {
      Log("warn", "socket-vell sent faster than this laptop reads; taking the line down");
      TakeDown(s);
    }
  }

  // Puts an item on the feed (waiting for room) and waits until it ran; false when ctx ended first.
  bool Feed(const SessPtr& s, const base::Context& ctx, Item it) {
    auto lanes = s->lanes;
    if (!lanes) return false;
    auto ran = std::make_shared<bool>(false);
    std::unique_lock l(lanes->m);
    auto gone = [&] { return ctx.Done() || s->ctx.Done(); };
    if (!Await(
            l, lanes->cv, lanes, [&] { return gone() || lanes->feed.size() < kFeedCap; }, cfg.mono.get(),
            std::nullopt, &ctx) ||
        gone())
      return false;
    lanes->feed.push_back([it = std::move(it), ran, lanes] {
      it();
      std::lock_guard g(lanes->m);
      *ran = true;
      lanes->cv.notify_all();
    });
    lanes->cv.notify_all();
    if (WantRunnerLocked(s, *lanes, true)) {
      l.unlock();
      StartRunner(s, lanes, true);
      l.lock();
    }
    Await(
        l, lanes->cv, lanes, [&] { return *ran || gone(); }, cfg.mono.get(), std::nullopt, &s->ctx);
    return *ran;
  }

  // ---- dispatch ----
  void HandleFrames(const SessPtr& s, const std::vector<Frame>& frames) {
    for (const auto& f : frames) {
      if (HandleNow(f)) continue;
      auto self = shared_from_this();
      if (OrderedTypes().count(f.type)) {
        Push(s, true, [self, s, f] { self->HandleOrdered(s, f); });
      } else {
        Push(s, false, [self, f] {
          if (self->cfg.sink) self->cfg.sink->OnFrame(f);
        });
      }
    }
  }

  bool HandleNow(const Frame& f) {
    const std::string& t = f.type;
    if (t == "ack") {
      Resolve(f.id, f);
    } else if (t == "authenticated") {
    } else if (t == "send_pulse_error") {
      Resolve("t:" + FlexOf(f.data, "temp_id"), f);
    } else if (t == "message_confirmed") {
      std::string mid = FlexOf(f.data, "message_id"), tid = FlexOf(f.data, "temp_id");
      if (!mid.empty() && !tid.empty()) RememberSent(mid, tid);
      Resolve("t:" + tid, f);
    } else if (t == "edit_pulse_error" || t == "edit_pulse_confirmed" || t == "delete_pulse_error" ||
               t == "delete_pulse_confirmed" || t == "encryption_key_response") {
    } else if (t == "encryption_key_request") {
      Log("warn", "dropped an encryption_key_request (the node never answers one)");
    } else if (t == "channel_key_update" || t == "channel_key_redistribution" ||
               t == "channel_key_redistribution_request") {
      Log("warn", "dropped a channel key request (the node never answers one)");
    } else {
      return false;
    }
    return true;
  }

  void HandleOrdered(const SessPtr& s, const Frame& f) {
    const base::Context& ctx = s->ctx;
    const std::string& t = f.type;
    if (t == "receive_pulse" || t == "receive_channel_pulse") {
      std::string self_id;
      {
        std::lock_guard l(mu);
        self_id = user_id;
      }
      auto p = ParsePulse(f.data, t == "receive_pulse" ? "dm" : "channel", self_id);
      if (!p) {
        Log("debug", "skipped a pulse with no message id");
        return;
      }
      Route(s, std::move(*p));
    } else if (t == "message_status_update" || t == "channel_message_status_update") {
      auto st = ParseStatus(f.data);
      if (!st) return;
      if (cfg.policy && !st->reader_id.empty() && cfg.policy->Blocked(st->reader_id)) return;
      if (cfg.sink) cfg.sink->OnStatus(*st);
    } else if (t == "user_typing" || t == "user_stopped_typing") {
      auto ty = ParseTyping(t, f.data);
      if (!ty) return;
      if (cfg.policy && !ty->peer_id.empty() && cfg.policy->Blocked(ty->peer_id)) return;
      if (cfg.sink) cfg.sink->OnTyping(*ty);
    } else if (cfg.sink) {
      cfg.sink->Changed(Change{t, f.data});
    }
  }

  // ---- key waits beside the message lane ----
  // The conversation a live pulse belongs to, for the order kept among its pulses.
  static std::string ConversationOf(const Pulse& p) {
    if (p.scope == "dm") return "dm:" + (p.echo ? p.recipient_id : p.sender_id);
    if (p.scope == "channel" && !p.channel_id.empty()) return "channel:" + p.channel_id;
    return "";
  }

  // What a pulse must wait for before it opens without waiting on the lane; "" for nothing. A
  // direct message asks for its peer's key when the service sent none and none is cached; a room
  // message waits for the key of its epoch when its opener says it has to fetch one.
  std::string KeyWaitOf(const Pulse& p) {
    if (p.scope == "dm") {
      if (!own_keys || !p.sender_public_key.empty() || p.sealed.empty()) return "";
      std::string atom = p.echo ? p.recipient_id : p.sender_id;
      if (atom.empty() || KeyCached(atom)) return "";
      return "dm:" + atom;
    }
    if (cfg.opener->KeyAtHand(p)) return "";
    return "channel:" + p.channel_id + "#" + std::to_string(p.enc_version);
  }

  bool Dropped(const Pulse& p) {
    if (!p.echo && cfg.policy && cfg.policy->Blocked(p.sender_id)) return true;
    if (p.echo && p.scope == "dm" && cfg.policy && cfg.policy->Blocked(p.recipient_id)) return true;
    std::lock_guard l(mu);
    return seen.Has(p.message_id);
  }

  // A live pulse from the message lane: processed now, or parked behind its conversation's wait.
  void Route(const SessPtr& s, Pulse p) {
    auto lanes = s->lanes;
    std::string conv = ConversationOf(p);
    if (!lanes || conv.empty() || p.message_id.empty()) return Process(s->ctx, std::move(p));
    std::string token;
    if (!lanes->parking.Waiting(conv)) {
      token = KeyWaitOf(p);
      if (token.empty() || Dropped(p)) return Process(s->ctx, std::move(p));
    }
    Park(s, conv, token, std::move(p));
  }

  void Park(const SessPtr& s, const std::string& conv, const std::string& token, Pulse p) {
    auto lanes = s->lanes;
    Pulse asks = p;
    auto parked = lanes->parking.Park(conv, std::move(p));
    for (const auto& d : parked.dropped)
      Log("warn", "too many messages wait for a key; the oldest waiting is dropped", "message", d.message_id);
    if (!parked.first) return;
    bool start;
    {
      std::lock_guard l(lanes->m);
      lanes->waits.push_back(KeyWait{conv, token, std::move(asks)});
      start = lanes->waiters < kKeyWaiters;
      if (start) ++lanes->waiters;
    }
    if (!start) return;
    auto self = shared_from_this();
    Spawn([self, s] { self->RunKeyWaits(s); });
  }

  // One of the session's key waiters: waits for the queued conversations' keys one after the other,
  // and hands each conversation back to the lane when its wait ends.
  void RunKeyWaits(const SessPtr& s) {
    auto lanes = s->lanes;
    for (;;) {
      KeyWait w;
      {
        std::lock_guard l(lanes->m);
        if (lanes->waits.empty() || s->ctx.Done()) {
          --lanes->waiters;
          return;
        }
        w = std::move(lanes->waits.front());
        lanes->waits.pop_front();
      }
      std::optional<base::Result<PublicKeyAnswer>> key;
      if (w.pulse.scope == "dm") {
        key = PublicKey(s->ctx, w.pulse.echo ? w.pulse.recipient_id : w.pulse.sender_id);
      } else {
        cfg.opener->FetchKey(s->ctx, w.pulse);
      }
      if (s->ctx.Done()) continue;
      auto self = shared_from_this();
      Push(s, true, [self, s, w = std::move(w), key = std::move(key)] { self->Unpark(s, w, key); });
    }
  }

  // On the lane: the conversation's pulses in their order, opened with what the wait found. A room
  // pulse of another epoch than the one awaited starts the next wait, and the rest wait behind it.
  void Unpark(const SessPtr& s, const KeyWait& w, const std::optional<base::Result<PublicKeyAnswer>>& key) {
    auto pulses = s->lanes->parking.Take(w.conversation);
    for (std::size_t i = 0; i < pulses.size(); ++i) {
      Pulse& p = pulses[i];
      if (!Dropped(p)) {
        std::string token = KeyWaitOf(p);
        if (!token.empty() && token != w.token) {
          for (std::size_t j = i; j < pulses.size(); ++j)
            Park(s, w.conversation, j == i ? token : "", std::move(pulses[j]));
          return;
        }
        if (!token.empty() && p.scope == "dm" && key && *key) p.sender_public_key = (*key)->key;
        if (!token.empty()) {
          Process(s->ctx, std::move(p), true);
          continue;
        }
      }
      Process(s->ctx, std::move(p));
    }
  }

  // ---- the receive pipeline ----
  // `waited`: the pulse's key wait has run; it is opened with what that found, without waiting again.
  void Process(const base::Context& ctx, Pulse p, bool waited = false) {
    if (p.message_id.empty()) return;
    std::lock_guard pl(proc_mu);
    if (!p.echo && cfg.policy && cfg.policy->Blocked(p.sender_id)) {
      Log("debug", "dropped a message from a blocked atom", "message", p.message_id);
      return;
    }
    if (p.echo && p.scope == "dm" && cfg.policy && cfg.policy->Blocked(p.recipient_id)) return;
    std::shared_ptr<Keys> keys;
    {
      std::lock_guard l(mu);
      if (seen.Has(p.message_id)) return;
      if (auto it = sent_ids.m.find(p.message_id); it != sent_ids.m.end()) p.client_id = it->second;
      keys = cfg.keys;
    }
    if (!waited) ResolveKeyWith(ctx, p, keys.get());
    Opened o;
    auto r = waited ? cfg.opener->OpenFetched(ctx, p) : cfg.opener->Open(ctx, p);
    if (!r) {
      Log("warn", "could not open a message", "message", p.message_id, "err", ScrubErr(r.error()));
      o.state = "failed";
    } else {
      o = *r;
    }
    bool muted = false;
    if (cfg.policy) {
      std::string conv;
      if (p.scope == "channel") {
        conv = p.channel_id;
      } else if (p.scope == "dm") {
        conv = p.echo ? p.recipient_id : p.sender_id;
      }
      muted = cfg.policy->Muted(p.scope, conv);
    }
    {
      std::lock_guard l(mu);
      auto it = announced.m.find(p.message_id);
      if (it != announced.m.end() && it->second == o.state) {
        unacked.Put(p.message_id, p, kUnackedCap);
        unacked.m[p.message_id] = p;
        return;
      }
    }
    if (cfg.sink) cfg.sink->OnReceived(ctx, Received{p, o, muted});
    {
      std::lock_guard l(mu);
      announced.Put(p.message_id, o.state, kAnnouncedCap);
      if (o.state != "ok") {
        unacked.Put(p.message_id, p, kUnackedCap);
        unacked.m[p.message_id] = p;
        return;
      }
      unacked.Erase(p.message_id);
    }
    MarkSeen(p.message_id);
    if (!p.echo) QueueAck(p.message_id);
  }

  void ResolveKeyWith(const base::Context& ctx, Pulse& p, Keys* keys) {
    if (!p.sender_public_key.empty() || p.sealed.empty() || p.scope != "dm" || !keys) return;
    std::string atom = p.echo ? p.recipient_id : p.sender_id;
    auto r = keys->PublicKey(ctx, atom);
    if (!r) {
      Log("debug", "no key for a sync row yet", "message", p.message_id, "err", ScrubErr(r.error()));
      return;
    }
    p.sender_public_key = r->key;
  }

  void MarkSeen(const std::string& id) {
    bool schedule = false;
    {
      std::lock_guard l(mu);
      if (!seen.Has(id)) seen.Put(id, true, kSeenCap);
      if (cfg.seen && !seen_save) {
        seen_save = true;
        schedule = true;
      }
    }
    if (schedule) {
      std::weak_ptr<Impl> w = shared_from_this();
      cfg.clock->AfterFunc(2s, [w] {
        if (auto self = w.lock()) self->FlushSeen();
      });
    }
  }

  void FlushSeen() {
    if (!cfg.seen) return;
    std::vector<std::string> ids;
    {
      std::lock_guard l(mu);
      seen_save = false;
      std::size_t n = seen.order.size();
      std::size_t from = n > kSeenSaved ? n - kSeenSaved : 0;
      ids.assign(seen.order.begin() + static_cast<std::ptrdiff_t>(from), seen.order.end());
    }
    cfg.seen->SetSeen(ids);
  }

  void LoadSeen() {
    if (!cfg.seen) return;
    {
      std::lock_guard l(mu);
      if (seen_loaded) return;
      seen_loaded = true;
    }
    auto ids = cfg.seen->Seen();
    std::lock_guard l(mu);
    for (const auto& id : ids) {
      if (!id.empty() && !seen.Has(id)) seen.Put(id, true, kSeenCap);
    }
  }

  void QueueAck(const std::string& id) {
    bool flush = false;
    {
      std::lock_guard l(mu);
      ack_q.push_back(id);
      if (cfg.timing.ack_delay.count() <= 0 || ack_q.size() >= kAckBatch) {
        flush = true;
      } else if (!ack_timer) {
        std::weak_ptr<Impl> w = shared_from_this();
        ack_timer = cfg.clock->AfterFunc(cfg.timing.ack_delay, [w] {
          auto self = w.lock();
          if (!self) return;
          {
            std::lock_guard l(self->mu);
            self->ack_timer.reset();
          }
          self->FlushAcks();
        });
      }
    }
    Activity();
    if (flush) FlushAcks();
  }

  void FlushAcks() {
    for (;;) {
      std::vector<std::string> ids;
      SessPtr s;
      {
        std::lock_guard l(mu);
        if (ack_q.empty()) break;
        std::size_t n = std::min(ack_q.size(), kAckBatch);
        ids.assign(ack_q.begin(), ack_q.begin() + static_cast<std::ptrdiff_t>(n));
        ack_q.erase(ack_q.begin(), ack_q.begin() + static_cast<std::ptrdiff_t>(n));
        if (sess && sess->up) s = sess;
      }
      if (!s) break;
      auto frame = EncodeAck(ids);
      if (!frame) continue;
      if (auto st = WriteSess(s, *frame); !st) {
        Log("debug", "ack not written", "err", ScrubErr(st.error()));
        std::lock_guard l(mu);
        // The ids taken stay queued, in front, for a later flush.
        ack_q.insert(ack_q.begin(), ids.begin(), ids.end());
        break;
      }
    }
    Activity();
  }

  // ---- writes and requests ----
  base::Status WriteSess(const SessPtr& s, const std::string& frame) {
    auto w = s->ls->WriteLock();
    if (auto st = CheckOutbound(frame); !st) return st;
    return s->ls->WriteLocked(frame);
  }

  base::Status Write(const std::string& frame) {
    SessPtr s;
    {
      std::lock_guard l(mu);
      if (!sess || !sess->up) return base::Fail(kErrNotUp);
      s = sess;
    }
    return WriteSess(s, frame);
  }

  base::Status Guard(const std::string& type, const std::string& data) {
    if (type != "call_signal" && type != "webrtc_message") return {};
    if (!cfg.outbound_guard) return base::Fail(kErrNoGuard);
    return cfg.outbound_guard(Frame{type, "", data, 0});
  }

  void RememberSent(const std::string& mid, const std::string& tid) {
    std::lock_guard l(mu);
    sent_ids.Put(mid, tid, kSentCap);
    sent_ids.m[mid] = tid;
  }

  void Resolve(const std::string& key, const Frame& f) {
    if (key.empty() || key == "t:") return;
    std::lock_guard l(mu);
    auto it = waiters.find(key);
    if (it == waiters.end()) return;
    if (!it->second->frame) it->second->frame = f;
    cv.notify_all();
  }

  base::Result<Frame> RequestAs(const base::Context& ctx, bool bg, const std::string& type,
                                const std::string& data, const std::vector<std::string>& more) {
    std::string id = NewID();
    std::vector<std::string> keys{id};
    keys.insert(keys.end(), more.begin(), more.end());
    if (auto st = Guard(type, data); !st) return base::Fail(st.error());
    auto frame = Encode(type, id, data);
    if (!frame) return base::Fail(frame.error());
    auto w = std::make_shared<Waiter>();
    w->bg = bg;
    {
      std::lock_guard l(mu);
      for (const auto& k : keys) waiters[k] = w;
    }
    if (!bg) Activity();
    struct Forget {
      Impl* m;
      const std::vector<std::string>& keys;
      std::shared_ptr<Waiter> w;
      bool bg;
      ~Forget() {
        {
          std::lock_guard l(m->mu);
          for (const auto& k : keys) {
            auto it = m->waiters.find(k);
            if (it != m->waiters.end() && it->second == w) m->waiters.erase(it);
          }
        }
        if (!bg) m->Activity();
      }
    } forget{this, keys, w, bg};
    if (auto st = Write(*frame); !st) return base::Fail(st.error());
    Duration bound = cfg.timing.confirm_timeout.count() > 0 ? cfg.timing.confirm_timeout : Duration(25s);
    bool got = WaitFor([&] { return w->frame.has_value(); }, cfg.mono.get(), bound, &ctx);
    if (!got) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Fail(kErrNoConfirm);
    }
    Frame f;
    {
      std::lock_guard l(mu);
      f = *w->frame;
    }
    if (f.type == "_down") return base::Fail(kErrNotUp);
    return f;
  }

  base::Status Notify(const std::string& type, const std::string& data) {
    if (auto st = Guard(type, data); !st) return st;
    auto frame = Encode(type, "", data);
    if (!frame) return base::Fail(frame.error());
    return Write(*frame);
  }

  static base::Status StatusError(const Frame& reply, const std::string& wanted) {
    Json d = ParseData(reply.data);
    std::string st = Str(d, "status"), err = Str(d, "error");
    if (st != "error" && (st == wanted || err.empty())) return {};
    return base::Fail(Rejected(err));
  }

  // ---- key asks ----
  base::Result<PublicKeyAnswer> Ask(const base::Context& ctx, const std::string& atom) {
    auto sleep = [&](Duration d) {
      return !WaitFor([&] { return ctx.Done(); }, cfg.clock.get(), d, &ctx) && !ctx.Done();
    };
    Duration jitter = Duration(
        static_cast<Duration::rep>(static_cast<double>(cfg.timing.key_ask_jitter.count()) * cfg.rand()));
    if (jitter.count() > 0 && !sleep(jitter)) return base::Fail(*ctx.Err());
    if (ctx.Done()) return base::Fail(*ctx.Err());
    Duration backoff = cfg.timing.key_ask_backoff_min;
    base::Error last = kErrNoKey;
    for (int i = 0; i <= cfg.timing.key_ask_retries; ++i) {
      if (i > 0) {
        Duration b = std::min(backoff, cfg.timing.key_ask_backoff_max);
        Duration d =
            Duration(static_cast<Duration::rep>((1.0 + 0.5 * cfg.rand()) * static_cast<double>(b.count())));
        if (!sleep(d)) return base::Fail(*ctx.Err());
        backoff *= 2;
      }
      auto r = RequestAs(ctx, true, "encryption_key_request", Json{{"user_id", atom}}.dump(), {});
      if (!r) {
        if (r.error().Is(kErrNotUp) || ctx.Done()) return base::Fail(r.error());
        last = r.error();
        continue;
      }
      Json d = ParseData(r->data);
      std::string key = Str(d, "public_key");
      auto ok = d.find("success");
      if (ok != d.end() && ok->is_boolean() && ok->get<bool>() && !key.empty()) {
        PublicKeyAnswer a;
        a.key = key;
        if (auto v = d.find("key_version"); v != d.end() && v->is_number_integer())
          a.version = v->get<std::int64_t>();
        return a;
      }
      last = kErrNoKey;
    }
    Log("debug", "key ask gave up", "atom", atom);
    return base::Fail(last);
  }

  void CacheKey(const std::string& atom, KeyEntry e) {
    // ka_mu held.
    if (key_cache.insert_or_assign(atom, std::move(e)).second) key_order.push_back(atom);
    if (key_cache.size() <= kKeyCacheCap) return;
    Time now = Now();
    for (auto it = key_order.begin(); it != key_order.end() && key_cache.size() > kKeyCacheCap;) {
      auto c = key_cache.find(*it);
      if (c == key_cache.end() || c->second.until <= now) {
        if (c != key_cache.end()) key_cache.erase(c);
        it = key_order.erase(it);
      } else {
        ++it;
      }
    }
    while (key_cache.size() > kKeyCacheCap && !key_order.empty()) {
      key_cache.erase(key_order.front());
      key_order.pop_front();
    }
  }

  // Whether an answer for the atom is cached: a PublicKey call would answer without a request.
  bool KeyCached(const std::string& atom) {
    std::lock_guard l(ka_mu);
    auto c = key_cache.find(atom);
    return c != key_cache.end() && c->second.until > Now();
  }

  base::Result<PublicKeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) {
    if (atom.empty()) return base::Fail(kErrNoKey);
    std::shared_ptr<AskCall> call;
    {
      std::unique_lock l(ka_mu);
      auto c = key_cache.find(atom);
      if (c != key_cache.end() && c->second.until > Now()) return c->second.result;
      auto in = inflight.find(atom);
      if (in != inflight.end()) {
        auto other = in->second;
        auto self = shared_from_this();
        Await(
            l, ka_cv, self, [&] { return other->done; }, cfg.mono.get(), std::nullopt, &ctx);
        if (!other->done) return base::Fail(ctx.Err() ? *ctx.Err() : base::kErrCanceled);
        return other->result;
      }
      call = std::make_shared<AskCall>();
      inflight[atom] = call;
    }
    auto r = Ask(ctx, atom);
    std::lock_guard l(ka_mu);
    inflight.erase(atom);
    if (r) {
      CacheKey(atom, KeyEntry{r, Now() + cfg.timing.key_ask_ttl});
    } else if (r.error().Is(kErrNoKey)) {
      CacheKey(atom, KeyEntry{base::Fail(kErrNoKey), Now() + cfg.timing.key_ask_backoff_max});
    }
    call->result = r;
    call->done = true;
    ka_cv.notify_all();
    return r;
  }

  // ---- catch-up and hidden polls ----
  void RunCatchUp(const base::Context& ctx, const Creds& creds) {
    std::string self_id;
    {
      std::lock_guard l(mu);
      if (catching) return;
      catching = true;
      self_id = user_id;
    }
    auto child = base::Context::WithCancel(ctx);
    auto deliver = [&](Pulse p) {
      p.source = "sync";
      p.echo = !self_id.empty() && p.sender_id == self_id;
      SessPtr s;
      std::shared_ptr<Keys> keys;
      {
        std::lock_guard l(mu);
        if (sent_ids.Has(p.message_id)) return;
        if (sess && sess->lanes) s = sess;
        keys = cfg.keys;
      }
      ResolveKeyWith(child, p, keys.get());
      if (!s) {
        child.Cancel();
        return;
      }
      auto self = shared_from_this();
      if (!Feed(s, child, [self, p, child] { self->Process(child, p); })) child.Cancel();
    };
    auto st = cfg.catch_up->Run(child, creds, deliver);
    if (!st && !child.Done()) LogCatchUpError(st.error());
    child.Cancel();
    {
      std::lock_guard l(mu);
      catching = false;
    }
    PollDone(ctx);
  }

  void LogCatchUpError(const base::Error& e);

  void RestPoll(const base::Context& ctx) {
    auto creds = cfg.auth->GetCreds();
    if (!creds) return;
    std::string self_id;
    {
      std::lock_guard l(mu);
      if (catching || sess) return;
      catching = true;
      self_id = user_id;
    }
    LoadSeen();
    auto bound = base::Context::WithCancel(ctx);
    auto t = cfg.mono->AfterFunc(kRestPollBound, [bound] { bound.Cancel(); });
    int count = 0;
    auto deliver = [&](Pulse p) {
      p.source = "sync";
      p.echo = !self_id.empty() && p.sender_id == self_id;
      {
        std::lock_guard l(mu);
        if (sent_ids.Has(p.message_id)) return;
      }
      ++count;
      ResolveKeyWith(bound, p, cfg.rest_keys.get());
      Process(bound, p);
    };
    auto st = cfg.catch_up->Run(bound, *creds, deliver);
    bool timed_out = bound.Done();
    t->Stop();
    bound.Cancel();
    if (count > 0) Log("info", "hidden poll read over REST", "messages", count);
    if (!st && !timed_out) LogCatchUpError(st.error());
    std::lock_guard l(mu);
    catching = false;
  }

  void PollDone(const base::Context& ctx) {
    SessPtr s;
    {
      std::lock_guard l(mu);
      if (!poll_want) return;
      if (sess && sess->lanes) s = sess;
    }
    if (s) {
      auto bound = base::Context::WithCancel(ctx);
      auto t = cfg.mono->AfterFunc(kPollFeedBound, [bound] { bound.Cancel(); });
      Feed(s, bound, [] {});
      t->Stop();
      bound.Cancel();
    }
    bool close;
    {
      std::lock_guard l(mu);
      close = poll_want && !honoured;
      poll_want = false;
    }
    if (close) DoClose(kPollCloseGrace);
  }

  // ---- closing ----
  void DoClose(Duration grace) {
    {
      std::lock_guard l(mu);
      poll_want = false;
    }
    sup->Close(grace);
  }
};

void Link::Impl::LogCatchUpError(const base::Error& e) {
  if (const auto* pe = e.As<PartialError>()) {
    Log("warn", "catch-up skipped a conversation and will retry it", "conversations", Json(pe->hashes).dump(),
        "why", Json(pe->why).dump());
    return;
  }
  Log("warn", "catch-up did not finish", "err", ScrubErr(e));
}

// ---- the surface ----------------------------------------------------------------------------------

base::Result<std::shared_ptr<Link>> Link::New(Config cfg) {
  if (!ValidDeviceID(cfg.device_id))
    return base::Fail("socketlink: the device id is not a valid node id: \"" + cfg.device_id + "\"");
  if (!cfg.auth || !cfg.sink || !cfg.opener)
    return base::Fail("socketlink: Auth, Sink and Opener are required");
  auto b = ParseEndpoint(cfg.endpoint);
  if (!b) return base::Fail(b.error());
  // The session token travels in the dial address: in the clear only to this machine.
  if (b->scheme == "ws" && !LoopbackHost(b->hostname)) return base::Fail(kErrNotEncrypted);
  auto impl = std::make_shared<Impl>();
  if (!cfg.clock) cfg.clock = clock::Real();
  if (!cfg.mono) cfg.mono = clock::Real();
  if (!cfg.executor) cfg.executor = clock::DefaultExecutor();
  if (cfg.timing.AllZero()) cfg.timing = DefaultTiming();
  if (!cfg.rand) cfg.rand = linkloop::UniformRand;
  if (!cfg.dial) {
    cfg.dial = [ex = cfg.executor, roots = cfg.extra_roots_pem](const base::Context& ctx,
                                                                const std::string& url) {
      return DefaultDial(ex, roots, ctx, url);
    };
  }
  impl->caps = cfg.caps.empty() ? "ack,selfedit" : cfg.caps;
  impl->cfg = std::move(cfg);
  impl->MakeSupervisor();
  auto link = std::make_shared<Link>(impl);
  if (!impl->cfg.keys) {
    // The default key source is the link's own asks; it holds the record weakly, so no cycle.
    struct Asker : Keys {
      std::weak_ptr<Impl> w;
      base::Result<PublicKeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) override {
        auto m = w.lock();
        if (!m) return base::Fail(kErrNotUp);
        return m->PublicKey(ctx, atom);
      }
    };
    auto a = std::make_shared<Asker>();
    a->w = impl;
    impl->cfg.keys = a;
    impl->own_keys = true;
  }
  return link;
}

Link::Link(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Link::~Link() { Stop(); }

void Link::Start() {
  auto m = impl_;
  {
    std::lock_guard l(m->mu);
    if (m->started) return;
    m->started = true;
    m->loop_ctx = base::Context::WithCancel(base::Context::Background());
  }
  // The loop lives as long as the link: it runs on the supervisor's own worker, not the shared pool's.
  m->sup->Start();
}

void Link::Stop() {
  auto m = impl_;
  bool started;
  {
    std::lock_guard l(m->mu);
    started = m->started;
  }
  if (!started) return;
  m->loop_ctx.Cancel();
  m->sup->Stop();
  {
    std::unique_lock l(m->mu);
    m->cv.wait(l, [&] { return m->tasks == 0; });
  }
  m->FlushSeen();
}

void Link::Open() {
  bool was = impl_->sup->Wanted();
  {
    std::lock_guard l(impl_->mu);
    impl_->poll_want = false;
  }
  impl_->sup->Open();
  if (!was && impl_->cfg.changed) impl_->cfg.changed();
}

void Link::Summon() {
  bool was = impl_->sup->Wanted();
  {
    std::lock_guard l(impl_->mu);
    impl_->poll_want = false;
  }
  impl_->sup->Summon();
  if (!was && impl_->cfg.changed) impl_->cfg.changed();
}

void Link::Resume() { impl_->sup->Resume(); }

void Link::Declare(const std::string&) {
  // The link only ever declares "inactive", once per session, right after its handshake.
}

void Link::Close(Duration grace) { impl_->DoClose(grace); }

bool Link::LinkUp() {
  std::lock_guard l(impl_->mu);
  return impl_->sess && impl_->sess->up;
}

bool Link::LinkOpen() {
  std::lock_guard l(impl_->mu);
  return impl_->sess != nullptr;
}

bool Link::Busy() {
  if (impl_->cfg.hold_open && impl_->cfg.hold_open()) return true;
  std::lock_guard l(impl_->mu);
  if (!impl_->sess) return false;
  if (!impl_->ack_q.empty()) return true;
  return std::any_of(impl_->waiters.begin(), impl_->waiters.end(),
                     [](const auto& kv) { return !kv.second->bg; });
}

void Link::SetDeviceID(const std::string& id) {
  if (!ValidDeviceID(id)) return;
  {
    std::lock_guard l(impl_->dev_mu);
    std::string cur = impl_->dev.empty() ? impl_->cfg.device_id : impl_->dev;
    if (id == cur) return;
    impl_->dev = id;
  }
  // A session filed under the old id ends by choice, and the link dials again at once.
  impl_->sup->Redial();
}

socketlink::Snapshot Link::GetSnapshot() {
  socketlink::Snapshot snap;
  {
    std::lock_guard l(impl_->mu);
    snap.state = impl_->sup->Word();
    snap.secure = snap.state == "up" && impl_->secure;
    auto retry_at = impl_->sup->RetryAt();
    if (snap.state == "away" && retry_at) {
      snap.retry_in = std::max<Duration>(Duration(0), *retry_at - impl_->Now());
    }
    snap.want = impl_->sup->Wanted();
    snap.opened = impl_->opened;
  }
  snap.device_id = impl_->DeviceID();
  snap.held = impl_->cfg.hold_open && impl_->cfg.hold_open();
  return snap;
}

void Link::CloseHidden(Duration grace) {
  bool want, poll, honoured, started, expired;
  {
    std::lock_guard l(impl_->mu);
    want = impl_->sup->Wanted();
    poll = impl_->poll_want;
    honoured = impl_->honoured;
    started = impl_->started;
    expired = impl_->sup->Expired();
  }
  if (want && (poll || honoured)) return;
  if (!want && honoured && started && !expired) {
    Open();
    return;
  }
  Close(grace);
}

void Link::PollOnce() {
  auto m = impl_;
  if (!m->cfg.catch_up || !m->cfg.auth->GetCreds()) return;
  bool honoured;
  {
    std::lock_guard l(m->mu);
    if (!m->started || m->sup->Wanted() || m->sess || m->sup->Expired()) return;
    honoured = m->honoured;
    if (honoured) m->poll_want = true;
  }
  if (honoured) {
    m->sup->Open();
    if (m->cfg.changed) m->cfg.changed();
    return;
  }
  m->Spawn([m] { m->RestPoll(m->loop_ctx); });
}

void Link::CatchUpOnce() {
  auto m = impl_;
  if (!m->cfg.catch_up) return;
  auto creds = m->cfg.auth->GetCreds();
  if (!creds) return;
  Impl::SessPtr s;
  {
    std::lock_guard l(m->mu);
    if (!m->started || m->sup->Expired() || m->catching || m->poll_want) return;
    s = m->sess;
    if (s && !s->up) return;
  }
  if (s) {
    Creds c = *creds;
    m->Spawn([m, s, c] { m->RunCatchUp(s->ctx, c); });
  } else {
    m->Spawn([m] { m->RestPoll(m->loop_ctx); });
  }
}

base::Result<Confirmation> Link::Send(const base::Context& ctx, const SendPulse& p) {
  auto payload = SendPayload(p);
  if (!payload) return base::Fail(payload.error());
  if (!p.recipient_id.empty() && impl_->cfg.policy && impl_->cfg.policy->Blocked(p.recipient_id))
    impl_->Log("info", "sending to a blocked atom");
  auto r = impl_->RequestAs(ctx, false, payload->first, payload->second, {"t:" + p.temp_id});
  if (!r) return base::Fail(r.error());
  Json d = ParseData(r->data);
  if (r->type == "send_pulse_error") return base::Fail(Rejected(Str(d, "error")));
  std::string err = Str(d, "error"), status = Str(d, "status");
  if (status == "error" || !err.empty()) return base::Fail(Rejected(err));
  Confirmation c;
  c.message_id = FlexOf(r->data, "message_id");
  c.temp_id = p.temp_id;
  c.timestamp = Str(d, "timestamp");
  c.status = status;
  if (!c.message_id.empty()) impl_->RememberSent(c.message_id, p.temp_id);
  return c;
}

base::Status Link::Edit(const base::Context& ctx, const std::string& message_id, const std::string& sealed,
                        const std::string& iv, std::int64_t enc_version, const std::string& ai_content,
                        const std::string& ai_iv) {
  if (message_id.empty() || sealed.empty() || iv.empty())
    return base::Fail("socketlink: an edit needs the message id and a sealed body");
  nlohmann::ordered_json d = {{"message_id", message_id},
                              {"new_content", sealed},
                              {"iv", iv},
                              {"encryption_version", enc_version},
                              {"is_encrypted", true}};
  if (!ai_content.empty() && !ai_iv.empty()) {
    d["ai_content"] = ai_content;
    d["ai_iv"] = ai_iv;
  }
  auto r = impl_->RequestAs(ctx, false, "edit_pulse", d.dump(), {});
  if (!r) return base::Fail(r.error());
  return Impl::StatusError(*r, "edited");
}

base::Status Link::Delete(const base::Context& ctx, const std::string& message_id) {
  if (message_id.empty()) return base::Fail("socketlink: a delete needs the message id");
  auto r = impl_->RequestAs(ctx, false, "delete_pulse", Json{{"message_id", message_id}}.dump(), {});
  if (!r) return base::Fail(r.error());
  return Impl::StatusError(*r, "deleted");
}

base::Status Link::React(const std::string& message_id, const std::string& emoji, bool add) {
  return impl_->Notify(add ? "add_reaction" : "remove_reaction",
                       nlohmann::ordered_json{{"messageId", message_id}, {"emoji", emoji}}.dump());
}

base::Status Link::PollVote(const std::string& message_id) {
  return impl_->Notify("poll_vote", Json{{"messageId", message_id}}.dump());
}

base::Status Link::MarkRead(const std::string& message_id, const std::string& recipient_id,
                            const std::string& channel_id) {
  std::string scope = channel_id.empty() ? "dm" : "channel";
  const std::string& id = channel_id.empty() ? recipient_id : channel_id;
  if (!impl_->cfg.read_gate || !impl_->cfg.read_gate(scope, id)) return base::Fail(kErrNotFocused);
  // The id goes as a JSON number; anything else is left for the allow-list to refuse.
  std::string num = message_id;
  bool digits =
      !num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string data = "{\"message_id\":" + (digits ? num : Json(num).dump()) + "," +
                     (channel_id.empty() ? "\"recipient_id\":" + Json(recipient_id).dump()
                                         : "\"channel_id\":" + Json(channel_id).dump()) +
                     "}";
  return impl_->Notify("message_read", data);
}

void Link::Typing(const std::string& chat_id, bool room, bool on) {
  if (chat_id.empty() || !LinkUp()) return;
  if (!room && impl_->cfg.policy && impl_->cfg.policy->Blocked(chat_id)) return;
  std::string kind = room ? "Channel" : "OneToOne";
  std::string key = kind + ":" + chat_id;
  Time now = impl_->Now();
  std::string self_id;
  {
    std::lock_guard l(impl_->mu);
    auto it = impl_->typing_at.find(key);
    if (on) {
      if (it != impl_->typing_at.end() && now - it->second < impl_->cfg.timing.typing_every) return;
      impl_->typing_at[key] = now;
    } else {
      if (it == impl_->typing_at.end()) return;
      impl_->typing_at.erase(it);
    }
    self_id = impl_->user_id;
  }
  nlohmann::ordered_json d = {
      {"sender_id", self_id},
      {"chat_id", chat_id},
      {"chat_type", kind},
      {"typing", on},
      {"timestamp", base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now))}};
  (void)impl_->Notify("typing_status", d.dump());
}

base::Status Link::SendCall(const std::string& type, const std::string& raw) {
  if (type != "call_signal" && type != "webrtc_message") return base::Fail(kErrNotAllowed);
  return impl_->Notify(type, raw);
}

base::Result<Frame> Link::RequestCall(const base::Context& ctx, const std::string& raw) {
  return impl_->RequestAs(ctx, false, "call_signal", raw, {});
}

int Link::RetryPending(const base::Context& ctx) {
  std::vector<Pulse> pending;
  {
    std::lock_guard l(impl_->mu);
    for (const auto& id : impl_->unacked.order) pending.push_back(impl_->unacked.m.at(id));
  }
  int n = 0;
  for (auto& p : pending) {
    std::size_t before = PendingCount();
    impl_->Process(ctx, p);
    if (PendingCount() < before) ++n;
  }
  return n;
}

base::Result<PublicKeyAnswer> Link::PublicKey(const base::Context& ctx, const std::string& atom) {
  return impl_->PublicKey(ctx, atom);
}

std::int64_t Link::Unreadable() { return impl_->unreadable.load(); }

std::size_t Link::PendingCount() {
  std::lock_guard l(impl_->mu);
  return impl_->unacked.m.size();
}

}  // namespace quiv::socketlink
