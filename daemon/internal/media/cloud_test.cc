// The media client and engine against the test cloud over loopback TLS: the account API's media
// routes, the storage service's signed URLs and the host map that lets exact hosts reach loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
#include "testing/vectors/vector_script.h"

namespace quiv::media {
namespace {

using namespace std::chrono_literals;

// Gives out one fixed token. Refresh fails, so a token the cloud rejects cannot be replaced in the
// middle of a test.
class TokenAuth : public Auth {
 public:
  explicit TokenAuth(std::string t) : token(std::move(t)) {}
  base::Status Refresh(const base::Context&) override { return base::Fail("session: no refresh here"); }
  std::pair<std::string, bool> Token() override { return {token, true}; }
  std::optional<Snap> Snapshot() override { return Snap{token, "1", true}; }
  std::string token;
};

// Every byte of an opened item, read window by window.
std::string ReadBack(Engine& e, const std::string& id) {
  std::string back;
  // The next offset is the number of decoded bytes so far, not a multiple of the window, so a
  // short window leaves no gap. A failed read returns the partial bytes, which the caller's
  // comparison then shows as a mismatch.
  for (int64_t off = 0;;) {
    auto r = e.Read(base::Context(), id, off, kWindow);
    EXPECT_TRUE(r);
    if (!r) return back;
    back += *base::Base64StdDecode(r->data);
    off = static_cast<int64_t>(back.size());
    if (r->eof) return back;
  }
}

// Runs a fresh test cloud with one signed-in account per test and wires the HTTP client to it.
// Engines come from NewEngine, which shares that client, one manual clock and one pool executor
// among them and keeps them for the shutdown in the destructor.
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
    // 80 shifted by 20 bits is 80 MiB, or 83886080 bytes.
    o.max_body = 80u << 20;
    auto rest = std::make_shared<egress::HttpClient>(o);
    egress::Options g = o;
    // The GIF client works from a copy of the options that refuses redirects; API and blob calls
    // share the first client and keep its redirect rule.
    g.redirects = egress::RedirectRule::kNever;
    HttpConfig hc;
    hc.base = cloud->Url("api", true);
    hc.auth = std::make_shared<TokenAuth>(token);
    hc.client = DoerOf(rest);
    hc.gif = DoerOf(std::make_shared<egress::HttpClient>(g));
    hc.blob = DoerOf(rest);
    http = std::make_shared<HTTP>(hc);
  }
  // The host map is set through a free function, not on the fixture, so it is emptied here to keep
  // one test's mapping out of the next.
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
    // Stopping first cancels the engines' contexts, so the drain waits for work that has been told
    // to end. Both happen before any member is destroyed, while the cloud is still there for
    // requests under way.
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

// Follows one photo the whole way: upload in chunks, hand over to a message, seal the descriptor
// for the peer, then describe, open and read it with a second engine that holds a different key.
TEST_F(MediaCloud, SealedUploadReachesThePeerByteForByte) {
  const std::string me = base::RandomBytes(32), peer = base::RandomBytes(32);
  std::shared_ptr<keys::Holder> mine{envelope::testutil::UnlockedHolder(me, 42).release()};
  std::shared_ptr<keys::Holder> theirs{envelope::testutil::UnlockedHolder(peer, 77).release()};
  auto sender = NewEngine(mine);
  // Two full windows and 1234 bytes more make the loop below send three chunks, the last one
  // short.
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
  // The stored object must have the exact sealed length for this plaintext, and the first 64 plain
  // bytes must not appear anywhere in it.
  auto objects = testcloud::StorageOf(*cloud).Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.begin()->second.bytes.size(), envelope::SS1CipherSize(photo.size()));
  EXPECT_EQ(objects.begin()->second.bytes.find(photo.substr(0, 64)), std::string::npos);

