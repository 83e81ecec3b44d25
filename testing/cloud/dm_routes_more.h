// The rest of the direct-message routes of the account API: poll tallies and votes, reactions and
// who reacted, the read witness, the mute switch, friends with their request status and the AI
// flag, and the Companion conversation's /saveAIMessage (saved rows join the history with atom 1).
// Helpers build conversation-list rows whose last message the scripted peer sealed, rows with
// reaction summaries and polls, the Companion's answers with metadata, and "users" frames.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud/dm_routes.h"

namespace quiv::testcloud {

struct DMPoll {
  int options = 2;
  bool multi = false, closed = false;
  std::map<std::string, std::vector<int>> votes;  // user -> picks
};

struct DMExtras {
  std::mutex mu;
  std::map<std::string, DMPoll> polls;                                               // message id -> poll
  std::map<std::string, std::map<std::string, std::vector<std::string>>> reactions;  // id -> emoji -> users
  std::vector<std::string> witnessed;                                                // message ids
  std::vector<nlohmann::json> friends;                                               // rows of /friends
  std::vector<nlohmann::json> saved;  // bodies of /saveAIMessage
  std::vector<std::string> calls;     // "METHOD path" in order
  int next_saved_id = 900000;
};

// Installs the routes over the tables of InstallDMRoutes.
std::shared_ptr<DMExtras> InstallDMRoutesMore(Cloud& cloud, std::shared_ptr<DMTables> tables);

// A conversation-list row with the peer's last message sealed to the user.
nlohmann::json ConversationRow(const ScriptedPeer& peer, const std::string& user_atom,
                               const std::string& user_pub_b64, const std::string& name, int64_t unread,
                               const std::string& last_text, const std::string& last_id, int64_t last_ms);
// A friend row.
nlohmann::json FriendRow(const std::string& id, const std::string& status, bool ai);
// A "users" frame of the social socket listing these raw JSON values.
std::string UsersFrame(const std::vector<nlohmann::json>& ids);

}  // namespace quiv::testcloud
