// The hands helper's core: the tool protocol server (JSON-RPC 2.0 lines with the tool methods of the
// Model Context Protocol), the tool table and the values that cross between the protocol and the
// tools, the argument checks, the small pure rules the tools lean on, and the parent judgement. None
// of it touches the desktop: the tools reach the system only through HandsOS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "internal/clock/executor.h"

namespace quiv::handscore {

using Json = nlohmann::json;

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kHelperName = "quivlets-hands";  // the program's file name
inline constexpr const char* kHelperVersion = "0.1.0";
inline constexpr const char* kDaemonName = "quivlets-rader";

// A tool failure: a snake_case code and a short lower-case sentence. It reaches the caller as a tool
// result with isError true, never as a protocol error.
struct ToolError {
  std::string code;
  std::string message;
  bool operator==(const ToolError&) const = default;
};

struct Image {
  std::string data;  // the encoded bytes
  std::string mime;
};

struct ToolOutput {
  Json json = Json::object();
  std::optional<Image> image;
};

using ToolResult = tl::expected<ToolOutput, ToolError>;

inline tl::unexpected<ToolError> Refuse(std::string code, std::string message) {
  return tl::unexpected<ToolError>(ToolError{std::move(code), std::move(message)});
}

enum class LookPrefer { kAuto, kText, kPicture };
std::optional<LookPrefer> ParseLookPrefer(std::string_view text);

struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  Json schema;
};

// The eight tools, in the order tools/list gives them.
const std::vector<ToolSpec>& ToolTable();

// A trash path that passed screening, in both of the forms that were screened.
struct ScreenedPath {
  std::string path;  // standardised as given: what the answer names
  // The folder that holds it with every link resolved (the part that does not exist yet kept as
  // written) and its own name kept, so that a link is moved, never what it leads to. This is what
  // the move acts on.
  std::string real;
  bool operator==(const ScreenedPath&) const = default;
};

// What the tools do to the system. Every operation is called on a pool thread of the server, several
// at once; an implementation serialises what must be serialised itself.
class HandsOS {
 public:
  virtual ~HandsOS() = default;
  virtual ToolResult Look(LookPrefer prefer, int max_edge, int max_text_bytes) = 0;
  virtual ToolResult Ocr(const std::optional<std::string>& capture_id, int max_text_bytes) = 0;
  virtual ToolResult ClipboardRead(int max_bytes) = 0;
  virtual ToolResult Paste(const std::string& text, int restore_after_ms) = 0;
  virtual ToolResult Trash(const std::vector<ScreenedPath>& paths) = 0;
  virtual ToolResult ShortcutsList() = 0;
  virtual ToolResult ShortcutsRun(const std::string& name, const std::optional<std::string>& input,
                                  int timeout_sec) = 0;
  virtual ToolResult Permissions(const std::optional<std::string>& request) = 0;
  // The main thread's loop (the display's event loop when there is one). Never returns.
  virtual void RunLoop() = 0;
};

// ---- Limits and argument checks ----

namespace Limits {
inline constexpr int kMinEdge = 256;
inline constexpr int kMaxEdge = 2048;
inline constexpr int kDefaultMaxEdge = 1568;
inline constexpr int kMaxTextBytes = 262144;
inline constexpr int kMaxPasteBytes = 65536;
inline constexpr int kMaxTrashPaths = 100;
inline constexpr int kMaxPathBytes = 1024;
inline constexpr int kMaxShortcutName = 200;
inline constexpr int kMaxShortcutInputBytes = 65536;
inline constexpr int kMinRestoreMs = 500;
inline constexpr int kMaxRestoreMs = 5000;
inline constexpr int kDefaultRestoreMs = 1500;
inline constexpr int kDefaultShortcutTimeoutSec = 60;
inline constexpr int kMaxShortcutTimeoutSec = 300;
}  // namespace Limits

template <class T>
using Checked = tl::expected<T, ToolError>;

struct LookArgs {
  LookPrefer prefer = LookPrefer::kAuto;
  int max_edge = Limits::kDefaultMaxEdge;
};
struct PasteArgs {
  std::string text;
  int restore_after_ms = Limits::kDefaultRestoreMs;
};
struct ShortcutsRunArgs {
  std::string name;
  std::optional<std::string> input;
  int timeout_sec = Limits::kDefaultShortcutTimeoutSec;
};

struct Validate {
  static Checked<LookArgs> Look(const Json& args);
  static Checked<std::optional<std::string>> Ocr(const Json& args);
  static Checked<int> ClipboardRead(const Json& args);
  static Checked<PasteArgs> Paste(const Json& args);
  // Each path screened as written and where it really is; the same item given twice (also once
  // through a link) is taken once.
  static Checked<std::vector<ScreenedPath>> Trash(const Json& args, const std::string& home);
  static Checked<bool> None(const Json& args);
  static Checked<ShortcutsRunArgs> ShortcutsRun(const Json& args);
  static Checked<std::optional<std::string>> Permissions(const Json& args);

  static Checked<bool> AllowedKeys(const Json& args, std::initializer_list<std::string_view> names);
  static Checked<int64_t> Int(const Json& args, const std::string& key, int64_t min, int64_t max,
                              int64_t def);
  // The path as written: the standardised path, or the fault.
  static Checked<std::string> ScreenPath(const std::string& path, const std::string& home);
  // ScreenPath, then the same places screened again on the path with its folder resolved (against
  // the home folder resolved), so that a link in an open place never carries a move into a guarded
  // one. The real form's fault is the one the place it leads to gets.
  static Checked<ScreenedPath> ScreenTrashPath(const std::string& path, const std::string& home);

