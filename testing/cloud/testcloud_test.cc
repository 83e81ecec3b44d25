// The testcloud program from outside: it starts, prints its addresses as one JSON line, answers its
// control API, and stops cleanly on SIGTERM. Driven with curl, as a black-box test would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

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

// The program, started with its CA written to `ca`; its addresses line parsed.
struct Program {
  explicit Program(const std::string& ca) {
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string bin = std::string(QUIV_BIN_DIR) + "/testcloud";
      execl(bin.c_str(), bin.c_str(), "--ca-file", ca.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    addr = nlohmann::json::parse(line, nullptr, false);
  }
  // SIGTERM; the exit status.
  int Stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    pid = -1;
    return status;
  }
  ~Program() {
    if (pid > 0) Stop();
  }
  int out[2] = {-1, -1};
  pid_t pid = -1;
  nlohmann::json addr;
};

TEST(TestcloudProgram, StartsPrintsAddressesAndAnswersControl) {
  std::string ca = ::testing::TempDir() + "/testcloud-ca.pem";
  Program prog(ca);
  const nlohmann::json& addr = prog.addr;
  ASSERT_TRUE(addr.is_object()) << addr.dump();
  for (const char* k :
       {"api", "api_tls", "identity_base", "oauth_authorize", "companion", "social", "control"}) {
    EXPECT_TRUE(addr.contains(k)) << k;
  }
  std::string api = addr["api"], api_tls = addr["api_tls"], control = addr["control"];

  auto acct = nlohmann::json::parse(
      Shell("curl -s -X POST " + control + "/state/account -d '{\"first_name\":\"Ada\",\"session\":true}'"),
      nullptr, false);
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  std::string token = acct["token"];
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + ca + " -H 'Authorization: Bearer " +
                  token + "' " + api_tls + "/api/wallet/allowance"),
            "200");
  // Script a 429 with Retry-After once, then the route answers again.
  Shell(
      "curl -s -X POST " + control +
      "/script -d '{\"service\":\"api\",\"method\":\"GET\",\"path\":\"/api/wallet/allowance\",\"status\":429,"
      "\"headers\":{\"Retry-After\":\"2\"},\"body\":{\"error\":\"slow\"}}'");
  std::string head =
      Shell("curl -s -i -H 'Authorization: Bearer " + token + "' " + api + "/api/wallet/allowance");
  EXPECT_NE(head.find("429"), std::string::npos) << head;
  EXPECT_NE(head.find("Retry-After: 2"), std::string::npos) << head;
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token + "' " + api +
                  "/api/wallet/allowance"),
            "200");
  // The log holds the three calls with the token replaced.
  std::string log_text = Shell("curl -s '" + control + "/log?service=api'");
  auto log = nlohmann::json::parse(log_text, nullptr, false);
  ASSERT_TRUE(log.is_array()) << log_text;
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log_text.find(token), std::string::npos);
  EXPECT_NE(log_text.find("Bearer <token:"), std::string::npos);
  EXPECT_EQ(log[1]["status"], 429);
  // Reset empties the log and the state.
  Shell("curl -s -X POST " + control + "/reset");
  EXPECT_EQ(Shell("curl -s " + control + "/log"), "[]");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token + "' " + api +
                  "/api/wallet/allowance"),
            "401");

  int status = prog.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The picture hosts by their .test names over TLS (the test CA names them): crafted objects per
