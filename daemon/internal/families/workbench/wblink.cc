/*
 * Keeps the workbench's line to paired phones through a relay: it finds the relay's address, opens
 * the pairing store, builds the relay client and the link on top of it, and runs the connection
 * only while something wants it. Bind leads to Start, directly or through Discover; Start
 * publishes the new link, and Eval then starts or stops the relay's run. Unbind takes everything
 * down and raises a generation number, which makes work begun for an earlier binding drop its
 * result. One mutex guards the fields and a second one serialises starting and stopping runs; the
 * second is taken first. Small adapters let the consent, watch and hands code use the link through
 * their own interfaces.
 */
#include "internal/families/workbench/wblink.h"

#include <future>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/watch/watch_family.h"
#include "internal/hands/engine.h"

namespace quiv::families {
namespace {

constexpr const char* kStopReason = "no phone paired and no read grant";

// Holds no state but the channel, and PhoneOf makes a new view on each call, so two pointers may
// stand for one phone. Compare phones with SameChannel, not by pointer.
class PhoneView final : public consent::ConsentPhone {
 public:
  explicit PhoneView(std::shared_ptr<wblink::Channel> ch) : ch_(std::move(ch)) {}
  std::string DeviceID() const override { return ch_->Device(); }
  std::string Scope() const override { return ch_->ScopeOf(); }
  bool Ready() const override { return ch_->Ready(); }
  base::Status Send(std::string_view payload) override { return ch_->Send(payload); }
  std::string MacKey() const override {
    auto k = ch_->ActionKey();
    return k.IsZero() ? std::string() : std::string(k.view());
  }
  bool VerifyChip(std::string_view msg, std::string_view sig) const override {
    return ch_->VerifyChip(msg, sig);
  }
  const std::shared_ptr<wblink::Channel>& Chan() const { return ch_; }

 private:
  std::shared_ptr<wblink::Channel> ch_;
};

// The relay client as the link's way out.
class RelaySender final : public wblink::Sender {
 public:
  explicit RelaySender(std::shared_ptr<wblink::Relay> r) : r_(std::move(r)) {}
  base::Status Send(wblink::Frame f) override { return r_->Send(std::move(f)); }
  bool Up() const override { return r_->Up(); }

 private:
  std::shared_ptr<wblink::Relay> r_;
};

// The hands engine's gesture tokens, as the link takes them.
class HandsTake final : public wblink::Witness {
 public:
  explicit HandsTake(std::weak_ptr<HandsFamily> h) : h_(std::move(h)) {}
  // With the hands family gone, or without an engine, no token can be checked and the answer is
  // no.
  bool Take(const std::string& token, const std::string& subject, bool needs_hold) override {
    auto h = h_.lock();
    return h && h->Engine() && h->Engine()->Take(token, subject, needs_hold);
  }

 private:
  std::weak_ptr<HandsFamily> h_;
};

// A ready channel as watch live sends on it.
class WatchChan final : public watch::Channel {
 public:
  explicit WatchChan(std::shared_ptr<wblink::Channel> ch) : ch_(std::move(ch)) {}
  bool Ready() override { return ch_->Ready(); }
  base::Status Send(std::string_view payload) override { return ch_->Send(payload); }

 private:
  std::shared_ptr<wblink::Channel> ch_;
};

// Looks the link up again on each call instead of keeping it, so it follows the line when it is
// bound anew. While there is no link it answers with null or false.
class WatchLine final : public PhoneLine {
 public:
  explicit WatchLine(std::weak_ptr<WbLine> line) : line_(std::move(line)) {}
  std::shared_ptr<watch::Channel> ChannelOf(const std::string& device) override {
    auto ch = Chan(device);
    return ch ? std::make_shared<WatchChan>(ch) : nullptr;
  }
  bool Up() override {
    auto l = line_.lock();
    return l && l->RelayUp();
  }
  bool Attached(const std::string& device) override {
    auto link = Link();
    if (!link) return false;
    // A device that is listed but revoked or expired counts as not attached.
    for (const auto& d : link->Devices())
      if (d.device == device) return !d.revoked && !d.expired;
    return false;
  }
  bool ReadOK(const std::string& device) override {
    auto l = line_.lock();
    auto ch = Chan(device);
    if (!l || !ch) return false;
    auto c = l->Consent();
    // The gate answers with a refusal word, so empty means the phone may read. Without a consent
    // the method has already returned false or does so here.
    return c && c->GateP(PhoneOf(ch), consent::GateKind::kRead, false, false, false).empty();
  }

