// The server: accept loop, the connection task (peer-user check, handshake, reading) and close.
// Admission rules are admission.cc; one request line is dispatch.cc; events are events.cc; the queue
// and writer of a connection are connection.cc.
#include "internal/rpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/memory.h"
#include "internal/rpc/endpoint.h"
#include "internal/rpc/server_impl.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::rpc {

using nodeapi::Newline;

namespace {

// Connections open at once from which their end counts as a burst's end.
constexpr std::size_t kBurst = 16;
// How long the accept loop is quiet before a burst's memory is given back: by then the last
// connections' tasks have ended and their buffers are freed.
constexpr int kSettleMs = 500;
// Said of a connection closed to keep the handshake budget; a flood closes thousands, so the log
// tells the first and then every thousandth.
constexpr char kPreHelloClosed[] = "connection closed: too many connections without a hello";
constexpr std::uint64_t kPreHelloLogEvery = 1000;

void Wake(int efd) {
  std::uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

// Connections still in the listen queue when the server closes end then too, not only once the
// endpoint closes the listener: at most one queue's worth, as clients may still be dialing.
void DropQueued(int listen_fd) {
  for (int i = 0; i < 4096; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      return;
    }
  }
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A validator's error text with every quoted part (which may hold a caller's value, even a
// secret) replaced by '...'.
std::string ElideQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') {
      out += s[i];
      continue;
    }
    out += "'...'";
    for (++i; i < s.size() && s[i] != '"'; ++i)
      if (s[i] == '\\') ++i;
  }
  return out;
}

}  // namespace

