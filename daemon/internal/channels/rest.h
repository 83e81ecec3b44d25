// The room engine's client of the account REST API. It holds the direct-message client and sends
// every request through that client's request routine, so rooms share its bearer token, its
// refresh-on-401 rule, its reply bound and its four error values. The engine reaches it only
// through REST, so tests and other builds can stand in for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dm/rest.h"
#include "internal/envelope/sealer.h"

namespace quiv::channels {

struct Member {
  std::string id, name, avatar, role;
};

struct Room {
  std::string id, name, owner_id;
  int64_t last_ms = 0;  // Unix milliseconds of the last message, 0 when unknown
  std::vector<Member> members;
  std::string portrait;
};

class REST {
 public:
  virtual ~REST() = default;
  virtual base::Result<std::vector<std::string>> ChannelMutes(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Room>> Channels(const base::Context& ctx) = 0;
  virtual base::Result<dm::HistPage> History(const base::Context& ctx, const std::string& room,
                                             const std::string& mode, const std::string& cursor,
                                             int limit) = 0;
  virtual base::Result<std::vector<Member>> Members(const base::Context& ctx, const std::string& room) = 0;
  virtual base::Result<dm::Tally> Poll(const base::Context& ctx, const std::string& message_id) = 0;
  virtual base::Result<dm::Tally> PollVote(const base::Context& ctx, const std::string& message_id,
                                           const std::vector<int64_t>& options) = 0;
  virtual base::Result<dm::KeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) = 0;
  virtual base::Status React(const base::Context& ctx, const std::string& message_id,
                             const std::string& emoji, bool on) = 0;
  virtual base::Status RequestKey(const base::Context& ctx, const std::string& room) = 0;
  virtual base::Status SetChannelMute(const base::Context& ctx, const std::string& room, bool muted) = 0;
  virtual base::Result<std::map<std::string, int64_t>> Unread(const base::Context& ctx) = 0;
  virtual base::Result<envelope::Wrap> Wrap(const base::Context& ctx, const std::string& room) = 0;
};

class HTTP : public REST, public dm::Witnesser {
 public:
  explicit HTTP(std::shared_ptr<dm::HTTP> dm);

  base::Result<std::vector<std::string>> ChannelMutes(const base::Context& ctx) override;
  base::Result<std::vector<Room>> Channels(const base::Context& ctx) override;
  base::Result<dm::HistPage> History(const base::Context& ctx, const std::string& room,
                                     const std::string& mode, const std::string& cursor, int limit) override;
  base::Result<std::vector<Member>> Members(const base::Context& ctx, const std::string& room) override;
  base::Result<dm::Tally> Poll(const base::Context& ctx, const std::string& message_id) override;
  base::Result<dm::Tally> PollVote(const base::Context& ctx, const std::string& message_id,
                                   const std::vector<int64_t>& options) override;
  base::Result<dm::KeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom) override;
  base::Status React(const base::Context& ctx, const std::string& message_id, const std::string& emoji,
                     bool on) override;
  base::Status RequestKey(const base::Context& ctx, const std::string& room) override;
  base::Status SetChannelMute(const base::Context& ctx, const std::string& room, bool muted) override;
  base::Result<std::map<std::string, int64_t>> Unread(const base::Context& ctx) override;
  base::Result<envelope::Wrap> Wrap(const base::Context& ctx, const std::string& room) override;
  base::Status Witness(const base::Context& ctx, const std::vector<std::string>& ids, const std::string& room,
                       const std::string& device) override;

 private:
  std::string UserID() const;
  std::shared_ptr<dm::HTTP> dm_;
};

// The reply decoders, pure (fuzzed). Each takes the reply body as `do` hands it over.
base::Result<std::vector<Room>> DecodeChannels(std::string_view body);
// A room's `membersData`: none when it is not a list of member rows.
std::optional<std::vector<Member>> DecodeMembersData(std::string_view raw);
base::Result<std::vector<Member>> DecodeMembers(std::string_view body);
base::Result<std::map<std::string, int64_t>> DecodeUnread(std::string_view body);
// "dm: not found" for an incomplete key record.
base::Result<envelope::Wrap> DecodeWrap(std::string_view body);
// A room history page: the rows of `conversation`, else those of `messages`.
base::Result<dm::HistPage> DecodeChannelHistory(std::string_view body);
// A count written as a number or a quoted number; none when it does not read.
std::optional<int64_t> ReadCount(std::string_view raw);

}  // namespace quiv::channels
