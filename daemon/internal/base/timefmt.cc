#include "internal/base/timefmt.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/base/text.h"

namespace quiv::base {

namespace {
using namespace std::chrono;

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Whole days since 1970-01-01 (floored, so a time before it falls in the day it is in) and the
// nanoseconds into that day.
std::pair<int64_t, int64_t> DaysAndRest(Time t) {
  constexpr int64_t kDay = 86'400'000'000'000;
  const int64_t ns = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  int64_t days = ns / kDay, rest = ns % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  return {days, rest};
}

// The civil date of a day count from 1970-01-01 (the proleptic Gregorian calendar, in 400-year
// eras): a few integer steps, where the calendar types of <chrono> cost several hundred
// instructions for each message time.
Parts Split(Time t) {
  const auto [days, rest] = DaysAndRest(t);
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  const int64_t secs = rest / 1'000'000'000;
  return Parts{year,
               month,
               day,
               static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60),
               rest % 1'000'000'000};
}

// Every log row and message time goes through here: the digits are written by hand for the years
// of four digits (BaseInto, 19 bytes into the caller's buffer), and by fmt for the rest.
bool FourDigitYear(const Parts& p) { return p.year >= 0 && p.year <= 9999; }

void BaseInto(const Parts& p, char* b) {
  std::memcpy(b, "0000-00-00T00:00:00", 19);
  auto two = [&](size_t at, unsigned v) {
    b[at] = static_cast<char>('0' + v / 10 % 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<unsigned>(p.year) / 100);
  two(2, static_cast<unsigned>(p.year) % 100);
  two(5, p.month);
  two(8, p.day);
  two(11, p.hour);
  two(14, p.minute);
  two(17, p.second);
}

std::string Base(const Parts& p) {
  if (!FourDigitYear(p))
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
  char b[19];
  BaseInto(p, b);
  return std::string(b, sizeof b);
}

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::string FormatRFC3339(Time t) { return Base(Split(t)) + "Z"; }

std::string FormatRFC3339Millis(Time t) {
  auto p = Split(t);
  return fmt::format("{}.{:03d}Z", Base(p), p.nanos / 1000000);
}

namespace {

// "00" to "99": two digits written with one copy.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void Two(char* b, unsigned v) { std::memcpy(b, kPairs + 2 * v, 2); }

// The date written for the last day asked (a page's message times fall on few days): its civil date
// is reckoned once, not once for each time of the day.
struct DayText {
  int64_t days = INT64_MIN;
  bool four = false;  // a year of four digits: `text` holds YYYY-MM-DD
  char text[10];
};

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  const auto [days, rest] = DaysAndRest(t);
  thread_local DayText day;
  if (day.days != days) {
    const Parts p = Split(t);
    day.days = days;
    day.four = FourDigitYear(p);
    if (day.four) {
      char b[19];
      BaseInto(p, b);
      std::memcpy(day.text, b, 10);
    }
  }
  if (!day.four) {
    // Years of other than four digits: the general path.
    auto p = Split(t);
    std::string out = Base(p);
    if (p.nanos != 0) {
      char frac[9];
      for (int i = 8, v = static_cast<int>(p.nanos); i >= 0; --i, v /= 10)
        frac[i] = static_cast<char>('0' + v % 10);
      size_t n = 9;
      while (n > 0 && frac[n - 1] == '0') --n;
      out += '.';
      out.append(frac, n);
    }
    out += 'Z';
    return out;
  }
  // Written whole into one buffer: one allocation for each of a page's message times.
  char b[30];
  std::memcpy(b, day.text, 10);
  const auto secs = static_cast<unsigned>(rest / 1'000'000'000);
  const auto nanos = static_cast<unsigned>(rest % 1'000'000'000);
  b[10] = 'T';
  Two(b + 11, secs / 3600);
  b[13] = ':';
  Two(b + 14, secs / 60 % 60);
  b[16] = ':';
  Two(b + 17, secs % 60);
  size_t len = 19;
  if (nanos != 0) {
    b[len++] = '.';
    // Nine digits, trailing zeros dropped.
    Two(b + len, nanos / 10'000'000);
    Two(b + len + 2, nanos / 100'000 % 100);
    Two(b + len + 4, nanos / 1'000 % 100);
    Two(b + len + 6, nanos / 10 % 100);
    b[len + 8] = static_cast<char>('0' + nanos % 10);
    size_t n = 9;
    while (b[len + n - 1] == '0') --n;
    len += n;
  }
  b[len++] = 'Z';
  return std::string(b, len);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("base: parsing time {} as RFC 3339", Quote(s)); };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (i - start < 9) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // Counted in whole seconds first: the clock's nanosecond ticks hold only the years 1678 to 2261, and a
  // time outside them would wrap (signed overflow). Such a time is refused rather than misread.
  const auto secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes};
  constexpr auto kLatest = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  constexpr auto kEarliest = duration_cast<seconds>(system_clock::duration::min()) + seconds{1};
  if (secs.time_since_epoch() > kLatest || secs.time_since_epoch() < kEarliest) return bad();
  return time_point_cast<system_clock::duration>(secs) +
         duration_cast<system_clock::duration>(nanoseconds{nanos});
}

int64_t UnixSeconds(Time t) { return floor<seconds>(t.time_since_epoch()).count(); }
int64_t UnixMillis(Time t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
Time FromUnixSeconds(int64_t s) { return Time{seconds{s}}; }
Time FromUnixMillis(int64_t ms) { return Time{milliseconds{ms}}; }

}  // namespace quiv::base
