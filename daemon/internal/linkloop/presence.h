// The surface every link shows its owner and the presence controller, written once over the link's
// supervisor: start and stop, wanted or not, a summons, a resumption after an expiry, a close within
// a grace, and the device id the link's sessions are filed under (a new one ends the session by
// choice and dials again at once). What a link does besides it gives as hooks; a link that is a
// Presence shows these calls as its own.
//
// Threading. Every call may come from any task. Its lock guards the started flag, the context of the
// link's own tasks and the device id; it is taken last and never held while the supervisor or a hook
// runs.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/linkloop/supervisor.h"

namespace quiv::linkloop {

struct PresenceHooks {
  // After the supervisor stopped, before Stop returns: the link's own tasks end.
  std::function<void()> stopped;
  // Before Open or Summon asks the supervisor; after one made an unwanted link wanted.
  std::function<void()> wanting;
  std::function<void()> now_wanted;
  // Before Resume asks the supervisor.
  std::function<void()> resuming;
  // Before Close asks the supervisor.
  std::function<void(Duration grace)> closing;
  // Whether a device id may be taken; default: any but the empty one.
  std::function<bool(const std::string& id)> valid_device;
};

class Presence {
 public:
  Presence() = default;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // The supervisor (which must outlive every call), the device id of the link's config, and the
  // link's hooks; once, before any other call.
  void Bind(Supervisor* sup, std::string device_id, PresenceHooks hooks);

  // Starts the supervisor's loop once; the link's tasks' context is made here.
  void Start();
  // Cancels that context, stops the supervisor, then the `stopped` hook; nothing when never started.
  void Stop();
  void Open();
  void Summon();
  void Resume();
  void Close(Duration grace);
  void SetDeviceID(const std::string& id);

  // The device id of the next dial: the configured one until another is set.
  std::string DeviceID() const;
  // The parent context of the link's own tasks: cancelled by Stop.
  base::Context TasksContext() const;
  bool Started() const;

 private:
  void Want(bool summon);

  Supervisor* sup_ = nullptr;
  PresenceHooks hooks_;
  mutable std::mutex mu_;
  std::string configured_, dev_;
  bool started_ = false;
  base::Context ctx_;
};

}  // namespace quiv::linkloop
