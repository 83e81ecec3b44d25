// Making a notification's typed reply wait for an unlocked screen. A freedesktop server that offers a
// reply field (the KDE extension) has no way to be told that a reply needs an unlocked screen, so
// Harden always answers kErrNoLock and Options reads -1, "no such action". Where the server offers no
// reply field, a reply is written in the panel, behind the screen lock, and there is nothing to ask.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quiv::replyauth {

inline const base::Error kErrNoLock =
    base::Error::Sentinel("replyauth: the desktop cannot make a typed reply wait for an unlocked screen");

base::Status Harden(std::string_view category);
int Options(std::string_view category);

}  // namespace quiv::replyauth
