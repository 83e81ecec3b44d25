/*
 * Turns raw health records into one summary per local calendar day, and into the sleep-stage
 * stretches of each day's chosen night. Both jobs build a window of days that ends today and drop
 * what is malformed or falls outside it. Summarize gathers readings into per-day accumulators,
 * joins in the nights, then rounds and caps the result. Sleep takes its own path: a sample becomes
 * stretches, the stretches become a night, and the night with the most sleep wins its wake day.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/healthread/healthread.h"

namespace quiv::healthread {
namespace {

constexpr std::size_t kMaxStretches = 200;
constexpr std::size_t kMaxHrSamples = 1500;
constexpr std::size_t kMaxKindBytes = 60;

// One test for a usable number: a missing member, a value of another type, NaN and infinity all
// come back empty, so callers can compare and add without checking again.
std::optional<double> Finite(const Value* v) {
  if (v == nullptr || v->AsNumber() == nullptr || !std::isfinite(*v->AsNumber())) return std::nullopt;
  return *v->AsNumber();
}

double Round0(double x) { return std::round(x); }
double Round1(double x) { return std::round(x * 10) / 10; }

std::string_view TextOf(const Map& m, std::string_view key) {
  const Value* v = Member(m, key);
  return v != nullptr && v->AsText() ? std::string_view(*v->AsText()) : std::string_view();
}

// The sample maps of a record; members that are not maps are passed over by the callers.
const List* SamplesOf(const Record& r) {
  // Shared empty list, so a record without samples is looped over zero times and callers need no
  // null check.
  static const List kNone;
  const Value* s = Member(r.Data, "samples");
  return s != nullptr && s->AsList() ? s->AsList() : &kNone;
}

// The counted stretches of one sleep sample, stage names as read ("light" kept apart for the sums).
struct Stretch {
  std::string stage;
  double start, end;
};
// Reads v.stages in input order. A stretch is dropped unless both times can be read, it ends after
// it starts, and its lower-cased stage is one of the five names below. So "REM" counts, while an
// unknown stage adds to no sum and does not widen the night.
std::vector<Stretch> StretchesOf(const Map& sample) {
  std::vector<Stretch> out;
  const Value* v = Member(sample, "v");
  if (v == nullptr || v->AsMap() == nullptr) return out;
  const Value* stages = Member(*v->AsMap(), "stages");
  if (stages == nullptr || stages->AsList() == nullptr) return out;
  for (const Value& item : *stages->AsList()) {
    const Map* m = item.AsMap();
    if (m == nullptr) continue;
    auto start = msOf(Member(*m, "startDate"));
    auto end = msOf(Member(*m, "endDate"));
    if (!start || !end || !(*start < *end)) continue;
    std::string stage(TextOf(*m, "stage"));
    for (char& c : stage) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (stage != "rem" && stage != "core" && stage != "deep" && stage != "awake" && stage != "light")
      continue;
    out.push_back({std::move(stage), *start, *end});
  }
  return out;
}

std::optional<std::chrono::year_month_day> ParseDay(std::string_view key) {
  int y, m, d;
  if (key.size() != 10 || std::sscanf(std::string(key).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
    return std::nullopt;
  return std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} /
         std::chrono::day{static_cast<unsigned>(d)};
}

struct Window {
  std::string first, today;
  // Comparing text works because zero-padded year-month-day keys sort in date order. Both ends are
  // included, and an empty key sorts before first, so an undated record falls outside.
  bool In(std::string_view key) const { return key >= first && key <= today; }
};

Window WindowOf(double now_ms, int days) {
  Window w;
  w.today = dateKey(now_ms);
  auto today = ParseDay(w.today);
  // Today is part of the window, so 7 days reach back six, and 0 or less counts as 1. The
  // subtraction below is in calendar days, not 24-hour steps, so clock changes cannot shift the
  // first day.
  const int back = std::max(days, 1) - 1;
  auto first = std::chrono::year_month_day{std::chrono::sys_days{*today} - std::chrono::days{back}};
  w.first = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(first.year()),
                        static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()));
  return w;
}

// The chosen night of each day: the one with the most asleep minutes, the first on a tie, dated by
// its wake; with the sample that gave it, for its stretches.
struct Chosen {
  sleepNight night;
  // Borrowed from the records given to ChooseNights, not owned; they must stay in place while this
  // is used.
  const Map* sample;
};
void ChooseNights(const std::vector<Record>& records, const Window& w, std::map<std::string, Chosen>& out) {
  for (const Record& r : records) {
    if (r.DataType != "sleep") continue;
    for (const Value& item : *SamplesOf(r)) {
      const Map* sample = item.AsMap();
      if (sample == nullptr) continue;
      auto night = nightOf(*sample);
      if (!night) continue;
      // A night from 23:00 on the 4th to 07:00 on the 5th belongs to the 5th, so one that began
      // before the window still counts if it ended inside.
      std::string day = dateKey(night->wake);
      if (!w.In(day)) continue;
      auto it = out.find(day);
      if (it == out.end()) {
        out.emplace(std::move(day), Chosen{*night, sample});
      } else if (night->asleep > it->second.night.asleep) {
        it->second = Chosen{*night, sample};
      }
    }
  }
}

constexpr std::string_view kSummed[] = {"steps", "distance", "active_energy", "flights_climbed"};

// Running totals of one day. Platform and other sources are summed apart because Summarize picks
// one of them and never adds the two: 8000 steps from the platform and 3000 from elsewhere give
// 8000, not 11000. The has maps mark types with at least one usable value, which keeps a true
// total of 0 apart from no reading.
struct acc {
  std::map<std::string, double, std::less<>> cumPlatform, cumOther;
  std::map<std::string, bool, std::less<>> hasPlatform, hasOther;
  double hrMin = 0, hrMax = 0, hrCount = 0;
  bool hrSeen = false;
  double restSum = 0, restN = 0, hrvSum = 0, hrvN = 0;
  std::vector<HrSample> hr;
  std::vector<Workout> workouts;
};

}  // namespace

std::optional<double> sampleValue(const Value* v) {
  if (auto n = Finite(v)) return n;
  if (v == nullptr || v->AsMap() == nullptr) return std::nullopt;
  if (auto bpm = Finite(Member(*v->AsMap(), "bpm"))) return bpm;
  return Finite(Member(*v->AsMap(), "value"));
}

std::optional<double> msOf(const Value* v) {
  if (auto n = Finite(v)) return n;
  if (v == nullptr || v->AsText() == nullptr) return std::nullopt;
  const std::string& s = *v->AsText();
  auto t = base::ParseRFC3339(s);
  // Text of 19 characters, such as YYYY-MM-DDTHH:MM:SS, carries no zone and is read as UTC.
  if (!t && s.size() == 19) t = base::ParseRFC3339(s + "Z");
  if (!t) return std::nullopt;
  return static_cast<double>(base::UnixMillis(*t));
}

std::string dateKey(double ms) {
  const auto whole = static_cast<std::int64_t>(std::trunc(ms));
  std::int64_t secs = whole / 1000;
  // Integer division rounds toward zero, so times before the epoch need one step down: -1500 ms
  // gives -1, corrected to -2, the second that contains it.
  if (whole % 1000 < 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<sleepNight> nightOf(const Map& sample) {
  sleepNight n;
  auto ts = Finite(Member(sample, "ts"));
  auto st = Finite(Member(sample, "st"));
  auto et = Finite(Member(sample, "et"));
  const bool has_bed = st || ts;
  if (has_bed) n.bed = st ? *st : *ts;
  if (et) n.wake = *et;
  std::vector<Stretch> stretches = StretchesOf(sample);
  // Stretches, when there are any, decide the minutes. The sample's own times are then only a
  // starting point: bed can move earlier and wake later, never inward.
  if (!stretches.empty()) {
    double earliest = stretches[0].start, latest = stretches[0].end;
    for (const Stretch& s : stretches) {
      const double minutes = (s.end - s.start) / 60000;
      if (s.stage == "rem") n.rem += minutes;
      if (s.stage == "core" || s.stage == "light") n.core += minutes;
      if (s.stage == "deep") n.deep += minutes;
      if (s.stage == "awake") {
        n.awake += minutes;
        ++n.nAwk;
      } else {
        n.asleep += minutes;
      }
      earliest = std::min(earliest, s.start);
      latest = std::max(latest, s.end);
    }
    if (!has_bed || earliest < n.bed) n.bed = earliest;
    if (!et || latest > n.wake) n.wake = latest;
  } else if (has_bed && et && *et > n.bed) {
    // Without stretches the whole span counts as asleep, so 23:00 to 07:00 gives 480 minutes. No
    // stage minutes are added, and Summarize leaves the stage fields of such a night alone.
    n.asleep = (*et - n.bed) / 60000;
  }
  if (n.asleep <= 0 || !(n.bed < n.wake)) return std::nullopt;
  return n;
}

// Returns stretches in time order without overlaps. The earlier one keeps its time; the later is
// cut to start where that ends, or dropped if nothing is left: core 0-30, deep 20-50, core 25-40
// becomes core 0-30, deep 30-50. The stable sort lets the first listed win on equal starts. Gaps
// stay open.
std::vector<Segment> tidy(std::vector<Segment> stretches) {
  std::stable_sort(stretches.begin(), stretches.end(),
                   [](const Segment& a, const Segment& b) { return a.Start < b.Start; });
  std::vector<Segment> kept;
  for (Segment& s : stretches) {
    if (!kept.empty()) {
      Segment& last = kept.back();
      if (s.Start < last.End) {
        s.Start = last.End;
        if (!(s.End > s.Start)) continue;
      }
      // Tested after the cut, so overlapping stretches of one stage join too: core 0-30 and core
      // 20-40 become core 0-40.
      if (s.Stage == last.Stage && s.Start == last.End) {
        last.End = s.End;
        continue;
      }
    }
    kept.push_back(std::move(s));
  }
  if (kept.size() > kMaxStretches) kept.resize(kMaxStretches);
  return kept;
}

std::vector<Segment> segmentsOf(const Map& sample) {
  std::vector<Segment> out;
  for (Stretch& s : StretchesOf(sample)) {
    // The renaming must come before tidy, so that a light stretch touching a core one joins it.
    out.push_back({s.stage == "light" ? "core" : std::move(s.stage), s.start, s.end});
  }
  return tidy(std::move(out));
}

Summary Summarize(const std::vector<Record>& records, double now_ms, int days) {
  const Window w = WindowOf(now_ms, days);
  // Ordered by date key, so the output runs from the oldest day to the newest. A day without a
  // usable reading or night gets no entry.
  std::map<std::string, acc> byDay;
  for (const Record& r : records) {
    const std::string_view type = r.DataType;
    const std::string_view date = TextOf(r.Data, "date");
    if (std::find(std::begin(kSummed), std::end(kSummed), type) != std::end(kSummed)) {
      // The record's date decides the day here; sample times are not looked at.
      if (!w.In(date)) continue;
      double sum = 0;
      bool any = false;
      for (const Value& item : *SamplesOf(r)) {
        const Map* sample = item.AsMap();
        if (sample == nullptr) continue;
        if (auto v = sampleValue(Member(*sample, "v"))) {
          sum += *v;
          any = true;
        }
      }
      if (!any) continue;
      acc& a = byDay[std::string(date)];
      const bool platform = r.Source == "healthkit" || r.Source == "health_connect";
      auto& cum = platform ? a.cumPlatform : a.cumOther;
      auto& has = platform ? a.hasPlatform : a.hasOther;
      cum[std::string(type)] += sum;
      has[std::string(type)] = true;
    } else if (type == "heart_rate") {
      for (const Value& item : *SamplesOf(r)) {
        const Map* sample = item.AsMap();
        if (sample == nullptr) continue;
        auto v = sampleValue(Member(*sample, "v"));
        if (!v || !(*v > 20 && *v < 260)) continue;
        auto ts = Finite(Member(*sample, "ts"));
        // Each sample is dated by its own time, so a record that crosses midnight is split between
        // two days. The record's date serves only samples without a time.
        std::string day = ts ? dateKey(*ts) : std::string(date);
        if (!w.In(day)) continue;
        acc& a = byDay[day];
        if (!a.hrSeen || *v < a.hrMin) a.hrMin = *v;
        if (!a.hrSeen || *v > a.hrMax) a.hrMax = *v;
        a.hrSeen = true;
        a.hrCount += 1;
        // Single points are kept only for today and need a time; the rest still count in the range
        // and the count.
        if (ts && day == w.today) a.hr.push_back({*ts, *v});
      }
    } else if (type == "resting_heart_rate" || type == "hrv") {
      if (!w.In(date)) continue;
      for (const Value& item : *SamplesOf(r)) {
        const Map* sample = item.AsMap();
        if (sample == nullptr) continue;
        auto v = sampleValue(Member(*sample, "v"));
        if (!v || !(*v > 0)) continue;
        acc& a = byDay[std::string(date)];
        if (type == "hrv") {
          a.hrvSum += *v;
          a.hrvN += 1;
        } else {
          a.restSum += *v;
          a.restN += 1;
        }
      }
    } else if (type == "workout") {
      for (const Value& item : *SamplesOf(r)) {
        const Map* sample = item.AsMap();
        if (sample == nullptr) continue;
        const Value* v = Member(*sample, "v");
        auto ts = Finite(Member(*sample, "ts"));
        if (v == nullptr || v->AsMap() == nullptr || !ts) continue;
        std::string day = dateKey(*ts);
        if (!w.In(day)) continue;
        const Map& m = *v->AsMap();
        auto duration = Finite(Member(m, "duration"));
        std::string_view kind = TextOf(m, "activityType");
        if (!duration || !(*duration > 0) || kind.empty()) continue;
        Workout wo;
        wo.start = *ts;
        wo.kind = std::string(kind.substr(0, kMaxKindBytes));
        // Duration is taken as seconds, so 1830 gives 30.5 minutes.
        wo.minutes = Round1(*duration / 60);
        if (auto d = Finite(Member(m, "distance")); d && *d > 0) wo.km = Round1(*d / 1000);
        if (auto e = Finite(Member(m, "energyBurned")); e && *e > 0) wo.kcal = Round0(*e);
        byDay[day].workouts.push_back(std::move(wo));
      }
    }
  }
  std::map<std::string, Chosen> nights;
  ChooseNights(records, w, nights);
  // Makes an entry for a day that has sleep and nothing else; the loop below runs over byDay and
  // would otherwise miss that night.
  for (const auto& [day, chosen] : nights) byDay[day];

  Summary out;
  out.today = w.today;
  for (auto& entry : byDay) {
    const std::string& day = entry.first;
    acc& a = entry.second;
    HealthDay d;
    d.date = day;
    auto chosen = [&](std::string_view type) -> std::optional<double> {
      if (auto it = a.hasPlatform.find(type); it != a.hasPlatform.end())
        return a.cumPlatform.find(type)->second;
      if (auto it = a.hasOther.find(type); it != a.hasOther.end()) return a.cumOther.find(type)->second;
      return std::nullopt;
    };
    if (auto v = chosen("steps")) d.steps = Round0(*v);
    if (auto v = chosen("distance")) d.distance_km = Round1(*v / 1000);
    if (auto v = chosen("active_energy")) d.active_kcal = Round0(*v);
    if (auto v = chosen("flights_climbed")) d.flights = Round0(*v);
    if (a.restN > 0) d.resting_hr = Round0(a.restSum / a.restN);
    if (a.hrvN > 0) d.hrv_ms = Round0(a.hrvSum / a.hrvN);
    if (a.hrSeen) {
      d.hr_min = a.hrMin;
      d.hr_max = a.hrMax;
      d.hr_count = a.hrCount;
    }
    if (auto it = nights.find(day); it != nights.end()) {
      const sleepNight& n = it->second.night;
      SleepSummary s;
      s.bed = n.bed;
      s.wake = n.wake;
      s.asleep_min = Round1(n.asleep);
      if (n.deep + n.rem + n.core + n.awake > 0) {
        s.deep_min = Round1(n.deep);
        s.rem_min = Round1(n.rem);
        s.core_min = Round1(n.core);
        s.awake_min = Round1(n.awake);
        s.awake_count = n.nAwk;
      }
      d.sleep = std::move(s);
    }
    std::stable_sort(a.hr.begin(), a.hr.end(),
                     [](const HrSample& x, const HrSample& y) { return x.t < y.t; });
    if (a.hr.size() > kMaxHrSamples) {
      const double count = static_cast<double>(a.hr.size());
      d.hr_samples.reserve(kMaxHrSamples);
      for (std::size_t i = 0; i < kMaxHrSamples; ++i) {
        // Thins to evenly spaced points, relying on the sort above: 3000 samples give a step of 2
        // and keep 0, 2, 4 up to 2998. The day's minimum, maximum and count were taken earlier
        // from all accepted readings, so they do not change.
        d.hr_samples.push_back(
            a.hr[static_cast<std::size_t>(count / kMaxHrSamples * static_cast<double>(i))]);
      }
    } else {
      d.hr_samples = std::move(a.hr);
    }
    std::stable_sort(a.workouts.begin(), a.workouts.end(),
                     [](const Workout& x, const Workout& y) { return x.start > y.start; });
    d.workouts = std::move(a.workouts);
    out.days.push_back(std::move(d));
  }
  return out;
}

// Uses the same window and choice of night as Summarize, so for equal arguments the stretches
// belong to the night reported there. A night without counted stretches has no entry.
std::map<std::string, std::vector<Segment>> SleepStages(const std::vector<Record>& records, double now_ms,
                                                        int days) {
  const Window w = WindowOf(now_ms, days);
  std::map<std::string, Chosen> nights;
  ChooseNights(records, w, nights);
  std::map<std::string, std::vector<Segment>> out;
  for (const auto& [day, chosen] : nights) {
    auto segments = segmentsOf(*chosen.sample);
    if (!segments.empty()) out.emplace(day, std::move(segments));
  }
  return out;
}

}  // namespace quiv::healthread
