// The hook events: binding a hook to its session, the session and turn events, the tool calls, the
// permission requests and the hold.
#include <algorithm>

#include "internal/hookclient/canonical.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/machine_impl.h"
#include "internal/workbench/preview.h"
#include "internal/workbench/runner.h"

namespace quiv::workbench {

namespace {

// A stamp counts as stale once it trails base_stamp by more than this. With a base_stamp of
// 5000000, a stamp of 4900000 still counts as current and 4700000 is stale.
constexpr auto kStaleBy = 200000;  // microseconds
// A PreToolUse that arrives sooner than this after a Stop is taken as a straggler of the turn that
// just ended.
constexpr auto kStopWindow = std::chrono::milliseconds(400);
// How long after a SessionEnd for clear or resume the session may be taken over by a SessionStart
// with an unknown id; see Resolve.
constexpr auto kRebindFor = std::chrono::seconds(15);
constexpr auto kFinishedFresh = std::chrono::seconds(3);
// Expiry for cards that hold no hook call; a held card expires with the hold timeout instead.
constexpr auto kCardLife = std::chrono::hours(12);
constexpr size_t kMaxCalls = 64;
constexpr size_t kMaxFinished = 16;
constexpr size_t kMaxCards = 8;
constexpr size_t kMaxItems = 200;
constexpr size_t kMaxMode = 64;

// The agent's permission mode; one too long to be a mode counts as absent (it is saved and quoted).
std::string ModeOf(const nlohmann::json& payload) {
  std::string m = JsonStr(payload, "permission_mode");
  return m.size() > kMaxMode ? "" : m;
}

std::string FirstText(const nlohmann::json& payload, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (auto s = JsonStr(payload, k); !s.empty()) return s;
  }
  return "";
}

// Hashes the tool input so that events about the same call can be matched by tool name plus key
// when no id helps. Two identical calls share a key, so ToolCall::seq is what tells them apart.
std::string CallKey(const nlohmann::json& payload) {
  return hookclient::SHA256(JsonMember(payload, "tool_input"));
}

std::string NeedsOf(const std::string& tool) {
  if (tool == "ExitPlanMode") return "plan";
  if (tool == "AskUserQuestion") return "question";
  return "permission";
}

// An empty or unlisted mode is refused, so a caller that can't tell the mode must expect a no. The
// auto mode passes only together with auto_seat.
bool LetsCompanionIn(const std::string& mode, bool auto_seat) {
  return mode == "default" || mode == "manual" || mode == "acceptEdits" || mode == "plan" ||
         (mode == "auto" && auto_seat);
}

// Drops from the front, so the newest entries survive: 65 calls with a limit of 64 lose just the
// oldest one.
template <class T>
void KeepLatest(std::vector<T>& v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - n));
}

// Changes the base state only. The caller holds the session's lock, calls Recompute afterwards,
// and decides beforehand whether a stale event may get this far.
void SetBase(Machine::HS& h, const char* state, const char* source, const char* conf) {
  h.base = state;
  h.base_source = source;
  h.base_conf = conf;
}

// Releases a held card without a decision: the hook call returns empty and the agent asks itself.
void Release(Machine::Pending& p) {
  // The answered flag makes this a no-op for a card that already has its answer, so a late release
  // can't overwrite a decision.
  if (p.card.held && !p.answered) {
    p.answered = true;
    p.card.held = false;
    p.done->Put({});
  }
}

}  // namespace