 private:
  std::shared_ptr<wblink::Link> Link() {
    auto l = line_.lock();
    return l ? l->Cur() : nullptr;
  }
  std::shared_ptr<wblink::Channel> Chan(const std::string& device) {
    auto link = Link();
    auto ch = link ? link->ChannelOf(device) : nullptr;
    // A channel that is not ready is treated as no channel, so callers need no check of their own
    // before the first send.
    return ch && ch->Ready() ? ch : nullptr;
  }
  std::weak_ptr<WbLine> line_;
};

}  // namespace

std::shared_ptr<PhoneLine> WatchLineOf(const std::shared_ptr<WbLine>& line) {
  return std::make_shared<WatchLine>(line);
}

std::shared_ptr<consent::ConsentPhone> PhoneOf(const std::shared_ptr<wblink::Channel>& ch) {
  return ch ? std::make_shared<PhoneView>(ch) : nullptr;
}

// Gives null for a null phone and for any ConsentPhone that is not a PhoneView.
std::shared_ptr<wblink::Channel> ChannelOf(const std::shared_ptr<consent::ConsentPhone>& phone) {
  auto* view = dynamic_cast<const PhoneView*>(phone.get());
  return view ? view->Chan() : nullptr;
}

bool SameChannel(const std::shared_ptr<consent::ConsentPhone>& a,
                 const std::shared_ptr<consent::ConsentPhone>& b) {
  if (a == b) return true;
  auto ca = ChannelOf(a);
  // The test on ca matters: two different phones that are not channel views both give null here
  // and must not count as the same.
  return ca && ca == ChannelOf(b);
}

void LateLink::Set(std::shared_ptr<wblink::Link> l) {
  std::lock_guard g(mu_);
  link_ = std::move(l);
}
std::shared_ptr<wblink::Link> LateLink::Get() const {
  std::lock_guard g(mu_);
  return link_;
}
void LateLink::CloseAll(const std::string& reason) {
  // Get copies the pointer under the lock and the call runs outside it, so a slow link does not
  // block Set, and the link lives until the call returns.
  if (auto l = Get()) l->CloseAll(reason);
}
std::vector<std::shared_ptr<consent::ConsentPhone>> LateLink::Phones() {
  std::vector<std::shared_ptr<consent::ConsentPhone>> out;
  if (auto l = Get())
    for (auto& c : l->Channels()) out.push_back(PhoneOf(c));
  return out;
}
void LateLink::SetPresence(bool awake, bool locked, bool active_recently, const std::string& version,
                           const std::string& link) {
  if (auto l = Get()) l->SetPresence(awake, locked, active_recently, version, link);
}

// Reads the "exp" claim from the middle part of a three-part token; whatever does not fit gives a
// default Time. For "h.p.s" the dots are at 1 and 3, so the part taken starts at 2 and is 1 long.
clock::Time JwtExpiry(const std::string& token) {
  auto a = token.find('.');
  if (a == std::string::npos) return {};
  auto b = token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return {};
  auto mid = base::Base64RawUrlDecode(std::string_view(token).substr(a + 1, b - a - 1));
  if (!mid) return {};
  // With exceptions turned off, bad JSON gives a discarded value, which then fails the is_object
  // test.
  auto j = nlohmann::json::parse(*mid, nullptr, false);
  if (!j.is_object() || !j.contains("exp") || !j["exp"].is_number()) return {};
  double exp = j["exp"].get<double>();
  // The upper bound turns away a time given in milliseconds: 1700000000000 is above 1e11, while
  // 1700000000 passes.
  if (!(exp > 0) || exp > 1e11) return {};
  return clock::Time(std::chrono::seconds(static_cast<std::int64_t>(exp)));
}

base::Result<std::string> LinkKey(secrets::Store* store) {
  if (!store) return base::Fail("core: no secret store");
  auto got = store->Get("wb-link-key");
  if (got && got->size() == 32) return got->str();
  // Only a missing key, or one that is not 32 bytes long, is replaced. Any other read error is
  // returned, because writing a fresh key then could overwrite a good one and leave the store
  // sealed under the old key unreadable.
  if (!got && !got.error().Is(secrets::kErrNotFound)) return base::Fail(got.error());
  std::string fresh = base::RandomBytes(32);
  if (auto st = store->Set("wb-link-key", fresh); !st) return base::Fail(st.error());
  return fresh;
}

WbLine::WbLine(LineHooks h, WorkbenchLinkOptions o, std::shared_ptr<clock::Clock> clk,
               std::shared_ptr<logring::Logger> log)
    : h_(std::move(h)),
      o_(std::move(o)),
      clk_(std::move(clk)),
      log_(std::move(log)),
      tasks_(std::make_shared<clock::PoolExecutor>(clock::PoolOptions{16, std::chrono::seconds(30)})) {
  using namespace std::chrono_literals;
  // Zero or negative intervals get defaults; a zero poll would make the waiting loops spin.
  if (o_.poll <= 0ns) o_.poll = 5s;
  if (o_.pair_wait <= 0ns) o_.pair_wait = 5s;
  if (o_.resolve_every <= 0ns) o_.resolve_every = 5min;
}

WbLine::~WbLine() { tasks_->Drain(); }

void WbLine::Spawn(std::function<void()> fn) { tasks_->Post(std::move(fn)); }

void WbLine::Warn(const std::string& msg, const std::string& err) {
  if (log_) log_->Warn("workbench", msg, "err", err);
}

// Returns a shared copy, so the caller can use the link without the lock even if Unbind takes it
// away meanwhile.
std::shared_ptr<wblink::Link> WbLine::Cur() const {
  std::lock_guard l(mu_);
  return link_;
}

bool WbLine::RelayUp() const {
  std::lock_guard l(mu_);
  return rl_ && rl_->Up();
}

bool WbLine::SendRaw(const std::string& type, const std::string& body) {
  std::shared_ptr<wblink::Relay> rl;
  {
    std::lock_guard l(mu_);
    rl = rl_;
  }
  // The send runs on a copy, outside the lock; false means no relay is bound or it did not accept
  // the frame.
  if (!rl) return false;
  wblink::Frame f;
  f.t = type;
  f.raw = body;
  return static_cast<bool>(rl->Send(std::move(f)));
}

std::string WbLine::Atom() const {
  std::lock_guard l(mu_);
  return atom_;
}

std::string WbLine::State() const {
  std::lock_guard l(mu_);
  // Without a link, "off" means discovery is still looking for an address, and "closed" means
  // nothing is being tried.
  if (!link_) return disc_ ? "off" : "closed";
  return rl_ && rl_->Up() ? "open" : "closed";
}

bool WbLine::Held() const {
  std::lock_guard l(mu_);
  // Tells whether a relay run is in progress, for whatever reason; it does not report the flag
  // that Hold sets.
  return run_ctx_.has_value();
}

int WbLine::Paired() const {
  std::shared_ptr<wblink::Store> s;
  {
    std::lock_guard l(mu_);
    s = store_;
  }
  if (!s) return 0;
  return s->LiveCount(
      std::chrono::duration_cast<std::chrono::seconds>(clk_->Now().time_since_epoch()).count());
}

// Cuts short the wait between two address lookups. The flag is set before the alarm is stopped, so
// a loop that is busy resolving, and has no current alarm to stop, still sees the request and
// skips its next wait. Returns false when no discovery is under way.
bool WbLine::AskNow() {
  std::shared_ptr<clock::Alarm> wait;
  {
    std::lock_guard l(mu_);
    if (!disc_) return false;
    kick_->store(true);
    wait = disc_wait_;
  }
  if (wait) wait->Stop();
  return true;
}

base::Result<wblink::RelayToken> WbLine::Jwt(const base::Context&) {
  auto [token, ok] = o_.auth ? o_.auth() : std::pair<std::string, bool>{"", false};
  if (!ok || token.empty()) return base::Fail("signed out");
  wblink::RelayToken t;
  // A token whose expiry cannot be read is still passed on, with a default expiry.
  t.expiry = JwtExpiry(token);
  t.jwt = keys::SecureBytes::From(token);
  keys::Wipe(token);
  return t;
}

// Calling it again for the same atom changes nothing while a link or a discovery for it exists.
// Otherwise the old binding is taken down first, and a configured relay address skips discovery.
void WbLine::Bind(const std::string& atom) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (link_ && atom_ == atom) return;
    if (disc_ && disc_for_ == atom) return;
  }
  std::uint64_t gen = Unbind("atom_changed");
  if (o_.relay_url.empty()) {
    Discover(atom);
  } else {
    Start(atom, o_.relay_url, gen);
  }
}

