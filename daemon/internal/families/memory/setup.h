// Making the memory family at start-up, over the Companion link and the REST proxy's Memory rows.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpMemory(Kit& kit);

}  // namespace quiv::families
