#include "internal/speak/speak.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/clock/manual.h"
#include "internal/talk/talk.h"

namespace quiv::speak {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Plain, Markdown) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"```\ncode only\n```", ""},
      {"before\n  ```js\nlet x;\n```\nafter", "before\nafter"},
      {"## Heading\n> quoted\n#> # mixed", "Heading\nquoted\nmixed"},
      {"\t# a tab stops the marks", "# a tab stops the marks"},
      {"**bold** __under__ `code` *it*", "bold under code it"},
      {"snake_case stays", "snake_case stays"},
      {"***", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.in), c.want) << c.in;
}

TEST(Chunks, CutsAtSentenceEnds) {
  // Words of single spaces: no boundary, so the cut falls after exactly 2,000 code points.
  EXPECT_EQ(Chunks(Repeat("a", 2000)).size(), 1u);
  auto two = Chunks(Repeat("abc ", 500) + "z");  // 2,001 code points
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], Repeat("abc ", 499) + "abc");
  EXPECT_EQ(two[1], "z");
  // A full stop before a space is a boundary, one before a letter is not.
  std::string text = Repeat("x", 1500) + ". " + Repeat("y", 400) + ".z" + Repeat("w", 200);
  auto cut = Chunks(text);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], Repeat("x", 1500) + ".");
  // The danda and the ellipsis end sentences too; code points, not bytes, are counted.
  for (std::string end : {"\xE0\xA5\xA4", "\xE2\x80\xA6"}) {
    auto c = Chunks(Repeat("\xC3\xA9", 1990) + end + " " + Repeat("b", 100));
    ASSERT_EQ(c.size(), 2u) << end;
    EXPECT_EQ(c[0], Repeat("\xC3\xA9", 1990) + end);
  }
  // No boundary and no space at all: 2,000 code points, then the rest.
  auto solid = Chunks(Repeat("q", 4500));
  ASSERT_EQ(solid.size(), 3u);
  EXPECT_EQ(solid[0].size(), 2000u);
  EXPECT_EQ(solid[2].size(), 500u);
  EXPECT_TRUE(Chunks(" \n\t ").empty());
}

// A WAV of n samples of one value at that rate.
std::string Tone(std::size_t n, std::int16_t v = 16384, int rate = 16000) {
  std::vector<std::int16_t> pcm(n, v);
  std::string wav = talk::WAV(pcm);
  // talk::WAV writes 16 kHz; put the rate in place.
  for (int i = 0; i < 4; ++i) wav[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) wav[28 + i] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xff);
  return wav;
}

class FakeSynth : public Synth {
 public:
  base::Result<std::string> Speech(const base::Context& ctx, const std::string& text,
                                   const std::optional<nodeapi::SpeechVoice>& preview) override {
    std::unique_lock<std::mutex> l(mu);
    calls.push_back(text.substr(0, 8));
    previews.push_back(preview.has_value());
    cv.notify_all();
    if (block) {
      auto reg = ctx.OnCancel([this] {
        std::lock_guard<std::mutex> g(mu);
        cv.notify_all();
      });
      cv.wait(l, [&] { return ctx.Done() || !block; });
      if (ctx.Done()) return base::Fail(base::kErrCanceled);
    }
    if (fail) return base::Fail(*fail);
    if (!answer.empty()) return answer;
    return Tone(samples);
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<bool> previews;
  bool block = false;
  std::optional<base::Error> fail;
  std::string answer;
  std::size_t samples = 16000;
};

// A player whose Done fires when the manual clock has passed the buffer's length plus `late`.
class FakePlayer : public audio::Player {
 public:
  explicit FakePlayer(std::shared_ptr<clock::ManualClock> clk) : clk_(std::move(clk)) {}
  struct PB : audio::Playback {
    std::shared_ptr<audio::Signal> done = std::make_shared<audio::Signal>();
    std::shared_ptr<clock::Timer> t;
    std::shared_ptr<audio::Signal> Done() override { return done; }
    void Stop() override {
      if (t) t->Stop();
      done->Raise();
    }
  };
  base::Result<std::shared_ptr<audio::Playback>> Play(std::vector<std::int16_t> s, int rate) override {
    if (refuse) return base::Fail("audio: the output device does not open");
    auto pb = std::make_shared<PB>();
    auto len = std::chrono::duration_cast<clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(s.size()) / rate));
    std::weak_ptr<PB> w = pb;
    pb->t = clk_->AfterFunc(len + late, [w] {
      if (auto p = w.lock()) p->done->Raise();
    });
    {
      std::lock_guard<std::mutex> l(mu);
      played.push_back(s.size());
    }
    if (hook) hook();
    return std::shared_ptr<audio::Playback>(pb);
  }
  std::size_t Played() {
    std::lock_guard<std::mutex> l(mu);
    return played.size();
  }
  std::function<void()> hook;
  std::mutex mu;
  std::vector<std::size_t> played;
  clock::Duration late{0};
  bool refuse = false;

 private:
  std::shared_ptr<clock::ManualClock> clk_;
};

