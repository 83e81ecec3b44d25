/*
 * Plays the server end of a websocket conversation for tests: a connection is admitted by its
 * session token, may be greeted, and then has its frames answered from scripts. The shared socket
 * drives this through the hooks given in the constructor. An inbound text goes to OnText, which
 * picks a script, and on to PlayOn, which sends it and parks the remainder at a hold until
 * Continue. One mutex guards the greeting, the script queue, the handlers and the parked scripts;
 * it is released before anything is sent or a handler runs. The control routes at the end call the
 * same methods that in-process tests use.
 */
#include "testing/cloud/companion.h"

#include <algorithm>
#include <regex>

#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

// Rejects unknown keys but does not require the listed ones, so an empty object passes. Required
// keys need their own test in Check.
bool KeysIn(const json& obj, std::initializer_list<const char*> keys) {
  for (const auto& [k, _] : obj.items()) {
    if (!OneOf(k, keys)) return false;
  }
  return true;
}

}  // namespace

// What a Companion accepts from a node: one frame per message, of the types and shapes it knows.
std::string CompanionGateway::Check(const std::string& line, bool tls) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  // JSON allows a line break as whitespace, so one object spread over two lines parses and is
  // stopped here. Two objects on two lines have already failed the parse.
  if (line.find('\n') != std::string::npos) return "more than one line";
  if (!KeysIn(j, {"type", "id", "data"})) return "unknown envelope key";
  std::string type = Str(j, "type");
  // A missing data counts as an empty object, while an explicit null stays null and is refused by
  // the next test.
  json data = j.value("data", json::object());
  if (!data.is_object()) return "data is not an object";
  if (type == "client_state") {
    if (j.contains("id")) return "client_state with an id";
    if (!KeysIn(data, {"state"}) || !OneOf(Str(data, "state"), {"active", "inactive"}))
      return "bad client_state";
    return "";
  }
  if (type == "message") {
    if (Str(j, "id").empty()) return "message without id";
    if (!KeysIn(data, {"text", "images", "documents", "voice_mode", "conversation_type"}))
      return "message key";
    // The key may be left out; when given, "ai_dm" is the one value accepted.
    if (data.contains("conversation_type") && Str(data, "conversation_type") != "ai_dm")
      return "conversation_type";
    return "";
  }
  // These types pass with or without an id, and whatever keys data holds.
  if (type == "abort" || type == "new_chat" || type == "ping") return "";
  if (type == "config") {
    std::string ct = Str(data, "config_type");
    // The first list needs TLS and the second passes on either transport. For example,
    // "context_key" on a plain session is reported as "secure config context_key on a plain
    // session", while "wa_status" is allowed there.
    bool secure = OneOf(ct, {"context_key", "context_sync", "stream_event", "wa_pair", "wa_pair_code"});
    bool plain = OneOf(ct, {"wa_send_draft", "send_email_draft", "rephrase_draft", "cancel_draft",
                            "draft_claim", "send_thought_draft", "model_preference", "answer_quick_card",
                            "client_tool_result", "wa_status"});
    if (!secure && !plain) return "config_type " + ct;
    if (secure && !tls) return "secure config " + ct + " on a plain session";
    // Two config types have a value checked as well. For the others the rest of data is not looked
    // at, so a misspelt key in it goes unreported.
    if (ct == "model_preference" &&
        !OneOf(Str(data, "preference"), {"quivlets", "pro", "pro_kimi", "pro_ultra"}))
      return "model_preference";
    if (ct == "client_tool_result" && Str(data, "call_id").empty())
      return "client_tool_result without call_id";
    return "";
  }
  return "type " + type;
}

// Hooks is filled by position, so the order of the entries matters and the nullptr slots are hooks
// left unset. The lambdas capture this, which ties them to the object's address; the mutex member
// already rules out copying or moving it.
CompanionGateway::CompanionGateway(Cloud* cloud)
    : cloud_(cloud),
      ws_(cloud, "companion", "/ws",
          ScriptedSocket::Hooks{
              [this](const HttpRequest& req) { return Admit(req); },
              nullptr,
              [this](const std::shared_ptr<WsPeer>&) { return Greet(); },
              [](const std::string& line, bool tls) { return Check(line, tls); },
              [this](const std::shared_ptr<WsPeer>& p, const std::string& t) { OnText(p, t); },
              nullptr,
              nullptr,
          }) {}

void CompanionGateway::Install() { ws_.Install(); }

void CompanionGateway::Greeting(json data, std::vector<std::string> before, std::vector<std::string> after,
                                bool send, bool late) {
  // All five settings are replaced together, so a call that gives just the data also clears the
  // surrounding lines and turns sending back on.
  std::lock_guard lock(mu_);
  greeting_ = std::move(data);
  before_ = std::move(before);
  after_ = std::move(after);
  send_greeting_ = send;
  late_ = late;
}

