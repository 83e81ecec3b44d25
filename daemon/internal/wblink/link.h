// The laptop's side of the phone link for one signed-in atom: the encrypted channels to paired
// phones (each a Channel), the one pairing session, the laptop's presence as told to phones, the
// handshake rate records and the memory of attach ids. It speaks to the relay only through a Sender
// and reports to the rest of the daemon through Hooks.
//
// Locks. The link's mutex guards all link state; a channel's mutex its own. Order: the link's, then
// a channel's, then the relay's (a send only queues); the link's before the store's. Hooks and events
// never run under a lock: work that changes state under the link's lock queues its follow-ups on the
// deferred list, which UnlockRun runs, in queue order, after releasing the lock.
#pragma once

#include <array>
#include <chrono>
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

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/keys/secure.h"
#include "internal/wbchan/handshake.h"
#include "internal/wbchan/transport.h"
#include "internal/wblink/frames.h"
#include "internal/wblink/store.h"

namespace quiv::wblink {

inline constexpr std::string_view kErrNotReady = "wblink: not ready";
inline constexpr std::string_view kErrQueueFull = "wblink: the relay queue is full";
inline constexpr std::string_view kErrNoPairing = "wblink: no such pairing";
inline constexpr std::string_view kErrGesture = "wblink: needs your own gesture at this laptop";
inline constexpr std::string_view kErrRelayDown = "wblink: the relay link is down";
inline constexpr std::string_view kErrPairOpen = "wblink: a pairing is already open";
inline constexpr std::string_view kErrTooMany = "wblink: too many paired phones";

inline constexpr std::size_t kMaxBuffered = 512;
inline constexpr std::size_t kMaxBufferedBytes = 1048576;
inline constexpr std::size_t kAidMemory = 256;
inline constexpr std::size_t kRateKeys = 256;
inline constexpr int kHandshakesPerMinute = 5;
inline constexpr std::size_t kMaxReadyPhones = 2;
inline constexpr int kMaxLivePairings = 8;
inline constexpr std::chrono::seconds kHelloWait{15};
inline constexpr std::chrono::milliseconds kRetryWait{500};
inline constexpr std::chrono::seconds kSweepEvery{60};
inline constexpr std::chrono::seconds kLostAfter{600};
inline constexpr std::chrono::seconds kPairOpenWait{120};
inline constexpr std::chrono::seconds kPairHelloWait{30};
inline constexpr std::chrono::seconds kPairConfirmWait{180};

using Scope = std::string;  // "drive" or "watch"

class Channel;

// Proof of a gesture at the laptop: Take consumes the token whatever the outcome.
class Witness {
 public:
  virtual ~Witness() = default;
  virtual bool Take(const std::string& token, const std::string& subject, bool needs_hold) = 0;
};

// The way out to the relay (the relay client implements it).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status Send(Frame f) = 0;
  virtual bool Up() const = 0;
};

struct Hooks {
  std::function<void(const std::shared_ptr<Channel>&)> attached;
  std::function<void(const std::shared_ptr<Channel>&, const std::string& reason)> detached;
  std::function<void(const std::shared_ptr<Channel>&, const std::string& type, const std::string& body)>
      message;
  std::function<void(const std::shared_ptr<Channel>&)> resumed;
  std::function<void(const std::string& scope)> pause;
  std::function<void(const std::string& name, const nlohmann::json& fields)> event;
};

struct Config {
  std::string atom;  // required
  std::string laptop_label;
  std::shared_ptr<Store> store;      // required
  std::shared_ptr<Witness> witness;  // required
  std::shared_ptr<Sender> relay;     // required
  std::shared_ptr<clock::Clock> clock;
  Hooks hooks;
  std::function<Scope(const std::string& device)> scope;
  std::function<bool()> paused;
  std::function<Scope(const std::string& device)> confirm_scope;
  // Where a confirmation that asks confirm_scope runs (a task of its own); null: a thread-free inline
  // run after the lock is released.
  std::function<void(std::function<void()>)> spawn;
  std::function<wbchan::KeyPair()> ephemeral;
  std::function<base::Result<keys::SecureBytes>()> new_psk;
};

struct DeviceInfo {
  std::string device;
  std::string label;
  std::string platform;
  std::int64_t paired_at = 0;
  std::int64_t confirmed_at = 0;
  std::int64_t expires_at = 0;
  bool expired = false;
  bool revoked = false;
  bool attached = false;
  Scope scope;
};

enum class PairPhase { kIdle, kOpen, kHandshake, kSas, kPaired, kFailed };
std::string_view PhaseName(PairPhase p);

struct PairState {
  PairPhase phase = PairPhase::kIdle;
  std::string qr;  // phase open only; the QR text holds the PSK
  clock::Time expires_at{};
  std::array<std::uint8_t, 4> sas{};
  std::string label, platform, phone_key;
  std::string reason;
};

// The cleaned label of a phone: controls and format characters dropped, trimmed, at most 80 code
// points, "A phone" when nothing is left.
std::string CleanLabel(std::string_view label);

class Link : public std::enable_shared_from_this<Link> {
 public:
  static base::Result<std::shared_ptr<Link>> New(Config cfg);
  ~Link();

  void HandleFrame(const Frame& f);
  void RelayUp();
  void RelayDown();
  void SetPresence(bool awake, bool locked, bool active_recently, const std::string& version,
                   const std::string& link);
  std::vector<std::shared_ptr<Channel>> Channels();
  std::shared_ptr<Channel> ChannelOf(const std::string& device);
  void CloseAll(const std::string& reason);
  std::vector<DeviceInfo> Devices();
  base::Status Revoke(const std::string& device);
  base::Status Reconfirm(const std::string& token, const std::string& device);
  void Sweep();
  // The sweep every 60 s until ctx ends.
  void Run(const base::Context& ctx);
  std::string String() const { return "wblink(" + cfg_.atom + ")"; }

