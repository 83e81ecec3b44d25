// The one event shape the Stream takes, and its two producers on this laptop: a thought the person
// puts down (Thought) and a direct message the person sent (MirrorSent / Mirror / Build). They are
// pure: no clock, no state, and "no event" is an answer, not an error.
//
// The texts follow the droplet's JavaScript conventions, because the droplet compares them byte for
// byte with what the phone writes: JavaScript's white space, lengths in UTF-16 code units, JSON that
// leaves <, >, & and the line separators raw, and ISO times with milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"

namespace quiv::stream {

using Time = base::Time;
using Json = nlohmann::ordered_json;

struct Event {
  std::string source, type, direction, dedupe_key, summary, payload;
  int64_t salience = 0;
  std::string link_ref;  // left out when empty
  std::string timestamp;
};

// The event as the frame's data and the file's "ev": keys in order, link_ref only when set.
Json EventJson(const Event& e);
// The reverse; nullopt when a text field is missing or of another type.
std::optional<Event> EventFrom(const Json& j);

struct Friend {
  int64_t id = 0;
  std::string nickname, name, username, first_name, last_name;
};

struct MirrorMessage {
  int64_t id = 0;
  std::string conversation_id;
  int64_t sender_id = 0, recipient_id = 0;
  std::string message_type = "text";
  std::string body;
  int64_t created_at_ms = 0;
};

struct MirrorLookup {
  int64_t self_id = 0;
  std::vector<Friend> friends;
  Time now{};
};

std::optional<Event> Thought(std::string_view text, std::string_view surface, std::string_view device_id,
                             Time captured);
std::string Headline(std::string_view text);
// sent == Time{} counts as "no sending time": now is used.
std::optional<Event> MirrorSent(std::string_view message_id, std::string_view thread_id,
                                std::string_view text, Time sent, std::string_view own_atom,
                                const std::vector<Friend>& friends, Time now);
std::optional<Event> Mirror(const MirrorMessage& m, const MirrorLookup& l);
std::optional<Event> Build(const MirrorMessage& m, const MirrorLookup& l);

// ---- the text steps ----
std::string IsoMs(Time t);
bool JsSpace(int rune);
// Trims JavaScript white space at both ends.
std::string_view JsTrim(std::string_view s);
std::string Collapse(std::string_view s);
size_t Units(std::string_view s);
std::string SliceUnits(std::string_view s, size_t n);
// Compact JSON as JavaScript's JSON.stringify writes it; "{}" for a value it cannot encode.
std::string JsStringify(const Json& v);
// Appends s as a JSON string the way JSON.stringify quotes it (invalid UTF-8 becomes U+FFFD).
void JsQuote(std::string& out, std::string_view s);
std::string OneLine(std::string_view s);
std::string DisplayName(const Friend& f);
std::string ResolveName(int64_t user_id, const MirrorLookup& l);
int64_t Salience(std::string_view s);
// A device id this laptop may put in a dedupe key: ^node-[a-z0-9-]{1,48}$.
bool DeviceIDOK(std::string_view id);

}  // namespace quiv::stream
