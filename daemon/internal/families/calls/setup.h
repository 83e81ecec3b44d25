// Start-up of the calls family. The social link is built by the direct-message family, so the calls
// family first hands the kit the link's three call hooks (SetUpCallHooks, before the direct
// messages), then, once the link exists, builds the engine over it and adds the family (SetUpCalls).
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpCallHooks(Kit& kit);
// Without a social link there is no engine and no family, and the guard keeps refusing call frames.
// An unreadable pin file is an error that stops start-up.
base::Status SetUpCalls(Kit& kit);

}  // namespace quiv::families
