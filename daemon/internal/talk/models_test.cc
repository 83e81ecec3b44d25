#include "internal/talk/models.h"

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/rpc/error.h"
#include "testing/httpd/httpd.h"

namespace quiv::talk {
namespace {

using nlohmann::json;

std::string Why(const base::Error& e) {
  auto r = rpc::AsError(e);
  return r.problem ? r.problem->reason + ": " + r.problem->message : r.message;
}

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("talk-models-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto h = quiv::testing::Httpd::Start();
    ASSERT_TRUE(h);
    httpd_ = std::move(*h);
    body_ = std::string(600000, 'm');
    for (std::size_t i = 0; i < body_.size(); i += 7) body_[i] = static_cast<char>(i);
    spec_ = {"stt-test", "stt-test.tar", static_cast<std::int64_t>(body_.size()), base::Sha256Hex(body_)};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Make(const std::string& bundled_dir = "", bool with_url = true) {
    ModelsConfig c;
    c.dir = (dir_ / "models").string();
    if (with_url) c.base_url = "http://127.0.0.1:" + std::to_string(httpd_->Port()) + "/";
    c.bundled_dir = bundled_dir;
    c.specs = {spec_, {"stt-other", "other.tar", 10, std::string(64, '0')}};
    egress::Options o;
    o.redirects = egress::RedirectRule::kFollow;
    c.http = std::make_shared<egress::HttpClient>(o);
    c.clock = clk_;
    c.executor = ex_;
    c.emit = [this](std::string_view, std::string data) { events_.push_back(json::parse(data)); };
    c.deleted = [this] { ++deleted_; };
    m_ = Models::New(c);
  }
  void Serve(const std::string& body) {
    httpd_->Page("/quivlets-stt/v1/stt-test.tar", "application/x-tar", body);
  }
  std::string Path() const { return (dir_ / "models" / "stt-test.tar").string(); }
  bool PartLeft() const { return std::filesystem::exists(Path() + ".part"); }

  std::filesystem::path dir_;
  std::unique_ptr<quiv::testing::Httpd> httpd_;
  std::string body_;
  ModelSpec spec_;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::vector<json> events_;
  int deleted_ = 0;
  std::shared_ptr<Models> m_;
};

TEST_F(ModelsTest, ConsentAndUnknown) {
  Make();
  auto off = m_->Download("stt-test", true, spec_.size + 1);
  ASSERT_FALSE(off);
  EXPECT_EQ(Why(off.error()), "consent_required: consent must show the real size of the model");
  EXPECT_EQ(Why(m_->Download("stt-test", false, spec_.size).error()),
            "consent_required: consent must show the real size of the model");
  EXPECT_EQ(Why(m_->Download("whisper", true, 1).error()), "invalid params: unknown model_id");
  EXPECT_EQ(ex_->Pending(), 0u);
}

// What the server sends, and how the download ends: never a ".part" file left behind.
TEST_F(ModelsTest, Transfers) {
  struct Case {
    std::string name;
    std::optional<std::string> body;  // none: 404
    std::string state;
    std::string problem;
  } cases[] = {
      {"right", body_, "ready", ""},
      {"404", std::nullopt, "absent", "download_failed: the model server answered 404"},
      {"one byte long", body_ + "x", "damaged",
       "download_failed: the downloaded model did not match its checksum"},
      {"one byte short", body_.substr(1), "damaged",
       "download_failed: the downloaded model did not match its checksum"},
      {"flipped", std::string(1, static_cast<char>(body_[0] ^ 1)) + body_.substr(1), "damaged",
       "download_failed: the downloaded model did not match its checksum"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir_ / "models");
    events_.clear();
    auto h = quiv::testing::Httpd::Start();
    ASSERT_TRUE(h);
    httpd_ = std::move(*h);
    if (tc.body) Serve(*tc.body);
    Make();
    auto st = m_->Download("stt-test", true, spec_.size);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, "downloading");
    EXPECT_EQ(st->downloaded_bytes, 0);
    ex_->RunUntilIdle();
    auto s = m_->Status();
    EXPECT_EQ(s.state.str(), tc.state);
    EXPECT_FALSE(s.downloaded_bytes);
    EXPECT_EQ(s.problem ? s.problem->reason.str() + ": " + s.problem->message : "", tc.problem);
    EXPECT_FALSE(PartLeft());
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back()["state"], tc.state);
    EXPECT_EQ(std::filesystem::exists(Path()), tc.state == "ready");
  }
  // The folder and the file are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "models").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The installation's own archive: copied through the same pieces, progress, size and sum as a
// download, the server never asked; a model the installation lacks is fetched as before.
TEST_F(ModelsTest, PackagedModelCopied) {
  struct Case {
    std::string name;
    std::optional<std::string> packaged;  // none: the installation does not carry it
    bool with_url;
    std::string state;
    std::string problem;
    int fetches;  // requests the server saw
  } cases[] = {
      {"right", body_, false, "ready", "", 0},
      {"right beside a server", body_, true, "ready", "", 0},
      {"one byte long", body_ + "x", false, "damaged",
       "download_failed: the downloaded model did not match its checksum", 0},
      {"one byte short", body_.substr(1), false, "damaged",
       "download_failed: the downloaded model did not match its checksum", 0},
      {"flipped", std::string(1, static_cast<char>(body_[0] ^ 1)) + body_.substr(1), false, "damaged",
       "download_failed: the downloaded model did not match its checksum", 0},
      {"missing, no server", std::nullopt, false, "absent",
       "download_failed: the model is not part of this installation", 0},
      {"missing, fetched", std::nullopt, true, "ready", "", 1},
  };
  const auto packaged_dir = dir_ / "share" / "quivlets-node" / "models";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(packaged_dir);
    if (tc.packaged) std::ofstream(packaged_dir / "stt-test.tar", std::ios::binary) << *tc.packaged;
    events_.clear();
    auto h = quiv::testing::Httpd::Start();
    ASSERT_TRUE(h);
    httpd_ = std::move(*h);
    Serve(body_);
    Make(packaged_dir.string(), tc.with_url);
    // The same consent checks come first.
    EXPECT_EQ(Why(m_->Download("stt-test", false, spec_.size).error()),
              "consent_required: consent must show the real size of the model");
    ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
    ex_->RunUntilIdle();
    auto s = m_->Status();
    EXPECT_EQ(s.state.str(), tc.state);
    EXPECT_EQ(s.problem ? s.problem->reason.str() + ": " + s.problem->message : "", tc.problem);
    EXPECT_FALSE(PartLeft());
    EXPECT_EQ(std::filesystem::exists(Path()), tc.state == "ready");
    int fetches = 0;
    for (const auto& hit : httpd_->Hits()) fetches += hit.target == "/quivlets-stt/v1/stt-test.tar" ? 1 : 0;
    EXPECT_EQ(fetches, tc.fetches);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back()["state"], tc.state);
    // The packaged file is the installation's: never moved, never changed.
    if (tc.packaged)
      EXPECT_EQ(std::filesystem::file_size(packaged_dir / "stt-test.tar"), tc.packaged->size());
    if (tc.state == "ready") {
      // Delete removes the person's copy alone.
      m_->Delete();
      EXPECT_FALSE(std::filesystem::exists(Path()));
      if (tc.packaged) EXPECT_TRUE(std::filesystem::exists(packaged_dir / "stt-test.tar"));
    }
  }
}

