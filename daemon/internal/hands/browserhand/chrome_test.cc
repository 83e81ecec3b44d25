// Real headless Chromium over the DevTools pipe against a loopback server of our own, under made-up
// hosts mapped to it: the guards keep the tab inside its hosts, and what they stop never reaches the
// server. Runs as root, so the tests set NoSandbox (release builds never add it).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/session.h"
#include "internal/hands/browserhand/testchrome.h"
#include "internal/hands/testdir.h"
#include "testing/httpd/httpd.h"

namespace quiv::browserhand {
namespace {

using namespace std::chrono_literals;

// Polls a condition of the real browser, bounded by real time.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Processes of a group, from /proc.
std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0, pg = 0;
    rest >> state >> ppid >> pg;
    if (pg == pgid && state != "Z") out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Whether any process of the group holds a listening TCP socket.
bool GroupListens(int pgid) {
  std::set<std::string> listening;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
      ls >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode;
      if (st == "0A") listening.insert("socket:[" + inode + "]");
    }
  }
  for (int pid : GroupMembers(pgid)) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (auto* e = ::readdir(d)) {
      char buf[256];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      if (listening.count(buf)) {
        ::closedir(d);
        return true;
      }
    }
    ::closedir(d);
  }
  return false;
}

class ChromeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chrome_ = Chromium();
    if (chrome_.empty()) return;
    auto h = quiv::testing::Httpd::Start();
    ASSERT_TRUE(h) << h.error();
    server_ = std::move(*h).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (chrome_.empty()) GTEST_SKIP() << "no chromium installed";
  }

  LaunchConfig Config(std::vector<std::string> hosts) {
    LaunchConfig lc;
    lc.chrome_path = chrome_;
    lc.dirs = DirsFor(dir_.path());
    lc.headless = true;
    lc.no_sandbox = geteuid() == 0;
    lc.hosts = std::move(hosts);
    lc.resolve = {{"shop.example.test", "127.0.0.1"}, {"cdn.other.test", "127.0.0.1"}};
    lc.extra_flags = {"--disable-gpu"};
    return lc;
  }

  std::string Base(const std::string& host) {
    return "http://" + host + ":" + std::to_string(server_->Port());
  }

  static std::string chrome_;
  static quiv::testing::Httpd* server_;
  hands::TestDir dir_;
};

std::string ChromeTest::chrome_;
quiv::testing::Httpd* ChromeTest::server_ = nullptr;

