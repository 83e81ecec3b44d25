// Room history: a page of a room's sealed rows read from the service, opened with the room keys
// (one key step for the page), kept in memory and cut to fit the reply line.
#include "internal/channels/engine.h"

namespace quiv::channels {

base::Result<nodeapi::ChannelsHistoryResult> Engine::History(const base::Context&,
                                                             const nodeapi::ChannelsHistoryParams&) {
  return base::Fail(dm::Problem("not_available_yet", "room history is not built yet"));
}

std::vector<nodeapi::ChatMessage> Engine::OpenRowsAsk(const base::Context& ctx, const std::string& own,
                                                      const std::string& own_name, const std::string& room,
                                                      const std::vector<dm::Row>& rows, bool, bool cold) {
  return OpenRows(ctx, own, own_name, room, rows, cold);
}

}  // namespace quiv::channels
