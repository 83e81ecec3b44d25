/*
 * Turns the daemon's notify events into desktop notifications, or leaves them to the app's own
 * pages, and carries the answers back as daemon calls. An event is rendered from the copy table,
 * checked against the ids already seen, then posted if the permission state gives mode "os".
 * Respond finds the event again by its id and opens a room or the panel, sends a reply, or reports
 * the action. Daemon calls run through Background, and the destructor waits for them. One mutex
 * guards the event maps and the cached mode; it is released before the host, the poster or the
 * daemon is called.
 */
#include "internal/notifier/notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/shellcopy/shellcopy.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::notifier {

namespace {

// Limit on order_: when a new event pushes it past 256 ids, OnNotify drops the oldest from seen_
// and live_, after which a repeat of that id counts as new.
constexpr size_t kKeep = 256;
constexpr auto kModeFresh = std::chrono::seconds(30);
constexpr auto kReplyWait = std::chrono::seconds(20);
// This text and the next are compared word for word with error texts in ReadSettings and
// RequestPermission, so a change of wording where the errors are made has to be made here too.
const char* const kNoCentre = "notifyauth: no native notification centre in this process";
const char* const kNotInTime = "notifyauth: the prompt was not answered in time";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The daemon cuts arguments at 200 characters; a longer one from anywhere else is cut here too.
std::string Cut200(const std::string& v) {
  // Counts characters, not bytes: a UTF-8 continuation byte (10xxxxxx) starts no character. The
  // cut falls where the 201st character begins, so no character is split: 201 two-byte letters,
  // 402 bytes, come back as the first 400 bytes.
  size_t chars = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
      if (chars == 200) return v.substr(0, i);
      ++chars;
    }
  }
  return v;
}

using Kind = nodeapi::EventDataNotifyKind;
namespace method = nodeapi::method;

// Decides both which posts OnNotify records in delivered_ and which kinds ClearKind accepts, so
// the two stay in step.
bool Clearable(const std::string& kind) { return kind == Kind::kCallMissed; }

// The time runs from this call. The background tasks call it when they run, so time spent queued
// does not eat into the wait.
base::Context Within(Duration d) {
  return base::Context::WithTimeout(base::Context::Background(),
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace

// ---- markers ----

bool FileMarker::Asked() {
  // A missing or unreadable file counts as not asked. With an empty stamp_ the file's presence is
  // enough; otherwise the text must carry the same stamp, so a marker left under another stamp no
  // longer counts.
  auto got = base::ReadFile(path_, 4096);
  if (!got) return false;
  if (stamp_.empty()) return true;
  return Trim(*got) == "asked " + stamp_;
}

base::Status FileMarker::MarkAsked() {
  // The folder gets mode 0700 only when it is created here; the permissions of one that already
  // exists are left alone.
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Failf("notifier: mkdir {}: {}", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  return base::WriteFileAtomic(path_, "asked " + stamp_ + "\n", 0600);
}

base::Status FileMarker::Clear() {
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::PathError("remove", path_, errno));
  return {};
}

bool MemMarker::Asked() {
  std::lock_guard<std::mutex> l(mu_);
  return on_;
}
base::Status MemMarker::MarkAsked() {
  std::lock_guard<std::mutex> l(mu_);
  on_ = true;
  return {};
}
base::Status MemMarker::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  on_ = false;
  return {};
}

// ---- text ----

std::optional<std::string> Text(std::string_view copy_key, const Data& args) {
  // Both "node.notify.app" and "notify.app" look up "notify.app". A key outside "notify." or
  // absent from the copy table gives nullopt, which callers take as nothing to post.
  std::string_view key = copy_key;
  if (key.rfind("node.", 0) == 0) key.remove_prefix(5);
  if (key.rfind("notify.", 0) != 0 || !shellcopy::Has(key)) return std::nullopt;
  std::string copy = shellcopy::T(key);
  // One pass over the copy: a placeholder is filled once, so "{x}" inside a value stays as text.
  std::string out;
  for (size_t i = 0; i < copy.size();) {
    if (copy[i] == '{') {
      size_t j = i + 1;
      while (j < copy.size() && (std::isalnum(static_cast<unsigned char>(copy[j])) || copy[j] == '_')) ++j;
      // A named placeholder with no matching argument vanishes from the text. An empty "{}" or a
      // brace that is never closed does not match here and is copied as it stands.
      if (j > i + 1 && j < copy.size() && copy[j] == '}') {
        if (auto it = args.find(copy.substr(i + 1, j - i - 1)); it != args.end()) out += Cut200(it->second);
        i = j + 1;
        continue;
      }
    }
    out += copy[i++];
  }
  // Runs of whitespace become one space, which is written only once a later visible character
  // arrives, so none is left at either end: " Hi \n there " gives "Hi there". This also closes the
  // gap an unfilled placeholder leaves.
  std::string collapsed;
  bool space = false;
  for (char ch : out) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += ch;
  }
  return collapsed;
}

