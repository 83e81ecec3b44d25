/*
 * Runs the wake-word listener as a sandboxed child process and holds the queues and buffers around
 * it. The spawner from Real checks the program, the sandbox and the run folder, makes a working
 * folder, starts the child on three pipes and gives everything to a RealChild. Audio goes to the
 * child's standard input, commands go to its descriptor 3, and its standard output brings one JSON
 * event per line, which a reader thread parses into an EventQueue. When that output ends, the same
 * thread reaps the process, removes the working folder and closes the queue, in that order.
 */
#include "internal/wakeword/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/childbox/childbox.h"
#include "internal/wake/model_files.h"

namespace quiv::wakeword {

namespace {

constexpr size_t kMaxLine = 65536;  // with its line end
// The time a listener gets to leave by itself once its inputs are closed.
constexpr auto kKillWait = std::chrono::milliseconds(300);

// Links are followed, so a link to a regular file passes. With `need` set, one matching bit is
// enough: 0111 accepts a file that only its owner may execute.
bool IsRegular(const std::string& p, mode_t need = 0) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return need == 0 || (st.st_mode & need) != 0;
}

// Setting -1 makes a second close harmless. That matters for the audio pipe, which both Kill and
// the reader close.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The run folder: made 0700 when missing, then it must be a plain folder of this user that gives
// nothing to the group or others.
base::Status CheckRunDir(const std::string& dir) {
  std::error_code ec;
  // Only the parents are made here, with ordinary permissions. The last folder is left to mkdir,
  // which sets its mode in the same step.
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (ec) return base::Failf("wakeword: make {}: {}", dir, ec.message());
  // Made private from the start; one that is there already must be so by itself.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Failf("wakeword: make {}: {}", dir, base::ErrnoText(errno));
  struct stat st {};
  // A link is refused before anything touches what it points at.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Failf("wakeword: {} is not a plain folder", dir);
  if (st.st_uid != ::getuid()) return base::Failf("wakeword: {} is not this user's", dir);
  // The mask keeps the group and other bits: 0750 leaves 050 and is refused, 0700 leaves nothing
  // and passes.
  if ((st.st_mode & 077) != 0) return base::Failf("wakeword: {} is open to other users", dir);
  return {};
}

// The first denied folder becomes the spec's `dir` and the rest become extra walls, so the order
// of `deny_read` matters.
childbox::ChildSpec SpecOf(const RealConfig& cfg, std::vector<std::string> args) {
  childbox::ChildSpec s;
  s.bin = cfg.bin;
  s.args = std::move(args);
  s.dir = cfg.deny_read.empty() ? std::string() : cfg.deny_read.front();
  if (cfg.deny_read.size() > 1) s.extra_walls.assign(cfg.deny_read.begin() + 1, cfg.deny_read.end());
  for (const auto& d : {cfg.model_dir, cfg.lib_dir})
    if (!d.empty()) s.read_dirs.push_back(d);
  s.home = cfg.home;
  return s;
}

// Keeps the cause in the text and adds the mark that lets WallErr recognize the error later.
base::Error SandboxErr(const base::Error& cause) {
  return base::Error(kErrSandbox.Text() + ": " + cause.Text()).Mark(kErrSandbox);
}

// Owns the process, the three pipe ends and the working folder. `mu_` guards the control pipe and
// `killed_`, `in_mu_` the audio pipe, and `exit_mu_` the exit flag. Kill takes `in_mu_` while
// holding `mu_`, so no code may take them the other way round.
class RealChild final : public Child {
 public:
  RealChild(pid_t pid, int in, int out, int ctl, std::string work)
      : pid_(pid), in_(in), out_(out), ctl_(ctl), work_(std::move(work)) {
    // Started in the body, when the locks, the queue and the flags the thread uses have all been
    // built.
    reader_ = std::thread([this] { Read(); });
  }
  ~RealChild() override {
    // Kill must come before the joins: the reader waits for the process to end, and the closed
    // inputs, or the killer thread after them, bring that about.
    Kill();
    if (reader_.joinable()) reader_.join();
    if (killer_.joinable()) killer_.join();
  }

  base::Status Control(std::string_view line) override {
    // Held for the whole write, so lines from two callers cannot mix and Kill cannot close the
    // descriptor halfway through one.
    std::lock_guard l(mu_);
    if (killed_) return base::Fail("wakeword: the listener is gone");
    std::string b(line);
    b.push_back('\n');
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(ctl_, b.data() + off, b.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Failf("wakeword: control: {}", base::ErrnoText(errno));
      off += static_cast<size_t>(n);
    }
    return {};
  }

