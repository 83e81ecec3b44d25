// The desktop app's controller. It holds what the app knows of the daemon (link state, status,
// settings, features), turns it into the tray menu, tooltip and marks, performs the menu's actions,
// tracks the panel's visibility, place and focus, forwards the daemon's state to the pages as
// `node:*` events, runs the talk key against the daemon's talk turns, and declares which windows the
// user can see. It reaches the daemon only through a Caller, the windows through a Host, the canvas
// through an Immersive and the wake-word listener through a WakeControl.
//
// Every daemon call runs as a task of the injected executor, never on the caller's thread: a key press
// or a daemon event never waits for the daemon. `mu_` is never held while calling out, except that the
// tray refresh reads the update view under it. The executor's tasks use the Core: it must be drained
// (or its tasks run) before the Core goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/clock/executor.h"
#include "internal/keybinder/keybinder.h"
#include "internal/nodelink/caller.h"
#include "internal/nodelink/events.h"
#include "internal/trayview/trayview.h"
#include "pkg/nodeapi/types.h"

namespace quiv::shellcore {

// The window side. Optional parts are found by asking the host whether it offers them.
class Host {
 public:
  virtual ~Host() = default;
  virtual void ApplyTray(const std::vector<trayview::Item>& items, const std::string& tooltip, bool dot) = 0;
  virtual void EmitFace(const std::string& name, const std::string& payload) = 0;
  virtual void Quit() = 0;
  virtual void ShowPanel() = 0;
  virtual void ShowRooms(const std::string& room) = 0;
  virtual void TogglePanel() = 0;
};
class PanelOpener {
 public:
  virtual ~PanelOpener() = default;
  virtual void ShowPanelFor(const std::string& reason) = 0;
};
class MarkApplier {
 public:
  virtual ~MarkApplier() = default;
  virtual void ApplyMark(const trayview::Mark& m) = 0;
};

// The full-screen canvas; `entry` names what asked: "key", "tray", "voice".
class Immersive {
 public:
  virtual ~Immersive() = default;
  virtual void Enter(const std::string& entry) = 0;
  virtual void Toggle(const std::string& entry) = 0;
};
class ImmersiveCloser {
 public:
  virtual ~ImmersiveCloser() = default;
  virtual void Close(const std::string& reason) = 0;
};
class ImmersiveIdle {
 public:
  virtual ~ImmersiveIdle() = default;
  virtual void SetIdle(bool idle) = 0;
};
class ImmersiveProbe {
 public:
  virtual ~ImmersiveProbe() = default;
  virtual bool IsOpen() = 0;
};

// The wake-word listener.
class WakeControl {
 public:
  virtual ~WakeControl() = default;
  // (switched on, paused by the user)
  virtual std::pair<bool, bool> Enabled() = 0;
  // A talk is starting from the key: the listener drops what it holds.
  virtual void KeyTalk() = 0;
  // Only "user" and "esc" are accepted by the listener.
  virtual void Pause(const std::string& reason) = 0;
  virtual void Resume() = 0;
};

// The reason word of a failed call for the pages: the daemon's refusal reason, "droplet_away" when
// the daemon cannot be reached, else "internal".
std::string ReasonOf(const base::Error& e);

struct Config {
  Host* host = nullptr;
  nodelink::Caller* call = nullptr;
  std::shared_ptr<clock::Executor> executor;  // every daemon call and declaration runs here
  std::function<void(const std::string&)> logf;
  std::string goos = "linux";                    // names the keys on the tray menu
  std::chrono::milliseconds wait{5000};          // each daemon call; the link-up task's three share one
  std::chrono::milliseconds start_wait{135000};  // talk.start (the larger of the two is used)
};

class Core {
 public:
  explicit Core(Config cfg);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void SetWake(std::shared_ptr<WakeControl> w);
  void SetBinder(std::shared_ptr<keybinder::KeyBinder> b);
  void SetFeatures(std::function<void(const std::vector<std::string>&)> fn);
  void SetImmersive(std::shared_ptr<Immersive> imm, bool key_on);
  void SetUpdates(std::function<void()> fn);
  void SetUpdateView(std::function<trayview::UpdateView()> fn);
  void WakeChanged();
  void Start();
  void Close();
  void RefreshTray();

