// The folder rules: where the daemon keeps its configuration, its caches and its socket folder, and
// where the socket, token and lock files lie in it. The daemon and both command-line clients compile
// the same rules, so a client started from any terminal, hook or tracked shell finds the daemon of
// its user without being told. The rules are pure: they read a few environment values once and touch
// no file.
//
// Two schemes: macOS (Library folders, with a short socket folder under TMPDIR when the socket path
// would not fit a unix socket address) and Linux (XDG base directories). The build target picks one
// in FromEnv; Resolve takes the scheme from Env::os, so both are testable anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::paths {

// Both "socket path too long" failures are recognisable through wrapping with e.Is(kErrSocketPathTooLong).
inline const base::Error kErrSocketPathTooLong =
    base::Error::Sentinel("paths: socket path is too long for a unix socket");

// The longest socket path accepted, in bytes (a unix socket address holds 104 on macOS).
inline constexpr size_t kMaxSocketPath = 100;

// The inputs of the rules; an empty text means "not given".
struct Env {
  std::string os;               // "darwin" or "linux": the build target
  std::string home;             // HOME
  std::string tmp_dir;          // TMPDIR, or "/tmp"
  std::string xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::string xdg_config_home;  // XDG_CONFIG_HOME
  std::string xdg_cache_home;   // XDG_CACHE_HOME
  // Overrides, left empty by FromEnv; only a caller that owns such settings fills them.
  std::string socket_dir;
  std::string token_file;
  std::string config_dir;
  std::string cache_dir;
  std::string app_name;  // "Quivlets Node"
  std::string slug;      // "quivlets-node"
};

struct Paths {
  std::string socket_dir;
  std::string socket;  // socket_dir/node.sock
  std::string token;   // socket_dir/node.token unless overridden
  std::string lock;    // socket_dir/node.lock
  std::string config_dir;
  std::string cache_dir;  // may be empty on Linux without a home folder
};

inline constexpr std::string_view kAppName = "Quivlets Node";
inline constexpr std::string_view kSlug = "quivlets-node";

// The operating system this program was built for: "darwin", "linux" or another word.
std::string_view BuildOS();

// The Env of this process. Never fails: a missing home leaves Env::home empty.
Env FromEnv();
// The same from a given lookup (nullopt: unset), for tests.
Env FromEnv(const std::function<std::optional<std::string>(const char* name)>& lookup);

// The paths for env, or why there are none. Reads nothing but its argument.
base::Result<Paths> Resolve(const Env& env);

// Resolve(FromEnv()).
base::Result<Paths> Default();

// Joins the non-empty parts with one "/" and cleans the result lexically (repeated separators, "."
// elements and a trailing separator removed, ".." resolved against the element before it).
std::string Join(std::initializer_list<std::string_view> parts);
// Lexical cleaning as Join does it; "" gives ".".
std::string Clean(std::string_view path);

}  // namespace quiv::paths
