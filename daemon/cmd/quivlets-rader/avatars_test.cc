// Black-box cases of the real daemon: avatars and picture refs.

#include "blackbox_rig.h"

// People's photos through the daemon: friends' links from the account API, fetched over verified
// TLS from the test cloud's storage and profile-photo hosts under their own names, re-encoded before
// the client sees them; failing hosts are not asked again while their answer is remembered, and a
// hostile picture costs neither time nor memory.
TEST_F(DaemonTest, AvatarsThroughTheTestCloud) {
  using namespace key_e2e;
  using namespace pictures_e2e;
  using quiv::testcloud::PictureHosts;
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& cloud = *rig.cloud;
  std::ofstream(root_ / "hosts.txt") << quiv::testcloud::HostMapText(cloud);
  std::vector<std::string> args = rig.args;
  // Photos come with the message engines, which need the social address.
  args.insert(args.end(),
              {"--rig-hosts", (root_ / "hosts.txt").string(), "--socket-url", cloud.Url("social", true)});

  auto& store = quiv::testcloud::StorageOf(cloud);
  store.Put("gs://quivlets-test/avatars/7/p.jpg", {Fixture("orient6.jpg"), "image/jpeg"});
  store.Put("gs://quivlets-test/avatars/self/me.png", {Fixture("opaque_rgba.png"), "image/png"});
  auto& pics = quiv::testcloud::PicturesOf(cloud);
  // The profile host is asked for the 512 px size whatever size the link names.
  pics.Put("https://lh3.photos.test/a/semi=s512-c", {Fixture("one_semi.png"), "image/png"});
  // A JPEG header declaring 65,500 by 65,500 in front of a real picture's scans.
  std::string huge("\xff\xd8\xff\xc0\x00\x11\x08\xff\xdc\xff\xdc\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
                   21);
  huge += Fixture("progressive.jpg").substr(2);
  pics.Put("https://lh5.photos.test/a/bomb=s512", {huge, "image/jpeg"});
  pics.Script("https://lh4.photos.test/a/gone=s512", {.status = 404});
  pics.Script("https://lh4.photos.test/a/busy=s512", {.status = 503});
  pics.Script("https://lh4.photos.test/a/moved=s512", {.location = "https://lh3.photos.test/a/semi=s512-c"});
  pics.Script("https://lh4.photos.test/a/huge=s512", {.oversize = 10485761});
  const json friends = {
      {{"id", 7}, {"avatar_image", "https://storage.test/quivlets-test/avatars/7/p.jpg"}},
      {{"id", 8}, {"avatar_image", "https://lh3.photos.test/a/semi=s96-c"}},
      {{"id", 9}, {"avatar_image", "https://lh4.photos.test/a/gone=s96"}},
      {{"id", 10}, {"avatar_image", "https://lh4.photos.test/a/busy=s96"}},
      {{"id", 11}, {"avatar_image", "https://lh4.photos.test/a/moved=s96"}},
      {{"id", 12}, {"avatar_image", "https://lh4.photos.test/a/huge=s96"}},
      {{"id", 13}, {"avatar_image", "https://lh5.photos.test/a/bomb=s96"}},
      // Outside the policy: a port, an IP host, plain http. None is dialled.
      {{"id", 14}, {"avatar_image", "https://lh3.photos.test:443/a/semi=s96-c"}},
      {{"id", 15}, {"avatar_image", "https://127.0.0.1/a/semi"}},
      {{"id", 16}, {"avatar_image", "http://lh3.photos.test/a/semi"}},
  };
  cloud.Route("api", "GET", "/friends",
              [friends](const quiv::testcloud::HttpRequest&, quiv::testcloud::State&) {
                return quiv::testcloud::HttpResponse::Json(200, {{"friends", friends}});
              });
  cloud.state().With([&](quiv::testcloud::Data& d) {
    d.accounts[rig.user].avatar = "https://storage.test/quivlets-test/avatars/self/me.png";
  });

  Daemon d(root_);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  // Without the key nothing is fetched.
  EXPECT_EQ(c->Call("avatar.get", {{"who", "atom"}, {"id", "7"}})["error"]["data"]["reason"], "no_key");
  HandOff(*c, rig, d);
  if (HasFatalFailure()) return;
  ASSERT_EQ(WaitKey(*c, "unlocked"), "unlocked");

  auto photo = [&](const std::string& id, const std::string& mime, int w, int h) {
    json r = c->Call("avatar.get", {{"who", "atom"}, {"id", id}});
    ASSERT_TRUE(r.contains("result")) << id << " " << r.dump() << d.Stderr();
    EXPECT_EQ(r["result"]["mime"], mime) << id;
    EXPECT_EQ(r["result"]["width"], w) << id;
    EXPECT_EQ(r["result"]["height"], h) << id;
    const std::string bytes = Unbase64(r["result"]["data"].get<std::string>());
    EXPECT_LE(bytes.size(), 262144u) << id;
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << id;
    EXPECT_EQ(bytes.find("iCCP"), std::string::npos) << id;
    EXPECT_EQ(r.dump().find("photos.test"), std::string::npos) << "a link reached the client";
    EXPECT_EQ(r.dump().find("storage.test"), std::string::npos) << "a link reached the client";
  };
  // 600 by 400 turned a quarter: 341 by 512; the semi-transparent pixel keeps the PNG.
  photo("7", "image/jpeg", 341, 512);
  photo("8", "image/png", 64, 64);
  photo(rig.user, "image/jpeg", 64, 64);
  if (HasFailure()) return;

  struct Failing {
    const char* id;
    const char* url;  // what the daemon asks for
    const char* reason;
  };
  const Failing failing[] = {
      {"9", "https://lh4.photos.test/a/gone=s512", "offline"},   // the link has expired
      {"10", "https://lh4.photos.test/a/busy=s512", "offline"},  // storage did not answer
      {"11", "https://lh4.photos.test/a/moved=s512", "not_found"},
      {"12", "https://lh4.photos.test/a/huge=s512", "not_found"},
  };
  for (const auto& f : failing) {
    json r = c->Call("avatar.get", {{"who", "atom"}, {"id", f.id}});
    EXPECT_EQ(r["error"]["data"]["reason"], f.reason) << f.id << " " << r.dump();
    // Asked again at once: answered from memory of the failure, without a request.
    json again = c->Call("avatar.get", {{"who", "atom"}, {"id", f.id}});
    EXPECT_TRUE(again.contains("error")) << f.id;
    EXPECT_EQ(pics.Count(f.url), 1u) << f.url;
  }
  EXPECT_EQ(pics.Count("https://lh3.photos.test/a/semi=s512-c"), 1u) << "the redirect was followed";

  // A header declaring 65,500 by 65,500 is refused before any pixel is allocated: quickly, and the
  // daemon's peak memory hardly moves (the bound is generous for a sanitizer build on a loaded machine).
  const long before = PeakKiB(d.Pid());
  const auto t0 = std::chrono::steady_clock::now();
  json bomb = c->Call("avatar.get", {{"who", "atom"}, {"id", "13"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(bomb["error"]["data"]["reason"], "not_found") << bomb.dump();
  EXPECT_EQ(pics.Count("https://lh5.photos.test/a/bomb=s512"), 1u);
  EXPECT_LT(PeakKiB(d.Pid()) - before, 32 * 1024);

  for (const char* id : {"14", "15", "16"}) {
    json r = c->Call("avatar.get", {{"who", "atom"}, {"id", id}});
    EXPECT_EQ(r["error"]["data"]["reason"], "not_found") << id;
  }
  EXPECT_EQ(pics.Count("https://lh3.photos.test/a/semi=s512-c"), 1u) << "a refused link was dialled";

  // The own photo came through the profile, which is not asked again in this epoch.
  const size_t profile_asks = cloud.Requests("api", "/user/profile", "GET").size();
  EXPECT_GE(profile_asks, 1u);
  photo(rig.user, "image/jpeg", 64, 64);
  EXPECT_EQ(cloud.Requests("api", "/user/profile", "GET").size(), profile_asks);

  // Every photo line and link stays out of the log.
  const std::string logs = c->Call("diag.logs.tail")["result"]["lines"].dump();
  for (const char* s : {"photos.test", "storage.test", "avatars/7"})
    EXPECT_EQ(logs.find(s), std::string::npos) << s;
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// The picture cache is off in this build: start-up removes the folder an earlier build left in the
// private XDG cache folder, following no link and zeroing no file the cache does not own alone, and
// a start without such a folder says nothing about it.
TEST_F(DaemonTest, LeftoverPictureCacheRemovedAtStartUp) {
  const fs::path pictures = root_ / "cache" / "quivlets-node" / "pictures";
  auto start_and_stop = [&] {
    Daemon d(root_);
    d.Start(kTestBuild);
    ASSERT_TRUE(d.Ready().is_object()) << d.Stderr();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
    const std::string err = d.Stderr();
    fs::remove(root_ / "stderr.txt");
    for (const char* word : {"pixcache", "picture cache"})
      EXPECT_EQ(err.find(word), std::string::npos) << err;
  };
  start_and_stop();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(pictures));

  // Outside files the planted folder reaches: a folder its "e" links to, a file its "k" shares data
  // with, a file its "k.w" links to.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "photos");
  std::ofstream(outside / "photos" / "holiday.jpg") << "holiday";
  std::ofstream(outside / "secret.bin") << "secret bytes";
  std::ofstream(outside / "notes.txt") << "notes";
  fs::create_directories(pictures / "old" / "ab");
  std::ofstream(pictures / "old" / "ab" / "entry") << std::string(64, 'x');
  fs::create_directory_symlink(outside / "photos", pictures / "e");
  fs::create_hard_link(outside / "secret.bin", pictures / "k");
  fs::create_symlink(outside / "notes.txt", pictures / "k.w");

  Daemon d(root_);
  d.Start(kTestBuild);
  ASSERT_TRUE(d.Ready().is_object()) << d.Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(pictures))) << d.Stderr();
  EXPECT_EQ(ReadAll(outside / "photos" / "holiday.jpg"), "holiday");
  EXPECT_EQ(ReadAll(outside / "secret.bin"), "secret bytes");
  EXPECT_EQ(ReadAll(outside / "notes.txt"), "notes");
  EXPECT_TRUE(fs::exists(root_ / "cache" / "quivlets-node")) << "only the pictures folder goes";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

namespace quiv::rader {
namespace {

// picture.get through the daemon: a ref the daemon never minted names no picture, whatever its class
// letter, and the account's own pictures need the key before anything is looked up; a text that is
// not a ref, or a size that is none of the three, is a parameter fault.
TEST_F(DaemonTest, PictureRefsNotMintedAreRefused) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
  ASSERT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_in");
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("pictures"));
  const std::string hex(20, 'a');
  struct Case {
    std::string ref, size;
    int code;  // 0: a problem named by `message`
    const char* message;
  };
  const Case cases[] = {
      {"pt_" + hex, "card", 0, "not_found"},
      {"py_" + hex, "thumb", 0, "not_found"},
      {"pa_" + hex, "wide", 0, "not_found"},
      {"pn_" + hex, "card", 0, "not_found"},
      {"pq_" + hex, "card", 0, "not_found"},  // no such class
      {"pc_" + hex, "card", 0, "no_key"},     // the own pictures wait for the key
      {"pt_" + std::string(20, 'A'), "card", -32602, nullptr},
      {"pt_" + hex + "0", "card", -32602, nullptr},
      {"https://image.tmdb.test/t/p/w500/abc123.jpg", "card", -32602, nullptr},
      {"pt_" + hex, "huge", -32602, nullptr},
  };
  for (const auto& k : cases) {
    json r = c->Call("picture.get", {{"ref", k.ref}, {"size", k.size}});
    ASSERT_TRUE(r.contains("error")) << k.ref << " " << r.dump();
    if (k.code != 0) {
      EXPECT_EQ(r["error"]["code"], k.code) << k.ref << " " << k.size << " " << r.dump();
    } else {
      EXPECT_EQ(r["error"]["message"], k.message) << k.ref << " " << r.dump();
    }
  }
  // No picture host was asked for any of them.
  EXPECT_TRUE(quiv::testcloud::PicturesOf(*rig.cloud).Counts().empty());
  node.face.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace quiv::rader
