#include "internal/rpc/problem.h"

namespace quiv::rpc {

void to_json(nlohmann::json& j, const Problem& p) {
  j = nlohmann::json::object();
  j["reason"] = p.reason;
  j["message"] = p.message;
  j["retryable"] = p.retryable;
  if (p.retry_after_ms) j["retry_after_ms"] = *p.retry_after_ms;
  if (p.quota) j["quota"] = *p.quota;
  if (!p.args.empty()) j["args"] = p.args;
}

void AppendProblemJson(std::string& out, const Problem& p) {
  nlohmann::json j = p;
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quiv::rpc
