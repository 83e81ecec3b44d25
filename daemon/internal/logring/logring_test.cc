#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"
#include "internal/logring/output.h"
#include "internal/logring/ring.h"
#include "testing/tmptree.h"

namespace quiv::logring {
namespace {

// A value that counts how often it is printed.
struct Counted {
  int* prints;
};
std::string ToText(const Counted& c) {
  ++*c.prints;
  return "counted";
}

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::vector<std::string> written;
  RingLogger log{clk, [this](std::string_view l) { written.emplace_back(l); }};
};

TEST(RingLogger, LineFormatOnWriterAndRing) {
  Fixture f;
  f.log.Info("rpc", "client connected", "kind", "cli", "pid", 42, "ok", true, "err",
             base::Error("rpc: hello: bad token"));
  f.log.SetMinLevel("debug");
  f.log.Debug("core", "d");
  f.log.Warn("core", "w");
  f.log.Error("core", "e");
  f.log.Log("verbose", "core", "odd level");
  ASSERT_EQ(f.written.size(), 5u);
  EXPECT_EQ(
      f.written[0],
      "2026-01-01T00:00:00Z INFO  rpc: client connected kind=cli pid=42 ok=true err=rpc: hello: bad token\n");
  EXPECT_EQ(f.written[1], "2026-01-01T00:00:00Z DEBUG core: d\n");
  EXPECT_EQ(f.written[2], "2026-01-01T00:00:00Z WARN  core: w\n");
  EXPECT_EQ(f.written[3], "2026-01-01T00:00:00Z ERROR core: e\n");
  EXPECT_EQ(f.written[4], "2026-01-01T00:00:00Z VERBOSE core: odd level\n");  // longer than five: unpadded
  auto tail = f.log.Tail(0, "");
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail[0].at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(tail[0].level, "info");
  EXPECT_EQ(tail[0].module, "rpc");
  EXPECT_EQ(tail[0].msg, "client connected kind=cli pid=42 ok=true err=rpc: hello: bad token");
  EXPECT_EQ(tail[4].level, "verbose");
}

TEST(RingLogger, ValuePrinting) {
  Fixture f;
  f.log.Info("m", "v", "ms", 1500ms, "ns", 0ns, "long", 3723s, "json", nlohmann::json{{"a", 1}}, "list",
             std::vector<int>{1, 2}, "none", std::optional<int>(), "f", 2.5, "dangling");
  EXPECT_EQ(f.log.Tail(1, "")[0].msg,
            R"(v ms=1.5s ns=0s long=1h2m3s json={"a":1} list=[1 2] none=<nil> f=2.5)");
}

TEST(RingLogger, BelowMinimumIsDroppedAndUnknownMinimumRanksAsError) {
  Fixture f;
  f.log.SetMinLevel("warn");
  f.log.Info("m", "dropped");
  EXPECT_TRUE(f.log.Tail(10, "").empty());
  EXPECT_TRUE(f.written.empty());
  f.log.SetMinLevel("loud");
  EXPECT_EQ(f.log.MinLevel(), "loud");
  f.log.Warn("m", "dropped too");
  f.log.Error("m", "kept");
  f.log.Log("fatal", "m", "kept too");
  ASSERT_EQ(f.written.size(), 2u);
  EXPECT_EQ(f.written[1], "2026-01-01T00:00:00Z FATAL m: kept too\n");
}

TEST(RingLogger, BelowMinimumBuildsNoText) {
  Fixture f;
  int prints = 0;
  f.log.Debug("m", "skipped", "v", Counted{&prints});
  EXPECT_EQ(prints, 0);
  f.log.Info("m", "taken", "v", Counted{&prints});
  EXPECT_EQ(prints, 1);
  EXPECT_EQ(f.log.Tail(1, "")[0].msg, "taken v=counted");
}

TEST(RingLogger, SensitiveKeysAreRedactedInAnyCase) {
  Fixture f;
  const char* keys[] = {"token",    "TOKEN", "ToKeN", "email", "Phone",
                        "password", "text",  "code",  "words", "cc"};
  for (const char* k : keys) f.log.Info("m", "kv", k, "hunter2-value");
  for (const auto& l : f.log.Tail(100, "")) {
    EXPECT_EQ(l.msg.find("hunter2"), std::string::npos) << l.msg;
    EXPECT_NE(l.msg.find("=[redacted]"), std::string::npos) << l.msg;
  }
  f.log.Info("m", "kv", "name", "alice", "tokens", "plain");
  EXPECT_EQ(f.log.Tail(1, "")[0].msg, "kv name=alice tokens=plain");
  EXPECT_TRUE(IsSensitiveKey("Refresh_Token"));
  EXPECT_FALSE(IsSensitiveKey("path"));
}

TEST(RingLogger, EveryControlCharacterBecomesASpace) {
  Fixture f;
  f.log.Info("m", "line\none", "client", std::string("evil\r\x1b[2J\t\x7f") + std::string(1, '\0') + "x");
  EXPECT_EQ(f.log.Tail(1, "")[0].msg, "line one client=evil  [2J   x");
  EXPECT_EQ(f.written[0].find('\n'), f.written[0].size() - 1);
}

TEST(RingLogger, RegisteredSecretsAndTokensScrubbedInOneLine) {
  Fixture f;
  const std::string socket_token = "s0ck3t-t0k3n-1234";  // shorter than 40: only its registration catches it
  f.log.AddSecret(socket_token);
  f.log.AddSecret("short7!");  // under 8 bytes: not registered
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string run(48, 'a');
  f.log.Warn("link", "dial failed: sent " + socket_token +
                         " with Authorization: Bearer abcdefgh12345678 and " + jwt + " then " + run +
                         " short7! end");
  EXPECT_EQ(
      f.log.Tail(1, "")[0].msg,
      "dial failed: sent [redacted] with Authorization: Bearer [redacted] and [redacted] then [redacted] "
      "short7! end");
  EXPECT_EQ(f.log.Scrub("rpc: token " + socket_token + " refused"), "rpc: token [redacted] refused");
  f.log.DropSecret(socket_token);
  EXPECT_EQ(f.log.Scrub(socket_token), socket_token);
}

TEST(RingLogger, DropSecretRemovesOnlyTheFirstEntry) {
  Fixture f;
  f.log.AddSecret("secret-one");
  f.log.AddSecret("secret-one");
  f.log.DropSecret("secret-one");
  EXPECT_EQ(f.log.Scrub("x secret-one"), "x [redacted]");
  f.log.DropSecret("secret-one");
  EXPECT_EQ(f.log.Scrub("x secret-one"), "x secret-one");
}

TEST(Scrub, PatternTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Query strings: only the value goes.
      {"GET /cb?code=abc123XYZ&state=s1", "GET /cb?code=[redacted]&state=s1"},
      {"token=abc;x api_key=zzz,other", "token=[redacted] api_key=[redacted],other"},
      {"(key=v1) {secret=v2}", "(key=[redacted]) {secret=[redacted]}"},
      {"monkey=banana", "monkey=banana"},
      // JSON members: string values only, escaped quotes inside.
      {R"(body {"password": "a\"b\"c", "n": 1})", R"(body {"password": "[redacted]", "n": 1})"},
      {R"({"Code":123,"text":"hi"})", R"({"Code":123,"text":"[redacted]"})"},
      {R"({"name":"bob"})", R"({"name":"bob"})"},
      {"err {\"text\": \"a\\\nb\"} end", R"(err {"text": "[redacted]"} end)"},
      // One-time codes in words.
      {"your code is 123456.", "your code is [redacted]."},
      {"OTP: 9876", "OTP: [redacted]"},
      {"code 123", "code 123"},
      {"passcode was 12345678 ok", "passcode was [redacted] ok"},
      // Authorization header values keep the scheme as written.
      {"authorization: BEARER abc.def-ghi_123", "authorization: BEARER [redacted]"},
      {"Basic dXNlcjpwYXNz", "Basic [redacted]"},
      {"bearer short", "bearer short"},
      // Google sign-in secrets.
      {"got 4/0AbCdEfGhIjKlMnOpQrStUvWx back", "got [redacted] back"},
      {"secret GOCSPX-abc_DEF-1 used", "secret [redacted] used"},
      // JWTs and long runs.
      {"jwt eyJabcdef.ghijkl.mn end", "jwt [redacted] end"},
      {"eyJabc.def.g", "eyJabc.def.g"},
      {std::string(39, 'x'), std::string(39, 'x')},
      {std::string(40, 'x') + " " + std::string(39, 'y'), "[redacted] " + std::string(39, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubPatterns(c.in), c.want) << c.in;
}

TEST(RingLogger, TailWindowsAndLevels) {
  Fixture f;
  f.log.SetMinLevel("debug");
  for (int i = 1; i <= 1003; ++i) {
    const char* level = i % 4 == 0 ? "warn" : (i % 2 == 0 ? "info" : "debug");
    f.log.Log(level, "m", std::to_string(i));
  }
  auto t500 = f.log.Tail(500, "");
  ASSERT_EQ(t500.size(), 500u);
  EXPECT_EQ(t500.front().msg, "504");
  EXPECT_EQ(t500.back().msg, "1003");
  auto t0 = f.log.Tail(0, "");
  ASSERT_EQ(t0.size(), 100u);
  EXPECT_EQ(t0.front().msg, "904");
  EXPECT_EQ(f.log.Tail(9999, "").size(), 500u);
  auto warn = f.log.Tail(300, "warn");
  ASSERT_EQ(warn.size(), 250u);  // only 250 warn lines survive in the last 1,000
  EXPECT_EQ(warn.front().msg, "4");
  EXPECT_EQ(warn.back().msg, "1000");
  for (const auto& l : warn) EXPECT_EQ(l.level, "warn");
  EXPECT_EQ(f.log.Tail(3, "warn").front().msg, "992");
}

TEST(RingLogger, RingWithoutWriterAndConcurrentLogging) {
  auto clk = std::make_shared<clock::ManualClock>();
  RingLogger log(clk, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) log.Info("m", "line", "t", t, "i", i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Tail(500, "").size(), 500u);
}

TEST(CaptureLogger, RecordsRenderedEntries) {
  CaptureLogger cap("info");
  Logger& log = cap;
  log.Debug("m", "hidden");
  log.Info("hands", "approved", "tool", "laptop_write", "token", "xyz");
  ASSERT_EQ(cap.Entries().size(), 1u);
  EXPECT_EQ(cap.Entries()[0].msg, "approved tool=laptop_write token=[redacted]");
  EXPECT_TRUE(cap.Contains("tool=laptop_write"));
  EXPECT_EQ(cap.Count("info"), 1u);
  EXPECT_FALSE(Discard()->Enabled("error"));
  Discard()->Error("m", "nothing");
}

// ---- Output: real descriptors, the manual clock for retries ------------------------------------

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  std::string Drain() {
    std::string out;
    char b[65536];
    for (;;) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return out;
      ssize_t n = ::read(r, b, sizeof b);
      if (n <= 0) return out;
      out.append(b, size_t(n));
    }
  }
};

