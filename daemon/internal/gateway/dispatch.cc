// Everything that arrives on the live session after `authenticated`: routed by type to the turn
// engine, the other devices' turns, the comms hub, the tool sink and the stream-append fold. No frame
// ever fails the link; what cannot be read leaves zero values or is dropped with a debug line.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <unordered_map>

#include "internal/answer/answer.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/gateway/cards.h"
#include "internal/gateway/contextkey.h"
#include "internal/gateway/fold.h"
#include "internal/gateway/history.h"
#include "internal/gateway/manager.h"
#include "internal/gateway/reasoning.h"
#include "internal/gateway/turn_rec.h"
#include "internal/gateway/turns.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

// Turns with longer ids are not noted as running elsewhere, buffered for reasoning or added to
// history from another device.
constexpr std::size_t kMaxIdBytes = 128;
// Seven days, 604,800,000 ms: the longest reported duration that OnComplete uses to date a turn's
// start.
constexpr std::int64_t kMaxDurationMs = 7LL * 24 * 3600 * 1000;
constexpr std::size_t kMaxBuiltCards = 12;

// The "cards" member of a completion, each card the text the builder wrote; none without cards.
RawMembers CardsMember(const std::vector<std::string>& cards) {
  // Without cards the member is left out altogether, not sent as an empty list.
  if (cards.empty()) return {};
  return {{"cards", ListText(cards)}};
}

// The data member as an object; anything else reads as an empty record.
Json DataOf(const Frame& f) {
  // Handlers can look up members without checking readability first, because Str, Count and Raw
  // then simply find nothing.
  Json j;
  if (!JsonUnmarshal(f.data, j) || !j.is_object()) return Json::object();
  return j;
}

// A missing or non-string member reads as "", so callers can't tell it from an empty string.
// Broken UTF-8 is repaired because the text goes on into events and records.
std::string Str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? base::ToValidUtf8(it->get<std::string>()) : "";
}

