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

#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/base/random.h"
#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "internal/egress/websocket.h"
#include "internal/linkloop/linkloop.h"
#include "internal/linkloop/supervisor.h"
#include "internal/socketlink/fields.h"
#include "internal/socketlink/keyasks.h"
#include "internal/socketlink/lanes.h"
#include "internal/socketlink/ledger.h"
#include "internal/socketlink/parking.h"
#include "internal/socketlink/polls.h"
#include "internal/socketlink/receiver.h"
#include "internal/socketlink/requests.h"
#include "internal/socketlink/send.h"
#include "internal/wipe/wipe.h"

#ifndef QUIV_SOCIAL_SOCKET_URL
#define QUIV_SOCIAL_SOCKET_URL ""
#endif

namespace quiv::socketlink {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using detail::ParseData;
using detail::Str;

namespace {

// The feed of a summoned poll's last items gives up after this.
constexpr Duration kPollFeedBound = 15s;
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
  t.handshake_timeout = linkloop::kHandshakeTimeout;
  t.write_timeout = linkloop::kWriteTimeout;
  t.confirm_timeout = 25s;
  t.ack_delay = 50ms;
  t.typing_every = 3s;
  t.healthy_after = linkloop::kHealthyAfter;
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

using detail::Item;
using detail::KeyWait;
using detail::Lanes;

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
    detail::LinePtr line;  // what the receive pipeline sees of it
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
  bool honoured = false;
  bool started = false;
  int tasks = 0;
  base::Context loop_ctx;
  // Each job with its own lock: the receive pipeline's memory, the requests, the key asks.
  std::shared_ptr<detail::Ledger> ledger;
  std::shared_ptr<detail::Requests> requests;
  std::shared_ptr<detail::KeyAsks> key_asks;
  std::shared_ptr<detail::Receiver> receiver;
  std::unique_ptr<detail::Sender> sender;
  std::unique_ptr<detail::Polls> polls;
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

  // A part's view of the record: read under the link's lock; `none` once the record is gone.
  template <class T, class F>
  std::function<T()> Reader(T none, F read) {
    std::weak_ptr<Impl> w = shared_from_this();
    return [w, none, read] {
      auto self = w.lock();
      if (!self) return none;
      std::lock_guard l(self->mu);
      return T(read(*self));
    };
  }

  // The parts hold the record weakly: the record owns them.
  void MakeParts() {
    std::weak_ptr<Impl> w = shared_from_this();
    detail::LedgerConfig lc;
    lc.clock = cfg.clock;
    lc.seen = cfg.seen;
    lc.ack_delay = cfg.timing.ack_delay;
    lc.write = [w](const std::string& frame) -> std::optional<base::Status> {
      auto self = w.lock();
      if (!self) return std::nullopt;
      SessPtr s;
      {
        std::lock_guard l(self->mu);
        if (self->sess && self->sess->up) s = self->sess;
      }
      if (!s) return std::nullopt;
      return self->WriteSess(s, frame);
    };
    auto activity = [w] {
      if (auto self = w.lock()) self->Activity();
    };
    lc.activity = activity;
    lc.ack_failed = [w](const base::Error& e) {
      if (auto self = w.lock()) self->Log("debug", "ack not written", "err", self->ScrubErr(e));
    };
    ledger = std::make_shared<detail::Ledger>(std::move(lc));
    detail::RequestsConfig rc;
    rc.mono = cfg.mono;
    rc.confirm_timeout = cfg.timing.confirm_timeout;
    rc.activity = activity;
    requests = std::make_shared<detail::Requests>(std::move(rc));
    detail::SenderConfig sc;
    sc.log = cfg.log;
    sc.requests = requests;
    sc.write = [w](const std::string& frame) -> base::Status {
      auto self = w.lock();
      if (!self) return base::Fail(kErrNotUp);
      return self->Write(frame);
    };
    sc.up = Reader(false, [](Impl& m) { return m.sess && m.sess->up; });
    sc.self_id = Reader(std::string(), [](Impl& m) { return m.user_id; });
    sc.outbound_guard = cfg.outbound_guard;
    sc.policy = cfg.policy;
    sc.read_gate = cfg.read_gate;
    sc.clock = cfg.clock;
    sc.typing_every = cfg.timing.typing_every;
    sender = std::make_unique<detail::Sender>(sc);
    detail::KeyAsksConfig kc;
    kc.clock = cfg.clock;
    kc.mono = cfg.mono;
    kc.rand = cfg.rand;
    kc.timing = cfg.timing;
    kc.request = [w](const base::Context& ctx, const std::string& atom) -> base::Result<Frame> {
      auto self = w.lock();
      if (!self) return base::Fail(kErrNotUp);
      return self->sender->Request(ctx, true, "encryption_key_request", Json{{"user_id", atom}}.dump(), {});
    };
    kc.gave_up = [w](const std::string& atom) {
      if (auto self = w.lock()) self->Log("debug", "key ask gave up", "atom", atom);
    };
    key_asks = std::make_shared<detail::KeyAsks>(std::move(kc));
  }