  auto out = sender->Take({ref->media_id});
  ASSERT_TRUE(out);
  auto to_peer = envelope::NewDM(mine.get(), 1).Peer(*keys::BoxPublicKey(peer));
  auto body = to_peer->Seal("");
  // The descriptor is sealed with the body's nonce and sender id 42; Describe gets the same two
  // values below to open it.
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
  EXPECT_EQ(ReadBack(*receiver, refs[0].media_id), photo);
}

// Walks the HTTP client through refusals, an expired signature and a broken transfer, and checks
// which error kind comes out of each.
TEST_F(MediaCloud, StatusesCutsAndExpiry) {
  auto& store = testcloud::StorageOf(*cloud);
  const std::string gs = std::string("gs://") + testcloud::Storage::kBucket + "/media/a.bin";
  store.Put(gs, {"hello", "text/plain"});
  auto url = http->Sign(bg, gs);
  ASSERT_TRUE(url) << url.error().Text();
  auto got = http->Get(bg, *url, 5);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data.view(), "hello");
  // The limit is inclusive: the five bytes of hello pass with a limit of 5 and are refused with 4.
  EXPECT_TRUE(http->Get(bg, *url, 4).error().Is(kErrTooLarge));
  store.Expire();
  EXPECT_TRUE(http->Get(bg, *url, 5).error().Is(kErrGone));  // an expired signature is a 403

  // The script replaces a single reply, so this one Sign call sees the 503 and reports the status
  // in its text.
  cloud->Script("api", "POST", "/api/media/sign-url", testcloud::Scripted::Once(503));
  EXPECT_EQ(http->Sign(bg, gs).error().Text(), "media: unreachable: status 503");
  cloud->Script("api", "GET", "/api/media/policy", testcloud::Scripted::Once(401));
  EXPECT_TRUE(http->Policy(bg).error().Is(kErrNotSignedIn));

  testcloud::Scripted cut;
  // 1000 bytes lie well under the limit of 5000 used below, so the failure must come from the cut
  // and not from the size check.
  cut.body = std::string(1000, 'x');
  cut.cut = testcloud::Scripted::Cut::kMidBody;
  cloud->Script("storage", "GET", "/*", cut);
  auto cut_got = http->Get(bg, *http->Sign(bg, gs), 5000);
  ASSERT_FALSE(cut_got);
  EXPECT_TRUE(cut_got.error().Is(kErrUnreachable)) << cut_got.error().Text();
  // A signed URL grants access to whoever holds it, so its signature must not leak into the error
  // text, which may end up in a log.
  EXPECT_EQ(cut_got.error().Text().find("X-Goog-Signature"), std::string::npos) << cut_got.error().Text();

  store.AddGif("abc", {"GIF89a\x02\x00\x02\x00rest", "image/gif"});
  auto gif = http->GiphyFull(bg, "abc", 100);
  ASSERT_TRUE(gif) << gif.error().Text();
  EXPECT_EQ(gif->content_type, "image/gif");
  EXPECT_TRUE(http->GiphyFull(bg, "nope", 100).error().Is(kErrGone));
  // The policy answer follows the cloud's switch: true as it starts, false after
  // SetSealSend(false).
  EXPECT_TRUE(*http->Policy(bg));
  store.SetSealSend(false);
  EXPECT_FALSE(*http->Policy(bg));
}

