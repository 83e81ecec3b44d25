/*
 * Feeds arbitrary bytes to Unpack from memory and traps if a member reaches the Sink with a name
 * or size outside the limits. The error text is ignored, since refusing bad input is a normal
 * result.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "archive.h"

namespace {
class Mem final : public quiv::sttarchive::Source {
 public:
  Mem(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool Read(char* out, std::size_t n) override {
    // at_ never passes n_, so the subtraction cannot wrap.
    if (n_ - at_ < n) return false;
    std::memcpy(out, d_ + at_, n);
    at_ += n;
    return true;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, at_ = 0;
};
class Count final : public quiv::sttarchive::Sink {
 public:
  bool Begin(const std::string& name, std::uint64_t size) override {
    if (!quiv::sttarchive::Allowed(name) || size > quiv::sttarchive::kMaxMember) __builtin_trap();
    return true;
  }
  bool Write(const char*, std::size_t) override { return true; }
  bool End() override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Mem in(data, size);
  Count out;
  (void)quiv::sttarchive::Unpack(in, out);
  return 0;
}
