// The service's flow and the helpers its source files share.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/handoff/handoff.h"

namespace quiv::handoff {

struct Flow {
  std::string id;     // the mailbox id
  std::string label;  // shown with the match code
  std::string door;
  std::string qr;
  bool signed_in = false;  // the add door's session was taken (guarded by the service's lock)
  std::uint64_t generation = 0;
  keys::HandoffKeypair kp;     // guarded by the service's lock
  nodeapi::HandoffProgress p;  // guarded by the service's lock
  base::Time expires{};
  base::Context ctx;  // the task's scope; cancelled when the flow ends
  base::Context::Registration wake_reg;

  // The task's wake-ups, under a lock of their own so that timers and cancels never need the
  // service's lock.
  std::mutex wmu;
  std::condition_variable wcv;
  bool kick = false;
  bool tick = false;
  bool done = false;  // the task has ended

  void Wake(bool kick_it);
  void MarkDone();
};

Failure TransportFailure(const base::Error& e);
Failure AddTransportFailure(const base::Error& e);
base::Error FailureError(const Failure& f);

}  // namespace quiv::handoff
