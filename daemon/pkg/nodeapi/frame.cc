/*
 * Reads and writes JSON-RPC 2.0 frames and cuts a byte stream into the lines that carry them.
 * Reading is one pass with a Scanner: WalkObject hands members to a callback that keeps views into
 * the line, a later duplicate replaces an earlier one, and decoding waits until the pass is over.
 * Broken syntax stops the walk, while a member of the wrong type is noted and judged afterwards,
 * when the kind of frame is known. Writers append to the caller's string and cut it back to its
 * old length on failure. LineBuffer is fed bytes, popped until it needs more, and finished when
 * the stream ends.
 */
#include "pkg/nodeapi/frame.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "pkg/nodeapi/json_scan.h"

namespace quiv::nodeapi {
namespace {

using internal::Scanner;

// A string member as found: the bytes between its quotes, decoded only once the last occurrence is
// known. `set` is false while the member is absent or null.
struct RawText {
  // Points into the scanned text, so that text must outlive this struct.
  std::string_view body;
  bool escaped = false;
  bool set = false;

  std::string Decode() const {
    if (!set) return {};
    if (!escaped) return std::string(body);
    std::string out;
    out.reserve(body.size());
    internal::AppendDecodedString(out, body);
    return out;
  }
  // Compares the decoded text with `want` without allocating for plain tokens.
  bool Equals(std::string_view want) const {
    // An absent or null member compares equal to the empty string, matching what Decode returns
    // for it.
    if (!set) return want.empty();
    if (!escaped) return body == want;
    return Decode() == want;
  }
};

// Looks at one byte only; callers then run Value over the same bytes, which settles whether the
// literal is well formed.
inline bool IsNullStart(const Scanner& sc) { return sc.Peek() == 'n'; }

// Walks the members of the object at sc's position. For each member it calls on_member(key) with sc
// at the first byte of the value; the callback consumes the value. `depth` counts the containers
// around the object. key_buf holds a key that needed decoding.
template <class F>
bool WalkObject(Scanner& sc, std::string& key_buf, F&& on_member) {
  if (!sc.Expect('{', "looking for beginning of value")) return false;
  sc.SkipSpace();
  if (sc.AtEnd()) return sc.Eof();
  // The empty object is handled before the loop. Inside it a key must follow, so the comma in
  // {"a":1,} leads to '}' where a quote is required and the walk fails.
  if (sc.Peek() == '}') return sc.Expect('}', "");
  for (;;) {
    if (sc.Peek() != '"') return sc.Bad("looking for beginning of object key string");
    const char* start = sc.Pos();
    bool escaped = false;
    if (!sc.String(&escaped)) return false;
    // The token runs from the opening quote to just past the closing one, hence the minus 2: "id"
    // spans 4 bytes and yields a 2-byte key.
    std::string_view key(start + 1, static_cast<std::size_t>(sc.Pos() - start) - 2);
    if (escaped) {
      // The key now views key_buf and holds until the next escaped key is decoded. A nested walk
      // needs a buffer of its own, or it would overwrite the outer key.
      key_buf.clear();
      internal::AppendDecodedString(key_buf, key);
      key = key_buf;
    }
    if (!sc.Expect(':', "after object key")) return false;
    sc.SkipSpace();
    if (sc.AtEnd()) return sc.Eof();
    // A false return means the callback has failed on the value; the walk stops there and the
    // caller takes the fault text from sc.
    if (!on_member(key)) return false;
    sc.SkipSpace();
    if (sc.AtEnd()) return sc.Eof();
    if (sc.Peek() == ',') {
      sc.Expect(',', "");
      sc.SkipSpace();
      if (sc.AtEnd()) return sc.Eof();
      continue;
    }
    if (sc.Peek() == '}') return sc.Expect('}', "");
    return sc.Bad("after object key:value pair");
  }
}

// A whole value, remembered as its exact span.
bool RawMember(Scanner& sc, int depth, std::string_view& span) {
  // The span views the input and is replaced by a later duplicate. An explicit null gives the four
  // bytes "null", whereas an absent member leaves the caller's span empty.
  const char* start = sc.Pos();
  if (!sc.Value(depth)) return false;
  span = std::string_view(start, static_cast<std::size_t>(sc.Pos() - start));
  return true;
}

void NoteTypeFault(std::string& fault, const char* member, const char* want) {
  // The first fault is kept, so the message names the earliest offending member in the text.
  if (fault.empty()) fault = fmt::format("nodeapi: member \"{}\" is not {}", member, want);
}

// A member that must be a string or null. A value of another type is consumed (the text must still
// be valid JSON) and noted in `fault`.
bool TextMember(Scanner& sc, int depth, RawText& text, const char* member, std::string& fault) {
  if (sc.Peek() == '"') {
    const char* start = sc.Pos();
    bool escaped = false;
    if (!sc.String(&escaped)) return false;
    text.body = std::string_view(start + 1, static_cast<std::size_t>(sc.Pos() - start) - 2);
    text.escaped = escaped;
    text.set = true;
    return true;
  }
  if (!IsNullStart(sc)) NoteTypeFault(fault, member, "a string");
  // Clears what an earlier duplicate stored: after "method":"a","method":null the member counts as
  // absent.
  text = RawText{};
  return sc.Value(depth);
}

// A member that must be an integer within 64 bits, or null.
bool IntMember(Scanner& sc, int depth, int64_t& value, const char* member, std::string& fault) {
  std::string_view span;
  if (!RawMember(sc, depth, span)) return false;
  if (span == "null") {
    value = 0;
    return true;
  }
  int64_t v = 0;
  if (!internal::ParseInt64Token(span, v)) {
    // Returns true although the type is wrong, so the walk goes on and a later syntax error can
    // still be reported. The old value stays, and the caller must look at `fault` before using it.
    NoteTypeFault(fault, member, "an integer");
    return true;
  }
  value = v;
  return true;
}

// What the text after the top-level value must be, and the fault of a top level that is no object.
bool NotAnObject(Scanner& sc, std::string& error) {
  // The whole text is scanned first so that broken syntax is reported ahead of the wrong type:
  // "[1," gets the scanner's fault, "[1]" the message below. The result is false in both cases,
  // which lets callers return it directly.
  if (!sc.Value(0) || !sc.End()) {
    error = sc.FaultText();
  } else {
    error = "nodeapi: frame is not a JSON object";
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// The client's view of a line: everything a response or an event may carry.

struct InboundFields {
  // These and the spans below view the line given to WalkInbound, which must stay alive until they
  // are copied or decoded.
  RawText jsonrpc, method, at, message;
  std::string_view id, result, data, error_data;
  bool has_id = false;
  bool has_error = false;
  int64_t code = 0;
  int64_t seq = 0;
  // Two faults are kept because the kind of frame is unknown until the walk ends. An event ignores
  // response_fault, and ParseResponse ignores loose_fault.
  std::string loose_fault;     // makes the envelope look (method, params) fail
  std::string response_fault;  // makes the response decode (jsonrpc, error) fail
};

// False means the text itself is malformed. Wrong member types still return true and are left in
// the two fault strings, so callers must check the ones that matter to them.
bool WalkInbound(std::string_view line, InboundFields& f, std::string& error) {
  Scanner sc(line);
  sc.SkipSpace();
  if (sc.AtEnd()) {
    sc.Eof();
    error = sc.FaultText();
    return false;
  }
  if (sc.Peek() != '{') return NotAnObject(sc, error);
  std::string key_buf, inner_key_buf;
  bool ok = WalkObject(sc, key_buf, [&](std::string_view key) {
    if (key == "id") {
      f.has_id = true;
      return RawMember(sc, 1, f.id);
    }
    if (key == "method") return TextMember(sc, 1, f.method, "method", f.loose_fault);
    if (key == "jsonrpc") return TextMember(sc, 1, f.jsonrpc, "jsonrpc", f.response_fault);
    if (key == "result") return RawMember(sc, 1, f.result);
    if (key == "params") {
      // A repeated params replaces the earlier one whole instead of merging with it: {"seq":5}
      // followed by {} leaves seq at 0. A type fault noted in the earlier one remains.
      f.seq = 0;
      f.at = RawText{};
      f.data = {};
      if (sc.Peek() != '{') {
        if (!IsNullStart(sc)) NoteTypeFault(f.loose_fault, "params", "an object");
        return sc.Value(1);
      }
      return WalkObject(sc, inner_key_buf, [&](std::string_view k) {
        if (k == "seq") return IntMember(sc, 2, f.seq, "params.seq", f.loose_fault);
        if (k == "at") return TextMember(sc, 2, f.at, "params.at", f.loose_fault);
        if (k == "data") return RawMember(sc, 2, f.data);
        return sc.Value(2);
      });
    }
    if (key == "error") {
      // Same reset as for params. An error object followed by "error":null ends with has_error
      // false, so the frame reads as a success.
      f.has_error = false;
      f.code = 0;
      f.message = RawText{};
      f.error_data = {};
      if (sc.Peek() != '{') {
        if (!IsNullStart(sc)) NoteTypeFault(f.response_fault, "error", "an object");
        return sc.Value(1);
      }
      // Set by the object's presence alone: "error":{} is an error with code 0 and an empty
      // message.
      f.has_error = true;
      return WalkObject(sc, inner_key_buf, [&](std::string_view k) {
        if (k == "code") return IntMember(sc, 2, f.code, "error.code", f.response_fault);
        if (k == "message") return TextMember(sc, 2, f.message, "error.message", f.response_fault);
        if (k == "data") return RawMember(sc, 2, f.error_data);
        return sc.Value(2);
      });
    }
    return sc.Value(1);
  });
  if (!ok || !sc.End()) {
    error = sc.FaultText();
    return false;
  }
  return true;
}

Response BuildResponse(const InboundFields& f) {
  Response r;
  r.jsonrpc = f.jsonrpc.Decode();
  r.id = std::string(f.id);
  r.result = std::string(f.result);
  // A result that came along with the error is kept too; callers should test r.error first.
  if (f.has_error) {
    r.error = ResponseError{f.code, f.message.Decode(), std::string(f.error_data)};
  }
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Writers.

// Appends a raw member compacted, or `fallback` when it is empty or only white space.
bool AppendRaw(std::string& out, std::string_view raw, std::string_view fallback, const char* member,
               std::string& error) {
  // Blank input is replaced here because it holds no JSON value and the scan below would fail on
  // it.
  if (IsJsonBlank(raw)) {
    out.append(fallback);
    return true;
  }
  // The scanner writes to `out` while it reads, so a failure can leave part of the value behind.
  // Callers undo that through Finish.
  Scanner sc(raw, &out);
  sc.SkipSpace();
  if (sc.Value(0) && sc.End()) return true;
  error = fmt::format("nodeapi: {}: {}", member, sc.FaultDetail());
  return false;
}

void AppendInt(std::string& out, int64_t v) {
  fmt::format_int s(v);
  out.append(s.data(), s.size());
}

// `mark` is the length of `out` before the frame began. Cutting back to it drops the half-written
// frame and keeps earlier frames in the same buffer; the newline is added on success alone.
base::Status Finish(std::string& out, std::size_t mark, bool ok, std::string& error, Newline nl) {
  if (!ok) {
    out.resize(mark);
    return base::Fail(std::move(error));
  }
  if (nl == Newline::kYes) out.push_back('\n');
  return {};
}

}  // namespace

// -----------------------------------------------------------------------------------------------------

bool IsValidID(std::string_view raw) {
  if (raw.empty()) return false;
  char c = raw.front();
  // Rejects null, true, false, arrays, objects and leading white space by the first byte, before a
  // token is scanned.
  if (c != '"' && c != '-' && (c < '0' || c > '9')) return false;
  // Exactly one string or number token, nothing around it.
  internal::Scanner sc(raw);
  if (!sc.Value(0) || !sc.AtEnd()) return false;
  // A string needs no further test; a number must also pass NumberFitsDouble.
  return c == '"' || internal::NumberFitsDouble(raw);
}

// Classifies a request line in a fixed order: malformed text or wrong member types, then a bad
// version or method, then a missing id, then an unusable id. The early returns fill parse_error
// and leave `fault` at its initial value.
ScannedRequest ScanRequest(std::string_view line) {
  ScannedRequest out;
  Scanner sc(line);
  sc.SkipSpace();
  if (sc.AtEnd()) {
    sc.Eof();
    out.parse_error = sc.FaultText();
    return out;
  }
  if (sc.Peek() != '{') {
    NotAnObject(sc, out.parse_error);
    return out;
  }
  RawText jsonrpc, method;
  std::string_view id, params;
  bool has_id = false;
  std::string type_fault;
  std::string key_buf;
  bool ok = WalkObject(sc, key_buf, [&](std::string_view key) {
    if (key == "id") {
      has_id = true;
      return RawMember(sc, 1, id);
    }
    if (key == "method") return TextMember(sc, 1, method, "method", type_fault);
    if (key == "params") return RawMember(sc, 1, params);
    if (key == "jsonrpc") return TextMember(sc, 1, jsonrpc, "jsonrpc", type_fault);
    return sc.Value(1);
  });
  if (!ok || !sc.End()) {
    out.parse_error = sc.FaultText();
    return out;
  }
  // Checked after the syntax test, so a malformed line reports its syntax error even if a type
  // fault was noted earlier.
  if (!type_fault.empty()) {
    out.parse_error = std::move(type_fault);
    return out;
  }
  out.request.jsonrpc = jsonrpc.Decode();
  out.request.id = std::string(id);
  out.request.method = method.Decode();
  out.request.params = std::string(params);
  // Both flags are set before the verdict, so they also hold for a request that is refused for its
  // version or method.
  out.has_id = has_id;
  out.id_valid = has_id && IsValidID(id);
  // This test precedes the notification test, so a line lacking both method and id is an invalid
  // request. With a good version and method, no id makes a notification, while "id":null counts as
  // present and gives kInvalidID.
  if (out.request.jsonrpc != kJSONRPCVersion || out.request.method.empty()) {
    out.fault = RequestFault::kInvalidRequest;
  } else if (!has_id) {
    out.fault = RequestFault::kNotification;
  } else if (!out.id_valid) {
    out.fault = RequestFault::kInvalidID;
  } else {
    out.fault = RequestFault::kNone;
  }
  return out;
}

// Codes for a reply to a refused request; 0 means there is no error to report. A new RequestFault
// value needs a case here and in FaultMessage, or it falls through to 0 and an empty text.
int64_t FaultCode(RequestFault fault) {
  switch (fault) {
    case RequestFault::kParse:
      return kCodeParseError;
    case RequestFault::kInvalidRequest:
    case RequestFault::kInvalidID:
      return kCodeInvalidRequest;
    case RequestFault::kNone:
    case RequestFault::kNotification:
      return 0;
  }
  return 0;
}

// kInvalidID shares its code with kInvalidRequest, so this text is what tells the two apart.
std::string_view FaultMessage(RequestFault fault) {
  switch (fault) {
    case RequestFault::kParse:
      return "parse error";
    case RequestFault::kInvalidRequest:
      return "invalid request";
    case RequestFault::kInvalidID:
      return "id must be a number or a string";
    case RequestFault::kNone:
    case RequestFault::kNotification:
      return "";
  }
  return "";
}

// For callers that already expect a response: the line is not classified, and a wrongly typed
// method or params is let through because loose_fault is not consulted.
base::Result<Response> ParseResponse(std::string_view line) {
  InboundFields f;
  std::string error;
  if (!WalkInbound(line, f, error)) return base::Fail(std::move(error));
  if (!f.response_fault.empty()) return base::Fail(std::move(f.response_fault));
  return BuildResponse(f);
}

namespace {

// ReadInbound's walk and verdict: whether the line is a response (or the fault).
base::Result<bool> InboundIsResponse(std::string_view line, InboundFields& f) {
  std::string error;
  if (!WalkInbound(line, f, error)) return base::Fail(std::move(error));
  if (!f.loose_fault.empty()) return base::Fail(std::move(f.loose_fault));
  // An id, even null, makes the line a response, as does a missing, null or empty method. So
  // {"method":"tick"} is an event and {"id":null,"method":"tick"} a response. Only a response is
  // failed for a badly typed jsonrpc or error.
  if (f.has_id || !f.method.set || f.method.Equals("")) {
    if (!f.response_fault.empty()) return base::Fail(std::move(f.response_fault));
    return true;
  }
  return false;
}

}  // namespace

// Classifies and fails exactly as ReadInbound does, but hands out just the id of a response or the
// method and data of an event. The response path leaves `kind` at its initial value.
base::Result<InboundHead> ReadInboundHead(std::string_view line) {
  InboundFields f;
  auto response = InboundIsResponse(line, f);
  if (!response) return base::Fail(response.error());
  InboundHead h;
  if (*response) {
    h.id = f.id;
    return h;
  }
  h.kind = Inbound::Kind::kEvent;
  h.method = f.method.Decode();
  h.data = f.data;
  return h;
}

// Gives nullopt for text that is not a well-formed object and for a member that is absent, null or
// not a string. The walk continues past a match, since a later duplicate may replace or clear it.
std::optional<std::string> StringMember(std::string_view object, std::string_view key) {
  Scanner sc(object);
  sc.SkipSpace();
  if (sc.AtEnd() || sc.Peek() != '{') return std::nullopt;
  RawText found;
  std::string ignored;
  std::string key_buf;
  bool ok = WalkObject(sc, key_buf, [&](std::string_view k) {
    if (k == key) return TextMember(sc, 1, found, "", ignored);  // the last one wins, as in a page
    return sc.Value(1);
  });
  if (!ok || !sc.End() || !found.set) return std::nullopt;
  return found.Decode();
}

// Builds the full frame with decoded text and copied spans. For an event, absent params or members
// come out as seq 0 and empty strings.
base::Result<Inbound> ReadInbound(std::string_view line) {
  InboundFields f;
  auto response = InboundIsResponse(line, f);
  if (!response) return base::Fail(response.error());
  Inbound in;
  if (*response) {
    in.kind = Inbound::Kind::kResponse;
    in.response = BuildResponse(f);
    return in;
  }
  in.kind = Inbound::Kind::kEvent;
  in.event.jsonrpc = f.jsonrpc.Decode();
  in.event.method = f.method.Decode();
  in.event.params.seq = f.seq;
  in.event.params.at = f.at.Decode();
  in.event.params.data = std::string(f.data);
  return in;
}

// -----------------------------------------------------------------------------------------------------

base::Status AppendRequest(std::string& out, std::string_view id, std::string_view method,
                           std::string_view params, Newline nl) {
  // The views must not point into `out`, because appending can move its storage. Id 7, method ping
  // and blank params give {"jsonrpc":"2.0","id":7,"method":"ping","params":{}}.
  std::size_t mark = out.size();
  std::string error;
  out.append(R"({"jsonrpc":"2.0","id":)");
  bool ok = AppendRaw(out, id, "null", "id", error);
  if (ok) {
    out.append(R"(,"method":)");
    AppendJsonString(out, method);
    out.append(R"(,"params":)");
    ok = AppendRaw(out, params, "{}", "params", error);
    // Appended even if params failed, which is harmless because Finish then cuts the frame away.
    out.push_back('}');
  }
  return Finish(out, mark, ok, error, nl);
}

namespace {

// A result frame; a checked result (compact JSON its writer already checked) is copied as it is.
base::Status AppendResultFrame(std::string& out, std::string_view id, std::string_view result, bool checked,
                               Newline nl) {
  std::size_t mark = out.size();
  std::string error;
  out.append(R"({"jsonrpc":"2.0","id":)");
  bool ok = AppendRaw(out, id, "null", "id", error);
  if (ok) {
    out.append(R"(,"result":)");
    if (!checked) {
      ok = AppendRaw(out, result, "null", "result", error);
    } else {
      // These bytes go out unscanned, so the caller must pass one complete JSON value without a
      // raw line feed, which would end the line early for a LineBuffer. Only an empty view becomes
      // null; white space is copied as it stands.
      out.append(result.empty() ? std::string_view("null") : result);
    }
    out.push_back('}');
  }
  return Finish(out, mark, ok, error, nl);
}

}  // namespace

base::Status AppendResult(std::string& out, std::string_view id, std::string_view result, Newline nl) {
  return AppendResultFrame(out, id, result, false, nl);
}

// Skips the scan for the result alone; the id is still checked and can make the call fail.
base::Status AppendCheckedResult(std::string& out, std::string_view id, std::string_view checked_result,
                                 Newline nl) {
  return AppendResultFrame(out, id, checked_result, true, nl);
}

base::Status AppendError(std::string& out, std::string_view id, int64_t code, std::string_view message,
                         std::string_view data, Newline nl) {
  std::size_t mark = out.size();
  std::string error;
  out.append(R"({"jsonrpc":"2.0","id":)");
  bool ok = AppendRaw(out, id, "null", "id", error);
  if (ok) {
    out.append(R"(,"error":{"code":)");
    AppendInt(out, code);
    out.append(R"(,"message":)");
    AppendJsonString(out, message);
    // Blank data leaves the member out altogether, unlike a blank id, which is written as null.
    if (!IsJsonBlank(data)) {
      out.append(R"(,"data":)");
      ok = AppendRaw(out, data, "", "error.data", error);
    }
    out.append("}}");
  }
  return Finish(out, mark, ok, error, nl);
}

// Writes no id, and that is how InboundIsResponse recognises an event; an empty name would make
// the line read back as a response.
base::Status AppendEvent(std::string& out, std::string_view name, int64_t seq, std::string_view at,
                         std::string_view data, Newline nl) {
  std::size_t mark = out.size();
  std::string error;
  out.append(R"({"jsonrpc":"2.0","method":)");
  AppendJsonString(out, name);
  out.append(R"(,"params":{"seq":)");
  AppendInt(out, seq);
  out.append(R"(,"at":)");
  AppendJsonString(out, at);
  out.append(R"(,"data":)");
  bool ok = AppendRaw(out, data, "{}", "data", error);
  out.append("}}");
  return Finish(out, mark, ok, error, nl);
}

base::Result<std::string> EncodeRequest(const Request& r, Newline nl) {
  std::string out;
  // The fixed text, the quotes and a newline take 46 bytes, so 64 leaves some room for escapes
  // before the string has to grow.
  out.reserve(64 + r.method.size() + r.id.size() + r.params.size());
  if (auto st = AppendRequest(out, r.id, r.method, r.params, nl); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> EncodeResponse(const Response& r, Newline nl) {
  std::string out;
  base::Status st;
  // A set error wins: r.result is then not written, so the frame carries one or the other.
  if (r.error) {
    out.reserve(96 + r.id.size() + r.error->message.size() + r.error->data.size());
    st = AppendError(out, r.id, r.error->code, r.error->message, r.error->data, nl);
  } else {
    out.reserve(48 + r.id.size() + r.result.size());
    st = AppendResult(out, r.id, r.result, nl);
  }
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> EncodeEvent(const Event& e, Newline nl) {
  std::string out;
  out.reserve(96 + e.method.size() + e.params.data.size());
  if (auto st = AppendEvent(out, e.method, e.params.seq, e.params.at, e.params.data, nl); !st) {
    return base::Fail(st.error());
  }
  return out;
}

// -----------------------------------------------------------------------------------------------------

void LineBuffer::Feed(std::string_view bytes) {
  // Once a line has exceeded the limit the buffer takes no more bytes, and Pop keeps answering
  // kTooLong.
  if (spent_) return;
  // Drop the lines already taken once they outweigh what is left, so the copying stays linear.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

LineBuffer::Next LineBuffer::Pop(std::string& line) {
  if (spent_) return Next::kTooLong;
  // Resumes where the last search ended. After "abc" without a line feed scanned_ is 3, so once
  // "d\n" arrives the search begins at the d.
  std::size_t from = start_ + scanned_;
  const char* base = buf_.data();
  const void* lf = from < buf_.size() ? std::memchr(base + from, '\n', buf_.size() - from) : nullptr;
  if (lf == nullptr) {
    scanned_ = buf_.size() - start_;
    // Checked without waiting for the line feed, so a peer that sends none cannot make the buffer
    // grow without end. A line of exactly max_line_ bytes is still allowed.
    if (scanned_ > max_line_) {
      spent_ = true;
      return Next::kTooLong;
    }
    return Next::kNeedMore;
  }
  std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  // The length counts carriage returns but not the line feed: with max_line_ 4, "abcd\n" passes
  // and "abcd\r\n" is too long.
  if (at - start_ > max_line_) {
    spent_ = true;
    return Next::kTooLong;
  }
  std::size_t end = at;
  while (end > start_ && base[end - 1] == '\r') --end;
  line.assign(base + start_, end - start_);
  // Steps over the line feed and restarts the search count for the next line. The taken bytes stay
  // in buf_ until a later Feed drops them.
  start_ = at + 1;
  scanned_ = 0;
  return Next::kLine;
}

// Takes the unterminated rest at the end of the stream. Call it after Pop has returned kNeedMore,
// or the remaining lines would come out as one. False means either nothing is left or the rest is
// too long; in the second case Pop answers kTooLong from then on.
bool LineBuffer::Finish(std::string& line) {
  if (spent_ || start_ >= buf_.size()) return false;
  if (buf_.size() - start_ > max_line_) {
    spent_ = true;
    return false;
  }
  std::size_t end = buf_.size();
  while (end > start_ && (buf_[end - 1] == '\r' || buf_[end - 1] == '\n')) --end;
  line.assign(buf_.data() + start_, end - start_);
  // Marks the buffer as used up, so a second call returns false instead of repeating the line.
  start_ = buf_.size();
  scanned_ = 0;
  return true;
}

}  // namespace quiv::nodeapi
