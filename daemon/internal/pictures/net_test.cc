// The engine on its own road to the picture hosts: its default HTTP client, the test build's host
// map and the test CA, the test cloud's picture hosts over real TLS on loopback, and the processor
// the daemon uses. What the scripted transport of the other tests cannot show: names checked by
// TLS, the client's caps and redirect rule, and what a real server's answers become.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/avatars/photo.h"
#include "internal/avatars/picture.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/pictures/pictures.h"
#include "internal/pictures/pictures_test_util.h"
#include "internal/pictures/test_hosts.h"
#include "internal/rpc/error.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/testcloud.h"

namespace quiv::pictures {
namespace {

using namespace std::chrono_literals;
using testcloud::PictureHosts;

// A w by h picture of smooth colour, as JPEG or PNG; a see-through top quarter keeps the processor's
// answer a PNG, and grain makes a large PNG that does not squeeze small.
enum class Form { kJpeg, kSeeThroughPng, kGrainyPng };
std::string Crafted(int w, int h, Form form = Form::kJpeg) {
  avatars::Canvas c;
  c.width = w;
  c.height = h;
  uint8_t* p = c.px.Allocate(size_t(w) * size_t(h) * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p + (size_t(y) * size_t(w) + size_t(x)) * 4;
      seed = seed * 1664525u + 1013904223u;
      const int grain = form == Form::kGrainyPng ? int(seed >> 28) : 0;
      px[0] = uint8_t(x * 239 / w + grain);
      px[1] = uint8_t(y * 239 / h + grain);
      px[2] = uint8_t(128 + grain);
      px[3] = form == Form::kSeeThroughPng && y < h / 4 ? 96 : 255;
    }
  }
  auto enc = form == Form::kJpeg ? avatars::EncodeJpeg(c, 90) : avatars::EncodePng(c);
  return enc ? *enc : std::string();
}

class PicturesOverTheNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    auto map = egress::ParseHostMap(testcloud::HostMapText(*cloud_));
    ASSERT_TRUE(map) << map.error().Text();
    egress::SetHostMap(*map);
    ASSERT_TRUE(egress::SetReplacementRoots(cloud_->CaPem()));
    engine_ = Make(TestHosts());
  }
  void TearDown() override {
    engine_.reset();
    executor_->Drain();
    egress::SetHostMap({});
    (void)egress::SetReplacementRoots(std::nullopt);
  }

  // No transport given: the engine builds its own client.
  std::shared_ptr<Engine> Make(Hosts hosts) {
    Config cfg;
    cfg.api_base = cloud_->Url("api", true);
    cfg.hosts = std::move(hosts);
    cfg.clock = clock_;
    cfg.executor = executor_;
    cfg.process = WithHeaderCheck([](const base::Context& fetch, std::span<const uint8_t> b, int side,
                                     size_t cap) { return avatars::ProcessTo(b, side, cap, fetch); });
    auto e = Engine::New(std::move(cfg));
    return e ? *e : nullptr;
  }

  std::string GetReason(const std::string& ref, const std::string& size = "card") {
    auto r = engine_->Get(base::Context::Background(), ref, size);
    return r ? "ok" : Reason(r.error());
  }

  PictureHosts& Pics() { return testcloud::PicturesOf(*cloud_); }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> executor_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Engine> engine_;
};

// The answer is a picture we made: of the asked mime, its bytes decode to the size it claims, it
// fits the size's side and cap, and it is not the host's bytes handed on.
void ExpectPicture(const base::Result<Picture>& got, const std::string& ref, const std::string& mime, int w,
                   int h, size_t cap, const std::string& original) {
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ref, ref);
  EXPECT_EQ(got->mime, mime);
  EXPECT_EQ(got->width, w);
  EXPECT_EQ(got->height, h);
  auto bytes = base::Base64StdDecode(got->data);
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), cap);
  EXPECT_NE(*bytes, original);
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  auto decoded = mime == "image/png" ? avatars::DecodePng(b) : avatars::DecodeJpeg(b);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->canvas.width, w);
  EXPECT_EQ(decoded->canvas.height, h);
}

