/*
 * Takes a tool call through admission, a card when one is needed, the run and its audit row.
 * Handle wraps the call: Gate judges where it came from, Evaluate turns the hand's declaration
 * into resolved paths, a need and a digest, Await blocks on the card, and RunAdmitted runs the
 * hand. Approvals, declines, timeouts and cancels reach a waiting card from other threads through
 * ResolvePending. An approved call is evaluated again before it runs, so the approval holds only
 * for an unchanged digest.
 */
#include "internal/hands/engine.h"

#include <time.h>

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace quiv::hands {

namespace {

Result Outcome(std::string status, std::string reason, std::string card_id = "") {
  Result r;
  r.status = std::move(status);
  r.reason = std::move(reason);
  r.card_id = std::move(card_id);
  return r;
}

base::Error Reason(std::string reason) { return Refuse(std::move(reason), ""); }

}  // namespace

// Where Await sleeps until an answer or a cancel comes in. It is shared, because ResolvePending
// takes the entry out of pending_ while Await and its cancel callback still hold the slot.
struct Engine::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
  bool cancelled = false;
};

base::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  if (cfg.dir.empty() || cfg.home.empty()) return base::Fail("hands: Dir and Home are required");
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  auto grants = GrantStore::Open(e->cfg_.dir, e->clk_, e->hl_);
  if (!grants) return base::Fail(grants.error());
  e->grants_ = std::move(*grants);
  auto audit = Audit::Open(e->cfg_.dir, kAuditFile, e->cfg_.audit_max_bytes);
  if (!audit) return base::Fail(audit.error());
  e->audit_ = std::move(*audit);
  auto clk = e->clk_;
  e->audit_->RecoverOpen([clk] { return clk->Now(); });
  return e;
}

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  clk_ = cfg_.clock ? cfg_.clock : clock::Real();
  hl_ = std::make_shared<Hardline>(cfg_.home, cfg_.dir, cfg_.protected_places);
  show_ = std::make_unique<Shower>(cfg_.home);
  ttl_ = cfg_.card_ttl > clock::Duration::zero() ? cfg_.card_ttl : clock::Duration(std::chrono::seconds(60));
}

// Timer callbacks hold a bare engine pointer, so the timers are stopped before the members go.
// They are collected under mu_ but stopped without it, because a callback takes mu_ in
// ResolvePending.
Engine::~Engine() {
  std::vector<std::shared_ptr<clock::Timer>> timers;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, p] : pending_) {
      if (p.timer) timers.push_back(p.timer);
    }
  }
  for (auto& t : timers) t->Stop();
}

base::Status Engine::Register(const std::string& tool, std::shared_ptr<Hand> hand) {
  if (!Lookup(tool)) return base::Failf("hands: {} is not in the class table", base::Quote(tool));
  std::lock_guard<std::mutex> l(mu_);
  hands_[tool] = std::move(hand);
  return {};
}

int Engine::Registered() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(hands_.size());
}

std::string Engine::DeviceID() const {
  std::shared_lock<std::shared_mutex> l(dev_mu_);
  return dev_.empty() ? cfg_.device_id : dev_;
}

void Engine::SetDeviceID(const std::string& id) {
  std::unique_lock<std::shared_mutex> l(dev_mu_);
  dev_ = id;
}

