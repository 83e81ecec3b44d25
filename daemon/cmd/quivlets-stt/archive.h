// The speech child's own reader of its model archives: ustar, regular members only, names from a fixed
// list (no links, no folders, no ".."), each at most 64 MiB, each name once. The daemon never parses
// an archive; the child reads it inside the sandbox. Plain C++ with no project library, so the child
// links nothing but pocketsphinx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quiv::sttarchive {

inline constexpr std::uint64_t kMaxMember = 64ull << 20;

// Gives exactly n bytes, or false at the end of the input.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Read(char* out, std::size_t n) = 0;
};

// Takes the members: Begin, the bytes in pieces, End; a false return stops the walk.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Begin(const std::string& name, std::uint64_t size) = 0;
  virtual bool Write(const char* data, std::size_t n) = 0;
  virtual bool End() = 0;
};

// Whether a member name is one the archives may hold.
bool Allowed(const std::string& name);

// Walks the archive; "" on success, else what was wrong ("archive: ...").
std::string Unpack(Source& in, Sink& out);

// Unpacks the archive file into the folder dir (which exists and is empty): "" or the fault.
std::string UnpackFile(const std::string& archive, const std::string& dir);

}  // namespace quiv::sttarchive
