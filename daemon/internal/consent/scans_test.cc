// Each block scan in all its forms over the same texts: the plain form is what every processor
// without AVX2 runs, and on one with AVX2 nothing else here would run it. Each form must give what a
// byte-by-byte reading gives; the wider forms must also give exactly what the plain form gives.
#include "internal/consent/scans.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quiv::consent::detail {

const char* NameOf(Scan s) { return s == Scan::kAvx512 ? "Avx512" : s == Scan::kAvx2 ? "Avx2" : "Plain"; }
void PrintTo(Scan s, std::ostream* os) { *os << NameOf(s); }
void PrintTo(const TriggerFound& f, std::ostream* os) { *os << "\"" << f.lit << "\" at " << f.at; }

namespace {

// A byte of each kind the scans tell apart: plain ASCII (the printable run's two ends among them),
// the classes' signs, ESC and other controls, DEL, bytes of 0x80 and up (lead bytes of the folding
// characters too), and the first bytes of triggers.
constexpr unsigned char kBytes[] = {'a',  'Z',  '0',  '9',  ' ',  '~',  '+',  '/',  '=',  '_',  '-',
                                    ':',  '?',  '&',  'k',  't',  0x1B, 0x00, 0x01, 0x09, 0x0A, 0x0D,
                                    0x1F, 0x7F, 0x80, 0xA0, 0xBF, 0xC3, 0xC5, 0xE2, 0xFF};

class BlockScans : public ::testing::TestWithParam<Scan> {
 protected:
  void SetUp() override {
    if (GetParam() == Scan::kAvx2 && !HaveAvx2()) GTEST_SKIP() << "this processor has no AVX2";
    if (GetParam() == Scan::kAvx512 && !HaveAvx512()) GTEST_SKIP() << "this processor has no AVX-512";
  }
};

size_t PrintableByBytes(const unsigned char* d, size_t i, size_t n) {
  while (i < n && d[i] >= 0x20 && d[i] < 0x7F) i++;
  return i;
}

TEST_P(BlockScans, PrintableEndAtEveryOffsetAndByte) {
  for (size_t n = 0; n <= 136; n++) {
    if (n > 72 && (n < 94 || n > 100) && n < 126) continue;  // two, three and four blocks after the start
    // Exactly n bytes, so that a read past the end is a fault under the sanitizer. Printable bytes
    // of every value, the run's two ends among them.
    std::vector<unsigned char> buf(n), printable(n);
    for (size_t k = 0; k < n; k++) printable[k] = static_cast<unsigned char>(0x20 + (k * 37) % 95);
    for (size_t from : {0, 1, 8, 31, 32, 33}) {
      if (from > n) continue;
      for (size_t at = from; at <= n; at++) {
        for (unsigned char b : kBytes) {
          // The byte at `at`; after it more printable bytes, or (at odd places) the same byte.
          buf = printable;
          if (at < n) {
            buf[at] = b;
            if (at % 2) std::fill(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end(), b);
          }
          const size_t want = PrintableByBytes(buf.data(), from, n);
          const size_t got = PrintableEnd(GetParam(), buf.data(), from, n);
          ASSERT_EQ(got, want) << "n " << n << " from " << from << " at " << at << " byte " << int{b};
          if (GetParam() != Scan::kPlain) {
            ASSERT_EQ(got, PrintableEnd(Scan::kPlain, buf.data(), from, n));
          }
        }
      }
    }
  }
}

bool IsLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

struct Class {
  const char* name;
  std::string_view chars;
  bool letters, digits;
  unsigned char inside;  // a byte in the class
  bool In(unsigned char c) const {
    return c < 0x80 && (chars.find(static_cast<char>(c)) != std::string_view::npos ||
                        (letters && IsLetter(c)) || (digits && c >= '0' && c <= '9'));
  }
};
// The classes the redaction scans runs of.
const Class kClasses[] = {{"card", " -", false, true, '4'},
                          {"b64", "+/=", true, true, 'Q'},
                          {"hex", "abcdefABCDEF", false, true, 'e'},
                          {"urlsafe", "+_=-", true, true, '_'},
                          {"run", "+/=_-", true, true, 'z'}};

std::vector<uint64_t> MasksByBytes(const Class& c, const std::vector<unsigned char>& d) {
  std::array<bool, 256> in{};
  for (int b = 0; b < 256; b++) in[b] = c.In(static_cast<unsigned char>(b));
  std::vector<uint64_t> m(d.size() / 64);
  for (size_t k = 0; k < d.size(); k++) m[k / 64] |= static_cast<uint64_t>(in[d[k]]) << (k % 64);
  return m;
}

void ExpectMasks(Scan scan, const Class& c, const std::vector<unsigned char>& d, const std::string& what) {
  std::vector<uint64_t> got(d.size() / 64);
  ClassMasks(scan, c.chars, c.letters, c.digits, d.data(), got.size(), got.data());
  ASSERT_EQ(got, MasksByBytes(c, d)) << c.name << " " << what;
  if (scan == Scan::kPlain) return;
  std::vector<uint64_t> plain(got.size());
  ClassMasks(Scan::kPlain, c.chars, c.letters, c.digits, d.data(), plain.size(), plain.data());
  ASSERT_EQ(got, plain) << c.name << " " << what;
}

TEST_P(BlockScans, ClassMasksEveryByteAtEveryPlace) {
  for (const Class& c : kClasses) {
    for (size_t count = 1; count <= 3; count++) {
      std::vector<unsigned char> d(64 * count);
      // Every byte value at every place, beside neighbours of many values.
      for (size_t step : {1, 151})
        for (size_t r = 0; r < 256; r++) {
          for (size_t k = 0; k < d.size(); k++) d[k] = static_cast<unsigned char>(k * step + r);
          ExpectMasks(GetParam(), c, d, "step " + std::to_string(step) + " from " + std::to_string(r));
        }
      // One byte of each kind at each place of blocks wholly inside the class, and wholly outside it
      // (two blocks: the edge between them is the one between two words).
      if (count != 2) continue;
      for (unsigned char fill : {c.inside, static_cast<unsigned char>(0x80)})
        for (size_t at = 0; at < d.size(); at++)
          for (unsigned char b : kBytes) {
            std::fill(d.begin(), d.end(), fill);
            d[at] = b;
            ExpectMasks(GetParam(), c, d, "fill " + std::to_string(fill) + " at " + std::to_string(at));
          }
    }
  }
}

// Whether the trigger's literal lies at the place, as the scan reads it: ignoring the case of ASCII
// letters, and "?" or "&" only before a letter.
bool TriggerAt(std::string_view text, size_t at, std::string_view lit) {
  auto lower = [](unsigned char c) { return IsLetter(c) ? static_cast<unsigned char>(c | 0x20) : c; };
  if (lit == "?" || lit == "&") return at + 1 < text.size() && text[at] == lit[0] && IsLetter(text[at + 1]);
  if (at + lit.size() > text.size()) return false;
  for (size_t k = 0; k < lit.size(); k++)
    if (lower(static_cast<unsigned char>(text[at + k])) != static_cast<unsigned char>(lit[k])) return false;
  return true;
}

bool Before(const TriggerFound& a, const TriggerFound& b) {
  return a.at != b.at ? a.at < b.at : a.lit < b.lit;
}

std::vector<TriggerFound> Sorted(std::vector<TriggerFound> v) {
  std::sort(v.begin(), v.end(), Before);
  return v;
}

// The scan's triggers, each checked to lie where it says; a wider form's also the plain form's,
// in the same order.
std::vector<TriggerFound> CheckedTriggers(Scan scan, std::string_view text, const std::string& what) {
  auto found = FindTriggers(scan, text);
  for (const auto& f : found)
    EXPECT_TRUE(TriggerAt(text, f.at, f.lit)) << what << ": " << f.lit << " at " << f.at;
  if (scan != Scan::kPlain) {
    EXPECT_EQ(found, FindTriggers(Scan::kPlain, text)) << what;
  }
  return found;
}

TEST_P(BlockScans, TriggersAtEveryOffset) {
  for (std::string_view lit : TriggerLiterals()) {
    std::string as_read(lit);
    if (lit == "?" || lit == "&") as_read += 'a';
    std::string upper = as_read;
    for (char& ch : upper)
      if (IsLetter(static_cast<unsigned char>(ch))) ch = static_cast<char>(ch & ~0x20);
    for (const std::string& form : {as_read, upper}) {
      // Around the scan's 32-byte blocks, and the last bytes it reads from a copy.
      const size_t len = form.size();
      for (size_t n : {len, len + 1, len + 2, size_t{33}, size_t{34}, size_t{35}, size_t{36}, size_t{65},
                       size_t{66}, size_t{67}, size_t{68}, size_t{80}}) {
        for (size_t at = 0; at + form.size() <= n; at++) {
          std::vector<char> buf(n);  // exactly n bytes, as above
          for (size_t k = 0; k < n; k++) buf[k] = static_cast<char>(kBytes[(k * 5 + at) % sizeof(kBytes)]);
          std::copy(form.begin(), form.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
          const std::string what =
              std::string(lit) + " (" + form + ") at " + std::to_string(at) + " of " + std::to_string(n);
          auto found = CheckedTriggers(GetParam(), std::string_view(buf.data(), n), what);
          ASSERT_TRUE(std::any_of(found.begin(), found.end(), [&](const TriggerFound& f) {
            return f.at == at && f.lit == lit;
          })) << what;
        }
      }
    }
  }
}

// Random mixes of the same kinds of byte with whole triggers, against the byte-by-byte readings.
TEST_P(BlockScans, RandomMixes) {
  std::mt19937 rng(20261219);
  const auto lits = TriggerLiterals();
  for (int round = 0; round < 500; round++) {
    std::string text;
    const size_t target = rng() % 300;
    while (text.size() < target) {
      switch (rng() % 4) {
        case 0:
          text += std::string(lits[rng() % lits.size()]);
          break;
        case 1:
          text += std::string(rng() % 70, static_cast<char>(0x20 + rng() % 95));
          break;
        default:
          text += static_cast<char>(kBytes[rng() % sizeof(kBytes)]);
      }
    }
    const std::vector<unsigned char> d(text.begin(), text.end());
    const std::string what = "round " + std::to_string(round);
    for (size_t from = 0; from < d.size(); from += 1 + rng() % 16)
      ASSERT_EQ(PrintableEnd(GetParam(), d.data(), from, d.size()),
                PrintableByBytes(d.data(), from, d.size()))
          << what << " from " << from;
    std::vector<unsigned char> blocks(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 64 * 64));
    for (const Class& c : kClasses) ExpectMasks(GetParam(), c, blocks, what);
    std::vector<TriggerFound> want;
    for (size_t at = 0; at < text.size(); at++)
      for (std::string_view lit : lits)
        if (TriggerAt(text, at, lit)) want.push_back({at, lit});
    ASSERT_EQ(Sorted(CheckedTriggers(GetParam(), text, what)), Sorted(want)) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, BlockScans, ::testing::Values(Scan::kPlain, Scan::kAvx2, Scan::kAvx512),
                         [](const auto& info) { return NameOf(info.param); });

}  // namespace
}  // namespace quiv::consent::detail