std::string Engine::WriteDir() const {
  time_t t = std::chrono::system_clock::to_time_t(clk_->Now());
  struct tm local;
  localtime_r(&t, &local);
  return fmt::format("Quivlets/{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Task cards end 15 seconds early when the lifetime is over 30 seconds: 60 gives 45, while 30
// stays 30.
clock::Duration Engine::CardTTL(const Card& c) const {
  if (c.kind == "task" && ttl_ > std::chrono::seconds(30)) return ttl_ - std::chrono::seconds(15);
  return ttl_;
}

// Notes the turn and returns its flag. A true raise sets the flag but a false one does not clear
// it, so a tainted turn stays tainted while it is remembered.
bool Engine::Taint(const std::string& turn, bool raise) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = turns_.find(turn);
  if (it == turns_.end()) {
    it = turns_.emplace(turn, false).first;
    turn_order_.push_back(turn);
    if (turn_order_.size() > kTurnWindow) {
      const std::string oldest = turn_order_.front();
      turn_order_.pop_front();
      turns_.erase(oldest);
      it = turns_.find(turn);
    }
  }
  if (raise) it->second = true;
  return it->second;
}

// Returns a flag for the phone's browser and a refusal reason, where an empty reason means
// admitted. The first failing check gives the reason, so their order decides what the caller
// hears.
std::pair<bool, std::string> Engine::Gate(const std::optional<ToolSpec>& spec, const Call& call) {
  if (call.id.empty() || call.turn_id.empty()) return {false, "invalid_call"};
  bool paused = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    paused = paused_;
    // The id is spent here, before the remaining checks, so a call refused further down cannot
    // come again under the same id while the window still holds it.
    if (seen_.count(call.id)) return {false, "replayed"};
    seen_.insert(call.id);
    seen_order_.push_back(call.id);
    if (seen_order_.size() > kReplayWindow) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  if (!cfg_.link || !cfg_.link->Secure()) return {false, "insecure_link"};
  if (paused) return {false, "paused"};
  std::string dev = DeviceID();
  if (dev.empty() || call.target_device != dev) return {false, "wrong_device"};
  const std::string& origin = call.turn_origin;
  if (origin == "app_ws") {
    if (call.origin_device.empty()) return {false, "origin_unknown"};
    // This device's own calls pass. From another device, phone_see tools pass too, while a
    // watch_live tool also needs phone_acting and a browser that reports ready.
    if (call.origin_device == dev) return {false, ""};
    if (!spec) return {false, "origin_other_device"};
    if (spec->phone_see) return {false, ""};
    if (!spec->watch_live || !cfg_.phone_acting) return {false, "phone_see_only"};
    if (cfg_.phone_browser && cfg_.phone_browser->Ready().first) return {true, ""};
    return {false, "phone_browser_unavailable"};
  }
  if (origin == "channel" || origin == "trigger" || origin == "whisper" || origin == "automation") {
    return {false, "origin_refused"};
  }
  return {false, "origin_unknown"};
}

// Goes through Gate and so spends the call id: a Handle with the same id afterwards is refused as
// replayed.
std::string Engine::Admit(const Call& call) { return Gate(Lookup(call.tool), call).second; }

// Tools without the laptop_ prefix get a silent result, with no gate and no audit row. For the
// rest, the row combines the outcome with the facts HandleInner gathered, so refused calls are
// recorded too.
Result Engine::Handle(const base::Context& ctx, const Call& call) {
  if (call.tool.rfind("laptop_", 0) != 0) {
    Result r;
    r.call_id = call.id;
    r.silent = true;
    return r;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    ++handling_;
  }
  base::Time start = clk_->Now();
  Facts facts;
  Result res = HandleInner(ctx, call, facts);
  res.call_id = call.id;
  Row row;
  row.ts = start;
  row.kind = "hand";
  row.call = call.id;
  row.tool = facts.tool;
  row.cls = facts.cls;
  row.del = facts.del;
  row.origin = call.turn_origin;
  if (!call.origin_device.empty() && call.origin_device != DeviceID()) row.via = "phone";
  row.tainted = facts.tainted;
  row.outcome = res.status;
  row.reason = res.reason;
  row.approval = facts.approval;
  row.grant = facts.grant;
  row.objects = facts.objects;
  row.bytes = facts.bytes;
  row.ms = AuditMillis(clk_->Now() - start);
  Record(row);
  {
    std::lock_guard<std::mutex> l(mu_);
    --handling_;
  }
  idle_cv_.notify_all();
  return res;
}

Result Engine::HandleInner(const base::Context& ctx, const Call& call, Facts& facts) {
  auto spec = Lookup(call.tool);
  if (spec) {
    facts.tool = spec->name;
    facts.cls = spec->cls;
    facts.del = spec->del;
  }
  auto [phone, reason] = Gate(spec, call);
  if (!reason.empty()) return Outcome("refused", reason);
  if (!spec) return Outcome("refused", "unknown_tool");
  if (spec->plan || spec->step) return Outcome("refused", "bad_args");
  if (phone) return Outcome("refused", "origin_other_device");
  std::shared_ptr<Hand> hand;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = hands_.find(call.tool); it != hands_.end()) hand = it->second;
  }
  if (!hand) return Outcome("refused", "no_hand");
  auto [fctx, done] = Flight(ctx);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } guard{done};

  auto first = Evaluate(fctx, *spec, hand, call);
  if (!first) {
    std::string why = ReasonOf(first.error());
    if (why == "changed") return Outcome("changed", "changed", call.id);
    return Outcome("refused", why);
  }
  facts.del = spec->del || first->prep.trashes > 0;
  facts.grant = first->resolved.empty() ? "" : first->resolved[0].grant.id;
  facts.tainted = first->tainted;
  facts.approval = "none";
  if (first->need == kNone) return RunAdmitted(fctx, *first, "none", facts, false);

  Card card = CardFor(call.id, *first, false);
  Answer ans = Await(fctx, card);
  if (ans.kind == "declined") return Outcome("declined", "declined", call.id);
  if (ans.kind == "cancelled") return Outcome("cancelled", "cancelled", call.id);
  if (ans.kind == "expired") return Outcome("unconfirmed", "expired", call.id);
  facts.approval = ans.by;
  // The card may have waited a while, so paths, grants and declaration are worked out afresh. A
  // failure, another digest or a higher need ends as changed, since the gesture was given for the
  // first card. The run then uses the second evaluation.
  auto second = Evaluate(fctx, *spec, hand, call);
  if (!second || second->digest != first->digest || second->need > first->need) {
    return Outcome("changed", "changed", call.id);
  }
  return RunAdmitted(fctx, *second, ans.by, facts, true);
}

