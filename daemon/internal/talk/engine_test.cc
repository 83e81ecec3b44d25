/*
 * Drives the engine through whole talks with fakes for the capture, the cloud and the local
 * engine. Posted work waits for RunUntilIdle and time moves with Advance, so a test chooses what
 * happens between two steps. Samples go straight into the sink that the engine gave the fake
 * capture, and emitted events are parsed and kept in order for the checks. The usual order is to
 * set up the fakes, then Make, Start, Feed, Stop and RunUntilIdle.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/clock/manual.h"
#include "internal/rpc/error.h"
#include "internal/talk/talk.h"

namespace quiv::talk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Counts closes, so that a test can tell a stream left open from one closed twice.
class FakeStream : public Stream {
 public:
  void Close() override { ++closes; }
  int closes = 0;
};

class FakeCapture : public Capture {
 public:
  base::Result<std::shared_ptr<Stream>> OpenFor(const std::string& id, Sink s) override {
    if (fail) return base::Fail(*fail);
    opened_id = id;
    sink = std::move(s);
    // Runs when the id and sink are known but the stream is not yet made, which is the moment when
    // a talk is still opening.
    if (during_open) during_open();
    stream = std::make_shared<FakeStream>();
    return std::shared_ptr<Stream>(stream);
  }
  std::optional<base::Error> fail;
  std::function<void()> during_open;
  std::string opened_id;
  Sink sink;
  std::shared_ptr<FakeStream> stream;
};

// Records the length and number of each segment, and answers "words" for a segment without a text
// of its own.
class FakeCloud : public Transcriber {
 public:
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav, int segment) override {
    // Reading the WAV back checks the engine's encoding too; one that does not parse is recorded
    // as 0 samples.
    auto parsed = ParseWAV(wav);
    sizes.push_back(parsed ? parsed->pcm.size() : 0);
    segments.push_back(segment);
    // Comes before the error, so a hook can cancel the talk and the error then arrives late.
    if (hook) hook(ctx);
    if (error) return base::Fail(*error);
    auto it = texts.find(segment);
    return it == texts.end() ? std::string("words") : it->second;
  }
  std::map<int, std::string> texts;
  std::optional<base::Error> error;
  std::function<void(const base::Context&)> hook;
  std::vector<std::size_t> sizes;
  std::vector<int> segments;
};

class FakeLocal : public LocalEngine {
 public:
  base::Result<std::string> Transcribe(const base::Context&, std::span<const std::int16_t> pcm) override {
    got = pcm.size();
    return text;
  }
  std::string text = "local words";
  std::size_t got = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  // Builds a new engine around the fakes. Clock, executor, capture, mode, send and emit replace
  // what the caller set; cloud and local are filled in just when left empty.
  void Make(Config over = {}) {
    Config c = std::move(over);
    c.clock = clk_;
    c.executor = ex_;
    c.capture = cap_;
    // The pointer is taken now, so a test that swaps cloud_ has to do it before Make.
    if (!c.cloud) c.cloud = cloud_;
    if (!c.local) c.local = [this]() -> base::Result<std::shared_ptr<LocalEngine>> { return local_; };
    c.mode = [this] { return mode_; };
    c.send = [this](const std::string& text, const std::string& id) -> base::Result<Sent> {
      sent_.push_back(text);
      if (send_error_) return base::Fail(*send_error_);
      // Notes how many events had gone out when the turn was released.
      return Sent{"turn-1", [this, id] { released_ = events_.size(); }};
    };
    c.emit = [this](std::string_view name, std::string data) {
      // The parse throws on malformed JSON, so each emitted event is also checked for being valid.
      events_.push_back({std::string(name), json::parse(data)});
    };
    e_ = Engine::New(std::move(c));
  }
  // Feeds n samples of one value, in batches of 1600 (100 ms).
  void Feed(std::size_t n, std::int16_t v = 1000) {
    while (n) {
      std::size_t k = std::min<std::size_t>(n, 1600);
      Samples s(k, v);
      // Calls the engine's sink directly, so a batch can also be fed after the cap or after Stop.
      cap_->sink(s);
      n -= k;
    }
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (auto& [name, d] : events_)
      if (name == "talk.state") out.push_back(d["state"]);
    return out;
  }
  std::vector<json> Of(const std::string& name) {
    std::vector<json> out;
    for (auto& [n, d] : events_)
      if (n == name) out.push_back(d);
    return out;
  }
  // On failure the test is marked as failed with the error's text, and the empty id returned
  // matches no talk.
  std::string Start(std::optional<std::string> mode = std::nullopt) {
    auto s = e_->Start(mode);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? s->talk_id : "";
  }
  // Flattens a status to "reason: message", so that one comparison covers both.
  static std::string Why(const base::Status& st) {
    if (st) return "ok";
    auto e = rpc::AsError(st.error());
    return e.problem ? e.problem->reason + ": " + e.problem->message : e.message;
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<FakeCapture> cap_ = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>();
  std::string mode_ = "sarvam";
  std::optional<base::Error> send_error_;
  std::vector<std::string> sent_;
  std::size_t released_ = 0;
  std::vector<std::pair<std::string, json>> events_;
  std::shared_ptr<Engine> e_;
};

// The whole happy path: listening, transcribing, sending, sent with the turn, and the turn's own events
// released only after "sent" went out.
TEST_F(EngineTest, CloudTalkIsSentAndReleasedAfterSent) {
  Make();
  std::string id = Start();
  // "talk_" is 5 characters and the 8 random bytes make 16 hex digits.
  EXPECT_EQ(id.size(), 5u + 16u);
  EXPECT_EQ(e_->State(), "listening");
  // One second is far below a full segment, so it is queued as segment 1 when Stop runs.
  Feed(16000);
  ASSERT_TRUE(e_->Stop(id, true));
  ex_->RunUntilIdle();
  EXPECT_EQ(States(), (std::vector<std::string>{"listening", "transcribing", "sending", "sent"}));
  EXPECT_EQ(Of("talk.state").back()["turn_id"], "turn-1");
  EXPECT_EQ(sent_, std::vector<std::string>{"words"});
  // Equal counts mean that nothing was emitted after the release; had it come before "sent",
  // released_ would be one short.
  EXPECT_EQ(released_, events_.size());
  EXPECT_EQ(Of("talk.transcript").back(),
            (json{{"talk_id", id}, {"text", "words"}, {"segment", 1}, {"final", true}}));
  EXPECT_EQ(e_->State(), "idle");
  EXPECT_EQ(cap_->stream->closes, 1);
}

// Segmenting at the default 25 s: what is cut while listening, at Stop, and the short rest dropped.
TEST_F(EngineTest, CloudSegmentsAndCap) {
  // Sizes are in samples at 16,000 a second, so a full 25 s segment is 400,000. In the last case
  // 200 s is cut to 120 s, which is four full segments and 20 s, or 320,000 samples.
  struct Case {
    std::size_t fed;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {60 * 16000, {400000, 400000, 160000}},
      {50 * 16000 + 1600, {400000, 400000}},  // 50.1 s: the rest of 1 600 samples is dropped
      {3 * 16000, {48000}},
      {3999, {}},  // under 0.25 s: nothing to transcribe, "empty"
      {200 * 16000, {400000, 400000, 400000, 400000, 320000}},  // cut at the 120 s cap
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fed);
    events_.clear();
    // A fresh fake for each case, so that sizes starts out empty.
    cloud_ = std::make_shared<FakeCloud>();
    Make();
    std::string id = Start();
    Feed(tc.fed);
    ASSERT_TRUE(e_->Stop(id, true));
    // No segment is transcribed before this, so the queue holds the whole talk and Finish has to
    // wait for the worker.
    ex_->RunUntilIdle();
    EXPECT_EQ(cloud_->sizes, tc.sizes);
    EXPECT_EQ(States().back(), tc.sizes.empty() ? "empty" : "sent");
    if (!tc.sizes.empty())
      EXPECT_EQ(Of("talk.transcript").back()["segment"], static_cast<int>(tc.sizes.size()));
  }
}

TEST_F(EngineTest, CapTimerStopsAndSends) {
  Make();
  std::string id = Start();
  // The clock has not moved, so the cap reached here is the one counted in samples, not the timer.
  Feed(121 * 16000);
  // Past the cap a batch changes nothing and sends no level.
  std::size_t levels = Of("talk.level").size();
  // One second is well past the 50 ms level gap, so a missing level can come only from the cap.
  clk_->Advance(1s);
  Feed(1600);
  EXPECT_EQ(Of("talk.level").size(), levels);
  // The clock now stands at 121 s, past the 120 s timer, which stops the talk and sends it.
  clk_->Advance(120s);
  ex_->RunUntilIdle();
  EXPECT_EQ(States().back(), "sent");
  EXPECT_EQ(Why(e_->Stop(id, true)), "invalid_state: no such recording");
}

// Partial transcripts while listening, joined with one space, blanks dropped; none once transcribing.
TEST_F(EngineTest, PartialsAndJoin) {
  Make();
  // Segment 1 has spaces around it and segment 2 is empty, to show that joining trims the one and
  // skips the other.
  cloud_->texts = {{1, "  one "}, {2, ""}, {3, "two"}};
  std::string id = Start();
  // Exactly two full segments, both transcribed while the talk is still listening.
  Feed(50 * 16000);
  ex_->RunUntilIdle();
  auto partial = Of("talk.transcript");
  ASSERT_EQ(partial.size(), 1u);  // segment 2 is empty: no partial
  EXPECT_EQ(partial[0]["final"], false);
  // Too short to be cut while listening; Stop queues it, so its text comes when no partial is sent
  // any more.
  Feed(10 * 16000);
  ASSERT_TRUE(e_->Stop(id, true));
  ex_->RunUntilIdle();
  EXPECT_EQ(sent_, std::vector<std::string>{"one two"});
  // The partial of segment 1 and the final transcript.
  EXPECT_EQ(Of("talk.transcript").size(), 2u);
}

TEST_F(EngineTest, SilenceHint) {
  // 8,000 zeros is the shortest talk judged silent, and 7,999 passes. Without the hint, or with a
  // single nonzero sample, the talk goes to the cloud, where the fake answers "words" even for
  // silence.
  struct Case {
    bool hint;
    std::size_t zeros;
    bool one_sample;
    std::string end;
  } cases[] = {
      {true, 8000, false, "failed"},
      {true, 7999, false, "sent"},
      {false, 32000, false, "sent"},
      {true, 32000, true, "sent"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.zeros);
    events_.clear();
    Config c;
    c.silence_hint = tc.hint;
    Make(c);
    std::string id = Start();
    Feed(tc.zeros, 0);
    if (tc.one_sample) {
      // A value of 1 is the quietest sample that is not silence.
      Samples one{1};
      cap_->sink(one);
    }
    ASSERT_TRUE(e_->Stop(id, true));
    ex_->RunUntilIdle();
    EXPECT_EQ(States().back(), tc.end);
    if (tc.end == "failed")
      EXPECT_EQ(Of("talk.state").back()["problem"],
                (json{{"reason", "mic_silent"},
                      {"message", "the microphone delivered only silence"},
                      {"retryable", true}}));
  }
}

TEST_F(EngineTest, Levels) {
  Make();
  Start();
  // The lowest 16-bit value scales to exactly 1.0, so both rms and peak reach the top of their
  // range.
  Samples loud(1600, -32768);
  cap_->sink(loud);
  Samples zeros(1600, 0);
  cap_->sink(zeros);  // within the gap: no event
  // Exactly the default gap, which is enough because the engine compares with >=.
  clk_->Advance(50ms);
  cap_->sink(zeros);
  auto lv = Of("talk.level");
  ASSERT_EQ(lv.size(), 2u);
  EXPECT_EQ(lv[0]["rms"], 1.0);
  EXPECT_EQ(lv[0]["peak"], 1.0);
  // This level covers both batches of zeros. The loud batch does not leak into it, because the
  // sums were reset with the first event.
  EXPECT_EQ(lv[1]["rms"], 0.0);
  EXPECT_EQ(lv[1]["peak"], 0.0);
}

TEST_F(EngineTest, RefusalsAndSecondCalls) {
  Make();
  std::string id = Start();
  // map drops the Started value, so that Why can take the result as a plain status.
  EXPECT_EQ(Why(e_->Start(std::nullopt).map([](auto&&) {})), "busy: a talk is already going");
  // The talk is not finished yet, since its work is still queued; the second Stop is refused
  // because the state has left "listening".
  ASSERT_TRUE(e_->Stop(id, true));
  EXPECT_EQ(Why(e_->Stop(id, true)), "invalid_state: no such recording");
  ex_->RunUntilIdle();
  // By now the talk has been sent and run_ is empty, so there is nothing left to cancel.
  EXPECT_EQ(Why(e_->Cancel(id)), "invalid_state: no such talk");
  e_->Close();
  EXPECT_EQ(Why(e_->Start(std::nullopt).map([](auto&&) {})), "invalid_state: the node is stopping");
  e_->Reopen();
  // Wrapped, to check that the engine looks through the wrapping and does not compare the outer
  // error.
  cap_->fail = base::Error(kErrMicDenied).Wrap("shell");
  EXPECT_EQ(Why(e_->Start(std::nullopt).map([](auto&&) {})), "mic_denied: microphone permission denied");
  cap_->fail = kErrNoMic;
  EXPECT_EQ(Why(e_->Start(std::nullopt).map([](auto&&) {})), "mic_unavailable: no usable microphone");
  // A capture that fails to open must give run_ back, or later talks would be refused as busy.
  EXPECT_EQ(e_->State(), "idle");

  Config none;
  none.local = nullptr;
  Make(none);
  cap_->fail.reset();
  // Make fills a local engine; a config without one refuses local talks.
  Config bare;
  // Built without Make, and with no cloud either, so both kinds of talk are refused before the
  // capture is opened.
  bare.clock = clk_;
  bare.executor = ex_;
  bare.capture = cap_;
  bare.send = [](const std::string&, const std::string&) -> base::Result<Sent> { return Sent{}; };
  auto plain = Engine::New(bare);
  EXPECT_EQ(Why(plain->Start("local").map([](auto&&) {})), "model_missing: no local engine in this build");
  EXPECT_EQ(Why(plain->Start("sarvam").map([](auto&&) {})),
            "voice_unavailable: speech is not wired in this build");
}

// A talk cancelled while its capture opens: Stop cannot reach it, Cancel ends it, and the stream that
// opens afterwards is closed with no "listening".
TEST_F(EngineTest, CancelWhileOpening) {
  Make();
  std::string stop_answer;
  // Both calls come from inside OpenFor, so this would deadlock if Start held mu_ while opening.
  cap_->during_open = [&] {
    stop_answer = Why(e_->Stop(cap_->opened_id, true));
    EXPECT_TRUE(e_->Cancel(cap_->opened_id));
  };
  EXPECT_EQ(Why(e_->Start(std::nullopt).map([](auto&&) {})), "invalid_state: the talk ended before it began");
  EXPECT_EQ(stop_answer, "invalid_state: no such recording");
  // The stream was made after the cancel, so the one close is Start's own.
  EXPECT_EQ(cap_->stream->closes, 1);
  EXPECT_EQ(States(), std::vector<std::string>{"cancelled"});
}

// A cloud error that comes after the cancel is dropped: "cancelled" is the only end.
TEST_F(EngineTest, CancelRacingLateCloudError) {
  Make();
  std::string id;
  // id is captured by reference because Start fills it in after the hook is set.
  cloud_->hook = [&](const base::Context&) { ASSERT_TRUE(e_->Cancel(id)); };
  cloud_->error = base::Error("apivell: boom");
  id = Start();
  // One second more than a segment, so segment 1 is transcribed while the talk is still listening.
  Feed(26 * 16000);
  ex_->RunUntilIdle();
  EXPECT_EQ(States(), (std::vector<std::string>{"listening", "cancelled"}));
}

TEST_F(EngineTest, FailuresCarryTheirProblem) {
  // One case for each of three ways through ProblemOf: a refused session, an error it does not
  // know, and an application error that brings its own problem.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {apivell::kErrUnauthorized, "voice_unavailable: the speech proxy did not accept the session"},
      {base::Error("apivell: broken"), "voice_unavailable: transcription failed"},
      {rpc::MakeFail("quota_exceeded", "no more speech today").ToBase(),
       "quota_exceeded: no more speech today"},
  };
  for (const auto& tc : cases) {
    events_.clear();
    cloud_ = std::make_shared<FakeCloud>();
    cloud_->error = tc.err;
    Make();
    std::string id = Start();
    Feed(16000);
    ASSERT_TRUE(e_->Stop(id, true));
    ex_->RunUntilIdle();
    auto last = Of("talk.state").back();
    EXPECT_EQ(last["state"], "failed");
    EXPECT_EQ(
        last["problem"]["reason"].get<std::string>() + ": " + last["problem"]["message"].get<std::string>(),
        tc.want);
  }
  // A send that fails fails the talk too.
  events_.clear();
  // A working cloud again, so that the failure can come only from send.
  cloud_ = std::make_shared<FakeCloud>();
  send_error_ = rpc::MakeFail("no_companion", "gone").ToBase();
  Make();
  std::string id = Start();
  Feed(16000);
  ASSERT_TRUE(e_->Stop(id, true));
  ex_->RunUntilIdle();
  // "sending" comes first, because the event goes out before send is called.
  EXPECT_EQ(States(), (std::vector<std::string>{"listening", "transcribing", "sending", "failed"}));
}

TEST_F(EngineTest, RewriteAndSendFalse) {
  // In order: a rewrite that fails keeps "words", a blank one ends the talk as "empty", a good one
  // replaces the text, and send=false ends it as "cancelled" with nothing sent.
  struct Case {
    std::function<base::Result<std::string>(const std::string&, const std::string&)> rewrite;
    bool send;
    std::vector<std::string> states;
    std::vector<std::string> sent;
  } cases[] = {
      {[](auto&, auto&) -> base::Result<std::string> { return base::Fail("wake: broke"); },
       true,
       {"listening", "transcribing", "sending", "sent"},
       {"words"}},
      {[](auto&, auto&) -> base::Result<std::string> { return std::string("  \n"); },
       true,
       {"listening", "transcribing", "empty"},
       {}},
      {[](auto&, auto&) -> base::Result<std::string> { return std::string("other"); },
       true,
       {"listening", "transcribing", "sending", "sent"},
       {"other"}},
      {nullptr, false, {"listening", "transcribing", "cancelled"}, {}},
  };
  for (auto& tc : cases) {
    events_.clear();
    sent_.clear();
    Config c;
    c.rewrite = tc.rewrite;
    Make(c);
    std::string id = Start();
    Feed(16000);
    ASSERT_TRUE(e_->Stop(id, tc.send));
    ex_->RunUntilIdle();
    EXPECT_EQ(States(), tc.states);
    EXPECT_EQ(sent_, tc.sent);
    // A final transcript goes out before "cancelled" when the words were kept from the Companion.
    if (!tc.send) EXPECT_EQ(Of("talk.transcript").size(), 1u);
  }
}

TEST_F(EngineTest, LocalTalkTakesTheWholeRecording) {
  mode_ = "local";
  Make();
  std::string id = Start();
  EXPECT_EQ(Of("talk.state")[0]["mode"], "local");
  // A cloud talk of this length would be cut into three segments.
  Feed(60 * 16000);
  ASSERT_TRUE(e_->Stop(id, true));
  ex_->RunUntilIdle();
  // All 960,000 samples arrive in one call.
  EXPECT_EQ(local_->got, 60u * 16000u);
  EXPECT_TRUE(cloud_->sizes.empty());
  EXPECT_EQ(sent_, std::vector<std::string>{"local words"});
  // The local engine's refusal is Start's answer, unchanged.
  Config c;
  // Set in the config, so Make leaves it in place of the fake.
  c.local = []() -> base::Result<std::shared_ptr<LocalEngine>> {
    return rpc::Fail("model_missing", "the local model is not on this machine");
  };
  Make(c);
  // mode_ is still "local", so a Start without a mode asks this factory.
  EXPECT_EQ(Why(e_->Start(std::nullopt).map([](auto&&) {})),
            "model_missing: the local model is not on this machine");
}

// A recogniser's text that is not UTF-8 is repaired in the talk's own events; the Companion's frame
// encoder repairs what is sent.
TEST_F(EngineTest, LocalTextThatIsNotUtf8) {
  mode_ = "local";
  // 0xff cannot occur in UTF-8. It should come out as the three bytes of U+FFFD, the replacement
  // character.
  local_->text = "turn on the \xff lights";
  Make();
  std::string id = Start();
  Feed(16000);
  ASSERT_TRUE(e_->Stop(id, true));
  ex_->RunUntilIdle();
  auto finals = Of("talk.transcript");
  // A local talk has no partials, so the final is the one transcript.
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["text"], "turn on the \xef\xbf\xbd lights");
  EXPECT_EQ(States().back(), "sent");
}

TEST_F(EngineTest, MicLostFailsTheTalk) {
  Make();
  Start();
  // Nothing has to be run on the executor: MicLost closes the stream and emits "failed" before it
  // returns.
  e_->MicLost();
  EXPECT_EQ(States().back(), "failed");
  EXPECT_EQ(Of("talk.state").back()["problem"]["reason"], "mic_unavailable");
  EXPECT_EQ(cap_->stream->closes, 1);
}

// A cap and segment that would make more segments than the worker's bound: the segment grows.
TEST_F(EngineTest, SegmentRaisedToFitTheBound) {
  Config c;
  c.max_dur = 120s;
  // 5 s would make 120 / 5 + 1 = 25 segments, and 8 s still makes 16, so the engine settles on 9
  // s.
  c.seg_dur = 5s;
  Make(c);
  EXPECT_EQ(e_->SegmentSamples(), 9u * 16000u);  // 120/9 + 1 = 14 segments
  EXPECT_EQ(e_->CapSamples(), 120u * 16000u);
}

}  // namespace
}  // namespace quiv::talk
