// The frames of the Companion gateway link: how messages carry them, the readers of inbound data,
// the outbound allow-list with its shape checks, and the encoders of every frame the node writes.
// Pure functions over fixed tables; nothing here keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quiv::gateway {

using Json = nlohmann::json;

// Members of an event that travel as the JSON text they were written as, each a name and its text:
// the answer cards, whose keys come in their kind's own order (parsed into a Json, they would come
// out sorted).
using RawMembers = std::vector<std::pair<std::string, std::string>>;
// The data with the raw members parsed in, for a reader that looks into them.
Json WithRaw(Json data, const RawMembers& raw);
// The event's compact text: the members of data and the raw ones together in byte order of their
// names, as a written Json orders them, each raw member's text as it is (a raw member replaces a
// member of data of the same name).
std::string EventText(const Json& data, const RawMembers& raw);
// A JSON list of the texts, each as it is.
std::string ListText(const std::vector<std::string>& texts);

// Every refusal of the outbound check wraps this error, so that callers can recognise it.
inline const base::Error kErrNotAllowed =
    base::Error::Sentinel("gateway: frame not on the outbound allowlist");

// An inbound frame. `data` is the raw JSON text of the data member ("" when absent).
struct Frame {
  std::string type;
  std::string id;
  std::string data;
};

// What the Companion said when the session was accepted.
struct Authenticated {
  std::map<std::string, double> lane_rates;
  std::map<std::string, std::string> lane_models;
  std::vector<std::string> node_features;
};

// The error value gateway operations give the Node core; it becomes an application error with the
// reason. Carried as the payload of a base::Error (MakeError).
struct Error {
  std::string reason;
  std::string message;
  bool retryable = false;
  std::int64_t retry_after_ms = 0;
};
base::Error MakeError(std::string reason, std::string message, bool retryable = false,
                      std::int64_t retry_after_ms = 0);
// Parameters that do not fit what they name; the Node core answers with the invalid-params code.
struct InvalidError {
  std::string msg;
};
base::Error InvalidParams(std::string msg);

// What a turn may carry.
struct Attachment {
  std::string kind;  // "image", "gif" and "file" can go
  std::string mime;
  std::string name;
  std::string data;  // bytes
};

// ---- inbound readers ----------------------------------------------------------------------------

// Lines nested deeper than this are unreadable: they never reach the JSON parser.
inline constexpr int kMaxDepth = 64;

struct SplitResult {
  std::vector<Frame> frames;
  int unreadable = 0;
};
// Cuts a message at every "\n"; blank pieces are skipped, pieces that are not a frame are counted.
SplitResult Split(std::string_view message);

// Decodes raw JSON into `out`; empty or blank raw text decodes to nothing without error.
bool JsonUnmarshal(std::string_view raw, Json& out);

// Lane rates, lane models and node features of an `authenticated` frame; a data member that does not
// decode cleanly gives no features.
Authenticated DecodeAuthenticated(std::string_view raw);
// Keeps at most 16 lanes whose names match ^[a-z][a-z0-9_]{0,31}$, finite rates of 0 or more, model
// names of valid UTF-8 up to 80 characters, and at most 64 features of 1 to 64 characters; gives how
// many entries were dropped.
int CleanAuthenticated(Authenticated& a);

std::string WaLineWord(std::string_view raw);
bool RawNonEmptyString(std::string_view raw);
bool MetaFlag(std::string_view raw_object, std::string_view key);
std::optional<std::string> ToolSummary(std::string_view raw_result);
struct Group {
  std::optional<std::string> name;
  std::optional<std::int64_t> size;
};
std::optional<Group> ParseGroup(const Json& is_group, const Json& group_name, const Json& group_size);
std::vector<std::string> SplitAddrs(const Json& value);
std::string IdText(const Json& value);

// ---- other functions ----------------------------------------------------------------------------

// A random (version 4) UUID in lower-case hexadecimal.
std::string NewUUID();
// A phone number that can be asked for a pairing code: the phone pattern and 8 to 15 digits.
bool PairPhoneOK(std::string_view phone);

// ---- outbound check and encoders ------------------------------------------------------------------

// The outbound allow-list and shape checks; secure config types pass only when `secure` is set.
base::Status CheckOutboundOn(std::string_view frame, bool secure);
inline base::Status CheckOutbound(std::string_view frame) { return CheckOutboundOn(frame, true); }

// Config data is given as a JSON object; it is written in sorted key order.
base::Result<std::string> EncodeConfig(std::string_view id, std::string_view config_type, const Json& data);
base::Result<std::string> EncodeSecureConfig(std::string_view id, std::string_view config_type,
                                             const Json& data);
// Built byte by byte; the caller owns the bytes and clears them after the write.
base::Result<std::string> EncodeContextKey(std::string_view id, std::string_view key);
base::Result<std::string> EncodeContextSync(std::string_view id, std::string_view blob);
base::Result<std::string> EncodeMessage(std::string_view id, std::string_view text, bool voice);
base::Result<std::string> EncodeMessageWith(std::string_view id, std::string_view text, bool voice,
                                            const std::vector<Attachment>& attachments);
base::Result<std::string> EncodeAnswerQuickCard(std::string_view id, std::string_view card_id,
                                                std::string_view choice, std::string_view label,
                                                const std::vector<std::string>& selected, bool dismiss,
                                                std::string_view free_text);
base::Result<std::string> WASendDraft(std::string_view id, std::string_view draft_id,
                                      std::string_view contact_jid, std::string_view message);
base::Result<std::string> SendEmailDraft(std::string_view id, std::string_view draft_id,
                                         std::string_view body, std::string_view to_email,
                                         std::string_view from_account_id, std::string_view to_address);
base::Result<std::string> RephraseDraft(std::string_view id, std::string_view draft_id,
                                        std::string_view message, std::string_view instruction);
base::Result<std::string> ThoughtDraftReport(std::string_view id, std::string_view draft_id,
                                             std::string_view recipient_id, std::string_view status,
                                             std::string_view message_id, std::string_view message,
                                             std::string_view error_text);
base::Result<std::string> CancelDraft(std::string_view id, std::string_view draft_id);
base::Result<std::string> DraftClaim(std::string_view id, std::string_view draft_id);
base::Result<std::string> EncodeModelPreference(std::string_view id, std::string_view lane);
base::Result<std::string> EncodeWAStatus(std::string_view id);
base::Result<std::string> EncodeStreamEvent(std::string_view id, const Json& data);
base::Result<std::string> EncodeWAPair(std::string_view id);
base::Result<std::string> EncodeWAPairCode(std::string_view id, std::string_view phone);
base::Result<std::string> EncodeClientState(std::string_view word);
base::Result<std::string> EncodeAbort(std::string_view id, std::string_view turn_id);
base::Result<std::string> EncodeNewChat(std::string_view id);

// The answer to a laptop tool call: `data` is the hand's result (an object) or absent.
base::Result<std::string> EncodeToolResult(std::string_view frame_id, std::string_view call_id,
                                           std::string_view status, std::string_view reason,
                                           const std::optional<Json>& data);
// The shape of a client_tool_result config's data (an object).
base::Status CheckToolResult(const Json& data);

// Fixed tables, for the checks and their tests.
bool IsModelLane(std::string_view lane);

}  // namespace quiv::gateway
