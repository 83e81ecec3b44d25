// The tap's frame: the status rows and their coalescing, the gates and the daily budgets.
#include "internal/consent/tap.h"

#include <time.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "internal/consent/consent.h"

namespace quiv::consent {
namespace {

// Turns session records into status rows and decides whether a read of a session may go ahead. A
// manager event passes two change checks under mu_, then EmitL0, which either calls on_l0 at once
// or parks the row under l0mu_ until a timer runs FlushL0. Rows that enter a needs-you state are
// queued in order, while other rows keep only the latest per session. Need, DialogOpen and Spend
// are the gates, and each reports a refusal through Refuse, which also audits it.
constexpr std::array<std::string_view, 20> kKnownTools = {
    "Bash",      "BashOutput",   "KillShell",       "Read",         "Write",
    "Edit",      "MultiEdit",    "NotebookEdit",    "Glob",         "Grep",
    "LS",        "WebFetch",     "WebSearch",       "Task",         "Agent",
    "TodoWrite", "ExitPlanMode", "AskUserQuestion", "SlashCommand", "Skill"};

// Code points that draw nothing, yet are neither controls nor white space, so L0Name has to name
// them one by one.
bool Filler(char32_t c) {
  return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || c == 0x3164 ||
         c == 0xFFA0;
}
// Includes tab, newline and 0x85, which is why L0Name tests for white space first: the other way
// round, "a\tb" would become "ab" instead of "a b".
bool Control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void PutUTF8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool NeedsState(const std::string& s) { return s == "needs_you" || s == "needs_you_alarm"; }

}  // namespace

// An exact, case-sensitive match: "bash" is not known and is reported as "other".
bool KnownTool(std::string_view tool) {
  return std::find(kKnownTools.begin(), kKnownTools.end(), tool) != kKnownTools.end();
}
std::string ToolWord(std::string_view tool) {
  // Empty stays empty, so a row can tell "no tool" from "a tool not on the list".
  if (tool.empty()) return "";
  return KnownTool(tool) ? std::string(tool) : "other";
}

// Unknown words and "off" rank 0, below "L0", so they fail a gate that asks for strength 1 or
// more.
int WatchStrength(std::string_view level) {
  if (level == "L0") return 1;
  if (level == "L1") return 2;
  if (level == "L2") return 3;
  return 0;
}

// Counts code points, not bytes. White space is only remembered in pending and written when a
// visible character follows, so leading and trailing runs vanish and inner runs shrink to one
// space.
std::string L0Name(std::string_view name) {
  std::string out;
  size_t chars = 0;
  bool pending = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0 && chars < 40) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // invalid bytes are dropped one at a time
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    const auto cp = static_cast<char32_t>(c);
    const auto cat = utf8proc_category(c);
    const bool space = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' ||
                       cp == 0x85 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
                       cat == UTF8PROC_CATEGORY_ZP;
    if (space) {
      if (!out.empty()) pending = true;
      continue;
    }
    if (Control(cp) || IsInvisibleFormat(cp) || Filler(cp)) continue;
    if (pending) {
      // The space and the character after it need two places. With 39 already written only one is
      // left, so the name ends here rather than on a space.
      if (chars >= 39) break;
      out.push_back(' ');
      ++chars;
      pending = false;
    }
    PutUTF8(out, cp);
    ++chars;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

base::Result<std::shared_ptr<Tap>> Tap::New(TapConfig cfg) {
  if (!cfg.sessions || !cfg.clock) return base::Fail("consent: the tap needs Sessions and Clock");
  // A budget below 1 falls back to the default, so zero does not mean "no reads".
  if (cfg.per_session_daily < 1) cfg.per_session_daily = 40;
  if (cfg.per_atom_daily < 1) cfg.per_atom_daily = 200;
  return std::shared_ptr<Tap>(new Tap(std::move(cfg)));
}

Tap::Tap(TapConfig cfg) : cfg_(std::move(cfg)) {
  // The dialog gate is a capability of the machine: one without it never blocks a read.
  dialogs_ = dynamic_cast<workbench::ConsentPrompts*>(cfg_.machine.get());
}

Tap::~Tap() { Stop(); }

// The timer is taken out under the lock but stopped after it, because its callback may be waiting
// for l0mu_ in FlushL0. Setting stopped_ keeps a later EmitL0 from arming a new one.
void Tap::Stop() {
  std::shared_ptr<clock::Timer> t;
  {
    std::lock_guard l(l0mu_);
    stopped_ = true;
    t = std::move(l0timer_);
    l0pend_.clear();
    l0q_.clear();
  }
  if (t) t->Stop();
}

L0Event Tap::L0Of(const workbench::Record& r) {
  L0Event ev;
  ev.state = r.state;
  if (r.state == "needs_you" && r.needs == "alarm") ev.state = "needs_you_alarm";
  if (r.state == workbench::kStateRunning) ev.state = "working";
  // Tests the record's own state, not the word mapped into ev.state above.
  if (r.kind == "claude" && (r.state == "working" || r.state == "needs_you") && cfg_.machine)
    ev.tool_name = ToolWord(cfg_.machine->CurrentTool(r.sid));
  base::Time since = r.since == base::Time{} ? cfg_.clock->Now() : r.since;
  ev.since = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(since));
  if (r.seat && r.kind == "claude") ev.name = L0Name(r.name);
  ev.sid_hash = SIDHash(r.sid);
  return ev;
}