// ---- router ----

Router::Router(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
  if (!c_.executor) c_.executor = clock::DefaultExecutor();
  if (c_.wait <= Duration::zero()) c_.wait = std::chrono::seconds(5);
  // Gives the router an event source of its own, so lines passed to OnEvent are decoded and
  // handled by the same path as those from a source given to Listen.
  Listen(own_events_);
}

// Background tasks hold a bare pointer to the router, so destruction blocks until the last of them
// has counted down.
Router::~Router() { Wait(); }

void Router::Background(std::function<void()> fn) {
  {
    // Counted before posting, so Wait cannot see zero while a task is on its way to the executor.
    std::lock_guard<std::mutex> l(wg_mu_);
    ++wg_;
  }
  // Notifies with the lock held: a waiter in the destructor cannot go on and destroy wg_cv_ while
  // notify_all is still using it. It is also handed over as the alternative to the task, so that a
  // task which cannot be posted gives its count back.
  auto done = [this] {
    std::lock_guard<std::mutex> l(wg_mu_);
    if (--wg_ == 0) wg_cv_.notify_all();
  };
  clock::PostOrElse(
      *c_.executor,
      [fn = std::move(fn), done] {
        fn();
        done();
      },
      done);
}

void Router::Wait() {
  std::unique_lock<std::mutex> l(wg_mu_);
  wg_cv_.wait(l, [this] { return wg_ == 0; });
}

void Router::Start() {
  auto title = [](const char* key) { return shellcopy::T(key); };
  std::vector<Action> draft = {{"open", title("notify.action.open"), false},
                               {"discard", title("notify.action.discard"), true}};
  std::vector<Action> task = {{"open", title("notify.action.open"), false},
                              {"dismiss", title("notify.action.dismiss"), false}};
  // A failed registration is logged and the rest go on. These category ids must match the ones
  // OnNotify and Reply post with.
  if (c_.post) {
    auto reg = [&](const std::string& id, const std::vector<Action>& acts) {
      if (auto st = c_.post->Register(id, acts); !st)
        Log(fmt::format("notify: register \"{}\": {}", id, st.error().Text()));
    };
    reg("quivlets.draft", draft);
    reg("quivlets.task", task);
    // Direct messages get a text field if the poster supports one; otherwise they get the same
    // buttons as a task.
    if (auto* rp = dynamic_cast<ReplyPoster*>(c_.post)) {
      if (auto st = rp->RegisterWithReply("quivlets.dm", task, title("notify.reply.placeholder"),
                                          title("notify.action.reply"));
          !st)
        Log(fmt::format("notify: register \"quivlets.dm\": {}", st.error().Text()));
    } else {
      reg("quivlets.dm", task);
    }
  }
  // Reads the permission once at the start, so the mode is set and announced before the first
  // event needs it.
  Refresh();
}

void Router::Listen(nodelink::Events& events) {
  // The handler keeps a bare pointer to this router, so the router must outlive deliveries from
  // the given source.
  events.On<nodeapi::event::Notify>([this](const nodeapi::EventDataNotify& d) { OnNotify(d); });
}

void Router::OnEvent(std::string_view name, std::string_view raw) { own_events_.Deliver(name, raw); }

