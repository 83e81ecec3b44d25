// What the link sends: pulses, edits and deletes that wait for the service's confirmation,
// reactions, votes, read receipts and typing that do not, and the call signals, which the outbound
// guard checks first. It holds no state of its own: the waits are the requests', the frames go
// through the session that is up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logring/logger.h"
#include "internal/socketlink/link.h"
#include "internal/socketlink/requests.h"

namespace quiv::socketlink::detail {

// The link's default: a typing notice goes again at most this often.
inline constexpr Duration kTypingEvery = std::chrono::seconds(3);

struct SenderConfig {
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<Requests> requests;
  std::function<base::Status(const std::string& frame)> write;  // on the session that is up
  std::function<bool()> up;
  std::function<std::string()> self_id;
  std::function<base::Status(const Frame&)> outbound_guard;
  std::shared_ptr<Policy> policy;
  std::function<bool(const std::string& scope, const std::string& id)> read_gate;
  std::shared_ptr<clock::Clock> clock;
  Duration typing_every{0};
};

class Sender {
 public:
  explicit Sender(SenderConfig cfg) : cfg_(std::move(cfg)) {}

  // A frame of `type` that waits for its answer under its id and the `more` keys.
  base::Result<Frame> Request(const base::Context& ctx, bool bg, const std::string& type,
                              const std::string& data, const std::vector<std::string>& more);
  base::Status Notify(const std::string& type, const std::string& data);

  base::Result<Confirmation> Send(const base::Context& ctx, const SendPulse& p);
  base::Status Edit(const base::Context& ctx, const std::string& message_id, const std::string& sealed,
                    const std::string& iv, std::int64_t enc_version, const std::string& ai_content,
                    const std::string& ai_iv);
  base::Status Delete(const base::Context& ctx, const std::string& message_id);
  base::Status React(const std::string& message_id, const std::string& emoji, bool add);
  base::Status PollVote(const std::string& message_id);
  base::Status MarkRead(const std::string& message_id, const std::string& recipient_id,
                        const std::string& channel_id);
  void Typing(const std::string& chat_id, bool room, bool on);
  base::Status SendCall(const std::string& type, const std::string& raw);
  base::Result<Frame> RequestCall(const base::Context& ctx, const std::string& raw);

 private:
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "socketlink", msg, kv...);
  }
  base::Status Guard(const std::string& type, const std::string& data);

  SenderConfig cfg_;
};

}  // namespace quiv::socketlink::detail
