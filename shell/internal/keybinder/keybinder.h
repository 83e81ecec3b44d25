// Turns the user's key settings into registered global hot keys and reports, key by key, whether the
// display server accepted them. Registration runs on the window shell's main thread (through `run`);
// the binder owns the talk key's state machine and forwards to it that a talk ended elsewhere or is
// to be cancelled. Display renders an accelerator for the tray menu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/hotkey/hotkey.h"

namespace quiv::keybinder {

// The fixed stop-hands key ("option+escape": Alt+Escape on Linux).
inline constexpr std::string_view kStopKey = "option+escape";

struct Wanted {
  std::string summon;
  std::string push_to_talk;
  std::string talk_style;  // "hold", anything else toggle
  bool stop_hands = false;
  std::string immersive;  // empty: no canvas key
};

struct Actions {
  std::function<void()> summon;
  std::function<void()> talk_start;
  std::function<void()> talk_stop;
  std::function<void()> stop_hands;
  std::function<void()> immersive;
};

// Result words: "ok", "unsupported", "invalid", "failed"; empty where nothing was asked.
struct Status {
  std::string summon;
  std::string push_to_talk;
  bool release = false;
  std::string stop_hands;     // left out of the JSON when empty
  std::string immersive;      // left out when empty
  std::string immersive_why;  // "same_as_summon", "same_as_talk", "same_as_stop"; left out when empty
  bool operator==(const Status&) const = default;

  // The `node:keys` payload, keys in this order.
  std::string JSON() const;
};

// The result word of a registration.
std::string Classify(const base::Status& st);

// Which of the app's own keys the canvas key equals (same key code and modifiers), or empty.
std::string SelfCollision(const Wanted& w);

// The accelerator as the tray menu shows it: symbols on "darwin", "Ctrl+Alt+Shift+Super+K" elsewhere.
std::string Display(std::string_view accelerator, std::string_view platform);

// What the shell core asks of the binder (a scripted one stands in for it in the core's tests).
class KeyBinder {
 public:
  virtual ~KeyBinder() = default;
  virtual Status Apply(const Wanted& w) = 0;
  virtual Status Last() const = 0;
  virtual void TalkEnded() = 0;
  virtual void CancelTalk() = 0;
};

class Binder final : public KeyBinder {
 public:
  using Run = std::function<void(const std::function<void()>&)>;
  using Logf = std::function<void(const std::string&)>;

  Binder(std::shared_ptr<hotkey::Registrar> reg, Actions act, Run run, Logf logf);

  // Registers the wanted keys afresh (on the main thread, waiting) and answers the new status.
  Status Apply(const Wanted& w) override;
  Status Last() const override;
  void TalkEnded() override;
  void CancelTalk() override;
  void Close();

 private:
  std::shared_ptr<hotkey::Talk> CurrentTalk() const;

  std::shared_ptr<hotkey::Registrar> reg_;
  Actions act_;
  Run run_;
  Logf logf_;
  mutable std::mutex mu_;
  std::shared_ptr<hotkey::Talk> talk_;
  Status last_;
};

}  // namespace quiv::keybinder
