/*
 * Tests the client, poster and permission check against a real private bus and a scripted server
 * that writes each call it gets to a file. Rig wires the whole path: an event goes through the
 * router and poster to the server, and a signal comes back through the client's loop to the router
 * and a fake caller. Callbacks arrive on the loop's thread, so tests wait on a condition variable,
 * then run the manual executor themselves before they look at the recorded calls.
 */
#include "internal/fdnotify/fdnotify.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/notifyauth/notifyauth.h"
#include "testing/bus/private_bus.h"

namespace quiv::fdnotify {
namespace {

namespace fs = std::filesystem;

// The recording notification server of the test, on the private bus.
class Server {
 public:
  // Returns only after the script's first output line, so a test can post straight away. The
  // capability list is passed through and decides what the server claims to support.
  Server(const std::string& address, const std::string& caps) {
    char tmpl[] = "/tmp/quiv-notifyd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    record_ = dir_ + "/notify.jsonl";
    std::string script = std::string(QUIV_SOURCE_DIR) + "/testing/notifyd/notify_server.py";
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Named strings, because argv keeps pointers into them until the spawn has returned.
    std::string a1 = "--address=" + address, a2 = "--record=" + record_, a3 = "--caps=" + caps;
    const char* argv[] = {"/usr/bin/python3", script.c_str(), a1.c_str(), a2.c_str(), a3.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(line, "ready");
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  // Reads the whole file anew, one JSON object per line, and does not wait; call it after the bus
  // call whose record is wanted has returned.
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_, record_;
  pid_t pid_ = -1;
};

// A connection of the test's own: asks the server to emit its signals, or emits a forged one.
class TestBus {
 public:
  explicit TestBus(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
  }
  ~TestBus() { sd_bus_flush_close_unref(bus_); }
  // Asks the server itself to emit the signal, so it comes from the owner of the notification name
  // and passes the client's sender check.
  void Invoke(uint32_t id, const std::string& action) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.quivlets.Test", "Invoke", &e, nullptr, "us", id, action.c_str()),
              0);
    sd_bus_error_free(&e);
  }
  // Emits the same signal from this connection, whose unique name does not own the service. The
  // flush is needed because emitting may only queue the message.
  void Forge(uint32_t id, const std::string& action) {
    EXPECT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActionInvoked", "us", id, action.c_str()),
              0);
    sd_bus_flush(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
};

class FakeHost : public notifier::Host {
 public:
  void EmitFace(const std::string&, const std::string&) override {}
  void ShowPanel() override {}
};

// Stores each call as the method, a space and its parameters, so tests compare whole strings, and
// answers with an empty JSON object.
class FakeCaller : public nodelink::Caller {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::string(method) + " " + std::string(params));
    return "{}";
  }
};

// Member order is part of the setup: bus comes first because server and test need its address, and
// members are destroyed in reverse, so the bus goes last.
struct Rig {
  testing::PrivateBus bus;
  Server server;
  TestBus test{bus.Address()};
  FakeHost host;
  FakeCaller caller;
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;
  int responses = 0;
  std::unique_ptr<Client> client;
  std::unique_ptr<Poster> poster;
  std::unique_ptr<notifier::Router> router;

  explicit Rig(const std::string& caps = "actions,body") : server(bus.Address(), caps) {
    auto log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      logs.emplace_back(l);
      cv.notify_all();
    };
    Client::Config cc;
    cc.address = bus.Address();
    cc.app_name = "Quivlets (test)";
    cc.logf = log;
    // Captures this and uses router, which is created further down. That works because no notice
    // exists, and so no response can arrive, until the constructor is done.
    cc.on_response = [this](const notifier::Response& r) {
      // Responding before the count goes up means that a test woken by WaitResponses knows the
      // router has already taken the answer.
      router->Respond(r);
      std::lock_guard<std::mutex> g(mu);
      ++responses;
      cv.notify_all();
    };
    auto c = Client::Open(cc);
    EXPECT_TRUE(c) << c.error().Text();
    client = std::move(*c);
    poster = std::make_unique<Poster>(client.get());
    notifier::Router::Config rc;
    rc.post = poster.get();
    rc.host = &host;
    rc.call = &caller;
    rc.logf = log;
    rc.clock = std::make_shared<clock::ManualClock>();
    rc.executor = ex;
    router = std::make_unique<notifier::Router>(rc);
    router->Start();
  }
  // The client goes first because its callback uses router, mu and cv; what the executor still
  // holds is run afterwards, while the router and caller exist.
  ~Rig() {
    client.reset();  // no more responses
    ex->RunUntilIdle();
  }
  void Event(const std::string& id, const std::string& kind, const std::string& key,
             const nlohmann::json& args, const nlohmann::json& target = nlohmann::json::object()) {
    nlohmann::json e = {
        {"notify_id", id}, {"kind", kind}, {"copy_key", key}, {"args", args}, {"target", target}};
    router->OnEvent("notify", e.dump());
  }
  // Waits for at least n responses in total since the rig was built, and gives up with false after
  // 10 seconds.
  bool WaitResponses(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return responses >= n; });
  }
  // Searches all lines logged so far, so a line that came before the call counts as well.
  bool WaitLog(const std::string& prefix) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& s : logs) {
        if (s.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
};

TEST(Fdnotify, ANotifyEventBecomesOneNotifyAndADismissOneAction) {
  Rig r;
  EXPECT_EQ(r.router->Mode(), "os");
  r.Event("n1", "dm", "node.notify.dm", {{"name", "Ana"}}, {{"thread_id", "t1"}});
  // An identical repeat must not reach the server, hence the single record expected below.
  r.Event("n1", "dm", "node.notify.dm", {{"name", "Ana"}}, {{"thread_id", "t1"}});
  auto rec = r.server.Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["app"], "Quivlets (test)");
  EXPECT_EQ(rec[0]["summary"], "Quivlets");
  EXPECT_EQ(rec[0]["body"], "A thought arrived from Ana.");
  EXPECT_EQ(rec[0]["actions"],
            nlohmann::json::parse(R"(["default","Open","open","Open","dismiss","Dismiss"])"));
  uint32_t id = rec[0]["id"];
  // A changed text replaces the shown notice under the same server id.
  r.Event("n1", "dm", "node.notify.dm", {{"name", "Bo"}}, {{"thread_id", "t1"}});
  rec = r.server.Records();
  ASSERT_EQ(rec.size(), 2u);
  // Shows that the client sent the stored server id instead of 0 for the known notify id.
  EXPECT_EQ(rec[1]["replaces"], id);
  r.test.Invoke(id, "dismiss");
  ASSERT_TRUE(r.WaitResponses(1));
  // The router's call to the node is queued on the manual executor and runs here, on the test's
  // thread, so calls can then be read without the lock.
  r.ex->RunUntilIdle();
  EXPECT_EQ(r.caller.calls,
            (std::vector<std::string>{R"(notify.action {"action":"dismiss","notify_id":"n1"})"}));
}

