// The watch-live bridge to the paired phones: the hub's events and checkpoint cards become phone
// messages pushed to every phone that asked to watch, a task that can be seen starts streaming to
// them, and the phone's watch messages (list, stop, take-over, input, hand-over secrets, frame
// acknowledgements, approvals proved by a MAC under the channel's action key and the phone's chip
// signature) reach the hub and the hands engine.
//
// Locks: mu_ guards only the two sets; it is never held while sending or calling the hub, the
// consent or the engine.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/hands/card.h"
#include "internal/watch/hub.h"

namespace quiv::families {

// The label the phone and the laptop put first in a signed "watch.approve".
inline constexpr std::string_view kActionLabel = "quivlets-wa1";
static_assert(kActionLabel.size() == 12);

// One phone's channel as its watch message arrives on it.
class PhoneChannel {
 public:
  virtual ~PhoneChannel() = default;
  virtual std::string Device() = 0;
  virtual base::Status Send(std::string_view payload) = 0;
  // ECDSA P-256 over SHA-256 with the phone's chip key; sig is r || s (64 bytes).
  virtual bool VerifyChip(std::string_view msg, std::string_view sig) = 0;
  // The channel's action key; empty when it has none.
  virtual std::string ActionKey() = 0;
};

struct WatchPhoneDeps {
  std::shared_ptr<watch::Hub> hub;
  // The hands engine's waiting cards and its answers to them; has_hands unset or false: no hands.
  // Approve is the phone's approval; decline answers whether the card was still waiting.
  std::function<bool()> has_hands;
  std::function<std::vector<hands::Card>()> pending;
  std::function<base::Status(const std::string& card_id, const std::string& digest)> approve;
  std::function<bool(const std::string& card_id)> decline;
  // A phone's ready channel to push on; null: none.
  std::function<std::shared_ptr<watch::Channel>(const std::string& device)> channel;
  // Whether a workbench consent exists, its read check for a phone and its nonce book.
  std::function<bool()> has_consent;
  std::function<bool(const std::string& device)> read_ok;
  std::function<bool(const std::string& device, const std::string& nonce)> spend_nonce;
};

class WatchPhone {
 public:
  explicit WatchPhone(WatchPhoneDeps d) : d_(std::move(d)) {}

  // One phone watch message; `bytes` is overwritten with zeros for the messages that carry a secret.
  void Handle(PhoneChannel& ch, const std::string& type, std::string& bytes);
  void Event(const std::string& name, const watch::EventData& data);
  void Checkpoint(const std::string& task_id, const hands::Card& card);
  void CheckpointGone(const std::string& task_id, const hands::Card& card, const std::string& outcome);
  void Attached(const std::string& task_id, std::shared_ptr<watch::Source> src);

  // The signed input of a "watch.approve": nine texts joined by line feeds.
  static std::string ActionMessage(const std::string& ref_kind, const std::string& task_id,
                                   const std::string& ref, const std::string& digest,
                                   const std::string& decision, const std::string& nonce,
                                   const std::string& note_hash);
  static std::string PhoneKey(const std::string& word);
  static std::string WireCode(const base::Error& e);

 private:
  struct Msg;
  void Push(const std::string& json);
  void EnsureViewing(const nodeapi::WatchTask& task);
  void Approve(PhoneChannel& ch, const Msg& m);

  WatchPhoneDeps d_;
  std::mutex mu_;
  std::set<std::string> subs_;
  std::set<std::string> phone_answered_;
};

}  // namespace quiv::families
