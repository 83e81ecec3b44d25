#include "internal/peerwall/peerwall.h"

#include "internal/peerwall/linux_source.h"

#ifndef QUIV_SHELL_INSTALL_PATH
#define QUIV_SHELL_INSTALL_PATH ""
#endif

namespace quiv::peerwall {

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view el : SplitPath(path)) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Policy DefaultPolicy() {
  Policy p;
#ifdef __APPLE__
  p.platform = "darwin";
#else
  p.platform = "linux";
#endif
  p.shell_id = "com.quivlets.node";
  p.require_team = true;
  p.want_team = "Q7V3L9T2XK";
  p.shell_paths = {"/usr/bin/quivlets-node"};
  std::string installed = QUIV_SHELL_INSTALL_PATH;
  if (!installed.empty() && CleanPath(installed) != CleanPath(p.shell_paths[0]))
    p.shell_paths.push_back(installed);
  return p;
}

std::string OuterApp(std::string_view path) {
  std::string cleaned = CleanPath(path);
  std::string out;
  for (std::string_view el : SplitPath(cleaned)) {
    if (el.empty()) continue;
    out += '/';
    out += el;
    if (el.size() >= 4 && EndsWith(el, ".app")) return out;
  }
  return "";
}

std::string ShellPathIn(std::string_view path) {
  std::string app = OuterApp(path);
  if (app.empty()) return "";
  return app + "/Contents/MacOS/quivlets-node-shell";
}

namespace {

base::Status JudgeDarwin(const Peer& own, const Peer& peer, const Policy& pol) {
  if (pol.shell_id.empty() || peer.identifier != pol.shell_id) return base::Fail(kErrIdentifier);
  if (pol.require_team) {
    if (own.team_id.empty() || peer.team_id.empty()) return base::Fail(kErrTeam);
    if (!pol.want_team.empty() && (own.team_id != pol.want_team || peer.team_id != pol.want_team))
      return base::Fail(kErrTeam);
  }
  if (peer.team_id != own.team_id) return base::Fail(kErrTeam);
  if (!peer.team_id.empty() && !peer.chain) return base::Fail(kErrChain);
  if (pol.require_team && !peer.hardened) return base::Fail(kErrNotHardened);
  std::string shell = ShellPathIn(own.path);
  if (shell.empty()) return base::Fail(kErrDaemonNotInApp);
  if (peer.path.empty() || CleanPath(peer.path) != CleanPath(shell)) return base::Fail(kErrPath);
  return {};
}

base::Status JudgeLinux(const Peer& peer, const Policy& pol) {
  if (peer.path.empty()) return base::Fail(kErrUnreadable);
  const std::string path = CleanPath(peer.path);
  bool allowed = false;
  for (const auto& p : pol.shell_paths)
    if (!p.empty() && CleanPath(p) == path) allowed = true;
  if (!allowed) return base::Fail(kErrPath);
  if (!peer.installed) return base::Fail(kErrNotInstalled);
  if (peer.traced) return base::Fail(kErrTraced);
  if (peer.foreign) return base::Fail(kErrForeignCode);
  return {};
}

}  // namespace

base::Status Judge(const Peer& own, const Peer& peer, const Policy& policy) {
  if (policy.platform == "darwin") return JudgeDarwin(own, peer, policy);
  if (policy.platform == "linux") return JudgeLinux(peer, policy);
  return base::Fail(kErrUnsupported);
}

Verifier::Verifier(Policy policy, std::shared_ptr<Source> source, RefuseHook on_refuse)
    : policy_(std::move(policy)), source_(std::move(source)), on_refuse_(std::move(on_refuse)) {}

bool Verifier::Refuse(const base::Error& why) {
  {
    std::lock_guard lk(count_mu_);
    ++counts_[why.Text()];
  }
  if (on_refuse_) on_refuse_(why.Text());
  return false;
}

bool Verifier::Verify(int fd) {
  if (fd < 0 || !source_) return Refuse(kErrUnreadable);
  const bool darwin = policy_.platform == "darwin";
  Peer own;
  if (darwin) {
    bool have_self = false;
    {
      // A failed read is not kept: the next connection tries again.
      std::lock_guard lk(self_mu_);
      if (!self_read_) {
        if (auto s = source_->Self()) {
          self_ = std::move(*s);
          self_read_ = true;
        }
      }
      if (self_read_) {
        own = self_;
        have_self = true;
      }
    }
    if (!have_self) return Refuse(kErrUnreadable);
    auto pp = source_->PeerPath(fd);
    if (!pp) return Refuse(kErrUnreadable);
    std::string shell = ShellPathIn(own.path);
    if (shell.empty()) return Refuse(kErrDaemonNotInApp);
    if (CleanPath(pp->path) != CleanPath(shell)) return Refuse(kErrPath);
  }
  Request req;
  req.want_identifier = policy_.shell_id;
  if (darwin) req.want_team = own.team_id;
  auto peer = source_->PeerOf(fd, req);
  if (!peer) return Refuse(kErrUnreadable);
  if (auto st = Judge(own, *peer, policy_); !st) return Refuse(st.error());
  return true;
}

std::map<std::string, std::uint64_t> Verifier::Refusals() const {
  std::lock_guard lk(count_mu_);
  return counts_;
}

std::shared_ptr<Verifier> New(Policy policy, Verifier::RefuseHook on_refuse) {
  auto source = std::make_shared<LinuxSource>(policy.shell_paths);
  return std::make_shared<Verifier>(std::move(policy), std::move(source), std::move(on_refuse));
}

}  // namespace quiv::peerwall