// A whole number of 0 or more; negative or non-integral values are left out.
std::optional<std::int64_t> Count(const Json& o, const char* key) {
  // For example 12 gives 12, while 12.0, "12" and -3 give nothing.
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would not fit the signed type, so it becomes -1 and the
  // check below drops it.
  std::int64_t v = it->is_number_unsigned()
                       ? (it->get<std::uint64_t>() > INT64_MAX ? -1 : it->get<std::int64_t>())
                       : it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// The member as compact JSON text; a string keeps its quotes. Bad UTF-8 is replaced, since the
// default error handler of dump would throw.
std::string Raw(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The list includes "config_ack", so OnOther must offer an ack to the other reply takers before it
// tests this.
bool IsDraftResult(const std::string& type) {
  static const char* const kTypes[] = {"wa_draft_sent",      "email_draft_sent",   "wa_draft_failed",
                                       "email_draft_failed", "draft_rewritten",    "draft_rewrite_failed",
                                       "config_ack",         "draft_claim_result", "thought_draft_sent"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

// The frames of the connectors (WhatsApp, mail, the postbox), handed to comms as they come.
constexpr std::string_view kCommsTypes[] = {"wa_qr",           "wa_paired",       "wa_status",
                                            "wa_pair_code",    "wa_pair_timeout", "wa_pair_code_failed",
                                            "wa_chat_changed", "mail_changed",    "postbox_update",
                                            "connector_status"};

// Maps a gateway code to the reason reported for the turn; "still_thinking", for example, becomes
// "busy" and may be retried.
struct Code {
  const char* code;
  const char* reason;
  bool retryable;
};
constexpr Code kCodes[] = {{"llm_error", "llm_error", true},
                           {"not_ready", "companion_settling", true},
                           {"companion_settling", "companion_settling", true},
                           {"still_thinking", "busy", true},
                           {"tool_error", "tool_error", false},
                           {"turn_refused", "turn_refused", false}};

// Null means an unmapped code. OnError then reports "internal", not retryable, and does not tie an
// error without an id to a turn.
const Code* CodeOf(const std::string& code) {
  for (const auto& c : kCodes) {
    if (code == c.code) return &c;
  }
  return nullptr;
}

}  // namespace

// ---- entry ----------------------------------------------------------------------------------------

void Manager::HandleMessage(const std::shared_ptr<Session>& s, const std::string& text) {
  // One message can hold several frames. Unreadable lines are counted and skipped, and the
  // readable ones are handled in the order Split returns them.
  auto split = Split(text);
  if (split.unreadable > 0) {
    unreadable_ += split.unreadable;
    Log("debug", "skipped unreadable lines", "count", split.unreadable);
  }
  if (split.frames.empty()) return;
  Scope sc(this);
  for (const auto& f : split.frames) HandleFrame(sc, s, f);
}

void Manager::HandleFrame(Scope& sc, const std::shared_ptr<Session>&, const Frame& f) { Dispatch(sc, f); }

Manager::TurnP Manager::NodeTurn(const std::string& id) { return turns_->Node(id); }

// Changed is called only when Streaming returns true, so the stream, progress and tool handlers
// can call this for each frame.
void Manager::MarkStreaming(Scope& s, const TurnP& t) {
  if (turns_->Streaming(t)) Changed(s);
}

// Every frame type the Companion sends, with what it does here; a type not listed is OnOther's.
void Manager::Dispatch(Scope& s, const Frame& f) {
  using Handler = void (*)(Manager&, Scope&, const Frame&);
  // Built once, on the first frame. The lambdas capture nothing, which lets them convert to plain
  // function pointers, so the Manager is passed in on each call.
  static const std::unordered_map<std::string_view, Handler> kTable = [] {
    auto comms = [](Manager& m, Scope&, const Frame& f) { m.OnComms(f); };
    auto draft = [](Manager& m, Scope& s, const Frame& f) { m.OnDraft(s, f); };
    std::unordered_map<std::string_view, Handler> t = {
        {"pong", [](Manager&, Scope&, const Frame&) {}},
        {"stream",
         [](Manager& m, Scope& s, const Frame& f) {
           m.NoteOtherRunning(f.id);
           m.OnStream(s, f);
         }},
        {"progress",
         [](Manager& m, Scope& s, const Frame& f) {
           m.NoteOtherRunning(f.id);
           m.OnProgress(s, f);
         }},
        {"tool",
         [](Manager& m, Scope& s, const Frame& f) {
           // OnTool returns early for turns this laptop does not run, so marking the tool, noting
           // the other turn and settling the quick card are separate calls that happen for those
           // turns too.
           m.NoteTool(f);
           m.NoteOtherRunning(f.id);
           m.OnTool(s, f);
           m.SettleQuick(s, f);
         }},
        {"complete", [](Manager& m, Scope& s, const Frame& f) { m.OnComplete(s, f); }},
        {"error", [](Manager& m, Scope& s, const Frame& f) { m.OnError(s, f); }},
        {"low_balance", [](Manager& m, Scope& s, const Frame& f) { m.OnQuota(s, f, "wallet"); }},
        {"allowance_spent", [](Manager& m, Scope& s, const Frame& f) { m.OnQuota(s, f, "ai"); }},
        {"allowance_update",
         [](Manager& m, Scope&, const Frame&) { m.Log("debug", "allowance_update ignored"); }},
        {"wa_draft", draft},
        {"email_draft", draft},
        {"thought_draft", draft},
        {"new_chat_ack", [](Manager& m, Scope&, const Frame& f) { m.OnNewChatAck(f); }},
        {"authenticated", [](Manager& m, Scope& s, const Frame& f) { m.OnAuthenticatedAgain(s, f); }},
        {"companion_mode", [](Manager& m, Scope& s, const Frame& f) { m.OnCompanionMode(s, f); }},
        {"client_tool_call", [](Manager& m, Scope&, const Frame& f) { m.OnToolCall(f); }},
        {"quick_answer_card", [](Manager& m, Scope& s, const Frame& f) { m.OnQuickCard(s, f); }},
        {"stream_event_added", [](Manager& m, Scope& s, const Frame& f) { m.OnStreamAppended(s, f); }},
    };
    // emplace does not replace an existing key, so a type already listed above would keep its
    // handler.
    for (std::string_view type : kCommsTypes) t.emplace(type, comms);
    return t;
  }();
  auto it = kTable.find(f.type);
  if (it == kTable.end()) return OnOther(s, f);
  it->second(*this, s, f);
}

void Manager::OnNewChatAck(const Frame& f) {
  // Taking the wait by id means an ack nobody waits for, or a repeated one, does not reset the
  // chat.
  std::shared_ptr<ChatWait> w = turns_->TakeChat(f.id);
  if (!w) return;
  {
    // History and cards are reset under one hold of mu_, the lock OnComplete uses to add a turn
    // from elsewhere, so such a turn falls wholly before or wholly after the new chat.
    std::lock_guard l(mu_);
    history_->NewChat(cfg_.clock->Now());
    DropCards();
  }
  if (auto* pf = dynamic_cast<PastForgetter*>(PastSource().get())) pf->ForgetHeld();
  // Signalled last, so whoever waits finds the old chat already forgotten.
  SignalChat(w);
}

// An `authenticated` frame on a session that is up: the lanes and features it brings.
void Manager::OnAuthenticatedAgain(Scope& s, const Frame& f) {
  Authenticated a = DecodeAuthenticated(f.data);
  if (int dropped = CleanAuthenticated(a); dropped > 0)
    Log("debug", "authenticated entries dropped", "count", dropped);
  if (droplet_.Refeature(a)) Changed(s);
}

// ---- turn frames ----------------------------------------------------------------------------------

void Manager::OnStream(Scope& s, const Frame& f) {
  // Null for a turn this laptop does not run; its chunks are not shown here, and the table entry
  // has already noted it as running.
  TurnP t = NodeTurn(f.id);
  if (!t) return;
  std::string chunk = Str(DataOf(f), "chunk");
  if (chunk.empty()) return;
  // Text that arrives after an abort was asked for is neither added to the reply nor emitted.
  if (turns_->Aborting(t)) return;
  MarkStreaming(s, t);
  turns_->AddChunk(t, chunk);
  EmitTurn(s, t->id, "stream.chunk", {{"turn_id", t->id}, {"text", chunk}});
}

void Manager::OnProgress(Scope& s, const Frame& f) {
  Json d = DataOf(f);
  std::string stage = Str(d, "stage"), reasoning = Str(d, "reasoning"), tool = Str(d, "tool_name");
  // Noted before the turn is looked up, so reasoning of other devices' turns, and reasoning
  // without a stage, is kept until the completion takes it.
  if (!reasoning.empty()) NoteReasoning(f.id, reasoning);
  TurnP t = NodeTurn(f.id);
  if (!t || stage.empty()) return;
  MarkStreaming(s, t);
  Json ev = {{"turn_id", t->id}, {"stage", stage}};
  if (!reasoning.empty()) ev["reasoning"] = reasoning;
  if (!tool.empty()) ev["tool_name"] = tool;
  EmitTurn(s, t->id, "stream.progress", ev);
}

void Manager::OnDraft(Scope& s, const Frame& f) {
  auto d = ParseDraft(f.type, f.data, cfg_.clock->Now());
  if (!d) return Log("debug", "draft dropped", "type", f.type);
  bool changed = false;
  // When the turn engine declines the draft, neither the status nor the drafts sink hears of it.
  if (!turns_->TakeDraft(*d, changed)) return;
  if (changed) Changed(s);
  if (cfg_.drafts) cfg_.drafts->NewDraft(*d);
}

void Manager::NoteTool(const Frame& f) {
  Json d = DataOf(f);
  std::string name = Str(d, "name");
  // Only the start of a tool is marked; its "done" or "error" frame adds nothing here.
  if (f.id.empty() || name.empty() || Str(d, "status") != "executing") return;
  turns_->MarkTool(f.id, name == "quick_answer_card");
}

void Manager::OnTool(Scope& s, const Frame& f) {
  TurnP t = NodeTurn(f.id);
  if (!t) return;
  Json d = DataOf(f);
  std::string name = Str(d, "name"), status = Str(d, "status");
  // An unknown status is dropped before MarkStreaming, so it does not affect the turn.
  if (name.empty() || (status != "executing" && status != "done" && status != "error")) return;
  MarkStreaming(s, t);
  ToolLine line{name, status, std::nullopt, Str(d, "error")};
  if (status != "executing") {
    // A result is summarised only once the tool has finished; the raw JSON goes in, so ToolSummary
    // sees the value's type as well.
    if (auto sum = ToolSummary(Raw(d, "result"))) line.summary = base::ToValidUtf8(*sum);
  }
  turns_->AddTool(t, line);
  Json ev = {{"turn_id", t->id}, {"name", name}, {"status", status}};
  if (line.summary) ev["summary"] = *line.summary;
  if (!line.error.empty()) ev["error"] = line.error;
  EmitTurn(s, t->id, "stream.tool", ev);
}

Built Manager::BuildCards(const std::string& metadata) {
  if (!cfg_.card_builder) return {};
  Built b = cfg_.card_builder->Build(metadata, cfg_.mint, false);
  // The builder promises these bounds; the link does not pass on more than it promised. A card goes
  // out as the text it was built as, so one that is not a JSON object on one line is dropped.
  std::erase_if(b.cards, [](const std::string& c) {
    return c.find_first_of("\r\n") != std::string::npos || !Json::parse(c, nullptr, false).is_object();
  });
  // The first twelve are kept in the builder's order: of 15 cards the last three go.
  if (b.cards.size() > kMaxBuiltCards) b.cards.resize(kMaxBuiltCards);
  // Addresses without any entry become null, so callers see the same value as for no addresses.
  if (b.held && !b.held->Any()) b.held.reset();
  return b;
}

void Manager::OnComplete(Scope& s, const Frame& f) {
  // A completion takes one of three ways: a turn already closed is dropped, a turn of this laptop
  // is finished in the turn engine, and any other is recorded as finished elsewhere.
  Json d = DataOf(f);
  std::string meta = Raw(d, "metadata");
  bool aborted = MetaFlag(meta, "aborted");
  bool spent = MetaFlag(meta, "allowance_spent");
  // Checked before the lookup so that a repeated completion can neither finish a turn twice nor
  // add a second history record.
  bool closed = !f.id.empty() && turns_->Closed(f.id);
  TurnP t = closed || f.id.empty() ? nullptr : turns_->Node(f.id);
  if (closed) {
    Log("debug", "second complete dropped");
    TurnEnded(f.id);
    return;
  }
  StampComplete();
  auto tokens = Count(d, "tokens_used");
  auto duration = Count(d, "duration_ms");
  std::string text = Str(d, "text");
  if (t) {
    // Spent allowance ends this laptop's turn as a quota stop, before any text, cards or reasoning
    // are taken.
    if (spent) return EndTurnQuota(s, t, {{"kind", "ai"}});
    // The streamed text is the fallback and the completion's text replaces it. With "Hel" streamed
    // and "Hello" completed the reply is "Hello"; if either the frame or this laptop says aborted,
    // it stays "Hel".
    auto [reply, aborting] = turns_->ReplyAborting(t);
    aborted = aborted || aborting;
    if (!aborted && !text.empty()) reply = text;
    Built b;
    std::string thinking;
    if (!aborted) {
      // Cards, reasoning and addresses are stored before FinishTurn, so they are in place when the
      // turn finishes and its event goes out. An aborted turn gets none.
      b = BuildCards(meta);
      thinking = TakeThinking(t->id);
      turns_->SetCards(t, b.cards, thinking);
      cards_->Hold(t->id, b.held);
    }
    FinishTurn(s, t, aborted ? "aborted" : "complete", reply);
    Json ev = {{"turn_id", t->id}, {"text", reply}, {"aborted", aborted}};
    if (tokens) ev["tokens_used"] = *tokens;
    if (duration) ev["duration_ms"] = *duration;
    if (!thinking.empty()) ev["thinking"] = thinking;
    for (const char* k : {"served_model", "served_provider", "model_notice"}) {
      if (auto v = Str(d, k); !v.empty()) ev[k] = v;
    }
    EmitTurn(s, t->id, "stream.complete", ev, CardsMember(b.cards));
    return;
  }
  // From here the turn is another device's. Without a usable id there is nothing to file it under,
  // so it leaves no record and no event.
  if (f.id.empty() || f.id.size() > kMaxIdBytes) return;
  Time now = cfg_.clock->Now();
  Time started = now;
  // The start is counted back from now: a duration of 90,000 ms finishing at 12:01:30 gives
  // 12:00:00. A missing, zero or overlong duration leaves start equal to finish.
  if (duration && *duration > 0 && *duration <= kMaxDurationMs)
    started = now - std::chrono::milliseconds(*duration);
  Built b;
  std::string thinking;
  if (!aborted) {
    b = BuildCards(meta);
    thinking = TakeThinking(f.id);
  }
  // Ends the running state under the id as received, the one NoteOtherRunning stored; the record
  // below uses the UTF-8 repaired form.
  ForgetOther(f.id);
  EndQuickCards(f.id);
  Turn rec;
  rec.turn_id = base::ToValidUtf8(f.id);
  rec.origin = "elsewhere";
  rec.reply_text = text;
  rec.state = aborted ? "aborted" : "complete";
  rec.started_at = base::FormatRFC3339(started);
  rec.finished_at = base::FormatRFC3339(now);
  rec.tools = b.tools;
  rec.cards = b.cards;
  rec.thinking = thinking;
  {
    // The closed mark, the record and the card addresses change together under mu_. Once the id is
    // marked closed, a second completion is caught by the check at the top.
    std::lock_guard l(mu_);
    turns_->AddClosed(f.id);
    history_->Add(rec);
    // Held under the record's id, the same one the event gives, so that a card opened from it
    // finds its addresses.
    cards_->Hold(rec.turn_id, b.held);
  }
  TurnEnded(f.id);
  Json ev = {{"turn_id", rec.turn_id}, {"text", text}, {"aborted", aborted}};
  if (tokens) ev["tokens_used"] = *tokens;
  if (duration) ev["duration_ms"] = *duration;
  if (!thinking.empty()) ev["thinking"] = thinking;
  if (!b.tools.empty()) {
    Json tl = Json::array();
    for (const auto& x : b.tools) tl.push_back(x.ToJson());
    ev["tools"] = std::move(tl);
  }
  if (!cfg_.out) return;
  if (rec.cards.empty()) return cfg_.out->Emit("stream.complete", ev);
  cfg_.out->EmitWithRaw("stream.complete", ev, CardsMember(rec.cards));
}

void Manager::OnError(Scope& s, const Frame& f) {
  Json d = DataOf(f);
  std::string code = Str(d, "code"), message = Str(d, "message");
  // This code answers a request, not a turn, so it never ends one. It is offered to comms, the
  // question cards and the stream replier in turn; the first to claim it stops the search, and
  // drafts get the rest.
  if (code == "config_error") {
    if (!f.id.empty() && cfg_.comms && cfg_.comms->CommsReply(f.id, false)) return;
    if (CardReply(f.id, false)) return;
    if (auto sr = StreamReplier(); sr && sr(f.id, false, message)) return;
    if (cfg_.drafts) cfg_.drafts->Result("config_error", f.id, f.data);
    return;
  }
  // An error without an id reaches the turn lookup only when its code is a known one, so an
  // unknown code without an id cannot end a turn.
  TurnP t = f.id.empty() && !CodeOf(code) ? nullptr : turns_->Node(f.id);
  if (!t) {
    if (!f.id.empty()) {
      // The failed turn ran elsewhere: it no longer counts as running and its question cards are
      // ended.
      ForgetOther(f.id);
      EndQuickCards(f.id);
    }
    Log("debug", "gateway error not for the active turn", "gw_code", code);
    return;
  }
  const Code* c = CodeOf(code);
  std::string reason = c ? c->reason : "internal";
  bool retryable = c ? c->retryable : false;
  if (!c) Log("warn", "unmapped gateway error code", "gw_code", code);
  // While MarkResent returns true, the turn stays open and is sent again after settle_retry;
  // otherwise the error ends it. Both "not_ready" and "companion_settling" map to this reason.
  if (reason == "companion_settling" && turns_->MarkResent(t)) {
    // The timer holds a weak reference, so it does not keep the Manager alive and does nothing
    // once it is gone.
    std::weak_ptr<Manager> self = weak_from_this();
    turns_->KeepResend(t, cfg_.clock->AfterFunc(cfg_.timing.settle_retry, [self, t] {
      if (auto m = self.lock()) m->Resend(t);
    }));
    return;
  }
  EndTurnWithError(s, t, MakeError(reason, "gateway code " + code, retryable));
}

void Manager::OnQuota(Scope& s, const Frame& f, const std::string& kind) {
  TurnP t = NodeTurn(f.id);
  if (!t) return;
  Json quota = {{"kind", kind}};
  if (kind == "wallet") {
    Json d = DataOf(f);
    for (const char* k : {"balance_inr", "required_inr"}) {
      auto it = d.find(k);
      // Both amounts are present in a wallet quota, as 0.0 when the frame lacks them or sends
      // something other than a number.
      quota[k] = it != d.end() && it->is_number() ? it->get<double>() : 0.0;
    }
    if (auto m = Str(d, "model"); !m.empty()) quota["model"] = m;
  }
  EndTurnQuota(s, t, quota);
}

void Manager::OnCompanionMode(Scope& s, const Frame& f) {
  Json d;
  if (!JsonUnmarshal(f.data, d) || !d.is_object()) return;
  std::string mode = Str(d, "mode");
  // Any other mode word leaves the current mode untouched.
  if (mode != "awake" && mode != "intro") return;
  turns_->SetMode(mode, Count(d, "exchanges"), Count(d, "of"));
  Changed(s);
}

// ---- laptop tool calls ----------------------------------------------------------------------------

base::Result<ToolCall> ParseToolCall(const Frame& f) {
  Json d;
  if (!JsonUnmarshal(f.data, d) || !d.is_object()) return base::Fail("gateway: the tool call is unreadable");
  // Absent or null is fine and leaves the field empty; a value of another type returns false, and
  // the whole call is refused.
  auto str = [&](const char* k, std::string& out) {
    auto it = d.find(k);
    if (it == d.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  ToolCall c;
  std::string turn_id, target, device;
  bool ok = str("call_id", c.call_id) && str("tool_name", c.tool) && str("turn_id", turn_id) &&
            str("turn_origin", c.turn_origin) && str("origin_device", c.origin_device) &&
            str("target_device", target) && str("device_id", device);
  // A flag that is present but not a boolean refuses the call, so a malformed taint mark is not
  // read as the default.
  if (auto it = d.find("tainted"); ok && it != d.end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) c.tainted = it->get<bool>();
  }
  if (auto it = d.find("requires_approval"); ok && it != d.end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) c.requested = it->get<bool>();
  }
  if (!ok) return base::Fail("gateway: the tool call is unreadable");
  if (c.call_id.empty()) return base::Fail("gateway: the tool call has no call id");
  // 7 is the length of "laptop_"; the size test guards the prefix comparison, so "laptop" fails
  // and "laptop_x" passes.
  if (c.tool.size() < 7 || c.tool.compare(0, 7, "laptop_") != 0)
    return base::Fail("gateway: the tool is not a laptop tool");
  if (auto it = d.find("args"); it != d.end())
    c.args = it->dump(-1, ' ', false, Json::error_handler_t::replace);
  // The data's own turn id wins over the frame's, and "target_device" wins over "device_id".
  c.turn_id = turn_id.empty() ? f.id : turn_id;
  c.target_device = target.empty() ? device : target;
  return c;
}

void Manager::OnToolCall(const Frame& f) {
  auto call = ParseToolCall(f);
  if (!call || !cfg_.tools) {
    Log("debug", "client_tool_call not ours, dropped without an answer");
    return;
  }
  // Read once, so taking ownership and dropping the call rest on the same answer even if the
  // link's kind changes in between.
  bool cloud = droplet_.Cloud();
  // Ownership is taken before the sink sees the call, because SendToolResult refuses unowned ids
  // and the sink may answer at once.
  if (!cloud) owned_.Take(call->call_id, call->tool);
  if (cloud) {
    Log("info", "a laptop tool call arrived on the cloud Companion link and was dropped");
    return;
  }
  cfg_.tools->OnToolCall(*call);
}

bool Manager::Owns(const std::string& call_id) { return owned_.Owns(call_id); }

base::Status Manager::SendToolResult(const std::string& call_id, const std::string& status,
                                     const std::string& reason, const std::optional<Json>& data) {
  if (!owned_.Owns(call_id)) return base::Fail("gateway: that call is not this node's");
  // Only a result that carries data needs the encrypted link; a bare status and reason go out
  // without this check.
  if (data && !Secure()) return base::Fail("gateway: the encrypted link is not up");
  auto frame = EncodeToolResult("", call_id, status, reason, data);
  if (!frame) return base::Fail(frame.error());
  return Write(*frame);
}

// ---- stream appends -------------------------------------------------------------------------------

void Manager::OnStreamAppended(Scope&, const Frame& f) {
  std::string_view trimmed = f.data;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  Json d;
  // The first non-blank byte must open an object, so null, lists and bare values are ignored
  // before any parsing.
  if (trimmed.empty() || trimmed.front() != '{' || !JsonUnmarshal(f.data, d) || !d.is_object()) {
    Log("debug", "frame ignored", "type", f.type);
    return;
  }
  Time now = cfg_.clock->Now();
  // The time of arrival stands in when the timestamp is missing or does not parse.
  Time at = now;
  if (auto it = d.find("timestamp"); it != d.end() && it->is_string()) {
    if (auto t = base::ParseRFC3339(it->get<std::string>())) at = *t;
  }
  std::weak_ptr<Manager> self = weak_from_this();
  // Add returns an event only when it is due at once; otherwise the append waits in the fold and
  // the timer calls FlushAppended.
  auto ev = fold_->Add(at, now, [self] {
    if (auto m = self.lock()) m->FlushAppended();
  });
  if (ev && cfg_.out) cfg_.out->Emit("stream.appended", *ev);
}

void Manager::FlushAppended() {
  Scope s(this);
  auto ev = fold_->Flush();
  if (ev && cfg_.out) cfg_.out->Emit("stream.appended", *ev);
}

void Manager::StopAppended() { fold_->Stop(); }

namespace detail {

// The caller holds mu_. Hands out the gathered count and newest time, empties both, and starts a
// new fold window at `now`.
Json AppendFold::TakeLocked(Time now) {
  Json ev = {{"newest_at", base::FormatRFC3339Nano(newest_)}, {"count", count_}};
  count_ = 0;
  newest_ = {};
  last_ = now;
  sent_ = true;
  return ev;
}

std::optional<Json> AppendFold::Add(Time at, Time now, const std::function<void()>& due) {
  std::lock_guard l(mu_);
  // Counted before the timer check, so an append that arrives while a flush is pending is part of
  // that flush.
  ++count_;
  // The first append of a batch sets the time whatever it is; later ones only raise it, so
  // timestamps out of order still give the newest.
  if (count_ == 1 || at > newest_) newest_ = at;
  if (timer_) return std::nullopt;
  // Inside the window the timer gets only the remainder: if the last event left a quarter of kFold
  // ago, it fires after three quarters. sent_ lets the very first append go out immediately.
  if (sent_ && now - last_ < kFold) {
    timer_ = clock_->AfterFunc(kFold - (now - last_), due);
    return std::nullopt;
  }
  return TakeLocked(now);
}

std::optional<Json> AppendFold::Flush() {
  std::lock_guard l(mu_);
  // Released first, or every later Add would take a flush to be pending. The count can be zero
  // here when Stop ran just before.
  timer_.reset();
  if (count_ <= 0) return std::nullopt;
  return TakeLocked(clock_->Now());
}

void AppendFold::Stop() {
  std::shared_ptr<clock::Timer> t;
  {
    std::lock_guard l(mu_);
    // Taken out under the lock but stopped after it, because the timer's callback needs mu_ in
    // Flush.
    t = std::exchange(timer_, nullptr);
    count_ = 0;
    newest_ = {};
  }
  if (t) t->Stop();
}

}  // namespace detail

// ---- comms ----------------------------------------------------------------------------------------

void Manager::OnComms(const Frame& f) {
  if (!cfg_.comms) return Log("debug", "frame ignored", "type", f.type);
  CommsFrame c;
  c.kind = f.type;
  Json d;
  // Null data counts as readable and becomes an empty object, so kinds with optional fields still
  // pass.
  bool readable = JsonUnmarshal(f.data, d) && (d.is_object() || d.is_null());
  if (d.is_null()) d = Json::object();
  bool drop = false;
  const std::string& k = f.type;
  // These only say that something changed and no field of theirs is read, so unreadable data does
  // not drop them.
  if (k == "mail_changed" || k == "postbox_update" || k == "wa_chat_changed") {
    drop = false;
  } else if (!readable) {
    drop = true;
  } else if (k == "wa_qr") {
    c.qr = Str(d, "qr_code");
    drop = c.qr.empty();
  } else if (k == "wa_paired") {
    std::string digits;
    for (char ch : Str(d, "phone")) {
      if (ch >= '0' && ch <= '9') digits += ch;
    }
    // Only the last two digits are passed on: "+00 123 456" gives "56". With fewer than two digits
    // the field stays empty and the frame still goes out.
    if (digits.size() >= 2) c.last_digits = digits.substr(digits.size() - 2);
  } else if (k == "wa_status") {
    auto en = d.find("enabled");
    // Without a boolean "enabled" the status is dropped, not read as off; a missing "paired" does
    // read as false.
    if (en == d.end() || !en->is_boolean()) {
      drop = true;
    } else {
      c.enabled = en->get<bool>();
      auto pa = d.find("paired");
      c.paired = pa != d.end() && pa->is_boolean() && pa->get<bool>();
      // Only whether a phone number is present is passed on, not the number itself.
      c.has_phone = RawNonEmptyString(Raw(d, "phone"));
      c.line = WaLineWord(Raw(d, "line"));
    }
  } else if (k == "wa_pair_code") {
    c.code = Str(d, "code");
    if (auto e = Count(d, "expires_in_s")) {
      c.expires_in_s = *e;
      // Tells an expiry of 0 seconds apart from one that was not given.
      c.has_expiry = true;
    }
    drop = c.code.empty();
  } else if (k == "wa_pair_timeout" || k == "wa_pair_code_failed") {
    c.reason = Str(d, "reason");
  } else if (k == "connector_status") {
    c.connector = Str(d, "connector");
    c.status = Str(d, "status");
  }
  if (drop) return Log("debug", "frame ignored", "type", f.type);
  cfg_.comms->OnCommsFrame(c);
}

// ---- other frames ---------------------------------------------------------------------------------

void Manager::OnOther(Scope&, const Frame& f) {
  // A reply's type does not say whose request it answers, so takers are asked in order and the
  // first to claim the id ends it.
  bool reply = f.type == "config_ack" || f.type == "config_error";
  if (reply) {
    bool ok = f.type == "config_ack";
    if (!f.id.empty() && cfg_.comms && cfg_.comms->CommsReply(f.id, ok)) return;
    if (CardReply(f.id, ok)) return;
    if (auto sr = StreamReplier(); sr && sr(f.id, ok, "")) return;
  }
  // Asked before the draft test below, which would otherwise hand the acks of the context frames
  // to the drafts sink.
  if (context_->Reply(f)) return;
  if (IsDraftResult(f.type) || f.type == "config_error") {
    if (cfg_.drafts) cfg_.drafts->Result(f.type, f.id, f.data);
    return;
  }
  Log("debug", "frame ignored", "type", f.type);
}

// ---- reasoning and other devices' turns ------------------------------------------------------------

void Manager::NoteReasoning(const std::string& turn_id, const std::string& text) {
  if (text.empty()) return;
  // Under the record's lock, as the turn's end forgets its reasoning: a piece of a turn that is
  // ending lands before the end forgets it, or finds another running turn.
  std::lock_guard l(mu_);
  // Reasoning without an id belongs to this laptop's active turn; with none active it is dropped.
  std::string id = turn_id.empty() ? turns_->ActiveID() : turn_id;
  if (id.empty() || id.size() > kMaxIdBytes) return;
  reasoning_->Note(id, text, cfg_.clock->Now());
}

std::string Manager::TakeThinking(const std::string& turn_id) {
  // Taking removes the buffer, so a turn's reasoning is handed out once.
  auto raw = reasoning_->Take(turn_id);
  if (!raw) return "";
  return CleanThinking(*raw);
}

namespace detail {

void Reasoning::Note(const std::string& id, const std::string& text, Time now) {
  std::lock_guard l(mu_);
  // Expired buffers are swept on each note, so reasoning of turns that never completed does not
  // pile up; it needs no timer of its own.
  for (auto it = bufs_.begin(); it != bufs_.end();) {
    it = now - it->second.at > kThinkTTL ? bufs_.erase(it) : std::next(it);
  }
  auto it = bufs_.find(id);
  if (it == bufs_.end()) {
    if (bufs_.size() >= kMaxThink) {
      // When full, the buffer that has gone longest without a new piece makes room, not the one
      // created first.
      auto oldest = std::min_element(bufs_.begin(), bufs_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      bufs_.erase(oldest);
    }
    it = bufs_.emplace(id, Buf{}).first;
  }
  Buf& buf = it->second;
  // Refreshed even when the buffer is already full, so a long turn that is still reasoning does
  // not expire.
  buf.at = now;
  // With 100 bytes left, only the first 100 of the piece are added and the rest is lost. The min
  // keeps the unsigned subtraction from wrapping.
  std::size_t room = kThinkBytes - std::min(kThinkBytes, buf.b.size());
  if (room == 0) return;
  // The cut can fall inside a multi-byte character; trailing bytes are then removed until the
  // piece is valid UTF-8.
  std::string piece = text.substr(0, room);
  while (!piece.empty() && !base::IsValidUtf8(piece)) piece.pop_back();
  buf.b += piece;
}

std::optional<std::string> Reasoning::Take(const std::string& turn_id) {
  std::lock_guard l(mu_);
  auto it = bufs_.find(turn_id);
  if (it == bufs_.end()) return std::nullopt;
  std::string raw = std::move(it->second.b);
  bufs_.erase(it);
  return raw;
}

void Reasoning::Forget(const std::string& turn_id) {
  std::lock_guard l(mu_);
  bufs_.erase(turn_id);
}

void Reasoning::Clear() {
  std::lock_guard l(mu_);
  bufs_.clear();
}

}  // namespace detail

void Manager::NoteOtherRunning(const std::string& turn_id) {
  if (turn_id.empty() || turn_id.size() > kMaxIdBytes) return;
  turns_->NoteOther(turn_id, cfg_.clock->Now());
}

void Manager::ForgetOther(const std::string& turn_id) { turns_->ForgetOther(turn_id); }

}  // namespace quiv::gateway
