// Measures the local server over real Unix sockets against a raw socket ping-pong in the same run:
// round trip of a trivial call (median, p99), calls per second over 1 and 16 connections, and event
// fan-out to 64 clients. Run it from a Release build: bench/bench_rpc [--quick].
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/rpc/endpoint.h"
#include "internal/rpc/server.h"

namespace {

using namespace quiv;
using Clock = std::chrono::steady_clock;

int Dial(const std::string& path) {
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

void SendAll(int fd, std::string_view s) {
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

Stats Summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"status.get","params":{}})"
                             "\n";
const std::string kRawReply = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"
                              "\n";

// The raw baseline: an echo thread answering each line with a fixed line, over the same kind of socket.
Stats RawPingPong(const std::string& dir, int rounds) {
  std::string path = dir + "/raw.sock";
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(ln, 4);
  std::thread echo([ln] {
    int c = ::accept(ln, nullptr, nullptr);
    Reader r(c);
    std::string line;
    while (r.Line(line)) SendAll(c, kRawReply);
    ::close(c);
  });
  int fd = Dial(path);
  Reader r(fd);
  std::string line;
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds + 1000; ++i) {
    auto t0 = Clock::now();
    SendAll(fd, kRequest);
    r.Line(line);
    if (i >= 1000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  echo.join();
  ::close(ln);
  return Summarise(us);
}

int Attach(const std::string& socket, const std::string& token, Reader** reader_out = nullptr) {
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

Stats RpcRoundTrip(const std::string& socket, const std::string& token, int rounds) {
  Reader* r;
  int fd = Attach(socket, token, &r);
  std::string line;
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds + 1000; ++i) {
    auto t0 = Clock::now();
    SendAll(fd, kRequest);
    r->Line(line);
    if (i >= 1000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  delete r;
  ::close(fd);
  return Summarise(us);
}

double CallsPerSecond(const std::string& socket, const std::string& token, int conns, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  std::vector<int> fds;
  std::vector<Reader*> readers;
  for (int i = 0; i < conns; ++i) {
    Reader* r;
    fds.push_back(Attach(socket, token, &r));
    readers.push_back(r);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      std::string line;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        SendAll(fds[i], kRequest);
        readers[i]->Line(line);
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < conns; ++i) {
    delete readers[i];
    ::close(fds[i]);
  }
  return static_cast<double>(total.load()) / el;
}

struct FanOut {
  Stats latency;  // emit to the last of the clients having the line
  double events_per_s;
};

FanOut EventFanOut(rpc::Server& server, const std::string& socket, const std::string& token, int clients,
                   int rounds, int burst_events) {
  std::vector<int> fds;
  std::vector<std::atomic<long>> got(clients);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    Reader* r;
    fds.push_back(Attach(socket, token, &r));
    ts.emplace_back([r, &got, i] {
      std::string line;
      while (r->Line(line)) got[i].fetch_add(1, std::memory_order_release);
      delete r;
    });
  }
  auto all_at = [&](long n) {
    for (;;) {
      bool ok = true;
      for (auto& g : got)
        if (g.load(std::memory_order_acquire) < n) {
          ok = false;
          break;
        }
      if (ok) return;
      std::this_thread::yield();
    }
  };
  nlohmann::json payload = {{"state", "ready"}, {"n", 1}};
  rpc::Reply p(payload);
  std::vector<double> us;
  long expect = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    server.Emit("status.changed", p);
    ++expect;
    all_at(expect);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Throughput: bursts that stay under the queue of 256, each waited for.
  const int bursts = 50;
  auto t0 = Clock::now();
  for (int b = 0; b < bursts; ++b) {
    for (int k = 0; k < burst_events; ++k) server.Emit("status.changed", p);
    expect += burst_events;
    all_at(expect);
  }
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : ts) t.join();
  for (int fd : fds) ::close(fd);
  return {Summarise(us), bursts * burst_events / el};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") quick = true;
  int rounds = quick ? 2000 : 20000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "rpcbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl;

  auto ep = rpc::Listen(rpc::SocketPaths::In(dir + "/s"));
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().Text().c_str());
    return 1;
  }
  auto cat = std::make_shared<rpc::TableCatalogue>();
  cat->Methods({"hello", "status.get"});
  rpc::Config cfg;
  cfg.catalogue = cat;
  cfg.token = ep->Token();
  rpc::Server server(std::move(cfg));
  server.Register("status.get",
                  [](rpc::Call&) -> rpc::HandlerResult { return rpc::Reply::Raw(R"({"ok":true})"); });
  std::thread serving([&] { (void)server.Serve(ep->Listener()); });

  Stats raw = RawPingPong(dir, rounds);
  Stats rt = RpcRoundTrip(ep->Paths().socket, ep->Token(), rounds);
  double secs = quick ? 0.3 : 2.0;
  double c1 = CallsPerSecond(ep->Paths().socket, ep->Token(), 1, secs);
  double c16 = CallsPerSecond(ep->Paths().socket, ep->Token(), 16, secs);
  int clients = 64;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--clients") clients = std::atoi(argv[i + 1]);
  FanOut fo = EventFanOut(server, ep->Paths().socket, ep->Token(), clients, quick ? 200 : 2000, 200);

  std::printf("raw unix ping-pong        median %7.2f us   p99 %7.2f us\n", raw.median_us, raw.p99_us);
  std::printf("rpc trivial call          median %7.2f us   p99 %7.2f us   (%.2fx raw median)\n", rt.median_us,
              rt.p99_us, rt.median_us / raw.median_us);
  std::printf("calls per second          1 conn %9.0f   16 conns %9.0f\n", c1, c16);
  std::printf("event fan-out, %d clients median %7.2f us   p99 %7.2f us   (emit to last receiver)\n", clients,
              fo.latency.median_us, fo.latency.p99_us);
  std::printf("event fan-out, %d clients %9.0f events/s  (%.0f lines/s delivered)\n", clients,
              fo.events_per_s, fo.events_per_s * clients);

  server.Close();
  serving.join();
  ep->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
