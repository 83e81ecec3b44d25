// What the Node needs of the daemon's other subsystems, one narrow interface per neighbour. The Node
// holds each as an empty reference until its family is enabled, and guards every call, so a family
// that is not built simply does not take part (its methods answer not_available_yet).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quiv::core {

// ---- Companion desk (presence controller, notifier, drafts hub) ----

struct PresenceWindow {
  std::string window_id, room;
  bool visible = false;  // visible and not minimised
  bool focused = false;
};

struct PresenceState {
  bool face_attached = false;
  bool panel_showing = false;  // panel shown and a face attached
  bool asleep = false;
  std::string declared = "none";        // active, inactive, none
  std::string link = "closed";          // open, closed, held_for_turn
  std::vector<PresenceWindow> windows;  // sorted by window id
};

class PresenceController {
 public:
  virtual ~PresenceController() = default;
  virtual void SetFace(bool attached) = 0;
  virtual std::string SetPanel(bool visible) = 0;
  virtual std::string SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                                bool minimized) = 0;
  virtual void CloseWindow(const std::string& id) = 0;
  virtual void SetSignedIn(bool signed_in) = 0;
  virtual void Wake() = 0;
  // Calls done (when given) after re-evaluating.
  virtual void Sleep(std::function<void()> done) = 0;
  virtual void Quit() = 0;
  virtual PresenceState State() = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void PanelShown() = 0;
  virtual void FaceAttached() = 0;
  virtual int Pending() = 0;
};

class DraftsHub {
 public:
  virtual ~DraftsHub() = default;
  virtual int Pending() = 0;
  virtual void Clear() = 0;
};

// ---- Cloud links (the Companion link manager) ----

struct LinkSnapshot {
  nlohmann::json droplet;              // the StatusDroplet record
  std::optional<nlohmann::json> turn;  // the StatusTurn record
  int queued = 0;
  std::string state;  // the droplet state word ("none": no Companion)
  bool secure = false;
  bool cloud = false;
};

class CompanionLink {
 public:
  virtual ~CompanionLink() = default;
  virtual bool LinkUp() = 0;
  virtual LinkSnapshot Snapshot() = 0;
  virtual void Wake() = 0;
  virtual void Sleep() = 0;
  virtual void SignedOut() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
};

// ---- Calls, voice and stream ----

class CallsEngine {
 public:
  virtual ~CallsEngine() = default;
  // {call_id, state} of the active call, when one is.
  virtual std::optional<nlohmann::json> ActiveCall() = 0;
  virtual void ReplayRinging(std::uint64_t client) = 0;
  virtual void KeyChanged() = 0;
  virtual void Reset() = 0;
  virtual void EndGroupCalls() = 0;
  virtual void Stop() = 0;
  virtual bool HasGroup() = 0;
  virtual bool AllowsUpgrade() = 0;
  virtual bool AllowsScreenSend() = 0;
};

class VoiceFamily {
 public:
  virtual ~VoiceFamily() = default;
  virtual std::string TalkState() = 0;
  virtual std::string SpeakState() = 0;
  virtual bool VoiceFallback() = 0;
  virtual bool LocalOffered() = 0;  // the talk.local feature
  // The local model's readiness error (a local API error), when it is not ready.
  virtual base::Status LocalReady() = 0;
  virtual void StopSpeaker() = 0;
  virtual void ClearFallbackNotice() = 0;
  virtual void ClientLeft(std::uint64_t client) = 0;
  virtual void Stop() = 0;
  virtual void Reopen() = 0;
};

// ---- Hands, workbench, watch, wake (the Node's agent glue) ----

class HandsFamily {
 public:
  virtual ~HandsFamily() = default;
  virtual int Registered() = 0;
  virtual nlohmann::json StatusRecord() = 0;
  virtual void Pause(const std::string& scope, const std::string& family, const std::string& reason) = 0;
  virtual void Shutdown() = 0;
};

class WorkbenchRoom {
 public:
  virtual ~WorkbenchRoom() = default;
  virtual void DropClient(std::uint64_t client) = 0;
  virtual void Shutdown() = 0;
};

// The workbench consent and its lite state: both follow sleep and the screen lock.
class WorkbenchPresence {
 public:
  virtual ~WorkbenchPresence() = default;
  virtual void Wake() = 0;
  virtual void Sleep() = 0;
  virtual void ScreenLocked() = 0;
  virtual void ScreenUnlocked() = 0;
};

class WakeWiring {
 public:
  virtual ~WakeWiring() = default;
  virtual bool Available() = 0;
  virtual void ClientLeft(std::uint64_t client) = 0;
};

// ---- Keys (the key view and its automatic opening) ----

class KeyView {
 public:
  virtual ~KeyView() = default;
  // The KeyState record; its `state` word ("none", "locked", "unlocked", "mismatch", "wiped", ...).
  virtual nlohmann::json StateRecord() = 0;
  virtual void Touch() = 0;
  virtual void Lock(const std::string& reason) = 0;
  virtual void StopAndLock() = 0;
};

class KeyAutoOpen {
 public:
  virtual ~KeyAutoOpen() = default;
  virtual void Awake() = 0;
  virtual void Asleep() = 0;
  virtual void ScreenLocked() = 0;
  virtual void ScreenSeenUnlocked() = 0;
  virtual void SignedInChanged() = 0;
  virtual void Trigger(const std::string& reason) = 0;
};

// ---- Session watcher (kicked on wake and after sign-in) ----

class SessionKick {
 public:
  virtual ~SessionKick() = default;
  virtual void Kick() = 0;
};

// ---- Immersive idle watch and the direct-message window set ----

class IdleWatch {
 public:
  virtual ~IdleWatch() = default;
  virtual void Resync() = 0;
  virtual void WindowClosed(const std::string& id) = 0;
  virtual void Reset() = 0;
};

class WindowSet {
 public:
  virtual ~WindowSet() = default;
  virtual void Record(const std::string& id, const std::string& room, bool visible, bool focused,
                      bool minimized) = 0;
  virtual void Close(const std::string& id) = 0;
};

// The families the Node can hold. Every member may be null; the daemon's entry fills those whose
// subsystems exist in this build.
struct Families {
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<DraftsHub> drafts;
  std::shared_ptr<CompanionLink> companion;
  std::shared_ptr<CallsEngine> calls;
  std::shared_ptr<VoiceFamily> voice;
  std::shared_ptr<HandsFamily> hands;
  std::shared_ptr<WorkbenchRoom> workbench;
  std::shared_ptr<WorkbenchPresence> wb_consent;
  std::shared_ptr<WorkbenchPresence> wb_lite;
  std::shared_ptr<WakeWiring> wake;
  std::shared_ptr<KeyView> keys;
  std::shared_ptr<KeyAutoOpen> key_auto;
  std::shared_ptr<IdleWatch> idle;
  std::shared_ptr<WindowSet> windows;
  // Families present only as a feature in this build's interfaces.
  bool handoff = false;
  bool add_laptop = false;
  bool rest_proxy = false;
  bool comms = false;
  bool health_holder = false;
  bool memory = false;
  bool stream = false;
  bool dm = false;
  bool channels = false;
  bool media = false;
  bool avatars = false;
  bool pictures = false;
  bool watch_live = false;
  bool workbench_room = false;
};

}  // namespace quiv::core
