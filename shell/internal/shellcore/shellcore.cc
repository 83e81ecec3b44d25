#include "internal/shellcore/shellcore.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quiv::shellcore {
namespace {

using nlohmann::json;

// Reading the daemon's records as a lenient decoder does: unknown members are ignored, absent or null
// ones keep their zero value, and a member of the wrong type spoils the whole record.
std::optional<json> ParseObject(const std::string& raw) {
  json j = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// nullptr: absent or null. Sets `bad` when present with another type.
const json* Member(const json& obj, const char* key, json::value_t want, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  bool ok = it->type() == want ||
            (want == json::value_t::number_integer && it->type() == json::value_t::number_unsigned &&
             it->get<json::number_unsigned_t>() <= static_cast<json::number_unsigned_t>(INT64_MAX));
  if (!ok) {
    bad = true;
    return nullptr;
  }
  return &*it;
}

bool ReadString(const json& obj, const char* key, std::string& out, bool& bad) {
  if (const json* v = Member(obj, key, json::value_t::string, bad)) {
    out = v->get<std::string>();
    return true;
  }
  return false;
}

bool ReadBool(const json& obj, const char* key, bool& out, bool& bad) {
  if (const json* v = Member(obj, key, json::value_t::boolean, bad)) {
    out = v->get<bool>();
    return true;
  }
  return false;
}

std::string Params(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string ReasonOf(const base::Error& e) {
  if (const auto* ce = e.As<nodelink::CallError>(); ce && !ce->reason.empty()) return ce->reason;
  if (e.Is(nodelink::kErrNotReachable)) return "droplet_away";
  return "internal";
}

bool Core::ValidReason(const std::string& r) {
  return r == "notify" || r == "reopen" || r == "summon" || r == "drafts" || r == "launch" ||
         r == "settings" || r == "talk";
}

Core::Core(Config cfg)
    : host_(cfg.host),
      call_(cfg.call),
      executor_(cfg.executor ? cfg.executor : clock::DefaultExecutor()),
      logf_(cfg.logf),
      goos_(cfg.goos),
      wait_(cfg.wait),
      start_wait_(cfg.start_wait) {}

void Core::Go(std::function<void()> fn) { executor_->Post(std::move(fn)); }

base::Context Core::Deadline(std::chrono::milliseconds d) const {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

void Core::Log(const std::string& line) const {
  if (logf_) logf_(line);
}

// ---- parsing ----

std::optional<Core::StatusT> Core::ParseStatus(const std::string& raw) {
  auto j = ParseObject(raw);
  if (!j) return std::nullopt;
  StatusT s;
  bool bad = false;
  if (const json* auth = Member(*j, "auth", json::value_t::object, bad))
    ReadString(*auth, "state", s.auth, bad);
  if (const json* d = Member(*j, "droplet", json::value_t::object, bad))
    ReadString(*d, "state", s.droplet, bad);
  if (const json* n = Member(*j, "drafts_pending", json::value_t::number_integer, bad))
    s.drafts = n->get<long long>();
  if (const json* h = Member(*j, "hands", json::value_t::object, bad)) {
    s.has_hands = true;
    ReadBool(*h, "paused", s.hands_paused, bad);
    ReadString(*h, "pause_reason", s.pause_reason, bad);
  }
  if (bad) return std::nullopt;
  return s;
}

std::optional<Core::SettingsT> Core::ParseSettings(const std::string& raw) {
  auto j = ParseObject(raw);
  if (!j) return std::nullopt;
  SettingsT s;
  s.summon.clear();
  s.push_to_talk.clear();
  s.immersive.clear();
  s.talk_style.clear();
  bool bad = false;
  if (const json* h = Member(*j, "hotkeys", json::value_t::object, bad)) {
    ReadString(*h, "summon", s.summon, bad);
    ReadString(*h, "push_to_talk", s.push_to_talk, bad);
    ReadString(*h, "immersive", s.immersive, bad);
  }
  ReadString(*j, "talk_style", s.talk_style, bad);
  if (const json* n = Member(*j, "notifications", json::value_t::object, bad)) {
    ReadBool(*n, "quiet_today", s.quiet_today, bad);
  }
  if (bad) return std::nullopt;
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

void Core::SetImmersive(std::shared_ptr<Immersive> imm, bool key_on) {
  bool started;
  {
    std::lock_guard<std::mutex> l(mu_);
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
  ApplyKeys(true);
  RefreshTray();
}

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
    status_on_link_ = false;
    if (!up) {
      talk_id_.clear();
      talk_start_ = stop_asked_ = cancel_asked_ = false;
    } else {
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

void Core::OnUp() {
  // One deadline for the three reads.
  base::Context ctx = Deadline(wait_);
  std::function<void(const std::vector<std::string>&)> features;
  {
    std::lock_guard<std::mutex> l(mu_);
    features = features_fn_;
  }
  auto info = call_->Call(ctx, "node.info", "");
  if (!info) {
    if (features) features({});
    Log("shell: node.info: " + info.error().Text());
  } else {
    std::optional<std::vector<std::string>> list;
    if (auto j = ParseObject(*info)) {
      auto it = j->find("features");
      if (it != j->end() && it->is_array() &&
          std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); })) {
        list = it->get<std::vector<std::string>>();
      } else if (it == j->end() || it->is_null()) {
        list = std::vector<std::string>{};
      }
    }
    if (!list) {
      if (features) features({});
    } else {
      {
        std::lock_guard<std::mutex> l(mu_);
        offers_hands_ = std::find(list->begin(), list->end(), "hands") != list->end();
      }
      if (features) features(*list);
    }
  }
  auto status = call_->Call(ctx, "status.get", "");
  if (!status) {
    Log("shell: status.get: " + status.error().Text());
  } else {
    SetStatus(*status);
  }
  auto settings = call_->Call(ctx, "settings.get", "");
  if (!settings) {
    Log("shell: settings.get: " + settings.error().Text());
  } else {
    SetSettings(*settings);
  }
  DeclarePresence();
}

void Core::SetStatus(const std::string& raw) {
  auto parsed = ParseStatus(raw);
  if (!parsed) return;
  bool hands_were_running;
  std::string prev_auth;
  std::shared_ptr<Immersive> imm;
  std::shared_ptr<WakeControl> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    hands_were_running = status_on_link_ && status_.has_hands && !status_.hands_paused;
    prev_auth = status_.auth;
    status_ = *parsed;
    have_status_ = true;
    status_on_link_ = true;
    imm = imm_;
    wake = wake_;
  }
  if (prev_auth == "signed_in" && parsed->auth != "signed_in") {
    if (auto closer = std::dynamic_pointer_cast<ImmersiveCloser>(imm)) {
      Go([closer] { closer->Close("hidden"); });
    }
  }
  if (wake && hands_were_running && parsed->has_hands && parsed->hands_paused &&
      parsed->pause_reason != "restart" && parsed->pause_reason != "other") {
    wake->Pause("user");
  }
  RefreshTray();
  ApplyKeys(false);
}

void Core::SetSettings(const std::string& raw) {
  auto parsed = ParseSettings(raw);
  if (!parsed || parsed->summon.empty() || parsed->push_to_talk.empty()) return;
  if (parsed->immersive.empty()) parsed->immersive = "option+shift+space";
  {
    std::lock_guard<std::mutex> l(mu_);
    settings_ = *parsed;
  }
  ApplyKeys(false);
  RefreshTray();
}

void Core::OnEvent(const std::string& name, const std::string& data) {
  if (name == "status.changed") {
    SetStatus(data);
  } else if (name == "settings.changed") {
    SetSettings(data);
  } else if (name == "talk.state") {
    OnTalkState(data);
  } else if (name == "power.idle") {
    std::shared_ptr<Immersive> imm;
    {
      std::lock_guard<std::mutex> l(mu_);
      imm = imm_;
    }
    auto idle = std::dynamic_pointer_cast<ImmersiveIdle>(imm);
    auto j = ParseObject(data);
    if (!idle || !j) return;
    bool bad = false, value = false;
    ReadBool(*j, "idle", value, bad);
    if (!bad) idle->SetIdle(value);
  } else if (name == "immersive.open") {
    auto j = ParseObject(data);
    if (!j) return;
    bool bad = false;
    std::string entry;
    ReadString(*j, "entry", entry, bad);
    if (!bad && entry == "voice") EnterImmersive("voice", false);
  }
}

void Core::OnTalkState(const std::string& data) {
  auto j = ParseObject(data);
  if (!j) return;
  bool bad = false;
  std::string id, state;
  ReadString(*j, "talk_id", id, bad);
  ReadString(*j, "state", state, bad);
  if (bad) return;
  std::shared_ptr<keybinder::KeyBinder> binder;
  bool ended = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state == "sent" || state == "empty" || state == "failed" || state == "cancelled") {
      if (talk_id_.empty() || talk_id_ == id) talk_id_.clear();
    } else if (state == "listening") {
      if (talk_id_.empty()) talk_id_ = id;  // a talk the face or the wake word started
    }
    binder = binder_;
    ended = talk_id_.empty() && !talk_start_ && binder && state != "listening" && state != "transcribing" &&
            state != "sending";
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
    if (!imm_key_) copy.immersive.clear();
  }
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
    applied_ = copy;
    applied_stop_ = want_stop;
    changed = st.immersive != imm_key_status_ || st.summon != summon_key_status_;
    imm_key_status_ = st.immersive;
    summon_key_status_ = st.summon;
  }
  host_->EmitFace("node:keys", st.JSON());
  if (changed) RefreshTray();
}

