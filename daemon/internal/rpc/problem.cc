#include "internal/rpc/problem.h"

#include "pkg/nodeapi/json_text.h"

namespace quiv::rpc {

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
  if (p.retry_after_ms) out += ",\"retry_after_ms\":" + std::to_string(*p.retry_after_ms);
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
      nodeapi::AppendJsonString(out, v);
    }
    out += '}';
  }
  out += '}';
}

}  // namespace quiv::rpc
