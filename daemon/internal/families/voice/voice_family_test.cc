/*
 * Drives the voice family through a real Node whose events land in a recording wire, with fakes
 * for speech-to-text, speech and playback. A test sends a method with Call, and the family's
 * answer and the recorded events are what it checks. Talk work sits on a manual executor until
 * RunUntilIdle, while readings run on a thread pool, so tests wait on events or on the player for
 * them. Make copies the fixture's fakes into the family's options, so a test that swaps one must
 * do so before Make.
 */
#include "internal/families/voice/voice_family.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Returns a fixed sentence whatever it hears and adds up the samples it was given, so a test can
// prove that no audio was lost on the way.
class FakeCloud : public talk::Transcriber {
 public:
  base::Result<std::string> Transcribe(const base::Context&, std::string_view wav, int) override {
    auto p = talk::ParseWAV(wav);
    // A WAV that does not parse adds nothing and is no error here; only the sample count would
    // show it.
    samples += p ? p->pcm.size() : 0;
    return text;
  }
  std::string text = "turn on the kitchen lights";
  std::size_t samples = 0;
};

// Its sentence differs from the cloud fake's, so the text that reaches the Companion tells which
// engine transcribed the talk.
class FakeLocal : public talk::LocalEngine {
 public:
  base::Result<std::string> Transcribe(const base::Context&, std::span<const std::int16_t>) override {
    return std::string("set a timer for ten minutes");
  }
};

// Speech of a text: 100 samples of its first byte.
class FakeSynth : public speak::Synth {
 public:
  base::Result<std::string> Speech(const base::Context&, const std::string& text,
                                   const std::optional<nodeapi::SpeechVoice>&) override {
    std::lock_guard<std::mutex> l(mu);
    spoken.push_back(text);
    // "Reply of mine" gives 100 samples of 82, the code of 'R'; an empty text gives 100 zeros, so
    // there is still a clip to play.
    return talk::WAV(std::vector<std::int16_t>(100, static_cast<std::int16_t>(text.empty() ? 0 : text[0])));
  }
  // Copies the list under the lock, because a reading on the pool may be adding to it while the
  // test looks.
  std::vector<std::string> Spoken() {
    std::lock_guard<std::mutex> l(mu);
    return spoken;
  }
  std::mutex mu;
  std::vector<std::string> spoken;
};

// A device that has played a buffer as soon as it gets it.
class InstantPlayer : public audio::Player {
 public:
  struct PB : audio::Playback {
    std::shared_ptr<audio::Signal> done = std::make_shared<audio::Signal>();
    std::shared_ptr<audio::Signal> Done() override { return done; }
    void Stop() override { done->Raise(); }
  };
  base::Result<std::shared_ptr<audio::Playback>> Play(std::vector<std::int16_t>, int) override {
    auto pb = std::make_shared<PB>();
    // Done is raised before the caller gets the playback, so a wait on it ends at once.
    pb->done->Raise();
    return std::shared_ptr<audio::Playback>(pb);
  }
};