  EventQueue& Events() override { return events_; }

  // Closes both inputs so the listener can see their end and exit on its own, then leaves a thread
  // to kill it if it has not gone within 300 ms. It does not wait for the exit itself, and
  // repeated calls do nothing.
  void Kill() override {
    std::lock_guard l(mu_);
    if (killed_) return;
    killed_ = true;
    {
      std::lock_guard il(in_mu_);
      CloseFd(in_);
    }
    CloseFd(ctl_);
    killer_ = std::thread([this] {
      std::unique_lock el(exit_mu_);
      if (!exit_cv_.wait_for(el, kKillWait, [this] { return exited_; })) childbox::Kill(pid_);
    });
  }

  base::Result<size_t> Write(std::span<const char> bytes) override {
    // The feeding task is the only writer; the lock only keeps Kill from closing the descriptor
    // under a write that is under way.
    std::lock_guard l(in_mu_);
    if (in_ < 0) return base::Fail("wakeword: the listener is gone");
    // A pipe may take only part of the bytes, so the loop goes on until all are written. The
    // result is therefore the full length or an error, never a partial count.
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Failf("wakeword: write: {}", base::ErrnoText(errno));
      off += static_cast<size_t>(n);
    }
    return off;
  }

 private:
  // Collects output into lines until the pipe ends, a read fails or a line is too long, then does
  // the cleanup. This thread alone waits for the process.
  void Read() {
    std::string buf, line;
    char chunk[8192];
    bool over = false;
    while (!over) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The length counts the newline, so 65,535 bytes of text still pass and one more ends the
        // reading.
        if (nl - start + 1 > kMaxLine) {
          over = true;
          break;
        }
        // A line that is not a valid event is skipped, and an event offered to a full queue is
        // lost. Neither stops the reader.
        if (auto e = ParseEvent(std::string_view(buf).substr(start, nl - start)))
          events_.Offer(std::move(*e));
      }
      // Keeps the unfinished last line for the next read to complete. What stays has no newline,
      // so reaching the limit already means a line that is too long.
      buf.erase(0, start);
      if (buf.size() >= kMaxLine) over = true;
    }
    CloseFd(out_);  // a listener still writing gets EPIPE rather than blocking us
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    {
      // The feeding task may be inside Write, so its lock is needed here. Later writes find -1 and
      // fail cleanly.
      std::lock_guard il(in_mu_);
      CloseFd(in_);
    }
    std::error_code ec;
    // Waits until the process is gone, because this is its current folder.
    std::filesystem::remove_all(work_, ec);
    {
      std::lock_guard el(exit_mu_);
      exited_ = true;
    }
    exit_cv_.notify_all();
    // Closed last: once Pop returns nothing, the process has been reaped and its folder removal
    // attempted.
    events_.Close();
  }

  pid_t pid_;
  std::mutex in_mu_;
  int in_;
  int out_;
  std::mutex mu_;
  int ctl_;
  bool killed_ = false;
  std::string work_;
  EventQueue events_;
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  bool exited_ = false;
  std::thread reader_;
  std::thread killer_;
};

}  // namespace

const std::vector<std::string>& ModelFiles() {
  static const std::vector<std::string> files(wake::kModelFiles.begin(), wake::kModelFiles.end());
  return files;
}

// Checks only that the files exist and the program has an execute bit; the contents of the models
// are not read.
bool BundleOK(const std::string& bin, const std::string& model_dir) {
  if (bin.empty() || model_dir.empty() || !IsRegular(bin, 0111)) return false;
  return std::all_of(ModelFiles().begin(), ModelFiles().end(),
                     [&](const std::string& f) { return IsRegular(model_dir + "/" + f); });
}

