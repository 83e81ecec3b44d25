#pragma once
// The tests' and the benchmark's ear: whether one block of 48 kHz samples holds a tone at a given
// pitch (Goertzel's filter over the block), so a call's audio is checked by what it sounds like.

#include <cmath>
#include <vector>

namespace quiv::callrtc {

// `min_energy` is the least mean power a block must carry to count as sound at all; `share` the
// least part of the block's energy that must fall in the tone's bin.
inline bool ToneIn(const std::vector<double>& x, double hz, double min_energy, double share) {
  const double w = 2 * M_PI * hz / 48000.0, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (double v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += v * v;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A pure tone puts N/2 times its energy into its bin.
  return energy > min_energy * x.size() && power > share * energy * x.size() / 2;
}

}  // namespace quiv::callrtc
