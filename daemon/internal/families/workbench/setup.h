// The workbench's setup: the session manager on the daemon's folders with the stored sessions
// recovered, the hook machine right after it (its events follow the Node's own) seeded with what was
// recovered, and the shell hooks behind the manager's own callbacks. wb.hook and wb.shellhook exist
// only with them; without tmux the daemon runs on without a workbench.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpWorkbench(Kit& kit);

}  // namespace quiv::families