void WbLine::SignedOut() { Unbind("signed_out"); }

void WbLine::Discover(const std::string& atom) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::uint64_t gen;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // The generation is noted together with the cancel handle, so the task below can tell later
    // whether its binding is still the current one.
    gen = gen_;
    disc_ = ctx;
    disc_for_ = atom;
  }
  std::weak_ptr<WbLine> weak = weak_from_this();
  // Asks at once, then waits twice as long after each failure, up to resolve_every. With the
  // defaults the waits are 5, 10, 20, 40, 80, 160 and then 300 seconds.
  Spawn([weak, ctx, gen, atom] {
    auto wait = std::chrono::nanoseconds(0);
    std::string url;
    for (;;) {
      auto self = weak.lock();
      if (!self || ctx.Done()) return;
      if (wait.count() == 0) wait = self->o_.poll;
      url = self->Resolve(ctx);
      if (!url.empty()) break;
      auto alarm = self->clk_->After(wait);
      {
        std::lock_guard l(self->mu_);
        self->disc_wait_ = alarm;
      }
      // Unbind cancels the context, which stops the alarm and so ends a wait in progress.
      auto reg = ctx.OnCancel([alarm] { alarm->Stop(); });
      if (!self->kick_->exchange(false)) {
        // The strong reference is dropped for the wait, so a sleeping lookup does not keep the
        // line alive.
        self.reset();
        alarm->Wait();
        self = weak.lock();
        if (!self) return;
        // The wake-up has used the request; left set, it would skip the next wait too.
        self->kick_->store(false);
      }
      if (ctx.Done()) return;
      wait = std::min<std::chrono::nanoseconds>(self->o_.resolve_every, 2 * wait);
    }
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      // If Unbind ran during the lookup, the address belongs to an earlier binding and is dropped.
      if (ctx.Done() || self->gen_ != gen) return;
      self->disc_.reset();
      self->disc_for_.clear();
      self->disc_wait_.reset();
    }
    self->Start(atom, url, gen);
  });
}

