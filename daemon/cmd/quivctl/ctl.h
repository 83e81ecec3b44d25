// quivctl: the daemon's small command-line client. Results go to standard output, every message to
// standard error; exit 0 done, 1 refused or failed, 2 usage, 3 the daemon is not running.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/nodeapi/types.h"

namespace quiv::quivctl {

// Runs quivctl with the arguments after the program name.
int Run(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

std::string Usage();
std::string RenderStatus(const nodeapi::Status& status);
std::string HandsLine(const nodeapi::StatusHands& hands);
// The same for a status read from a parsed value (leniently; one of the wrong shape holds nothing).
std::string RenderStatus(const nlohmann::json& status);
std::string HandsLine(const nlohmann::json& hands);

}  // namespace quiv::quivctl
