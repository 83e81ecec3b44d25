// The test cloud's group-call desk on the "api" service (group_desk.cc).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

class GroupDesk {
 public:
  // How POST /api/calls/group-token answers: a 409 with `error` when set, else the url (left out when
  // empty) and the token (a fresh room-shaped one when empty).
  struct TokenAnswer {
    std::string url, token, error;
  };
  struct Room {
    bool active = true;
    std::string call_id;
    std::vector<std::string> participants;
  };
  struct Posted {
    std::string user;
    nlohmann::json body;
  };

  explicit GroupDesk(Cloud* cloud);
  void Install();
  void InstallControl();

  void SetToken(TokenAnswer a);
  void SetRoom(const std::string& channel, Room r);
  // Adds rows ({"user_id","epoch","encrypted_key","iv","sender_pub"}) and sets the stored epoch and
  // the rotation owner when given.
  void SetRows(const std::string& call_id, std::vector<nlohmann::json> rows,
               std::optional<std::int64_t> epoch, std::optional<std::string> owner);
  std::vector<Posted> Posts();
  std::vector<nlohmann::json> TokenAsks();
  void Reset();

 private:
  struct CallRows {
    std::vector<nlohmann::json> rows;
    std::int64_t epoch = 0;
    std::string owner;  // empty: anybody may rotate
  };
  std::optional<std::string> User(const HttpRequest& req);

  Cloud* cloud_;
  std::mutex mu_;
  TokenAnswer token_;
  std::map<std::string, Room> rooms_;
  std::map<std::string, CallRows> calls_;
  std::vector<Posted> posts_;
  std::vector<nlohmann::json> asks_;
};

}  // namespace quiv::testcloud
