// The testcloud program from outside: it starts, prints its addresses as one JSON line, answers its
// control API, and stops cleanly on SIGTERM. Driven with curl, as a black-box test would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

TEST(TestcloudProgram, StartsPrintsAddressesAndAnswersControl) {
  std::string ca = ::testing::TempDir() + "/testcloud-ca.pem";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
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
  auto addr = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(addr.is_object()) << line;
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
  // The blob store from outside: an object kept as given, listed by digest; a gs address and base64
  // data are required. Its signed URL serves the same bytes.
  std::string put =
      Shell("curl -s -X POST " + control +
            "/storage/object -d '{\"gs\":\"gs://quivlets-test/media/a.txt\",\"data\":\"aGVsbG8=\","
            "\"content_type\":\"text/plain\"}'");
  EXPECT_EQ(nlohmann::json::parse(put, nullptr, false).value("ok", false), true) << put;
  auto objects = nlohmann::json::parse(Shell("curl -s " + control + "/storage/objects"), nullptr, false);
  ASSERT_TRUE(objects.contains("objects")) << objects.dump();
  EXPECT_EQ(objects["objects"],
            nlohmann::json::parse(
                R"([{"gs":"gs://quivlets-test/media/a.txt","size":5,"content_type":"text/plain",)"
                R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}])"));
  for (const char* bad : {R"({"gs":"media/a.txt","data":"aGVsbG8="})", R"({"gs":"gs://b/o","data":"%%%"})"})
    EXPECT_NE(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST " + control + "/storage/object -d '" +
                    bad + "'"),
              "200")
        << bad;
  auto url = nlohmann::json::parse(
      Shell("curl -s --cacert " + ca + " -H 'Authorization: Bearer " + token +
            "' -d '{\"gs_uri\":" + "\"gs://quivlets-test/media/a.txt\"}' " + api_tls + "/api/media/sign-url"),
      nullptr, false);
  ASSERT_TRUE(url.contains("download_url")) << url.dump();
  EXPECT_EQ(Shell("curl -s --cacert " + ca + " '" + url["download_url"].get<std::string>() + "'"), "hello");
  // Reset empties the log and the state.
  Shell("curl -s -X POST " + control + "/reset");
  EXPECT_EQ(Shell("curl -s " + control + "/log"), "[]");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token + "' " + api +
                  "/api/wallet/allowance"),
            "401");

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
