/*
 * Maps a numeric fingerprint answer to its word; an unlisted number counts as denied.
 */
#include "internal/touchid/touchid.h"

namespace quiv::touchid {

std::string Word(int native) {
  switch (native) {
    case 1:
      return kOK;
    case 2:
      return kCancelled;
    case 3:
      return kUnavailable;
    default:
      return kDenied;
  }
}

}  // namespace quiv::touchid