  // Pairing.
  std::pair<PairState, base::Status> PairOpen(const std::string& token);
  PairState PairStatus();
  void PairCancel();
  base::Status PairConfirm(const std::string& token);

  const Config& Cfg() const { return cfg_; }

 private:
  friend class Channel;
  // The one pairing session: its PSK is wiped once the handshake is made and at every end.
  struct PairSess {
    PairPhase phase = PairPhase::kOpen;
    std::string reason;
    keys::SecureBytes psk;
    clock::Time issued{};
    keys::SecureBytes qr;
    std::optional<wbchan::Handshake> hs;
    std::shared_ptr<wbchan::Transport> tr;
    std::string route;
    std::array<std::uint8_t, 4> sas{};
    std::string chip_input, phone_key;
    std::string label, platform, chip_pub;
    bool phone_ok = false, laptop_ok = false;
    std::shared_ptr<clock::Timer> timer;
    std::uint64_t gen = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  explicit Link(Config cfg);
  bool HandshakeAllowed(const std::string& key);  // mu_ held
  void DropChannel(const Channel* ch);
  void Emit(const std::string& name, const nlohmann::json& fields);
  void EmitLater(const std::string& name, nlohmann::json fields);  // mu_ held
  void UnlockRun(Lock& l);
  bool Remember(const std::string& aid);  // mu_ held
  std::int64_t Now() const;
  base::Status RevokeBy(const std::string& device, const std::string& by, bool notify);
  void Pause(const std::string& scope);

  // Attach (attach.cc).
  void OnAttach(const Frame& f);
  void OnData(const Frame& f);
  std::string Admit(const std::shared_ptr<Channel>& ch);

  // Pairing (pairing.cc), all with mu_ held.
  void OnPairFrame(const Frame& f);
  bool OnPairData(const Frame& f);
  void ArmPair(std::chrono::seconds d, const std::string& reason);
  void FailPair(const std::string& reason, bool deny);
  void CompletePair();
  PairState StateOf(const PairSess& s) const;

  Config cfg_;
  std::shared_ptr<clock::Clock> clk_;

  mutable std::mutex mu_;
  std::unique_ptr<PairSess> pair_;
  std::uint64_t pair_gen_ = 0;
  std::vector<std::shared_ptr<Channel>> chans_;
  std::set<std::string> aids_;
  std::deque<std::string> aid_ring_;
  std::map<std::string, std::vector<clock::Time>> rates_;
  std::optional<Presence> presence_;
  std::optional<clock::Time> down_at_;
  std::vector<std::function<void()>> deferred_;
  std::set<std::string> exp_told_;
};

// The laptop's end of one encrypted, sequenced and acknowledged channel to one paired phone.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  enum class State { kPending, kReady, kClosed };

  const std::string& Device() const { return device_; }
  std::string Route() const;
  Scope ScopeOf() const;
  bool Ready() const;
  wbchan::Key MacKey() const;
  wbchan::Key ActionKey() const;
  bool VerifyChip(std::string_view msg, std::string_view sig) const;
  base::Status Send(std::string_view payload);
  void Close(const std::string& reason);

  // For tests and figures: the records held for the phone, their own bytes, and the memory they
  // take (their buffers' capacity and the list's entries).
  struct Held {
    std::size_t records = 0, bytes = 0, footprint = 0;
  };
  Held Buffered() const;

 private:
  friend class Link;
  struct BufFrame {
    std::uint64_t seq = 0;
    std::string bytes;
    bool sent = false;
  };
  using Lock = std::unique_lock<std::mutex>;

  Channel(std::weak_ptr<Link> link, std::string device, std::shared_ptr<clock::Clock> clk)
      : link_(std::move(link)), device_(std::move(device)), clk_(std::move(clk)) {}

  void CloseWith(const std::string& reason, bool bye, bool notify);
  base::Status SealSendLocked(std::uint8_t kind, std::string_view body);
  base::Status SealOne(std::uint8_t kind, std::string_view body);
  base::Status FlushLocked();
  void ArmRetryLocked();
  void RelayUpNotice();
  void Check(bool lost);
  bool Matches(std::string_view record) const;
  void Prune(std::uint64_t upto);
  std::string To() const { return route_.empty() ? device_ : route_; }
  void OnData(const Frame& f);
  void OnHello(std::uint8_t kind, const std::string& body);
  void OnResume(const std::string& body);
  // The pairing's refusal of a ready channel at a record: "revoked", "expired" or "".
  std::string PairingGone();

  std::weak_ptr<Link> link_;
  const std::string device_;
  std::shared_ptr<clock::Clock> clk_;

  mutable std::mutex mu_;
  std::optional<wbchan::Transport> tr_;
  State state_ = State::kPending;
  std::string route_;
  std::string chip_input_;
  wbchan::Key action_key_;
  std::string chip_pub_;
  Scope scope_ = "watch";
  std::deque<BufFrame> buf_;
  std::size_t buf_bytes_ = 0;
  std::uint64_t evicted_ = 0;
  std::shared_ptr<clock::Timer> retry_;
  int since_ack_ = 0;
  clock::Time rekeyed_at_{};
  std::shared_ptr<clock::Timer> timer_;
  std::uint32_t open_epoch_ = 0;
};

}  // namespace quiv::wblink
