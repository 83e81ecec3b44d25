// The proportional set size of a process tree, for the memory benchmarks: a web view's web and
// network processes are children of the program that made it, so the tree is what that program
// costs. Read from /proc/<pid>/smaps_rollup (PSS shares a page between the processes that map it).
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quiv::benchkit {

struct ProcPss {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm)
  double mib = 0;
};

// Every process's parent, from /proc.
inline std::map<pid_t, pid_t> Parents() {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  return parent;
}

// root and every process under it, each with its PSS; root first.
inline std::vector<ProcPss> TreePss(pid_t root) {
  const auto parent = Parents();
  auto under = [&](pid_t p) {
    for (int hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == root) return true;
      auto it = parent.find(p);
      if (it == parent.end()) return false;
      p = it->second;
    }
    return false;
  };
  std::vector<ProcPss> out;
  for (const auto& [pid, ppid] : parent) {
    if (!under(pid)) continue;
    ProcPss p{.pid = pid};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, p.name);
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("Pss:", 0) == 0) {
        p.mib = std::stod(line.substr(4)) / 1024.0;
        break;
      }
    }
    if (pid == root)
      out.insert(out.begin(), p);
    else
      out.push_back(p);
  }
  return out;
}

inline double SumMiB(const std::vector<ProcPss>& tree) {
  double mib = 0;
  for (const auto& p : tree) mib += p.mib;
  return mib;
}

// "name pid: 12.3" for each process, one line.
inline std::string Describe(const std::vector<ProcPss>& tree) {
  std::string s;
  char buf[96];
  for (const auto& p : tree) {
    std::snprintf(buf, sizeof buf, "%s%s %d: %.1f", s.empty() ? "" : ", ", p.name.c_str(), p.pid, p.mib);
    s += buf;
  }
  return s;
}

}  // namespace quiv::benchkit
