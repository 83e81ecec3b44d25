/*
 * Plays the server side of encrypted group rooms for tests: HTTP handlers answer a client from
 * rooms held in memory, while control calls script what those rooms contain. Making a room
 * generates its keys, wrapping one leaves a sealed copy for the user to fetch, and posting appends
 * a history row and may push the same message on the social socket. One mutex, mu_, guards the
 * room state; helpers named Locked, and MemberRows, expect it to be held already. Handlers settle
 * the session before taking it, and social socket calls are made with it released. Install and
 * InstallControl run after construction, because their handlers share ownership of the object.
 */
#include "testing/cloud/room_routes.h"

#include <sodium.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/social.h"
#include "testing/cloud/state.h"

namespace quiv::testcloud {

namespace {

using json = nlohmann::json;

HttpResponse Unauthorized() { return HttpResponse::Json(401, {{"error", "unauthorized"}}); }
// An unknown room and a room the user is not in get this same answer, so a client cannot tell the
// two apart.
HttpResponse NotYours() { return HttpResponse::Json(403, {{"error", "not a member of that room"}}); }

// Decimal ids travel as JSON numbers, as the service writes them.
json IdValue(const std::string& id) {
  // At most 18 digits are converted, so the largest value is 999999999999999999, which fits in
  // int64 and std::stoll cannot overflow. "501" becomes 501 and "007" becomes 7, while "r1", an
  // empty id or a 19-digit id stays a string.
  if (!id.empty() && id.size() < 19 && id.find_first_not_of("0123456789") == std::string::npos)
    return json(std::stoll(id));
  return json(id);
}

// Gives the numeric order of a history row. IdValue leaves ids of 19 or more digits as strings, so
// both forms are read here. An absent id, or one that does not parse or fit in int64, counts as 0
// and sorts first.
int64_t RowId(const json& row) {
  auto it = row.find("message_id");
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  try {
    return it->is_string() ? std::stoll(it->get<std::string>()) : 0;
  } catch (...) {
    return 0;
  }
}

// A secretbox of the text under the key: (content, iv) in base64.
std::pair<std::string, std::string> SecretBox(const std::string& text, const std::string& key) {
  // Each call draws a new random nonce, because a secretbox nonce must not repeat under one key.
  // The output is the text plus a 16-byte tag, so "hi" gives 18 bytes before base64. The key
  // length is not checked here: the caller must pass a full 32-byte key.
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string out(text.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return {base::Base64StdEncode(out), base::Base64StdEncode(nonce)};
}

// Reverses SecretBox, giving nullopt for bad base64, wrong sizes, a wrong key or altered content.
// An empty string is a valid result: it is what a box holding only the tag opens to.
std::optional<std::string> SecretOpen(const std::string& content_b64, const std::string& iv_b64,
                                      const std::string& key) {
  auto box = base::Base64StdDecode(content_b64);
  auto nonce = base::Base64StdDecode(iv_b64);
  // The size check has to come before the subtraction below, since a box shorter than the tag
  // would wrap the unsigned length around to a huge allocation.
  if (!box || !nonce || box->size() < crypto_secretbox_MACBYTES ||
      nonce->size() != crypto_secretbox_NONCEBYTES || key.size() != crypto_secretbox_KEYBYTES)
    return std::nullopt;
  std::string out(box->size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                                 reinterpret_cast<const unsigned char*>(nonce->data()),
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  return out;
}

}  // namespace

Rooms::Rooms(Cloud* cloud, std::shared_ptr<clock::Clock> clock) : cloud_(cloud), clock_(std::move(clock)) {
  // Must precede any key generation or sealing. sodium_init returns 1 when the library is already
  // initialised, so only a negative result is fatal and several Rooms can exist in one process.
  if (sodium_init() < 0) abort();
}

// Builds and checks the whole room in a local before taking the lock, so a refused spec leaves an
// existing room of that id untouched. Replacing a room discards its old keys, rows, wraps, unread
// count and key answer.
bool Rooms::Make(const RoomSpec& spec) {
  if (spec.id.empty()) return false;
  Room r;
  r.spec = spec;
  // The user gets no peer, so WrapLocked can never choose the user as the member who wraps.
  r.members.push_back({RoomMember{spec.user, "", "", ""}, nullptr});
  for (const auto& m : spec.members) {
    if (m.atom.empty()) return false;
    r.members.push_back({m, std::make_shared<ScriptedPeer>(m.atom)});
  }
  // With epochs at 3 the keys are 1, 2 and 3. Zero or less leaves the room without keys, and then
  // only unencrypted posts work.
  for (int e = 1; e <= spec.epochs; ++e) {
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    r.keys[e] = key;
  }
  std::lock_guard l(mu_);
  // Must run before the assignment below, which inserts the id. It keeps each id in order_ once,
  // so a replaced room keeps its place in the list, and handlers can use rooms_.at() on every id
  // in order_.
  if (!rooms_.count(spec.id)) order_.push_back(spec.id);
  rooms_[spec.id] = std::move(r);
  return true;
}

// With prefix "r" and count 3 this makes r1, r2 and r3, with times ending in 001, 002 and 003. The
// null peers mean Wrap answers "no such scripted member" for these rooms. An existing room of the
// same id is replaced, and a count below 1 makes nothing.
void Rooms::MakeBare(const std::string& user, const std::string& prefix, int count) {
  std::lock_guard l(mu_);
  for (int i = 1; i <= count; ++i) {
    Room r;
    r.spec.id = prefix + std::to_string(i);
    r.spec.name = "Room " + std::to_string(i);
    r.spec.user = user;
    r.spec.epochs = 0;
    r.spec.last_ms = 1700000000000 + i;
    r.members.push_back({RoomMember{user, "", "", ""}, nullptr});
    for (const char* a : {"501", "502"})
      r.members.push_back({RoomMember{a, std::string("M") + a, "", ""}, nullptr});
    if (!rooms_.count(r.spec.id)) order_.push_back(r.spec.id);
    rooms_[r.spec.id] = std::move(r);
  }
}

// Only nullopt brings the real members back. An optional holding a JSON null is kept as an
// override and listed as null. An unknown room is ignored.
void Rooms::SetMembersData(const std::string& room, std::optional<json> raw) {
  std::lock_guard l(mu_);
  if (auto it = rooms_.find(room); it != rooms_.end()) it->second.members_data = std::move(raw);
}

// Takes mu_ itself, and the mutex is not recursive, so this must not be called from code that
// already holds it. An unknown room and an unknown epoch both give "".
std::string Rooms::Key(const std::string& room, int64_t epoch) {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return "";
  auto k = it->second.keys.find(epoch);
  return k == it->second.keys.end() ? "" : k->second;
}

bool Rooms::MemberLocked(const Room& r, const std::string& atom) const {
  return !atom.empty() &&
         std::any_of(r.members.begin(), r.members.end(), [&](const Member& m) { return m.m.atom == atom; });
}

// Requires mu_ to be held. It returns the reason for a refusal, or "" once the wrap is stored. The
// user only needs an account with a published key; membership is checked by the route that hands
// the wrap out.
std::string Rooms::WrapLocked(Room& r, const std::string& member, const std::string& user, int64_t epoch) {
  const Member* by = nullptr;
  // Only members with a peer qualify. An empty name picks the first of them, and a named member
  // without a peer is treated as not found.
  for (const auto& m : r.members)
    if (m.peer && (member.empty() || m.m.atom == member)) {
      by = &m;
      break;
    }
  if (!by) return "no such scripted member";
  if (r.keys.empty()) return "the room has no keys";
  // The map is ordered by epoch, so its last entry is the highest: with keys 1 to 3, epoch 0
  // becomes 3. The emptiness check above must come first, because rbegin() of an empty map cannot
  // be dereferenced.
  if (epoch <= 0) epoch = r.keys.rbegin()->first;
  auto key = r.keys.find(epoch);
  if (key == r.keys.end()) return "the room has no key of that epoch";
  std::string pub = cloud_->state().With([&](Data& d) {
    auto it = d.accounts.find(user);
    return it == d.accounts.end() ? std::string() : it->second.encryption_key_b64;
  });
  if (pub.empty()) return "the account has no published key";
  // What is sealed is the base64 text of the key, 44 characters for 32 bytes, so whoever opens the
  // wrap still has to decode it.
  auto [content, iv] = by->peer->Seal(base::Base64StdEncode(key->second), pub);
  if (content.empty()) return "the account's published key is not a key";
  // A user has one wrap per room, so wrapping epoch 2 after epoch 1 replaces the first. keyVersion
  // holds the resolved epoch, never the 0 that asked for the highest.
  r.wraps[user] = {{"encryptedKey", content},
                   {"iv", iv},
                   {"keyVersion", epoch},
                   {"senderPublicKey", by->peer->PublicB64()}};
  return "";
}

std::string Rooms::Wrap(const std::string& room, const std::string& member, const std::string& user,
                        int64_t epoch) {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return "no such room";
  return WrapLocked(it->second, member, user, epoch);
}

void Rooms::Unwrap(const std::string& room, const std::string& user) {
  std::lock_guard l(mu_);
  if (auto it = rooms_.find(room); it != rooms_.end()) it->second.wraps.erase(user);
}

// Works in two steps: the row is built and stored under mu_, then the frame is pushed after the
// lock is released. By the time of the push the row is already in the history, so the "no such
// session" failure does not undo it.
json Rooms::Posted(const Post& p, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return json(nullptr);
  };
  // Digits are required because RowId orders the history, and the before paging, by numeric value.
  if (p.message_id.empty() || p.message_id.find_first_not_of("0123456789") != std::string::npos)
    return fail("message_id is a decimal id");
  json row, frame;
  {
    std::lock_guard l(mu_);
    auto it = rooms_.find(p.room);
    if (it == rooms_.end()) return fail("no such room");
    Room& r = it->second;
    // A peer is not needed to post, so the user and unscripted members can be senders too.
    const Member* by = nullptr;
    for (const auto& m : r.members)
      if (m.m.atom == p.member) by = &m;
    if (!by) return fail("no such member");
    // A given timestamp goes into the row exactly as passed. If it does not parse, the post still
    // succeeds and only the room's last message time stays as it was.
    std::string at = p.timestamp.empty() ? base::FormatRFC3339(clock_->Now()) : p.timestamp;
    std::string content, iv;
    if (p.epoch > 0) {
      auto key = r.keys.find(p.epoch);
      if (key == r.keys.end()) return fail("the room has no key of that epoch");
      std::tie(content, iv) = SecretBox(p.text, key->second);
    } else {
      content = p.text;
    }
    row = {{"message_id", IdValue(p.message_id)},
           {"sender_id", IdValue(p.member)},
           {"channel_id", IdValue(p.room)},
           {"message", content},
           {"is_encrypted", p.epoch > 0},
           {"message_type", p.message_type},
           {"timestamp", at},
           {"status", "sent"}};
    // These two fields exist only on encrypted rows. A plain row carries its text directly in
    // message and has neither.
    if (p.epoch > 0) {
      row["iv"] = iv;
      row["encryption_version"] = p.epoch;
    }
    r.rows.push_back(row);
    // Keeps rows in id order whatever order they are posted in, which paging relies on: posting 12
    // and then 10 stores 10, 12. Rows with equal ids are both kept, in posting order.
    std::stable_sort(r.rows.begin(), r.rows.end(),
                     [](const json& a, const json& b) { return RowId(a) < RowId(b); });
    // The maximum means that adding an older message to the history does not move the room's last
    // message time backwards.
    if (auto t = base::ParseRFC3339(at)) r.spec.last_ms = std::max(r.spec.last_ms, base::UnixMillis(*t));
    if (p.push) {
      // The pushed frame differs from the stored row: the id is named messageId instead of
      // message_id, and the sender's name is added.
      json data = row;
      data.erase("message_id");
      data["messageId"] = IdValue(p.message_id);
      data["senderName"] = by->m.name;
      frame = {{"type", "receive_channel_pulse"}, {"data", data}};
    }
  }
  // The frame is still null when no push was asked for, and then the socket is not touched.
  if (!frame.is_null() && !cloud_->Social().Push(frame.dump(), p.session)) return fail("no such session");
  return row;
}

// Affects later requests only. A timer already armed carries its own copy of the answer it was
// armed with.
void Rooms::Answer(const std::string& room, KeyAnswer a) {
  std::lock_guard l(mu_);
  if (auto it = rooms_.find(room); it != rooms_.end()) it->second.answer = std::move(a);
}

std::vector<std::pair<std::string, std::string>> Rooms::Requests() {
  std::lock_guard l(mu_);
  return requests_;
}

void Rooms::SetUnread(const std::string& room, int64_t count) {
  std::lock_guard l(mu_);
  if (auto it = rooms_.find(room); it != rooms_.end()) it->second.unread = count;
}

void Rooms::SetUnreadExtras(std::vector<json> raw) {
  std::lock_guard l(mu_);
  unread_extras_ = std::move(raw);
}

// Only builds the frame: it neither pushes it nor changes the stored row. Key locks mu_ by itself,
// so the caller must not hold it. An unknown room or epoch gives "".
std::string Rooms::EditFrame(const std::string& room, const std::string& member,
                             const std::string& message_id, const std::string& text, int64_t epoch) {
  std::string key = Key(room, epoch);
  if (key.empty()) return "";
  auto [content, iv] = SecretBox(text, key);
  return RoomChangeFrame("pulse_edited", room,
                         {{"message_id", IdValue(message_id)},
                          {"sender_id", IdValue(member)},
                          {"new_content", content},
                          {"iv", iv},
                          {"encryption_version", epoch}});
}

// Copies the keys under the lock and reads the socket's frames without it. Messages that cannot be
// opened are still listed, with opened false, so a test can tell a failed opening from an empty
// text.
std::vector<RoomSent> Rooms::Sent(const std::string& room) {
  std::map<int64_t, std::string> keys;
  {
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(room); it != rooms_.end()) keys = it->second.keys;
  }
  std::vector<RoomSent> out;
  for (const auto& f : cloud_->Social().FramesOf("send_channel_pulse")) {
    const json& d = f.value("data", json::object());
    if (!d.is_object() || Flex(d, "channel_id") != room) continue;
    RoomSent s;
    s.temp_id = Flex(d, "temp_id");
    // A missing version reads as 0, and keys are numbered from 1, so such a message finds no key
    // and stays unopened.
    s.epoch = d.value("encryption_version", int64_t{0});
    s.companion_copy = d.contains("ai_content") || d.contains("recipient_id");
    if (auto k = keys.find(s.epoch); k != keys.end()) {
      if (auto t = SecretOpen(Flex(d, "message"), Flex(d, "iv"), k->second)) {
        s.text = *t;
        s.opened = true;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Requires mu_ to be held. With as_listed set, an override from SetMembersData is returned as it
// is, whatever its JSON shape; otherwise rows are built from the members, leaving out empty names
// and avatars.
json Rooms::MemberRows(const Room& r, bool as_listed) const {
  if (as_listed && r.members_data) return *r.members_data;
  json rows = json::array();
  for (const auto& m : r.members) {
    json row = {{"user_id", IdValue(m.m.atom)}, {"role", m.m.role.empty() ? "member" : m.m.role}};
    if (!m.m.name.empty()) row["display_name"] = m.m.name;
    if (!m.m.avatar.empty()) row["avatar_image"] = m.m.avatar;
    rows.push_back(row);
  }
  return rows;
}

Rooms::~Rooms() {
  // Route handlers own the object through shared pointers while timer callbacks hold only a weak
  // one, so a pending timer does not prevent this destructor from running.
  for (auto& t : timers_) t->Stop();
}

void Rooms::Install() {
  // Needs an existing shared_ptr owner and throws std::bad_weak_ptr otherwise, so this cannot be
  // done in the constructor. Each handler captures self to keep the object alive for as long as
  // the route exists.
  auto self = shared_from_this();
  // The user of the session, when the named user is that user; else the refusal.
  auto user_of = [](State& state, const HttpRequest& req, const std::string& named,
                    std::string* uid) -> std::optional<HttpResponse> {
    // An empty result means the handler may go on, with uid set. An absent user parameter passes
    // here and the session's user is used; a missing session is reported before a mismatched user.
    auto u = SessionUser(state, req);
    if (!u) return Unauthorized();
    if (!named.empty() && named != *u) return HttpResponse::Json(403, {{"error", "not yours"}});
    *uid = *u;
    return std::nullopt;
  };
  cloud_->Route("api", "GET", "/channels/list", [this, self, user_of](const HttpRequest& req, State& state) {
    std::string uid;
    if (auto r = user_of(state, req, req.Query("user_id"), &uid)) return *r;
    // user_of accepts an empty name, so this route, which insists on the parameter, has to check
    // for it separately.
    if (req.Query("user_id").empty()) return HttpResponse::Json(400, {{"error", "user_id is required"}});
    std::lock_guard l(mu_);
    json list = json::array();
    for (const auto& id : order_) {
      const Room& r = rooms_.at(id);
      if (!MemberLocked(r, uid)) continue;
      list.push_back({{"channel_id", IdValue(id)},
                      {"name", r.spec.name},
                      {"owner_id", r.spec.owner.empty() ? json(nullptr) : IdValue(r.spec.owner)},
                      {"last_message_time", r.spec.last_ms > 0 ? json(r.spec.last_ms) : json(nullptr)},
                      {"membersData", MemberRows(r, true)},
                      {"group_portrait_thumbnail_url", r.spec.portrait_thumb},
                      {"group_portrait_url", r.spec.portrait}});
    }
    return HttpResponse::Json(200, {{"channels", list}});
  });
  cloud_->Route("api", "GET", "/channels/users", [this, self, user_of](const HttpRequest& req, State& state) {
    std::string uid;
    if (auto r = user_of(state, req, req.Query("user_id"), &uid)) return *r;
    std::lock_guard l(mu_);
    auto it = rooms_.find(req.Query("channel_id"));
    if (it == rooms_.end() || !MemberLocked(it->second, uid)) return NotYours();
    // The member list answers the members, whatever the room list is made to say.
    return HttpResponse::Json(200, {{"users", MemberRows(it->second, false)}, {"members", json::array()}});
  });
  cloud_->Route(
      "api", "GET", "/getChannelConversation", [this, self, user_of](const HttpRequest& req, State& state) {
        std::string uid;
        if (auto r = user_of(state, req, req.Query("userId"), &uid)) return *r;
        std::lock_guard l(mu_);
        auto it = rooms_.find(req.Query("channelId"));
        if (it == rooms_.end() || !MemberLocked(it->second, uid)) return NotYours();
        const auto& rows = it->second.rows;
        size_t limit = 0;
        try {
          // The leading "0" makes odd input harmless: a missing limit parses as 0, "20" as 20, and
          // "-5" as 0, where std::stoul alone would wrap the negative to a huge number. A value
          // too large throws and leaves 0. Zero then becomes 30.
          limit = std::stoul("0" + req.Query("limit"));
        } catch (...) {
        }
        if (limit == 0) limit = 30;
        // end is one past the last row of the page, so without a before id the page is the newest
        // rows. For ids 10, 11, 12, 13 with before 13 and limit 2, end is 3 and start is 1, giving
        // 11 and 12 with hasMoreBefore true.
        size_t end = rows.size();
        if (req.Query("mode") == "before" && !req.Query("before").empty()) {
          int64_t before = 0;
          try {
            before = std::stoll(req.Query("before"));
          } catch (...) {
            return HttpResponse::Json(400, {{"error", "bad before"}});
          }
          end = 0;
          while (end < rows.size() && RowId(rows[end]) < before) ++end;
        }
        // The comparison prevents unsigned wraparound when fewer rows than the limit are
        // available.
        size_t start = end > limit ? end - limit : 0;
        json page = json::array();
        for (size_t i = start; i < end; ++i) page.push_back(rows[i]);
        // The counts describe the whole room, while the oldest and newest ids describe this page
        // only and are null when it is empty.
        json pagination = {{"hasMoreBefore", start > 0},
                           {"unreadCount", it->second.unread},
                           {"oldestMessageId", page.empty() ? json(nullptr) : page.front()["message_id"]},
                           {"newestMessageId", page.empty() ? json(nullptr) : page.back()["message_id"]},
                           {"totalCount", rows.size()}};
        return HttpResponse::Json(
            200, {{"conversation", page}, {"messages", json::array()}, {"pagination", pagination}});
      });
  cloud_->Route("api", "GET", "/auth/channel-key/*", [this, self](const HttpRequest& req, State& state) {
    auto uid = SessionUser(state, req);
    if (!uid) return Unauthorized();
    auto room = egress::PathUnescape(req.path.substr(std::string("/auth/channel-key/").size()));
    std::lock_guard l(mu_);
    // A path that cannot be unescaped is handled like an unknown room and answers 403.
    auto it = room ? rooms_.find(*room) : rooms_.end();
    if (it == rooms_.end() || !MemberLocked(it->second, *uid)) return NotYours();
    auto w = it->second.wraps.find(*uid);
    // Only a member gets this far, so 404 means that no wrap has been left yet or that it was
    // dropped. A client can ask again after requesting the key.
    if (w == it->second.wraps.end()) return HttpResponse::Json(404, {{"error", "no key for you"}});
    return HttpResponse::Json(200, w->second);
  });
  cloud_->Route("api", "POST", "/channels/request-key", [this, self](const HttpRequest& req, State& state) {
    auto uid = SessionUser(state, req);
    if (!uid) return Unauthorized();
    json body = req.Json();
    // Only a JSON string is accepted: {"channelId": 501} answers 400, although the room list
    // writes such an id as a number.
    if (!body.is_object() || !body.contains("channelId") || !body["channelId"].is_string())
      return HttpResponse::Json(400, {{"error", "channelId is a text"}});
    std::string room = body["channelId"].get<std::string>(), user = *uid;
    KeyAnswer a;
    {
      std::lock_guard l(mu_);
      auto it = rooms_.find(room);
      if (it == rooms_.end() || !MemberLocked(it->second, user)) return NotYours();
      // Recorded before the answer is chosen, so Requests also shows those that are never
      // fulfilled or get 404. Requests from non-members are not recorded.
      requests_.emplace_back(room, user);
      // Copied so that the lock can be released before a timer is armed.
      a = it->second.answer;
    }
    if (a.kind == KeyAnswer::Kind::kNotFound)
      return HttpResponse::Json(404, {{"error", "nobody holds the key"}});
    if (a.kind == KeyAnswer::Kind::kAfter) {
      // Armed outside the lock: a clock may fire a due timer at once, on this thread.
      std::weak_ptr<Rooms> weak = self;
      // The room is looked up again when the timer fires, since it may have been replaced
      // meanwhile. WrapLocked's reason is dropped: if it cannot wrap, the client just keeps
      // getting the channel-key route's current answer.
      auto t = clock_->AfterFunc(a.delay, [weak, room, user, a] {
        auto rooms = weak.lock();
        if (!rooms) return;
        std::lock_guard l(rooms->mu_);
        if (auto r = rooms->rooms_.find(room); r != rooms->rooms_.end())
          rooms->WrapLocked(r->second, a.member, user, a.epoch);
      });
      std::lock_guard l(mu_);
      // Kept so that the destructor can stop it.
      timers_.push_back(std::move(t));
    }
    // kNever also ends here, so the client sees the same success as with kAfter, but no wrap
    // follows.
    return HttpResponse::Json(200, {{"ok", true}});
  });
  cloud_->Route("api", "GET", "/unread-data/*", [this, self](const HttpRequest& req, State& state) {
    auto uid = SessionUser(state, req);
    if (!uid) return Unauthorized();
    auto named = egress::PathUnescape(req.path.substr(std::string("/unread-data/").size()));
    // The user is part of the path here, so unlike in the query routes an empty name is refused.
    if (!named || *named != *uid) return HttpResponse::Json(403, {{"error", "not yours"}});
    std::lock_guard l(mu_);
    json details = json::array();
    for (const auto& id : order_) {
      const Room& r = rooms_.at(id);
      if (r.unread != 0 && MemberLocked(r, *uid))
        details.push_back({{"senderID", IdValue(id)}, {"count", r.unread}, {"isChannel", true}});
    }
    // Extras belong to no room or user: they are appended unchanged for whoever asks.
    for (const auto& x : unread_extras_) details.push_back(x);
    return HttpResponse::Json(200, {{"details", details}});
  });
}

// reader_id is left out entirely when no reader is given, rather than sent empty.
std::string RoomStatusFrame(const std::string& room, const std::string& message_id, const std::string& status,
                            int64_t read_count, int64_t total_count, bool read_by_all,
                            const std::string& reader) {
  json d = {{"message_id", IdValue(message_id)},
            {"channel_id", IdValue(room)},
            {"chat_type", "channel"},
            {"status", status},
            {"readCount", read_count},
            {"totalCount", total_count},
            {"readByAll", read_by_all}};
  if (!reader.empty()) d["reader_id"] = IdValue(reader);
  return json{{"type", "channel_message_status_update"}, {"data", d}}.dump();
}

std::string RoomTypingFrame(const std::string& room, const std::string& sender, bool on,
                            const std::string& sender_name) {
  json d = {
      {"sender_id", IdValue(sender)}, {"typing", on}, {"chat_type", "Channel"}, {"chat_id", IdValue(room)}};
  if (!sender_name.empty()) d["senderName"] = sender_name;
  return json{{"type", on ? "user_typing" : "user_stopped_typing"}, {"data", d}}.dump();
}

std::string RoomReadFrame(const std::string& room, const std::vector<std::string>& message_ids) {
  // Starting from an explicit array makes an empty id list go out as [], where a default json
  // value would go out as null.
  json ids = json::array();
  for (const auto& id : message_ids) ids.push_back(IdValue(id));
  return json{{"type", "conversation_read"},
              {"data", {{"chat_type", "channel"}, {"target_id", IdValue(room)}, {"read_message_ids", ids}}}}
      .dump();
}

std::string RoomChangeFrame(const std::string& kind, const std::string& room, json data) {
  // Setting a key on an array or a number would throw, so data that is not an object is replaced
  // by an empty one. The room argument then overwrites any channel_id the data carried.
  if (!data.is_object()) data = json::object();
  data["channel_id"] = IdValue(room);
  return json{{"type", kind}, {"data", data}}.dump();
}

void Rooms::InstallControl() {
  auto self = shared_from_this();
  auto route = [this](const char* path, std::function<HttpResponse(const json&)> f) {
    ControlRoute(*cloud_, path, std::move(f));
  };
  route("/rooms/room", [this, self](const json& in) {
    RoomSpec s;
    s.id = Flex(in, "id");
    s.name = Flex(in, "name");
    s.owner = Flex(in, "owner");
    s.user = Flex(in, "user");
    s.epochs = in.value("epochs", 3);
    s.last_ms = in.value("last_ms", int64_t{0});
    s.portrait = Flex(in, "portrait");
    s.portrait_thumb = Flex(in, "portrait_thumb");
    if (auto ms = in.find("members"); ms != in.end() && ms->is_array())
      for (const auto& m : *ms)
        s.members.push_back({Flex(m, "atom"), Flex(m, "name"), Flex(m, "avatar"), Flex(m, "role")});
    // Checked here because Make itself accepts a spec without a user.
    if (s.user.empty()) return ControlBad("a room needs the user");
    return Make(s) ? ControlOk() : ControlBad("a room needs an id and members with atoms");
  });
  route("/rooms/bare", [this, self](const json& in) {
    MakeBare(Flex(in, "user"), Flex(in, "prefix"), in.value("count", 1));
    return ControlOk();
  });
  route("/rooms/members-data", [this, self](const json& in) {
    auto raw = in.find("raw");
    // An absent raw restores the real members, while an explicit "raw": null is stored as an
    // override.
    SetMembersData(Flex(in, "room"), raw == in.end() ? std::nullopt : std::optional<json>(*raw));
    return ControlOk();
  });
  route("/rooms/wrap", [this, self](const json& in) {
    // The epoch defaults to 0 here, meaning the highest key, whereas posts, edits and key lookups
    // default to epoch 1.
    auto why = Wrap(Flex(in, "room"), Flex(in, "member"), Flex(in, "user"), in.value("epoch", int64_t{0}));
    return why.empty() ? ControlOk() : ControlBad(why);
  });
  route("/rooms/unwrap", [this, self](const json& in) {
    Unwrap(Flex(in, "room"), Flex(in, "user"));
    return ControlOk();
  });
  route("/rooms/post", [this, self](const json& in) {
    Post p;
    p.room = Flex(in, "room");
    p.member = Flex(in, "member");
    p.text = Flex(in, "text");
    p.epoch = in.value("epoch", int64_t{1});
    p.message_id = Flex(in, "message_id");
    p.timestamp = Flex(in, "timestamp");
    // Assigned only when present, so that the default type "text" in Post survives.
    if (in.contains("type")) p.message_type = Flex(in, "type");
    p.push = in.value("push", false);
    p.session = in.value("session", std::uint64_t{0});
    std::string why;
    json row = Posted(p, &why);
    return row.is_null() ? ControlBad(why) : ControlOk({{"row", row}});
  });
  route("/rooms/answer", [this, self](const json& in) {
    KeyAnswer a;
    std::string mode = Flex(in, "mode");
    if (mode == "after") {
      a.kind = KeyAnswer::Kind::kAfter;
    } else if (mode == "never") {
      a.kind = KeyAnswer::Kind::kNever;
    } else if (mode == "not_found") {
      a.kind = KeyAnswer::Kind::kNotFound;
    } else {
      return ControlBad("mode is after, never or not_found");
    }
    a.delay = std::chrono::milliseconds(in.value("delay_ms", int64_t{0}));
    a.member = Flex(in, "member");
    a.epoch = in.value("epoch", int64_t{0});
    Answer(Flex(in, "room"), a);
    return ControlOk();
  });
  route("/rooms/unread", [this, self](const json& in) {
    // One call may carry both extras and a room. An empty extras array clears the earlier ones,
    // and a room without a count is reset to 0.
    if (auto x = in.find("extras"); x != in.end() && x->is_array()) SetUnreadExtras({x->begin(), x->end()});
    if (in.contains("room")) SetUnread(Flex(in, "room"), in.value("count", int64_t{0}));
    return ControlOk();
  });
  // Builds one frame and pushes it without touching the stored rooms, so a pushed edit or change
  // does not show up in the conversation history.
  route("/rooms/frame", [this, self](const json& in) {
    std::string kind = Flex(in, "kind"), room = Flex(in, "room"), frame;
    if (kind == "status") {
      frame = RoomStatusFrame(room, Flex(in, "message_id"), Flex(in, "status"),
                              in.value("read_count", int64_t{0}), in.value("total_count", int64_t{0}),
                              in.value("read_by_all", false), Flex(in, "reader"));
    } else if (kind == "typing") {
      frame = RoomTypingFrame(room, Flex(in, "sender"), in.value("on", true), Flex(in, "sender_name"));
    } else if (kind == "read") {
      frame = RoomReadFrame(room, ControlLines(in, "message_ids"));
    } else if (kind == "change") {
      frame = RoomChangeFrame(Flex(in, "change"), room, in.value("data", json::object()));
    } else if (kind == "edit") {
      frame = EditFrame(room, Flex(in, "member"), Flex(in, "message_id"), Flex(in, "text"),
                        in.value("epoch", int64_t{1}));
      if (frame.empty()) return ControlBad("the room has no key of that epoch");
    } else {
      return ControlBad("kind is status, typing, read, change or edit");
    }
    return cloud_->Social().Push(frame, in.value("session", std::uint64_t{0}))
               ? ControlOk()
               : ControlBad("no such session");
  });
  route("/rooms/sent", [this, self](const json& in) {
    json list = json::array();
    for (const auto& s : Sent(Flex(in, "room")))
      list.push_back({{"temp_id", s.temp_id},
                      {"epoch", s.epoch},
                      {"text", s.text},
                      {"opened", s.opened},
                      {"companion_copy", s.companion_copy}});
    return ControlOk({{"messages", list}});
  });
  route("/rooms/requests", [this, self](const json&) {
    json list = json::array();
    for (const auto& [room, user] : Requests()) list.push_back({{"room", room}, {"user", user}});
    return ControlOk({{"requests", list}});
  });
  route("/rooms/key", [this, self](const json& in) {
    std::string key = Key(Flex(in, "room"), in.value("epoch", int64_t{1}));
    // This is the same base64 text that WrapLocked seals, so a test can compare it directly with
    // what a client unwrapped.
    return key.empty() ? ControlBad("no such key") : ControlOk({{"key", base::Base64StdEncode(key)}});
  });
}

std::shared_ptr<Rooms> InstallRoomControl(Cloud& cloud) {
  // Uses the real clock, so a delay_ms set through the control API is actual waiting time. The
  // object must be owned by a shared_ptr before the two installs below; the handlers then share
  // it, and the caller may drop the returned pointer.
  auto rooms = std::make_shared<Rooms>(&cloud, clock::Real());
  rooms->Install();
  rooms->InstallControl();
  return rooms;
}

}  // namespace quiv::testcloud
