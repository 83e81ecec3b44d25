// The media client and engine against the test cloud over loopback TLS: the account API's media
// routes, the storage service's signed URLs and the host map that lets exact hosts reach loopback.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/media.h"
#include "internal/envelope/sealer.h"
#include "internal/envelope/ss1.h"
#include "internal/media/engine.h"
#include "internal/media/http.h"
#include "internal/rpc/error.h"
#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"

namespace quiv::media {
namespace {

using namespace std::chrono_literals;

class TokenAuth : public Auth {
 public:
  explicit TokenAuth(std::string t) : token(std::move(t)) {}
  base::Status Refresh(const base::Context&) override { return base::Fail("session: no refresh here"); }
  std::pair<std::string, bool> Token() override { return {token, true}; }
  std::optional<Snap> Snapshot() override { return Snap{token, "1", true}; }
  std::string token;
};

class MediaCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    const std::string user = cloud->state().AddAccount({.first_name = "Ada"});
    token = cloud->state().IssueSession(user);
    egress::Options o;
    o.timeout = 20s;
    o.extra_roots_pem = cloud->CaPem();
    o.max_body = 80u << 20;
    auto rest = std::make_shared<egress::HttpClient>(o);
    egress::Options g = o;
    g.redirects = egress::RedirectRule::kNever;
    HttpConfig hc;
    hc.base = cloud->Url("api", true);
    hc.auth = std::make_shared<TokenAuth>(token);
    hc.client = DoerOf(rest);
    hc.gif = DoerOf(std::make_shared<egress::HttpClient>(g));
    hc.blob = DoerOf(rest);
    http = std::make_shared<HTTP>(hc);
  }
  void TearDown() override { egress::SetHostMap({}); }

  std::shared_ptr<Engine> NewEngine(std::shared_ptr<keys::Holder> holder, Hosts hosts = {}) {
    Config c;
    c.clock = clk;
    c.executor = ex;
    c.holder = std::move(holder);
    c.net = http;
    c.hosts = std::move(hosts);
    c.sync_wait = 60s;  // the manual clock never moves: an open waits for its fetch
    auto e = Engine::New(c);
    engines.push_back(e);
    return e;
  }
  ~MediaCloud() override {
    for (auto& e : engines) e->Stop();
    ex->Drain();
  }

  std::unique_ptr<testcloud::Cloud> cloud;
  std::string token;
  std::shared_ptr<HTTP> http;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> ex = std::make_shared<clock::PoolExecutor>();
  std::vector<std::shared_ptr<Engine>> engines;
  base::Context bg;
};

TEST_F(MediaCloud, SealedUploadReachesThePeerByteForByte) {
  const std::string me = base::RandomBytes(32), peer = base::RandomBytes(32);
  std::shared_ptr<keys::Holder> mine{envelope::testutil::UnlockedHolder(me, 42).release()};
  std::shared_ptr<keys::Holder> theirs{envelope::testutil::UnlockedHolder(peer, 77).release()};
  auto sender = NewEngine(mine);
  std::string photo(2 * kWindow + 1234, '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = char(i * 7 + 3);
  auto up = sender->UploadBegin(bg, {"image", "image/jpeg", static_cast<int64_t>(photo.size()), {}});
  ASSERT_TRUE(up);
  for (size_t off = 0; off < photo.size(); off += kWindow) {
    ASSERT_TRUE(sender->UploadChunk(bg, up->first, static_cast<int64_t>(off),
                                    base::Base64StdEncode(std::string_view(photo).substr(off, kWindow))));
  }
  auto ref = sender->UploadEnd(bg, up->first);
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->sealed->str(), "ss1");
  auto objects = testcloud::StorageOf(*cloud).Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.begin()->second.bytes.size(), envelope::SS1CipherSize(photo.size()));
  EXPECT_EQ(objects.begin()->second.bytes.find(photo.substr(0, 64)), std::string::npos);

  auto out = sender->Take({ref->media_id});
  ASSERT_TRUE(out);
  auto to_peer = envelope::NewDM(mine.get(), 1).Peer(*keys::BoxPublicKey(peer));
  auto body = to_peer->Seal("");
  auto wire = (*out)->Parts(*to_peer, body->iv, "42", false);
  ASSERT_TRUE(wire) << wire.error().Text();

  auto receiver = NewEngine(theirs);
  auto from_me = envelope::NewDM(theirs.get(), 1).Peer(*keys::BoxPublicKey(me));
  auto refs = receiver->Describe(
      {"dm", "31", "42", body->iv, "image", wire->uri, wire->pulse_metadata, from_me.get(), ""});
  ASSERT_EQ(refs.size(), 1u);
  auto opened = receiver->Open(bg, refs[0].media_id);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_EQ(opened->state, "ready");
  std::string back;
  for (int64_t off = 0;;) {
    auto r = receiver->Read(bg, refs[0].media_id, off, kWindow);
    ASSERT_TRUE(r);
    back += *base::Base64StdDecode(r->data);
    off = static_cast<int64_t>(back.size());
    if (r->eof) break;
  }
  EXPECT_EQ(back, photo);
}

