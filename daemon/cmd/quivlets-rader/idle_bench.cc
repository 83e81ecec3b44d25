// What idle sessions cost the daemon: its test build, started in a private home with a code folder
// shared and a signed-in account restored from a session file (a session needs one; the cloud is
// pointed at nothing), once with no session and once with ten shell sessions started over its
// socket (wb.session.new as quivctl asks it) that nobody is attached to, the two side by side.
// After 5 s of settling: each daemon's system calls over 10 s (perf's raw_syscalls tracepoint, every
// thread of the process), its CPU over 60 s (the run time of all its threads, to the nanosecond) and
// its PSS; the daemon with none, over the same spans, is the floor of each. Pin the whole run (the daemons
// and their tmux servers inherit it): taskset -c 3 bench/bench_workbench_idle
//   goals: system calls <= 1.1x, CPU <= the floor + 10 ms, PSS <= 1.1x
// QUIV_IDLE_SMAPS=<folder> keeps each daemon's /proc/<pid>/smaps there, taken with its PSS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/client.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace nodeapi = quiv::nodeapi;
namespace nodeclient = quiv::nodeclient;

namespace {

// What a call to the daemon may take before the bench gives up on it.
quiv::base::Context Within() {
  return quiv::base::Context::WithTimeout(quiv::base::Context(), std::chrono::seconds(30));
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The process's CPU time so far (all its threads, ended ones too), in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string all = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (all.empty()) return 0;
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string tok;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> tok; ++i)
    if (i == 14 || i == 15) ticks += std::stol(tok);
  return ticks;
}

// Ticks as whole milliseconds (a tick is 10 ms at the usual 100 a second).
long TicksMs(long ticks) { return ticks * 1000 / ::sysconf(_SC_CLK_TCK); }

// Each live thread's run time so far, in nanoseconds (the first field of its schedstat), by id.
std::map<std::string, std::uint64_t> ThreadNs(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream f(ReadAll(t.path() / "schedstat"));
    std::uint64_t ns = 0;
    if (f >> ns) out[t.path().filename().string()] = ns;
  }
  return out;
}

// A process's CPU over a span, read as its threads' run times. The process's ticks are the same
// time cut to whole ticks, so a difference of them is off by up to a tick either way, as much as the
// goal's margin. A thread's time leaves the list when it ends, so the threads are read every half
// second (reading them does not wake the process): one that ends loses at most its last half second.
class CpuSpan {
 public:
  explicit CpuSpan(pid_t pid) : pid_(pid), first_(ThreadNs(pid)), last_(first_) {}
  void Read() {
    for (const auto& [tid, ns] : ThreadNs(pid_)) last_[tid] = ns;
  }
  double Ms() const {
    std::uint64_t ns = 0;
    for (const auto& [tid, now] : last_) {
      auto it = first_.find(tid);
      const std::uint64_t was = it == first_.end() ? 0 : it->second;
      ns += now > was ? now - was : 0;
    }
    return static_cast<double>(ns) / 1e6;
  }
  size_t Threads() const { return last_.size(); }

 private:
  pid_t pid_;
  std::map<std::string, std::uint64_t> first_, last_;
};

// A field of /proc/<pid>/smaps_rollup ("Pss:", "Pss_Anon:"), in MiB.
double RollupMiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// perf counting the process's system calls over the span, all its threads; read with Count.
FILE* CountSyscalls(pid_t pid, int seconds) {
  std::string cmd = "perf stat -e raw_syscalls:sys_enter -x, -p " + std::to_string(pid) + " -- sleep " +
                    std::to_string(seconds) + " 2>&1";
  return ::popen(cmd.c_str(), "r");
}

// The count perf gave at the span's end; -1 when it could not count.
long Count(FILE* p) {
  if (!p) return -1;
  char buf[512];
  long n = -1;
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    if (line[0] >= '0' && line[0] <= '9') n = std::stol(line);
    // A task that never ran in the span was never counted: it made no call.
    if (line.rfind("<not counted>", 0) == 0) n = 0;
  }
  ::pclose(p);
  return n;
}