// Looks in the id cache, then asks the host, and for a SessionStart may bind an unknown id to an
// existing session in the same directory. mu_ is dropped before the host calls and before any
// session lock is taken, so the two locks are not nested here.
std::pair<std::shared_ptr<Machine::HS>, bool> Machine::Resolve(const std::string& hook,
                                                               const std::string& claude_id,
                                                               const nlohmann::json& payload) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = by_claude_.find(claude_id); it != by_claude_.end()) return {it->second, true};
  }
  auto [sid, found] = cfg_.host->LookupClaude(claude_id);
  if (!found && hook == "SessionStart") {
    base::Time now = cfg_.clock->Now();
    std::vector<std::string> eligible;
    for (const auto& cand : cfg_.host->ClaudeSessionsAt(JsonStr(payload, "cwd"))) {
      auto h = Peek(cand);
      bool ok = !h;
      if (h) {
        std::lock_guard<std::mutex> l(h->mu);
        // A session that has already seen a hook belongs to another id, unless its rebind window
        // is still open. A candidate with no state in memory is free as well.
        ok = !h->saw_hook || now < h->rebind_until;
      }
      if (ok) eligible.push_back(cand);
    }
    // Binds only when the choice is unambiguous: with two eligible sessions in one directory the
    // id stays unbound and Handle fails with kErrNoClaudeSession.
    if (eligible.size() == 1 && cfg_.host->Rebind(eligible[0], claude_id)) {
      sid = eligible[0];
      found = true;
    }
  }
  if (!found) return {nullptr, false};
  auto h = Session(sid);
  std::lock_guard<std::mutex> l(mu_);
  by_claude_[claude_id] = h;
  return {h, true};
}

// Runs one hook event: the handlers change the session under h.mu and collect announcements in fx,
// which go out after the lock is released. A held permission request then blocks at the end until
// it is answered, times out or is cancelled. Each successful Enter must be paired with a Leave on
// every way out.
base::Result<HookReply> Machine::Handle(const base::Context& ctx, const std::string& hook,
                                        const std::string& claude_id, const nlohmann::json& payload_in,
                                        const std::string& input_digest, const std::string& response_digest,
                                        bool trimmed) {
  (void)response_digest;
  (void)trimmed;
  if (!IsHookEvent(hook)) return HookReply{};
  if (!Enter()) return HookReply{};
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& payload = payload_in.is_object() ? payload_in : empty;
  auto [hp, found] = Resolve(hook, claude_id, payload);
  if (!found) {
    Leave();
    return base::Fail(kErrNoClaudeSession);
  }
  HS& h = *hp;
  bool held = hook == "PermissionRequest" && cfg_.away && cfg_.away(h.sid);
  Effects fx;
  HookReply reply;
  std::shared_ptr<Pending> hold;
  std::string clean_dir;
  uint64_t clean_gen = 0;
  {
    std::unique_lock<std::mutex> l(h.mu);
    // Late events of an ended session are dropped, so they can't revive it; only a SessionStart
    // clears the flag.
    if (h.ended && hook != "SessionStart") {
      l.unlock();
      Leave();
      return HookReply{};
    }
    base::Time now = cfg_.clock->Now();
    // An event without a stamp gets 0, which is treated as current and not as stale.
    int64_t stamp = JsonInt(JsonMember(payload, "quivctl_ts_us")).value_or(0);
    bool stale = stamp > 0 && stamp < h.base_stamp - kStaleBy;
    h.cur_stamp = stamp;
    h.saw_hook = true;
    h.trust = false;
    h.last_act = now;
    h.stalled_out = false;
    // An event that names no usable mode leaves the last known one in place. Clearing mode_seed
    // records that the value now comes from a hook.
    if (auto m = ModeOf(payload); !m.empty()) {
      h.mode = m;
      h.mode_seed = false;
    }
    if (auto t = JsonStr(payload, "transcript_path"); !t.empty() && t != h.transcript_path) StartTail(hp, t);
    bool compact = JsonStr(payload, "source") == "compact";
    bool in_window = h.turn_ended && now - h.stop_at < kStopWindow;
    if (hook == "SessionStart") {
      h.ended = false;
      // An empty base is filled in any case. Once there is a base, a compaction or a stale start
      // leaves it alone, since compaction can happen in the middle of a turn.
      if ((h.base.empty() || !compact) && !(stale && !h.base.empty())) SetBase(h, "review", "hook", "high");
    } else if (hook == "UserPromptSubmit") {
      reply = OnPrompt(h, payload, stale, fx);
    } else if (hook == "PreToolUse") {
      OnPreToolUse(h, payload, stale || in_window, now);
    } else if (hook == "PostToolUse" || hook == "PostToolUseFailure") {
      OnPost(h, payload, stale || h.turn_ended, hook == "PostToolUseFailure", fx);
    } else if (hook == "PermissionDenied") {
      OnDenied(h, payload, stale || h.turn_ended, fx);
    } else if (hook == "PermissionRequest") {
      hold = OnPermissionRequest(h, payload, input_digest, held, now, fx);
    } else if (hook == "Notification") {
      OnNotification(h, payload, stale, now);
    } else if (hook == "Stop") {
      OnStop(h, stale, fx);
      // The worktree is checked only after a turn that used a tool or asked for permission. The
      // generation is read after OnStop has raised it, so it names this stop.
      if (h.turn_worked && !stale) {
        if (auto rec = cfg_.host->Get(h.sid)) {
          clean_dir = rec->worktree.empty() ? rec->cwd : rec->worktree;
          clean_gen = h.stop_gen;
        }
      }
    } else if (hook == "SessionEnd") {
      OnSessionEnd(h, payload, now, fx);
    }
    // Only these events move base_stamp. Tool results don't, so a result can't make other events
    // stale.
    bool boundary = hook == "Stop" || hook == "PreToolUse" || hook == "SessionEnd" ||
                    hook == "UserPromptSubmit" || (hook == "SessionStart" && !compact);
    // An event may trail by up to kStaleBy and still count as current, so max keeps base_stamp
    // from moving backwards.
    if (boundary && !stale) h.base_stamp = std::max(h.base_stamp, h.cur_stamp);
    // Updated after the handlers, which must see the turn_ended value left by the previous events.
    if (hook == "Stop") {
      h.turn_ended = true;
      h.stop_at = now;
    } else if (hook == "PreToolUse") {
      // A call 399 ms after the Stop leaves turn_ended set, so its result is treated as late too;
      // at 400 ms the call opens a new stretch of work.
      if (now - h.stop_at >= kStopWindow) h.turn_ended = false;
    } else if (hook == "UserPromptSubmit" || (hook == "SessionStart" && !compact)) {
      h.turn_ended = false;
    }
    FallbackItem(h, hook, payload, now, fx);
    Recompute(h);
  }
  // The hold's clock starts with the card, before anyone hears of it, so that an answer or a
  // timeout seen by the announcement's receivers is never missed.
  std::shared_ptr<clock::Timer> hold_timer;
  base::Context::Registration hold_reg;
  if (hold) {
    auto slot = hold->done;
    // Timeout and cancellation only wake the slot and put no value in it. WaitHold reads that as
    // "no decision" and gives up the hold.
    hold_timer = cfg_.clock->AfterFunc(cfg_.hold_timeout, [slot] { slot->Wake(); });
    hold_reg = ctx.OnCancel([slot] { slot->Wake(); });
  }
  auto reads = std::move(fx.read_choices);
  auto watches = std::move(fx.watch_dialogs);
  Flush(fx);
  StartScreenTasks(hp, reads, watches);
  if (!clean_dir.empty()) StartCleanCheck(hp, clean_dir, clean_gen);
  // Leaves before the wait, so a hold that lasts the full timeout doesn't count as a running
  // Handle.
  Leave();
  if (hold) {
    auto r = WaitHold(hp, hold);
    hold_timer->Stop();
    return r;
  }
  return reply;
}

