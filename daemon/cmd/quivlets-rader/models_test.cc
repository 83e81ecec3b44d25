// Black-box tests of the local speech model's download through the real test build, against the test
// cloud's model-hosting site over verified TLS: a cancel during a stalled transfer is told once, and
// every file the site gets wrong ends the download without a ".part" file and without a model the
// speech child could be started on.
#include "testing/cloud/models.h"
#include "blackbox_rig.h"
#include "sttmodels/table.h"

namespace quiv::rader {
namespace {

namespace models_e2e {

using quiv::testcloud::ModelHost;
using quiv::testcloud::ModelServe;

// The test build's first model, which its store offers at start.
const quiv::sttmodels::Row& Model() { return quiv::sttmodels::kTest[0]; }

// Whether a process of this program runs with this text in its command line.
bool Running(const std::string& program, const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = ReadAll(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(program) != std::string::npos && cmd.find(text) != std::string::npos) return true;
  }
  return false;
}

// A signed-out test build whose model store fetches from the test cloud's model site over TLS
// checked against the test CA; the site's two names dialled at loopback.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestRoot("rader-models-");
    quiv::testcloud::Config config;
    config.models_dir = QUIV_STT_SHARE;
    cloud_ = StartCloud(config);
    ASSERT_TRUE(cloud_);
    std::ofstream(root_ / "ca.pem") << cloud_->CaPem();
    std::ofstream(root_ / "hosts.txt") << quiv::testcloud::HostMapText(*cloud_);
    d_ = std::make_unique<Daemon>(root_);
    json ready = StartDaemon(
        *d_,
        {"--socket-dir", (root_ / "s").string(), "--config-dir", (root_ / "c").string(), "--session-file",
         (root_ / "secrets.json").string(), "--rig-ca", (root_ / "ca.pem").string(), "--rig-hosts",
         (root_ / "hosts.txt").string(), "--models-url", cloud_->Url("models", true)},
        kTestBuild, 60s);
    ASSERT_TRUE(ready.is_object());
    c_ = AttachFace(ready);
    ASSERT_TRUE(c_);
    c_->call_limit = 30s;
    ASSERT_EQ(c_->Call("talk.model.status")["result"]["model_id"], std::string(Model().id));
  }
  void TearDown() override {
    c_.reset();
    d_.reset();
    cloud_.reset();
    RemoveTree(root_);
  }