// Strict about types but not about absence: a missing or null field stays unset, a field of the
// wrong type rejects the whole line, and unknown fields are ignored. Only `ev` is required, and it
// may not be empty.
std::optional<Event> ParseEvent(std::string_view line) {
  // Parsing without exceptions turns malformed text into a value that is not an object, so the
  // next check covers both cases.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Event e;
  auto text = [&](const char* k, std::optional<std::string>& into) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::optional<std::string> ev;
  if (!text("ev", ev) || !ev || ev->empty()) return std::nullopt;
  e.ev = *ev;
  if (!text("phrase", e.phrase) || !text("reason", e.reason) || !text("code", e.code) ||
      !text("text", e.text))
    return std::nullopt;
  if (auto it = j.find("at_ms"); it != j.end() && !it->is_null()) {
    // Whole numbers only: 1500 is accepted and 1500.0 is not, whereas `conf` below takes either
    // form.
    if (!it->is_number_integer()) return std::nullopt;
    e.at_ms = it->get<int64_t>();
  }
  if (auto it = j.find("conf"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    e.conf = it->get<double>();
  }
  if (auto it = j.find("hi"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    e.hi = it->get<bool>();
  }
  return e;
}

std::string ResetLine() { return R"({"cmd":"reset"})"; }

std::string SetPhraseLine(const std::string& phrase) {
  nlohmann::ordered_json j;
  j["cmd"] = "set_phrase";
  j["phrase"] = phrase;
  // Bytes that are not valid UTF-8 are replaced; the default setting would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The copy is made before the lock to keep the locked part short. A full queue loses its oldest
// frame, so the sender never waits: with room for three, pushing D onto A, B, C leaves B, C, D and
// counts one drop.
void FrameQueue::Push(std::span<const int16_t> frame) {
  Samples copy(frame.begin(), frame.end());
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (q_.size() >= max_) {
      q_.pop_front();
      ++dropped_;
    }
    q_.push_back(std::move(copy));
  }
  cond_.notify_one();
}

// Blocks until there is a frame or the queue closes. Close empties the queue, so waiting audio is
// thrown away rather than handed out.
std::optional<Samples> FrameQueue::Pop() {
  std::unique_lock l(mu_);
  cond_.wait(l, [this] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  Samples f = std::move(q_.front());
  q_.pop_front();
  return f;
}

void FrameQueue::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    q_.clear();
  }
  cond_.notify_all();
}

uint64_t FrameQueue::Dropped() {
  std::lock_guard l(mu_);
  return dropped_;
}

// `end_` counts all samples ever pushed, and the sample at position p lies at p modulo the
// capacity. With capacity 8 and `end_` at 6, five new samples fill slots 6 and 7, then 0 to 2, and
// `end_` becomes 11.
void Ring::Push(std::span<const int16_t> s) {
  const size_t cap = buf_.size();
  if (cap == 0) {
    end_ += static_cast<int64_t>(s.size());
    return;
  }
  if (s.size() > cap) {  // only the newest cap samples can stay
    // The skipped samples are still counted, so positions keep matching the whole stream.
    end_ += static_cast<int64_t>(s.size() - cap);
    s = s.subspan(s.size() - cap);
  }
  size_t at = static_cast<size_t>(end_ % static_cast<int64_t>(cap));
  const size_t first = std::min(s.size(), cap - at);
  std::memcpy(buf_.data() + at, s.data(), first * sizeof(int16_t));
  std::memcpy(buf_.data(), s.data() + first, (s.size() - first) * sizeof(int16_t));
  end_ += static_cast<int64_t>(s.size());
  len_ = std::min(cap, len_ + s.size());
}

// Copies everything from a stream position to the end. A position older than what is kept moves up
// to the oldest sample; one at or past the end gives nothing. With capacity 8 and `end_` at 11,
// asking from 9 returns slots 1 and 2.
Samples Ring::From(int64_t pos) const {
  pos = std::max(pos, Start());
  if (pos >= end_) return {};
  const size_t cap = buf_.size();
  Samples out(static_cast<size_t>(end_ - pos));
  const size_t at = static_cast<size_t>(pos % static_cast<int64_t>(cap));
  const size_t first = std::min(out.size(), cap - at);
  std::memcpy(out.data(), buf_.data() + at, first * sizeof(int16_t));
  std::memcpy(out.data() + first, buf_.data(), (out.size() - first) * sizeof(int16_t));
  return out;
}

// Refuses the new event when full instead of waiting, so a slow consumer cannot stall the thread
// that reads the listener.
bool EventQueue::Offer(Event e) {
  {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= kRoom) return false;
    q_.push_back(std::move(e));
  }
  cond_.notify_one();
  return true;
}

