// Making a notification's typed reply wait for an unlocked screen. Freedesktop notices carry no reply
// field of their own (a reply is written in the panel, behind the screen lock), so there is nothing
// to harden: Harden succeeds without a change and Options reads -1, "no such action".
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quiv::replyauth {

base::Status Harden(std::string_view category);
int Options(std::string_view category);

}  // namespace quiv::replyauth
