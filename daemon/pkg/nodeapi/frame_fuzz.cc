// Fuzzes the frame layer with arbitrary lines and checks what must always hold: nothing crashes or
// reads out of bounds; the validator agrees with an independent JSON parser; what the writers write
// is valid, single-line JSON that reads back to what was written; a valid request's id comes back
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "pkg/nodeapi/frame.h"
#include "pkg/nodeapi/json_text.h"

namespace {

using namespace quiv::nodeapi;

#define Check(ok)                                                           \
  do {                                                                      \
    if (!(ok)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

// Inputs where the independent parser is known to differ on purpose: it refuses escapes of lone
// surrogates (which RFC 8259's grammar allows), skips a leading byte-order mark (which a JSON text
// may not have), stops at a NUL byte as if the input ended there, and has no depth limit.
bool ReferenceDiffers(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return true;
  if (s.size() >= 3 && s.substr(0, 3) == "\xef\xbb\xbf") return true;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  int depth = 0, max_depth = 0;
  for (char c : s) {
    if (c == '[' || c == '{') max_depth = std::max(max_depth, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return max_depth >= kMaxDepth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The validator is exact.
  const bool valid = IsJsonValue(in);
  Check(valid == CheckJsonValue(in).has_value());
  if (!ReferenceDiffers(in) && valid != nlohmann::json::accept(in.begin(), in.end())) {
    // It also refuses numbers beyond a double's range, which the grammar allows.
    bool overflow = false;
    try {
      (void)nlohmann::json::parse(in.begin(), in.end());
    } catch (const nlohmann::json::exception& e) {
      overflow = std::string_view(e.what()).find("number overflow") != std::string_view::npos;
    }
    Check(valid && overflow);
  }

  // Compaction: accepted exactly when the text is valid but for bad UTF-8, which it repairs; the
  // output is valid, single-line and a fixed point.
  std::string compact;
  if (AppendCompactJson(compact, in)) {
    Check(IsJsonValue(compact));
    Check(compact.find('\n') == std::string::npos && compact.find('\r') == std::string::npos);
    std::string again;
    Check(AppendCompactJson(again, compact).has_value());
    Check(again == compact);
    if (quiv::base::IsValidUtf8(in)) Check(valid);
  } else {
    Check(!valid);
    Check(compact.empty());
  }

  // The string writer always writes a valid string that decodes to the repaired text.
  const std::string quoted = JsonString(in);
  Check(IsJsonValue(quoted));
  auto decoded = DecodeJsonString(quoted);
  Check(decoded.has_value() && *decoded == quiv::base::ToValidUtf8(in));

  // The server's scan: a valid request's id echoes byte for byte through the writer and the
  // client's reader; any fault has a reply that is a valid line.
  ScannedRequest s = ScanRequest(in);
  if (s.fault != RequestFault::kParse) Check(valid);
  if (valid && in.find_first_not_of(" \t\r\n") != std::string_view::npos &&
      in[in.find_first_not_of(" \t\r\n")] == '{') {
    Check(s.fault != RequestFault::kParse || !s.parse_error.empty());
  }
  std::string reply;
  if (s.fault == RequestFault::kNone) {
    Check(s.id_valid && IsValidID(s.request.id));
    Check(AppendResult(reply, s.request.id, s.request.params).has_value());
    auto back = ReadInbound(reply);
    Check(back.has_value() && back->kind == Inbound::Kind::kResponse);
    Check(back->response.id == s.request.id);
    std::string params_compact;
    if (!s.request.params.empty()) {
      Check(AppendCompactJson(params_compact, s.request.params).has_value());
      Check(back->response.result == params_compact);
    } else {
      Check(back->response.result == "null");
    }
    std::string req;
    Check(AppendRequest(req, s.request.id, s.request.method, s.request.params).has_value());
    ScannedRequest again = ScanRequest(req);
    Check(again.fault == RequestFault::kNone && again.request.id == s.request.id);
    Check(again.request.method == quiv::base::ToValidUtf8(s.request.method));
  } else if (s.fault != RequestFault::kNotification) {
    Check(AppendError(reply, s.ReplyID(), FaultCode(s.fault), FaultMessage(s.fault)).has_value());
    Check(IsJsonValue(reply));
    auto back = ParseResponse(reply);
    Check(back.has_value() && back->error.has_value() && back->error->code == FaultCode(s.fault));
  }

  // The client's reader: whatever it accepts, writing it again and reading that back agrees.
  auto inbound = ReadInbound(in);
  if (inbound) {
    Check(valid);
    std::string line;
    if (inbound->kind == Inbound::Kind::kEvent) {
      Check(AppendEvent(line, inbound->event.method, inbound->event.params.seq, inbound->event.params.at,
                        inbound->event.params.data)
                .has_value());
      auto back = ReadInbound(line);
      Check(back.has_value() && back->kind == Inbound::Kind::kEvent);
      Check(back->event.params.seq == inbound->event.params.seq);
      Check(back->event.params.at == quiv::base::ToValidUtf8(inbound->event.params.at));
    } else {
      auto encoded = EncodeResponse(inbound->response);
      Check(encoded.has_value());
      auto back = ParseResponse(*encoded);
      Check(back.has_value());
      Check(back->error.has_value() == inbound->response.error.has_value());
      if (back->error) Check(back->error->code == inbound->response.error->code);
    }
  }

  // Line framing over the same bytes, cut at an arbitrary point, gives the same lines as one feed.
  if (size > 0) {
    LineBuffer whole(64), split(64);
    whole.Feed(in);
    std::size_t cut = data[0] % (size + 1);
    split.Feed(in.substr(0, cut));
    std::string a, b;
    std::string lines_a, lines_b;
    LineBuffer::Next na, nb;
    while ((na = whole.Pop(a)) == LineBuffer::Next::kLine) lines_a += a + "\n";
    while ((nb = split.Pop(b)) == LineBuffer::Next::kLine) lines_b += b + "\n";
    split.Feed(in.substr(cut));
    while (nb != LineBuffer::Next::kTooLong && (nb = split.Pop(b)) == LineBuffer::Next::kLine)
      lines_b += b + "\n";
    Check(na == nb);
    Check(lines_a == lines_b);
  }
  return 0;
}
