#include "internal/peerwall/linux_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "internal/base/files.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quiv::peerwall {

namespace {

using base::Fail;
using base::Failf;

base::Result<std::string> ReadProc(const std::string& path, size_t max = 1 << 20) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::PathError("peerwall: open", path, errno));
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathError("peerwall: read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(base::PathError("peerwall: readlink", path, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Failf("peerwall: readlink {}: too long", path);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string Proc(pid_t pid, const char* what) { return fmt::format("/proc/{}/{}", pid, what); }

bool GoodChars(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

base::Status CheckUnix(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_UNIX)
    return Fail("peerwall: not a unix connection");
  return {};
}

base::Result<pid_t> PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Failf("peerwall: peer credentials unreadable: {}", base::ErrnoText(errno));
  if (cred.pid <= 0) return Fail("peerwall: peer credentials carry no process");
  return cred.pid;
}

// A pidfd for the peer: the kernel's own where it has one (bound to the connecting process, immune to
// pid reuse), else one opened by pid, whose process is then proved to be the peer by holding the
// socket and by an unchanged start time.
base::Result<base::UniqueFd> PinPeer(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0)
    return base::UniqueFd(pidfd);
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  if (r < 0) return Failf("peerwall: pidfd_open {}: {}", pid, base::ErrnoText(errno));
  return base::UniqueFd(static_cast<int>(r));
}

bool Alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

struct Exe {
  std::string path;
  struct stat st {};
};

base::Result<Exe> ExeOf(pid_t pid) {
  auto link = ReadLink(Proc(pid, "exe"));
  if (!link) return Fail(link.error());
  constexpr std::string_view kDeleted = " (deleted)";
  if (link->size() >= kDeleted.size() &&
      link->compare(link->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return Failf("peerwall: the executable of {} was deleted", pid);
  if (link->empty() || link->front() != '/') return Failf("peerwall: the executable of {} has no path", pid);
  Exe e;
  e.path = *link;
  if (::stat(Proc(pid, "exe").c_str(), &e.st) != 0)
    return Fail(base::PathError("peerwall: stat", Proc(pid, "exe"), errno));
  return e;
}

bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

bool InstalledFile(const std::string& path, const struct stat* want) {
  std::string p = CleanPath(path);
  if (p.empty() || p.front() != '/') return false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !RootOnly(st)) return false;
  if (want && (st.st_dev != want->st_dev || st.st_ino != want->st_ino)) return false;
  // Every folder above, up to the root. Each entry below has already been found root-owned, so a
  // sticky folder that others may write is still safe: they cannot rename or remove it.
  while (p != "/") {
    size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

base::Result<bool> TracedProcess(pid_t pid) {
  std::string task = Proc(pid, "task");
  DIR* d = ::opendir(task.c_str());
  if (!d) return Fail(base::PathError("peerwall: open", task, errno));
  std::vector<std::string> tids;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.emplace_back(e->d_name);
  ::closedir(d);
  if (tids.empty()) return Failf("peerwall: {} has no threads", pid);
  for (const auto& tid : tids) {
    auto status = ReadProc(task + "/" + tid + "/status", 1 << 16);
    if (!status) {
      if (status.error().Text().find(base::ErrnoText(ENOENT)) != std::string::npos) continue;  // thread ended
      return Fail(status.error());
    }
    size_t at = status->find("\nTracerPid:");
    if (at == std::string::npos) return Failf("peerwall: no TracerPid for {}", pid);
    at += std::strlen("\nTracerPid:");
    while (at < status->size() && ((*status)[at] == ' ' || (*status)[at] == '\t')) ++at;
    long tracer = 0;
    auto [ptr, ec] = std::from_chars(status->data() + at, status->data() + status->size(), tracer);
    if (ec != std::errc()) return Failf("peerwall: bad TracerPid for {}", pid);
    if (tracer != 0) return true;
  }
  return false;
}

base::Result<bool> ForeignCode(pid_t pid) {
  auto env = ReadProc(Proc(pid, "environ"), 4 << 20);
  if (!env) return Fail(env.error());
  for (size_t i = 0; i < env->size();) {
    size_t end = env->find('\0', i);
    if (end == std::string::npos) end = env->size();
    std::string_view var(env->data() + i, end - i);
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="})
      if (var.substr(0, name.size()) == name) return true;
    i = end + 1;
  }
  auto maps = ReadProc(Proc(pid, "maps"), 64 << 20);
  if (!maps) return Fail(maps.error());
  std::map<std::string, bool> seen;  // path -> safe
  for (size_t i = 0; i < maps->size();) {
    size_t end = maps->find('\n', i);
    if (end == std::string::npos) end = maps->size();
    std::string_view line(maps->data() + i, end - i);
    i = end + 1;
    // address perms offset dev inode path
    std::array<std::string_view, 5> f{};
    size_t pos = 0;
    bool ok = true;
    for (auto& field : f) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      size_t e = line.find(' ', pos);
      if (e == std::string_view::npos) {
        ok = false;
        break;
      }
      field = line.substr(pos, e - pos);
      pos = e;
    }
    if (!ok || f[1].size() < 3 || f[1][2] != 'x') continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::string path(line.substr(pos));
    if (path.empty() || path.front() != '/') continue;  // [vdso], anonymous
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() >= kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      return true;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    size_t colon = f[3].find(':');
    if (colon == std::string_view::npos) return Failf("peerwall: bad mapping line of {}", pid);
    std::from_chars(f[3].data(), f[3].data() + colon, maj, 16);
    std::from_chars(f[3].data() + colon + 1, f[3].data() + f[3].size(), min, 16);
    std::from_chars(f[4].data(), f[4].data() + f[4].size(), ino);
    std::string key = path + "\n" + std::string(f[3]) + " " + std::string(f[4]);
    auto it = seen.find(key);
    if (it == seen.end()) {
      struct stat st {};
      bool safe = ::stat(path.c_str(), &st) == 0 && RootOnly(st) && st.st_ino == ino &&
                  major(st.st_dev) == maj && minor(st.st_dev) == min;
      it = seen.emplace(key, safe).first;
    }
    if (!it->second) return true;
  }
  return false;
}

base::Result<unsigned long long> StartTime(pid_t pid) {
  auto stat = ReadProc(Proc(pid, "stat"), 1 << 14);
  if (!stat) return Fail(stat.error());
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return Failf("peerwall: bad stat of {}", pid);
  // After the command's closing parenthesis come fields 3, 4, ...; field 22 is the 20th of them.
  size_t pos = close + 1;
  std::string_view field;
  for (int n = 3; n <= 22; ++n) {
    while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
    size_t e = stat->find(' ', pos);
    if (e == std::string::npos) e = stat->size();
    field = std::string_view(stat->data() + pos, e - pos);
    pos = e;
  }
  unsigned long long v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || field.empty()) return Failf("peerwall: bad start time of {}", pid);
  return v;
}

base::Result<ino_t> PeerSocketInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return Fail("peerwall: not a unix connection");
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Failf("peerwall: sock_diag: {}", base::ErrnoText(errno));
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_UNIX;
  msg.req.udiag_states = ~0u;
  msg.req.udiag_ino = static_cast<__u32>(st.st_ino);
  msg.req.udiag_show = UDIAG_SHOW_PEER;
  msg.req.udiag_cookie[0] = ~0u;
  msg.req.udiag_cookie[1] = ~0u;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Failf("peerwall: sock_diag: {}", base::ErrnoText(errno));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < 0) return Failf("peerwall: sock_diag: {}", base::ErrnoText(errno));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int len = static_cast<int>(n);
  for (; NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return Failf("peerwall: sock_diag: {}", base::ErrnoText(-err->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* m = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
    if (m->udiag_ino != msg.req.udiag_ino) continue;
    int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
    for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(__u32)) {
        __u32 peer = 0;
        std::memcpy(&peer, RTA_DATA(a), sizeof peer);
        if (peer == 0) break;
        return static_cast<ino_t>(peer);
      }
    }
    return Fail("peerwall: sock_diag: the connection has no peer");
  }
  return Fail("peerwall: sock_diag: no answer for the connection");
}

