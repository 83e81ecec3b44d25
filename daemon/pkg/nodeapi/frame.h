// The frame layer of the local API: one JSON-RPC 2.0 frame per line, in both directions.
//
//   - ScanRequest reads a line the way the daemon's server must (what it is, which error line it
//     earns, the id to echo), ReadInbound / ParseResponse read lines the way a client must.
//   - Append* / Encode* write the three frames as compact single lines.
//   - LineBuffer cuts a byte stream into lines under the line limit.
//
// Raw members (`id`, `params`, `result`, `error.data`, an event's `data`) are carried undecoded, as
// the exact JSON text that was read, so a frame can be relayed, validated or decoded later by
// whoever knows its method, and so the daemon echoes a request's id byte for byte: 7.0 stays 7.0,
// 1e2 stays 1e2, "\u0041" keeps its escape. A raw member is stored without the white space that
// surrounded it in the line; an empty raw member means the member was absent.
//
// Reading is exact (see json_text.h): a line is accepted only if it is one valid JSON text. It is
// done in a single pass without building a document, in time linear in the line, without recursion,
// and nesting is bounded by kMaxDepth. Member names are matched exactly (case-sensitive) after their
// escapes are resolved, so "m\u0065thod" is `method`. When a member appears more than once the last
// one wins (as every JSON decoder used with this API does), but every occurrence must have an
// acceptable type. Members the frame does not define are ignored.
//
// Writing never fails on invalid UTF-8: texts are escaped by AppendJsonString (invalid bytes become
// \ufffd) and raw members are compacted by AppendCompactJson (invalid bytes inside their strings
// become \ufffd, white space between tokens is dropped, so no line feed can ever reach the wire inside
// a frame). A raw member that is not one JSON value fails the write with an error; the output buffer
// is then left as it was.
//
// All functions are thread-safe (they touch no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "pkg/nodeapi/json_text.h"

namespace quiv::nodeapi {

// The only value of the `jsonrpc` member.
inline constexpr std::string_view kJSONRPCVersion = "2.0";

// The most bytes a line may hold before its line feed (a carriage return before the line feed
// counts). A line of exactly kMaxLine bytes is read; one more is "line too long".
inline constexpr std::size_t kMaxLine = 1048576;

// JSON-RPC error codes used on the local API.
inline constexpr int64_t kCodeParseError = -32700;  // message "parse error"
inline constexpr int64_t kCodeInvalidRequest =
    -32600;  // "invalid request", "id must be ...", "line too long"
inline constexpr int64_t kCodeMethodNotFound = -32601;  // "method not found"
inline constexpr int64_t kCodeInvalidParams = -32602;   // "invalid params: " + fault
inline constexpr int64_t kCodeInternalError = -32603;   // "internal error"
inline constexpr int64_t kCodeApplication = -32000;     // the reason word; data is a Problem

// The fixed messages that go with them.
inline constexpr std::string_view kMessageParseError = "parse error";
inline constexpr std::string_view kMessageInvalidRequest = "invalid request";
inline constexpr std::string_view kMessageInvalidID = "id must be a number or a string";
inline constexpr std::string_view kMessageLineTooLong = "line too long";
inline constexpr std::string_view kMessageMethodNotFound = "method not found";
inline constexpr std::string_view kMessageInternalError = "internal error";
inline constexpr std::string_view kInvalidParamsPrefix = "invalid params: ";

// ---------------------------------------------------------------------------------------------------
// In-memory frames.

// A request, client to daemon.
struct Request {
  std::string jsonrpc;  // as read ("" when absent or null); writers always write "2.0"
  std::string id;       // raw JSON of `id`; "" = no id member (a notification). Written `null` if "".
  std::string method;   // decoded text of `method` ("" when absent or null)
  std::string params;   // raw JSON of `params`; "" = absent. Written `{}` when "".
};

// The `error` member of an error response. `data` is the raw JSON of the contract's `Problem`
// (written by the contract's encoder); "" = absent, and then `data` is left out.
struct ResponseError {
  int64_t code = 0;
  std::string message;
  std::string data;
};

// A response, daemon to client.
struct Response {
  std::string jsonrpc;                 // as read; writers always write "2.0"
  std::string id;                      // raw JSON of `id`; written `null` when ""
  std::string result;                  // raw JSON of `result`; "" = absent
  std::optional<ResponseError> error;  // absent unless the response is an error
};

// The params of an event: exactly seq, at, data.
struct EventParams {
  int64_t seq = 0;   // >= 1 on the wire; one counter per daemon run
  std::string at;    // Timestamp text, e.g. "2024-05-01T09:30:00Z"
  std::string data;  // raw JSON; written `{}` when ""
};

// An event, daemon to client. It has no id.
struct Event {
  std::string jsonrpc;  // as read; writers always write "2.0"
  std::string method;   // the event name
  EventParams params;
};

// ---------------------------------------------------------------------------------------------------
// Server side: reading a request line.

// What a line earns, checked in this order (the first that applies wins):
enum class RequestFault {
  kNone,            // a request with a valid id: look the method up and dispatch it
  kParse,           // not one JSON object whose `jsonrpc` and `method` are strings (or null):
                    //   -32700 "parse error", id null. Covers invalid JSON, invalid UTF-8, too deep,
                    //   a JSON value that is not an object (array, string, number, ...), and a
                    //   `jsonrpc` or `method` of another JSON type.
  kInvalidRequest,  // `jsonrpc` is not exactly "2.0", or `method` is missing, null or "":
                    //   -32600 "invalid request", id = the request's when valid, else null
  kNotification,    // no `id` member at all: drop the line, run nothing, answer nothing
  kInvalidID,       // `id` is present but not a string or a number a 64-bit float can hold (null,
                    //   true, false, an object, an array, 1e400): -32600
                    //   "id must be a number or a string", id null
};

struct ScannedRequest {
  RequestFault fault = RequestFault::kParse;
  // The members as read. Filled for every fault but kParse (where it is empty), so the handshake can
  // look at `method` and the id of a line that is otherwise not a valid request.
  Request request;
  bool has_id = false;    // the line has an `id` member (possibly null)
  bool id_valid = false;  // that id is a JSON string or a number within the range of a double
  // For kParse: what was wrong, for logs ("nodeapi: invalid character ..." as CheckJsonValue says,
  // or "nodeapi: frame is not a JSON object", "nodeapi: member \"method\" is not a string").
  std::string parse_error;

