// The pictures family's setup: the pictures engine, before the Companion link that mints its refs.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpPictures(Kit& kit);

}  // namespace quiv::families
