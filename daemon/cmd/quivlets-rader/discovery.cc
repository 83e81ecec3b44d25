/*
 * Locates programs on disk, reads environment variables and parses two small text inputs. The path
 * from ProgramPath has the form FindQuivctl expects, and GetEnv fits the lookup parameter of EnvOr
 * and HookEnv, so those two never touch the process environment themselves. Something not found
 * comes back as an empty string, nullopt or null, while bad text comes back as an error with a
 * message. No state is kept between calls.
 */
#include "discovery.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "internal/base/files.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/hands/browserhand/profile.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quiv::rader {

std::optional<std::string> GetEnv(const char* name) {
  // A variable set to nothing gives an empty string here, not nullopt; EnvOr and HookEnv then
  // treat both cases alike.
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ProgramPath() {
#ifdef __APPLE__
  uint32_t size = 0;
  // Called with no buffer, this only stores the needed length in size; the second call fills the
  // buffer.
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
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
#endif
}

std::string FindQuivctl(const std::string& program_path) {
  if (program_path.empty()) return {};
  std::string resolved = program_path;
  // With a null buffer realpath allocates the result, which must be freed. If it fails, the path
  // is used as given.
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
  // A program directly under the root leaves dir empty, which gives "/quivctl".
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

std::shared_ptr<browserhand::ControllerConfig> BrowserConfig(const std::string& home,
                                                             const std::string& config_dir) {
  browserhand::ChromeFinder finder;
  finder.platform = browserhand::PlatformWord();
  finder.home = home;
  auto found = finder.Find();
  if (!found.found) return nullptr;
  auto c = std::make_shared<browserhand::ControllerConfig>();
  c->state_dir = config_dir;
  c->chrome_path = found.path;
  return c;
}

base::Result<std::map<std::string, std::string>> ParseResolvePairs(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string item;
  // Stores the collected item and clears it for the next. Empty items pass, so "a=1, b=2" works
  // despite its two separators in a row. The split is at the first "=", and a repeated host keeps
  // its last address.
  auto take = [&]() -> base::Status {
    if (item.empty()) return {};
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
      return base::Fail("rader: not a host=address pair: " + item);
    out[item.substr(0, eq)] = item.substr(eq + 1);
    item.clear();
    return {};
  };
  for (char ch : text) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n') {
      if (auto st = take(); !st) return base::Fail(st.error());
    } else {
      item += ch;
    }
  }
  // The last pair has no separator after it to trigger the store.
  if (auto st = take(); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::chrono::nanoseconds> ReadRigIdle(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail("--rig-idle: " + text.error().Text());
  std::string_view v = *text;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  long long s = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  // The whole text must be consumed, so "12s" and "1.5" fail. The upper bound, 3,153,600,000
  // seconds, keeps the conversion to 64-bit nanoseconds from overflowing.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || s < 0 || s > 100LL * 365 * 86400)
    return base::Fail("--rig-idle: " + path + " holds no whole number of seconds");
  return std::chrono::seconds(s);
}

}  // namespace quiv::rader
