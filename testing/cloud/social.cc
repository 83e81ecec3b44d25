/*
 * Plays the server end of a social websocket for tests, plus two sync routes on the "api" service.
 * ws_ accepts connections and calls back here: Admit decides on the upgrade, GreetingFor builds
 * the first message, Check judges a client line and OnText answers it. What is answered comes from
 * settings that tests change through the setters or the /social/ control routes, and mu_ guards
 * those settings. Account and session data sit behind the State's own lock, which is taken and
 * released before mu_ so the two are not nested. Install registers the socket and the sync routes,
 * while InstallControl adds the control routes separately.
 */
#include "testing/cloud/social.h"

#include <algorithm>

#include "internal/base/timefmt.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

// Reads a row's id whether it is stored as a number or as text, so 42 and "42" both give 42. A
// missing or unreadable id gives 0, which Batch skips for a client that starts from 0.
std::int64_t IdOf(const json& row) {
  auto it = row.find("message_id");
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// What the service accepts from a node: one frame per message, of the types and shapes it knows.
std::string SocialSocket::Check(const std::string& line) {
  if (line.find('\n') != std::string::npos) return "more than one line";
  // The false turns parse exceptions off, so malformed text comes back as a discarded value and is
  // reported as a reason instead of thrown.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  for (const auto& [k, _] : j.items()) {
    if (!OneOf(k, {"type", "id", "data"})) return "unknown envelope key " + k;
  }
  std::string type = Str(j, "type");
  // A frame without data is judged as if it had an empty object, while an explicit null is refused
  // by the next test.
  json data = j.value("data", json::object());
  if (!data.is_object()) return "data is not an object";
  if (data.contains("notification_text")) return "notification_text";
  // An id that is present but empty counts as no id, so such a frame is not a request.
  bool request = j.contains("id") && !Str(j, "id").empty();
  if (type == "send_pulse" || type == "send_channel_pulse" || type == "edit_pulse") {
    if (!request) return type + " without id";
    if (!data.value("is_encrypted", false)) return type + " not sealed";
    if (Str(data, "iv").size() < 3) return type + " without iv";
    // Edits are let through without a temp_id; both kinds of new message need one, because
    // message_confirmed and send_pulse_error carry it back to the client.
    if (type != "edit_pulse" && Str(data, "temp_id").empty()) return type + " without temp_id";
    if (type == "send_pulse" && Flex(data, "recipient_id").empty()) return "send_pulse without recipient_id";
    if (type == "send_channel_pulse" && Flex(data, "channel_id").empty())
      return "send_channel_pulse without channel";
    return "";
  }
  if (type == "delete_pulse") return request && !Flex(data, "message_id").empty() ? "" : "bad delete_pulse";
  if (type == "client_state") {
    if (request) return "client_state with an id";
    return OneOf(Str(data, "state"), {"active", "inactive"}) ? "" : "bad client_state";
  }
  if (type == "pulse_ack") {
    auto ids = data.find("message_ids");
    // One ack names 1 to 100 messages; an empty list is refused just like one of 101.
    if (ids == data.end() || !ids->is_array() || ids->empty() || ids->size() > 100) return "bad pulse_ack";
    for (const auto& v : *ids) {
      // Ids must be positive JSON integers here, so 7 passes while "7" and 0 do not.
      if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) return "pulse_ack id";
    }
    return "";
  }
  if (type == "message_read") {
    auto id = data.find("message_id");
    if (id == data.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0)
      return "message_read id";
    return "";
  }
  if (type == "typing_status") {
    if (!OneOf(Str(data, "chat_type"), {"OneToOne", "Channel"})) return "typing chat_type";
    std::string ts = Str(data, "timestamp");
    // Only the length and the final letter are tested: YYYY-MM-DDThh:mm:ssZ is 10 + 1 + 8 + 1 = 20
    // characters, so fractional seconds or a numeric offset fail.
    if (ts.size() != 20 || ts.back() != 'Z') return "typing timestamp";
    return "";
  }
  if (type == "encryption_key_request")
    return request && !Str(data, "user_id").empty() ? "" : "bad key request";
  if (type == "call_signal" || type == "webrtc_message") return CheckCall(type, data, request);
  // These types pass whatever their data holds, as long as the envelope rules above are met.
  if (OneOf(type, {"add_reaction", "remove_reaction", "poll_vote", "pulse_media_abandoned"})) return "";
  return "type " + type;
}

