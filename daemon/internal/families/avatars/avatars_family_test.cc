// The avatars family as the local server calls it, built as the daemon builds it (the default photo
// download and profile clients) against the test cloud: the account's own photo from its profile, a
// friend's from the friends list, the refusals with the texts the face shows, and what the key's
// lock and unlock, a sign-out and another account's sign-in do to the photos held.
#include "internal/families/avatars/avatars_family.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/avatars/detail_picture.h"
#include "internal/avatars/test_hosts.h"
#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/egress/egress.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"
#include "internal/secrets/secrets.h"
#include "internal/session/memory.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"
#include "testing/keys/memory_backend.h"

namespace quiv::families {
namespace {

using nlohmann::json;

// The account's photo as its profile names it, fetched at 512 pixels; the session's older link,
// which storage no longer serves; friends' photos, one of them at a place the policy refuses.
constexpr const char* kProfileLink = "https://lh3.photos.test/a/ada=s96-c";
constexpr const char* kProfileFetched = "https://lh3.photos.test/a/ada=s512-c";
constexpr const char* kSessionLink = "https://lh5.photos.test/a/ada-old";
constexpr const char* kFriendLink = "https://lh4.photos.test/a/bo";
constexpr const char* kGoneLink = "https://lh4.photos.test/a/gone";
constexpr const char* kForeignLink = "https://evil.example/p.jpg";

keys::Record KeyRecordOf(char seed) {
  const std::string priv(32, seed);
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  return r;
}

// Stands for the direct-message family's feature, beside which photos are advertised.
class MessagesFeature final : public Module {
 public:
  void AddFeatures(std::vector<std::string>& f) override { f.push_back("dm"); }
};

class AvatarsFamilyTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    // The family's own clients dial the photo hosts by name and trust the test CA, as the test build's
    // host map and CA make them.
    ASSERT_TRUE(egress::SetReplacementRoots(cloud_->CaPem()));
    egress::SetHostMap(testcloud::HostMap(*cloud_));
    uid_ = cloud_->state().AddAccount({.first_name = "Ada", .avatar = kProfileLink});
    other_ = cloud_->state().AddAccount({.first_name = "Cy"});
    auto& pics = testcloud::PicturesOf(*cloud_);
    pics.Put(kProfileFetched, {avatars::testing::DetailedPicture(64, 64, false), "image/jpeg"});
    pics.Put(kFriendLink, {avatars::testing::DetailedPicture(40, 30, true), "image/png"});
    pics.Script(kGoneLink, {.status = 404});
    cloud_->Route("api", "GET", "/friends", [this](const testcloud::HttpRequest& req, testcloud::State&) {
      std::lock_guard<std::mutex> l(mu_);
      friends_of_.push_back(req.Query("user_id"));
      return testcloud::HttpResponse::Json(200, {{"friends",
                                                  {{{"id", 77}, {"avatar_image", kFriendLink}},
                                                   {{"id", "78"}, {"avatar_image", kForeignLink}},
                                                   {{"id", 79}, {"avatar_image", kGoneLink}}}}});
    });
    ASSERT_TRUE(holder_->Install(std::stoll(uid_), KeyRecordOf('a')));
    session_ = session::Memory::New(std::make_shared<session::NoRest>(), clk_,
                                    std::make_shared<secrets::MemoryStore>(), executor_);
  }
  void TearDown() override {
    if (family_) family_->Stop();
    family_.reset();
    node_.reset();
    executor_->Drain();
    egress::SetHostMap({});
    (void)egress::SetReplacementRoots(std::nullopt);
    NodeFixture::TearDown();
  }

  // The family as the direct-message setup builds it, started with no message engine.
  void Make() {
    node_ = Node::New(BaseOptions());
    AvatarOptions o;
    o.api_base = cloud_->Url("api", true);
    o.session = session_;
    o.holder = holder_;
    o.clock = clk_;
    o.executor = executor_;
    o.log = log_;
    o.hosts = avatars::TestHosts();
    family_ = EnableAvatars(node_, std::move(o));
    ASSERT_TRUE(family_);
    AvatarsFromDM(family_, nullptr);
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    node_->Register({"avatar.get", "node.info"});
  }
  // Signs in as the Node and the session memory see it.
  void SignIn(const std::string& uid) {
    ASSERT_TRUE(
        session_->Open(cloud_->state().IssueSession(uid), uid, session::Atom{uid, "Ada", kSessionLink}));
    node_->SignInRestored(Atom{uid, "Ada", kSessionLink});
  }
  familykit::Answer Get(const std::string& who, const std::string& id) {
    return familykit::FamilyHarness(node_, wire_).Call("avatar.get", json{{"who", who}, {"id", id}});
  }
  size_t Fetches(const std::string& url) { return testcloud::PicturesOf(*cloud_).Count(url); }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::string uid_, other_;
  std::mutex mu_;
  std::vector<std::string> friends_of_;  // whose friends list was asked, in order
  std::shared_ptr<clock::PoolExecutor> executor_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<keys::MemoryHolder> holder_ =
      std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  std::shared_ptr<session::Memory> session_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<AvatarsFamily> family_;
  std::shared_ptr<RecordingWire> wire_;
};