// A device that plays until it is stopped; it tells how many buffers it was given.
class HeldPlayer : public audio::Player {
 public:
  struct PB : audio::Playback {
    std::shared_ptr<audio::Signal> done = std::make_shared<audio::Signal>();
    std::shared_ptr<audio::Signal> Done() override { return done; }
    // Nothing else in this class raises Done, so a raised signal proves that somebody stopped the
    // playback.
    void Stop() override { done->Raise(); }
  };
  base::Result<std::shared_ptr<audio::Playback>> Play(std::vector<std::int16_t>, int) override {
    auto pb = std::make_shared<PB>();
    std::lock_guard<std::mutex> l(mu);
    // Kept here as well as handed out, so the test can look at the same signal the speaker waits
    // on.
    playing.push_back(pb);
    cv.notify_all();
    return std::shared_ptr<audio::Playback>(pb);
  }
  // Bounded only so that a fault fails the test instead of hanging it.
  bool WaitPlaying(std::size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return playing.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<PB>> playing;
};

// Holds the fakes, the node and the family. A test may change the fields first, then calls Make,
// which builds the family and signs an account in.
class VoiceFamilyTest : public core::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    models_dir_ = dir_ / "models";
    model_ = std::string(4096, 'w');
    // Size and digest are taken from the very bytes Make writes to disk, so a present model
    // matches its spec: 4096 bytes of 'w'.
    spec_ = {"stt-test", "stt-test.tar", static_cast<std::int64_t>(model_.size()), base::Sha256Hex(model_)};
  }
  void TearDown() override {
    // node_ is null when a test ended before Make. The node is shut down before the base fixture
    // takes its own parts down.
    if (node_) node_->Shutdown();
    NodeFixture::TearDown();
  }
  // Without arguments there is no on-device engine and no model file. The two flags are separate
  // because readiness needs both, and each lack has its own refusal.
  void Make(bool local_engine = false, bool model_present = false) {
    if (model_present) {
      std::filesystem::create_directories(models_dir_);
      // The temporary stream closes at the end of this statement, so the whole file is on disk
      // before the family is built.
      std::ofstream(models_dir_ / spec_.file, std::ios::binary) << model_;
    }
    node_ = core::Node::New(BaseOptions());
    VoiceOptions o;
    o.node = node_;
    o.clock = clk_;
    o.executor = ex_;
    o.log = log_;
    o.cloud = cloud_;
    o.send = [this](const std::string& text) -> base::Result<talk::Sent> {
      sent_.push_back(text);
      // The fixed turn id lets tests follow the turn by name. The callback is what lets the turn's
      // events go; counting its calls shows whether it ran and how often.
      return talk::Sent{"turn-7", [this] { ++released_; }};
    };
    // Reads droplet_ at each call, so a test can change the Companion's state after Make.
    o.droplet_state = [this] { return droplet_; };
    o.models.dir = models_dir_.string();
    o.models.specs = {spec_};
    o.synth = synth_;
    o.player = player_;
    // Readings need real threads: the tests wait for them without pumping ex_, whose tasks run
    // only when a test asks for it.
    o.speak_executor = pool_;
    o.key_locked = [this] { return key_locked_.load(); };
    // With a store the family has a wake manager, but wake_dir stays empty, so the wake word is
    // not available in these tests.
    o.settings = store_;
    if (local_engine) {
      o.open_local = [](const std::string&) -> base::Result<std::shared_ptr<talk::LocalEngine>> {
        return std::make_shared<FakeLocal>();
      };
      o.local_available = [] { return true; };
    }
    family_ = VoiceFamily::Make(std::move(o));
    node_->AddModule(family_);
    wire_ = std::make_shared<core::RecordingWire>();
    node_->SetServer(wire_);
    std::vector<std::string> all;
    for (const auto& info : nodeapi::Methods()) all.emplace_back(info.name);
    node_->Register(all);
    node_->SignInRestored(core::Atom{"42", "Ada", std::nullopt});
  }
  // Builds a fresh harness for each call; what lasts between calls lives in node_ and wire_. A
  // refusal comes back in the answer, whose Why is "ok" on success.
  familykit::Answer Call(const std::string& method, const json& params = json::object(),
                         bool verified = true) {
    familykit::FamilyHarness::Options o;
    o.peer_verified = verified;
    return familykit::FamilyHarness(node_, wire_).Call(method, params, o);
  }
  // talk.start while the shell's microphone opens: the shell answers "started" once asked.
  familykit::Answer StartTalk(const json& params = {{"trigger", "button"}}) {
    // Counted before the start goes out, so the wait below is for the new request. After one start
    // and one stop the count is 2, and it waits for the third event.
    std::size_t asked = wire_->Of("talk.capture").size();
    // talk.start returns only once the shell has reported on its microphone, so it runs on another
    // thread while this one plays the shell.
    auto f = std::async(std::launch::async, [this, params] { return Call("talk.start", params); });
    json cap = wire_->WaitFor("talk.capture", asked + 1);
    EXPECT_EQ(cap["op"], "start");
    EXPECT_EQ(Call("talk.capture.status",
                   {{"talk_id", cap["talk_id"]}, {"state", "started"}, {"authorization", "authorized"}})
                  .Why(),
              "ok");
    return f.get();
  }
  // Sends equal samples as 16-bit little-endian, low byte first: 900 is 0x0384 and becomes the
  // bytes 0x84, 0x03. 1600 samples make 3200 bytes before base64.
  std::string Chunk(const std::string& id, int seq, std::size_t samples, std::int16_t v = 900) {
    std::string bytes;
    for (std::size_t i = 0; i < samples; ++i) {
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", base::Base64StdEncode(bytes)}})
        .Why();
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (auto& d : wire_->Of("talk.state")) out.push_back(d["state"]);
    return out;
  }

  std::shared_ptr<FakeSynth> synth_ = std::make_shared<FakeSynth>();
  std::shared_ptr<audio::Player> player_ = std::make_shared<InstantPlayer>();
  std::shared_ptr<clock::PoolExecutor> pool_ = std::make_shared<clock::PoolExecutor>();
  // Atomic because the family may ask from a pool thread while the test flips it.
  std::atomic<bool> key_locked_{false};
  std::filesystem::path models_dir_;
  std::string model_;
  talk::ModelSpec spec_;
  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::string droplet_ = "connected";
  std::vector<std::string> sent_;
  int released_ = 0;
  std::shared_ptr<core::Node> node_;
  std::shared_ptr<VoiceFamily> family_;
  std::shared_ptr<core::RecordingWire> wire_;
};

