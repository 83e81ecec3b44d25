/*
 * Serves block, mute, history and conversation-list reads from one `DMTables` shared by the
 * handlers, and plays scripted peers that seal and open libsodium boxes. Each account route first
 * turns the bearer token into a user and only then locks the tables. `InstallDMControl` puts
 * control routes on top: `/dm/peer` has to run first for an atom, because the sealing and opening
 * routes look the peer up, and sealing also needs a published key on the recipient's account. What
 * `/dm/thread` and `/dm/history` write, and the confirmed sends when `keep_sends` is set, is what
 * `/getConversation` reads back.
 */
#include "testing/cloud/dm_routes.h"

#include <sodium.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/social.h"
#include "testing/cloud/state.h"

namespace quiv::testcloud {

namespace {

using json = nlohmann::json;

// The session's user, or the refusal.
std::optional<HttpResponse> UserOf(State& state, const HttpRequest& req, std::string* uid) {
  return state.With([&](Data& d) -> std::optional<HttpResponse> {
    auto it = d.sessions.find(req.Bearer());
    // The explicit test for an empty token refuses a request without a bearer even if the map held
    // an entry under the empty key.
    if (req.Bearer().empty() || it == d.sessions.end())
      return HttpResponse::Json(401, {{"error", "unauthorized"}});
    // An expired session answers 403 and an unknown one 401, so a client can tell the two apart.
    if (it->second.expired) return HttpResponse::Json(403, {{"error", "session_expired"}});
    *uid = it->second.user_id;
    // No response means the request may go on; `*uid` is written on this path alone, so callers
    // must return the refusal before they use it.
    return std::nullopt;
  });
}

}  // namespace

// The same lookup as `UserOf`, but empty, unknown and expired tokens all give nullopt. Callers
// that answer 401 on nullopt therefore do so for an expired session too, where the routes below
// answer 403.
std::optional<std::string> SessionUser(State& state, const HttpRequest& req) {
  return state.With([&](Data& d) -> std::optional<std::string> {
    auto it = d.sessions.find(req.Bearer());
    if (req.Bearer().empty() || it == d.sessions.end() || it->second.expired) return std::nullopt;
    return it->second.user_id;
  });
}

// Each table route captures the shared pointer, so the tables live as long as a handler or the
// caller holds them. A test that changes them while requests run must hold `mu`.
std::shared_ptr<DMTables> InstallDMRoutes(Cloud& cloud) {
  auto t = std::make_shared<DMTables>();
  cloud.Route("api", "GET", "/api/me/reachability", [t](const HttpRequest& req, State& state) {
    std::string uid;
    if (auto r = UserOf(state, req, &uid)) return *r;
    std::lock_guard l(t->mu);
    json list = json::array();
    for (const auto& b : t->blocks) list.push_back({{"userId", b}});
    return HttpResponse::Json(200, {{"blocks", list}});
  });
  cloud.Route("api", "GET", "/api/me/mutes", [t](const HttpRequest& req, State& state) {
    std::string uid;
    if (auto r = UserOf(state, req, &uid)) return *r;
    std::lock_guard l(t->mu);
    json list = json::array();
    for (const auto& [k, id] : t->mutes) list.push_back({{"kind", k}, {"targetId", id}});
    return HttpResponse::Json(200, {{"mutes", list}});
  });
  cloud.Route("api", "GET", "/getConversation", [t](const HttpRequest& req, State& state) {
    std::string uid;
    if (auto r = UserOf(state, req, &uid)) return *r;
    // `user1` must be the session's own user; `user2` then picks the history.
    if (req.Query("user1") != uid) return HttpResponse::Json(403, {{"error", "not yours"}});
    std::lock_guard l(t->mu);
    // `operator[]` makes an empty history for a peer not seen before, so such a conversation
    // answers an empty page and not an error.
    const auto& rows = t->history[req.Query("user2")];
    // The leading "0" lets a missing limit parse: "" becomes "0" and then the default 50, while
    // "20" becomes "020", which `stoul` reads in base ten as 20.
    size_t limit = std::stoul("0" + req.Query("limit"));
    if (limit == 0) limit = 50;
    size_t end = rows.size();
    // Without both the mode and an id, `end` stays at the row count and the page is the newest
    // one.
    if (req.Query("mode") == "before" && !req.Query("before").empty()) {
      int64_t before = std::stoll(req.Query("before"));
      // A conversation's rows stand in the order they were stored, which is their ids' order: the
      // page's end is found by bisection, as a service's index would find it, so that a page deep in
      // a long history costs the stand-in no more than the newest does.
      auto older = [before](const json& row) { return std::stoll(row["message_id"].dump()) < before; };
      // The comparison is strict, so the row named by `before` is left out. With ids 10, 20, 30,
      // 40, `before=30` and `limit=1`, `end` is 2, `start` is 1 and the page holds 20 alone. This
      // needs rows in ascending order with numeric ids, whose dump is bare digits.
      end = static_cast<size_t>(std::partition_point(rows.begin(), rows.end(), older) - rows.begin());
    }
    // The test keeps the unsigned subtraction from wrapping when there are fewer rows than the
    // limit: 120 rows with limit 50 start at 70, 30 rows start at 0.
    size_t start = end > limit ? end - limit : 0;
    json page = json::array();
    for (size_t i = start; i < end; ++i) page.push_back(rows[i]);
    return HttpResponse::Json(200, {{"messages", page}, {"pagination", {{"hasMoreBefore", start > 0}}}});
  });
  cloud.Route("api", "GET", "/conversations/list", [t](const HttpRequest& req, State& state) {
    std::string uid;
    if (auto r = UserOf(state, req, &uid)) return *r;
    std::lock_guard l(t->mu);
    // The cursor is a plain offset into the list, so a list changed between two pages shifts what
    // the next page shows.
    size_t from = req.Query("cursor").empty() ? 0 : std::stoul(req.Query("cursor"));
    // With 250 rows and 100 per page the cursors handed out are "100" and "200", and the third
    // page ends the list. An offset past the end gives an empty page, since `to` is then below
    // `from`.
    size_t to = std::min(t->conversations.size(), from + static_cast<size_t>(t->page));
    json rows = json::array();
    for (size_t i = from; i < to; ++i) rows.push_back(t->conversations[i]);
    bool more = to < t->conversations.size();
    // The last page's cursor is empty, which as a request means the first page, so a reader must
    // stop on `has_more`.
    return HttpResponse::Json(
        200, {{"conversations", rows},
              {"pagination", {{"has_more", more}, {"next_cursor", more ? std::to_string(to) : ""}}}});
  });
  // The callback below keeps a plain pointer, so the cloud must outlive it.
  Cloud* c = &cloud;
  cloud.Social().OnStored([t, c](const json& sent) {
    const json& to = sent.value("recipient_id", json());
    // A recipient given as the number 7 and one given as "7" both become the history key "7".
    const std::string peer = to.is_string() ? to.get<std::string>() : to.dump();
    // The row names the other side of the user's conversation: the peer's published key.
    const std::string peer_key = c->state().With([&](Data& d) {
      // `find` keeps an unknown recipient from being created as an account; its row then carries
      // an empty peer key.
      auto it = d.accounts.find(peer);
      return it == d.accounts.end() ? std::string() : it->second.encryption_key_b64;
    });
    // `message_id` and `timestamp` are read without a default, so the stored message must have
    // them; the other fields fall back.
    json row = {{"message_id", sent["message_id"]},
                {"sender_id", sent.value("sender_id", "")},
                {"recipient_id", peer},
                {"message", sent.value("message", "")},
                {"iv", sent.value("iv", "")},
                {"encryption_version", sent.value("encryption_version", json(1))},
                {"is_encrypted", true},
                {"message_type", sent.value("message_type", "text")},
                {"timestamp", sent["timestamp"]},
                {"senderPublicKey", sent.value("sender_public_key", "")},
                {"peerPublicKey", peer_key}};
    // Optional fields are copied only when present, so a plain message's row lacks them instead of
    // holding nulls.
    for (const char* key : {"uri", "pulse_metadata", "replyData", "reply_to_message_id"})
      if (sent.contains(key)) row[key] = sent[key];
    // The account lookup has returned before this lock is taken, so the state call and the tables'
    // mutex do not nest. `keep_sends` is read under the lock because a test may switch it while
    // the cloud runs.
    std::lock_guard l(t->mu);
    if (t->keep_sends) t->history[peer].push_back(std::move(row));
  });
  return t;
}

ScriptedPeer::ScriptedPeer(std::string atom) : atom_(std::move(atom)) {
  // `sodium_init` gives 1 when the library is already set up, so only a negative result is a
  // failure and making many peers is fine.
  if (sodium_init() < 0) abort();
  Rotate();
}

ScriptedPeer::ScriptedPeer(std::string atom, const std::string& secret) : atom_(std::move(atom)) {
  if (sodium_init() < 0) abort();
  // The size is checked first because libsodium reads a fixed number of bytes from the secret. The
  // fallback pair also gets version 1, as `Rotate` counts up from 0.
  if (secret.size() != crypto_box_SECRETKEYBYTES) {
    Rotate();
    return;
  }
  version_ = 1;
  priv_ = secret;
  pub_.assign(crypto_box_PUBLICKEYBYTES, '\0');
  // The public half is computed from the secret, so another holder of the same secret arrives at
  // the same public key.
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub_.data()),
                         reinterpret_cast<const unsigned char*>(priv_.data()));
}

