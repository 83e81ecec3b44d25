/*
 * Builds the link from its configuration and joins its parts: the presence state and supervisor
 * decide when a session exists, and the sender, receiver, ledger, requests and polls do the work
 * on it. The public methods mostly forward to one of these parts. What they share is the record in
 * Impl, where mu guards the current session and the poll flags. Methods copy what they need under
 * mu, then write, spawn tasks or open and close the link after releasing it. Link::New has to
 * assemble the parts in its given order, because later steps use what earlier ones filled in.
 */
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
#include "internal/socketlink/impl.h"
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

// The keep-alive by default: a ping this often, and its pong within the deadline. (The other parts'
// defaults stand at the top of their own headers.)
constexpr Duration kPingEvery = 25s;
constexpr Duration kPingTimeout = 20s;

namespace {

// The feed of a summoned poll's last items gives up after this.
constexpr Duration kPollFeedBound = 15s;
// A poll that opened the link for itself closes it with this grace.
constexpr Duration kPollCloseGrace = 2s;

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- small pieces ---------------------------------------------------------------------------------

bool Opener::KeyAtHand(const Pulse&) { return true; }
void Opener::FetchKey(const base::Context&, const Pulse&) {}
base::Result<Opened> Opener::OpenFetched(const base::Context& ctx, const Pulse& pulse) {
  return Open(ctx, pulse);
}

bool Timing::AllZero() const {
  // One field that is not zero makes the whole set count as given: a Timing with only ack_delay
  // set keeps ping_every and the supervisor's bounds at zero. A caller that wants to change one
  // value should start from DefaultTiming.
  if (!Bounds::AllZero()) return false;
  for (Duration d : {confirm_timeout, ack_delay, typing_every, key_ask_ttl, key_ask_jitter,
                     key_ask_backoff_min, key_ask_backoff_max, ping_every, ping_timeout}) {
    if (d.count() != 0) return false;
  }
  return key_ask_retries == 0;
}

Timing DefaultTiming() {
  using namespace detail;
  // The values are matched by position, the Bounds base first and then the fields as Timing
  // declares them. Most are durations, so two swapped entries would still compile.
  return {
      linkloop::kDefaultBounds, kConfirmTimeout,   kAckDelay,      kTypingEvery, kKeyAskTtl,  kKeyAskJitter,
      kKeyAskBackoffMin,        kKeyAskBackoffMax, kKeyAskRetries, kPingEvery,   kPingTimeout};
}

bool ValidDeviceID(const std::string& id) {
  // The prefix has 5 characters and the rest 4 to 59, so a valid id is 9 to 64 long: "node-ab12"
  // just passes and "node-abc" fails. The pattern is compiled once, on the first call.
  static const std::regex re(R"(^node-[A-Za-z0-9._:-]{4,59}$)");
  return std::regex_match(id, re);
}

namespace detail {

base::Result<Base> ParseEndpoint(const std::string& endpoint) {
  auto u = egress::ParseUrl(endpoint);
  if (!u || u->Hostname().empty()) return base::Fail("socketlink: the socket-vell address is not usable");
  std::string scheme = Lower(u->scheme);
  Base b;
  // The web schemes are accepted as other spellings of the socket ones, in upper or lower case. A
  // path or query in the endpoint is not carried over, since DialURL adds its own.
  if (scheme == "ws" || scheme == "http") {
    b.scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    b.scheme = "wss";
  } else {
    return base::Fail("socketlink: the socket-vell address has no usable scheme");
  }
  // Both forms are kept: host goes into the dial address, and hostname is what New tests for
  // loopback.
  b.host = u->host;
  b.hostname = u->Hostname();
  return b;
}

}  // namespace detail

using detail::ParseEndpoint;

base::Result<std::string> DialURL(const std::string& endpoint, const std::string& token,
                                  const std::string& device, const std::string& caps,
                                  const std::string& version) {
  auto b = ParseEndpoint(endpoint);
  if (!b) return base::Fail(b.error());
  std::string q;
  // Each optional key brings its own "&", caps after itself and the version before, so leaving
  // either out leaves no stray separator.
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

// A task of the link's executor that Stop waits for.
void Link::Impl::Spawn(std::function<void()> fn) { tasks.Post(*cfg.executor, std::move(fn)); }

// The link's record of the supervisor's session, while it is the current one.
Link::Impl::SessPtr Link::Impl::Of(const linkloop::SessionPtr& ls) {
  std::lock_guard l(mu);
  // Comparing the supervisor's pointer means a late call for a session that was already replaced
  // gets null, not the newer session's record.
  return sess && sess->ls == ls ? sess : nullptr;
}

void Link::Impl::CountUnreadable(int n) {
  if (n <= 0) return;
  unreadable += n;
  Log("debug", "skipped unreadable frames", "n", n);
}

void Link::Impl::EndSession(const SessPtr& s, bool chosen) {
  bool was_up = false;
  {
    std::lock_guard l(mu);
    if (s) {
      was_up = s->up;
      // Clearing up comes first, so Write already refuses with kErrNotUp when the owed acks are
      // dropped and the requests are told. A second call for the same session finds up false and
      // does not log the close again.
      s->up = false;
    }
    // Only the session's own record is removed; a newer session that has taken its place stays.
    if (sess == s) sess.reset();
  }
  ledger->DropAcks();
  requests->Down();
  if (was_up) Log("info", "socket-vell link closed", "on_purpose", chosen);
  Activity();
}

bool Link::Impl::Feed(const SessPtr& s, const base::Context& ctx, Item it) {
  return s->lanes && s->lanes->Feed(ctx, std::move(it));
}

base::Status Link::Impl::WriteSess(const SessPtr& s, const std::string& frame) {
  // The lock is held across the check and the write, so no other writer that takes it can slip a
  // frame in between. A frame that the check refuses is not written.
  auto w = s->ls->WriteLock();
  if (auto st = CheckOutbound(frame); !st) return st;
  return s->ls->WriteLocked(frame);
}

base::Status Link::Impl::Write(const std::string& frame) {
  SessPtr s;
  {
    std::lock_guard l(mu);
    if (!sess || !sess->up) return base::Fail(kErrNotUp);
    // The copied pointer keeps the record alive while the write runs without mu, so a slow write
    // does not block the other users of the record.
    s = sess;
  }
  return WriteSess(s, frame);
}

void Link::Impl::RunCatchUp(const base::Context& ctx, const Creds& creds) {
  if (polls->OverSocket(ctx, creds)) PollDone(ctx);
}

void Link::Impl::RestPoll(const base::Context& ctx) {
  auto creds = cfg.auth->GetCreds();
  if (creds) polls->OverRest(ctx, *creds);
}

void Link::Impl::PollDone(const base::Context& ctx) {
  SessPtr s;
  {
    std::lock_guard l(mu);
    if (!poll_want) return;
    if (sess && sess->lanes) s = sess;
  }
  if (s) {
    auto bound = base::Context::WithCancel(ctx);
    auto t = cfg.mono->AfterFunc(kPollFeedBound, [bound] { bound.Cancel(); });
    // The empty item runs behind everything the poll has already fed to the ordered lane, so
    // waiting for it lets those pulses be handled before the link closes. After 15 s the timer
    // cancels the wait; the result is ignored because the steps below follow either way.
    Feed(s, bound, [] {});
    t->Stop();
    bound.Cancel();
  }
  bool close;
  {
    std::lock_guard l(mu);
    // Both flags are read again because they can change during the wait. The link is closed only
    // if the poll is still wanted and honoured is false.
    close = poll_want && !honoured;
    poll_want = false;
  }
  if (close) presence.Close(kPollCloseGrace);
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
  // Has to run before the default dial is made, since that lambda copies cfg.executor. It captures
  // copies and not cfg itself, which is moved away below.
  linkloop::DefaultSources(cfg);
  if (cfg.timing.AllZero()) cfg.timing = DefaultTiming();
  if (!cfg.dial) {
    cfg.dial = [ex = cfg.executor, roots = cfg.extra_roots_pem](const base::Context& ctx,
                                                                const std::string& url) {
      return linkloop::DialWs(ex, roots, ctx, url);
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
        // The holder of this key source can outlive the link. The ask then fails with kErrNotUp;
        // otherwise the locked pointer keeps the record alive until the answer is there.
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
  // Comes after cfg.keys is settled, whether it was given or is the link's own Asker.
  impl->MakeReceiver();
  return link;
}

Link::Link(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Runs even if the owner has already called Stop, so stopping twice must stay harmless.
Link::~Link() { Stop(); }

void Link::Start() { impl_->presence.Start(); }

void Link::Stop() { impl_->presence.Stop(); }

void Link::Open() { impl_->presence.Open(); }

void Link::Summon() { impl_->presence.Summon(); }

void Link::Resume() { impl_->presence.Resume(); }

void Link::Declare(const std::string&) {
  // The link only ever declares "inactive", once per session, right after its handshake.
}

void Link::Close(Duration grace) { impl_->presence.Close(grace); }

bool Link::LinkUp() {
  std::lock_guard l(impl_->mu);
  return impl_->sess && impl_->sess->up;
}

bool Link::LinkOpen() {
  std::lock_guard l(impl_->mu);
  // True as soon as a session record exists, so also before the session is up, when LinkUp still
  // says false.
  return impl_->sess != nullptr;
}

bool Link::Busy() {
  // Asked first and without mu, so a hold counts even when there is no session. Without a session,
  // owed acks and requests do not make the link busy.
  if (impl_->cfg.hold_open && impl_->cfg.hold_open()) return true;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->sess) return false;
  }
  return impl_->ledger->AcksOwed() || impl_->requests->Foreground();
}

void Link::SetDeviceID(const std::string& id) { impl_->presence.SetDeviceID(id); }

socketlink::Snapshot Link::GetSnapshot() {
  socketlink::Snapshot snap;
  {
    std::lock_guard l(impl_->mu);
    snap.state = impl_->sup->Word();
    // The flag counts only in the state "up", so a value left from an earlier session is not shown
    // while the link is away.
    snap.secure = snap.state == "up" && impl_->secure;
    auto retry_at = impl_->sup->RetryAt();
    if (snap.state == "away" && retry_at) {
      // A retry 3 s ahead gives 3 s; one whose time has just passed gives 0, not a negative wait.
      snap.retry_in = std::max<Duration>(Duration(0), *retry_at - impl_->Now());
    }
    snap.want = impl_->sup->Wanted();
    snap.opened = impl_->opened;
  }
  snap.device_id = impl_->presence.DeviceID();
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
    started = impl_->presence.Started();
    expired = impl_->sup->Expired();
  }
  // A wanted link stays when a poll is using it or honoured is set. One that is not wanted but
  // honoured is opened again if the link is started and not expired. Every other case closes with
  // the grace, for example wanted with both flags false.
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
    if (!m->presence.Started() || m->sup->Wanted() || m->sess || m->sup->Expired()) return;
    honoured = m->honoured;
    // Set before the supervisor opens, so that PollDone finds it when the catch-up ends and a
    // CatchUpOnce in the meantime returns without starting another.
    if (honoured) m->poll_want = true;
  }
  if (honoured) {
    m->sup->Open();
    if (m->cfg.changed) m->cfg.changed();
    return;
  }
  m->Spawn([m] { m->RestPoll(m->presence.TasksContext()); });
}

void Link::CatchUpOnce() {
  auto m = impl_;
  if (!m->cfg.catch_up) return;
  auto creds = m->cfg.auth->GetCreds();
  if (!creds) return;
  Impl::SessPtr s;
  {
    std::lock_guard l(m->mu);
    if (!m->presence.Started() || m->sup->Expired() || m->polls->Running() || m->poll_want) return;
    s = m->sess;
    // A session that exists but is not up gets no catch-up from here, over the socket or over
    // REST.
    if (s && !s->up) return;
  }
  if (s) {
    Creds c = *creds;
    // Runs under the session's context, so it is told to stop when that session ends. The task
    // holds its own copies of the record and the credentials, since this method returns before it
    // runs.
    m->Spawn([m, s, c] { m->RunCatchUp(s->ctx, c); });
  } else {
    m->Spawn([m] { m->RestPoll(m->presence.TasksContext()); });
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
    // Works through a copy of the set and counts a pulse when the set is smaller after its run. If
    // the first and third of three pulses open, the size goes 3 to 2, stays 2, then drops to 1,
    // and the result is 2.
    std::size_t before = PendingCount();
    impl_->receiver->Process(ctx, p);
    if (PendingCount() < before) ++n;
  }
  return n;
}

base::Result<PublicKeyAnswer> Link::PublicKey(const base::Context& ctx, const std::string& atom) {
  // Goes to the link's own key asks even when the configuration supplied another key source.
  return impl_->key_asks->PublicKey(ctx, atom);
}

std::int64_t Link::Unreadable() { return impl_->unreadable.load(); }

std::size_t Link::PendingCount() { return impl_->ledger->PendingCount(); }

}  // namespace quiv::socketlink
