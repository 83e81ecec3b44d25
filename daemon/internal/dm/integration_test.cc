// The engine with the real social link, the real REST client and a real key holder, against the
// in-process test cloud over loopback TLS, with a scripted peer that seals and opens with libsodium.
#include <gtest/gtest.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_cloud_util.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/engine.h"
#include "internal/egress/egress.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"
#include "internal/socketlink/link.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/social.h"
#include "testing/cloud/state.h"

namespace quiv::dm {
namespace {

using Json = nlohmann::json;

using testutil::CloudAuth;

// Wires one account, atom 42, to the test cloud for each test. The engine and link run on a thread
// pool, while tests push frames from the cloud side and watch what the engine emits. Timers on clk
// move only when a test advances it, but waiting for results uses real time.
class Integration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start({});
    ASSERT_TRUE(c) << c.error();
    cloud = std::move(*c);
    tables = testcloud::InstallDMRoutes(*cloud);
    // Box keys are 32 bytes. A fixed one gives the same key pair on each run, and the account
    // below must publish the public half of the key the holder is given.
    std::string priv(32, 'u');
    my_pub = *keys::BoxPublicKey(priv);
    cloud->state().With([&](testcloud::Data& d) {
      d.accounts["42"].id = "42";
      d.accounts["42"].encryption_key_b64 = base::Base64StdEncode(my_pub);
    });
    peer.Publish(*cloud);
    companion.Publish(*cloud);
    holder = testutil::UnlockedHolder(priv, 42);
    auth = std::make_shared<CloudAuth>(cloud.get(), "42");
    egress::Options eo;
    eo.timeout = std::chrono::seconds(15);
    // The cloud serves TLS under its own CA, so the REST client here and the link below both need
    // that root or their handshakes fail.
    eo.extra_roots_pem = cloud->CaPem();
    auto http = std::make_shared<egress::HttpClient>(eo);
    rest = std::make_shared<HTTP>(cloud->Url("api", true), auth, http);

    Config c2;
    c2.clock = clk;
    c2.holder = holder;
    c2.rest = rest;
    c2.self = []() -> std::optional<SelfInfo> { return SelfInfo{"42", "Me"}; };
    // May run on a pool thread, so it stores the event under mu and wakes Until. A test must not
    // hold mu while it calls into the engine, since an event emitted on the same thread would
    // deadlock here.
    c2.emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.push_back({std::string(name), Json::parse(data)});
      cv.notify_all();
    };
    c2.executor = exec;
    engine = Engine::New(std::move(c2));
    engine->KeyChanged();

