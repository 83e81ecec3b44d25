/*
 * Exercises the link policy, the profile and friends clients, and the engine from request to
 * cached photo. The engine tests go through Rig, which replaces the download and the processing
 * with counting or echoing fakes and keeps time on a manual clock. By default the fetch tasks sit
 * in a manual executor until a test runs them, so a test can act while a fetch is pending; a Get
 * called directly therefore needs another thread to run its task. Most expectations count
 * downloads per link, which shows whether an answer came from memory, from disk or from the
 * network.
 */
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/avatars/engine.h"
#include "internal/avatars/picture.h"
#include "internal/avatars/policy.h"
#include "internal/avatars/profile.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/pixcache/cache.h"
#include "internal/rpc/error.h"
#include "testing/keys/memory_backend.h"

namespace quiv::avatars {
namespace {

// A signed link: its query is part of the negative-cache key but not of the version. The fetch
// link is the same text, so downloads can be counted under it.
const char kPhoto[] = "https://storage.googleapis.com/quivlets-app.appspot.com/u/1.jpg?sig=1";

// The refused rows mostly change one thing in a link that would otherwise pass: an explicit port,
// an IP address as host, plain http, dot segments, a backslash, another bucket, a user name or a
// fragment. The host is matched without regard to case, as the LH6 row shows.
TEST(Policy, WhichLinksMayBeFetched) {
  Policy p;
  struct Case {
    const char* link;
    bool ok;
  } cases[] = {
      {kPhoto, true},
      {"https://firebasestorage.googleapis.com/v0/b/quivlets-app.appspot.com/o/u%2F1.jpg?alt=media", true},
      {"https://lh3.googleusercontent.com/a/ACg8ocK=s96-c", true},
      {"https://LH6.googleusercontent.com/a-/xyz", true},
      {"https://storage.googleapis.com:443/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://142.250.74.112/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://127.0.0.1/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://[::1]/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://localhost/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://xn--storage-9za.googleapis.com/quivlets-app.appspot.com/u/1.jpg", false},
      {"http://storage.googleapis.com/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://storage.googleapis.com/quivlets-app.appspot.com/%2e%2e/other/1.jpg", false},
      {"https://storage.googleapis.com/quivlets-app.appspot.com/u/./1.jpg", false},
      {"https://storage.googleapis.com/quivlets-app.appspot.com/u\\1.jpg", false},
      {"https://storage.googleapis.com/another-bucket/u/1.jpg", false},
      {"https://storage.googleapis.com/quivlets-app.appspot.com.evil/u/1.jpg", false},
      {"https://firebasestorage.googleapis.com/v0/b/another/o/1.jpg", false},
      {"https://user@storage.googleapis.com/quivlets-app.appspot.com/u/1.jpg", false},
      {"https://storage.googleapis.com/quivlets-app.appspot.com/u/1.jpg#frag", false},
      {"https://lh3.googleusercontent.com/b/xyz", false},
      {"https://storage..googleapis.com/quivlets-app.appspot.com/u/1.jpg", false},
      {"mailto:someone@storage.googleapis.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = p.Check(c.link);
    EXPECT_EQ(bool(r), c.ok) << c.link;
    if (!r) {
      // Every refusal reads the same, so the text does not tell which rule the link broke.
      EXPECT_EQ(r.error().Text(), "avatars: that link may not be fetched");
    }
  }
  // The hook opens loopback only, and only when it accepts.
  p.hook = [](std::string_view host) { return host == "127.0.0.1"; };
  // With the hook accepting the host, plain http, a port and a free path all pass. The next link
  // fails because this hook compares with the address and not with the name localhost.
  EXPECT_TRUE(p.Check("http://127.0.0.1:8080/any/where.png"));
  EXPECT_FALSE(p.Check("http://localhost:8080/any/where.png"));
}

TEST(Policy, VersionKeyAndFetchLink) {
  Policy p;
  // Dereferences the result unchecked, so it may be given only links that the policy passes.
  auto u = [&](const char* link) { return *p.Check(link); };
  const std::string a = "https://lh3.googleusercontent.com/a/ACg8ocK";
  // The size option is raised to 512 and its -c suffix is kept; a link without an option is left
  // as it is.
  EXPECT_EQ(FetchURL(p, u((a + "=s96-c").c_str())), a + "=s512-c");
  EXPECT_EQ(FetchURL(p, u((a + "=s40").c_str())), a + "=s512");
  EXPECT_EQ(FetchURL(p, u(a.c_str())), a);
  EXPECT_EQ(FetchURL(p, u(kPhoto)), kPhoto);
  // The size option is not part of the version, so one picture asked for in several sizes shares
  // one cache entry.
  EXPECT_EQ(Version(p, u((a + "=s96-c").c_str())), Version(p, u((a + "=s40").c_str())));
  EXPECT_EQ(Version(p, u((a + "=s96-c").c_str())), Version(p, u(a.c_str())));
  EXPECT_NE(Version(p, u(a.c_str())), Version(p, u((a + "x").c_str())));
  // A re-signed link keeps its version and gets a new negative-cache key.
  const std::string resigned = "https://storage.googleapis.com/quivlets-app.appspot.com/u/1.jpg?sig=2";
  EXPECT_EQ(Version(p, u(kPhoto)), Version(p, u(resigned.c_str())));
  EXPECT_NE(FullKey(kPhoto), FullKey(resigned));
  const std::string v = Version(p, u(kPhoto));
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Known: the first 16 hex digits of SHA-256 of "https://host/path".
  EXPECT_EQ(FullKey("abc"), "ba7816bf8f01cfea");
}

// Starts with the token "tok" and switches to "fresh" on a refresh, so the token in a request
// shows whether it was sent before or after one.
class FakeAuth : public media::Auth {
 public:
  base::Status Refresh(const base::Context&) override {
    ++refreshes;
    token = "fresh";
    return {};
  }
  std::pair<std::string, bool> Token() override { return {token, true}; }
  std::string token = "tok";
  int refreshes = 0;
};

// Runs both clients against a scripted server. Each request takes the front answer from the queue,
// so a row must list as many answers as the client makes requests: the rows starting with 401 have
// two, for the first try and the one after a refresh.
TEST(ProfileClients, Replies) {
  auto auth = std::make_shared<FakeAuth>();
  std::vector<std::pair<int, std::string>> answers;
  std::vector<std::string> asked;
  RestConfig rc{"https://api.test/", auth,
                [&](const base::Context&, const egress::Request& r) -> base::Result<egress::Response> {
                  // Keeps the address and the last header, which carries the token, for the checks
                  // further down.
                  asked.push_back(r.url + " " + r.headers.back().second);
                  egress::Response resp;
                  resp.status = answers.front().first;
                  resp.body = answers.front().second;
                  answers.erase(answers.begin());
                  return resp;
                }};
  ProfileHTTP profile(rc);
  FriendsHTTP friends(rc);
  struct Case {
    std::vector<std::pair<int, std::string>> answers;
    base::Result<std::string> want;
  } cases[] = {
      {{{200, R"({"user":{"avatar_image":"https://x/p.jpg"}})"}}, "https://x/p.jpg"},
      {{{200, R"({"data":{"user":{"avatar_image":"https://x/q.jpg"}}})"}}, "https://x/q.jpg"},
      {{{200, R"({"user":{"name":"no photo"}})"}}, ""},
      {{{404, "{}"}}, base::Fail(media::kErrRefused)},
      {{{503, ""}}, base::Fail(media::kErrUnreachable)},
      {{{429, ""}}, base::Fail(media::kErrUnreachable)},
      {{{200, "not json"}}, base::Fail(media::kErrRefused)},
      {{{200, R"({"other":1})"}}, base::Fail(media::kErrRefused)},
      {{{401, ""}, {200, R"({"user":{"avatar_image":"r"}})"}}, "r"},
      {{{401, ""}, {401, ""}}, base::Fail(media::kErrNotSignedIn)},
  };
  // A user without a photo is a success with an empty link, while a reply without a user is
  // refused. 503 and 429 both count as unreachable, the one class for which the engine asks the
  // profile again.
  for (const auto& c : cases) {
    // Replaces the whole queue, so an answer left over from one row cannot reach the next.
    answers = c.answers;
    auto got = profile.Avatar(base::Context(), 42);
    EXPECT_EQ(bool(got), bool(c.want)) << c.answers.front().second;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    if (!got && !c.want) {
      EXPECT_TRUE(got.error().Is(c.want.error())) << got.error().Text();
    }
  }
  // The first request is the one to check, as it was sent before any refresh changed the token.
  EXPECT_EQ(asked.front(), "https://api.test/user/profile?userId=42 Bearer tok");

  // Ids may come as numbers or as strings. Of the five entries two survive: the others have an
  // empty photo, no id, or an id that is not a number.
  answers = {{200, R"({"friends":[{"id":12345678901234,"avatar_image":"a"},{"id":"77","avatar_image":"b"},
               {"id":5,"avatar_image":""},{"avatar_image":"c"},{"id":"x1","avatar_image":"d"}]})"}};
  auto links = friends.Links(base::Context(), 42);
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, (std::map<std::string, std::string>{{"12345678901234", "a"}, {"77", "b"}}));
  EXPECT_NE(asked.back().find("/friends?user_id=42 "), std::string::npos);
  answers = {{200, R"({"data":{"friends":[{"id":1,"avatar_image":"z"}]}})"}};
  EXPECT_EQ(friends.Links(base::Context(), 42)->at("1"), "z");
  answers = {{404, ""}};
  EXPECT_TRUE(friends.Links(base::Context(), 42).error().Is(media::kErrRefused));
}

// The seed fills the private key, so 'a' and 'b' give two different key pairs, while the context
// and health keys are the same in both.
keys::Record RecordFor(char seed) {
  const std::string priv(32, seed);
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  return r;
}

// The engine with a manual clock and executor, a counting download and a processor that turns any
// bytes into a small photo (ProcessTo has tests of its own).
struct Rig {
  // Starts well away from the zero time, which the engine reads as no attempt made yet.
  std::shared_ptr<clock::ManualClock> clk =
      std::make_shared<clock::ManualClock>(clock::Time{} + std::chrono::hours(1000));
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<keys::MemoryHolder> holder =
      std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  // Taken by the fake download, the link source and Downloads(), which may run on different
  // threads.
  std::mutex mu;
  // Failed attempts are counted too, since the count goes up before a failure is looked up.
  std::map<std::string, int> downloads;  // by link
  std::map<std::string, base::Error> failures;
  std::map<std::string, std::string> atom_links;
  std::atomic<int> profile_asks{0};
  base::Result<std::string> profile_answer = std::string("");
  std::shared_ptr<Engine> engine;
  // Asked with the fetch's scope before a picture is made; false: it ran past the scope's end.
  std::function<bool(const base::Context& fetch)> on_process;

  // Set when the fetch tasks run on real workers: then a call needs no one to run them.
  std::shared_ptr<clock::PoolExecutor> pool;

  // The picture cache on a real folder, when the rig has one.
  std::string disk_root;
  std::shared_ptr<pixcache::Cache> disk;

  // Builds the engine on an unlocked key for account 42. The signed-in user is atom 990, so asking
  // for id 990 takes the own-photo path. No friends list is configured, so an id missing from
  // atom_links has no link at all.
  explicit Rig(bool with_profile = false, bool on_pool = false, bool with_disk = false) {
    if (on_pool) pool = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{4});
    EXPECT_TRUE(holder->Install(42, RecordFor('a')));
    Config c;
    if (with_disk) {
      // mkdtemp writes the final name into its argument, so this has to be a writable array.
      char tmpl[] = "/tmp/avatars-disk-XXXXXX";
      disk_root = ::mkdtemp(tmpl);
      std::filesystem::create_directory(disk_root + "/quivlets-node");
      pixcache::Config pc;
      pc.dir = disk_root + "/quivlets-node/pictures";
      pc.holder = [h = holder] { return std::shared_ptr<keys::Holder>(h); };
      pc.atom = [] { return std::string("42"); };
      pc.device = [] { return std::string("dev-1"); };
      // The cache and the engine run on the same manual clock, so one Advance moves both.
      pc.clock = clk;
      auto made = pixcache::Cache::New(std::move(pc));
      EXPECT_TRUE(made);
      if (made) disk = *made;
      c.disk = disk;
    }
    c.clock = clk;
    if (pool) {
      c.executor = pool;
    } else {
      c.executor = ex;
    }
    c.holder = holder;
    c.net = [this](const base::Context&, const std::string& link, int64_t cap) -> base::Result<media::Blob> {
      EXPECT_EQ(cap, kDownloadCap);
      std::lock_guard l(mu);
      ++downloads[link];
      if (auto it = failures.find(link); it != failures.end()) return base::Fail(it->second);
      // The body contains the link, so the data of an answer tells which link it was fetched from.
      return media::Blob{keys::SecureBytes::From("picture of " + link), "image/jpeg"};
    };
    c.process = [this](const base::Context& fetch,
                       std::span<const uint8_t> b) -> tl::expected<Photo, std::string> {
      // Mimics a processor that stopped because its scope ended, the case that Load turns into the
      // scope's own error.
      if (on_process && !on_process(fetch)) return tl::unexpected(std::string(kPastDeadline));
      return Photo{"image/jpeg", std::string(b.begin(), b.end()), 8, 8};
    };
    c.self = [] { return Self{990, "", true}; };
    // Without a profile call the engine falls back to the session's link, which is empty here.
    if (with_profile) {
      c.profile = [this](const base::Context&, int64_t atom) -> base::Result<std::string> {
        EXPECT_EQ(atom, 990);
        ++profile_asks;
        return profile_answer;
      };
    }
    engine = Engine::New(std::move(c));
    // Only atoms have a source; with none for spaces, each space request ends as not found.
    engine->SetSources(
        [this](const std::string& id) {
          std::lock_guard l(mu);
          auto it = atom_links.find(id);
          return it == atom_links.end() ? std::string() : it->second;
        },
        nullptr);
  }
  ~Rig() {
    // The tasks' hold on the engine ends here, not on a worker that would then own the pool's end.
    if (pool) pool->Drain();
    // The engine goes before the cache it uses, and the folder is removed only after both have
    // been released.
    engine.reset();
    disk.reset();
    if (!disk_root.empty()) std::filesystem::remove_all(disk_root);
  }
  // The lock is needed even for reading, because operator[] inserts a zero for a link not yet
  // seen.
  int Downloads(const std::string& link) {
    std::lock_guard l(mu);
    return downloads[link];
  }
  // Get on a thread of its own while this one runs the fetch tasks.
  base::Result<GetResult> Call(const std::string& who, const std::string& id, base::Context ctx = {}) {
    // The pool's workers run the task, so this thread can simply block in Get.
    if (pool) return engine->Get(ctx, who, id);
    // The lambda captures the arguments by reference, which holds because this function waits for
    // the result before it returns.
    auto f = std::async(std::launch::async, [&] { return engine->Get(ctx, who, id); });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) ex->RunPending();
    return f.get();
  }
};

// Turns a result into one comparable string, "reason: message", falling back to the plain error
// text when there is no problem attached.
std::string Reason(const base::Result<GetResult>& r) {
  if (r) return "ok";
  const rpc::Error e = rpc::AsError(r.error());
  return e.problem ? e.problem->reason + ": " + e.problem->message : r.error().Text();
}

TEST(AvatarEngine, AnswersAndRefuses) {
  Rig rig;
  rig.atom_links = {{"7", kPhoto}, {"8", "https://evil.example/p.jpg"}};
  auto got = rig.Call("atom", "7");
  ASSERT_TRUE(got) << Reason(got);
  EXPECT_EQ(got->v, rig.engine->V(kPhoto));
  EXPECT_EQ(got->mime, "image/jpeg");
  EXPECT_EQ(got->data, base::Base64StdEncode(std::string("picture of ") + kPhoto));
  // A link that the policy refuses looks to the caller just like a missing one.
  EXPECT_EQ(Reason(rig.Call("atom", "8")), "not_found: no photo for that one");
  EXPECT_EQ(Reason(rig.Call("atom", "9")), "not_found: no photo for that one");
  EXPECT_EQ(Reason(rig.Call("space", "1")), "not_found: no photo for that one");
  // An unknown kind or an empty id is an error in the call itself, so it gets its own code and not
  // the not_found answer.
  for (auto [who, id] : {std::pair{"group", "7"}, std::pair{"atom", ""}}) {
    auto bad = rig.Call(who, id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(rpc::AsError(bad.error()).code, rpc::kInvalidParams);
  }
  EXPECT_EQ(rig.engine->V("https://evil.example/p.jpg"), "");
  EXPECT_EQ(rig.engine->V(""), "");
  EXPECT_EQ(rig.Downloads(kPhoto), 1);
}

// The two ids have links that differ only in the signature, so they share a version. The second
// caller joins the first one's flight, or finds the photo in memory if that flight has already
// ended.
TEST(AvatarEngine, TwoCallersOneDownload) {
  Rig rig;
  const std::string resigned = "https://storage.googleapis.com/quivlets-app.appspot.com/u/1.jpg?sig=2";
  rig.atom_links = {{"7", kPhoto}, {"8", resigned}};
  auto a = std::async(std::launch::async, [&] { return rig.engine->Get({}, "atom", "7"); });
  while (rig.ex->Pending() == 0) std::this_thread::yield();
  auto b = std::async(std::launch::async, [&] { return rig.engine->Get({}, "atom", "8"); });
  while (a.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready ||
         b.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // Runs the tasks until both callers are done, since either one may have posted the fetch.
    rig.ex->RunPending();
  }
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // The sum is checked because the single fetch may have used either link.
  EXPECT_EQ(rig.Downloads(kPhoto) + rig.Downloads(resigned), 1);
}

// Three links fail in three ways, and each failure is remembered for its own time. All the steps
// run on the manual clock, so no time passes between the first calls.
TEST(AvatarEngine, NegativeCacheTimes) {
  Rig rig;
  const std::string dead = "https://storage.googleapis.com/quivlets-app.appspot.com/u/dead.jpg";
  const std::string down = "https://storage.googleapis.com/quivlets-app.appspot.com/u/down.jpg";
  const std::string gone = "https://storage.googleapis.com/quivlets-app.appspot.com/u/gone.jpg";
  rig.atom_links = {{"1", dead}, {"2", down}, {"3", gone}};
  rig.failures = {
      {dead, base::Error("media: refused")}, {down, media::kErrUnreachable}, {gone, media::kErrGone}};
  EXPECT_EQ(Reason(rig.Call("atom", "1")), "not_found: no photo for that one");
  EXPECT_EQ(Reason(rig.Call("atom", "2")), "offline: storage did not answer");
  EXPECT_EQ(Reason(rig.Call("atom", "3")), "offline: that photo's link has expired");
  // These three are answered from the negative cache. The expired link keeps its own message,
  // while the unreachable one now reads as not found.
  EXPECT_EQ(Reason(rig.Call("atom", "1")), "not_found: no photo for that one");
  EXPECT_EQ(Reason(rig.Call("atom", "2")), "not_found: no photo for that one");
  EXPECT_EQ(Reason(rig.Call("atom", "3")), "offline: that photo's link has expired");
  EXPECT_EQ(rig.Downloads(dead) + rig.Downloads(down) + rig.Downloads(gone), 3);
  // 21 seconds is past the 20 for an unreachable storage but well inside the 10 minutes for a
  // refusal, so only the second link is tried again.
  rig.clk->Advance(std::chrono::seconds(21));
  rig.Call("atom", "1");
  rig.Call("atom", "2");
  EXPECT_EQ(rig.Downloads(dead), 1);
  EXPECT_EQ(rig.Downloads(down), 2);
  // 10 minutes and 21 seconds after its failure the refused link may be tried again, and with the
  // failure taken away it succeeds.
  rig.clk->Advance(std::chrono::minutes(10));
  rig.failures.erase(dead);
  EXPECT_TRUE(rig.Call("atom", "1"));
  EXPECT_EQ(rig.Downloads(dead), 2);
}

// Follows one photo through a lock, an unlock, a change of account and the loss of the key.
TEST(AvatarEngine, KeyStates) {
  Rig rig;
  rig.atom_links = {{"7", kPhoto}};
  ASSERT_TRUE(rig.Call("atom", "7"));
  rig.holder->Lock();
  // KeyChanged was not called, so this shows that Get looks at the holder itself.
  EXPECT_EQ(Reason(rig.Call("atom", "7")), "key_locked: the key is locked");
  ASSERT_TRUE(rig.holder->Unlock());
  EXPECT_TRUE(rig.Call("atom", "7"));
  EXPECT_EQ(rig.Downloads(kPhoto), 1);  // the same account's photos stayed
  rig.holder->Lock();
  rig.engine->KeyChanged();
  // Another account's key: the engine still remembers 42 from before the lock, sees 43 and drops
  // the photos.
  ASSERT_TRUE(rig.holder->Install(43, RecordFor('b')));
  rig.engine->KeyChanged();
  EXPECT_EQ(rig.engine->Held(), 0u);
  EXPECT_TRUE(rig.Call("atom", "7"));
  EXPECT_EQ(rig.Downloads(kPhoto), 2);
  // With no key left, the Get below both refuses and wipes what was held.
  ASSERT_TRUE(rig.holder->Forget());
  EXPECT_EQ(Reason(rig.Call("atom", "7")), "no_key: this laptop holds no key");
  EXPECT_EQ(rig.engine->Held(), 0u);
}

// Uses the pool, so the 601 calls are served by workers and need no manual runs.
TEST(AvatarEngine, LruKeepsSixHundred) {
  Rig rig(false, true);
  for (int i = 0; i <= 600; ++i) {
    rig.atom_links[std::to_string(i)] =
        "https://storage.googleapis.com/quivlets-app.appspot.com/u/" + std::to_string(i) + ".jpg";
  }
  // Counts from 0 to 600 inclusive, one photo more than the limit.
  for (int i = 0; i <= 600; ++i) ASSERT_TRUE(rig.Call("atom", std::to_string(i)));
  EXPECT_EQ(rig.engine->Held(), 600u);
  // The 601st photo pushed out the least recently used, photo 0: it downloads again, and a photo
  // touched just before stays.
  ASSERT_TRUE(rig.Call("atom", "600"));
  ASSERT_TRUE(rig.Call("atom", "0"));
  // Photo 0 was fetched once, evicted by photo 600, then fetched again, which makes two.
  EXPECT_EQ(rig.Downloads(rig.atom_links["0"]), 2);
  EXPECT_EQ(rig.Downloads(rig.atom_links["600"]), 1);
}

// The profile is asked for the user's own link once per unlock. The photo itself may stay in
// memory over the lock; only the link is asked for again.
TEST(AvatarEngine, OwnPhotoOncePerEpoch) {
  Rig rig(true);
  rig.profile_answer = std::string(kPhoto);
  ASSERT_TRUE(rig.Call("atom", "990"));
  ASSERT_TRUE(rig.Call("atom", "990"));
  EXPECT_EQ(rig.profile_asks.load(), 1);
  // The soft lock clears the remembered link, so the next request for it goes back to the profile.
  rig.holder->Lock();
  rig.engine->KeyChanged();
  ASSERT_TRUE(rig.holder->Unlock());
  ASSERT_TRUE(rig.Call("atom", "990"));
  EXPECT_EQ(rig.profile_asks.load(), 2);  // a new epoch asks again

  Rig offline(true);
  offline.profile_answer = base::Fail(media::kErrUnreachable);
  // With no profile answer and an empty session link there is nothing to fetch, so the call fails
  // without a download.
  EXPECT_FALSE(offline.Call("atom", "990"));
  EXPECT_FALSE(offline.Call("atom", "990"));
  EXPECT_EQ(offline.profile_asks.load(), 2);  // an unreachable profile is asked again
}

// Cancelling a caller's context ends its wait but not the fetch it started.
TEST(AvatarEngine, CallerWhoGivesUp) {
  Rig rig;
  rig.atom_links = {{"7", kPhoto}};
  base::Context ctx = base::Context::WithCancel(base::Context());
  auto f = std::async(std::launch::async, [&] { return rig.engine->Get(ctx, "atom", "7"); });
  while (rig.ex->Pending() == 0) std::this_thread::yield();
  // The task is posted but has not run, so only the cancellation can wake the caller.
  ctx.Cancel();
  EXPECT_EQ(Reason(f.get()), "offline: the photo has not come yet");
  // The abandoned fetch runs now and fills the cache, so the call after it needs no second
  // download.
  rig.ex->RunUntilIdle();
  EXPECT_TRUE(rig.Call("atom", "7"));
  EXPECT_EQ(rig.Downloads(kPhoto), 1);
}

// Processing runs under the download's own deadline, and a soft lock ends it: a picture still being
// decoded when the key locks is dropped, and the next call after the unlock fetches it again.
TEST(AvatarEngine, ProcessingEndsWithItsFetch) {
  Rig rig;
  rig.atom_links = {{"7", kPhoto}};
  // Tells the test thread that the processor has been entered; locking earlier could end the fetch
  // before it got that far.
  std::atomic<bool> processing{false};
  std::optional<base::Context::TimePoint> deadline;
  rig.on_process = [&](const base::Context& fetch) {
    // Written on the task's thread and read by the test only after task.get(), which orders the
    // two.
    deadline = fetch.Deadline();
    processing = true;
    while (!fetch.Done()) std::this_thread::yield();  // a picture that would never finish
    return false;
  };
  auto f = std::async(std::launch::async, [&] { return rig.engine->Get({}, "atom", "7"); });
  while (rig.ex->Pending() == 0) std::this_thread::yield();
  // The processor spins until its scope ends, so the task needs a thread of its own while this one
  // locks the key.
  auto task = std::async(std::launch::async, [&] { rig.ex->RunPending(); });
  while (!processing) std::this_thread::yield();
  rig.holder->Lock();
  // This cancels the engine's context, and the fetch scope made from it ends too, which lets the
  // processor return.
  rig.engine->KeyChanged();
  task.get();
  // The waiter sees that its fetch was cancelled, and Get then answers with the key's state as the
  // reason.
  EXPECT_EQ(Reason(f.get()), "key_locked: the key is locked");
  ASSERT_TRUE(deadline.has_value()) << "processing had no deadline";
  // The time left can only shrink from the 15 seconds that download and processing share.
  EXPECT_LE(*deadline - std::chrono::steady_clock::now(), std::chrono::seconds(15));

  rig.on_process = nullptr;
  ASSERT_TRUE(rig.holder->Unlock());
  EXPECT_TRUE(rig.Call("atom", "7"));
  // The first download's picture was dropped, so the photo had to be fetched a second time.
  EXPECT_EQ(rig.Downloads(kPhoto), 2);
}

// With a picture cache, a photo once fetched is kept in its faces class: after the memory is
// wiped, the next call answers from disk without a download; another account's key reads none of it.
TEST(AvatarEngine, FacesFromThePictureCache) {
  Rig rig(false, false, true);
  ASSERT_TRUE(rig.disk);
  rig.atom_links = {{"7", kPhoto}};
  auto first = rig.Call("atom", "7");
  ASSERT_TRUE(first) << Reason(first);
  // The row is there as soon as the call returns, because the fetch task writes to disk before it
  // wakes its waiters.
  EXPECT_EQ(rig.disk->Rows(), 1u);
  // Empties the memory only; the rows on disk stay.
  rig.engine->Reset();
  EXPECT_EQ(rig.engine->Held(), 0u);
  auto again = rig.Call("atom", "7");
  ASSERT_TRUE(again) << Reason(again);
  EXPECT_EQ(again->data, first->data);
  EXPECT_EQ(again->mime, first->mime);
  EXPECT_EQ(again->width, first->width);
  EXPECT_EQ(rig.Downloads(kPhoto), 1) << "the photo came from disk";
  EXPECT_EQ(rig.engine->Held(), 1u) << "and is held in memory again";

  rig.holder->Lock();
  rig.engine->KeyChanged();
  // Only the holder's key changes; the atom and device strings given to the cache stay the same.
  ASSERT_TRUE(rig.holder->Install(43, RecordFor('b')));
  rig.engine->KeyChanged();
  EXPECT_TRUE(rig.Call("atom", "7"));
  EXPECT_EQ(rig.Downloads(kPhoto), 2) << "another account's key opens none of the first one's faces";
}

TEST(AvatarEngine, ClassesOfFailure) {
  EXPECT_EQ(Classify(media::kErrUnreachable), "offline");
  EXPECT_EQ(Classify(media::kErrGone), "gone");
  EXPECT_EQ(Classify(media::kErrTooLarge), "too_large");
  // An error that matches none of the known kinds falls into the last class.
  EXPECT_EQ(Classify(base::Error("x")), "refused");
}

}  // namespace
}  // namespace quiv::avatars