TEST_F(ModelsTest, ReadyVerifyCorruptedAndDelete) {
  Serve(body_);
  Make();
  EXPECT_EQ(Why(m_->Verify().error()), "model_missing: the local model is not on this machine");
  ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
  ex_->RunUntilIdle();
  auto path = m_->Verify();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, Path());
  // A consent for a ready model fetches nothing.
  ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
  EXPECT_EQ(ex_->Pending(), 0u);

  // Found again at start-up (same size, not yet checked); corrupted in place, the next Verify removes it.
  { std::ofstream(Path() + ".part") << "left over"; }
  {
    std::fstream f(Path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('X');
  }
  Make();
  EXPECT_FALSE(PartLeft());
  EXPECT_EQ(m_->Status().state, "ready");
  events_.clear();
  EXPECT_EQ(Why(m_->Verify().error()), "model_missing: the local model is damaged");
  EXPECT_FALSE(std::filesystem::exists(Path()));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["state"], "damaged");

  // A file of the wrong size at start-up leaves its model absent; Delete calls back and emits.
  { std::ofstream(Path()) << "short"; }
  Make();
  EXPECT_EQ(m_->Status().state, "absent");
  auto d = m_->Delete();
  EXPECT_EQ(d.state, "absent");
  EXPECT_EQ(deleted_, 1);
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// A server that sends the headers and half the body, then holds the connection until told to go.
class StallingServer {
 public:
  explicit StallingServer(std::size_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    t_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
      std::string half(size_ / 2, 'h');
      (void)::write(c, head.data(), head.size());
      (void)::write(c, half.data(), half.size());
      std::unique_lock<std::mutex> l(mu_);
      sent_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return go_; });
      ::close(c);
    });
  }
  ~StallingServer() {
    Go();
    t_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void WaitSent() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return sent_; });
  }
  void Go() {
    std::lock_guard<std::mutex> l(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t size_;
  int fd_ = -1, port_ = 0;
  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false, go_ = false;
};

// Cancel during the transfer: "absent" with no problem, emitted once, no failure after, no ".part".
// The read under way when the cancel comes still hands over the bytes it had (the half body ends
// inside a 16 KiB read); once the progress gap has passed, telling them would say "absent" twice.
TEST_F(ModelsTest, CancelMidTransfer) {
  struct Case {
    std::string name;
    std::chrono::milliseconds before_cancel;
  } cases[] = {
      {"within the progress gap", std::chrono::milliseconds(0)},
      {"after the progress gap", std::chrono::milliseconds(3000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir_ / "models");
    events_.clear();
    StallingServer server(body_.size());
    ModelsConfig c;
    c.dir = (dir_ / "models").string();
    c.base_url = "http://127.0.0.1:" + std::to_string(server.Port());
    c.specs = {spec_};
    egress::Options o;
    c.http = std::make_shared<egress::HttpClient>(o);
    c.clock = clk_;
    c.executor = ex_;
    std::mutex mu;
    c.emit = [&](std::string_view, std::string data) {
      std::lock_guard<std::mutex> l(mu);
      events_.push_back(json::parse(data));
    };
    m_ = Models::New(c);
    ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
    std::thread transfer([this] { ex_->RunUntilIdle(); });
    server.WaitSent();
    // Every whole read of the half body has reached the sink; the last, partial one is still open.
    const auto whole = static_cast<std::int64_t>(body_.size() / 2 / 16384 * 16384) - 16384;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_->Status().downloaded_bytes.value_or(0) < whole && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    clk_->Advance(tc.before_cancel);
    auto s = m_->Cancel();
    transfer.join();
    EXPECT_EQ(s.state.str(), "absent");
    EXPECT_FALSE(s.problem);
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(events_.empty());
    int absent = 0;
    for (const auto& e : events_) absent += e["state"] == "absent";
    EXPECT_EQ(absent, 1) << json(events_).dump();
    // Within the gap no progress is told either: the cancel's event is the only one.
    if (tc.before_cancel < std::chrono::milliseconds(250)) EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_.back()["state"], "absent");
    EXPECT_FALSE(events_.back().contains("problem"));
    EXPECT_FALSE(PartLeft());
    EXPECT_EQ(m_->Status().state.str(), "absent");
  }
}

// An answer whose body comes in pieces, each only when the test lets it go. The client hands on a
// read of 16 KiB once the next has begun, so a lead of one read goes first: then the bytes of every
// piece reach the sink as soon as the piece is sent.
class SteppedServer {
 public:
  static constexpr std::size_t kLead = 16384;
  SteppedServer(std::size_t size, std::size_t pieces) : size_(size), pieces_(pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    t_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      {
        std::lock_guard<std::mutex> l(mu_);
        asked_ = true;
      }
      cv_.notify_all();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_ + kLead) + "\r\n\r\n";
      const std::string lead(kLead, 'l');
      (void)::write(c, head.data(), head.size());
      (void)::write(c, lead.data(), lead.size());
      const std::string piece(size_ / pieces_, 'p');
      for (std::size_t i = 0; i < pieces_; ++i) {
        {
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait(l, [&] { return allowed_ > i || stop_; });
          if (stop_) break;
        }
        (void)::write(c, piece.data(), piece.size());
      }
      ::close(c);
    });
  }
  ~SteppedServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void WaitAsked() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return asked_; });
  }
  void Next() {
    std::lock_guard<std::mutex> l(mu_);
    ++allowed_;
    cv_.notify_all();
  }

 private:
  std::size_t size_, pieces_;
  int fd_ = -1, port_ = 0;
  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t allowed_ = 0;
  bool asked_ = false, stop_ = false;
};

