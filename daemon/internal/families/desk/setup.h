// The Companion desk's setup: after the Companion link and the direct messages, whose engine sends
// the thought drafts.
#pragma once

#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpDesk(Kit& kit);
// The comms hub, once the REST proxy exists (its status row is one of the proxy's own rows).
base::Status SetUpComms(Kit& kit);

}  // namespace quiv::families