std::vector<L0Event> Tap::L0() {
  std::vector<L0Event> out;
  for (const auto& r : cfg_.sessions->List()) out.push_back(L0Of(r));
  // Ordered by hash, so the rows do not depend on the order of List.
  std::sort(out.begin(), out.end(),
            [](const L0Event& a, const L0Event& b) { return a.sid_hash < b.sid_hash; });
  return out;
}

// Leaves l0st_ alone: the session's next event is reported again, but a prompt already announced
// does not count as a new entry.
void Tap::Wipe(const std::string& sid) {
  std::lock_guard l(mu_);
  marks_.erase(sid);
  seen_.erase(sid);
}

std::pair<std::string, bool> Tap::Resolve(const std::string& hash) {
  if (hash.empty()) return {"", false};
  for (const auto& r : cfg_.sessions->List())
    if (SIDHash(r.sid) == hash) return {r.sid, true};
  return {"", false};
}

void Tap::OnManagerEvent(const std::string& sid, const std::string& kind, const std::string&) {
  if (sid.empty()) return;
  if (kind == "removed") {
    Wipe(sid);
    // Locked only after Wipe has returned, since Wipe takes the same non-recursive mutex.
    std::lock_guard l(mu_);
    l0st_.erase(sid);
    return;
  }
  auto rec = cfg_.sessions->Get(sid);
  if (!rec) return;
  if (kind == "renamed") {
    if (rec->seat && rec->kind == "claude" && !rec->Finished()) EmitL0(L0Of(*rec));
    return;
  }
  // Drops events that change none of these three fields, so a repeated notice sends no row.
  const std::string key = rec->state + "/" + rec->needs + "/" + rec->pending_id;
  {
    std::lock_guard l(mu_);
    auto& seen = seen_[sid];
    if (seen == key) return;
    seen = key;
  }
  L0Event ev = L0Of(*rec);
  std::string l0key = ev.state;
  // The pending id makes each prompt its own entry: "needs_you|p1" followed by "needs_you|p2"
  // gives two, though the state word is the same. A change in needs alone that leaves this key
  // equal still sends a row, but not as an entry.
  if (NeedsState(ev.state)) l0key += "|" + rec->pending_id;
  bool entry = false;
  {
    std::lock_guard l(mu_);
    auto& last = l0st_[sid];
    if (last != l0key) {
      last = l0key;
      entry = NeedsState(ev.state);
    }
  }
  if (entry) {
    ev.entry = true;
    if (cfg_.away) {
      auto [away, known] = cfg_.away(sid);
      // Left unset when unknown, so the receiver can tell that from "not away".
      if (known) ev.away = away;
    }
  }
  EmitL0(std::move(ev));
  if (auto total = cfg_.sessions->ScrollbackTotal(sid)) {
    std::lock_guard l(mu_);
    marks_[sid] = *total;
  }
}