// Progress goes out at most every 250 ms of the clock: each piece arrives after the clock moved by
// its step, and only the pieces that end a gap of 250 ms or more are told.
TEST_F(ModelsTest, ProgressAtMostEvery250ms) {
  const std::vector<int> steps_ms = {100, 100, 100, 300, 50, 199, 1, 250};
  // Pieces of whole 16 KiB reads.
  const std::size_t piece = 32768;
  spec_.size = static_cast<std::int64_t>(piece * steps_ms.size() + SteppedServer::kLead);
  SteppedServer server(piece * steps_ms.size(), steps_ms.size());
  ModelsConfig c;
  c.dir = (dir_ / "models").string();
  c.base_url = "http://127.0.0.1:" + std::to_string(server.Port());
  c.specs = {spec_};
  c.http = std::make_shared<egress::HttpClient>(egress::Options{});
  c.clock = clk_;
  c.executor = ex_;
  std::mutex mu;
  c.emit = [&](std::string_view, std::string data) {
    std::lock_guard<std::mutex> l(mu);
    events_.push_back(json::parse(data));
  };
  m_ = Models::New(c);
  ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
  std::thread transfer([this] { ex_->RunUntilIdle(); });
  server.WaitAsked();  // the transfer took its start time
  for (std::size_t i = 0; i < steps_ms.size(); ++i) {
    clk_->Advance(std::chrono::milliseconds(steps_ms[i]));
    server.Next();
    // The piece is in before the clock moves again.
    const auto want = static_cast<std::int64_t>(piece * (i + 1));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_->Status().state == "downloading" && m_->Status().downloaded_bytes.value_or(-1) < want) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "piece " << i << " never reached the sink";
      std::this_thread::yield();
    }
  }
  transfer.join();
  // Which piece each report came with (a piece reaches the sink in two reads).
  std::vector<std::int64_t> told;
  const auto p = static_cast<std::int64_t>(piece);
  for (const auto& e : events_)
    if (e["state"] == "downloading") told.push_back((e["downloaded_bytes"].get<std::int64_t>() + p - 1) / p);
  EXPECT_EQ(told, (std::vector<std::int64_t>{3, 4, 7, 8}));
  EXPECT_EQ(events_.back()["state"], "damaged");  // the pieces are not the model
}

