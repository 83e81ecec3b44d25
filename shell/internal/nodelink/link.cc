#include "internal/nodelink/link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"
#include "pkg/nodeapi/frame.h"
#include "pkg/nodeapi/json_text.h"
#include "pkg/nodeclient/client.h"

namespace quiv::nodelink {

namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptLimit = 3s;
constexpr auto kCloseWait = 3s;
// After the socket appeared, a daemon may still be between bind and listen: this many failed tries
// wait at most kQuickWait before the back-off takes over again.
constexpr int kQuickTries = 4;
constexpr auto kQuickWait = 250ms;
// A socket folder that does not exist yet is looked for again this often.
constexpr int kFolderLookMs = 1000;

std::string FolderOf(const std::string& path) {
  std::string f = std::filesystem::path(path).parent_path().string();
  return f.empty() ? "." : f;
}

std::string NameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The hello's reason of an attempt that failed because the daemon answered with an error.
std::string HelloReason(const base::Error& e) {
  if (e.As<nodeclient::CallError>() == nullptr) return "";
  std::string r = nodeclient::ReasonOf(e);
  return r.empty() ? "internal" : r;
}

std::string_view StripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Link::Session {
  base::UniqueFd fd;
  std::unique_ptr<nodeclient::LineReader> reader;
  std::mutex wmu;  // every write holds it, so a line is one uninterrupted write

  void Shutdown() { ::shutdown(fd.get(), SHUT_RDWR); }
};

struct Link::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<nodeapi::Response> answer;
  bool closed = false;

  void Deliver(nodeapi::Response frame) {
    {
      std::lock_guard lk(mu);
      answer = std::move(frame);
    }
    cv.notify_all();
  }
  void CloseWaiter() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

std::unique_ptr<Link> Link::New(Options o) { return std::unique_ptr<Link>(new Link(std::move(o))); }

Link::Link(Options o) : o_(std::move(o)), ctx_(base::Context::WithCancel(base::Context::Background())) {
  if (o_.contract.empty()) o_.contract = "0.1.0";
  if (o_.client_name.empty()) o_.client_name = "quivlets-node-shell";
  if (o_.version.empty()) o_.version = "0.1.0";
  if (o_.platform.empty()) o_.platform = std::string(nodeclient::kPlatform);
  if (o_.kind.empty()) o_.kind = "face";
  if (o_.backoff.empty()) o_.backoff = {1s, 2s, 4s, 8s, 16s, 30s};
  if (o_.hello_timeout <= Duration::zero()) o_.hello_timeout = 2s;
  if (!o_.clock) o_.clock = clock::Real();
  // RandomHex aborts the program itself when the system's generator fails.
  prefix_ = "sh-" + base::RandomHex(8) + "-";
}

Link::~Link() {
  Close();
  if (loop_.joinable()) loop_.join();
  if (watch_.joinable()) watch_.join();
  if (ino_ >= 0) ::close(ino_);
  if (wake_ >= 0) ::close(wake_);
}

void Link::Start() {
  if (closed_.load() || started_.exchange(true)) return;
  ino_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ino_ >= 0 && wake_ >= 0) {
    watch_ = std::thread([this] { Watch(); });
  } else {
    // Without the watch the back-off alone brings the link back.
    Log(fmt::format("link: no watch on {}: {}", FolderOf(o_.socket), base::ErrnoText(errno)));
  }
  loop_ = std::thread([this] { Run(); });
}

