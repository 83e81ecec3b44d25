/*
 * Keeps a mutex-guarded copy of the daemon's link, status and settings and turns each change into
 * a tray refresh, a key binding or a page event. Daemon events enter through the listeners added
 * in Listen, while key presses and menu clicks enter through Actions and MenuClick; their daemon
 * calls are posted with Go, and the answers are written back under `mu_`. The methods share one
 * pattern: copy what is needed under the lock, release it, then call out. Window and panel changes
 * bump sequence numbers, and DeclarePresence sends whatever the daemon has not yet taken. Start
 * makes the first forced key binding, and a link-up rereads features, status and settings before
 * declaring the windows again.
 */
#include "internal/shellcore/shellcore.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/nodeapi/methods.h"

namespace quiv::shellcore {
namespace {

using nlohmann::json;

namespace method = nodeapi::method;
namespace event = nodeapi::event;

// Compact JSON on one line. The replace handler matters because the default one throws on invalid
// UTF-8; here the bad bytes become replacement characters.
std::string Params(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A result that came but does not read as its record is an unreadable answer, which the controller
// passes over without a word, as it does an answer it cannot use.
bool Unreadable(const base::Error& e) { return e.Is(nodeclient::kErrBadResult); }

template <class M>
std::string Named(std::string_view what = {}) {
  return "shell: " + std::string(M::kName) + std::string(what) + ": ";
}

}  // namespace

std::string ReasonOf(const base::Error& e) {
  // A refusal that carries no reason word falls through to the checks below, so the pages get
  // "internal" or "droplet_away" and not an empty word.
  if (const auto* ce = e.As<nodelink::CallError>(); ce && !ce->reason.empty()) return ce->reason;
  if (e.Is(nodelink::kErrNotReachable)) return "droplet_away";
  return "internal";
}

// The words ShowPanel may hand to a PanelOpener; with another word it opens the panel through the
// plain Host call. A new reason has to be added here before it reaches the opener.
bool Core::ValidReason(const std::string& r) {
  return r == "notify" || r == "reopen" || r == "summon" || r == "drafts" || r == "launch" ||
         r == "settings" || r == "talk";
}

// Both host and call are used without a null check later, so they must be set and must outlive the
// Core. A missing executor falls back to the default one, and a missing logf just drops log lines.
Core::Core(Config cfg)
    : host_(cfg.host),
      call_(cfg.call),
      executor_(cfg.executor ? cfg.executor : clock::DefaultExecutor()),
      logf_(cfg.logf),
      goos_(cfg.goos),
      wait_(cfg.wait),
      start_wait_(cfg.start_wait) {
  Listen(own_events_);
}

// The listeners capture this, so the events object must not deliver to them once the Core is gone.
// The constructor runs this on own_events_, which is what makes OnEvent work without any outside
// registration.
void Core::Listen(nodelink::Events& ev) {
  ev.On<event::StatusChanged>([this](const nodeapi::Status& st) { SetStatus(st); });
  ev.On<event::SettingsChanged>([this](const nodeapi::Settings& st) { SetSettings(st); });
  ev.On<event::TalkState>([this](const nodeapi::EventDataTalkState& t) { OnTalkState(t); });
  ev.On<event::PowerIdle>([this](const nodeapi::EventDataPowerIdle& p) { OnPowerIdle(p); });
  ev.On<event::ImmersiveOpen>([this](const nodeapi::EventDataImmersiveOpen& o) { OnImmersiveOpen(o); });
}

void Core::Go(std::function<void()> fn) { executor_->Post(std::move(fn)); }

// The time starts counting when this is called. Tasks call it inside the posted function, so
// waiting in the executor's queue does not use up the call's time.
base::Context Core::Deadline(std::chrono::milliseconds d) const {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

void Core::Log(const std::string& line) const {
  if (logf_) logf_(line);
}

// ---- parsing ----

std::optional<Core::StatusT> Core::ParseStatus(const std::string& raw) {
  auto st = nodeclient::DecodeResult<nodeapi::Status>(raw);
  // Empty text and a bare null are turned away here whatever the decoder makes of them, so neither
  // can pass for a status with empty fields.
  if (!st || raw.empty() || raw == "null") return std::nullopt;
  return ParseStatus(*st);
}

Core::StatusT Core::ParseStatus(const nodeapi::Status& st) {
  StatusT s;
  s.auth = st.auth.state.str();
  s.droplet = st.droplet.state.str();
  s.drafts = st.drafts_pending;
  // Without a hands record has_hands stays false, which keeps the hands entry from being offered
  // and, unless the wake listener is on, the stop key from being wanted.
  if (st.hands) {
    s.has_hands = true;
    s.hands_paused = st.hands->paused;
    if (st.hands->pause_reason) s.pause_reason = st.hands->pause_reason->str();
  }
  return s;
}

Core::SettingsT Core::ParseSettings(const nodeapi::Settings& st) {
  SettingsT s;
  s.summon = st.hotkeys.summon;
  s.push_to_talk = st.hotkeys.push_to_talk;
  // An absent immersive key becomes an empty string here; SetSettings then puts the default
  // combination in its place.
  s.immersive = st.hotkeys.immersive.value_or("");
  s.talk_style = st.talk_style.str();
  s.quiet_today = st.notifications.quiet_today;
  return s;
}

// ---- set-up ----

void Core::SetWake(std::shared_ptr<WakeControl> w) {
  std::lock_guard<std::mutex> l(mu_);
  wake_ = std::move(w);
}

void Core::SetBinder(std::shared_ptr<keybinder::KeyBinder> b) {
  std::lock_guard<std::mutex> l(mu_);
  binder_ = std::move(b);
}

void Core::SetFeatures(std::function<void(const std::vector<std::string>&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  features_fn_ = std::move(fn);
}

// Before Start this only stores the values, since Start binds the keys and draws the tray itself.
// Afterwards both are redone at once, because the immersive key and the tray entry depend on them.
void Core::SetImmersive(std::shared_ptr<Immersive> imm, bool key_on) {
  bool started;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Worked out before the move on the next line leaves imm empty. A key without a canvas behind
    // it counts as off.
    imm_key_ = imm != nullptr && key_on;
    imm_ = std::move(imm);
    started = started_;
  }
  if (!started) return;
  ApplyKeys(false);
  RefreshTray();
}

void Core::SetUpdates(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    updates_fn_ = std::move(fn);
  }
  RefreshTray();
}

void Core::SetUpdateView(std::function<trayview::UpdateView()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    update_view_ = std::move(fn);
  }
  RefreshTray();
}

// For when the wake listener is switched on or off: that decides whether ApplyKeys wants the stop
// key, and the tray shows the listener's state. Before Start there is nothing to redo.
void Core::WakeChanged() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) return;
  }
  ApplyKeys(false);
  RefreshTray();
}

