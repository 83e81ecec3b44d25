// Which local windows of the menu-bar app are on screen and focused, and which direct thread each
// shows; and the page-edge table that turns a history page's `before` time back into the server's
// cursor.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "pkg/nodeapi/types.h"

namespace quiv::dm {

// The focus test the engine's Config holds.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool Focused(const std::string& window_id) = 0;
};

struct WindowPresence {
  std::string window_id, room;
  bool visible = false, focused = false;
  std::optional<bool> minimized;
};

class WindowSet : public Windows {
 public:
  void Set(const WindowPresence& p);
  void Close(const std::string& window_id);
  void SetThread(const std::string& window_id, const std::string& thread_id);
  bool FocusedOn(const std::string& thread_id);
  bool Focused(const std::string& window_id) override;

 private:
  std::mutex mu_;
  std::map<std::string, WindowPresence> w_;
  std::map<std::string, std::string> th_;
};

class PageEdges {
 public:
  static constexpr size_t kThreads = 64;
  static constexpr size_t kEdges = 2048;
  void Note(const std::string& thread, const std::string& at, const std::string& id);
  void NotePage(const std::string& thread, const std::vector<nodeapi::ChatMessage>& page);
  std::string Lookup(const std::string& thread, const std::string& at);
  void Reset();

 private:
  struct EdgeList {
    std::map<std::string, std::string> by_at;
    std::deque<std::string> ats;
  };
  std::mutex mu_;
  std::map<std::string, EdgeList> m_;
  std::deque<std::string> order_;
};

struct Held {
  std::string id;
  clock::Time at;
};
std::string CursorFromHeld(const std::vector<Held>& held, clock::Time before);

}  // namespace quiv::dm