// A cloud talk through the methods: the shell is asked for the microphone, its chunks are the talk's
// audio, and the words go to the Companion as a voice turn released after "sent".
TEST_F(VoiceFamilyTest, CloudTalkThroughTheMethods) {
  Make();
  auto start = StartTalk();
  ASSERT_TRUE(start.ok) << start.Why();
  std::string id = start.result["talk_id"];
  EXPECT_EQ(start.result["mode"], "sarvam");
  EXPECT_EQ(start.result["max_ms"], 120000);
  EXPECT_EQ(node_->Status()["talk"]["state"], "listening");
  // Ten chunks of 1600 samples with rising seq make the 16000 samples the cloud fake must have
  // counted below.
  for (int seq = 0; seq < 10; ++seq) ASSERT_EQ(Chunk(id, seq, 1600), "ok");
  ASSERT_EQ(Call("talk.stop", {{"talk_id", id}}).Why(), "ok");
  // The transcription and the sending wait on the manual executor; before this line the talk
  // cannot reach "sent".
  ex_->RunUntilIdle();
  EXPECT_EQ(States(), (std::vector<std::string>{"listening", "transcribing", "sending", "sent"}));
  EXPECT_EQ(wire_->Of("talk.state").back()["turn_id"], "turn-7");
  EXPECT_EQ(sent_, std::vector<std::string>{"turn on the kitchen lights"});
  EXPECT_EQ(cloud_->samples, 16000u);
  EXPECT_EQ(released_, 1);
  // Sending marks the turn as one this laptop started, which later decides whether its reply is
  // read aloud.
  EXPECT_TRUE(family_->NodeTurn("turn-7"));
  EXPECT_EQ(wire_->Of("talk.capture").back()["op"], "stop");
  EXPECT_EQ(node_->Status()["talk"]["state"], "idle");
  // Once sent, the talk is over and its id no longer names anything, so a late cancel is refused.
  EXPECT_EQ(Call("talk.cancel", {{"talk_id", id}}).Why(), "invalid_state: no such talk");
}