void Link::Watch() {
  const std::string folder = FolderOf(o_.socket);
  const std::string socket = NameOf(o_.socket);
  const std::string token = FolderOf(o_.token_file) == folder ? NameOf(o_.token_file) : "";
  int wd = -1;
  alignas(inotify_event) char buf[4096];
  while (!closed_.load()) {
    if (wd < 0)
      wd = ::inotify_add_watch(ino_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    pollfd p[2] = {{ino_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, 2, wd < 0 ? kFolderLookMs : -1);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    bool appeared = false;
    for (;;) {
      ssize_t got = ::read(ino_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // The folder itself went away: it is looked for again.
        if (ev->mask & IN_IGNORED) wd = -1;
        if (ev->len == 0) continue;
        const std::string name(ev->name);
        if (name == socket || (!token.empty() && name == token)) appeared = true;
      }
    }
    if (appeared) Poke();
  }
}

void Link::Poke() {
  if (up_.load()) return;
  std::shared_ptr<clock::Alarm> alarm;
  {
    std::lock_guard lk(wait_mu_);
    alarm = waiting_;
    if (!alarm) poked_ = true;
    quick_ = kQuickTries;
  }
  if (alarm) alarm->Stop();
}

void Link::Close() {
  if (closed_.exchange(true)) return;
  ctx_.Cancel();
  {
    std::lock_guard lk(mu_);
    if (conn_) conn_->Shutdown();
  }
  if (!started_.load()) return;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  std::unique_lock lk(done_mu_);
  done_cv_.wait_for(lk, kCloseWait, [&] { return done_; });
}

std::string Link::Fatal() const {
  std::lock_guard lk(mu_);
  return fatal_;
}

void Link::SetFatal(const std::string& reason) {
  std::lock_guard lk(mu_);
  fatal_ = reason;
}

void Link::Log(const std::string& text) const {
  if (o_.logf) o_.logf(text);
}

bool Link::Wait(Duration d) {
  std::shared_ptr<clock::Alarm> alarm;
  {
    std::lock_guard lk(wait_mu_);
    // The socket appeared during the try that just failed: try again at once.
    if (poked_) {
      poked_ = false;
      return !ctx_.Done();
    }
    if (quick_ > 0) {
      --quick_;
      d = std::min<Duration>(d, kQuickWait);
    }
    alarm = o_.clock->After(d);
    waiting_ = alarm;
  }
  auto reg = ctx_.OnCancel([alarm] { alarm->Stop(); });
  alarm->Wait();
  {
    std::lock_guard lk(wait_mu_);
    waiting_.reset();
  }
  return !ctx_.Done();
}

void Link::Run() {
  int unauthorized = 0;
  size_t j = 0;
  while (!ctx_.Done()) {
    Outcome out = RunSession();
    if (ctx_.Done()) break;
    if (out.reason == "version_mismatch") {
      SetFatal(out.reason);
      if (o_.on_link) o_.on_link("fatal:" + out.reason);
      Log(fmt::format("link: daemon refused the handshake: {} (not retrying)", out.reason));
      break;
    }
    if (out.reason == "unauthorized") {
      if (unauthorized == 2) {
        SetFatal(out.reason);
        if (o_.on_link) o_.on_link("fatal:" + out.reason);
      }
      ++unauthorized;
      Log(fmt::format("link: unauthorized ({})", unauthorized));
    } else {
      if (out.err) Log(fmt::format("link: {}", out.err->Text()));
      unauthorized = 0;
    }
    Duration wait;
    if (out.came_up) {
      wait = o_.backoff.front();
      j = 0;
      // What the watch saw before this session says nothing of the next fall.
      std::lock_guard lk(wait_mu_);
      quick_ = 0;
      poked_ = false;
    } else {
      wait = o_.backoff[std::min(j, o_.backoff.size() - 1)];
      ++j;
    }
    if (!Wait(wait)) break;
  }
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

Link::Outcome Link::RunSession() {
  Outcome out;
  nodeclient::Options co;
  co.socket_path = o_.socket;
  co.token_path = o_.token_file;
  co.kind = o_.kind;
  co.name = o_.client_name;
  co.version = o_.version;
  co.contract = o_.contract;
  co.dial_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o_.hello_timeout + 1s);
  base::Result<nodeclient::Raw> raw = [&] {
    auto attempt = base::Context::WithTimeout(ctx_, kAttemptLimit);
    auto r = nodeclient::Connect(attempt, co);
    attempt.Cancel();
    return r;
  }();
  if (!raw) {
    out.reason = HelloReason(raw.error());
    out.err = out.reason.empty() ? raw.error() : base::Error("hello refused: " + out.reason);
    return out;
  }
  auto s = std::make_shared<Session>();
  s->fd = std::move(raw->conn);
  s->reader = std::move(raw->reader);
  // The write deadline: a stalled daemon fails a write after 5 s instead of holding the caller.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kWriteDeadline).count(), 0};
  ::setsockopt(s->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  {
    std::lock_guard lk(mu_);
    conn_ = s;
    fatal_.clear();
  }
  // Close shuts the socket down so that the blocked read below returns at once.
  auto reg = ctx_.OnCancel([s] { s->Shutdown(); });
  up_.store(true);
  out.came_up = true;
  Log(fmt::format("link: up ({})", o_.socket));
  if (o_.on_link) o_.on_link("up");

  base::Error why("EOF");
  for (;;) {
    auto line = s->reader->ReadLine();
    if (!line) {
      why = line.error();
      break;
    }
    if (!line->empty()) Dispatch(*line);
  }
  up_.store(false);
  if (!ctx_.Done()) {
    if (o_.on_link) o_.on_link("down");
    Log(fmt::format("link: down ({})", why.Text()));
  }
  std::map<std::string, std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(mu_);
    if (conn_ == s) conn_.reset();
    waiters.swap(pending_);
  }
  for (auto& [id, w] : waiters) w->CloseWaiter();
  reg.Reset();
  return out;
}

void Link::Dispatch(const std::string& line) {
  // The contract's own reading, in one pass and without a document: a line the daemon's clients
  // would skip goes to the front end as it came; only the app's own answers stop here, and only they
  // are read whole.
  auto in = nodeapi::ReadInboundHead(line);
  if (!in) {
    if (o_.on_line) o_.on_line(line);
    return;
  }
  if (in->kind == nodeapi::Inbound::Kind::kResponse) {
    const std::string_view raw_id = in->id;
    // Our ids are plain strings, echoed byte for byte; one written with escapes is still read as text.
    std::string id;
    if (raw_id.size() >= 2 && raw_id.front() == '"') {
      if (raw_id.find('\\') == std::string_view::npos) {
        id.assign(raw_id, 1, raw_id.size() - 2);
      } else if (auto d = nodeapi::DecodeJsonString(raw_id)) {
        id = std::move(*d);
      }
    }
    if (!id.empty() && id.starts_with(prefix_)) {
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lk(mu_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
          w = it->second;
          pending_.erase(it);
        }
      }
      // The same line read whole (it reads as its head did).
      if (w) {
        if (auto r = nodeapi::ParseResponse(line))
          w->Deliver(std::move(*r));
        else
          w->CloseWaiter();
      }
      return;
    }
    PassOn(line, *in);
    return;
  }
  if (o_.on_event) o_.on_event(in->method, std::string(in->data));
  PassOn(line, *in);
}

void Link::PassOn(const std::string& line, const nodeapi::InboundHead& head) {
  if (o_.on_read_line) {
    o_.on_read_line(line, head);
  } else if (o_.on_line) {
    o_.on_line(line);
  }
}

base::Status Link::Write(const std::shared_ptr<Session>& s, std::string_view text) {
  if (text.size() >= kMaxFrame) return base::Fail(kErrFrameTooLarge);
  // The line and its end in one send, from where they lie: no copy of the line per write.
  static constexpr char kEnd = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&kEnd), 1}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  std::lock_guard lk(s->wmu);
  size_t left = text.size() + 1;
  while (left > 0) {
    ssize_t n = ::sendmsg(s->fd.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return base::Failf("nodelink: write: {}", err == EAGAIN || err == EWOULDBLOCK
                                                    ? std::string("i/o timeout")
                                                    : base::ErrnoText(err));
    }
    left -= static_cast<size_t>(n);
    // A short send: what went leaves the parts, from the first on.
    for (auto k = static_cast<size_t>(n); k > 0;) {
      iovec& v = msg.msg_iov[0];
      const size_t took = std::min(k, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + took;
      v.iov_len -= took;
      k -= took;
      if (v.iov_len == 0 && msg.msg_iovlen > 1) {
        msg.msg_iov++;
        msg.msg_iovlen--;
      }
    }
  }
  return {};
}

