// Browser tasks: a plan the user approves once, then steps held against it. The plan card and each
// checkpoint card are ordinary cards of the engine, waited for under a flight so the kill switch
// ends them.
#include <set>

#include "internal/base/digest.h"
#include "internal/base/text.h"
#include "internal/hands/engine.h"

namespace quiv::hands {

namespace {

// Counted in code points by base::RuneCount, not in bytes: 2000 two-byte letters, 4000 bytes,
// still pass.
constexpr size_t kMaxGoal = 2000;
constexpr size_t kMaxHosts = 40;
constexpr size_t kMaxDetail = 2000;
// What the local API's card carries of a plan; the card's items carry the whole of it.
constexpr size_t kCardGoal = 300;
// Only the short task summary stops at 20 sites. The card's lines and items still list each host,
// so a plan of 40 sites is shown whole there.
constexpr size_t kCardSites = 20;

// Names under which separate owners hold their own subdomains. NormHost refuses them as plan
// sites, because a site covers its subdomains and one such entry would take in unrelated people's
// sites. The std::less<> comparator lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>>& SharedSuffixes() {
  static const std::set<std::string, std::less<>> s = {
      "co.uk",           "org.uk",        "ac.uk",       "gov.uk",       "me.uk",          "com.au",
      "net.au",          "org.au",        "co.in",       "net.in",       "org.in",         "co.jp",
      "ne.jp",           "or.jp",         "com.br",      "com.cn",       "com.mx",         "co.nz",
      "co.za",           "co.kr",         "com.sg",      "com.hk",       "com.tr",         "com.ar",
      "co.id",           "github.io",     "netlify.app", "vercel.app",   "pages.dev",      "web.app",
      "firebaseapp.com", "herokuapp.com", "appspot.com", "blogspot.com", "cloudfront.net", "s3.amazonaws.com",
  };
  return s;
}

struct StepKind {
  std::string_view kind, title;
  int need;  // kNone: the plan covers it
};

// The closed list of step kinds; a word not in it is refused as bad_args. StepInner only compares
// need with kNone and picks the held form from the word "delete", so another held kind needs a
// change there as well as a row here.
constexpr StepKind kStepKinds[] = {
    {"read", "", kNone},
    {"type", "", kNone},
    {"click", "", kNone},
    {"scroll", "", kNone},
    {"select", "", kNone},
    {"navigate", "", kNone},
    {"pay", "Pay", kBless},
    {"send", "Send", kBless},
    {"order", "Place an order", kBless},
    {"submit", "Submit a form", kBless},
    {"download", "Download a file", kBless},
    {"delete", "Delete", kHeld},
};

const StepKind* FindKind(std::string_view kind) {
  for (const auto& k : kStepKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Returns a view into the caller's text, so that text must outlive the result. Only the six ASCII
// space characters are cut.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A card carries the id of the call that raised it, so callers that name the card pass the same id
// twice.
Result CallOutcome(const std::string& call_id, std::string status, std::string reason,
                   std::string card_id = "") {
  Result r;
  r.call_id = call_id;
  r.status = std::move(status);
  r.reason = std::move(reason);
  r.card_id = std::move(card_id);
  return r;
}

// Steps by whole code points, so the cut never falls inside a multi-byte character: with n = 1, a
// two-byte letter followed by "a" gives both bytes of that letter. Text shorter than n comes back
// unchanged.
std::string ClipRunes(const std::string& s, size_t n) {
  size_t i = 0, count = 0, len = 1;
  while (i < s.size() && count < n) {
    base::DecodeRune(s, i, len);
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Exact match in lower case: "co.uk" is shared, "shop.co.uk" is not.
bool IsSharedSuffix(std::string_view host) { return SharedSuffixes().count(host) > 0; }

// Returns the host trimmed and in lower case with true, or an empty string with false. Plan hosts
// are stored in this form and step hosts are put through it again in Task::Allows, so both sides
// compare alike.
std::pair<std::string, bool> NormHost(std::string_view raw) {
  std::string h(TrimSpace(raw));
  for (auto& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // At most 253 characters: 249 letters plus ".com" pass, 250 plus ".com" make 254 and do not.
  if (h.empty() || h.size() >= 254) return {"", false};
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Also refuses a leading or trailing dot, so the dot searches below do not have to deal with an
  // empty first or last label.
  if (!alnum(h.front()) || !alnum(h.back())) return {"", false};
  for (char c : h) {
    if (!alnum(c) && c != '.' && c != '-') return {"", false};
  }
  if (h.find("..") != std::string::npos) return {"", false};
  size_t dot = h.rfind('.');
  if (dot == std::string::npos) return {"", false};
  std::string_view last = std::string_view(h).substr(dot + 1);
  if (last.size() < 2) return {"", false};
  for (char c : last) {
    if (c < 'a' || c > 'z') return {"", false};
  }
  // Endings used on private networks or reserved for them. A bare "localhost" has already failed
  // for want of a dot; this catches names such as "printer.local".
  static const std::set<std::string, std::less<>> kPrivate = {"lan",     "corp",     "home",     "local",
                                                              "invalid", "internal", "intranet", "localhost"};
  if (kPrivate.count(last)) return {"", false};
  if (IsSharedSuffix(h)) return {"", false};
  return {h, true};
}

// The task is marked before the engine is told, so a step that is waiting on a card finds Ended()
// true when it wakes.
void Task::End() {
  MarkEnded();
  if (e_) e_->EndTask(id_);
}

// Ties a call to the approved plan: the same turn, the app origin and this device as target. The
// laptop may go on with a plan the phone asked for, but of the phones only the one that asked may.
bool Task::Accepts(const Call& call) const {
  if (!e_ || call.turn_id.empty() || call.turn_id != turn_) return false;
  if (call.turn_origin != origin_ || call.turn_origin != "app_ws") return false;
  std::string dev = e_->DeviceID();
  if (dev.empty() || call.target_device != dev) return false;
  return call.origin_device == dev || (phone_asked_ && call.origin_device == origin_dev_);
}

// Looser than Accepts on the turn and stricter on the device: a call from another turn may end the
// task, yet it must come from this laptop, even when a phone asked for the plan.
bool Task::AcceptsEnd(const Call& call) const {
  if (!e_) return false;
  std::string dev = e_->DeviceID();
  return !dev.empty() && call.turn_origin == "app_ws" && call.target_device == dev &&
         call.origin_device == dev;
}

bool Task::Allows(const std::string& host) const {
  auto [h, ok] = NormHost(host);
  if (!ok) return false;
  for (const auto& a : hosts_) {
    if (HostCovers(h, a)) return true;
  }
  return false;
}

bool HostCovers(std::string_view host, std::string_view site) {
  if (host == site) return true;
  return host.size() > site.size() && host.substr(host.size() - site.size()) == site &&
         host[host.size() - site.size() - 1] == '.';
}

// Answers whether the call was both made at and aimed at this device over a secure link while not
// paused. A missing link counts as insecure, and the call id is not remembered as used.
bool Engine::AttendedHere(const Call& call) {
  if (call.id.empty() || call.turn_id.empty()) return false;
  if (!cfg_.link || !cfg_.link->Secure()) return false;
  if (Paused()) return false;
  std::string dev = DeviceID();
  return !dev.empty() && call.target_device == dev && call.origin_device == dev &&
         call.turn_origin == "app_ws";
}

// Wraps the inner method so that each way out, refusals included, leaves one audit row. The task
// pointer stays null unless the plan was approved and registered.
std::pair<std::shared_ptr<Task>, Result> Engine::StartBrowserTask(const base::Context& ctx, const Call& call,
                                                                  const std::string& goal,
                                                                  const std::vector<std::string>& hosts) {
  std::shared_ptr<Task> task;
  Result res = StartBrowserTaskInner(ctx, call, goal, hosts, task);
  res.call_id = call.id;
  Row row;
  row.ts = clk_->Now();
  row.kind = "task";
  row.call = call.id;
  row.tool = "laptop_browser_task";
  row.cls = "ACT";
  row.tainted = true;
  row.origin = call.turn_origin;
  row.outcome = res.status;
  row.reason = res.reason;
  row.approval = res.approval;
  // Counts the hosts as given, before they are checked, so a plan refused for 41 hosts is logged
  // with 41.
  row.objects = static_cast<int64_t>(hosts.size());
  Record(row);
  return {task, res};
}

// Refusals come in a fixed order that the tests hold: tool, gate, host spelling, empty list, then
// goal and sizes. Nothing is tainted and no card is raised until they have passed; out is set only
// on success.
Result Engine::StartBrowserTaskInner(const base::Context& ctx, const Call& call, const std::string& goal,
                                     const std::vector<std::string>& hosts, std::shared_ptr<Task>& out) {
  auto spec = Lookup(call.tool);
  if (!spec || !spec->plan) return CallOutcome(call.id, "refused", "unknown_tool");
  auto [phone, why] = Gate(spec, call);
  if (!why.empty()) return CallOutcome(call.id, "refused", why);
  // Duplicates are kept and count towards kMaxHosts. One bad host refuses the whole plan instead
  // of being dropped, so the user never approves a list that differs from the one asked for.
  std::vector<std::string> norm;
  for (const auto& h : hosts) {
    auto [n, ok] = NormHost(h);
    if (!ok) return CallOutcome(call.id, "refused", "bad_args");
    norm.push_back(std::move(n));
  }
  if (norm.empty()) return CallOutcome(call.id, "refused", "empty_allowlist");
  if (TrimSpace(goal).empty() || base::RuneCount(goal) > kMaxGoal || norm.size() > kMaxHosts) {
    return CallOutcome(call.id, "refused", "bad_args");
  }
  // Done before the card goes up, so the turn is tainted even if the plan is then declined or
  // expires.
  Taint(call.turn_id, true);
  auto [fctx, done] = Flight(ctx);
  // Runs done on each return below, so the flight is closed whichever way the wait ends.
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } guard{done};

  Card c;
  c.id = call.id;
  c.kind = "task";
  c.copy_key = std::string(kCopyPrefix) + "browser_task";
  std::string shown_goal = Sanitize(goal);
  std::vector<std::string> sites(norm.begin(), norm.begin() + std::min(norm.size(), kCardSites));
  c.task = CardTaskInfo{ClipRunes(shown_goal, kCardGoal), sites};
  c.phone_asked = phone;
  // Only a plan asked for from the phone can be approved there.
  c.phone_approvable = phone;
  c.tool = spec->name;
  c.cls = "ACT";
  c.need = "bless";
  c.title = "Browse for you";
  c.lines = TextLines("Goal: ", goal);
  c.lines.push_back("Sites (each covers its subdomains too), one per line:");
  for (const auto& h : norm) c.lines.push_back("\xE2\x80\xA2 " + h);
  c.lines.push_back("Paying, ordering, sending, submitting and downloading each stop and ask again.");
  c.lines.push_back("Deleting waits for your hold at the laptop.");
  // Built from the finished lines, so items and lines say the same. TextLines has already replaced
  // line breaks inside the goal, so splitting on "\n" can not break one entry into two.
  c.items = TextItems(Join(c.lines, "\n"));
  c.reason = std::string(kTaintSentence);
  c.tainted = true;
  c.plan = true;
  // The digest covers the id, the raw goal and the whole host list, not the clipped summary. NUL
  // ends each of the first two parts, and a normalised host can not hold a comma, so the joined
  // list reads one way only.
  std::string plan;
  plan.append(call.id).push_back('\0');
  plan.append(goal).push_back('\0');
  plan.append(Join(norm, ","));
  c.digest = base::Sha256Hex(plan);
  c.expires_at = clk_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(CardTTL(c));

  // Blocks until the card is answered or runs out. Each answer that is not a yes must be named
  // below, since whatever is left goes on to create the task.
  Answer ans = Await(fctx, c);
  if (ans.kind == "declined") return CallOutcome(call.id, "declined", "declined", call.id);
  if (ans.kind == "cancelled") return CallOutcome(call.id, "cancelled", "cancelled", call.id);
  if (ans.kind == "expired") return CallOutcome(call.id, "unconfirmed", "expired", call.id);

  auto t = std::make_shared<Task>();
  t->e_ = this;
  t->id_ = call.id;
  t->turn_ = call.turn_id;
  t->origin_ = call.turn_origin;
  t->origin_dev_ = call.origin_device;
  t->goal_ = goal;
  t->hosts_ = std::move(norm);
  t->phone_asked_ = phone;
  {
    // The pause check and the insert share one lock, so a task can not be registered after paused_
    // was set in between. The approval may have taken long enough for that to happen.
    std::lock_guard<std::mutex> l(mu_);
    if (paused_) return CallOutcome(call.id, "refused", "paused");
    tasks_[t->id_] = t;
  }
  Result r = CallOutcome(call.id, "ok", "", call.id);
  r.data = call.id;
  r.approval = ans.by;
  out = std::move(t);
  return r;
}

// Runs one step and writes one audit row for it, whatever the outcome. Without an engine it
// returns before that, as there is no log to write to. The row is stamped with the start, and its
// duration includes the time a checkpoint card waited.
Result Task::Step(const base::Context& ctx, const std::string& call_id, const std::string& kind,
                  const std::string& host, const std::string& detail, const StepRun& run) {
  if (!e_) return CallOutcome(call_id, "refused", "paused");
  base::Time start = e_->clk_->Now();
  // Filled by StepInner with who or what allowed the step; it stays empty when the step ends
  // before approval.
  std::string word;
  Result res = StepInner(ctx, call_id, kind, host, detail, run, word);
  res.call_id = call_id;
  Row row;
  row.ts = start;
  row.kind = "task_step";
  row.call = call_id;
  row.tool = "laptop_browser_task";
  row.cls = "ACT";
  row.tainted = true;
  row.del = kind == "delete";
  row.origin = origin_;
  row.outcome = res.status;
  row.reason = res.reason;
  row.approval = word;
  row.ms = AuditMillis(e_->clk_->Now() - start);
  e_->Record(row);
  return res;
}

Result Task::StepInner(const base::Context& ctx, const std::string& call_id, const std::string& kind,
                       const std::string& host, const std::string& detail, const StepRun& run,
                       std::string& word) {
  Engine& e = *e_;
  const StepKind* sk = FindKind(kind);
  // Tested before the id is remembered, so a malformed step can be sent again under the same id.
  if (call_id.empty() || !run || !sk || base::RuneCount(detail) > kMaxDetail) {
    return CallOutcome(call_id, "refused", "bad_args");
  }
  bool paused;
  {
    // The look-up and the insert happen under one lock, so of two steps arriving together with one
    // id only the first goes on. The id is spent from here, even if a later check refuses the
    // step. seen_order_ tells which id to drop once the window is full, so the two must change
    // together.
    std::lock_guard<std::mutex> l(e.mu_);
    paused = e.paused_;
    if (e.seen_.count(call_id)) return CallOutcome(call_id, "refused", "replayed");
    e.seen_.insert(call_id);
    e.seen_order_.push_back(call_id);
    if (e.seen_order_.size() > kReplayWindow) {
      e.seen_.erase(e.seen_order_.front());
      e.seen_order_.pop_front();
    }
  }
  if (!e.cfg_.link || !e.cfg_.link->Secure()) return CallOutcome(call_id, "refused", "insecure_link");
  if (Ended() || paused) return CallOutcome(call_id, "refused", "paused");
  // Comes before any card: a host outside the plan can not be added by approving a checkpoint.
  if (!Allows(host)) return CallOutcome(call_id, "refused", "outside_plan");
  auto [fctx, done] = e.Flight(ctx);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } guard{done};

  if (sk->need != kNone) {
    bool del = sk->kind == "delete";
    Card c;
    c.id = call_id;
    c.kind = "checkpoint";
    c.copy_key = std::string(kCopyPrefix) + "step_" + kind;
    c.args["host"] = Sanitize(host);
    if (!detail.empty()) c.items = TextItems(detail);
    c.phone_asked = phone_asked_;
    // A delete is never approvable from the phone, even if the phone asked for the plan.
    c.phone_approvable = phone_asked_ && !del;
    c.tool = "laptop_browser_task";
    c.cls = "ACT";
    c.del = del;
    c.need = del ? "held" : "bless";
    c.title = std::string(sk->title);
    // host is the caller's own spelling, which Allows accepts with spaces or line breaks around
    // it, so it is sanitised before it is shown.
    c.lines.push_back(fmt::format("{} on {}.", c.title, Sanitize(host)));
    if (!detail.empty()) {
      for (auto& l : TextLines("", detail)) c.lines.push_back(std::move(l));
    }
    c.reason = std::string(kTaintSentence);
    c.tainted = true;
    // Binds the approval to this task, step, kind, host and detail. The NUL after each part keeps
    // neighbours from running together; detail comes last and needs none.
    std::string d;
    for (const std::string* part : std::initializer_list<const std::string*>{&id_, &call_id, &kind, &host})
      d.append(*part).push_back('\0');
    d.append(detail);
    c.digest = base::Sha256Hex(d);
    c.expires_at =
        e.clk_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(e.CardTTL(c));
    Engine::Answer ans = e.Await(fctx, c);
    // Must stay ahead of the general expired case below, which would otherwise report a plain
    // expiry and hide that the laptop was needed.
    if (ans.kind == "expired" && del && phone_asked_) {
      return CallOutcome(call_id, "refused", "delete_needs_laptop", call_id);
    }
    if (ans.kind == "declined") return CallOutcome(call_id, "declined", "declined", call_id);
    if (ans.kind == "cancelled") return CallOutcome(call_id, "cancelled", "cancelled", call_id);
    if (ans.kind == "expired") return CallOutcome(call_id, "unconfirmed", "expired", call_id);
    word = ans.by;
    // The task may have been ended while the card was up, so the earlier check no longer holds.
    if (Ended()) return CallOutcome(call_id, "refused", "paused");
  } else {
    word = "plan";
  }
  {
    // Read again because the first value was taken before a card that may have waited a long time.
    std::lock_guard<std::mutex> l(e.mu_);
    paused = e.paused_;
  }
  if (fctx.Done() || paused) return CallOutcome(call_id, "cancelled", "cancelled", call_id);
  // The begin row goes in before the step acts. If it can not be written the engine is halted and
  // run is not called, so no step acts without a trace in the log.
  Row begin;
  begin.ts = e.clk_->Now();
  begin.kind = "begin";
  begin.call = call_id;
  begin.tool = "laptop_browser_task";
  if (!e.audit_->AppendRow(begin)) {
    e.Halt("audit", "audit_failed", true);
    return CallOutcome(call_id, "cancelled", "audit_failed", call_id);
  }
  Output out;
  base::Status st;
  // run is the caller's code; catching here lets Step still write its closing row.
  try {
    st = run(fctx, out);
  } catch (...) {
    return CallOutcome(call_id, "failed", "hand_failed");
  }
  if (!st) {
    // An error after the flight was cancelled is reported as the cancellation. A run that finishes
    // with success stays "ok" even if the flight was cancelled meanwhile.
    if (fctx.Done()) return CallOutcome(call_id, "cancelled", "cancelled");
    return CallOutcome(call_id, "failed", "hand_failed");
  }
  Result r = CallOutcome(call_id, "ok", "");
  r.data = std::move(out.data);
  r.approval = word;
  return r;
}

}  // namespace quiv::hands