// host, scripted answers per URL, and a request count per URL.
TEST(TestcloudProgram, PictureHostsServeScriptAndCount) {
  std::string ca = ::testing::TempDir() + "/testcloud-pictures-ca.pem";
  Program prog(ca);
  ASSERT_TRUE(prog.addr.is_object()) << prog.addr.dump();
  const std::string control = prog.addr["control"];
  const std::string tls = prog.addr["pictures_tls"];
  const std::string port = tls.substr(tls.rfind(':') + 1);
  auto get = [&](const std::string& host, const std::string& path, const std::string& write,
                 bool body = true) {
    return Shell("curl -s --max-time 20 --cacert " + ca + " --connect-to " + host + ":443:127.0.0.1:" + port +
                 (body ? "" : " -o /dev/null") + " -w '" + write + "' 'https://" + host + path + "'");
  };
  auto post = [&](const std::string& path, const std::string& body) {
    return nlohmann::json::parse(Shell("curl -s -X POST " + control + path + " -d '" + body + "'"), nullptr,
                                 false);
  };
  // "GIF89a" and "\x89PNG" as base64; the same path on two hosts holds two objects.
  ASSERT_TRUE(post("/pictures/put", R"({"url":"https://image.tmdb.test/t/p/w500/abc123.jpg",)"
                                    R"("base64":"R0lGODlh","content_type":"image/gif"})")
                  .value("ok", false));
  ASSERT_TRUE(post("/pictures/put", R"({"url":"https://lh3.photos.test/t/p/w500/abc123.jpg",)"
                                    R"("base64":"iVBORw==","content_type":"image/png"})")
                  .value("ok", false));
  EXPECT_EQ(get("image.tmdb.test", "/t/p/w500/abc123.jpg", " %{http_code} %{content_type}"),
            "GIF89a 200 image/gif");
  EXPECT_EQ(get("lh3.photos.test", "/t/p/w500/abc123.jpg", " %{http_code}"), "\x89PNG 200");
  EXPECT_EQ(get("i.ytimg.test", "/t/p/w500/abc123.jpg", "%{http_code}"), "404");

  struct Case {
    const char* script;  // the /pictures/script body's fields after the url
    const char* path;
    const char* write;  // what curl writes of the answer, its body dropped
    const char* want;
  };
  const Case cases[] = {
      {R"("status":404)", "/a/gone", "%{http_code} %{size_download}", "404 0"},
      {R"("status":503)", "/a/busy", "%{http_code} %{size_download}", "503 0"},
      {R"("location":"https://lh3.photos.test/a/elsewhere")", "/a/moved", "%{http_code} %{redirect_url}",
       "302 https://lh3.photos.test/a/elsewhere"},
      {R"("oversize":8388609)", "/a/huge", "%{http_code} %{size_download}", "200 8388609"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(post("/pictures/script",
                     std::string(R"({"url":"https://lh4.photos.test)") + c.path + "\"," + c.script + "}")
                    .value("ok", false))
        << c.path;
    EXPECT_EQ(get("lh4.photos.test", c.path, c.write, false), c.want) << c.path;
  }

  // A lying length: the whole length declared, half sent, the connection closed.
  ASSERT_TRUE(post("/pictures/script", R"({"url":"https://image.tmdb.test/t/p/w500/abc123.jpg",)"
                                       R"("lying_length":true,"times":1})")
                  .value("ok", false));
  EXPECT_NE(get("image.tmdb.test", "/t/p/w500/abc123.jpg", " %{http_code}"), "GIF89a 200");
  EXPECT_EQ(get("image.tmdb.test", "/t/p/w500/abc123.jpg", " %{http_code}"), "GIF89a 200");

  auto counts = nlohmann::json::parse(Shell("curl -s " + control + "/pictures/counts"), nullptr, false);
  ASSERT_TRUE(counts.is_object()) << counts.dump();
  EXPECT_EQ(counts.value("https://image.tmdb.test/t/p/w500/abc123.jpg", 0), 3);
  EXPECT_EQ(counts.value("https://lh3.photos.test/t/p/w500/abc123.jpg", 0), 1);
  EXPECT_EQ(counts.value("https://lh4.photos.test/a/huge", 0), 1);
  EXPECT_FALSE(counts.contains("https://lh4.photos.test/a/elsewhere"));  // curl follows no redirect
  EXPECT_EQ(WEXITSTATUS(prog.Stop()), 0);
}

}  // namespace
