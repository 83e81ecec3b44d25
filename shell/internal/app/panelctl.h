// The panel window's controller: shows it for a reason, hides and toggles it, places it under the
// tray icon or at its detached position, turns a drag into a detach, snaps and pins it, saves its
// frame 500 ms after the last change and tells the page its mode. Two adapters bind it to the
// window shell: WinkitPanelWin (the window) and WinkitTrayPlacer (placement at the tray).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/panelframe/panelframe.h"
#include "internal/winkit/winkit.h"
#include "internal/winmotion/winmotion.h"

namespace quiv::app {

class PanelWin {
 public:
  virtual ~PanelWin() = default;
  virtual void FadeIn(bool attached) = 0;
  virtual bool Focused() = 0;
  virtual panelframe::Rect Frame() = 0;
  virtual void Hide() = 0;
  virtual bool Lent() = 0;
  virtual winkit::NativeHandle Native() = 0;
  virtual void Prepare() = 0;
  virtual void SetFloating(bool on) = 0;
  virtual void SetMaxSize(std::int64_t w, std::int64_t h) = 0;
  virtual void SetPosition(std::int64_t x, std::int64_t y) = 0;
  virtual void SetSize(std::int64_t w, std::int64_t h) = 0;
  virtual void Settle() = 0;
  virtual void Show() = 0;
  virtual bool Visible() = 0;
};

class TrayPlacer {
 public:
  virtual ~TrayPlacer() = default;
  virtual base::Status Place() = 0;
};

// {"reason":"<reason>"} for talk, notify, reopen, summon, drafts, launch and settings; else nullopt.
std::optional<std::string> PanelOpenJSON(std::string_view reason);

// Each screen's work area (its bounds when the area has no width or height), the primary first.
std::vector<panelframe::Rect> WorkAreas(const std::vector<winkit::Screen>& screens);

struct PanelCtlConfig {
  PanelWin* win = nullptr;
  TrayPlacer* tray = nullptr;
  std::string path;  // panel-frame.json, or empty for none
  std::function<std::vector<panelframe::Rect>()> screens;
  std::function<void(std::string_view name, std::string_view json)> emit;
  std::function<void(std::string_view line)> log;
  clock::Clock* clock = nullptr;
};

class PanelCtl {
 public:
  explicit PanelCtl(PanelCtlConfig c);
  ~PanelCtl();

  void ShowFor(std::string_view reason);
  void Show() { ShowFor(""); }
  void Hide();
  void Toggle();
  void Snap();
  void SetPinned(bool on);
  void OnMoved();
  void OnBlur();
  void Flush();
  void EmitState();
  std::string StateJSON() const { return m_.Current().FaceJSON(); }
  std::int64_t Summons() const { return summons_.load(); }
  panelframe::State Current() const { return m_.Current(); }

 private:
  void Place(const panelframe::State& s, const panelframe::Rect& area);
  void Settling();
  void Changed(const panelframe::State& s);
  void Log(const std::string& line) {
    if (c_.log) c_.log(line);
  }
  std::vector<panelframe::Rect> Areas() {
    return c_.screens ? c_.screens() : std::vector<panelframe::Rect>{};
  }

  PanelCtlConfig c_;
  panelframe::Store store_;
  panelframe::Machine m_;
  std::mutex mu_;
  clock::Time ignore_until_{};
  std::shared_ptr<clock::Timer> save_;
  std::mutex save_mu_;  // one save at a time: they share the ".tmp" file
  std::atomic<std::int64_t> summons_{0};
};

// The panel over the window shell. Prepare, Settle and FadeIn run on the main thread.
class WinkitPanelWin final : public PanelWin {
 public:
  WinkitPanelWin(winkit::App& app, winkit::Window& w, winmotion::Motion* motion, std::function<bool()> reduce)
      : app_(app), w_(w), motion_(motion), reduce_(std::move(reduce)) {}
  void FadeIn(bool attached) override;
  bool Focused() override;
  panelframe::Rect Frame() override;
  void Hide() override;
  bool Lent() override;
  winkit::NativeHandle Native() override;
  void Prepare() override;
  void SetFloating(bool on) override;
  void SetMaxSize(std::int64_t w, std::int64_t h) override;
  void SetPosition(std::int64_t x, std::int64_t y) override;
  void SetSize(std::int64_t w, std::int64_t h) override;
  void Settle() override;
  void Show() override;
  bool Visible() override;

 private:
  winkit::App& app_;
  winkit::Window& w_;
  winmotion::Motion* motion_;
  std::function<bool()> reduce_;
};

// Status items give no icon geometry, so the panel is anchored at the pointer: centred on it, kept
// 8 points inside the work area, 6 points below the area's top when the pointer is in the upper half
// of its screen, else 6 points above its bottom; without a pointer, at the primary area's top-right.
class WinkitTrayPlacer final : public TrayPlacer {
 public:
  struct Point {
    int x = 0, y = 0;
  };
  WinkitTrayPlacer(winkit::App& app, winkit::Window& w, std::function<std::optional<Point>()> pointer)
      : app_(app), w_(w), pointer_(std::move(pointer)) {}
  base::Status Place() override;
  // The placement itself, for a panel of `size` on `screens`.
  static winkit::Rect Where(const std::vector<winkit::Screen>& screens, std::optional<Point> pointer,
                            winkit::Size size);

 private:
  winkit::App& app_;
  winkit::Window& w_;
  std::function<std::optional<Point>()> pointer_;
};

}  // namespace quiv::app
