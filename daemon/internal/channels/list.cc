// The room list, a room's mute switch and its member list.
#include "internal/channels/engine.h"

namespace quiv::channels {

base::Result<nodeapi::ChannelsListResult> Engine::List(const base::Context&) {
  return base::Fail(dm::Problem("not_available_yet", "the room list is not built yet"));
}

base::Result<nodeapi::ChannelsThreadSetResult> Engine::ThreadSet(const base::Context&,
                                                                 const nodeapi::ChannelsThreadSetParams&) {
  return base::Fail(dm::Problem("not_available_yet", "room settings are not built yet"));
}

base::Result<nodeapi::ChannelsMembersResult> Engine::Members(const base::Context&,
                                                             const nodeapi::ChannelsMembersParams&) {
  return base::Fail(dm::Problem("not_available_yet", "room members are not built yet"));
}

}  // namespace quiv::channels
