// The media engine as the direct-message engine's Media and as the Companion chat's attachments,
// over the test cloud's media routes and storage service on loopback.
#include "internal/families/media/media_family.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/egress/egress.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/sealer.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"
#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using namespace std::chrono_literals;

std::string Why(const base::Error& e) {
  rpc::Error r = rpc::AsError(e);
  if (r.problem) return r.problem->reason + " " + r.problem->message;
  return r.message;
}

class TokenAuth : public media::Auth {
 public:
  explicit TokenAuth(std::string t) : token_(std::move(t)) {}
  base::Status Refresh(const base::Context&) override { return base::Fail("session: no refresh here"); }
  std::pair<std::string, bool> Token() override { return {token_, true}; }
  std::optional<Snap> Snapshot() override { return Snap{token_, "42", true}; }

 private:
  std::string token_;
};

class MediaWiring : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    const std::string user = cloud->state().AddAccount({.first_name = "Ada"});
    egress::Options o;
    o.timeout = 20s;
    o.extra_roots_pem = cloud->CaPem();
    auto client = std::make_shared<egress::HttpClient>(o);
    media::HttpConfig hc;
    hc.base = cloud->Url("api", true);
    hc.auth = std::make_shared<TokenAuth>(cloud->state().IssueSession(user));
    hc.client = media::DoerOf(client);
    hc.blob = media::DoerOf(client);
    node = Node::New(BaseOptions());
    node->SetDeviceID("node-test-1");
    DropletOptions d;
    d.log = log_;
    auto f = EnableDroplet(node, std::move(d));
    ASSERT_TRUE(f) << f.error().Text();
    droplet = *f;
    MediaOptions mo;
    mo.net = std::make_shared<media::HTTP>(std::move(hc));
    mo.holder = holder;
    mo.clock = clk_;
    mo.executor = ex;
    mo.log = log_;
    mo.companion = droplet;
    family = EnableMedia(node, std::move(mo));
    ASSERT_TRUE(family);
    Binder b([w = wire](std::string method, rpc::Handler h) { w->Register(std::move(method), std::move(h)); },
             node);
    droplet->Bind(b);
  }
  void TearDown() override {
    if (family) family->Stop();
    ex->Drain();
    NodeFixture::TearDown();
  }
  nodeapi::MediaRef Upload(const std::string& kind, const std::string& mime, const std::string& bytes,
                           std::optional<std::string> name = std::nullopt) {
    auto& e = *family->engine();
    auto begun = e.UploadBegin(bg, {kind, mime, static_cast<int64_t>(bytes.size()), name});
    EXPECT_TRUE(begun) << Why(begun.error());
    EXPECT_TRUE(e.UploadChunk(bg, begun->first, 0, base::Base64StdEncode(bytes)));
    auto ref = e.UploadEnd(bg, begun->first);
    EXPECT_TRUE(ref) << Why(ref.error());
    return ref ? *ref : nodeapi::MediaRef{};
  }
  std::string ChatSend(const std::string& params) {
    familykit::CallOptions o;
    o.gate = false;       // the Companion's binding alone, as the family hands it over
    o.run_after = false;  // the turn itself is not under test
    auto a = familykit::FamilyHarness(node, wire).Call("chat.send", params, o);
    if (!a.ok) return Why(a.error.ToBase());
    return a.text;
  }

  std::unique_ptr<testcloud::Cloud> cloud;
  std::string my_priv = base::RandomBytes(32), peer_priv = base::RandomBytes(32);
  std::shared_ptr<keys::Holder> holder{envelope::testutil::UnlockedHolder(my_priv, 42).release()};
  std::shared_ptr<clock::PoolExecutor> ex = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Node> node;
  std::shared_ptr<DropletFamily> droplet;
  std::shared_ptr<MediaFamily> family;
  std::shared_ptr<RecordingWire> wire = std::make_shared<RecordingWire>();
  base::Context bg;
};

