// A face line through the line gate and the link to the daemon and its reply back, against a bare
// ping on a raw client connection to the same daemon, in the same run: the median round trip of
// 20,000 lines each, the two in turns (a line of each a round, so that a machine whose load moves
// weighs on both alike). The daemon is the test build (QUIV_BENCH_DAEMON names another), started here
// in a private folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/nodelink/link.h"
#include "pkg/nodeclient/client.h"
#include "testing/bench/daemon_bench.h"

namespace fs = std::filesystem;
using namespace quiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 20000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  int rc = 0;
  auto daemon =
      benchkit::BenchDaemon::Start("facelink", std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild", &rc);
  if (!daemon) return rc;
  const std::string socket = daemon->Socket();
  const std::string token = (fs::path(socket).parent_path() / "node.token").string();

  // The floor: a raw face connection, one ping at a time, its replies read on a thread of their own
  // and handed back to the sender, as the link's reading task hands them to the pages.
  nodeclient::Options o = nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "face", "bench");
  auto raw = nodeclient::Connect(base::Context::Background(), o);
  if (!raw) {
    std::printf("facelink: %s\n", raw.error().Text().c_str());
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t raw_answered = -1;
  bool lost = false;
  std::thread reader([&] {
    // Until the connection is shut below: a line without an id (an event) is read and passed over.
    for (;;) {
      auto line = raw->reader->ReadLine();
      std::lock_guard l(mu);
      if (!line) {
        lost = true;
        cv.notify_all();
        return;
      }
      auto p = line->find("\"id\":");
      if (p != std::string::npos) raw_answered = std::strtoll(line->c_str() + p + 5, nullptr, 10);
      cv.notify_all();
    }
  });
  struct Joined {
    std::thread& t;
    int fd;
    ~Joined() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } joined{reader, raw->conn.get()};

  // The app's path: the gate vets and rewrites the line, the link writes it, the reply comes back
  // through the link's reading task as a raw line for the pages.
  handsgate::Book book;
  handsgate::Gate::Config gc;
  gc.book = &book;
  gc.key = handsgate::TokenFileKey(token);
  handsgate::Gate gate(gc);
  bool up = false;
  int64_t answered = -1;
  nodelink::Options lo;
  lo.socket = socket;
  lo.token_file = token;
  lo.on_link = [&](const std::string& s) {
    std::lock_guard l(mu);
    up = s == "up";
    cv.notify_all();
  };
  lo.on_line = [&](const std::string& line) {
    // Our own replies carry ids 1,000,000 and up.
    auto p = line.find("\"id\":");
    if (p == std::string::npos) return;
    int64_t id = std::strtoll(line.c_str() + p + 5, nullptr, 10);
    std::lock_guard l(mu);
    answered = id;
    cv.notify_all();
  };
  auto link = nodelink::Link::New(std::move(lo));
  link->Start();
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return up; })) {
      std::printf("facelink: the link did not come up\n");
      return 1;
    }
  }

  // The two in turns, a line of each a round, so that both see the same machine.
  std::vector<double> floor, face;
  for (int i = 0; i < kLines; ++i) {
    {
      const int64_t id = 100 + i;
      const std::string line =
          R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
      auto t0 = Clock::now();
      if (::write(raw->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return raw_answered == id || lost; });
      if (lost) return 1;
      floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
      const int64_t id = 1000000 + i;
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
      auto t0 = Clock::now();
      auto v = gate.Outgoing(line);
      if (v.forward.empty() || !link->Send(v.forward)) return 1;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return answered == id; });
      face.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  link->Close();
  const double f = Median(floor), a = Median(face);
  std::printf(
      "facelink: median round trip over %d lines: gate+link %.1f us, raw client ping (floor) %.1f us, ratio "
      "%.3f (goal <= 1.15)\n",
      kLines, a, f, a / f);
  return 0;
}