std::string ErrorLine(std::string_view id, const Error& e) {
  std::string data;
  if (e.problem) AppendProblemJson(data, *e.problem);
  std::string out;
  // The message is ours and data is our own encoding: the write cannot fail.
  (void)nodeapi::AppendError(out, id, e.code, e.message, data, Newline::kYes);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Reply and Call.

bool Reply::AppendTo(std::string& out) const {
  if (!is_json_) {
    if (raw_.empty()) {
      out += "{}";
      return true;
    }
    if (checked_) {
      out += raw_;
      return true;
    }
    return static_cast<bool>(nodeapi::AppendCompactJson(out, raw_));
  }
  try {
    out += json_.dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

nlohmann::json Call::ParamsJson() const {
  if (nodeapi::IsJsonBlank(params_)) return nlohmann::json::object();
  return nlohmann::json::parse(params_);
}

// ---------------------------------------------------------------------------------------------------
// The server.

Server::Impl::Impl(Config c) : cfg(std::move(c)) {
  if (!cfg.clock) cfg.clock = clock::Real();
  if (!cfg.peer_uid) cfg.peer_uid = [](int fd) { return PeerUID(fd); };
  if (cfg.uid == 0) cfg.uid = ::getuid();
  if (!cfg.verifier) cfg.verifier = std::make_shared<NoPeerVerified>();
  if (cfg.hello_timeout.count() <= 0) cfg.hello_timeout = std::chrono::seconds(2);
  if (cfg.max_line == 0) cfg.max_line = nodeapi::kMaxLine;
  if (cfg.queue_lines == 0) cfg.queue_lines = 256;
  if (cfg.max_long_calls < 0) cfg.max_long_calls = 0;
  if (cfg.max_connections == 0) cfg.max_connections = 64;
  if (cfg.max_prehello == 0) cfg.max_prehello = 16;
  if (cfg.prehello_grace.count() <= 0) cfg.prehello_grace = std::chrono::seconds(1);
  if (cfg.max_prehello_hard == 0) cfg.max_prehello_hard = 4096;
  cfg.max_prehello_hard = std::max(cfg.max_prehello_hard, cfg.max_prehello);
  if (!cfg.catalogue) cfg.catalogue = std::make_shared<TableCatalogue>();
  for (const auto& m : cfg.catalogue->MethodsWith(kMarkLongRunning)) long_quoted.push_back('"' + m + '"');
  if ((cfg.validate_out || cfg.strict_params) && !cfg.validator) {
    Log("error", "contract checks switched on without a validator; they stay off");
  } else {
    validate_out = cfg.validate_out;
    strict_params = cfg.strict_params;
  }
}

void Server::Impl::Log(std::string_view level, std::string_view msg, const KV& kv) {
  if (!cfg.log || !cfg.log->Enabled(level)) return;
  std::vector<std::string> flat;
  flat.reserve(kv.size() * 2);
  for (auto& [k, v] : kv) {
    flat.push_back(k);
    flat.push_back(v);
  }
  cfg.log->LogKV(level, "rpc", msg, flat);
}

// A line that failed the outgoing check: logged without the values the error quotes, and reported.
void Server::Impl::Violated(std::string_view what, std::string_view method, const base::Error& err) {
  Log("error", "contract violation, line dropped",
      {{"what", std::string(what)}, {"method", std::string(method)}, {"err", ElideQuoted(err.Text())}});
  if (cfg.on_violation) {
    try {
      cfg.on_violation(Violation{std::string(what), std::string(method), err});
    } catch (...) {
    }
  }
}

void Server::Impl::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(tmu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

// Ends the calling task's registration: its thread object moves to `finished`, to be joined later.
void Server::Impl::TaskEnded(std::map<std::uint64_t, std::thread>& set, std::uint64_t key) {
  std::lock_guard<std::mutex> l(tmu);
  auto it = set.find(key);
  if (it != set.end()) {
    finished.push_back(std::move(it->second));
    set.erase(it);
  }
  live.erase(key);
  tcv.notify_all();
}

void Server::Impl::ReleaseSlot(Slot& slot) {
  if (!slot.held) return;
  slot.held = false;
  bool due = false;
  {
    std::lock_guard<std::mutex> l(amu);
    --open;
    prehello.erase(slot.key);
    if (slot.admitted) {
      // The place goes to the first hello in line, if any.
      if (!waiting.empty()) {
        waiting.front()->GrantPlace();
        waiting.pop_front();
      } else {
        --admitted;
      }
    }
    slot.admitted = false;
    // A burst is over when most of its connections are gone (a menu-bar app may stay attached); the
    // ones still open then are given back once they are gone too.
    bool burst_over = peak >= kBurst && open * 4 <= peak;
    bool tail_over = tail > 0 && open == 0;
    if ((burst_over || tail_over) && !give_back_due) due = give_back_due = true;
  }
  if (!due) return;
  // The memory is still in use here (this task, its writer, its buffers): the accept loop gives it
  // back once it has been quiet a while.
  std::lock_guard<std::mutex> l(mu);
  for (const Listening& x : lns) Wake(x.wake);
}

std::optional<std::string> Server::Impl::TakeAdmittedSlot(Slot& slot, Conn& c) {
  std::unique_lock<std::mutex> l(amu);
  if (slot.admitted) return std::nullopt;
  // Not there: it was picked to make room just as its hello came, and is being closed.
  if (prehello.erase(slot.key) == 0) return kPreHelloClosed;
  auto full = CheckConnectionCap(admitted, cfg.max_connections);
  if (!full && waiting.empty()) {
    ++admitted;
    slot.admitted = true;
    return std::nullopt;
  }
  if (!full) full = CheckConnectionCap(cfg.max_connections, cfg.max_connections);
  if (waiting.size() >= cfg.max_prehello_hard) return full;
  // In line for a place: clients of a burst that each leave once answered pass through the places
  // one after another instead of being turned away.
  auto me = c.shared_from_this();
  waiting.push_back(me);
  l.unlock();
  Log("debug", "hello waits for a place", {{"client", std::to_string(c.info.id)}});
  c.WaitForPlace();
  l.lock();
  if (c.PlaceGranted()) {
    slot.admitted = true;
    return std::nullopt;
  }
  std::erase(waiting, me);
  return full;
}

std::vector<std::shared_ptr<Conn>> Server::Impl::PreHelloToClose(std::uint64_t newest, clock::Time now) {
  std::vector<std::shared_ptr<Conn>> out;
  // Over the budget: those that have sent nothing since their grace began, the oldest first. The
  // first one still inside its grace ends the search: every one after it came later. A client whose
  // hello is on its way, read or not, is never taken here.
  for (auto it = prehello.begin(); it != prehello.end() && prehello.size() > cfg.max_prehello;) {
    if (it->first == newest) break;
    auto c = it->second.lock();
    if (!c) {
      ++it;
      continue;
    }
    if (now - c->accepted_at < cfg.prehello_grace) break;
    if (c->HasInput()) {
      ++it;
      continue;
    }
    out.push_back(std::move(c));
    it = prehello.erase(it);
  }
  // Over the hard bound (a flood, or many that send a byte at a time): the silent ones first, then
  // the oldest, whatever their age.
  for (int pass = 0; pass < 2 && prehello.size() > cfg.max_prehello_hard; ++pass) {
    for (auto it = prehello.begin(); it != prehello.end() && prehello.size() > cfg.max_prehello_hard;) {
      auto c = it->second.lock();
      if (it->first == newest || !c || (pass == 0 && c->HasInput())) {
        ++it;
        continue;
      }
      out.push_back(std::move(c));
      it = prehello.erase(it);
    }
  }
  return out;
}

bool Server::Impl::GiveBackDue() {
  std::lock_guard<std::mutex> l(amu);
  return give_back_due;
}

void Server::Impl::GiveBackIfDue() {
  {
    std::lock_guard<std::mutex> l(amu);
    if (!give_back_due) return;
    give_back_due = false;
    peak = open;
    tail = open;
  }
  // The ended tasks' threads are joined first: a thread's stack and its allocator cache go only then.
  ReapFinished();
  // The memory the burst took (its buffers, the allocator's per-thread arenas) goes back to the
  // system, so that a quiet daemon's resident set returns near its start.
  base::GiveBackMemory();
}

// ---------------------------------------------------------------------------------------------------
// The connection task.

HelloVerdict Server::Impl::CheckHello(std::string_view line) {
  HelloVerdict v = rpc::CheckHello(line, cfg.token, cfg.contract_version, *cfg.catalogue);
  if (v.wrong_token) Log("warn", "hello refused: wrong token");
  return v;
}

// The handshake; true when the connection is admitted. On false the connection is already shutting
// down (gracefully when a refusal was queued).
bool Server::Impl::Handshake(Conn& c, LineReader& rd, Slot& slot) {
  std::weak_ptr<Conn> weak = c.shared_from_this();
  auto timer = cfg.clock->AfterFunc(cfg.hello_timeout, [weak] {
    if (auto cp = weak.lock()) cp->HelloDeadline();
  });
  std::string line;
  LineReader::Got got = rd.Next(line);

  auto refuse = [&](std::string_view id, const Error& e) {
    c.TryPut(MakeLine(ErrorLine(id, e)));
    c.Shutdown(false);
    return false;
  };
  auto no_place = [&](const std::string& why) {
    if (!c.Closing()) Log("warn", why);  // not when the server is closing or it was picked to go
    c.Shutdown(true);
    return false;
  };
  if (got != LineReader::Got::kLine || c.HelloDeadlinePassed()) {
    if (!timer->Stop()) {
      // One that came while the cap was reached and never said hello hears nothing: there was no
      // place for it.
      if (c.over_cap && got != LineReader::Got::kLine)
        return no_place(*CheckConnectionCap(cfg.max_connections, cfg.max_connections));
      return refuse({}, MakeFail("unauthorized", "no hello within the time allowed"));
    }
    if (got == LineReader::Got::kTooLong) return refuse({}, Error{kInvalidRequest, "line too long", {}});
    c.Shutdown(true);
    return false;
  }
  // A place under the cap, waited for (the hello deadline still runs) while the cap is reached.
  if (auto refused = TakeAdmittedSlot(slot, c)) {
    timer->Stop();
    return no_place(*refused);
  }
  // The deadline passed just as the place came: the reading side is already shut.
  if (!timer->Stop()) {
    c.Shutdown(true);
    return false;
  }
  HelloVerdict v = CheckHello(line);
  if (v.refusal) return refuse(v.id, *v.refusal);
  std::string id = std::move(v.id);
  auto hello = std::move(v.fields);

  c.info.kind = std::move(hello.kind);
  c.info.name = std::move(hello.name);
  c.info.version = std::move(hello.version);
  c.info.platform = std::move(hello.platform);

  // Built before the server lock is taken: the hook reads engines' state under their own locks, and
  // those engines emit while holding them.
  std::int64_t seen;
  {
    std::lock_guard<std::mutex> l(mu);
    seen = seq;
    ++building;
  }
  // Events are kept for replay only while some handshake needs them, so large events are not
  // held on to between handshakes. Declared before the lock below, so it runs after its release.
  struct Built {
    Server::Impl* s;
    ~Built() {
      std::lock_guard<std::mutex> l(s->mu);
      if (--s->building == 0) s->recent.clear();
    }
  } built{this};
  std::string result = "{}";
  try {
    if (cfg.hello) result = cfg.hello(c.info);
    if (result.empty()) result = "{}";
  } catch (const std::exception& e) {
    Log("error", "handler panicked", {{"method", "hello"}, {"panic", e.what()}});
    return refuse(id, Internal());
  }
  std::string reply, compact;
  if (!nodeapi::AppendCompactJson(compact, result) ||
      !nodeapi::AppendResult(reply, id, compact, Newline::kYes)) {
    Log("error", "result not encodable", {{"method", "hello"}});
    return refuse(id, MakeFail("internal", "daemon produced an invalid reply"));
  }
  if (reply.size() - 1 > cfg.max_line) {
    Log("error", "reply over the line limit, refused",
        {{"method", "hello"}, {"bytes", std::to_string(reply.size())}});
    return refuse(id, MakeFail("too_large", "the reply is larger than the line limit"));
  }
  if (validate_out) {
    std::string_view text(reply);
    text.remove_suffix(1);
    base::Status st = cfg.validator->Line(text);
    if (st)
      st = cfg.validator->Result("hello", text.substr(text.size() - 1 - compact.size(), compact.size()));
    if (!st) {
      Violated("hello", "hello", st.error());
      return refuse(id, MakeFail("internal", "daemon produced an invalid reply"));
    }
  }
  std::lock_guard<std::mutex> l(mu);
  if (closed) {
    c.Shutdown(true);
    return false;
  }
  // Queued before the connection joins the set: the hello reply is the first line it receives.
  if (c.TryPut(MakeLine(std::move(reply))) != Conn::Put::kQueued) {
    c.Shutdown(true);
    return false;
  }
  // Events sent to everyone while the result was being built follow the reply, so a client misses
  // nothing between its snapshot and its first event.
  for (auto& [n, ev] : recent)
    if (n > seen) c.TryPut(ev);
  conns.emplace(c.info.id, c.shared_from_this());
  return true;
}

void Server::Impl::ServeConn(std::shared_ptr<Conn> cp, std::uint64_t key) {
  Conn& c = *cp;
  Slot slot{key};
  auto uid = cfg.peer_uid(c.fd);
  if (PeerUserVerdict peer = CheckPeerUser(uid, cfg.uid); !peer.admitted) {
    Log("warn", "connection refused: peer is not this user",
        {{"peer_uid", peer.peer_uid}, {"err", peer.err}});
    ReleaseSlot(slot);
    c.CloseFd();
    return;
  }
  c.info.id = ++next_id;
  c.info.peer_verified = cfg.verifier->Verify(c.fd, *uid);
  try {
    c.writer = std::thread([cp] { cp->WriterLoop(); });
  } catch (const std::system_error& e) {
    // Out of threads (a process limit): this connection is refused, the others are served on.
    Log("warn", "connection closed: no thread for its writer",
        {{"client", std::to_string(c.info.id)}, {"err", e.what()}});
    ReleaseSlot(slot);
    c.CloseFd();
    return;
  }
  LineReader rd(c.fd, cfg.max_line, &c.heard);

  if (Handshake(c, rd, slot)) {
    ClientInfo info = c.info;
    if (cfg.on_attach) cfg.on_attach(info);
    Log("info", "client attached",
        {{"client", std::to_string(info.id)}, {"kind", info.kind}, {"name", info.name}});
    ReadEnd end = ReadLoop(cp, rd);
    c.life.Cancel();
    {
      std::lock_guard<std::mutex> l(mu);
      conns.erase(info.id);
    }
    if (c.Closing()) {
      c.Discard();
    } else if (end == ReadEnd::kPeerEnded) {
      // The peer only ended its side and may still read: every request it sent is answered (the
      // long calls too), what is queued is written, and only then does the writer half-close.
      c.WaitLongCalls();
      c.Shutdown(false);
    } else {
      c.Shutdown(true);
    }
    c.MarkReadDone();
    ReleaseSlot(slot);
    if (cfg.on_detach) cfg.on_detach(info);
    Log("info", "client detached", {{"client", std::to_string(info.id)}});
  } else {
    c.Discard();
    c.MarkReadDone();
    ReleaseSlot(slot);
  }
  c.writer.join();
  c.CloseFd();
}

// ---------------------------------------------------------------------------------------------------
// Accept and close.

base::Status Server::Impl::Serve(int listen_fd) {
  // Wakes this loop when the server closes or the listener's descriptor was given another socket.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Failf("rpc: eventfd: {}", base::ErrnoText(errno));
  {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return {};
    lns.push_back(Listening{listen_fd, wake.get()});
  }
  struct Unlist {
    Server::Impl* s;
    int wake;
    ~Unlist() {
      std::lock_guard<std::mutex> l(s->mu);
      std::erase_if(s->lns, [&](const Listening& x) { return x.wake == wake; });
    }
  } unlist{this, wake.get()};
  SetNonBlocking(listen_fd);
  int backoff_ms = 5;
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int ready = ::poll(p, 2, GiveBackDue() ? kSettleMs : -1);
    if (ready < 0 && errno != EINTR) return base::Failf("rpc: poll: {}", base::ErrnoText(errno));
    if (ready == 0) {
      GiveBackIfDue();
      continue;
    }
    if (p[1].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake.get(), &n, sizeof n);
      {
        std::lock_guard<std::mutex> l(mu);
        if (closed) {
          DropQueued(listen_fd);
          return {};
        }
      }
      SetNonBlocking(listen_fd);  // a new socket under the same descriptor
      continue;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard<std::mutex> l(mu);
        if (closed) {
          DropQueued(listen_fd);
          return {};
        }
      }
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK || err == EPROTO)
        continue;
      if (err == EINVAL || err == EBADF) return {};  // the listener was shut down or closed
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      return base::Failf("rpc: accept: {}", base::ErrnoText(err));
    }
    backoff_ms = 5;
    ReapFinished();
    auto cp =
        std::make_shared<Conn>(fd, ConnLimits{cfg.clock, cfg.queue_lines, cfg.reply_wait, cfg.write_timeout});
    cp->accepted_at = cfg.clock->Now();
    Slot slot{++next_task};
    std::optional<std::string> refused;
    std::string err;
    std::vector<std::shared_ptr<Conn>> crowded_out;
    std::uint64_t crowded_count = 0;
    {
      // Counted in before its task starts, so that its hello always finds it here.
      std::lock_guard<std::mutex> l(amu);
      // Over the cap it is not turned away at once: a place may come free before its hello deadline.
      cp->over_cap = CheckConnectionCap(admitted, cfg.max_connections).has_value() || !waiting.empty();
      ++open;
      peak = std::max(peak, open);
      prehello.emplace(slot.key, cp);
      // Taken out of the budget under its lock, so that a hello that comes now finds them gone
      // (never admitted and then closed).
      crowded_out = PreHelloToClose(slot.key, cp->accepted_at);
      prehello_closed += crowded_out.size();
      crowded_count = prehello_closed;
    }
    // Said before they see their end.
    for (std::uint64_t n = crowded_count - crowded_out.size() + 1; n <= crowded_count; ++n)
      if (n % kPreHelloLogEvery == 1) Log("warn", kPreHelloClosed, {{"closed", std::to_string(n)}});
    for (auto& c : crowded_out) c->Shutdown(true);
    crowded_out.clear();
    bool stopped = false;
    {
      // Only the task registry is held while the thread starts; handshakes count themselves under
      // amu and events fan out under mu, so neither waits behind an accept.
      std::lock_guard<std::mutex> l(tmu);
      if (stopping) {
        stopped = true;
      } else {
        try {
          std::uint64_t key = slot.key;
          conn_tasks.emplace(key, std::thread([this, cp, key] {
                               ServeConn(cp, key);
                               TaskEnded(conn_tasks, key);
                             }));
          live.emplace(key, cp);
        } catch (const std::system_error& e) {
          // Out of threads (a process limit): refused like a connection over the cap.
          refused = "connection refused: no thread to serve it";
          err = e.what();
        }
      }
    }
    if (stopped || refused) {
      ReleaseSlot(slot);
      cp->CloseFd();
      if (stopped) {
        DropQueued(listen_fd);
        return {};
      }
      Log("warn", *refused, {{"err", err}});
    }
  }
}

