// Test helpers for the local server: a temporary endpoint, a served Server over it and line clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/rpc/endpoint.h"
#include "internal/rpc/server.h"

namespace quiv::rpc::testkit {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rpc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A blocking line client with a guard against hanging tests (never a timer the test waits for).
class Client {
 public:
  explicit Client(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket_path.data(), socket_path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\n"); }

  // The next line without its LF, or nullopt at end of input (or after the guard of guard_ms).
  std::optional<std::string> ReadLine(int guard_ms = 5000) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, guard_ms);
      if (pr <= 0) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  std::optional<nlohmann::json> ReadJson(int guard_ms = 5000) {
    auto l = ReadLine(guard_ms);
    if (!l) return std::nullopt;
    return nlohmann::json::parse(*l, nullptr, false);
  }
  // True when the server ended the connection (after any lines still buffered).
  bool AtEnd(int guard_ms = 5000) {
    auto l = ReadLine(guard_ms);
    return !l && eof_;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

inline std::string HelloLine(const std::string& token, const std::string& kind = "face",
                             const std::string& contract = "0.2.3", std::string_view id = "1") {
  nlohmann::json p = {
      {"token", token},
      {"contract", contract},
      {"client", {{"kind", kind}, {"name", "t"}, {"version", "1.0.0"}, {"platform", "linux"}}}};
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"hello","params":)" +
         p.dump() + "}";
}

inline std::string RequestLine(std::string_view id, std::string_view method, std::string_view params = "{}") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// Raises this process's soft limit of open descriptors to at least `want` (as far as the hard limit
// allows); true when the limit is at least `want` now.
inline bool RaiseFdLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want;
}

// How a burst of clients fared: how many were answered, and how each of the others ended.
struct BurstResult {
  int answered = 0;
  std::map<std::string, int> lost;
  std::string Lost() const {
    std::string out;
    for (auto& [how, n] : lost) out += std::to_string(n) + " x " + how + "; ";
    return out;
  }
};

// n clients as the hooks of several agents starting at once make them: all dial together (without
// waiting: a full listen queue counts as a loss), then each sends its hello and one call (`call`,
// whose id is 2) in one write and hangs up once the call is answered. Every client is read side by
// side. `guard` only keeps a server that stops answering from hanging the test.
inline BurstResult Burst(const std::string& socket_path, const std::string& hello, const std::string& call,
                         int n, std::chrono::seconds guard = std::chrono::seconds(120)) {
  BurstResult r;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socket_path.data(), std::min(socket_path.size(), sizeof a.sun_path - 1));
  struct Peer {
    int fd = -1;
    std::string buf;
    bool hello_answered = false;
  };
  std::vector<Peer> peers(static_cast<std::size_t>(n));
  auto lose = [&](Peer& p, const std::string& how) {
    ++r.lost[how];
    ::close(p.fd);
    p.fd = -1;
  };
  for (auto& p : peers) {
    p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (p.fd < 0) {
      ++r.lost[std::string("socket: ") + std::strerror(errno)];
      continue;
    }
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      lose(p, std::string("connect: ") + std::strerror(errno));
  }
  const std::string bytes = hello + "\n" + call + "\n";
  for (auto& p : peers) {
    if (p.fd < 0) continue;
    ssize_t w = ::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      lose(p, std::string("send: ") + std::strerror(errno));
    } else if (static_cast<std::size_t>(w) != bytes.size()) {
      lose(p, "send: short write");
    }
  }
  auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    std::vector<pollfd> ps;
    std::vector<Peer*> who;
    for (auto& p : peers) {
      if (p.fd < 0) continue;
      ps.push_back({p.fd, POLLIN, 0});
      who.push_back(&p);
    }
    if (ps.empty()) break;
    if (std::chrono::steady_clock::now() >= until) {
      for (Peer* p : who) lose(*p, "no answer before the guard");
      break;
    }
    if (::poll(ps.data(), ps.size(), 1000) < 0 && errno != EINTR) {
      for (Peer* p : who) lose(*p, std::string("poll: ") + std::strerror(errno));
      break;
    }
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (!ps[i].revents) continue;
      Peer& p = *who[i];
      char tmp[65536];
      ssize_t got = ::recv(p.fd, tmp, sizeof tmp, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        lose(p, got == 0 ? (p.hello_answered ? "closed after its hello" : "closed before its hello")
                         : std::string("recv: ") + std::strerror(errno));
        continue;
      }
      p.buf.append(tmp, static_cast<std::size_t>(got));
      for (std::size_t nl; p.fd >= 0 && (nl = p.buf.find('\n')) != std::string::npos;) {
        auto j = nlohmann::json::parse(p.buf.substr(0, nl), nullptr, false);
        p.buf.erase(0, nl + 1);
        if (!j.is_object() || !j.contains("id")) continue;  // an event
        bool result = j.contains("result");
        if (j["id"] == 1) {
          if (!result) lose(p, "hello refused: " + j.dump());
          p.hello_answered = true;
        } else if (j["id"] == 2) {
          if (result) {
            ++r.answered;
            ::close(p.fd);
            p.fd = -1;
          } else {
            lose(p, "call refused: " + j.dump());
          }
        }
      }
    }
  }
  return r;
}

// A server listening on a fresh endpoint in a temporary folder, served on its own thread.
class Harness {
 public:
  explicit Harness(Config cfg) {
    auto ep = Listen(SocketPaths::In(dir_.path() + "/s"));
    if (!ep) std::abort();
    ep_ = std::move(*ep);
    cfg.token = ep_.Token();
    server_ = std::make_unique<Server>(std::move(cfg));
  }
  ~Harness() { Stop(); }

  void Start() {
    serving_ = std::thread([this] { serve_status_ = server_->Serve(ep_.Listener()); });
  }
  void Stop() {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    ep_.Close();
  }

  Server& server() { return *server_; }
  Endpoint& endpoint() { return ep_; }
  const std::string& token() const { return ep_.Token(); }
  const std::string& socket() const { return ep_.Paths().socket; }
  std::unique_ptr<Client> Dial() { return std::make_unique<Client>(socket()); }
  // A client that said hello as `kind` and read the answer.
  std::unique_ptr<Client> Attach(const std::string& kind = "face") {
    auto c = Dial();
    c->SendLine(HelloLine(token(), kind));
    auto r = c->ReadJson();
    if (!r || !r->contains("result")) return nullptr;
    return c;
  }

 private:
  TempDir dir_;
  Endpoint ep_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Status serve_status_;
};

}  // namespace quiv::rpc::testkit
