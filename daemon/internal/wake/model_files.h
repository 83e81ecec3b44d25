// The wake-word listener's model as the build lays it out in share/quivlets-node/wake: pocketsphinx's
// en-us acoustic model and its pronunciation dictionary. One list for both sides: the daemon offers
// "wake" only when every file is there, and the app starts the listener only then, so the two never
// disagree on a folder missing a file.
#pragma once

#include <array>
#include <string_view>

namespace quiv::wake {

inline constexpr std::array<std::string_view, 7> kModelFiles = {
    "en-us/feat.params",         "en-us/mdef",      "en-us/means",        "en-us/variances",
    "en-us/transition_matrices", "en-us/noisedict", "cmudict-en-us.dict",
};

}  // namespace quiv::wake
