// The reader of the user's health archive records, once opened: the decoder that turns a record's
// opened bytes (JSON for the oldest key version, a zlib-packed MessagePack envelope since) into a tree
// of plain values, and the summaries that turn the decoded records into one day each. Nothing here
// logs or writes a record's contents; every limit is checked before memory is taken for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace quiv::healthread {

struct Value;
using List = std::vector<Value>;

// A map from text keys, kept as one vector sorted by key: a decoded record holds hundreds of
// thousands of small maps, and one block each is what keeps reading them near the speed of the
// bytes. It reads as the standard map does: sorted iteration, find by key, emplace keeps the first
// value of a key and insert_or_assign the last.
class Map {
 public:
  using value_type = std::pair<std::string, Value>;
  using const_iterator = std::vector<value_type>::const_iterator;

  // Defined below, once Value is complete.
  Map();
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();
  Map(std::initializer_list<value_type> items);
  // From pairs in any order; of a key given twice the last one stays.
  static Map FromPairs(std::vector<value_type> pairs);

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  const_iterator find(std::string_view key) const;
  bool emplace(std::string key, Value value);
  void insert_or_assign(std::string key, Value value);
  bool operator==(const Map& o) const;

 private:
  std::vector<value_type> items_;
};
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One decoded value: nil, a boolean, a number (always a 64-bit float), text, a byte string, a list
// or a map from text keys.
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Bytes, List, Map> v;

  bool IsNil() const { return std::holds_alternative<std::nullptr_t>(v); }
  const bool* AsBool() const { return std::get_if<bool>(&v); }
  const double* AsNumber() const { return std::get_if<double>(&v); }
  const std::string* AsText() const { return std::get_if<std::string>(&v); }
  const List* AsList() const { return std::get_if<List>(&v); }
  const Map* AsMap() const { return std::get_if<Map>(&v); }
  bool operator==(const Value&) const = default;
};

inline Map::Map() = default;
inline Map::Map(const Map&) = default;
inline Map::Map(Map&&) noexcept = default;
inline Map& Map::operator=(const Map&) = default;
inline Map& Map::operator=(Map&&) noexcept = default;
inline Map::~Map() = default;
inline Map::const_iterator Map::begin() const { return items_.begin(); }
inline Map::const_iterator Map::end() const { return items_.end(); }
inline std::size_t Map::size() const { return items_.size(); }
inline bool Map::empty() const { return items_.empty(); }
inline bool Map::operator==(const Map& o) const { return items_ == o.items_; }

// A member of a map, with nil read the same as a missing key.
const Value* Member(const Map& m, std::string_view key);

inline constexpr std::size_t kMaxInflated = 16u * 1024u * 1024u;
inline constexpr int kMaxDepth = 32;

// The opened bytes of one record and its key version: the record's map, or the error; never a part.
// inflated, when given, receives the size of the bytes the map was read from (for a caller's budget).
base::Result<Map> Decode(std::string_view opened, std::int64_t key_version, std::size_t* inflated = nullptr);

// A new top-level map with each column block replaced by its rows; deeper blocks stay packed.
Map restore(const Map& m);

// One MessagePack value that uses all of bytes.
base::Result<Value> mpDecode(std::string_view bytes);
// One value at the start of bytes, and the number of bytes it used; nullopt for any refusal.
std::optional<std::pair<Value, std::size_t>> mpRead(std::string_view bytes, int depth);
std::optional<std::pair<Value, std::size_t>> mpArr(std::string_view bytes, std::size_t header,
                                                   std::uint64_t count, int depth);
std::optional<std::pair<Value, std::size_t>> mpMap(std::string_view bytes, std::size_t header,
                                                   std::uint64_t count, int depth);

// ---- Summaries ----

struct Record {
  std::string DataType;
  std::string Source;
  Map Data;
};

struct Segment {
  std::string Stage;  // "deep", "rem", "core" or "awake"
  double Start = 0;
  double End = 0;
  bool operator==(const Segment&) const = default;
};

struct SleepSummary {
  double bed = 0;
  double wake = 0;
  double asleep_min = 0;
  std::optional<double> deep_min, rem_min, core_min, awake_min, awake_count;
  std::vector<Segment> stages;  // filled by the caller from SleepStages
};

struct HrSample {
  double t = 0;
  double bpm = 0;
};

struct Workout {
  double start = 0;
  std::string kind;
  double minutes = 0;
  std::optional<double> km, kcal;
};

struct HealthDay {
  std::string date;
  std::optional<double> steps, distance_km, flights, active_kcal, resting_hr, hrv_ms, hr_min, hr_max,
      hr_count;
  std::optional<SleepSummary> sleep;
  std::vector<HrSample> hr_samples;
  std::vector<Workout> workouts;
};

struct sleepNight {
  double bed = 0, wake = 0;
  double asleep = 0, deep = 0, rem = 0, core = 0, awake = 0;
  int nAwk = 0;
};

// Epoch milliseconds of now; dates are in the process's local zone (TZ through the C library).
struct Summary {
  std::string today;
  std::vector<HealthDay> days;
};
Summary Summarize(const std::vector<Record>& records, double now_ms, int days);
std::map<std::string, std::vector<Segment>> SleepStages(const std::vector<Record>& records, double now_ms,
                                                        int days);

std::optional<sleepNight> nightOf(const Map& sample);
std::vector<Segment> segmentsOf(const Map& sample);
std::vector<Segment> tidy(std::vector<Segment> stretches);
std::optional<double> sampleValue(const Value* v);
std::optional<double> msOf(const Value* v);
// The local date of epoch milliseconds, "YYYY-MM-DD".
std::string dateKey(double ms);

}  // namespace quiv::healthread