    socketlink::Config lc;
    lc.clock = clk;
    lc.mono = mono;
    lc.executor = exec;
    lc.endpoint = cloud->Url("social", true);
    lc.extra_roots_pem = cloud->CaPem();
    lc.device_id = "node-abcd";
    lc.auth = auth;
    lc.opener = engine;
    lc.sink = engine;
    lc.policy = engine;
    // A constant draw keeps whatever the link derives from it the same on each run.
    lc.rand = [] { return 0.0; };
    // Held weakly, so this callback does not itself keep the engine alive. Once the engine is gone
    // the gate answers false.
    lc.read_gate = [e = std::weak_ptr<Engine>(engine)](const std::string& s, const std::string& id) {
      auto en = e.lock();
      return en && en->ReadGate(s, id);
    };
    auto l = socketlink::Link::New(std::move(lc));
    ASSERT_TRUE(l) << l.error();
    link = *l;
    // The engine is the link's opener, sink and policy, so it must know its link before Start lets
    // traffic reach it.
    engine->SetLink(SocketLink(link));
    link->Start();
    link->Open();
    // Tests push frames straight away, which needs a connected socket.
    ASSERT_TRUE(Until([&] { return link->LinkUp(); }));
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, so link and engine may still be null. The
    // emit callback uses mu, cv and events through this, so the link and engine stop and the pool
    // drains while those members still exist.
    if (link) link->Stop();
    link.reset();
    if (engine) engine->Stop();
    exec->Drain();
  }

  // Polls pred up to 2000 times with waits of at most 5 ms, so it gives up after roughly ten
  // seconds, or sooner if many events wake it. pred runs with mu released because predicates such
  // as the one in Event lock mu themselves, and std::mutex is not recursive.
  bool Until(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    for (int i = 0; i < 2000; ++i) {
      l.unlock();
      bool ok = pred();
      l.lock();
      if (ok) return true;
      cv.wait_for(l, std::chrono::milliseconds(5));
    }
    return false;
  }
  // Returns a copy of the first matching event since SetUp, including those that arrived before
  // the call. The list is not cleared between steps, so pred must be narrow enough to skip older
  // events. The name is compared first, so pred sees only payloads of that name.
  std::optional<Json> Event(const std::string& name, const std::function<bool(const Json&)>& pred) {
    std::optional<Json> hit;
    Until([&] {
      std::lock_guard l(mu);
      for (const auto& [n, d] : events)
        if (n == name && pred(d)) {
          hit = d;
          return true;
        }
      return false;
    });
    return hit;
  }
  std::string MyPub() { return base::Base64StdEncode(my_pub); }

  // Declared first and so destroyed last: auth was given a raw pointer to it.
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<testcloud::DMTables> tables;
  testcloud::ScriptedPeer peer{"7"}, companion{"1"};
  std::string my_pub;
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<CloudAuth> auth;
  std::shared_ptr<HTTP> rest;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  // Goes to the link only, and no test here advances it; the tests move clk.
  std::shared_ptr<clock::ManualClock> mono = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> exec = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<socketlink::Link> link;
  // Guards events, which grows in the order of emission.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Integration, ReceiveAndSendOverTheRealLink) {
  ASSERT_TRUE(
      cloud->Social().Push(peer.Pulse("42", MyPub(), "hello from seven", "5001", "2026-01-01T00:00:01Z")));
  auto got = Event("dm.received", [](const Json& d) { return d["message"]["message_id"] == "5001"; });
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["message"]["text"], "hello from seven");
  EXPECT_EQ((*got)["message"]["from"]["fingerprint"].is_string(), false)
      << "no key cached yet for a pure receive";

  auto r = engine->Send(base::Context(), {"7", "", "c-1", "and back", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->state, "sent");
  EXPECT_FALSE(r->message_id.empty());
  auto sends = cloud->Social().FramesOf("send_pulse");
  ASSERT_EQ(sends.size(), 1u);
  const Json& d = sends[0]["data"];
  // One send carries the text sealed twice, once for the recipient and once for the companion.
  // Each copy has its own iv, and both open with the same sender key.
  EXPECT_EQ(peer.Open(d["message"], d["iv"], d["sender_public_key"]), "and back");
  EXPECT_EQ(companion.Open(d["ai_content"], d["ai_iv"], d["sender_public_key"]), "and back");
  // Matches on the status so that an echo in another state is passed over.
  auto echo = Event("dm.echo", [](const Json& e) { return e["message"]["status"] == "sent"; });
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["message"]["message_id"], r->message_id);
}

TEST_F(Integration, BlockedAndLockedRefusals) {
  // The refresh the link's coming up started has ended (it reads the mutes last).
  ASSERT_TRUE(Until([&] { return !cloud->Requests("api", "/api/me/mutes").empty(); }));
  clk->Advance(std::chrono::seconds(2));
  {
    // The lock covers only the write. Held across Send, it would stall a route that needs the same
    // mutex to answer.
    std::lock_guard l(tables->mu);
    tables->blocks = {"7"};
  }
  auto r = engine->Send(base::Context(), {"7", "", "c-2", "x", "", {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::AsError(r.error()).problem->reason, "blocked");
  {
    std::lock_guard l(tables->mu);
    tables->blocks.clear();
  }
  clk->Advance(std::chrono::seconds(2));
  // The holder changes first and the engine is told second, so that KeyChanged finds the new
  // state. The unlock below keeps the same order.
  holder->Lock();
  engine->KeyChanged();
  auto locked = engine->Send(base::Context(), {"7", "", "c-3", "x", "", {}, std::nullopt});
  ASSERT_FALSE(locked);
  EXPECT_EQ(rpc::AsError(locked.error()).problem->reason, "key_locked");
  // a pulse that comes while locked opens after the unlock
  ASSERT_TRUE(
      cloud->Social().Push(peer.Pulse("42", MyPub(), "while locked", "5002", "2026-01-01T00:00:02Z")));
  auto missing = Event("dm.received", [](const Json& d) { return d["message"]["message_id"] == "5002"; });
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["message"]["decrypt"], "key_missing");
  // The link keeps it once its delivery has ended; the retry after the unlock runs what is kept.
  ASSERT_TRUE(Until([&] { return link->PendingCount() > 0; }));
  ASSERT_TRUE(holder->Unlock());
  engine->KeyChanged();
  // Message 5002 is emitted twice, first as key_missing and then as ok. Matching on the id alone
  // would return the first event again.
  auto opened = Event("dm.received", [](const Json& d) {
    return d["message"]["message_id"] == "5002" && d["message"]["decrypt"] == "ok";
  });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["message"]["text"], "while locked");
}