TEST_F(PicturesOverTheNetwork, ServedByRefAtEachSize) {
  const std::string api = cloud_->Url("api", true);
  struct Case {
    const char* name;
    std::string link;  // what the card names
    std::string url;   // what the host sees
    std::string bytes;
    std::string mime;
    int thumb_w, thumb_h, card_w, card_h;
  };
  const std::vector<Case> cases = {
      {"movie poster (PNG)", "https://image.tmdb.test/t/p/w780/poster01.png",
       "https://image.tmdb.test/t/p/w780/poster01.png", Crafted(800, 600, Form::kSeeThroughPng), "image/png",
       160, 120, 512, 384},
      {"movie bare file (JPEG)", "/poster02.jpg", "https://image.tmdb.test/t/p/w500/poster02.jpg",
       Crafted(300, 600), "image/jpeg", 80, 160, 256, 512},
      {"video thumbnail", "https://i.ytimg.test/vi/abcdefghijk/hqdefault.jpg",
       "https://i.ytimg.test/vi/abcdefghijk/hqdefault.jpg", Crafted(640, 480), "image/jpeg", 160, 120, 512,
       384},
      // Some MiB, read in many pieces.
      {"large poster", "https://image.tmdb.test/t/p/original/poster03.png",
       "https://image.tmdb.test/t/p/original/poster03.png", Crafted(1280, 800, Form::kGrainyPng),
       "image/jpeg", 160, 100, 512, 320},
      // The API base is an address with a port; its source-logo route is the one such link taken.
      {"source logo", api + "/api/news/source-logo?domain=news.example",
       "https://127.0.0.1/api/news/source-logo?domain=news.example",
       Crafted(1024, 1024, Form::kSeeThroughPng), "image/png", 160, 160, 512, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    Pics().Put(c.url, {c.bytes, c.mime});
    const std::string ref = engine_->Mint(c.link);
    ASSERT_FALSE(ref.empty());
    const auto bg = base::Context::Background();
    ExpectPicture(engine_->Get(bg, ref, "thumb"), ref, c.mime, c.thumb_w, c.thumb_h, 49152, c.bytes);
    EXPECT_EQ(Pics().Count(c.url), 1u);
    // Each size is fetched on its own.
    ExpectPicture(engine_->Get(bg, ref, "card"), ref, c.mime, c.card_w, c.card_h, 262144, c.bytes);
    EXPECT_EQ(Pics().Count(c.url), 2u);
    ExpectPicture(engine_->Get(bg, ref, "card"), ref, c.mime, c.card_w, c.card_h, 262144, c.bytes);
    EXPECT_EQ(Pics().Count(c.url), 2u) << "a stored picture was fetched again";
  }
  EXPECT_EQ(Pics().Counts().size(), cases.size()) << "a URL no card named was asked";
  EXPECT_GT(cases[3].bytes.size(), size_t(1) << 20);
  // The hosts learn nothing of the account: no credentials, no cookie, only what pictures we take.
  size_t seen = 0;
  for (const auto& e : cloud_->Log()) {
    if (e.service != "pictures" && e.path != "/api/news/source-logo") continue;
    ++seen;
    EXPECT_TRUE(e.tls) << e.service << " " << e.path;
    bool accept = false;
    for (const auto& [name, value] : e.headers) {
      EXPECT_NE(name, "authorization") << e.path;
      EXPECT_NE(name, "cookie") << e.path;
      if (name == "accept") accept = value == "image/jpeg,image/png,image/webp,image/gif";
    }
    EXPECT_TRUE(accept) << e.path;
  }
  EXPECT_EQ(seen, 2 * cases.size());
}

TEST_F(PicturesOverTheNetwork, ConcurrentCallersShareOneRequest) {
  const std::string url = "https://i.ytimg.test/vi/zyxwvutsrqp/hqdefault.jpg";
  const std::string bytes = Crafted(1280, 720);
  Pics().Put(url, {bytes, "image/jpeg"});
  // The host holds its answer a little, so the second caller finds the first one's fetch running.
  Pics().Script(url, {.delay = 200ms, .times = 1});
  const std::string ref = engine_->Mint(url);
  ASSERT_FALSE(ref.empty());
  std::latch go(2);
  base::Result<Picture> got[2] = {base::Fail("unset"), base::Fail("unset")};
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      go.arrive_and_wait();
      got[i] = engine_->Get(base::Context::Background(), ref, "wide");
    });
  }
  for (auto& t : callers) t.join();
  ExpectPicture(got[0], ref, "image/jpeg", 1280, 720, 524288, bytes);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->data, got[0]->data);
  EXPECT_EQ(Pics().Count(url), 1u);
}

