// Making the voice family at start-up: the cloud speech-to-text over the session, the Companion link
// as the voice turn's send, the model store in the config folder, the shell's microphone (or the
// entry's capture), and the stop that ends the talk and a download.
#pragma once

#include "internal/base/error.h"
#include "internal/families/kit.h"

namespace quiv::families {

base::Status SetUpVoice(Kit& kit);

}  // namespace quiv::families
