/*
 * Opens a microphone through micengine and hands its samples to the caller, with device names
 * taken from capture's hints. The engine is shared by the whole process, so StartOn takes a global
 * lock, keeps it while the input runs and gives it back through the returned stop function. A
 * second start, even from another backend object, waits until the first is stopped.
 */
#include "internal/voicecap/real.h"

#include <condition_variable>

#include "internal/base/text.h"
#include "internal/capture/capture.h"
#include "internal/micengine/micengine.h"

namespace quiv::voicecap {

namespace {

// The process-wide engine lock: held from a successful start until its stop, possibly across
// threads, so it is a flag with a wait rather than a mutex.
class EngineLock {
 public:
  // Waits without a time limit, so a thread that starts twice without stopping in between waits
  // for itself.
  void Lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

EngineLock& TheEngineLock() {
  static EngineLock l;
  return l;
}

class RealBackend final : public DeviceBackend {
 public:
  explicit RealBackend(std::function<void(const std::string&)> logf) : logf_(std::move(logf)) {}

  std::string Authorization() override { return capture::AuthStatus(); }
  // Asks for nothing: it reports the same status as Authorization.
  std::string Request() override { return capture::AuthStatus(); }

  base::Result<StopFn> Start(std::function<void(Frame)> on_frames) override {
    auto r = StartOn("", std::move(on_frames), nullptr);
    if (!r) return base::Fail(r.error());
    return r->stop;
  }

  std::vector<Device> Devices() override {
    std::vector<Device> out;
    auto hints = capture::CaptureHints();
    // A failed listing looks the same to the caller as having no devices.
    if (!hints) return out;
    for (auto& h : *hints) out.push_back({h.id, h.name});
    return out;
  }

  Device DefaultDevice() override {
    for (auto& d : Devices()) {
      if (d.uid == "default") return d;
    }
    return {};
  }

  base::Result<Started> StartOn(const std::string& uid, std::function<void(Frame)> on_frames,
                                std::function<void(const std::string&)> on_change) override {
    // Taken before the engine is touched. The failure branch below releases it; on success it
    // stays held until the stop function runs.
    TheEngineLock().Lock();
    auto frames = [on_frames = std::move(on_frames)](const int16_t* s, size_t n) {
      if (n > 0 && on_frames) on_frames(Frame(s, n));
    };
    auto changed = [on_change = std::move(on_change)](bool devices) {
      if (on_change) on_change(devices ? "devices" : "config");
    };
    micengine::Started st = micengine::Start(uid, frames, changed);
    if (st.code != 0) {
      if (logf_) {
        // The engine's code and error text go to the log only; the caller gets one of three fixed
        // messages.
        logf_(fmt::format("voicecap: starting the input failed (code {}, wanted {}): {}", st.code,
                          base::Quote(uid), st.error));
      }
      TheEngineLock().Unlock();
      if (st.code == 2) return base::Fail("voicecap: no input device");
      if (st.code == 4) return base::Fail("voicecap: that microphone is not available");
      return base::Fail("voicecap: the audio engine would not start");
    }
    // The uid stands in as the name when the opened device is not in the list.
    Device opened{st.uid, st.uid};
    for (auto& d : Devices()) {
      if (d.uid == st.uid) opened = d;
    }
    // Shared by all copies of the stop function, so only the first call acts. Otherwise a repeated
    // stop could halt an input started later by someone else and release that one's lock.
    auto once = std::make_shared<std::atomic<bool>>(false);
    return Started{[once] {
                     if (once->exchange(true)) return;
                     // The engine stops before the lock is released, so a waiting start cannot
                     // begin and then be stopped by this call.
                     micengine::Stop();
                     TheEngineLock().Unlock();
                   },
                   opened};
  }

 private:
  std::function<void(const std::string&)> logf_;
};

}  // namespace

std::shared_ptr<DeviceBackend> Real(std::function<void(const std::string&)> logf) {
  return std::make_shared<RealBackend>(std::move(logf));
}

}  // namespace quiv::voicecap