  // The system places a hand never moves to the Trash, and the places below them that stay open.
  static const std::vector<std::string>& ProtectedPrefixes();
  static const std::vector<std::string>& ExemptPrefixes();
  static const std::vector<std::string>& GuardedTexts();
};

// Lexical standardisation: empty and "." components collapsed, a trailing "/" dropped.
std::string StandardizePath(std::string_view path);
// A standardised absolute path without ".." resolved through every link of its longest part that
// exists; the rest is kept as written.
std::string ResolveExisting(const std::string& path);
// A standardised absolute path other than "/" with its folder resolved (ResolveExisting) and its
// last component kept.
std::string RealFolderPath(const std::string& path);

// ---- Text ----

// User-perceived characters (extended grapheme clusters); invalid UTF-8 counts byte by byte.
size_t GraphemeCount(std::string_view text);
// The first n characters.
std::string CutChars(std::string_view text, size_t n);
// The longest prefix of whole characters that fits `limit` bytes.
std::string TruncateUTF8(std::string_view text, int64_t limit);

// ---- Rules ----

struct ClipItem {
  std::vector<std::string> types;
  std::optional<std::string> text;
};

struct ClipPick {
  enum Kind { kText, kEmpty, kConcealed } kind = kEmpty;
  std::string text;
  bool truncated = false;
  bool operator==(const ClipPick&) const = default;
};

const std::vector<std::string>& ConcealedTypes();
const std::vector<std::string>& TransientTypes();
ClipPick PickClipboardText(const std::vector<ClipItem>& items, int64_t max_bytes);

struct PasteDecision {
  bool fire = false;
  std::string reason;  // when not fire
  bool operator==(const PasteDecision&) const = default;
};
PasteDecision DecidePaste(bool accessibility, bool secure_input);

std::vector<std::string> ScriptsNeedingPicture(std::string_view in,
                                               const std::vector<std::string>& supported);
bool ShortcutExists(std::string_view name, const std::vector<std::string>& in);

struct TrashRow {
  std::string path;
  std::optional<std::string> trashed_to;
  std::optional<std::string> error;
};
Json TrashRows(const std::vector<TrashRow>& rows);

// ---- Parent verification ----

// On Linux: `path` is the resolved executable, `team_id` is "root-installed" when root's say-so
// covers that file (it and every folder above it owned by root, writable by no one else), and
// `identifier` is the file name. What this proves is root's word about a path, not a signature.
struct SignedIdentity {
  std::string identifier;
  std::string team_id;
  std::string path;
  bool operator==(const SignedIdentity&) const = default;
};

inline constexpr const char* kRootInstalled = "root-installed";

struct PeerVerdict {
  bool ours = false;
  std::string why;  // the reason word when refused
  static PeerVerdict Ours() { return {true, ""}; }
  static PeerVerdict Refused(std::string why) { return {false, std::move(why)}; }
  bool operator==(const PeerVerdict&) const = default;
};

class PeerInspector {
 public:
  virtual ~PeerInspector() = default;
  virtual std::optional<SignedIdentity> Identity(pid_t pid) = 0;
  virtual std::optional<SignedIdentity> SelfIdentity() = 0;
  virtual bool SatisfiesTeam(pid_t pid, const std::string& team) = 0;
};

// The install folder: the folder that holds the executable; none for an empty path.
std::optional<std::string> OuterApp(std::string_view path);
PeerVerdict JudgeParent(const std::optional<SignedIdentity>& me, const std::optional<SignedIdentity>& parent,
                        std::string_view daemon_name);

// Reads identities from /proc. SatisfiesTeam is the live step: it pins the parent with a pidfd and
// requires that it is still our parent, runs the same file as judged, started at the same moment, is
// not traced and carries no foreign code.
class ProcInspector : public PeerInspector {
 public:
  std::optional<SignedIdentity> Identity(pid_t pid) override;
  std::optional<SignedIdentity> SelfIdentity() override;
  bool SatisfiesTeam(pid_t pid, const std::string& team) override;

 private:
  struct Seen {
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long start = 0;
  };
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The whole check as the entry makes it: the judgement, then the live step ("chain" when it fails).
PeerVerdict CheckParent(PeerInspector& inspector, pid_t parent);

// ---- Server ----

class Server {
 public:
  using Emit = std::function<void(const std::string&)>;
  static constexpr size_t kMaxLineBytes = 1'100'000;
  static constexpr size_t kMaxWorkers = 8;

  Server(std::shared_ptr<HandsOS> os, Emit emit, std::string home);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One input line; a tools/call returns once its task is queued.
  void Handle(std::string_view line);
  // Waits until every tool call in flight has written its reply, at most `seconds`. True when none
  // is left.
  bool Drain(double seconds);

  // Runs one tool: its check, then its operation; never fails.
  Json Call(const std::string& name, const Json& args);
  static Json Content(const Json& object, const std::optional<Image>& image, bool is_error);
  // Sorted keys, "/" unescaped, compact, UTF-8; nullopt when it cannot be written.
  static std::optional<std::string> Write(const Json& value);

 private:
  void Reply(const Json& id, Json result);
  void Fail(const Json& id, int code, const char* message);
  void Send(const Json& message);

  std::shared_ptr<HandsOS> os_;
  Emit emit_;
  std::string home_;
  std::mutex write_mu_;
  bool initialized_ = false;  // only the line task touches it

  std::mutex mu_;
  std::condition_variable idle_cv_;  // inflight reached 0
  size_t inflight_ = 0;
  // Last: destroyed first, it lets the calls queued and running finish while everything they
  // touch still exists.
  clock::PoolExecutor pool_{clock::PoolOptions{kMaxWorkers, std::chrono::minutes(1)}};
};

}  // namespace quiv::handscore
