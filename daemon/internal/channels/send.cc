// Sending room messages: checks, sealing with the highest epoch held, the local echo, the queue
// while the link is down, delivery and settling.
#include "internal/channels/engine.h"

namespace quiv::channels {

base::Result<SendOut> Engine::Send(const base::Context&, const SendIn&) {
  return base::Fail(dm::Problem("not_available_yet", "room sends are not built yet"));
}
void Engine::Flush() {}

}  // namespace quiv::channels