// The store's own client follows redirects to https only: a plain one ends the download, and
// nothing is fetched from it.
TEST_F(ModelsTest, RedirectOnlyToHttps) {
  httpd_->Redirect("/quivlets-stt/v1/stt-test.tar",
                   "http://127.0.0.1:" + std::to_string(httpd_->Port()) + "/elsewhere/stt-test.tar");
  httpd_->Page("/elsewhere/stt-test.tar", "application/x-tar", body_);
  ModelsConfig c;
  c.dir = (dir_ / "models").string();
  c.base_url = "http://127.0.0.1:" + std::to_string(httpd_->Port());
  c.specs = {spec_};
  c.clock = clk_;
  c.executor = ex_;
  c.emit = [this](std::string_view, std::string data) { events_.push_back(json::parse(data)); };
  m_ = Models::New(c);
  ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
  ex_->RunUntilIdle();
  auto s = m_->Status();
  EXPECT_EQ(s.state, "absent");
  ASSERT_TRUE(s.problem);
  EXPECT_EQ(s.problem->message, "the model server redirected to an address that is not https");
  EXPECT_FALSE(PartLeft());
  EXPECT_EQ(httpd_->Hits().size(), 1u);
}

TEST_F(ModelsTest, BadURL) {
  Make();
  ModelsConfig c;
  c.dir = (dir_ / "models").string();
  c.specs = {spec_};
  c.clock = clk_;
  c.executor = ex_;
  c.emit = [this](std::string_view, std::string data) { events_.push_back(json::parse(data)); };
  m_ = Models::New(c);
  ASSERT_TRUE(m_->Download("stt-test", true, spec_.size));
  ex_->RunUntilIdle();
  auto s = m_->Status();
  EXPECT_EQ(s.state, "absent");
  ASSERT_TRUE(s.problem);
  EXPECT_EQ(s.problem->message, "bad model url");
}

}  // namespace
}  // namespace quiv::talk