TEST_F(MediaCloud, StatusesCutsAndExpiry) {
  auto& store = testcloud::StorageOf(*cloud);
  const std::string gs = std::string("gs://") + testcloud::Storage::kBucket + "/media/a.bin";
  store.Put(gs, {"hello", "text/plain"});
  auto url = http->Sign(bg, gs);
  ASSERT_TRUE(url) << url.error().Text();
  auto got = http->Get(bg, *url, 5);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data.view(), "hello");
  EXPECT_TRUE(http->Get(bg, *url, 4).error().Is(kErrTooLarge));
  store.Expire();
  EXPECT_TRUE(http->Get(bg, *url, 5).error().Is(kErrGone));  // an expired signature is a 403

  cloud->Script("api", "POST", "/api/media/sign-url", testcloud::Scripted::Once(503));
  EXPECT_EQ(http->Sign(bg, gs).error().Text(), "media: unreachable: status 503");
  cloud->Script("api", "GET", "/api/media/policy", testcloud::Scripted::Once(401));
  EXPECT_TRUE(http->Policy(bg).error().Is(kErrNotSignedIn));

  testcloud::Scripted cut;
  cut.body = std::string(1000, 'x');
  cut.cut = testcloud::Scripted::Cut::kMidBody;
  cloud->Script("storage", "GET", "/*", cut);
  auto cut_got = http->Get(bg, *http->Sign(bg, gs), 5000);
  ASSERT_FALSE(cut_got);
  EXPECT_TRUE(cut_got.error().Is(kErrUnreachable)) << cut_got.error().Text();
  EXPECT_EQ(cut_got.error().Text().find("X-Goog-Signature"), std::string::npos) << cut_got.error().Text();

  store.AddGif("abc", {"GIF89a\x02\x00\x02\x00rest", "image/gif"});
  auto gif = http->GiphyFull(bg, "abc", 100);
  ASSERT_TRUE(gif) << gif.error().Text();
  EXPECT_EQ(gif->content_type, "image/gif");
  EXPECT_TRUE(http->GiphyFull(bg, "nope", 100).error().Is(kErrGone));
  EXPECT_TRUE(*http->Policy(bg));
  store.SetSealSend(false);
  EXPECT_FALSE(*http->Policy(bg));
}

