// Stand-ins the room tests and fuzzers share: a room REST client over tables, a member who wraps
// room keys to the user's public key, and room bodies sealed under a given epoch.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/channels/rest.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/helpers.h"
#include "internal/keys/primitives.h"

namespace quiv::channels::testutil {

// A member holding room keys: boxes a key's base64 text to the user's public key.
struct KeyMember {
  std::string priv = std::string(32, 'm');
  std::string pub = *keys::BoxPublicKey(std::string(32, 'm'));
  int nonce = 0;

  envelope::Wrap WrapOf(const std::string& room_key, int64_t epoch, const std::string& user_pub) {
    return WrapText(keys::EncodeB64(room_key), epoch, user_pub);
  }
  // A wrap whose opened text is `text` as it is.
  envelope::Wrap WrapText(const std::string& text, int64_t epoch, const std::string& user_pub,
                          size_t nonce_size = 24) {
    std::string n(24, static_cast<char>(++nonce));
    envelope::Wrap w;
    w.encrypted_key = keys::EncodeB64(*keys::BoxEasy(text, n, user_pub, priv));
    w.iv = keys::EncodeB64(n.substr(0, nonce_size));
    w.sender_public_key = keys::EncodeB64(pub);
    w.key_version = epoch;
    return w;
  }
};

// A room body sealed with a room key: (content, iv) in base64.
inline std::pair<std::string, std::string> SealRoom(const std::string& text, const std::string& room_key,
                                                    char nonce_fill = 'n') {
  std::string n(24, nonce_fill);
  return {keys::EncodeB64(*keys::SecretboxEasy(text, n, room_key)), keys::EncodeB64(n)};
}

class FakeREST : public REST, public dm::testutil::CallCount {
 public:
  std::mutex mu;
  std::map<std::string, base::Result<envelope::Wrap>> wraps;  // room -> answer; absent: not found
  std::optional<base::Error> request_key_error;
  std::map<std::string, std::vector<Member>> members;
  std::optional<base::Error> members_error;
  dm::HistPage history;
  std::string own_pub;  // base64

  void SetWrap(const std::string& room, base::Result<envelope::Wrap> w) {
    std::lock_guard l(mu);
    wraps.insert_or_assign(room, std::move(w));
  }

  base::Result<std::vector<std::string>> ChannelMutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<std::vector<Room>> Channels(const base::Context&) override { return std::vector<Room>{}; }
  base::Result<dm::HistPage> History(const base::Context&, const std::string&, const std::string&,
                                     const std::string&, int) override {
    Count("history");
    std::lock_guard l(mu);
    return history;
  }
  base::Result<std::vector<Member>> Members(const base::Context&, const std::string& room) override {
    Count("members");
    std::lock_guard l(mu);
    if (members_error) return base::Fail(*members_error);
    return members[room];
  }
  base::Result<dm::Tally> Poll(const base::Context&, const std::string&) override { return dm::Tally{}; }
  base::Result<dm::Tally> PollVote(const base::Context&, const std::string&,
                                   const std::vector<int64_t>&) override {
    return dm::Tally{};
  }
  base::Result<dm::KeyAnswer> PublicKey(const base::Context&, const std::string&) override {
    Count("public_key");
    std::lock_guard l(mu);
    return dm::KeyAnswer{own_pub, 1};
  }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return {};
  }
  base::Status RequestKey(const base::Context&, const std::string& room) override {
    Count("request_key");
    Count("request_key:" + room);
    std::lock_guard l(mu);
    if (request_key_error) return base::Fail(*request_key_error);
    return {};
  }
  base::Status SetChannelMute(const base::Context&, const std::string&, bool) override { return {}; }
  base::Result<std::map<std::string, int64_t>> Unread(const base::Context&) override {
    return std::map<std::string, int64_t>{};
  }
  base::Result<envelope::Wrap> Wrap(const base::Context&, const std::string& room) override {
    Count("wrap");
    Count("wrap:" + room);
    std::lock_guard l(mu);
    auto it = wraps.find(room);
    if (it == wraps.end()) return base::Fail(dm::kErrNotFound);
    return it->second;
  }
};

// The reason word a local API problem starts with.
inline std::string ReasonOf(const base::Error& e) { return e.Text().substr(0, e.Text().find(':')); }

}  // namespace quiv::channels::testutil
