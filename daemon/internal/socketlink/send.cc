/*
 * Turns each outgoing action into a typed JSON frame and takes one of two paths. Request gives the
 * frame an id and blocks in Requests::Call until the answer comes, and its callers then read the
 * reply for a refusal. Notify sends with an empty id and reports only whether the write worked.
 * Both run Guard before encoding, so a refused frame is neither written nor waited for.
 */
#include "internal/socketlink/send.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/linkloop/linkloop.h"
#include "internal/socketlink/fields.h"

namespace quiv::socketlink::detail {

using Json = nlohmann::json;

namespace {

// The server's reason goes into the text and into the SendRejected payload, and the mark lets
// callers test for kErrSendRejected without reading either.
base::Error Rejected(const std::string& reason) {
  return base::Error::WithPayload("socketlink: the server did not save it (" + reason + ")",
                                  SendRejected{reason})
      .Mark(kErrSendRejected);
}

base::Status StatusError(const Frame& reply, const std::string& wanted) {
  Json d = ParseData(reply.data);
  std::string st = Str(d, "status"), err = Str(d, "error");
  // The wanted status wins over an error text, and a reply with neither passes. For wanted
  // "edited": status "edited" with error "x" is accepted, "other" with "x" is refused, and "error"
  // is refused even without a text.
  if (st != "error" && (st == wanted || err.empty())) return {};
  return base::Fail(Rejected(err));
}

}  // namespace

base::Status Sender::Guard(const std::string& type, const std::string& data) {
  if (type != "call_signal" && type != "webrtc_message") return {};
  // Call frames fail closed: with no guard configured they are refused, while other types pass
  // without one.
  if (!cfg_.outbound_guard) return base::Fail(kErrNoGuard);
  return cfg_.outbound_guard(Frame{type, "", data, 0});
}

base::Result<Frame> Sender::Request(const base::Context& ctx, bool bg, const std::string& type,
                                    const std::string& data, const std::vector<std::string>& more) {
  std::string id = NewID();
  // The reply may name the frame id or one of the extra keys; whichever is resolved first ends the
  // wait.
  std::vector<std::string> keys{id};
  keys.insert(keys.end(), more.begin(), more.end());
  if (auto st = Guard(type, data); !st) return base::Fail(st.error());
  auto frame = Encode(type, id, data);
  if (!frame) return base::Fail(frame.error());
  return cfg_.requests->Call(ctx, bg, keys, [&] { return cfg_.write(*frame); });
}

base::Status Sender::Notify(const std::string& type, const std::string& data) {
  if (auto st = Guard(type, data); !st) return st;
  auto frame = Encode(type, "", data);
  if (!frame) return base::Fail(frame.error());
  return cfg_.write(*frame);
}

base::Result<Confirmation> Sender::Send(const base::Context& ctx, const SendPulse& p) {
  auto payload = SendPayload(p);
  if (!payload) return base::Fail(payload.error());
  // A blocked recipient is only logged here; the pulse still goes out. Typing, by contrast, stays
  // silent towards a blocked atom.
  if (!p.recipient_id.empty() && cfg_.policy && cfg_.policy->Blocked(p.recipient_id))
    Log("info", "sending to a blocked atom");
  auto r = Request(ctx, false, payload->first, payload->second, {"t:" + p.temp_id});
  if (!r) return base::Fail(r.error());
  Json d = ParseData(r->data);
  if (r->type == "send_pulse_error") return base::Fail(Rejected(Str(d, "error")));
  std::string err = Str(d, "error"), status = Str(d, "status");
  // Stricter than StatusError: an error text refuses the send whatever the status says.
  if (status == "error" || !err.empty()) return base::Fail(Rejected(err));
  Confirmation c;
  c.message_id = FlexOf(r->data, "message_id");
  c.temp_id = p.temp_id;
  c.timestamp = Str(d, "timestamp");
  c.status = status;
  // Remembered only when the reply carries an id, since the id is the key under which TempOf later
  // finds the draft.
  if (!c.message_id.empty()) cfg_.requests->RememberSent(c.message_id, p.temp_id);
  return c;
}

base::Status Sender::Edit(const base::Context& ctx, const std::string& message_id, const std::string& sealed,
                          const std::string& iv, std::int64_t enc_version, const std::string& ai_content,
                          const std::string& ai_iv) {
  if (message_id.empty() || sealed.empty() || iv.empty())
    return base::Fail("socketlink: an edit needs the message id and a sealed body");
  nlohmann::ordered_json d = {{"message_id", message_id},
                              {"new_content", sealed},
                              {"iv", iv},
                              {"encryption_version", enc_version},
                              {"is_encrypted", true}};
  // The second sealed body travels only together with its iv; if either is empty, both are left
  // out and the edit still goes.
  if (!ai_content.empty() && !ai_iv.empty()) {
    d["ai_content"] = ai_content;
    d["ai_iv"] = ai_iv;
  }
  auto r = Request(ctx, false, "edit_pulse", d.dump(), {});
  if (!r) return base::Fail(r.error());
  return StatusError(*r, "edited");
}

base::Status Sender::Delete(const base::Context& ctx, const std::string& message_id) {
  if (message_id.empty()) return base::Fail("socketlink: a delete needs the message id");
  auto r = Request(ctx, false, "delete_pulse", Json{{"message_id", message_id}}.dump(), {});
  if (!r) return base::Fail(r.error());
  return StatusError(*r, "deleted");
}

base::Status Sender::React(const std::string& message_id, const std::string& emoji, bool add) {
  return Notify(add ? "add_reaction" : "remove_reaction",
                nlohmann::ordered_json{{"messageId", message_id}, {"emoji", emoji}}.dump());
}

base::Status Sender::PollVote(const std::string& message_id) {
  return Notify("poll_vote", Json{{"messageId", message_id}}.dump());
}

base::Status Sender::MarkRead(const std::string& message_id, const std::string& recipient_id,
                              const std::string& channel_id) {
  std::string scope = channel_id.empty() ? "dm" : "channel";
  const std::string& id = channel_id.empty() ? recipient_id : channel_id;
  // A missing gate refuses too, so no read receipt leaves unless the gate approves this scope and
  // id. When both ids are given, the channel decides.
  if (!cfg_.read_gate || !cfg_.read_gate(scope, id)) return base::Fail(kErrNotFocused);
  // The id goes as a JSON number; anything else is left for the allow-list to refuse.
  std::string num = message_id;
  bool digits =
      !num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The digits are copied as text, so a long id meets no integer limit. "42" to recipient "u7"
  // gives {"message_id":42,"recipient_id":"u7"}, while "a42" is written as a quoted string.
  std::string data = "{\"message_id\":" + (digits ? num : Json(num).dump()) + "," +
                     (channel_id.empty() ? "\"recipient_id\":" + Json(recipient_id).dump()
                                         : "\"channel_id\":" + Json(channel_id).dump()) +
                     "}";
  return Notify("message_read", data);
}

void Sender::Typing(const std::string& chat_id, bool room, bool on) {
  if (chat_id.empty() || !cfg_.up()) return;
  if (!room && cfg_.policy && cfg_.policy->Blocked(chat_id)) return;
  std::string kind = room ? "Channel" : "OneToOne";
  std::string key = kind + ":" + chat_id;
  Time now = cfg_.clock->Now();
  // TypingDue records the time when it says yes, so it comes after the link and block checks; a
  // note dropped by those would otherwise hold back the next one.
  if (!cfg_.requests->TypingDue(key, on, now, cfg_.typing_every)) return;
  std::string self_id = cfg_.self_id();
  nlohmann::ordered_json d = {
      {"sender_id", self_id},
      {"chat_id", chat_id},
      {"chat_type", kind},
      {"typing", on},
      {"timestamp", base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now))}};
  (void)Notify("typing_status", d.dump());
}

base::Status Sender::SendCall(const std::string& type, const std::string& raw) {
  // The type is checked here because Guard lets every other type through unexamined, and this
  // entry must not become a way to send arbitrary frames.
  if (type != "call_signal" && type != "webrtc_message") return base::Fail(kErrNotAllowed);
  return Notify(type, raw);
}

base::Result<Frame> Sender::RequestCall(const base::Context& ctx, const std::string& raw) {
  return Request(ctx, false, "call_signal", raw, {});
}

}  // namespace quiv::socketlink::detail
