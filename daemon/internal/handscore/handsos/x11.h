// The X11 desktop of the tool set: the window picker (a pointer grab on the root, the user clicks),
// the capture of the picked window, the CLIPBOARD read, and paste (the helper owns CLIPBOARD and
// presses Ctrl+V through XTest). Without a display each answers as a desktop that has none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/handscore/handsos/handsos.h"

struct xcb_connection_t;

namespace quiv::handsos {

struct X11Config {
  std::string display;
  std::chrono::seconds picker_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds convert_timeout = std::chrono::seconds(5);
};

struct Shot {
  Rgb picture;
  std::optional<int32_t> pid;
  uint32_t window = 0;
  std::optional<std::string> app;
  std::optional<std::string> title;
};

struct PasteOutcome {
  bool pasted = false;
  std::string reason;
};

struct PermissionState {
  bool accessibility = false;
  bool post_event = false;
  bool secure_input = false;
};

// What a clipboard owner offered: its targets in order and the data of each one read.
struct ClipSnapshot {
  std::vector<std::string> targets;
  std::map<std::string, std::string> data;
};

class X11Desk {
 public:
  static constexpr size_t kMaxTargets = 256;
  static constexpr size_t kMaxTransfer = 16u << 20;
  static constexpr int kMaxWindowSide = 16384;

  explicit X11Desk(X11Config cfg);
  ~X11Desk();

  // nullopt: the user cancelled.
  tl::expected<std::optional<Shot>, ToolError> Pick(int max_edge);
  // The CLIPBOARD as one item: its targets, and its text unless a target marks it concealed.
  std::optional<handscore::ClipItem> ReadClipboard();
  PasteOutcome Paste(const std::string& text, std::chrono::milliseconds restore_after);
  PermissionState Permissions(bool request_accessibility);
  // The main thread's loop: serves the CLIPBOARD while the helper owns it. Never returns.
  void Run();

  // Whether a picker is open (for tests that wait on it).
  bool Picking() const { return busy_.load(); }

 private:
  xcb_connection_t* Main();
  void Serve(ClipSnapshot content);
  bool HasXTest(xcb_connection_t* c);
  bool KeyboardHeld(xcb_connection_t* c);

  X11Config cfg_;
  std::atomic<bool> busy_{false};
  std::mutex mu_;
  xcb_connection_t* main_ = nullptr;  // the connection that owns CLIPBOARD; made once
  bool main_tried_ = false;
  uint32_t owner_window_ = 0;
  ClipSnapshot served_;
  bool serving_ = false;
};

}  // namespace quiv::handsos
