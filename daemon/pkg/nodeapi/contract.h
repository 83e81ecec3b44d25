// The local API contract in one include: the generated records and text types, the catalogue, the
// version and this build's platform word.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/buildid/buildid.h"
#include "pkg/nodeapi/catalogue.h"
#include "pkg/nodeapi/types.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::nodeapi {

// The JSON-RPC error codes.
inline constexpr std::int64_t kCodeParseError = -32700;
inline constexpr std::int64_t kCodeInvalidRequest = -32600;
inline constexpr std::int64_t kCodeMethodNotFound = -32601;
inline constexpr std::int64_t kCodeInvalidParams = -32602;
inline constexpr std::int64_t kCodeInternal = -32603;
inline constexpr std::int64_t kCodeApplication = -32000;

// The platform word of this build: "macos" on a macOS build, "linux" otherwise.
inline Platform PlatformWord() { return Platform(buildid::kPlatform); }

// The major version of a SemVer text: the text before its first dot.
std::string_view MajorOf(std::string_view semver);
// Whether a peer speaking `contract` is accepted by this build: same major, compared as text.
bool CompatibleContract(std::string_view contract);

// A refusal's payload: reason, developer message and retryable (false unless the caller says).
Problem MakeProblem(std::string_view reason, std::string_view message, bool retryable = false);
// The -32000 error object for a Problem: message is the reason word.
RPCError ApplicationError(Problem problem);
// How a receiver reads a reason: one this build does not know (from a newer peer) counts as internal.
inline Reason ReasonAsKnown(const Reason& r) { return r.Known() ? r : Reason(Reason::kInternal); }
// Problem.args values are cut to this many characters when written.
inline constexpr size_t kMaxArgChars = 200;

}  // namespace quiv::nodeapi