TEST_F(VoiceFamilyTest, Refusals) {
  Make();
  droplet_ = "none";
  EXPECT_EQ(Call("talk.start", {{"trigger", "cli"}}).Why(),
            "no_companion: no Companion is connected on this laptop to hear a talk");
  // The refusal comes before the microphone is asked for: the shell saw no capture request at all.
  EXPECT_TRUE(wire_->Of("talk.capture").empty());
  // A Companion that is away does not stop a talk from starting; only "none" was refused above.
  droplet_ = "away";
  auto start = StartTalk();
  ASSERT_TRUE(start.ok) << start.Why();
  std::string id = start.result["talk_id"];
  // "AQ==" decodes to a single byte, half a sample. "AQI" would hold two bytes but lacks its
  // padding. "AQI=" is one valid sample, so that case fails on the foreign talk id alone.
  struct Case {
    json params;
    bool verified;
    std::string want;
  } cases[] = {
      {{{"talk_id", id}, {"seq", 0}, {"pcm", "AQ=="}},
       true,
       "invalid params: pcm must be base64 of 16-bit samples"},
      {{{"talk_id", id}, {"seq", 0}, {"pcm", "AQI"}},
       true,
       "invalid params: pcm must be base64 of 16-bit samples"},
      {{{"talk_id", "talk_other"}, {"seq", 0}, {"pcm", "AQI="}},
       true,
       "invalid_state: no capture is listening"},
  };
  for (const auto& tc : cases) {
    std::string why = Call("talk.capture.chunk", tc.params, tc.verified).Why();
    // Compares only the beginning, so the message may go on with more detail.
    EXPECT_EQ(why.substr(0, tc.want.size()), tc.want) << tc.params.dump();
  }
  // The shell leaving mid-talk fails it: mic_unavailable.
  node_->Detach(rpc::ClientInfo{1, "face", "", "", "", true});
  auto last = wire_->Of("talk.state").back();
  EXPECT_EQ(last["state"], "failed");
  EXPECT_EQ(last["problem"]["reason"], "mic_unavailable");
  // The failed talk's capture is already forgotten, so the shell's late "stopped" report finds
  // nothing to apply to.
  EXPECT_EQ(
      Call("talk.capture.status", {{"talk_id", id}, {"state", "stopped"}, {"authorization", "authorized"}})
          .Why(),
      "invalid_state: no such capture");
}

// Both ways of choosing the local mode ask whether it can work: the engine here and the model ready.
// The local mode's two refusals, and the feature list that goes with each: "talk.local" exactly where
// the engine can run here, whether or not the model is present yet.
TEST_F(VoiceFamilyTest, LocalReadiness) {
  using Names = std::vector<std::string>;
  const Names cloud_only = {"presence", "diag", "talk.sarvam", "speak"};
  const Names with_local = {"presence", "diag", "talk.sarvam", "speak", "talk.local"};
  struct Case {
    bool engine, model;
    std::string want;
    const Names& features;
  } cases[] = {
      {false, true, "model_missing: this build has no on-device speech engine", cloud_only},
      {true, false, "model_missing: the local model is not on this machine", with_local},
      {true, true, "ok", with_local},
  };
  for (const auto& tc : cases) {
    // Each round builds its own node over the same folder, so a model file left by an earlier
    // round would make the model look present.
    std::filesystem::remove_all(models_dir_);
    Make(tc.engine, tc.model);
    EXPECT_EQ(node_->Features(), tc.features) << tc.want;
    EXPECT_EQ(Call("talk.mode.set", {{"mode", "local"}}).Why(), tc.want);
    EXPECT_EQ(Call("settings.set", {{"patch", {{"voice_mode", "local"}}}}).Why().substr(0, tc.want.size()),
              tc.want);
    // A refused change must leave the stored mode as it was, whichever of the two methods asked
    // for it.
    EXPECT_EQ(store_->Settings().voice_mode, tc.want == "ok" ? "local" : "sarvam");
    // The settings store outlives the node of a round, so the mode is put back before the next
    // round.
    ASSERT_TRUE(Call("talk.mode.set", {{"mode", "sarvam"}}).ok);
    node_->Shutdown();
  }
}

