/*
 * Fills in the wake-word listener's options from the app's wiring, and keeps the app in step with
 * the machine's lock and power state. In MachineWatch, construction and each change notice take
 * the same path through Changed, which reads the whole state afresh and applies it.
 */
#include "internal/app/watchers.h"

namespace quiv::app {

wakeword::Options WakeOptions(const WakeWiring& w) {
  // Copied because the lambdas below outlive the reference w.
  const wakeword::RealConfig layout = w.layout;
  wakeword::Options wo;
  wo.mic = wakeword::MicOf(w.voice);
  wo.spawn = wakeword::Real(layout);
  wo.preflight = wakeword::RealPreflight(layout);
  wo.bundle = [layout] { return wakeword::BundleOK(layout.bin, layout.model_dir); };
  nodelink::Caller* caller = w.caller;
  wo.call = [caller](const base::Context& ctx, std::string_view method, std::string_view params) {
    return caller->Call(ctx, method, params);
  };
  auto show = w.show_panel_for;
  wo.show_panel = [show] {
    if (show) show("talk");
  };
  wo.changed = w.changed;
  wo.logf = w.logf;
  wo.clock = w.clock;
  return wo;
}

// Power saving wins: with low_power and on_battery both true the word is "low_power".
std::string PowerWord(const Machine& m) {
  if (m.low_power) return "low_power";
  return m.on_battery ? "battery" : "ac";
}

MachineWatch::MachineWatch(MachineWatchConfig c) : c_(std::move(c)) {
  Changed();
  if (!c_.watch) return;
  // Registered without holding mu_, which Changed itself takes.
  syswatch::Cancel cancel = c_.watch([this] { Changed(); });
  std::lock_guard<std::mutex> l(mu_);
  cancel_ = std::move(cancel);
}

MachineWatch::~MachineWatch() { Stop(); }

// Refuses new notices first, then cancels outside the lock and waits for the running ones. Calling
// it from within apply would wait forever on its own count.
void MachineWatch::Stop() {
  syswatch::Cancel cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return running_ == 0; });
}

void MachineWatch::Changed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    // Counted before waiting for apply_mu_, so Stop also waits for queued notices.
    ++running_;
  }
  {
    std::lock_guard<std::mutex> one(apply_mu_);
    const Machine m = c_.read ? c_.read() : Machine{};
    bool changed;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The first reading counts as changed even if it equals a default Machine; apply runs
      // regardless.
      changed = !applied_ || !(m == last_);
      applied_ = true;
      last_ = m;
    }
    if (changed && c_.logf) {
      c_.logf(std::string("system: the screen is ") + (m.locked ? "locked" : "unlocked") + ", power " +
              PowerWord(m));
    }
    if (c_.apply) c_.apply(m);
  }
  std::lock_guard<std::mutex> l(mu_);
  if (--running_ == 0) idle_.notify_all();
}

std::string OtherAppMicLine(bool busy, const std::string& who) {
  return std::string("wakeword: another app using the microphone: ") + (busy ? "true" : "false") + " (" +
         who + ")";
}

}  // namespace quiv::app