TEST_F(ChromeTest, TheGuardsKeepTheTabInsideItsHosts) {
  std::string cdn = Base("cdn.other.test");
  std::string page = "<html><head><title>Shop</title><script src='" + cdn + "/s.js'></script></head><body>";
  for (int i = 0; i < 100; ++i) page += "<img src='" + cdn + "/i" + std::to_string(i) + ".png'>";
  page += "<iframe id='f' src='" + cdn + "/frame'></iframe><script>fetch('" + cdn +
          "/api').catch(() => {});</script></body></html>";
  server_->Page("/shop", "text/html", page);
  server_->Page("/frame", "text/html", "<p>frame</p>");
  server_->Page("/ok", "text/html", "<p>ok</p>");

  // Both network walls off: only the request guard stands between the page and the blocked host,
  // which resolves to the same server, so a leak would show in its log.
  LaunchConfig lc = Config({"shop.example.test"});
  std::mutex rows_mu;
  std::vector<hands::Row> rows;
  auto s = Launch({}, {WithAudit([&](const hands::Row& r) {
                    std::lock_guard<std::mutex> l(rows_mu);
                    rows.push_back(r);
                    return base::Status{};
                  })},
                  lc);
  ASSERT_TRUE(s) << s.error();
  auto sess = *s;
  EXPECT_GT(sess->Pid(), 1);
  EXPECT_FALSE(GroupListens(sess->Pid()));

  auto ctx = base::Context::WithTimeout({}, 20s);
  // The tab starts blank, not on the browser's own new-tab page: nothing is blocked before the task
  // opens anything, on a fast machine or a slow one.
  sess->Settle(ctx);
  EXPECT_EQ(sess->Location(ctx), "about:blank");
  EXPECT_TRUE(sess->BlockedList().empty())
      << sess->BlockedList()[0].reason << " " << sess->BlockedList()[0].host;
  auto nav = sess->Client()->Call(ctx, "Page.navigate", {{"url", Base("shop.example.test") + "/shop"}},
                                  sess->TabSession());
  ASSERT_TRUE(nav) << nav.error();
  sess->Settle(ctx);
  ASSERT_TRUE(Eventually([&] { return sess->Counts()["host_blocked"] >= 103; }))
      << sess->Counts()["host_blocked"];
  EXPECT_EQ(server_->HitsFor("cdn.other.test"), 0u);
  EXPECT_GE(server_->HitsFor("shop.example.test"), 1u);
  EXPECT_EQ(sess->Location(ctx), Base("shop.example.test") + "/shop");
  EXPECT_EQ(sess->PageHost(ctx), "shop.example.test");
  EXPECT_EQ(sess->Info(ctx).title, "Shop");

  auto tree = sess->Client()->Call(ctx, "Page.getFrameTree", nlohmann::json::object(), sess->TabSession());
  ASSERT_TRUE(tree);
  std::string child = tree->value("/frameTree/childFrames/0/frame/url"_json_pointer, std::string());
  EXPECT_TRUE(child == "about:blank" || child.rfind("chrome-error://", 0) == 0) << child;

  {
    std::lock_guard<std::mutex> l(rows_mu);
    std::vector<int64_t> counts;
    for (const auto& r : rows) {
      if (r.kind == "browser_block" && r.reason == "host_blocked") counts.push_back(r.objects);
    }
    EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 64}));
  }
  EXPECT_EQ(sess->BlockedList().size(), 103u);
  EXPECT_EQ(sess->BlockedList()[0].host, "cdn.other.test");

  // A pop-up is closed at once and recorded.
  auto pop = sess->Client()->Call(
      ctx, "Runtime.evaluate",
      {{"expression", "window.open('" + Base("shop.example.test") + "/ok'); 1"}, {"userGesture", true}},
      sess->TabSession());
  ASSERT_TRUE(pop) << pop.error();
  EXPECT_TRUE(Eventually([&] { return sess->Counts()["window_blocked"] >= 1; }));

  int pid = sess->Pid();
  sess->Kill();
  sess->Kill();
  EXPECT_TRUE(sess->Closed());
  EXPECT_TRUE(Eventually([&] { return GroupMembers(pid).empty(); }));
}

// The same profile again and again, each start straight after the last one's kill: every launch
// reaches a ready tab, and no process of ours outlives its kill, the crash handler included.
TEST_F(ChromeTest, RelaunchesOnTheSameProfileLeaveNothingBehind) {
  LaunchConfig lc = Config({"shop.example.test"});
  server_->Page("/ok", "text/html", "<p>ok</p>");
  std::vector<int> pids;
  for (int i = 0; i < 4; ++i) {
    auto s = Launch({}, {}, lc);
    ASSERT_TRUE(s) << "launch " << i << ": " << s.error();
    auto sess = *s;
    // Killed the moment it is ready, while Chrome is still writing its profile, every other time.
    if (i % 2 == 1) {
      auto ctx = base::Context::WithTimeout({}, 30s);
      auto nav = sess->Client()->Call(ctx, "Page.navigate", {{"url", Base("shop.example.test") + "/ok"}},
                                      sess->TabSession());
      ASSERT_TRUE(nav) << "launch " << i << ": " << nav.error();
    }
    pids.push_back(sess->Pid());
    if (i % 2 == 0) {
      sess->Kill();
    } else {
      sess->Close();
    }
  }
  for (int pid : pids) EXPECT_TRUE(Eventually([&] { return GroupMembers(pid).empty(); }, 20s));
  // Left alone, the crash handler outlives Chrome by many seconds; the kill takes it at once.
  EXPECT_TRUE(Eventually([&] { return !StraysAlive(lc.dirs); }, 5s));
}

}  // namespace
}  // namespace quiv::browserhand
