// The build's identity: the version and build words shown in the version line, the first log line and
// the hello result, and the label that also names the daemon's items in the user's secret store.
#pragma once

#include <string>
#include <string_view>

#include "internal/buildid/version.h"

namespace quiv::buildid {

inline constexpr std::string_view kBuild = "release";
inline constexpr std::string_view kLabel = "com.quivlets.node";

// The platform word of this build's target, as hello and diag.info report it.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "macos";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// The service every secret-store item of the daemon is kept under. It is the build label on purpose:
// one name ties the daemon's keychain items to this product.
inline constexpr std::string_view KeychainService = kLabel;

// True only in a test build; this build is a release build, so test-only flags are refused.
inline constexpr bool kTestBuild = kBuild != "release";

// "quivlets-rader 0.1.0 (release, com.quivlets.node)".
std::string VersionLine();

}  // namespace quiv::buildid
