// Runs a child program of the daemon inside a sandbox. On Linux the sandbox is bubblewrap (bwrap):
// the child sees the whole file system read-only, has no network at all (its own empty network
// namespace), its own pid, IPC and host-name namespaces, no capabilities, a new session (no
// terminal injection) and dies with its parent. It cannot write anywhere except /dev/null and the
// optional SocketDir, where it may also make and reach Unix sockets.
//
// Unix sockets: the child has its own network namespace, which shuts out every IP network and every
// abstract Unix socket, but a socket file it can see can still be connected to. So /tmp, /var/tmp and
// /run (the system and session buses, ssh and gpg agents, the display server's sockets, the daemon's
// own socket in the runtime folder) are empty read-only folders in the sandbox; SocketDir and the
// allowed paths inside them are bound back. A socket file left elsewhere in a readable folder (the
// home folder, for one) stays reachable; wall such folders with ExtraWalls.
//
// The walls: the daemon's own folder (Dir), ExtraWalls and the key places (~/.ssh and the keyring
// folder ~/.local/share/keyrings) are hidden, each under its given and its real path, and so are the
// targets of symbolic links found inside the key places: a walled folder is covered by an empty
// read-only tmpfs, a walled file by /dev/null. ReadDirs and ReadFiles are then bound back read-only;
// no allowed path may touch a key place. A key place whose links cannot all be found (more than 2,000
// entries, deeper than four levels, unreadable) refuses the sandbox rather than leave a gap.
// The walls are mounts made when the child starts, so they hide what exists then: a key place that is
// missing at start and made while the child runs is readable to it (a path rule would cover it; a
// mount cannot cover a path that does not exist on a read-only root). The child still has no network
// and no writable place but SocketDir to carry anything out.
//
// bwrap takes its rules as arguments, so no profile file is written: Profile answers the bwrap
// options and Wrap the whole command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quiv::childbox {

inline const base::Error kErrNoSandbox =
    base::Error::Sentinel("childbox: no sandbox available for the model child");
inline const base::Error kErrProtected =
    base::Error::Sentinel("childbox: an allowed path leads into a protected folder");
inline const base::Error kErrIncomplete =
    base::Error::Sentinel("childbox: a protected folder could not be searched completely");

struct ChildSpec {
  std::string bin;  // required
  std::vector<std::string> args;
  std::string dir;         // the daemon's own folder: walled; required for a sandboxed child
  std::string socket_dir;  // optional: writable, and its Unix sockets reachable
  std::vector<std::string> read_dirs;
  std::vector<std::string> read_files;
  std::vector<std::string> extra_walls;
  std::string home;  // empty: the process's home folder
  bool unsandboxed = false;
};

using Mode = std::string;
inline constexpr const char* kModeNone = "none";
inline constexpr const char* kModeBwrap = "bwrap";

struct Wall {
  std::string path;
  bool literal = false;  // one file; otherwise the folder and everything below it
  // The wall's rule: the bwrap options that hide it ("--tmpfs P" or "--ro-bind /dev/null P").
  std::string String() const;
  bool operator==(const Wall&) const = default;
};

struct Wrapped {
  std::vector<std::string> argv;
  Mode mode;
};

// Success when bubblewrap is found and runs here (tried once per process).
base::Status Check();
base::Result<Wrapped> Wrap(const ChildSpec& spec);
// The bwrap options for the profile, without the program and the final "--".
base::Result<std::vector<std::string>> Profile(const ChildSpec& spec);

// Starts argv[0] (a path) as the leader of a new process group, with in/out/err on 0, 1, 2 and
// nothing else inherited.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int in, int out, int err);
// The same with exactly the environment env ("NAME=value" entries); the daemon's own when null.
base::Result<pid_t> SpawnWith(const std::vector<std::string>& argv, int in, int out, int err,
                              const std::vector<std::string>* env);
// SIGKILL to the child's process group, then to the child. Nothing for pid <= 0.
void Kill(pid_t pid);

base::Status WriteNew(const std::string& path, std::string_view bytes, mode_t mode);

// The key places under a home folder (none for an empty home).
std::vector<std::string> KeyPlaces(const std::string& home);
std::string ResolveReal(const std::string& path);
std::vector<std::string> Spellings(const std::string& path);
base::Result<std::vector<std::string>> CheckAllow(const std::string& path, bool literal,
                                                  const std::vector<std::string>& key_places);
base::Result<std::vector<Wall>> ResolveWall(const std::vector<std::string>& key_places,
                                            const std::vector<std::string>& walls);

}  // namespace quiv::childbox