TEST_F(VoiceFamilyTest, LocalTalkAndModelDelete) {
  Make(true, true);
  auto mode = Call("talk.mode.set", {{"mode", "local"}});
  ASSERT_TRUE(mode.ok) << mode.Why();
  EXPECT_EQ(mode.result["local_model"]["state"], "ready");
  auto get = Call("talk.mode.get");
  ASSERT_TRUE(get.ok);
  EXPECT_EQ(get.result,
            (json{{"mode", "local"},
                  {"local_model", {{"model_id", "stt-test"}, {"state", "ready"}, {"size_bytes", 4096}}}}));
  EXPECT_EQ(Call("talk.model.status").result, get.result["local_model"]);
  auto start = StartTalk();
  ASSERT_TRUE(start.ok) << start.Why();
  EXPECT_EQ(start.result["mode"], "local");
  std::string id = start.result["talk_id"];
  ASSERT_EQ(Chunk(id, 0, 8000), "ok");
  ASSERT_EQ(Call("talk.stop", {{"talk_id", id}}).Why(), "ok");
  ex_->RunUntilIdle();
  // This is the on-device fake's sentence, so the talk did not go through the cloud transcriber.
  EXPECT_EQ(sent_, std::vector<std::string>{"set a timer for ten minutes"});

  // Drops the events so far, so the single settings.changed counted below can only come from the
  // deletion.
  wire_->Clear();
  auto del = Call("talk.model.delete");
  ASSERT_TRUE(del.ok) << del.Why();
  EXPECT_EQ(del.result["state"], "absent");
  // Deleting the model also moves the mode off "local", which could not work without it, and the
  // clients hear of both changes.
  EXPECT_EQ(store_->Settings().voice_mode, "sarvam");
  auto changed = wire_->Of("settings.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["voice_mode"], "sarvam");
  EXPECT_EQ(wire_->Of("talk.model").back()["state"], "absent");
  // The consent names 4095 bytes while the spec says 4096; being one byte off is enough for a
  // refusal.
  EXPECT_EQ(Call("talk.model.download",
                 {{"model_id", "stt-test"}, {"consent", {{"granted", true}, {"size_bytes", 4095}}}})
                .Why(),
            "consent_required: consent must show the real size of the model");
  EXPECT_EQ(Call("talk.model.download",
                 {{"model_id", "whisper"}, {"consent", {{"granted", true}, {"size_bytes", 4096}}}})
                .Why(),
            "invalid params: unknown model_id");
}

// Another account signing in ends the talk; a sign-out closes the engine until the next sign-in.
TEST_F(VoiceFamilyTest, LifeCycle) {
  Make();
  auto start = StartTalk();
  ASSERT_TRUE(start.ok);
  // The sign-out comes while the talk is still listening, so it ends as cancelled and nothing is
  // sent.
  node_->SignOut();
  EXPECT_EQ(States().back(), "cancelled");
  node_->SignInRestored(core::Atom{"43", "Bo", std::nullopt});
  // A second start succeeds only because the new sign-in opened the engine again.
  auto again = StartTalk();
  EXPECT_TRUE(again.ok) << again.Why();
}

// The hands' kill switch over a running talk and a reading in the middle of its clip: the talk is
// cancelled before the reading stops, the reading has ended when the call returns, and the engine
// stays open for the next talk.
TEST_F(VoiceFamilyTest, HandsPauseCancelsTheTalkThenStopsTheReading) {
  auto held = std::make_shared<HeldPlayer>();
  // Must come before Make, which hands the player to the family. The instant player would end the
  // reading before the pause could catch it.
  player_ = held;
  Make();
  auto start = StartTalk();
  ASSERT_TRUE(start.ok) << start.Why();
  const std::string id = start.result["talk_id"];
  ASSERT_EQ(Chunk(id, 0, 1600), "ok");
  ASSERT_EQ(Call("speak.read", {{"text", "Reading this aloud."}}).Why(), "ok");
  // Waits until the player holds the clip, so the pause truly falls in the middle of the playback.
  ASSERT_TRUE(held->WaitPlaying(1));
  EXPECT_EQ(node_->Status()["speak"]["state"], "speaking");
  family_->HandsPaused();
  std::vector<std::string> order;
  {
    // Reads the raw list under the wire's lock, because the order between two kinds of event
    // matters and Of returns one kind at a time.
    std::lock_guard<std::mutex> l(wire_->mu);
    for (const auto& [name, data] : wire_->events)
      if (name == "talk.state" || name == "speak.state")
        order.push_back(name + ":" + data.value("state", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"talk.state:listening", "speak.state:speaking",
                                             "talk.state:cancelled", "speak.state:idle"}));
  EXPECT_TRUE(held->playing[0]->done->Raised());
  EXPECT_EQ(node_->Status()["talk"]["state"], "idle");
  EXPECT_EQ(node_->Status()["speak"]["state"], "idle");
  // Nothing running: a second pause changes nothing, and a talk starts as before.
  family_->HandsPaused();
  // Still the "listening" and "cancelled" of the first talk; the second pause added no state.
  EXPECT_EQ(wire_->Of("talk.state").size(), 2u);
  auto again = StartTalk();
  EXPECT_TRUE(again.ok) << again.Why();
}

// Without a wake model the wake word cannot be switched on, and the feature is not listed.
TEST_F(VoiceFamilyTest, WakeWithoutAModel) {
  Make();
  EXPECT_EQ(Call("wake.set", {{"enabled", true}}).Why(),
            "not_available_yet: the wake word is not available in this build");
  // "Okay" has the four letters the rule asks for, so length is not the reason. The phrase is
  // checked even though no wake model is present.
  EXPECT_EQ(Call("wake.set", {{"phrase", "Okay"}}).Why(),
            "invalid params: the wake word listens for English words: 4 to 40 letters and spaces, nothing "
            "too common, "
            "that the model can say");
  // Neither refused call left a trace: the switch is still off and the phrase is unchanged.
  auto got = Call("wake.get");
  EXPECT_EQ(got.result,
            (json{{"enabled", false}, {"phrase", "Alpha"}, {"state", "off"}, {"available", false}}));
  auto features = node_->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "wake"), 0);
  EXPECT_EQ(std::count(features.begin(), features.end(), "speak"), 1);
}

