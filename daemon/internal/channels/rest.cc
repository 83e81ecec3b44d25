/*
 * Fetches room data from the account service and turns the JSON replies into typed records. A
 * request method builds its path or query, sends it through the shared direct-message client,
 * passes any failure on and hands the body to its decoder; the other methods only forward to that
 * client. The decoders keep no state: they split a body into raw member texts and read the fields
 * from those. They treat a bad entry differently: room and unread lists skip it, while a member
 * list or a `conversation` list is given up as a whole.
 */
#include "internal/channels/rest.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/dm/helpers.h"
#include "internal/egress/url.h"

namespace quiv::channels {

namespace {

using Json = nlohmann::json;
using MemberList = std::vector<std::pair<std::string, std::string_view>>;

// Given when a body does not split into members or a `conversation` row does not decode. A body
// that merely lacks its list is no error: the room, member and unread decoders then return an
// empty result.
const base::Error kErrUnreadable("channels: the reply does not read");

// Room ids longer than this are no room of this system.
constexpr size_t kMaxRoomID = 128;

std::string Str(const MemberList& m, std::string_view key) { return dm::StringOf(dm::RawOf(m, key)); }

// The order of the arguments is the order of preference, and an empty text counts as absent: a
// display name of "" with username "u5" gives "u5".
std::string FirstOf(std::initializer_list<std::string> v) {
  for (const auto& s : v)
    if (!s.empty()) return s;
  return "";
}

// Never refuses a row: one without an id comes back with an empty id, so callers that need the id
// must check it.
Member MemberOf(const MemberList& m) {
  Member out;
  out.id = FirstOf(
      {dm::IDOf(dm::RawOf(m, "user_id")), dm::IDOf(dm::RawOf(m, "userId")), dm::IDOf(dm::RawOf(m, "id"))});
  out.name =
      dm::Clean(FirstOf({Str(m, "display_name"), Str(m, "displayName"), Str(m, "username")}), dm::kMaxName);
  out.avatar = FirstOf({Str(m, "avatar_image"), Str(m, "avatarImage")});
  out.role = Str(m, "role");
  return out;
}

// All or nothing: one row that is no object drops the whole list. None is distinct from an empty
// list, and callers decide on their fallback from that.
std::optional<std::vector<Member>> MemberRows(std::string_view raw) {
  auto list = dm::Elements(raw);
  if (!list) return std::nullopt;
  std::vector<Member> out;
  out.reserve(list->size());
  for (auto row : *list) {
    auto m = dm::Members(row);
    if (!m) return std::nullopt;
    out.push_back(MemberOf(*m));
  }
  return out;
}

int64_t LastMs(std::string_view raw) {
  std::string t = dm::TrimQuotes(raw);
  if (t.empty() || t == "null") return 0;
  // The default time serves as the failure mark: ParseTime hands it back for a text it can't read,
  // and the comparison below turns it into 0, the "unknown" of Room::last_ms.
  const dm::Time unreadable{};
  dm::Time at = dm::ParseTime(t, unreadable);
  return at == unreadable ? 0 : base::UnixMillis(at);
}

// Yields a quoted, escaped JSON string. The replace handler matters: by default dump throws on
// invalid UTF-8.
std::string JsonStr(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// ---- decoders ----

std::optional<std::vector<Member>> DecodeMembersData(std::string_view raw) { return MemberRows(raw); }

base::Result<std::vector<Room>> DecodeChannels(std::string_view body) {
  std::vector<Room> out;
  if (body.empty()) return out;
  auto top = dm::Members(body);
  if (!top) return base::Fail(kErrUnreadable);
  auto list = dm::Elements(dm::RawOf(*top, "channels"));
  if (!list) return out;
  for (auto raw : *list) {
    auto m = dm::Members(raw);
    // A bad entry costs only itself; the rooms after it are still read.
    if (!m) continue;
    Room r;
    r.id = dm::IDOf(dm::RawOf(*m, "channel_id"));
    // The length is counted in bytes: an id of 128 is kept, one of 129 drops the room.
    if (r.id.empty() || r.id.size() > kMaxRoomID) continue;
    r.name = dm::Clean(Str(*m, "name"), dm::kMaxName);
    r.owner_id = dm::IDOf(dm::RawOf(*m, "owner_id"));
    r.portrait = FirstOf({Str(*m, "group_portrait_thumbnail_url"), Str(*m, "group_portrait_url")});
    r.last_ms = LastMs(dm::RawOf(*m, "last_message_time"));
    // An unreadable member list leaves the room in place with no members, so an empty list here
    // does not prove that the room is empty.
    if (auto members = MemberRows(dm::RawOf(*m, "membersData"))) r.members = std::move(*members);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<Member>> DecodeMembers(std::string_view body) {
  std::vector<Member> out;
  if (body.empty()) return out;
  auto top = dm::Members(body);
  if (!top) return base::Fail(kErrUnreadable);
  auto users = MemberRows(dm::RawOf(*top, "users"));
  // An empty `users` list is passed over just like an unreadable one, and `members` is tried next.
  if (users && !users->empty()) return *users;
  if (auto members = MemberRows(dm::RawOf(*top, "members"))) return *members;
  return out;
}

// Reads the body twice: DecodeHistory supplies the page with its paging fields and the `messages`
// rows, then a non-empty `conversation` list takes the place of those rows.
base::Result<dm::HistPage> DecodeChannelHistory(std::string_view body) {
  auto page = dm::DecodeHistory(body);
  if (!page) return base::Fail(page.error());
  auto top = dm::Members(body);
  if (!top) return page;
  auto rows = dm::Elements(dm::RawOf(*top, "conversation"));
  if (!rows || rows->empty()) return page;
  std::vector<dm::Row> out;
  out.reserve(rows->size());
  for (auto raw : *rows) {
    auto r = dm::DecodeRow(raw);
    // One undecodable row fails the page, so a gap in the history can't pass for a complete page.
    if (!r) return base::Fail(kErrUnreadable);
    out.push_back(std::move(*r));
  }
  // Only the rows are swapped; has_more and the other paging fields stay as DecodeHistory set
  // them.
  page->rows = std::move(out);
  return page;
}

std::optional<int64_t> ReadCount(std::string_view raw) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!raw.empty() && (blank(raw.front()) || raw.front() == '"')) raw.remove_prefix(1);
  while (!raw.empty() && (blank(raw.back()) || raw.back() == '"')) raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Both checks are needed: ec catches text without digits and values beyond int64, the end
  // pointer catches leftovers, as in "3x".
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

base::Result<std::map<std::string, int64_t>> DecodeUnread(std::string_view body) {
  std::map<std::string, int64_t> out;
  if (body.empty()) return out;
  auto top = dm::Members(body);
  if (!top) return base::Fail(kErrUnreadable);
  auto list = dm::Elements(dm::RawOf(*top, "details"));
  if (!list) return out;
  for (auto raw : *list) {
    auto m = dm::Members(raw);
    // In entries flagged `isChannel`, `senderID` carries the room id.
    if (!m || !dm::BoolOf(dm::RawOf(*m, "isChannel"))) continue;
    std::string room = dm::IDOf(dm::RawOf(*m, "senderID"));
    auto n = ReadCount(dm::RawOf(*m, "count"));
    // Must come before out[room], which would create a zero entry for a skipped row. A positive
    // count also keeps the subtraction in the sum below from overflowing.
    if (room.empty() || !n || *n <= 0) continue;
    int64_t& sum = out[room];
    // Counts add up without wrapping around.
    sum = sum > std::numeric_limits<int64_t>::max() - *n ? std::numeric_limits<int64_t>::max() : sum + *n;
  }
  return out;
}

base::Result<envelope::Wrap> DecodeWrap(std::string_view body) {
  auto top = dm::Members(body);
  if (!top) return base::Fail(dm::kErrNotFound);
  envelope::Wrap w;
  w.encrypted_key = Str(*top, "encryptedKey");
  w.iv = Str(*top, "iv");
  w.sender_public_key = Str(*top, "senderPublicKey");
  // An absent or unreadable version becomes 0 and is then refused by the check below, together
  // with negative ones.
  w.key_version = dm::IntOf(dm::RawOf(*top, "keyVersion")).value_or(0);
  if (w.encrypted_key.empty() || w.iv.empty() || w.sender_public_key.empty() || w.key_version <= 0)
    return base::Fail(dm::kErrNotFound);
  return w;
}

// ---- the client ----

HTTP::HTTP(std::shared_ptr<dm::HTTP> dm) : dm_(std::move(dm)) {}

// Asked of the shared client on each call, so no second copy of the id is held here.
std::string HTTP::UserID() const { return dm_->UserID(); }

base::Result<std::vector<std::string>> HTTP::ChannelMutes(const base::Context& ctx) {
  return dm_->MutesOf(ctx, "channel");
}

// The room id is not checked here; the shared client refuses one that can't stand in a path.
base::Status HTTP::SetChannelMute(const base::Context& ctx, const std::string& room, bool muted) {
  return dm_->PutMuteOf(ctx, "channel", room, muted);
}

base::Result<std::map<std::string, int64_t>> HTTP::Unread(const base::Context& ctx) {
  auto body = dm_->Do(ctx, "GET", "/unread-data/" + egress::PathEscape(UserID()), nullptr, "");
  if (!body) return base::Fail(body.error());
  return DecodeUnread(*body);
}

base::Result<std::vector<Room>> HTTP::Channels(const base::Context& ctx) {
  std::map<std::string, std::string> q{{"user_id", UserID()}};
  auto body = dm_->Do(ctx, "GET", "/channels/list", &q, "");
  if (!body) return base::Fail(body.error());
  return DecodeChannels(*body);
}

base::Result<std::vector<Member>> HTTP::Members(const base::Context& ctx, const std::string& room) {
  std::map<std::string, std::string> q{{"channel_id", room}, {"user_id", UserID()}};
  auto body = dm_->Do(ctx, "GET", "/channels/users", &q, "");
  if (!body) return base::Fail(body.error());
  return DecodeMembers(*body);
}

base::Result<dm::HistPage> HTTP::History(const base::Context& ctx, const std::string& room,
                                         const std::string& mode, const std::string& cursor, int limit) {
  std::map<std::string, std::string> q{
      {"channelId", room}, {"userId", UserID()}, {"mode", mode}, {"limit", std::to_string(limit)}};
  // The cursor counts only in "before" mode; in other modes, or when empty, it is left out of the
  // query.
  if (mode == "before" && !cursor.empty()) q["before"] = cursor;
  auto body = dm_->Do(ctx, "GET", "/getChannelConversation", &q, "");
  if (!body) return base::Fail(body.error());
  return DecodeChannelHistory(*body);
}

base::Result<dm::Tally> HTTP::Poll(const base::Context& ctx, const std::string& id) {
  return dm_->Poll(ctx, id);
}

base::Result<dm::Tally> HTTP::PollVote(const base::Context& ctx, const std::string& id,
                                       const std::vector<int64_t>& options) {
  return dm_->PollVote(ctx, id, options);
}

base::Result<dm::KeyAnswer> HTTP::PublicKey(const base::Context& ctx, const std::string& atom) {
  return dm_->PublicKey(ctx, atom);
}

base::Status HTTP::React(const base::Context& ctx, const std::string& id, const std::string& emoji, bool on) {
  return dm_->React(ctx, id, emoji, on);
}

base::Status HTTP::Witness(const base::Context& ctx, const std::vector<std::string>& ids,
                           const std::string& room, const std::string& device) {
  return dm_->Witness(ctx, ids, room, device);
}

base::Result<envelope::Wrap> HTTP::Wrap(const base::Context& ctx, const std::string& room) {
  // The room id becomes a path segment: only a positive decimal id may stand there.
  if (!dm::IsPathID(room)) return base::Fail(dm::kErrRefused);
  auto body = dm_->Do(ctx, "GET", "/auth/channel-key/" + egress::PathEscape(room), nullptr, "");
  if (!body) return base::Fail(body.error());
  return DecodeWrap(*body);
}

base::Status HTTP::RequestKey(const base::Context& ctx, const std::string& room) {
  // The room id travels in the JSON body, not in the path, so it is escaped rather than held to
  // the decimal rule of Wrap. The reply's content is ignored; only failure is reported.
  auto r = dm_->Do(ctx, "POST", "/channels/request-key", nullptr, "{\"channelId\":" + JsonStr(room) + "}");
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace quiv::channels
