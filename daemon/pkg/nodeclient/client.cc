/*
 * Speaks the client half of a JSON-RPC protocol, one frame a line, over a Unix stream socket.
 * Connect finds the token, dials, checks who serves the socket and exchanges hello; the Raw it
 * returns serves one CallOnce or is wrapped by Dial in a Client. A Client's own thread reads the
 * socket from then on: it hands replies to waiting calls by id and queues events, while CallRaw
 * and NextEvent sleep on one condition variable. mu_ guards the pending calls, the queue and the
 * end state; wmu_ keeps request lines whole, and is taken first where both are held.
 */
#include "pkg/nodeclient/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"
#include "pkg/nodeapi/json_text.h"

namespace quiv::nodeclient {

using base::Error;
using base::Fail;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view Or(std::string_view v, std::string_view def) { return v.empty() ? def : v; }

// Strips the line end of a token file and the blanks round a raw id. For " ab\n" b is 1 and e is
// 2, so two characters are kept; all-blank input returns before e is looked up.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The result is in poll's terms: -1 waits for ever. 0 means the deadline has passed, and callers
// report a time-out on it without polling.
int RemainingMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up, so a wait never ends just before its deadline and has to be tried again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The count is wider than int; the cap of 1 << 30 ms, about 12 days, keeps the cast in range.
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Writes all of data, waiting for the socket at most until the deadline.
base::Status WriteAll(int fd, std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT makes a full buffer report EAGAIN, so the waiting is done in poll,
    // where the deadline applies.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error("write: " + base::ErrnoText(errno)));
    pollfd p{fd, POLLOUT, 0};
    // The deadline is looked at only once the socket is full: data that fits at once goes out even
    // if it has passed. It is worked out anew each turn, so interrupted polls do not lengthen the
    // wait.
    int ms = RemainingMs(deadline);
    if (ms == 0) return Fail(kErrTimeout.Wrap("write"));
    int r = ::poll(&p, 1, ms);
    if (r == 0) return Fail(kErrTimeout.Wrap("write"));
    if (r < 0 && errno != EINTR) return Fail(Error("write: " + base::ErrnoText(errno)));
  }
  return {};
}

// nullopt stands for no limit, so the other side wins; the result is nullopt only when both are.
std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::string CallError::Text() const {
  if (problem) return fmt::format("{} ({})", problem->reason.str(), problem->message);
  return fmt::format("rpc error {}: {}", code, message);
}

std::string CallError::Reason() const { return problem ? problem->reason.str() : std::string(); }

// A missing key and a key with an empty value read the same to the caller.
std::string CallError::Arg(std::string_view key) const {
  if (!problem) return {};
  auto it = problem->args.find(std::string(key));
  return it != problem->args.end() ? it->second : std::string();
}

// The whole record travels as the payload, so code and args can still be read after callers have
// turned the error into text.
Error CallError::ToError() const { return Error::WithPayload(Text(), *this); }

std::string ReasonOf(const Error& e) {
  const CallError* ce = e.As<CallError>();
  return ce ? ce->Reason() : std::string();
}

namespace {
CallError FromResponseError(const nodeapi::ResponseError& re) {
  CallError ce;
  ce.code = re.code;
  ce.message = re.message;
  // Data that is not a Problem is no problem at all: the error then reads by its code and message.
  if (!re.data.empty() && re.data != "null") {
    // Decoded into a local first, so a decode that fails halfway leaves ce.problem unset.
    nodeapi::Problem p;
    if (nodeapi::Decode(re.data, &p, nodeapi::DecodeMode::kLenient)) ce.problem = std::move(p);
  }
  return ce;
}
}  // namespace

Options OptionsForDir(const std::string& dir, std::string_view kind, std::string_view name) {
  Options o;
  o.socket_path = dir + "/node.sock";
  o.token_path = dir + "/node.token";
  o.kind = kind;
  o.name = name;
  return o;
}

// The members are joined by hand in a fixed order, and each string goes through AppendJsonString:
// a token t"k is sent as "t\"k". Connect adds the line feed itself.
std::string HelloFrame(const Options& o, int64_t id, std::string_view token) {
  std::string params = "{\"token\":";
  nodeapi::AppendJsonString(params, token);
  params += ",\"contract\":";
  nodeapi::AppendJsonString(params, Or(o.contract, kDefaultContract));
  params += ",\"client\":{\"kind\":";
  nodeapi::AppendJsonString(params, Or(o.kind, kDefaultKind));
  params += ",\"name\":";
  nodeapi::AppendJsonString(params, Or(o.name, kDefaultName));
  params += ",\"version\":";
  nodeapi::AppendJsonString(params, Or(o.version, kDefaultVersion));
  params += ",\"platform\":";
  nodeapi::AppendJsonString(params, kPlatform);
  params += "}}";
  std::string out;
  (void)nodeapi::AppendRequest(out, std::to_string(id), "hello", params);
  return out;
}

