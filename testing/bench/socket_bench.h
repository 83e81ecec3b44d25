// Socket helpers the local-server benchmarks share: a dial, a line reader, the raw Unix-socket
// ping-pong floor, a hello and a round-trip timer, all over real sockets.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::benchkit {

using Clock = std::chrono::steady_clock;

inline int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

inline void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads whole lines from a socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next line (without LF); false at end of input.
  bool Line(std::string& out) {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        return true;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

struct Stats {
  double median_us, p99_us;
};

inline Stats Summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

inline const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"status.get","params":{}})"
                                    "\n";
inline const std::string kRawReply = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"
                                     "\n";

// Times rounds round trips of request over fd (after 1,000 more that are not counted).
inline Stats TimeRoundTrips(int fd, Reader& r, int rounds, const std::string& request) {
  std::string line;
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds + 1000; ++i) {
    auto t0 = Clock::now();
    SendAll(fd, request);
    r.Line(line);
    if (i >= 1000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return Summarise(us);
}

// Accepts one connection on ln and answers each of its lines with a fixed line until it ends.
inline void ServeEcho(int ln) {
  int c = ::accept(ln, nullptr, nullptr);
  Reader r(c);
  std::string line;
  while (r.Line(line)) SendAll(c, kRawReply);
  ::close(c);
}

// The raw baseline: an echo thread answering each line with a fixed line, over the same kind of socket.
inline Stats RawPingPong(const std::string& dir, int rounds) {
  std::string path = dir + "/raw.sock";
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(ln, 4);
  std::thread echo([ln] { ServeEcho(ln); });
  int fd = Dial(path);
  Reader r(fd);
  Stats st = TimeRoundTrips(fd, r, rounds, kRequest);
  ::close(fd);
  echo.join();
  ::close(ln);
  return st;
}

inline int Attach(const std::string& socket, const std::string& token, Reader** reader_out = nullptr) {
  int fd = Dial(socket);
  nlohmann::json p = {
      {"token", token},
      {"contract", "0.2.3"},
      {"client", {{"kind", "test"}, {"name", "bench"}, {"version", "1.0.0"}, {"platform", "linux"}}}};
  SendAll(fd, std::string(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":)") + p.dump() + "}\n");
  auto* r = new Reader(fd);
  std::string line;
  if (!r->Line(line) || line.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "hello failed: %s\n", line.c_str());
    std::exit(1);
  }
  if (reader_out)
    *reader_out = r;
  else
    delete r;
  return fd;
}

inline Stats RpcRoundTrip(const std::string& socket, const std::string& token, int rounds,
                          const std::string& request = kRequest) {
  Reader* r;
  int fd = Attach(socket, token, &r);
  Stats st = TimeRoundTrips(fd, *r, rounds, request);
  delete r;
  ::close(fd);
  return st;
}

}  // namespace quiv::benchkit