void Server::Impl::Close() {
  std::vector<Listening> ls;
  {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return;
    closed = true;
    ls = lns;
  }
  for (const Listening& x : ls) {
    ::shutdown(x.fd, SHUT_RDWR);
    Wake(x.wake);
  }
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> l(tmu);
    stopping = true;
    for (auto& [k, w] : live)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->Shutdown(true);
  all.clear();
  {
    std::unique_lock<std::mutex> l(tmu);
    tcv.wait(l, [&] { return conn_tasks.empty(); });
  }
  ReapFinished();
}

void Server::Impl::ListenerReplaced() {
  std::lock_guard<std::mutex> l(mu);
  for (const Listening& x : lns) Wake(x.wake);
}

void Server::Impl::WaitAll() {
  {
    std::unique_lock<std::mutex> l(tmu);
    tcv.wait(l, [&] { return conn_tasks.empty() && long_tasks.empty(); });
  }
  ReapFinished();
}

// ---------------------------------------------------------------------------------------------------

Server::Server(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Server::~Server() {
  impl_->Close();
  impl_->WaitAll();
}

void Server::Register(std::string method, Handler h) {
  auto p = std::make_shared<const Handler>(std::move(h));
  std::unique_lock<std::shared_mutex> l(impl_->hmu);
  impl_->handlers[std::move(method)] = std::move(p);
}

void Server::DropHandlers() {
  decltype(impl_->handlers) dropped;  // destroyed after the lock: a handler's captures may lock anything
  {
    std::unique_lock<std::shared_mutex> l(impl_->hmu);
    dropped.swap(impl_->handlers);
  }
}

bool Server::Registered(std::string_view method) const { return impl_->Lookup(method) != nullptr; }

base::Status Server::Serve(int listen_fd) { return impl_->Serve(listen_fd); }

bool Server::Emit(std::string_view event, const Reply& payload) {
  return impl_->EmitLine(std::nullopt, event, payload);
}

bool Server::EmitTo(std::uint64_t client, std::string_view event, const Reply& payload) {
  return impl_->EmitLine(client, event, payload);
}

void Server::Close() { impl_->Close(); }

void Server::ListenerReplaced() { impl_->ListenerReplaced(); }

std::size_t Server::Attached() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->conns.size();
}

std::optional<std::string> Server::CheckHelloForTesting(std::string_view line) {
  auto v = impl_->CheckHello(line);
  if (!v.refusal) return std::nullopt;
  return ErrorLine(v.id, *v.refusal);
}

Server::LineResult Server::HandleLineForTesting(const ClientInfo& client, std::string_view line) {
  LineOutcome o = impl_->HandleLine(client, line);
  LineResult r;
  r.reply = o.reply;
  r.line = std::move(o.line);
  r.after = o.after.size();
  return r;
}

}  // namespace quiv::rpc
