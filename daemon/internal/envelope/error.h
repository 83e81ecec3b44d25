// The envelope package's refusals. An envelope Error is a code plus a message; callers match a
// refusal by its code whatever the message says, also after it travelled up wrapped.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::envelope {

using base::Result;
using base::Status;

// A refusal code, as the wire and the media engine spell it.
using Code = std::string_view;

inline constexpr Code kMalformed = "malformed";
inline constexpr Code kUnknownEnc = "unknown_enc";
inline constexpr Code kUnknownType = "unknown_type";
inline constexpr Code kUnknownVersion = "unknown_version";
inline constexpr Code kBindingMismatch = "binding_mismatch";
inline constexpr Code kSealFailed = "seal_failed";
inline constexpr Code kOpenFailed = "open_failed";
inline constexpr Code kNoKey = "no_key";
inline constexpr Code kBadKey = "bad-key";
inline constexpr Code kShort = "short";
inline constexpr Code kAuth = "auth";
inline constexpr Code kTrailing = "trailing";
inline constexpr Code kBadTag = "bad-tag";
inline constexpr Code kTruncated = "truncated";

// The record an envelope refusal carries.
struct Error {
  std::string code;
  std::string msg;

  // "envelope: refused (<code>)" or "envelope: refused (<code>): <msg>".
  std::string Text() const;
  // As a base error value: the text above, this record as its payload.
  base::Error ToError() const;
  // Whether `err` (or what it wraps) is an envelope Error with the same code.
  bool Is(const base::Error& err) const;
};

// An envelope refusal as a base error value.
base::Error Refusal(Code code, std::string_view msg = {});
inline tl::unexpected<base::Error> Refuse(Code code, std::string_view msg = {}) {
  return tl::unexpected<base::Error>(Refusal(code, msg));
}

// The code of the envelope Error that `err` is or wraps; empty when it is none.
std::string CodeOf(const base::Error& err);
// Whether `err` is or wraps an envelope Error with `code`.
inline bool IsCode(const base::Error& err, Code code) { return !code.empty() && CodeOf(err) == code; }

// The package's plain error values, each one shared value compared by identity.
inline const base::Error kErrNoEpochKey =
    base::Error::Sentinel("envelope: no key held for that channel epoch");
inline const base::Error kErrEpochConflict =
    base::Error::Sentinel("envelope: that channel epoch is already held with a different key");
inline const base::Error kErrNoSealedMedia =
    base::Error::Sentinel("envelope: the message carries no sealed media");

}  // namespace quiv::envelope
