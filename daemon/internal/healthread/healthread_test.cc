/*
 * Checks the health record decoder and the daily summaries against byte strings and records built
 * by hand. The writer functions at the top turn text, numbers, lists and maps into MessagePack,
 * and Envelope packs such a payload the way Decode expects to unpack it, so a decoder case names
 * its bytes or its plain contents and then the value or error text it wants. The summary tests
 * skip the decoder: they build Record values directly, fix the current time at noon UTC on 3 March
 * 2026 and compare whole days. They depend on the process time zone, which the fixture sets before
 * and after each test.
 */
#include "internal/healthread/healthread.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "internal/base/encoding.h"

namespace quiv::healthread {
namespace {

// A small MessagePack writer of our own, so the fixtures do not lean on the reader they test.
std::string Be(std::uint64_t v, int n) {
  std::string out;
  // Most significant byte first, as MessagePack stores its lengths and numbers: 256 in two bytes
  // comes out as 01 00.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
std::string Str(std::string_view s) {
  // Up to 31 bytes the length sits in the low five bits of the header, so "date" starts with a4.
  // Anything longer goes straight to the form with a four-byte length, which the base64 text in an
  // envelope needs.
  if (s.size() < 32) return std::string(1, static_cast<char>(0xa0 | s.size())) + std::string(s);
  return "\xdb" + Be(s.size(), 4) + std::string(s);
}
std::string Bin(std::string_view s) { return "\xc6" + Be(s.size(), 4) + std::string(s); }
std::string Num(double d) {
  std::uint64_t bits;
  // The bit pattern is copied, not converted, and goes out behind the 64-bit float header, so even
  // whole numbers such as 100 travel as floats in these fixtures.
  std::memcpy(&bits, &d, 8);
  return "\xcb" + Be(bits, 8);
}
// The values must already be encoded; only the keys are encoded here. Pairs are written in the
// order given and repeated keys are kept, which lets a test hand the reader unsorted and duplicate
// keys.
std::string MapOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out = "\xdf" + Be(kv.size(), 4);
  for (const auto& [k, v] : kv) out += Str(k) + v;
  return out;
}
std::string ListOf(std::initializer_list<std::string> items) {
  std::string out = "\xdd" + Be(items.size(), 4);
  for (const auto& v : items) out += v;
  return out;
}
std::string Zlib(std::string_view raw) {
  // compress2 takes the room available in n and leaves the number of bytes written there, so the
  // buffer starts at the worst-case size and is cut to length afterwards.
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 6),
            Z_OK);
  out.resize(n);
  return out;
}
// The opened bytes of a version 2 record around a MessagePack payload.
std::string Envelope(std::string_view payload, std::string packed = "\xc2") {
  // The payload is deflated, put in base64 as the text under "p", and the map around it is put in
  // base64 again. The space and newline outside mean that a successful case also proves
  // surrounding whitespace is accepted. The "d" flag is false by default; c3 makes it true and
  // asks for column blocks to be turned into rows.
  return " " +
         base::Base64StdEncode(MapOf({{"p", Str(base::Base64StdEncode(Zlib(payload)))}, {"d", packed}})) +
         "\n";
}

