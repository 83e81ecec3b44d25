// The ALSA player against the "file" plugin: every sample played is appended to one sink file through
// a pipe, so no sound card is needed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/audio/player.h"

namespace quiv::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = fs::temp_directory_path() / ("speak-player-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    sink_ = home_ / "sink.raw";
    std::ofstream(home_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"| cat >> "
                                       << sink_.string() << "\"; format \"raw\" }\n";
    ::setenv("HOME", home_.c_str(), 1);
    RouteAlsaLog([](std::string_view) {});
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }
  static std::uintmax_t SinkSize() { return fs::exists(sink_) ? fs::file_size(sink_) : 0; }

  static fs::path home_, sink_;
};
fs::path PlayerTest::home_, PlayerTest::sink_;

// Waits for the playback's end; the count of raises is returned through `raised`.
bool WaitDone(const std::shared_ptr<Playback>& pb, std::atomic<int>& raised) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  pb->Done()->OnRaise([p, &raised] {
    ++raised;
    p->set_value();
  });
  return f.wait_for(10s) == std::future_status::ready;
}

TEST_F(PlayerTest, SamplesReachTheSinkInOrder) {
  Speaker sp;
  std::uintmax_t before = SinkSize();
  std::vector<std::int16_t> a(8000, 0x0101), b(4000, 0x0202);
  for (auto* clip : {&a, &b}) {
    auto pb = sp.Play(*clip, 16000);
    ASSERT_TRUE(pb) << pb.error().Text();
    std::atomic<int> raised{0};
    ASSERT_TRUE(WaitDone(*pb, raised));
    (*pb)->Stop();
    EXPECT_EQ(raised.load(), 1);
  }
  // The device is closed (and its pipe's reader gone) before Done: the bytes are all there.
  ASSERT_EQ(SinkSize() - before, 24000u);
  std::ifstream in(sink_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(before));
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string(16000, '\x01') + std::string(8000, '\x02'));
}

TEST_F(PlayerTest, StopAndRefusals) {
  Speaker sp;
  std::uintmax_t before = SinkSize();
  std::vector<std::int16_t> long_clip(30 * 16000, 7);
  auto pb = sp.Play(long_clip, 16000);
  ASSERT_TRUE(pb);
  (*pb)->Stop();
  std::atomic<int> raised{0};
  ASSERT_TRUE(WaitDone(*pb, raised));
  (*pb)->Stop();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_LE(SinkSize() - before, long_clip.size() * 2);

  EXPECT_EQ(sp.Play({}, 16000).error().Text(), kErrNothing.Text());
  EXPECT_EQ(sp.Play({1, 2}, 0).error().Text(), kErrNothing.Text());
  Speaker nowhere("no-such-device-here");
  auto bad = nowhere.Play({1, 2, 3}, 16000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("audio: the output device does not open", 0), 0u);
}

}  // namespace
}  // namespace quiv::audio
