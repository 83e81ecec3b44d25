// The hands engine: the one road by which the Companion's laptop tool calls act on this machine. It
// checks the call, lets the tool's hand declare what it would touch, holds that against the grants
// and protected places, shows an approval card and waits for the user's proved gesture where one is
// needed, declares again and compares, runs the hand, and writes audit lines before and after.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/hands/audit.h"
#include "internal/hands/card.h"
#include "internal/hands/grants.h"
#include "internal/hands/hardline.h"
#include "internal/hands/records.h"
#include "internal/hands/tables.h"

namespace quiv::hands {

class Link {
 public:
  virtual ~Link() = default;
  // True when the Companion link is up and encrypted.
  virtual bool Secure() = 0;
};

class Surface {
 public:
  virtual ~Surface() = default;
  // The card ended: "approved", "declined", "cancelled" or "expired".
  virtual void Drop(const std::string& card_id, const std::string& outcome) = 0;
  virtual void Show(const Card& card) = 0;
};

struct Pick {
  std::string path;
  const std::string& Path() const { return path; }
};

class OS {
 public:
  virtual ~OS() = default;
  virtual std::string Permission(const std::string& permission) = 0;
  virtual base::Result<Pick> PickFolder(const base::Context& ctx) = 0;
};

class PhoneBrowser {
 public:
  virtual ~PhoneBrowser() = default;
  // Whether a browser task may now be driven for a turn begun on the paired phone, and why not.
  virtual std::pair<bool, std::string> Ready() = 0;
};

class OnBusy {
 public:
  virtual ~OnBusy() = default;
  // The number of calls in flight went from 0 to 1 or from 1 to 0.
  virtual void Changed() = 0;
};

struct Job {
  Call call;
  Prepared prep;
  std::vector<Resolved> resolved;
  std::string approval;
  bool tainted = false;
};

struct Output {
  nlohmann::json data;
  bool tainting = false;
  int64_t bytes = 0;
  int64_t objects = 0;
};

class Hand {
 public:
  virtual ~Hand() = default;
  // Declares, without acting, what the call would touch.
  virtual base::Result<Prepared> Prepare(const base::Context& ctx, const Call& call, const Env& env) = 0;
  // Acts. `out` is read whatever the outcome (its amounts go into the audit line, its data with a
  // failure's answer).
  virtual base::Status Run(const base::Context& ctx, const Job& job, Output& out) = 0;
};

class Engine;

// One approved browser plan: the goal, the sites it covers and the turn it belongs to. Every later
// browser step is held against it; paying, ordering, sending, submitting, downloading and deleting
// each ask again. It ends once (End, or a halt of the engine) and never revives.
class Task {
 public:
  Task() = default;
  virtual ~Task() = default;

  const std::string& ID() const { return id_; }
  const std::string& Turn() const { return turn_; }
  const std::string& Origin() const { return origin_; }
  const std::string& OriginDev() const { return origin_dev_; }
  const std::string& Goal() const { return goal_; }
  const std::vector<std::string>& Hosts() const { return hosts_; }
  bool PhoneAsked() const { return phone_asked_; }

  bool Alive() const { return !Ended(); }
  bool Ended() const {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }
  // Marks the task ended without touching the engine (the halt has taken it out of the map).
  void MarkEnded() {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
  }
  // Ends the task and takes it out of the engine's map; safe to call more than once.
  void End();

  bool Accepts(const Call& call) const;
  bool AcceptsEnd(const Call& call) const;
  bool Allows(const std::string& host) const;

  using StepRun = std::function<base::Status(const base::Context& ctx, Output& out)>;
  Result Step(const base::Context& ctx, const std::string& call_id, const std::string& kind,
              const std::string& host, const std::string& detail, const StepRun& run);

 private:
  friend class Engine;
  Result StepInner(const base::Context& ctx, const std::string& call_id, const std::string& kind,
                   const std::string& host, const std::string& detail, const StepRun& run, std::string& word);

