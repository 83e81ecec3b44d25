// The Companion's side of the room: the tap over the sessions, the relay tool calls (eight at a time,
// answered within 17 s, held for 20 s when the relay cannot take the answer), the status rows sent
// as wb.event frames with a redacted digest when a watched session finishes work, and the read asks.
// It knows the room and the phone link line only through the callbacks of its deps; the room builds
// it and binds its local methods (wbroom.cc, wbdesk.cc).
//
// Locks: mu_ guards held_, digest_at_ and asks_; qmu_ guards the event queue. Neither is held while
// the relay, the tap or the consent is called. Tool calls, the event drain and the flush are tasks on
// the room's executor; the 17 s limit is a timer on the node's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/consent/consent.h"
#include "internal/consent/droplet.h"
#include "internal/consent/repowatch.h"
#include "internal/consent/tap.h"
#include "internal/core/module.h"
#include "internal/logring/logger.h"
#include "internal/workbench/manager.h"

namespace quiv::families {

inline constexpr int kToolSlots = 8;
inline constexpr size_t kEventQueue = 512;
inline constexpr size_t kHeldAnswers = 32;
inline constexpr std::chrono::seconds kAnswerLimit{17};
inline constexpr std::chrono::seconds kHeldFor{20};
inline constexpr std::chrono::seconds kDigestEvery{300};
inline constexpr std::chrono::seconds kAskListed{600};

// What the Companion reads and writes of the consent; Present is false while there is none.
class CompanionConsent {
 public:
  virtual ~CompanionConsent() = default;
  virtual bool Present() = 0;
  virtual bool Enabled() = 0;
  virtual bool Paused() = 0;
  virtual std::pair<std::string, base::Time> WatchLevel(const std::string& sid) = 0;
  virtual bool SeatOpen(const std::string& sid) = 0;
  virtual std::pair<bool, bool> L0Away(const std::string& sid) = 0;
  virtual void RecordRead(const std::string& sid, const std::string& tool, int64_t bytes,
                          const std::string& outcome, const std::string& reason) = 0;
  virtual consent::Refusal Redeem(const std::string& token, const std::string& subject) = 0;
  // An audit row; the subject (a session or a folder grant id) is written as its hash.
  virtual void Rec(const std::string& event, const std::string& actor, const std::string& subject,
                   const std::string& outcome, const std::string& reason) = 0;
};

// What the Companion needs of the room, as callbacks so that it is tested without one.
struct CompanionDeps {
  workbench::TapSessions* sessions = nullptr;
  std::shared_ptr<workbench::TapMachine> machine;
  std::shared_ptr<CompanionConsent> consent;  // required
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  consent::TapGit git;
  // Hands a raw frame to the relay; false when it was not taken.
  std::function<bool(const std::string& type, const std::string& body)> send;
  std::function<bool()> relay_up;
  std::function<std::string()> atom;
  std::function<void(const std::string& name, const nlohmann::json& data)> event;
  // Whether a folder grant still exists; unset: every grant does.
  std::function<bool(const std::string& grant)> grant_known;
  std::function<void()> on_read_grants;
  // Asks the phones for a watch: (ask id, refusal word); unset: nothing is asked.
  std::function<std::pair<std::string, std::string>(const std::string& sid, const std::string& level,
                                                    std::chrono::seconds ttl)>
      request_read;
  // The draft desk; null: drafts are not offered.
  consent::DraftDesk* desk = nullptr;
  int per_session_daily = 0;
  int per_atom_daily = 0;
  std::chrono::nanoseconds answer_limit = kAnswerLimit;
};

class Companion : public std::enable_shared_from_this<Companion> {
 public:
  static base::Result<std::shared_ptr<Companion>> Build(CompanionDeps d);
  ~Companion();

  const std::shared_ptr<consent::Tap>& Tap() const { return tap_; }
  const std::shared_ptr<consent::RepoWatch>& Repo() const { return repo_; }
  // The session's effective level for the Companion: its own watch, or for an agent session of a
  // code folder its folder's watch when that is higher.
  std::pair<std::string, base::Time> Level(const std::string& sid);

  // A manager event for the tap, queued without waiting (dropped while 512 wait).
  void OnEvent(const workbench::Event& e);
  bool Want();
  void OnL0(const consent::L0Event& ev);
  std::string DigestFor(const consent::L0Event& ev);
  bool SendL0(const consent::L0Event& ev, const std::string& digest);
  void PushL0();
  bool SendDroplet(const std::string& type, const std::string& body);
  bool SendLine(const std::string& type, const std::string& body);
  void OnToolCall(std::string_view raw);
  void HoldAnswer(std::string body);
  void FlushAnswers();
  void DropAnswers();
  std::pair<std::string, std::string> OnAsk(const std::string& sid, const std::string& level,
                                            std::chrono::seconds ttl);
  // The repository asks younger than 10 minutes: (grant id, level).
  std::vector<std::pair<std::string, std::string>> Asks();
  void ForgetAsk(const std::string& grant_id);
  size_t Held();
  // The draft desk, set once while the room is built (before any call arrives).
  void SetDesk(consent::DraftDesk* desk) { d_.desk = desk; }
  void SetRequestRead(decltype(CompanionDeps::request_read) fn) { d_.request_read = std::move(fn); }
  int Busy() const { return busy_.load(); }
  void Stop();

 private:
  explicit Companion(CompanionDeps d) : d_(std::move(d)) {}
  void Drain();
  void Answer(const std::string& call_id, const std::string& args_sha, const std::string& tool,
              const consent::DropletOut& out);
  consent::DropletOut Run(const std::string& tool, const std::string& args, const std::string& origin);
  void Logf(const std::string& msg, const std::vector<std::string>& kv);
  CompanionConsent* Cons() { return d_.consent && d_.consent->Present() ? d_.consent.get() : nullptr; }

  struct HeldAnswer {
    std::string body;
    clock::Time at;
    std::string atom;
  };
  struct RepoAsk {
    std::string level;
    clock::Time at;
  };

  CompanionDeps d_;
  std::shared_ptr<consent::Tap> tap_;
  std::shared_ptr<consent::RepoWatch> repo_;
  std::atomic<int> busy_{0};
  std::atomic<bool> stopped_{false};

  std::mutex qmu_;
  std::deque<workbench::Event> events_;
  bool draining_ = false;

  std::mutex mu_;
  std::vector<HeldAnswer> held_;
  std::map<std::string, clock::Time> digest_at_;
  std::map<std::string, RepoAsk> asks_;
};

}  // namespace quiv::families
