#include "discovery.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quiv::rader {

std::optional<std::string> GetEnv(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ProgramPath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::string p(buf.data());
  if (!p.empty() && p[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    if (p.rfind("./", 0) == 0) p = p.substr(2);
    p = std::string(cwd) + "/" + p;
  }
  return p;
#else
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
#endif
}

std::string FindQuivctl(const std::string& program_path) {
  if (program_path.empty()) return {};
  std::string resolved = program_path;
  if (char* r = ::realpath(program_path.c_str(), nullptr)) {
    resolved = r;
    ::free(r);
  }
  if (resolved.empty() || resolved[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    resolved = std::string(cwd) + "/" + resolved;
  }
  auto slash = resolved.rfind('/');
  std::string dir = slash == std::string::npos ? "." : resolved.substr(0, slash);
  std::string candidate = (dir.empty() ? std::string() : dir) + "/quivctl";
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & 0111) == 0) return {};
  return candidate;
}

std::string EnvOr(const char* name, const std::string& fallback,
                  const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto v = lookup(name);
  if (v && !v->empty()) return *v;
  return fallback;
}

std::map<std::string, std::string> HookEnv(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  std::map<std::string, std::string> env;
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    auto v = lookup(name);
    if (v && !v->empty()) env[name] = *v;
  }
  return env;
}

}  // namespace quiv::rader