TEST_F(MediaCloud, LegacyLinksWithExactHostsReachLoopback) {
  const std::string port = egress::ParseUrl(cloud->Url("storage", true))->Port();
  // The storage host, the bucket's own subdomain and the download host all lead to the one
  // loopback port of the storage service.
  egress::SetHostMap(
      {{testcloud::Storage::kHost, "127.0.0.1:" + port},
       {std::string(testcloud::Storage::kBucket) + "." + testcloud::Storage::kHost, "127.0.0.1:" + port},
       {testcloud::Storage::kDownloadHost, "127.0.0.1:" + port}});
  auto& store = testcloud::StorageOf(*cloud);
  store.Put(std::string("gs://") + testcloud::Storage::kBucket + "/media/p.png",
            {"\x89PNG\r\n\x1a\n....", "image/png"});
  // The download link is fetched as it stands, without Sign; its %2F is the slash in the object
  // name media/p.png.
  auto direct = http->Get(bg, "https://download.test/v0/b/quivlets-test/o/media%2Fp.png", 100);
  ASSERT_TRUE(direct) << direct.error().Text();
  Hosts hosts;
  hosts.storage = testcloud::Storage::kHost;
  hosts.download = testcloud::Storage::kDownloadHost;
  hosts.bucket = testcloud::Storage::kBucket;
  // Legacy links carry no sealed descriptor, so any unlocked key will do, and Describe gets a null
  // sealer.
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
  // Describe returns a reference for the link with a port too; the refusal comes later, when Open
  // is called on it.
  ASSERT_EQ(refs.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto o = eng->Open(bg, refs[i].media_id);
    ASSERT_TRUE(o) << i << " " << o.error().Text();
    // Describe gives a legacy photo the generic type, so image/png can only have been learned by
    // opening it. The size is the 8-byte PNG signature plus four dots, 12 bytes.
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
  // Three pieces of 65536 bytes and a tail of 5. The pattern has period 253, which does not divide
  // 65536: the second piece starts at value 9 and the third at 18, so pieces joined in the wrong
  // order would fail the comparison.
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
  // The descriptor carries both lengths: size is the plaintext, csize the sealed object as stored.
  item.object.size = static_cast<int64_t>(plain.size());
  item.object.csize = static_cast<int64_t>(object.size());
  item.object.mime_type = "text/plain";
  // The phone's holder seals toward this laptop's public key. Further down the laptop's holder is
  // paired with the phone's public key, which gives the other end of the same conversation.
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
  // Describe was given an empty body, so this name can only come from the sealed descriptor.
  EXPECT_EQ(refs[0].name.value_or(""), "notes.txt");
  auto o = eng->Open(bg, refs[0].media_id);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(ReadBack(*eng, refs[0].media_id), plain);
}

// The independent check: PyNaCl's secret stream (not our code) opens the object this laptop put into
// the blob store to the original bytes, and the engine opens an object PyNaCl sealed.
TEST_F(MediaCloud, PyNaClOpensWhatWeStoredAndSealsWhatWeOpen) {
  // The import is tried only if the interpreter exists. Without either one the test is skipped
  // rather than failed.
  if (!std::filesystem::exists("/usr/bin/python3") ||
      !testvec::RunVectorScript("-c 'import nacl.bindings'", {}))
    GTEST_SKIP() << "python3-nacl is not installed";
  const std::string script = std::string(QUIV_SOURCE_DIR) + "/daemon/internal/media/testdata/ss1_check.py";
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("media-nacl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory when the test function ends, also when a failed ASSERT returns early.
  struct Gone {
    std::filesystem::path d;
    ~Gone() { std::filesystem::remove_all(d); }
  } gone{dir};
  auto write = [](const std::filesystem::path& p, std::string_view bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script reads it.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };

  const std::string me = base::RandomBytes(32), peer = base::RandomBytes(32);
  std::shared_ptr<keys::Holder> mine{envelope::testutil::UnlockedHolder(me, 42).release()};
  std::shared_ptr<keys::Holder> theirs{envelope::testutil::UnlockedHolder(peer, 77).release()};
  auto sender = NewEngine(mine);
  std::string photo(2 * 65536 + 333, '\0');
  base::RandomFill(photo.data(), photo.size());
  // Random content gets a PNG signature over its first eight bytes, so the data agrees with the
  // declared image/png.
  photo.replace(0, 8, "\x89PNG\r\n\x1a\n");
  auto up = sender->UploadBegin(bg, {"image", "image/png", static_cast<int64_t>(photo.size()), {}});
  ASSERT_TRUE(up);
  ASSERT_TRUE(sender->UploadChunk(bg, up->first, 0, base::Base64StdEncode(photo)));
  auto ref = sender->UploadEnd(bg, up->first);
  ASSERT_TRUE(ref) << ref.error().Text();
  // Taken before the second object is stored further down, so begin() can only be the upload.
  auto objects = testcloud::StorageOf(*cloud).Objects();
  ASSERT_EQ(objects.size(), 1u);
  auto out = sender->Take({ref->media_id});
  ASSERT_TRUE(out);
  auto to_peer = envelope::NewDM(mine.get(), 1).Peer(*keys::BoxPublicKey(peer));
  auto body = to_peer->Seal("");
  auto wire = (*out)->Parts(*to_peer, body->iv, "42", false);
  ASSERT_TRUE(wire);
  auto from_me = envelope::NewDM(theirs.get(), 1).Peer(*keys::BoxPublicKey(me));
  // The key travels in the descriptor and not in the stored object, so the test opens the
  // descriptor as the peer to get the key for the script.
  auto desc = envelope::OpenMedia(from_me.get(), nlohmann::json::parse(wire->pulse_metadata), body->iv, "42");
  ASSERT_TRUE(desc) << desc.error().Text();
  ASSERT_EQ(desc->items.size(), 1u);
  const std::string key = *base::Base64StdDecode(desc->items[0].object.media_key);
  write(dir / "stored.bin", objects.begin()->second.bytes);
  auto opened =
      testvec::RunVectorScript(script, {"open", base::HexEncode(key), (dir / "stored.bin").string()});
  ASSERT_TRUE(opened) << "PyNaCl did not open the stored object";
  // The script prints the plaintext as hex, which lets binary data pass through its text output
  // unchanged.
  EXPECT_EQ(*opened, base::HexEncode(photo));

  // The other way: PyNaCl seals, our descriptor names it, the engine opens it.
  const std::string key2 = base::RandomBytes(32);
  write(dir / "plain.bin", photo);
  ASSERT_TRUE(testvec::RunVectorScript(
      script, {"seal", base::HexEncode(key2), (dir / "plain.bin").string(), (dir / "sealed.bin").string()}));
  std::ifstream in(dir / "sealed.bin", std::ios::binary);
  const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(sealed.size(), envelope::SS1CipherSize(photo.size()));
  const std::string gs = std::string("gs://") + testcloud::Storage::kBucket + "/media/nacl.bin";
  testcloud::StorageOf(*cloud).Put(gs, {sealed, "application/octet-stream"});
  envelope::MediaItem item;
  item.type = "image";
  item.object.gs_uri = gs;
  item.object.media_key = base::Base64StdEncode(key2);
  item.object.size = static_cast<int64_t>(photo.size());
  item.object.csize = static_cast<int64_t>(sealed.size());
  item.object.mime_type = "image/png";
  // The roles turn around: the peer, sender 77, now seals a descriptor to this laptop.
  auto to_me = envelope::NewDM(theirs.get(), 1).Peer(*keys::BoxPublicKey(me));
  auto body2 = to_me->Seal("");
  auto wire2 =
      envelope::SealMediaWire(*to_me, nlohmann::json{{"message_type", "image"}}, {item}, body2->iv, "77");
  ASSERT_TRUE(wire2);
  // A new engine on the same key starts with nothing held, so the bytes must come from the blob
  // store and not from the upload above.
  auto receiver = NewEngine(mine);
  auto from_peer = envelope::NewDM(mine.get(), 1).Peer(*keys::BoxPublicKey(peer));
  auto refs = receiver->Describe({"dm", "91", "77", body2->iv, "image", (*wire2)["uri"].dump(),
                                  (*wire2)["pulse_metadata"].dump(), from_peer.get(), ""});
  ASSERT_EQ(refs.size(), 1u);
  auto o = receiver->Open(bg, refs[0].media_id);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(ReadBack(*receiver, refs[0].media_id), photo);
}

}  // namespace
}  // namespace quiv::media