// A caller that stops waiting gets "offline" while the host still holds the answer; a wipe of the
// class then ends that fetch on the wire instead of leaving it to the fetch's 10 s limit.
TEST_F(PicturesOverTheNetwork, AWipeEndsAHeldFetch) {
  const std::string url = "https://image.tmdb.test/t/p/w500/held01.jpg";
  Pics().Put(url, {Crafted(400, 300), "image/jpeg"});
  Pics().Script(url, {.delay = 60s, .times = 1});
  const std::string ref = engine_->Mint(url);
  ASSERT_FALSE(ref.empty());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::string first;
  std::thread caller([&] {
    auto r = engine_->Get(ctx, ref, "card");
    first = r ? "ok" : Reason(r.error());
  });
  // The request has reached the host, which now holds it.
  auto asked = [&] {
    for (const auto& e : cloud_->Log())
      if (e.service == "pictures" && e.path == "/t/p/w500/held01.jpg") return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !asked() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(asked());
  ctx.Cancel();
  caller.join();
  EXPECT_EQ(first, "offline");
  EXPECT_EQ(Pics().Count(url), 0u) << "the host answered before it was let to";

  engine_->Reset();
  const auto t0 = std::chrono::steady_clock::now();
  executor_->Drain();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << "the held fetch outlived the wipe";
  EXPECT_EQ(GetReason(ref), "not_found");
}

TEST_F(PicturesOverTheNetwork, FailingHostsAndTheirWindows) {
  struct Case {
    const char* name;
    PictureHosts::Answer answer;
    std::string first;         // the first answer
    clock::Duration window;    // how long a second ask makes no request
    std::string after;         // the answer once the window has passed
    bool with_object = false;  // the host also holds a picture there
  };
  const std::string target = "https://image.tmdb.test/t/p/w500/target01.jpg";
  const std::vector<Case> cases = {
      {"not there", {.status = 404}, "not_found", 10min, "not_found"},
      {"host busy", {.status = 503}, "offline", 20s, "offline"},
      {"rate limited", {.status = 429}, "offline", 20s, "offline"},
      {"moved", {.location = target}, "not_found", 10min, "not_found", true},
      {"8 MiB and one byte", {.oversize = (8 << 20) + 1}, "not_found", 10min, "not_found"},
      // The whole length declared, half sent, the connection closed: a failed read, tried again
      // after the short window (the host answers whole from the third request on).
      {"lying length", {.lying_length = true, .times = 2}, "offline", 20s, "ok", true},
  };
  Pics().Put(target, {Crafted(400, 300), "image/jpeg"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "https://image.tmdb.test/t/p/w500/failing" + std::to_string(++n) + ".jpg";
    if (c.with_object) Pics().Put(url, {Crafted(400, 300), "image/jpeg"});
    Pics().Script(url, c.answer);
    const std::string ref = engine_->Mint(url);
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(GetReason(ref), c.first);
    EXPECT_EQ(Pics().Count(url), 1u);
    EXPECT_EQ(GetReason(ref), "not_found");
    clock_->Advance(c.window - 1s);
    EXPECT_EQ(GetReason(ref), "not_found");
    EXPECT_EQ(Pics().Count(url), 1u) << "asked again inside the window";
    // Another size is another picture: it has no window of its own yet.
    EXPECT_EQ(GetReason(ref, "thumb"), c.first);
    EXPECT_EQ(Pics().Count(url), 2u);
    clock_->Advance(1s);
    EXPECT_EQ(GetReason(ref), c.after);
    EXPECT_EQ(Pics().Count(url), 3u);
  }
  EXPECT_EQ(Pics().Count(target), 0u) << "a redirect was followed";
}

TEST_F(PicturesOverTheNetwork, LinksOffTheExactHostsMintNothing) {
  const std::string pictures_port = egress::ParseUrl(cloud_->Url("pictures", true))->Port();
  const std::string api_port = egress::ParseUrl(cloud_->Url("api", true))->Port();
  const std::string poster = "/t/p/w500/poster01.jpg";
  const std::string thumb = "/vi/abcdefghijk/hqdefault.jpg";
  for (const std::string& link : {
           "https://127.0.0.1" + poster,
           "https://127.0.0.1:" + pictures_port + poster,
           "https://127.0.0.1:" + api_port + poster,  // the API base's address, not its logo route
           "https://localhost" + poster,
           "https://localhost:" + pictures_port + thumb,
           "https://[::1]" + poster,
           "https://2130706433" + poster,
           "https://0x7f.1" + thumb,
           "https://image.tmdb.test:443" + poster,
           "https://image.tmdb.test:" + pictures_port + poster,
           "https://i.ytimg.test:" + pictures_port + thumb,
           "http://image.tmdb.test" + poster,
           "https://user@image.tmdb.test" + poster,
       }) {
    EXPECT_EQ(engine_->Mint(link), "") << link;
  }
  EXPECT_TRUE(Pics().Counts().empty());
  for (const auto& e : cloud_->Log()) EXPECT_NE(e.service, "pictures") << e.path;
}

// The host map changes only where a name is dialled: TLS still checks the certificate against the
// name in the link, and against the roots installed.
TEST_F(PicturesOverTheNetwork, TlsChecksTheNameAndTheRoots) {
  const std::string port = egress::ParseUrl(cloud_->Url("pictures", true))->Port();
  auto map =
      egress::ParseHostMap(testcloud::HostMapText(*cloud_) + "thumbs.unnamed.test 127.0.0.1:" + port + "\n");
  ASSERT_TRUE(map);
  egress::SetHostMap(*map);
  Hosts unnamed = TestHosts();
  unnamed.video_thumbs = "thumbs.unnamed.test";
  auto engine = Make(unnamed);
  ASSERT_TRUE(engine);
  const std::string link = "https://thumbs.unnamed.test/vi/abcdefghijk/hqdefault.jpg";
  Pics().Put(link, {Crafted(640, 480), "image/jpeg"});
  const std::string ref = engine->Mint(link);
  ASSERT_FALSE(ref.empty());
  auto got = engine->Get(base::Context::Background(), ref, "card");
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "offline");

  // A name the certificate does carry, but the test CA no longer trusted.
  const std::string named = "https://i.ytimg.test/vi/abcdefghijk/hqdefault.jpg";
  Pics().Put(named, {Crafted(640, 480), "image/jpeg"});
  ASSERT_TRUE(egress::SetReplacementRoots(std::nullopt));
  const std::string ref2 = engine_->Mint(named);
  ASSERT_FALSE(ref2.empty());
  EXPECT_EQ(GetReason(ref2), "offline");
  EXPECT_TRUE(Pics().Counts().empty()) << "a request went out over a connection not verified";
}

}  // namespace
}  // namespace quiv::pictures
