#include "internal/buildid/buildid.h"

#include <fmt/format.h>

namespace quiv::buildid {

std::string VersionLine() { return fmt::format("quivlets-noded {} ({}, {})", kVersion, kBuild, kLabel); }

}  // namespace quiv::buildid
