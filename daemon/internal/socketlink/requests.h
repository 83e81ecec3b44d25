// The link's requests that wait for the service's answer: each waits under one or more keys (its
// frame id, a send's temporary id) until a reply resolves it, the session ends, its bound passes or
// its context ends. Beside them, what was sent (message id to temporary id, so an echo of our own
// message finds its draft) and when typing was last told per chat. One lock guards these; the
// write and the activity note run outside it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/socketlink/bounded.h"
#include "internal/socketlink/link.h"

namespace quiv::socketlink::detail {

// A request waits this long for its confirmation by default.
inline constexpr Duration kConfirmTimeout = std::chrono::seconds(25);

struct RequestsConfig {
  std::shared_ptr<clock::Clock> mono;  // the bound of a wait
  Duration confirm_timeout{0};         // 0: kConfirmTimeout
  std::function<void()> activity;      // a foreground request began or ended
};

class Requests : public std::enable_shared_from_this<Requests> {
 public:
  explicit Requests(RequestsConfig cfg) : cfg_(std::move(cfg)) {}

  // Writes the frame with `write` and waits for its answer under `keys`. `bg`: a request of the link
  // itself, which keeps nothing busy.
  base::Result<Frame> Call(const base::Context& ctx, bool bg, const std::vector<std::string>& keys,
                           const std::function<base::Status()>& write);
  // An answer for the request waiting under key (the first answer counts).
  void Resolve(const std::string& key, const Frame& f);
  // The session ended: every waiting request is answered "not up", and typing starts afresh.
  void Down();
  // Whether a request of the user's waits.
  bool Foreground();

  void RememberSent(const std::string& message_id, const std::string& temp_id);
  bool Sent(const std::string& message_id);
  std::optional<std::string> TempOf(const std::string& message_id);

  // Whether a typing note for key is due now (on) or ends one that was told (off).
  bool TypingDue(const std::string& key, bool on, Time now, Duration every);

 private:
  struct Waiter {
    bool bg = false;
    std::optional<Frame> frame;
  };

  RequestsConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  Bounded<std::string, std::string> sent_;
  std::map<std::string, Time> typing_at_;
};

}  // namespace quiv::socketlink::detail
