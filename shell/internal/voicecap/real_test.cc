// The real microphone on ALSA without a card: a private .asoundrc whose capture side is the `file`
// plugin reading a spoken phrase (espeak-ng, turned by sox into raw 16 kHz mono), and the real AAC
// encoder, read back with ffprobe.
#include "internal/voicecap/real.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/micengine/micengine.h"

namespace quiv::voicecap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class NoCaller final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("nodelink: the daemon is not reachable");
  }
};

class RealMicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quiv-mic-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fixture_ = home_ + "/phrase.raw";
    // Without a runtime folder the sound client (espeak-ng's, and alsa-lib's in this process) makes a
    // pulse-* folder in /tmp and links it from the home, which goes at the end: every run would leave
    // one more. It gets one in the home.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
      const std::string run = home_ + "/run";
      ::mkdir(run.c_str(), 0700);
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    }
    std::string cmd = "espeak-ng -w " + home_ + "/phrase.wav 'hello quivlets, this is a voice note' && sox " +
                      home_ + "/phrase.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw " + fixture_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(home_ + "/.asoundrc")
        << "pcm.!default { type asym playback.pcm { type file slave.pcm null file /dev/null }"
           " capture.pcm { type file slave.pcm null file /dev/null infile \""
        << fixture_
        << "\" format raw } }\n"
           "pcm.brokenmic { type hw card 99 hint { show on description \"Broken mic\" } }\n";
    ::setenv("HOME", home_.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }

  static inline std::string home_, fixture_;
};

TEST_F(RealMicTest, AVoiceNoteOfThePhraseDecodes) {
  const size_t phrase = fs::file_size(fixture_) / 2;
  NoCaller link;
  std::vector<std::string> logs;
  Options o;
  o.backend = Real([&](const std::string& s) { logs.push_back(s); });
  o.encoder = AAC();
  o.link = &link;
  Service svc(std::move(o));
  // The note opens the input first; a listener attached after it counts what arrived since, so the
  // note is stopped once it holds at least the phrase (the file plugin does not pace its reads).
  ASSERT_EQ(svc.NoteStart(), "");
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  auto counter = svc.Listen([&](Frame f) {
    std::lock_guard lk(mu);
    got += f.size();
    cv.notify_all();
  });
  ASSERT_TRUE(counter.release) << counter.reason;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got >= 2 * phrase; }));
  }
  auto st = svc.NoteStop();
  counter.release();
  ASSERT_EQ(st.fault, "") << (st.err ? st.err->Text() : "");
  EXPECT_EQ(st.note.mime, "audio/mp4");
  EXPECT_GT(st.note.ms, 250);
  std::string path = home_ + "/note.m4a";
  std::ofstream(path, std::ios::binary) << st.note.data;
  auto probe =
      json::parse(Output("ffprobe -v error -show_streams -show_format -of json " + path), nullptr, false);
  ASSERT_TRUE(probe.is_object());
  ASSERT_EQ(probe["streams"].size(), 1u);
  auto s = probe["streams"][0];
  EXPECT_EQ(s["codec_name"], "aac");
  EXPECT_EQ(s["channels"], 1);
  EXPECT_EQ(s["sample_rate"], "16000");
  double secs = std::stod(std::string(probe["format"]["duration"]));
  EXPECT_NEAR(secs * 1000, static_cast<double>(st.note.ms), 64);
  EXPECT_FALSE(svc.Open());
}

TEST_F(RealMicTest, PictureAndFallBack) {
  NoCaller link;
  Options o;
  o.backend = Real();
  o.encoder = AAC();
  o.link = &link;
  Service svc(std::move(o));
  Info in = svc.GetInfo();
  ASSERT_TRUE(in.default_device);
  EXPECT_EQ(in.default_device->uid, "default");
  bool broken = false;
  for (auto& d : in.devices) broken |= d.uid == "brokenmic" && d.name == "Broken mic";
  EXPECT_TRUE(broken);

  svc.SetMic("brokenmic", "Broken mic");
  auto l = svc.Listen([](Frame) {});
  ASSERT_TRUE(l.release) << l.reason;
  in = svc.GetInfo();
  EXPECT_TRUE(in.fell_back);
  EXPECT_EQ(in.fell_back_why, "open");
  ASSERT_TRUE(in.using_device);
  EXPECT_EQ(in.using_device->uid, "default");
  l.release();
}

TEST_F(RealMicTest, OneEngineAtATime) {
  auto a = micengine::Start(
      "", [](const int16_t*, size_t) {}, nullptr);
  ASSERT_EQ(a.code, 0) << a.error;
  auto b = micengine::Start(
      "", [](const int16_t*, size_t) {}, nullptr);
  EXPECT_EQ(b.code, 3);
  EXPECT_EQ(b.error, "an engine is already open");
  micengine::Stop();
  micengine::Stop();
  EXPECT_EQ(micengine::Start("brokenmic", nullptr, nullptr).code, 4);
}

TEST(MarkLiveTest, OnlyExactSilenceStaysZero) {
  std::vector<int16_t> z(4, 0);
  micengine::MarkLive(z.data(), z.size(), false);
  EXPECT_EQ(z, std::vector<int16_t>(4, 0));
  micengine::MarkLive(z.data(), z.size(), true);
  EXPECT_EQ(z, (std::vector<int16_t>{1, 0, 0, 0}));
  std::vector<int16_t> v = {0, 5, 0};
  micengine::MarkLive(v.data(), v.size(), true);
  EXPECT_EQ(v, (std::vector<int16_t>{0, 5, 0}));
}

TEST(AACTest, EncodesAndRefusesNothing) {
  auto enc = AAC();
  EXPECT_EQ(enc->Encode({}, 16000).error().Text(), "voicecap: empty recording");
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * ((i / 8) % 2 ? 1 : -1));
  auto r = enc->Encode(tone, 16000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mime, "audio/mp4");
  EXPECT_EQ(r->data.substr(4, 8), "ftypM4A ");
}

}  // namespace
}  // namespace quiv::voicecap