// Empty means no usable address for now. An address that fails the check is reported the same way,
// so callers simply ask again later.
std::string WbLine::Resolve(const base::Context& ctx) {
  if (!o_.resolve) return "";
  std::string url = o_.resolve(ctx);
  if (url.empty()) return "";
  if (auto st = wblink::CheckURL(url, o_.allow_plain_loopback); !st) {
    Warn("the phone link stays off: the server named a relay address that is not allowed", st.error().Text());
    return "";
  }
  return url;
}

// Builds everything in local variables without the lock and publishes it in one locked step near
// the end, so other threads see either no link or a complete one. Each failure before that warns
// and leaves the line without a link; no retry is scheduled here.
void WbLine::Start(const std::string& atom, const std::string& url, std::uint64_t gen) {
  std::shared_ptr<wblink::Sealer> sealer = o_.sealer;
  if (!sealer) {
    auto key = LinkKey(o_.secrets.get());
    std::unique_ptr<wblink::keySealer> ks;
    if (key) {
      auto made = wblink::NewKeySealer(*key);
      // The raw key is wiped whether or not the sealer could be made.
      keys::Wipe(*key);
      if (made) ks = std::move(*made);
    }
    if (!ks) {
      Warn("the phone link stays off: the pairing store could not be sealed", "keychain_unavailable");
      return;
    }
    sealer = std::move(ks);
  }
  auto store = wblink::OpenStore(o_.dir + "/" + std::string(wblink::kStoreFile), sealer);
  if (!store) {
    Warn("the phone link stays off: the pairing store could not be opened", store.error().Text());
    return;
  }
  std::shared_ptr<wblink::Store> st = std::move(*store);
  if (auto b = st->BindAtom(atom); !b) {
    Warn("the phone link stays off: the pairing store belongs to another sanctuary", b.error().Text());
    return;
  }
  auto me = st->LaptopKey();
  if (!me) {
    Warn("the phone link stays off: no laptop key", me.error().Text());
    return;
  }
  const std::string dev = base::Base64RawUrlEncode(wbchan::View(me->Pub));
  // The callbacks below hold the line weakly, because the line owns the relay and the link that
  // store them; strong captures would form a cycle and none would be freed.
  std::weak_ptr<WbLine> weak = weak_from_this();

  wblink::RelayConfig rc;
  rc.url = url;
  rc.allow_plain_loopback = o_.allow_plain_loopback;
  rc.auth = [weak](const base::Context& ctx) -> base::Result<wblink::RelayToken> {
    auto self = weak.lock();
    if (!self) return base::Fail("signed out");
    return self->Jwt(ctx);
  };
  rc.device_key = dev;
  rc.clock = clk_;
  rc.executor = tasks_;
  if (o_.dial) rc.dial = o_.dial;
  rc.rand = o_.rand;
  rc.log = log_;
  rc.on_frame = [weak](const wblink::Frame& f) {
    auto self = weak.lock();
    if (!self) return;
    // The Companion's tool calls go to its view of the sessions, as the raw bytes they came in.
    if (f.t == "client_tool_call") {
      if (self->h_.tool_call) self->h_.tool_call(f.raw);
      return;
    }
    if (auto l = self->Cur()) l->HandleFrame(f);
  };
  rc.on_up = [weak] {
    if (auto self = weak.lock()) self->OnRelay(true);
  };
  rc.on_down = [weak](std::string_view) {
    if (auto self = weak.lock()) self->OnRelay(false);
  };
  auto relay = wblink::NewRelay(std::move(rc));
  if (!relay) {
    Warn("the phone link stays off", relay.error().Text());
    return;
  }
  std::shared_ptr<wblink::Relay> rl = std::move(*relay);

  auto cons = Consent();
  wblink::Config lc;
  lc.atom = atom;
  lc.laptop_label = o_.label;
  lc.store = st;
  lc.witness = std::make_shared<HandsTake>(h_.hands ? h_.hands() : nullptr);
  lc.relay = std::make_shared<RelaySender>(rl);
  lc.clock = clk_;
  consent::LinkHooks inner;
  // The caller's hook takes no reason, so it is dropped here.
  inner.detached = [h = h_.detached](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string&) {
    if (h) h(ph);
  };
  inner.event = [h = h_.event](const std::string& name, const nlohmann::json& fields) {
    if (h) h(name, fields);
  };
  auto lite = h_.lite ? h_.lite() : nullptr;
  // The full consent handles the phones if there is one, else the reduced responder, else the bare
  // hooks. The first two are given the inner hooks to wrap.
  consent::LinkHooks wrapped = cons ? cons->Hooks(inner) : lite ? lite->Hooks(inner) : inner;
  // The link speaks in channels and the consent in phones, so these hooks wrap the channel in a
  // view before passing it on.
  lc.hooks.attached = [h = wrapped.attached](const std::shared_ptr<wblink::Channel>& ch) {
    if (h) h(PhoneOf(ch));
  };
  lc.hooks.detached = [h = wrapped.detached](const std::shared_ptr<wblink::Channel>& ch,
                                             const std::string& why) {
    if (h) h(PhoneOf(ch), why);
  };
  lc.hooks.resumed = [h = wrapped.resumed](const std::shared_ptr<wblink::Channel>& ch) {
    if (h) h(PhoneOf(ch));
  };
  lc.hooks.message = [h = wrapped.message](const std::shared_ptr<wblink::Channel>& ch,
                                           const std::string& type, const std::string& body) {
    if (h) h(PhoneOf(ch), type, body);
  };
  lc.hooks.pause = wrapped.pause;
  lc.hooks.event = wrapped.event;
  std::weak_ptr<consent::Consent> wcons = cons;
  lc.scope = [wcons](const std::string& device) -> wblink::Scope {
    auto c = wcons.lock();
    return c ? c->ScopeFor(device) : "watch";
  };
  // Without a consent nothing counts as paused.
  lc.paused = [wcons] {
    auto c = wcons.lock();
    return c && c->Paused();
  };
  // Without a consent (no tmux here) every phone watches: the reduced responder drives nothing.
  lc.confirm_scope = [paired = h_.paired, wcons](const std::string& device) -> wblink::Scope {
    // The paired hook runs before the scope is read, so a scope it changes is already in the
    // answer.
    if (paired) paired();
    auto c = wcons.lock();
    return c ? c->ScopeFor(device) : "watch";
  };
  lc.spawn = [weak](std::function<void()> fn) {
    if (auto self = weak.lock()) self->Spawn(std::move(fn));
  };
  auto link = wblink::Link::New(std::move(lc));
  if (!link) {
    Warn("the phone link stays off", link.error().Text());
    return;
  }
  // This context covers the link's loop and the poll. The relay's run has its own, made in Eval,
  // since it can stop and start while the link stays.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard l(mu_);
    // The store and the link were made without the lock. If the binding changed meanwhile, the new
    // objects are dropped before any task was started on them.
    if (closed_ || gen_ != gen) {
      ctx.Cancel();
      return;
    }
    atom_ = atom;
    store_ = st;
    rl_ = rl;
    link_ = *link;
    loop_ctx_ = ctx;
    url_ = url;
  }
  if (h_.late) h_.late->Set(*link);
  Spawn([l = *link, ctx] { l->Run(ctx); });
  Spawn([weak, ctx] {
    if (auto self = weak.lock()) {
      auto s = self;
      self.reset();
      // The task owns the line while Poll runs, so the line cannot be destroyed until Unbind or
      // Shutdown cancels the context.
      s->Poll(ctx);
    }
  });
  // Phones that are already paired get their connection now instead of after the first poll.
  Eval();
}

