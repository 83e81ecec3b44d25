/*
 * Starts the speech child, trades frames with it and ends it. Start spawns the wrapped command on
 * two pipes and reads the hello; after that Call writes one request and waits in Read for its one
 * answer. mu_ covers a whole request along with dead_ and the input descriptor, while State's
 * mutex covers the exit flag and what the tasks and timers of a read report; where both are
 * needed, mu_ is taken first. State is shared by pointer so those tasks can outlive the Child.
 * After a failed write, a cancel or a malformed answer the child is killed, because later answers
 * could no longer be matched to requests.
 */
#include "internal/sttchild/sttchild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/childbox/childbox.h"

namespace quiv::sttchild {

namespace {

using namespace std::chrono_literals;

// Reads exactly n bytes: n, or how many came before the end (-1 on an error).
long ReadFull(const Reader& in, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    long r = in(out + got, n - got);
    if (r < 0) return -1;
    // The short count lets ReadFrame tell an end between two frames from one inside a frame.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

bool Executable(const std::string& p) {
  struct stat st {};
  // Folders usually carry execute bits as well, so the regular-file test is what rules them out.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

base::Result<Frame> ReadFrame(const Reader& in) {
  unsigned char h[4];
  long n = ReadFull(in, reinterpret_cast<char*>(h), 4);
  if (n < 0) return base::Fail("sttchild: read failed");
  // An end before the first header byte is a clean end and has its own sentinel; after one to
  // three bytes, or inside the body, it is an unexpected EOF.
  if (n == 0) return base::Fail(kErrEOF);
  if (n < 4) return base::Fail("sttchild: unexpected EOF");
  // Big-endian: 00 00 00 0f gives 15, the hello's kind byte and its 14 characters. Widening to 32
  // unsigned bits first keeps the shift by 24 from overflowing a signed int.
  std::uint32_t len =
      (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  // Checked before the buffer is made, so a header cannot ask for more than 16 MiB. A length of at
  // least 1 is also what guarantees that body[0] is the kind.
  if (len == 0 || len > kMaxFrame)
    return base::Fail(base::Errorf("{}: length {}", kErrBadFrame.Text(), len).Mark(kErrBadFrame));
  std::string body(len, '\0');
  n = ReadFull(in, body.data(), len);
  if (n < 0) return base::Fail("sttchild: read failed");
  if (static_cast<std::uint32_t>(n) != len) return base::Fail("sttchild: unexpected EOF");
  return Frame{body[0], body.substr(1)};
}

base::Result<Frame> ReadFrameFd(int fd) {
  return ReadFrame([fd](char* out, std::size_t n) -> long {
    for (;;) {
      ssize_t r = ::read(fd, out, n);
      // A signal may interrupt the blocking read before any byte came; that is neither an end nor
      // an error.
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  });
}

base::Status WriteFrame(int fd, char kind, std::string_view payload) {
  if (payload.size() + 1 > kMaxFrame)
    return base::Fail(base::Errorf("{}: {} bytes", kErrBadFrame.Text(), payload.size()).Mark(kErrBadFrame));
  // The kind byte counts in the length, so an empty payload is sent as length 1.
  auto len = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out;
  out.reserve(5 + payload.size());
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<char>((len >> s) & 0xff));
  out.push_back(kind);
  out.append(payload);
  std::size_t off = 0;
  // A pipe may take just part of a large frame, so the rest is offered again from off.
  while (off < out.size()) {
    ssize_t w = ::write(fd, out.data() + off, out.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail(base::Errorf("sttchild: write: {}", base::ErrnoText(errno)));
    off += static_cast<std::size_t>(w);
  }
  return {};
}

// The override is returned without any check, whereas the three relative places must pass
// Executable, in this order. The ".." is folded as text: /a/bin/x with ../libexec/quivlets-stt
// gives /a/libexec/quivlets-stt, without resolving symbolic links.
std::string FindBin(const std::string& exe, bool honour_env) {
  if (honour_env) {
    const char* v = std::getenv("QUIVLETS_NODE_STT_BIN");
    if (v && *v) return v;
  }
  if (exe.empty()) return "";
  std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  for (const char* rel : {"quivlets-stt", "../Helpers/quivlets-stt", "../libexec/quivlets-stt"}) {
    std::string p = (dir / rel).lexically_normal().string();
    if (Executable(p)) return p;
  }
  return "";
}

// What the child's tasks and the caller share: the exit, and the one frame being read.
struct Child::State {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::uint64_t wake = 0;  // bumped by timers and cancels
};

Child::Child(Config c, pid_t pid, int in, int out)
    : c_(std::move(c)), pid_(pid), in_(in), out_(out), st_(std::make_shared<State>()) {
  // The waiter gets State and the pid by value, not this, so it can finish after the Child is
  // gone.
  std::shared_ptr<State> st = st_;
  pid_t p = pid_;
  clock::PostOrElse(
      *c_.executor,
      [st, p] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
        // Setting the flag under the mutex means a thread that has just seen exited as false is
        // already waiting when the notice comes.
        std::lock_guard<std::mutex> l(st->mu);
        st->exited = true;
        st->cv.notify_all();
      },
      [p] {
        // No task to reap it: kill and reap here.
        childbox::Kill(p);
        int status = 0;
        ::waitpid(p, &status, 0);
      });
}

Child::~Child() {
  // Close returns at once when it ran before, so destroying a Child that was closed by hand is
  // fine. out_ stays open until afterwards, so the child can still write while it leaves.
  Close();
  if (out_ >= 0) ::close(out_);
}

// Waits for the first of four things: a frame, the end of ctx, the limit, or 200 ms past the
// child's exit. The blocking read sits in a task of its own because it cannot be interrupted;
// killing the child closes the pipe's other end and so releases it. The caller must hold mu_,
// which keeps two readers from sharing one pipe.
base::Result<Frame> Child::Read(const base::Context& ctx, std::optional<clock::Duration> limit) {
  // One reader per frame; its slot lives as long as the reader, so a reader left behind (the
  // request was cancelled and the child killed) finishes on its own.
  struct Slot {
    std::optional<base::Result<Frame>> got;
  };
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<State> st = st_;
  int fd = out_;
  c_.executor->Post([st, slot, fd] {
    // Read outside the lock: holding it while blocked would also stop the waiter and the timers
    // from reporting.
    auto f = ReadFrameFd(fd);
    std::lock_guard<std::mutex> l(st->mu);
    slot->got = std::move(f);
    st->cv.notify_all();
  });
  // The timers may fire after this read is over: their flags live on the heap.
  struct Flags {
    bool timed_out = false, grace_over = false;
  };
  auto fl = std::make_shared<Flags>();
  std::shared_ptr<clock::Timer> limit_timer, grace_timer;
  if (limit) {
    limit_timer = c_.clock->AfterFunc(*limit, [st, fl] {
      std::lock_guard<std::mutex> l(st->mu);
      fl->timed_out = true;
      st->cv.notify_all();
    });
  }
  std::shared_ptr<clock::Timer> deadline_timer;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<clock::Duration>(*d - std::chrono::steady_clock::now());
    // This timer and the cancel hook below set no verdict. They wake the loop, which then asks
    // ctx.Done() itself.
    deadline_timer = c_.clock->AfterFunc(left, [st] {
      std::lock_guard<std::mutex> l(st->mu);
      ++st->wake;
      st->cv.notify_all();
    });
  }
  auto reg = ctx.OnCancel([st] {
    std::lock_guard<std::mutex> l(st->mu);
    ++st->wake;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(st->mu);
  for (;;) {
    // Looked at first, so an answer that lands together with a cancel or a timeout is still
    // delivered.
    if (slot->got) break;
    if (ctx.Done() || fl->timed_out || fl->grace_over) break;
    if (st->exited && !grace_timer) {
      // An answer written just before the exit still counts.
      l.unlock();
      // Started unlocked because the callback takes the same mutex. The exit may have been
      // followed by a frame in that gap, so the loop checks everything again instead of waiting
      // for a notice it may have missed.
      grace_timer = c_.clock->AfterFunc(200ms, [st, fl] {
        std::lock_guard<std::mutex> g(st->mu);
        fl->grace_over = true;
        st->cv.notify_all();
      });
      l.lock();
      continue;
    }
    st->cv.wait(l);
  }
  // Taken out under the lock, since the reader task may still be about to fill the slot.
  std::optional<base::Result<Frame>> got = std::move(slot->got);
  l.unlock();
  if (limit_timer) limit_timer->Stop();
  if (grace_timer) grace_timer->Stop();
  if (deadline_timer) deadline_timer->Stop();
  if (got) return std::move(*got);
  if (ctx.Done()) {
    KillLocked();
    return base::Fail(*ctx.Err());
  }
  if (fl->timed_out) {
    KillLocked();
    return base::Fail("sttchild: the child did not answer in time");
  }
  KillLocked();
  return base::Fail("sttchild: the child exited");
}

// The caller holds mu_, not State's mutex. This marks and kills but does not reap; waitpid belongs
// to the waiter task.
void Child::KillLocked() {
  dead_ = true;
  childbox::Kill(pid_);
}

base::Result<Frame> Child::ReadFirst(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  clock::Duration limit =
      c_.start_timeout > clock::Duration::zero() ? c_.start_timeout : clock::Duration(10s);
  return Read(ctx, limit);
}

base::Result<std::string> Child::Call(const base::Context& ctx, char kind, std::string_view payload) {
  // Held from the write to the answer, which is what pairs the two, as frames carry no request
  // number.
  std::lock_guard<std::mutex> l(mu_);
  if (dead_) return base::Fail("sttchild: the child is gone");
  if (ctx.Done()) return base::Fail(*ctx.Err());
  // A failed write may have sent half a frame, and anything after it would be read as its
  // remainder.
  if (auto st = WriteFrame(in_, kind, payload); !st) {
    KillLocked();
    return base::Fail(st.error());
  }
  // No limit of its own: a long transcription ends with the answer, the child's exit or ctx.
  auto f = Read(ctx, std::nullopt);
  if (!f) {
    KillLocked();
    return base::Fail(f.error());
  }
  // An E is a complete answer, so the stream is still in step and the child stays usable.
  if (f->kind == 'E') return base::Fail(base::Error("sttchild: " + f->payload));
  if (f->kind != 'K' || f->payload.size() > kMaxText) {
    KillLocked();
    return base::Fail(kErrBadFrame);
  }
  return std::move(f->payload);
}

base::Status Child::OpenModel(const base::Context& ctx, const std::string& path) {
  auto r = Call(ctx, 'O', path);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::string> Child::Transcribe(const base::Context& ctx, std::span<const std::int16_t> pcm) {
  std::string bytes(pcm.size() * 2, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // Samples go out low byte first, whatever the host's order: -2 becomes 0xfffe and is sent as
    // fe ff.
    auto v = static_cast<std::uint16_t>(pcm[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  auto r = Call(ctx, 'T', bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  return r;
}

bool Child::Alive() {
  // Waits for a request under way. A child that left by itself is not yet marked dead_, so State's
  // exit flag is asked too.
  std::lock_guard<std::mutex> l(mu_);
  if (dead_) return false;
  std::lock_guard<std::mutex> g(st_->mu);
  return !st_->exited;
}

void Child::Close() {
  {
    // Waits for a running request to end, so a caller in a hurry must cancel that request's
    // context first.
    std::lock_guard<std::mutex> l(mu_);
    if (in_ < 0) return;
    // The result is ignored because the child may have left already; closing the pipe tells it the
    // same.
    if (!dead_) (void)WriteFrame(in_, 'Q', "");
    dead_ = true;
    ::close(in_);
    in_ = -1;
  }
  std::shared_ptr<State> st = st_;
  auto late = std::make_shared<bool>(false);
  auto t = c_.clock->AfterFunc(300ms, [st, late] {
    std::lock_guard<std::mutex> l(st->mu);
    *late = true;
    st->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(st->mu);
    // Tests the exit before sleeping, so a child that has already left costs no delay.
    st->cv.wait(l, [&] { return st->exited || *late; });
  }
  t->Stop();
  childbox::Kill(pid_);
  std::unique_lock<std::mutex> l(st->mu);
  st->cv.wait(l, [&] { return st->exited; });
}

base::Result<std::shared_ptr<Child>> Start(const base::Context& ctx, Config c) {
  if (c.bin.empty()) return base::Fail("sttchild: no child program");
  if (!c.socket_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(c.socket_dir, ec);
    // The mode is set separately because the folder may have existed with wider rights, and a new
    // one gets its mode from the umask.
    if (ec || ::chmod(c.socket_dir.c_str(), 0700) != 0)
      return base::Fail("sttchild: the child's folder cannot be made");
  }
  childbox::ChildSpec spec;
  spec.bin = c.bin;
  spec.args = {"--work", c.socket_dir.empty() ? std::string("/tmp") : c.socket_dir};
  spec.dir = c.dir;
  spec.socket_dir = c.socket_dir;
  spec.extra_walls = c.extra_walls;
  spec.read_files = c.read_files;
  spec.unsandboxed = c.unsandboxed;
  auto wrapped = childbox::Wrap(spec);
  if (!wrapped) return base::Fail(wrapped.error());
  std::vector<std::string> argv = wrapped->argv;
  if (wrapped->mode == childbox::kModeBwrap) {
    // The kernel ties --die-with-parent to the thread that started bwrap, and the child is started
    // from whichever task the first local talk ran on: that task ending would take the child with
    // it. The child ends at the end of its input instead, which the daemon's exit also brings.
    std::erase(argv, std::string("--die-with-parent"));
    // Placed right after the program name, since bwrap's options must come before the command it
    // runs.
    argv.insert(argv.begin() + 1, {"--chdir", "/"});
  }
  int to_child[2], from_child[2];
  // Close-on-exec keeps these ends out of other programs the daemon starts. A stray copy of the
  // write end would hide the end of input from the child.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return base::Fail("sttchild: no pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return base::Fail("sttchild: no pipe");
  }
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::vector<std::string> no_env;
  // The daemon's copies of the child's ends are closed straight after this, on success and failure
  // alike: with from_child[1] still open here, a reader would not see the end when the child
  // exits.
  auto pid = childbox::Spawn(argv, to_child[0], from_child[1], devnull, &no_env);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (devnull >= 0) ::close(devnull);
  if (!pid) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return base::Fail(pid.error());
  }
  // From here the Child owns the pid and both remaining pipe ends, so the failure path below calls
  // Close instead of closing them itself.
  auto child = std::make_shared<Child>(std::move(c), *pid, to_child[1], from_child[0]);
  auto hello = child->ReadFirst(ctx);
  if (!hello || hello->kind != 'H' || hello->payload != kHello) {
    base::Error why =
        hello ? base::Errorf("{}: first frame '{}'", kErrBadFrame.Text(), hello->kind).Mark(kErrBadFrame)
              : hello.error();
    child->Close();
    return base::Fail(why.Wrap("sttchild: the child did not start"));
  }
  return child;
}

}  // namespace quiv::sttchild
