// The Problem a failed talk or model download hands to the local clients.
#pragma once

#include <string>
#include <utility>

#include "pkg/nodeapi/family/problems.h"

namespace quiv::talk {

inline nodeapi::Problem MakeProblem(std::string reason, std::string message, bool retryable) {
  nodeapi::Problem p;
  p.reason = std::move(reason);
  p.message = std::move(message);
  p.retryable = retryable;
  return p;
}

}  // namespace quiv::talk
