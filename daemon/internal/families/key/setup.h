// The key family's setup: the key view over the holder and the hand-off service, the key wipe the
// account API orders, and the automatic opening.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpKey(Kit& kit);

}  // namespace quiv::families