base::Status Link::Send(std::string_view line) {
  std::string_view text = StripLineEnd(line);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = conn_;
  }
  if (!s || !up_.load()) return base::Fail(kErrNotReachable);
  return Write(s, text);
}

base::Result<std::string> Link::Call(const base::Context& ctx, std::string_view method,
                                     std::string_view params) {
  // What goes out is written as before, its members sorted.
  using out_json = nlohmann::json;
  out_json p = out_json::object();
  if (!params.empty()) {
    p = out_json::parse(params, nullptr, false);
    if (p.is_discarded()) return base::Fail("nodelink: params of " + std::string(method) + " are not JSON");
  }
  const std::string id = prefix_ + std::to_string(next_id_.fetch_add(1) + 1);
  std::string text;
  try {
    text = out_json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(p)}}
               .dump();
  } catch (const out_json::exception& e) {
    return base::Fail(std::string("nodelink: encode: ") + e.what());
  }
  auto w = std::make_shared<Waiter>();
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (!conn_ || !up_.load()) return base::Fail(kErrNotReachable);
    s = conn_;
    pending_[id] = w;
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  };
  if (auto st = Write(s, text); !st) {
    forget();
    return base::Fail(st.error());
  }
  auto reg = ctx.OnCancel([w] {
    std::lock_guard g(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  auto ready = [&] { return w->answer.has_value() || w->closed || ctx.Done(); };
  if (auto dl = ctx.Deadline()) {
    w->cv.wait_until(lk, *dl, ready);
  } else {
    w->cv.wait(lk, ready);
  }
  if (!w->answer && !w->closed) {
    lk.unlock();
    forget();
    return base::Fail(ctx.Err().value_or(base::kErrDeadlineExceeded));
  }
  if (!w->answer) return base::Fail(kErrNotReachable);
  const nodeapi::Response& a = *w->answer;
  if (a.error) {
    CallError ce;
    ce.code = a.error->code;
    if (!a.error->data.empty()) {
      auto d = nlohmann::json::parse(a.error->data, nullptr, false);
      if (d.is_object()) {
        if (auto r = d.find("reason"); r != d.end() && r->is_string()) ce.reason = r->get<std::string>();
      }
    }
    return base::Fail(ce.ToError());
  }
  return a.result;
}

Paths Resolve(std::string_view os, bool test, std::string_view home, std::string_view tmp,
              std::string_view runtime) {
  const std::string name = test ? "quivlets-node-test" : "quivlets-node";
  if (os == "darwin") {
    std::string run = paths::Join(
        {home, "Library", "Application Support", test ? "Quivlets Node (test)" : "Quivlets Node", "run"});
    std::string sock = paths::Join({run, "node.sock"});
    if (sock.size() <= paths::kMaxSocketPath) return {sock, paths::Join({run, "node.token"})};
    std::string dir = paths::Join({tmp, name});
    return {paths::Join({dir, "node.sock"}), paths::Join({dir, "node.token"})};
  }
  std::string dir =
      !runtime.empty() ? paths::Join({runtime, name}) : paths::Join({home, ".local", "state", name, "run"});
  return {paths::Join({dir, "node.sock"}), paths::Join({dir, "node.token"})};
}

base::Result<Paths> FromEnv(bool /*test*/) {
  // The daemon's own rules, so the two can never disagree about where the socket lies; the daemon
  // keeps one folder for every build flavour on this system, so the test flag changes nothing here.
  auto p = paths::Resolve(paths::FromEnv());
  if (!p) return base::Fail(p.error().Wrap("nodelink"));
  Paths out{p->socket, p->token};
  if (const char* s = std::getenv("QUIVLETS_NODE_SOCKET"); s && *s) {
    out.socket = s;
    auto slash = out.socket.rfind('/');
    out.token = paths::Join(
        {slash == std::string::npos ? std::string_view(".") : std::string_view(out.socket).substr(0, slash),
         "node.token"});
  }
  if (const char* t = std::getenv("QUIVLETS_NODE_TOKEN_FILE"); t && *t) out.token = t;
  return out;
}

}  // namespace quiv::nodelink