// The error text shows which layer refused. A list in place of the envelope fails before
// inflating, a list as payload fails after it, and an absent "p" reads as an empty zlib stream.
// Cutting the stream to 6 bytes keeps its two-byte header intact, so that case fails while
// inflating and not on the header.
TEST(DecodeTest, KeyVersionsAndFaults) {
  const std::string record = MapOf({{"date", Str("2026-03-01")}});
  struct Case {
    const char* name;
    std::string opened;
    std::int64_t version;
    std::string want_error;  // empty: decodes
  } cases[] = {
      {"json v1", R"({"date":"2026-03-01","n":2})", 1, ""},
      {"json v0", R"({"date":"2026-03-01"})", 0, ""},
      {"json not an object", "[1]", 1, "healthread: record is not a JSON object"},
      {"json under v2", R"({"date":"2026-03-01"})", 2, "healthread: record is not base64"},
      {"packed v2", Envelope(record), 2, ""},
      {"envelope a list", base::Base64StdEncode(ListOf({Num(1)})), 2, "healthread: bad envelope"},
      {"payload a list", Envelope(ListOf({Num(1)})), 3, "healthread: bad record"},
      {"payload bad msgpack", Envelope("\xc1"), 2, "healthread: not a MessagePack value"},
      {"p missing", base::Base64StdEncode(MapOf({{"d", "\xc3"}})), 2,
       "healthread: zlib: unexpected end of stream"},
      {"p not zlib", base::Base64StdEncode(MapOf({{"p", Str("AAAA")}})), 2,
       "healthread: zlib: invalid header"},
      {"p truncated",
       base::Base64StdEncode(MapOf({{"p", Str(base::Base64StdEncode(Zlib(record).substr(0, 6)))}})), 2,
       "healthread: record does not inflate"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.opened, c.version);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // The date is dereferenced unchecked, so a case that is meant to decode must carry "date" as
      // text.
      EXPECT_EQ(*Member(*got, "date")->AsText(), "2026-03-01") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST(DecodeTest, InflationCapIsSixteenMebibytesExactly) {
  // fixmap of one, a one-letter key and a bin32 header: 8 bytes around the blob.
  const std::string exact = "\x81" + Str("x") + Bin(std::string(kMaxInflated - 8, '\0'));
  // Guards the fixture itself: 1 byte of map header, 2 of key and 5 of blob header must bring the
  // payload exactly to the cap, or the boundary would go untested.
  ASSERT_EQ(exact.size(), kMaxInflated);
  auto ok = Decode(Envelope(exact), 2);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(std::get<Bytes>(Member(*ok, "x")->v).data.size(), kMaxInflated - 8);
  // One byte over the cap. The payload is well-formed MessagePack, so the size alone must cause
  // the refusal, and the error has to come from inflating.
  const std::string over = "\x81" + Str("x") + Bin(std::string(kMaxInflated - 7, '\0'));
  auto bad = Decode(Envelope(over), 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "healthread: record does not inflate");
}

// Each 91 opens a list of one item, so Nested(2) is 91 91 01, the number 1 inside two lists.
std::string Nested(int lists) { return std::string(lists, '\x91') + "\x01"; }

TEST(MessagePackTest, Refusals) {
  // Inputs holding a zero byte are given with an explicit length, since a plain literal would end
  // at the first zero. The lengths must be kept in step when a literal is edited.
  const std::vector<std::string> refused = {
      "",
      std::string("\x81\x01\x01", 3),  // integer key
      "\xc1",
      "\x01\x01",                          // trailing byte
      Nested(33),                          // 33 levels around a number
      std::string("\xd4\x01\x00", 3),      // fixext 1
      std::string("\xc7\x01\x01\x00", 4),  // ext 8
      std::string("\xdc\x00\x05\x01", 4),  // five items with three bytes left
      std::string("\xde\x00\x02\xa1"
                  "k\x01",
                  6),                          // two pairs, four bytes left
      std::string("\xdb\x80\x00\x00\x00", 5),  // a 2^31 text length
      std::string("\xdd\x80\x00\x00\x00", 5),  // a 2^31 item count
      std::string("\xa3"
                  "ab",
                  3),                  // text past the end
      std::string("\xcb\x00\x00", 3),  // float past the end
  };
  for (const auto& b : refused) {
    auto got = mpDecode(b);
    ASSERT_FALSE(got) << base::HexEncode(b);
    // One error text covers all these refusals, so the hex in the assertion above is what tells a
    // failing input apart.
    EXPECT_EQ(got.error().Text(), "healthread: not a MessagePack value");
  }
}

TEST(MessagePackTest, Values) {
  auto deep = mpDecode(Nested(32));
  ASSERT_TRUE(deep);
  const Value* v = &*deep;
  // Steps through exactly kMaxDepth lists to the number inside; one more level is refused in the
  // test above.
  for (int i = 0; i < 32; ++i) v = &(*v->AsList())[0];
  EXPECT_EQ(*v->AsNumber(), 1);

  // Every integer width ends up as a double. The largest unsigned 64-bit value has no exact double
  // and rounds up to 2^64, while the signed forms must extend their sign: d1 ff fe is -2, not
  // 65534.
  struct Case {
    std::string bytes;
    double want;
  } numbers[] = {
      {std::string("\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 9), 18446744073709551616.0},
      {std::string("\xd3\xff\xff\xff\xff\xff\xff\xff\xff", 9), -1},
      {std::string("\xd0\x80", 2), -128},
      {std::string("\xd1\xff\xfe", 3), -2},
      {"\xff", -1},
      {std::string("\xcd\x01\x00", 3), 256},
      {std::string("\xca\x3f\xc0\x00\x00", 5), 1.5},
  };
  for (const auto& c : numbers) {
    auto got = mpDecode(c.bytes);
    ASSERT_TRUE(got) << base::HexEncode(c.bytes);
    EXPECT_EQ(*got->AsNumber(), c.want) << base::HexEncode(c.bytes);
  }
  // A later pair with the same key replaces the earlier one.
  auto m =
      mpDecode(std::string("\x82\xa1"
                           "k\x01\xa1"
                           "k\x02",
                           7));
  ASSERT_TRUE(m);
  EXPECT_EQ(*Member(*m->AsMap(), "k")->AsNumber(), 2);
  // Keys in any order read as one map in key order, the last of a key kept.
  auto mixed = mpDecode(MapOf({{"b", "\x01"}, {"ab", "\x02"}, {"b", "\x03"}, {"a", "\x04"}, {"c", "\x05"}}));
  ASSERT_TRUE(mixed);
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& [k, v] : *mixed->AsMap()) seen.emplace_back(k, *v.AsNumber());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"a", 4}, {"ab", 2}, {"b", 3}, {"c", 5}}));
  EXPECT_EQ(Member(*mixed->AsMap(), "d"), nullptr);
  // The expected map lists its keys in another order and gives "b" twice, so equality also holds
  // the initializer list to sorting and to keeping the last value.
  EXPECT_EQ(
      *mixed,
      (Value{Map{
          {"c", Value{5.0}}, {"a", Value{4.0}}, {"b", Value{1.0}}, {"ab", Value{2.0}}, {"b", Value{3.0}}}}));
}