void Core::Start() {
  {
    std::lock_guard<std::mutex> l(mu_);
    started_ = true;
  }
  // Forced because applied_ begins with the same defaults as settings_: with default settings the
  // comparison in ApplyKeys could find nothing changed and bind no keys at all.
  ApplyKeys(true);
  RefreshTray();
}

// Later tray refreshes return early once this is set. It does not cancel posted tasks or wait for
// them; draining the executor remains the owner's job.
void Core::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
}

// ---- the daemon link ----

void Core::OnLink(const std::string& state) {
  const bool up = state == "up";
  std::function<void(const std::vector<std::string>&)> features;
  std::shared_ptr<keybinder::KeyBinder> binder;
  {
    std::lock_guard<std::mutex> l(mu_);
    link_ = state;
    // Marks the stored status as belonging to an earlier link, so the first status after a
    // reconnect is not compared with it when SetStatus looks for hands that have just been paused.
    status_on_link_ = false;
    if (!up) {
      // A talk does not outlive its link: the id and the pending start, stop and cancel marks are
      // all dropped, and the binder is told further down.
      talk_id_.clear();
      talk_start_ = stop_asked_ = cancel_asked_ = false;
    } else {
      // Makes the panel and every known window owed again, as the daemon is told everything anew
      // on each link-up. A window with seq 4 and sent 4 goes to seq 5, so DeclarePresence sends it
      // even though nothing about it changed.
      ++panel_seq_;
      for (auto& [id, w] : wins_) ++w.seq;
    }
    features = features_fn_;
    binder = binder_;
  }
  if (!up && features) features({});
  host_->EmitFace("node:link", state);
  RefreshTray();
  if (!up) {
    if (binder) binder->TalkEnded();
    return;
  }
  Go([this] { OnUp(); });
}

