// The workbench's setup: the room (the session manager, the hook machine, the consent and the shell
// hooks, or the light room without tmux), added to the Node last, so that its events follow the
// Node's own.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

// The payload of an error of the phone link line's enabling: the daemon exits 2 on it.
struct LinkRefusal {};

base::Status SetUpWorkbench(Kit& kit);

}  // namespace quiv::families
