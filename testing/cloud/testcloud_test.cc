// The testcloud program from outside: it starts, prints its addresses as one JSON line, answers its
// control API, and stops cleanly on SIGTERM. Driven with curl, as a black-box test would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "testing/die_with_parent.h"
#include "testing/phone/phone.h"
#include "testing/tmptree.h"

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

// The testcloud program started with a CA file; its address line read. Stopped with SIGTERM.
struct Program {
  std::string ca = quiv::testkit::TestTempDir("testcloud") + "/ca.pem";
  pid_t pid = -1;
  int out = -1;
  nlohmann::json addr;

  std::vector<std::string> extra;  // more flags

  void Start() {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t parent = getpid();
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      quiv::testkit::DieWithParent(parent);
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::string bin = std::string(QUIV_BIN_DIR) + "/testcloud";
      std::vector<char*> argv = {bin.data(), const_cast<char*>("--ca-file"), ca.data()};
      for (auto& a : extra) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    addr = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(addr.is_object()) << line;
  }
  // The wait status after SIGTERM.
  int Stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    pid = -1;
    return status;
  }
  ~Program() {
    if (pid > 0) Stop();
  }
};

TEST(TestcloudProgram, StartsPrintsAddressesAndAnswersControl) {
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  const auto& addr = prog.addr;
  const std::string& ca = prog.ca;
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

  int status = prog.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The droplet's Stream export on the companion service and its switch: the export answers its
// events and key_ready, a droplet without the key says so, a refused export answers its status, and
// a bad switch is turned away.
TEST(TestcloudProgram, DropletStreamExportAndItsSwitch) {
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  std::string control = prog.addr["control"], companion = prog.addr["companion"];
  if (companion.rfind("ws", 0) == 0) companion = "http" + companion.substr(2);
  auto acct = nlohmann::json::parse(
      Shell("curl -s -X POST " + control + "/state/account -d '{\"first_name\":\"Ada\",\"session\":true}'"),
      nullptr, false);
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  const std::string token = acct["token"];
  auto exported = [&](const std::string& bearer) {
    return Shell("curl -s -w ' %{http_code}' -H 'Authorization: Bearer " + bearer + "' '" + companion +
                 "/api/stream/export?limit=1'");
  };
  auto flip = [&](const std::string& body) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' -X POST " + control + "/droplet/stream -d '" + body +
                 "'");
  };
  EXPECT_EQ(exported(token), R"({"events":[],"key_ready":true} 200)");
  EXPECT_EQ(flip(R"({"key_ready":false})"), "200");
  EXPECT_EQ(exported(token), R"({"events":[],"key_ready":false} 200)");
  EXPECT_EQ(flip(R"({"status":503})"), "200");
  EXPECT_EQ(exported(token), R"({"error":"stream_unavailable"} 503)");
  EXPECT_EQ(flip(R"({"status":200})"), "400");
  EXPECT_EQ(flip(R"({"key_ready":"yes"})"), "400");
  EXPECT_EQ(flip(R"({"status":0,"key_ready":true})"), "200");
  EXPECT_EQ(exported(token), R"({"events":[],"key_ready":true} 200)");
  EXPECT_EQ(exported("nobody"), R"({"error":"unauthorized"} 401)");
  int status = prog.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The account's devices: rows seeded through the control API come after those that registered, in