TEST(DecodeTest, ColumnBlocks) {
  // "f" names the fields and "c" holds one column for each. The "ts" column is stored as a base
  // and differences: 100, then +10 and +20, gives 100, 110 and 130. Two differences therefore make
  // three rows, while "v" has only two values.
  const std::string block =
      MapOf({{"_cols", "\xc3"},
             {"f", ListOf({Str("ts"), Str("v")})},
             {"c", MapOf({{"ts", MapOf({{"_d", "\xc3"}, {"b", Num(100)}, {"d", ListOf({Num(10), Num(20)})}})},
                          {"v", ListOf({Str("a"), Str("b")})}})}});
  const std::string payload = MapOf({{"samples", block}, {"date", Str("2026-03-01")}});
  auto packed = Decode(Envelope(payload, "\xc3"), 2);
  ASSERT_TRUE(packed) << packed.error().Text();
  const List& rows = *Member(*packed, "samples")->AsList();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Value{Map{{"ts", Value{100.0}}, {"v", Value{std::string("a")}}}}));
  EXPECT_EQ(rows[1], (Value{Map{{"ts", Value{110.0}}, {"v", Value{std::string("b")}}}}));
  // The shorter column has run out here, and the row must lack the key altogether; a nil value
  // would make the maps unequal.
  EXPECT_EQ(rows[2], (Value{Map{{"ts", Value{130.0}}}}));

  // The same payload with the flag false keeps the block as a map, its "_cols" marker still
  // inside.
  auto plain = Decode(Envelope(payload), 2);
  ASSERT_TRUE(plain);
  EXPECT_NE(Member(*Member(*plain, "samples")->AsMap(), "_cols"), nullptr);
}

// ---- Summaries ----

class SummaryTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so it is set on both sides of a test; otherwise a test that
  // moves the zone would shift the dates of the next one.
  void SetUp() override { Zone("UTC0"); }
  void TearDown() override { Zone("UTC0"); }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable; setenv alone need not affect later local time
    // conversions.
    tzset();
  }
  // Dereferences the result unchecked, so the text must be a time that msOf can read.
  static double Ms(const char* rfc3339) { return *msOf(&kText(rfc3339)); }
  static Value& kText(const char* s) {
    // One shared value gives Ms something to take the address of. The next call overwrites it, so
    // the reference must be used at once.
    static Value v;
    v = Value{std::string(s)};
    return v;
  }
  static Value N(double d) { return Value{d}; }
  static Value T(std::string s) { return Value{std::move(s)}; }
  static Record Rec(std::string type, std::string source, std::string date, List samples) {
    return {std::move(type), std::move(source),
            Map{{"date", T(std::move(date))}, {"samples", Value{std::move(samples)}}}};
  }
  static Value Sample(Map m) { return Value{std::move(m)}; }
  static Value Stage(const char* stage, const char* start, const char* end) {
    return Value{Map{{"stage", T(stage)}, {"startDate", T(start)}, {"endDate", T(end)}}};
  }
  // The pointer leads into the summary passed in, which must outlive it. A date with no day gives
  // null, so callers assert before reading.
  static const HealthDay* Day(const Summary& s, std::string_view date) {
    for (const auto& d : s.days) {
      if (d.date == date) return &d;
    }
    return nullptr;
  }
  double now_ = Ms("2026-03-03T12:00:00Z");
};

TEST_F(SummaryTest, SumsPreferThePlatform) {
  std::vector<Record> records = {
      Rec("steps", "garmin", "2026-03-03", {Sample({{"v", N(500)}})}),
      Rec("steps", "healthkit", "2026-03-03",
          {Sample({{"v", N(1000.4)}}), Sample({{"v", Value{Map{{"value", N(1)}}}}})}),
      Rec("steps", "garmin", "2026-03-02", {Sample({{"v", N(70)}})}),
      Rec("steps", "healthkit", "2026-03-01", {Sample({{"v", T("x")}}), Value{N(3)}}),  // no numbers, no day
      Rec("distance", "health_connect", "2026-03-02", {Sample({{"v", N(1249)}})}),
      Rec("steps", "healthkit", "2026-02-01", {Sample({{"v", N(9)}})}),  // outside the window
  };
  auto s = Summarize(records, now_, 7);
  EXPECT_EQ(s.today, "2026-03-03");
  ASSERT_EQ(s.days.size(), 2u);
  EXPECT_EQ(s.days[0].date, "2026-03-02");
  // Only the other source has steps for this day, so its 70 are used and not dropped.
  EXPECT_EQ(s.days[0].steps, 70);
  // 1249 metres are 1.249 km, kept to one decimal.
  EXPECT_EQ(s.days[0].distance_km, 1.2);
  // 1000.4 plus the 1 nested under "value" is 1001.4, rounded to 1001. Adding the other source's
  // 500 would count the same day twice and give 1501.
  EXPECT_EQ(s.days[1].steps, 1001);
  EXPECT_FALSE(s.days[1].distance_km);
}

TEST_F(SummaryTest, HeartRate) {
  List samples;
  // The limits 20 and 260 are themselves refused, 21 and 259 accepted. Since the time is now minus
  // the rate, the readings go in newest first and the order checked below proves they are sorted.
  for (double bpm : {20.0, 21.0, 259.0, 260.0})
    samples.push_back(Sample({{"v", N(bpm)}, {"ts", N(now_ - bpm)}}));
  samples.push_back(Sample({{"v", Value{Map{{"bpm", N(60)}}}}}));  // no ts: the record's date, no reading
  std::vector<Record> records = {
      Rec("heart_rate", "", "2026-03-03", samples),
      Rec("heart_rate", "", "2026-03-02", {Sample({{"v", N(80)}})}),
      Rec("resting_heart_rate", "", "2026-03-02",
          {Sample({{"v", N(50)}}), Sample({{"v", N(53)}}), Sample({{"v", N(0)}})})};
  auto s = Summarize(records, now_, 2);
  const HealthDay* today = Day(s, "2026-03-03");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->hr_min, 21);
  EXPECT_EQ(today->hr_max, 259);
  // 21, 259 and the 60 without a time all count, but only the two with a time become readings.
  EXPECT_EQ(today->hr_count, 3);
  ASSERT_EQ(today->hr_samples.size(), 2u);
  EXPECT_EQ(today->hr_samples[0].bpm, 259);  // ascending by time
  const HealthDay* before = Day(s, "2026-03-02");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->hr_count, 1);
  EXPECT_TRUE(before->hr_samples.empty());
  // The zero is left out of the mean: (50 + 53) / 2 is 51.5, whereas counting it would give about
  // 34.
  EXPECT_EQ(before->resting_hr, 52);  // 51.5 rounds away from zero
}

