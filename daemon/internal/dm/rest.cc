/*
 * Sends the direct message requests to the server and turns the JSON replies into the structs of
 * this namespace. The request methods build a query or a JSON body and pass it to Do, which adds
 * the token, retries once after a 401, maps statuses to errors and strips an outer data object.
 * The result then goes to a Decode function or is read in place. Parsed members are views, so the
 * reply text has to outlive them. An empty successful reply comes out of Do as an empty string,
 * which most readers take as an empty result.
 */
#include "internal/dm/rest.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/unicode_space.h"
#include "internal/dm/helpers.h"
#include "internal/egress/egress.h"
#include "internal/egress/url.h"

namespace quiv::dm {

namespace {

using Json = nlohmann::json;
using MemberList = std::vector<std::pair<std::string, std::string_view>>;

const base::Error kErrUnreadable("dm: the reply does not read");

// Marking with the sentinel ties the detailed error to kErrUnreachable, so the text can vary while
// the kind of failure stays recognisable.
base::Error Unreachable(std::string_view detail) {
  return base::Error(std::string(kErrUnreachable.Text()) + ": " + std::string(detail)).Mark(kErrUnreachable);
}

base::Error StatusErr(const base::Error& sentinel, int status) {
  return base::Error(fmt::format("{}: status {}", sentinel.Text(), status)).Mark(sentinel);
}

// Returns the string quoted and escaped, ready to be pasted into a body. Bytes that are not valid
// UTF-8 become U+FFFD, where the default handler of dump would throw.
std::string JsonStr(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The map is sorted by key, so the parameters come out in a fixed order whatever order they were
// added in.
std::string QueryOf(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += egress::QueryEscape(k) + "=" + egress::QueryEscape(v);
  }
  return out;
}

std::optional<MemberList> Obj(std::string_view raw) { return Members(raw); }

std::string Str(const MemberList& m, std::string_view key) { return StringOf(RawOf(m, key)); }

}  // namespace

HTTP::HTTP(std::string base, std::shared_ptr<socketlink::Auth> auth,
           std::shared_ptr<egress::HttpClient> client)
    : base_(std::move(base)), auth_(std::move(auth)), client_(std::move(client)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Returns the reply as JSON text, or an error marked or equal to one of the sentinels. A null
// query adds no question mark, and an empty body adds no Content-Type. There are at most two
// attempts, and the second happens only after a 401 and a successful Refresh.
base::Result<std::string> HTTP::Do(const base::Context& ctx, const std::string& method,
                                   const std::string& path, const std::map<std::string, std::string>* query,
                                   const std::string& body) {
  std::string first_user;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Credentials are read anew on each attempt, so the retry carries the refreshed token.
    auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
    if (!creds) return base::Fail(kErrNotSignedIn);
    // The first attempt fixes the user. If another account has signed in by the retry, the call
    // stops, since the same request would otherwise go out under that account's token.
    if (attempt == 0)
      first_user = creds->user_id;
    else if (creds->user_id != first_user)
      return base::Fail(kErrNotSignedIn);
    egress::Request req;
    req.method = method;
    req.url = base_ + path;
    if (query) req.url += "?" + QueryOf(*query);
    req.headers.emplace_back("Authorization", "Bearer " + creds->token);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    req.max_body = kMaxReply;
    auto client = client_ ? client_ : egress::Client(std::chrono::seconds(20));
    auto resp = client->Do(ctx, req);
    // The transport's text names no address of ours beyond host and port; the query never shows.
    if (!resp) return base::Fail(Unreachable(resp.error().Text()));
    // The account may also change while the request is under way. This check comes before the
    // status is looked at, so a reply fetched for one user is not handed over once another has
    // signed in.
    auto now = auth_->GetCreds();
    if (!now || now->user_id != first_user) return base::Fail(kErrNotSignedIn);
    int st = resp->status;
    if (st == 401) {
      if (attempt == 0) {
        // A failed refresh ends the call as not signed in, and so does a second 401, which keeps a
        // rejected token from looping.
        if (!auth_->Refresh(ctx)) return base::Fail(kErrNotSignedIn);
        continue;
      }
      return base::Fail(kErrNotSignedIn);
    }
    if (st == 404) return base::Fail(kErrNotFound);
    // Too many requests and server errors count as unreachable, while other statuses outside 200
    // to 299 count as refused. So 503 gives kErrUnreachable, and 403 or an unfollowed 302 gives
    // kErrRefused.
    if (st == 429 || st >= 500) return base::Fail(StatusErr(kErrUnreachable, st));
    if (st < 200 || st > 299) return base::Fail(StatusErr(kErrRefused, st));
    std::string_view b = base::TrimSpace(resp->body);
    if (b.empty()) return std::string();
    // Only an object under data is unwrapped: {"data":{"a":1}} gives {"a":1}, but when data is a
    // list or a string the whole reply is returned.
    if (auto m = Obj(b)) {
      std::string_view d = RawOf(*m, "data");
      if (!d.empty() && d.front() == '{') return std::string(d);
    }
    return std::string(b);
  }
  return base::Fail(kErrNotSignedIn);
}

std::string HTTP::UserID() const {
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  return creds ? creds->user_id : "";
}

// Reads leniently: a row that is not an object is skipped, as is any conversation other than
// "1:1", and a missing list gives an empty page. Only a body that is not an object fails.
base::Result<ConvPage> DecodeConversations(std::string_view body) {
  ConvPage page;
  if (body.empty()) return page;
  auto top = Obj(body);
  if (!top) return base::Fail(kErrUnreadable);
  if (auto rows = Elements(RawOf(*top, "conversations"))) {
    for (auto raw : *rows) {
      auto r = Obj(raw);
      if (!r || Str(*r, "conversation_type") != "1:1") continue;
      Conv c;
      c.peer_id = IDOf(RawOf(*r, "target_id"));
      c.display_name = Str(*r, "display_name");
      c.avatar_url = Str(*r, "avatar_url");
      c.unread = IntOf(RawOf(*r, "unread_count")).value_or(0);
      // Without a readable last_message object, last keeps its default, so a conversation with no
      // message can be told from one whose message has empty fields.
      if (auto lm = Obj(RawOf(*r, "last_message"))) {
        LastMsg l;
        l.message_id = IDOf(RawOf(*lm, "message_id"));
        l.content = Str(*lm, "content");
        l.iv = Str(*lm, "iv");
        l.encrypted = BoolOf(RawOf(*lm, "is_encrypted"));
        l.type = Str(*lm, "type");
        l.sender_id = IDOf(RawOf(*lm, "sender_id"));
        l.timestamp_ms = IntOf(RawOf(*lm, "timestamp")).value_or(0);
        l.status = Str(*lm, "status");
        c.last = l;
      }
      page.conversations.push_back(std::move(c));
    }
  }
  if (auto p = Obj(RawOf(*top, "pagination"))) {
    page.has_more = BoolOf(RawOf(*p, "has_more"));
    page.next_cursor = IDOf(RawOf(*p, "next_cursor"));
  }
  return page;
}

// Returns nothing only when raw is not an object. The timestamp, uri, reaction_summary,
// pulse_metadata and reply_data fields keep their raw JSON text, so a reader has to parse them,
// and a JSON string there still has its quotes.
std::optional<Row> DecodeRow(std::string_view raw) {
  auto m = Obj(raw);
  if (!m) return std::nullopt;
  Row r;
  r.message_id = IDOf(RawOf(*m, "message_id"));
  r.message = Str(*m, "message");
  r.sender_id = IDOf(RawOf(*m, "sender_id"));
  r.recipient_id = IDOf(RawOf(*m, "recipient_id"));
  r.timestamp = std::string(RawOf(*m, "timestamp"));
  r.status = Str(*m, "status");
  r.message_type = Str(*m, "message_type");
  r.uri = std::string(RawOf(*m, "uri"));
  // The version and the iv are set only when their keys are present, so a missing version is not
  // mistaken for version 0.
  if (auto v = RawOf(*m, "encryption_version"); !v.empty()) r.enc_version = IntOf(v);
  if (auto v = RawOf(*m, "iv"); !v.empty()) r.iv = StringOf(v);
  r.is_encrypted = BoolOf(RawOf(*m, "is_encrypted"));
  r.reaction_summary = std::string(RawOf(*m, "reaction_summary"));
  r.pulse_metadata = std::string(RawOf(*m, "pulse_metadata"));
  r.reply_data = std::string(RawOf(*m, "replyData"));
  r.is_edited = BoolOf(RawOf(*m, "is_edited"));
  r.sender_public_key = Str(*m, "senderPublicKey");
  r.peer_public_key = Str(*m, "peerPublicKey");
  return r;
}

// Stricter than the conversation list: one unreadable row fails the whole page, so a message
// cannot drop out of the history unnoticed.
base::Result<HistPage> DecodeHistory(std::string_view body) {
  HistPage page;
  if (body.empty()) return page;
  auto top = Obj(body);
  if (!top) return base::Fail(kErrUnreadable);
  // A reply without messages is an empty page, but a messages value that is not a list is an
  // error.
  if (auto rows = Elements(RawOf(*top, "messages"))) {
    for (auto raw : *rows) {
      auto r = DecodeRow(raw);
      if (!r) return base::Fail(kErrUnreadable);
      page.rows.push_back(std::move(*r));
    }
  } else if (!RawOf(*top, "messages").empty()) {
    return base::Fail(kErrUnreadable);
  }
  if (auto p = Obj(RawOf(*top, "pagination"))) {
    page.has_more = BoolOf(RawOf(*p, "hasMoreBefore"));
    page.unread = IntOf(RawOf(*p, "unreadCount")).value_or(0);
    page.oldest_id = IDOf(RawOf(*p, "oldestMessageId"));
    page.newest_id = IDOf(RawOf(*p, "newestMessageId"));
    page.total_count = IntOf(RawOf(*p, "totalCount")).value_or(0);
  }
  return page;
}

// An empty body or a reply without a poll object gives a tally of zeros and not an error. An
// unreadable count becomes 0, and an entry of mine that is no integer is dropped.
base::Result<Tally> DecodeTally(std::string_view body) {
  Tally t;
  if (body.empty()) return t;
  auto top = Obj(body);
  if (!top) return base::Fail(kErrUnreadable);
  auto p = Obj(RawOf(*top, "poll"));
  if (!p) return t;
  t.options = IntOf(RawOf(*p, "options")).value_or(0);
  t.multi = BoolOf(RawOf(*p, "multi"));
  t.closed = BoolOf(RawOf(*p, "closed"));
  if (auto c = Obj(RawOf(*p, "counts")))
    for (const auto& [k, v] : *c) t.counts[k] = IntOf(v).value_or(0);
  if (auto mine = Elements(RawOf(*p, "mine")))
    for (auto v : *mine)
      if (auto i = IntOf(v)) t.mine.push_back(*i);
  return t;
}

base::Result<ConvPage> HTTP::Conversations(const base::Context& ctx, int limit, const std::string& cursor) {
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::map<std::string, std::string> q{{"userId", creds ? creds->user_id : ""},
                                       {"limit", std::to_string(limit)}};
  if (!cursor.empty()) q["cursor"] = cursor;
  auto body = Do(ctx, "GET", "/conversations/list", &q, "");
  if (!body) return base::Fail(body.error());
  return DecodeConversations(*body);
}

base::Result<HistPage> HTTP::History(const base::Context& ctx, const std::string& peer,
                                     const std::string& mode, const std::string& before, int limit) {
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::map<std::string, std::string> q{{"user1", creds ? creds->user_id : ""},
                                       {"user2", peer},
                                       {"mode", mode},
                                       {"limit", std::to_string(limit)}};
  // The cursor is sent only in "before" mode; with any other mode a before argument is ignored.
  if (mode == "before" && !before.empty()) q["before"] = before;
  auto body = Do(ctx, "GET", "/getConversation", &q, "");
  if (!body) return base::Fail(body.error());
  return DecodeHistory(*body);
}

base::Result<KeyAnswer> HTTP::PublicKey(const base::Context& ctx, const std::string& atom) {
  if (!IsPathID(atom)) return base::Fail(kErrRefused);
  auto body = Do(ctx, "GET", "/auth/encryption-key/" + egress::PathEscape(atom), nullptr, "");
  if (!body) return base::Fail(body.error());
  KeyAnswer k;
  if (auto m = Obj(*body)) {
    k.key = Str(*m, "publicKey");
    k.version = IntOf(RawOf(*m, "version")).value_or(0);
  } else if (!body->empty()) {
    return base::Fail(kErrUnreadable);
  }
  // A reply without a key gives the same error as a 404, so callers have one case for a peer who
  // has no key.
  if (k.key.empty()) return base::Fail(kErrNotFound);
  return k;
}

// Reports the ids in one request. At most 500 valid ids are sent and the rest are left out, so a
// caller with more has to split the list. With no valid id it succeeds without a request.
base::Status HTTP::Witness(const base::Context& ctx, const std::vector<std::string>& ids,
                           const std::string& room, const std::string& device) {
  std::string list;
  size_t n = 0;
  for (const auto& id : ids) {
    if (n >= 500) break;
    if (!IsPathID(id)) continue;
    // The ids stand in the array without quotes, as in [11,12], so the IsPathID check above
    // decides what may enter the body. The old value of n is tested, which leaves the first id
    // without a comma.
    list += (n++ ? "," : "") + id;
  }
  if (n == 0) return {};
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::string body = "{\"userId\":" + JsonStr(creds ? creds->user_id : "") + ",\"messageIds\":[" + list + "]";
  // The device and the room are optional, and their keys are left out when empty.
  if (!device.empty()) body += ",\"deviceId\":" + JsonStr(device);
  if (!room.empty()) body += ",\"channelId\":" + JsonStr(room);
  body += "}";
  auto r = Do(ctx, "POST", "/messages/batch/witness", nullptr, body);
  if (!r) return base::Fail(r.error());
  return {};
}

// Adding posts the emoji in the body, while removing names it in the path of a DELETE. Both
// therefore need the checks below, and both send the user's id in the body.
base::Status HTTP::React(const base::Context& ctx, const std::string& message_id, const std::string& emoji,
                         bool on) {
  // An id or emoji that could climb out of its path segment would carry the token to another route.
  if (!IsPathID(message_id) || emoji.empty() || emoji == "." || emoji == "..") return base::Fail(kErrRefused);
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::string user = JsonStr(creds ? creds->user_id : "");
  base::Result<std::string> r;
  if (on)
    r = Do(ctx, "POST", "/messages/" + egress::PathEscape(message_id) + "/reactions", nullptr,
           "{\"emoji\":" + JsonStr(emoji) + ",\"userId\":" + user + "}");
  else
    r = Do(ctx, "DELETE",
           "/messages/" + egress::PathEscape(message_id) + "/reactions/" + egress::PathEscape(emoji), nullptr,
           "{\"userId\":" + user + "}");
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Tally> HTTP::Poll(const base::Context& ctx, const std::string& message_id) {
  if (!IsPathID(message_id)) return base::Fail(kErrRefused);
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::map<std::string, std::string> q{{"userId", creds ? creds->user_id : ""}};
  auto body = Do(ctx, "GET", "/messages/" + egress::PathEscape(message_id) + "/poll", &q, "");
  if (!body) return base::Fail(body.error());
  return DecodeTally(*body);
}

// The choices go out as a list of integers, for example {"options":[0,2],"userId":"42"}, and an
// empty vector sends []. The tally returned is read from the reply to the vote, so no second
// request is needed.
base::Result<Tally> HTTP::PollVote(const base::Context& ctx, const std::string& message_id,
                                   const std::vector<int64_t>& options) {
  if (!IsPathID(message_id)) return base::Fail(kErrRefused);
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::string list;
  for (size_t i = 0; i < options.size(); ++i) list += (i ? "," : "") + std::to_string(options[i]);
  auto body = Do(ctx, "POST", "/messages/" + egress::PathEscape(message_id) + "/poll/vote", nullptr,
                 "{\"options\":[" + list + "],\"userId\":" + JsonStr(creds ? creds->user_id : "") + "}");
  if (!body) return base::Fail(body.error());
  return DecodeTally(*body);
}

base::Result<std::vector<std::string>> HTTP::Blocks(const base::Context& ctx) {
  auto body = Do(ctx, "GET", "/api/me/reachability", nullptr, "");
  if (!body) return base::Fail(body.error());
  std::vector<std::string> out;
  auto top = Obj(*body);
  // An empty body means no blocks, but other text that is not an object fails, so it does not pass
  // for an empty block list. MutesOf and Friends draw the same line.
  if (!top) return body->empty() ? out : base::Result<std::vector<std::string>>(base::Fail(kErrUnreadable));
  if (auto list = Elements(RawOf(*top, "blocks")))
    for (auto raw : *list)
      if (auto m = Obj(raw)) out.push_back(IDOf(RawOf(*m, "userId")));
  return out;
}

// The server returns mutes of all kinds in one list, so the wanted kind is picked out here. Mutes
// asks for "dm".
base::Result<std::vector<std::string>> HTTP::MutesOf(const base::Context& ctx, const std::string& kind) {
  auto body = Do(ctx, "GET", "/api/me/mutes", nullptr, "");
  if (!body) return base::Fail(body.error());
  std::vector<std::string> out;
  auto top = Obj(*body);
  if (!top) return body->empty() ? out : base::Result<std::vector<std::string>>(base::Fail(kErrUnreadable));
  if (auto list = Elements(RawOf(*top, "mutes")))
    for (auto raw : *list)
      if (auto m = Obj(raw))
        if (Str(*m, "kind") == kind) out.push_back(IDOf(RawOf(*m, "targetId")));
  return out;
}

base::Result<std::vector<std::string>> HTTP::Mutes(const base::Context& ctx) { return MutesOf(ctx, "dm"); }

// The target is written as a bare number, as in {"kind":"dm","muted":true,"targetId":77}, so it
// must pass IsPathID before the body is built.
base::Status HTTP::PutMuteOf(const base::Context& ctx, const std::string& kind, const std::string& target,
                             bool muted) {
  if (!IsPathID(target)) return base::Fail(kErrRefused);
  auto r = Do(ctx, "PUT", "/api/me/mutes", nullptr,
              "{\"kind\":" + JsonStr(kind) + ",\"muted\":" + (muted ? "true" : "false") +
                  ",\"targetId\":" + target + "}");
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status HTTP::PutMute(const base::Context& ctx, const std::string& target, bool muted) {
  return PutMuteOf(ctx, "dm", target, muted);
}

// Rows are returned whatever their request_status, so a caller that wants accepted friends only
// has to filter on it.
base::Result<std::vector<FriendRow>> HTTP::Friends(const base::Context& ctx) {
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  std::map<std::string, std::string> q{{"user_id", creds ? creds->user_id : ""}};
  auto body = Do(ctx, "GET", "/friends", &q, "");
  if (!body) return base::Fail(body.error());
  std::vector<FriendRow> out;
  auto top = Obj(*body);
  if (!top) return body->empty() ? out : base::Result<std::vector<FriendRow>>(base::Fail(kErrUnreadable));
  if (auto list = Elements(RawOf(*top, "friends")))
    for (auto raw : *list)
      if (auto m = Obj(raw))
        out.push_back({IDOf(RawOf(*m, "id")), Str(*m, "username"), Str(*m, "nickname"),
                       Str(*m, "request_status"), BoolOf(RawOf(*m, "is_ai_friend"))});
  return out;
}

// Stores one message from the user to the Companion, whose id 1 is fixed as the recipient. The
// text must already be sealed, because message and iv are sent just as they stand in the Thought.
base::Result<std::string> HTTP::SaveThought(const base::Context& ctx, const Thought& t) {
  std::string body =
      "{\"client_msg_id\":" + JsonStr(t.client_msg_id) +
      ",\"encryption_version\":" + std::to_string(t.enc_version) +
      ",\"is_encrypted\":true,\"iv\":" + JsonStr(t.iv) + ",\"message\":" + JsonStr(t.sealed) +
      ",\"message_type\":\"text\",\"recipient_id\":\"1\",\"sender_id\":" + JsonStr(t.sender_id) + "}";
  auto r = Do(ctx, "POST", "/saveAIMessage", nullptr, body);
  if (!r) return base::Fail(r.error());
  auto m = Obj(*r);
  // A successful reply that is not an object returns an empty id and no error, so callers have to
  // accept a saved message whose id is unknown.
  if (!m) return std::string();
  // Do has already removed one data object, so the id usually stands at the top. A further data
  // object inside is tried first, and the top level is used when that gives no id.
  if (auto d = Obj(RawOf(*m, "data"))) {
    std::string id = IDOf(RawOf(*d, "message_id"));
    if (!id.empty()) return id;
  }
  return IDOf(RawOf(*m, "message_id"));
}

// Each key of the reply is an emoji and its value a list of users: {"x":[{"userId":42}]} gives x
// with the id 42. An emoji left without a readable id is dropped, and a reply that is not an
// object gives an empty map, not an error.
base::Result<std::map<std::string, std::vector<std::string>>> HTTP::Reactors(const base::Context& ctx,
                                                                             const std::string& message_id) {
  if (!IsPathID(message_id)) return base::Fail(kErrRefused);
  auto body = Do(ctx, "GET", "/messages/" + egress::PathEscape(message_id) + "/reactions", nullptr, "");
  if (!body) return base::Fail(body.error());
  std::map<std::string, std::vector<std::string>> out;
  auto top = Obj(*body);
  if (!top) return out;
  for (const auto& [emoji, raw] : *top) {
    std::vector<std::string> ids;
    if (auto list = Elements(raw))
      for (auto e : *list)
        if (auto m = Obj(e)) {
          std::string id = IDOf(RawOf(*m, "userId"));
          if (!id.empty()) ids.push_back(id);
        }
    if (!ids.empty()) out[emoji] = std::move(ids);
  }
  return out;
}

}  // namespace quiv::dm
