/*
 * Answers the calls on single messages (polls, votes, reactions), witness batches, mute changes,
 * the friend list and saved AI messages, and builds conversation rows, friend rows and a users
 * frame. Every handler asks `SessionUser` first and answers 401 without a live session. Polls,
 * reactions and the recorded calls live in `DMExtras`, while mutes and saved rows go into the
 * shared `DMTables`, where the read routes of dm_routes.cc find them. Each set has its own mutex,
 * and no handler holds both at once.
 */
#include "testing/cloud/dm_routes_more.h"

#include "testing/cloud/state.h"

namespace quiv::testcloud {

namespace {

using json = nlohmann::json;

// "/messages/<id>/<rest>" split into id and rest.
std::pair<std::string, std::string> MessagePath(const std::string& path) {
  // The path must start with the prefix, which is cut off by length alone. The split is at the
  // first slash, so "/messages/5001/poll/vote" gives "5001" and "poll/vote".
  std::string tail = path.substr(std::string("/messages/").size());
  auto slash = tail.find('/');
  if (slash == std::string::npos) return {tail, ""};
  return {tail.substr(0, slash), tail.substr(slash + 1)};
}

// Counts are keyed by option index as text, since JSON object keys are strings. Picks of 0 and 2
// by one user and 2 by another give {"0":1,"2":2}; an option without votes is absent, not zero.
// `mine` is an empty list for a user who has not voted.
json Tally(const DMPoll& p, const std::string& user) {
  json counts = json::object();
  for (const auto& [u, picks] : p.votes)
    for (int i : picks) counts[std::to_string(i)] = counts.value(std::to_string(i), 0) + 1;
  json mine = json::array();
  if (auto it = p.votes.find(user); it != p.votes.end())
    for (int i : it->second) mine.push_back(i);
  return {{"poll",
           {{"options", p.options},
            {"multi", p.multi},
            {"closed", p.closed},
            {"counts", counts},
            {"mine", mine}}}};
}

}  // namespace

std::shared_ptr<DMExtras> InstallDMRoutesMore(Cloud& cloud, std::shared_ptr<DMTables> tables) {
  auto x = std::make_shared<DMExtras>();
  auto unauthorized = [] { return HttpResponse::Json(401, {{"error", "unauthorized"}}); };
  auto messages = [x, unauthorized](const HttpRequest& req, State& state) {
    auto uid = SessionUser(state, req);
    if (!uid) return unauthorized();
    auto [id, rest] = MessagePath(req.path);
    std::lock_guard l(x->mu);
    // Noted before the dispatch, so calls that end in a 404 are recorded too, but those refused
    // with 401 are not.
    x->calls.push_back(req.method + " " + req.path);
    if (rest == "poll" && req.method == "GET") {
      auto it = x->polls.find(id);
      if (it == x->polls.end()) return HttpResponse::Json(404, {{"error", "no poll"}});
      return HttpResponse::Json(200, Tally(it->second, *uid));
    }
    if (rest == "poll/vote" && req.method == "POST") {
      auto it = x->polls.find(id);
      if (it == x->polls.end()) return HttpResponse::Json(404, {{"error", "no poll"}});
      if (it->second.closed) return HttpResponse::Json(400, {{"error", "closed"}});
      std::vector<int> picks;
      json body = req.Json();
      if (body.is_object() && body.contains("options") && body["options"].is_array())
        for (const auto& v : body["options"])
          if (v.is_number_integer()) picks.push_back(v.get<int>());
      // A vote replaces the user's earlier one, and an empty pick list withdraws it. A body
      // without an `options` array, or with no integers in it, counts as empty as well.
      if (picks.empty())
        it->second.votes.erase(*uid);
      else
        it->second.votes[*uid] = picks;
      return HttpResponse::Json(200, Tally(it->second, *uid));
    }
    if (rest == "reactions" && req.method == "GET") {
      json out = json::object();
      // A message without reactions gets an empty entry here and answers {} instead of a 404.
      for (const auto& [emoji, users] : x->reactions[id]) {
        json list = json::array();
        // An id that parses as a number goes out as one, "42" as 42; other text stays a string.
        // The first parse runs with exceptions off, so plain text gives a discarded value instead
        // of throwing.
        for (const auto& u : users)
          list.push_back({{"userId", json::parse(u, nullptr, false).is_number() ? json::parse(u) : json(u)}});
        out[emoji] = list;
      }
      return HttpResponse::Json(200, out);
    }
    if (rest == "reactions" && req.method == "POST") {
      json body = req.Json();
      std::string emoji = body.is_object() ? body.value("emoji", "") : "";
      auto& users = x->reactions[id][emoji];
      // Repeating a reaction answers ok without listing the user twice.
      if (std::find(users.begin(), users.end(), *uid) == users.end()) users.push_back(*uid);
      return HttpResponse::Json(200, {{"ok", true}});
    }
    if (rest.rfind("reactions/", 0) == 0 && req.method == "DELETE") {
      std::string emoji = rest.substr(std::string("reactions/").size());
      auto& users = x->reactions[id][emoji];
      // Removing a reaction that is not there is also ok. The emoji keeps its entry when its last
      // user goes, so a later GET shows it with an empty list.
      users.erase(std::remove(users.begin(), users.end(), *uid), users.end());
      return HttpResponse::Json(200, {{"ok", true}});
    }
    return HttpResponse::Json(404, {{"error", "no route"}});
  };
  for (const auto* method : {"GET", "POST", "DELETE"}) cloud.Route("api", method, "/messages/*", messages);
  cloud.Route("api", "POST", "/messages/batch/witness",
              [x, unauthorized](const HttpRequest& req, State& state) {
                if (!SessionUser(state, req)) return unauthorized();
                std::lock_guard l(x->mu);
                x->calls.push_back("POST " + req.path);
                json body = req.Json();
                // Ids are kept as JSON text: the number 5001 is recorded as 5001, but a string id
                // keeps its quotes.
                if (body.is_object() && body.contains("messageIds") && body["messageIds"].is_array())
                  for (const auto& v : body["messageIds"]) x->witnessed.push_back(v.dump());
                return HttpResponse::Json(200, {{"ok", true}});
              });
  cloud.Route("api", "PUT", "/api/me/mutes", [x, tables, unauthorized](const HttpRequest& req, State& state) {
    if (!SessionUser(state, req)) return unauthorized();
    json body = req.Json();
    if (!body.is_object()) return HttpResponse::Json(400, {{"error", "bad body"}});
    std::string kind = body.value("kind", "");
    // A numeric target is turned into text, so 7 and "7" name the same mute.
    std::string target =
        body.contains("targetId")
            ? (body["targetId"].is_string() ? body["targetId"].get<std::string>() : body["targetId"].dump())
            : "";
    std::lock_guard l(tables->mu);
    auto& m = tables->mutes;
    // Erasing first makes the call repeatable: muting twice leaves one entry, and `muted` false or
    // missing just removes it.
    m.erase(std::remove(m.begin(), m.end(), std::make_pair(kind, target)), m.end());
    if (body.value("muted", false)) m.emplace_back(kind, target);
    return HttpResponse::Json(200, {{"ok", true}});
  });
  cloud.Route("api", "GET", "/friends", [x, unauthorized](const HttpRequest& req, State& state) {
    if (!SessionUser(state, req)) return unauthorized();
    std::lock_guard l(x->mu);
    return HttpResponse::Json(200, {{"friends", x->friends}});
  });
  cloud.Route("api", "POST", "/saveAIMessage",
              [x, tables, unauthorized](const HttpRequest& req, State& state) {
                auto uid = SessionUser(state, req);
                if (!uid) return unauthorized();
                json body = req.Json();
                // The body must name the session's own user as the sender; a body that is not an
                // object gets the same 403.
                if (!body.is_object() || body.value("sender_id", "") != *uid)
                  return HttpResponse::Json(403, {{"error", "not yours"}});
                int64_t id;
                {
                  // The id is taken under the lock, so two saves at once cannot share one, and
                  // copied out for use after the release. The block ends before the tables are
                  // locked, which keeps the two mutexes from nesting.
                  std::lock_guard l(x->mu);
                  x->saved.push_back(body);
                  id = x->next_saved_id++;
                }
                // The row starts as the request body, and the fields set next overwrite whatever
                // the client sent under those names.
                json row = body;
                row["message_id"] = id;
                row["recipient_id"] = "1";
                row["timestamp"] = "2026-01-01T00:00:00Z";
                {
                  std::lock_guard l(tables->mu);
                  // Stored under "1", so `/getConversation` with `user2=1` returns it. This
                  // happens whether or not `keep_sends` is set.
                  tables->history["1"].push_back(row);
                }
                return HttpResponse::Json(200, {{"data", {{"message_id", id}}}});
              });
  return x;
}

// Uses `Row` to seal the last text from the peer to the user, then renames `message` to `content`
// as the list expects. The timestamp given to `Row` is dropped with the rest of that row; the list
// carries `last_ms` as a number. `last_id` must be text that parses as JSON.
json ConversationRow(const ScriptedPeer& peer, const std::string& user_atom, const std::string& user_pub_b64,
                     const std::string& name, int64_t unread, const std::string& last_text,
                     const std::string& last_id, int64_t last_ms) {
  json r = peer.Row(user_atom, user_pub_b64, last_text, last_id, std::to_string(last_ms));
  json last = {{"message_id", r["message_id"]}, {"content", r["message"]}, {"iv", r["iv"]},
               {"is_encrypted", true},          {"type", "text"},          {"sender_id", peer.Atom()},
               {"timestamp", last_ms},          {"status", "delivered"}};
  return {{"target_id", peer.Atom()}, {"display_name", name},       {"avatar_url", ""},
          {"unread_count", unread},   {"conversation_type", "1:1"}, {"last_message", last}};
}

// The id must be JSON text: "7" becomes the number 7, with the names "u7" and "n7".
json FriendRow(const std::string& id, const std::string& status, bool ai) {
  return {{"id", json::parse(id)},
          {"username", "u" + id},
          {"nickname", "n" + id},
          {"request_status", status},
          {"is_ai_friend", ai}};
}

std::string UsersFrame(const std::vector<json>& ids) { return json{{"type", "users"}, {"data", ids}}.dump(); }

}  // namespace quiv::testcloud
