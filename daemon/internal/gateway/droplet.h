// The droplet's status as the link last saw it: its word and since when, where it lives, whether the
// dial was encrypted and under which device id, and what the session's `authenticated` frame offered
// (lanes and node features, kept only while the word is "connected"). Its lock is taken last: it
// calls nothing while holding it, so the record's users may ask it under their own locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/gateway/frames.h"

namespace quiv::gateway {
struct DropletStatus;
}

namespace quiv::gateway::detail {

class Droplet {
 public:
  explicit Droplet(std::shared_ptr<clock::Clock> clock) : clock_(std::move(clock)) {}

  // Each of these answers whether the word changed, for the caller to tell the status.
  bool Set(const std::string& word);
  // "resting" after a link that was up or on its way up; the other words stand.
  bool Rest();
  // "asleep", and back to what it was: "none" stays "none", anything else rests.
  bool Sleep(bool asleep);
  // "resolving", unless the droplet is known to be missing; `was_none` says which.
  bool Resolving(bool& was_none);
  // "connected" with what the handshake offered.
  bool Up(const Authenticated& a);
  // A later `authenticated` frame: its lanes and features replace the old ones while connected.
  bool Refeature(const Authenticated& a);

  std::string Word();
  bool Is(std::string_view word);
  bool Feature(const std::string& name);  // offered on the connected session

  // Where the droplet lives; Nowhere keeps whether it was the cloud Companion, Gone does not.
  void At(const std::string& endpoint, bool cloud);
  void Nowhere();
  void Gone();
  bool Cloud();
  // What the last dial address was made with.
  void Dialled(bool wss, const std::string& device);
  bool DialledWss();
  std::string DialledDevice();
  // Sign-out: the address goes, and a sleep no longer remembers "none".
  void Forget();

  DropletStatus Status(std::optional<clock::Time> retry_at);

 private:
  bool SetLocked(const std::string& word);

  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  std::string word_ = "unknown";
  std::optional<clock::Time> since_;
  bool slept_from_none_ = false;
  std::string endpoint_;
  bool cloud_ = false;
  bool wss_ = false;
  std::string device_;
  std::map<std::string, double> lane_rates_;
  std::map<std::string, std::string> lane_models_;
  std::set<std::string> node_features_;
};

}  // namespace quiv::gateway::detail