TEST_F(MediaCloud, LegacyLinksWithExactHostsReachLoopback) {
  const std::string port = egress::ParseUrl(cloud->Url("storage", true))->Port();
  egress::SetHostMap(
      {{testcloud::Storage::kHost, "127.0.0.1:" + port},
       {std::string(testcloud::Storage::kBucket) + "." + testcloud::Storage::kHost, "127.0.0.1:" + port},
       {testcloud::Storage::kDownloadHost, "127.0.0.1:" + port}});
  auto& store = testcloud::StorageOf(*cloud);
  store.Put(std::string("gs://") + testcloud::Storage::kBucket + "/media/p.png",
            {"\x89PNG\r\n\x1a\n....", "image/png"});
  auto direct = http->Get(bg, "https://download.test/v0/b/quivlets-test/o/media%2Fp.png", 100);
  ASSERT_TRUE(direct) << direct.error().Text();
  Hosts hosts;
  hosts.storage = testcloud::Storage::kHost;
  hosts.download = testcloud::Storage::kDownloadHost;
  hosts.bucket = testcloud::Storage::kBucket;
  std::shared_ptr<keys::Holder> holder{
      envelope::testutil::UnlockedHolder(base::RandomBytes(32), 42).release()};
  auto eng = NewEngine(holder, hosts);
  const std::string path = std::string("/") + testcloud::Storage::kBucket + "/media/p.png";
  // Path-style goes through a signed URL, the download host by the link itself, a port nowhere.
  auto refs =
      eng->Describe({"dm", "5", "77", "", "photo",
                     nlohmann::json::array({"https://storage.test" + path,
                                            "https://download.test/v0/b/quivlets-test/o/media%2Fp.png",
                                            "https://storage.test:8443" + path})
                         .dump(),
                     "", nullptr, ""});
  ASSERT_EQ(refs.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto o = eng->Open(bg, refs[i].media_id);
    ASSERT_TRUE(o) << i << " " << o.error().Text();
    EXPECT_EQ(o->media.mime, "image/png");
    EXPECT_EQ(o->media.size, 12);
  }
  EXPECT_EQ(rpc::AsError(eng->Open(bg, refs[2].media_id).error()).problem->reason, "not_found");
}

}  // namespace
}  // namespace quiv::media

namespace quiv::media {
namespace {

// A phone's object, sealed with libsodium directly, and its descriptor sealed to this laptop.
TEST_F(MediaCloud, APhonesSealedObjectOpens) {
  const std::string me = base::RandomBytes(32), phone = base::RandomBytes(32);
  std::shared_ptr<keys::Holder> mine{envelope::testutil::UnlockedHolder(me, 42).release()};
  std::shared_ptr<keys::Holder> theirs{envelope::testutil::UnlockedHolder(phone, 77).release()};
  std::string plain(3 * 65536 + 5, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(i % 253);
  const std::string key = base::RandomBytes(32);
  const std::string object = testcloud::SealMediaObject(plain, key);
  ASSERT_EQ(object.size(), envelope::SS1CipherSize(plain.size()));
  const std::string gs = std::string("gs://") + testcloud::Storage::kBucket + "/media/phone.bin";
  testcloud::StorageOf(*cloud).Put(gs, {object, "application/octet-stream"});

  envelope::MediaItem item;
  item.type = "file";
  item.name = "notes.txt";
  item.object.gs_uri = gs;
  item.object.media_key = base::Base64StdEncode(key);
  item.object.size = static_cast<int64_t>(plain.size());
  item.object.csize = static_cast<int64_t>(object.size());
  item.object.mime_type = "text/plain";
  auto to_me = envelope::NewDM(theirs.get(), 1).Peer(*keys::BoxPublicKey(me));
  auto body = to_me->Seal("notes");
  auto wire =
      envelope::SealMediaWire(*to_me, nlohmann::json{{"message_type", "file"}}, {item}, body->iv, "77");
  ASSERT_TRUE(wire) << wire.error().Text();

  auto eng = NewEngine(mine);
  auto from_phone = envelope::NewDM(mine.get(), 1).Peer(*keys::BoxPublicKey(phone));
  auto refs = eng->Describe({"dm", "88", "77", body->iv, "file", (*wire)["uri"].dump(),
                             (*wire)["pulse_metadata"].dump(), from_phone.get(), ""});
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].name.value_or(""), "notes.txt");
  auto o = eng->Open(bg, refs[0].media_id);
  ASSERT_TRUE(o) << o.error().Text();
  std::string back;
  for (int64_t off = 0;;) {
    auto r = eng->Read(bg, refs[0].media_id, off, kWindow);
    ASSERT_TRUE(r);
    back += *base::Base64StdDecode(r->data);
    off = static_cast<int64_t>(back.size());
    if (r->eof) break;
  }
  EXPECT_EQ(back, plain);
}

}  // namespace
}  // namespace quiv::media
