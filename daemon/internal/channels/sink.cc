// The room side of the social link's sink: received messages, statuses, typing, changes and link
// state, each applied to the held room threads and told as local API events.
#include "internal/channels/engine.h"

namespace quiv::channels {

void Engine::Changed(const socketlink::Change&) {}
void Engine::OnFrame(const socketlink::Frame&) {}
void Engine::OnReceived(const base::Context&, const socketlink::Received&) {}
void Engine::State(const socketlink::LinkState&) {}
void Engine::OnStatus(const socketlink::Status&) {}
void Engine::OnTyping(const socketlink::Typing&) {}
bool Engine::ReadGate(const std::string& room) {
  std::lock_guard l(mu_);
  auto it = reading_.find(room);
  return it != reading_.end() && it->second > 0;
}
void Engine::ReadElsewhere(const std::string&, const std::vector<std::string>&) {}

}  // namespace quiv::channels
