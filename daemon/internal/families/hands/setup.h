// The hands' setup: paused until the user resumes them, with the see and then the write hands, on the
// Companion link's road. A tool call may wait a card's whole life, so the calls run on an executor of
// the hands' own, drained at the stop.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpHands(Kit& kit);

}  // namespace quiv::families