// The hooks capture this and use mu_ and the settings, which are declared after ws_ and therefore
// built after it. None of them may run before the constructor has finished.
SocialSocket::SocialSocket(Cloud* cloud)
    : cloud_(cloud),
      ws_(cloud, "social", "/ws",
          ScriptedSocket::Hooks{
              [this](const HttpRequest& req) { return Admit(req); },
              nullptr,
              [this](const std::shared_ptr<WsPeer>& p) { return GreetingFor(p); },
              [](const std::string& line, bool) { return Check(line); },
              [this](const std::shared_ptr<WsPeer>& p, const std::string& t) { OnText(p, t); },
              nullptr,
              nullptr,
          }) {}

// Delayed call answers may still be waiting on their timers, so they are stopped while the members
// they belong to still exist.
SocialSocket::~SocialSocket() {
  std::lock_guard lock(mu_);
  for (auto& t : timers_) t->Stop();
}

// The handlers hold this, so the object has to stay alive for as long as the cloud can serve these
// routes.
void SocialSocket::Install() {
  ws_.Install();
  cloud_->Route("api", "GET", "/sync/index", [this](const HttpRequest& r, State&) { return Index(r); });
  cloud_->Route("api", "POST", "/sync/messages/batch",
                [this](const HttpRequest& r, State&) { return Batch(r); });
  InstallCalls();
}

// Replaces the whole greeting. GreetingFor reads it when it builds a message, so a message already
// built keeps the old values.
void SocialSocket::Greet(Greeting g) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(g);
}

// The error text is used by kError and kAckError alone; the other modes ignore it.
void SocialSocket::ReplySends(SendReply mode, std::string error) {
  std::lock_guard lock(mu_);
  send_reply_ = mode;
  send_error_ = std::move(error);
}

void SocialSocket::OnStored(std::function<void(const json& stored)> fn) {
  std::lock_guard lock(mu_);
  stored_ = std::move(fn);
}

// Without a status OnText sends nothing for edits and deletes. An empty error leaves the "error"
// field out of the ack.
void SocialSocket::ReplyEdits(std::optional<std::string> status, std::string error) {
  std::lock_guard lock(mu_);
  edit_status_ = std::move(status);
  edit_error_ = std::move(error);
}

// A second call for the same atom replaces its key and version. An entry here wins over the key
// published in the account.
void SocialSocket::SetKey(std::string atom, std::string key, std::int64_t version) {
  std::lock_guard lock(mu_);
  keys_[std::move(atom)] = {std::move(key), version};
}

// Silenced requests are still counted, so a test can wait for one to arrive and see that it goes
// unanswered.
void SocialSocket::SilenceKeys(bool silent) {
  std::lock_guard lock(mu_);
  keys_silent_ = silent;
}

void SocialSocket::SetSync(Sync s) {
  std::lock_guard lock(mu_);
  sync_ = std::move(s);
}

// Returning nullopt lets the upgrade go on. The token is judged first, so a request lacking both a
// valid token and a deviceId gets 401 rather than 400; an unknown token and an expired session get
// the same answer.
std::optional<HttpResponse> SocialSocket::Admit(const HttpRequest& req) {
  std::string token = req.Query("token");
  bool known = cloud_->state().With([&](Data& d) {
    auto it = d.sessions.find(token);
    return it != d.sessions.end() && !it->second.expired;
  });
  if (!known) return HttpResponse::Json(401, {{"error", "unauthorized"}});
  if (req.Query("deviceId").empty()) return HttpResponse::Json(400, {{"error", "deviceId required"}});
  return std::nullopt;
}

