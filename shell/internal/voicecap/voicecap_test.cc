/*
 * Drives a Service with a scripted daemon, microphone and encoder, and a clock that moves only
 * when a test advances it. Samples enter through FakeMic::Feed, which runs the service's frame
 * callback on the test's own thread, and the outcome is read back from recorded daemon calls, log
 * lines, level callbacks and return values. Talk captures proceed on other threads, so a test
 * waits for a status, a chunk or a log line before its next step; feeding too early would lose the
 * samples.
 */
#include "internal/voicecap/voicecap.h"

#include <condition_variable>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"

namespace quiv::voicecap {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Waits (bounded, real time) on a condition that other threads make true.
template <class F>
bool Eventually(std::mutex& mu, std::condition_variable& cv, F ok) {
  // The condition runs with `mu` held, so it may read the guarded data directly but must not call
  // anything that locks the same mutex. The result is false when ten seconds pass without it.
  std::unique_lock lk(mu);
  return cv.wait_for(lk, 10s, ok);
}

// Keeps a record of what the service sent, in order. A call is recorded before its answer is
// chosen, so a chunk that is made to fail still shows up in Chunks.
class FakeDaemon final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    std::unique_lock lk(mu);
    calls.push_back({std::string(method), json::parse(params)});
    cv.notify_all();
    // Only chunk calls use up the script, one entry each. Once the list is empty, chunks succeed
    // again.
    if (method == "talk.capture.chunk" && !fail_chunks.empty()) {
      std::string f = fail_chunks.front();
      fail_chunks.pop_front();
      if (!f.empty()) return base::Fail(base::Error(f));
    }
    return std::string("{}");
  }
  std::vector<std::string> Statuses(const std::string& id) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [m, p] : calls) {
      if (m == "talk.capture.status" && p["talk_id"] == id) out.push_back(p["state"]);
    }
    return out;
  }
  std::vector<std::pair<int64_t, size_t>> Chunks() {  // (seq, samples)
    std::lock_guard lk(mu);
    std::vector<std::pair<int64_t, size_t>> out;
    for (auto& [m, p] : calls) {
      // Two bytes make one sample: a decoded payload of 3200 bytes counts as 1600.
      if (m == "talk.capture.chunk")
        out.push_back({p["seq"], base::Base64StdDecode(std::string(p["pcm"]))->size() / 2});
    }
    return out;
  }
  // The lock is let go around `ok` because the conditions call Statuses and Chunks, which take
  // `mu` themselves, and this mutex cannot be locked twice by one thread.
  bool WaitFor(std::function<bool()> ok) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] {
      lk.unlock();
      bool r = ok();
      lk.lock();
      return r;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> calls;
  std::deque<std::string> fail_chunks;  // "" succeeds, else the error text
};

// A microphone whose input is whatever the test feeds it. It keeps the callbacks from the latest
// successful StartOn, and `opens` and `stops` count what the service did with it.
class FakeMic final : public DeviceBackend {
 public:
  std::string Authorization() override { return auth; }
  std::string Request() override { return auth = "authorized"; }
  base::Result<StopFn> Start(std::function<void(Frame)>) override { return base::Fail("plain start unused"); }
  std::vector<Device> Devices() override {
    std::lock_guard lk(mu);
    return devices;
  }
  Device DefaultDevice() override { return {"default", "Default"}; }
  base::Result<Started> StartOn(const std::string& uid, std::function<void(Frame)> on_frames,
                                std::function<void(const std::string&)> on_change) override {
    std::lock_guard lk(mu);
    // Recorded before the refusal check, so failed attempts count too. An entry of "" is a request
    // for the default device.
    opens.push_back(uid);
    cv.notify_all();
    if (refuse.contains(uid)) return base::Fail("voicecap: that microphone is not available");
    frames = std::move(on_frames);
    change = std::move(on_change);
    running = true;
    // Stopping clears the frame callback but leaves `change` in place, so Notice can still deliver
    // a late notice from an input that was already released.
    return Started{[this] {
                     std::lock_guard lk(mu);
                     running = false;
                     frames = nullptr;
                     ++stops;
                     cv.notify_all();
                   },
                   uid.empty() ? Device{"default", "Default"} : Device{uid, uid}};
  }
  // The callback is copied under the lock and run outside it, so that code it reaches can stop the
  // input, which takes `mu` again. With no input running the samples are dropped.
  void Feed(size_t n, int16_t value = 100) {
    std::function<void(Frame)> f;
    {
      std::lock_guard lk(mu);
      f = frames;
    }
    std::vector<int16_t> v(n, value);
    if (f) f(v);
  }
  void Notice(const std::string& reason) {
    std::function<void(const std::string&)> c;
    {
      std::lock_guard lk(mu);
      c = change;
    }
    if (c) c(reason);
  }