std::vector<pid_t> SocketHolders(ino_t inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  char link[64];
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec != std::errc() || *ptr != '\0' || pid <= 0) continue;
    std::string fds = fmt::format("/proc/{}/fd", pid);
    int dfd = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      continue;
    }
    while (dirent* f = ::readdir(d)) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link);
      if (n > 0 && static_cast<size_t>(n) == want.size() &&
          std::memcmp(link, want.data(), want.size()) == 0) {
        out.push_back(pid);
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return out;
}

LinuxSource::LinuxSource(std::vector<std::string> shell_paths) : shell_paths_(std::move(shell_paths)) {
  for (auto& p : shell_paths_) p = CleanPath(p);
}

base::Result<PeerPathInfo> LinuxSource::PeerPath(int fd) {
  if (auto st = CheckUnix(fd); !st) return Fail(st.error());
  auto pid = PeerPid(fd);
  if (!pid) return Fail(pid.error());
  auto exe = ExeOf(*pid);
  if (!exe) return Fail(exe.error());
  return PeerPathInfo{exe->path, *pid};
}

base::Result<Peer> LinuxSource::PeerOf(int fd, const Request& req) {
  if (!GoodChars(req.want_team) || !GoodChars(req.want_identifier))
    return Fail("peerwall: bad characters in a requirement");
  if (auto st = CheckUnix(fd); !st) return Fail(st.error());
  auto pid = PeerPid(fd);
  if (!pid) return Fail(pid.error());
  auto pidfd = PinPeer(fd, *pid);
  if (!pidfd) return Fail(pidfd.error());
  auto start = StartTime(*pid);
  if (!start) return Fail(start.error());
  auto exe = ExeOf(*pid);
  if (!exe) return Fail(exe.error());

  Peer peer;
  peer.pid = *pid;
  peer.path = exe->path;
  if (!shell_paths_.empty() &&
      std::find(shell_paths_.begin(), shell_paths_.end(), CleanPath(peer.path)) == shell_paths_.end())
    return peer;  // refused on its path; the rest would not change that

  peer.installed = InstalledFile(peer.path, &exe->st);
  auto traced = TracedProcess(*pid);
  if (!traced) return Fail(traced.error());
  peer.traced = *traced;
  auto foreign = ForeignCode(*pid);
  if (!foreign) return Fail(foreign.error());
  peer.foreign = *foreign;

  auto peer_ino = PeerSocketInode(fd);
  if (!peer_ino) return Fail(peer_ino.error());
  std::vector<pid_t> holders = SocketHolders(*peer_ino);
  if (std::find(holders.begin(), holders.end(), *pid) == holders.end())
    return Failf("peerwall: process {} does not hold the connection", *pid);
  if (holders.size() != 1)
    return Failf("peerwall: the connection of {} is shared with another process", *pid);

  auto again = StartTime(*pid);
  if (!again || *again != *start || !Alive(pidfd->get()))
    return Failf("peerwall: process {} changed while it was read", *pid);
  return peer;
}

base::Result<Peer> LinuxSource::Self() {
  Peer self;
  self.pid = ::getpid();
  auto link = ReadLink("/proc/self/exe");
  if (!link) return Fail(link.error());
  self.path = *link;
  return self;
}

}  // namespace quiv::peerwall