std::string NumberedLine(int i) { return "line " + std::to_string(i) + " " + std::string(200, 'x') + "\n"; }

// Lines are whole, in order, and the ones missing are exactly the ones counted.
void ExpectWholeLinesInOrder(const std::string& got, int written, uint64_t dropped) {
  std::vector<int> numbers;
  size_t reports = 0;
  size_t pos = 0;
  while (pos < got.size()) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "a line was cut";
    std::string line = got.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    if (line.find("WARN  logring: ") != std::string::npos) {
      EXPECT_NE(line.find(std::to_string(dropped) + " log lines dropped: the output did not take them"),
                std::string::npos)
          << line;
      ++reports;
      continue;
    }
    ASSERT_EQ(line, NumberedLine(std::stoi(line.substr(5))));
    numbers.push_back(std::stoi(line.substr(5)));
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(numbers.size() + dropped, size_t(written));
  EXPECT_EQ(reports, dropped > 0 ? 1u : 0u);
}

TEST(Output, PipeNobodyReadsCostsLinesNotTime) {
  auto clk = std::make_shared<clock::ManualClock>();
  Pipe p;
  auto out = Output::New({p.w, clk});
  const int n = 2000;  // about 400 KiB: far more than the pipe and the buffer hold
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) out->Write(NumberedLine(i));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // not one write waited for the reader
  uint64_t dropped = out->Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_FALSE(out->Ended());

  // The reader comes back: the retries drain the buffer, then the count is told once.
  std::string got;
  for (int i = 0; i < 50 && got.find("log lines dropped") == std::string::npos; ++i) {
    got += p.Drain();
    clk->Advance(2s);
  }
  got += p.Drain();
  ExpectWholeLinesInOrder(got, n, dropped);
  // Everything after goes straight through again.
  out->Write(NumberedLine(n));
  EXPECT_EQ(p.Drain(), NumberedLine(n));
  EXPECT_EQ(clk->Pending(), 0u);
}