base::Result<std::string> LineReader::ReadLine(std::optional<Clock::time_point> deadline) {
  std::string line;
  for (;;) {
    // Buffered lines come first: one recv can bring several, and polling while a whole line is
    // already here could block for nothing.
    switch (buf_.Pop(line)) {
      case nodeapi::LineBuffer::Next::kLine:
        return line;
      case nodeapi::LineBuffer::Next::kTooLong:
        return Fail(kErrLineTooLong);
      case nodeapi::LineBuffer::Next::kNeedMore:
        break;
    }
    if (eof_) {
      // At the end of the stream, leftover bytes without a line feed are returned as a line; a
      // later call finds nothing left and gets kErrEOF.
      if (buf_.Finish(line)) return line;
      return Fail(kErrEOF);
    }
    pollfd p{fd_, POLLIN, 0};
    int ms = RemainingMs(deadline);
    if (ms == 0) return Fail(kErrTimeout.Wrap("read"));
    int r = ::poll(&p, 1, ms);
    if (r == 0) return Fail(kErrTimeout.Wrap("read"));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("read: " + base::ErrnoText(errno)));
    }
    char chunk[kReadBuffer];
    // Readiness from poll is only a hint. Without MSG_DONTWAIT a recv that finds nothing would
    // block past the deadline; with it the loop just polls again.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Error("read: " + base::ErrnoText(errno)));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.Feed(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

base::Result<Raw> Connect(const base::Context& ctx, const Options& o) {
  std::string token = o.token;
  if (token.empty()) {
    auto t = base::ReadFile(o.token_path, 1 << 16);
    if (!t) return Fail(t.error().Wrap("nodeclient: no token"));
    token = Trim(*t);
  }
  // Zero or negative means the default. The dial ends at the earlier limit: with 2 s left in the
  // context and 5 s here, it gets 2 s.
  auto timeout = o.dial_timeout.count() > 0 ? o.dial_timeout : kDefaultDialTimeout;
  auto deadline = Earliest(ctx.Deadline(), Clock::now() + timeout);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, since the zeroed addr must keep one byte as
  // the terminator.
  if (o.socket_path.size() >= sizeof addr.sun_path) {
    return Fail(Error(fmt::format("nodeclient: dial unix {}: invalid argument", o.socket_path)));
  }
  std::memcpy(addr.sun_path, o.socket_path.data(), o.socket_path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error("nodeclient: socket: " + base::ErrnoText(errno)));
  // A Unix-socket connect blocks only on a full backlog; the send time-out bounds that wait.
  int ms = RemainingMs(deadline);
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // A zero timeval would mean no limit at all, so a deadline already passed is given as the
  // shortest one.
  if (ms == 0) tv.tv_usec = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    // On a Unix socket an expired send time-out shows up as EAGAIN from connect, hence the wording
    // chosen for it.
    Error e(fmt::format("nodeclient: dial unix {}: connect: {}", o.socket_path,
                        err == EAGAIN ? std::string("i/o timeout") : base::ErrnoText(err)));
    if (err == ENOENT || err == ECONNREFUSED) e = e.Mark(kErrNotRunning);
    return Fail(e);
  }
  // Zero lifts the limit again; from here on waits are bounded by poll.
  timeval zero{0, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  // The context bounds the dial; the handshake has a time-out of its own, counted from here.
  deadline = Clock::now() + timeout;

  // The token is the daemon's only proof of who we are talking to: hand it only to a socket served by
  // our own user.
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so they do not rest on anything the peer says over the
  // socket.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error("nodeclient: peer credentials: " + base::ErrnoText(errno)));
  }
  if (cred.uid != ::geteuid()) {
    return Fail(Error(fmt::format("nodeclient: the socket at {} is served by another user (uid {})",
                                  o.socket_path, cred.uid)));
  }

  std::string hello = HelloFrame(o, 1, token);
  std::fill(token.begin(), token.end(), '\0');
  hello.push_back('\n');
  auto w = WriteAll(fd.get(), hello, deadline);
  // Overwritten before w is examined, so the failure path clears this buffer as well.
  std::fill(hello.begin(), hello.end(), '\0');
  if (!w) return Fail(w.error().Wrap("nodeclient"));

  // The reader moves into the Raw along with the socket, because it may already hold bytes that
  // followed the hello reply; a new reader would lose them.
  auto reader = std::make_unique<LineReader>(fd.get());
  auto line = reader->ReadLine(deadline);
  if (!line) return Fail(line.error().Wrap("nodeclient: hello"));
  auto resp = nodeapi::ParseResponse(*line);
  if (!resp) return Fail(resp.error().Wrap("nodeclient: hello reply"));
  // Returned unwrapped, so the text is the daemon's own refusal and ReasonOf finds the reason.
  if (resp->error) return Fail(FromResponseError(*resp->error).ToError());
  auto result = nlohmann::json::parse(resp->result, nullptr, false);
  if (result.is_discarded() || !result.is_object()) {
    return Fail(Error("nodeclient: hello result: result is not an object"));
  }
  Raw raw;
  raw.conn = std::move(fd);
  raw.reader = std::move(reader);
  raw.hello = std::move(result);
  raw.hello_line = std::move(*line);
  return raw;
}

