// The model-hosting site of the test cloud: a folder's files over TLS, each answer as scripted, in
// process and from the testcloud program's control API.
#include "testing/cloud/models.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/egress/egress.h"
#include "testing/die_with_parent.h"

namespace quiv::testcloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every test gets a folder named after its process, one 300000-byte file in it, a running cloud
// that serves the folder and a client that accepts that cloud's certificate. TearDown deletes the
// folder while the cloud is still up; cloud_ and http_ go later with the fixture object, http_
// first because it is declared last.
class ModelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("testcloud-models-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_.resize(300000);
    // The low byte of i * 7 repeats every 256 bytes, so i >> 9 is mixed in to make neighbouring
    // 512-byte blocks differ: bytes 0 and 256 are both 0, byte 512 is 1. A piece sent twice or out
    // of place could otherwise go unseen.
    for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>((i * 7) ^ (i >> 9));
    std::ofstream(dir_ / "m.bin", std::ios::binary) << file_;
    Config c;
    c.models_dir = dir_.string();
    auto cloud = Cloud::Start(c);
    ASSERT_TRUE(cloud) << cloud.error().what();
    cloud_ = std::move(*cloud);
    egress::Options o;
    o.extra_roots_pem = cloud_->CaPem();
    o.redirects = egress::RedirectRule::kNever;
    http_ = std::make_shared<egress::HttpClient>(o);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<egress::Response> Get(const std::string& name,
                                     const base::Context& ctx = base::Context::Background()) {
    egress::Request r;
    r.url = cloud_->Url("models", true) + ModelHost::kPath + name;
    return http_->Do(ctx, r);
  }

  fs::path dir_;
  std::string file_;
  std::unique_ptr<Cloud> cloud_;
  std::shared_ptr<egress::HttpClient> http_;
};

// Each script changes one thing of the answer, takes one request, and then the file is served as it
// is again.
TEST_F(ModelHostTest, ServesTheFileAsScripted) {
  std::string flipped = file_;
  flipped[1000] ^= 1;
  // Numbers to check by: the file's last byte is 'P', so the three extra bytes are 'x'. Pieces of
  // 65536 make five sends with four pauses, at least 80 ms. A length of 300010 promises ten bytes
  // that do not come, hence body_error, while a length of 10 ends the body there without one.
  struct Case {
    std::string name;
    nlohmann::json serve;  // without the name
    int status;
    std::string body;
    bool body_error;  // the body ended before its Content-Length
  } cases[] = {
      {"as it is", nullptr, 200, file_, false},
      {"short", {{"truncate_at", 1000}}, 200, file_.substr(0, 1000), false},
      {"bytes more",
       {{"extra_bytes", 3}},
       200,
       file_ + std::string(3, file_.back() == 'x' ? 'y' : 'x'),
       false},
      {"a flipped byte", {{"flip_byte_at", 1000}}, 200, flipped, false},
      {"a length too long", {{"content_length", file_.size() + 10}}, 200, file_, true},
      {"a length too short", {{"content_length", 10}}, 200, file_.substr(0, 10), false},
      {"a slow body", {{"piece_bytes", 65536}, {"piece_gap_ms", 20}}, 200, file_, false},
      {"a wait before the headers", {{"delay_ms", 50}}, 200, file_, false},
      {"a redirect", {{"redirect_to", "https://mirror.models.test/quivlets-stt/v1/m.bin"}}, 302, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!tc.serve.is_null()) {
      nlohmann::json in = tc.serve;
      in["name"] = "m.bin";
      auto s = ModelServe::FromJson(in);
      ASSERT_TRUE(s) << s.error().what();
      cloud_->Models().Serve(*s);
    }
    auto r = Get("m.bin");
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, tc.status);
    // Compared as a bool so that a failure prints the size, not 300000 bytes of content.
    EXPECT_EQ(r->body == tc.body, true) << r->body.size() << " bytes";
    EXPECT_EQ(r->body_error.has_value(), tc.body_error);
    if (tc.status == 302)
      EXPECT_EQ(r->Header("location").value_or(""), tc.serve["redirect_to"].get<std::string>());
    auto again = Get("m.bin");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body == file_, true);
  }
  EXPECT_EQ(cloud_->Models().Counts()["m.bin"], std::size(cases) * 2);
  auto missing = Get("other.bin");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto hidden = Get("..%2fm.bin");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 404);
}

