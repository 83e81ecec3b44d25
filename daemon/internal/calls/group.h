// Group calls: the steps the group parts share. This far: the check of a room token against the
// media server this laptop joins.
#pragma once

#include <string_view>

namespace quiv::calls {

// The media server's origin built in (the QUIV_LIVEKIT_ORIGIN build setting, a wss:// origin; empty
// when the build names none).
std::string_view BuiltInMediaOrigin();

// Whether a room token may be handed to the call window: its URL is exactly the media origin (the
// given one, or the built-in one when none is given; with neither, no URL is), and the token is at
// most 4096 bytes of three dot-separated base64url parts. The room name is not checked.
bool TokenOK(std::string_view origin, std::string_view url, std::string_view token);

}  // namespace quiv::calls