struct Rig {
  explicit Rig(bool with_engines = true) {
    Config c;
    c.clock = clk;
    c.executor = pool;
    if (with_engines) {
      c.synth = synth;
      c.player = player;
    }
    c.read_aloud = [this] { return aloud.load(); };
    c.emit = [this](std::string_view ev, std::string data) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back({std::string(ev), json::parse(data)});
      cv.notify_all();
    };
    s = Speaker::New(c);
    player->hook = [this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    };
  }
  // Waits (real time, bounded) until pred holds; pred runs under the rig's lock.
  template <class P>
  bool Until(P pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, pred);
  }
  ~Rig() { s->Stop(); }
  // Waits (real time, bounded) until n events of that name arrived.
  bool WaitFor(const std::string& name, std::size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return Count(name) >= n; });
  }
  std::size_t Count(const std::string& name) {
    std::size_t k = 0;
    for (auto& e : events) k += e.first == name;
    return k;
  }
  std::vector<json> Of(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<json> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> pool = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<FakeSynth> synth = std::make_shared<FakeSynth>();
  std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>(clk);
  std::atomic<bool> aloud{true};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  std::shared_ptr<Speaker> s;
};

TEST(Speaker, ReadingLimitAndRememberedReplies) {
  Rig r(false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.s->Read("", "hello", "test")) << i;
  EXPECT_EQ(r.s->Read("", "hello", "test").error().Text(), kErrTooMany.Text());
  r.clk->Advance(59s);
  EXPECT_FALSE(r.s->Read("", "hello", "test"));
  r.clk->Advance(1s);  // the first ten began exactly 60 s ago: they no longer count
  EXPECT_TRUE(r.s->Read("", "hello", "test"));
  r.clk->Advance(60s);

  EXPECT_EQ(r.s->Read("", " \n", "").error().Text(), kErrNothing.Text());
  EXPECT_EQ(r.s->Read("t-none", "", "").error().Text(), kErrNotHeld.Text());
  EXPECT_EQ(r.s->Read("", Repeat("a", 20001), "").error().Text(), kErrTooLong.Text());
  for (int i = 0; i < 65; ++i) r.s->RememberIn("t" + std::to_string(i), "reply", r.s->Generation());
  r.s->RememberIn("t1", "again", r.s->Generation());  // kept where it was
  r.clk->Advance(60s);
  EXPECT_EQ(r.s->Read("t0", "", "").error().Text(), kErrNotHeld.Text());  // the 65th dropped the oldest
  EXPECT_TRUE(r.s->Read("t1", "", ""));
  EXPECT_TRUE(r.s->Read("t64", "", ""));
  std::uint64_t before = r.s->Generation();
  r.s->Forget();
  r.s->RememberIn("t70", "reply", r.s->Generation());  // closed until Open
  r.s->Open();
  r.s->RememberIn("t71", "reply", before);  // a turn that began before the Forget
  EXPECT_EQ(r.s->Read("t64", "", "").error().Text(), kErrNotHeld.Text());
  EXPECT_EQ(r.s->Read("t70", "", "").error().Text(), kErrNotHeld.Text());
  EXPECT_EQ(r.s->Read("t71", "", "").error().Text(), kErrNotHeld.Text());
  r.s->RememberIn("t72", "reply", r.s->Generation());
  r.s->DropKept();
  EXPECT_EQ(r.s->Read("t72", "", "").error().Text(), kErrNotHeld.Text());
  EXPECT_TRUE(r.Of("speak.state").empty());  // without the engines nothing is read
}

