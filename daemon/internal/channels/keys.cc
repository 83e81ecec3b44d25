// Room keys: the server's wrap of a room key fetched and added to the store, asks to the members
// who hold one, the room's key watch, and whether a send may seal now.
#include "internal/channels/engine.h"

namespace quiv::channels {

bool Engine::HaveEpoch(const std::string&, int64_t) { return false; }
int64_t Engine::TopEpoch(const std::string&) { return 0; }
base::Status Engine::FetchWrap(const base::Context&, const std::string&, bool, Duration) {
  return base::Fail(dm::Problem("not_available_yet", "room keys are not built yet"));
}
bool Engine::EnsureEpoch(const base::Context&, const std::string&, int64_t, bool) { return false; }
void Engine::AskHolders(const base::Context&, const std::string&) {}
Duration Engine::AskWait(int) { return std::chrono::seconds(60); }
void Engine::Watch(const std::string&) {}
void Engine::WatchStep(const std::string&, std::shared_ptr<StopFlag>, size_t) {}
std::optional<base::Error> Engine::SendEpoch(const base::Context&, const std::string&) {
  return dm::Problem("not_available_yet", "room keys are not built yet");
}

}  // namespace quiv::channels