// Runs as an executor task after link-up. The order counts: offers_hands_ is set before SetStatus,
// whose key binding and tray refresh read it. A failed read is logged and the next one still runs,
// though with only what is left of the shared time.
void Core::OnUp() {
  // One deadline for the three reads.
  base::Context ctx = Deadline(wait_);
  std::function<void(const std::vector<std::string>&)> features;
  {
    std::lock_guard<std::mutex> l(mu_);
    features = features_fn_;
  }
  auto info = call_->Call<method::NodeInfo>(ctx, {});
  if (!info) {
    if (features) features({});
    if (!Unreadable(info.error())) Log(Named<method::NodeInfo>() + info.error().Text());
  } else {
    std::vector<std::string> list;
    list.reserve(info->features.size());
    for (const auto& f : info->features) list.push_back(f.str());
    {
      std::lock_guard<std::mutex> l(mu_);
      offers_hands_ = std::find(list.begin(), list.end(), nodeapi::Feature::kHands) != list.end();
    }
    if (features) features(list);
  }
  auto status = call_->Call<method::StatusGet>(ctx, {});
  if (status) {
    SetStatus(*status);
  } else if (!Unreadable(status.error())) {
    Log(Named<method::StatusGet>() + status.error().Text());
  }
  auto settings = call_->Call<method::SettingsGet>(ctx, {});
  if (settings) {
    SetSettings(*settings);
  } else if (!Unreadable(settings.error())) {
    Log(Named<method::SettingsGet>() + settings.error().Text());
  }
  DeclarePresence();
}

void Core::SetStatus(const nodeapi::Status& st) {
  const std::optional<StatusT> parsed = ParseStatus(st);
  bool hands_were_running;
  std::string prev_auth;
  std::shared_ptr<Immersive> imm;
  std::shared_ptr<WakeControl> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    // True only if a status already came on this link and showed hands present and not paused.
    // This has to be read before status_ is overwritten.
    hands_were_running = status_on_link_ && status_.has_hands && !status_.hands_paused;
    prev_auth = status_.auth;
    status_ = *parsed;
    have_status_ = true;
    status_on_link_ = true;
    imm = imm_;
    wake = wake_;
  }
  using Auth = nodeapi::StatusAuthState;
  // Leaving the signed-in state closes an open canvas. The cast yields null when there is no
  // canvas or it offers no closer, and then nothing is posted.
  if (prev_auth == Auth::kSignedIn && parsed->auth != Auth::kSignedIn) {
    if (auto closer = std::dynamic_pointer_cast<ImmersiveCloser>(imm)) {
      Go([closer] { closer->Close("hidden"); });
    }
  }
  // Carries a fresh pause of the hands over to the wake listener. Only the step from running to
  // paused counts, so a repeated paused status does not pause it again, and the restart and other
  // reasons are left out.
  if (wake && hands_were_running && parsed->has_hands && parsed->hands_paused &&
      parsed->pause_reason != nodeapi::PauseReason::kRestart &&
      parsed->pause_reason != nodeapi::PauseReason::kOther) {
    wake->Pause("user");
  }
  RefreshTray();
  ApplyKeys(false);
}

void Core::SetSettings(const nodeapi::Settings& st) {
  std::optional<SettingsT> parsed = ParseSettings(st);
  // A record lacking either main key is dropped whole, so the previous settings, quiet_today
  // included, stay in force.
  if (parsed->summon.empty() || parsed->push_to_talk.empty()) return;
  if (parsed->immersive.empty()) parsed->immersive = "option+shift+space";
  {
    std::lock_guard<std::mutex> l(mu_);
    settings_ = *parsed;
  }
  ApplyKeys(false);
  RefreshTray();
}

void Core::OnEvent(const std::string& name, const std::string& data) { own_events_.Deliver(name, data); }

void Core::OnPowerIdle(const nodeapi::EventDataPowerIdle& ev) {
  std::shared_ptr<Immersive> imm;
  {
    std::lock_guard<std::mutex> l(mu_);
    imm = imm_;
  }
  if (auto idle = std::dynamic_pointer_cast<ImmersiveIdle>(imm)) idle->SetIdle(ev.idle);
}

