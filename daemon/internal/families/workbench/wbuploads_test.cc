// The phones' unfinished uploads on the manual clock: the chunk bookkeeping, the minute's sweep that
// drops an idle upload without any phone sending again, and the room dropping a phone's uploads when
// its channel closes or its device is revoked.
#include "internal/families/workbench/wbuploads.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/core/doors.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/logring/ring.h"
#include "testing/tmptree.h"

namespace quiv::families {
namespace {

using namespace std::chrono_literals;

PhoneUploads::Chunk Part(const std::string& device, const std::string& upload, int64_t offset,
                         std::string bytes, bool last = false, int64_t size = 10) {
  PhoneUploads::Chunk c;
  c.device = device;
  c.upload_id = upload;
  c.sid = "s1";
  c.name = "notes.txt";
  c.mime = "text/plain";
  c.size = size;
  c.has_size = true;
  c.offset = offset;
  c.last = last;
  c.bytes = std::move(bytes);
  return c;
}

TEST(PhoneUploadsTest, ChunkBookkeeping) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto up = std::make_shared<PhoneUploads>(clk);
  struct Step {
    const char* what;
    PhoneUploads::Chunk chunk;
    std::string why;  // empty: taken
    size_t received;
    bool done;
  };
  PhoneUploads::Chunk renamed = Part("d", "u1", 4, "5678");
  renamed.name = "other.txt";
  const std::vector<Step> steps = {
      {"a first chunk past offset 0", Part("d", "u1", 4, "1234"), "bad_message", 0, false},
      {"a first chunk", Part("d", "u1", 0, "1234"), "", 4, false},
      {"a chunk under another name", renamed, "bad_message", 0, false},
      {"a chunk that skips bytes", Part("d", "u1", 8, "5678"), "bad_message", 0, false},
      {"the next chunk", Part("d", "u1", 4, "5678"), "", 8, false},
      {"a chunk that is not the last but fills the file", Part("d", "u1", 8, "90"), "bad_message", 0, false},
  };
  for (const auto& s : steps) {
    auto t = up->Take(s.chunk);
    EXPECT_EQ(t.why, s.why) << s.what;
    EXPECT_EQ(t.received, s.received) << s.what;
    EXPECT_EQ(t.done, s.done) << s.what;
  }
  // The overfilling chunk forgot the upload; a whole one in two chunks comes back whole.
  EXPECT_EQ(up->Count(), 0u);
  ASSERT_EQ(up->Take(Part("d", "u2", 0, "12345")).why, "");
  auto t = up->Take(Part("d", "u2", 5, "67890", true));
  EXPECT_EQ(t.why, "");
  EXPECT_TRUE(t.done);
  EXPECT_EQ(t.file, "1234567890");
  EXPECT_EQ(up->HeldBytes(), 0u);
  // Four at once per phone; another phone has four of its own.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(up->Take(Part("d", "m" + std::to_string(i), 0, "1")).why, "");
  EXPECT_EQ(up->Take(Part("d", "m4", 0, "1")).why, "too_long");
  EXPECT_EQ(up->Take(Part("dd", "m4", 0, "1")).why, "");
  EXPECT_EQ(up->HeldBytes(), 5u);
  // A phone's uploads go with it, another's (even one whose id begins with the same letters) stay.
  up->DropDevice("d");
  EXPECT_EQ(up->Count(), 1u);
  up->Close();
  EXPECT_EQ(up->HeldBytes(), 0u);
  EXPECT_EQ(up->Take(Part("d", "z", 0, "1")).why, "bad_message");
  EXPECT_EQ(clk->Pending(), 0u) << "a closed store keeps no sweep";
}

// The sweep runs every minute while uploads are held: an upload idle for more than two minutes goes
// without any later chunk, one that is still sending stays, and with nothing held no timer is left.
TEST(PhoneUploadsTest, TheMinuteSweepDropsOnlyIdleUploads) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto up = std::make_shared<PhoneUploads>(clk);
  EXPECT_EQ(clk->Pending(), 0u);
  ASSERT_EQ(up->Take(Part("d", "idle", 0, "abc")).why, "");
  ASSERT_EQ(up->Take(Part("d", "live", 0, "ab")).why, "");
  EXPECT_EQ(clk->Pending(), 1u);
  clk->Advance(60s);
  EXPECT_EQ(up->HeldBytes(), 5u) << "a minute idle is not yet too long";
  clk->Advance(40s);
  ASSERT_EQ(up->Take(Part("d", "live", 2, "cd")).why, "");
  clk->Advance(20s);  // the sweep at two minutes: idle exactly two minutes, kept
  EXPECT_EQ(up->HeldBytes(), 7u);
  clk->Advance(60s);  // the sweep at three minutes: "idle" has waited three, "live" eighty seconds
  EXPECT_EQ(up->Count(), 1u);
  EXPECT_EQ(up->HeldBytes(), 4u);
  clk->Advance(120s);
  EXPECT_EQ(up->HeldBytes(), 0u);
  EXPECT_EQ(clk->Pending(), 0u);
  // A new upload arms the sweep again.
  ASSERT_EQ(up->Take(Part("d", "again", 0, "x")).why, "");
  EXPECT_EQ(clk->Pending(), 1u);
  clk->Advance(181s);
  EXPECT_EQ(up->HeldBytes(), 0u);
}

