// The wake-word listener's model as the build lays it out in share/quivlets-node/wake: every file of
// pocketsphinx's en-us acoustic model the listener reads (sendump holds its mixture weights) and the
// pronunciation dictionary. One list for every side: the build copies these files, the daemon offers
// "wake" only when every one is there, and the app starts the listener only then, so none of them
// disagree on a folder missing a file. The build and the install test read the quoted names between
// the braces, so the list stays one string per file.
#pragma once

#include <array>
#include <string_view>

namespace quiv::wake {

inline constexpr std::array<std::string_view, 8> kModelFiles = {
    "en-us/feat.params",         "en-us/mdef",      "en-us/means",        "en-us/sendump", "en-us/variances",
    "en-us/transition_matrices", "en-us/noisedict", "cmudict-en-us.dict",
};

}  // namespace quiv::wake