// An unknown token and an expired one get the same 401. Returning nullopt lets the upgrade go on.
std::optional<HttpResponse> CompanionGateway::Admit(const HttpRequest& req) {
  std::string token = req.Query("token");
  bool known = cloud_->state().With([&](Data& d) {
    auto it = d.sessions.find(token);
    return it != d.sessions.end() && !it->second.expired;
  });
  if (!known) return HttpResponse::Json(401, {{"error", "unauthorized"}});
  return std::nullopt;
}

std::optional<ScriptedSocket::Greeting> CompanionGateway::Greet() {
  std::lock_guard lock(mu_);
  if (!send_greeting_) return std::nullopt;
  // The lines are joined into one message with a break between neighbours and none at the end:
  // before {"a"} and after {"b"} give a, the authenticated frame and b on three lines.
  std::string msg;
  for (const auto& l : before_) msg += l + "\n";
  msg += json{{"type", "authenticated"}, {"data", greeting_}}.dump();
  for (const auto& l : after_) msg += "\n" + l;
  return ScriptedSocket::Greeting{std::move(msg), late_};
}

void CompanionGateway::OnText(const std::shared_ptr<WsPeer>& p, const std::string& text) {
  json j = json::parse(text, nullptr, false);
  // Text that is not a JSON object is treated as a frame with empty type and id. Unless a handler
  // is registered under the empty key, it gets no answer.
  std::string type = j.is_object() ? Str(j, "type") : "";
  std::string id = j.is_object() ? Str(j, "id") : "";
  Script play;
  std::function<Script(const json&)> fn;
  {
    std::lock_guard lock(mu_);
    // A config frame is looked up by its subtype, so config_type "wa_pair" gives the key
    // "config:wa_pair". Without an object in data the key stays "config".
    std::string key = type;
    if (type == "config" && j.contains("data") && j["data"].is_object())
      key += ":" + Str(j["data"], "config_type");
    // Message frames use the queue or the default and do not consult on_, so a handler registered
    // for "message" has no effect.
    if (type == "message") {
      if (!scripts_.empty()) {
        // A queued script is used up, while the default is copied and can be played again. A
        // queued empty script also counts: it makes one message go unanswered instead of falling
        // back to the default.
        play = std::move(scripts_.front());
        scripts_.erase(scripts_.begin());
      } else {
        play = default_;
      }
    } else if (auto it = on_.find(key); it != on_.end()) {
      fn = it->second;
    }
  }
  // Runs on a copy and after the lock is released, so a handler may itself call Play, On or Send
  // without blocking on mu_.
  if (fn) play = fn(j);
  PlayOn(p, id, std::move(play));
}

// Must be called without mu_ held, because a hold takes the lock here and the mutex is not
// recursive.
void CompanionGateway::PlayOn(const std::shared_ptr<WsPeer>& p, const std::string& id, Script play) {
  for (std::size_t i = 0; i < play.size(); ++i) {
    const auto& msg = play[i];
    // The marker counts when it is the message's sole line; among other lines it is sent as
    // ordinary text.
    if (msg.size() == 1 && msg[0] == kHold) {
      std::lock_guard lock(mu_);
      // Keeps what follows the hold together with its peer and id. In [[a],[{hold}],[b]] the hold
      // is at i = 1, so a has been sent and [[b]] is parked.
      held_.push_back({p, id, Script(play.begin() + static_cast<std::ptrdiff_t>(i) + 1, play.end())});
      return;
    }
    std::string out;
    for (const auto& line : msg) {
      std::string l = line;
      // "{{id}}" and "{id}" both stand for the id of the frame that played the script.
      for (std::size_t at; (at = l.find("{{id}}")) != std::string::npos;) l.replace(at, 6, id);
      // Has to come after the double-brace form, which contains this one: replaced first, "{{id}}"
      // with id 7 would end up as "{7}".
      for (std::size_t at; (at = l.find("{id}")) != std::string::npos;) l.replace(at, 4, id);
      out += (out.empty() ? "" : "\n") + l;
    }
    p->Send(out);
  }
}

int CompanionGateway::Continue() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    // The list is taken out whole so that PlayOn can lock again. A script that meets another hold
    // is parked in the fresh list, so one call moves each script on by one hold. The count
    // includes scripts that had nothing left after their hold.
    held.swap(held_);
  }
  for (auto& h : held) PlayOn(h.peer, h.id, std::move(h.rest));
  return static_cast<int>(held.size());
}