// A private home: the runtime, config and cache folders, and a code folder shared as a project
// (the grants file the menu-bar app's dialog would have written).
struct Home {
  fs::path root, code;
  explicit Home(const std::string& name) {
    root = fs::temp_directory_path() / ("quiv-idlebench-" + name + "-XXXXXX");
    std::string t = root.string();
    if (!::mkdtemp(t.data())) std::exit(1);
    root = t;
    for (const char* d : {"run", "config/quivlets-node", "cache", "tmp", "code"})
      fs::create_directories(root / d);
    // The tests' signed-in account:
    // {"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}}.
    std::ofstream(root / "secrets.json") << json{
        {"session",
         "eyJ0b2tlbiI6InRvay1hYmNkZWZnaC0xMjM0IiwidXNlcl9pZCI6InUxIiwiYXRvbSI6eyJpZCI6Ijc3IiwibmFtZSI6IkFubiJ"
         "9fQ=="}}.dump();
    fs::permissions(root / "run", fs::perms::owner_all);
    code = root / "code";
    json grant = {
        {"id", "g-idle"},  {"path", code.string()}, {"realpath", code.string()},         {"mode", "read"},
        {"search", false}, {"repo", true},          {"added_at", "2026-12-01T00:00:00Z"}};
    std::ofstream(root / "config/quivlets-node/hands-grants.json")
        << json{{"version", 1}, {"grants", json::array({grant})}}.dump(2) << "\n";
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + root.string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
            "TMPDIR=" + (root / "tmp").string(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash",
            // No system bus: no sleep and wake events, whatever the machine.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string()};
  }
};

// The daemon's program copied into the home (without its debug sections, which are never mapped),
// beside links to the build's other programs it may look for next to itself. Each daemon runs its
// own copy: two processes of one file share its pages, and halving the floor's share would make the
// ratio no longer the goal's (the same daemon alone).
std::string OwnCopy(const std::string& bin, const fs::path& root) {
  const fs::path dir = root / "bin", self = fs::path(bin).filename();
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(fs::path(bin).parent_path()))
    if (e.path().filename() != self) fs::create_symlink(e.path(), dir / e.path().filename());
  const fs::path copy = dir / self;
  const std::string strip = "objcopy --strip-debug '" + bin + "' '" + copy.string() + "' 2>/dev/null";
  if (std::system(strip.c_str()) != 0) fs::copy_file(bin, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

// The daemon in a home; its pid, or -1 when it did not become ready.
pid_t StartDaemon(const std::string& bin, const Home& h) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  auto env = h.Env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string err = (h.root / "stderr.txt").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(e, STDERR_FILENO);
    const std::string secrets = (h.root / "secrets.json").string();
    const char* argv[] = {bin.c_str(),          "--session-file", secrets.c_str(), "--droplet-url",
                          "http://127.0.0.1:9", "--wb-tmux",      "/usr/bin/tmux", nullptr};
    ::execve(bin.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  bool ready = false;
  for (int i = 0; i < 300 && got.find('\n') == std::string::npos; ++i) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[512];
    ssize_t n = ::read(out[0], b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  ready = got.find("\"ok\":true") != std::string::npos;
  ::close(out[0]);
  if (!ready) {
    std::fprintf(stderr, "idle: the daemon did not become ready; see %s\n", err.c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// A link to the daemon that said hello as the terminal client does, through the client library.
std::unique_ptr<nodeclient::Client> Dial(const Home& h) {
  auto c = nodeclient::Dial(
      Within(), nodeclient::OptionsForDir((h.root / "run/quivlets-node").string(), "cli", "quivctl"));
  if (!c) {
    std::fprintf(stderr, "idle: hello: %s\n", c.error().Text().c_str());
    return nullptr;
  }
  return std::move(*c);
}

// The session's tmux server shows a prompt: its shell has started and gone idle.
bool PromptShown(const Home& h, const std::string& tmux, const std::string& sid) {
  const std::string sock = (h.root / "run/quivlets-node/tmux" / (sid + ".sock")).string();
  const std::string cmd = "'" + tmux + "' -S '" + sock + "' capture-pane -p -t wb 2>/dev/null";
  for (int i = 0; i < 200; ++i) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      while (size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
      ::pclose(f);
    }
    if (out.find_first_not_of(" \n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Figures {
  long syscalls = -1;
  double cpu_ms = 0;
  long ticks_ms = 0;   // the same span in whole ticks, as the process's stat counts it
  size_t threads = 0;  // the threads seen over it
  double pss = 0, anon = 0;
};

// One daemon in a home of its own with `sessions` idle shell sessions started over its socket.
class Subject {
 public:
  Subject(const std::string& bin, int sessions) : h_(std::to_string(sessions)) {
    pid_ = StartDaemon(OwnCopy(bin, h_.root), h_);
    if (pid_ < 0) return;
    // One link with a hello in either case, closed before the settling: nothing stays attached.
    auto link = Dial(h_);
    if (!link) return;
    for (int i = 0; i < sessions; ++i) {
      nodeapi::WbSessionNewParams p;
      p.kind = "shell";
      p.cwd = h_.code.string();
      p.name = "idle " + std::to_string(i);
      auto r = link->Call<nodeapi::method::WbSessionNew>(Within(), p);
      if (!r) {
        std::fprintf(stderr, "idle: wb.session.new: %s\n", r.error().Text().c_str());
        return;
      }
      sids_.push_back(r->session.sid);
      nodeapi::WbSessionTerminalParams t;
      t.sid = sids_.back();
      if (auto argv = link->Call<nodeapi::method::WbSessionTerminal>(Within(), t);
          argv && !argv->argv.empty())
        tmux_ = argv->argv[0];
    }
    made_ = true;
  }
  ~Subject() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // Sessions outlive the daemon (its next start takes them back): their servers end with the home.
    for (const auto& sid : sids_)
      (void)!std::system(("'" + tmux_ + "' -S '" + Sock(sid) + "' kill-server 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(h_.root, ec);
  }
  // Every session started and showing its shell's prompt.
  bool Ready() {
    if (!made_) return false;
    for (const auto& sid : sids_)
      if (!PromptShown(h_, tmux_, sid)) return false;
    return true;
  }
  pid_t Pid() const { return pid_; }
  size_t Sessions() const { return sids_.size(); }

 private:
  std::string Sock(const std::string& sid) const {
    return (h_.root / "run/quivlets-node/tmux" / (sid + ".sock")).string();
  }
  Home h_;
  pid_t pid_ = -1;
  std::vector<std::string> sids_;
  std::string tmux_;
  bool made_ = false;
};

// Both daemons over the same spans, side by side, so that a change of load on the machine (or of
// what else maps the same libraries, which moves PSS) falls on the floor as on the subject.
bool MeasureBoth(Subject& floor, Subject& subject, Figures& none, Figures& ten) {
  if (!floor.Ready() || !subject.Ready()) return false;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  FILE* a = CountSyscalls(floor.Pid(), 10);
  FILE* b = CountSyscalls(subject.Pid(), 10);
  none.syscalls = Count(a);
  ten.syscalls = Count(b);
  CpuSpan floor_cpu(floor.Pid()), subject_cpu(subject.Pid());
  const long a0 = CpuTicks(floor.Pid()), b0 = CpuTicks(subject.Pid());
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    floor_cpu.Read();
    subject_cpu.Read();
  }
  none.cpu_ms = floor_cpu.Ms();
  ten.cpu_ms = subject_cpu.Ms();
  none.ticks_ms = TicksMs(CpuTicks(floor.Pid()) - a0);
  ten.ticks_ms = TicksMs(CpuTicks(subject.Pid()) - b0);
  none.threads = floor_cpu.Threads();
  ten.threads = subject_cpu.Threads();
  none.pss = RollupMiB(floor.Pid(), "Pss:");
  ten.pss = RollupMiB(subject.Pid(), "Pss:");
  none.anon = RollupMiB(floor.Pid(), "Pss_Anon:");
  ten.anon = RollupMiB(subject.Pid(), "Pss_Anon:");
  if (const char* keep = std::getenv("QUIV_IDLE_SMAPS")) {
    fs::create_directories(keep);
    for (const Subject* s : {&floor, &subject})
      std::ofstream(fs::path(keep) / ("smaps-" + std::to_string(s->Sessions()) + ".txt"))
          << ReadAll("/proc/" + std::to_string(s->Pid()) + "/smaps");
  }
  return true;
}

}  // namespace

int main() {
  const std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";
  if (::access(bin.c_str(), X_OK) != 0 || ::access("/usr/bin/tmux", X_OK) != 0 ||
      ::access("/bin/bash", X_OK) != 0) {
    std::printf("idle sessions: no daemon at %s, no /usr/bin/tmux or no bash\n", bin.c_str());
    return 0;
  }
  Figures none, ten;
  {
    Subject floor(bin, 0), subject(bin, 10);
    if (!MeasureBoth(floor, subject, none, ten)) {
      std::printf("idle sessions: a daemon did not start or its sessions did not (see above)\n");
      return 1;
    }
  }
  std::printf(
      "idle: the daemon with no session: %ld system calls in 10 s, %.1f ms CPU in 60 s, PSS %.2f MiB "
      "(anonymous "
      "%.2f)\n",
      none.syscalls, none.cpu_ms, none.pss, none.anon);
  std::printf(
      "idle: the daemon with 10 idle shell sessions: %ld system calls in 10 s, %.1f ms CPU in 60 s, PSS %.2f "
      "MiB (anonymous %.2f, %+.0f KiB a session)\n",
      ten.syscalls, ten.cpu_ms, ten.pss, ten.anon, (ten.anon - none.anon) * 1024 / 10);
  if (none.syscalls > 0 && ten.syscalls >= 0)
    std::printf("idle system calls: ratio %.2f (goal <= 1.1)\n",
                static_cast<double>(ten.syscalls) / static_cast<double>(none.syscalls));
  else if (none.syscalls == 0 && ten.syscalls >= 0)
    std::printf("idle system calls: %s (%ld against none)\n", ten.syscalls == 0 ? "met" : "MISSED",
                ten.syscalls);
  else
    std::printf("idle system calls: not counted (perf's raw_syscalls tracepoint is not open to this user)\n");
  std::printf(
      "idle CPU over 60 s: %s (%.1f ms over %zu threads, floor %.1f ms over %zu, goal the floor + 10 ms; in "
      "whole ticks %ld and %ld ms)\n",
      ten.cpu_ms <= none.cpu_ms + 10 ? "met" : "MISSED", ten.cpu_ms, ten.threads, none.cpu_ms, none.threads,
      ten.ticks_ms, none.ticks_ms);
  if (none.pss > 0) std::printf("idle PSS: ratio %.2f (goal <= 1.1)\n", ten.pss / none.pss);
  return 0;
}
