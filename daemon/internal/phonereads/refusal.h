// How a failed session read is refused to a reader and written in the audit: one table for the
// local API's reads (and the phone's, which share the reasons).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quiv::phonereads {

struct ReadRefusal {
  std::string audit_why;  // the audit row's reason
  std::string reason;     // the refusal's reason word
  std::string message;
  bool retryable = false;
};

// A changes or diff read's error as a refusal.
ReadRefusal RefusalOf(const base::Error& e);

}  // namespace quiv::phonereads
