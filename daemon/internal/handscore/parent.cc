// The parent judgement over two identities, and the identities read from /proc. On Linux the only
// parent worth trusting is the daemon installed by root beside this helper: root's word about a path
// is what stands in for a code signature, and the live step makes sure the process judged is still
// the one that runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>

#include "internal/handscore/handscore.h"
#include "internal/peerwall/linux_source.h"

namespace quiv::handscore {

namespace {

std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Canonically equivalent texts are equal; letter case counts.
bool SameText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto nfc = [](std::string_view s) -> std::string {
    std::string in(s);
    utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
    if (!out) return in;
    std::string r(reinterpret_cast<char*>(out));
    std::free(out);
    return r;
  };
  return nfc(a) == nfc(b);
}

std::string FileName(std::string_view path) {
  auto parts = Parts(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

struct Exe {
  std::string path;
  struct stat st {};
};

std::optional<Exe> ExeOf(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() >= kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return std::nullopt;
  if (buf.front() != '/') return std::nullopt;
  Exe e;
  e.path = std::move(buf);
  if (::stat(link.c_str(), &e.st) != 0) return std::nullopt;
  return e;
}

}  // namespace

std::optional<std::string> OuterApp(std::string_view path) {
  auto parts = Parts(path);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string("/") : out;
}

PeerVerdict JudgeParent(const std::optional<SignedIdentity>& me, const std::optional<SignedIdentity>& parent,
                        std::string_view daemon_name) {
  if (!me || !parent) return PeerVerdict::Refused("parent_unknown");
  if (me->team_id.empty() || parent->team_id.empty()) return PeerVerdict::Refused("no_team");
  if (!SameText(me->team_id, parent->team_id)) return PeerVerdict::Refused("team_mismatch");
  auto my_app = OuterApp(me->path);
  auto parent_app = OuterApp(parent->path);
  if (!my_app || !parent_app || !SameText(*my_app, *parent_app)) return PeerVerdict::Refused("wrong_app");
  if (!SameText(FileName(parent->path), daemon_name)) return PeerVerdict::Refused("wrong_parent");
  return PeerVerdict::Ours();
}

std::optional<SignedIdentity> ProcInspector::Identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto start = peerwall::StartTime(pid);
  auto exe = ExeOf(pid);
  if (!start || !exe) return std::nullopt;
  SignedIdentity id;
  id.path = exe->path;
  id.identifier = FileName(exe->path);
  id.team_id = peerwall::InstalledFile(exe->path, &exe->st) ? kRootInstalled : "";
  std::lock_guard lock(mu_);
  seen_.push_back({pid, exe->st.st_dev, exe->st.st_ino, *start});
  return id;
}

std::optional<SignedIdentity> ProcInspector::SelfIdentity() { return Identity(::getpid()); }

bool ProcInspector::SatisfiesTeam(pid_t pid, const std::string& team) {
  // The only team this platform knows; anything else is refused before the system is asked.
  if (team != kRootInstalled || pid <= 1) return false;
  Seen judged;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(seen_.rbegin(), seen_.rend(), [&](const Seen& s) { return s.pid == pid; });
    if (it == seen_.rend()) return false;
    judged = *it;
  }
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{static_cast<int>(fd)};
  // A parent that ended leaves this helper to another process; its pid may already be someone
  // else's, which the start time and the file catch.
  if (::getppid() != pid) return false;
  auto exe = ExeOf(pid);
  if (!exe || exe->st.st_dev != judged.dev || exe->st.st_ino != judged.ino) return false;
  if (!peerwall::InstalledFile(exe->path, &exe->st)) return false;
  auto start = peerwall::StartTime(pid);
  if (!start || *start != judged.start) return false;
  auto traced = peerwall::TracedProcess(pid);
  if (!traced || *traced) return false;
  auto foreign = peerwall::ForeignCode(pid);
  if (!foreign || *foreign) return false;
  // Still alive and still ours after every read.
  if (::syscall(SYS_pidfd_send_signal, closer.fd, 0, nullptr, 0) != 0) return false;
  auto again = peerwall::StartTime(pid);
  return again && *again == judged.start && ::getppid() == pid;
}

PeerVerdict CheckParent(PeerInspector& inspector, pid_t parent) {
  auto me = inspector.SelfIdentity();
  auto dad = inspector.Identity(parent);
  PeerVerdict v = JudgeParent(me, dad, kDaemonName);
  if (!v.ours) return v;
  auto again = inspector.SelfIdentity();
  std::string team = again ? again->team_id : "";
  if (!inspector.SatisfiesTeam(parent, team)) return PeerVerdict::Refused("chain");
  return PeerVerdict::Ours();
}

}  // namespace quiv::handscore