// Overwrites both halves, and the old secret is not kept. The buffers are sized first because
// libsodium writes fixed lengths into them. The cloud goes on handing out the old public key until
// `Publish` is called.
void ScriptedPeer::Rotate() {
  ++version_;
  pub_.assign(crypto_box_PUBLICKEYBYTES, '\0');
  priv_.assign(crypto_box_SECRETKEYBYTES, '\0');
  crypto_box_keypair(reinterpret_cast<unsigned char*>(pub_.data()),
                     reinterpret_cast<unsigned char*>(priv_.data()));
}

std::string ScriptedPeer::PublicB64() const { return base::Base64StdEncode(pub_); }

// Writes the key and version to the account, creating the account if the atom has none, and then
// to the social socket. Both must change together, or a client would see different keys depending
// on where it asks.
void ScriptedPeer::Publish(Cloud& cloud) const {
  cloud.state().With([&](Data& d) {
    d.accounts[atom_].encryption_key_b64 = PublicB64();
    d.accounts[atom_].encryption_key_version = version_;
  });
  // The social socket answers key requests with the same key.
  cloud.Social().SetKey(atom_, PublicB64(), version_);
}

namespace {
// Seals with a fresh random nonce, so the same text gives a different box each time. The output
// holds the text plus the authentication tag: 2 bytes of text make an 18-byte box before base64. A
// key that does not decode becomes an empty string, fails the size test ahead of the libsodium
// call, and gives two empty strings.
std::pair<std::string, std::string> Box(const std::string& text, const std::string& to_pub_b64,
                                        const std::string& priv) {
  auto to = base::Base64StdDecode(to_pub_b64).value_or("");
  std::string nonce(crypto_box_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string out(text.size() + crypto_box_MACBYTES, '\0');
  if (to.size() != crypto_box_PUBLICKEYBYTES ||
      crypto_box_easy(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      reinterpret_cast<const unsigned char*>(nonce.data()),
                      reinterpret_cast<const unsigned char*>(to.data()),
                      reinterpret_cast<const unsigned char*>(priv.data())) != 0)
    return {"", ""};
  return {base::Base64StdEncode(out), base::Base64StdEncode(nonce)};
}
}  // namespace

std::pair<std::string, std::string> ScriptedPeer::Seal(const std::string& text,
                                                       const std::string& to_pub_b64) const {
  return Box(text, to_pub_b64, priv_);
}

// The id text is parsed as JSON, so "5001" becomes the number 5001, which the history bisection
// needs; text that is not JSON throws. An unusable recipient key does not fail here: the row comes
// back with empty `message` and `iv`.
json ScriptedPeer::Row(const std::string& to_atom, const std::string& to_pub_b64, const std::string& text,
                       const std::string& message_id, const std::string& timestamp) const {
  auto [content, iv] = Box(text, to_pub_b64, priv_);
  return json{{"message_id", json::parse(message_id)},
              {"sender_id", atom_},
              {"recipient_id", to_atom},
              {"message", content},
              {"iv", iv},
              {"encryption_version", version_},
              {"is_encrypted", true},
              {"message_type", "text"},
              {"timestamp", timestamp},
              {"senderPublicKey", PublicB64()},
              // The service names the other side of the recipient's conversation: this peer.
              {"peerPublicKey", PublicB64()}};
}

std::string ScriptedPeer::Pulse(const std::string& to_atom, const std::string& to_pub_b64,
                                const std::string& text, const std::string& message_id,
                                const std::string& timestamp, const json& fields) const {
  auto [content, iv] = Box(text, to_pub_b64, priv_);
  // The frame spells some fields differently from a history row: `messageId` and
  // `sender_public_key` here, `message_id` and `senderPublicKey` there.
  json data = {{"messageId", json::parse(message_id)},
               {"sender_id", atom_},
               {"recipient_id", to_atom},
               {"message", content},
               {"iv", iv},
               {"encryption_version", version_},
               {"is_encrypted", true},
               {"sender_public_key", PublicB64()},
               {"message_type", "text"},
               {"timestamp", timestamp}};
  // Applied last so that the caller's fields win, for example "photo" over the default "text".
  // `update` throws on a value that is not an object, hence the test.
  if (fields.is_object()) data.update(fields);
  return json{{"type", "receive_pulse"}, {"data", data}}.dump();
}

std::optional<std::string> ScriptedPeer::Open(const std::string& content_b64, const std::string& iv_b64,
                                              const std::string& from_pub_b64) const {
  auto box = base::Base64StdDecode(content_b64);
  auto nonce = base::Base64StdDecode(iv_b64);
  auto from = base::Base64StdDecode(from_pub_b64);
  // A box shorter than the tag would make the size subtraction below wrap. One of exactly the
  // tag's length is valid and opens to an empty text, which differs from nullopt.
  if (!box || !nonce || !from || box->size() < crypto_box_MACBYTES ||
      nonce->size() != crypto_box_NONCEBYTES || from->size() != crypto_box_PUBLICKEYBYTES)
    return std::nullopt;
  std::string out(box->size() - crypto_box_MACBYTES, '\0');
  // Fails when the content was changed, or when either key is not the one used for sealing, as
  // after a `Rotate`.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                           reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                           reinterpret_cast<const unsigned char*>(nonce->data()),
                           reinterpret_cast<const unsigned char*>(from->data()),
                           reinterpret_cast<const unsigned char*>(priv_.data())) != 0)
    return std::nullopt;
  return out;
}