TEST_F(SummaryTest, HeartRateReadingsThinTo1500) {
  List samples;
  for (int i = 0; i < 3001; ++i) samples.push_back(Sample({{"v", N(60)}, {"ts", N(now_ - 3001 + i)}}));
  auto s = Summarize({Rec("heart_rate", "", "2026-03-03", samples)}, now_, 1);
  ASSERT_EQ(s.days.size(), 1u);
  const auto& hr = s.days[0].hr_samples;
  ASSERT_EQ(hr.size(), 1500u);
  EXPECT_EQ(hr[0].t, now_ - 3001);
  // Readings are picked at a fractional step of 3001 / 1500, a little over 2. The last pick is
  // index 2998, so the final two readings are not kept.
  EXPECT_EQ(hr[1499].t, now_ - 3001 + static_cast<std::size_t>(3001.0 / 1500 * 1499));
}

TEST_F(SummaryTest, Nights) {
  const Value short_night =
      Sample({{"st", N(Ms("2026-03-02T23:00:00Z"))}, {"et", N(Ms("2026-03-03T05:00:00Z"))}});
  const Value long_night = Sample(
      {{"ts", N(Ms("2026-03-02T22:00:00Z"))},
       {"v",
        Value{Map{{"stages", Value{List{Stage("Light", "2026-03-02T22:00:00Z", "2026-03-03T00:00:00Z"),
                                        Stage("core", "2026-03-03T00:00:00Z", "2026-03-03T02:00:00Z"),
                                        Stage("awake", "2026-03-03T01:00:00Z", "2026-03-03T01:30:00Z"),
                                        Stage("awake", "2026-03-03T02:00:00Z", "2026-03-03T02:10:00"),
                                        Stage("deep", "2026-03-03T02:10:00Z", "2026-03-03T06:00:00Z"),
                                        Stage("nap", "2026-03-03T06:00:00Z", "2026-03-03T07:00:00Z")}}}}}}});
  // A start with no end and no stages gives no night, so 2 March gets no day.
  const Value ts_only = Sample({{"ts", N(Ms("2026-03-01T22:00:00Z"))}});
  // A night is filed under the date of waking. This one starts today but ends on 4 March, outside
  // the window.
  const Value after_today =
      Sample({{"st", N(Ms("2026-03-03T22:00:00Z"))}, {"et", N(Ms("2026-03-04T06:00:00Z"))}});
  std::vector<Record> records = {Rec("sleep", "", "", {short_night, long_night, ts_only, after_today})};
  auto s = Summarize(records, now_, 7);
  ASSERT_EQ(s.days.size(), 1u);
  // The staged night wins with 470 minutes asleep against 360. Its "nap" stage is not a known one,
  // so neither the wake time nor the minutes include that last hour.
  const auto& night = *s.days[0].sleep;
  EXPECT_EQ(night.bed, Ms("2026-03-02T22:00:00Z"));
  EXPECT_EQ(night.wake, Ms("2026-03-03T06:00:00Z"));
  EXPECT_EQ(night.asleep_min, 470);  // 4 h light+core, 230 min deep
  // Both awake stretches count here, 30 and 10 minutes, even the one lying inside the core stage
  // that SleepStages drops.
  EXPECT_EQ(night.awake_min, 40);
  EXPECT_EQ(night.awake_count, 2);
  EXPECT_EQ(night.core_min, 240);

  auto stages = SleepStages(records, now_, 7);
  ASSERT_EQ(stages.size(), 1u);
  // light and core touch and merge; the awake stretch inside the core is dropped.
  EXPECT_EQ(stages["2026-03-03"],
            (std::vector<Segment>{{"core", Ms("2026-03-02T22:00:00Z"), Ms("2026-03-03T02:00:00Z")},
                                  {"awake", Ms("2026-03-03T02:00:00Z"), Ms("2026-03-03T02:10:00Z")},
                                  {"deep", Ms("2026-03-03T02:10:00Z"), Ms("2026-03-03T06:00:00Z")}}));

  // Without the long night the span of st..et is the whole sleep, with no stage minutes.
  auto alone = Summarize({Rec("sleep", "", "", {short_night})}, now_, 1);
  ASSERT_EQ(alone.days.size(), 1u);
  EXPECT_EQ(alone.days[0].sleep->asleep_min, 360);
  EXPECT_FALSE(alone.days[0].sleep->deep_min);
  EXPECT_TRUE(SleepStages({Rec("sleep", "", "", {short_night})}, now_, 1).empty());
}

