// The draft store: every action the Companion proposes on a session becomes a draft that the paired
// phone shows as a card; only the phone's signed release carries it out. Offer checks and stores a
// draft (at most 32 wait, each for 10 minutes) and shows its card; ReshowDraft shows it again; the
// drops and purges tell the phones with "wb.draft.gone".
//
// Locks: mu_ guards drafts_ and order_. No frame is sent, no audit row written and no callback
// called while it is held.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "internal/consent/consent.h"
#include "internal/consent/droplet.h"
#include "internal/workbench/config.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"

namespace quiv::consent {

class ReleaseQueue;

struct Draft {
  std::string id;
  std::string sid;
  std::string kind;  // "start", "text", "stop", "interrupt", "proposal"
  std::string text;
  std::string origin;
  std::string grant_id;
  std::string name;
  std::string src_sha;
  std::string one_use_seat;
  base::Time created{};
  std::string repo;
};

inline constexpr size_t kMaxDrafts = 32;
inline constexpr std::chrono::seconds kDraftLife{600};
inline constexpr size_t kMaxDraftText = 4000;

// Tab, CR and LF become spaces; other C0 and C1 controls and DEL are dropped; invalid bytes become
// U+FFFD; trimmed.
std::string CleanDraftText(std::string_view text);
// SHA-256 over the domain label and the five fields, each followed by a zero byte; lower-case hex.
std::string DraftHash(const std::string& kind, const std::string& sid, const std::string& grant,
                      const std::string& name, const std::string& text);
// UTC, whole seconds, "Z".
std::string WbTime(base::Time t);
// The last element of the cleaned path: the repository name a card shows for a session's folder.
std::string LastElement(const std::string& path);

struct DraftsConfig {
  std::shared_ptr<clock::Clock> clock;
  std::function<std::string()> new_id;
  std::function<bool()> enabled;
  std::function<bool()> paused;
  workbench::ConsentSessions* sessions = nullptr;
  workbench::ConsentPrompts* prompts = nullptr;
  std::function<std::optional<Seat>(const std::string& sid)> seat_for;
  std::function<bool(const std::string& sid)> auto_seat;
  std::function<std::vector<std::string>(const std::string& sid, const std::string& text)> labels;
  std::shared_ptr<workbench::Grants> grants;
  std::function<std::vector<workbench::Grant>()> repo_grants;
  // Sends a frame to the ready drive phones (all, or only the one of `device` when it is not empty);
  // gives how many took it.
  std::function<int(const nlohmann::json& frame, const std::string& device)> send;
  std::function<int()> paired;
  // (event, actor, sid, bytes, outcome, reason)
  std::function<void(const std::string& event, const std::string& actor, const std::string& sid,
                     int64_t bytes, const std::string& outcome, const std::string& reason)>
      audit;
};

class Drafts final : public DraftDesk {
 public:
  explicit Drafts(DraftsConfig cfg);
  // The release queue whose waiting releases are re-shown and pushed with the drafts; set once
  // while the room is built.
  void SetQueue(std::shared_ptr<ReleaseQueue> q) { queue_ = std::move(q); }

  tl::expected<std::pair<std::string, std::vector<std::string>>, ConsentError> OfferDraft(Draft d);
  Refusal ReshowDraft(const std::string& sid, const std::string& draft_id, const std::string& text_sha);
  std::optional<workbench::Grant> StartGrant(const std::string& repo);
  // The waiting cards for a phone that attached (device: its id).
  void PushTo(const std::string& device);
  int Drop(const std::string& reason);
  void DropWhere(const std::string& sid, const std::string& reason, bool keep_one_use);
  // The waiting draft, removed; nothing when it is not waiting.
  std::optional<Draft> Take(const std::string& id);
  std::optional<Draft> Peek(const std::string& id);
  // Removes the expired drafts and tells the phones.
  void Purge();
  size_t Waiting();
  nlohmann::json Frame(const Draft& d, const std::string& seat_id, const std::vector<std::string>& labels,
                       const workbench::Record& rec, bool queued = false);
  void SendGone(const std::vector<std::string>& ids, const std::string& reason,
                const std::string& device = "");

  // DraftDesk
  tl::expected<Offered, ConsentError> Offer(const DraftOffer& d) override;
  Refusal Reshow(const std::string& sid, const std::string& draft_id,
                 const std::string& text_sha256) override;
  std::optional<std::pair<std::string, std::string>> StartGrantFor(const std::string& repo) override;

 private:
  std::vector<std::string> PurgeLocked(base::Time now);
  ConsentError Refuse(const Draft& d, const std::string& reason, const std::string& msg);
  std::optional<Seat> CardSeat(const Draft& d);
  std::vector<std::string> LabelsOf(const Draft& d);
  std::string NewID();

  DraftsConfig cfg_;
  std::shared_ptr<ReleaseQueue> queue_;
  std::mutex mu_;
  std::map<std::string, Draft> drafts_;
  std::deque<std::string> order_;
};

}  // namespace quiv::consent
