/*
 * Turns the system's window material into JSON and passes on its changes. A native notification
 * enters at Changed, which runs the callbacks in one process-wide registry; a started Plumb has
 * its callback there through its source, recomputes its attributes and emits them if they differ
 * from the last. SetNative has to come before the first watch, since the observer starts only when
 * the registry stops being empty.
 */
#include "internal/material/material.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace quiv::material {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> watches;
  std::uint64_t next = 0;
  const Native* native = nullptr;
  std::function<void(std::function<void()>)> task;
};

Registry& Reg() {
  static Registry r;
  return r;
}

}  // namespace

std::string Attrs::JSON() const {
  nlohmann::ordered_json j;
  j["glass"] = glass;
  j["kind"] = kind;
  j["reduce_transparency"] = reduce_transparency;
  return j.dump();
}

void SetNative(const Native* n, std::function<void(std::function<void()>)> task) {
  std::lock_guard<std::mutex> l(Reg().mu);
  Reg().native = n;
  Reg().task = std::move(task);
}

std::function<void()> AddWatch(std::function<void()> changed) {
  Registry& r = Reg();
  std::uint64_t id;
  const Native* start = nullptr;
  {
    std::lock_guard<std::mutex> l(r.mu);
    // Tested before the insert, so only the first watch starts the observer. The start call waits
    // until the lock is released, because an observer that notified at once would enter Changed
    // and take the same mutex.
    if (r.watches.empty()) start = r.native;
    id = ++r.next;
    r.watches[id] = std::move(changed);
  }
  if (start && start->start) start->start();
  auto once = std::make_shared<std::once_flag>();
  return [id, once] {
    std::call_once(*once, [id] {
      Registry& r = Reg();
      const Native* stop = nullptr;
      {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.watches.erase(id) == 1 && r.watches.empty()) stop = r.native;
      }
      if (stop && stop->stop) stop->stop();
    });
  };
}

void ClearWebview(void* window) {
  const Native* n;
  {
    std::lock_guard<std::mutex> l(Reg().mu);
    n = Reg().native;
  }
  if (window && n && n->clear_webview) n->clear_webview(window);
}

void Changed() {
  std::vector<std::function<void()>> fns;
  std::function<void(std::function<void()>)> task;
  {
    std::lock_guard<std::mutex> l(Reg().mu);
    // Copied so that callbacks run unlocked and may add or stop watches; one stopped meanwhile can
    // still be called from this copy.
    for (auto& [id, fn] : Reg().watches) fns.push_back(fn);
    task = Reg().task;
  }
  for (auto& fn : fns) {
    if (task) {
      task(fn);
    } else {
      fn();
    }
  }
}

Attrs Plumb::Current() {
  Attrs a;
  if (c_.mac) {
    a.glass = "native";
    a.kind = c_.src && c_.src->GlassSupported() ? "liquid" : "translucent";
  } else {
    a.kind = "none";
  }
  a.reduce_transparency = c_.src && c_.src->ReduceTransparency();
  return a;
}

void Plumb::Start() {
  Refresh(true);
  if (!c_.src) return;
  auto stop = c_.src->Watch([this] { Refresh(false); });
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    // On a repeated Start the old watch is stopped after the new one is registered, so a
    // registry-backed source keeps its observer running throughout.
    old = std::move(stop_);
    stop_ = std::move(stop);
  }
  if (old) old();
}

void Plumb::Refresh(bool forced) {
  const Attrs now = Current();
  bool same;
  {
    std::lock_guard<std::mutex> l(mu_);
    same = now == last_;
    last_ = now;
  }
  if ((same && !forced) || !c_.emit) return;
  c_.emit(now.JSON());
}

void Plumb::Close() {
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace quiv::material