// Events already queued are still delivered after Close; only then does it return nothing.
// FrameQueue differs here.
std::optional<Event> EventQueue::Pop() {
  std::unique_lock l(mu_);
  cond_.wait(l, [this] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

// Tells sandbox failures apart from other errors, so callers can wrap just these in kErrSandbox.
bool WallErr(const base::Error& e) {
  return e.Is(kErrSandbox) || e.Is(childbox::kErrIncomplete) || e.Is(childbox::kErrProtected) ||
         e.Is(childbox::kErrNoSandbox);
}

// Works out the paths from the program's folder: "/opt/q/bin" gives the models in
// "/opt/q/share/quivlets-node/wake". The folder must come without a trailing slash, or parent_path
// would remove only the slash.
RealConfig Layout(const std::string& program_dir, const std::string& socket,
                  const std::function<const char*(const char*)>& env) {
  namespace fs = std::filesystem;
  auto var = [&](const char* name) -> std::string {
    const char* v = env ? env(name) : nullptr;
    return v ? std::string(v) : std::string();
  };
  const fs::path dir(program_dir);
  RealConfig c;
  // Beside the app in the build tree, in <prefix>/libexec when installed (off the PATH), as the
  // daemon finds its speech child.
  c.bin = (dir / "quivlets-kws").string();
  // The libexec copy is chosen only if the first one is not executable and this one is. With
  // neither, the first path stays and appears in the spawn error.
  if (const fs::path libexec = dir.parent_path() / "libexec" / "quivlets-kws";
      !IsRegular(c.bin, 0111) && IsRegular(libexec.string(), 0111))
    c.bin = libexec.string();
  c.model_dir = (dir.parent_path() / "share" / "quivlets-node" / "wake").string();
  c.lib_dir = fs::path(c.bin).parent_path().string();
  if (std::string xdg = var("XDG_RUNTIME_DIR"); !xdg.empty()) {
    c.run_dir = (fs::path(xdg) / "quivlets-node-wake").string();
  } else {
    // The fallback may be a folder shared by several users, so the user id goes into the name.
    std::string tmp = var("TMPDIR");
    c.run_dir = (fs::path(tmp.empty() ? "/tmp" : tmp) / ("quivlets-node-wake-" + std::to_string(::getuid())))
                    .string();
  }
  const fs::path sock(socket);
  if (!socket.empty()) c.deny_read.push_back(sock.parent_path().string());
  // For "/home/u/q/run/node.sock" both "/home/u/q/run" and "/home/u/q" are denied. For a socket
  // laid out differently, only its own folder is.
  if (sock.filename() == "node.sock" && sock.parent_path().filename() == "run")
    c.deny_read.push_back(sock.parent_path().parent_path().string());
  return c;
}

// Tests the sandbox without starting anything. Errors from Profile that are not about the sandbox
// are not reported here.
std::function<base::Status()> RealPreflight(RealConfig cfg) {
  return [cfg]() -> base::Status {
    if (auto st = childbox::Check(); !st) return base::Fail(SandboxErr(st.error()));
    auto p = childbox::Profile(SpecOf(cfg, {}));
    if (!p && WallErr(p.error())) return base::Fail(SandboxErr(p.error()));
    return {};
  };
}

// All or nothing: one missing file gives an empty string, and the listener is then started without
// `-confirm`.
std::string ConfirmDir(const std::string& model_dir) {
  if (model_dir.empty()) return {};
  const std::string dir = model_dir + "/confirm";
  const bool complete = std::all_of(ModelFiles().begin(), ModelFiles().end(),
                                    [&](const std::string& f) { return IsRegular(dir + "/" + f); });
  return complete ? dir : std::string();
}

// Values that are set but empty change nothing. A new program path also moves `lib_dir`, which
// must stay the program's own folder.
void ApplyTestOverrides(RealConfig& c, const std::function<const char*(const char*)>& env) {
  if (!env) return;
  if (const char* b = env("QUIVLETS_NODE_WAKE_BIN"); b && *b) {
    c.bin = b;
    c.lib_dir = std::filesystem::path(c.bin).parent_path().string();
  }
  if (const char* d = env("QUIVLETS_NODE_WAKE_DIR"); d && *d) c.model_dir = d;
}

Spawner Real(RealConfig cfg) {
  // Said once per run of the app, however often the listener restarts.
  auto one_stage = std::make_shared<std::once_flag>();
  return [cfg, one_stage](const std::string& phrase) -> base::Result<std::shared_ptr<Child>> {
    // Before anything is written to the run folder.
    if (cfg.bin.empty() || cfg.bin[0] != '/')
      return base::Failf("wakeword: the listener is not in this build: \"{}\" is not an absolute path",
                         cfg.bin);
    if (!IsRegular(cfg.bin, 0111))
      return base::Failf("wakeword: the listener is not in this build: {}: not an executable file", cfg.bin);
    if (auto st = childbox::Check(); !st) return base::Fail(SandboxErr(st.error()));
    if (auto st = CheckRunDir(cfg.run_dir); !st) return base::Fail(st.error());
    std::string tmpl = cfg.run_dir + "/kwswork-XXXXXX";
    // Replaces the X's in `tmpl` in place, so the real folder name is known only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr)
      return base::Failf("wakeword: make a working folder: {}", base::ErrnoText(errno));
    const std::string work = tmpl;
    // From here until a RealChild takes over, every failure must leave through this helper, or the
    // working folder stays behind. It does not close pipes.
    auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Child>> {
      std::error_code ec;
      std::filesystem::remove_all(work, ec);
      return base::Fail(std::move(e));
    };
    std::vector<std::string> args = {"-models", cfg.model_dir, "-phrase", phrase};
    if (std::string confirm = ConfirmDir(cfg.model_dir); !confirm.empty()) {
      args.push_back("-confirm");
      args.push_back(confirm);
    } else {
      std::call_once(*one_stage, [&] {
        if (cfg.logf)
          cfg.logf(
              "wakeword: listening with one stage (the confirm model is missing or incomplete); expect more "
              "false wakes");
      });
    }
    args.insert(args.end(), cfg.args.begin(), cfg.args.end());
    // The working folder is the listener's read-only current folder. It is bound with the other
    // read-only folders, after the walls and before they are made read-only: the run folder may lie
    // under a folder the wall empties (/tmp, /run), and bwrap makes the mount point inside that
    // emptied folder while it can still write there.
    childbox::ChildSpec spec = SpecOf(cfg, args);
    spec.read_dirs.push_back(work);
    auto w = childbox::Wrap(spec);
    if (!w) return fail(WallErr(w.error()) ? SandboxErr(w.error()) : w.error());
    // bwrap's own options end at "--".
    auto dash = std::find(w->argv.begin(), w->argv.end(), "--");
    w->argv.insert(dash, {"--chdir", work});

    int in[2], out[2], ctl[2];
    // O_CLOEXEC keeps these ends out of any other process the app starts. A stray copy of a write
    // end would stop the listener from seeing its input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(base::Error("wakeword: pipe: " + base::ErrnoText(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]);
      return fail(base::Error("wakeword: pipe: " + base::ErrnoText(errno)));
    }
    if (::pipe2(ctl, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      return fail(base::Error("wakeword: pipe: " + base::ErrnoText(errno)));
    }
    // These pointers lead into the strings of `w->argv`, which must stay unchanged until the spawn
    // is done.
    std::vector<char*> a;
    for (auto& s : w->argv) a.push_back(s.data());
    a.push_back(nullptr);
    // An empty environment: none of the app's variables are passed on.
    char* env[] = {nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored and blocked signals survive an exec, and this app ignores SIGPIPE. Resetting both
    // gives the child ordinary signal behaviour.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Zero makes the child the leader of a new process group, so signals sent to the app's group,
    // such as Ctrl-C in a terminal, do not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, ctl[0], 3);
    // The actions run in the order added, so this must follow the copies to 0, 1 and 3: it closes
    // everything from 4 up.
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    pid_t pid = 0;
    // The error comes back as the result, not in errno. The child's pipe ends are closed here
    // right afterwards in either case; a copy of `out[1]` left open in the app would keep the
    // reader from ever seeing the end of output.
    int r = ::posix_spawn(&pid, a[0], &fa, &attr, a.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(ctl[0]);
    if (r != 0) {
      ::close(in[1]), ::close(out[0]), ::close(ctl[1]);
      return fail(base::Error("wakeword: start the listener: " + base::ErrnoText(r)));
    }
    // Writes to a listener that has gone must fail, not end the app.
    ::signal(SIGPIPE, SIG_IGN);
    // The process, the remaining pipe ends and the working folder now belong to the RealChild.
    return std::shared_ptr<Child>(std::make_shared<RealChild>(pid, in[1], out[0], ctl[1], work));
  };
}

}  // namespace quiv::wakeword
