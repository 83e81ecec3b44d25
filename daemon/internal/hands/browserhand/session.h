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
  void Judge(const nlohmann::json& params);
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
  std::shared_ptr<clock::Executor> frames_, targets_;

  std::mutex op_mu_;
  mutable std::mutex mu_;
  std::vector<Blocked> blocked_;
  std::map<std::string, int64_t> counts_;
  bool taken_over_ = false;
  std::shared_ptr<hands::Task> task_;
  bool closed_ = false;
  std::atomic<uint64_t> seq_{0};
  std::once_flag kill_once_;
  std::atomic<bool> dead_{false};
};

base::Result<std::shared_ptr<Session>> Launch(const base::Context& ctx, std::vector<Option> options,
                                              const LaunchConfig& lc);

}  // namespace quiv::browserhand
