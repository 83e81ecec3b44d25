/*
 * Builds the command line that starts a program in its own systemd scope. The functions chain
 * through strings, and an empty one means no scope at each step: no unit name matches no label,
 * which gives no runner, which leaves the argv unchanged. Nothing is kept between calls.
 */
#include "internal/workbench/scope.h"

#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quiv::workbench {

// Pid 0 means the calling process. The library allocates the name, so it is copied and then freed
// here.
std::string OwnUserUnit() {
  char* unit = nullptr;
  if (sd_pid_get_user_unit(0, &unit) < 0 || !unit) return "";
  std::string out = unit;
  std::free(unit);
  return out;
}

std::string ScopeRunner(std::string_view own_unit, std::string_view label, const char* path_env) {
  // An empty label would otherwise match a unit called just ".service".
  if (label.empty()) return "";
  if (own_unit != std::string(label) + ".service" && own_unit != std::string(label) + ".test.service")
    return "";
  std::string_view path = path_env && *path_env ? path_env : "/usr/bin:/bin";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Skipping empty and relative entries keeps the result independent of the working directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/systemd-run";
    struct stat st {};
    // A directory can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// '-' is escaped because it stands for '/': "a-b/c" becomes "a\x2db-c".
std::string UnitEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain)
      out += static_cast<char>(c);
    else if (c == '/')
      out += '-';
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

std::vector<std::string> ScopedArgv(const std::string& runner, const std::string& sid,
                                    const std::vector<std::string>& argv) {
  if (runner.empty()) return argv;
  // "--" keeps options inside argv from being read by systemd-run.
  std::vector<std::string> out = {runner,    "--user",    "--scope",
                                  "--quiet", "--collect", "--unit=quivlets-wb-" + UnitEscape(sid) + ".scope",
                                  "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace quiv::workbench