  std::string auth = "authorized";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Device> devices = {{"default", "Default"}, {"usb", "USB mic"}};
  std::set<std::string> refuse;
  std::vector<std::string> opens;
  std::function<void(Frame)> frames;
  std::function<void(const std::string&)> change;
  bool running = false;
  int stops = 0;
};

class FakeEncoder final : public Encoder {
 public:
  // The sample count and rate become the data, so no real codec is needed and the result stays
  // predictable.
  base::Result<Encoded> Encode(const std::vector<int16_t>& s, int rate) override {
    return Encoded{fmt::format("{} samples at {}", s.size(), rate), "audio/mp4"};
  }
};

class VoicecapTest : public ::testing::Test {
 protected:
  // The fakes have initializers of their own and exist before this body runs, so Make can hand
  // them to the service.
  VoicecapTest() { Make(); }
  void Make() {
    Options o;
    o.backend = mic_;
    o.encoder = std::make_shared<FakeEncoder>();
    o.link = &daemon_;
    o.clock = clock_;
    o.logf = [this](const std::string& s) {
      std::lock_guard lk(log_mu_);
      logs_.push_back(s);
      log_cv_.notify_all();
    };
    svc_ = std::make_unique<Service>(std::move(o));
  }
  bool Logged(const std::string& s) {
    // Searches every line logged so far, not just new ones. A line that an earlier step of the
    // same test already caused satisfies the wait at once.
    return Eventually(log_mu_, log_cv_,
                      [&] { return std::find(logs_.begin(), logs_.end(), s) != logs_.end(); });
  }
  void Start(const std::string& id) {
    svc_->OnEvent("talk.capture", json{{"talk_id", id}, {"op", "start"}}.dump());
  }
  void Stop(const std::string& id) {
    svc_->OnEvent("talk.capture", json{{"talk_id", id}, {"op", "stop"}}.dump());
  }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeMic> mic_ = std::make_shared<FakeMic>();
  FakeDaemon daemon_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> logs_;
  // Declared last and so destroyed first: the service holds a plain pointer to daemon_ and a
  // logger that uses the log fields, and both must outlive it.
  std::unique_ptr<Service> svc_;
};

// Frames and chunks need not line up. The 4000 samples arrive as 1000, 1000 and 2000 and leave as
// two chunks of 1600, with the remaining 800 sent when the talk stops.
TEST_F(VoicecapTest, TalkChunksAndTheirSeq) {
  Start("t1");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t1").size() == 2; }));
  EXPECT_EQ(daemon_.Statuses("t1"), (std::vector<std::string>{"starting", "started"}));
  mic_->Feed(1000);
  mic_->Feed(1000);
  mic_->Feed(2000);
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Chunks().size() == 2; }));
  Stop("other");  // names another talk: nothing happens
  Stop("t1");
  ASSERT_TRUE(Logged("voicecap: talk capture ended"));
  EXPECT_EQ(daemon_.Chunks(), (std::vector<std::pair<int64_t, size_t>>{{0, 1600}, {1, 1600}, {2, 800}}));
  EXPECT_FALSE(mic_->running);
}

TEST_F(VoicecapTest, AFailedChunkUsesItsSeqAndInvalidStateEnds) {
  // One entry per chunk: the first succeeds, the second is refused as busy, the third succeeds. A
  // busy refusal costs that chunk but does not end the talk.
  daemon_.fail_chunks = {"", "nodelink: daemon refused (code -32000, reason \"busy\")", ""};
  Start("t1");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t1").size() == 2; }));
  mic_->Feed(1600 * 3);
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Chunks().size() == 3; }));
  // Call records a chunk and takes its script entry under one lock, so seeing three chunks means
  // the old script is used up and can be replaced.
  daemon_.fail_chunks = {"nodelink: daemon refused (code -32000, reason \"invalid_state\")"};
  mic_->Feed(1600);
  ASSERT_TRUE(Logged("voicecap: the daemon stopped listening; ending the talk capture"));
  ASSERT_TRUE(Logged("voicecap: talk capture ended"));
  auto chunks = daemon_.Chunks();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2].first, 2);  // the chunk after the failed one carries seq 2, not 1
}