void Core::OnImmersiveOpen(const nodeapi::EventDataImmersiveOpen& ev) {
  // Other entries are ignored. Passing false for toggle means a voice request on an open canvas
  // calls Enter and does not close it.
  if (ev.entry == nodeapi::EventDataImmersiveOpenEntry::kVoice) EnterImmersive("voice", false);
}

void Core::OnTalkState(const nodeapi::EventDataTalkState& ev) {
  using State = nodeapi::EventDataTalkStateState;
  const std::string& id = ev.talk_id;
  const State& state = ev.state;
  std::shared_ptr<keybinder::KeyBinder> binder;
  bool ended = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state == State::kSent || state == State::kEmpty || state == State::kFailed ||
        state == State::kCancelled) {
      // An end event clears the held talk only if it names that talk. With "t2" held, a late end
      // of "t1" leaves "t2" in place, and ended below stays false.
      if (talk_id_.empty() || talk_id_ == id) talk_id_.clear();
    } else if (state == State::kListening) {
      if (talk_id_.empty()) talk_id_ = id;  // a talk the face or the wake word started
    }
    binder = binder_;
    // The binder is released only when no talk is held and no start is in flight; otherwise the
    // end of an older talk would release the key under a turn that is just beginning.
    ended = talk_id_.empty() && !talk_start_ && binder && state != State::kListening &&
            state != State::kTranscribing && state != State::kSending;
  }
  if (ended) binder->TalkEnded();
}

// ---- keys ----

keybinder::Actions Core::Actions() {
  keybinder::Actions a;
  a.summon = [this] { host_->TogglePanel(); };
  a.talk_start = [this] { TalkStartKey(); };
  a.talk_stop = [this] { TalkStopKey(); };
  a.stop_hands = [this] { StopKey(); };
  a.immersive = [this] { EnterImmersive("key", true); };
  return a;
}

// Binds the keys again when a key, the talk style or the wish for a stop key differs from what was
// last applied, or when forced. The binder and the wake listener are called with `mu_` released.
void Core::ApplyKeys(bool force) {
  SettingsT copy, applied;
  std::shared_ptr<keybinder::KeyBinder> binder;
  std::shared_ptr<WakeControl> wake;
  bool applied_stop, want_stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    copy = settings_;
    applied = applied_;
    binder = binder_;
    wake = wake_;
    applied_stop = applied_stop_;
    want_stop = status_.has_hands && offers_hands_;
    // With the canvas key off, an empty combination goes to the binder and into applied_, so
    // switching the key on later shows up as a change.
    if (!imm_key_) copy.immersive.clear();
  }
  // The stop key also pauses the wake listener, so it is wanted while the listener is on even if
  // the daemon offers no hands.
  if (wake && wake->Enabled().first) want_stop = true;
  if (!binder) return;
  if (!force && copy.summon == applied.summon && copy.push_to_talk == applied.push_to_talk &&
      copy.immersive == applied.immersive && copy.talk_style == applied.talk_style &&
      want_stop == applied_stop) {
    return;
  }
  keybinder::Status st =
      binder->Apply({copy.summon, copy.push_to_talk, copy.talk_style, want_stop, copy.immersive});
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded whatever the binder's verdict, so a refused key is not tried again on each status
    // event, only when something differs or on a forced pass.
    applied_ = copy;
    applied_stop_ = want_stop;
    changed = st.immersive != imm_key_status_ || st.summon != summon_key_status_;
    imm_key_status_ = st.immersive;
    summon_key_status_ = st.summon;
  }
  host_->EmitFace("node:keys", st.JSON());
  // The tray shows a key according to these verdicts, so it is redrawn only when one of them
  // moved.
  if (changed) RefreshTray();
}

