// The direct messages' setup: the engine and the social link over the session (started with the
// links), with the rooms, the media engine (attachments in memory, also carried by the Companion
// chat's turns) and people's photos made beside it.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpDirectMessages(Kit& kit);

}  // namespace quiv::families
