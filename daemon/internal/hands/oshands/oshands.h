// Input checks of the system opener and the errors the act and see hands report for system refusals.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quiv::oshands {

inline const base::Error kErrUnsupported = base::Error::Sentinel("oshands: not supported on this desktop");
inline const base::Error kErrDeclined = base::Error::Sentinel("oshands: the system dialog was declined");
inline const base::Error kErrCancelled = base::Error::Sentinel("oshands: cancelled");
inline const base::Error kErrTimeout = base::Error::Sentinel("oshands: no answer in time");
inline const base::Error kErrClipboardDenied =
    base::Error::Sentinel("oshands: clipboard access was not allowed");
inline const base::Error kErrClipboardConcealed =
    base::Error::Sentinel("oshands: the clipboard holds a concealed item");
inline const base::Error kErrClipboardEmpty =
    base::Error::Sentinel("oshands: nothing readable on the clipboard");
inline const base::Error kErrBadInput = base::Error::Sentinel("oshands: bad input");

// An http, https or mailto address without control characters, at most 8192 bytes.
base::Status CheckURI(std::string_view address);
// A non-empty absolute path without NUL bytes.
base::Status CheckAbsPath(std::string_view path);

}  // namespace quiv::oshands
