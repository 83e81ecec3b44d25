/*
 * Follows a growing file of JSON rows and turns its rows into numbered session items. Tail::Poll
 * opens the file anew, checks where it really lies, reads at most one chunk from the saved offset
 * and passes each finished line to Mapper::MapLine, which parses it and hands it to System or
 * Message. The tail keeps the offset and the unfinished last line between polls. The mapper keeps
 * the keys already seen, the open-turn flag and the item counter, so successive polls of a session
 * need the same Mapper. The helpers at the top check paths and pull plain text out of JSON.
 */
#include "internal/workbench/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/hookclient/canonical.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/preview.h"
#include "internal/workbench/runner.h"
#include "internal/workbench/text.h"

namespace quiv::workbench {

namespace {

constexpr size_t kMaxTodos = 50;
constexpr int kMaxDepth = 512;

// Only a JSON true counts; a string "true" or a number 1 reads as false.
bool Flag(const nlohmann::json& j, const char* key) {
  const auto& v = JsonMember(j, key);
  return v.is_boolean() && v.get<bool>();
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool Blank(std::string_view s) { return TrimView(s).empty(); }

// Marks ENOENT as kErrNotExist, so callers can tell a file that is not there from other failures.
base::Error PathErr(const char* op, const std::string& path, int err) {
  auto e = base::PathError(op, path, err).Wrap("workbench");
  return err == ENOENT ? e.Mark(base::kErrNotExist) : e;
}

// realpath needs the path to exist and follows links, so prefix comparisons on the result speak of
// real places.
base::Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return base::Fail(PathErr("realpath", path, errno));
  return std::string(buf);
}

// Strictly inside: below the root, never the root itself.
bool Inside(const std::string& root, const std::string& path) {
  if (path == root) return false;
  // The general test below would look for a slash at index 1 and refuse "/a" under the root "/".
  if (root == "/") return path.size() > 1 && path[0] == '/';
  // The slash after the prefix keeps siblings out: root "/a/b" is a prefix of "/a/bc", but index 4
  // holds 'c'.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool InsideAny(const std::vector<std::string>& roots, const std::string& path) {
  for (const auto& r : roots) {
    // A root that cannot be resolved is passed over and does not fail the others.
    auto rr = Resolve(r);
    if (rr && Inside(*rr, path)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> ValidateTranscriptPath(const std::string& path,
                                                 const std::vector<std::string>& roots) {
  auto ends = [&](std::string_view suf) {
    return path.size() >= suf.size() && path.compare(path.size() - suf.size(), suf.size(), suf) == 0;
  };
  // These tests need only the string, so a badly formed path is refused before the file system is
  // touched.
  if (path.empty() || path[0] != '/' || CleanPath(path) != path || !ends(".jsonl"))
    return base::Fail(kErrTranscriptOutside);
  // Resolved before the comparison with the roots, so a link is judged by its target.
  auto resolved = Resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  for (const auto& root : roots) {
    auto rr = Resolve(root);
    if (!rr || !Inside(*rr, *resolved)) continue;
    struct stat st {};
    if (stat(resolved->c_str(), &st) != 0) return base::Fail(PathErr("stat", *resolved, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(kErrTranscriptOutside);
    return *resolved;
  }
  return base::Fail(kErrTranscriptOutside);
}

bool IsTaskNotification(std::string_view prompt) {
  constexpr std::string_view kOpen = "<task-notification>", kClose = "</task-notification>";
  std::string_view t = TrimView(prompt);
  // The length test comes first because a bare opening tag has 19 characters: subtracting the 20
  // of the closing tag would wrap around and make substr throw.
  return t.size() >= kOpen.size() + kClose.size() && t.substr(0, kOpen.size()) == kOpen &&
         t.substr(t.size() - kClose.size()) == kClose;
}

std::string TaskSummary(std::string_view prompt) {
  constexpr std::string_view kOpen = "<summary>", kClose = "</summary>";
  size_t b = prompt.find(kOpen);
  if (b == std::string_view::npos) return "";
  b += kOpen.size();
  // The search starts after the opening tag, so a closing tag standing earlier in the prompt is
  // ignored.
  size_t e = prompt.find(kClose, b);
  if (e == std::string_view::npos) return "";
  return ShortText(std::string(TrimView(prompt.substr(b, e - b))), 500);
}

std::string Digest8(std::string_view text) { return base::Sha256Hex(text).substr(0, 8); }

std::string ResultText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool any = false;
  for (const auto& b : content) {
    if (JsonStr(b, "type") != "text") continue;
    std::string t = JsonStr(b, "text");
    if (t.empty()) continue;
    if (any) out += "\n";
    out += t;
    any = true;
  }
  return out;
}

std::vector<Todo> TodosOf(const nlohmann::json& input) {
  std::vector<Todo> out;
  const auto& list = JsonMember(input, "todos");
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // The cap counts kept entries, so skipped ones without content use up no place.
    if (out.size() >= kMaxTodos) break;
    std::string content = JsonStr(e, "content");
    if (content.empty()) continue;
    out.push_back({ShortText(content, 160), ShortText(JsonStr(e, "status"), 20)});
  }
  return out;
}

// ---- the mapper

bool Mapper::Seen(const std::string& key) {
  // The set answers lookups and the deque holds the same keys by age. A hit does not renew a key,
  // so after kMaxKeys newer ones it is forgotten and its row or block would be mapped again.
  if (seen_.count(key)) return true;
  if (order_.size() >= kMaxKeys) {
    // Erased from the set while front() still names the oldest key; popping first would leave that
    // key in the set for good.
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.insert(key);
  order_.push_back(key);
  return false;
}

Item Mapper::Make(const char* kind, const std::string& uuid, base::Time at) {
  Item it;
  // Each call uses up a number, so call this only for an item that will be emitted, and in output
  // order; otherwise seq has gaps or runs backwards.
  it.seq = ++seq_;
  it.uuid = uuid;
  it.kind = kind;
  it.from = "transcript";
  it.at = at;
  return it;
}

std::vector<Item> Mapper::MapLine(std::string_view raw) {
  std::string_view line = TrimView(raw);
  if (line.empty()) return {};
  // An oversized line is counted as bad without the cost of parsing it.
  if (line.size() > kMaxLine) {
    ++bad_;
    return {};
  }
  nlohmann::json row = hookclient::ParseLenient(line, kMaxDepth);
  // A row that is no object gets an empty type and so counts as bad, like an object without one.
  std::string type = row.is_object() ? JsonStr(row, "type") : "";
  if (type.empty()) {
    ++bad_;
    return {};
  }
  // A missing or unreadable timestamp leaves the default time; the row is still mapped.
  base::Time at{};
  if (auto t = JsonStr(row, "timestamp"); !t.empty()) {
    if (auto p = base::ParseRFC3339(t)) at = *p;
  }
  std::string uuid = JsonStr(row, "uuid");
  // System rows and rows of other types change neither the good nor the bad count.
  if (type == "system") return System(row, uuid, at);
  if (type == "user" || type == "assistant") return Message(row, type, uuid, at);
  return {};
}

std::vector<Item> Mapper::System(const nlohmann::json& row, const std::string& uuid, base::Time at) {
  std::string text, subtype = JsonStr(row, "subtype");
  const auto& content = JsonMember(row, "content");
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (const auto& msg = JsonMember(row, "message"); msg.is_object()) {
    text = JsonStr(msg, "content");
    if (subtype.empty()) subtype = JsonStr(msg, "subtype");
  }
  // A row without a uuid cannot be recognised again, so it is mapped each time it comes.
  if (!uuid.empty() && Seen("sys:" + uuid)) return {};
  std::vector<Item> out;
  if (subtype == "turn_duration") {
    // An assistant row with "end_turn" may have closed the turn already; the flag then prevents a
    // second turn_end.
    if (in_turn_) {
      in_turn_ = false;
      out.push_back(Make("turn_end", uuid, at));
    }
    return out;
  }
  if (!text.empty()) {
    Item it = Make("notice", uuid, at);
    it.text = ShortText(text, 500);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<Item> Mapper::Message(const nlohmann::json& row, const std::string& type, const std::string& uuid,
                                  base::Time at) {
  const auto& msg = JsonMember(row, "message");
  const auto& content = JsonMember(msg, "content");
  if (!msg.is_object() || content.is_null()) {
    ++bad_;
    return {};
  }
  std::string role = JsonStr(msg, "role");
  if (role.empty()) role = type;
  bool is_string = content.is_string();
  if (!is_string) {
    bool ok = content.is_array();
    // One block without a type spoils the whole row, while an empty array passes.
    if (ok) {
      for (const auto& b : content) {
        if (JsonStr(b, "type").empty()) ok = false;
      }
    }
    if (!ok) {
      ++bad_;
      return {};
    }
  }
  // Counts rows of a usable shape, not items: meta rows and repeats are counted here and then
  // yield nothing.
  ++good_;
  if (Flag(row, "isMeta")) return {};
  // Catches a row repeated whole. The block keys further down catch content that returns under
  // another uuid.
  if (!uuid.empty() && Seen("row:" + uuid)) return {};
  std::vector<Item> out;
  if (Flag(row, "isSidechain")) {
    std::string text;
    if (is_string) {
      text = content.get<std::string>();
    } else {
      // The first block with something to show stands for the whole row: a thinking block followed
      // by a Bash call gives "tool: Bash". Side rows leave the turn flag alone.
      for (const auto& b : content) {
        std::string bt = JsonStr(b, "type");
        if (bt == "text") text = JsonStr(b, "text");
        if (bt == "tool_use") text = "tool: " + JsonStr(b, "name");
        if (!text.empty()) break;
      }
    }
    if (!text.empty()) {
      Item it = Make("subagent", uuid, at);
      it.sidechain = true;
      it.role = role;
      it.text = ShortText(text, 280);
      out.push_back(std::move(it));
    }
    return out;
  }
  // The agent's own row when a background helper ends: a notice, and no turn of the user's.
  if (role == "user" && JsonStr(JsonMember(row, "origin"), "kind") == "task-notification") {
    if (auto summary = TaskSummary(ResultText(content)); !summary.empty()) {
      Item it = Make("notice", uuid, at);
      it.text = summary;
      out.push_back(std::move(it));
    }
    return out;
  }
  // Returning here keeps a summary with the user role from being taken for a prompt and opening a
  // turn.
  if (Flag(row, "isCompactSummary")) {
    Item it = Make("notice", uuid, at);
    it.text = "context compacted";
    out.push_back(std::move(it));
    return out;
  }
  if (role == "user" && is_string && !content.get_ref<const std::string&>().empty()) {
    // A prompt sent while a turn is open adds only its message; otherwise turn_start goes out
    // first.
    if (!in_turn_) {
      in_turn_ = true;
      out.push_back(Make("turn_start", uuid, at));
    }
    Item it = Make("message", uuid, at);
    it.role = "user";
    it.text = ShortText(content.get_ref<const std::string&>(), 4096);
    out.push_back(std::move(it));
    return out;
  }
  std::string msg_id = JsonStr(msg, "id");
  bool first_text = true;
  if (content.is_array()) {
    for (const auto& b : content) {
      std::string bt = JsonStr(b, "type");
      if (bt == "text") {
        std::string text = JsonStr(b, "text");
        if (Blank(text)) continue;
        // Only the first text that is not blank can open a turn. A user row holding just tool
        // results has no text and opens none.
        if (role == "user" && first_text && !in_turn_) {
          in_turn_ = true;
          out.push_back(Make("turn_start", uuid, at));
        }
        first_text = false;
        // With a message id the uuid stays out of the key, so one message's text repeated in rows
        // u1 and u2 appears once. Without an id the uuid keeps apart two prompts that both say
        // "yes".
        std::string key = msg_id.empty() ? "tx:" + uuid + ":" + Digest8(text)
                                         : "tx:" + msg_id + ":" + role + ":" + Digest8(text);
        if (Seen(key)) continue;
        Item it = Make("message", uuid, at);
        it.role = role;
        it.text = ShortText(text, 4096);
        out.push_back(std::move(it));
      } else if (bt == "image") {
        const auto& src = JsonMember(b, "source");
        Item it = Make("image", uuid, at);
        it.role = role;
        it.media_type = JsonStr(src, "media_type");
        // The length of the data string as it stands in the row; the data itself is not kept.
        it.bytes = static_cast<int64_t>(JsonStr(src, "data").size());
        out.push_back(std::move(it));
      } else if (bt == "thinking") {
        std::string text = JsonStr(b, "thinking");
        if (Blank(text)) continue;
        if (Seen("th:" + msg_id + ":" + Digest8(text))) continue;
        Item it = Make("thinking", uuid, at);
        it.role = role;
        it.text = ShortText(text, 4096);
        out.push_back(std::move(it));
      } else if (bt == "tool_use") {
        std::string id = JsonStr(b, "id");
        // The "tu:" and "tr:" prefixes keep a call and its result, which share an id, from hiding
        // each other.
        if (id.empty() || Seen("tu:" + id)) continue;
        const auto& raw_input = JsonMember(b, "input");
        const nlohmann::json input = raw_input.is_object() ? raw_input : nlohmann::json::object();
        Item it = Make("tool_proposed", uuid, at);
        it.role = role;
        it.tool = JsonStr(b, "name");
        it.tool_use_id = id;
        it.summary = ShortText(RenderPreview(it.tool, input).text, 512);
        // Copied because the item is moved away on the next line.
        std::string tool = it.tool;
        out.push_back(std::move(it));
        if (tool == "TodoWrite") {
          if (auto todos = TodosOf(input); !todos.empty()) {
            Item task = Make("task", uuid, at);
            task.role = role;
            task.todos = std::move(todos);
            out.push_back(std::move(task));
          }
        }
      } else if (bt == "tool_result") {
        std::string id = JsonStr(b, "tool_use_id");
        if (id.empty() || Seen("tr:" + id)) continue;
        Item it = Make("tool_result", uuid, at);
        it.role = role;
        it.tool_use_id = id;
        it.is_error = Flag(b, "is_error");
        it.text = ShortText(ResultText(JsonMember(b, "content")), 2048);
        out.push_back(std::move(it));
      }
    }
  }
  // Runs after the blocks so that turn_end is the row's last item. If reading began in mid-turn
  // and no start was seen, the flag is false and no end is sent.
  if (role == "assistant" && JsonStr(msg, "stop_reason") == "end_turn" && in_turn_) {
    in_turn_ = false;
    out.push_back(Make("turn_end", uuid, at));
  }
  return out;
}

// ---- the reader

base::Result<PollResult> Tail::Poll(Mapper& mapper) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW covers only the last path
  // component, hence the check of the real location below. The later checks use this descriptor,
  // so they concern the very file that is read.
  base::UniqueFd fd(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    // A link put in the file's place.
    if (err == ELOOP) return base::Fail(kErrTranscriptOutside);
    return base::Fail(PathErr("open", path_, err));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Fail(PathErr("fstat", path_, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(kErrTranscriptOutside);
  // Where the opened file really is: a folder on the way may have been swapped for a link.
  char where[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t n = readlink(proc.c_str(), where, sizeof(where) - 1);
  if (n < 0) return base::Fail(PathErr("readlink", proc, errno));
  // readlink writes no terminator, so the length must come from its return value.
  std::string real(where, static_cast<size_t>(n));
  // Linux adds this suffix to the link of an unlinked file, which is reported here as not
  // existing.
  constexpr std::string_view kDeleted = " (deleted)";
  if (real.size() > kDeleted.size() &&
      real.compare(real.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return base::Fail(PathErr("open", path_, ENOENT));
  if (!InsideAny(roots_, real)) return base::Fail(kErrTranscriptOutside);

  bool was_first = first_;
  int64_t size = st.st_size;
  if (first_) {
    // A 10 MiB file with a 4 MiB seed starts at 6 MiB; one no larger than the seed is read from
    // its beginning.
    if (size > seed_) offset_ = size - seed_;
  } else if (size < offset_ || (inode_ != 0 && st.st_ino != inode_)) {
    // A shorter file or another inode means new content, to which the old offset and half line do
    // not belong. Rows read again are held back by the mapper's keys, as far as it still has them.
    offset_ = 0;
    pending_.clear();
  }
  inode_ = st.st_ino;
  PollResult out;
  out.first = was_first;
  if (size == offset_) {
    // An empty file also ends the first phase, so rows written later are read from offset 0
    // without skipping to the seed.
    first_ = false;
    return out;
  }
  int64_t start = offset_;
  // What lies beyond one chunk, or is appended after the fstat, waits for a later poll.
  size_t want = static_cast<size_t>(std::min(chunk_, size - offset_));
  // The half line from the last poll goes in front of the new bytes, which start at base_len.
  std::string data = std::move(pending_);
  pending_.clear();
  size_t base_len = data.size();
  data.resize(base_len + want);
  size_t got = 0;
  while (got < want) {
    ssize_t r = pread(fd.get(), data.data() + base_len + got, want - got, static_cast<off_t>(offset_ + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // The tail stays as it was: the next poll reads from the same offset.
      data.resize(base_len);
      pending_ = std::move(data);
      return base::Fail(PathErr("read", path_, err));
    }
    // The file shrank after the fstat; what was read so far is still used.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(base_len + got);
  // Also counts the bytes that end up in pending_, so they are not read twice.
  offset_ += static_cast<int64_t>(got);
  std::string_view view(data);
  // A start in mid-file usually cuts into a row, so everything up to the first newline is dropped.
  if (first_ && start != 0) {
    size_t nl = view.find('\n');
    view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
  }
  first_ = false;
  size_t pos = 0;
  for (;;) {
    size_t nl = view.find('\n', pos);
    // Only lines ended by a newline are mapped: "a\nb\nc" gives a and b, and c stays over.
    if (nl == std::string_view::npos) break;
    auto items = mapper.MapLine(view.substr(pos, nl - pos));
    for (auto& it : items) out.items.push_back(std::move(it));
    pos = nl + 1;
  }
  std::string_view rest = view.substr(pos);
  // The writer may still be finishing this row, so it waits for the next poll. The limit bounds
  // the memory held between polls.
  if (rest.size() <= Mapper::kMaxLine) pending_.assign(rest);
  return out;
}

}  // namespace quiv::workbench