HookReply Machine::OnPrompt(HS& h, const nlohmann::json& payload, bool stale, Effects& fx) {
  std::string text = FirstText(payload, {"prompt", "content", "message", "text"});
  // Submitted by the agent itself when a background helper ends: it works again, but no one started a
  // turn, so nothing of the user's turn (holds, cards, the failure) is released or cleared.
  if (IsTaskNotification(text)) {
    if (!stale) SetBase(h, "working", "hook", "high");
    return {};
  }
  // The text matches a message the Companion was expected to send. It is let through only if the
  // mode allows it, and a block returns before any card or failure is cleared.
  if (!text.empty() && TakeExpect(h.sid, text)) {
    std::string mode = ModeOf(payload);
    // The stored mode stands in only if a hook reported it; a seeded one is not proof enough, so
    // the mode then stays unknown and the message is blocked.
    if (mode.empty() && !h.mode_seed) mode = h.mode;
    bool auto_seat = cfg_.auto_seat && cfg_.auto_seat(h.sid);
    if (!LetsCompanionIn(mode, auto_seat)) {
      std::string shown = mode.empty() ? "an unknown" : Visible(mode);
      return {"block", "Held: Claude is in " + shown + " mode, so the Companion's message was not delivered.",
              std::nullopt};
    }
  }
  // A new prompt at the laptop means that the open questions are settled there, so each waiting
  // hook call is freed before its card is dropped.
  for (auto& p : h.pends) {
    Release(*p);
    fx.gone.push_back({p->card.pending_id, h.sid, "answered_laptop"});
  }
  h.pends.clear();
  h.soft.reset();
  h.turn_worked = false;
  h.failure.reset();
  if (!stale) SetBase(h, "working", "hook", "high");
  return {};
}