// A stall holds the connection open without a byte more: the client ends it (here at its deadline),
// before the headers with nothing, in the middle of the body with the bytes before the stall.
TEST_F(ModelHostTest, StallsHoldTheConnection) {
  struct Case {
    std::string name;
    nlohmann::json serve;
    // True when the headers arrive: Get then returns a response, even if its body is cut off.
    bool answered;
    std::size_t got;
  } cases[] = {
      {"before the headers", {{"name", "m.bin"}, {"stall", "before_headers"}}, false, 0},
      {"mid-body", {{"name", "m.bin"}, {"stall", "mid_body"}, {"stall_at", 100000}}, true, 100000},
      {"mid-body at half", {{"name", "m.bin"}, {"stall", "mid_body"}}, true, 150000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = ModelServe::FromJson(tc.serve);
    ASSERT_TRUE(s) << s.error().what();
    cloud_->Models().Serve(*s);
    auto r = Get("m.bin", base::Context::WithTimeout(base::Context::Background(), 1s));
    ASSERT_EQ(r.has_value(), tc.answered) << (r ? "" : r.error().what());
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().what();
      continue;
    }
    EXPECT_EQ(r->Header("content-length"), std::to_string(file_.size()));
    EXPECT_EQ(r->body == file_.substr(0, tc.got), true) << r->body.size() << " bytes";
    EXPECT_TRUE(r->body_error);
  }
}

// Each text is valid JSON, so the refusal comes from FromJson and not from the parser: no name, a
// path as name, an unknown stall, a negative number, stall_at without a mid-body stall, an ftp
// redirect, an unknown key, a text for a number.
TEST(ModelServe, RefusesWhatItCannotDo) {
  for (const char* bad :
       {R"({})", R"({"name":"../x"})", R"({"name":"m","stall":"later"})", R"({"name":"m","truncate_at":-1})",
        R"({"name":"m","stall_at":5})", R"({"name":"m","redirect_to":"ftp://x/m"})",
        R"({"name":"m","speed":1})", R"({"name":"m","delay_ms":"soon"})"}) {
    auto s = ModelServe::FromJson(nlohmann::json::parse(bad));
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(std::string(s.error().what()).rfind("testcloud: ", 0), 0u) << s.error().what();
  }
}

// Gives back what the command wrote to its standard output. The exit status is dropped and a
// failed popen gives an empty text, so a caller notices a failure only by comparing the output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The program: --models-dir, the "models" addresses and the site's names on its line, and the
// control API's POST /models/serve.
TEST(ModelHostProgram, ServesTheFolderAndTakesScripts) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("testcloud-models-prog-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "m.bin", std::ios::binary) << std::string(5000, 'm');
  const std::string ca = (dir / "ca.pem").string();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t parent = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    quiv::testkit::DieWithParent(parent);
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::string bin = std::string(QUIV_BIN_DIR) + "/testcloud";
    std::string d = dir.string();
    execl(bin.c_str(), bin.c_str(), "--ca-file", ca.c_str(), "--models-dir", d.c_str(), nullptr);
    // Reached only when execl fails; _exit leaves alone the exit handlers and stdio buffers copied
    // from the test process.
    _exit(127);
  }
  // Otherwise the parent would hold a write end itself, and the read loop below would never see
  // the end if the program died before its line.
  close(p[1]);
  std::string line;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  // Exceptions are off: text that does not parse becomes a discarded value, which fails is_object
  // and prints the line.
  auto addr = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(addr.is_object()) << line;
  ASSERT_TRUE(addr.contains("models") && addr.contains("models_tls")) << line;
  const std::string tls = addr["models_tls"], control = addr["control"];
  EXPECT_EQ(addr["hosts"].value("models.test", ""), tls.substr(tls.find("://") + 3));
  EXPECT_EQ(addr["hosts"].value("mirror.models.test", ""), tls.substr(tls.find("://") + 3));
  const std::string port = tls.substr(tls.rfind(':') + 1);
  // --connect-to changes only where curl connects; the name in the URL is still the one sent and
  // checked against the certificate.
  auto get = [&](const std::string& host) {
    return Shell("curl -s --max-time 20 --cacert " + ca + " --connect-to " + host + ":443:127.0.0.1:" + port +
                 " -o /dev/null -w '%{http_code} %{size_download}' https://" + host +
                 "/quivlets-stt/v1/m.bin");
  };
  EXPECT_EQ(get("models.test"), "200 5000");
  auto serve = [&](const std::string& body) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' -X POST " + control + "/models/serve -d '" + body +
                 "'");
  };
  EXPECT_EQ(serve(R"({"name":"m.bin","truncate_at":123})"), "200");
  // Scripts belong to the file name, not the host, so a request to the mirror takes this one, and
  // the next request gets all 5000 bytes.
  EXPECT_EQ(get("mirror.models.test"), "200 123");
  EXPECT_EQ(get("mirror.models.test"), "200 5000");
  EXPECT_EQ(serve(R"({"name":"m.bin","stall":"sideways"})"), "400");
  // One download from the site and two from the mirror; the refused script adds nothing.
  EXPECT_EQ(Shell("curl -s " + control + "/models/counts"), R"({"m.bin":3})");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed only after the program has ended, so that anything it still prints cannot meet a broken
  // pipe.
  close(p[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quiv::testcloud
