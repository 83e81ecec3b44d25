/*
 * Reads the sealed health archive page by page, opens and decodes its records, and turns them into
 * a summary by day. The bound handler checks the days and passes them to ReadHealth, which checks
 * the key and the sign-in before it fetches. Each page goes through ReadPage, the holder and the
 * decoder, and what survives is summarised once the paging ends. A record that cannot be opened or
 * decoded is skipped, but a page of the wrong shape or a key locked midway ends the whole call.
 * Size and page limits cut the reading short and mark the answer partial.
 */
#include "internal/families/health/health_family.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/healthread/healthread.h"
#include "internal/rpc/error.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {

constexpr std::string_view kLocked = "unlock the key to read your health";
constexpr int kPageSize = 100;

// Midnight at the start of today in the process's zone, less days days, as RFC 3339.
std::string SinceOf(clock::Time now, int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // The day may go to zero or below; mktime carries it into the month before. On 3 March 2026 less
  // 3 days, day 0 of March becomes 28 February.
  tm.tm_mday -= days;
  // -1 makes mktime work out daylight saving for the resulting date. Keeping today's flag could
  // move midnight by an hour across a change.
  tm.tm_isdst = -1;
  return base::FormatRFC3339(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// box and iv are still Base64 text here; ReadHealth decodes them. A missing field stays empty and
// a missing version stays 0.
struct Row {
  std::string data_type, source, box, iv;
  std::int64_t key_version = 0;
};
struct Page {
  std::vector<Row> records;
  bool has_more = false;
};

// One archive answer; nullopt when it is not the shape the archive writes.
std::optional<Page> ReadPage(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Page page;
  if (auto it = j.find("hasMore"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    page.has_more = it->get<bool>();
  }
  auto recs = j.find("records");
  // Missing or null records make an empty page, not an error, and ReadHealth stops at an empty
  // page even if hasMore is true.
  if (recs == j.end() || recs->is_null()) return page;
  if (!recs->is_array()) return std::nullopt;
  // False means a value of the wrong type. A missing or null field gives true and leaves out as it
  // was.
  auto text = [](const nlohmann::json& r, const char* key, std::string& out) {
    auto it = r.find(key);
    if (it == r.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (const auto& r : *recs) {
    // One malformed row refuses the whole page, unlike a row that is well formed but does not
    // open.
    if (!r.is_object()) return std::nullopt;
    Row row;
    if (!text(r, "dataType", row.data_type) || !text(r, "source", row.source) || !text(r, "iv", row.iv))
      return std::nullopt;
    // Either spelling of the sealed bytes: the archive's own first.
    if (!text(r, "encryptedData", row.box)) return std::nullopt;
    if (row.box.empty() && !text(r, "encrypted_data", row.box)) return std::nullopt;
    if (auto it = r.find("keyVersion"); it != r.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::nullopt;
      row.key_version = it->get<std::int64_t>();
    }
    page.records.push_back(std::move(row));
  }
  return page;
}

nodeapi::HealthDay ToContract(healthread::HealthDay d) {
  nodeapi::HealthDay out;
  out.date = std::move(d.date);
  out.steps = d.steps;
  out.distance_km = d.distance_km;
  out.flights = d.flights;
  out.active_kcal = d.active_kcal;
  out.resting_hr = d.resting_hr;
  out.hrv_ms = d.hrv_ms;
  out.hr_min = d.hr_min;
  out.hr_max = d.hr_max;
  out.hr_count = d.hr_count;
  if (d.sleep) {
    nodeapi::HealthDaySleep s;
    s.bed = d.sleep->bed;
    s.wake = d.sleep->wake;
    s.asleep_min = d.sleep->asleep_min;
    s.deep_min = d.sleep->deep_min;
    s.rem_min = d.sleep->rem_min;
    s.core_min = d.sleep->core_min;
    s.awake_min = d.sleep->awake_min;
    s.awake_count = d.sleep->awake_count;
    for (auto& seg : d.sleep->stages) {
      nodeapi::HealthDaySleepStagesItem item;
      item.stage = nodeapi::HealthDaySleepStagesItemStage(seg.Stage);
      item.start = seg.Start;
      item.end = seg.End;
      s.stages.push_back(std::move(item));
    }
    out.sleep = std::move(s);
  }
  for (const auto& hr : d.hr_samples) out.hr_samples.push_back({hr.t, hr.bpm});
  for (auto& w : d.workouts) {
    nodeapi::HealthDayWorkoutsItem item;
    item.start = w.start;
    item.kind = std::move(w.kind);
    item.minutes = w.minutes;
    item.km = w.km;
    item.kcal = w.kcal;
    out.workouts.push_back(std::move(item));
  }
  return out;
}

}  // namespace

base::Result<nodeapi::HealthReadResult> ReadHealth(const HealthConfig& cfg, const base::Context& ctx,
                                                   int days) {
  // The key is checked before the sign-in, so with both missing the caller hears "no_key".
  if (!cfg.holder || cfg.holder->State() == keys::State::kEmpty)
    return rpc::Fail("no_key", "this laptop holds no key, so the health archive stays sealed");
  if (cfg.holder->State() == keys::State::kLocked) return rpc::Fail("key_locked", kLocked);
  std::optional<std::string> atom = cfg.atom ? cfg.atom() : std::nullopt;
  if (!atom) return rpc::Fail("not_signed_in", "sign in to read your health");

  const clock::Time now = cfg.clock->Now();
  const std::string since = SinceOf(now, days);
  // 30 days allow 60 pages, 31 allow 62, and from 300 days on the limit stays at 600 pages, or
  // 60,000 records.
  const int page_limit = days <= 30 ? 60 : std::min(2 * days, 600);

  std::vector<healthread::Record> kept;
  std::size_t answers = 0, inflated_total = 0;
  int seen = 0, opened = 0;
  bool partial = false;
  for (int p = 0;; ++p) {
    // Each parameter is the text of one JSON value.
    restproxy::Params params{{"userId", nlohmann::json(*atom).dump()},
                             {"since", nlohmann::json(since).dump()},
                             {"limit", std::to_string(kPageSize)},
                             {"offset", std::to_string(kPageSize * p)}};
    auto body = cfg.fetch(ctx, params);
    if (!body) return tl::unexpected(RestFail(body.error()));
    // Counts the bytes of the answers as fetched. The cap is tested after the page's records are
    // handled, so the page that reaches it is still used.
    answers += body->size();
    auto page = ReadPage(*body);
    if (!page)
      return rpc::Fail("api_error", "the health archive answered in a shape this laptop does not read", true);
    bool over_budget = false;
    for (const Row& row : page->records) {
      ++seen;
      auto box = base::Base64StdDecode(row.box);
      auto iv = base::Base64StdDecode(row.iv);
      if (!box || !iv) continue;
      auto plain = cfg.holder->HealthBlobOpen(*box, *iv);
      if (!plain) {
        // A lock in the middle of the read fails the call; skipping would pass off the records
        // opened so far as the whole answer.
        if (plain.error().Is(keys::kErrLocked)) return rpc::Fail("key_locked", kLocked);
        continue;
      }
      // Counted before decoding, so that the checks after the loop can tell a wrong key from an
      // unreadable format.
      ++opened;
      std::size_t inflated = 0;
      auto data = healthread::Decode(plain->view(), row.key_version, &inflated);
      if (!data) continue;
      kept.push_back({row.data_type, row.source, std::move(*data)});
      inflated_total += inflated;
      // The record that crosses the cap has already been kept; the rest of its page is left out.
      if (inflated_total > kHealthInflatedCap) {
        over_budget = true;
        break;
      }
    }
    // Set anew on each page, so the value of the last page read is the one that counts.
    partial = page->has_more || over_budget;
    // p starts at 0, so with a limit of 60 the loop ends after p = 59. The empty-page test keeps
    // an archive that goes on saying hasMore from being asked again and again.
    if (over_budget || !page->has_more || page->records.empty() || answers >= kHealthAnswerCap ||
        p + 1 >= page_limit)
      break;
  }
  // An archive without records passes both checks and gives an ordinary answer. One opened record
  // is enough to rule out a wrong key.
  if (seen > 0 && opened == 0)
    return rpc::Fail("key_mismatch", "this laptop's key does not open the health archive");
  if (opened > 0 && kept.empty())
    return rpc::Fail("api_error", "the health archive is in a shape this laptop does not read yet");

  const double now_ms = static_cast<double>(base::UnixMillis(now));
  auto summary = healthread::Summarize(kept, now_ms, days);
  auto stages = healthread::SleepStages(kept, now_ms, days);
  nodeapi::HealthReadResult out;
  out.today = summary.today;
  for (auto& day : summary.days) {
    if (day.sleep) {
      // Stages are computed apart from the summary and joined by date, and only for days that have
      // sleep.
      if (auto it = stages.find(day.date); it != stages.end()) day.sleep->stages = std::move(it->second);
    }
    out.days.push_back(ToContract(std::move(day)));
  }
  if (partial) out.partial = true;
  return out;
}

namespace {

// The days asked, 7 when none: the days' own bound and text, not the contract's generic one.
base::Result<int> DaysOf(const std::string& raw) {
  int days = 7;
  if (raw.empty()) return days;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  // Null is accepted like missing params and gives the default of 7 days.
  if (j.is_discarded() || !(j.is_object() || j.is_null()))
    return rpc::InvalidParams("params must be an object");
  if (j.is_object()) {
    if (auto it = j.find("days"); it != j.end() && !it->is_null()) {
      // The bounds are tested on the 64-bit value before it is narrowed to int. A number written
      // as 7.0 is not an integer here and is refused.
      if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 365)
        return rpc::InvalidParams("days must be 1 to 365");
      days = static_cast<int>(it->get<std::int64_t>());
    }
  }
  return days;
}

}  // namespace

void HealthFamily::Bind(core::Binder& b) {
  // The handlers capture a copy, so they do not depend on this object staying alive.
  HealthConfig cfg = cfg_;
  b.BindOwn<m::HealthRead>(
      [cfg](rpc::Call& c) -> core::Out<m::HealthRead> {
        auto days = DaysOf(c.Params());
        if (!days) return tl::unexpected(days.error());
        return ReadHealth(cfg, c.Ctx(), *days);
      },
      [](const rpc::Call& c) -> base::Result<std::string> {
        // Checks the days and returns the params unchanged; the handler above parses them again
        // for the number.
        if (auto days = DaysOf(c.Params()); !days) return tl::unexpected(days.error());
        return c.Params();
      });
}

void HealthFamily::AddFeatures(std::vector<std::string>& features) {
  // A holder that is empty or locked still earns the feature; ReadHealth reports that state at the
  // call.
  if (cfg_.holder) features.push_back("health");
}

}  // namespace quiv::families
