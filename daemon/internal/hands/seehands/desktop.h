// The Linux desktop behind the Screen and Clipboard interfaces. The clipboard: the Wayland data
// device through wl-paste, the X11 CLIPBOARD selection through xclip, each run by argv with a time
// limit and a cap on what it hands back; an item a password manager offers with the KDE
// password-manager hint is treated as concealed and never read. The screen: the desktop portal's
// Screenshot request on the session bus, whose dialog lets the user pick or refuse.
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

struct PortalScreenConfig {
  std::string bus_address;  // empty: the user's session bus
  // How long the portal's dialog may stay open before the look gives up.
  std::chrono::milliseconds answer_within = std::chrono::minutes(2);
  bool interactive = true;  // let the user pick the window or area
};

class PortalScreen : public Screen {
 public:
  explicit PortalScreen(PortalScreenConfig cfg) : cfg_(std::move(cfg)) {}
  base::Result<Look> LookAt(const base::Context& ctx) override;

  // The picture's type from its first bytes: "image/png", "image/jpeg" or empty.
  static std::string Sniff(std::string_view bytes);
  // The local path of a file:// address, percent escapes decoded; empty for anything else.
  static std::string PathOfFileURI(std::string_view uri);

 private:
  PortalScreenConfig cfg_;
};

}  // namespace quiv::seehands