// A file goes out as the direct-message engine asks for it: its body line carries the caption, its
// wire parts name the stored object, its echo references the upload, and once sent the server's id
// of the message opens the bytes still held.
TEST_F(MediaWiring, TheDirectMessageEngineSendsAFileAndItsEchoOpens) {
  testcloud::StorageOf(*cloud).SetSealSend(false);
  auto dmm = DMMedia(family->engine());
  ASSERT_TRUE(dmm);
  const std::string report = "%PDF-1.4 " + std::string(3000, 'r');
  auto ref = Upload("file", "application/pdf", report, "report.pdf");
  ASSERT_FALSE(ref.media_id.empty());

  auto set = dmm->Take({ref.media_id, ref.media_id});
  ASSERT_FALSE(set);
  EXPECT_EQ(Why(set.error()), "invalid params: the same media twice");
  set = dmm->Take({ref.media_id});
  ASSERT_TRUE(set) << Why(set.error());
  EXPECT_EQ((*set)->Type(), "file");
  EXPECT_EQ((*set)->FileBody("  see page 2 ").value_or(""), "📄 report.pdf · 2.9 KB\nsee page 2");
  auto to_peer = envelope::NewDM(holder.get(), 1).Peer(*keys::BoxPublicKey(peer_priv));
  auto body = to_peer->Seal(*(*set)->FileBody(""));
  ASSERT_TRUE(body);
  auto parts = (*set)->Parts(*to_peer, body->iv, "42", false);
  ASSERT_TRUE(parts) << Why(parts.error());
  EXPECT_EQ(parts->message_type, "file");
  EXPECT_NE(parts->uri.find("gs://"), std::string::npos);
  EXPECT_TRUE(parts->pulse_metadata.empty());
  auto refs = (*set)->Refs();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].media_id, ref.media_id);

  dmm->Sent(**set, "dm", "7001");
  EXPECT_EQ(Why(dmm->Take({ref.media_id}).error()),
            "not_found that upload is not here (finish it with media.upload.end)");
  auto echo = dmm->Describe(
      {"dm", "7001", "42", body->iv, "file", parts->uri, "", to_peer.get(), *(*set)->FileBody("")});
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].media_id, "dm:7001:0");
  auto opened = family->engine()->Open(bg, "dm:7001:0");
  ASSERT_TRUE(opened) << Why(opened.error());
  EXPECT_EQ(opened->state, "ready");
  EXPECT_FALSE(dmm->DescribeGif("dm", "7002", "https://example.com/not-a-gif"));
}

// chat.send takes its attachments from the media family: unknown ids get the family's refusal, a held
// photo's bytes are what the turn carries, and a sealed upload still goes (the Companion is the
// receiver of the bytes themselves).
TEST_F(MediaWiring, ChatTurnsCarryFinishedUploads) {
  testcloud::StorageOf(*cloud).SetSealSend(true);
  EXPECT_EQ(ChatSend(R"({"text":"look","via":"typed","media_ids":["u:000000000000000000"]})"),
            "not_found that upload is not here (finish it with media.upload.end)");
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(500, 'p');
  auto ref = Upload("image", "image/png", png);
  ASSERT_EQ(ref.sealed->str(), "ss1");
  auto source = AttachmentsOf(family->engine());
  auto atts = source({ref.media_id});
  ASSERT_TRUE(atts) << Why(atts.error());
  ASSERT_EQ(atts->size(), 1u);
  EXPECT_EQ((*atts)[0].kind, "image");
  EXPECT_EQ((*atts)[0].mime, "image/png");
  EXPECT_EQ((*atts)[0].data, png);
  EXPECT_EQ(Why(source({ref.media_id, ref.media_id}).error()), "invalid params: the same media twice");
  // Past the family: the link's own answer (no Companion is reachable here), not the media refusal.
  const std::string sent =
      ChatSend(R"({"text":"look","via":"typed","media_ids":[")" + ref.media_id + R"("]})");
  EXPECT_EQ(sent.find("attachments need the media family"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("not_found"), std::string::npos) << sent;

  // A locked key refuses before anything is copied.
  holder->Lock();
  family->engine()->KeyChanged();
  EXPECT_EQ(Why(source({ref.media_id}).error()).rfind("key_locked", 0), 0u);
}

}  // namespace
}  // namespace quiv::families