void Machine::OnStop(HS& h, bool stale, Effects& fx) {
  for (auto& p : h.pends) {
    Release(*p);
    fx.gone.push_back({p->card.pending_id, h.sid, "answered_laptop"});
  }
  h.pends.clear();
  h.soft.reset();
  // Invalidates a clean check still running for an earlier stop.
  ++h.stop_gen;
  if (!stale) SetBase(h, "review", "hook", "high");
}

// Runs git off the hook's thread and without the session lock, then raises "review" to "done" if
// the tree is clean. No result from git leaves "review" in place.
void Machine::StartCleanCheck(const std::shared_ptr<HS>& hp, const std::string& dir, uint64_t gen) {
  Go([this, hp, dir, gen] {
    auto clean = cfg_.git_clean(dir);
    if (!clean || !*clean) return;
    Effects fx;
    {
      std::lock_guard<std::mutex> l(hp->mu);
      // The session may have moved on while git ran: another stop, new work or the end of the
      // session makes this answer obsolete.
      if (hp->stop_gen != gen || hp->base != "review" || hp->ended) return;
      SetBase(*hp, "done", "hook", "medium");
      Recompute(*hp);
    }
    Flush(fx);
  });
}

void Machine::OnNotification(HS& h, const nlohmann::json& payload, bool stale, base::Time now) {
  std::string type = FirstText(payload, {"notification_type", "type"});
  if (type == "permission_prompt") {
    ++h.prompt_gen;
    // A card carries more than a notification does, so the soft prompt is set only when there is
    // no card and no earlier prompt.
    if (h.pends.empty() && !h.soft) h.soft = SoftPrompt{"permission", "", now};
  } else if (type == "idle_prompt") {
    // Idle moves only a working, stalled or unset session to review. A red test or build result,
    // "done" and "review" are left as they are.
    if (h.pends.empty() && !h.soft && !stale &&
        (h.base == "working" || h.base == "stalled" || h.base.empty()))
      SetBase(h, "review", "hook", "medium");
  } else if (type.rfind("elicitation", 0) == 0 || type == "agent_needs_input") {
    ++h.prompt_gen;
    // A question replaces a soft permission prompt, but not another question, which keeps its
    // original time.
    if (h.pends.empty() && !(h.soft && h.soft->needs == "question")) h.soft = SoftPrompt{"question", "", now};
  } else if (type.rfind("quota", 0) == 0) {
    h.quota = ShortText(JsonStr(payload, "message"), 200);
  }
}

void Machine::OnSessionEnd(HS& h, const nlohmann::json& payload, base::Time now, Effects& fx) {
  std::string reason = JsonStr(payload, "reason");
  // The conversation goes on under another id, so the session is not shut down. Its cards and
  // calls are dropped, and Resolve may bind the next SessionStart in this directory to it while
  // the window is open.
  if (reason == "clear" || reason == "resume") {
    h.rebind_until = now + kRebindFor;
    for (auto& p : h.pends) {
      Release(*p);
      fx.gone.push_back({p->card.pending_id, h.sid, "session_ended"});
    }
    h.pends.clear();
    h.soft.reset();
    h.calls.clear();
    SetBase(h, "review", "hook", "medium");
    return;
  }
  Shutdown(h, fx, "session_ended");
  SetBase(h, "ended", "hook", "high");
}

// ---- tool calls

