// Which local windows of the menu-bar app are on screen and focused, and which direct thread each
// shows; and the page-edge table that turns a history page's `before` time back into the server's
// cursor.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// Where a history page asked for `before` starts: a server message id is the cursor itself; a time
// is looked up in the thread's page edges, then among the messages held (`held` lists them, oldest
// first, and is asked only then); a time found in neither is the cut-off (second). A text that is
// neither an id nor a time gives neither.
std::pair<std::string, clock::Time> PageCursor(PageEdges& edges, const std::string& thread,
                                               const std::string& before,
                                               const std::function<std::vector<Held>()>& held);

}  // namespace quiv::dm
