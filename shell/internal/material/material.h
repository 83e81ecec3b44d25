// Which window material the pages are drawn on, so they can pick matching colours: glass where the
// system has it, a translucent material otherwise, and whether the user asked the system to reduce
// transparency. The plumbing keeps the last answer and sends a new one ("node:material") when the
// system setting changes. This desktop has no window material (glass "", kind "none") and no
// desktop-wide reduce-transparency setting; its change source follows GTK's animation setting.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quiv::material {

struct Attrs {
  std::string glass;
  std::string kind;
  bool reduce_transparency = false;
  bool operator==(const Attrs&) const = default;
  // {"glass":..,"kind":..,"reduce_transparency":..}, in that order.
  std::string JSON() const;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual bool GlassSupported() = 0;
  virtual bool ReduceTransparency() = 0;
  // Calls `changed` (in a task of its own) whenever the setting may have changed; the stop function
  // it returns works once.
  virtual std::function<void()> Watch(std::function<void()> changed) = 0;
};

// The native observer of the setting: started when the first watch registers, stopped when the last
// one goes; its notifications call Changed. `task` starts each callback in a task of its own.
struct Native {
  void (*start)() = nullptr;
  void (*stop)() = nullptr;
  // Makes the window's web view draw no background, later, on the main thread.
  void (*clear_webview)(void* window) = nullptr;
};
void SetNative(const Native* n, std::function<void(std::function<void()>)> task);

// The process-wide watch registry.
std::function<void()> AddWatch(std::function<void()> changed);
// From the native observer: every registered callback, each in a task of its own.
void Changed();

// The window's page draws no background (its own colours over the window's); nothing for null.
void ClearWebview(void* window);
// GTK windows have no transparent title bar to lay a ground under: nothing to do here.
inline void TitleGround(void* window, bool opaque) {
  (void)window;
  (void)opaque;
}

// This desktop's source: no glass, no reduce-transparency setting, changes through the registry.
class Linux final : public Source {
 public:
  bool GlassSupported() override { return false; }
  bool ReduceTransparency() override { return false; }
  std::function<void()> Watch(std::function<void()> changed) override { return AddWatch(std::move(changed)); }
};

struct PlumbConfig {
  std::shared_ptr<Source> src;
  bool mac = false;
  std::function<void(const std::string& json)> emit;
};

class Plumb {
 public:
  explicit Plumb(PlumbConfig c) : c_(std::move(c)) {}
  Attrs Current();
  // A forced refresh, then the watch.
  void Start();
  // Sends the current value when it changed or when forced (a page attached).
  void Refresh(bool forced);
  void Close();

 private:
  PlumbConfig c_;
  std::mutex mu_;  // guards last_ and stop_
  Attrs last_;
  std::function<void()> stop_;
};

}  // namespace quiv::material
