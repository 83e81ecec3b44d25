// The agent's transcript (one JSON object per line) turned into the session's transcript items: the
// path check, the row mapper and the reader of one file. Neither the mapper nor the reader locks
// anything; the hook machine calls them from one follower at a time under its mapping lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/workbench/item.h"

namespace quiv::workbench {

inline const base::Error kErrTranscriptOutside =
    base::Error::Sentinel("workbench: transcript path is outside the allowed folders");

// The resolved path of a transcript that lies strictly inside one of the roots and is a regular
// file. A file that does not exist yet gives an error that Is base::kErrNotExist.
base::Result<std::string> ValidateTranscriptPath(const std::string& path,
                                                 const std::vector<std::string>& roots);

// A prompt the agent submits itself when a background helper ends: trimmed, it begins with
// "<task-notification>" and ends with "</task-notification>". Not a turn of the user's.
bool IsTaskNotification(std::string_view prompt);
// The text of a task notification's <summary> element, trimmed; empty when it has none.
std::string TaskSummary(std::string_view prompt);

// The first 4 bytes of the text's SHA-256 as 8 lowercase hex characters.
std::string Digest8(std::string_view text);
// The text of a tool result's content: a string, or the non-empty texts of a block list joined by "\n".
std::string ResultText(const nlohmann::json& content);
// The to-do list of a TodoWrite input (at most 50; elements without content skipped).
std::vector<Todo> TodosOf(const nlohmann::json& input);

class Mapper {
 public:
  static constexpr size_t kMaxKeys = 8192;
  static constexpr size_t kMaxLine = 2u << 20;

  // One transcript line to its items, in order.
  std::vector<Item> MapLine(std::string_view line);

  int Good() const { return good_; }
  int Bad() const { return bad_; }
  int64_t Seq() const { return seq_; }
  bool InTurn() const { return in_turn_; }

 private:
  std::vector<Item> System(const nlohmann::json& row, const std::string& uuid, base::Time at);
  std::vector<Item> Message(const nlohmann::json& row, const std::string& type, const std::string& uuid,
                            base::Time at);
  // Whether the key was seen; a key not seen is added.
  bool Seen(const std::string& key);
  Item Make(const char* kind, const std::string& uuid, base::Time at);

  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
  int64_t seq_ = 0;
  int good_ = 0;
  int bad_ = 0;
  bool in_turn_ = false;
};

struct PollResult {
  std::vector<Item> items;
  bool first = false;  // this was the catch-up read of what the file already held
};

// The reader of one transcript file. Every poll opens the file anew without following a link and
// without blocking, and refuses (kErrTranscriptOutside) what is no longer a regular file inside a root:
// the agent can replace the file after its path was checked.
class Tail {
 public:
  // The first read's reach: the agent's bookkeeping rows run to tens of kilobytes each, so a smaller
  // one would show a long session's last turn or two. Bounded by the chunk, never the whole file.
  static constexpr int64_t kSeed = 4 * 1024 * 1024;
  static constexpr int64_t kChunk = 4 * 1024 * 1024;

  Tail(std::string path, std::vector<std::string> roots, int64_t seed = kSeed, int64_t chunk = kChunk)
      : path_(std::move(path)), roots_(std::move(roots)), seed_(seed), chunk_(chunk) {}

  base::Result<PollResult> Poll(Mapper& mapper);
  const std::string& Path() const { return path_; }
  int64_t Offset() const { return offset_; }

 private:
  std::string path_;
  std::vector<std::string> roots_;
  int64_t seed_, chunk_;
  int64_t offset_ = 0;
  ino_t inode_ = 0;
  std::string pending_;
  bool first_ = true;
};

}  // namespace quiv::workbench
