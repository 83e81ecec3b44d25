/*
 * Keeps the test cloud's accounts, sessions, devices and hand-offs in one Data value, and a
 * separate table that numbers tokens so they can be masked in text. mu_ guards the data and
 * tokens_mu_ the numbering. Issuing a session takes mu_ first and tokens_mu_ inside it, so code
 * holding tokens_mu_ must not go on to take mu_.
 */
#include "testing/cloud/state.h"

#include <algorithm>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace quiv::testcloud {

State::State() = default;

// An empty id takes the next number, "1000" first; a given id replaces any account already stored
// under it.
std::string State::AddAccount(Account account) {
  std::lock_guard lock(mu_);
  if (account.id.empty()) account.id = std::to_string(data_.next_account++);
  std::string id = account.id;
  data_.accounts[id] = std::move(account);
  return id;
}

std::string State::NewToken(std::string_view prefix) {
  std::string token = std::string(prefix) + base::RandomHex(16);
  TokenId(token);
  return token;
}

// The caller already holds mu_ and passes the data in, since locking it again here would deadlock.
// A lifetime of zero or less gives an opaque token.
std::string State::NewSessionToken(const Data& d, const std::string& user_id) {
  if (d.jwt_session_ttl_s <= 0) return NewToken("tcs_");
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::json claims = {{"sub", user_id},
                           {"iat", now.count()},
                           {"exp", now.count() + d.jwt_session_ttl_s},
                           {"jti", base::RandomHex(8)}};
  std::string header = base::Base64RawUrlEncode(nlohmann::json({{"alg", "HS256"}, {"typ", "JWT"}}).dump());
  // The third part is random bytes, not a signature over the first two, so the token has a JWT's
  // shape but would not verify.
  std::string token = header + "." + base::Base64RawUrlEncode(claims.dump()) + "." +
                      base::Base64RawUrlEncode(base::RandomBytes(32));
  TokenId(token);
  return token;
}

std::string State::IssueSession(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  std::string token = NewSessionToken(data_, user_id);
  data_.sessions[token] = Session{user_id, device_id, false};
  return token;
}

void State::RemoveDevice(const std::string& device_id) {
  std::lock_guard lock(mu_);
  // An unknown device id gets an entry here, already marked removed.
  data_.devices[device_id].removed = true;
}

void State::ExpireSession(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = data_.sessions.find(token);
  if (it != data_.sessions.end()) it->second.expired = true;
}

bool State::DepositHandoff(const std::string& id, const std::string& sealed_b64) {
  std::lock_guard lock(mu_);
  auto it = data_.handoffs.find(id);
  if (it == data_.handoffs.end()) return false;
  // A repeated deposit overwrites the earlier one; expiry is not looked at.
  it->second.sealed_b64 = sealed_b64;
  return true;
}

bool State::ApproveDeviceHandoff(const std::string& id, const std::string& session_b64,
                                 const std::string& key_b64) {
  std::lock_guard lock(mu_);
  auto it = data_.device_handoffs.find(id);
  if (it == data_.device_handoffs.end()) return false;
  it->second.approved = true;
  it->second.session_b64 = session_b64;
  it->second.key_b64 = key_b64;
  return true;
}

bool State::DepositDeviceKey(const std::string& id, const std::string& key_b64) {
  std::lock_guard lock(mu_);
  auto it = data_.device_handoffs.find(id);
  // The key is accepted only after approval. An empty key records a skip, and a later non-empty
  // one clears it.
  if (it == data_.device_handoffs.end() || !it->second.approved) return false;
  it->second.key_b64 = key_b64;
  it->second.key_skipped = key_b64.empty();
  return true;
}

int State::TokenId(std::string_view token) {
  std::lock_guard lock(tokens_mu_);
  return TokenIdLocked(token);
}

int State::TokenIdLocked(std::string_view token) {
  auto it = tokens_.find(token);
  if (it != tokens_.end()) return it->second;
  // Numbers run from 1 in order of first sight and stay stable, as single tokens are not erased.
  int id = static_cast<int>(tokens_.size()) + 1;
  tokens_.emplace(std::string(token), id);
  return id;
}

std::string State::Redact(std::string text) const {
  std::lock_guard lock(tokens_mu_);
  // Longer tokens first, so that a token holding another is replaced whole.
  std::vector<std::pair<std::string_view, int>> order(tokens_.begin(), tokens_.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [token, id] : order) {
    // Very short tokens would match ordinary text, and an empty one would match everywhere.
    if (token.size() < 4) continue;
    std::string mark = "<token:" + std::to_string(id) + ">";
    // The search resumes after the inserted mark, so the mark itself is not scanned for this
    // token.
    for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + mark.size())) {
      text.replace(pos, token.size(), mark);
    }
  }
  return text;
}

void State::Reset() {
  {
    // The locks are taken one after the other, not nested; token numbers then restart at 1.
    std::lock_guard lock(mu_);
    data_ = Data{};
  }
  std::lock_guard lock(tokens_mu_);
  tokens_.clear();
}

}  // namespace quiv::testcloud
