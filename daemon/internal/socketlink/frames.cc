/*
 * Translates between the link's JSON text and the typed records used by the rest of the link.
 * Inbound, Split cuts a message into frames whose data stays JSON text, and ParsePulse,
 * ParseStatus or ParseTyping later read that text, tolerating missing fields. Outbound,
 * SendPayload yields a type and its data, which Encode wraps into a frame. Encode and EncodeAck
 * both end in CheckOutbound, which refuses frames of unlisted types or with unsuitable contents.
 * The functions keep no state between calls.
 */
#include "internal/socketlink/frames.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/linkloop/lines.h"
#include "internal/socketlink/fields.h"

namespace quiv::socketlink {

using detail::Int;

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr int kMaxDepth = 64;

// Types are matched exactly against this list. The array size must equal the number of names: a
// spare slot would be an empty name, and a frame with type "" would then match. A new type without
// its own branch in CheckOutbound passes on the general checks alone.
constexpr std::array<std::string_view, 15> kAllowed = {
    "send_pulse",   "send_channel_pulse", "edit_pulse",
    "delete_pulse", "client_state",       "pulse_ack",
    "message_read", "typing_status",      "encryption_key_request",
    "add_reaction", "remove_reaction",    "poll_vote",
    "call_signal",  "webrtc_message",     "pulse_media_abandoned"};

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Measures the nesting first, so text deeper than kMaxDepth is turned down before a tree is built.
// Valid JSON of any kind is returned, including null or an array, so callers test for an object
// themselves.
std::optional<Json> Parse(std::string_view s) {
  if (base::JsonDepth(s) > kMaxDepth) return std::nullopt;
  Json j = Json::parse(s, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Invalid UTF-8 is replaced, because the library's default for dump is to throw on it.
std::string Raw(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Reads ids that may arrive as text or as a number: 42 and "42" both give "42". Absent and null
// both give an empty string, and other values give their JSON text.
std::string Flex(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return Raw(*it);
}

// Stricter than Flex: a number under the key gives an empty string, not its digits.
std::string Str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Unlike Flex, this keeps the quotes of a string value, so a non-empty result is itself valid
// JSON.
std::string RawOrEmpty(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "";
  return Raw(*it);
}

// A fraction such as 3.0, or digits in a string, count as no integer and give 0.
std::int64_t IntOf(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

bool BoolOf(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Marks the refusal with kErrNotAllowed, so the different texts share one error to test for.
base::Error Refuse(const std::string& why) { return base::Error(why).Mark(kErrNotAllowed); }

// Escapes control and non-ASCII characters, so a value taken from a frame cannot break up the
// error text.
std::string Quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

SplitResult Split(std::string_view message) {
  SplitResult out;
  out.unreadable =
      linkloop::ReadFrames(message, kMaxDepth, [&](const Json& j, std::string type, std::string id) {
        auto seq = j.find("busSeq");
        // A busSeq that is neither an integer nor null, such as "7", turns the whole frame down;
        // null is treated like an absent one.
        if (seq != j.end() && !seq->is_number_integer() && !seq->is_null()) return false;
        Frame f;
        f.type = std::move(type);
        f.id = std::move(id);
        // The data is serialised again, so its keys come out sorted and the text may differ from
        // what arrived, though it stands for the same value.
        if (auto d = j.find("data"); d != j.end() && !d->is_null()) f.data = Raw(*d);
        if (seq != j.end() && seq->is_number_integer()) f.bus_seq = seq->get<std::int64_t>();
        out.frames.push_back(std::move(f));
        return true;
      });
  return out;
}

std::string FlexOf(std::string_view data, std::string_view key) {
  auto j = Parse(data);
  return j ? Flex(*j, key) : "";
}

// Checks run from general to specific: the frame's shape, its type, plaintext in the data, then
// the rules of the type. The caller gets the first failure.
base::Status CheckOutbound(std::string_view frame) {
  auto j = Parse(frame);
  if (!j || !j->is_object())
    return base::Fail(Refuse("socketlink: frame not on the outbound allowlist: not JSON"));
  auto t = j->find("type");
  if (t == j->end() || !t->is_string())
    return base::Fail(Refuse("socketlink: frame not on the outbound allowlist: not JSON"));
  std::string type = t->get<std::string>();
  Json data = Json::object();
  // Missing data counts as an empty object, but data that is null or an array is refused.
  if (auto d = j->find("data"); d != j->end()) {
    if (!d->is_object())
      return base::Fail(Refuse("socketlink: frame not on the outbound allowlist: not JSON"));
    data = *d;
  }
  const std::string w = "socketlink: frame not on the outbound allowlist";
  if (std::find(kAllowed.begin(), kAllowed.end(), type) == kAllowed.end())
    return base::Fail(Refuse(w + ": type " + Quote(type)));
  // The presence of the key is enough to refuse, even when its value is null or empty.
  if (data.contains("notification_text"))
    return base::Fail(Refuse(w + ": " + type + " carries notification_text (plaintext)"));
  if (type == "pulse_ack") {
    auto ids = data.find("message_ids");
    if (ids == data.end() || !ids->is_array() || ids->empty())
      return base::Fail(Refuse(w + ": pulse_ack needs message_ids"));
    // A first pass looks for entries that are not numbers, so [1.5, "x"] gets the general message.
    // Only a list made up of numbers reaches the second pass, which names the offending id, as
    // with [1.5].
    for (const auto& v : *ids) {
      if (!v.is_number()) return base::Fail(Refuse(w + ": pulse_ack needs message_ids"));
    }
    for (const auto& v : *ids) {
      if (!v.is_number_integer()) return base::Fail(Refuse(w + ": pulse_ack id " + Quote(Raw(v))));
    }
    return {};
  }
  if (type == "send_pulse" || type == "send_channel_pulse" || type == "edit_pulse") {
    // Only the JSON boolean true passes; the string "true" and the number 1 are refused like a
    // missing flag.
    if (!BoolOf(data, "is_encrypted")) return base::Fail(Refuse(w + ": " + type + " is not sealed"));
    // The iv needs at least three characters once surrounding whitespace is gone, so " ab " is
    // refused. A value that is not a string is measured by its JSON text.
    auto iv = data.find("iv");
    if (iv == data.end() || iv->is_null() ||
        Trim(iv->is_string() ? iv->get<std::string>() : Raw(*iv)).size() < 3)
      return base::Fail(Refuse(w + ": " + type + " has no iv"));
    return {};
  }
  if (type == "client_state") {
    std::string st = Str(data, "state");
    if (st != "active" && st != "inactive") return base::Fail(Refuse(w + ": client_state " + Quote(st)));
    return {};
  }
  if (type == "message_read") {
    auto id = data.find("message_id");
    if (id == data.end() || !id->is_number())
      return base::Fail(Refuse(w + ": message_read needs a message_id"));
    // The integer test must come first, since reading 7.5 as an integer would give 7 and pass the
    // range check.
    if (!id->is_number_integer() || id->get<std::int64_t>() <= 0)
      return base::Fail(Refuse(w + ": message_read id " + Quote(Raw(*id))));
    return {};
  }
  if (type == "typing_status") {
    std::string ct = Str(data, "chat_type");
    if (ct != "OneToOne" && ct != "Channel") return base::Fail(Refuse(w + ": typing chat_type " + Quote(ct)));
    return {};
  }
  if (type == "encryption_key_request") {
    if (Str(data, "user_id").empty())
      return base::Fail(Refuse(w + ": encryption_key_request needs a user_id"));
    return {};
  }
  // The remaining listed types, such as add_reaction or call_signal, have no further rules.
  return {};
}

// Builds the frame in the order type, id, data, leaving out an empty id or empty data. The check
// runs on the finished text, after parsing and UTF-8 replacement, so what is approved is exactly
// what is returned.
base::Result<std::string> Encode(std::string_view type, std::string_view id, std::string_view data) {
  OJson f = OJson::object();
  f["type"] = std::string(type);
  if (!id.empty()) f["id"] = std::string(id);
  if (!data.empty()) {
    OJson d = OJson::parse(data, nullptr, false);
    if (d.is_discarded())
      return base::Fail(Refuse("socketlink: frame not on the outbound allowlist: not JSON"));
    f["data"] = std::move(d);
  }
  std::string out = f.dump(-1, ' ', false, OJson::error_handler_t::replace);
  if (auto st = CheckOutbound(out); !st) return base::Fail(st.error());
  return out;
}

// Ids that are not whole positive decimals are skipped: "12", "x", "0" and "-3" give an ack for 12
// alone. When nothing is left the result is kErrNothingNumeric, as CheckOutbound would refuse an
// empty list.
base::Result<std::string> EncodeAck(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& s : ids) {
    auto v = Int(s);
    if (v && *v > 0) list.push_back(*v);
  }
  if (list.empty()) return base::Fail(kErrNothingNumeric);
  return Encode("pulse_ack", "", Json{{"message_ids", list}}.dump());
}

// Only a non-empty messageId is required; other missing fields are left empty or 0.
std::optional<Pulse> ParsePulse(std::string_view data, std::string_view scope, std::string_view self) {
  auto j = Parse(data);
  if (!j || !j->is_object()) return std::nullopt;
  Pulse p;
  p.message_id = Flex(*j, "messageId");
  if (p.message_id.empty()) return std::nullopt;
  p.scope = std::string(scope);
  p.sender_id = Flex(*j, "sender_id");
  p.recipient_id = Flex(*j, "recipient_id");
  p.channel_id = Flex(*j, "channel_id");
  p.sealed = Str(*j, "message");
  p.iv = Str(*j, "iv");
  p.enc_version = IntOf(*j, "encryption_version");
  p.sender_public_key = Str(*j, "sender_public_key");
  p.message_type = Str(*j, "message_type");
  p.uri = RawOrEmpty(*j, "uri");
  p.pulse_metadata = RawOrEmpty(*j, "pulse_metadata");
  p.reply_data = RawOrEmpty(*j, "replyData");
  p.sender_name = Str(*j, "senderName");
  p.timestamp = Str(*j, "timestamp");
  // Only an explicit false clears these fields. A frame without the flag keeps its message and iv.
  if (auto e = j->find("is_encrypted"); e != j->end() && e->is_boolean() && !e->get<bool>()) {
    p.sealed.clear();
    p.iv.clear();
  }
  // Without the test for an empty self, a frame lacking sender_id would compare equal to it and
  // pass for an echo.
  p.echo = !self.empty() && p.sender_id == self;
  p.source = "live";
  return p;
}

std::optional<Status> ParseStatus(std::string_view data) {
  auto j = Parse(data);
  if (!j || !j->is_object()) return std::nullopt;
  Status s;
  s.message_id = Flex(*j, "message_id");
  s.status = Str(*j, "status");
  s.reader_id = Flex(*j, "reader_id");
  s.chat_id = Flex(*j, "chat_id");
  // The channel id stands in only when chat_id is absent, null or empty.
  if (s.chat_id.empty()) s.chat_id = Flex(*j, "channel_id");
  s.chat_type = Str(*j, "chat_type");
  s.read_count = IntOf(*j, "readCount");
  s.total_count = IntOf(*j, "totalCount");
  s.read_by_all = BoolOf(*j, "readByAll");
  return s;
}

std::optional<Typing> ParseTyping(std::string_view type, std::string_view data) {
  auto j = Parse(data);
  if (!j || !j->is_object()) return std::nullopt;
  Typing t;
  t.peer_id = Flex(*j, "sender_id");
  // Both the type and the flag must agree, so any other type reads as not typing even if its data
  // says typing is true.
  t.on = type == "user_typing" && BoolOf(*j, "typing");
  if (Str(*j, "chat_type") == "Channel") {
    t.scope = "channel";
    t.chat_id = Flex(*j, "chat_id");
  } else {
    t.scope = "dm";
    // In a direct chat the conversation is identified by the other person, so a chat_id in the
    // frame is ignored.
    t.chat_id = t.peer_id;
  }
  t.name = Str(*j, "senderName");
  return t;
}

// Returns the frame type and its data as JSON text, the two arguments Encode takes beside the id.
// The checks here report caller mistakes before anything is built.
base::Result<std::pair<std::string, std::string>> SendPayload(const SendPulse& p) {
  if (p.temp_id.empty()) return base::Fail("socketlink: a send needs a TempID");
  if (p.sealed.empty() || p.iv.empty())
    return base::Fail("socketlink: a send must be sealed (message and iv)");
  bool room = !p.channel_id.empty(), direct = !p.recipient_id.empty();
  // Equal flags mean that both targets are set or neither is, and each case is refused.
  if (room == direct) return base::Fail("socketlink: a send names a recipient or a channel, not both");
  OJson d = OJson::object();
  d["message"] = p.sealed;
  d["iv"] = p.iv;
  d["encryption_version"] = p.enc_version;
  d["is_encrypted"] = true;
  d["message_type"] = p.message_type.empty() ? "text" : p.message_type;
  d["temp_id"] = p.temp_id;
  d["senderName"] = p.sender_name;
  d["senderImage"] = p.sender_image;
  d["platform"] = "node";
  if (!p.timestamp.empty()) d["timestamp"] = p.timestamp;
  // Embeds text that already holds JSON as a value, not as a quoted string: {"a":1} becomes an
  // object, while a bare word fails. Empty text and null both leave the key out.
  auto raw = [&](const char* key, const std::string& v) {
    if (v.empty()) return base::Status{};
    OJson r = OJson::parse(v, nullptr, false);
    if (r.is_discarded())
      return base::Status(base::Fail(fmt::format("socketlink: the send's {} is not JSON", key)));
    if (!r.is_null()) d[key] = std::move(r);
    return base::Status{};
  };
  if (auto st = raw("uri", p.uri); !st) return base::Fail(st.error());
  if (auto st = raw("pulse_metadata", p.pulse_metadata); !st) return base::Fail(st.error());
  if (auto st = raw("replyData", p.reply_data); !st) return base::Fail(st.error());
  if (!p.reply_to_message_id.empty()) d["reply_to_message_id"] = p.reply_to_message_id;
  if (!p.client_upload_id.empty()) d["client_upload_id"] = p.client_upload_id;
  std::string type;
  if (direct) {
    type = "send_pulse";
    d["recipient_id"] = p.recipient_id;
    if (!p.sender_public_key.empty()) d["sender_public_key"] = p.sender_public_key;
    // The two values travel as a pair; if either is empty, neither is sent.
    if (!p.ai_content.empty() && !p.ai_iv.empty()) {
      d["ai_content"] = p.ai_content;
      d["ai_iv"] = p.ai_iv;
    }
  } else {
    // A channel send takes no sender_public_key or ai fields from the request, even when they are
    // filled in.
    type = "send_channel_pulse";
    if (!p.channel_name.empty()) d["channelName"] = p.channel_name;
    d["channel_id"] = p.channel_id;
  }
  return std::make_pair(type, d.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

}  // namespace quiv::socketlink