// Asks the hand to declare what the call would touch, holds that against the tool's class, the
// grants and the denied targets, and derives need, digest and card content. It runs again after
// approval, so Prepare has to declare the same thing for the same state.
base::Result<Engine::Admitted> Engine::Evaluate(const base::Context& ctx, const ToolSpec& spec,
                                                std::shared_ptr<Hand> hand, const Call& call) {
  Admitted a;
  a.call = call;
  a.spec = spec;
  a.hand = hand;
  a.tainted = Taint(call.turn_id, call.server_tainted);
  Env env{a.tainted, WriteDir(), clk_->Now()};
  base::Result<Prepared> prep = base::Fail("hands: no declaration");
  try {
    prep = hand->Prepare(ctx, call, env);
  } catch (...) {
    return base::Fail(Reason("bad_args"));
  }
  if (!prep) {
    std::string why = ReasonOf(prep.error());
    return base::Fail(Reason(why.empty() ? "bad_args" : why));
  }
  a.prep = std::move(*prep);
  const Prepared& p = a.prep;
  if (TooLong(p)) return base::Fail(Reason("bad_args"));
  if (!KindAllowed(spec.name, p.kind)) return base::Fail(Reason("class_mismatch"));
  bool see = spec.cls == "SEE" || spec.cls == "THINK";
  for (const auto& use : p.paths) {
    if (use.write && see) return base::Fail(Reason("class_mismatch"));
    auto r = grants_->Resolve(use.raw, use.write);
    if (!r) {
      std::string why = ReasonOf(r.error());
      return base::Fail(Reason(why.empty() ? "outside_grant" : why));
    }
    if ((spec.cls == "THINK" || p.search_index) && !r->grant.search) {
      return base::Fail(Reason("search_not_granted"));
    }
    // In a tainted turn a WRITE tool may write only inside the current date folder below the
    // grant. The trailing slash keeps a sibling whose name merely begins like that folder from
    // matching. Deletes and paths marked source skip this rule.
    if (use.write && a.tainted && spec.cls == "WRITE" && !spec.del && !use.source) {
      std::string want = WriteDir() + "/";
      if (r->rel.compare(0, want.size(), want) != 0) return base::Fail(Reason("subfolder_required"));
    }
    a.resolved.push_back(std::move(*r));
  }
  // With no path declared the loop above had nothing to refuse, so the missing search grant is
  // caught here.
  if (spec.cls == "THINK" && a.resolved.empty()) return base::Fail(Reason("search_not_granted"));
  if (spec.del) {
    if (p.paths.empty()) return base::Fail(Reason("bad_args"));
    for (const auto& use : p.paths) {
      if (!use.write) return base::Fail(Reason("class_mismatch"));
    }
  }
  for (const auto& t : p.targets) {
    if (DenyTarget(t.bundle_id, t.app, t.window, t.url).first) return base::Fail(Reason("denied_target"));
  }
  if (spec.del) {
    a.need = kHeld;
  } else if (see) {
    // An untainted read asks for nothing, or for a tap when the tool's consent is 1; taint turns
    // either into kBless.
    a.need = a.tainted ? kBless : (spec.consent == 1 ? kTap : kNone);
  } else {
    a.need = kBless;
  }
  // Trashing anything asks for a hold, whatever the tool's class says.
  if (p.trashes > 0) a.need = kHeld;
  // Covers the tool, raw arguments, resolved paths and declaration. It is taken before
  // ClipCardArgs touches the display text, so it does not depend on clipping.
  a.digest = DigestOf(spec.name, call.args, a.resolved, p);
  auto [title, lines] = show_->Describe(spec, p, a.resolved);
  a.title = std::move(title);
  a.lines = std::move(lines);
  CardText keys = show_->Keys(spec, p, a.resolved);
  a.key = std::move(keys.key);
  a.kargs = std::move(keys.args);
  a.items = std::move(keys.items);
  ClipCardArgs(a.kargs, a.items);
  if (a.items.size() > 200) return base::Fail(Reason("bad_args"));
  return a;
}

