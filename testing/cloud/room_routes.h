// The room (group) routes of the account API on the "api" service, and scripted rooms behind them.
//
// Routes (every one needs a session; a `user_id`/`userId` other than the session's user, or a room
// the user is not a member of, answers 403; the user's mutes are the direct-message routes' table,
// kind "channel"):
//   GET  /channels/list?user_id=                the user's rooms, in the order they were made
//   GET  /channels/users?channel_id=&user_id=   {"users":[member rows],"members":[]}
//   GET  /getChannelConversation?channelId=&userId=&mode=&limit=&before=
//   GET  /auth/channel-key/<room>              the wrap a member left for the user, else 404
//   POST /channels/request-key {"channelId"}    answered by the room's KeyAnswer (below)
//   GET  /unread-data/<user>                    {"details":[...]}: the rooms' counts, then raw extras
//
// A scripted room has members with X25519 pairs made with libsodium directly and room keys of
// epochs 1..N (32 random bytes each). A member wraps a room key to the user's published public key
// (a box of the key's base64 text), posts secretbox messages under any epoch (kept as history rows
// and, when asked, pushed as "receive_channel_pulse" frames on the social socket), and answers a
// key request after a delay on the injected clock, never, or with 404 (nobody holds the key).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "testing/cloud/dm_routes.h"

namespace quiv::testcloud {

struct RoomMember {
  std::string atom;
  std::string name;
  std::string avatar;
  std::string role;  // "" for a person; "ai" for an AI member
};

struct RoomSpec {
  std::string id;
  std::string name;
  std::string owner;
  std::string user;                 // the signed-in account, a member without a scripted pair
  std::vector<RoomMember> members;  // the others, each given a pair
  int epochs = 3;                   // room keys 1..epochs
  int64_t last_ms = 0;              // last_message_time; 0 answers null
  std::string portrait, portrait_thumb;
};

// How the members answer a key request for one room.
struct KeyAnswer {
  enum class Kind { kAfter, kNever, kNotFound };
  Kind kind = Kind::kAfter;
  std::chrono::nanoseconds delay{0};
  std::string member;  // who wraps; "" is the first scripted member
  int64_t epoch = 0;   // which key; 0 is the highest
};

// One sent room message as a member opens it.
struct RoomSent {
  std::string temp_id;
  int64_t epoch = 0;
  std::string text;  // empty when it did not open
  bool opened = false;
  bool companion_copy = false;  // carried ai_content or a recipient
};

// Made with std::make_shared: the routes and timers hold it.
class Rooms : public std::enable_shared_from_this<Rooms> {
 public:
  Rooms(Cloud* cloud, std::shared_ptr<clock::Clock> clock);
  ~Rooms();

  void Install();
  void InstallControl();

  // Makes (or replaces) a room; false when its id is empty or a member has no atom.
  bool Make(const RoomSpec& spec);
  // `count` rooms with ids prefix+"1".. of the user and two unscripted members, no keys, last_ms
  // rising with the index (for long lists).
  void MakeBare(const std::string& user, const std::string& prefix, int count);
  // Replaces a room's membersData with any JSON (bad input), or null to restore the members.
  void SetMembersData(const std::string& room, std::optional<nlohmann::json> raw);
  // The room key of an epoch (raw 32 bytes), "" when none.
  std::string Key(const std::string& room, int64_t epoch);

  // A member leaves the user a wrap of the room key of `epoch` (0: the highest). Why it could not
  // (no room, member, key or published user key), or "".
  std::string Wrap(const std::string& room, const std::string& member, const std::string& user,
                   int64_t epoch);
  // Drops the user's wrap.
  void Unwrap(const std::string& room, const std::string& user);

