// What the phone (and the laptop's own face) reads of a workbench session: its transcript as phone
// items, the files it changed and one file's patch. Result objects only: no gate, audit or sending.
// Every repository read goes through the safe git runner; every text that leaves is sanitised first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/workbench/item.h"
#include "internal/workbench/records.h"

namespace quiv::phonereads {

inline const base::Error kErrNotAChange =
    base::Error::Sentinel("phonereads: that file is not among the changes");

// The sanitised text cut at n bytes on a character boundary, with "…" when cut.
std::string Clean(std::string_view text, size_t n);
// White-space runs as one space, cut the same way.
std::string OneLine(std::string_view text, size_t n);
std::string PhoneID(std::string_view text, int64_t seq);

nlohmann::json PhoneItem(const workbench::Item& it);
std::string TodoLine(const std::vector<workbench::Todo>& todos);
// health_state: "unknown_schema" marks a transcript whose shape is not known.
nlohmann::json TranscriptReply(const std::vector<workbench::Item>& items, const std::string& health_state,
                               int64_t from_seq);
nlohmann::json PhoneItemsPush(const std::string& sid, const std::vector<workbench::Item>& items);

struct ChangedFile {
  std::string path;
  std::string status;  // "added", "modified", "deleted" or "untracked"
  int64_t added = 0, removed = 0;
  bool binary = false;
};

// The parsers of git's -z outputs, each kept whole (a leading blank is part of a name).
std::vector<std::pair<std::string, std::string>> ParseNameStatus(std::string_view out);
struct NumStat {
  int64_t added = 0, removed = 0;
  bool binary = false;
};
std::vector<std::pair<std::string, NumStat>> ParseNumstat(std::string_view out);

// The runner's typed errors pass unchanged; anything else is "git could not read this folder's changes".
base::Error TypedEnd(const base::Error& e);

using GitFn =
    std::function<base::Result<std::string>(const std::string& dir, const std::vector<std::string>& args)>;

class PhoneReads {
 public:
  // Unset: the daemon's safe git runner.
  explicit PhoneReads(GitFn git = nullptr);

  struct Files {
    std::vector<ChangedFile> files;
    int64_t more = 0;
  };
  base::Result<Files> ListFiles(const std::string& folder);
  base::Result<nlohmann::json> ChangesReply(const workbench::Record& rec);
  base::Result<nlohmann::json> DiffReply(const std::string& path, const workbench::Record& rec);

 private:
  base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args);
  GitFn git_;
};

// The patch of an untracked file as git would show it, read without following links.
base::Result<std::string> UntrackedPatch(const std::string& folder, const std::string& path);

}  // namespace quiv::phonereads