  json Download() {
    return c_->Call("talk.model.download", {{"model_id", std::string(Model().id)},
                                            {"consent", {{"granted", true}, {"size_bytes", Model().size}}}});
  }
  std::string Path() const { return "/quivlets-stt/v1/" + std::string(Model().file); }
  fs::path ModelFile() const { return root_ / "c" / "models" / std::string(Model().file); }
  bool PartLeft() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "c" / "models", ec))
      if (e.path().extension() == ".part") return true;
    return false;
  }
  // The "talk.model" events told from now until the daemon answers a settings change made after
  // them: whatever the daemon had to say of the model by then (events go out in order).
  std::vector<json> ModelEventsSoFar() {
    const bool on = c_->Call("settings.get")["result"].value("read_aloud", false);
    EXPECT_TRUE(c_->Call("settings.set", {{"patch", {{"read_aloud", !on}}}}).contains("result"));
    EXPECT_TRUE(c_->Event("settings.changed", 30s));
    std::vector<json> out;
    for (auto it = c_->events.begin(); it != c_->events.end();) {
      if (it->value("method", "") == "talk.model") {
        out.push_back((*it)["params"]["data"]);
        it = c_->events.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<quiv::testcloud::Cloud> cloud_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<Conn> c_;
};

// A cancel while the site stalls, before its headers or after 1 MiB of a body of the real length
// (past the progress gap, with a read of the body still open): the cancel answers "absent", the
// ".part" file is gone, and the model's "absent" is told once, with no problem.
TEST_F(ModelsTest, CancelOfAStalledDownloadIsToldOnce) {
  struct Case {
    std::string name;
    json serve;
  } cases[] = {
      {"stall before the headers", {{"stall", "before_headers"}}},
      {"stall after 1 MiB of the body", {{"stall", "mid_body"}, {"stall_at", 1 << 20}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json in = tc.serve;
    in["name"] = std::string(Model().file);
    auto serve = ModelServe::FromJson(in);
    ASSERT_TRUE(serve) << serve.error().what();
    cloud_->Models().Serve(*serve);
    const std::size_t asked = cloud_->Requests("models", Path()).size();
    json dl = Download();
    ASSERT_EQ(dl["result"]["state"], "downloading") << dl.dump();
    // The site took the request, and every byte before the stall but the last read's reached the
    // store.
    const std::int64_t before = tc.serve.value("stall_at", 0) - 16384;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json st = c_->Call("talk.model.status")["result"];
      if (cloud_->Requests("models", Path()).size() > asked && st.value("downloaded_bytes", 0) >= before)
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << st.dump() << d_->Stderr();
      std::this_thread::sleep_for(20ms);
    }
    // Well past the 250 ms between two progress reports, so that a report could go out now.
    std::this_thread::sleep_for(1s);
    ModelEventsSoFar();
    json cancel = c_->Call("talk.model.cancel");
    ASSERT_TRUE(cancel.contains("result")) << cancel.dump();
    EXPECT_EQ(
        cancel["result"],
        (json{{"model_id", std::string(Model().id)}, {"state", "absent"}, {"size_bytes", Model().size}}));
    EXPECT_FALSE(PartLeft());
    const std::vector<json> told = ModelEventsSoFar();
    EXPECT_EQ(told, std::vector<json>{cancel["result"]}) << json(told).dump();
    EXPECT_EQ(c_->Call("talk.model.status")["result"]["state"], "absent");
  }
}

// Every way the site gets the file wrong, and two it gets right (a slow body, a redirect to another
// https host), end as the store's rules say. None leaves a ".part" file; a bad file is never kept,
// so the local mode still has no model and the speech child never starts.
TEST_F(ModelsTest, WhatTheSiteSendsAndHowTheDownloadEnds) {
  const std::int64_t size = Model().size;
  const std::string checksum = "download_failed: the downloaded model did not match its checksum";
  // Whether this machine can run the sandboxed speech child: then the local mode waits for the model
  // alone, and takes it once it is ready.
  const json before = c_->Call("talk.mode.set", {{"mode", "local"}});
  ASSERT_EQ(before["error"]["data"]["reason"], "model_missing") << before.dump();
  const std::string refusal = before["error"]["data"]["message"];
  const bool engine_here = refusal == "the local model is not on this machine";
  if (!engine_here) EXPECT_EQ(refusal, "this build has no on-device speech engine");
  struct Case {
    std::string name;
    json serve;
    std::string state;
    std::string problem;
  } cases[] = {
      {"a short file", {{"truncate_at", size - 1}}, "damaged", checksum},
      {"a byte more", {{"extra_bytes", 1}}, "damaged", checksum},
      {"many bytes more", {{"extra_bytes", 1 << 20}}, "damaged", checksum},
      {"a flipped byte", {{"flip_byte_at", size / 2}}, "damaged", checksum},
      {"a size header too large",
       {{"content_length", size + 1000}},
       "absent",
       "download_failed: the download was interrupted"},
      {"a size header too small", {{"content_length", size - 1000}}, "damaged", checksum},
      {"a slow body", {{"piece_bytes", 1 << 19}, {"piece_gap_ms", 150}}, "ready", ""},
      {"a stall before the headers",
       {{"stall", "before_headers"}},
       "absent",
       "download_failed: the model server is unreachable"},
      {"a redirect to another https host",
       {{"redirect_to",
         "https://" + std::string(ModelHost::kMirrorHost) + "/quivlets-stt/v1/" + std::string(Model().file)}},
       "ready",
       ""},
      {"a redirect to an http host",
       {{"redirect_to", cloud_->Url("models", false) + "/quivlets-stt/v1/" + std::string(Model().file)}},
       "absent",
       "download_failed: the model server redirected to an address that is not https"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json in = tc.serve;
    in["name"] = std::string(Model().file);
    auto serve = ModelServe::FromJson(in);
    ASSERT_TRUE(serve) << serve.error().what();
    cloud_->Models().Serve(*serve);
    cloud_->ClearLog();
    json dl = Download();
    ASSERT_EQ(dl["result"]["state"], "downloading") << dl.dump();
    // The end of the transfer, told after its progress; a stalled site is given up after the
    // client's 60 s wait for headers.
    json last;
    int progress = 0;
    for (;;) {
      auto e = c_->Event("talk.model", 300s);
      ASSERT_TRUE(e) << d_->Stderr();
      last = (*e)["params"]["data"];
      if (last["state"] != "downloading") break;
      ++progress;
      EXPECT_TRUE(last.contains("downloaded_bytes")) << last.dump();
    }
    EXPECT_EQ(last["state"], tc.state) << last.dump();
    EXPECT_FALSE(last.contains("downloaded_bytes"));
    const std::string problem = last.contains("problem")
                                    ? last["problem"]["reason"].get<std::string>() + ": " +
                                          last["problem"]["message"].get<std::string>()
                                    : "";
    EXPECT_EQ(problem, tc.problem);
    if (last.contains("problem")) EXPECT_EQ(last["problem"]["retryable"], true);
    EXPECT_EQ(c_->Call("talk.model.status")["result"], last);
    EXPECT_FALSE(PartLeft());
    EXPECT_EQ(fs::exists(ModelFile()), tc.state == "ready");
    if (tc.name == "a slow body") EXPECT_GE(progress, 1);
    // Nothing is fetched from a plain address.
    for (const auto& r : cloud_->Log()) EXPECT_TRUE(r.tls) << r.service << " " << r.path;
    json mode = c_->Call("talk.mode.set", {{"mode", "local"}});
    if (tc.state == "ready") {
      EXPECT_EQ(fs::file_size(ModelFile()), static_cast<std::uintmax_t>(size));
      // The same question a bad file is refused at takes a good one.
      if (engine_here) {
        ASSERT_TRUE(mode.contains("result")) << mode.dump();
        EXPECT_EQ(mode["result"]["local_model"]["state"], "ready");
      }
      json del = c_->Call("talk.model.delete");
      ASSERT_EQ(del["result"]["state"], "absent") << del.dump();
      c_->events.clear();
      continue;
    }
    ASSERT_TRUE(mode.contains("error")) << mode.dump();
    EXPECT_EQ(mode["error"]["data"]["reason"], "model_missing");
    EXPECT_EQ(mode["error"]["data"]["message"], refusal);
    EXPECT_FALSE(Running("quivlets-stt", (root_ / "s").string())) << tc.name;
    c_->events.clear();
  }
}

}  // namespace models_e2e
}  // namespace
}  // namespace quiv::rader
