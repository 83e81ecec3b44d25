#include "internal/rpc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/digest.h"
#include "internal/base/timefmt.h"
#include "internal/rpc/endpoint.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::rpc {

using nodeapi::Newline;
using nodeapi::RequestFault;
using Line = std::shared_ptr<const std::string>;
using KV = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kDiscardFor = std::chrono::seconds(1);
constexpr auto kHalfCloseWait = std::chrono::milliseconds(1500);
constexpr std::size_t kWriteBatch = 64;
// Broadcast events kept for a handshake whose hello result is being built while they are sent.
constexpr std::size_t kRecentEvents = 64;

// Names of the calls that may take long, as they appear quoted inside a line.
constexpr std::string_view kLongQuoted[] = {"\"talk.start\"", "\"wake.detected\"", "\"media.save\""};

bool IsLongMethod(std::string_view m) {
  return m == "talk.start" || m == "wake.detected" || m == "media.save";
}

bool MentionsLongCall(std::string_view line) {
  for (auto q : kLongQuoted)
    if (line.find(q) != std::string_view::npos) return true;
  return false;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The cli rule: the command-line clients see status, talk, diagnostics and a few workbench calls.
bool CliMay(std::string_view m) {
  static constexpr std::string_view kExact[] = {"node.info",        "status.get",     "hands.pause",
                                                "wb.sessions.list", "wb.session.new", "wb.session.terminal"};
  for (auto e : kExact)
    if (m == e) return true;
  if (StartsWith(m, "talk.")) return !StartsWith(m, "talk.capture.");
  return StartsWith(m, "diag.");
}

std::string_view Major(std::string_view v) { return v.substr(0, v.find('.')); }

std::string ErrorLine(std::string_view id, const Error& e) {
  std::string data;
  if (e.problem) AppendProblemJson(data, *e.problem);
  std::string out;
  // The message is ours and data is our own encoding: the write cannot fail.
  (void)nodeapi::AppendError(out, id, e.code, e.message, data, Newline::kYes);
  return out;
}

Error Internal() { return Error{kInternalError, "internal error", std::nullopt}; }

// The hello parameters, as far as the handshake needs them. Members that are absent stay empty;
// members of the wrong type make the hello "bad".
struct HelloFields {
  std::string token, contract, kind, name, version, platform;
};

bool TakeString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<HelloFields> ParseHello(std::string_view params) {
  if (params.empty()) return HelloFields{};
  nlohmann::json j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  HelloFields f;
  if (j.is_null()) return f;
  if (!j.is_object()) return std::nullopt;
  if (!TakeString(j, "token", f.token) || !TakeString(j, "contract", f.contract)) return std::nullopt;
  auto c = j.find("client");
  if (c != j.end() && !c->is_null()) {
    if (!c->is_object()) return std::nullopt;
    if (!TakeString(*c, "kind", f.kind) || !TakeString(*c, "name", f.name) ||
        !TakeString(*c, "version", f.version) || !TakeString(*c, "platform", f.platform))
      return std::nullopt;
  }
  return f;
}

// The error text with every double-quoted part (a value the validator quotes, which may be a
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

bool KnownKind(std::string_view k) {
  return k == "cli" || k == "face" || k == "hook" || k == "shellhook" || k == "test";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reply and Call.

bool Reply::AppendTo(std::string& out) const {
  if (!is_json_) {
    if (raw_.empty()) {
      out += "{}";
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
// One connection.

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Server::Impl* s, int f) : srv(s), fd(f) {}

  enum class Put { kQueued, kDropped, kFull };

  Server::Impl* srv;
  int fd;
  ClientInfo info;

  std::mutex mu;
  std::condition_variable cv;       // the writer: a line is queued or shutdown was asked
  std::condition_variable room_cv;  // replies waiting for room; the writer waiting for rdone
  std::deque<Line> q;
  std::size_t cap = 256;
  int room_waiters = 0;
  bool closing = false;
  bool forced = false;
  bool rdone = false;
  bool fd_closed = false;

  std::thread writer;
  std::atomic<int> long_calls{0};

  // The non-waiting put.
  Put TryPut(Line line) {
    std::lock_guard<std::mutex> l(mu);
    if (closing) return Put::kDropped;
    if (q.size() >= cap) return Put::kFull;
    q.push_back(std::move(line));
    if (q.size() == 1) cv.notify_one();
    return Put::kQueued;
  }

  // Marks the connection closing and wakes its writer. Forced: also wakes a blocked read or write at
  // once (lines still queued are lost); graceful: the writer flushes, then half-closes.
  void Shutdown(bool force) {
    std::lock_guard<std::mutex> l(mu);
    closing = true;
    if (force && !forced) {
      forced = true;
      if (!fd_closed) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    room_cv.notify_all();
  }

  // Stops the reading side only, so the handshake's reader returns while its reply can still go out.
  void ShutdownRead() {
    std::lock_guard<std::mutex> l(mu);
    if (!fd_closed) ::shutdown(fd, SHUT_RD);
  }

  void MarkReadDone() {
    std::lock_guard<std::mutex> l(mu);
    rdone = true;
    room_cv.notify_all();
  }

  void CloseFd() {
    std::lock_guard<std::mutex> l(mu);
    if (!fd_closed) {
      fd_closed = true;
      ::close(fd);
    }
  }
};

// Lines cut from the socket under the line limit.
class LineReader {
 public:
  enum class Got { kLine, kEnd, kTooLong };
  LineReader(int fd, std::size_t max_line) : fd_(fd), lb_(max_line), buf_(kReadChunk) {}

  Got Next(std::string& line) {
    for (;;) {
      switch (lb_.Pop(line)) {
        case nodeapi::LineBuffer::Next::kLine:
          return Got::kLine;
        case nodeapi::LineBuffer::Next::kTooLong:
          return Got::kTooLong;
        case nodeapi::LineBuffer::Next::kNeedMore:
          break;
      }
      if (eof_) return lb_.Finish(line) ? Got::kLine : Got::kEnd;
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        lb_.Feed(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
      } else if (n == 0) {
        eof_ = true;
      } else if (errno != EINTR) {
        return Got::kEnd;  // a read error ends the connection like end of input, but drops a last part
      }
    }
  }

 private:
  int fd_;
  nodeapi::LineBuffer lb_;
  std::vector<char> buf_;
  bool eof_ = false;
};

// ---------------------------------------------------------------------------------------------------
// The server.

struct LineOutcome {
  bool reply = false;
  std::string line;  // with its LF
  std::vector<std::function<void()>> after;
  std::size_t result_len = 0;  // for a result reply: the length of the result, which ends the line
                               // before its closing "}" and LF
};

struct Server::Impl {
  explicit Impl(Config c) : cfg(std::move(c)) {
    if (!cfg.clock) cfg.clock = clock::Real();
    if (!cfg.peer_uid) cfg.peer_uid = [](int fd) { return PeerUID(fd); };
    if (cfg.uid == 0) cfg.uid = ::getuid();
    if (!cfg.verifier) cfg.verifier = std::make_shared<NoPeerVerified>();
    if (cfg.hello_timeout.count() <= 0) cfg.hello_timeout = std::chrono::seconds(2);
    if (cfg.max_line == 0) cfg.max_line = nodeapi::kMaxLine;
    if (cfg.queue_lines == 0) cfg.queue_lines = 256;
    if (cfg.max_long_calls < 0) cfg.max_long_calls = 0;
    if (!cfg.catalogue) cfg.catalogue = std::make_shared<TableCatalogue>();
    if ((cfg.validate_out || cfg.strict_params) && !cfg.validator) {
      Log("error", "contract checks switched on without a validator; they stay off");
    } else {
      validate_out = cfg.validate_out;
      strict_params = cfg.strict_params;
    }
  }

  Config cfg;
  bool validate_out = false;  // cfg's switches, on only with a validator
  bool strict_params = false;

  // Handlers have their own lock so that lookups never wait behind event fan-out.
  mutable std::shared_mutex hmu;
  std::unordered_map<std::string, std::shared_ptr<const Handler>> handlers;

  // The server lock: admitted connections, the event counter, closed, listeners.
  mutable std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::int64_t seq = 0;
  std::deque<std::pair<std::int64_t, Line>> recent;  // the last broadcast events, for handshakes
  int building = 0;  // handshakes building their hello result now; recent is kept only while > 0
  bool closed = false;
  std::vector<int> lns;

  std::atomic<std::uint64_t> next_id{0};

  // Every task the server started, so Close can wait for the connections and the destructor for all.
  std::mutex tmu;
  std::condition_variable tcv;
  std::uint64_t next_task = 0;
  std::map<std::uint64_t, std::thread> conn_tasks;
  std::map<std::uint64_t, std::thread> long_tasks;
  std::vector<std::thread> finished;
  std::map<std::uint64_t, std::weak_ptr<Conn>> live;  // every connection with a task, also in handshake

  void Log(std::string_view level, std::string_view msg, const KV& kv = {}) {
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
  void Violated(std::string_view what, std::string_view method, const base::Error& err) {
    Log("error", "contract violation, line dropped",
        {{"what", std::string(what)}, {"method", std::string(method)}, {"err", ElideQuoted(err.Text())}});
    if (cfg.on_violation) {
      try {
        cfg.on_violation(Violation{std::string(what), std::string(method), err});
      } catch (...) {
      }
    }
  }

  void ReapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> l(tmu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  // Ends the calling task's registration: its thread object moves to `finished`, to be joined later.
  void TaskEnded(std::map<std::uint64_t, std::thread>& set, std::uint64_t key) {
    std::lock_guard<std::mutex> l(tmu);
    auto it = set.find(key);
    if (it != set.end()) {
      finished.push_back(std::move(it->second));
      set.erase(it);
    }
    live.erase(key);
    tcv.notify_all();
  }

  // ---- queueing ----

  // A reply waits for room up to reply_wait; when the time passes the connection is dropped.
  bool EnqueueReply(Conn& c, Line line) {
    std::unique_lock<std::mutex> l(c.mu);
    if (c.closing) return false;
    if (c.q.size() < c.cap) {
      c.q.push_back(std::move(line));
      if (c.q.size() == 1) c.cv.notify_one();
      return true;
    }
    auto expired = std::make_shared<bool>(false);
    std::weak_ptr<Conn> weak = c.shared_from_this();
    auto timer = cfg.clock->AfterFunc(cfg.reply_wait, [weak, expired] {
      if (auto cp = weak.lock()) {
        std::lock_guard<std::mutex> g(cp->mu);
        *expired = true;
        cp->room_cv.notify_all();
      }
    });
    ++c.room_waiters;
    c.room_cv.wait(l, [&] { return c.closing || c.q.size() < c.cap || *expired; });
    --c.room_waiters;
    bool queued = false, timed_out = false;
    if (!c.closing && c.q.size() < c.cap) {
      c.q.push_back(std::move(line));
      if (c.q.size() == 1) c.cv.notify_one();
      queued = true;
    } else if (!c.closing) {
      timed_out = true;
    }
    l.unlock();
    timer->Stop();
    if (timed_out) c.Shutdown(true);
    return queued;
  }

  // ---- writing ----

  // Writes the lines in order, each under the write deadline. The deadline is armed only when the
  // socket pushes back, so an ordinary write costs one sendmsg.
  bool WriteLines(Conn& c, std::vector<Line>& lines) {
    std::size_t i = 0, off = 0;
    std::shared_ptr<clock::Timer> deadline;
    bool ok = true;
    while (i < lines.size()) {
      iovec iov[kWriteBatch];
      std::size_t n = 0;
      for (std::size_t k = i; k < lines.size() && n < kWriteBatch; ++k, ++n) {
        const std::string& s = *lines[k];
        std::size_t skip = (k == i) ? off : 0;
        iov[n].iov_base = const_cast<char*>(s.data() + skip);
        iov[n].iov_len = s.size() - skip;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t w = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ok = false;
          break;
        }
        if (!deadline) {
          std::weak_ptr<Conn> weak = c.shared_from_this();
          deadline = cfg.clock->AfterFunc(cfg.write_timeout, [weak] {
            if (auto cp = weak.lock()) cp->Shutdown(true);
          });
        }
        pollfd p{c.fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, -1);
        if (pr < 0 && errno != EINTR) {
          ok = false;
          break;
        }
        {
          std::lock_guard<std::mutex> g(c.mu);
          if (c.forced) {
            ok = false;
            break;
          }
        }
        continue;
      }
      std::size_t left = static_cast<std::size_t>(w);
      while (left > 0 && i < lines.size()) {
        std::size_t rest = lines[i]->size() - off;
        if (left >= rest) {
          left -= rest;
          ++i;
          off = 0;
          if (deadline) {  // a whole line went out: the next one gets its own deadline
            deadline->Stop();
            deadline.reset();
          }
        } else {
          off += left;
          left = 0;
        }
      }
    }
    if (deadline) deadline->Stop();
    return ok;
  }

  void WriterLoop(std::shared_ptr<Conn> cp) {
    Conn& c = *cp;
    std::vector<Line> batch;
    batch.reserve(kWriteBatch);
    for (;;) {
      bool half_close = false;
      {
        std::unique_lock<std::mutex> l(c.mu);
        c.cv.wait(l, [&] { return !c.q.empty() || c.closing; });
        if (c.forced) break;
        if (c.q.empty()) {
          half_close = true;
        } else {
          while (!c.q.empty() && batch.size() < kWriteBatch) {
            batch.push_back(std::move(c.q.front()));
            c.q.pop_front();
          }
          if (c.room_waiters > 0) c.room_cv.notify_all();
        }
      }
      if (half_close) {
        // The peer reads end of input; give our reader a moment to see the peer's end, then stop.
        {
          std::lock_guard<std::mutex> g(c.mu);
          if (!c.fd_closed) ::shutdown(c.fd, SHUT_WR);
        }
        std::unique_lock<std::mutex> l(c.mu);
        c.room_cv.wait_for(l, kHalfCloseWait, [&] { return c.rdone || c.forced; });
        break;
      }
      if (!WriteLines(c, batch)) {
        c.Shutdown(true);
        break;
      }
      batch.clear();
    }
    // Wake a reply still waiting for room: nothing will drain the queue any more.
    c.Shutdown(false);
  }

  // Reads and throws away what the peer still sends, for at most one second, so that it sees our last
  // line rather than a reset.
  void Discard(Conn& c) {
    auto until = std::chrono::steady_clock::now() + kDiscardFor;
    char buf[4096];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{c.fd, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }

  // ---- one line ----

  Line Finish(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

  LineOutcome ErrorOutcome(std::string_view id, const Error& e) {
    LineOutcome o;
    o.reply = true;
    o.line = ErrorLine(id, e);
    return o;
  }

  bool KindMay(std::string_view kind, std::string_view method) const {
    if (const auto* ks = cfg.catalogue->KindsFor(method))
      return std::find(ks->begin(), ks->end(), kind) != ks->end();
    if (kind == "face" || kind == "test") return true;
    if (kind == "cli") return CliMay(method);
    return false;
  }

  std::shared_ptr<const Handler> Lookup(std::string_view method) const {
    std::shared_lock<std::shared_mutex> l(hmu);
    auto it = handlers.find(std::string(method));
    return it == handlers.end() ? nullptr : it->second;
  }

  // One line, as an admitted connection handles it; with validate_out the reply is checked first.
  LineOutcome HandleLine(const ClientInfo& info, std::string_view line) {
    nodeapi::ScannedRequest sr = nodeapi::ScanRequest(line);
    LineOutcome o = Dispatch(info, sr);
    if (validate_out && o.reply) {
      std::string_view text(o.line);
      text.remove_suffix(1);  // the LF
      base::Status st = cfg.validator->Line(text);
      if (st && o.result_len > 0)
        st = cfg.validator->Result(sr.request.method,
                                   text.substr(text.size() - 1 - o.result_len, o.result_len));
      if (!st) {
        Violated("reply", sr.request.method, st.error());
        o = ErrorOutcome(sr.ReplyID(), Internal());  // its After actions go with the dropped reply
      }
    }
    return o;
  }

  LineOutcome Dispatch(const ClientInfo& info, nodeapi::ScannedRequest& sr) {
    switch (sr.fault) {
      case RequestFault::kNone:
        break;
      case RequestFault::kNotification:
        return {};
      case RequestFault::kParse:
      case RequestFault::kInvalidRequest:
      case RequestFault::kInvalidID:
        return ErrorOutcome(sr.ReplyID(), Error{static_cast<int>(nodeapi::FaultCode(sr.fault)),
                                                std::string(nodeapi::FaultMessage(sr.fault)), std::nullopt});
    }
    std::string_view id = sr.request.id;
    const std::string& method = sr.request.method;
    if (!cfg.catalogue->HasMethod(method))
      return ErrorOutcome(id, Error{kMethodNotFound, "method not found", {}});
    if (method == "hello") return ErrorOutcome(id, MakeFail("invalid_state", "already said hello"));
    if (!KindMay(info.kind, method))
      return ErrorOutcome(id, MakeFail("unauthorized", "a " + info.kind + " client may not call " + method));
    if (cfg.catalogue->NeedsVerifiedPeer(method) && !info.peer_verified &&
        !(cfg.trust_peer && cfg.trust_peer(info, method)))
      return ErrorOutcome(
          id, MakeFail("peer_not_trusted", "this call is accepted only from the code-signed shell"));
    if (strict_params) {
      if (sr.request.params.empty())
        return ErrorOutcome(id, MakeInvalidParams("params are required ({} when empty)"));
      if (auto st = cfg.validator->Params(method, sr.request.params); !st)
        return ErrorOutcome(id, MakeInvalidParams(st.error().Text()));
    }

    Call call(base::Context::Background(), method, std::move(sr.request.params), info);
    std::string result;
    try {
      if (cfg.gate) {
        if (auto st = cfg.gate(call); !st) return ErrorOutcome(id, AsError(st.error()));
      }
      auto h = Lookup(method);
      if (!h) return ErrorOutcome(id, MakeFail("internal", "no handler for " + method));
      HandlerResult r = (*h)(call);
      if (!r) return ErrorOutcome(id, AsError(r.error()));
      if (!r->AppendTo(result)) {
        Log("error", "result not encodable", {{"method", method}});
        return ErrorOutcome(id, Internal());
      }
    } catch (const std::exception& e) {
      Log("error", "handler panicked", {{"method", method}, {"panic", e.what()}});
      return ErrorOutcome(id, Internal());
    } catch (...) {
      Log("error", "handler panicked", {{"method", method}, {"panic", "unknown exception"}});
      return ErrorOutcome(id, Internal());
    }
    LineOutcome o;
    o.reply = true;
    o.line.reserve(result.size() + id.size() + 40);
    if (!nodeapi::AppendResult(o.line, id, result, Newline::kYes)) return ErrorOutcome(id, Internal());
    if (o.line.size() - 1 > cfg.max_line) {
      // The client could not read it: it would end the connection as too long.
      Log("warn", "reply over the line limit, refused",
          {{"method", method}, {"bytes", std::to_string(o.line.size())}});
      o = ErrorOutcome(id, MakeFail("too_large", "the reply is larger than the line limit"));
    } else {
      o.result_len = result.size();
    }
    o.after = call.TakeAfter();
    return o;
  }

  // Queues the outcome's reply and runs its After actions. False when the reply could not be queued.
  bool Deliver(Conn& c, LineOutcome&& o) {
    if (!o.reply) return true;
    if (!EnqueueReply(c, Finish(std::move(o.line)))) return false;
    for (auto& fn : o.after) {
      try {
        fn();
      } catch (const std::exception& e) {
        Log("error", "after-reply action failed", {{"panic", e.what()}});
      } catch (...) {
        Log("error", "after-reply action failed", {{"panic", "unknown exception"}});
      }
    }
    return true;
  }

  // ---- the connection task ----

  struct HelloVerdict {
    std::optional<Error> refusal;  // set: answer it with `id` and end the connection
    std::string id;                // the id a reply carries ("" = null)
    HelloFields fields;
  };

  // The first line's checks, in order: a JSON request, the method, the params, the token (in constant
  // time), the contract's major, the kind.
  HelloVerdict CheckHello(std::string_view line) {
    HelloVerdict v;
    nodeapi::ScannedRequest sr = nodeapi::ScanRequest(line);
    if (sr.fault == RequestFault::kParse) {
      v.refusal = MakeFail("unauthorized", "hello first");
      return v;
    }
    v.id = std::string(sr.ReplyID());
    if (sr.request.method != "hello") {
      v.refusal = MakeFail("unauthorized", "hello first");
      return v;
    }
    auto hello = ParseHello(sr.request.params);
    if (!hello || hello->token.empty()) {
      v.refusal = MakeFail("unauthorized", "bad hello");
      return v;
    }
    if (!base::ConstantTimeEqual(hello->token, cfg.token)) {
      Log("warn", "hello refused: wrong token");
      v.refusal = MakeFail("unauthorized", "token does not match");
      return v;
    }
    if (Major(hello->contract) != Major(cfg.contract_version)) {
      v.refusal = MakeFail("version_mismatch", "contract major differs: daemon " + cfg.contract_version);
      return v;
    }
    if (!KnownKind(hello->kind)) {
      v.refusal = MakeInvalidParams("client.kind");
      return v;
    }
    v.fields = std::move(*hello);
    return v;
  }

  // The handshake; true when the connection is admitted. On false the connection is already shutting
  // down (gracefully when a refusal was queued).
  bool Handshake(Conn& c, LineReader& rd) {
    std::weak_ptr<Conn> weak = c.shared_from_this();
    auto timer = cfg.clock->AfterFunc(cfg.hello_timeout, [weak] {
      if (auto cp = weak.lock()) cp->ShutdownRead();
    });
    std::string line;
    LineReader::Got got = rd.Next(line);
    bool in_time = timer->Stop();

    auto refuse = [&](std::string_view id, const Error& e) {
      c.TryPut(Finish(ErrorLine(id, e)));
      c.Shutdown(false);
      return false;
    };
    if (!in_time) return refuse({}, MakeFail("unauthorized", "no hello within the time allowed"));
    if (got == LineReader::Got::kTooLong) return refuse({}, Error{kInvalidRequest, "line too long", {}});
    if (got == LineReader::Got::kEnd) {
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
      Impl* s;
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
    if (c.TryPut(Finish(std::move(reply))) != Conn::Put::kQueued) {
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

  void ReadLoop(const std::shared_ptr<Conn>& cp, LineReader& rd) {
    Conn& c = *cp;
    std::string line;
    for (;;) {
      LineReader::Got got = rd.Next(line);
      if (got == LineReader::Got::kEnd) return;
      if (got == LineReader::Got::kTooLong) {
        EnqueueReply(c, Finish(ErrorLine({}, Error{kInvalidRequest, "line too long", {}})));
        c.Shutdown(false);
        return;
      }
      if (nodeapi::IsJsonBlank(line)) continue;
      if (MentionsLongCall(line) && StartLongCall(cp, line)) continue;
      if (!Deliver(c, HandleLine(c.info, line))) return;
    }
  }

  // Hands a long call to a task of its own when it is one and the connection is under its cap.
  bool StartLongCall(const std::shared_ptr<Conn>& cp, std::string& line) {
    nodeapi::ScannedRequest sr = nodeapi::ScanRequest(line);
    if (sr.fault != RequestFault::kNone || !IsLongMethod(sr.request.method)) return false;
    if (cp->long_calls.load() >= cfg.max_long_calls) return false;
    cp->long_calls++;
    std::lock_guard<std::mutex> l(tmu);
    std::uint64_t key = ++next_task;
    long_tasks.emplace(key, std::thread([this, cp, key, text = std::move(line)] {
                         Deliver(*cp, HandleLine(cp->info, text));
                         cp->long_calls--;
                         TaskEnded(long_tasks, key);
                       }));
    return true;
  }

  void ServeConn(std::shared_ptr<Conn> cp) {
    Conn& c = *cp;
    auto uid = cfg.peer_uid(c.fd);
    if (!uid || *uid != cfg.uid) {
      Log("warn", "connection refused: peer is not this user",
          {{"peer_uid", uid ? std::to_string(*uid) : std::string("-1")},
           {"err", uid ? std::string() : uid.error().Text()}});
      c.CloseFd();
      return;
    }
    c.info.id = ++next_id;
    c.cap = cfg.queue_lines;
    c.info.peer_verified = cfg.verifier->Verify(c.fd, *uid);
    c.writer = std::thread([this, cp] { WriterLoop(cp); });
    LineReader rd(c.fd, cfg.max_line);

    if (Handshake(c, rd)) {
      ClientInfo info = c.info;
      if (cfg.on_attach) cfg.on_attach(info);
      Log("info", "client attached",
          {{"client", std::to_string(info.id)}, {"kind", info.kind}, {"name", info.name}});
      ReadLoop(cp, rd);
      {
        std::lock_guard<std::mutex> l(mu);
        conns.erase(info.id);
      }
      bool was_closing;
      {
        std::lock_guard<std::mutex> l(c.mu);
        was_closing = c.closing;
      }
      if (was_closing)
        Discard(c);
      else
        c.Shutdown(true);
      c.MarkReadDone();
      if (cfg.on_detach) cfg.on_detach(info);
      Log("info", "client detached", {{"client", std::to_string(info.id)}});
    } else {
      Discard(c);
      c.MarkReadDone();
    }
    c.writer.join();
    c.CloseFd();
  }

  // ---- events ----

  bool EmitLine(std::optional<std::uint64_t> to, std::string_view event, const Reply& payload) {
    std::string data;
    if (!payload.AppendTo(data)) {
      Log("error", "event not encodable", {{"event", std::string(event)}});
      return false;
    }
    // An event's data is always an object: one that carries nothing (a default-made nlohmann value is
    // null) goes out as {}.
    if (data == "null") data = "{}";
    std::string name = nodeapi::JsonString(event);
    // seq (at most 20 digits), the time and the fixed members stay well under 128 bytes.
    if (data.size() + name.size() + 128 > cfg.max_line) {
      Log("error", "event over the line limit, dropped",
          {{"event", std::string(event)}, {"bytes", std::to_string(data.size())}});
      return false;
    }
    if (validate_out) {
      // Checked before a number is given out, so a dropped event uses none; seq and at only need
      // their form here.
      std::string probe;
      (void)nodeapi::AppendEvent(probe, event, 1, base::FormatRFC3339(cfg.clock->Now()), data);
      if (auto st = cfg.validator->Line(probe); !st) {
        Violated("event", event, st.error());
        return false;
      }
    }
    std::vector<std::uint64_t> dropped;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return false;
      std::shared_ptr<Conn> target;
      if (to) {
        auto it = conns.find(*to);
        if (it == conns.end()) return false;
        target = it->second;
      }
      std::int64_t n = ++seq;
      auto line = std::make_shared<std::string>();
      line->reserve(data.size() + name.size() + 96);
      line->append(R"({"jsonrpc":"2.0","method":)").append(name).append(R"(,"params":{"seq":)");
      line->append(std::to_string(n)).append(R"(,"at":")").append(base::FormatRFC3339(cfg.clock->Now()));
      line->append(R"(","data":)").append(data).append("}}\n");
      Line shared = std::move(line);
      auto put = [&](const std::shared_ptr<Conn>& c) {
        if (c->TryPut(shared) == Conn::Put::kFull) {
          c->Shutdown(true);
          dropped.push_back(c->info.id);
        }
      };
      if (target) {
        put(target);
      } else {
        for (auto& [id, c] : conns) put(c);
        if (building > 0) {
          recent.emplace_back(n, shared);
          if (recent.size() > kRecentEvents) recent.pop_front();
        }
      }
    }
    for (auto id : dropped) Log("warn", "client too slow, disconnected", {{"client", std::to_string(id)}});
    return true;
  }

  // ---- accept and close ----

  base::Status Serve(int listen_fd) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return {};
      lns.push_back(listen_fd);
    }
    int backoff_ms = 5;
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        {
          std::lock_guard<std::mutex> l(mu);
          if (closed) return {};
        }
        if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) continue;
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
      auto cp = std::make_shared<Conn>(this, fd);
      std::lock_guard<std::mutex> sl(mu);
      if (closed) {
        ::close(fd);
        return {};
      }
      std::lock_guard<std::mutex> l(tmu);
      std::uint64_t key = ++next_task;
      live.emplace(key, cp);
      conn_tasks.emplace(key, std::thread([this, cp, key] {
                           ServeConn(cp);
                           TaskEnded(conn_tasks, key);
                         }));
    }
  }

  void Close() {
    std::vector<int> ls;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return;
      closed = true;
      ls = lns;
    }
    for (int fd : ls) ::shutdown(fd, SHUT_RDWR);
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> l(tmu);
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

  void WaitAll() {
    {
      std::unique_lock<std::mutex> l(tmu);
      tcv.wait(l, [&] { return conn_tasks.empty() && long_tasks.empty(); });
    }
    ReapFinished();
  }
};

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

bool Server::Registered(std::string_view method) const { return impl_->Lookup(method) != nullptr; }

base::Status Server::Serve(int listen_fd) { return impl_->Serve(listen_fd); }

bool Server::Emit(std::string_view event, const Reply& payload) {
  return impl_->EmitLine(std::nullopt, event, payload);
}

bool Server::EmitTo(std::uint64_t client, std::string_view event, const Reply& payload) {
  return impl_->EmitLine(client, event, payload);
}

void Server::Close() { impl_->Close(); }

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