TEST(Output, ReaderGoneEndsWritingThere) {
  struct sigaction old {
  }, ign{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto clk = std::make_shared<clock::ManualClock>();
  Pipe p;
  auto out = Output::New({p.w, clk});
  out->Write("first\n");
  ::close(p.r);
  p.r = -1;
  out->Write("second\n");
  EXPECT_TRUE(out->Ended());
  out->Write("third\n");  // nothing more is tried
  EXPECT_EQ(clk->Pending(), 0u);
  sigaction(SIGPIPE, &old, nullptr);
}

// A socket (journald's kind of standard error) and a regular file take the other two ways out.
TEST(Output, SocketAndFile) {
  auto clk = std::make_shared<clock::ManualClock>();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  {
    auto out = Output::New({sv[0], clk});
    const int n = 3000;
    for (int i = 0; i < n; ++i) out->Write(NumberedLine(i));
    EXPECT_GT(out->Dropped(), 0u);
    std::string got;
    char b[65536];
    for (int i = 0; i < 200 && got.find("log lines dropped") == std::string::npos; ++i) {
      for (;;) {
        ssize_t r = ::recv(sv[1], b, sizeof b, MSG_DONTWAIT);
        if (r <= 0) break;
        got.append(b, size_t(r));
      }
      clk->Advance(2s);
    }
    ExpectWholeLinesInOrder(got, n, out->Dropped());
  }
  ::close(sv[0]);
  ::close(sv[1]);

  char path[] = "/tmp/output-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  quiv::testkit::RemoveWhenTestEnds(path);
  {
    auto out = Output::New({fd, clk});
    for (int i = 0; i < 500; ++i) out->Write(NumberedLine(i));
    EXPECT_EQ(out->Dropped(), 0u);
  }
  std::string got(size_t(::lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), ssize_t(got.size()));
  ExpectWholeLinesInOrder(got, 500, 0);
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace quiv::logring
