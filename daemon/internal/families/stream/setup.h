// The Stream family's setup: the outbox in the data folder, after the Companion link it speaks over.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpStream(Kit& kit);

}  // namespace quiv::families