// Eval is repeated because its answer can change without a call: pairings expire with time, and
// the Companion's wish is only learned by asking.
void WbLine::Poll(const base::Context& ctx) {
  clock::Time next = clk_->Now() + o_.resolve_every;
  while (!ctx.Done()) {
    auto alarm = clk_->After(o_.poll);
    auto reg = ctx.OnCancel([alarm] { alarm->Stop(); });
    if (!alarm->Wait() || ctx.Done()) return;
    Eval();
    Recheck(ctx, next);
  }
}

void WbLine::Recheck(const base::Context& ctx, clock::Time& next) {
  if (!o_.relay_url.empty() || !o_.resolve) return;
  const auto now = clk_->Now();
  if (now < next) return;
  // Moved on before the lookup, so a failed one also waits the full interval.
  next = now + o_.resolve_every;
  std::string url = Resolve(ctx);
  std::string atom, cur;
  {
    std::lock_guard l(mu_);
    atom = atom_;
    cur = url_;
  }
  // An empty answer keeps the present link; only a different, usable address moves it.
  if (url.empty() || url == cur || ctx.Done() || atom.empty()) return;
  if (log_) log_->Info("workbench", "the droplet's relay address changed; the phone link moves to it");
  // This also cancels the context of the poll that is running this code, so its loop ends after
  // the return, and Start launches a new one.
  std::uint64_t gen = Unbind("relay_moved");
  Start(atom, url, gen);
}