  Engine* e_ = nullptr;
  std::string id_, turn_, origin_, origin_dev_, goal_;
  std::vector<std::string> hosts_;
  bool phone_asked_ = false;
  mutable std::mutex mu_;
  bool ended_ = false;
};

// The host rule of a plan's sites: trimmed and lower-cased, a public name of two labels or more whose
// last label is letters only, not a private top-level word and not a shared hosting suffix.
std::pair<std::string, bool> NormHost(std::string_view host);
bool IsSharedSuffix(std::string_view host);
// The host is `site` or a name below it.
bool HostCovers(std::string_view host, std::string_view site);

struct Config {
  std::string dir;
  std::string home;
  std::string device_id;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<Link> link;
  std::shared_ptr<OS> os;
  std::shared_ptr<Surface> surface;
  std::shared_ptr<PhoneBrowser> phone_browser;
  bool phone_acting = false;
  std::vector<std::string> protected_places;
  clock::Duration card_ttl{0};
  int64_t audit_max_bytes = 0;
  std::shared_ptr<OnBusy> on_busy;
};

inline constexpr const char* kAuditFile = "hands-audit.jsonl";
inline constexpr size_t kReplayWindow = 4096;
inline constexpr size_t kTurnWindow = 512;
inline constexpr size_t kMaxWitnesses = 64;

// A span as an audit row's whole milliseconds.
inline int64_t AuditMillis(clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> New(Config cfg);
  ~Engine();

  base::Status Register(const std::string& tool, std::shared_ptr<Hand> hand);
  int Registered() const;
  GrantStore* Grants() const { return grants_.get(); }
  Audit* AuditLog() const { return audit_.get(); }
  std::shared_ptr<const Hardline> HardlinePlaces() const { return hl_; }

  Result Handle(const base::Context& ctx, const Call& call);
  std::string Admit(const Call& call);
  std::vector<Card> Pending() const;
  bool Busy() const;
  void Drain(std::chrono::milliseconds d);
  base::Status Close();
  void SetDeviceID(const std::string& id);
  // Ends a waiting card as "cancelled".
  void Cancel(const std::string& card_id);
  // The link-down halt: everything in flight stops, the engine stays unpaused.
  void Cancel();
  base::Status Decline(const std::string& card_id);

  base::Result<std::string> IssueWitness(const std::string& subject, const std::string& kind,
                                         int64_t held_ms);
  bool Take(const std::string& token, const std::string& subject, bool needs_hold);
  base::Status Approve(const std::string& card_id, const std::string& digest, const std::string& approver,
                       const std::string& token);
  base::Status Resume(const std::string& token);

  void Pause(const std::string& source, const std::string& reason);
  bool Paused() const;
  // Adds a killer; the returned function removes exactly that one.
  std::function<void()> RegisterKiller(const std::string& name, std::function<void()> f);

  // The browser part files its tasks here so the kill switch ends them.
  void FileTask(const std::string& id, std::shared_ptr<Task> task);
  void EndTask(const std::string& id);

  // A browser plan: checks the call, shows the plan card, waits, and files the approved task.
  std::pair<std::shared_ptr<Task>, Result> StartBrowserTask(const base::Context& ctx, const Call& call,
                                                            const std::string& goal,
                                                            const std::vector<std::string>& hosts);
  // The call comes from the user at this laptop, on a secure link, while the hands run.
  bool AttendedHere(const Call& call);

  std::string WriteDir() const;
  // How long a card waits: the engine's lifetime, 15 s less for a task card when that leaves 30 s.
  clock::Duration CardTTL(const Card& c) const;

 private:
  struct Admitted {
    Call call;
    ToolSpec spec;
    std::shared_ptr<Hand> hand;
    Prepared prep;
    std::vector<Resolved> resolved;
    int need = kNone;
    bool tainted = false;
    std::string digest, title;
    std::vector<std::string> lines;
    std::string key;
    std::map<std::string, std::string> kargs;
    std::vector<CardItem> items;
  };
  struct Answer {
    std::string kind;
    int level = 0;
    std::string by;
  };
  struct Slot;
  struct PendingCard {
    Card card;
    std::shared_ptr<Slot> slot;
    std::shared_ptr<clock::Timer> timer;
  };
  struct Witness {
    std::string subject, kind;
    int64_t held_ms = 0;
    base::Time expires;
  };
  struct Facts {
    std::string tool = "unknown", cls;
    bool del = false, tainted = false;
    std::string grant, approval;
    int64_t objects = 0, bytes = 0;
  };
  struct Killer {
    uint64_t id;
    std::string name;
    std::function<void()> f;
  };

  friend class Task;
  explicit Engine(Config cfg);
  Result StartBrowserTaskInner(const base::Context& ctx, const Call& call, const std::string& goal,
                               const std::vector<std::string>& hosts, std::shared_ptr<Task>& out);
  std::pair<bool, std::string> Gate(const std::optional<ToolSpec>& spec, const Call& call);
  Result HandleInner(const base::Context& ctx, const Call& call, Facts& facts);
  base::Result<Admitted> Evaluate(const base::Context& ctx, const ToolSpec& spec, std::shared_ptr<Hand> hand,
                                  const Call& call);
  Card CardFor(const std::string& id, const Admitted& a, bool phone_approvable);
  Answer Await(const base::Context& ctx, const Card& card);
  bool ResolvePending(const std::string& card_id, const std::string& kind, int level, const std::string& by);
  Result RunAdmitted(const base::Context& ctx, const Admitted& a, const std::string& approval, Facts& facts,
                     bool had_card);
  bool Record(const Row& row);
  std::pair<base::Context, std::function<void()>> Flight(const base::Context& ctx);
  bool Taint(const std::string& turn, bool raise);
  std::string DeviceID() const;
  void Halt(const std::string& source, const std::string& reason, bool pause);
  bool TakeWitness(const std::string& token, const std::string& subject, Witness* out);
  Row ControlRow(const std::string& tool, const std::string& outcome) const;

  Config cfg_;
  std::shared_ptr<clock::Clock> clk_;
  std::shared_ptr<const Hardline> hl_;
  std::unique_ptr<GrantStore> grants_;
  std::unique_ptr<Audit> audit_;
  std::unique_ptr<Shower> show_;
  clock::Duration ttl_;

  mutable std::shared_mutex dev_mu_;
  std::string dev_;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  bool paused_ = true;
  std::map<std::string, std::shared_ptr<Hand>> hands_;
  std::set<std::string> seen_;
  std::deque<std::string> seen_order_;
  std::map<std::string, bool> turns_;
  std::deque<std::string> turn_order_;
  std::map<std::string, PendingCard> pending_;
  std::map<std::string, Witness> witnesses_;
  std::map<uint64_t, base::Context> inflight_;
  uint64_t next_flight_ = 0;
  std::vector<Killer> killers_;
  uint64_t next_killer_ = 0;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  int handling_ = 0;
};

}  // namespace quiv::hands
