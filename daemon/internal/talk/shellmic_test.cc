/*
 * Drives ShellMic through a manual clock, a ring log and recorded callbacks, so no real shell,
 * device or waiting is needed. Each opening runs on a thread of its own because OpenFor blocks,
 * while the test body plays the shell through Status, Chunk, Seen and Detached. The emit and sink
 * callbacks write to events_ and got_ under mu_, and the tests compare these with the expected
 * order. A test has to wait for the opening's timer before it moves the clock or reports a state,
 * which Open takes care of.
 */
#include "internal/talk/shellmic.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/logring/ring.h"
#include "internal/rpc/error.h"

namespace quiv::talk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Flattens a status to one comparable string: "ok", "reason: message" when the error carries a
// problem, else the bare message.
std::string Why(const base::Status& st) {
  if (st) return "ok";
  auto e = rpc::AsError(st.error());
  return e.problem ? e.problem->reason + ": " + e.problem->message : e.message;
}

// Encodes samples low byte first, so {1} becomes the bytes 01 00 and then "AQA=". The cast to
// unsigned before the shift keeps the sign of a negative sample out of the high byte.
std::string Pcm(std::initializer_list<std::int16_t> s) {
  std::string b;
  for (auto v : s) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xff));
  }
  return base::Base64StdEncode(b);
}

class ShellMicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellMicConfig c;
    c.clock = clk_;
    c.log = log_;
    // Keeps just the event name and its "op", as in "talk.capture:start". The lock is needed
    // because OpenFor runs on another thread than the test body.
    c.emit = [this](std::string_view name, std::string data) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(std::string(name) + ":" + json::parse(data)["op"].get<std::string>());
    };
    c.on_lost = [this] { ++lost_; };
    mic_ = std::make_shared<ShellMic>(c);
  }
  // OpenFor on a thread of the test's own (it blocks as on the talk.start task), once its timer is armed.
  std::future<base::Result<std::shared_ptr<Stream>>> Open(const std::string& id) {
    // Counted before the thread starts. Read later, it could already include the new timer, and
    // the wait below would look for one more that does not come.
    std::size_t before = clk_->Pending();
    // A future from std::async waits for its thread when destroyed, so a test has to bring each
    // opening to an end, by a status or by the clock.
    auto f = std::async(std::launch::async, [this, id] {
      return mic_->OpenFor(id, [this](std::span<const std::int16_t> s) {
        std::lock_guard<std::mutex> l(mu_);
        got_.insert(got_.end(), s.begin(), s.end());
      });
    });
    EXPECT_TRUE(clk_->WaitForPending(before + 1));
    return f;
  }
  std::shared_ptr<Stream> OpenLive(const std::string& id) {
    auto f = Open(id);
    EXPECT_EQ(Why(mic_->Status(id, "started", "authorized")), "ok");
    auto s = f.get();
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // True for exactly one matching line among the last 200, so a message logged twice fails just
  // like a missing one.
  bool Logged(const std::string& text) {
    int n = 0;
    for (const auto& l : log_->Tail(200, ""))
      if (l.msg.find(text) != std::string::npos) ++n;
    return n == 1;
  }

  // Declared ahead of log_, whose initializer takes this clock; members are initialized in the
  // order of declaration.
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<logring::RingLogger> log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
  std::shared_ptr<ShellMic> mic_;
  std::mutex mu_;
  std::vector<std::string> events_;
  Samples got_;
  int lost_ = 0;
};

// "starting" after 2 s moves the wait to 120 s; "started" after 100 s more still opens.
TEST_F(ShellMicTest, StartingExtendsTheWait) {
  auto f = Open("talk_a");
  clk_->Advance(2s);
  ASSERT_TRUE(mic_->Status("talk_a", "starting", "not_determined"));
  clk_->Advance(2s);  // past the first 3 s: the start wait counts now
  clk_->Advance(100s);
  ASSERT_TRUE(mic_->Status("talk_a", "started", "authorized"));
  auto s = f.get();
  ASSERT_TRUE(s);
  (*s)->Close();
  (*s)->Close();
  // Close ran twice above, yet a single stop event is expected.
  EXPECT_EQ(Events(), (std::vector<std::string>{"talk.capture:start", "talk.capture:stop"}));
}