// The relay's close goes first, so the relay and the phones see the reason, then the run ends.
void WbLine::StopRun(const std::shared_ptr<wblink::Relay>& rl, const base::Context& run,
                     const std::shared_future<void>& done, const std::string& reason) {
  // The run ends only once the close has been said (or has run out of its own two seconds): a run
  // cancelled earlier cuts the connection under the close, and the relay sees no reason. That holds
  // too for a connection still signing in, which is not up yet but is open at the relay.
  (void)rl->Close(reason).wait_for(std::chrono::seconds(3));
  run.Cancel();
  // Waiting for the run to return, with the callers holding run_mu_, keeps two runs from
  // overlapping.
  if (done.valid()) done.wait();
}

// Brings the relay's run in line with what is wanted: a hold, a live pairing, the short linger
// after a revoke, or the Companion. If the run already matches, it does nothing. May block while a
// run closes.
void WbLine::Eval() {
  std::lock_guard run(run_mu_);
  std::unique_lock l(mu_);
  if (closed_ || !link_) return;
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clk_->Now().time_since_epoch()).count();
  bool wanted =
      forced_ || (store_ && store_->LiveCount(now_s) > 0) || std::chrono::steady_clock::now() < linger_;
  if (!wanted) {
    // The Companion's question reads the consent and the sessions: asked without the line's lock.
    l.unlock();
    wanted = h_.companion_want && h_.companion_want();
    l.lock();
    // The lock was released for the question, so the state is checked again.
    if (closed_ || !link_) return;
  }
  if (wanted && !run_ctx_) {
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    // The task holds the relay and the promise but not the line; StopRun waits on the matching
    // future.
    auto done = std::make_shared<std::promise<void>>();
    run_ctx_ = ctx;
    run_done_f_ = done->get_future().share();
    Spawn([rl = rl_, ctx, done] {
      rl->Run(ctx);
      done->set_value();
    });
    return;
  }
  if (!wanted && run_ctx_) {
    base::Context ctx = *run_ctx_;
    run_ctx_.reset();
    auto done = run_done_f_;
    auto rl = rl_;
    // The relay's callbacks take this lock through Cur, so waiting for the run to end while
    // holding it could deadlock.
    l.unlock();
    StopRun(rl, ctx, done, kStopReason);
    if (h_.status) h_.status();
  }
}