TEST_F(SummaryTest, Workouts) {
  // The workout's fields sit in a map under "v", with the start beside it in milliseconds, so now_
  // - 7200 is only 7.2 seconds ago.
  auto w = [&](Map v, double ts) { return Sample({{"v", Value{std::move(v)}}, {"ts", N(ts)}}); };
  std::vector<Record> records = {
      Rec("workout", "", "",
          {w({{"duration", N(1800)},
              {"activityType", T("running")},
              {"distance", N(5049)},
              {"energyBurned", N(300.5)}},
             now_ - 7200),
           w({{"duration", N(0)}, {"activityType", T("walking")}}, now_ - 100),
           w({{"duration", N(600)}}, now_ - 100),
           w({{"duration", N(61)}, {"activityType", T(std::string(70, 'k'))}}, now_ - 60)})};
  auto s = Summarize(records, now_, 1);
  ASSERT_EQ(s.days.size(), 1u);
  const auto& list = s.days[0].workouts;
  // The workout of zero duration and the one with no activity type are left out.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, std::string(60, 'k'));  // newest first
  // Durations are in seconds: 61 of them show as 1.0 minute. The 70-letter kind above is cut to
  // 60.
  EXPECT_EQ(list[0].minutes, 1.0);
  EXPECT_FALSE(list[0].km);
  EXPECT_EQ(list[1].minutes, 30);
  EXPECT_EQ(list[1].km, 5.0);
  EXPECT_EQ(list[1].kcal, 301);
}

TEST_F(SummaryTest, WindowByCalendarAndZone) {
  std::vector<Record> records;
  // Seven days ending on 3 March begin on 25 February, so the dates just before and just after the
  // window must both fall out.
  for (const char* date : {"2026-02-24", "2026-02-25", "2026-02-28", "2026-03-03", "2026-03-04"}) {
    records.push_back(Rec("flights_climbed", "", date, {Sample({{"v", N(1)}})}));
  }
  auto week = Summarize(records, now_, 7);
  ASSERT_EQ(week.days.size(), 3u);
  EXPECT_EQ(week.days.front().date, "2026-02-25");
  EXPECT_EQ(Summarize(records, now_, 1).days.size(), 1u);
  // Asking for zero days still gives today.
  EXPECT_EQ(Summarize(records, now_, 0).days.size(), 1u);

  // At 20:00 UTC it is already the next day at +05:30.
  Zone("<+0530>-5:30");
  const double evening = Ms("2026-03-03T20:00:00Z");
  EXPECT_EQ(dateKey(evening), "2026-03-04");
  // The reading falls at 01:30 local time on 4 March. Dated by UTC it would land on 3 March and
  // miss the one-day window.
  auto zoned =
      Summarize({Rec("heart_rate", "", "", {Sample({{"v", N(70)}, {"ts", N(evening)}})})}, evening, 1);
  EXPECT_EQ(zoned.today, "2026-03-04");
  ASSERT_EQ(zoned.days.size(), 1u);
  EXPECT_EQ(zoned.days[0].hr_samples.size(), 1u);
}

}  // namespace
}  // namespace quiv::healthread
