#include "internal/stream/outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/logring/ring.h"
#include "internal/rpc/error.h"

namespace quiv::stream {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Reason(const base::Error& e) {
  auto r = rpc::AsError(e);
  return r.problem ? r.problem->reason : r.message;
}

struct Sent {
  std::string id;
  Json data;
};

// One outbox over a manual clock and executor, with a link the test opens, closes and answers.
struct Rig {
  std::string dir;
  std::shared_ptr<clock::ManualClock> clk =
      std::make_shared<clock::ManualClock>(base::FromUnixMillis(1700000000000));
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  bool secure = true;
  base::Status next_send;
  std::vector<Sent> sent;
  std::vector<Kept> kept;
  std::string node = "node-abc";
  std::shared_ptr<Service> svc;
  std::function<base::Result<bool>(const base::Context&)> ready;  // none: the key is not asked
  std::shared_ptr<logring::RingLogger> log = std::make_shared<logring::RingLogger>(clk, logring::Writer());

  explicit Rig(std::string d) : dir(std::move(d)) {}
  Config Cfg() {
    Config c;
    c.dir = dir;
    c.clock = clk;
    c.executor = ex;
    c.node_id = [this] { return node; };
    c.secure = [this] { return secure; };
    c.send = [this](const std::string& id, const Json& data) {
      if (!next_send) return next_send;
      sent.push_back({id, data});
      return base::Status{};
    };
    c.emit = [this](const Kept& k) { kept.push_back(k); };
    c.ready = ready;
    c.log = log;
    return c;
  }
  Service& Open() {
    auto s = Service::Open(Cfg());
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    svc = *s;
    return *svc;
  }
  int Logged(std::string_view text) {
    int n = 0;
    for (const auto& l : log->Tail(500, "")) n += l.msg == text;
    return n;
  }
  std::string File() {
    std::ifstream f(dir + "/stream-outbox.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("outbox-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    rig_ = std::make_unique<Rig>(dir_.string() + "/data");
  }
  void TearDown() override {
    if (rig_->svc) rig_->svc->Stop();
    rig_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Rig> rig_;
};

TEST_F(OutboxTest, PostSendsAndAckRemovesTheRowFromTheFile) {
  auto& s = rig_->Open();
  s.Bind("5");
  auto p = s.Post("  a thought\n", "typed", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "reflect:laptop:node-abc:1700000000000");
  EXPECT_EQ(p->state, "sent");
  ASSERT_EQ(rig_->sent.size(), 1u);
  EXPECT_EQ(rig_->sent[0].id, "sp-1");
  EXPECT_EQ(rig_->sent[0].data["summary"], "a thought");
  EXPECT_NE(rig_->File().find(p->key), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((rig_->dir + "/stream-outbox.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(rig_->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(s.Reply("sp-1", true, ""));
  ASSERT_EQ(rig_->kept.size(), 1u);
  EXPECT_EQ(rig_->kept[0].state, "kept");
  EXPECT_EQ(rig_->kept[0].kind, "reflect");
  EXPECT_EQ(rig_->File(), "{\"version\":1,\"atom_id\":\"5\",\"rows\":[]}");
  // A second answer for the same frame, or an unknown one, is not ours.
  EXPECT_FALSE(s.Reply("sp-1", true, ""));
  EXPECT_FALSE(s.Reply("sp-99", false, "x"));
  EXPECT_EQ(rig_->kept.size(), 1u);
  // The same text again within 5 s is the confirmed post; after 5 s a new one.
  rig_->clk->Advance(4s);
  auto again = s.Post("a thought", "typed", "");
  EXPECT_EQ(again->key, p->key);
  EXPECT_EQ(again->state, "sent");
  rig_->clk->Advance(1s);
  EXPECT_NE(s.Post("a thought", "typed", "")->key, p->key);
}

TEST_F(OutboxTest, PostRefusals) {
  auto& s = rig_->Open();
  rig_->secure = false;
  EXPECT_TRUE(s.Post(std::string(kMaxTextBytes, 'x'), "typed", ""));
  EXPECT_EQ(Reason(s.Post(std::string(kMaxTextBytes + 1, 'x'), "typed", "").error()), "too_large");
  EXPECT_EQ(rpc::AsError(s.Post(" \xEF\xBB\xBF\xC2\x85 ", "typed", "").error()).message,
            "invalid params: there is nothing to put down");
  rig_->node = "laptop";
  EXPECT_EQ(Reason(s.Post("x", "typed", "").error()), "internal");
  rig_->node = "node-abc";
  // Repeats: the same surface within 5 s is the same row, the other surface is a new one; rows made
  // in one millisecond get capture times 1 ms apart.
  auto a = s.Post("same", "typed", "");
  auto b = s.Post("same", "typed", "");
  auto c = s.Post("same", "voice", "");
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->state, "queued");
  EXPECT_NE(a->key, c->key);
  // A talk id answers its first row whatever the text.
  auto t1 = s.Post("talk one", "voice", "talk-1");
  auto t2 = s.Post("something else", "voice", "talk-1");
  EXPECT_EQ(t1->key, t2->key);
  EXPECT_TRUE(rig_->sent.empty());
}

TEST_F(OutboxTest, TheFiveHundredAndFirstRowIsRefused) {
  // 499 rows written once (a post each would fsync 499 times), then the 500th posted.
  ASSERT_TRUE(base::MakePrivateDir(rig_->dir));
  std::string doc = "{\"version\":1,\"rows\":[";
  for (size_t i = 0; i + 1 < kMaxRows; ++i) {
    std::string key = "reflect:laptop:node-abc:" + std::to_string(1700000000000 - 1000 - i);
    if (i) doc += ',';
    doc += "{\"key\":\"" + key +
           "\",\"kind\":\"reflect\",\"ev\":{\"source\":\"reflect\",\"type\":"
           "\"voice_capture\",\"direction\":\"internal\",\"dedupe_key\":\"" +
           key +
           "\",\"summary\":\"s\",\"payload\":\"{}\",\"salience\":55,\"timestamp\":\"t\"},\"captured_at\":"
           "\"2023-11-14T22:13:00Z\",\"queued_at\":\"2023-11-14T22:13:00Z\",\"retry_at\":\"0001-01-01T00:00:"
           "00Z\"}";
  }
  doc += "]}";
  ASSERT_TRUE(base::WriteFileAtomic(rig_->dir + "/stream-outbox.json", doc));
  rig_->secure = false;
  auto& s = rig_->Open();
  ASSERT_EQ(s.Waiting(), kMaxRows - 1);
  ASSERT_TRUE(s.Post("the 500th", "typed", ""));
  EXPECT_EQ(Reason(s.Post("the 501st", "typed", "").error()), "offline");
  // A mirror at 500 rows is dropped without a word.
  s.MirrorSent("77", "7", "hello", Time{}, "5", {});
  EXPECT_EQ(s.Waiting(), kMaxRows);
  EXPECT_TRUE(rig_->sent.empty());
}

TEST_F(OutboxTest, RepliesDecideEachRowsFate) {
  auto& s = rig_->Open();
  struct Case {
    std::string message;
    std::string state, reason;
    bool stays;
  } cases[] = {
      {std::string(kNotYoursText), "refused", "invalid_state", false},
      {"something broke", "", "", true},
      {std::string(kNotAvailableText), "refused", "not_available_yet", false},
  };
  for (const auto& c : cases) {
    rig_->kept.clear();
    rig_->sent.clear();
    auto p = s.Post("thought for " + c.message, "typed", "");
    ASSERT_TRUE(p);
    ASSERT_EQ(rig_->sent.size(), 1u);
    EXPECT_TRUE(s.Reply(rig_->sent[0].id, false, c.message));
    EXPECT_EQ(s.Waiting() == 1, c.stays) << c.message;
    if (c.stays) {
      EXPECT_TRUE(rig_->kept.empty());
      // Not again before 30 s; then again under a new id.
      s.Flush(base::Context());
      EXPECT_EQ(rig_->sent.size(), 1u);
      rig_->clk->Advance(30s);
      s.Flush(base::Context());
      ASSERT_EQ(rig_->sent.size(), 2u);
      EXPECT_NE(rig_->sent[1].id, rig_->sent[0].id);
      EXPECT_TRUE(s.Reply(rig_->sent[1].id, true, ""));
      continue;
    }
    ASSERT_EQ(rig_->kept.size(), 1u) << c.message;
    EXPECT_EQ(rig_->kept[0].state, c.state);
    EXPECT_EQ(rig_->kept[0].problem->reason, c.reason);
  }
  // The pause: posts refused for 10 minutes, mirrors still go.
  EXPECT_EQ(Reason(s.Post("later", "typed", "").error()), "not_available_yet");
  s.MirrorSent("77", "7", "hello", Time{}, "5", {});
  ASSERT_FALSE(rig_->sent.empty());
  EXPECT_EQ(rig_->sent.back().data["link_ref"], "msg:77");
  rig_->clk->Advance(10min);
  EXPECT_TRUE(s.Post("later", "typed", ""));
}

TEST_F(OutboxTest, RowsWaitForTheLinkAndRetryUnansweredFrames) {
  auto& s = rig_->Open();
  rig_->secure = false;
  ASSERT_EQ(s.Post("waiting", "typed", "")->state, "queued");
  EXPECT_TRUE(rig_->sent.empty());
  rig_->secure = true;
  rig_->next_send = base::Fail(kErrLinkNotNow);
  s.Flush(base::Context());
  EXPECT_EQ(s.Waiting(), 1u);
  rig_->next_send = {};
  s.Flush(base::Context());
  ASSERT_EQ(rig_->sent.size(), 1u);
  // In flight: not again until 20 s have passed unanswered.
  rig_->clk->Advance(19s);
  s.Flush(base::Context());
  EXPECT_EQ(rig_->sent.size(), 1u);
  rig_->clk->Advance(1s);
  s.Flush(base::Context());
  ASSERT_EQ(rig_->sent.size(), 2u);
  EXPECT_FALSE(s.Reply(rig_->sent[0].id, true, ""));  // the forgotten frame
  // A frame the link never carries: refused at once.
  rig_->next_send = base::Fail(kErrNotAllowed);
  rig_->clk->Advance(20s);
  s.Flush(base::Context());
  ASSERT_EQ(rig_->kept.size(), 1u);
  EXPECT_EQ(rig_->kept[0].problem->message, "the row is not one the Stream takes");
  EXPECT_EQ(s.Waiting(), 0u);
}

TEST_F(OutboxTest, RowsOlderThanADayAreDropped) {
  auto& s = rig_->Open();
  rig_->secure = false;
  s.Post("old", "typed", "");
  rig_->clk->Advance(24h);
  s.Flush(base::Context());
  EXPECT_EQ(s.Waiting(), 1u);
  rig_->clk->Advance(1ms);
  s.Flush(base::Context());
  EXPECT_EQ(s.Waiting(), 0u);
  ASSERT_EQ(rig_->kept.size(), 1u);
  EXPECT_EQ(rig_->kept[0].state, "dropped");
  EXPECT_EQ(rig_->kept[0].problem->reason, "offline");
}

TEST_F(OutboxTest, RestartKeepsThoughtsNeverMirrors) {
  {
    auto& s = rig_->Open();
    rig_->secure = false;
    s.Bind("5");
    s.Post("kept over a restart", "voice", "t1");
    s.MirrorSent("77", "7", "a private body", Time{}, "5", {});
    EXPECT_EQ(s.Waiting(), 2u);
    s.Post("one more", "typed", "");  // a write after the mirror row
    EXPECT_EQ(rig_->File().find("private"), std::string::npos);
  }
  auto& s = rig_->Open();
  EXPECT_EQ(s.Waiting(), 2u);
  EXPECT_EQ(s.AtomID(), "5");
  // The talk id survives; the digest does not (the key is per process).
  rig_->secure = true;
  EXPECT_EQ(s.Post("whatever", "voice", "t1")->key, "reflect:laptop:node-abc:1700000000000");
  s.Flush(base::Context());
  EXPECT_EQ(rig_->sent.size(), 2u);
  // Another person's sign-in drops the rows; Clear removes the file.
  s.Bind("6");
  EXPECT_EQ(s.Waiting(), 0u);
  s.Clear();
  EXPECT_FALSE(fs::exists(rig_->dir + "/stream-outbox.json"));
}

TEST_F(OutboxTest, OpenRemovesWhatItCannotRead) {
  ASSERT_TRUE(base::MakePrivateDir(rig_->dir));
  std::string path = rig_->dir + "/stream-outbox.json";
  struct Case {
    std::string name, text;
    size_t rows;
    bool removed;
  } cases[] = {
      {"not JSON", "{\"version\":1,", 0, true},
      {"another version", "{\"version\":2,\"rows\":[]}", 0, true},
      {"mirror rows and digests dropped",
       "{\"version\":1,\"rows\":[{\"key\":\"dm:1\",\"kind\":\"dm_mirror\"},{\"key\":\"reflect:laptop:node-a:"
       "1\","
       "\"kind\":\"reflect\",\"ev\":{\"source\":\"reflect\",\"type\":\"voice_capture\",\"direction\":"
       "\"internal\","
       "\"dedupe_key\":\"reflect:laptop:node-a:1\",\"summary\":\"s\",\"payload\":\"{}\",\"salience\":55,"
       "\"timestamp\":\"t\"},\"captured_at\":\"2023-11-14T22:13:20.5Z\",\"queued_at\":\"2023-11-14T22:13:"
       "20Z\","
       "\"retry_at\":\"0001-01-01T00:00:00Z\",\"digest\":\"abc\",\"extra\":1}]}",
       1, false},
  };
  for (const auto& c : cases) {
    base::WriteFileAtomic(path, c.text);
    std::ofstream(rig_->dir + "/.stream-outbox.json.tmp-abc") << "x";
    auto& s = rig_->Open();
    EXPECT_EQ(s.Waiting(), c.rows) << c.name;
    EXPECT_EQ(fs::exists(path), !c.removed) << c.name;
    EXPECT_FALSE(fs::exists(rig_->dir + "/.stream-outbox.json.tmp-abc"));
    if (!c.removed) {
      EXPECT_EQ(rig_->File().find("digest"), std::string::npos);
      EXPECT_EQ(rig_->File().find("dm_mirror"), std::string::npos);
      EXPECT_NE(rig_->File().find("\"captured_at\":\"2023-11-14T22:13:20.5Z\""), std::string::npos);
    }
  }
  // Past the size cap the file counts as unreadable, whatever it holds.
  {
    std::ofstream big(path, std::ios::trunc);
    big << "{\"version\":1,\"rows\":[]}";
  }
  fs::resize_file(path, kMaxFileBytes + 1);
  rig_->Open();
  EXPECT_FALSE(fs::exists(path));
}

// What is not a regular file cannot be read at all: that is a read error, returned from Open at
// once (never a wait on a named pipe, never a read of a link without end), and the thing stays.
TEST_F(OutboxTest, OpenReturnsTheReadErrorOfWhatIsNotAFile) {
  ASSERT_TRUE(base::MakePrivateDir(rig_->dir));
  const std::string path = rig_->dir + "/stream-outbox.json";
  struct Case {
    const char* name;
    std::function<int()> plant;
    const char* says;
  } cases[] = {
      {"a named pipe", [&] { return ::mkfifo(path.c_str(), 0600); }, "is a named pipe"},
      {"a folder", [&] { return ::mkdir(path.c_str(), 0700); }, "is a folder"},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path.c_str()); }, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.plant(), 0);
    auto s = Service::Open(rig_->Cfg());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("stream: reading the outbox: open " + path + ": " + c.says, 0), 0u)
        << s.error().Text();
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    fs::remove(path);
  }
}

TEST_F(OutboxTest, TheLoopRunsOnTheExecutorAndTheClock) {
  auto& s = rig_->Open();
  rig_->secure = false;
  s.Post("waits", "typed", "");
  auto ctx = base::Context::WithCancel(base::Context());
  s.Run(ctx);
  s.Run(ctx);  // a second start does nothing
  rig_->ex->RunUntilIdle();
  EXPECT_TRUE(rig_->sent.empty());
  rig_->secure = true;
  s.Kick();
  s.Kick();
  rig_->ex->RunUntilIdle();
  ASSERT_EQ(rig_->sent.size(), 1u);
  // Unanswered: the 15 s timer's passes send it again once 20 s have gone by.
  rig_->clk->Advance(15s);
  rig_->ex->RunUntilIdle();
  EXPECT_EQ(rig_->sent.size(), 1u);
  rig_->clk->Advance(15s);
  rig_->ex->RunUntilIdle();
  EXPECT_EQ(rig_->sent.size(), 2u);
  s.Stop();
  rig_->clk->Advance(1h);
  s.Kick();
  rig_->ex->RunUntilIdle();
  EXPECT_EQ(rig_->sent.size(), 2u);
}

// The droplet's key: asked at every pass while rows wait on the encrypted link and never otherwise;
// rows wait while it is not held or cannot be checked, with one waiting line a minute, and go out at
// the first pass after it is held.
TEST_F(OutboxTest, RowsWaitForTheDropletsKey) {
  base::Result<bool> answer = false;
  int asked = 0;
  rig_->ready = [&](const base::Context&) {
    ++asked;
    return answer;
  };
  auto& s = rig_->Open();
  auto ctx = base::Context::WithCancel(base::Context());
  s.Run(ctx);
  rig_->ex->RunUntilIdle();
  auto pass = [&] {
    rig_->clk->Advance(15s);
    rig_->ex->RunUntilIdle();
  };
  EXPECT_EQ(asked, 0) << "nothing waits";

  auto p = s.Post("a thought", "typed", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, "queued");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rig_->Logged("quivlets are waiting: the droplet does not hold the key to seal them yet"), 1);
  answer = base::Fail("the droplet is away");
  for (int i = 0; i < 4; ++i) pass();  // 60 s after the first line
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(rig_->Logged("quivlets are waiting: the droplet's key could not be checked"), 0);
  pass();
  EXPECT_EQ(rig_->Logged("quivlets are waiting: the droplet's key could not be checked"), 1);
  EXPECT_TRUE(rig_->sent.empty());
  EXPECT_EQ(s.Waiting(), 1u);

  // The link down: not asked.
  rig_->secure = false;
  pass();
  EXPECT_EQ(asked, 6);
  rig_->secure = true;
  answer = true;
  pass();
  EXPECT_EQ(asked, 7);
  ASSERT_EQ(rig_->sent.size(), 1u);
  EXPECT_EQ(rig_->sent[0].data["dedupe_key"], p->key);
  EXPECT_TRUE(s.Reply(rig_->sent[0].id, true, ""));
  pass();
  EXPECT_EQ(asked, 7) << "nothing waits";
  s.Stop();
}

}  // namespace
}  // namespace quiv::stream
