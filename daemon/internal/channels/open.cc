// Opening room messages: socket pulses and history rows into one record, opened with the room key
// of the message's epoch, then built into the contract's message.
#include "internal/channels/engine.h"

namespace quiv::channels {

base::Result<socketlink::Opened> Engine::Open(const base::Context&, const socketlink::Pulse&) {
  return socketlink::Opened{"key_missing", "", ""};
}
std::optional<nodeapi::ChatMessage> Engine::MessageFromReceived(const socketlink::Received&) {
  return std::nullopt;
}

}  // namespace quiv::channels
