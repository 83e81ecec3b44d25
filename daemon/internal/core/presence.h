// The presence controller of a build without the cloud links: it records what the menu-bar app shows
// (face attached, panel, room windows) and whether the machine sleeps, and answers as the full
// controller does while no link can be declared to: declared "none", link "closed".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quiv::core {

// What the Node needs of the presence controller: the menu-bar app's windows and attention in,
// the declared presence and the link's state out.
struct PresenceWindow {
  std::string window_id, room;
  bool visible = false;  // visible and not minimised
  bool focused = false;
};

struct PresenceState {
  bool face_attached = false;
  bool panel_showing = false;  // panel shown and a face attached
  bool asleep = false;
  std::string declared = "none";        // active, inactive, none
  std::string link = "closed";          // open, closed, held_for_turn
  std::vector<PresenceWindow> windows;  // sorted by window id
};

class PresenceController {
 public:
  virtual ~PresenceController() = default;
  virtual void SetFace(bool attached) = 0;
  virtual std::string SetPanel(bool visible) = 0;
  virtual std::string SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                                bool minimized) = 0;
  virtual void CloseWindow(const std::string& id) = 0;
  virtual void SetSignedIn(bool signed_in) = 0;
  virtual void Wake() = 0;
  // Calls done (when given) after re-evaluating.
  virtual void Sleep(std::function<void()> done) = 0;
  virtual void Quit() = 0;
  virtual PresenceState State() = 0;
};

class MinimalPresence : public PresenceController {
 public:
  // changed runs (outside the lock) after every change that status shows.
  explicit MinimalPresence(std::function<void()> changed) : changed_(std::move(changed)) {}

  void SetFace(bool attached) override;
  std::string SetPanel(bool visible) override;
  std::string SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                        bool minimized) override;
  void CloseWindow(const std::string& id) override;
  void SetSignedIn(bool signed_in) override;
  void Wake() override;
  void Sleep(std::function<void()> done) override;
  void Quit() override;
  PresenceState State() override;

 private:
  struct Window {
    std::string room;
    bool visible = false, focused = false, minimized = false;
  };
  void Changed();

  std::function<void()> changed_;
  std::mutex mu_;
  bool face_ = false;
  bool panel_ = false;
  bool asleep_ = false;
  bool signed_in_ = false;
  bool quit_ = false;
  std::map<std::string, Window> windows_;  // ordered by id, byte order
};

}  // namespace quiv::core