TEST_F(AvatarsFamilyTest, NoFamilyWithoutTheSessionOrTheAccountAPI) {
  auto n = Node::New(BaseOptions());
  AvatarOptions no_session;
  no_session.api_base = "https://api.test";
  EXPECT_FALSE(EnableAvatars(n, no_session));
  AvatarOptions no_api;
  no_api.session = session_;
  EXPECT_FALSE(EnableAvatars(n, no_api));
  EXPECT_FALSE(EnableAvatars(nullptr, AvatarOptions{"https://api.test", session_}));
  auto features = n->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "avatars"), 0);
  auto wire = std::make_shared<RecordingWire>();
  n->SetServer(wire);
  n->Register({"avatar.get"});
  n->SignInRestored(Atom{uid_, "Ada", std::nullopt});
  EXPECT_EQ(familykit::FamilyHarness(n, wire).Call("avatar.get", json{{"who", "atom"}, {"id", "1"}}).Reason(),
            "not_available_yet");
}

// avatar.get through the binder and the gate: the contract's refusals first, then the engine's
// answers for the account itself (its profile's photo, not the session's older link), a friend, a
// friend's link the policy refuses, a dead link and a Space with no portrait source.
TEST_F(AvatarsFamilyTest, PhotosAndRefusals) {
  Make();
  // The family earns the feature; the Node advertises it only beside the windows that ask for
  // photos (direct messages or rooms).
  std::vector<std::string> earned;
  family_->AddFeatures(earned);
  EXPECT_EQ(earned, std::vector<std::string>{"avatars"});
  auto features = node_->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "avatars"), 0);
  node_->AddModule(std::make_shared<MessagesFeature>());
  features = node_->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "avatars"), 1);
  EXPECT_EQ(Get("atom", uid_).Reason(), "not_signed_in");
  SignIn(uid_);
  struct Case {
    std::string who, id;
    std::string why;  // "ok", the invalid-params text's start, or "reason: message"
    std::string mime;
    int width = 0;
  } cases[] = {
      {"group", "7", "invalid params"},
      {"atom", "", "invalid params"},
      {"atom", uid_, "ok", "image/jpeg", 64},
      {"atom", "77", "ok", "image/jpeg", 40},  // an opaque PNG comes back as JPEG
      {"atom", "78", "not_found: no photo for that one"},
      {"atom", "79", "offline: that photo's link has expired"},
      {"atom", "80", "not_found: no photo for that one"},
      {"space", "s1", "not_found: no photo for that one"},
  };
  for (const auto& c : cases) {
    auto a = Get(c.who, c.id);
    EXPECT_EQ(a.Why().substr(0, c.why.size()), c.why) << c.who << " " << c.id << ": " << a.Why();
    if (!a.ok) continue;
    EXPECT_EQ(a.result["mime"], c.mime) << c.id;
    EXPECT_EQ(a.result["width"], c.width) << c.id;
    EXPECT_EQ(a.result["v"].get<std::string>().size(), 16u);
  }
  EXPECT_EQ(Get("atom", uid_).result["v"], family_->engine()->V(kProfileLink));
  EXPECT_EQ(family_->engine()->V(kForeignLink), "");
  EXPECT_EQ(Fetches(kProfileFetched), 1u);
  EXPECT_EQ(Fetches(kFriendLink), 1u);
  EXPECT_EQ(Fetches(kGoneLink), 1u);
  EXPECT_EQ(Fetches(kSessionLink), 0u);
  const auto profiles = cloud_->Requests("api", "/user/profile");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].raw_query, "userId=" + uid_);
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(friends_of_, std::vector<std::string>{uid_});  // the table is learned once
}

// The photos held follow the key and the account: a lock refuses and keeps them, the unlock by the
// same account answers them without a download, the key gone answers no_key; a sign-out, and a
// sign-in of another account over this one, drop them, a second sign-in of the same account does not.
TEST_F(AvatarsFamilyTest, TheKeyAndTheAccountDecideWhatIsHeld) {
  Make();
  SignIn(uid_);
  ASSERT_TRUE(Get("atom", "77").ok);
  struct Step {
    const char* what;
    std::function<void()> step;
    std::string why;
    size_t downloads;  // of the friend's photo, after the step's call
  } steps[] = {
      {"locked",
       [&] {
         holder_->Lock();
         node_->KeyTurned(nullptr, false, "test");
       },
       "key_locked: the key is locked", 1},
      {"unlocked",
       [&] {
         ASSERT_TRUE(holder_->Unlock());
         node_->KeyTurned(nullptr, true);
       },
       "ok", 1},
      {"the same account again",
       [&] {
         node_->SignInRestored(Atom{uid_, "Ada", kSessionLink});
       },
       "ok", 1},
      {"signed out and in",
       [&] {
         node_->SignOut();
         SignIn(uid_);
       },
       "ok", 2},
      {"another account",
       [&] {
         node_->SignInRestored(Atom{other_, "Cy", std::nullopt});
       },
       "ok", 3},
      {"the key forgotten",
       [&] {
         ASSERT_TRUE(holder_->Forget());
         node_->KeyTurned(nullptr, false, "forgotten");
       },
       "no_key: this laptop holds no key", 3},
  };
  for (const auto& s : steps) {
    s.step();
    EXPECT_EQ(Get("atom", "77").Why(), s.why) << s.what;
    EXPECT_EQ(Fetches(kFriendLink), s.downloads) << s.what;
  }
}

}  // namespace
}  // namespace quiv::families
