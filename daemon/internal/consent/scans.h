#pragma once

// The byte scans of Sanitize and Redact that take 32 or 64 bytes a step come in two or three forms:
// one with AVX2, taken when the processor has it, one with AVX-512 for the redaction's block scans
// where it has that too, and a plain one for every other processor. Every form is reached through
// these so that the package's tests run them over the same texts: a processor with AVX2 would
// otherwise never run the plain form. The product calls none directly.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quiv::consent::detail {

enum class Scan { kPlain, kAvx2, kAvx512 };  // kAvx2 only where HaveAvx2(), kAvx512 where HaveAvx512()

// Whether this processor runs the AVX2 form (never off x86-64).
bool HaveAvx2();
// Whether it runs the AVX-512 form (AVX-512BW, and AVX2 beside it). PrintableEnd has no such form: it
// takes its AVX2 one.
bool HaveAvx512();

// Where the run of printable ASCII (0x20 to 0x7E) starting at i ends.
size_t PrintableEnd(Scan scan, const unsigned char* d, size_t i, size_t n);

// For count blocks of 64 bytes from d, one word a block whose bit k says byte k is in the class:
// the bytes of chars, with the ASCII letters and the digits when asked.
void ClassMasks(Scan scan, std::string_view chars, bool letters, bool digits, const unsigned char* d,
                size_t count, uint64_t* out);

// The literals the redaction's first scan looks for, ignoring the case of ASCII letters ("?" and
// "&" only before a letter).
std::vector<std::string_view> TriggerLiterals();

struct TriggerFound {
  size_t at;
  std::string_view lit;
  bool operator==(const TriggerFound&) const = default;
};
// Each trigger in the text, in the order the scan reports them.
std::vector<TriggerFound> FindTriggers(Scan scan, std::string_view text);

}  // namespace quiv::consent::detail