void Router::OnNotify(const nodeapi::EventDataNotify& d) {
  Event ev;
  ev.notify_id = d.notify_id;
  if (ev.notify_id.empty()) return;
  ev.kind = d.kind.str();
  ev.copy_key = d.copy_key;
  ev.args = d.args;
  for (const auto& a : d.actions) ev.actions.push_back(a.str());
  ev.draft_id = d.target.draft_id.value_or("");
  ev.turn_id = d.target.turn_id.value_or("");
  ev.thread_id = d.target.thread_id.value_or("");
  auto body = Text(ev.copy_key, ev.args);
  if (!body) {
    Log(fmt::format("notify: no copy for {}; nothing posted", nlohmann::json(ev.copy_key).dump()));
    return;
  }
  // The fingerprint that tells a repeat from an update. The zero bytes keep neighbouring fields
  // apart: without them, draft "ab" with turn "c" would equal draft "a" with turn "bc".
  std::string print = *body;
  print.push_back('\0');
  print += ev.draft_id;
  print.push_back('\0');
  print += ev.turn_id;
  print.push_back('\0');
  print += ev.thread_id;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = seen_.find(ev.notify_id);
    bool had = it != seen_.end();
    // Stored even for a repeat, so Respond works from the latest copy. The same id with other text
    // or another target passes the check below and is posted again.
    live_[ev.notify_id] = ev;
    if (had && it->second == print) return;  // a repeat
    if (!had) {
      order_.push_back(ev.notify_id);
      if (order_.size() > kKeep) {
        std::string old = order_.front();
        order_.pop_front();
        seen_.erase(old);
        live_.erase(old);
      }
    }
    seen_[ev.notify_id] = print;
  }
  if (ev.kind == Kind::kCompanionReply) {
    // The id is forgotten as well as skipped, so the same event arriving later is not taken for a
    // repeat and can still be posted.
    if (auto* k = dynamic_cast<KeyChecker*>(c_.host); k && k->LookingAtCompanion()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.erase(ev.notify_id);
        live_.erase(ev.notify_id);
      }
      Log("notify: companion reply " + ev.notify_id + " not posted (the atom is looking at the Companion)");
      return;
    }
  }
  if (ModeForPosting() != "os" || !c_.post) return;  // the pages show it from the event line itself
  std::string title =
      shellcopy::T(ev.kind == Kind::kCompanionReply ? "notify.companion_reply_title" : "notify.app");
  std::string category;
  // A direct message with a thread takes the category with the reply field. A notice that a reply
  // failed does not, and falls through to the choice by its actions.
  if (ev.kind == Kind::kDm && !ev.thread_id.empty() &&
      ev.copy_key.rfind("node.notify.reply_failed.", 0) != 0) {
    category = "quivlets.dm";
  } else {
    bool discard = false;
    for (const auto& a : ev.actions) discard = discard || a == nodeapi::NotifyAction::kDiscard;
    category = discard ? "quivlets.draft" : "quivlets.task";
  }
  // These ids travel inside the notification, so Respond can still find the conversation when
  // live_ no longer holds the event.
  Data data;
  if (!ev.thread_id.empty()) {
    auto n = ev.args.find("name");
    data = {{"thread_id", ev.thread_id}, {"name", n == ev.args.end() ? "" : n->second}};
  } else if (ev.kind == Kind::kCompanionReply && !ev.turn_id.empty()) {
    data = {{"turn_id", ev.turn_id}};
  }
  if (auto st = c_.post->Post(ev.notify_id, title, *body, category, data); !st) {
    Log("notify: post " + ev.notify_id + ": " + st.error().Text() + " (the panel will show it)");
    // The permission word stays "granted" while the mode drops to "face". ModeForPosting keeps
    // that answer for 30 s: an event 29 s later still goes to the pages, while one at 30 s reads
    // the settings again and may return to "os".
    SetMode("face", "granted");
    return;
  }
  if (Clearable(ev.kind)) {
    std::lock_guard<std::mutex> l(mu_);
    delivered_[ev.notify_id] = ev.kind;
  }
}

