// One running Chrome tab serving one browser task: the guards that keep it inside the task's hosts,
// the record of what they blocked, the step contexts, the verb dispatcher and the two ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/executor.h"
#include "internal/hands/audit.h"
#include "internal/hands/browserhand/profile.h"
#include "internal/hands/browserhand/wall.h"
#include "internal/hands/engine.h"

namespace quiv::cdp {
class Client;
}

namespace quiv::browserhand {

struct Blocked {
  std::string reason;
  std::string host;
  base::Time when;
};

struct PageInfo {
  std::string url;
  std::string title;
};
nlohmann::json ToJson(const PageInfo& p);

// The read verb's answer: the page as lines of text.
struct Snapshot {
  std::string url;
  std::string title;
  std::string text;
  bool truncated = false;
};
nlohmann::json ToJson(const Snapshot& s);

// The object group every page object the hand resolves for an element goes into.
inline constexpr const char* kGroup = "quivlets-browser";
inline constexpr int kMaxFrames = 8;
inline constexpr int kMaxLines = 3000;
inline constexpr size_t kMaxText = 65536;
inline constexpr int kMaxFieldReads = 80;
inline constexpr size_t kMaxTyped = 4000;

// An accessibility value's text: a string decoded, anything else its raw JSON without quotes.
std::string AxString(const nlohmann::json& value);
// A node's named property: (value, present).
std::pair<bool, bool> AxBool(const nlohmann::json& node, std::string_view name);
std::pair<int64_t, bool> AxInt(const nlohmann::json& node, std::string_view name);
// The approval text of a consequential click.
std::string Claim(const Facts& f);
// The facts function's JSON answer as Facts (without the name).
base::Result<Facts> FactsFromJson(std::string_view text);
// The last path element of a suggested download name, made safe for the download folder.
std::string SafeFileName(std::string_view suggested);
// The escaped path of an address, at most 120 characters and an ellipsis; empty when it does not parse.
std::string OpenPath(std::string_view address);
// Step kinds that need the user's own word for the step, with their rank (0: none).
int Rank(std::string_view kind);

// The arguments of a page verb.
struct ToolArgs {
  std::string url, ref, text, intent, direction;
  bool replace = false;
};

// Page text as the Companion may see it: white space runs made one space, controls and format
// characters dropped, quotes and backslashes escaped, at most 200 characters and an ellipsis.
std::string Clean(std::string_view text);
// An address as the Companion may see it: at most 300 bytes (cut at a character) and an ellipsis,
// controls and white space removed.
std::string CleanURL(std::string_view url);
// The host a block is noted under: the http(s) host, else a short scheme such as "data:".
std::string HostForNote(std::string_view url);

class Session;
using Option = std::function<void(Session&)>;
using AuditFn = std::function<base::Status(const hands::Row&)>;
// The session's refusal and block rows go to `audit`.
Option WithAudit(AuditFn audit);

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();

  void Bind(std::shared_ptr<hands::Task> task);
  std::shared_ptr<hands::Task> BoundTask() const;
  hands::Result Do(const base::Context& ctx, const std::string& call_id, const std::string& verb,
                   const std::string& args);
  void TakeOver();
  void HandBack();
  bool TakenOver() const;
  // Hard end: signal 9 to Chrome's group, the DevTools contexts cancelled. Runs once.
  void Kill();
  // Orderly end: asks Chrome to close, then Kill; never fails.
  void Close();
  bool Closed() const;
  int Pid() const { return pid_; }

  std::string StepID(const std::string& call_id);
  // A context under the tab's with a limit (30 s when zero) that also ends with the caller's.
  std::pair<base::Context, std::function<void()>> StepCtx(const base::Context& caller,
                                                          std::chrono::milliseconds limit);
  void Settle(const base::Context& ctx);
  std::string Location(const base::Context& ctx);
  std::string PageHost(const base::Context& ctx);
  PageInfo Info(const base::Context& ctx);
  // Evaluates an expression in the page; its value.
  base::Result<nlohmann::json> Eval(const base::Context& ctx, const std::string& expr);