// Starts a talk, or stops the one already held. The daemon's answer with the talk id comes later,
// so talk_start_ marks the gap. Example: the press sets talk_start_, a release before the answer
// sets stop_asked_, and when "t1" arrives the task calls StopTalk("t1", true) at once.
void Core::TalkStartKey() {
  std::string held;
  std::shared_ptr<WakeControl> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    held = talk_id_;
    if (held.empty()) {
      talk_start_ = true;
      // Clears wishes left from an earlier start, which would otherwise end this new talk as soon
      // as its id arrived.
      stop_asked_ = cancel_asked_ = false;
    }
    wake = wake_;
  }
  if (held.empty() && wake) wake->KeyTalk();
  ShowPanel("talk");
  if (!held.empty()) {
    Go([this, held] { StopTalk(held, true); });
    return;
  }
  Go([this] {
    nodeapi::TalkStartParams start;
    start.trigger = nodeapi::TalkStartParamsTrigger::kHotkey;
    // With the default settings this is the larger of 5000 and 135000 ms, so the start may wait
    // 135 seconds.
    auto res = call_->Call<method::TalkStart>(Deadline(std::max(wait_, start_wait_)), start);
    bool stop, cancel;
    std::shared_ptr<keybinder::KeyBinder> binder;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The start mark and both wishes are taken in one locked step, so a stop or cancel either
      // lands before it and is honoured below, or comes after it and is not mistaken for part of
      // this start.
      talk_start_ = false;
      stop = std::exchange(stop_asked_, false);
      cancel = std::exchange(cancel_asked_, false);
      binder = binder_;
    }
    if (!res && !Unreadable(res.error())) {
      Log(Named<method::TalkStart>() + res.error().Text());
      host_->EmitFace("node:talk", Params(json{{"error", ReasonOf(res.error())}}));
      if (binder) binder->TalkEnded();
      return;
    }
    // An answer without a readable talk id holds no talk.
    std::string id = res ? res->talk_id : std::string();
    {
      std::lock_guard<std::mutex> l(mu_);
      talk_id_ = id;
    }
    if (id.empty()) return;
    // Cancel wins when both were asked, for example when the key was released and the panel then
    // hidden before the answer came.
    if (cancel) {
      StopTalk(id, false);
    } else if (stop) {
      StopTalk(id, true);
    }
  });
}

void Core::TalkStopKey() {
  std::string held;
  {
    std::lock_guard<std::mutex> l(mu_);
    held = talk_id_;
    // No id to stop yet, so the wish is left for the start task to carry out. With neither a talk
    // nor a start pending, the call does nothing.
    if (held.empty() && talk_start_) stop_asked_ = true;
  }
  if (!held.empty()) Go([this, held] { StopTalk(held, true); });
}

// Ends a talk through the daemon, with stop choosing between a normal end and a cancel. It waits
// for the answer, so it must run inside an executor task and without `mu_` held.
void Core::StopTalk(const std::string& id, bool stop) {
  base::Status res;
  std::string_view name;
  if (stop) {
    nodeapi::TalkStopParams p;
    p.talk_id = id;
    name = method::TalkStop::kName;
    if (auto r = call_->Call<method::TalkStop>(Deadline(wait_), p); !r) res = base::Fail(r.error());
  } else {
    nodeapi::TalkCancelParams p;
    p.talk_id = id;
    name = method::TalkCancel::kName;
    if (auto r = call_->Call<method::TalkCancel>(Deadline(wait_), p); !r) res = base::Fail(r.error());
  }
  if (!res && !Unreadable(res.error())) Log(fmt::format("shell: {}: {}", name, res.error().Text()));
  std::lock_guard<std::mutex> l(mu_);
  // Cleared even when the call failed, so a dead talk cannot hold the key. The comparison spares a
  // newer talk that took the place of this one while the call was waiting.
  if (talk_id_ == id) talk_id_.clear();
}

// Drops the talk without a normal end, as when the panel is hidden. The binder is released right
// away and does not wait for the daemon's answer.
void Core::CancelTalk() {
  std::string held;
  std::shared_ptr<keybinder::KeyBinder> binder;
  {
    std::lock_guard<std::mutex> l(mu_);
    held = talk_id_;
    if (held.empty() && talk_start_) cancel_asked_ = true;
    binder = binder_;
  }
  if (binder) binder->TalkEnded();
  if (!held.empty()) Go([this, held] { StopTalk(held, false); });
}

