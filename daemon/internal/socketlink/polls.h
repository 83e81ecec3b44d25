// The link's catch-ups: after a session comes up, what arrived while it was down is read over REST
// and fed behind the ordered lane; while the app is hidden and no session is open, a poll reads it
// over REST and opens it directly. One runs at a time (its lock guards that alone).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logring/logger.h"
#include "internal/socketlink/link.h"
#include "internal/socketlink/receiver.h"

namespace quiv::socketlink::detail {

struct PollsConfig {
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<CatchUp> catch_up;
  std::shared_ptr<Keys> keys;       // a catch-up's keys
  std::shared_ptr<Keys> rest_keys;  // a hidden poll's keys
  std::shared_ptr<clock::Clock> mono;
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<Requests> requests;
  std::shared_ptr<Ledger> ledger;
  std::function<std::string()> self_id;
  std::function<LinePtr()> line;  // the current session's, when its lanes run; null otherwise
  std::function<bool()> open;     // whether a session is open
  std::function<std::string(const base::Error&)> scrub;
};

class Polls {
 public:
  explicit Polls(PollsConfig cfg) : cfg_(std::move(cfg)) {}

  // A session's catch-up; false when another catch-up ran, so this one did not.
  bool OverSocket(const base::Context& ctx, const Creds& creds);
  // A hidden poll, while no session is open.
  void OverRest(const base::Context& ctx, const Creds& creds);
  bool Running();

 private:
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "socketlink", msg, kv...);
  }
  bool Begin();
  void End();
  void LogError(const base::Error& e);

  PollsConfig cfg_;
  std::mutex mu_;
  bool running_ = false;
};

}  // namespace quiv::socketlink::detail