// The bytes of uploads dropped unfinished are handed back to the system once freed: a phone that
// detaches mid-upload, the sweep of an idle one, the room's close; an upload that finishes, or a
// drop that held nothing, asks for nothing.
TEST(PhoneUploadsTest, DroppedUploadsGiveTheirMemoryBack) {
  auto clk = std::make_shared<clock::ManualClock>();
  int given_back = 0;
  auto up = std::make_shared<PhoneUploads>(clk, [&] { ++given_back; });
  const std::string mib(1 << 20, 'x');
  for (const char* id : {"u1", "u2", "u3", "u4"})
    ASSERT_EQ(up->Take(Part("phone", id, 0, mib, false, 10 * mib.size())).why, "");
  ASSERT_EQ(up->Take(Part("other", "o1", 0, "abc")).why, "");
  EXPECT_EQ(up->HeldBytes(), 4u * mib.size() + 3);
  up->DropDevice("phone");  // the phone detached before the last chunks
  EXPECT_EQ(up->HeldBytes(), 3u);
  EXPECT_EQ(given_back, 1);
  up->DropDevice("phone");  // nothing left of it
  EXPECT_EQ(given_back, 1);
  clk->Advance(181s);  // the idle one goes with the sweep
  EXPECT_EQ(up->Count(), 0u);
  EXPECT_EQ(given_back, 2);
  ASSERT_EQ(up->Take(Part("other", "o2", 0, "abc")).why, "");
  up->Close();
  EXPECT_EQ(given_back, 3);
}

class UploadingPhone final : public consent::ConsentPhone {
 public:
  explicit UploadingPhone(std::string device) : device_(std::move(device)) {}
  std::string DeviceID() const override { return device_; }
  std::string Scope() const override { return "drive"; }
  bool Ready() const override { return true; }

 private:
  std::string device_;
};

// The room (the light form, without tmux: the uploads are the same) over the manual clock: a phone's
// channel closing mid-upload and a device revoked at the laptop or expired each leave no byte held.
TEST(PhoneUploadsInRoom, DetachAndRevokeDropTheirPhonesUploads) {
  char tmpl[] = "/tmp/wbuploads.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  quiv::testkit::RemoveWhenTestEnds(dir);
  for (const char* d : {"/config", "/run", "/home", "/hands"}) std::filesystem::create_directories(dir + d);
  auto clk = std::make_shared<clock::ManualClock>();
  auto log = std::make_shared<logring::RingLogger>(clk, logring::Writer());
  core::Options no;
  no.clock = clk;
  no.log = log;
  auto node = core::Node::New(no);
  node->SetServer(std::make_shared<core::RecordingWire>());
  HandsOptions ho;
  ho.dir = dir + "/hands";
  ho.home = dir + "/home";
  ho.token = "uploads-test-token";
  ho.road = std::make_shared<core::NeverConnectedRoad>();
  ho.clock = clk;
  ho.log = log;
  auto hands = EnableHands(node, std::move(ho));
  ASSERT_TRUE(hands) << hands.error().Text();
  WorkbenchOptions o;
  o.dir = dir + "/config";
  o.run_dir = dir + "/run";
  o.tmux_source = dir + "/no-tmux";
  o.node = node;
  o.hands = *hands;
  o.clock = clk;
  o.log = log;
  auto room = Room::Enable(std::move(o));
  ASSERT_TRUE(room) << room.error().Text();
  auto up = (*room)->Uploads();
  ASSERT_TRUE(up);
  const int64_t big = 20 << 20;
  for (const char* d : {"phone-a", "phone-b", "phone-c", "phone-d"})
    ASSERT_EQ(up->Take(Part(d, "u1", 0, std::string(60000, 'x'), false, big)).why, "") << d;
  ASSERT_EQ(up->Take(Part("phone-a", "u2", 0, std::string(1000, 'y'), false, big)).why, "");
  EXPECT_EQ(up->HeldBytes(), 4 * 60000u + 1000u);

  (*room)->DropPhoneChannel(std::make_shared<UploadingPhone>("phone-a"));
  EXPECT_EQ(up->HeldBytes(), 3 * 60000u);
  (*room)->OnLinkEvent("wb.device.revoked", {{"by", "laptop"}, {"device", "phone-b"}});
  (*room)->OnLinkEvent("wb.device.revoked", {{"by", "expired"}, {"device", "phone-c"}});
  EXPECT_EQ(up->HeldBytes(), 60000u);
  // Another event of a device leaves its upload alone.
  (*room)->OnLinkEvent("wb.remote.detached", {{"device", "phone-d"}, {"reason", "idle"}});
  EXPECT_EQ(up->HeldBytes(), 60000u);
  (*room)->DropPhoneChannel(std::make_shared<UploadingPhone>("phone-d"));
  EXPECT_EQ(up->HeldBytes(), 0u);

  (*room)->Shutdown();
  (*hands)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quiv::families