// One press pauses both the wake listener and, if the daemon offers them, the hands. The listener
// is called directly, while the hands go through a posted daemon call.
void Core::StopKey() {
  bool offered;
  std::shared_ptr<WakeControl> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    offered = status_.has_hands && offers_hands_;
    wake = wake_;
  }
  if (wake) wake->Pause("esc");
  if (offered) PauseHands("esc");
}

// Opening the canvas needs a live link and a signed-in status; without them the panel is shown
// instead. An open canvas can still be closed by a toggle when the link is down, which is why the
// probe comes before the ready check.
void Core::EnterImmersive(const std::string& entry, bool toggle) {
  bool ready;
  std::shared_ptr<Immersive> imm;
  {
    std::lock_guard<std::mutex> l(mu_);
    ready = link_ == "up" && status_.auth == nodeapi::StatusAuthState::kSignedIn;
    imm = imm_;
  }
  if (!imm) return;
  if (toggle) {
    auto probe = std::dynamic_pointer_cast<ImmersiveProbe>(imm);
    if (probe && probe->IsOpen()) {
      Go([imm, entry] { imm->Toggle(entry); });  // closes it, ready or not
      return;
    }
  }
  if (!ready) {
    ShowPanel("summon");
    return;
  }
  Go([imm, entry, toggle] {
    if (toggle) {
      imm->Toggle(entry);
    } else {
      imm->Enter(entry);
    }
  });
}

// ---- the panel and the face ----

void Core::ShowPanel(const std::string& reason) {
  // The host is asked at run time whether it can open the panel for a reason; a host that cannot
  // still gets the plain ShowPanel.
  auto* opener = dynamic_cast<PanelOpener*>(host_);
  if (opener && ValidReason(reason)) {
    opener->ShowPanelFor(reason);
  } else {
    host_->ShowPanel();
  }
}

void Core::PanelVisible(bool visible) {
  std::string place;
  bool focused;
  {
    std::lock_guard<std::mutex> l(mu_);
    panel_ = visible;
    // Marks the panel's own visibility as owed to the daemon. WindowPresence below separately
    // marks the "panel" window, so a show or hide is declared through both calls.
    ++panel_seq_;
    // A hidden panel cannot keep focus; showing it again starts unfocused until PanelFocus says
    // otherwise.
    if (!visible) panel_focused_ = false;
    place = panel_place_.empty() ? "companion" : panel_place_;
    focused = panel_focused_;
  }
  host_->EmitFace("node:panel", visible ? "shown" : "hidden");
  if (!visible) CancelTalk();
  WindowPresence("panel", place, visible, focused, false);
}

void Core::PanelPlace(const std::string& place_in) {
  const std::string place = place_in.empty() ? "companion" : place_in;
  bool visible, focused;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The stored place starts empty, so a first report of "companion" still passes this check and
    // is declared; repeats of the same place are dropped.
    if (place == panel_place_) return;
    panel_place_ = place;
    visible = panel_;
    focused = panel_focused_;
  }
  WindowPresence("panel", place, visible, focused, false);
}

void Core::PanelFocus(bool focused_in) {
  std::string place;
  bool visible, focused;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Focus counts only while the panel is visible, so a focus report that arrives after the hide
    // is stored as false.
    panel_focused_ = focused_in && panel_;
    place = panel_place_.empty() ? "companion" : panel_place_;
    visible = panel_;
    focused = panel_focused_;
  }
  WindowPresence("panel", place, visible, focused, false);
}

bool Core::PanelOnCompanion() {
  std::lock_guard<std::mutex> l(mu_);
  return panel_place_.empty() || panel_place_ == "companion";
}

void Core::SetUnread(bool on) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (unread_ == on) return;
    unread_ = on;
  }
  RefreshTray();
}

void Core::ToFace(const std::string& word) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!attached_) {
      // Until the face attaches, one word is kept and a later one replaces it: "settings" followed
      // by "updates" delivers only "updates".
      pending_menu_ = word;
      return;
    }
  }
  host_->EmitFace("node:menu", word);
}