// Moves the whole binding out under the lock, then closes it outside. The returned generation must
// go to the next Start, which refuses an older one.
std::uint64_t WbLine::Unbind(const std::string& reason) {
  std::lock_guard run(run_mu_);
  std::shared_ptr<wblink::Link> link;
  std::optional<base::Context> loop, runc, disc;
  std::shared_future<void> done;
  std::shared_ptr<wblink::Relay> rl;
  std::shared_ptr<clock::Alarm> wait;
  std::uint64_t gen;
  {
    std::lock_guard l(mu_);
    link = std::move(link_);
    loop = std::move(loop_ctx_);
    runc = std::move(run_ctx_);
    done = run_done_f_;
    rl = std::move(rl_);
    link_.reset();
    loop_ctx_.reset();
    run_ctx_.reset();
    rl_.reset();
    store_.reset();
    atom_.clear();
    url_.clear();
    forced_ = false;
    pair_.reset();
    attached_.clear();
    linger_ = {};
    gen = ++gen_;
    disc = std::move(disc_);
    disc_.reset();
    disc_for_.clear();
    wait = std::move(disc_wait_);
    disc_wait_.reset();
  }
  if (disc) disc->Cancel();
  if (wait) wait->Stop();
  // With only a discovery to cancel, the work is done; the generation has been raised all the
  // same.
  if (!link) return gen;
  if (h_.late) h_.late->Set(nullptr);
  if (loop) loop->Cancel();
  // Comes before StopRun because the relay is the link's only way out: once the run ends, no
  // closing message could leave.
  link->CloseAll(reason);
  if (runc && rl) StopRun(rl, *runc, done, reason);
  return gen;
}

