// The direct-message routes of the account API on the "api" service, over tables a test fills: the
// block and mute lists, history pages by conversation (rows with both key fields), the conversation
// list with a cursor. Public keys are the accounts' own (`encryption_key_b64`, the existing key
// route). And a scripted peer: an account's X25519 pair made with libsodium directly, which seals
// pulses and rows to the user's published key and opens what the daemon sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

struct DMTables {
  std::mutex mu;
  std::vector<std::string> blocks;                             // blocked atom ids
  std::vector<std::pair<std::string, std::string>> mutes;      // (kind, target)
  std::map<std::string, std::vector<nlohmann::json>> history;  // peer atom -> rows, oldest first
  std::vector<nlohmann::json> conversations;                   // rows of /conversations/list
  int page = 100;                                              // conversation rows per page
  // The user's own sends, once the social socket confirms them, join the history with the peer, as
  // the service keeps them (so a conversation read again holds what was sent).
  bool keep_sends = false;
};

// The user of a live session named by the request's bearer token.
std::optional<std::string> SessionUser(State& state, const HttpRequest& req);

// Installs the routes; the tables stay shared with the cloud's handlers.
std::shared_ptr<DMTables> InstallDMRoutes(Cloud& cloud);

// The routes (with those of dm_routes_more.h) and their scripted peers for tests that drive the cloud from
// outside (the control API):
//   POST /dm/peer {"atom":"7","rotate":false}: makes (or rotates) the peer and publishes its key
//   POST /dm/pulse {"from":"7","to":"42","text":"..","message_id":"5001","timestamp":"..","session":0}:
//        seals to the account's published key and pushes it over the social socket; a media message
//        also names "message_type" ("photo", "file", ...) and its "uri" (an older phone's links)
//   POST /dm/row {same, no session}: answers {"row":{...}} for history and sync tables
//   POST /dm/thread {"from":"7","to":"42","name":"Bea","unread":2,"last_ms":..,
//        "messages":[{"text":"..","message_id":"5001","timestamp":".."}]}: the peer's history, sealed, and
//        its conversation row first in the list
//   POST /dm/history {"peer":"7","rows":[...]}, POST /dm/blocks {"atoms":["7"]}
//   POST /dm/open {"atom":"7","content":"..","iv":"..","sender_public_key":".."}: answers {"text"}
// Gives the tables (the room routes share their mutes).
std::shared_ptr<DMTables> InstallDMControl(Cloud& cloud);

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string atom);
  // A peer whose pair is given by its X25519 secret key (32 bytes), for a stand-in of its own that
  // holds the same key (the call phone); a secret of another size makes a new pair.
  ScriptedPeer(std::string atom, const std::string& secret);
  const std::string& Atom() const { return atom_; }
  std::string PublicB64() const;
  // A new pair; what was sealed before no longer opens with it. Each pair has the next key version
  // (the first is 1), which the peer's boxes carry as their encryption version.
  void Rotate();
  std::int64_t Version() const { return version_; }
  // Publishes the public key as the account's key, also answered to key requests on the social socket.
  void Publish(Cloud& cloud) const;
  // A sealed message to `to_pub_b64` as a "receive_pulse" frame text; `fields` (such as a media
  // message's "message_type" and "uri") replace the frame data's own.
  std::string Pulse(const std::string& to_atom, const std::string& to_pub_b64, const std::string& text,
                    const std::string& message_id, const std::string& timestamp,
                    const nlohmann::json& fields = nlohmann::json::object()) const;
  // The same as a history row of the recipient's conversation with this peer: both key fields are
  // this peer's, as the service writes them for a message the peer sent.
  nlohmann::json Row(const std::string& to_atom, const std::string& to_pub_b64, const std::string& text,
                     const std::string& message_id, const std::string& timestamp) const;
  // A box of `text` to `to_pub_b64`: (content, iv) in base64; both empty when that is no key.
  std::pair<std::string, std::string> Seal(const std::string& text, const std::string& to_pub_b64) const;
  // Opens a box sealed to this peer by `from_pub_b64`: content and iv in base64.
  std::optional<std::string> Open(const std::string& content_b64, const std::string& iv_b64,
                                  const std::string& from_pub_b64) const;

 private:
  std::string atom_;
  std::string pub_, priv_;
  std::int64_t version_ = 0;
};

}  // namespace quiv::testcloud