void Core::TalkStartKey() {
  std::string held;
  std::shared_ptr<WakeControl> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    held = talk_id_;
    if (held.empty()) {
      talk_start_ = true;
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
    auto res = call_->Call(Deadline(std::max(wait_, start_wait_)), "talk.start", R"({"trigger":"hotkey"})");
    bool stop, cancel;
    std::shared_ptr<keybinder::KeyBinder> binder;
    {
      std::lock_guard<std::mutex> l(mu_);
      talk_start_ = false;
      stop = std::exchange(stop_asked_, false);
      cancel = std::exchange(cancel_asked_, false);
      binder = binder_;
    }
    if (!res) {
      Log("shell: talk.start: " + res.error().Text());
      host_->EmitFace("node:talk", Params(json{{"error", ReasonOf(res.error())}}));
      if (binder) binder->TalkEnded();
      return;
    }
    std::string id;
    if (auto j = ParseObject(*res)) {
      bool bad = false;
      ReadString(*j, "talk_id", id, bad);
      if (bad) id.clear();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      talk_id_ = id;
    }
    if (id.empty()) return;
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
    if (held.empty() && talk_start_) stop_asked_ = true;
  }
  if (!held.empty()) Go([this, held] { StopTalk(held, true); });
}

void Core::StopTalk(const std::string& id, bool stop) {
  const char* method = stop ? "talk.stop" : "talk.cancel";
  auto res = call_->Call(Deadline(wait_), method, Params(json{{"talk_id", id}}));
  if (!res) Log(fmt::format("shell: {}: {}", method, res.error().Text()));
  std::lock_guard<std::mutex> l(mu_);
  if (talk_id_ == id) talk_id_.clear();
}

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

