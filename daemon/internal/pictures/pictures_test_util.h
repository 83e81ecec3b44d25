// Shared by the pictures tests.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/rpc/error.h"

namespace quiv::pictures {

// The refusal's reason word a caller sees, or the error's code when it carries none.
inline std::string Reason(const base::Error& e) {
  auto r = rpc::AsError(e);
  return r.problem ? r.problem->reason : std::to_string(r.code);
}

}  // namespace quiv::pictures