// Replays the current state to a face that has just loaded and so missed the earlier events. The
// waiting menu word goes last, after the link, panel and key state.
void Core::Attach() {
  std::string pending, link;
  bool panel;
  std::shared_ptr<keybinder::KeyBinder> binder;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set in the same locked step that takes the waiting word, so a concurrent ToFace either
    // leaves its word in time to be taken here or emits it directly, and none is lost.
    attached_ = true;
    pending = std::exchange(pending_menu_, {});
    link = link_;
    panel = panel_;
    binder = binder_;
  }
  host_->EmitFace("node:link", link);
  host_->EmitFace("node:panel", panel ? "shown" : "hidden");
  if (binder) host_->EmitFace("node:keys", binder->Last().JSON());
  if (!pending.empty()) host_->EmitFace("node:menu", pending);
}

void Core::MenuClick(const std::string& id) {
  if (id == "open") {
    ShowPanel("summon");
  } else if (id == "rooms") {
    host_->ShowRooms("");
  } else if (id == "immersive") {
    EnterImmersive("tray", false);
  } else if (id == "drafts") {
    ShowPanel("drafts");
  } else if (id == "quiet") {
    Go([this] { QuietToday(); });
  } else if (id == "wake") {
    std::shared_ptr<WakeControl> wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      wake = wake_;
    }
    if (!wake) return;
    // The second value says whether the listener is paused, so this one menu entry switches
    // between resume and pause.
    if (wake->Enabled().second) {
      wake->Resume();
    } else {
      wake->Pause("user");
    }
  } else if (id == "hands") {
    PauseHands("tray");
  } else if (id == "settings") {
    ShowPanel("settings");
    ToFace("settings");
  } else if (id == "sign-out") {
    ShowPanel("settings");
    ToFace("sign_out");
  } else if (id == "updates") {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = updates_fn_;
    }
    if (fn) fn();
    // The answer is shown where a person looks for it: the panel's update line ("up to date", or
    // "Restart to update"), not only the log.
    ShowPanel("settings");
    ToFace("updates");
  } else if (id == "quit") {
    host_->Quit();
  }
}

// Flips today's quiet setting. The local copy changes only after the daemon's answer, so a failed
// call leaves the tray as it was; an unreadable answer counts as accepted.
void Core::QuietToday() {
  bool next;
  {
    std::lock_guard<std::mutex> l(mu_);
    next = !settings_.quiet_today;
  }
  nodeapi::NotifyPrefsPatch patch;
  patch.quiet_today = next;
  auto res = call_->Call<method::NotifyPrefsSet>(Deadline(wait_), patch);
  if (!res && !Unreadable(res.error())) {
    Log("shell: quiet today: " + res.error().Text());
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    settings_.quiet_today = next;
  }
  RefreshTray();
}

// Changes no local state: the tray shows the pause once the daemon reports it in a status.
void Core::PauseHands(const std::string& reason) {
  Go([this, reason] {
    nodeapi::HandsPauseParams p;
    p.reason = nodeapi::PauseReason(reason);
    auto res = call_->Call<method::HandsPause>(Deadline(wait_), p);
    if (!res && !Unreadable(res.error()))
      Log(fmt::format("shell: {}({}): {}", method::HandsPause::kName, reason, res.error().Text()));
  });
}

// ---- the tray ----

void Core::RefreshTray() {
  // Held through the host's ApplyTray, so concurrent refreshes cannot deliver an older view after
  // a newer one. The mutex is not recursive: the host and the wake listener must not call back
  // into RefreshTray on the same thread from here.
  std::lock_guard<std::mutex> tray(tray_mu_);
  RefreshTrayLocked();
}

void Core::RefreshTrayLocked() {
  trayview::View v;
  std::shared_ptr<WakeControl> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    v.auth = status_.auth;
    v.droplet = status_.droplet;
    v.drafts = status_.drafts;
    v.quiet_today = settings_.quiet_today;
    // A session without global keys (Wayland) shows no key it cannot serve.
    if (summon_key_status_ != "unsupported") v.summon_key = settings_.summon;
    v.goos = goos_;
    // The stored status survives a lost link, so the link is checked too; otherwise old values
    // would be presented as current.
    v.have_status = link_ == "up" && have_status_;
    v.unread = unread_;
    v.updates_on = static_cast<bool>(updates_fn_);
    // Runs with `mu_` held, so the function must not call a Core method that takes that lock.
    if (update_view_) v.update = update_view_();  // only reads the update controller's state
    v.hands_offered = status_.has_hands && offers_hands_;
    v.hands_paused = status_.hands_paused;
    v.immersive = imm_ != nullptr;
    if (imm_key_ && imm_key_status_ == "ok") v.immersive_key = settings_.immersive;
    wake = wake_;
  }
  if (wake) std::tie(v.wake_on, v.wake_paused) = wake->Enabled();
  host_->ApplyTray(trayview::Build(v), trayview::Tooltip(v), trayview::Dot(v));
  if (auto* marks = dynamic_cast<MarkApplier*>(host_)) marks->ApplyMark(trayview::MarkOf(v));
}