std::shared_ptr<DMTables> InstallDMControl(Cloud& cloud) {
  auto tables = InstallDMRoutes(cloud);
  InstallDMRoutesMore(cloud, tables);
  // Peers are held by shared pointer so that a route can go on using one after it has released the
  // map's lock.
  struct Peers {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ScriptedPeer>> by_atom;
  };
  auto peers = std::make_shared<Peers>();
  auto find = [peers](const std::string& atom) {
    std::lock_guard l(peers->mu);
    auto it = peers->by_atom.find(atom);
    return it == peers->by_atom.end() ? nullptr : it->second;
  };
  // A missing field and one that is not a string both read as empty, so `"atom": 7` is refused
  // just like no atom.
  auto text = [](const json& in, const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Cloud* c = &cloud;
  ControlRoute(cloud, "/dm/peer", [c, peers, text](const json& in) {
    std::string atom = text(in, "atom");
    if (atom.empty()) return ControlBad("a peer needs an atom");
    std::shared_ptr<ScriptedPeer> p;
    {
      std::lock_guard l(peers->mu);
      auto& slot = peers->by_atom[atom];
      if (!slot) {
        slot = std::make_shared<ScriptedPeer>(atom);
      } else if (in.value("rotate", false)) {
        // Only an existing peer rotates: a first call with `rotate` set still makes a version 1
        // pair.
        slot->Rotate();
      }
      p = slot;
    }
    p->Publish(*c);
    return ControlOk({{"public_key", p->PublicB64()}});
  });
  // The sealed message of one peer to an account, by its published key; or why it cannot be made.
  auto sealed = [c, find, text](const json& in, bool as_row) -> std::pair<json, std::string> {
    // Gives the JSON and an empty reason, or null and the reason; callers test the reason.
    auto p = find(text(in, "from"));
    if (!p) return {nullptr, "no such peer"};
    std::string to = text(in, "to");
    std::string key = c->state().With([&](Data& d) {
      auto it = d.accounts.find(to);
      return it == d.accounts.end() ? std::string() : it->second.encryption_key_b64;
    });
    if (key.empty()) return {nullptr, "the account has no published key"};
    std::string id = text(in, "message_id");
    // Digits only, since `Row` and `Pulse` parse the id into a JSON number: "5001" passes, "-1"
    // and "5a" do not.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
      return {nullptr, "message_id is a decimal id"};
    std::string at = text(in, "timestamp");
    if (as_row) return {p->Row(to, key, text(in, "text"), id, at), ""};
    json fields = json::object();
    // Set only when given, because an empty value would replace the frame's default "text".
    if (!text(in, "message_type").empty()) fields["message_type"] = text(in, "message_type");
    if (in.contains("uri")) fields["uri"] = in["uri"];
    return {p->Pulse(to, key, text(in, "text"), id, at, fields), ""};
  };
  ControlRoute(cloud, "/dm/pulse", [c, sealed](const json& in) {
    auto [frame, why] = sealed(in, false);
    if (!why.empty()) return ControlBad(why);
    // The frame is held as a JSON string, so `get` returns its exact text, where `dump` would
    // quote and escape it again.
    return c->Social().Push(frame.get<std::string>(), in.value("session", std::uint64_t{0}))
               ? ControlOk()
               : ControlBad("no such session");
  });
  ControlRoute(cloud, "/dm/row", [sealed](const json& in) {
    auto [row, why] = sealed(in, true);
    if (!why.empty()) return ControlBad(why);
    return ControlOk({{"row", row}});
  });
  // A whole conversation of one peer with an account: its messages sealed as history rows (oldest
  // first) and its row in the conversation list, whose last message is the newest of them.
  ControlRoute(cloud, "/dm/thread", [c, find, text, tables](const json& in) {
    auto p = find(text(in, "from"));
    if (!p) return ControlBad("no such peer");
    std::string to = text(in, "to");
    std::string key = c->state().With([&](Data& d) {
      auto it = d.accounts.find(to);
      return it == d.accounts.end() ? std::string() : it->second.encryption_key_b64;
    });
    if (key.empty()) return ControlBad("the account has no published key");
    auto messages = in.find("messages");
    if (messages == in.end() || !messages->is_array() || messages->empty())
      return ControlBad("a thread needs messages");
    // All rows are built before the tables are touched, so a bad id halfway leaves the earlier
    // history and list as they were.
    std::vector<json> rows;
    for (const auto& m : *messages) {
      std::string id = text(m, "message_id");
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        return ControlBad("message_id is a decimal id");
      rows.push_back(p->Row(to, key, text(m, "text"), id, text(m, "timestamp")));
    }
    // Messages come oldest first, so the last is the newest. `ConversationRow` seals its text
    // again with a new nonce, so the list's content differs from the history row's but opens to
    // the same text.
    const json& last = messages->back();
    json conv =
        ConversationRow(*p, to, key, in.value("name", ""), in.value("unread", std::int64_t{0}),
                        text(last, "text"), text(last, "message_id"), in.value("last_ms", std::int64_t{0}));
    std::lock_guard l(tables->mu);
    // Replaces the peer's whole history instead of adding to it.
    tables->history[p->Atom()] = std::move(rows);
    auto& list = tables->conversations;
    // Dropping the peer's earlier row before the insert keeps one row per peer when a thread is
    // set again, and moves it to the front.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const json& r) { return r.value("target_id", "") == p->Atom(); }),
               list.end());
    list.insert(list.begin(), std::move(conv));
    return ControlOk();
  });
  ControlRoute(cloud, "/dm/history", [tables, text](const json& in) {
    auto rows = in.find("rows");
    if (text(in, "peer").empty() || rows == in.end() || !rows->is_array())
      return ControlBad("history needs a peer and rows");
    std::lock_guard l(tables->mu);
    // Rows are stored as given and replace the old ones, so the caller must send them in ascending
    // id order for `before` paging to work.
    tables->history[text(in, "peer")].assign(rows->begin(), rows->end());
    return ControlOk();
  });
  ControlRoute(cloud, "/dm/blocks", [tables](const json& in) {
    std::lock_guard l(tables->mu);
    tables->blocks = ControlLines(in, "atoms");
    return ControlOk();
  });
  ControlRoute(cloud, "/dm/open", [find, text](const json& in) {
    auto p = find(text(in, "atom"));
    if (!p) return ControlBad("no such peer");
    // The sender's key comes from the request and not from the accounts, so the caller chooses
    // which key the box is checked against.
    auto opened = p->Open(text(in, "content"), text(in, "iv"), text(in, "sender_public_key"));
    if (!opened) return ControlBad("the box does not open");
    return ControlOk({{"text", *opened}});
  });
  return tables;
}

}  // namespace quiv::testcloud