  void MakeReceiver() {
    std::weak_ptr<Impl> w = shared_from_this();
    detail::ReceiverConfig rc;
    rc.log = cfg.log;
    rc.opener = cfg.opener;
    rc.sink = cfg.sink;
    rc.policy = cfg.policy;
    rc.keys = cfg.keys;
    rc.own_keys = own_keys;
    rc.ledger = ledger;
    rc.requests = requests;
    rc.key_asks = key_asks;
    rc.self_id = Reader(std::string(), [](Impl& m) { return m.user_id; });
    rc.spawn = [w](std::function<void()> fn) {
      if (auto self = w.lock()) self->Spawn(std::move(fn));
    };
    rc.scrub = [w](const base::Error& e) {
      auto self = w.lock();
      return self ? self->ScrubErr(e) : e.Text();
    };
    receiver = std::make_shared<detail::Receiver>(rc);
    detail::PollsConfig pc;
    pc.log = cfg.log;
    pc.catch_up = cfg.catch_up;
    pc.keys = cfg.keys;
    pc.rest_keys = cfg.rest_keys;
    pc.mono = cfg.mono;
    pc.receiver = receiver;
    pc.requests = requests;
    pc.ledger = ledger;
    pc.self_id = rc.self_id;
    pc.line = Reader(detail::LinePtr(),
                     [](Impl& m) { return m.sess && m.sess->lanes ? m.sess->line : detail::LinePtr(); });
    pc.open = Reader(false, [](Impl& m) { return m.sess != nullptr; });
    pc.scrub = rc.scrub;
    polls = std::make_unique<detail::Polls>(std::move(pc));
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
    s->line = std::make_shared<detail::Line>(detail::Line{nullptr, s->ctx, [ls] { ls->Cut(); }});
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
    ledger->LoadSeen();
    return linkloop::Verdict::kGoOn;
  }

  void OnLive(const linkloop::SessionPtr& ls) override {
    auto s = Of(ls);
    if (!s) return;
    Log("info", "socket-vell link up", "declared", "inactive", "device", DeviceID(), "attention_honoured",
        s->now_honoured);
    if (s->was_honoured != s->now_honoured) Activity();
    if (cfg.linked) cfg.linked();
    auto lanes = std::make_shared<Lanes>(cfg.executor, cfg.mono, s->ctx);
    {
      std::lock_guard l(mu);
      s->lanes = lanes;
      s->line = std::make_shared<detail::Line>(detail::Line{lanes, s->ctx, [ls = s->ls] { ls->Cut(); }});
    }
    if (cfg.catch_up) {
      auto self = shared_from_this();
      Creds c = s->creds;
      Spawn([self, s, c] { self->RunCatchUp(s->ctx, c); });
    }
    auto held = std::move(s->held);
    receiver->HandleFrames(s->line, held);
  }

  void OnFrames(const linkloop::SessionPtr& ls, const egress::WsMessage& m) override {
    if (m.binary) return;
    auto s = Of(ls);
    if (!s) return;
    auto split = Split(m.data);
    CountUnreadable(split.unreadable);
    receiver->HandleFrames(s->line, split.frames);
  }

  void OnClosing(const linkloop::SessionPtr&) override { ledger->FlushAcks(); }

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
    if (s && s->lanes) s->lanes->Drain();
  }

  void CountUnreadable(int n) {
    if (n <= 0) return;
    unreadable += n;
    Log("debug", "skipped unreadable frames", "n", n);
  }