  struct Post {
    std::string room, member, text;
    int64_t epoch = 1;       // 0 or less: not encrypted (a plain row)
    std::string message_id;  // decimal
    std::string timestamp;   // "" is the clock's now
    std::string message_type = "text";
    bool push = false;          // also push it on the social socket
    std::uint64_t session = 0;  // the socket session (0: the latest)
  };
  // Seals and keeps the message as a history row; the row, or a JSON null with `why` set.
  nlohmann::json Posted(const Post& p, std::string* why = nullptr);
  // Sets how key requests for the room are answered.
  void Answer(const std::string& room, KeyAnswer a);
  // Key requests received, as (room, user), in order.
  std::vector<std::pair<std::string, std::string>> Requests();
  // The unread count of a room for /unread-data, and raw entries appended after the rooms' own.
  void SetUnread(const std::string& room, int64_t count);
  void SetUnreadExtras(std::vector<nlohmann::json> raw);
  // A "pulse_edited" frame with the new text sealed under the epoch.
  std::string EditFrame(const std::string& room, const std::string& member, const std::string& message_id,
                        const std::string& text, int64_t epoch);
  // Every "send_channel_pulse" the socket received for the room, opened with the room's keys.
  std::vector<RoomSent> Sent(const std::string& room);

 private:
  struct Member {
    RoomMember m;
    std::shared_ptr<ScriptedPeer> peer;  // null for unscripted members
  };
  struct Room {
    RoomSpec spec;
    std::vector<Member> members;  // the user first, then the scripted ones
    std::map<int64_t, std::string> keys;
    std::vector<nlohmann::json> rows;             // oldest first
    std::map<std::string, nlohmann::json> wraps;  // user -> wrap
    std::optional<nlohmann::json> members_data;
    KeyAnswer answer;
    int64_t unread = 0;
  };
  std::string WrapLocked(Room& r, const std::string& member, const std::string& user, int64_t epoch);
  bool MemberLocked(const Room& r, const std::string& atom) const;
  nlohmann::json MemberRows(const Room& r, bool as_listed) const;

  Cloud* cloud_;
  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Room> rooms_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<nlohmann::json> unread_extras_;
  std::vector<std::shared_ptr<clock::Timer>> timers_;
};

// Frames of the social socket about rooms.
// "channel_message_status_update": a status word with read counts.
std::string RoomStatusFrame(const std::string& room, const std::string& message_id, const std::string& status,
                            int64_t read_count, int64_t total_count, bool read_by_all = false,
                            const std::string& reader = "");
// "user_typing" / "user_stopped_typing" with chat type "Channel".
std::string RoomTypingFrame(const std::string& room, const std::string& sender, bool on,
                            const std::string& sender_name = "");
// "conversation_read" with chat type "channel".
std::string RoomReadFrame(const std::string& room, const std::vector<std::string>& message_ids);
// A change frame ("pulse_deleted", "reactionAdded", "pollUpdated", ...): `data` with `channel_id`.
std::string RoomChangeFrame(const std::string& kind, const std::string& room, nlohmann::json data);

// The routes with a real clock, and their control API (testcloud program):
//   POST /rooms/room {"id","name","owner","user","members":[{"atom","name","avatar","role"}],"epochs":3,
//                     "last_ms":0,"portrait":"","portrait_thumb":""}
//   POST /rooms/bare {"user","prefix","count"}
//   POST /rooms/members-data {"room","raw":<any>}       (raw absent: the members again)
//   POST /rooms/wrap {"room","member","user","epoch"}   POST /rooms/unwrap {"room","user"}
//   POST /rooms/post {"room","member","text","epoch","message_id","timestamp","type","push","session"}
//   POST /rooms/answer {"room","mode":"after|never|not_found","delay_ms","member","epoch"}
//   POST /rooms/unread {"room","count"} or {"extras":[...]}
//   POST /rooms/frame {"kind":"status|typing|read|change|edit", ..., "session"}
//   POST /rooms/sent {"room"}: {"messages":[{"temp_id","epoch","text","opened","companion_copy"}]}
//   POST /rooms/requests {}: {"requests":[{"room","user"}]}
//   POST /rooms/key {"room","epoch"}: {"key": base64}
std::shared_ptr<Rooms> InstallRoomControl(Cloud& cloud);

}  // namespace quiv::testcloud