Client::Client(Raw raw) : raw_(std::move(raw)) {}

Client::~Client() {
  Close();
  // The thread uses raw_, mu_ and the queues, so it must have ended before the members are
  // destroyed. Close makes its blocked read return.
  if (reader_.joinable()) reader_.join();
}

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Options& o) {
  auto raw = Connect(ctx, o);
  if (!raw) return Fail(raw.error());
  std::unique_ptr<Client> c(new Client(std::move(*raw)));
  // Started only once the Client sits at its final heap address, as the thread keeps a plain
  // pointer to it.
  c->reader_ = std::thread([p = c.get()] { p->ReadLoop(); });
  return c;
}

void Client::ReadLoop() {
  Error why("EOF");
  for (;;) {
    auto line = raw_.reader->ReadLine();
    if (!line) {
      why = line.error();
      break;
    }
    auto in = nodeapi::ReadInbound(*line);
    if (!in) continue;
    if (in->kind == nodeapi::Inbound::Kind::kResponse) {
      // The id is compared as raw JSON text: a reply with id "2" in quotes does not match the call
      // with id 2.
      std::string key = Trim(in->response.id);
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lk(mu_);
        auto it = pending_.find(key);
        // No entry means the call gave up or the id was never sent; the reply is dropped.
        if (it == pending_.end()) continue;
        p = it->second;
        pending_.erase(it);
        p->response = std::move(in->response);
        p->done = true;
      }
      // Callers with different ids and event waiters share cv_, so waking just one could wake the
      // wrong one.
      cv_.notify_all();
      continue;
    }
    Event ev{in->event.method, in->event.params.seq, in->event.params.at, in->event.params.data, *line};
    {
      std::lock_guard lk(mu_);
      // The newest event is dropped rather than making the reader wait, so replies still get
      // through. Of 1025 unread events the first 1024 stay and dropped_ becomes 1.
      if (events_.size() >= kEventQueue) {
        dropped_.fetch_add(1);
        continue;
      }
      events_.push_back(std::move(ev));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lk(mu_);
    // The error, the closed flags and done_ change under one lock: a call has either registered
    // before and is marked closed, or comes later and finds err_ set.
    err_ = why;
    for (auto& [k, p] : pending_) p->closed = true;
    pending_.clear();
    done_ = true;
  }
  cv_.notify_all();
}

namespace {

// A call with JSON params and result over a call with raw ones.
template <typename RawCall>
base::Status CallJson(const nlohmann::json& params, nlohmann::json* result, RawCall&& call) {
  std::string encoded;
  if (!params.is_null()) {
    try {
      // Bytes that are not valid UTF-8 become the replacement character instead of making dump
      // throw.
      encoded = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return Fail(Error(std::string("nodeclient: encode params: ") + e.what()));
    }
  }
  std::string raw_result;
  // A caller that passes no result gets none parsed, so a malformed one cannot fail its call.
  auto s = call(std::string_view(encoded), result ? &raw_result : nullptr);
  if (!s) return s;
  if (result && !raw_result.empty()) {
    auto v = nlohmann::json::parse(raw_result, nullptr, false);
    if (v.is_discarded()) return Fail(Error("nodeclient: decode result: invalid JSON"));
    *result = std::move(v);
  }
  return {};
}

}  // namespace

base::Status Client::Call(const base::Context& ctx, std::string_view method, const nlohmann::json& params,
                          nlohmann::json* result) {
  return CallJson(params, result, [&](std::string_view encoded, std::string* raw) {
    return CallRaw(ctx, method, encoded, raw);
  });
}