std::optional<ScriptedSocket::Greeting> SocialSocket::GreetingFor(const std::shared_ptr<WsPeer>& p) {
  // The session is looked up again because Admit keeps nothing. If it has gone in the meantime the
  // user is an empty string.
  std::string user = cloud_->state().With([&](Data& d) {
    auto it = d.sessions.find(p->Upgrade().Query("token"));
    return it != d.sessions.end() ? it->second.user_id : std::string();
  });
  std::lock_guard lock(mu_);
  if (!greeting_.send) return std::nullopt;
  // Only an unset override falls back to the connection's own value. An override set to "" is sent
  // as an empty userId, which lets a test produce that case.
  json data = {{"userId", greeting_.user_id.value_or(user)},
               {"deviceId", greeting_.device_id.value_or(p->Upgrade().Query("deviceId"))},
               {"status", greeting_.status},
               {"attention_honoured", greeting_.attention_honoured}};
  std::string msg;
  // All lines travel in one message, separated by newlines with none at the end: before {A} and
  // after {B} give A, then authenticated, then B.
  for (const auto& l : greeting_.before) msg += l + "\n";
  msg += json{{"type", "authenticated"}, {"data", data}}.dump();
  for (const auto& l : greeting_.after) msg += "\n" + l;
  return ScriptedSocket::Greeting{std::move(msg), greeting_.late};
}

// Gathers what it needs from the State, decides the reply under mu_, then calls the stored
// callback and sends with mu_ released. A line that fails Check can still get a reply to a send,
// edit, delete or key request; the stored copy and the call answer both require that it passed.
void SocialSocket::OnText(const std::shared_ptr<WsPeer>& p, const std::string& text) {
  std::string why = Check(text);
  json j = json::parse(text, nullptr, false);
  std::string type = Str(j, "type"), id = Str(j, "id");
  json data = j.is_object() ? j.value("data", json::object()) : json::object();
  // A key ask the socket's own table does not answer falls back to the key the account published,
  // so the socket and the account API never give two answers for one atom. Read before mu_.
  std::optional<std::pair<std::string, std::int64_t>> published;
  if (type == "encryption_key_request") {
    published = cloud_->state().With([&](Data& d) -> std::optional<std::pair<std::string, std::int64_t>> {
      auto it = d.accounts.find(Str(data, "user_id"));
      // An account with an empty key counts as having published none, which ends in success false
      // unless the socket's own table knows the atom.
      if (it == d.accounts.end() || it->second.encryption_key_b64.empty()) return std::nullopt;
      return std::pair{it->second.encryption_key_b64, it->second.encryption_key_version};
    });
  }
  // The sender of a direct send, read before mu_: the user of the connection's session.
  std::string sender;
  if (type == "send_pulse" && why.empty()) {
    sender = cloud_->state().With([&](Data& d) {
      auto it = d.sessions.find(p->Upgrade().Query("token"));
      return it == d.sessions.end() ? std::string() : it->second.user_id;
    });
  }
  std::optional<json> reply, stored;
  std::function<void(const json&)> on_stored;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    // A direct send the service takes is kept under its id, stamped when it is stored.
    auto keep = [&](std::int64_t message_id, const std::string& at) {
      // Channel sends are answered but not handed to the callback, and nothing is copied when no
      // callback is set.
      if (type != "send_pulse" || !why.empty() || !stored_) return;
      stored = data;
      (*stored)["sender_id"] = sender;
      (*stored)["message_id"] = message_id;
      (*stored)["timestamp"] = at;
      // The function is copied so that it can run after mu_ is released, even if OnStored replaces
      // it meanwhile.
      on_stored = stored_;
    };
    // Taken once in whole seconds, so the confirmation and the stored copy carry the same
    // timestamp.
    const std::string now = base::FormatRFC3339(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (type == "send_pulse" || type == "send_channel_pulse") {
      std::string temp = Str(data, "temp_id");
      switch (send_reply_) {
        case SendReply::kConfirm:
          // The counter starts at 1000 and is raised before use, so the first send gets 1001. mu_
          // is held throughout, so the keep call below sees the same number that went into the
          // reply.
          reply =
              json{{"type", "message_confirmed"},
                   {"data",
                    {{"temp_id", temp}, {"message_id", ++next_id_}, {"timestamp", now}, {"status", "sent"}}}};
          keep(next_id_, now);
          break;
        case SendReply::kError:
          reply = json{{"type", "send_pulse_error"}, {"data", {{"temp_id", temp}, {"error", send_error_}}}};
          break;
        case SendReply::kAck:
          // This form is matched by the frame's id instead of temp_id, and it carries no
          // timestamp; the stored copy still gets one.
          reply =
              json{{"type", "ack"}, {"id", id}, {"data", {{"message_id", ++next_id_}, {"status", "sent"}}}};
          keep(next_id_, now);
          break;
        case SendReply::kAckError:
          reply = json{{"type", "ack"}, {"id", id}, {"data", {{"status", "error"}, {"error", send_error_}}}};
          break;
        // Neither a reply nor a message id is produced, and the callback is not called.
        case SendReply::kSilence:
          break;
      }
    } else if ((type == "edit_pulse" || type == "delete_pulse") && edit_status_) {
      json d = {{"status", *edit_status_}};
      if (!edit_error_.empty()) d["error"] = edit_error_;
      reply = json{{"type", "ack"}, {"id", id}, {"data", d}};
    } else if (type == "call_signal" && why.empty()) {
      reply = CallAnswerLocked(data, id);
      // The delay is read under the same lock as the answer, so both come from one invite setting.
      // Other replies keep a delay of zero.
      delay = invite_.delay;
    } else if (type == "encryption_key_request") {
      // Counted and announced before the silence test, so waiters wake for requests that get no
      // answer too.
      ++key_requests_;
      cv_.notify_all();
      if (!keys_silent_) {
        auto k = keys_.find(Str(data, "user_id"));
        if (k != keys_.end()) published = k->second;  // the socket's own table wins
        json d = !published ? json{{"success", false}}
                            : json{{"success", true},
                                   {"public_key", published->first},
                                   {"key_version", published->second}};
        reply = json{{"type", "ack"}, {"id", id}, {"data", d}};
      }
    }
  }
  // Runs without mu_, so the callback may call the socket's own methods; under the lock that would
  // deadlock.
  if (stored && on_stored) on_stored(*stored);
  if (reply) SendLater(p, reply->dump(), delay);
}