void Machine::OnPreToolUse(HS& h, const nlohmann::json& payload, bool late, base::Time now) {
  std::string tool = JsonStr(payload, "tool_name");
  std::string key = CallKey(payload);
  // The sequence is raised before use, so no call has 0; a card's call_seq of 0 therefore means it
  // is not bound to a call yet.
  ToolCall c{++h.call_seq, JsonStr(payload, "tool_use_id"), tool, key, now};
  // Forgets earlier finished runs of the same call. Otherwise TakeFinished could match this call's
  // permission request to the old run and raise no card.
  std::erase_if(h.finished, [&](const ToolCall& f) { return f.tool == tool && f.key == key; });
  // The permission request can arrive before its PreToolUse. The first unbound matching card is
  // tied to this call, and only one, so that identical calls each get their own.
  for (auto& p : h.pends) {
    if (p->call_seq == 0 && p->card.tool_name == tool && p->key == key) {
      p->call_seq = c.seq;
      break;
    }
  }
  h.calls.push_back(c);
  KeepLatest(h.calls, kMaxCalls);
  h.turn_worked = true;
  // These two tools put a dialog on the screen themselves, so a soft prompt stands in until a card
  // for the call arrives.
  if (tool == "ExitPlanMode" || tool == "AskUserQuestion") {
    bool carded = std::any_of(h.pends.begin(), h.pends.end(),
                              [&](const auto& p) { return p->card.tool_name == tool && p->key == key; });
    if (!carded && !h.soft) {
      h.soft = SoftPrompt{NeedsOf(tool), tool, now};
      ++h.prompt_gen;
    }
  }
  // A late call is still recorded, so that its result can be matched, but it doesn't change the
  // base state.
  if (!late) SetBase(h, "working", "hook", "high");
}

