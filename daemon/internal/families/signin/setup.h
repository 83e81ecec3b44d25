// The sign-in family's setup: the account door over the sign-in service, whose unknown flows may be
// the hand-off's.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpSignIn(Kit& kit);

}  // namespace quiv::families