TEST(Fdnotify, ForeignSignalsAndUnofferedActionsAreDropped) {
  Rig r;
  r.Event("n1", "task_finished", "node.notify.task_finished", {{"preview", "done"}});
  uint32_t id = r.server.Records().at(0)["id"];
  r.test.Forge(id, "open");  // not the owner of the name
  // Waiting for the log line proves the forged signal was handled and refused, not merely still on
  // its way.
  ASSERT_TRUE(r.WaitLog("notify: ignoring a signal from "));
  r.test.Invoke(id, "discard");  // not offered for a task
  ASSERT_TRUE(r.WaitLog("notify: ignoring action \"discard\""));
  r.test.Invoke(id + 100, "open");  // not ours
  // The unknown id before it has no wait of its own. Signals from one sender arrive in order, so
  // once this one is answered the earlier one has been handled, and a count of 1 shows it gave no
  // response.
  r.test.Invoke(id, "default");
  ASSERT_TRUE(r.WaitResponses(1));
  r.ex->RunUntilIdle();
  EXPECT_EQ(r.responses, 1);
  // The click on the body leaves the client as DEFAULT_ACTION, and the router reports it to the
  // node as open.
  EXPECT_EQ(r.caller.calls,
            (std::vector<std::string>{R"(notify.action {"action":"open","notify_id":"n1"})"}));
}

TEST(Fdnotify, MarkupIsEscapedWhereTheServerReadsIt) {
  Rig r("actions,body,body-markup");
  ASSERT_TRUE(r.client->BodyMarkup());
  // The name holds tags, an ampersand and quotes. The first two must arrive as entities, while
  // quotes stay as they are.
  r.Event("n1", "call_missed", "node.notify.call_missed", {{"name", "<a href=\"x\">Eve</a> & <img src=y>"}});
  auto rec = r.server.Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["body"],
            "You missed a call from &lt;a href=\"x\"&gt;Eve&lt;/a&gt; &amp; &lt;img src=y&gt;.");
  // The return value counts the cleared notices; the next record must close the same server id
  // that the post was given.
  EXPECT_EQ(r.router->ClearKind("call_missed"), 1);
  rec = r.server.Records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1]["closed"], rec[0]["id"]);
  auto info = r.client->GetServerInformation();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "quiv-test-notifyd");
}

TEST(Notifyauth, AServerOnTheBusIsThePermission) {
  testing::PrivateBus bus;
  Client::Config cc;
  cc.address = bus.Address();
  // Opening succeeds on a bus without a notification server, since the capability query is allowed
  // to fail.
  auto client = Client::Open(cc);
  ASSERT_TRUE(client) << client.error().Text();
  // No server owns the name yet: a post fails with the bus's own words, and answers nothing.
  auto lost = (*client)->Notify("n1", "T", "B", {{"default", "Open"}}, {});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Text().starts_with("fdnotify: Notify: ")) << lost.error().Text();
  EXPECT_NE(lost.error().Text().find("org.freedesktop.Notifications"), std::string::npos)
      << lost.error().Text();
  notifyauth::Native none(client->get());
  EXPECT_TRUE(none.Read().error().Is(notifyauth::kErrNoCentre));
  EXPECT_TRUE(none.RequestAuthorization().error().Is(notifyauth::kErrNoCentre));
  EXPECT_TRUE(notifyauth::Read(nullptr).error().Is(notifyauth::kErrNoCentre));
  Server server(bus.Address(), "actions,body");
  // The same objects now find the server without being reopened, so the permission is asked for on
  // each read and not remembered.
  auto s = none.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "authorized");
  EXPECT_EQ(s->style, "banner");
  EXPECT_EQ(none.RequestAuthorization(), true);
}

TEST(Fdnotify, AServerThatAnswersTheIdZeroFailsThePost) {
  testing::PrivateBus bus;
  // The extra capability "zero-id" makes the test server answer a post with the id 0.
  Server server(bus.Address(), "actions,body,zero-id");
  Client::Config cc;
  cc.address = bus.Address();
  auto client = Client::Open(cc);
  ASSERT_TRUE(client) << client.error().Text();
  auto got = (*client)->Notify("n1", "T", "B", {{"default", "Open"}}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "fdnotify: Notify: the server answered the id 0");
  // The call did reach the server, so the failure comes from the check on the answered id and not
  // from the bus.
  EXPECT_EQ(server.Records().size(), 1u);
}

}  // namespace
}  // namespace quiv::fdnotify
