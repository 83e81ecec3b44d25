// The app's three remembered "asked" flags in its support folder: notification permission asked,
// asking for it failed (stamped with the build, so a new build asks again), and the call media
// question asked. Each file holds "asked ", the stamp and a line feed, and can be cleared (the router
// clears the failed ask once the desktop has answered). Without a support folder each is kept in
// memory and forgotten at exit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/callmedia/callmedia.h"

namespace quiv::app {

std::shared_ptr<callmedia::Marker> NotifyMarker(std::string_view support_dir);
std::shared_ptr<callmedia::Marker> NotifyFailMarker(std::string_view support_dir, std::string_view channel,
                                                    std::string_view version);
std::shared_ptr<callmedia::Marker> CallMediaMarker(std::string_view support_dir);

}  // namespace quiv::app
