// The user's folder grants and the one road from a declared path to a file: Resolve.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "internal/hands/hardline.h"

namespace quiv::hands {

struct Grant {
  std::string id;
  std::string path;
  std::string real_path;
  std::string mode;  // "read" or "read-write"
  bool search = false;
  bool repo = false;
  base::Time added_at;
  std::optional<base::Time> last_indexed;
};

struct Resolved {
  Grant grant;
  std::string real;
  std::string rel;  // "." for the granted folder itself
};

inline constexpr const char* kGrantsFile = "hands-grants.json";

class GrantStore {
 public:
  static base::Result<std::unique_ptr<GrantStore>> Open(const std::string& dir,
                                                        std::shared_ptr<clock::Clock> clk,
                                                        std::shared_ptr<const Hardline> hl);

  std::vector<Grant> List() const;
  std::optional<Grant> Get(const std::string& id) const;
  base::Result<Grant> Add(const std::string& path, const std::string& mode, bool search);
  base::Result<Grant> Update(const std::string& id, std::optional<std::string> mode,
                             std::optional<bool> search, std::optional<bool> repo);
  base::Status Revoke(const std::string& id);
  base::Result<Resolved> Resolve(const std::string& raw, bool write) const;

  const std::string& FilePath() const { return file_; }

 private:
  GrantStore() = default;
  base::Status PersistLocked();

  mutable std::mutex mu_;
  std::string file_;
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<const Hardline> hl_;
  std::vector<Grant> grants_;
};

// The real path of a path whose last components may not exist yet, or a Refusal.
base::Result<std::string> RealpathLoose(const std::string& path);
// "g-" and 16 lower-case hexadecimal digits.
std::string NewID(std::string_view prefix);

}  // namespace quiv::hands
