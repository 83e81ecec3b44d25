// The receive pipeline of the link: frames of a session are answered at once (acks and
// confirmations resolve requests), or queued on its lanes, the ordered ones (pulses, receipts,
// typing, changes) in their order. A pulse is opened, announced once per state and acknowledged; a
// direct message without its sender's key, or a room message whose epoch's key must be fetched,
// waits beside the lane with the later pulses of its conversation behind it, so one wait holds up
// no other conversation. Pulses open one at a time (its lock); no collaborator runs under another
// part's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logring/logger.h"
#include "internal/socketlink/keyasks.h"
#include "internal/socketlink/lanes.h"
#include "internal/socketlink/ledger.h"
#include "internal/socketlink/link.h"
#include "internal/socketlink/requests.h"

namespace quiv::socketlink::detail {

// The session frames came on, as the pipeline sees it.
struct Line {
  std::shared_ptr<Lanes> lanes;
  base::Context ctx;
  std::function<void()> cut;  // ends the session as a failure
};
using LinePtr = std::shared_ptr<const Line>;

struct ReceiverConfig {
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Policy> policy;
  std::shared_ptr<Keys> keys;
  bool own_keys = false;  // keys are the link's own asks, which the pipeline waits for beside the lane
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<Requests> requests;
  std::shared_ptr<KeyAsks> key_asks;
  std::function<std::string()> self_id;              // the signed-in atom
  std::function<void(std::function<void()>)> spawn;  // a task that Stop waits for
  std::function<std::string(const base::Error&)> scrub;
};

class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  explicit Receiver(ReceiverConfig cfg) : cfg_(std::move(cfg)) {}

  void HandleFrames(const LinePtr& s, const std::vector<Frame>& frames);
  // `waited`: the pulse's key wait has run; it is opened with what that found, without waiting again.
  void Process(const base::Context& ctx, Pulse p, bool waited = false);
  // Fills a direct message's sender key from keys when the service sent none.
  void ResolveKeyWith(const base::Context& ctx, Pulse& p, Keys* keys);

 private:
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "socketlink", msg, kv...);
  }
  void Push(const LinePtr& s, bool msg, Item it);
  bool HandleNow(const Frame& f);
  void HandleOrdered(const LinePtr& s, const Frame& f);
  // The conversation a live pulse belongs to, for the order kept among its pulses.
  static std::string ConversationOf(const Pulse& p);
  std::string KeyWaitOf(const Pulse& p);
  bool Dropped(const Pulse& p);
  void Route(const LinePtr& s, Pulse p);
  void Park(const LinePtr& s, const std::string& conv, const std::string& token, Pulse p);
  void RunKeyWaits(const LinePtr& s);
  void Unpark(const LinePtr& s, const KeyWait& w, const std::optional<base::Result<PublicKeyAnswer>>& key);

  ReceiverConfig cfg_;
  std::mutex mu_;
};

}  // namespace quiv::socketlink::detail