TEST_F(VoicecapTest, TalkRefusals) {
  // The running note holds the microphone, so t1 gets a single "unavailable" and never a
  // "starting".
  ASSERT_EQ(svc_->NoteStart(), "");
  Start("t1");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t1").size() == 1; }));
  EXPECT_EQ(daemon_.Statuses("t1"), std::vector<std::string>{"unavailable"});
  EXPECT_FALSE(svc_->ArmWake({}));  // a note records
  svc_->NoteCancel();

  // An abort makes the next talk start fail, once. The clock stands still here, so t2 and t3 both
  // fall inside the abort window.
  svc_->AbortWake();
  Start("t2");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t2").size() == 1; }));
  EXPECT_EQ(daemon_.Statuses("t2"), std::vector<std::string>{"unavailable"});
  Start("t3");  // the second start in the window proceeds
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t3").size() == 2; }));
  svc_->OnLink("down");
  ASSERT_TRUE(Logged("voicecap: the daemon is gone; ending the talk capture"));
  ASSERT_TRUE(Logged("voicecap: talk capture ended"));

  // Changed only after t3 has ended, since `auth` has no lock and the service's tasks read it. The
  // refusal comes after "starting", unlike the busy case above.
  mic_->auth = "denied";
  Start("t4");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t4").size() == 2; }));
  EXPECT_EQ(daemon_.Statuses("t4"), (std::vector<std::string>{"starting", "denied"}));
  EXPECT_EQ(svc_->Listen([](Frame) {}).reason, "no_mic");

  // A closed service still answers the daemon, so a late start gets one status rather than
  // silence.
  svc_->Close();
  Start("t5");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t5").size() == 1; }));
  EXPECT_EQ(svc_->NoteStart(), "mic_unavailable");
  EXPECT_FALSE(svc_->ArmWake({}));
  EXPECT_EQ(svc_->Listen([](Frame) {}).reason, "unavailable");
}

TEST_F(VoicecapTest, WakeTurnHandsItsAudioOver) {
  Consumer handed;
  bool released = false;
  // The test plays the wake listener: it keeps the consumer it is handed and later calls it with a
  // frame, as the listener would with its own audio.
  ASSERT_TRUE(svc_->ArmWake({[&](Consumer c) { handed = std::move(c); }, [&] { released = true; }}));
  Start("t1");
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Statuses("t1").size() == 2; }));
  EXPECT_TRUE(mic_->opens.empty());  // the listener's audio, no new open
  std::vector<int16_t> f(1600, 7);
  handed(f);
  ASSERT_TRUE(daemon_.WaitFor([&] { return daemon_.Chunks().size() == 1; }));
  Stop("t1");
  ASSERT_TRUE(Logged("voicecap: talk capture ended"));
  EXPECT_TRUE(released);
  // t1 took the first turn, so there is nothing left to disarm and this succeeds. The second turn
  // below is never taken, and disarming it reports that.
  EXPECT_TRUE(svc_->DisarmWake());
  ASSERT_TRUE(svc_->ArmWake({}));
  EXPECT_EQ(svc_->DisarmWake().error().Text(), "voicecap: the wake turn was never taken");
}

TEST_F(VoicecapTest, Notes) {
  struct Case {
    size_t samples;
    int16_t value;
    std::string fault;
    int64_t ms;
  };
  // 3999 samples, just under a quarter second, count as no usable input. Half a second of zeros is
  // reported as silent, while 6000 zeros are too few for that verdict and pass as 6000 / 16 = 375
  // ms.
  std::vector<Case> cases = {
      {3999, 5, "mic_unavailable", 0},
      {8000, 0, "mic_silent", 0},
      {6000, 0, "", 375},
      {16000, 9, "", 1000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.samples);
    ASSERT_EQ(svc_->NoteStart(), "");
    mic_->Feed(c.samples, c.value);
    auto st = svc_->NoteStop();
    EXPECT_EQ(st.fault, c.fault);
    EXPECT_EQ(st.note.ms, c.ms);
    if (c.fault.empty()) {
      EXPECT_EQ(st.note.mime, "audio/mp4");
    }
  }
  // Stopping with nothing recording is an error of the call, not a microphone fault, so `fault`
  // stays empty.
  auto again = svc_->NoteStop();
  EXPECT_EQ(again.fault, "");
  EXPECT_EQ(again.err->Text(), "voicecap: no voice note is recording");

  // Past MaxNote the microphone is given back and at most 60 s are kept.
  ASSERT_EQ(svc_->NoteStart(), "");
  // One second more than the limit, in one frame. Advancing the clock ends the input, yet the note
  // stays available to NoteStop, cut to 960,000 samples.
  mic_->Feed(61 * 16000);
  clock_->Advance(60s);
  EXPECT_FALSE(mic_->running);
  EXPECT_EQ(svc_->NoteStop().note.ms, 60000);
}

TEST_F(VoicecapTest, TestEndsWithExactlyOneDone) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> first, second;
  auto rec = [&](std::vector<std::string>& into) {
    return [&](double level, bool done) {
      std::lock_guard lk(mu);
      into.push_back(done ? "done" : fmt::format("{:.2f}", level));
      cv.notify_all();
    };
  };
  ASSERT_EQ(svc_->Test(rec(first)), "");
  mic_->Feed(1600, 32767);
  ASSERT_TRUE(Eventually(mu, cv, [&] { return !first.empty(); }));
  EXPECT_EQ(first[0], "1.00");
  // The first test's "done" must have arrived by the time this returns, so it is checked without
  // waiting.
  ASSERT_EQ(svc_->Test(rec(second)), "");  // ends the first test before it starts
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(first.back(), "done");
    EXPECT_EQ(std::count(first.begin(), first.end(), "done"), 1);
  }
  // The second test gets no frames and so reports no levels. Its time runs out here, and the
  // TestStop that follows must not add another "done".
  clock_->Advance(5s);
  svc_->TestStop();
  std::lock_guard lk(mu);
  EXPECT_EQ(second, std::vector<std::string>{"done"});
  EXPECT_FALSE(mic_->running);
}

