/*
 * Runs the pictures family on a node whose fetches are answered in memory by a fake transport and
 * a fake processor. Make builds the node, the family and the wire; ErrorOf and Reason then call
 * methods through the harness and boil the answer down to an error or one word. The tests follow a
 * ref through sign-in, a settings change and sign-out, and check the start without a processor and
 * the removal of an old cache folder.
 */
#include "internal/families/pictures/pictures_family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/pictures/test_hosts.h"
#include "internal/rpc/error.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The one URL the fake transport answers with 200; others get 404.
constexpr const char* kPoster = "https://image.tmdb.test/t/p/w500/poster1.png";

class PicturesNodeTest : public NodeFixture {
 protected:
  std::shared_ptr<Node> Make(bool with_processor) {
    node_ = Node::New(BaseOptions());
    PicturesOptions po;
    if (with_processor) {
      // Returns the first 8 input bytes as data and the requested side as both width and height,
      // so a test can see which bytes and which size the engine passed in. The input must hold at
      // least 8 bytes; the transport's body has 28.
      po.process = [](const base::Context&, std::span<const uint8_t> b, int side, size_t) {
        return tl::expected<avatars::Photo, std::string>(
            avatars::Photo{"image/png", std::string(reinterpret_cast<const char*>(b.data()), 8), side, side});
      };
    }
    po.store = store_;
    po.hosts = pictures::TestHosts();
    po.clock = clk_;
    po.executor = executor_;
    po.log = log_;
    po.transport = [this](const base::Context&, const egress::Request& r) -> base::Result<egress::Response> {
      // Counted atomically, since fetches may run on the pool's threads.
      ++requests_;
      egress::Response resp;
      resp.status = r.url == kPoster ? 200 : 404;
      // A PNG header of 16 by 16 pixels, so that the header check passes.
      resp.body = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10", 24) + "rest";
      return resp;
    };
    family_ = EnablePictures(node_, std::move(po));
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    // picture.get is registered even when no family was made; the call is then answered
    // not_available_yet.
    node_->Register({"picture.get", "settings.set", "status.get"});
    return node_;
  }
  rpc::Error ErrorOf(const std::string& method, const std::string& params, json* result = nullptr) {
    auto a = familykit::FamilyHarness(node_, wire_).Call(method, params);
    if (!a.ok) return a.error;
    if (result) *result = a.result;
    return rpc::Error{0, "ok", std::nullopt};
  }
  // Gives the problem's reason if there is one, else the message, so a success reads "ok".
  std::string Reason(const std::string& ref) {
    auto e = ErrorOf("picture.get", json{{"ref", ref}, {"size", "card"}}.dump());
    return e.problem ? e.problem->reason : e.message;
  }
  // The transport captures this fixture, so the family and node go first and the executor is
  // drained while the members are still there.
  void TearDown() override {
    family_.reset();
    node_.reset();
    executor_->Drain();
    NodeFixture::TearDown();
  }

  std::shared_ptr<clock::PoolExecutor> executor_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Node> node_;
  std::shared_ptr<PicturesFamily> family_;
  std::shared_ptr<RecordingWire> wire_;
  std::atomic<int> requests_{0};
};

TEST_F(PicturesNodeTest, WithoutAProcessorThereIsNoEngine) {
  Make(false);
  EXPECT_FALSE(family_);
  // Signed in first, so that the refusal below comes from the absent engine and not from the
  // sign-in check.
  node_->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  EXPECT_EQ(Reason("pt_0123456789abcdef0123"), "not_available_yet");
  auto features = node_->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "pictures"), 0);
}

TEST_F(PicturesNodeTest, PictureGetFollowsSignInAndTheOutsideSetting) {
  Make(true);
  ASSERT_TRUE(family_);
  auto features = node_->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "pictures"), 1);
  // Minted before the sign-in and still good after it: a first sign-in does not clear refs.
  const std::string ref = family_->engine()->Mint(kPoster);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(Reason(ref), "not_signed_in");

  node_->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  json got;
  ASSERT_EQ(ErrorOf("picture.get", json{{"ref", ref}, {"size", "thumb"}}.dump(), &got).message, "ok");
  EXPECT_EQ(got["ref"], ref);
  EXPECT_EQ(got["mime"], "image/png");
  // 160 is the side the engine asks for with "thumb", echoed by the fake processor.
  EXPECT_EQ(got["width"], 160);
  EXPECT_EQ(got["data"], base::Base64StdEncode(std::string("\x89PNG\r\n\x1a\n", 8)));
  EXPECT_EQ(Reason("pt_0123456789abcdef0123"), "not_found");

  // Turning outside pictures off forgets the outside refs; turning them on again does not bring
  // them back.
  ASSERT_EQ(ErrorOf("settings.set", R"({"patch":{"outside_pictures":false}})").message, "ok");
  // While the setting is off, Mint gives an empty ref.
  EXPECT_EQ(family_->engine()->Mint(kPoster), "");
  ASSERT_EQ(ErrorOf("settings.set", R"({"patch":{"outside_pictures":true}})").message, "ok");
  EXPECT_EQ(Reason(ref), "not_found");

  // Signing out forgets every ref.
  const std::string again = family_->engine()->Mint(kPoster);
  EXPECT_EQ(Reason(again), "ok");
  node_->SignOut();
  // The same account returns, so the lost ref is due to the sign-out and not to a change of
  // account.
  node_->SignInWith(Atom{"42", "Ann", std::nullopt}, "", std::nullopt);
  EXPECT_EQ(Reason(again), "not_found");
  // One fetch for the thumb of the first ref and one for the card of the second; the refused calls
  // never reached the transport.
  EXPECT_EQ(requests_.load(), 2);
}

TEST_F(PicturesNodeTest, StartUpRemovesALeftoverCache) {
  Make(false);
  const fs::path folder = dir_ / "cache" / "pictures";
  // The folder does not exist yet, which must pass without a log line.
  EnablePictureCache(node_, folder.string(), false, log_);
  EXPECT_FALSE(Logged("picture cache")) << "no folder, nothing to say";
  fs::create_directories(folder / "e");
  std::ofstream(folder / "k") << "old key";
  std::ofstream(folder / "e" / std::string(32, 'a')) << "old entry";
  EXPECT_FALSE(EnablePictureCache(node_, folder.string(), false, log_));
  EXPECT_FALSE(fs::exists(folder));
  // Only the cache folder itself goes; its parent stays.
  EXPECT_TRUE(fs::exists(dir_ / "cache"));
}

}  // namespace
}  // namespace quiv::families