void WbLine::Shutdown() {
  Unbind("shutdown");
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  // The line's workers are joined here, on the stopping thread, with every run cancelled above. Left
  // to the destructor, the last owner may be one of the line's own tasks (a poll or a relay callback
  // that still held the line): a pool destroyed on its own worker lets its workers go unjoined, and
  // the process may end while they do, their per-thread TLS state never freed.
  tasks_->Drain();
}

// Evaluates on the calling thread, so turning the hold off may wait for the connection to close.
// Release does the same on a worker and returns at once.
void WbLine::Hold(bool on) {
  {
    std::lock_guard l(mu_);
    forced_ = on;
  }
  Eval();
}

void WbLine::Release() {
  {
    std::lock_guard l(mu_);
    forced_ = false;
  }
  std::weak_ptr<WbLine> weak = weak_from_this();
  Spawn([weak] {
    if (auto s = weak.lock()) s->Eval();
  });
}

void WbLine::OnRelay(bool up) {
  auto link = Cur();
  // Unbind takes the link away before it stops the run, so the relay going down during an unbind
  // ends here.
  if (!link) return;
  if (up) {
    link->RelayUp();
  } else {
    link->RelayDown();
  }
  if (auto c = Consent()) c->PushPresence();
  if (auto l = h_.lite ? h_.lite() : nullptr) l->PushPresence();
  if (h_.status) h_.status();
  // The Companion gets its held answers, then the whole picture again.
  if (up && h_.relay_up) h_.relay_up();
}

std::optional<WbLine::PairRec> WbLine::Pair() const {
  std::lock_guard l(mu_);
  return pair_;
}
void WbLine::SetPair(PairRec r) {
  std::lock_guard l(mu_);
  pair_ = std::move(r);
}
void WbLine::SetPairLabel(const std::string& id, const std::string& label) {
  std::lock_guard l(mu_);
  // The id must match, so a late label cannot land on a newer pairing.
  if (pair_ && pair_->id == id) pair_->label = label;
}
// Returns false if the pairing was replaced or cleared, in which case nothing is armed.
bool WbLine::ArmEnable(const std::string& id, const std::string& kind, std::int64_t held_ms) {
  std::lock_guard l(mu_);
  if (!pair_ || pair_->id != id) return false;
  pair_->enable_on_done = true;
  pair_->enable_kind = kind;
  pair_->enable_held_ms = held_ms;
  return true;
}
void WbLine::DisarmEnable() {
  std::lock_guard l(mu_);
  if (pair_) pair_->enable_on_done = false;
}
// Clears the flag under the same lock that reads it, so one arming is handed out once even if two
// threads ask. The copy returned already has the flag cleared but keeps the kind and held time.
std::optional<WbLine::PairRec> WbLine::TakeEnable() {
  std::lock_guard l(mu_);
  if (!pair_ || !pair_->enable_on_done) return std::nullopt;
  pair_->enable_on_done = false;
  return pair_;
}
void WbLine::NoteAttach(const std::string& device) {
  std::lock_guard l(mu_);
  attached_[device] = clk_->Now();
}
std::optional<clock::Time> WbLine::LastAttach(const std::string& device) const {
  std::lock_guard l(mu_);
  auto it = attached_.find(device);
  if (it == attached_.end()) return std::nullopt;
  return it->second;
}

void WbLine::LingerAfterRevoke() {
  {
    std::lock_guard l(mu_);
    // Keeps a run going for two seconds even if the revoked phone was the last one.
    linger_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  }
  // Wall-clock time: the linger must pass for the notice to reach the phone, whatever the node's
  // clock does.
  std::weak_ptr<WbLine> weak = weak_from_this();
  // Fires 50 ms after the linger has passed, so Eval no longer counts it. Eval is posted to the
  // pool because it may wait for the close, which would hold up the timer.
  clock::Real()->AfterFunc(std::chrono::milliseconds(2050), [weak] {
    if (auto s = weak.lock())
      s->Spawn([weak] {
        if (auto s2 = weak.lock()) s2->Eval();
      });
  });
}

}  // namespace quiv::families