TEST_F(VoicecapTest, LevelOf) {
  EXPECT_EQ(LevelOf(0), 0);
  EXPECT_EQ(LevelOf(-1), 0);
  EXPECT_DOUBLE_EQ(LevelOf(32768.0 * 32768.0), 1);
  EXPECT_DOUBLE_EQ(LevelOf(32.768 * 32.768), 0);  // -60 dBFS
  // A tenth of full scale is -20 dB, and (60 - 20) / 60 gives two thirds.
  EXPECT_NEAR(LevelOf(3276.8 * 3276.8), 2.0 / 3, 1e-9);
}

// The clock does not move during the loop, so all the reopens fall in one 5 s window. Three are
// allowed; the fourth notice leaves the input closed.
TEST_F(VoicecapTest, ReopenBudgetAndRetry) {
  auto rel = svc_->Listen([](Frame) {});
  ASSERT_TRUE(rel.release);
  // Each notice waits for the reopen it causes: a notice of a replaced engine is ignored.
  for (size_t i = 0; i < 4; ++i) {
    mic_->Notice("config");
    if (i < 3) {
      std::unique_lock lk(mic_->mu);
      // The first open already counts as one, so the notice at i = 0 should bring the total to 2.
      ASSERT_TRUE(mic_->cv.wait_for(lk, 10s, [&] { return mic_->opens.size() == i + 2 && mic_->running; }));
    }
  }
  ASSERT_TRUE(Logged("voicecap: the input changed 3 times in 5s; waiting a moment before opening it again"));
  EXPECT_EQ(mic_->opens.size(), 4u);  // the first open and three reopens
  EXPECT_FALSE(mic_->running);
  EXPECT_EQ(svc_->Listen([](Frame) {}).reason, "unavailable");  // down: no new consumers
  // The retry every 2 s finds the budget used up until the window has passed.
  clock_->Advance(4s);
  EXPECT_FALSE(mic_->running);
  // All three reopens happened at 0 s. The tries at 2 s and 4 s still find them inside the 5 s
  // window; the one at 6 s does not, and opens the input.
  clock_->Advance(2s);
  EXPECT_TRUE(mic_->running);
  rel.release();
  EXPECT_FALSE(mic_->running);
  mic_->Notice("config");  // a late notice of a released engine
  EXPECT_FALSE(svc_->Open());
}

TEST_F(VoicecapTest, PictureFallsBackAndWatchesSilence) {
  // No device has this uid, so the picture shows the default in its place even before anything is
  // opened.
  svc_->SetMic("gone-mic", "Old mic");
  Info in = svc_->GetInfo();
  EXPECT_TRUE(in.fell_back);
  EXPECT_EQ(in.fell_back_why, "gone");
  ASSERT_TRUE(in.using_device);
  EXPECT_EQ(in.using_device->uid, "default");
  EXPECT_EQ(json::parse(in.JSON())["chosen_name"], "Old mic");

  // This device is listed but will not open, which is a different reason from being gone. The
  // service then asks for the default, seen as "" in `opens`.
  mic_->refuse = {"usb"};
  svc_->SetMic("usb", "USB mic");
  auto rel = svc_->Listen([](Frame) {});
  ASSERT_TRUE(rel.release);
  EXPECT_EQ(mic_->opens.back(), "");
  in = svc_->GetInfo();
  EXPECT_EQ(in.fell_back_why, "open");
  EXPECT_TRUE(in.open);
  // 32,000 zeros are 2 s, the default silence limit. A single non-zero sample is enough to clear
  // the mark.
  mic_->Feed(32000, 0);
  EXPECT_TRUE(svc_->GetInfo().silent);
  mic_->Feed(1, 3);
  EXPECT_FALSE(svc_->GetInfo().silent);
  {
    std::lock_guard lk(mic_->mu);
    mic_->devices.push_back({"new", "New"});
  }
  EXPECT_EQ(svc_->GetInfo().fell_back_why, "");  // the device set changed: the preferred one is tried again
  rel.release();
  auto j = json::parse(svc_->GetInfo().JSON());
  EXPECT_EQ(j["open"], false);
  EXPECT_TRUE(j["silent"].is_null());
}

}  // namespace
}  // namespace quiv::voicecap
