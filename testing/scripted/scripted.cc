/*
 * Runs a line-based server on a Unix socket, with one thread accepting and one more for each
 * connection. A connection thread cuts the received bytes into lines, scans each as a request,
 * logs it, asks the handler for a Reply and writes what that Reply describes. The mutex guards the
 * log, the open descriptors and the list of connection threads, which the threads and the test's
 * own calls share. Handlers run on connection threads, so with several clients they can run at the
 * same time.
 */
#include "testing/scripted/scripted.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "internal/base/files.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::testing {

// The reason goes out twice, as the error's message and inside its data, while the longer message
// is in the data alone. A null args leaves the key out.
Reply Reply::Refuse(std::string reason, std::string message, nlohmann::json args) {
  Reply r;
  r.error_code = -32000;
  r.error_message = reason;
  nlohmann::json p = {{"reason", reason}, {"message", message}, {"retryable", false}};
  if (!args.is_null()) p["args"] = args;
  r.error_data = p;
  return r;
}

nlohmann::json ScriptedServer::DefaultHello() {
  return {
      {"daemon_version", "0.1.0"}, {"contract", "0.2.3"}, {"build", "release"}, {"features", {"workbench"}}};
}

std::string ScriptedServer::EventLine(const std::string& name, int64_t seq, const nlohmann::json& data) {
  return nlohmann::json({{"jsonrpc", "2.0"},
                         {"method", name},
                         {"params", {{"seq", seq}, {"at", "2026-01-01T00:00:00Z"}, {"data", data}}}})
      .dump();
}

// A socket file left at the path would make bind fail, so it is unlinked first. The accept thread
// starts last, once the socket listens.
ScriptedServer::ScriptedServer(std::string dir, std::string token, Handler handler)
    : dir_(std::move(dir)),
      socket_path_(dir_ + "/node.sock"),
      token_(std::move(token)),
      handler_(std::move(handler)) {
  (void)base::WriteFileAtomic(dir_ + "/node.token", token_ + "\n");
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: stopping_ is set before the shutdown wakes accept4, and the accept thread is
// joined before fds_ and conns_ are walked, so neither can gain an entry afterwards. Shutting down
// each connection ends its blocked recv; a handler or delay in progress is waited for.
ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  ::unlink(socket_path_.c_str());
}

std::vector<Received> ScriptedServer::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

void ScriptedServer::Broadcast(const std::string& line) {
  std::lock_guard lk(mu_);
  for (int fd : fds_) (void)::send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    // The descriptor is listed before its thread can remove it, as Serve needs this same lock to
    // do so.
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

namespace {
// Loops because send may take only part of a line. MSG_NOSIGNAL turns a hung-up peer into an error
// instead of a fatal SIGPIPE.
void SendLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = ::send(fd, l.data() + off, l.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void ScriptedServer::Serve(int fd) {
  nodeapi::LineBuffer buf;
  char chunk[65536];
  std::string line;
  bool open = true;
  while (open) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    while (open && buf.Pop(line) == nodeapi::LineBuffer::Next::kLine) {
      auto scanned = nodeapi::ScanRequest(line);
      Received rec;
      rec.method = scanned.request.method;
      // Parsing does not throw: malformed params reach the handler as a discarded JSON value, and
      // absent ones as {}.
      rec.params = nlohmann::json::parse(scanned.request.params.empty() ? "{}" : scanned.request.params,
                                         nullptr, false);
      rec.raw_line = line;
      {
        // Logged before the handler runs, and the lock is released by then, so a handler may
        // itself call Log or Broadcast.
        std::lock_guard lk(mu_);
        log_.push_back(rec);
      }
      Reply r = handler_(rec);
      if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      for (const auto& l : r.lines_before) SendLine(fd, l);
      // A notification gets no reply whatever the handler returns, but the lines before and after
      // are still sent.
      if (!r.no_reply && scanned.fault != nodeapi::RequestFault::kNotification) {
        std::string id = r.raw_id.empty() ? scanned.request.id : r.raw_id;
        std::string out;
        // A nonzero code wins over a result; with neither set, the reply is an empty object.
        if (r.error_code != 0) {
          (void)nodeapi::AppendError(out, id, r.error_code, r.error_message,
                                     r.error_data ? r.error_data->dump() : std::string());
        } else {
          (void)nodeapi::AppendResult(out, id, r.result ? r.result->dump() : "{}");
        }
        SendLine(fd, out);
      }
      for (const auto& l : r.lines_after) SendLine(fd, l);
      // Requests already buffered behind this one are dropped unanswered.
      if (r.close) open = false;
    }
  }
  {
    // Delisted before the close, so that no one uses the number after the system has given it to
    // another descriptor.
    std::lock_guard lk(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace quiv::testing