// One second at 16 kHz: a level every 50 ms of the clock while it plays, zero once past the end
// (the device drains 100 ms late), then one idle.
TEST(Speaker, LevelTicksOnTheClock) {
  Rig r;
  r.player->late = 100ms;
  r.s->Speak("turn-1", "Hello there.");
  ASSERT_TRUE(r.clk->WaitForPending(2));  // the player's end and the first tick
  for (std::size_t k = 1; k <= 21; ++k) {
    r.clk->Advance(50ms);
    ASSERT_TRUE(r.WaitFor("speak.level", k)) << k;
  }
  r.clk->Advance(50ms);
  ASSERT_TRUE(r.WaitFor("speak.state", 2));
  auto levels = r.Of("speak.level");
  ASSERT_GE(levels.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_NEAR(levels[i]["rms"].get<double>(), 0.5, 1e-6) << i;
  for (std::size_t i = 20; i < levels.size(); ++i) EXPECT_EQ(levels[i]["rms"].get<double>(), 0) << i;
  auto states = r.Of("speak.state");
  EXPECT_EQ(states[0], (json{{"state", "speaking"}, {"turn_id", "turn-1"}}));
  EXPECT_EQ(states[1], (json{{"state", "idle"}, {"turn_id", "turn-1"}}));
  EXPECT_EQ(r.s->State(), "idle");
  // Read-aloud off: a reply is not read.
  r.aloud = false;
  r.s->Speak("turn-2", "Hello again.");
  EXPECT_EQ(r.synth->Calls(), 1u);
}

// Three chunks: the second is asked for while the first plays.
TEST(Speaker, SynthesisRunsOneChunkAhead) {
  Rig r;
  std::string text = Repeat("a", 1990) + ". " + Repeat("b", 1990) + ". " + Repeat("c", 100) + ".";
  ASSERT_EQ(Chunks(text).size(), 3u);
  ASSERT_TRUE(r.s->Read("", text, ""));
  ASSERT_TRUE(r.clk->WaitForPending(2));
  {
    std::unique_lock<std::mutex> l(r.synth->mu);
    ASSERT_TRUE(r.synth->cv.wait_for(l, 10s, [&] { return r.synth->calls.size() == 2; }));
  }
  EXPECT_EQ(r.player->Played(), 1u);  // chunk 2 was asked for before chunk 1 ended
  // Step the clock; after each step wait for the reading's answer: a level, the next chunk, the end.
  for (int i = 0; i < 200; ++i) {
    std::size_t levels = 0, played = r.player->Played();
    {
      std::lock_guard<std::mutex> l(r.mu);
      if (r.Count("speak.state") >= 2) break;
      levels = r.Count("speak.level");
    }
    r.clk->Advance(50ms);
    ASSERT_TRUE(r.Until([&] {
      return r.Count("speak.level") > levels || r.player->Played() > played || r.Count("speak.state") >= 2;
    }));
    if (r.player->Played() > played) ASSERT_TRUE(r.clk->WaitForPending(2));
  }
  ASSERT_TRUE(r.WaitFor("speak.state", 2));
  EXPECT_EQ(r.player->Played(), 3u);
  EXPECT_EQ(r.synth->calls, (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb", "cccccccc"}));
  EXPECT_EQ(r.Of("speak.state")[1], (json{{"state", "idle"}, {"turn_id", "read"}}));
}

// How a reading ends: stopped during synthesis (no problem), the synthesiser's failures, a WAV that
// cannot be played, the player's refusal.
TEST(Speaker, EndsAndTheirProblems) {
  {
    Rig r;
    r.synth->block = true;
    ASSERT_TRUE(r.s->Read("", "Hello.", ""));
    {
      std::unique_lock<std::mutex> l(r.synth->mu);
      ASSERT_TRUE(r.synth->cv.wait_for(l, 10s, [&] { return !r.synth->calls.empty(); }));
    }
    r.s->Stop();
    auto st = r.Of("speak.state");
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1], (json{{"state", "idle"}, {"turn_id", "read"}}));
  }
  apivell::VoiceError quota;
  quota.reason = "quota_exceeded";
  quota.message = "out of speech";
  struct Case {
    std::optional<base::Error> fail;
    std::string answer;
    bool refuse;
    json problem;
  } cases[] = {
      {apivell::MakeVoiceError(quota),
       "",
       false,
       {{"reason", "quota_exceeded"}, {"message", "out of speech"}, {"retryable", false}}},
      {base::Error("apivell: unreachable"),
       "",
       false,
       {{"reason", "voice_unavailable"}, {"message", "speech failed"}, {"retryable", true}}},
      {std::nullopt,
       "RIFF....WAVEnot a wav at all, not at all, not at all",
       false,
       {{"reason", "voice_unavailable"}, {"message", "speech failed"}, {"retryable", true}}},
      {std::nullopt,
       Tone(100, 1, 0),
       false,
       {{"reason", "voice_unavailable"}, {"message", "speech failed"}, {"retryable", true}}},
      {std::nullopt,
       Tone(100, 1, 400000),
       false,
       {{"reason", "voice_unavailable"}, {"message", "speech failed"}, {"retryable", true}}},
      {std::nullopt,
       Tone((16u << 20) / 2),  // 44 bytes over 16 MiB
       false,
       {{"reason", "voice_unavailable"}, {"message", "speech failed"}, {"retryable", true}}},
      {std::nullopt,
       "",
       true,
       {{"reason", "voice_unavailable"}, {"message", "the speaker could not play"}, {"retryable", true}}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.synth->fail = c.fail;
    r.synth->answer = c.answer;
    r.player->refuse = c.refuse;
    ASSERT_TRUE(r.s->Read("", "Hello. Again.", ""));
    ASSERT_TRUE(r.WaitFor("speak.state", 2));
    auto st = r.Of("speak.state");
    EXPECT_EQ(st[1]["problem"], c.problem) << c.problem.dump();
  }
  // A preview carries its voice and ignores read-aloud and the limit.
  Rig r;
  r.aloud = false;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.s->Read("", "x", ""));
  r.s->Stop();
  r.s->Preview(nodeapi::SpeechVoice{"groq", std::nullopt});
  ASSERT_TRUE(r.clk->WaitForPending(2));
  EXPECT_EQ(r.s->State(), "speaking");
  r.s->Stop();
  {
    std::lock_guard<std::mutex> l(r.synth->mu);
    EXPECT_EQ(std::count(r.synth->previews.begin(), r.synth->previews.end(), true), 1);
  }
  EXPECT_EQ(r.Of("speak.state").back(), (json{{"state", "idle"}, {"turn_id", "preview"}}));
}

// A player that takes each buffer's real length (on the real clock) and notes when each began and
// ended.
class PacedPlayer : public audio::Player {
 public:
  struct PB : audio::Playback {
    std::shared_ptr<audio::Signal> done = std::make_shared<audio::Signal>();
    std::shared_ptr<audio::Signal> Done() override { return done; }
    void Stop() override { done->Raise(); }
  };
  base::Result<std::shared_ptr<audio::Playback>> Play(std::vector<std::int16_t> s, int rate) override {
    auto pb = std::make_shared<PB>();
    auto len = std::chrono::duration<double>(static_cast<double>(s.size()) / rate);
    std::lock_guard<std::mutex> l(mu);
    starts.push_back(std::chrono::steady_clock::now());
    std::size_t i = starts.size() - 1;
    clock::Real()->AfterFunc(std::chrono::duration_cast<clock::Duration>(len), [this, pb, i] {
      {
        std::lock_guard<std::mutex> g(mu);
        if (ends.size() <= i) ends.resize(i + 1);
        ends[i] = std::chrono::steady_clock::now();
      }
      pb->done->Raise();
    });
    return std::shared_ptr<audio::Playback>(pb);
  }
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
};

// A synthesiser that takes a fixed time of the real clock, as a speech request does.
class SlowSynth : public Synth {
 public:
  base::Result<std::string> Speech(const base::Context&, const std::string& text,
                                   const std::optional<nodeapi::SpeechVoice>&) override {
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(delay);
    std::string wav = Tone(4800, static_cast<std::int16_t>(text[0]));
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return wav;
  }
  std::chrono::milliseconds delay{80};
  std::vector<double> took;
};

// Figures: the gap between chunk 1's end and chunk 2's start with synthesis one chunk ahead, against
// the gap synthesis in series would leave (one synthesis and the same start-up), median of 10.
TEST(Figures, DISABLED_ChunkGap) {
  std::vector<double> gaps, series;
  for (int run = 0; run < 10; ++run) {
    auto player = std::make_shared<PacedPlayer>();
    auto synth = std::make_shared<SlowSynth>();
    std::mutex mu;
    std::condition_variable cv;
    int idle = 0;
    Config c;
    c.clock = clock::Real();
    c.executor = std::make_shared<clock::PoolExecutor>();
    c.synth = synth;
    c.player = player;
    c.emit = [&](std::string_view ev, std::string data) {
      if (ev != "speak.state" || data.find("idle") == std::string::npos) return;
      std::lock_guard<std::mutex> l(mu);
      ++idle;
      cv.notify_all();
    };
    auto s = Speaker::New(c);
    ASSERT_TRUE(s->Read("", Repeat("a", 1990) + ". " + Repeat("b", 100) + ".", ""));
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return idle == 1; }));
    std::lock_guard<std::mutex> g(player->mu);
    ASSERT_EQ(player->starts.size(), 2u);
    double gap = std::chrono::duration<double, std::milli>(player->starts[1] - player->ends[0]).count();
    gaps.push_back(gap);
    series.push_back(synth->took[1] + gap);
  }
  std::sort(gaps.begin(), gaps.end());
  std::sort(series.begin(), series.end());
  std::printf(
      "gap between chunks: ahead median %.3f ms; in series median %.3f ms; %.2f %% of the series gap\n",
      gaps[5], series[5], 100 * gaps[5] / series[5]);
}

}  // namespace
}  // namespace quiv::speak
