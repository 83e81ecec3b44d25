// The wire of the social link: websocket text messages carry JSON frames separated by line feeds;
// the records the link hands on; the outbound allow-list with its shape checks, which every frame
// passes when it is built and again just before it is written. Pure functions; nothing here keeps
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::socketlink {

// Every refusal of CheckOutbound wraps this error.
inline const base::Error kErrNotAllowed =
    base::Error::Sentinel("socketlink: frame not on the outbound allowlist");
inline const base::Error kErrNothingNumeric =
    base::Error::Sentinel("socketlink: nothing numeric to acknowledge");

// One frame. `data` is the raw JSON text of the data member ("" when absent).
struct Frame {
  std::string type;
  std::string id;
  std::string data;
  std::int64_t bus_seq = 0;
};

struct SplitResult {
  std::vector<Frame> frames;
  int unreadable = 0;
};

// The frames of one inbound text message, in order, and the count of pieces that were not frames.
// Lines nested deeper than 64 levels count as unreadable.
SplitResult Split(std::string_view message);

// One outbound frame (type, id, raw JSON data; id and data omitted when empty), checked.
base::Result<std::string> Encode(std::string_view type, std::string_view id, std::string_view data);
// A "pulse_ack" notice of the ids that are positive base-10 integers, in order.
base::Result<std::string> EncodeAck(const std::vector<std::string>& ids);
base::Status CheckOutbound(std::string_view frame);

// A flexible id member of a JSON object text: a string's text, a number as written, "" for null or
// absent, any other value's raw text.
std::string FlexOf(std::string_view data, std::string_view key);

// ---- records ------------------------------------------------------------------------------------

struct Pulse {
  std::string scope;  // "dm" or "channel"
  std::string message_id, sender_id, recipient_id, channel_id;
  std::string sealed, iv;
  std::int64_t enc_version = 0;
  std::string sender_public_key;
  std::string message_type;
  std::string uri, pulse_metadata, reply_data;  // raw JSON, "" when absent or null
  std::string sender_name, timestamp;
  bool echo = false;
  std::string client_id;
  std::string source;  // "live" or "sync"
};

// The pulse of a "receive_pulse" / "receive_channel_pulse" data text; nullopt when it cannot be read
// or has no message id. `self` is the account's own id (echo detection; "" for none).
std::optional<Pulse> ParsePulse(std::string_view data, std::string_view scope, std::string_view self);

struct Opened {
  std::string state;  // "ok" means opened
  std::string plaintext;
  std::string meta;  // raw JSON
};

struct Received {
  Pulse pulse;
  Opened opened;
  bool muted = false;
};

struct Change {
  std::string kind;
  std::string data;
};

struct Status {
  std::string message_id, status, reader_id, chat_id, chat_type;
  std::int64_t read_count = 0, total_count = 0;
  bool read_by_all = false;
};
std::optional<Status> ParseStatus(std::string_view data);

struct Typing {
  std::string scope, peer_id, chat_id;
  bool on = false;
  std::string name;
};
std::optional<Typing> ParseTyping(std::string_view type, std::string_view data);

struct SendPulse {
  std::string recipient_id, channel_id;
  std::string sealed, iv;
  std::int64_t enc_version = 0;
  std::string sender_public_key;
  std::string message_type;
  std::string uri, pulse_metadata, reply_data;  // raw JSON
  std::string reply_to_message_id;
  std::string ai_content, ai_iv;
  std::string sender_name, sender_image, channel_name;
  std::string temp_id;
  std::string client_upload_id;
  std::string timestamp;
};

struct Confirmation {
  std::string message_id, temp_id, timestamp, status;
};

// The data member of a send frame: (type, data JSON text) or the refusal of the input.
base::Result<std::pair<std::string, std::string>> SendPayload(const SendPulse& p);

}  // namespace quiv::socketlink
