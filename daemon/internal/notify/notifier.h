// The notifier: which notices the menu-bar app should post, and when. It raises a notice when a draft
// of a turn this node started is ready, when the Companion finished such a turn, when a friend sent a
// direct message, when a hands card waits while the panel is hidden, and when a reply typed into a
// banner did not send. It applies the user's prefs, the panel and the conversation on screen, groups
// drafts behind a debounce, keeps raised notices until a face client is attached, and sends each as
// one `notify` event of copy keys and placeholder values; it never writes notification text.
//
// Threading. One lock guards every record; the pref, panel, viewing and live-draft reads run under
// it, so its lock comes before the settings', the presence controller's, the window set's and the
// drafts hub's, and none of those may call back in. Emit, Changed and Discard run without the lock.
// The debounce runs on the injected clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "pkg/nodeapi/types.h"

namespace quiv::notify {

using Duration = clock::Duration;

struct Config {
  std::shared_ptr<clock::Clock> clock;  // default: the real clock
  std::shared_ptr<logring::Logger> log;
  std::function<nodeapi::NotifyPrefs()> prefs;
  std::function<bool()> hidden;  // the panel is not shown to an attached shell
  std::function<bool()> faces;   // a face client is attached
  std::function<void(const nodeapi::EventDataNotify&)> emit;
  std::function<bool(const std::string& thread_id)> viewing;
  std::function<bool(const std::string& draft_id)> live;
  std::function<base::Status(const std::string& draft_id)> discard;
  std::function<void()> changed;
  Duration debounce{0};  // under 1 ns: 1.5 s
};

// The first line that is not blank (untrimmed), or empty.
std::string FirstLine(std::string_view text);
// White space runs as one space, trimmed; over n code points: the first n-1, trailing space trimmed, "…".
std::string OneLine(std::string_view text, std::size_t n);
// The prefix and the id when at most 128 bytes; else the prefix and 32 hex digits of the id's SHA-256.
std::string NotifyID(std::string_view prefix, std::string_view id);

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> New(Config cfg);
  explicit Notifier(Config cfg);
  ~Notifier();

  int Pending();
  void HandsCard(const std::string& card_id);
  void HandsCardGone(const std::string& card_id);
  void NodeTurn(const std::string& turn_id);
  void Complete(const std::string& turn_id, const std::string& text, bool aborted);
  void TurnFailed(const std::string& turn_id);
  void DM(const std::string& thread_id, const std::string& name, const std::string& preview);
  void ReplyFailed(const std::string& thread_id, const std::string& name, const std::string& reason);
  void Draft(bool mine, const std::string& draft_id, const std::string& recipient);
  void FaceAttached();
  void PanelShown();
  void Clear();
  base::Status Action(const std::string& notify_id, const std::string& action);

 private:
  struct Rec {
    std::string id, kind, turn_id;
    std::vector<std::string> drafts;
    std::map<std::string, std::string> names, args;
    clock::Time raised_at{};
    bool raised = false, delivered = false, discard_ok = false;
    std::string target;
    std::shared_ptr<clock::Timer> timer;
  };
  using RecP = std::shared_ptr<Rec>;
  using Lock = std::unique_lock<std::mutex>;

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "notify", msg, kv...);
  }
  bool AllowedLocked(const std::string& kind, const std::string& thread);
  void PutLocked(const RecP& r);
  bool DropLocked(const std::string& id);  // true when a pending record was dropped
  bool PendingLocked(const Rec& r) const { return r.raised && !r.delivered; }
  std::optional<nodeapi::EventDataNotify> BuildLocked(Rec& r, bool& drop);
  void Deliver(const std::vector<RecP>& recs);
  void Fire(const RecP& r);
  void Changed();
  bool Stale(const Rec& r);

  Config cfg_;
  std::mutex mu_;
  std::map<std::string, RecP> recs_;
  std::deque<std::string> order_;
  std::set<std::string> node_turns_;
  std::deque<std::string> turn_order_;
  RecP cur_;
};

}  // namespace quiv::notify