base::Status CallOnce(Raw& raw, const base::Context& ctx, std::string_view method, std::string_view params,
                      std::string* result) {
  std::string line;
  if (auto w = nodeapi::AppendRequest(line, "2", method, params, nodeapi::Newline::kYes); !w) {
    return Fail(w.error().Wrap("nodeclient: encode params"));
  }
  if (auto w = WriteAll(raw.conn.get(), line, ctx.Deadline()); !w) return Fail(w.error().Wrap("nodeclient"));
  for (;;) {
    // Checked on each turn, since ReadLine hands out buffered lines without looking at the
    // deadline; a run of events could otherwise outlast it.
    if (auto e = ctx.Err()) return Fail(*e);
    auto got = raw.reader->ReadLine(ctx.Deadline());
    if (!got) {
      if (got.error().Is(kErrTimeout)) continue;  // the context's deadline, reported above
      return Fail(Error("nodeclient: connection closed before the reply"));
    }
    // Events, lines that do not decode and replies to other ids are passed over, as the reading
    // task of a Client passes them over for a call that waits.
    auto in = nodeapi::ReadInbound(*got);
    if (!in || in->kind != nodeapi::Inbound::Kind::kResponse || Trim(in->response.id) != "2") continue;
    if (in->response.error) return Fail(FromResponseError(*in->response.error).ToError());
    if (result) *result = std::move(in->response.result);
    return {};
  }
}

base::Status CallOnce(Raw& raw, const base::Context& ctx, std::string_view method,
                      const nlohmann::json& params, nlohmann::json* result) {
  return CallJson(params, result, [&](std::string_view encoded, std::string* out) {
    return CallOnce(raw, ctx, method, encoded, out);
  });
}

base::Status Client::CallRaw(const base::Context& ctx, std::string_view method, std::string_view params,
                             std::string* result) {
  // next_id_ starts at 1, the id hello used, so the first call gets 1 + 1 = 2.
  int64_t id = next_id_.fetch_add(1) + 1;
  std::string key = std::to_string(id);
  std::string line;
  if (auto w = nodeapi::AppendRequest(line, key, method, params, nodeapi::Newline::kYes); !w) {
    return Fail(w.error().Wrap("nodeclient: encode params"));
  }
  auto p = std::make_shared<Pending>();
  {
    // Registered before the request is written: a quick reply would otherwise find no entry in
    // ReadLoop and be dropped.
    std::lock_guard lk(mu_);
    if (err_) return Fail(err_->Wrap("nodeclient: connection closed"));
    pending_[key] = p;
  }
  {
    // WriteAll may send a line in pieces, and this lock keeps two callers' pieces apart. It is not
    // mu_, so replies are still delivered while a write waits.
    std::lock_guard lk(wmu_);
    if (auto w = WriteAll(raw_.conn.get(), line, ctx.Deadline()); !w) {
      std::lock_guard lk2(mu_);
      pending_.erase(key);
      return Fail(w.error().Wrap("nodeclient"));
    }
  }
  // Taking mu_ before notifying closes the gap between a waiter's check and its wait, where a
  // cancel would go unnoticed. reg is declared before lk, so mu_ is released before reg is
  // destroyed.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested first, so a reply that has arrived wins over a cancel or a closed connection.
    if (p->done) break;
    if (p->closed) return Fail(Error("nodeclient: connection closed before the reply"));
    if (auto e = ctx.Err()) {
      // Without this the entry would stay until a late reply or the end of the connection.
      pending_.erase(key);
      return Fail(*e);
    }
    if (auto d = ctx.Deadline()) {
      cv_.wait_until(lk, *d);
    } else {
      cv_.wait(lk);
    }
  }
  // ReadLoop leaves the record alone once done is set, so the response can be read without the
  // lock.
  lk.unlock();
  if (p->response.error) return Fail(FromResponseError(*p->response.error).ToError());
  if (result) *result = std::move(p->response.result);
  return {};
}

std::optional<Event> Client::NextEvent(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    if (done_ || ctx.Done()) return std::nullopt;
    if (auto d = ctx.Deadline()) {
      cv_.wait_until(lk, *d);
    } else {
      cv_.wait(lk);
    }
  }
}

bool Client::Done() const {
  std::lock_guard lk(mu_);
  // done_ is set together with err_, so after true Err() has a value.
  return done_;
}

std::optional<Error> Client::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Client::Close() {
  // The destructor calls Close again; the exchange lets only the first call reach shutdown.
  if (closing_.exchange(true)) return;
  // Wakes the reading task; the descriptor itself is closed once, when the client goes.
  ::shutdown(raw_.conn.get(), SHUT_RDWR);
}

}  // namespace quiv::nodeclient