// the order they came; the device a session registered is "current" and cannot be removed by it;
// another one can, once, and its own session is refused as device_removed from then on.
TEST(TestcloudProgram, DevicesListRegisterAndRemove) {
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  const std::string control = prog.addr["control"], api = prog.addr["api"];
  auto acct = nlohmann::json::parse(
      Shell("curl -s -X POST " + control + "/state/account -d '{\"first_name\":\"Ada\",\"session\":true}'"),
      nullptr, false);
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  const std::string user = acct["id"], token = acct["token"];
  auto other = nlohmann::json::parse(
      Shell("curl -s -X POST " + control + "/state/session -d '{\"user_id\":\"" + user + "\"}'"), nullptr,
      false);
  ASSERT_TRUE(other.contains("token")) << other.dump();
  const std::string other_token = other["token"];
  auto call = [&](const std::string& bearer, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return Shell("curl -s -w ' %{http_code}' -X " + method + " -H 'Authorization: Bearer " + bearer + "' " +
                 (body.empty() ? "" : "-d '" + body + "' ") + "'" + api + path + "'");
  };
  EXPECT_EQ(
      call(token, "POST", "/api/keys/devices", R"({"device_id":"node-a","kind":"laptop","label":"Desk"})"),
      R"({"ok":true} 201)");
  EXPECT_EQ(call(other_token, "POST", "/api/keys/devices", R"({"device_id":"node-b","kind":"laptop"})"),
            R"({"ok":true} 201)");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST " + control + "/state/devices -d '" +
                  nlohmann::json{{"user_id", user},
                                 {"devices",
                                  {{{"device_id", "ph-1"}, {"kind", "phone"}, {"can_remove", true}},
                                   {{"kind", "phone"}, {"label", "push"}}}}}
                      .dump() +
                  "'"),
            "200");
  std::string listed = call(token, "GET", "/api/keys/devices");
  ASSERT_GT(listed.size(), 4u);
  EXPECT_EQ(listed.substr(listed.size() - 4), " 200") << listed;
  auto list = nlohmann::json::parse(listed.substr(0, listed.size() - 4), nullptr, false)["devices"];
  ASSERT_EQ(list.size(), 4u) << listed;
  std::vector<std::string> ids;
  for (const auto& row : list) ids.push_back(row["device_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"node-a", "node-b", "ph-1", ""}));
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[0]["label"], "Desk");
  EXPECT_TRUE(list[0].contains("created_at"));
  EXPECT_EQ(list[1]["current"], false);
  EXPECT_EQ(list[2]["can_remove"], true);
  EXPECT_EQ(list[3]["can_remove"], nullptr);

  EXPECT_EQ(call(token, "DELETE", "/api/keys/devices/node-a"), R"({"error":"current_device"} 409)");
  EXPECT_EQ(call(token, "DELETE", "/api/keys/devices/nobody"), R"({"error":"not_found"} 404)");
  EXPECT_EQ(call(token, "DELETE", "/api/keys/devices/node-b"), R"({"ok":true} 200)");
  EXPECT_EQ(call(token, "DELETE", "/api/keys/devices/node-b"), R"({"error":"not_found"} 404)");
  EXPECT_NE(call(other_token, "GET", "/api/keys/devices").find("device_removed"), std::string::npos);
  EXPECT_EQ(call(token, "GET", "/api/keys/devices").find("node-b"), std::string::npos);
  int status = prog.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The names the test build dials under their own (storage, downloads, GIFs, profile photos) are in
// the address line, and --hosts-file writes them as the test build's host map file: a driver of the
// program needs nothing else to write one.
TEST(TestcloudProgram, PrintsAndWritesItsHostMap) {
  Program prog;
  const std::string file = quiv::testkit::TestTempDir("testcloud-hosts") + "/hosts.txt";
  std::remove(file.c_str());
  prog.extra = {"--hosts-file", file};
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  const auto& hosts = prog.addr["hosts"];
  ASSERT_TRUE(hosts.is_object()) << prog.addr.dump();
  auto at = [&](const char* service) {
    std::string url = prog.addr[std::string(service) + "_tls"];
    return url.substr(url.find("://") + 3);
  };
  for (const char* name : {"storage.test", "quivlets-test.storage.test", "download.test", "gif.test"})
    EXPECT_EQ(hosts.value(name, ""), at("storage")) << name;
  EXPECT_EQ(hosts.value("lh3.photos.test", ""), at("pictures"));
  EXPECT_EQ(prog.addr.value("hosts_file", ""), file);
  // The file holds the same map, one "name address:port" line each.
  nlohmann::json read = nlohmann::json::object();
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char name[256], addr[256];
  while (fscanf(f, "%255s %255s", name, addr) == 2) read[name] = addr;
  fclose(f);
  EXPECT_EQ(read, hosts);
  // The storage host answers under its own name at the mapped address, over verified TLS.
  const std::string port = at("storage").substr(at("storage").rfind(':') + 1);
  EXPECT_NE(Shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + prog.ca +
                  " --connect-to storage.test:443:127.0.0.1:" + port + " https://storage.test/"),
            "000");
}