// ---- window presence ----

void Core::RoomsPresence(const std::string& room, bool visible, bool focused, bool minimised) {
  WindowPresence("rooms", room.empty() ? "home" : room, visible, focused, minimised);
}

void Core::ImmersivePresence(bool visible, bool focused, bool minimised) {
  WindowPresence("immersive", "immersive", visible, focused, minimised);
}

// Records a window's latest state and posts a declaration. The number goes up on every report,
// even an unchanged one. Several quick reports may be sent as one, since DeclarePresence reads the
// newest state and not a queue of changes.
void Core::WindowPresence(const std::string& id, const std::string& room, bool visible, bool focused,
                          bool minimised) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto [it, fresh] = wins_.try_emplace(id);
    // Keeps the order in which windows were first seen; iterating the map would sort them by id.
    if (fresh) win_order_.push_back(id);
    WinState& w = it->second;
    w.room = room;
    w.visible = visible;
    w.minimised = minimised;
    // A report of focused but hidden or minimised is stored as not focused, so the daemon is not
    // told that an unseen window has focus.
    w.focused = focused && visible && !minimised;
    ++w.seq;
  }
  Go([this] { DeclarePresence(); });
}

// Sends the panel and windows whose seq differs from sent. It snapshots them under `mu_`, then
// calls with only `decl_mu_` held, so reports may keep arriving during a call. A failed send stays
// owed until the next run; this function posts no retry of its own.
void Core::DeclarePresence() {
  std::lock_guard<std::mutex> decl(decl_mu_);  // runs never overlap; a later one sends what is still owed
  struct Owed {
    std::string id;
    WinState now;
  };
  bool up;
  std::uint64_t panel_seq, panel_sent;
  bool panel;
  std::vector<Owed> owed;
  {
    std::lock_guard<std::mutex> l(mu_);
    up = link_ == "up";
    panel_seq = panel_seq_;
    panel_sent = panel_sent_;
    panel = panel_;
    for (const auto& id : win_order_) {
      const WinState& w = wins_[id];
      if (w.seq != w.sent) owed.push_back({id, w});
    }
  }
  if (!up) return;  // declared after the next link-up
  if (panel_seq != panel_sent) {
    nodeapi::PresenceSetParams p;
    p.panel_visible = panel;
    auto res = call_->Call<method::PresenceSet>(Deadline(wait_), p);
    if (!res && !Unreadable(res.error())) {
      Log(fmt::format("shell: {}({}): {}", method::PresenceSet::kName, panel, res.error().Text()));
    } else {
      std::lock_guard<std::mutex> l(mu_);
      panel_sent_ = panel_seq;
    }
  }
  for (const auto& o : owed) {
    nodeapi::RoomPresenceParams p;
    p.window_id = o.id;
    p.room = o.now.room;
    p.visible = o.now.visible;
    p.focused = o.now.focused;
    p.minimized = o.now.minimised;
    auto res = call_->Call<method::RoomPresence>(Deadline(wait_), p);
    if (!res && !Unreadable(res.error())) {
      Log(fmt::format("shell: {}({} {{room:{} visible:{} focused:{} minimised:{} seq:{} sent:{}}}): {}",
                      method::RoomPresence::kName, o.id, o.now.room, o.now.visible, o.now.focused,
                      o.now.minimised, o.now.seq, o.now.sent, res.error().Text()));
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Stores the number that was sent, not the current one. If seq was 5 at the snapshot and a
    // report raised it to 6 during the call, sent becomes 5 and the next run sends 6.
    wins_[o.id].sent = o.now.seq;
  }
}

}  // namespace quiv::shellcore
