/*
 * Carries native press and key reports to the sink or the lift callback, under the app's own
 * window names. One locked state is shared by all calls; Register, Begin and Deliver copy what
 * they need under the lock and call out after releasing it, so a callback can call back in without
 * a deadlock. SetNative has to precede Begin, which attaches the windows known so far, while
 * Register attaches later ones.
 */
#include "internal/holdmon/holdmon.h"

#include <map>
#include <mutex>
#include <vector>

namespace quiv::holdmon {

namespace {

struct State {
  std::mutex mu;
  Sink* sink = nullptr;
  std::function<void(const std::string&)> lift;
  std::map<NativeHandle, std::string> table;
  std::function<bool(NativeHandle)> attach;
  bool begun = false;
};

State& S() {
  static State* s = new State;  // lives for the process: the native layer may report at exit
  return *s;
}

}  // namespace

void SetNative(std::function<bool(NativeHandle)> attach) {
  std::lock_guard<std::mutex> l(S().mu);
  S().attach = std::move(attach);
}

void Register(std::string name, NativeHandle window) {
  if (!window) return;
  std::function<bool(NativeHandle)> attach;
  {
    std::lock_guard<std::mutex> l(S().mu);
    S().table[window] = std::move(name);
    // Before Begin the window is only noted, and Begin attaches it.
    if (S().begun) attach = S().attach;
  }
  if (attach) attach(window);
}

void SetLift(std::function<void(const std::string&)> lift) {
  std::lock_guard<std::mutex> l(S().mu);
  S().lift = std::move(lift);
}

base::Status Begin(Sink* sink) {
  std::function<bool(NativeHandle)> attach;
  std::vector<NativeHandle> windows;
  {
    std::lock_guard<std::mutex> l(S().mu);
    // Set before the checks, so the sink stays in place even when Begin fails.
    S().sink = sink;
    if (!S().attach) return base::Fail(kErrNoNative);
    S().begun = true;
    attach = S().attach;
    for (const auto& [h, name] : S().table) windows.push_back(h);
  }
  bool ok = true;
  // attach comes first in the expression, so one refusal does not keep the remaining windows from
  // being tried.
  for (NativeHandle h : windows) ok = attach(h) && ok;
  if (!ok) return base::Fail(kErrNotInstalled);
  return {};
}

int IsLift(unsigned mods, bool escape, bool repeat) {
  if (repeat || escape) return 0;
  if (mods & (kControl | kAlt | kSuper)) return 0;
  return 1;
}

bool IsShortcut(unsigned mods, bool enter, bool repeat) {
  return enter && !repeat && (mods & (kControl | kSuper));
}

// The table and `begun` survive, so windows registered later are still attached.
void End() {
  std::lock_guard<std::mutex> l(S().mu);
  S().sink = nullptr;
  S().lift = nullptr;
}

void ResetForTest() {
  std::lock_guard<std::mutex> l(S().mu);
  S().sink = nullptr;
  S().lift = nullptr;
  S().table.clear();
  S().attach = nullptr;
  S().begun = false;
}

namespace {

void Deliver(int kind, NativeHandle window, std::chrono::nanoseconds age, double x, double y) {
  Sink* sink;
  std::function<void(const std::string&)> lift;
  std::string name;
  {
    std::lock_guard<std::mutex> l(S().mu);
    auto it = S().table.find(window);
    if (it == S().table.end()) return;
    name = it->second;
    sink = S().sink;
    lift = S().lift;
  }
  if (kind == kLift) {
    if (lift) lift(name);
    return;
  }
  if (!sink) return;
  const SteadyTime at = std::chrono::steady_clock::now() - age;
  switch (kind) {
    case kDown:
      sink->Down(name, at, x, y);
      break;
    case kUp:
      sink->Up(name, at, x, y);
      break;
    case kShortcut:
      sink->Key(name, at);
      break;
    default:
      break;
  }
}

}  // namespace

}  // namespace quiv::holdmon

extern "C" void quivletsNodeHoldEvent(int kind, void* window, double age, double x, double y) {
  if (!(age > 0)) age = 0;  // also NaN
  // Bounds infinity too: 3600 s is 3.6e12 ns, which fits the 64-bit cast.
  if (age > 3600) age = 3600;
  quiv::holdmon::Deliver(kind, window, std::chrono::nanoseconds(static_cast<int64_t>(age * 1e9)), x, y);
}
