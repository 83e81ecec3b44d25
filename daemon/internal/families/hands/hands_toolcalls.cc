// The Companion's laptop tool calls: the bounded pool on the injected executor, the browser verbs,
// their captions and the answer over the road.
#include "internal/families/hands/hands_family.h"

#include <nlohmann/json.hpp>

#include "internal/egress/url.h"
#include "internal/families/hands/hands_emit.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/hands/browserhand/watchsource.h"
#include "internal/rpc/error.h"

namespace quiv::families {

namespace {

namespace m = nodeapi::method;
namespace ev = nodeapi::event;

// The browser tools and their verbs; "laptop_browser_task" starts a task and has none.
bool BrowserTool(const std::string& tool, std::string* verb) {
  // The empty verb of "laptop_browser_task" tells DispatchBrowser to start a task; the other verbs
  // go to Follow.
  static const std::map<std::string, std::string> verbs = {
      {"laptop_browser_open", "open"},     {"laptop_browser_read", "read"},
      {"laptop_browser_click", "click"},   {"laptop_browser_type", "type"},
      {"laptop_browser_scroll", "scroll"}, {"laptop_browser_screenshot", "screenshot"},
      {"laptop_browser_end", "end"},       {"laptop_browser_task", ""}};
  auto it = verbs.find(tool);
  // False leaves the verb untouched, and Dispatch then hands the call to the engine instead of the
  // browser.
  if (it == verbs.end()) return false;
  *verb = it->second;
  return true;
}

// The outcome "hands.done" reports for a finished status; nullopt for refused and declined.
std::optional<std::string> DoneOutcome(const std::string& status) {
  if (status == "ok" || status == "failed" || status == "changed" || status == "unconfirmed") return status;
  if (status == "cancelled") return std::string("killed");
  return std::nullopt;
}

constexpr const char* kTaskNote =
    "The atom blessed this task. Use the browser tools with this task_id; end it when the goal is done.";

// The captions of watched browser steps, by key.
const std::map<std::string, std::string>& CaptionTexts() {
  static const std::map<std::string, std::string> texts = {
      {"node.hands.caption.click", "Pressing something on the page"},
      {"node.hands.caption.open", "Opening {host}"},
      {"node.hands.caption.openNoHost", "Opening a page"},
      {"node.hands.caption.outside", "That was outside what you allowed. Nothing was done."},
      {"node.hands.caption.read", "Reading the page"},
      {"node.hands.caption.screenshot", "Looking at the page"},
      {"node.hands.caption.scroll", "Scrolling"},
      {"node.hands.caption.type", "Typing into a field"}};
  return texts;
}

}  // namespace

// ---- dispatch ----

void HandsFamily::Submit(const ToolCall& call) {
  if (closed_) return;
  // Without an executor the call runs on the caller's thread, so Submit returns after the answer
  // was tried, and neither the count nor the queue is used.
  if (!o_.executor) {
    Dispatch(call);
    return;
  }
  {
    std::lock_guard<std::mutex> l(pool_mu_);
    // running_ counts posted tasks, not calls: a task keeps its place while it works through the
    // queue. A call is queued only when all the places are taken, so some running task will look
    // at the queue again.
    if (running_ >= kHandsRunning) {
      if (queued_.size() >= kHandsQueued) {
        if (o_.log)
          o_.log->Warn("hands", "too many tool calls at once; this one is dropped", "call", call.call_id,
                       "tool", call.tool);
        return;
      }
      queued_.push_back(call);
      return;
    }
    ++running_;
  }
  // The posted task holds a weak pointer so that it does not keep the family alive. If the family
  // is gone by the time the task runs, the call ends there without an answer.
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  o_.executor->Post([weak, call] {
    auto f = weak.lock();
    if (!f) return;
    f->Dispatch(call);
    f->RunPool();
  });
}

// Runs what waits, in arrival order, on this task, then gives the place back.
void HandsFamily::RunPool() {
  while (true) {
    ToolCall next;
    {
      // The empty check and the release of the place share one lock with Submit's count. Apart,
      // Submit could queue a call just after the last task saw an empty queue, and that call would
      // wait with no task to run it.
      std::lock_guard<std::mutex> l(pool_mu_);
      if (queued_.empty() || closed_) {
        --running_;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    // A call that waited may have fallen out of the link's list of calls it can still answer: its
    // answer could never be delivered, so it does not run at all.
    if (!o_.road->Owns(next.call_id)) {
      RefuseUnowned(next);
      continue;
    }
    // Runs outside pool_mu_, since a call can wait long on a card and Submit must still be able to
    // queue others.
    Dispatch(next);
  }
}

// Leaves an audit row and nothing else: no answer over the road and no "hands.done", unlike a call
// refused inside Dispatch.
void HandsFamily::RefuseUnowned(const ToolCall& call) {
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "hand";
  row.call = call.call_id;
  row.tool = call.tool;
  row.origin = call.turn_origin;
  row.outcome = "refused";
  row.reason = "not_owned";
  (void)eng_->AuditLog()->AppendRow(row);
}

hands::Result HandsFamily::DispatchBrowser(const std::string& verb, const hands::Call& call) {
  auto b = Browser();
  if (!b) {
    // The engine is asked even when there is no browser, so its own refusal word wins in the audit
    // row and the answer. "no_browser" is used when the engine has no objection, which it shows by
    // an empty word.
    std::string word = eng_->Admit(call);
    hands::Row row;
    row.ts = o_.clock->Now();
    row.kind = "browser_refusal";
    row.call = call.id;
    row.tool = call.tool;
    row.cls = "ACT";
    row.outcome = "refused";
    row.reason = word.empty() ? "no_browser" : word;
    (void)eng_->AuditLog()->AppendRow(row);
    hands::Result r;
    r.call_id = call.id;
    r.status = "refused";
    r.reason = row.reason;
    return r;
  }
  if (verb.empty()) {
    auto started = b->HandleTask(ctx_, call);
    hands::Result r = std::move(started.second);
    // A started task returns its id as a bare string. It is taken out before r.data is replaced by
    // the object that carries the id and the note.
    if (r.status == "ok" && r.data.is_string()) {
      std::string task_id = r.data.get<std::string>();
      // The watch gets the tab before the Companion hears the task started, so a phone that
      // watches sees the first step.
      if (auto nb = Neighbours(); nb->watch_attached && started.first)
        nb->watch_attached(task_id, browserhand::NewWatchSource(started.first));
      r.data = nlohmann::json{{"task_id", std::move(task_id)}, {"note", kTaskNote}};
    }
    return r;
  }
  hands::Result r = b->Follow(ctx_, verb, call);
  // The caption is made before the picture is checked, because PictureAnswer may turn "ok" into
  // "failed". A screenshot that was taken but is too large to send is therefore still captioned.
  CaptionStep(verb, r, call);
  PictureAnswer(r);
  return r;
}

// Rewrites a browser result with a "png" string into the image form of the answer. Results without
// a picture pass unchanged and also give true; false means the picture was too large, which r then
// states itself.
bool HandsFamily::PictureAnswer(hands::Result& r) {
  if (!r.data.is_object()) return true;
  auto png = r.data.find("png");
  if (png == r.data.end() || !png->is_string()) return true;
  // The browser hands the picture over as Base64 already (DevTools' own form).
  std::string b64 = png->get<std::string>();
  // The limit is on the Base64 text, which is about a third longer than the picture's bytes.
  if (b64.size() > kMaxBrowserPicture) {
    r.status = "failed";
    r.reason = "too_large";
    r.data = nullptr;
    return false;
  }
  // Read before the next line replaces r.data, which would take the old "mime" with it.
  std::string mime = r.data.value("mime", std::string("image/png"));
  r.data = nlohmann::json{{"image", {{"mime", mime}, {"data", std::move(b64)}}}};
  return true;
}

std::optional<std::string> HandsFamily::Caption(const std::string& verb, const hands::Result& r,
                                                const std::string& args) {
  bool outside = r.status == "refused" && r.reason == "outside_plan";
  // A step that failed, or was refused for a reason other than the plan, gets no caption.
  if (r.status != "ok" && !outside) return std::nullopt;
  std::string key;
  std::string host;
  if (verb == "read" || verb == "type" || verb == "click" || verb == "scroll" || verb == "screenshot") {
    key = "node.hands.caption." + verb;
  } else if (verb == "open") {
    key = "node.hands.caption.openNoHost";
    // Parsing without exceptions gives a discarded value for bad JSON, which is not an object, so
    // the caption stays "Opening a page".
    auto j = nlohmann::json::parse(args.empty() ? "{}" : args, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("url"); it != j.end() && it->is_string()) {
        if (auto u = egress::ParseUrl(it->get<std::string>()); u && !u->Hostname().empty()) {
          key = "node.hands.caption.open";
          // Just the host reaches the caption; the path and query of the page stay out of it.
          host = u->Hostname();
        }
      }
    }
  } else {
    return std::nullopt;
  }
  // Comes after the verb check, so a verb without a caption, such as "end", stays without one even
  // when it was outside the plan.
  if (outside) key = "node.hands.caption.outside";
  auto it = CaptionTexts().find(key);
  if (it == CaptionTexts().end()) return std::nullopt;
  std::string text = it->second;
  // 6 is the length of "{host}". Texts without the placeholder are left as they are.
  if (auto at = text.find("{host}"); at != std::string::npos) text.replace(at, 6, host);
  return text;
}

void HandsFamily::CaptionStep(const std::string& verb, const hands::Result& r, const hands::Call& call) {
  auto nb = Neighbours();
  const auto& caption = nb->watch_caption;
  if (!caption) return;
  auto j = nlohmann::json::parse(call.args.empty() ? "{}" : call.args, nullptr, false);
  if (!j.is_object()) return;
  auto id = j.find("task_id");
  // Captions are filed under the task, so a call without a usable task_id is passed over.
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) return;
  if (auto text = Caption(verb, r, call.args)) caption(id->get<std::string>(), *text);
}

// Words not listed, the empty one included, count as an ordinary end.
std::string HandsFamily::WatchEndReason(const std::string& word) {
  if (word == "idle") return "timeout";
  if (word == "stopped") return "stop_everything";
  if (word == "superseded") return "stopped_laptop";
  return "done";
}

// Runs one call to its end on the current thread: the result first, then the event, the answer and
// the new state.
void HandsFamily::Dispatch(const ToolCall& in) {
  hands::Call c;
  c.id = in.call_id;
  c.tool = in.tool;
  c.args = in.args;
  c.turn_id = in.turn_id;
  c.turn_origin = in.turn_origin;
  c.origin_device = in.origin_device;
  c.target_device = in.target_device;
  c.server_tainted = in.tainted;
  c.hints.requires_approval = in.requested;

  std::string verb;
  hands::Result r = BrowserTool(in.tool, &verb) ? DispatchBrowser(verb, c) : eng_->Handle(ctx_, c);
  // A silent result skips the event, the answer and Publish alike.
  if (r.silent) return;
  if (auto outcome = DoneOutcome(r.status)) {
    nodeapi::EventDataHandsDone d;
    if (!r.card_id.empty()) d.card_id = r.card_id;
    d.tool = in.tool;
    d.outcome = *outcome;
    d.class_ = ClassOf(in.tool);
    Emit<ev::HandsDone>(d);
  }
  std::optional<std::string> data;
  // Data goes out with "ok" alone, and null becomes "{}" so that an ok answer carries JSON text.
  if (r.status == "ok") data = r.data.is_null() ? std::string("{}") : r.data.dump();
  // An answer that does not leave is logged and not tried again here; Publish still runs.
  if (auto st = o_.road->SendToolResult(in.call_id, r.status, r.reason, data); !st) {
    if (o_.log) o_.log->Warn("hands", "the answer did not leave", "why", ErrKind(st.error()));
  }
  Publish();
}

}  // namespace quiv::families