  // The page as text; installs its element references.
  base::Result<browserhand::Snapshot> Snapshot(const base::Context& ctx);
  // The page object of an element, put into `group`, and its facts.
  base::Result<std::pair<std::string, Facts>> FactsIn(const base::Context& ctx, int64_t backend,
                                                      const std::string& name, const std::string& group);
  std::string AxNameOf(const base::Context& ctx, int64_t backend);
  std::pair<int64_t, bool> RefNode(std::string_view ref) const;
  void ForgetRefs();
  uint64_t RefGen() const;
  void ReleaseGroup(const std::string& group);
  void Release() { ReleaseGroup(kGroup); }
  // Fields the user typed into from the phone: secret for the rest of the session.
  void MarkAtomTouched(int64_t backend);
  bool AtomTouched(int64_t backend) const;
  base::Status ClickNode(const base::Context& ctx, const std::string& object);
  base::Status FocusAndInsert(const base::Context& ctx, const std::string& object, const std::string& text,
                              bool replace);
  void ScanSecrets(const base::Context& ctx);
  std::string ResolveTarget(const base::Context& ctx, const std::string& url);

  std::map<std::string, int64_t> Counts() const;
  std::vector<Blocked> BlockedList() const;
  const LaunchConfig& Config() const { return lc_; }
  cdp::Client* Client() const { return client_.get(); }
  const std::string& TabSession() const { return tab_session_; }

 private:
  friend base::Result<std::shared_ptr<Session>> Launch(const base::Context& ctx, std::vector<Option> options,
                                                       const LaunchConfig& lc);
  friend Option WithAudit(AuditFn audit);
  Session() = default;

  hands::Result Refuse(const std::string& call_id, const std::string& reason);
  struct BuildState;
  void RenderTree(const base::Context& ctx, BuildState& st, const nlohmann::json& nodes);
  std::string NodeLine(const base::Context& ctx, BuildState& st, const nlohmann::json& node,
                       const std::string& role, const std::string& name);
  hands::Result Open(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                     const ToolArgs& a);
  hands::Result Read(const base::Context& ctx, hands::Task& task, const std::string& call_id);
  hands::Result Click(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                      const ToolArgs& a);
  hands::Result Typ(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                    const ToolArgs& a);
  hands::Result Scroll(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                       const ToolArgs& a);
  hands::Result Screenshot(const base::Context& ctx, hands::Task& task, const std::string& call_id);
  base::Status ClickDownload(const base::Context& ctx, const std::string& object, hands::Output& out);
  // The checks of click and type before their step: the page host, the reference and the element's
  // facts (its page object released again); `refusal` is set when one fails.
  struct Element {
    std::string host, refusal;
    int64_t backend = 0;
    Facts facts;
  };
  Element ReadElement(const base::Context& ctx, const std::string& ref);
  void Judge(const nlohmann::json& params);
  // A request to a host the browser resolves itself, let through once the name checks out.
  void JudgeHost(const std::string& request_id, const std::string& host, const std::string& url);
  // The name's verdict (true: it may be reached), looked up once per session.
  bool HostReachable(const std::string& host);
  void GuardFrame(const nlohmann::json& frame);
  void GuardTarget(const nlohmann::json& info);
  void NoteBlocked(const std::string& reason, const std::string& host);
  base::Result<nlohmann::json> Tab(const base::Context& ctx, const std::string& method,
                                   nlohmann::json params = nlohmann::json::object());

  LaunchConfig lc_;
  Wall wall_;
  AuditFn audit_;
  std::shared_ptr<clock::Executor> ex_;
  std::shared_ptr<cdp::Client> client_;
  base::Context alloc_ctx_, tab_;
  std::string tab_session_, tab_target_;
  int pid_ = 0;
  std::shared_ptr<clock::Executor> frames_, targets_, names_;

  std::mutex op_mu_;
  mutable std::mutex mu_;
  std::vector<Blocked> blocked_;
  std::map<std::string, int64_t> counts_;
  std::map<std::string, bool> reachable_;  // the guard's verdicts by host
  bool taken_over_ = false;
  std::shared_ptr<hands::Task> task_;
  std::map<std::string, int64_t> refs_;
  uint64_t ref_gen_ = 0;
  std::set<int64_t> atom_fields_;
  bool closed_ = false;
  std::atomic<uint64_t> seq_{0};
  std::once_flag kill_once_;
  std::atomic<bool> dead_{false};
};

base::Result<std::shared_ptr<Session>> Launch(const base::Context& ctx, std::vector<Option> options,
                                              const LaunchConfig& lc);

}  // namespace quiv::browserhand
