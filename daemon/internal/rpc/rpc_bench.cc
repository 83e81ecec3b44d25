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
#include "testing/bench/socket_bench.h"

namespace {

using namespace quiv;
using namespace quiv::benchkit;

// Each connection has one thread that sends a request and waits for its reply before sending the
// next, so at most conns calls are under way at once. The result is calls finished across all
// threads per second of elapsed time.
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
  // Read after every Attach, so connecting is not part of the measured time.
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
      // Added once per thread, which keeps the threads from contending for one counter during the
      // run.
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, since each thread still finishes and counts the call it was in when
  // stop was set.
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

// Measures two things over the same clients: the time from one Emit until the slowest client has
// the line, and the event rate in bursts. A thread per client counts lines as they arrive, and
// this thread waits on those counters.
FanOut EventFanOut(rpc::Server& server, const std::string& socket, const std::string& token, int clients,
                   int rounds, int burst_events) {
  std::vector<int> fds;
  // Sized once, because atomics cannot be moved and the vector could not grow; the counters start
  // at zero.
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
  // Spins until every client has counted at least n lines. The counts run on over the whole
  // function, so n is a running total, not a number per round.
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
    // burst_events has to stay below the queue limit: a client dropped for a full queue would stop
    // counting, and the wait below would not end.
    for (int k = 0; k < burst_events; ++k) server.Emit("status.changed", p);
    expect += burst_events;
    all_at(expect);
  }
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  // Shutting down first ends the blocked reads, so each thread leaves its loop and deletes its
  // Reader. The descriptors are closed only after the joins, when no thread can still be using
  // them.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : ts) t.join();
  for (int fd : fds) ::close(fd);
  // Counts each event once however many clients receive it: 50 bursts of 200 events in 0.5 s give
  // 20000 events/s, which for 64 clients main prints as 1280000 lines/s.
  return {Summarise(us), bursts * burst_events / el};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") quick = true;
  int rounds = quick ? 2000 : 20000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "rpcbench-XXXXXX").string();
  // mkdtemp writes the real name over the XXXXXX in place, so dir is copied from tmpl only
  // afterwards.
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
  // The handler returns a fixed text, which leaves the cost of the call path itself as the thing
  // measured.
  server.Register("status.get",
                  [](rpc::Call&) -> rpc::HandlerResult { return rpc::Reply::Raw(R"({"ok":true})"); });
  // Serve holds its thread while the server runs, so it gets one of its own.
  std::thread serving([&] { (void)server.Serve(ep->Listener()); });

  Stats raw = RawPingPong(dir, rounds);
  Stats rt = RpcRoundTrip(ep->Paths().socket, ep->Token(), rounds);
  double secs = quick ? 0.3 : 2.0;
  double c1 = CallsPerSecond(ep->Paths().socket, ep->Token(), 1, secs);
  double c16 = CallsPerSecond(ep->Paths().socket, ep->Token(), 16, secs);
  int clients = 64;
  // Stops one short of the end so that a value always follows; a trailing --clients is ignored and
  // 64 stays.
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

  // Closing comes before the join, which waits for Serve to return; the endpoint and its folder go
  // last, once nothing is serving from them.
  server.Close();
  serving.join();
  ep->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