  // The daemon link's callbacks, called on its reading task. Listen adds the controller's listeners
  // to the app's events; OnEvent hands one event to them alone (its own copy of the listeners).
  void OnLink(const std::string& state);
  void Listen(nodelink::Events& events);
  void OnEvent(const std::string& name, const std::string& data);

  void PanelVisible(bool visible);
  void PanelPlace(const std::string& place);
  void PanelFocus(bool focused);
  bool PanelOnCompanion();
  void SetUnread(bool on);
  void Attach();
  void MenuClick(const std::string& id);
  void PauseHands(const std::string& reason);

  keybinder::Actions Actions();
  void CancelTalk();

  void RoomsPresence(const std::string& room, bool visible, bool focused, bool minimised);
  void ImmersivePresence(bool visible, bool focused, bool minimised);

  static bool ValidReason(const std::string& reason);

 private:
  struct StatusT {
    std::string auth;
    std::string droplet;
    long long drafts = 0;
    bool has_hands = false;
    bool hands_paused = false;
    std::string pause_reason;
  };
  struct SettingsT {
    std::string summon = "option+space";
    std::string push_to_talk = "option+shift+v";
    std::string immersive = "option+shift+space";
    std::string talk_style = "toggle";
    bool quiet_today = false;
  };
  struct WinState {
    std::string room;
    bool visible = false;
    bool focused = false;
    bool minimised = false;
    std::uint64_t seq = 0;
    std::uint64_t sent = 0;
  };

  // The status and settings as the controller keeps them, read from the generated records (a text
  // that does not decode as the record gives none).
  static std::optional<StatusT> ParseStatus(const std::string& raw);
  static StatusT ParseStatus(const nodeapi::Status& st);
  static SettingsT ParseSettings(const nodeapi::Settings& st);

  void Go(std::function<void()> fn);
  base::Context Deadline(std::chrono::milliseconds d) const;
  void Log(const std::string& line) const;

  void OnUp();
  void SetStatus(const nodeapi::Status& st);
  void SetSettings(const nodeapi::Settings& st);
  void OnTalkState(const nodeapi::EventDataTalkState& ev);
  void OnPowerIdle(const nodeapi::EventDataPowerIdle& ev);
  void OnImmersiveOpen(const nodeapi::EventDataImmersiveOpen& ev);
  void ApplyKeys(bool force);
  void TalkStartKey();
  void TalkStopKey();
  void StopTalk(const std::string& id, bool stop);
  void StopKey();
  void EnterImmersive(const std::string& entry, bool toggle);
  void ShowPanel(const std::string& reason);
  void ToFace(const std::string& word);
  void QuietToday();
  void WindowPresence(const std::string& id, const std::string& room, bool visible, bool focused,
                      bool minimised);
  void DeclarePresence();
  void RefreshTrayLocked();

  Host* const host_;
  nodelink::Caller* const call_;
  const std::shared_ptr<clock::Executor> executor_;
  const std::function<void(const std::string&)> logf_;
  const std::string goos_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds start_wait_;
  nodelink::Events own_events_;

  std::mutex mu_;
  std::shared_ptr<keybinder::KeyBinder> binder_;
  std::string link_ = "down";
  StatusT status_;
  bool have_status_ = false;
  bool status_on_link_ = false;
  bool offers_hands_ = false;
  std::function<void(const std::vector<std::string>&)> features_fn_;
  SettingsT settings_;
  SettingsT applied_;
  bool applied_stop_ = false;
  bool panel_ = false;
  std::string panel_place_;
  bool panel_focused_ = false;
  bool unread_ = false;
  std::map<std::string, WinState> wins_;
  std::vector<std::string> win_order_;
  std::uint64_t panel_seq_ = 0;
  std::uint64_t panel_sent_ = 0;
  bool attached_ = false;
  std::string pending_menu_;
  std::string talk_id_;
  std::function<void()> updates_fn_;
  std::function<trayview::UpdateView()> update_view_;
  std::shared_ptr<Immersive> imm_;
  std::string imm_key_status_;
  std::string summon_key_status_;  // the binder's verdict on the summon key
  bool imm_key_ = false;
  std::shared_ptr<WakeControl> wake_;
  bool talk_start_ = false;
  bool stop_asked_ = false;
  bool cancel_asked_ = false;
  bool closed_ = false;
  bool started_ = false;
  std::mutex tray_mu_;  // taken before mu_
  std::mutex decl_mu_;  // taken before mu_
};

}  // namespace quiv::shellcore