// A room driven from outside: made, its key wrapped to the user's published key, a key request
// answered "not found", a message posted; the routes answer over https.
TEST(TestcloudProgram, DrivesARoomThroughTheControlAPI) {
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  std::string control = prog.addr["control"], api = prog.addr["api_tls"];
  auto post = [&](const std::string& path, const nlohmann::json& body) {
    return nlohmann::json::parse(Shell("curl -s -X POST " + control + path + " -d '" + body.dump() + "'"),
                                 nullptr, false);
  };
  unsigned char pub[crypto_box_PUBLICKEYBYTES], priv[crypto_box_SECRETKEYBYTES];
  ASSERT_GE(sodium_init(), 0);
  crypto_box_keypair(pub, priv);
  auto acct = post("/state/account", {{"id", "42"},
                                      {"first_name", "Ada"},
                                      {"session", true},
                                      {"encryption_key", quiv::base::Base64StdEncode(std::string(
                                                             reinterpret_cast<char*>(pub), sizeof pub))}});
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  std::string auth = "-H 'Authorization: Bearer " + acct["token"].get<std::string>() + "' ";
  auto get = [&](const std::string& target) {
    return Shell("curl -s --cacert " + prog.ca + " -w ' %{http_code}' " + auth + "'" + api + target + "'");
  };
  auto room = post("/rooms/room", {{"id", "77"},
                                   {"name", "Makers"},
                                   {"user", "42"},
                                   {"epochs", 3},
                                   {"members", {{{"atom", "8"}, {"name", "Bea"}}, {{"atom", "9"}}}}});
  ASSERT_EQ(room["ok"], true) << room.dump();
  EXPECT_EQ(post("/rooms/room", {{"id", "78"}})["ok"], false);  // no user

  EXPECT_NE(get("/channels/list?user_id=42").find("\"Makers\""), std::string::npos);
  EXPECT_EQ(get("/auth/channel-key/77").substr(get("/auth/channel-key/77").size() - 3), "404");
  ASSERT_EQ(post("/rooms/wrap", {{"room", "77"}, {"member", "8"}, {"user", "42"}, {"epoch", 2}})["ok"], true);
  std::string wrap = get("/auth/channel-key/77");
  EXPECT_NE(wrap.find("\"keyVersion\":2"), std::string::npos) << wrap;

  ASSERT_EQ(post("/rooms/answer", {{"room", "77"}, {"mode", "not_found"}})["ok"], true);
  std::string asked = Shell("curl -s --cacert " + prog.ca + " -o /dev/null -w '%{http_code}' " + auth +
                            "-X POST -d '{\"channelId\":\"77\"}' " + api + "/channels/request-key");
  EXPECT_EQ(asked, "404");
  auto requests = post("/rooms/requests", nlohmann::json::object());
  ASSERT_EQ(requests["requests"].size(), 1u) << requests.dump();
  EXPECT_EQ(requests["requests"][0]["user"], "42");

  auto row = post("/rooms/post",
                  {{"room", "77"}, {"member", "9"}, {"text", "hi"}, {"epoch", 3}, {"message_id", "501"}});
  ASSERT_EQ(row["ok"], true) << row.dump();
  EXPECT_EQ(row["row"]["encryption_version"], 3);
  EXPECT_NE(get("/getChannelConversation?channelId=77&userId=42&mode=recent&limit=5").find("501"),
            std::string::npos);
  EXPECT_EQ(
      post("/rooms/post",
           {{"room", "77"}, {"member", "9"}, {"text", "hi"}, {"epoch", 4}, {"message_id", "502"}})["ok"],
      false);
  EXPECT_EQ(post("/rooms/frame", {{"kind", "typing"}, {"room", "77"}, {"sender", "9"}})["error"],
            "no such session");
  EXPECT_EQ(WEXITSTATUS(prog.Stop()), 0);
}

// The picture hosts by their .test names over TLS (the test CA names them): crafted objects per
// host, scripted answers per URL, and a request count per URL.
TEST(TestcloudProgram, PictureHostsServeScriptAndCount) {
  Program prog;
  prog.ca = quiv::testkit::TestTempDir("testcloud-pictures") + "/ca.pem";
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  const std::string& ca = prog.ca;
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

// The test relay and the scripted phone from outside: the testcloud program, the phone as a child
// process dialling relay_tls with the CA file, and the control API over curl.
TEST(TestcloudProgram, RelayServesTheScriptedPhone) {
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start());
  const std::string control = prog.addr["control"], relay = prog.addr["relay_tls"];
  auto acct = nlohmann::json::parse(
      Shell("curl -s -X POST " + control + "/state/account -d '{\"first_name\":\"Ada\",\"session\":true}'"),
      nullptr, false);
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  const std::string token = acct["token"];
  quiv::phonekit::ScriptedPhone phone({"--relay", relay + "/ws", "--ca", prog.ca, "--token", token});
  const auto hello = phone.Call({{"cmd", "connect"}});
  ASSERT_TRUE(hello.value("ok", false)) << hello.dump();
  const std::string route = hello["route"];

  EXPECT_EQ(Shell("curl -s -X POST " + control + "/relay/send -d '{\"to\":\"" + route +
                  "\",\"frame\":{\"t\":\"wb.revoke\",\"device\":\"d1\"}}'"),
            R"({"ok":true})");
  const auto got = phone.Call({{"cmd", "frames"}, {"timeout", 10}});
  ASSERT_EQ(got["frames"].size(), 1u) << got.dump();
  EXPECT_EQ(got["frames"][0]["device"], "d1");

  const auto conns = nlohmann::json::parse(Shell("curl -s " + control + "/relay/conns"), nullptr, false);
  ASSERT_EQ(conns["conns"].size(), 1u) << conns.dump();
  EXPECT_EQ(conns["conns"][0]["role"], "phone");
  EXPECT_EQ(conns["conns"][0]["route"], route);
  const std::string frames = Shell("curl -s " + control + "/relay/frames");
  EXPECT_EQ(frames.find(token), std::string::npos);
  EXPECT_NE(frames.find("<token:"), std::string::npos) << frames;

  // A cut from outside ends the phone's connection without a close frame.
  EXPECT_EQ(Shell("curl -s -X POST " + control + "/relay/cut -d '{\"who\":\"" + route + "\"}'"),
            R"({"ok":true})");
  const auto cut = phone.Call({{"cmd", "frames"}, {"timeout", 10}});
  ASSERT_EQ(cut["frames"].size(), 1u) << cut.dump();
  EXPECT_EQ(cut["frames"][0]["closed"], true);
  EXPECT_FALSE(cut["frames"][0].contains("code"));
}
