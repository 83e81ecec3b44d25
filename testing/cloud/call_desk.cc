// The social service's call desk: how a client's call invite is answered, the allow-list of the call
// frames a node writes, and the call log on the "api" service (GET /api/calls). Written from what
// the service promises a node, never from the node's code.
#include <algorithm>

#include "internal/base/random.h"
#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/social.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

// Plays the service's side of a call: it judges the frames a node sends, answers its invites and
// serves the call log. CheckCall returns an empty string for an allowed frame, otherwise the
// complaint. Tests set the invite answer and the log rows directly or through the control routes;
// both sit under mu_, which CallAnswerLocked expects its caller to hold. Uuid shapes random hex
// into a version 4 id by fixing digit 12 to 4 and digit 16 to one of 8, 9, a or b; an 'a' there
// has code 97, and 97 % 4 = 1 picks '9'.
std::string Uuid() {
  std::string h = base::RandomHex(16);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace

// The result names the first broken rule only. Any type other than call_signal is held to the
// webrtc_message rules, so the caller has to sort out other types first.
std::string SocialSocket::CheckCall(const std::string& type, const json& data, bool request) {
  if (type == "call_signal") {
    std::string event = Str(data, "event");
    std::string kind = Str(data, "kind");
    if (event.empty()) return "call_signal without an event";
    // Tested before the list below so that it gets its own message; the list would refuse it too.
    if (event == "busy") return "call_signal busy (a node never replies busy)";
    if (!OneOf(event, {"invite", "answer", "decline", "cancel", "end", "ring_ack"}))
      return "call_signal event " + event;
    // A frame without a kind passes.
    if (!kind.empty() && kind != "direct" && kind != "group") return "call_signal kind " + kind;
    if (event == "invite") {
      // The answer to an invite goes out under the request's id, and CallAnswerLocked gives none
      // when that id is empty.
      if (!request) return "an invite that is not a request";
      if (kind == "group") return "a group invite";
      // The call id is the service's to give, in invite_ack, so an invite cannot bring one.
      if (!Id(data, "callId").empty()) return "an invite naming a call id";
      if (Id(data, "to").empty()) return "an invite to nobody";
      return "";
    }
    // Every event other than invite refers to a call that already has an id.
    if (Id(data, "callId").empty()) return "call_signal " + event + " without callId";
    return "";
  }
  // webrtc_message: only sealed signals, to one device of one friend.
  if (data.contains("sdp") || data.contains("candidate")) return "webrtc_message in plaintext";
  if (Id(data, "callId").empty()) return "webrtc_message without callId";
  if (Id(data, "to").empty() || Id(data, "toDeviceId").empty()) return "webrtc_message without its addressee";
  auto s = data.find("signal");
  // A signal that is a string or null stops here, before its members are read below.
  if (s == data.end() || !s->is_object()) return "webrtc_message without signal";
  // Checks only that the nonce and the ciphertext are there; nothing is decrypted.
  if (Str(*s, "enc") != "box-v1" || Str(*s, "nonce").empty() || Str(*s, "ct").empty())
    return "webrtc_message signal that is not box-v1";
  return "";
}

// The setting is not used up by an invite: it answers each one until it is replaced.
void SocialSocket::SetCallInvite(CallInvite c) {
  std::lock_guard lock(mu_);
  invite_ = std::move(c);
}

// Replaces all rows. CallLog serves them in the order given and does not sort them.
void SocialSocket::SetCallHistory(std::vector<json> rows, bool wrap) {
  std::lock_guard lock(mu_);
  history_ = std::move(rows);
  history_wrap_ = wrap;
}

// Reads invite_ without locking, so mu_ must already be held. An empty result means that nothing
// is sent back.
std::optional<json> SocialSocket::CallAnswerLocked(const json& data, const std::string& id) {
  if (Str(data, "event") != "invite" || id.empty()) return std::nullopt;
  const std::string& mode = invite_.mode;
  json d;
  if (mode == "ack") {
    // A fixed call id lets a test know the id beforehand; without one each invite gets a fresh id.
    d = {{"event", "invite_ack"}, {"callId", invite_.call_id.empty() ? Uuid() : invite_.call_id}};
  } else if (mode.rfind("error:", 0) == 0) {
    // Both prefixes are six characters long, so "error:offline" gives the code "offline", and the
    // glare branch cuts its call id the same way.
    d = {{"event", "call_error"}, {"code", mode.substr(6)}};
  } else if (mode.rfind("glare:", 0) == 0) {
    d = {{"event", "glare_lost"}, {"existingCallId", mode.substr(6)}};
  } else {
    return std::nullopt;  // "silence"
  }
  // The service answers a request with an "ack" frame under its id.
  return json{{"type", "ack"}, {"id", id}, {"data", d}};
}

void SocialSocket::SendLater(const std::shared_ptr<WsPeer>& p, std::string text,
                             std::chrono::milliseconds delay) {
  // With no delay the text goes out in the caller's thread, and neither a timer nor mu_ is
  // involved.
  if (delay.count() <= 0) return p->Send(std::move(text));
  // A weak pointer, so that a waiting timer does not keep a closed connection alive; if the peer
  // has gone, the text is dropped.
  std::weak_ptr<WsPeer> weak = p;
  auto t = clock::Real()->AfterFunc(delay, [weak, text = std::move(text)] {
    if (auto peer = weak.lock()) peer->Send(text);
  });
  std::lock_guard lock(mu_);
  timers_.push_back(std::move(t));
}

HttpResponse SocialSocket::CallLog(const HttpRequest& req) {
  // An unknown token, an expired session and a missing token all end in the same 401.
  bool known = cloud_->state().With([&](Data& d) {
    auto it = d.sessions.find(req.Bearer());
    return !req.Bearer().empty() && it != d.sessions.end() && !it->second.expired;
  });
  if (!known) return HttpResponse::Json(401, {{"error", "unauthorized"}});
  std::size_t limit = 50;
  if (auto l = req.Query("limit"); !l.empty()) {
    try {
      // 0 becomes 1 and 500 becomes 100. Text that is no number, or one too big for 64 bits,
      // throws and gives 400.
      limit = static_cast<std::size_t>(std::clamp(std::stoll(l), 1LL, 100LL));
    } catch (...) {
      return HttpResponse::Json(400, {{"error", "bad limit"}});
    }
  }
  std::optional<std::int64_t> before;
  if (auto b = req.Query("before"); !b.empty()) {
    try {
      before = std::stoll(b);
    } catch (...) {
      return HttpResponse::Json(400, {{"error", "bad before"}});
    }
  }
  // Taken only after the session check has returned, so mu_ is never held together with the
  // state's own lock.
  std::lock_guard lock(mu_);
  json rows = json::array();
  for (const auto& r : history_) {
    // Counts the rows kept so far, so rows skipped by the time filter do not use up the limit.
    if (rows.size() >= limit) break;
    if (before) {
      auto at = base::ParseRFC3339(Str(r, "startedAt"));
      // Compares whole seconds since 1970 and leaves out the bound itself: with before=1000 a call
      // at 999 stays and one at 1000 goes. A row whose time cannot be parsed stays in.
      if (at && std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count() >= *before)
        continue;
    }
    rows.push_back(r);
  }
  json body = {{"calls", rows}};
  if (history_wrap_) body = {{"data", body}};
  return HttpResponse::Json(200, body);
}

void SocialSocket::InstallCalls() {
  cloud_->Route("api", "GET", "/api/calls", [this](const HttpRequest& r, State&) { return CallLog(r); });
}

void SocialSocket::InstallCallControl() {
  // {"invite":"ack"|"silence"|"error:<code>"|"glare:<id>","call_id":"<uuid>","delay_ms":N}
  ControlRoute(*cloud_, "/social/calls", [this](const json& in) {
    // Missing fields take their defaults, so an empty object brings back plain acks with fresh ids
    // and no delay.
    CallInvite c;
    c.mode = in.value("invite", std::string("ack"));
    // A bad mode is refused before anything is stored, so the earlier setting stays in force.
    if (!OneOf(c.mode, {"ack", "silence"}) && c.mode.rfind("error:", 0) != 0 &&
        c.mode.rfind("glare:", 0) != 0)
      return ControlBad("invite is ack, silence, error:<code> or glare:<id>");
    c.call_id = in.value("call_id", std::string());
    c.delay = std::chrono::milliseconds(in.value("delay_ms", 0));
    SetCallInvite(std::move(c));
    return ControlOk();
  });
  // {"rows":[...],"wrap":false}
  ControlRoute(*cloud_, "/calls/history", [this](const json& in) {
    // Stays empty when rows is missing or is no array, which clears the log.
    std::vector<json> rows;
    if (auto r = in.find("rows"); r != in.end() && r->is_array()) rows.assign(r->begin(), r->end());
    SetCallHistory(std::move(rows), in.value("wrap", false));
    return ControlOk();
  });
}

}  // namespace quiv::testcloud
