// The Linux desktop's clipboard behind the Clipboard interface: the Wayland data device through
// wl-paste, the X11 CLIPBOARD selection through xclip, each run by argv with a time limit and a cap
// on what it hands back. An item a password manager offers with the KDE password-manager hint is
// treated as concealed and never read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/hands/acthand/run.h"
#include "internal/hands/seehands/look.h"

namespace quiv::seehands {

struct DesktopClipboardConfig {
  std::shared_ptr<acthand::Runner> runner;  // null: an ExecRunner
  std::string wayland_display;              // the session's WAYLAND_DISPLAY; wins over X11
  std::string x_display;                    // the session's DISPLAY
  std::string wl_paste = "wl-paste";
  std::string xclip = "xclip";
  std::vector<std::string> env;  // empty: the desktop opener's environment
  clock::Duration timeout = std::chrono::seconds(5);
};

class DesktopClipboard : public Clipboard {
 public:
  explicit DesktopClipboard(DesktopClipboardConfig cfg);
  // The displays from this process's environment.
  static DesktopClipboardConfig FromEnvironment();

  base::Result<Clip> Read(const base::Context& ctx) override;

  // The type to read from the offered ones: UTF-8 text first; empty when none is text.
  static std::string TextType(const std::vector<std::string>& offered);

 private:
  base::Result<acthand::Out> Run(const base::Context& ctx, std::vector<std::string> argv, int64_t max);

  DesktopClipboardConfig cfg_;
};

}  // namespace quiv::seehands
