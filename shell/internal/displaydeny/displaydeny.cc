/*
 * Forwards deny and permit calls to a table of native functions, matches probe answers to their
 * callbacks, and answers display-capture requests from one published decision. Probe and Probed
 * share a token map under one mutex; Hold and Decide share the decision slot under another.
 * Callbacks run with neither mutex held.
 */
#include "internal/displaydeny/displaydeny.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace quiv::displaydeny {

namespace {

// Only the pointer is kept, so the table must outlive its use here.
std::atomic<const Natives*> g_natives{nullptr};

std::mutex& ProbeMu() {
  static std::mutex mu;
  return mu;
}
std::uint64_t g_counter = 0;  // under ProbeMu
std::map<std::uint64_t, std::function<void(int)>>& Waiting() {
  static std::map<std::uint64_t, std::function<void(int)>> m;
  return m;
}

// The published decision: replaced whole by a later Hold, never freed while the app runs (a reader
// may hold it), so it is kept in one slot that owns the current copy.
std::mutex& DecideMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<std::function<bool(NativeHandle)>>& Decision() {
  static std::shared_ptr<std::function<bool(NativeHandle)>> d;
  return d;
}

}  // namespace

void SetNative(const Natives* n) { g_natives.store(n); }

int Deny(NativeHandle window) {
  const Natives* n = g_natives.load();
  return n && n->deny ? n->deny(window) : -1;
}

int Permit(NativeHandle window) {
  const Natives* n = g_natives.load();
  return n && n->permit ? n->permit(window) : -1;
}

void Probe(NativeHandle window, std::function<void(int)> done) {
  std::uint64_t token;
  {
    std::lock_guard<std::mutex> l(ProbeMu());
    token = ++g_counter;
    Waiting()[token] = std::move(done);
  }
  // The callback is stored and the lock released before asking, because the answer may arrive
  // inside the call itself and Probed takes the same mutex.
  const Natives* n = g_natives.load();
  if (n && n->probe) {
    n->probe(window, token);
  } else {
    Probed(token, -1);
  }
}

void Probed(std::uint64_t token, int result) {
  std::function<void(int)> fn;
  {
    std::lock_guard<std::mutex> l(ProbeMu());
    auto it = Waiting().find(token);
    if (it == Waiting().end()) return;
    fn = std::move(it->second);
    Waiting().erase(it);
  }
  if (fn) fn(result);
}

int ProbeResult(bool is_bool, bool b, bool is_number, double n) {
  if (is_bool) return b ? 1 : 0;
  if (is_number) return n != 0 ? 1 : 0;
  return -1;
}

int Hold(std::function<bool(NativeHandle)> decide,
         const std::function<bool(std::function<bool(NativeHandle)>)>& install) {
  {
    std::lock_guard<std::mutex> l(DecideMu());
    // An empty callback clears the slot, after which Decide refuses. Publishing comes before
    // install, so the handler finds the new decision from its first request.
    Decision() = decide ? std::make_shared<std::function<bool(NativeHandle)>>(std::move(decide)) : nullptr;
  }
  if (!install) return 0;
  // The handler goes through Decide on each request, so a later Hold also takes effect in a
  // handler already installed.
  return install([](NativeHandle w) { return Decide(w); }) ? 1 : 0;
}

bool Decide(NativeHandle window) {
  if (!window) return false;
  std::shared_ptr<std::function<bool(NativeHandle)>> d;
  {
    std::lock_guard<std::mutex> l(DecideMu());
    // The copied pointer keeps this callback alive while it runs, even if Hold replaces the slot
    // meanwhile.
    d = Decision();
  }
  return d && (*d)(window);
}

}  // namespace quiv::displaydeny
