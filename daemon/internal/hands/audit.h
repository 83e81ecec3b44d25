// The append-only audit file of JSON lines, rotated by size, and the atomic write of the hands' files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace quiv::hands {

inline const base::Error kErrDiskFull = base::Error::Sentinel("hands: disk full");

inline constexpr int64_t kDefaultAuditMax = 1 << 20;

struct Row {
  base::Time ts;
  std::string kind;
  std::string call;
  std::string tool;
  std::string cls;
  bool del = false;
  std::string origin;
  std::string via;
  bool tainted = false;
  std::string outcome;
  std::string reason;
  std::string approval;
  std::string grant;
  int64_t objects = 0;
  int64_t bytes = 0;
  int64_t ms = 0;
};

nlohmann::ordered_json RowToJson(const Row& r);
// Nothing when the value is not an object of the row's shape.
std::optional<Row> RowFromJson(const nlohmann::json& j);

// A write error as the hands report it: "hands: disk full: ..." (recognisable as kErrDiskFull) for a
// full device or an exceeded quota, else "hands: " and the error.
base::Error MapWriteError(int err, std::string_view text);

class Audit {
 public:
  static base::Result<std::unique_ptr<Audit>> Open(const std::string& dir, const std::string& name,
                                                   int64_t max);
  ~Audit();

  base::Status AppendValue(const nlohmann::ordered_json& value);
  base::Status AppendValue(const nlohmann::json& value);
  base::Status AppendRow(const Row& row) { return AppendValue(RowToJson(row)); }
  base::Result<std::vector<std::string>> RecentLines(int n);
  // Each file whole, the live one first and then its rotations, newest to oldest, read under the
  // file's lock so that a rotation never shows a row twice; a missing file is passed over. fn runs
  // with that lock held (it must not append), may keep the bytes (move them out) and answers whether
  // to read on.
  base::Status ReadNewestFirst(const std::function<bool(std::string&)>& fn);
  base::Result<std::vector<Row>> Recent(int n);
  struct TailPage {
    std::vector<Row> rows;
    bool more = false;
  };
  base::Result<TailPage> Tail(int limit, std::optional<base::Time> before,
                              std::function<bool(const Row&)> filter);
  base::Status Close();
  // Marks every call that began and never ended, once.
  void RecoverOpen(const std::function<base::Time()>& now);

  const std::string& Path() const { return path_; }
  // The file of rotation n (1 newest .. 4 oldest).
  std::string Rotated(int n) const;

 private:
  Audit() = default;
  base::Status AppendLine(std::string line);
  base::Status OpenLocked();

  std::mutex mu_;
  std::string path_;
  int64_t max_ = kDefaultAuditMax;
  int fd_ = -1;
};

// Replaces path with data atomically: ".hands-<random>.tmp" beside it, created exclusively at 0600,
// written, synced, renamed over path, the folder synced.
base::Status WriteAtomic(const std::string& path, std::string_view data);
// Removes the temporary files of WriteAtomic in dir that a kill mid-write left; a store writing there
// calls it as it opens.
void RemoveWriteLeftovers(const std::string& dir);

}  // namespace quiv::hands