TEST_F(ShellMicTest, OpeningFailures) {
  struct Case {
    std::vector<std::string> states;  // reported before the clock moves
    // Time until the opening gives up by itself; 0 s means the reported state alone ends it.
    clock::Duration wait;
    const base::Error* want;
    // Has to differ between the cases: the log is shared by the whole test and Logged accepts one
    // match only.
    std::string log;
  } cases[] = {
      {{}, 3s, &kErrNoMic, "talk: no shell answered the microphone request"},
      {{"starting"}, 120s, &kErrNoMic, "talk: the microphone prompt was not answered in time"},
      {{"denied"}, 0s, &kErrMicDenied, "talk: microphone refused by the OS"},
      {{"unavailable"}, 0s, &kErrNoMic, "talk: the shell could not open the microphone"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.log);
    std::string id = "talk_" + std::to_string(++n);
    {
      std::lock_guard<std::mutex> l(mu_);
      // The fixture lives across all cases, so the events of the case before must go.
      events_.clear();
    }
    auto f = Open(id);
    for (const auto& st : tc.states) {
      ASSERT_TRUE(mic_->Status(id, st, "unknown"));
    }
    if (tc.wait > 0s) {
      // Checks both sides of the limit: at 2.999 s of 3 s the opening still waits, and the last
      // millisecond ends it.
      clk_->Advance(tc.wait - 1ms);
      EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
      clk_->Advance(1ms);
    }
    auto s = f.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*tc.want));
    EXPECT_TRUE(Logged(tc.log));
    // A failed opening sends its stop event too, after a refusal as well as after a timeout.
    EXPECT_EQ(Events(), (std::vector<std::string>{"talk.capture:start", "talk.capture:stop"}));
  }
}

TEST_F(ShellMicTest, ChunkOrderAndRefusals) {
  EXPECT_EQ(Why(mic_->Chunk("talk_c", 0, Pcm({1}))), "invalid_state: no capture is listening");  // no capture
  auto f = Open("talk_c");
  EXPECT_EQ(Why(mic_->Chunk("talk_c", 0, Pcm({1}))),
            "invalid_state: no capture is listening");  // before "started"
  ASSERT_TRUE(mic_->Status("talk_c", "started", "authorized"));
  auto s = f.get();
  ASSERT_TRUE(s);
  // A second open while one runs fails at once, with no start event.
  EXPECT_TRUE(mic_->OpenFor("talk_d", [](std::span<const std::int16_t>) {}).error().Is(kErrNoMic));
  // The second 1 is accepted but not delivered again. The jumps from 1 to 3 and from 3 to 5 are
  // delivered, and the two gaps together log one line.
  for (std::int64_t seq : {0, 1, 1, 3, 5})
    ASSERT_EQ(Why(mic_->Chunk("talk_c", seq, Pcm({static_cast<std::int16_t>(seq)}))), "ok");
  EXPECT_EQ(got_, (Samples{0, 1, 3, 5}));
  EXPECT_TRUE(Logged("talk: the shell skipped microphone frames"));
  EXPECT_EQ(Why(mic_->Chunk("talk_c", 6, "")), "ok");  // empty: no sink call
  EXPECT_EQ(got_.size(), 4u);
  // In turn: one byte, three bytes, characters outside the alphabet, and two bytes without their
  // padding.
  for (std::string bad : {"AQ==", "AQID", "not base64!", "AQI"})
    EXPECT_EQ(Why(mic_->Chunk("talk_c", 7, bad)), "invalid params: pcm must be base64 of 16-bit samples")
        << bad;
  EXPECT_EQ(Why(mic_->Chunk("talk_x", 7, Pcm({1}))), "invalid_state: no capture is listening");
  (*s)->Close();
  // Late after the stop: a chunk is dropped quietly, a status refused.
  EXPECT_EQ(Why(mic_->Chunk("talk_c", 8, Pcm({9}))), "ok");
  EXPECT_EQ(got_.size(), 4u);
  EXPECT_EQ(Why(mic_->Status("talk_c", "stopped", "authorized")), "invalid_state: no such capture");
  // The refused "talk_d" left no event between these two.
  EXPECT_EQ(Events(), (std::vector<std::string>{"talk.capture:start", "talk.capture:stop"}));
}

TEST_F(ShellMicTest, LostCaptures) {
  auto s = OpenLive("talk_e");
  // Ties the capture to connection 7, so the end of connection 8 below does not count as a loss.
  mic_->Seen(7);
  mic_->Detached(8);  // another connection
  EXPECT_EQ(lost_, 0);
  mic_->Detached(7);
  EXPECT_EQ(lost_, 1);
  EXPECT_TRUE(Logged("talk: the shell went away"));
  s->Close();
  // Opening again after a loss has to work once the old stream is closed. The count in lost_
  // carries on from 1.
  auto t = OpenLive("talk_f");
  ASSERT_TRUE(mic_->Status("talk_f", "stopped", "authorized"));
  EXPECT_EQ(lost_, 2);
  EXPECT_TRUE(Logged("talk: the shell ended the capture"));
  EXPECT_EQ(Why(mic_->Chunk("talk_f", 0, Pcm({1}))), "invalid_state: no capture is listening");
  t->Close();
}

}  // namespace
}  // namespace quiv::talk