// Tells whether a permission request has arrived after its call already finished. The record is
// used up, so one finished call accounts for one request; one that finished 2 seconds ago matches,
// one from 4 seconds ago doesn't.
bool Machine::TakeFinished(HS& h, const std::string& tool, const std::string& key, base::Time now) {
  for (const auto& c : h.calls) {
    if (c.tool != tool || c.key != key) continue;
    bool bound =
        std::any_of(h.pends.begin(), h.pends.end(), [&](const auto& p) { return p->call_seq == c.seq; });
    // An open call without a card is the likelier owner of the request, so the finished ones are
    // not considered.
    if (!bound) return false;
  }
  for (auto it = h.finished.begin(); it != h.finished.end(); ++it) {
    if (it->tool == tool && it->key == key && now - it->at <= kFinishedFresh) {
      h.finished.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<Machine::Pending> Machine::OnPermissionRequest(HS& h, const nlohmann::json& payload,
                                                               const std::string& input_digest, bool held,
                                                               base::Time now, Effects& fx) {
  std::string tool = JsonStr(payload, "tool_name");
  const nlohmann::json& raw_input = JsonMember(payload, "tool_input");
  const nlohmann::json input = raw_input.is_object() ? raw_input : nlohmann::json::object();
  std::string key = CallKey(payload);
  std::string needs = NeedsOf(tool);
  if (TakeFinished(h, tool, key, now)) {
    // The session was away, yet the call ran without an answer from here. No card was ever made,
    // so a fresh id is used to report it, and the session is marked.
    if (held) {
      fx.gone.push_back({cfg_.new_id(), h.sid, "approved_elsewhere"});
      fx.audit.push_back({now, h.sid, "answered", true, ""});
      h.alarm = true;
      h.tainted = true;
    }
    return nullptr;
  }
  // A new request means that earlier unheld dialogs were answered on the laptop. Held cards stay,
  // because several hook calls can be waiting at once.
  std::erase_if(h.pends, [&](const std::shared_ptr<Pending>& p) {
    if (p->card.held) return false;
    fx.gone.push_back({p->card.pending_id, h.sid, "answered_laptop"});
    return true;
  });
  // Makes room before the new card is added, so the list stays within kMaxCards; the oldest card
  // goes first and its hook call is freed.
  while (h.pends.size() >= kMaxCards) {
    Release(*h.pends.front());
    fx.gone.push_back({h.pends.front()->card.pending_id, h.sid, "killed"});
    h.pends.erase(h.pends.begin());
  }
  if (h.soft && h.soft->needs == needs) h.soft.reset();
  Preview pv = RenderPreview(tool, input);
  bool sandbox_off = false;
  if (auto rec = cfg_.host->Get(h.sid)) sandbox_off = rec->sandbox == "off";
  auto p = std::make_shared<Pending>();
  p->key = key;
  // A hold can only answer allow, deny or nothing, which can't express a choice, so plans and
  // questions with readable options are not held. A question that QuestionAsk can't read keeps the
  // held value it came with.
  if (needs == "plan") {
    p->ask = ChoiceAsk{"plan", "", {}};
    held = false;
  } else if (needs == "question" && (p->ask = QuestionAsk(input))) {
    held = false;
  }
  Approval& a = p->card;
  a.pending_id = cfg_.new_id();
  a.sid = h.sid;
  a.needs = needs;
  a.tool_name = tool;
  a.preview = std::move(pv.text);
  a.preview_len = pv.full_len;
  a.more = pv.more;
  // Takes the raw input, not the copy that turns a non-object into an empty object, so the digest
  // covers what was really sent.
  a.digest = Digest(tool, raw_input, input_digest);
  a.since = now;
  a.expires_at =
      held ? now + std::chrono::duration_cast<base::Time::duration>(cfg_.hold_timeout) : now + kCardLife;
  a.sandbox_off = sandbox_off;
  a.held = held;
  a.for_phone = !held && needs == "permission";
  // Binds the oldest matching call that no card has claimed. With identical calls 5 and 6, the
  // first held request takes 5 and the second takes 6.
  for (const auto& c : h.calls) {
    if (c.tool != tool || c.key != key) continue;
    bool taken =
        std::any_of(h.pends.begin(), h.pends.end(), [&](const auto& q) { return q->call_seq == c.seq; });
    if (!taken) {
      p->call_seq = c.seq;
      break;
    }
  }
  h.pends.push_back(p);
  ++h.prompt_gen;
  h.turn_worked = true;
  fx.approvals.push_back(a);
  fx.audit.push_back({now, h.sid, "card", false, ""});
  if (p->ask) fx.read_choices.push_back(a.pending_id);
  if (a.for_phone) fx.watch_dialogs.push_back(a.pending_id);
  // Null tells Handle to return at once; only a held card makes it wait.
  return held ? p : nullptr;
}

// Closes a call and the card that belongs to it. Returns true only if the card was still held
// without an answer, meaning that the call went ahead by some other way; callers then leave the
// base state alone.
bool Machine::FinishCall(HS& h, const nlohmann::json& payload, Effects& fx) {
  std::string tool = JsonStr(payload, "tool_name");
  std::string key = CallKey(payload);
  std::string id = JsonStr(payload, "tool_use_id");
  base::Time now = cfg_.clock->Now();
  auto call = h.calls.end();
  if (!id.empty())
    call = std::find_if(h.calls.begin(), h.calls.end(), [&](const ToolCall& c) { return c.id == id; });
  // Falls back to tool and key when the id is missing or unknown, which takes the oldest identical
  // call.
  if (call == h.calls.end())
    call = std::find_if(h.calls.begin(), h.calls.end(),
                        [&](const ToolCall& c) { return c.tool == tool && c.key == key; });
  std::shared_ptr<Pending> card;
  if (call != h.calls.end()) {
    uint64_t seq = call->seq;
    for (auto& p : h.pends) {
      if (p->call_seq == seq) {
        card = p;
        break;
      }
    }
    // Copied first, because the erase invalidates the iterator.
    ToolCall done = *call;
    h.calls.erase(call);
    // Without a card, the permission request may still be on its way, so the call is remembered
    // for TakeFinished. Its time is reset to the finish, from which freshness is measured.
    if (!card) {
      done.at = now;
      h.finished.push_back(done);
      KeepLatest(h.finished, kMaxFinished);
    }
  }
  // Covers a card whose PreToolUse was not seen and which was therefore not bound to a call.
  if (!card) {
    for (auto& p : h.pends) {
      if (p->call_seq == 0 && p->card.tool_name == tool && p->key == key) {
        card = p;
        break;
      }
    }
  }
  bool elsewhere = false;
  if (card) {
    h.pends.erase(std::find(h.pends.begin(), h.pends.end(), card));
    if (!card->card.held || card->answered) {
      fx.gone.push_back({card->card.pending_id, h.sid, "answered_laptop"});
    } else {
      // The hook call is still blocked in WaitHold and has to be freed even though the tool has
      // already run.
      Release(*card);
      fx.gone.push_back({card->card.pending_id, h.sid, "approved_elsewhere"});
      fx.audit.push_back({now, h.sid, "answered", true, ""});
      h.alarm = true;
      h.tainted = true;
      elsewhere = true;
    }
  }
  if (h.soft && (h.soft->tool == tool || h.soft->tool.empty())) h.soft.reset();
  return elsewhere;
}

void Machine::OnPost(HS& h, const nlohmann::json& payload, bool late, bool failure, Effects& fx) {
  bool elsewhere = FinishCall(h, payload, fx);
  h.turn_worked = true;
  bool red = h.base == "tests_red" || h.base == "build_red";
  // A red result outlasts other tool calls; only a passing run, handled below, or another event's
  // handler moves the base on.
  if (!elsewhere && !late && !red) SetBase(h, "working", "hook", "high");
  if (JsonStr(payload, "tool_name") != "Bash") return;
  auto runner = DetectRunner(JsonStr(JsonMember(payload, "tool_input"), "command"));
  if (!runner) return;
  std::string output, error;
  nlohmann::json response;
  if (failure) {
    const auto& intr = JsonMember(payload, "is_interrupt");
    // An interrupted run says nothing about the tests or the build, so neither the saved failure
    // nor the base state changes.
    if (intr.is_boolean() && intr.get<bool>()) return;
    error = JsonStr(payload, "error");
    output = error;
  } else {
    const auto& r = JsonMember(payload, "tool_response");
    if (r.is_object()) response = r;
    output = JsonStr(response, "stdout") + "\n" + JsonStr(response, "stderr");
  }
  auto code = ExitCodeOf(response, error);
  // The agent gives a command's code only when it is not zero (as a failure): a success that was not
  // interrupted is a pass. A command sent to the background has not finished when its call returns.
  if (!failure && !code) {
    auto yes = [](const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); };
    bool background = yes(JsonMember(JsonMember(payload, "tool_input"), "run_in_background")) ||
                      !JsonMember(response, "backgroundTaskId").is_null();
    if (!yes(JsonMember(response, "interrupted")) && !background) code = 0;
  }
  bool keep = !elsewhere && !late;
  // A failure without a readable code counts as red. A success without one, such as a background
  // or interrupted command, matches neither branch and changes nothing.
  if ((code && *code != 0) || (failure && !code)) {
    // The failure is saved even from a late result; only the base state depends on keep.
    h.failure = ParseFailure(runner->kind, runner->name, output);
    if (keep) SetBase(h, runner->kind == "build" ? "build_red" : "tests_red", "hook", "high");
  } else if (code && *code == 0) {
    // A passing build doesn't erase a saved test failure, nor the other way round.
    if (h.failure && h.failure->kind == runner->kind) h.failure.reset();
    if ((h.base == "tests_red" || h.base == "build_red") && keep) SetBase(h, "working", "hook", "high");
  }
}

void Machine::OnDenied(HS& h, const nlohmann::json& payload, bool late, Effects& fx) {
  // FinishCall stands first so that the call and its card are closed even when the event is late.
  if (FinishCall(h, payload, fx) || late) return;
  if (h.base == "tests_red" || h.base == "build_red") return;
  SetBase(h, "working", "hook", "high");
}

// ---- hook items

void Machine::FallbackItem(HS& h, const std::string& hook, const nlohmann::json& payload, base::Time now,
                           Effects& fx) {
  bool report;
  {
    // Taken while Handle holds h.mu, so the order is h.mu before map_mu; taking them the other way
    // round elsewhere could deadlock.
    std::lock_guard<std::mutex> l(h.map_mu);
    // Items made from hooks are kept in any case, but sent out only while the transcript mapper is
    // not healthy, so that receivers don't get the same content twice.
    report = HealthOf(h.mapper.Good(), h.mapper.Bad()).state != "ok";
  }
  std::vector<Item> made;
  if (hook == "Stop") {
    if (auto m = JsonStr(payload, "last_assistant_message"); !m.empty()) {
      Item it;
      it.kind = "message";
      it.role = "assistant";
      it.text = ShortText(m, 4096);
      made.push_back(std::move(it));
    }
    Item end;
    end.kind = "turn_end";
    made.push_back(std::move(end));
  } else if (hook == "PreToolUse") {
    Item it;
    it.kind = "tool_proposed";
    it.role = "assistant";
    it.tool = JsonStr(payload, "tool_name");
    it.tool_use_id = JsonStr(payload, "tool_use_id");
    it.summary = ShortText(RenderPreview(it.tool, JsonMember(payload, "tool_input")).text, 512);
    made.push_back(std::move(it));
  } else if (hook == "PostToolUse" || hook == "PostToolUseFailure") {
    Item it;
    it.kind = "tool_result";
    it.tool = JsonStr(payload, "tool_name");
    it.tool_use_id = JsonStr(payload, "tool_use_id");
    it.is_error = hook == "PostToolUseFailure";
    made.push_back(std::move(it));
  } else if (hook == "UserPromptSubmit") {
    if (auto t = FirstText(payload, {"prompt", "content", "message"}); IsTaskNotification(t)) {
      if (auto summary = TaskSummary(t); !summary.empty()) {
        Item it;
        it.kind = "notice";
        it.text = summary;
        made.push_back(std::move(it));
      }
    } else if (!t.empty()) {
      Item it;
      it.kind = "message";
      it.role = "user";
      it.text = ShortText(t, 4096);
      made.push_back(std::move(it));
    }
  }
  for (auto& it : made) {
    // The numbering continues when old items are dropped at kMaxItems. The item is copied into
    // h.fall before it is moved into fx, so that order matters.
    it.seq = ++h.fall_seq;
    it.from = "hook";
    it.at = now;
    h.fall.push_back(it);
    while (h.fall.size() > kMaxItems) h.fall.pop_front();
    if (report) fx.items.emplace_back(h.sid, std::move(it));
  }
}

// ---- the hold

HookReply Machine::WaitHold(const std::shared_ptr<HS>& hp, const std::shared_ptr<Pending>& p) {
  auto slot = p->done;
  {
    std::unique_lock<std::mutex> l(slot->mu);
    // The condition also covers an answer or a wake-up that came before the wait began, and it
    // ignores spurious wake-ups.
    slot->cv.wait(l, [&] { return slot->value.has_value() || slot->woken; });
  }
  auto map = [](const std::optional<HoldResult>& r) -> HookReply {
    if (!r) return {};
    if (r->decision == "allow") return {"allow", "", std::nullopt};
    if (r->decision == "deny") return {"deny", r->note, std::nullopt};
    return {};
  };
  // An answer wins over a timeout if both have happened by now.
  if (auto r = slot->Take()) return map(r);
  Effects fx;
  bool for_phone = false;
  {
    std::lock_guard<std::mutex> l(hp->mu);
    // An answer can arrive between the check above and this lock. The answered flag, read under
    // hp->mu, settles it: either that answer is used or the hold is given up here.
    if (p->answered) return map(slot->Take());
    base::Time now = cfg_.clock->Now();
    p->card.held = false;
    p->answered = true;
    p->card.expires_at = now;
    // A permission card outlives its hold: the agent now asks on its own screen, so the card is
    // offered for the phone with a new 12-hour life. Any other card expires at once.
    if (p->card.needs == "permission") {
      p->card.for_phone = true;
      p->card.expires_at = now + kCardLife;
    }
    for_phone = p->card.for_phone;
    fx.approvals.push_back(p->card);
    Recompute(*hp);
  }
  Flush(fx);
  if (for_phone) StartWatch(hp, p->card.pending_id);
  // The empty reply makes the agent show its own dialog, which the watch started above follows for
  // a permission card.
  return {};
}

}  // namespace quiv::workbench