Card Engine::CardFor(const std::string& id, const Admitted& a, bool phone_approvable) {
  Card c;
  c.kind = "single";
  c.id = id;
  c.tool = a.spec.name;
  c.cls = a.spec.cls;
  c.copy_key = a.key;
  c.args = a.kargs;
  c.items = a.items;
  c.title = a.title;
  c.lines = a.lines;
  c.tainted = a.tainted;
  c.digest = a.digest;
  c.del = a.spec.del || a.prep.trashes > 0;
  c.need = a.need >= kTap && a.need <= kHeld ? NeedString(a.need) : "none";
  c.phone_approvable = phone_approvable && !c.del;
  c.expires_at = clk_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  if (a.tainted) c.reason = std::string(kTaintSentence);
  return c;
}

// Shows the card and blocks until it is answered, expires, or the context ends. Each of these goes
// through ResolvePending, so the card has left pending_ by the time the answer is returned.
Engine::Answer Engine::Await(const base::Context& ctx, const Card& card) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Filed before Show, so an answer that comes straight away finds the card. The timer is armed
    // under mu_, so an expiry on another thread waits for the entry to be in place.
    PendingCard p{card, slot, nullptr};
    std::string id = card.id;
    p.timer = clk_->AfterFunc(CardTTL(card), [this, id] { ResolvePending(id, "expired", 0, ""); });
    pending_[id] = std::move(p);
  }
  if (cfg_.surface) cfg_.surface->Show(card);
  auto reg = ctx.OnCancel([slot] {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->cancelled = true;
    slot->cv.notify_all();
  });
  auto deadline = ctx.Deadline();
  std::unique_lock<std::mutex> l(slot->mu);
  auto ready = [&] { return slot->answer.has_value() || slot->cancelled; };
  if (deadline) {
    if (!slot->cv.wait_until(l, *deadline, ready)) slot->cancelled = true;
  } else {
    slot->cv.wait(l, ready);
  }
  if (slot->answer) return *slot->answer;
  // ResolvePending locks slot->mu, so holding it here would deadlock. If another thread took the
  // card first, the call returns false and that thread's answer is used, even an approval.
  l.unlock();
  ResolvePending(card.id, "cancelled", 0, "");
  l.lock();
  slot->cv.wait(l, [&] { return slot->answer.has_value(); });  // whoever ended the card left its answer
  return *slot->answer;
}

