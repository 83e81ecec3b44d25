// The seam through which the Node calls its presence controller.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/presence/controller.h"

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
  // Re-evaluates on a task of its own (the links' activity hook); returns at once.
  virtual void Poke() = 0;
};

// The Node's controller: presence::Controller driving the Node's link proxy.
std::shared_ptr<PresenceController> NewPresence(presence::Config cfg);

}  // namespace quiv::core
