// When the call window's web view may use the microphone and the camera: only while a grant is open
// for one call the app has seen (placed by the user, or ringing here), and only until that call
// ends, the call window gives the media back, or the daemon link has been gone for 30 s. While a
// grant is open the machine is kept from idle sleep.
//
// The gate learns about calls from the daemon's `call.incoming` and `call.state` events and about
// the link from its state changes; it applies its decisions through the app's two setters, always
// without its lock held and the microphone's before the camera's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/events.h"

namespace quiv::callmedia {

using Duration = std::chrono::nanoseconds;

inline constexpr auto kPlaceLapse = std::chrono::seconds(75);
inline constexpr auto kLinkLapse = std::chrono::seconds(30);
inline constexpr size_t kMaxGroups = 64;
inline constexpr const char* kHoldReason = "A call is up";

// A remembered flag that the user was shown the first-use explanation.
class Marker {
 public:
  virtual ~Marker() = default;
  virtual bool Asked() = 0;
  virtual base::Status MarkAsked() = 0;
};

class MemMarker final : public Marker {
 public:
  bool Asked() override;
  base::Status MarkAsked() override;

 private:
  std::mutex mu_;
  bool asked_ = false;
};

// Keeps the machine awake: Hold gives back its release function.
class Sleep {
 public:
  virtual ~Sleep() = default;
  virtual std::function<void()> Hold(std::string_view reason, bool display) = 0;
};

// Runs f after d; the stop function cancels it (true when it stopped it before it ran).
using StopFn = std::function<bool()>;
using AfterFn = std::function<StopFn(Duration, std::function<void()>)>;
// After on a clock's timers.
AfterFn AfterOn(std::shared_ptr<clock::Clock> clk);

struct Options {
  std::function<void(bool)> allow;   // the call window's microphone
  std::function<void(bool)> camera;  // the call window's camera
  std::shared_ptr<Sleep> sleep;
  std::shared_ptr<Marker> marker;
  AfterFn after;  // the system clock's timers when empty
  std::function<void(const std::string&)> logf;
  std::function<void(const std::string& call_id, const std::string& reason)> on_group_ended;
  std::function<void(const std::string& call_id, const std::string& reason)> on_group_disarmed;
};

// Surrounding white space removed, lower case.
std::string NormaliseID(std::string_view id);
// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool ValidCallID(std::string_view id);

class Gate {
 public:
  explicit Gate(Options o);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  base::Status Arm(std::string_view kind, std::string_view call_id, std::string_view media);
  void DisarmWith(std::string_view reason);
  base::Status ArmCamera(std::string_view call_id);
  void DisarmCamera();
  bool Allowed() const;
  bool Holds(std::string_view call_id) const;
  bool IsGroup(std::string_view call_id) const;
  bool Asked() const;
  // Adds the gate's listeners (call.incoming, call.state) to the app's events; OnEvent hands one
  // event to them alone.
  void Listen(nodelink::Events& events);
  void OnEvent(std::string_view name, std::string_view data);
  void LinkDown();
  void LinkUp();
  void Close();

 private:
  struct Grant {
    std::string kind, media, call_id;
    std::function<void()> release;
    StopFn stop;
    uint64_t seq = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  void DropLocked();
  void NoteGroupLocked(const std::string& id);
  void Lapse(uint64_t seq);
  void LinkLapse(uint64_t token);
  void UnlockAndFlush(Lock& lk);
  // A call's news: `incoming` for call.incoming (no state, role or reason), else call.state's.
  void OnCall(bool incoming, std::string_view call_id, const std::string& state, const std::string& role,
              const std::string& kind, const std::string& reason);
  bool CamWanted() const { return allowed_ && cam_; }
  void Log(const std::string& s) const;

  Options o_;
  nodelink::Events own_events_;
  mutable std::mutex mu_;
  std::optional<Grant> g_;
  uint64_t seq_ = 0;
  std::set<std::string> ringing_, group_;
  bool allowed_ = false, cam_ = false;
  bool applied_ = false, cam_applied_ = false;
  bool closed_ = false, flushing_ = false;
  StopFn link_stop_;
  uint64_t link_token_ = 0;  // which link-lapse timer is the pending one
};

}  // namespace quiv::callmedia