  void EndSession(const SessPtr& s, bool chosen) {
    bool was_up = false;
    {
      std::lock_guard l(mu);
      if (s) {
        was_up = s->up;
        s->up = false;
      }
      if (sess == s) sess.reset();
    }
    ledger->DropAcks();
    requests->Down();
    if (was_up) Log("info", "socket-vell link closed", "on_purpose", chosen);
    Activity();
  }

  bool Feed(const SessPtr& s, const base::Context& ctx, Item it) {
    return s->lanes && s->lanes->Feed(ctx, std::move(it));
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

  // ---- catch-up and hidden polls ----
  void RunCatchUp(const base::Context& ctx, const Creds& creds) {
    if (polls->OverSocket(ctx, creds)) PollDone(ctx);
  }

  void RestPoll(const base::Context& ctx) {
    auto creds = cfg.auth->GetCreds();
    if (creds) polls->OverRest(ctx, *creds);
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
  linkloop::DefaultSources(cfg);
  if (cfg.timing.AllZero()) cfg.timing = DefaultTiming();
  if (!cfg.dial) {
    cfg.dial = [ex = cfg.executor, roots = cfg.extra_roots_pem](const base::Context& ctx,
                                                                const std::string& url) {
      return DefaultDial(ex, roots, ctx, url);
    };
  }
  impl->caps = cfg.caps.empty() ? "ack,selfedit" : cfg.caps;
  impl->cfg = std::move(cfg);
  impl->MakeSupervisor();
  impl->MakeParts();
  auto link = std::make_shared<Link>(impl);
  if (!impl->cfg.keys) {
    // The default key source is the link's own asks; it holds the record weakly, so no cycle.
    struct Asker : Keys {
      std::weak_ptr<Impl> w;
      base::Result<PublicKeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) override {
        auto m = w.lock();
        if (!m) return base::Fail(kErrNotUp);
        return m->key_asks->PublicKey(ctx, atom);
      }
    };
    auto a = std::make_shared<Asker>();
    a->w = impl;
    impl->cfg.keys = a;
    impl->own_keys = true;
  }
  impl->MakeReceiver();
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
  m->ledger->FlushSeen();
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
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->sess) return false;
  }
  return impl_->ledger->AcksOwed() || impl_->requests->Foreground();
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
    if (!m->started || m->sup->Expired() || m->polls->Running() || m->poll_want) return;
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
  return impl_->sender->Send(ctx, p);
}

base::Status Link::Edit(const base::Context& ctx, const std::string& message_id, const std::string& sealed,
                        const std::string& iv, std::int64_t enc_version, const std::string& ai_content,
                        const std::string& ai_iv) {
  return impl_->sender->Edit(ctx, message_id, sealed, iv, enc_version, ai_content, ai_iv);
}

base::Status Link::Delete(const base::Context& ctx, const std::string& message_id) {
  return impl_->sender->Delete(ctx, message_id);
}

base::Status Link::React(const std::string& message_id, const std::string& emoji, bool add) {
  return impl_->sender->React(message_id, emoji, add);
}

base::Status Link::PollVote(const std::string& message_id) { return impl_->sender->PollVote(message_id); }

base::Status Link::MarkRead(const std::string& message_id, const std::string& recipient_id,
                            const std::string& channel_id) {
  return impl_->sender->MarkRead(message_id, recipient_id, channel_id);
}

void Link::Typing(const std::string& chat_id, bool room, bool on) {
  impl_->sender->Typing(chat_id, room, on);
}

base::Status Link::SendCall(const std::string& type, const std::string& raw) {
  return impl_->sender->SendCall(type, raw);
}

base::Result<Frame> Link::RequestCall(const base::Context& ctx, const std::string& raw) {
  return impl_->sender->RequestCall(ctx, raw);
}

int Link::RetryPending(const base::Context& ctx) {
  std::vector<Pulse> pending = impl_->ledger->Pending();
  int n = 0;
  for (auto& p : pending) {
    std::size_t before = PendingCount();
    impl_->receiver->Process(ctx, p);
    if (PendingCount() < before) ++n;
  }
  return n;
}

base::Result<PublicKeyAnswer> Link::PublicKey(const base::Context& ctx, const std::string& atom) {
  return impl_->key_asks->PublicKey(ctx, atom);
}

std::int64_t Link::Unreadable() { return impl_->unreadable.load(); }

std::size_t Link::PendingCount() { return impl_->ledger->PendingCount(); }

}  // namespace quiv::socketlink