  // The id an error reply to this line carries: the raw id when it is valid, else "" (written null).
  std::string_view ReplyID() const { return id_valid ? std::string_view(request.id) : std::string_view(); }
};

// Reads one line (without its line end; surrounding JSON white space is allowed). Never fails: the
// verdict is in `fault`. The line limit is the reader's business (LineBuffer), not checked here.
ScannedRequest ScanRequest(std::string_view line);

// The error code and message that answer a fault (kNone and kNotification answer nothing: code 0,
// message "").
int64_t FaultCode(RequestFault fault);
std::string_view FaultMessage(RequestFault fault);

// Whether a raw id is one the daemon accepts: a JSON string (any, also "") or a JSON number that a
// 64-bit float can hold (underflow to zero is fine, overflow such as 1e400 is not).
bool IsValidID(std::string_view raw_id);

// ---------------------------------------------------------------------------------------------------
// Client side: reading a line from the daemon.

// Parses a line as a Response, leniently as a client must: unknown members are ignored; `jsonrpc`
// must be a string or null, `result` any value (kept raw, so `"result":null` gives result "null"),
// `error` an object or null (null = absent), and inside it `code` an integer that fits in 64 bits
// (1.0 or 1e3 are refused), `message` a string or null, `data` any value (raw). Fails on invalid
// JSON, a non-object, or a member of the wrong type: "nodeapi: ..." with the fault.
base::Result<Response> ParseResponse(std::string_view line);

// One line from the daemon, classified as the client's reading task does: a line whose `method` is
// missing, null or "", or which has an `id` member (even null), is a response; any other line is an
// event.
struct Inbound {
  enum class Kind { kResponse, kEvent };
  Kind kind = Kind::kResponse;
  Response response;  // for kResponse
  Event event;        // for kEvent
};

// Reads and classifies a line. The loose look at the envelope requires `method` to be a string or
// null and `params` an object or null, with `seq` an integer (or null), `at` a string (or null) and
// `data` any value; a response must then parse as ParseResponse says. A line that fails is one a
// client skips; the error says why.
base::Result<Inbound> ReadInbound(std::string_view line);

// The same reading, its verdict the same, without building the response: for a reader that passes
// on as they came every line but the answers to its own calls (which it then reads with
// ParseResponse). `id` (a response's raw id) and `data` (an event's raw data) point into the line.
struct InboundHead {
  Inbound::Kind kind = Inbound::Kind::kResponse;
  std::string_view id;  // for kResponse, "" when the line has none
  std::string method;   // for kEvent, decoded
  std::string_view data;
};
base::Result<InboundHead> ReadInboundHead(std::string_view line);

// The string member `key` of the JSON object `object` (at its top level, decoded), in one pass and
// without a document: for a reader that routes a large value by one of its small fields. nullopt
// when the text is not one object, or the member is missing or not a string.
std::optional<std::string> StringMember(std::string_view object, std::string_view key);

// ---------------------------------------------------------------------------------------------------
// Writers. Each appends one compact frame, members in the order shown, with a final "\n" only when
// asked. On failure (a raw member that is not one JSON value) `out` is left unchanged and the error
// reads "nodeapi: <member>: <fault>", e.g. "nodeapi: result: unexpected end of JSON input".

enum class Newline : bool { kNo = false, kYes = true };

// {"jsonrpc":"2.0","id":<id|null>,"method":<method>,"params":<params|{}>}
base::Status AppendRequest(std::string& out, std::string_view id, std::string_view method,
                           std::string_view params, Newline nl = Newline::kNo);

// {"jsonrpc":"2.0","id":<id|null>,"result":<result>}. An empty result is written as null, so the
// frame always has exactly one of result and error.
base::Status AppendResult(std::string& out, std::string_view id, std::string_view result,
                          Newline nl = Newline::kNo);
// The same frame around a result already checked as compact JSON (what a reply's own writer made):
// only the id is checked, the result is copied as it is.
base::Status AppendCheckedResult(std::string& out, std::string_view id, std::string_view checked_result,
                                 Newline nl = Newline::kNo);

// {"jsonrpc":"2.0","id":<id|null>,"error":{"code":<code>,"message":<message>,"data":<data>}} with
// `data` left out when empty. `data` is the encoded Problem; that -32000 carries one is the caller's
// rule to keep.
base::Status AppendError(std::string& out, std::string_view id, int64_t code, std::string_view message,
                         std::string_view data = {}, Newline nl = Newline::kNo);

// {"jsonrpc":"2.0","method":<name>,"params":{"seq":<seq>,"at":<at>,"data":<data|{}>}}
base::Status AppendEvent(std::string& out, std::string_view name, int64_t seq, std::string_view at,
                         std::string_view data, Newline nl = Newline::kNo);

// The same for the in-memory forms. The response writer writes the error form when `error` is set
// (and then ignores `result`), else the result form.
base::Result<std::string> EncodeRequest(const Request& r, Newline nl = Newline::kNo);
base::Result<std::string> EncodeResponse(const Response& r, Newline nl = Newline::kNo);
base::Result<std::string> EncodeEvent(const Event& e, Newline nl = Newline::kNo);

// ---------------------------------------------------------------------------------------------------
// Line framing.

// Cuts a byte stream into lines. Feed it what the socket gives, then take lines until it says
// kNeedMore. A line is the bytes before a line feed with every trailing CR (and LF) cut off. More than
// max_line bytes before a line feed is kTooLong; after that the buffer is spent (every later Next
// says kTooLong) since the stream can no longer be framed. Each byte is looked at a constant number
// of times, however the stream is split.
class LineBuffer {
 public:
  enum class Next { kLine, kNeedMore, kTooLong };

  explicit LineBuffer(std::size_t max_line = kMaxLine) : max_line_(max_line) {}

  void Feed(std::string_view bytes);
  Next Pop(std::string& line);
  // At end of input: the last line without a line feed, if any bytes are left (trailing CRs cut).
  // Returns false when nothing is left (or the buffer is spent).
  bool Finish(std::string& line);
  // Bytes fed but not yet returned as lines.
  std::size_t Buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  std::size_t max_line_;
  bool spent_ = false;
};

}  // namespace quiv::nodeapi
