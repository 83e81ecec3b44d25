/*
 * Turns a few environment values into the daemon's full set of paths, purely as string work.
 * FromEnv fills an Env; Resolve picks default folders by Env::os, lays the overrides over them,
 * and measures the final socket path before it derives the other files. Each default folder is
 * built through Join, which skips empty parts and hands the rest to Clean. Because an empty part
 * vanishes, Resolve tests the home for emptiness before joining it; otherwise a missing home would
 * yield a relative folder.
 */
#include "internal/paths/paths.h"

#include <cstdlib>
#include <vector>

#include "internal/base/text.h"

namespace quiv::paths {

std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

Env FromEnv(const std::function<std::optional<std::string>(const char* name)>& lookup) {
  auto get = [&](const char* name) { return lookup(name).value_or(std::string()); };
  Env env;
  env.os = std::string(BuildOS());
  env.home = get("HOME");
  env.tmp_dir = get("TMPDIR");
  // An empty TMPDIR counts as unset, so an Env made here always has a temporary folder; Resolve's
  // no-TMPDIR failure needs an Env built by hand.
  if (env.tmp_dir.empty()) env.tmp_dir = "/tmp";
  env.xdg_runtime_dir = get("XDG_RUNTIME_DIR");
  env.xdg_config_home = get("XDG_CONFIG_HOME");
  env.xdg_cache_home = get("XDG_CACHE_HOME");
  env.app_name = std::string(kAppName);
  env.slug = std::string(kSlug);
  return env;
}

Env FromEnv() {
  return FromEnv([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes only a real name before it. In "../../a" the second ".." finds another ".."
      // at the back, so it is kept too instead of cancelling the first.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps leading ".."; "/.." is "/"
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Clean would turn an empty text into ".", the current folder, so this case has to return early.
  if (joined.empty()) return "";
  return Clean(joined);
}

base::Result<Paths> Resolve(const Env& env) {
  std::string socket_dir, config_dir, cache_dir;
  if (env.os == "linux") {
    if (!env.xdg_runtime_dir.empty()) {
      socket_dir = Join({env.xdg_runtime_dir, env.slug});
    } else if (env.home.empty()) {
      return base::Fail("paths: no XDG_RUNTIME_DIR and no home directory");
    } else {
      socket_dir = Join({env.home, ".local", "state", env.slug, "run"});
    }
    if (!env.xdg_config_home.empty()) {
      config_dir = Join({env.xdg_config_home, env.slug});
    } else if (!env.home.empty()) {
      config_dir = Join({env.home, ".config", env.slug});
    }
    // A relative XDG_CACHE_HOME is ignored, as the base-directory rules ask.
    if (!env.xdg_cache_home.empty() && env.xdg_cache_home.front() == '/') {
      cache_dir = Join({env.xdg_cache_home, env.slug});
    } else if (!env.home.empty()) {
      cache_dir = Join({env.home, ".cache", env.slug});
    }
  } else if (env.os == "darwin") {
    if (env.home.empty()) return base::Fail("paths: no home directory");
    config_dir = Join({env.home, "Library", "Application Support", env.app_name});
    cache_dir = Join({env.home, "Library", "Caches", env.app_name});
    socket_dir = Join({config_dir, "run"});
    // Exactly 100 bytes still fits. With an override this computed path is not used, so the
    // fallback is skipped and the override is measured below.
    if (Join({socket_dir, "node.sock"}).size() > kMaxSocketPath && env.socket_dir.empty()) {
      if (env.tmp_dir.empty()) {
        return base::Fail(base::Error(kErrSocketPathTooLong.Text() + " (and no TMPDIR for the fallback)")
                              .Mark(kErrSocketPathTooLong));
      }
      socket_dir = Join({env.tmp_dir, env.slug});
    }
  } else {
    return base::Failf("paths: unsupported platform {}", base::Quote(env.os));
  }

  // The override is stored as given, while paths under it pass through Join: "/tmp/s/" stays so in
  // socket_dir, but the socket becomes "/tmp/s/node.sock".
  if (!env.socket_dir.empty()) socket_dir = env.socket_dir;
  Paths p;
  p.socket_dir = socket_dir;
  p.socket = Join({socket_dir, "node.sock"});
  if (p.socket.size() > kMaxSocketPath) {
    return base::Fail(
        base::Errorf("{}: {} bytes, limit {}", kErrSocketPathTooLong.Text(), p.socket.size(), kMaxSocketPath)
            .Mark(kErrSocketPathTooLong));
  }
  p.token = env.token_file.empty() ? Join({socket_dir, "node.token"}) : env.token_file;
  p.lock = Join({socket_dir, "node.lock"});
  p.config_dir = env.config_dir.empty() ? config_dir : env.config_dir;
  // Tested only after the override, since a Linux Env with neither home nor XDG_CONFIG_HOME can
  // still supply config_dir.
  if (p.config_dir.empty()) return base::Fail("paths: no config directory (no home)");
  if (!env.cache_dir.empty()) {
    p.cache_dir = env.cache_dir;
  } else if (!env.config_dir.empty()) {
    // A moved configuration takes its cache along: config_dir "/cfg" gives "/cfg/cache".
    p.cache_dir = Join({env.config_dir, "cache"});
  } else {
    p.cache_dir = cache_dir;
  }
  return p;
}

base::Result<Paths> Default() { return Resolve(FromEnv()); }

}  // namespace quiv::paths