// A message from an atom the service has no key for waits for its key ask beside the link's lane:
// a friend's message behind it arrives at once; the stranger's two arrive in their order, each once,
// as failed, when the ask gives up (its waits run on the link's clock).
TEST_F(Integration, AStrangersKeyAskHoldsUpNoFriend) {
  testcloud::ScriptedPeer stranger{"999"};
  // Removes the sender's key from the pulse, so the receiver has to ask for it.
  auto keyless = [](const std::string& line) {
    Json j = Json::parse(line);
    j["data"].erase("sender_public_key");
    return j.dump();
  };
  // Runs over events of every name, so it looks members up instead of indexing: operator[] on a
  // const Json requires the key to exist.
  auto from = [](const Json& d) -> std::string {
    auto m = d.find("message");
    if (m == d.end() || !m->contains("from")) return "";
    return (*m)["from"].value("atom_id", "");
  };
  // Later counts are relative to this, so asks made before the test do not matter.
  int asked = cloud->Social().KeyRequests();
  ASSERT_TRUE(cloud->Social().Push(
      keyless(stranger.Pulse("42", MyPub(), "one", "6001", "2026-01-01T00:00:01Z")) + "\n" +
      keyless(stranger.Pulse("42", MyPub(), "two", "6002", "2026-01-01T00:00:02Z"))));
  ASSERT_TRUE(cloud->Social().Push(
      keyless(peer.Pulse("42", MyPub(), "from a friend", "6003", "2026-01-01T00:00:03Z"))));
  auto friendly = Event("dm.received", [](const Json& d) { return d["message"]["message_id"] == "6003"; });
  // The link's clock has not moved: the stranger's ask still waits for its first back-off, and the
  // friend's message did not wait for it.
  ASSERT_TRUE(friendly);
  EXPECT_EQ((*friendly)["message"]["text"], "from a friend");
  {
    std::lock_guard l(mu);
    for (const auto& [name, d] : events) EXPECT_NE(from(d), "999") << name;
  }
  // Each failed check moves the clock 12 seconds to let the next back-off expire. The count is
  // tested before advancing, so the clock stops once the sixth ask is seen.
  ASSERT_TRUE(Until([&] {
    if (cloud->Social().KeyRequests() >= asked + 6) return true;
    clk->Advance(std::chrono::seconds(12));
    return false;
  }));
  ASSERT_TRUE(Event("dm.received", [](const Json& d) { return d["message"]["message_id"] == "6002"; }));
  EXPECT_EQ(cloud->Social().KeyRequests(), asked + 6) << "five for the stranger, one for the friend";
  // Taken only after the last Event call, because Until locks mu too and would deadlock.
  std::lock_guard l(mu);
  std::vector<std::pair<std::string, std::string>> strangers;
  for (const auto& [name, d] : events)
    if (name == "dm.received" && from(d) == "999")
      strangers.emplace_back(d["message"]["message_id"], d["message"]["decrypt"]);
  EXPECT_EQ(strangers,
            (std::vector<std::pair<std::string, std::string>>{{"6001", "failed"}, {"6002", "failed"}}));
}

TEST_F(Integration, RESTClientAgainstTheTestCloud) {
  {
    std::lock_guard l(tables->mu);
    tables->history["7"] = {peer.Row("42", MyPub(), "old one", "9001", "2026-01-01T00:00:00Z")};
  }
  auto page = rest->History(base::Context(), "7", "recent", "", 50);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].message_id, "9001");
  auto key = rest->PublicKey(base::Context(), "7");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, peer.PublicB64());
  // a climbing id sends nothing at all
  cloud->ClearLog();
  EXPECT_FALSE(rest->PublicKey(base::Context(), ".."));
  EXPECT_FALSE(rest->React(base::Context(), "1", "..", true));
  EXPECT_TRUE(cloud->Requests("api", "/auth/encryption-key/..").empty());
  for (const auto& e : cloud->Log()) EXPECT_EQ(e.path.find(".."), std::string::npos) << e.path;
  // a 33 MiB reply is cut at 32 MiB and answers api_error
  cloud->Script("api", "GET", "/getConversation",
                testcloud::Scripted{200, "{\"messages\":[" + std::string(33u << 20, ' ') + "]}"});
  // The padding is spaces inside an array, so the scripted reply is valid JSON and only its size
  // can make this call fail.
  auto big = rest->History(base::Context(), "7", "recent", "", 50);
  ASSERT_FALSE(big);
  EXPECT_EQ(rpc::AsError(RestErr(big.error())).problem->reason, "api_error");
}

}  // namespace
}  // namespace quiv::dm
