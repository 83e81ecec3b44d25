/*
 * Runs the engine against a scripted transport and a fake processor, so no test touches the
 * network or decodes a real picture. A test mints a ref, asks for it, and compares the answer with
 * the request count of the URL; the count is what tells a fresh fetch from an answer out of
 * memory, the disk or a remembered failure. Fetches run on executor threads while the test thread
 * waits, so the helpers lock their state and the fixture's flags are atomic. Time moves only when
 * a test advances the manual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/pictures/pictures.h"
#include "internal/pictures/pictures_test_util.h"
#include "internal/pictures/test_hosts.h"
#include "internal/pixcache/cache.h"
#include "internal/rpc/error.h"
#include "testing/keys/memory_backend.h"
#include "testing/tmptree.h"

namespace quiv::pictures {
namespace {

using namespace std::chrono_literals;

// The public key is derived from the private one so that the pair matches; the private and health
// keys are random, so two calls give unrelated records.
keys::Record MakeRecord() {
  const std::string priv = base::RandomBytes(32);
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.health_key = keys::SecureBytes::LockedFrom(base::RandomBytes(32));
  r.created = "2025-06-01T00:00:00Z";
  return r;
}

// The picture hosts as the engine's transport sees them: scripted answers by URL, a request count
// per URL, and hosts that hold their answer until the test lets it go.
class ScriptedHosts {
 public:
  // The defaults serve a URL nobody scripted: status 200 and the bare header "IMG", which the
  // processor accepts.
  struct Answer {
    int status = 200;
    std::string body = "IMG";
    egress::Headers headers;
    // A held answer waits for Release or for the end of the fetch's context. The fail flag is
    // looked at after that wait, so the two can be combined.
    bool held = false;
    bool fail = false;
  };
  // Scripting a URL again replaces its answer for later requests; one already running keeps the
  // copy it took.
  void Script(const std::string& url, Answer a) {
    std::lock_guard lk(mu_);
    answers_[url] = std::move(a);
  }
  // The release is permanent: held answers requested later pass straight through as well.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Asking about an unknown URL inserts a zero, which leaves Total unchanged.
  int Count(const std::string& url) {
    std::lock_guard lk(mu_);
    return count_[url];
  }
  int Total() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [_, c] : count_) n += c;
    return n;
  }
  // Counts requests to all URLs since the fixture was built, so n must include those already
  // finished. There is no timeout: a request that never comes hangs the test.
  void WaitForRequests(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      int t = 0;
      for (auto& [_, c] : count_) t += c;
      return t >= n;
    });
  }
  // The function keeps a bare pointer to this object, so the object must outlive every fetch that
  // uses it.
  Transport AsTransport() {
    return [this](const base::Context& ctx, const egress::Request& r) -> base::Result<egress::Response> {
      std::unique_lock lk(mu_);
      // Counted before any hold, so WaitForRequests can return while the answer is still held
      // back.
      ++count_[r.url];
      accepts_.push_back(r.headers.empty() ? "" : r.headers[0].second);
      cv_.notify_all();
      Answer a = answers_.count(r.url) ? answers_[r.url] : Answer{};
      if (a.held) {
        // The cancel callback takes mu_, so the lock is dropped while it is registered; a callback
        // that ran during registration would otherwise block on it. A cancel that lands before the
        // wait is still seen, because the predicate checks ctx.Done() first.
        lk.unlock();
        auto reg = ctx.OnCancel([this] {
          std::lock_guard g(mu_);
          cv_.notify_all();
        });
        lk.lock();
        cv_.wait(lk, [&] { return released_ || ctx.Done(); });
        // If both the release and the cancel have happened, the release wins and the scripted
        // answer goes out.
        if (!released_) return base::Fail(base::kErrCanceled);
      }
      if (a.fail) return base::Fail("egress: dial tcp: connection refused");
      egress::Response resp;
      resp.status = a.status;
      resp.headers = a.headers;
      // The body is cut at the request's limit and marked truncated only when longer: a body of
      // exactly max_body bytes arrives whole and unmarked.
      resp.body = a.body.substr(0, r.max_body);
      resp.truncated = a.body.size() > r.max_body;
      return resp;
    };
  }
  // One entry per request, in order of arrival. Written under mu_ but read directly by tests, so
  // read it only when no fetch is running.
  std::vector<std::string> accepts_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> count_;
  bool released_ = false;
};

// Checks the fake header and gives a picture of the asked side, its bytes the body after the header.
struct Processor {
  // Guards calls, since pictures may be processed on several executor threads at once.
  std::mutex mu;
  std::vector<std::pair<int, size_t>> calls;
  Process Fn() {
    return [this](const base::Context&, std::span<const uint8_t> b, int side,
                  size_t cap) -> tl::expected<avatars::Photo, std::string> {
      {
        // Recorded before the header check, so refused bodies leave an entry too.
        std::lock_guard lk(mu);
        calls.emplace_back(side, cap);
      }
      std::string s(reinterpret_cast<const char*>(b.data()), b.size());
      if (s.rfind("IMG", 0) != 0) return tl::unexpected(std::string("avatars: not a picture"));
      // Throws instead of returning an error, to show that an exception from the processor ends as
      // an ordinary refusal.
      if (s == "IMGthrow") throw std::runtime_error("decoder fault");
      // A bare "IMG" becomes "px", so a successful picture is never empty; "IMGposter" becomes
      // "poster".
      std::string data = s.size() > 3 ? s.substr(3) : "px";
      if (data.size() > cap) data.resize(cap);
      // The asked side comes back as the width, which lets a test read from the answer which size
      // was processed: card gives 512 by 256.
      return avatars::Photo{"image/png", data, side, side / 2};
    };
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<testkeys::MemoryBackend>();
    holder_ = std::make_shared<keys::MemoryHolder>(backend_);
    Make();
  }
  // The order matters. Held answers are let go first so that no fetch stays blocked on an executor
  // thread, then the engine is dropped, and the executor is drained while hosts_ and proc_, which
  // running fetches use, still exist.
  void TearDown() override {
    hosts_.Release();
    engine_.reset();
    executor_->Drain();
  }
  // Builds a fresh engine over the same hosts, counts, clock and key holder, so a second call acts
  // as a restart of the engine alone.
  void Make(std::shared_ptr<pixcache::Cache> disk = nullptr) {
    Config c;
    c.holder = [this] { return std::shared_ptr<keys::Holder>(holder_); };
    c.api_base = "https://api.quivlets.test/";
    c.outside = [this] { return outside_.load(); };
    c.signed_in = [this] { return signed_in_.load(); };
    // A string cannot be atomic like the two flags, so the engine's read and a test's write share
    // a lock.
    c.atom = [this] {
      std::lock_guard lk(atom_mu_);
      return atom_;
    };
    c.transport = hosts_.AsTransport();
    c.process = proc_.Fn();
    c.disk = std::move(disk);
    c.hosts = TestHosts();
    c.clock = clock_;
    c.executor = executor_;
    engine_ = *Engine::New(std::move(c));
  }
  base::Result<Picture> Get(const std::string& ref, const std::string& size = "card") {
    return engine_->Get(base::Context::Background(), ref, size);
  }
  std::string GetReason(const std::string& ref, const std::string& size = "card") {
    auto r = Get(ref, size);
    return r ? "ok" : Reason(r.error());
  }

  ScriptedHosts hosts_;
  Processor proc_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> executor_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<testkeys::MemoryBackend> backend_;
  std::shared_ptr<keys::MemoryHolder> holder_;
  std::atomic<bool> outside_{true}, signed_in_{true};
  std::mutex atom_mu_;
  // The same account as in the own-bucket links and in Install(42, ...); a link under another
  // number, such as 43, gets no class.
  std::string atom_ = "42";
  std::shared_ptr<Engine> engine_;
};

constexpr const char* kMovie = "https://image.tmdb.test/t/p/w780/abc123.png";
constexpr const char* kVideo = "https://i.ytimg.test/vi/abcdefghijk/hqdefault.jpg";

TEST_F(EngineTest, ClassificationTable) {
  struct Case {
    std::string link;
    char letter;
    // Left empty, the row checks the class but not the link to fetch.
    std::string fetch = "";
  };
  const std::string own = "https://storage.quivlets.test/sanctuary/avatars/42/";
  // Letter 0 means refused. Many refused rows differ from an accepted one in a single point: a
  // name of two characters instead of six, a width of one or five digits, a video id one character
  // short, an explicit port 443, a lone "?", plain http. An upper-case host is accepted but is
  // fetched in lower case, and a bare path gets the movie host and width w500.
  const std::vector<Case> cases = {
      {"/abc123.jpg", 't', "https://image.tmdb.test/t/p/w500/abc123.jpg"},
      {"  /abc123.jpeg\n", 't', "https://image.tmdb.test/t/p/w500/abc123.jpeg"},
      {"/ab.jpg", 0},
      {"/abc123.gif", 0},
      {kMovie, 't', kMovie},
      {"https://image.tmdb.test/t/p/original/abc123.jpeg", 't'},
      {"https://IMAGE.tmdb.TEST/t/p/h632/abc123.jpg", 't', "https://image.tmdb.test/t/p/h632/abc123.jpg"},
      {"https://image.tmdb.test/t/p/w5/abc123.jpg", 0},
      {"https://image.tmdb.test/t/p/w12345/abc123.jpg", 0},
      {"https://image.tmdb.test/t/p/w780/abc123.png?x=1", 0},
      {"https://image.tmdb.test/t/p/w780/abc123.png?", 0},
      {"http://image.tmdb.test/t/p/w780/abc123.png", 0},
      {"https://image.tmdb.test:443/t/p/w780/abc123.png", 0},
      {kVideo, 'y', kVideo},
      {"https://i.ytimg.test/vi/abcdefghij/hqdefault.jpg", 0},
      {"https://i.ytimg.test/vi/abcdefghijk/maxresdefault.jpg", 0},
      {own + "photo.jpg?sig=1", 'c', own + "photo.jpg?sig=1"},
      {"https://storage.quivlets.test/sanctuary/avatars/43/photo.jpg", 0},
      {own, 0},
      {"https://storage.quivlets.test/other/avatars/42/photo.jpg", 0},
      {"https://api.quivlets.test/api/news/source-logo?domain=example", 'a'},
      {"/api/news/source-logo?domain=example", 'a',
       "https://api.quivlets.test/api/news/source-logo?domain=example"},
      {"https://api.quivlets.test/api/news/source-logo/", 0},
      {"https://other.quivlets.test/api/news/source-logo?domain=example", 0},
      {"https://image_tmdb.test/t/p/w780/abc123.png", 0},
      {"https://image..tmdb.test/t/p/w780/abc123.png", 0},
      {"https://xn--image.tmdb.test/t/p/w780/abc123.png", 0},
      {own + "a%2Fb.jpg", 0},
      {own + "a\\b.jpg", 0},
      {own + "./b.jpg", 0},
      {own + "../b.jpg", 0},
      {"https://user@image.tmdb.test/t/p/w780/abc123.png", 0},
      {"https://image.tmdb.test/t/p/w780/abc123.png#top", 0},
      {"https://127.0.0.1/t/p/w780/abc123.png", 0},
      {"https://localhost/t/p/w780/abc123.png", 0},
      {"https://10.0.0.1/vi/abcdefghijk/hqdefault.jpg", 0},
      {"https://[::1]/vi/abcdefghijk/hqdefault.jpg", 0},
      {"https://i.ytimg.test:8443/vi/abcdefghijk/hqdefault.jpg", 0},
      {"https://image.tmdb.test/t/p/w780/" + std::string(2100, 'a') + ".png", 0},
      {"mailto:someone@example.com", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto got = engine_->Classify(c.link);
    if (c.letter == 0) {
      EXPECT_FALSE(got) << c.link.substr(0, 120);
      // Mint must agree with Classify: a link without a class gets empty text, not an error.
      EXPECT_EQ(engine_->Mint(c.link), "") << c.link.substr(0, 120);
      continue;
    }
    ASSERT_TRUE(got) << c.link;
    EXPECT_EQ(got->letter, c.letter) << c.link;
    if (!c.fetch.empty()) EXPECT_EQ(got->link, c.fetch) << c.link;
    const std::string ref = engine_->Mint(c.link);
    // 23 characters: "p", the class letter, "_" and 20 hex digits.
    EXPECT_EQ(ref.size(), 23u) << c.link;
    EXPECT_EQ(ref.substr(0, 3), std::string("p") + c.letter + "_");
  }
  EXPECT_EQ(hosts_.Total(), 0) << "classifying and minting fetch nothing";

  // Nobody signed in: no own-bucket link has a class. No news host configured: no n class.
  {
    std::lock_guard lk(atom_mu_);
    // The engine asks for the account through its callback at each classification, so the change
    // shows without building a new engine.
    atom_ = "";
  }
  EXPECT_FALSE(engine_->Classify(own + "photo.jpg"));
  EXPECT_FALSE(engine_->Classify("https://news.quivlets.test/x.jpg"));
}

TEST_F(EngineTest, MintingRemembersAndForgets) {
  const std::string a = engine_->Mint(kMovie);
  EXPECT_EQ(engine_->Mint(kMovie), a);
  EXPECT_NE(engine_->Mint(kVideo), a);

  // Own-bucket links that differ only in their query share a ref, which fetches the later one.
  const std::string own = "https://storage.quivlets.test/sanctuary/avatars/42/p.jpg";
  // The key goes in before the mint, because the own class is served only with an unlocked key and
  // its refs are forgotten when the key changes.
  ASSERT_TRUE(holder_->Install(42, MakeRecord()));
  const std::string c1 = engine_->Mint(own + "?sig=1");
  EXPECT_EQ(engine_->Mint(own + "?sig=2"), c1);
  ASSERT_TRUE(Get(c1));
  // The second mint replaced the link behind the ref, so the request carries the newer query.
  EXPECT_EQ(hosts_.Count(own + "?sig=2"), 1);
  EXPECT_EQ(hosts_.Count(own + "?sig=1"), 0);

  outside_ = false;
  EXPECT_EQ(engine_->Mint("https://image.tmdb.test/t/p/w780/other1.png"), "");
  outside_ = true;

  // The 1,025th video link forgets the least recently minted or served one and its pictures.
  auto video = [](int i) { return fmt::format("https://i.ytimg.test/vi/{:011d}/hqdefault.jpg", i); };
  std::vector<std::string> refs;
  // kVideo, minted above, already holds a place in this class, so the last mint of the loop pushes
  // it out and leaves exactly refs[0] to refs[1023].
  for (int i = 0; i < 1024; ++i) refs.push_back(engine_->Mint(video(i)));
  ASSERT_TRUE(Get(refs[0]));  // served: now the most recent
  // Serving refs[0] moved it to the front, so refs[1] is now the oldest and is the one dropped.
  engine_->Mint(video(1024));
  EXPECT_EQ(GetReason(refs[1]), "not_found") << "forgotten";
  EXPECT_TRUE(Get(refs[0])) << "kept, from memory";
  EXPECT_EQ(hosts_.Count(video(0)), 1);
  EXPECT_EQ(hosts_.Count(video(1)), 0);
}

TEST_F(EngineTest, GetRefusals) {
  const std::string ref = engine_->Mint(kMovie);
  // Only the flag changes and Reset is not called, so the ref is still known once the flag is
  // back.
  signed_in_ = false;
  EXPECT_EQ(GetReason(ref), "not_signed_in");
  signed_in_ = true;
  // In turn: too few digits, an unknown size, an upper-case prefix, and one digit too many. All
  // give the same message, so a caller cannot tell which argument was wrong.
  for (auto [r, s] : std::vector<std::pair<std::string, std::string>>{
           {"pt_123", "card"}, {ref, "huge"}, {"PT_0123456789abcdef0123", "card"}, {ref + "0", "card"}}) {
    auto got = Get(r, s);
    ASSERT_FALSE(got) << r;
    auto e = rpc::AsError(got.error());
    EXPECT_EQ(e.code, rpc::kInvalidParams);
    EXPECT_EQ(e.message, "invalid params: ref is a picture ref and size is thumb, card or wide");
  }
  EXPECT_EQ(GetReason("pz_0123456789abcdef0123"), "not_found") << "no such class";
  EXPECT_EQ(GetReason("pt_0123456789abcdef0123"), "not_found") << "not remembered";

  // The own class follows the key.
  EXPECT_EQ(GetReason("pc_0123456789abcdef0123"), "no_key");
  ASSERT_TRUE(holder_->Install(42, MakeRecord()));
  const std::string own = engine_->Mint("https://storage.quivlets.test/sanctuary/avatars/42/p.jpg");
  ASSERT_EQ(GetReason(own), "ok");
  holder_->Lock();
  EXPECT_EQ(GetReason(own), "key_locked");
  // Unlocking brings back the same record, but it counts as a new generation, so the refs minted
  // before are gone.
  ASSERT_TRUE(holder_->Unlock());
  EXPECT_EQ(GetReason(own), "not_found") << "forgotten for the new key generation";
  auto e = rpc::AsError(Get(own).error());
  ASSERT_TRUE(e.problem);
  EXPECT_EQ(e.problem->message, "no picture for that one");
  EXPECT_FALSE(e.problem->retryable);
}

TEST_F(EngineTest, OneFetchForTwoCallersAndOneForEachSize) {
  // Held, so that the first fetch is still running when the second caller starts.
  hosts_.Script(kMovie, {.body = "IMGposter", .held = true});
  const std::string ref = engine_->Mint(kMovie);
  base::Result<Picture> a = base::Fail("unset"), b = base::Fail("unset");
  std::thread t1([&] { a = Get(ref); });
  hosts_.WaitForRequests(1);
  std::thread t2([&] { b = Get(ref); });
  // The second caller has joined the flight once it waits; it cannot make a request of its own.
  hosts_.Release();
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, b->data);
  EXPECT_EQ(a->data, base::Base64StdEncode("poster"));
  EXPECT_EQ(a->ref, ref);
  EXPECT_EQ(a->width, 512);
  // The count is one however the threads fall: the second call either joins the running fetch or
  // finds its picture in memory.
  EXPECT_EQ(hosts_.Count(kMovie), 1);
  EXPECT_EQ(hosts_.accepts_.at(0), "image/jpeg,image/png,image/webp,image/gif");

  auto thumb = Get(ref, "thumb");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 160);
  EXPECT_EQ(hosts_.Count(kMovie), 2) << "each size is fetched by itself";
  std::lock_guard lk(proc_.mu);
  ASSERT_EQ(proc_.calls.size(), 2u);
  // Card asks for a longest side of 512 within 256 KiB, thumb for 160 within 48 KiB.
  EXPECT_EQ(proc_.calls[0], (std::pair<int, size_t>{512, 262144}));
  EXPECT_EQ(proc_.calls[1], (std::pair<int, size_t>{160, 49152}));
}

TEST_F(EngineTest, FailuresAreRememberedForTheirTime) {
  const std::string gone = "https://image.tmdb.test/t/p/w500/gone404.jpg";
  const std::string busy = "https://image.tmdb.test/t/p/w500/busy503.jpg";
  hosts_.Script(gone, {.status = 404});
  hosts_.Script(busy, {.status = 503});
  const std::string g = engine_->Mint(gone), b = engine_->Mint(busy);
  EXPECT_EQ(GetReason(g), "not_found");
  // Nine minutes after the 404 the failure is still remembered and no request goes out; two more
  // minutes make eleven, and the host is asked again.
  clock_->Advance(9min);
  EXPECT_EQ(GetReason(g), "not_found");
  EXPECT_EQ(hosts_.Count(gone), 1);
  clock_->Advance(2min);
  EXPECT_EQ(GetReason(g), "not_found");
  EXPECT_EQ(hosts_.Count(gone), 2);

  auto off = Get(b);
  ASSERT_FALSE(off);
  auto e = rpc::AsError(off.error());
  ASSERT_TRUE(e.problem);
  EXPECT_EQ(e.problem->reason, "offline");
  EXPECT_EQ(e.problem->message, "the picture has not come yet");
  EXPECT_TRUE(e.problem->retryable);
  // A 503 is remembered for a shorter time: still at 19 seconds, no longer at 21. Within that time
  // a repeat answers not_found without a request, though the first answer was offline.
  clock_->Advance(19s);
  EXPECT_EQ(GetReason(b), "not_found");
  EXPECT_EQ(hosts_.Count(busy), 1);
  clock_->Advance(2s);
  EXPECT_EQ(GetReason(b), "offline");
  EXPECT_EQ(hosts_.Count(busy), 2);

  // Everything else that is not a picture counts as refused.
  struct Case {
    const char* what;
    ScriptedHosts::Answer answer;
    const char* reason;
  };
  // Offline is for what may pass, here a 429 or a failed connection; the rest is refused. The
  // oversized body is 3 + 8,388,606 = 8,388,609 bytes, one past 8 MiB. The lying length announces
  // 9,000,000 bytes over a body of three and is refused on the header alone.
  const std::vector<Case> cases = {
      {"302", {.status = 302, .headers = {{"location", kMovie}}}, "not_found"},
      {"8 MiB + 1", {.body = "IMG" + std::string((8u << 20) - 2, 'x')}, "not_found"},
      {"lying length", {.headers = {{"content-length", "9000000"}}}, "not_found"},
      {"429", {.status = 429}, "offline"},
      {"transport failure", {.fail = true}, "offline"},
      {"not a picture", {.body = "<html>"}, "not_found"},
      {"decoder fault", {.body = "IMGthrow"}, "not_found"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A link of its own for each case, so that no failure remembered from an earlier one answers
    // for it.
    const std::string link = fmt::format("https://image.tmdb.test/t/p/w500/case{:04d}.jpg", i++);
    hosts_.Script(link, c.answer);
    EXPECT_EQ(GetReason(engine_->Mint(link)), c.reason) << c.what;
    // For the 302 row the count looked up is that of the redirect's target, which must stay at
    // zero; the other rows count their own link.
    EXPECT_EQ(hosts_.Count(c.answer.status == 302 ? std::string(kMovie) : link),
              c.answer.status == 302 ? 0 : 1)
        << c.what << ": one request, no redirect followed";
  }
}

TEST_F(EngineTest, ACancelledCallerLeavesTheFetchToFinish) {
  hosts_.Script(kMovie, {.body = "IMGslow", .held = true});
  const std::string ref = engine_->Mint(kMovie);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<Picture> first = base::Fail("unset");
  std::thread t([&] { first = engine_->Get(ctx, ref, "card"); });
  hosts_.WaitForRequests(1);
  ctx.Cancel();
  // Joined before Release: the cancelled caller has to return while the host is still holding its
  // answer.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(Reason(first.error()), "offline");
  hosts_.Release();
  auto later = Get(ref);  // joins the flight or finds it in memory
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, base::Base64StdEncode("slow"));
  // Still one request, so the cancel ended only the caller's wait and not the fetch itself.
  EXPECT_EQ(hosts_.Count(kMovie), 1);
}

TEST_F(EngineTest, OutsidePicturesTurnedOffMidFetch) {
  // Never released in the test body, so the waiting Get can return only because the settings
  // change ends it.
  hosts_.Script(kMovie, {.held = true});
  const std::string ref = engine_->Mint(kMovie);
  const std::string logo = engine_->Mint("/api/news/source-logo?domain=example");
  ASSERT_TRUE(Get(logo));
  base::Result<Picture> got = base::Fail("unset");
  std::thread t([&] { got = Get(ref); });
  // Two, because the logo's finished fetch is the first request counted.
  hosts_.WaitForRequests(2);
  // The flag changes before the call, since the engine reads the setting through its callback.
  outside_ = false;
  engine_->SettingsChanged();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "offline");
  // Allowed again, so that the refusal below comes from the forgotten ref and not from the
  // setting.
  outside_ = true;
  EXPECT_EQ(GetReason(ref), "not_found") << "the ref was forgotten";
  EXPECT_TRUE(Get(logo)) << "the API's own class stays";
  EXPECT_EQ(hosts_.Count(kMovie), 1);
}

TEST_F(EngineTest, TheMemoryBudgetEvictsTheLeastRecentlyServed) {
  // The processor strips the three header bytes, leaving at most 512 KiB a picture and 6 MiB for
  // twelve. The test expects twelve to fit in the class's budget and the thirteenth to push one
  // out.
  const std::string big = "IMG" + std::string(512 * 1024, 'y');
  auto video = [](int i) { return fmt::format("https://i.ytimg.test/vi/{:011d}/hqdefault.jpg", i); };
  std::vector<std::string> refs;
  for (int i = 0; i < 13; ++i) {
    hosts_.Script(video(i), {.body = big});
    refs.push_back(engine_->Mint(video(i)));
  }
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(Get(refs[i], "wide"));
  ASSERT_TRUE(Get(refs[0], "wide"));  // served again: the second is now the oldest
  ASSERT_TRUE(Get(refs[12], "wide"));
  // Still in memory after the eviction: its second serving had moved it ahead of refs[1].
  ASSERT_TRUE(Get(refs[0], "wide"));
  EXPECT_EQ(hosts_.Count(video(0)), 1);
  ASSERT_TRUE(Get(refs[1], "wide"));
  EXPECT_EQ(hosts_.Count(video(1)), 2) << "evicted, fetched again";
}

TEST_F(EngineTest, ResetForgetsEveryRef) {
  const std::string ref = engine_->Mint(kMovie);
  // Puts the picture in memory first, so the refusal after Reset shows that a cached picture does
  // not keep its ref alive.
  ASSERT_TRUE(Get(ref));
  engine_->Reset();
  EXPECT_EQ(GetReason(ref), "not_found");
}

TEST_F(EngineTest, TheDiskLevelServesAfterARestart) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/pictures-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  quiv::testkit::RemoveWhenTestEnds(root);
  std::filesystem::create_directories(root + "/cache");
  // Movie pictures need no key, as the other tests show; the record is there for the disk cache,
  // which gets the same holder.
  ASSERT_TRUE(holder_->Install(42, MakeRecord()));
  pixcache::Config pc;
  pc.dir = root + "/cache/pictures";
  pc.holder = [this] { return std::shared_ptr<keys::Holder>(holder_); };
  pc.atom = [] { return std::string("42"); };
  pc.device = [] { return std::string("laptop"); };
  pc.clock = clock_;
  auto disk = *pixcache::Cache::New(pc);
  Make(disk);
  hosts_.Script(kMovie, {.body = "IMGsealed"});
  ASSERT_TRUE(Get(engine_->Mint(kMovie)));
  EXPECT_EQ(hosts_.Count(kMovie), 1);

  engine_.reset();
  Make(disk);  // a new engine: no ref or picture in memory
  // The link is minted anew because refs live in the engine's memory. The picture is found all the
  // same, as the disk level goes by class, link key and size and not by ref.
  auto again = Get(engine_->Mint(kMovie));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, base::Base64StdEncode("sealed"));
  EXPECT_EQ(hosts_.Count(kMovie), 1) << "served from the disk";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quiv::pictures