void Router::ShowPanelNotify(bool with_thread, std::string* where) {
  if (auto* p = dynamic_cast<PanelOpener*>(c_.host)) {
    p->ShowPanelFor("notify");
  } else if (c_.host) {
    c_.host->ShowPanel();
  }
  // The pointer is written only when with_thread is true, and it must then be valid; it is set
  // even if there is no host to show a panel.
  if (with_thread) *where = "panel";
}

void Router::Respond(const Response& r) {
  if (r.err) {
    Log("notify: response error: " + r.err->Text());
    return;
  }
  std::string action = r.action;
  // The desktop's names for a plain click and for a text answer are mapped to the router's own
  // words. An unknown action returns before live_ is touched, so the event stays available for a
  // later response.
  if (action == "DEFAULT_ACTION") action = "open";
  if (action == "TEXT_REPLY") action = "reply";
  if (action != "open" && action != "reply" && action != "discard" && action != "dismiss") {
    Log("notify: ignoring action " + nlohmann::json(r.action).dump());
    return;
  }
  Event ev;
  bool known = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = live_.find(r.id); it != live_.end()) {
      ev = it->second;
      known = true;
      // Taken out on the first response. Dropping the fingerprint too means the daemon can send
      // the same id again and have it posted.
      live_.erase(it);
    }
    seen_.erase(r.id);
  }
  auto from_data = [&](const char* key) {
    auto it = r.data.find(key);
    return it == r.data.end() ? std::string() : it->second;
  };
  // The remembered event comes first; the notification's own data fills in what it lacks.
  std::string thread = !ev.thread_id.empty() ? ev.thread_id : from_data("thread_id");
  std::string turn = !ev.turn_id.empty() ? ev.turn_id : from_data("turn_id");
  std::string name;
  if (auto it = ev.args.find("name"); it != ev.args.end()) name = it->second;
  if (name.empty()) name = from_data("name");
  // A reply ends here and goes out as its own call, without the notify action call at the end of
  // this method.
  if (action == "reply") {
    Reply(thread, r.user_text, name);
    return;
  }
  if (action == "open") {
    if (auto* a = dynamic_cast<CanvasAside*>(c_.host)) a->StepCanvasAside();
    auto* rooms = dynamic_cast<RoomsOpener*>(c_.host);
    auto* probe = dynamic_cast<RoomsProbe*>(c_.host);
    std::string where;
    // Rooms are used only when the host can open them, a thread is known, and the host either has
    // no probe or says the rooms are showing. Everything else opens the panel.
    if (rooms && !thread.empty() && (!probe || probe->RoomsShowing())) {
      rooms->ShowRooms("exchanges");
      Background([this, thread] {
        nodeapi::RoomOpenParams p;
        p.room = "exchanges";
        p.params = {{"thread_id", thread}};
        if (!c_.call) return;
        if (auto res = c_.call->Call<method::RoomOpen>(Within(c_.wait), p);
            !res && !res.error().Is(nodeclient::kErrBadResult))
          Log(fmt::format("notify: {} exchanges: {}", method::RoomOpen::kName, res.error().Text()));
      });
    } else {
      ShowPanelNotify(!thread.empty(), &where);
    }
    // Members keep this order. A known event for draft "d1" gives
    // {"notify_id":"n1","target":{"draft_id":"d1"}}; an unknown one without ids carries no target
    // at all.
    nlohmann::ordered_json open;
    open["notify_id"] = r.id;
    if (!where.empty()) open["where"] = where;
    nlohmann::ordered_json target = nlohmann::ordered_json::object();
    if (known && !ev.draft_id.empty()) target["draft_id"] = ev.draft_id;
    if (!turn.empty()) target["turn_id"] = turn;
    if (!thread.empty()) target["thread_id"] = thread;
    if (known || !thread.empty() || !turn.empty()) open["target"] = target;
    Emit("node:notify-open", open.dump());
  }
  // Reached for open, discard and dismiss. A result that does not decode is not logged as a
  // failure, since the daemon did answer.
  Background([this, id = r.id, action] {
    if (!c_.call) return;
    nodeapi::NotifyActionParams p;
    p.notify_id = id;
    p.action = action;
    if (auto res = c_.call->Call<method::NotifyAction>(Within(c_.wait), p);
        !res && !res.error().Is(nodeclient::kErrBadResult))
      Log(fmt::format("notify: {} {} {}: {}", method::NotifyAction::kName, id, action, res.error().Text()));
  });
}

