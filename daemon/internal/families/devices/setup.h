// Making the devices family at start-up, over the REST proxy's own rows, the key holder and the key
// wipe.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

// Adds the family when the REST proxy exists; nothing otherwise.
base::Status SetUpDevices(Kit& kit);

}  // namespace quiv::families