void CompanionGateway::Play(Script script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void CompanionGateway::DefaultScript(Script script) {
  std::lock_guard lock(mu_);
  default_ = std::move(script);
}

void CompanionGateway::On(const std::string& type, std::function<Script(const json&)> fn) {
  std::lock_guard lock(mu_);
  on_[type] = std::move(fn);
}

// Sends the text as given; "{id}" is not replaced, since no frame is being answered.
bool CompanionGateway::Send(const std::string& message) {
  auto p = Latest();
  if (!p) return false;
  p->Send(message);
  return true;
}

void CompanionGateway::Reset() {
  // Done before mu_ is taken, so a hook waiting for that mutex is not blocked while the socket
  // resets.
  ws_.Reset();
  std::lock_guard lock(mu_);
  before_.clear();
  after_.clear();
  send_greeting_ = true;
  late_ = false;
  held_.clear();
  greeting_ = {{"lane_rates", json::object()}, {"node_features", json::array()}};
  scripts_.clear();
  default_.clear();
  on_.clear();
}

// The in-process switches for tests that drive the cloud from outside. Every route takes a JSON
// object; "session" (a peer id, 0 or absent: the newest) picks the connection. Lines of a script or
// greeting are texts sent as they are, or JSON values sent as their encoding.
void CompanionGateway::InstallControl() {
  auto route = [this](const char* path, std::function<HttpResponse(const json&)> f) {
    ControlRoute(*cloud_, path, std::move(f));
  };
  // An item that is not an array becomes a message of one line: ["a",["b","c"]] gives a alone,
  // then b and c together. A missing or non-array script gives an empty one.
  auto script = [](const json& in) {
    Script out;
    auto it = in.find("script");
    if (it == in.end() || !it->is_array()) return out;
    auto line = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    for (const auto& msg : *it) {
      std::vector<std::string> lines;
      if (msg.is_array()) {
        for (const auto& l : msg) lines.push_back(line(l));
      } else {
        lines.push_back(line(msg));
      }
      out.push_back(std::move(lines));
    }
    return out;
  };
  ws_.InstallControl("/companion");
  // {"data":{"lane_rates":{...},"lane_models":{...},"node_features":[...]},"before":[...],
  //  "after":[...],"send":true,"late":false}
  route("/companion/greet", [this](const json& in) {
    // Fields left out fall back to their defaults, not to what an earlier call set.
    json data = in.value("data", json{{"lane_rates", json::object()}, {"node_features", json::array()}});
    Greeting(std::move(data), ControlLines(in, "before"), ControlLines(in, "after"), in.value("send", true),
             in.value("late", false));
    return ControlOk();
  });
  // {"script":[[line, ...], line, ...]}: the next `message` frame plays it.
  route("/companion/play", [this, script](const json& in) {
    Play(script(in));
    return ControlOk();
  });
  route("/companion/default", [this, script](const json& in) {
    DefaultScript(script(in));
    return ControlOk();
  });
  // {"type":"abort"|"new_chat"|"config:<config_type>","script":[...]}: every such frame plays the
  // script; without one, the frames get no answer again.
  route("/companion/on", [this, script](const json& in) {
    std::string type = in.value("type", "");
    if (type.empty()) return ControlBad("type is required");
    Script s = script(in);
    // The handler owns a copy of the script and returns it afresh for each matching frame, so it
    // does not run out as a queued one does.
    On(type, [s](const json&) { return s; });
    return ControlOk();
  });
  route("/companion/continue", [this](const json&) { return ControlOk({{"continued", Continue()}}); });
  // {"text":"..."}: one unsolicited message.
  route("/companion/send", [this](const json& in) {
    auto p = Pick(in.value("session", std::uint64_t{0}));
    if (!p) return ControlBad("no such session");
    p->Send(in.value("text", ""));
    return ControlOk();
  });
  // {"on":false}: no new connections (open ones stay); {"on":true}: accepting again.
  route("/companion/listen", [this](const json& in) {
    auto st = cloud_->SetListening("companion", in.value("on", true));
    return st ? ControlOk() : ControlBad(st.error().Text());
  });
  // {"type":"config"}: the inbound frames of that type, parsed, in order (every frame without one).
  route("/companion/frames", [this](const json& in) {
    std::string type = in.value("type", "");
    json out = json::array();
    if (!type.empty()) {
      for (auto& f : FramesOf(type)) out.push_back(std::move(f));
    } else {
      for (const auto& f : Frames()) out.push_back(json::parse(f.text, nullptr, false));
    }
    return ControlOk({{"frames", out}});
  });
  // What the gateway saw beyond the log: the allow-list violations and the ended sessions.
  route("/companion/report", [this](const json&) {
    json ended = json::array();
    for (const auto& [id, code] : Ended()) ended.push_back({{"session", id}, {"code", code}});
    json peers = json::array();
    for (const auto& p : Peers()) peers.push_back(p->Id());
    return ControlOk({{"violations", Violations()}, {"ended", ended}, {"sessions", peers}});
  });
}

}  // namespace quiv::testcloud