// Pages through the listed conversations by offset, with "until" as the offset in text. With 250
// listed and pages of 100, no until gives entries 0 to 99 and next_until "100", then "200", and
// the third page holds 50 and ends with "".
HttpResponse SocialSocket::Index(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  std::size_t from = 0;
  std::string until = req.Query("until");
  if (!until.empty()) {
    try {
      from = std::stoul(until);
    } catch (...) {
      return HttpResponse::Json(400, {{"error", "bad until"}});
    }
  }
  json convs = json::array();
  // A page size of zero or less is served as 1, so next_until always moves forward.
  auto page = static_cast<std::size_t>(std::max(1, sync_.index_page));
  std::size_t i = from;
  for (; i < sync_.listed.size() && i < from + page; ++i)
    convs.push_back({{"conversation_id", sync_.listed[i]}});
  json out = {{"conversations", convs}, {"sync_timestamp", sync_.sync_timestamp}};
  out["next_until"] = i < sync_.listed.size() ? std::to_string(i) : "";
  return HttpResponse::Json(200, out);
}

// Answers each requested conversation from the sync table with the rows after its
// since_message_id. Results are keyed by conversation id, so an id asked for twice keeps only the
// later answer.
HttpResponse SocialSocket::Batch(const HttpRequest& req) {
  json in = req.Json();
  if (!in.is_object() || !in.contains("conversations") || !in["conversations"].is_array())
    return HttpResponse::Json(400, {{"error", "bad batch"}});
  std::lock_guard lock(mu_);
  json results = json::object();
  for (const auto& c : in["conversations"]) {
    std::string id = Str(c, "conversation_id");
    auto it = sync_.convs.find(id);
    // Unknown and absent conversations are left out without an error, so the client sees them only
    // as missing keys.
    if (it == sync_.convs.end() || it->second.absent) continue;
    const SyncConv& conv = it->second;
    if (!conv.error.empty()) {
      results[id] = {{"error", conv.error}, {"messages", json::array()}};
      continue;
    }
    std::int64_t after = c.value("since_message_id", std::int64_t{0});
    // A limit below 1 is raised to 1, and a missing one becomes 50.
    std::size_t limit =
        static_cast<std::size_t>(std::max<std::int64_t>(1, c.value("limit", std::int64_t{50})));
    json rows = json::array();
    bool more = false;
    // Rows are served in table order without sorting, so a test must list them by rising id for
    // paging to work. has_more needs a further row beyond a full page: rows 1 to 5 after 2 give 3
    // and 4 with more at limit 2, but 3, 4, 5 and no more at limit 3.
    for (const auto& r : conv.rows) {
      if (IdOf(r) <= after) continue;
      if (rows.size() == limit) {
        more = true;
        break;
      }
      rows.push_back(r);
    }
    if (conv.always_more) {
      more = true;
      // An invented row keeps the client's position moving when the real rows run out: after 40 it
      // gets 41, then 42, without end.
      if (rows.empty())
        rows.push_back({{"message_id", after + 1}, {"sender_id", 1}, {"is_encrypted", false}});
    }
    results[id] = {{"messages", rows}, {"metadata", {{"has_more", more}}}};
  }
  return HttpResponse::Json(200, {{"results", results}});
}