// Ends a waiting card. Erasing the entry under mu_ picks one winner among approval, decline,
// expiry and cancel; a latecomer gets false and changes nothing. The slot is filled after mu_ is
// released, so the two locks are not held together.
bool Engine::ResolvePending(const std::string& card_id, const std::string& kind, int level,
                            const std::string& by) {
  PendingCard p;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pending_.find(card_id);
    if (it == pending_.end()) return false;
    p = std::move(it->second);
    pending_.erase(it);
  }
  if (p.timer) p.timer->Stop();
  {
    std::lock_guard<std::mutex> l(p.slot->mu);
    p.slot->answer = Answer{kind, level, by};
    p.slot->cv.notify_all();
  }
  if (cfg_.surface) cfg_.surface->Drop(card_id, kind);
  return true;
}

// Runs the hand and maps its result to an outcome. The context and paused_ are checked first,
// because a Halt may have come between the approval and this point.
Result Engine::RunAdmitted(const base::Context& ctx, const Admitted& a, const std::string& approval,
                           Facts& facts, bool had_card) {
  std::string card_id = had_card ? a.call.id : "";
  if (ctx.Done()) return Outcome("cancelled", "cancelled");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (paused_) return Outcome("cancelled", "cancelled");
  }
  Row begin;
  begin.ts = clk_->Now();
  begin.kind = "begin";
  begin.call = a.call.id;
  begin.tool = a.spec.name;
  // The begin row goes on record before the hand acts; if it cannot be written, the hand does not
  // run.
  if (!Record(begin)) return Outcome("cancelled", "audit_failed");
  Job job{a.call, a.prep, a.resolved, approval, a.tainted};
  Output out;
  base::Status st;
  try {
    st = a.hand->Run(ctx, job, out);
  } catch (...) {
    return Outcome("failed", "hand_failed");
  }
  facts.objects = out.objects;
  facts.bytes = out.bytes;
  if (!st) {
    Result r;
    // Cancellation is looked at first, so an error caused by the stop is not reported as the
    // hand's failure.
    if (ctx.Done()) {
      r = Outcome("cancelled", "cancelled");
      r.data = out.data;
    } else if (const auto* f = AsHandFailure(st.error())) {
      r = Outcome(f->status, f->reason, card_id);
      r.data = out.data;
      r.approval = approval;
    } else if (const auto* rf = AsRefusal(st.error())) {
      if (rf->reason == "changed") return Outcome("changed", "changed", a.call.id);
      r = Outcome("failed", rf->reason);
    } else {
      r = Outcome("failed", "hand_failed");
      r.data = out.data;
    }
    return r;
  }
  // Marks the whole turn, so a later read in it needs kBless instead of kNone or kTap.
  if (out.tainting) Taint(a.call.turn_id, true);
  Result r = Outcome("ok", "", card_id);
  r.data = std::move(out.data);
  r.approval = approval;
  return r;
}

// A row that cannot be written pauses the hands, so later calls are refused at Gate until Resume.
bool Engine::Record(const Row& row) {
  if (audit_->AppendRow(row)) return true;
  Halt("audit", "audit_failed", true);
  return false;
}

// Gives a call its own cancellable context and lists it, so Halt can reach it. on_busy hears of
// the first flight starting and the last one ending, outside mu_, so a listener may call Busy.
std::pair<base::Context, std::function<void()>> Engine::Flight(const base::Context& ctx) {
  base::Context child = base::Context::WithCancel(ctx);
  uint64_t n;
  size_t count;
  {
    std::lock_guard<std::mutex> l(mu_);
    n = ++next_flight_;
    inflight_.emplace(n, child);
    count = inflight_.size();
  }
  if (count == 1 && cfg_.on_busy) cfg_.on_busy->Changed();
  auto done = [this, n, child] {
    size_t left;
    {
      std::lock_guard<std::mutex> l(mu_);
      inflight_.erase(n);
      left = inflight_.size();
    }
    child.Cancel();
    if (left == 0 && cfg_.on_busy) cfg_.on_busy->Changed();
  };
  return {child, done};
}

