/*
 * Formats the version line from the version, build and label constants.
 */
#include "internal/buildid/buildid.h"

#include <fmt/format.h>

namespace quiv::buildid {

std::string VersionLine() { return fmt::format("quivlets-rader {} ({}, {})", kVersion, kBuild, kLabel); }

}  // namespace quiv::buildid