void Core::EnterImmersive(const std::string& entry, bool toggle) {
  bool ready;
  std::shared_ptr<Immersive> imm;
  {
    std::lock_guard<std::mutex> l(mu_);
    ready = link_ == "up" && status_.auth == "signed_in";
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
    ++panel_seq_;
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
      pending_menu_ = word;
      return;
    }
  }
  host_->EmitFace("node:menu", word);
}

void Core::Attach() {
  std::string pending, link;
  bool panel;
  std::shared_ptr<keybinder::KeyBinder> binder;
  {
    std::lock_guard<std::mutex> l(mu_);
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

void Core::QuietToday() {
  bool next;
  {
    std::lock_guard<std::mutex> l(mu_);
    next = !settings_.quiet_today;
  }
  auto res = call_->Call(Deadline(wait_), "notify.prefs.set", Params(json{{"quiet_today", next}}));
  if (!res) {
    Log("shell: quiet today: " + res.error().Text());
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    settings_.quiet_today = next;
  }
  RefreshTray();
}

void Core::PauseHands(const std::string& reason) {
  Go([this, reason] {
    auto res = call_->Call(Deadline(wait_), "hands.pause", Params(json{{"reason", reason}}));
    if (!res) Log(fmt::format("shell: hands.pause({}): {}", reason, res.error().Text()));
  });
}

// ---- the tray ----

void Core::RefreshTray() {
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
    v.have_status = link_ == "up" && have_status_;
    v.unread = unread_;
    v.updates_on = static_cast<bool>(updates_fn_);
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

void Core::WindowPresence(const std::string& id, const std::string& room, bool visible, bool focused,
                          bool minimised) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto [it, fresh] = wins_.try_emplace(id);
    if (fresh) win_order_.push_back(id);
    WinState& w = it->second;
    w.room = room;
    w.visible = visible;
    w.minimised = minimised;
    w.focused = focused && visible && !minimised;
    ++w.seq;
  }
  Go([this] { DeclarePresence(); });
}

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
    auto res = call_->Call(Deadline(wait_), "presence.set", Params(json{{"panel_visible", panel}}));
    if (!res) {
      Log(fmt::format("shell: presence.set({}): {}", panel, res.error().Text()));
    } else {
      std::lock_guard<std::mutex> l(mu_);
      panel_sent_ = panel_seq;
    }
  }
  for (const auto& o : owed) {
    json p = json::object();
    p["window_id"] = o.id;
    p["room"] = o.now.room;
    p["visible"] = o.now.visible;
    p["focused"] = o.now.focused;
    p["minimized"] = o.now.minimised;
    auto res = call_->Call(Deadline(wait_), "room.presence", Params(p));
    if (!res) {
      Log(fmt::format(
          "shell: room.presence({} {{room:{} visible:{} focused:{} minimised:{} seq:{} sent:{}}}): {}", o.id,
          o.now.room, o.now.visible, o.now.focused, o.now.minimised, o.now.seq, o.now.sent,
          res.error().Text()));
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    wins_[o.id].sent = o.now.seq;
  }
}

}  // namespace quiv::shellcore
