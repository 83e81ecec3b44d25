// Shared by the media tests.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/rpc/error.h"

namespace quiv::media {

// What a caller is told of a refusal: the reason and its words, or the bare message of a bad
// parameter (which carries no reason).
inline std::string Reason(const base::Error& e) {
  const rpc::Error r = rpc::AsError(e);
  if (r.code == rpc::kInvalidParams) return r.message;
  return r.problem ? r.problem->reason + ": " + r.problem->message : r.message;
}

}  // namespace quiv::media
