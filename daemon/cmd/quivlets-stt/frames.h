// The child's side of the daemon's frames: a 4-byte big-endian length (the kind byte and the payload,
// 1 to 16 MiB), the kind, the payload.
#pragma once

#include <cstddef>
#include <string>

namespace quiv::sttframes {

inline constexpr std::size_t kMaxFrame = 16u << 20;

enum class Got { kFrame, kEnd, kBad };

// One frame from fd: kEnd at the end of input before a frame, kBad for a cut or an odd length.
Got Read(int fd, char* kind, std::string* payload);
bool Write(int fd, char kind, const std::string& payload);

}  // namespace quiv::sttframes