// The text goes out exactly as given, JSON or not; parsing only serves to find a messageId. The
// result is false when no connection matches the session.
bool SocialSocket::Push(const std::string& text, std::uint64_t session) {
  auto p = Pick(session);
  if (!p) return false;
  // The service numbers every message from one sequence: a send confirmed after a pushed message
  // gets a later id than it.
  json j = json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("data") && j["data"].is_object()) {
    const json& id = j["data"].value("messageId", json());
    if (id.is_number_integer()) {
      std::lock_guard lock(mu_);
      // The maximum keeps the counter from going back: from 1000, a pushed 1500 makes the next
      // send 1501, while a pushed 900 changes nothing. It is raised before the text is sent, so a
      // client's reaction to the push cannot get a lower id.
      next_id_ = std::max(next_id_, id.get<std::int64_t>());
    }
  }
  p->Send(text);
  return true;
}

bool SocialSocket::PushBinary(std::size_t bytes, std::uint64_t session) {
  auto p = Pick(session);
  if (!p) return false;
  p->SendBinary(std::string(bytes, '\x01'));
  return true;
}

int SocialSocket::KeyRequests() {
  std::lock_guard lock(mu_);
  return key_requests_;
}

// The predicate runs with mu_ held, so it must not call methods that lock it, such as KeyRequests.
// The result is false if the predicate still fails when the limit is reached.
bool SocialSocket::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

void SocialSocket::Reset() {
  // Done before taking mu_, because the hooks that ws_ calls lock mu_ themselves.
  ws_.Reset();
  // The settings return to their defaults, but next_id_ and the stored callback are kept, so
  // message ids go on rising across a reset.
  std::lock_guard lock(mu_);
  greeting_ = Greeting{};
  send_reply_ = SendReply::kConfirm;
  send_error_.clear();
  edit_status_ = "edited";
  edit_error_.clear();
  keys_.clear();
  keys_silent_ = false;
  key_requests_ = 0;
  sync_ = Sync{};
  invite_ = CallInvite{};
  history_.clear();
  history_wrap_ = false;
  // Stopped before the pointers are dropped, so that answers still waiting are cancelled instead
  // of reaching the next test.
  for (auto& t : timers_) t->Stop();
  timers_.clear();
}