std::vector<Card> Engine::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Card> out;
  for (const auto& [id, p] : pending_) out.push_back(p.card);
  return out;
}

bool Engine::Busy() const {
  std::lock_guard<std::mutex> l(mu_);
  return !inflight_.empty();
}

// Waits at most d for whole calls, audit row included, and does not report a timeout. Busy
// differs: it counts flights, which start after the gate and end before the row.
void Engine::Drain(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait_for(l, d, [&] { return handling_ == 0; });
}

base::Status Engine::Close() { return audit_->Close(); }

void Engine::Cancel(const std::string& card_id) { ResolvePending(card_id, "cancelled", 0, ""); }

void Engine::Cancel() { Halt("link", "link_down", false); }

base::Status Engine::Decline(const std::string& card_id) {
  if (!ResolvePending(card_id, "declined", 0, "")) {
    return base::Failf("hands: no card {} is waiting", base::Quote(card_id));
  }
  return {};
}

// Hands out a one-time token for a gesture, bound to one subject: a card id, or "resume" for
// Resume. It lasts 15 seconds.
base::Result<std::string> Engine::IssueWitness(const std::string& subject, const std::string& kind,
                                               int64_t held_ms) {
  if (subject.empty()) return base::Fail(Refuse("gesture_required", "a witness names its card"));
  if (kind != "tap" && kind != "hold" && kind != "shortcut") {
    return base::Fail(Refuse("gesture_required", "unknown gesture"));
  }
  std::string token = base::RandomHex(16);
  base::Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = witnesses_.begin(); it != witnesses_.end();) {
    it = it->second.expires < now ? witnesses_.erase(it) : std::next(it);
  }
  if (witnesses_.size() >= kMaxWitnesses) {
    return base::Fail(Refuse("gesture_required", "too many open gestures"));
  }
  witnesses_[token] = Witness{subject, kind, held_ms, now + std::chrono::seconds(15)};
  return token;
}

bool Engine::TakeWitness(const std::string& token, const std::string& subject, Witness* out) {
  base::Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  auto it = witnesses_.find(token);
  if (it == witnesses_.end()) return false;
  Witness w = it->second;
  // Erased before it is judged, so a wrong subject or a late use spends the token too.
  witnesses_.erase(it);
  if (w.subject != subject || now > w.expires) return false;
  if (out) *out = w;
  return true;
}

bool Engine::Take(const std::string& token, const std::string& subject, bool needs_hold) {
  Witness w;
  if (!TakeWitness(token, subject, &w)) return false;
  // A hold counts from 800 ms: 799 fails when a hold is needed, and the token is spent either way.
  return !needs_hold || (w.kind == "hold" && w.held_ms >= 800);
}

// Turns the approver's gesture into a level, compares it with the card's need, then compares
// digests. It works on a copy taken under mu_, so the final ResolvePending decides whether the
// card is still waiting.
base::Status Engine::Approve(const std::string& card_id, const std::string& digest,
                             const std::string& approver, const std::string& token) {
  Card card;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pending_.find(card_id);
    if (it == pending_.end()) return base::Fail(Refuse("expired", "that card is no longer waiting"));
    card = it->second.card;
  }
  int level = 0;
  std::string by;
  if (approver == "phone") {
    if (!card.phone_approvable || card.del || card.need == "held") {
      return base::Fail(Refuse("phone_cannot_approve", "this one is approved at the laptop"));
    }
    level = kBless;
    by = "phone";
  } else if (approver == "laptop") {
    Witness w;
    // The witness is spent before need and digest are checked, so a failed approval takes a fresh
    // gesture.
    if (!TakeWitness(token, card_id, &w)) {
      return base::Fail(Refuse("gesture_required", "approve with your own hold or shortcut"));
    }
    if (w.kind == "hold" && w.held_ms >= 800) {
      level = kHeld;
      by = "held";
    } else if (w.kind == "shortcut") {
      level = kBless;
      by = "bless";
    } else {
      // A hold that was too short lands here as well: 500 ms counts as a tap.
      level = kTap;
      by = "tap";
    }
  } else if (approver == "notify_action") {
    return base::Fail(Refuse("not_a_bless", "a notification only opens the panel"));
  } else {
    return base::Fail(Refuse("gesture_required", "unknown approver"));
  }
  int need = NeedFromString(card.need);
  if (need == kHeld && level != kHeld) {
    return base::Fail(Refuse("hold_required", "a delete needs your hold at the laptop"));
  }
  if (level < need) return base::Fail(Refuse("gesture_required", "that gesture is not enough for this card"));
  if (digest != card.digest) return base::Fail(Refuse("changed", "the card you saw is not the card waiting"));
  if (!ResolvePending(card_id, "approved", level, by)) {
    return base::Fail(Refuse("expired", "that card is no longer waiting"));
  }
  return {};
}

