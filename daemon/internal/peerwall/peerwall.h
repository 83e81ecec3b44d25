// The wall in front of the peer-verified methods of the local socket: once per accepted connection it
// decides whether the process at the other end is this installation's menu-bar app
// (quivlets-node-shell). A no never closes the connection; the server only refuses the methods that
// need the yes.
//
// Two layers. The policy, Judge and the Verifier are pure logic and carry both rule sets: the macOS
// rules (code-signing identifier, team, chain, hardened runtime, the shell inside the daemon's own app
// bundle) and the Linux rules (an allowed executable path, installed by root, not traced, no foreign
// code). Below them a Source reads what the rules need about a peer; this build's Source is the Linux
// one in linux_source.h.
//
// What the Linux check proves, compared with a code signature.
//   It proves: the connected socket is held by exactly one process; that process's running
//   executable is the file at one of the allowed paths (same device and inode, not deleted); that
//   file and every folder above it are owned by root and writable by no one else (a sticky folder
//   such as /tmp counts as safe for a root-owned entry below it), so only root could have put or
//   changed it there; no tracer is attached to any of its threads; it was not started with
//   LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH; and every executable mapping comes from a root-owned
//   file not writable by others that is still the mapped inode. The process start time is read before
//   and after, and the pid is pinned with a pidfd, so a pid reused during the check is refused.
//   It cannot prove: who built the program (there is no signature, only root's say-so about what
//   lies at the path); that the process still runs the installed code after start-up (a process of
//   the same user may write into it through /proc/<pid>/mem, a debugger attached after the check, or
//   code the program itself loads from memory or interprets, and the environment seen in /proc is the
//   one it was started with); that the peer is not a root process pretending; nor anything on a
//   machine whose root is not trusted. It is a path-and-ownership check that shuts out other
//   programs of the same user, not an identity of the code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quiv::peerwall {

// The refusal reasons; the texts are the reasons counted and reported.
inline const base::Error kErrUnsupported = base::Error::Sentinel("peer_unsupported");
inline const base::Error kErrUnreadable = base::Error::Sentinel("peer_unreadable");
inline const base::Error kErrIdentifier = base::Error::Sentinel("peer_identifier");
inline const base::Error kErrTeam = base::Error::Sentinel("peer_team");
inline const base::Error kErrChain = base::Error::Sentinel("peer_chain");
inline const base::Error kErrNotHardened = base::Error::Sentinel("peer_not_hardened");
inline const base::Error kErrPath = base::Error::Sentinel("peer_path");
inline const base::Error kErrDaemonNotInApp = base::Error::Sentinel("peer_daemon_not_in_app");
inline const base::Error kErrNotInstalled = base::Error::Sentinel("peer_not_installed");
inline const base::Error kErrTraced = base::Error::Sentinel("peer_traced");
inline const base::Error kErrForeignCode = base::Error::Sentinel("peer_foreign_code");

struct Policy {
  std::string platform;  // "darwin" or "linux"
  std::string shell_id;  // the code-signing identifier the peer must have (macOS)
  bool require_team = false;
  std::string want_team;                 // with require_team: the team both sides must have
  std::vector<std::string> shell_paths;  // the allowed executable paths (Linux)
};

// The daemon's policy: this build's platform, identifier "com.quivlets.node", team required
// ("Q7V3L9T2XK"), and the allowed shell paths "/usr/bin/quivlets-node" plus the path the project's
// install puts quivlets-node-shell at (build setting QUIV_SHELL_INSTALL_PATH; empty adds nothing).
Policy DefaultPolicy();

// What a Source reports about one process.
struct Peer {
  pid_t pid = 0;
  std::string identifier;
  std::string team_id;
  std::string path;  // the executable, symbolic links resolved
  bool hardened = false;
  bool chain = false;
  bool installed = false;  // Linux rules
  bool traced = false;
  bool foreign = false;
};

struct Request {
  std::string want_team;
  std::string want_identifier;
};

struct PeerPathInfo {
  std::string path;
  pid_t pid = 0;
};

// Reads what the rules need. fd is the accepted connection's socket.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Peer> PeerOf(int fd, const Request& req) = 0;
  virtual base::Result<PeerPathInfo> PeerPath(int fd) = 0;
  virtual base::Result<Peer> Self() = 0;
};

// Nothing when the peer passes the policy, else the refusal (recognisable with Is(kErrX)).
base::Status Judge(const Peer& own, const Peer& peer, const Policy& policy);

// The outermost app bundle on a path ("/A/B.app"), or "".
std::string OuterApp(std::string_view path);
// The menu-bar app's executable inside that bundle, or "".
std::string ShellPathIn(std::string_view path);
// Lexical cleaning: redundant separators, "." and ".." removed ("" becomes ".").
std::string CleanPath(std::string_view path);

class Verifier {
 public:
  using RefuseHook = std::function<void(const std::string& reason)>;
  Verifier(Policy policy, std::shared_ptr<Source> source, RefuseHook on_refuse = nullptr);

  // Yes when the peer on fd (an accepted connection; < 0 means none) is the shell. Safe from many
  // threads at once.
  bool Verify(int fd);

  // Refusals so far, by reason.
  std::map<std::string, std::uint64_t> Refusals() const;

  const Policy& policy() const { return policy_; }

 private:
  bool Refuse(const base::Error& why);

  const Policy policy_;
  const std::shared_ptr<Source> source_;
  const RefuseHook on_refuse_;

  mutable std::mutex count_mu_;
  std::map<std::string, std::uint64_t> counts_;

  std::mutex self_mu_;
  bool self_read_ = false;
  Peer self_;
};

// A Verifier over this build's Source (the Linux one, told the policy's shell paths).
std::shared_ptr<Verifier> New(Policy policy, Verifier::RefuseHook on_refuse = nullptr);

}  // namespace quiv::peerwall