// The same switches as the in-process calls, for tests that drive the cloud from outside. Every
// route takes a JSON object; "session" (a peer id, 0 or absent: the latest) picks the connection.
void SocialSocket::InstallControl() {
  auto route = [this](const char* path, std::function<HttpResponse(const json&)> f) {
    ControlRoute(*cloud_, path, std::move(f));
  };
  ws_.InstallControl("/social");
  // {"user_id":"u2","device_id":"node-x","status":"ok","attention_honoured":false,"send":true,
  //  "late":false,"before":[...],"after":[...]}
  route("/social/greet", [this](const json& in) {
    // Starts from defaults, so a field left out of the request returns to its default rather than
    // keeping the previous greeting's value.
    Greeting g;
    if (auto u = in.find("user_id"); u != in.end() && u->is_string()) g.user_id = u->get<std::string>();
    if (auto d = in.find("device_id"); d != in.end() && d->is_string()) g.device_id = d->get<std::string>();
    g.status = in.value("status", g.status);
    g.attention_honoured = in.value("attention_honoured", false);
    g.send = in.value("send", true);
    g.late = in.value("late", false);
    g.before = ControlLines(in, "before");
    g.after = ControlLines(in, "after");
    Greet(std::move(g));
    return ControlOk();
  });
  // {"sends":"confirm|error|ack|ack_error|silence","error":"...","edits":"edited"|null,"edit_error":""}
  route("/social/replies", [this](const json& in) {
    // "sends" and "edits" are independent, and leaving one out keeps its current setting. An
    // unknown sends mode is refused before edits is looked at, so nothing changes.
    if (in.contains("sends")) {
      static const std::map<std::string, SendReply> modes = {{"confirm", SendReply::kConfirm},
                                                             {"error", SendReply::kError},
                                                             {"ack", SendReply::kAck},
                                                             {"ack_error", SendReply::kAckError},
                                                             {"silence", SendReply::kSilence}};
      auto m = modes.find(in.value("sends", ""));
      if (m == modes.end()) return ControlBad("sends is confirm, error, ack, ack_error or silence");
      ReplySends(m->second, in.value("error", ""));
    }
    if (auto e = in.find("edits"); e != in.end()) {
      // A null leaves the status unset, which silences edits and deletes; that differs from
      // omitting "edits" altogether.
      std::optional<std::string> st;
      if (e->is_string()) st = e->get<std::string>();
      ReplyEdits(st, in.value("edit_error", ""));
    }
    return ControlOk();
  });
  // {"atom":"u7","key":"base64","version":1} or {"silent":true}
  route("/social/keys", [this](const json& in) {
    // One request may both change the silence and set a key, since neither test excludes the
    // other.
    if (in.contains("silent")) SilenceKeys(in.value("silent", false));
    if (auto a = Str(in, "atom"); !a.empty()) SetKey(a, Str(in, "key"), in.value("version", std::int64_t{1}));
    return ControlOk();
  });
  // {"text":"..."} or {"binary":N}
  route("/social/push", [this](const json& in) {
    auto session = in.value("session", std::uint64_t{0});
    // "binary" is a byte count and wins when "text" is given as well.
    bool ok = in.contains("binary") ? PushBinary(in.value("binary", std::size_t{1}), session)
                                    : Push(Str(in, "text"), session);
    return ok ? ControlOk() : ControlBad("no such session");
  });
  // {"sync_timestamp":N,"listed":[...],"index_page":100,
  //  "convs":{"dm_u7":{"rows":[...],"error":"","absent":false,"always_more":false}}}
  route("/social/sync", [this](const json& in) {
    // The new table replaces the old one whole; conversations not named in this request are gone
    // afterwards.
    Sync s;
    s.sync_timestamp = in.value("sync_timestamp", std::int64_t{0});
    s.listed = ControlLines(in, "listed");
    s.index_page = in.value("index_page", 100);
    if (auto cs = in.find("convs"); cs != in.end() && cs->is_object()) {
      for (const auto& [id, c] : cs->items()) {
        // Creates the entry even when it has no rows, so a conversation can consist of just an
        // error or a flag.
        SyncConv& conv = s.convs[id];
        if (auto r = c.find("rows"); r != c.end() && r->is_array()) conv.rows.assign(r->begin(), r->end());
        conv.error = Str(c, "error");
        conv.absent = c.value("absent", false);
        conv.always_more = c.value("always_more", false);
      }
    }
    SetSync(std::move(s));
    return ControlOk();
  });
  InstallCallControl();
  route("/social/reset", [this](const json&) {
    Reset();
    return ControlOk();
  });
  cloud_->Route("control", "GET", "/social/frames", [this](const HttpRequest&, State&) {
    json out = json::array();
    for (const auto& f : Frames()) out.push_back({{"session", f.session}, {"tls", f.tls}, {"text", f.text}});
    return HttpResponse::Json(200, out);
  });
  cloud_->Route("control", "GET", "/social/violations",
                [this](const HttpRequest&, State&) { return HttpResponse::Json(200, Violations()); });
}

}  // namespace quiv::testcloud