// Which completed replies are kept for speak.read and which are read at once: this laptop's turn is
// read (with read-aloud on), another device's only kept; an aborted or empty reply, a reply while
// the key is locked and one whose turn began before a sign-out are not kept.
TEST_F(VoiceFamilyTest, RepliesKeptAndRead) {
  Make();
  ASSERT_EQ(Call("speak.set", {{"enabled", true}}).Why(), "ok");
  ex_->RunUntilIdle();
  // Sends a finished reply as the Companion link would. Fields in extra replace the defaults, so
  // {"text", ""} turns "Reply of empty" into an empty reply.
  auto complete = [&](const std::string& turn, const json& extra = json::object()) {
    json data = {{"turn_id", turn}, {"text", "Reply of " + turn}};
    data.update(extra);
    family_->MaybeSpeak("stream.complete", data);
  };
  // The turn must be noted before its reply completes, since the reply's arrival is when the
  // family decides whether to read it.
  family_->NoteNodeTurn("mine");
  complete("mine");
  // The second speak.state is the return to idle after "speaking", so the reading has ended before
  // the spoken texts are compared.
  wire_->WaitFor("speak.state", 2);
  EXPECT_EQ(synth_->Spoken(), (std::vector<std::string>{"Reply of mine"}));
  complete("other");
  complete("aborted", {{"aborted", true}});
  complete("empty", {{"text", ""}});
  key_locked_ = true;
  complete("locked");
  key_locked_ = false;
  EXPECT_EQ(synth_->Spoken().size(), 1u);  // only this laptop's turn was read by itself
  const std::string gone = "invalid params: speak: the daemon does not hold that turn";
  struct Case {
    const char* turn;
    std::string want;
  } cases[] = {{"other", "ok"}, {"aborted", gone}, {"empty", gone}, {"locked", gone}};
  for (const auto& c : cases) EXPECT_EQ(Call("speak.read", {{"turn_id", c.turn}}).Why(), c.want) << c.turn;
  // A sign-out forgets what was kept and what began before it.
  family_->MaybeSpeak("stream.progress", {{"turn_id", "early"}});
  node_->SignOut();
  node_->SignInRestored(core::Atom{"42", "Ada", std::nullopt});
  complete("early");
  complete("late");
  // "other" could be read before the sign-out and now is gone; "late" had its first event after
  // the new sign-in, so it is kept.
  Case after[] = {{"other", gone}, {"early", gone}, {"late", "ok"}};
  for (const auto& c : after) EXPECT_EQ(Call("speak.read", {{"turn_id", c.turn}}).Why(), c.want) << c.turn;
}

}  // namespace
}  // namespace quiv::families