Row Engine::ControlRow(const std::string& tool, const std::string& outcome) const {
  Row r;
  r.ts = clk_->Now();
  r.kind = "control";
  r.tool = tool;
  r.outcome = outcome;
  return r;
}

base::Status Engine::Resume(const std::string& token) {
  if (!TakeWitness(token, "resume", nullptr)) {
    return base::Fail(Refuse("gesture_required", "hands resume at the laptop, with your own gesture"));
  }
  bool was;
  {
    std::lock_guard<std::mutex> l(mu_);
    was = paused_;
    paused_ = false;
  }
  if (was) (void)audit_->AppendRow(ControlRow("resume", "resumed"));
  return {};
}

void Engine::Pause(const std::string& source, const std::string& reason) { Halt(source, reason, true); }

bool Engine::Paused() const {
  std::lock_guard<std::mutex> l(mu_);
  return paused_;
}

// Stops what is running or waiting. Setting paused_ and copying the flights happen under one lock,
// and RunAdmitted reads paused_ under it too, so an approved call either sees the pause or is
// among the flights cancelled. The stops run without mu_, because ResolvePending and a killer's
// remover take it.
void Engine::Halt(const std::string& source, const std::string& reason, bool pause) {
  bool was;
  std::vector<base::Context> flights;
  std::vector<std::string> cards;
  std::vector<Killer> killers;
  std::map<std::string, std::shared_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    was = paused_;
    if (pause) paused_ = true;
    for (const auto& [n, c] : inflight_) flights.push_back(c);
    for (const auto& [id, p] : pending_) cards.push_back(id);
    killers = killers_;
    tasks.swap(tasks_);
  }
  for (auto& [id, t] : tasks) t->MarkEnded();
  for (const auto& id : cards) ResolvePending(id, "cancelled", 0, "");
  for (auto& c : flights) c.Cancel();
  for (auto& k : killers) k.f();
  if (pause && !was) {
    Row r = ControlRow("pause", "paused");
    r.reason = reason.empty() ? source : reason;
    (void)audit_->AppendRow(r);
  }
}

// Adds f to what Halt runs and returns its remover. Removal goes by id, so equal names do not
// clash and a second removal does nothing. A Halt that has already copied the list still runs f,
// so what f uses has to outlive that.
std::function<void()> Engine::RegisterKiller(const std::string& name, std::function<void()> f) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = ++next_killer_;
    killers_.push_back(Killer{id, name, std::move(f)});
  }
  return [this, id] {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = killers_.begin(); it != killers_.end(); ++it) {
      if (it->id == id) {
        killers_.erase(it);
        return;
      }
    }
  };
}

void Engine::FileTask(const std::string& id, std::shared_ptr<Task> task) {
  std::lock_guard<std::mutex> l(mu_);
  tasks_[id] = std::move(task);
}

// Whoever takes the task out of tasks_ marks it ended, here or in Halt; an unknown id does
// nothing.
void Engine::EndTask(const std::string& id) {
  std::shared_ptr<Task> t;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    t = it->second;
    tasks_.erase(it);
  }
  t->MarkEnded();
}

}  // namespace quiv::hands