void Router::Reply(const std::string& thread_id, const std::string& text, const std::string& name) {
  std::string words = Trim(text);
  if (thread_id.empty() || words.empty()) {
    Log("notify: a reply with no conversation or no words was ignored");
    return;
  }
  Background([this, thread_id, words, name] {
    if (!c_.call) return;
    nodeapi::NotifyReplyParams p;
    p.thread_id = thread_id;
    p.text = words;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kReplyWait);
    auto res = c_.call->Call<method::NotifyReply>(ctx, p);
    // An answer whose record does not read still says the daemon took the reply.
    if (res || res.error().Is(nodeclient::kErrBadResult)) return;
    const std::string_view m = method::NotifyReply::kName;
    // A refusal with a reason ends here, without a local notice that would double the daemon's
    // own. Timeouts, a lost link and errors without a reason go on to the notice below.
    if (const auto* ce = res.error().As<nodelink::CallError>(); ce && !ce->reason.empty()) {
      Log(fmt::format("notify: {} refused: reason={} (the daemon says so itself)", m, ce->reason));
      return;
    }
    Log(fmt::format("notify: {} got no answer: {}", m, res.error().Text()));
    std::string who = name.empty() ? shellcopy::T("notify.reply_failed.someone") : name;
    auto body = Text("notify.reply_failed.other", {{"name", who}});
    if (!body) return;
    // One id per conversation, so a second failure in the same thread replaces the first in live_.
    // The stored event lets a response to this notice find the thread and the name.
    std::string id = "reply-failed:" + thread_id;
    Event ev;
    ev.notify_id = id;
    ev.kind = Kind::kDm;
    ev.copy_key = "node.notify.reply_failed.other";
    ev.args = {{"name", who}};
    ev.thread_id = thread_id;
    {
      std::lock_guard<std::mutex> l(mu_);
      live_[id] = ev;
      order_.push_back(id);
    }
    // Reads the settings afresh instead of trusting the cached mode. If the notice cannot be
    // posted, the panel is opened in its place.
    if (Refresh() == "os" && c_.post) {
      auto st = c_.post->Post(id, shellcopy::T("notify.app"), *body, "quivlets.task",
                              {{"thread_id", thread_id}, {"name", who}});
      if (st) return;
      Log("notify: reply-failed post: " + st.error().Text());
    }
    std::string where;
    ShowPanelNotify(true, &where);
  });
}

std::pair<std::string, std::string> Router::ReadSettings() {
  // Sources in order of detail: the settings reader, then the poster's yes or no, then the marker.
  // Having asked before without being authorized now is read as "denied"; a process with no
  // notification centre is passed over without a log line.
  if (c_.rd) {
    auto s = c_.rd->Read();
    if (s) return {s->status, s->style};
    if (s.error().Text() != kNoCentre)
      Log("notify: could not read the notification settings: " + s.error().Text());
  }
  if (c_.post) {
    if (auto a = c_.post->Authorized(); a && *a) return {"authorized", "banner"};
  }
  if (c_.marker && c_.marker->Asked()) return {"denied", "none"};
  return {"not_determined", "none"};
}

std::string Router::StateWord() {
  auto [status, style] = ReadSettings();
  std::string word;
  if (status == "authorized" || status == "provisional" || status == "ephemeral") {
    // Permission with the style "none" gets a word of its own, which Refresh does not count as
    // granted, so such events go to the pages.
    word = style == "none" ? "style_none" : "granted";
  } else if (status == "denied") {
    word = "denied";
  } else {
    // An earlier ask that ended in an error turns "undetermined" into "blocked".
    word = c_.failed && c_.failed->Asked() ? "blocked" : "undetermined";
  }
  if (word == "denied" || word == "granted" || word == "style_none") {
    // Once the desktop gives a settled answer, the failed ask is forgotten, so a later return to
    // undetermined is not reported as blocked.
    if (auto* cl = dynamic_cast<Clearer*>(c_.failed.get()); cl && c_.failed->Asked()) (void)cl->Clear();
  }
  std::string line = "status=" + status + " style=" + style + " face=" + word;
  bool first = false, changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Logged only when the line differs from the last one, since this runs on every reading of the
    // permission.
    if (line != last_line_) {
      changed = true;
      first = !logged_line_;
      logged_line_ = true;
      last_line_ = line;
    }
  }
  if (changed) Log((first ? "notify: permission on launch: " : "notify: permission changed: ") + line);
  return word;
}

