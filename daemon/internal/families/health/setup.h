// Making the health family at start-up, over the REST proxy's family and the key holder.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

// Adds the family when the REST proxy exists; nothing otherwise.
base::Status SetUpHealth(Kit& kit);

}  // namespace quiv::families
