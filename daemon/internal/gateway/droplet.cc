/*
 * Keeps the droplet's state word and the facts that hang on it, and turns them into a status that
 * can be written as JSON. The word changes through SetLocked, which stamps the time and drops the
 * session's offers when the link is no longer connected. Each public method takes the lock for its
 * whole step, so the word, the offers and the address are read and changed together. Status then
 * copies out a snapshot, in which some fields appear only under the matching word.
 */
#include "internal/gateway/droplet.h"

#include <algorithm>
#include <chrono>

#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "internal/gateway/manager.h"

namespace quiv::gateway {

Json DropletStatus::ToJson() const {
  Json j = {{"state", state}, {"secure", secure}};
  if (since) j["since"] = *since;
  if (retry_in_ms) j["retry_in_ms"] = *retry_in_ms;
  if (endpoint) j["endpoint"] = *endpoint;
  if (cloud) j["cloud"] = true;
  if (stream_post) j["stream_post"] = true;
  if (lane_rates) j["lane_rates"] = *lane_rates;
  if (lane_models) j["lane_models"] = *lane_models;
  return j;
}

namespace detail {

// The caller must hold mu_. Setting the same word again returns false and leaves since_ alone, so
// the time marks when the state began, not when it was last reported.
bool Droplet::SetLocked(const std::string& word) {
  if (word == word_) return false;
  word_ = word;
  since_ = clock_->Now();
  if (word != "connected") {
    lane_rates_.clear();
    lane_models_.clear();
    node_features_.clear();
  }
  return true;
}

bool Droplet::Set(const std::string& word) {
  std::lock_guard l(mu_);
  return SetLocked(word);
}

bool Droplet::Rest() {
  std::lock_guard l(mu_);
  const std::string& w = word_;
  // Words outside this list, such as "none" and "asleep", stay as they are and the answer is
  // false.
  if (w == "away" || w == "unknown" || w == "connected" || w == "resolving" || w == "connecting") {
    return SetLocked("resting");
  }
  return false;
}

bool Droplet::Sleep(bool asleep) {
  std::lock_guard l(mu_);
  if (asleep) {
    if (word_ == "asleep") return false;
    // Has to be read before SetLocked overwrites the word, or waking could not tell "none" from
    // the rest.
    slept_from_none_ = word_ == "none";
    return SetLocked("asleep");
  }
  if (word_ != "asleep") return false;
  return SetLocked(slept_from_none_ ? "none" : "resting");
}

// A false answer has two causes, a missing droplet or one already resolving; `was_none` tells them
// apart.
bool Droplet::Resolving(bool& was_none) {
  std::lock_guard l(mu_);
  was_none = word_ == "none";
  return !was_none && SetLocked("resolving");
}

bool Droplet::Up(const Authenticated& a) {
  std::lock_guard l(mu_);
  // A repeated handshake returns false because the word stands, yet the offers below are still
  // replaced.
  bool changed = SetLocked("connected");
  node_features_ = std::set<std::string>(a.node_features.begin(), a.node_features.end());
  lane_rates_ = a.lane_rates;
  lane_models_ = a.lane_models;
  return changed;
}

bool Droplet::Refeature(const Authenticated& a) {
  std::lock_guard l(mu_);
  if (word_ != "connected") return false;
  lane_rates_ = a.lane_rates;
  lane_models_ = a.lane_models;
  node_features_ = std::set<std::string>(a.node_features.begin(), a.node_features.end());
  return true;
}

std::string Droplet::Word() {
  std::lock_guard l(mu_);
  return word_;
}

bool Droplet::Is(std::string_view word) {
  std::lock_guard l(mu_);
  return word_ == word;
}

bool Droplet::Feature(const std::string& name) {
  std::lock_guard l(mu_);
  return word_ == "connected" && node_features_.count(name) > 0;
}

void Droplet::At(const std::string& endpoint, bool cloud) {
  std::lock_guard l(mu_);
  endpoint_ = endpoint;
  cloud_ = cloud;
}

void Droplet::Nowhere() {
  std::lock_guard l(mu_);
  endpoint_.clear();
}

void Droplet::Gone() {
  std::lock_guard l(mu_);
  endpoint_.clear();
  cloud_ = false;
}

bool Droplet::Cloud() {
  std::lock_guard l(mu_);
  return cloud_;
}

void Droplet::Dialled(bool wss, const std::string& device) {
  std::lock_guard l(mu_);
  wss_ = wss;
  device_ = device;
}

bool Droplet::DialledWss() {
  std::lock_guard l(mu_);
  return wss_;
}

std::string Droplet::DialledDevice() {
  std::lock_guard l(mu_);
  return device_;
}

void Droplet::Forget() {
  std::lock_guard l(mu_);
  endpoint_.clear();
  slept_from_none_ = false;
}

DropletStatus Droplet::Status(std::optional<clock::Time> retry_at) {
  std::lock_guard l(mu_);
  DropletStatus d;
  d.state = word_;
  if (since_) d.since = base::FormatRFC3339(*since_);
  if (word_ == "away" && retry_at) {
    // An overdue retry reads as 0: a time 1500 ms ahead gives 1500, one 200 ms past gives 0 and
    // not -200.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_at - clock_->Now()).count();
    d.retry_in_ms = std::max<std::int64_t>(0, left);
  }
  if (!endpoint_.empty()) {
    auto u = egress::ParseUrl(endpoint_);
    // Only scheme and host are passed on; a path or query in the stored address stays out of the
    // status.
    d.endpoint = u ? u->scheme + "://" + u->host : std::string("[unreadable address]");
  }
  bool connected = word_ == "connected";
  // wss_ describes the last dial and outlives the link, so it counts only while connected.
  d.secure = connected && wss_;
  d.cloud = cloud_;
  d.stream_post = connected && node_features_.count("stream_post") > 0;
  if (connected && !lane_rates_.empty()) d.lane_rates = lane_rates_;
  if (connected && !lane_models_.empty()) d.lane_models = lane_models_;
  return d;
}

}  // namespace detail
}  // namespace quiv::gateway
