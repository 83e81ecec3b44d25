// The Linux Source of the peer wall: what the Linux rules need about the process at the other end of
// an accepted Unix-socket connection, read from the kernel (SO_PEERCRED, a pidfd, sock_diag) and
// /proc. See peerwall.h for what this proves and what it cannot.
//
// Order of one read: the peer's pid from SO_PEERCRED, pinned with a pidfd (SO_PEERPIDFD where the
// kernel has it, else pidfd_open); its start time; its executable (/proc/<pid>/exe; a deleted target
// is an error); then, only when that path is one the policy allows (other peers fail on the path rule
// anyway and cost no more), Installed, Traced and Foreign, and the holders of the peer's end of the
// socket (found with sock_diag, then every /proc/*/fd): the peer must be its only holder. Last the
// start time is read again and the pidfd asked whether the process still lives; any change is an
// error. Every error becomes the refusal peer_unreadable.
//
// Without root, /proc/*/fd of other users' processes cannot be read, so a socket passed to a process
// of another user goes unseen; a socket passed to another process of the same user is seen.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/peerwall/peerwall.h"

namespace quiv::peerwall {

class LinuxSource : public Source {
 public:
  // shell_paths: the paths worth the full read; empty reads every peer fully.
  explicit LinuxSource(std::vector<std::string> shell_paths = {});

  base::Result<Peer> PeerOf(int fd, const Request& req) override;
  base::Result<PeerPathInfo> PeerPath(int fd) override;
  base::Result<Peer> Self() override;

 private:
  std::vector<std::string> shell_paths_;
};

// The building blocks, public for tests.
// True when the file (a regular file, the same inode as `want` when given) and every folder above
// it are owned by root and writable by no one else; a sticky folder writable by others is safe for
// the root-owned entry below it.
bool InstalledFile(const std::string& path, const struct stat* want = nullptr);
// A tracer attached to any thread of pid.
base::Result<bool> TracedProcess(pid_t pid);
// Started with a loader variable that injects code, or an executable mapping from a file that is not
// root-owned, is writable by others, was deleted or is no longer the mapped inode.
base::Result<bool> ForeignCode(pid_t pid);
// Field 22 of /proc/<pid>/stat.
base::Result<unsigned long long> StartTime(pid_t pid);
// The inode of the other end of a connected Unix socket.
base::Result<ino_t> PeerSocketInode(int fd);
// Every process holding the socket inode, by pid.
std::vector<pid_t> SocketHolders(ino_t inode);

}  // namespace quiv::peerwall
