// Start-up of watch live: its last step, after the hands, the consent and the phone link line, so
// the hub reads every one of them.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpWatch(Kit& kit);

}  // namespace quiv::families
