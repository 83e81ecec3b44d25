// Test helpers for the local server: a temporary endpoint, a served Server over it and line clients.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
