/*
 * Starts a browser with a pair of pipes on its descriptors 3 and 4 and speaks the DevTools
 * protocol over them, as JSON messages that each end in a NUL byte. Callers write commands from
 * their own threads, while a single reader matches replies to waiting calls by id and hands events
 * to subscribers. mu_ guards the pending calls, the subscriptions and the end state; write_mu_
 * keeps messages from mixing in the pipe. Event handlers run on the reader, so one that waits in
 * Call blocks the very reply it waits for. When the browser goes, the reader reaps it, wakes all
 * waiters and then runs the end callbacks.
 */
#include "internal/hands/browserhand/cdp/cdp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/files.h"

namespace quiv::cdp {

namespace {

// The longest a Call waits; a context's deadline can shorten this but not extend it.
constexpr auto kDefaultWait = std::chrono::seconds(30);

// A descriptor above the ones the child gets, so that dup2 onto 3 and 4 never meets itself.
int High(int fd) {
  if (fd < 0) return fd;
  // Takes the lowest free number from 10 up and keeps close-on-exec. The old descriptor is closed
  // even if this fails, so the caller has only the result to look after.
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

bool Pipe(int fds[2]) {
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would stop
  // the reader from seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = High(fds[0]);
  fds[1] = High(fds[1]);
  return fds[0] >= 0 && fds[1] >= 0;
}

// Resetting to -1 makes a second call harmless.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The id of a reply too large to keep, read from its first bytes.
std::optional<int64_t> LeadingID(std::string_view s) {
  // Only the first 64 bytes are searched, so an id deep inside a large payload is not taken for
  // the message's own. For {"id":42,"result":... the key is at 1, the digits start at 6 and the
  // result is 42.
  size_t at = s.substr(0, 64).find("\"id\":");
  if (at == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  size_t i = at + 5;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
    any = true;
  }
  return any ? std::optional<int64_t>(v) : std::nullopt;
}

}  // namespace

// Drops a leading "--" and splits at the first '=', so "--a=1", "b", "--a=2=3" gives a with "2=3"
// and then b. A repeated name keeps its first position but takes the last value, and a bare repeat
// clears the value. A flag without '=' has no value at all, which differs from an empty one.
std::vector<Flag> SplitFlags(const std::vector<std::string>& flags) {
  std::vector<Flag> out;
  for (const auto& f : flags) {
    std::string s = f.rfind("--", 0) == 0 ? f.substr(2) : f;
    Flag fl;
    size_t eq = s.find('=');
    if (eq == std::string::npos) {
      fl.name = s;
    } else {
      fl.name = s.substr(0, eq);
      fl.value = s.substr(eq + 1);
    }
    bool replaced = false;
    for (auto& o : out) {
      if (o.name == fl.name) {
        o.value = fl.value;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(std::move(fl));
  }
  return out;
}

// Returns the pid of a child in its own process group. The child sees only /dev/null on 0 to 2
// and, where given, in_fd as 3 and out_fd as 4.
base::Result<int> Spawn(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The browser's own output carries page addresses.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy, so 3 and 4 survive the exec. It would not do so for a
  // descriptor already at that number, hence the high numbers from Pipe.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 3);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 4);
  // Closes whatever else the child would inherit, starting right after the last descriptor it is
  // meant to have.
  posix_spawn_file_actions_addclosefrom_np(&fa, in_fd >= 0 || out_fd >= 0 ? 5 : 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive an exec, so both are reset for the browser.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group named by the child's own pid, which lets Close signal the browser
  // and its helpers together through -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so the message is built from
  // rc.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Errorf("cdp: start {}: {}", path, base::ErrnoText(rc)));
  return static_cast<int>(pid);
}

// The guard matters because waitpid takes 0 and negative values as a group or any child. An
// interrupted wait is repeated; any other error ends it.
void WaitExit(int pid) {
  if (pid <= 0) return;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

base::Result<std::shared_ptr<Client>> Client::Launch(Options opts) {
  // a carries commands to the browser and b brings its replies back; w wakes the reader from
  // Close.
  int a[2], b[2], w[2];
  if (!Pipe(a)) return base::Fail(base::Errorf("cdp: pipe: {}", base::ErrnoText(errno)));
  if (!Pipe(b)) {
    ::close(a[0]);
    ::close(a[1]);
    return base::Fail(base::Errorf("cdp: pipe: {}", base::ErrnoText(errno)));
  }
  std::vector<std::string> args;
  bool has_pipe = false;
  for (const auto& f : opts.flags) {
    if (f.name == "remote-debugging-pipe") has_pipe = true;
    args.push_back("--" + f.name + (f.value ? "=" + *f.value : ""));
  }
  if (!has_pipe) args.push_back("--remote-debugging-pipe");
  if (!opts.first_page.empty()) args.push_back(opts.first_page);
  // The browser's ends are closed here right after the start, whether or not it worked. While this
  // process held b's write end, the reader would never see the end of the stream.
  auto pid = Spawn(opts.path, args, opts.env, a[0], b[1]);
  ::close(a[0]);
  ::close(b[1]);
  if (!pid) {
    ::close(a[1]);
    ::close(b[0]);
    return base::Fail(pid.error());
  }
  std::shared_ptr<Client> c(new Client());
  c->pid_ = *pid;
  c->to_ = a[1];
  c->from_ = b[0];
  // Without this pipe the reader polls the browser's pipe alone and ends when the killed browser
  // closes it.
  if (Pipe(w)) {
    c->wake_r_ = w[0];
    c->wake_w_ = w[1];
  }
  ::fcntl(c->to_, F_SETFL, ::fcntl(c->to_, F_GETFL) | O_NONBLOCK);
  auto ex = opts.executor ? opts.executor : clock::DefaultExecutor();
  // The reader holds the client alive while it runs; Close or the browser's exit ends it.
  ex->Post([c] { c->Read(); });
  return c;
}

// The reader holds a reference of its own, so the descriptors are not closed under a running Read.
Client::~Client() {
  CloseFd(to_);
  CloseFd(from_);
  CloseFd(wake_r_);
  CloseFd(wake_w_);
}

bool Client::Write(const nlohmann::json& msg) {
  // Invalid UTF-8 is replaced, since dump would otherwise throw on it. Control characters come out
  // escaped, so the NUL added next is the only one in the message.
  std::string data = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  data.push_back('\0');
  // Held for the whole loop: a long message may take several writes, and another caller's bytes
  // must not land between them.
  std::lock_guard<std::mutex> l(write_mu_);
  // A browser that died closes its end: the write must fail, not end the process.
  base::SigpipeGuard no_sigpipe;
  size_t off = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (off < data.size()) {
    ssize_t n = ::write(to_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A browser that stops reading its commands must not hold a caller forever.
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{to_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

base::Result<nlohmann::json> Client::Call(const base::Context& ctx, const std::string& method,
                                          nlohmann::json params, const std::string& session) {
  auto slot = std::make_shared<Slot>();
  int64_t id = ++next_id_;
  {
    // The slot is registered before the write, so even an immediate reply finds it. Checking
    // ended_ under the same lock means no call is added after the reader has woken the waiters for
    // the last time.
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return base::Fail(base::Errorf("cdp: {}: the browser is gone", method));
    pending_[id] = slot;
  }
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  if (!Write(msg)) {
    std::lock_guard<std::mutex> l(mu_);
    pending_.erase(id);
    return base::Fail(base::Errorf("cdp: {}: write failed", method));
  }
  // Taking mu_ before notifying keeps a cancel from slipping in between the waiter's check and its
  // sleep, where the wake-up would be lost.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_until(l, deadline, [&] { return slot->done || ended_ || ctx.Done(); });
  // From here on a late reply finds no slot and Dispatch drops it.
  pending_.erase(id);
  // A reply that has arrived wins over a cancel or the browser's end at the same moment. A reply
  // without a result becomes an empty object.
  if (slot->done && slot->error.empty()) return slot->reply ? *slot->reply : nlohmann::json::object();
  if (slot->done) return base::Fail(base::Errorf("cdp: {}: {}", method, slot->error));
  if (ended_) return base::Fail(base::Errorf("cdp: {}: the browser is gone", method));
  if (auto err = ctx.Err()) return base::Fail(err->Wrap("cdp: " + method));
  return base::Fail(base::kErrDeadlineExceeded.Wrap("cdp: " + method));
}

// Registers no slot, so the reply is dropped, an error included. As it waits for no answer, an
// event handler can use it.
void Client::Send(const std::string& method, nlohmann::json params, const std::string& session) {
  nlohmann::json msg = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  (void)Write(msg);
}

uint64_t Client::On(const std::string& method, const std::string& session, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  // Session "*" matches events of every session, while an empty one matches only those that carry
  // no sessionId.
  subs_.push_back(Sub{++next_sub_, method, session, std::move(h)});
  return next_sub_;
}

void Client::Off(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  // An event already being dispatched works on copied handlers, so the removed one may still run
  // once after this returns.
  std::erase_if(subs_, [&](const Sub& s) { return s.id == id; });
}

// f runs once: on the reader when the browser ends, or right here on the caller's thread if it has
// ended already. Neither holds mu_, so f may call back into the client.
void Client::OnEnd(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!ended_) {
      on_end_.push_back(std::move(f));
      return;
    }
  }
  f();
}

bool Client::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

void Client::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  // The bound keeps out pids whose negative would reach this process's own group or every process.
  if (pid_ > 1) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  if (wake_w_ >= 0) {
    char b = 1;
    (void)!::write(wake_w_, &b, 1);
  }
  std::unique_lock<std::mutex> l(mu_);
  // A handler may call Close on the reader itself, which would then wait for its own end; it
  // returns and Read finishes later.
  if (reader_ == std::this_thread::get_id()) return;
  cv_.wait(l, [&] { return ended_; });
}

// Completes a waiting call with an error; a call that has already given up is passed over.
void Client::FailCall(int64_t id, const std::string& why) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->done = true;
  it->second->error = why;
  cv_.notify_all();
}

void Client::Read() {
  {
    std::lock_guard<std::mutex> l(mu_);
    reader_ = std::this_thread::get_id();
  }
  std::string buf;
  bool skipping = false;
  char chunk[65536];
  for (;;) {
    pollfd p[2] = {{from_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    int n = ::poll(p, wake_r_ >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the browser's, so Close ends the loop even while data keeps
    // coming.
    if (n < 0 || (wake_r_ >= 0 && (p[1].revents & POLLIN))) break;
    ssize_t got = ::read(from_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    std::string_view in(chunk, static_cast<size_t>(got));
    // One chunk can hold several messages or part of one: "{A}", NUL, "{B" dispatches {A} and
    // keeps {B in buf for the next read.
    while (!in.empty()) {
      size_t nul = in.find('\0');
      std::string_view part = in.substr(0, nul);
      if (!skipping) buf.append(part);
      // A message over the limit is dropped, its memory given back and the rest skipped up to the
      // next NUL. Its caller, if the id can be read, fails at once instead of waiting out its
      // time.
      if (!skipping && buf.size() > kMaxMessage) {
        if (auto id = LeadingID(buf)) FailCall(*id, "message over 64 MiB");
        buf.clear();
        buf.shrink_to_fit();
        skipping = true;
      }
      if (nul == std::string_view::npos) break;
      if (!skipping) Dispatch(buf);
      buf.clear();
      skipping = false;
      in.remove_prefix(nul + 1);
    }
  }
  if (pid_ > 1) {
    std::lock_guard<std::mutex> l(mu_);
    // The browser is not reaped yet, so its pid cannot have been reused and still names the right
    // group.
    if (closing_) ::kill(-pid_, SIGKILL);
  }
  // Blocks until the browser has exited, so it is done without mu_; calls still waiting can time
  // out or be cancelled meanwhile.
  WaitExit(pid_);
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    ends.swap(on_end_);
    subs_.clear();
    cv_.notify_all();
  }
  // Run after the lock is released and ended_ is set, so a callback can use the client and sees it
  // as ended.
  for (auto& f : ends) f();
}

void Client::Dispatch(std::string_view msg) {
  auto j = nlohmann::json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // A message with an integer id is a reply; everything else is treated as an event and needs a
  // method.
  if (auto id = j.find("id"); id != j.end() && id->is_number_integer()) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;
    auto& s = *it->second;
    s.done = true;
    if (auto err = j.find("error"); err != j.end()) {
      s.error = err->is_object() ? err->value("message", std::string("error")) : std::string("error");
      // Call reads an empty error as success, so an error without text gets a placeholder.
      if (s.error.empty()) s.error = "error";
    } else if (auto res = j.find("result"); res != j.end()) {
      s.reply = std::move(*res);
    }
    cv_.notify_all();
    return;
  }
  auto m = j.find("method");
  if (m == j.end() || !m->is_string()) return;
  std::string method = m->get<std::string>();
  std::string session = j.value("sessionId", std::string());
  const nlohmann::json& params = j.contains("params") ? j["params"] : nlohmann::json::object();
  // The matching handlers are copied and run without mu_, so that they can call On, Off or Send.
  // They run one after another in the order they subscribed, and a slow one delays all further
  // reading.
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : subs_) {
      if (s.method == method && (s.session == "*" || s.session == session)) hs.push_back(s.h);
    }
  }
  for (auto& h : hs) h(session, params);
}

}  // namespace quiv::cdp
