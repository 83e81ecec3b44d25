// The Linux tool set behind HandsOS: the freedesktop Trash, the Shortcuts runner, text recognition
// with tesseract and JPEG pictures, and (with an X display) the window picker, the clipboard and
// paste through xcb.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/handscore/handscore.h"

namespace quiv::handsos {

using handscore::ToolError;
using handscore::ToolResult;

// ---- Shortcuts ----

struct RunResult {
  int status = 0;
  std::string output;
};

struct ShortcutsConfig {
  std::string program;  // the Shortcuts command
  std::string tmpdir;   // where run folders go; empty: TMPDIR, else /tmp
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds grace = std::chrono::milliseconds(500);
};

class ShortcutsRunner {
 public:
  static constexpr size_t kMaxOutput = 262144;
  explicit ShortcutsRunner(ShortcutsConfig cfg);

  // Runs the program once with these arguments; its standard output, cut to kMaxOutput bytes
  // (empty when those bytes are not UTF-8).
  tl::expected<RunResult, ToolError> Exec(const std::vector<std::string>& args, int timeout_sec);
  // Runs one Shortcut, passing its input and taking its output through a private run folder.
  tl::expected<RunResult, ToolError> RunShortcut(const std::string& name,
                                                 const std::optional<std::string>& input, int timeout_sec);
  const std::string& TmpDir() const { return tmpdir_; }

 private:
  ShortcutsConfig cfg_;
  std::string tmpdir_;
};

// ---- Trash ----

struct TrashConfig {
  std::string home;
  std::string data_home;  // empty: home/.local/share
  uid_t uid = 0;
};

class FreedesktopTrash {
 public:
  explicit FreedesktopTrash(TrashConfig cfg);
  // Moves one screened item, the entry that its real form names in the folder that was screened:
  // the row the trash tool reports for it, under the path as given.
  handscore::TrashRow Move(const handscore::ScreenedPath& item);
  std::string HomeTrash() const { return home_trash_; }

  // RFC 3986 percent-encoding of a path ("/" and unreserved characters kept).
  static std::string EncodePath(std::string_view path);

 private:
  std::string home_trash_;
  uid_t uid_;
};

// ---- Text recognition and pictures ----

// 8-bit RGB, three bytes a pixel, rows packed.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;
};

struct OcrRead {
  std::string text;
  bool truncated = false;
  std::vector<std::string> languages;
};

// One engine per call; lines in the engine's order.
tl::expected<OcrRead, ToolError> ReadText(const Rgb& picture, int64_t max_bytes,
                                          const std::string& tessdata = "");
// The installed languages as two-letter codes.
std::vector<std::string> SupportedScripts(const std::string& tessdata = "");
// The size a picture is encoded at for a longer side of at most max_edge.
std::pair<int, int> FitSize(int width, int height, int max_edge);
// JPEG at quality 82 with the longer side at most max_edge; nullopt when it cannot be made.
std::optional<std::string> Jpeg(const Rgb& picture, int max_edge);
// Scales with the Mitchell filter in sRGB.
Rgb Resize(const Rgb& picture, int width, int height);

// ---- The tool set ----

struct Config {
  std::string home;
  std::string data_home;
  std::string display;  // empty: no X display
  std::string shortcuts_program;
  std::string tmpdir;
  std::string tessdata;  // empty: the library's default
  std::shared_ptr<clock::Clock> clock;
  // How long the picker waits for the user.
  std::chrono::seconds picker_timeout = std::chrono::seconds(120);
  // How long a clipboard owner may take to answer one conversion.
  std::chrono::milliseconds convert_timeout = std::chrono::seconds(5);
};

// The configuration of this process's environment.
Config FromEnvironment();

class X11Desk;

class LinuxHandsOS : public handscore::HandsOS {
 public:
  explicit LinuxHandsOS(Config cfg);
  ~LinuxHandsOS() override;

  ToolResult Look(handscore::LookPrefer prefer, int max_edge, int max_text_bytes) override;
  ToolResult Ocr(const std::optional<std::string>& capture_id, int max_text_bytes) override;
  ToolResult ClipboardRead(int max_bytes) override;
  ToolResult Paste(const std::string& text, int restore_after_ms) override;
  ToolResult Trash(const std::vector<handscore::ScreenedPath>& paths) override;
  ToolResult ShortcutsList() override;
  ToolResult ShortcutsRun(const std::string& name, const std::optional<std::string>& input,
                          int timeout_sec) override;
  ToolResult Permissions(const std::optional<std::string>& request) override;
  void RunLoop() override;

 private:
  struct Last {
    std::string id;
    std::shared_ptr<const Rgb> picture;
    clock::Time at;
  };
  ToolResult PictureOut(handscore::Json result, const Rgb& picture, int max_edge);

  Config cfg_;
  ShortcutsRunner shortcuts_;
  FreedesktopTrash trash_;
  std::unique_ptr<X11Desk> desk_;  // null without a display
  std::mutex mu_;
  std::optional<Last> last_;
};

}  // namespace quiv::handsos
