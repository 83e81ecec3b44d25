#include "internal/rpc/problem.h"

#include <algorithm>

#include "internal/base/text.h"
#include "pkg/nodeapi/json_text.h"

namespace quiv::rpc {

namespace {

// The first n characters (code points) of s, after invalid bytes became U+FFFD, so a cut never
// splits a character.
std::string CutArg(std::string_view s, std::size_t n) {
  std::string v = base::ToValidUtf8(s);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
      if (chars == n) return v.substr(0, i);
      ++chars;
    }
  }
  return v;
}

}  // namespace

void to_json(nlohmann::json& j, const Problem& p) { j = nlohmann::json::parse(ProblemJson(p)); }

std::string ProblemJson(const Problem& p) {
  std::string out;
  AppendProblemJson(out, p);
  return out;
}

void AppendProblemJson(std::string& out, const Problem& p) {
  out += "{\"reason\":";
  nodeapi::AppendJsonString(out, p.reason);
  out += ",\"message\":";
  nodeapi::AppendJsonString(out, p.message);
  out += p.retryable ? ",\"retryable\":true" : ",\"retryable\":false";
  // A wait is never negative on the wire; a negative one means "try now".
  if (p.retry_after_ms)
    out += ",\"retry_after_ms\":" + std::to_string(std::max<std::int64_t>(*p.retry_after_ms, 0));
  if (p.quota) {
    out += ",\"quota\":";
    out += p.quota->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!p.args.empty()) {
    out += ",\"args\":{";
    bool first = true;
    for (auto& [k, v] : p.args) {
      if (!first) out += ',';
      first = false;
      nodeapi::AppendJsonString(out, k);
      out += ':';
      nodeapi::AppendJsonString(out, v.size() > kMaxArgChars ? CutArg(v, kMaxArgChars) : v);
    }
    out += '}';
  }
  out += '}';
}

}  // namespace quiv::rpc
