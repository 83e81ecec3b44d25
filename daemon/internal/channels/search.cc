// Room message search over what the engine holds, newest first, after widening one room by a few
// older pages; and the text lookup of the link guard.
#include "internal/channels/engine.h"

namespace quiv::channels {

base::Result<nodeapi::ChannelsSearchResult> Engine::Search(const base::Context&,
                                                           const nodeapi::ChannelsSearchParams&) {
  return base::Fail(dm::Problem("not_available_yet", "room search is not built yet"));
}

base::Result<std::pair<std::string, bool>> Engine::MessageText(const std::string&, const std::string&) {
  return base::Fail(dm::Problem("not_available_yet", "room search is not built yet"));
}

void Engine::Widen(const base::Context&, const std::string&) {}

}  // namespace quiv::channels
