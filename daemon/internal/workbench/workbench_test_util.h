// Helpers the workbench's tests share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace quiv::workbench {

// The selection mark the agent draws in front of the chosen option: ❯.
inline const std::string kMark = "\xe2\x9d\xaf";

// A pending approval that went away, as the machine's on_gone reports it.
struct Gone {
  std::string id, sid, reason;
};

// The whole file at path; "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quiv::workbench