void Router::SetMode(const std::string& mode, const std::string& word) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = mode_ != mode;
    mode_ = mode;
    perm_ = word;
    // Starts the 30 s during which ModeForPosting trusts this mode.
    read_at_ = c_.clock->Now();
  }
  if (changed) Log("notify: mode " + mode);
  // Sent even when nothing changed, and after the lock is released, so a receiver that asks for
  // Mode() in return does not deadlock.
  Emit("node:notify-mode", mode);
  Emit("node:notify-permission", word);
}

std::string Router::Refresh() {
  std::string word = StateWord();
  std::string mode = word == "granted" ? "os" : "face";
  SetMode(mode, word);
  return mode;
}

std::string Router::ModeForPosting() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // An empty perm_ means the settings have not been read yet, so the age of the reading is not
    // considered.
    if (!perm_.empty() && c_.clock->Now() - read_at_ < kModeFresh) return mode_;
  }
  return Refresh();
}

std::string Router::Mode() {
  std::lock_guard<std::mutex> l(mu_);
  return mode_;
}

std::string Router::Permission() {
  std::string word = StateWord();
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = word != perm_;
  }
  // Skipped when the word is the same, so a "face" mode set after a failed post survives this call
  // and its 30 s are not renewed.
  if (changed) SetMode(word == "granted" ? "os" : "face", word);
  return word;
}

void Router::Attach() {
  // Brings the state up to date, which announces only a change; the two events below are sent
  // regardless, so a page that has just attached learns the state.
  Permission();
  std::string mode, word;
  {
    std::lock_guard<std::mutex> l(mu_);
    mode = mode_;
    word = perm_;
  }
  Emit("node:notify-mode", mode);
  Emit("node:notify-permission", word);
}

std::string Router::RequestPermission() {
  std::string word = Permission();
  if (!c_.req || (word != "undetermined" && word != "blocked")) return word;
  Log("notify: asking the desktop for permission (the atom tapped Allow)");
  auto got = c_.req->RequestAuthorization();
  if (got) {
    Log(fmt::format("notify: the ask was answered: granted={}", *got));
  } else {
    Log("notify: the ask failed: " + got.error().Text());
  }
  // A prompt that timed out or could not be shown leaves no marker, so the word stays as it was
  // and the ask can be repeated. Another error marks the ask as failed; an answer, yes or no,
  // marks it as asked.
  bool unanswered = !got && (got.error().Text() == kNotInTime || got.error().Text() == kNoCentre);
  if (!unanswered) {
    if (!got) {
      if (c_.failed) {
        if (auto st = c_.failed->MarkAsked(); !st)
          Log("notify: could not remember the failed ask: " + st.error().Text());
      }
    } else if (c_.marker) {
      if (auto st = c_.marker->MarkAsked(); !st)
        Log("notify: could not remember the request: " + st.error().Text());
    }
  }
  Refresh();
  return Permission();
}

int Router::ClearKind(const std::string& kind) {
  auto* rm = dynamic_cast<Remover*>(c_.post);
  if (!rm || !Clearable(kind)) return 0;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = delivered_.begin(); it != delivered_.end();) {
      if (it->second == kind) {
        ids.push_back(it->first);
        // Taken from the record before the poster is called, so removal runs without the lock. The
        // returned count covers every id handed over, including those whose removal only logged an
        // error.
        it = delivered_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : ids) {
    if (auto st = rm->RemoveDelivered(id); !st) Log("notify: remove " + id + ": " + st.error().Text());
  }
  return static_cast<int>(ids.size());
}

}  // namespace quiv::notifier