void Tap::EmitL0(L0Event ev) {
  if (!cfg_.on_l0) return;
  // Without a coalescing window the row goes out on the caller's thread, with no queue or timer.
  if (cfg_.l0_coalesce <= std::chrono::nanoseconds::zero()) {
    cfg_.on_l0(ev);
    return;
  }
  bool arm = false, dropped = false;
  {
    std::lock_guard l(l0mu_);
    if (stopped_) return;
    if (ev.entry) {
      // A flush sends the queue before the pending map, so this session's older row must move into
      // the queue first, or it would arrive after the entry and overwrite it.
      if (auto it = l0pend_.find(ev.sid_hash); it != l0pend_.end()) {
        l0q_.push_back(std::move(it->second));
        l0pend_.erase(it);
      }
      l0q_.push_back(std::move(ev));
      while (l0q_.size() > kL0QueueMax) {
        l0q_.pop_front();
        dropped = true;
      }
    } else {
      l0pend_[ev.sid_hash] = std::move(ev);
    }
    // Only the first row of a window arms the timer. Later rows do not extend it, so a busy
    // session cannot postpone the flush.
    if (!l0timer_) arm = true;
    if (arm) {
      // A weak pointer, so a waiting timer does not keep the Tap alive. AfterFunc must not run the
      // callback inline, as FlushL0 locks l0mu_, which is held here.
      std::weak_ptr<Tap> weak = weak_from_this();
      auto exec = cfg_.executor;
      l0timer_ = cfg_.clock->AfterFunc(cfg_.l0_coalesce, [weak, exec] {
        auto run = [weak] {
          if (auto t = weak.lock()) t->FlushL0();
        };
        if (exec) {
          exec->Post(run);
        } else {
          run();
        }
      });
    }
  }
  if (dropped && cfg_.log) cfg_.log("the Companion's status queue is full: the oldest entry was dropped");
}

// Swaps both containers out, so on_l0 runs unlocked and may cause new rows. Clearing l0timer_ lets
// the next row open a new window.
void Tap::FlushL0() {
  std::deque<L0Event> q;
  std::map<std::string, L0Event> pend;
  {
    std::lock_guard l(l0mu_);
    q.swap(l0q_);
    pend.swap(l0pend_);
    l0timer_.reset();
  }
  for (const auto& e : q) cfg_.on_l0(e);
  for (const auto& [hash, e] : pend) cfg_.on_l0(e);  // the map is sorted by hash
}

TapError Tap::Refuse(const std::string& sid, const std::string& tool, const std::string& reason,
                     const std::string& msg) {
  if (cfg_.audit) cfg_.audit(sid, tool, 0, "refused", reason);
  return TapError{reason, msg};
}

void Tap::Ok(const std::string& sid, const std::string& tool, int64_t bytes) {
  if (cfg_.audit) cfg_.audit(sid, tool, bytes, "ok", "");
}

TapResult<workbench::Record> Tap::Need(const std::string& sid, const std::string& tool, int strength) {
  auto rec = cfg_.sessions->Get(sid);
  if (!rec) return tl::unexpected(Refuse(sid, tool, "unknown_session", "no such session"));
  // With no watch lookup every session counts as "off".
  std::string level = cfg_.watch ? cfg_.watch(sid).first : "off";
  if (WatchStrength(level) < strength)
    return tl::unexpected(
        Refuse(sid, tool, "watch_required", "this needs a watch you granted at the laptop"));
  return *rec;
}

std::optional<TapError> Tap::DialogOpen(const std::string& sid, const std::string& tool) {
  if (dialogs_ && dialogs_->DialogShowing(sid))
    return Refuse(sid, tool, "prompt_pending",
                  "a dialog is open on this session: the person answers it, and it is not read here");
  return std::nullopt;
}

// The date in local time, so budgets roll over at local midnight.
std::string Tap::Today() {
  const std::time_t t = std::chrono::system_clock::to_time_t(cfg_.clock->Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];  // room for any int the fields can hold, so the date is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Checking and counting happen under one lock, so two reads cannot both take the last place. With
// the defaults, five sessions at 40 reads each reach the total of 200, and a sixth is refused its
// first. A refused read is not counted.
std::optional<TapError> Tap::Spend(const std::string& sid, const std::string& tool) {
  const std::string today = Today();
  {
    std::lock_guard l(mu_);
    if (today != day_) {
      day_ = today;
      per_sid_.clear();
      atom_ = 0;
    }
    int& mine = per_sid_[sid];
    if (mine < cfg_.per_session_daily && atom_ < cfg_.per_atom_daily) {
      ++mine;
      ++atom_;
      return std::nullopt;
    }
  }
  return Refuse(sid, tool, "budget_exhausted", "today's reads of this laptop are used up");
}

int Tap::Spent(const std::string& sid) {
  const std::string today = Today();
  std::lock_guard l(mu_);
  // The counters still belong to an earlier day until Spend resets them, so they read as 0 here.
  if (today != day_) return 0;
  auto it = per_sid_.find(sid);
  return it == per_sid_.end() ? 0 : it->second;
}

}  // namespace quiv::consent
