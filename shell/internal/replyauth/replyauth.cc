/*
 * Ignores the category: both functions give one fixed answer for any value.
 */
#include "internal/replyauth/replyauth.h"

namespace quiv::replyauth {

base::Status Harden(std::string_view) { return base::Fail(kErrNoLock); }
int Options(std::string_view) { return -1; }

}  // namespace quiv::replyauth
