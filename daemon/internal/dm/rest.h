// The direct-message engine's client of the account REST API: one request routine that adds the
// bearer token, refreshes once on a 401, bounds the reply and maps failures to four error values;
// on top of it the conversation list, history pages, public keys, reactions, polls, block and mute
// lists, friends, the Companion chat save and the read witness. Replies are read without a whole
// DOM, so ids keep the digits the service wrote and a long history page is read row by row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/socketlink/link.h"

namespace quiv::egress {
class HttpClient;
}

namespace quiv::dm {

struct LastMsg {
  std::string message_id, content, iv;
  bool encrypted = false;
  std::string type, sender_id;
  int64_t timestamp_ms = 0;
  std::string status;
};

struct Conv {
  std::string peer_id, display_name, avatar_url;
  int64_t unread = 0;
  std::optional<LastMsg> last;
};

struct ConvPage {
  std::vector<Conv> conversations;
  bool has_more = false;
  std::string next_cursor;
};

struct Row {
  std::string message_id, message, sender_id, recipient_id;
  std::string timestamp;  // raw JSON
  std::string status, message_type;
  std::string uri;  // raw JSON
  std::optional<int64_t> enc_version;
  std::optional<std::string> iv;
  bool is_encrypted = false;
  std::string reaction_summary, pulse_metadata, reply_data;  // raw JSON
  bool is_edited = false;
  std::string sender_public_key, peer_public_key;
};

struct HistPage {
  std::vector<Row> rows;
  bool has_more = false;
  int64_t unread = 0;
  std::string oldest_id, newest_id;
  int64_t total_count = 0;
};

struct Tally {
  int64_t options = 0;
  bool multi = false;
  bool closed = false;
  std::map<std::string, int64_t> counts;
  std::vector<int64_t> mine;
};

struct FriendRow {
  std::string id, username, nickname, status;
  bool ai = false;
};

struct Thought {
  std::string sender_id, client_msg_id, sealed, iv;
  int64_t enc_version = 0;
};

struct KeyAnswer {
  std::string key;  // base64
  int64_t version = 0;
};

class REST {
 public:
  virtual ~REST() = default;
  virtual base::Result<std::vector<std::string>> Blocks(const base::Context& ctx) = 0;
  virtual base::Result<ConvPage> Conversations(const base::Context& ctx, int limit,
                                               const std::string& cursor) = 0;
  virtual base::Result<HistPage> History(const base::Context& ctx, const std::string& peer,
                                         const std::string& mode, const std::string& before, int limit) = 0;
  virtual base::Result<std::vector<std::string>> Mutes(const base::Context& ctx) = 0;
  virtual base::Result<Tally> Poll(const base::Context& ctx, const std::string& message_id) = 0;
  virtual base::Result<Tally> PollVote(const base::Context& ctx, const std::string& message_id,
                                       const std::vector<int64_t>& options) = 0;
  virtual base::Result<KeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) = 0;
  virtual base::Status PutMute(const base::Context& ctx, const std::string& target, bool muted) = 0;
  virtual base::Status React(const base::Context& ctx, const std::string& message_id,
                             const std::string& emoji, bool on) = 0;
  virtual base::Result<std::string> SaveThought(const base::Context& ctx, const Thought& t) = 0;
};

class Witnesser {
 public:
  virtual ~Witnesser() = default;
  virtual base::Status Witness(const base::Context& ctx, const std::vector<std::string>& ids,
                               const std::string& room, const std::string& device) = 0;
};

class ReactionReader {
 public:
  virtual ~ReactionReader() = default;
  virtual base::Result<std::map<std::string, std::vector<std::string>>> Reactors(
      const base::Context& ctx, const std::string& message_id) = 0;
};

class FriendLister {
 public:
  virtual ~FriendLister() = default;
  virtual base::Result<std::vector<FriendRow>> Friends(const base::Context& ctx) = 0;
};

// The largest reply body read.
inline constexpr size_t kMaxReply = 32u << 20;

class HTTP : public REST, public Witnesser, public ReactionReader, public FriendLister {
 public:
  // client: the shared egress client; null: a fresh default client (20 s) per request.
  HTTP(std::string base, std::shared_ptr<socketlink::Auth> auth, std::shared_ptr<egress::HttpClient> client);

  base::Result<std::vector<std::string>> Blocks(const base::Context& ctx) override;
  base::Result<ConvPage> Conversations(const base::Context& ctx, int limit,
                                       const std::string& cursor) override;
  base::Result<HistPage> History(const base::Context& ctx, const std::string& peer, const std::string& mode,
                                 const std::string& before, int limit) override;
  base::Result<std::vector<std::string>> Mutes(const base::Context& ctx) override;
  base::Result<Tally> Poll(const base::Context& ctx, const std::string& message_id) override;
  base::Result<Tally> PollVote(const base::Context& ctx, const std::string& message_id,
                               const std::vector<int64_t>& options) override;
  base::Result<KeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) override;
  base::Status PutMute(const base::Context& ctx, const std::string& target, bool muted) override;
  base::Status React(const base::Context& ctx, const std::string& message_id, const std::string& emoji,
                     bool on) override;
  base::Result<std::string> SaveThought(const base::Context& ctx, const Thought& t) override;
  base::Status Witness(const base::Context& ctx, const std::vector<std::string>& ids, const std::string& room,
                       const std::string& device) override;
  base::Result<std::map<std::string, std::vector<std::string>>> Reactors(
      const base::Context& ctx, const std::string& message_id) override;
  base::Result<std::vector<FriendRow>> Friends(const base::Context& ctx) override;

  base::Result<std::vector<std::string>> MutesOf(const base::Context& ctx, const std::string& kind);
  base::Status PutMuteOf(const base::Context& ctx, const std::string& kind, const std::string& target,
                         bool muted);

  // One request: the reply body (with an object-valued `data` unwrapped) or the error. `query` keys
  // are sent in sorted order; `body` is JSON text or empty.
  base::Result<std::string> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                               const std::map<std::string, std::string>* query, const std::string& body);
  // The signed-in user's id from the credentials at the time of the call ("" when none).
  std::string UserID() const;

 private:
  std::string base_;
  std::shared_ptr<socketlink::Auth> auth_;
  std::shared_ptr<egress::HttpClient> client_;
};

// The reply decoders, pure (fuzzed).
base::Result<HistPage> DecodeHistory(std::string_view body);
base::Result<ConvPage> DecodeConversations(std::string_view body);
base::Result<Tally> DecodeTally(std::string_view body);
std::optional<Row> DecodeRow(std::string_view raw);

}  // namespace quiv::dm
