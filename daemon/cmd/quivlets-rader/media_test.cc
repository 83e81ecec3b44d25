// Black-box cases of the real daemon: media through the test cloud and saving received files.

#include "blackbox_rig.h"

// Media through the test build with --rig-hosts against the testcloud program: a photo uploaded in
// 512 KiB chunks ends sealed, goes out with dm.send and lands in the blob store sealed; a photo the
// friend sends as a plain storage link on a test host opens and reads back byte for byte, and every
// line stays under 1 MiB.
TEST_F(DaemonTest, MediaThroughTheTestCloud) {
  using namespace key_e2e;
  using namespace dm_e2e;
  using namespace media_e2e;
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  const std::string atom = F("atom");
  ASSERT_FALSE(SignedInAccount(cloud, root_).empty());
  const std::vector<std::string> args = MediaArgs(cloud, root_);
  Daemon d(root_);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  const json features = Field(c->Call("node.info"), {"result", "features"});
  ASSERT_TRUE(features.is_array()) << features.dump();
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::Contains("media"));
  UnlockAndLink(*c, cloud, d);
  if (HasFatalFailure()) return;

  // Out: three chunks, the last one short; sealed as the cloud's policy asks.
  const std::string photo = Png(2 * kChunk + 1000, 1);
  const auto before = Objects(cloud);
  json ref = Upload(*c, photo, "beach.png");
  ASSERT_TRUE(ref.is_object()) << ref.dump();
  EXPECT_EQ(ref["sealed"], "ss1");
  EXPECT_EQ(ref["size"], photo.size());
  const json p = SentOne(*c, cloud,
                         {{"thread_id", "7"},
                          {"client_id", "c-media-1"},
                          {"text", "the beach"},
                          {"media_ids", {ref["media_id"]}}});
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(OpenedBy(cloud, "7", Field(p, {"message"}), Field(p, {"iv"}), Field(p, {"sender_public_key"})),
            "the beach");
  EXPECT_FALSE(Field(p, {"pulse_metadata", "media_sealed"}).is_null()) << p.dump();
  // The blob store holds the secret-stream object and nowhere the plain bytes.
  auto after = Objects(cloud);
  size_t sealed = 0;
  for (const auto& [gs, o] : after) {
    EXPECT_TRUE(Field(o, {"sha256"}).is_string()) << o.dump();
    EXPECT_NE(Field(o, {"sha256"}), quiv::base::Sha256Hex(photo)) << gs;
    if (!before.count(gs) && Field(o, {"size"}) == SealedSize(photo.size())) ++sealed;
  }
  EXPECT_EQ(sealed, 1u) << json(after).dump();

  // In: an older phone's plain link on the storage test host, read back in windows.
  const std::string got = Png(3 * kChunk + 7, 2);
  json in = ReceivePhoto(*c, cloud, atom, "6001", got);
  ASSERT_TRUE(in.is_object());
  EXPECT_EQ(in["kind"], "image");
  EXPECT_EQ(in["sealed"], "legacy");
  EXPECT_EQ(OpenAndRead(*c, in["media_id"]), got);
  EXPECT_TRUE(c->Call("media.close", {{"media_id", in["media_id"]}}).contains("result"));
}

// Saving received files through the test build: a verified client through the installed stand-in
// shell saves a photo the friend sent into a granted folder, byte for byte, and opens it again by
// its id; any other client is refused. The daemon runs under bwrap with a 1 MiB tmpfs as a second
// granted folder, where a photo too large for it answers disk_full and leaves nothing behind: the
// next photo, which needs nearly all of that space, saves.
TEST_F(DaemonTest, SavingReceivedFilesThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace key_e2e;
  using namespace dm_e2e;
  using namespace media_e2e;
  const fs::path shell = InstallShell(root_);
  const fs::path docs = root_ / "Downloads";
  const fs::path small = root_ / "Small";
  fs::create_directories(docs);
  fs::create_directories(small);
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  const std::string atom = F("atom");
  ASSERT_FALSE(SignedInAccount(cloud, root_).empty());
  // The small file system is the daemon's own under bwrap; where bwrap cannot make one (no user
  // namespaces), root mounts it for the test instead, and only where neither works is the case left out.
  const bool under_bwrap = BwrapMakesTmpfs(root_ / "probe");
  std::optional<SmallMount> mounted;
  if (!under_bwrap) mounted.emplace(small);
  const bool small_fs = under_bwrap || mounted->mounted();
  std::vector<std::string> args;
  if (under_bwrap)
    args = {"--dev-bind",   "/",       "/", "--die-with-parent", "--size", "1048576", "--tmpfs",
            small.string(), kTestBuild};
  for (const auto& a : MediaArgs(cloud, root_)) args.push_back(a);
  Daemon d(root_);
  const fs::path opened = OpenerStandIn(d, root_);  // the opener a click reaches
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(under_bwrap ? "/usr/bin/bwrap" : kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = Str(Field(ready, {"socket"}));
  ASSERT_FALSE(socket.empty()) << ready.dump();
  const std::string token = Token(fs::path(socket).parent_path());
  Relay face(shell, socket);
  ASSERT_TRUE(face.conn && face.conn->ok());
  Conn& c = *face.conn;
  ASSERT_TRUE(c.Hello(token, "face").contains("result"));
  UnlockAndLink(c, cloud, d);
  if (HasFatalFailure()) return;

  const std::string docs_grant = Grant(c, token, docs, "read_write");
  const std::string small_grant = Grant(c, token, small, "read_write");
  ASSERT_FALSE(docs_grant.empty());
  ASSERT_FALSE(small_grant.empty());
  auto save = [&](Conn& via, const json& ref, const std::string& grant_id, const std::string& name) {
    const std::string id = Str(Field(ref, {"media_id"}));
    return via.Call("media.save", {{"media_id", id},
                                   {"grant_id", grant_id},
                                   {"name", name},
                                   {"gesture", {{"kind", "hold"}, {"held_ms", 900}}},
                                   {"witness", HandsWitness(token, "media.save", id, "hold", 900)}});
  };

  // Saved as it was sent, under the name asked for, and opened again by its id.
  const std::string photo = Png(700 * 1024, 3);
  json ref = ReceivePhoto(c, cloud, atom, "7001", photo);
  ASSERT_TRUE(ref.is_object());
  ASSERT_EQ(OpenAndRead(c, ref["media_id"]), photo);
  Conn direct(socket);
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(direct.Hello(token).contains("result"));
  EXPECT_EQ(save(direct, ref, docs_grant, "beach.png")["error"]["message"], "peer_not_trusted");
  EXPECT_FALSE(fs::exists(docs / "beach.png"));
  json saved = save(c, ref, docs_grant, "beach.png");
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"], (json{{"saved", true}, {"name", "beach.png"}}));
  EXPECT_EQ(ReadAll(docs / "beach.png"), photo);
  EXPECT_EQ(fs::status(docs / "beach.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  json again = save(c, ref, docs_grant, "beach.png");
  EXPECT_EQ(again["result"]["name"], "beach (2).png") << again.dump();
  // A click opens the copy written last, and shows its folder; the opener gets paths only.
  for (const char* how : {"open", "reveal"}) {
    json r = c.Call("media.saved.open",
                    {{"media_id", ref["media_id"]}, {"how", how}, {"click", {{"kind", "click"}}}});
    EXPECT_EQ(r["result"], (json{{"how", how}})) << r.dump();
  }
  EXPECT_EQ(ReadAll(opened), (docs / "beach (2).png").string() + "\n" + docs.string() + "\n");

  // The small file system: a photo larger than it is refused as a full disk, and leaves no file and
  // no temporary one; the next, which fits only into the space the first did not keep, saves.
  if (!small_fs) {
    GTEST_SKIP() << "the disk-full case needs a small tmpfs: neither bwrap nor mount can make one here";
  }
  const std::string large = Png(1536 * 1024, 4);
  json big = ReceivePhoto(c, cloud, atom, "7002", large);
  ASSERT_TRUE(big.is_object());
  ASSERT_EQ(OpenAndRead(c, big["media_id"]).size(), large.size());
  json full = save(c, big, small_grant, "large.png");
  EXPECT_EQ(full["error"]["message"], "disk_full") << full.dump();
  EXPECT_EQ(full["error"]["data"]["message"], "the disk is full; nothing was saved") << full.dump();
  const pid_t inside = under_bwrap ? BwrapChild(d.Pid()) : d.Pid();
  ASSERT_GT(inside, 0);
  EXPECT_TRUE(NamesIn(inside, small).empty());
  if (under_bwrap) {
    EXPECT_FALSE(fs::exists(small / "large.png"));  // the tmpfs is the daemon's alone
  }
  json open_big = c.Call("media.saved.open",
                         {{"media_id", big["media_id"]}, {"how", "reveal"}, {"click", {{"kind", "click"}}}});
  EXPECT_EQ(open_big["error"]["message"], "not_saved_here") << open_big.dump();
  const std::string fits = Png(900 * 1024, 5);
  json fit = ReceivePhoto(c, cloud, atom, "7003", fits);
  ASSERT_TRUE(fit.is_object());
  ASSERT_EQ(OpenAndRead(c, fit["media_id"]).size(), fits.size());
  json fitted = save(c, fit, small_grant, "fits.png");
  EXPECT_EQ(fitted["result"], (json{{"saved", true}, {"name", "fits.png"}})) << fitted.dump();
  EXPECT_EQ(NamesIn(inside, small), std::vector<std::string>{"fits.png"});
  EXPECT_EQ(quiv::base::Sha256Hex(
                ReadAll("/proc/" + std::to_string(inside) + "/root" + (small / "fits.png").string())),
            quiv::base::Sha256Hex(fits));

  // One audit row for each of the three saves that wrote, none for the refused ones.
  const std::string audit = ReadAll(root_ / "c" / "hands-audit.jsonl");
  size_t rows = 0;
  for (size_t at = 0; (at = audit.find("\"media.save\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 3u) << audit;
}

// Figures of media through the daemon's socket, against the testcloud program. Run by hand:
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='*MediaFigures*'
// A 64 MiB upload in 512 KiB chunks until "uploaded" (sealed as it goes out), against libsodium's
// secret stream over the same bytes and a plain PUT of them over loopback TLS (curl); then
// media.read of a 48 MiB received photo (a control body holds at most 80 MiB of base64).
TEST_F(DaemonTest, DISABLED_MediaFigures) {
  using namespace key_e2e;
  using namespace dm_e2e;
  using namespace media_e2e;
  using Clock = std::chrono::steady_clock;
  auto Ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  const std::string token = SignedInAccount(cloud, root_);
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> args = MediaArgs(cloud, root_);
  Daemon d(root_);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  UnlockAndLink(*c, cloud, d);
  if (HasFatalFailure()) return;
  const std::string big = Png(64u << 20, 9);
  const double mib = 64.0;

  // Raw secret stream: 64 KiB pieces into a buffer made before the timing.
  ASSERT_GE(sodium_init(), 0);
  std::string sealed_buf(SealedSize(big.size()), '\0');
  unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
  crypto_secretstream_xchacha20poly1305_keygen(key);
  auto t0 = Clock::now();
  crypto_secretstream_xchacha20poly1305_state st;
  auto* out = reinterpret_cast<unsigned char*>(sealed_buf.data());
  crypto_secretstream_xchacha20poly1305_init_push(&st, out, key);
  size_t w = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
  for (size_t off = 0; off < big.size(); off += 65536) {
    const size_t n = std::min<size_t>(65536, big.size() - off);
    unsigned long long got = 0;
    const unsigned char tag = off + n == big.size() ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0;
    crypto_secretstream_xchacha20poly1305_push(
        &st, out + w, &got, reinterpret_cast<const unsigned char*>(big.data()) + off, n, nullptr, 0, tag);
    w += got;
  }
  const double raw_seal_ms = Ms(Clock::now() - t0);

  // A plain PUT of the same bytes to a signed URL of the storage service.
  std::ofstream(root_ / "big.bin", std::ios::binary) << big;
  const std::string ca = (root_ / "ca.pem").string();
  auto shell = &CloudProgram::Shell;
  json signed_url = json::parse(shell("curl -s --cacert " + ca + " -H 'Authorization: Bearer " + token +
                                      "' -H 'Content-Type: application/json' " +
                                      "--data '{\"file_name\":\"raw.bin\",\"kind\":\"file\"}' " +
                                      cloud.Url("api_tls") + "/api/media/upload-url"),
                                nullptr, false);
  ASSERT_TRUE(signed_url.is_object()) << signed_url.dump();
  const std::string put_url = signed_url["data"]["upload_url"];
  t0 = Clock::now();
  const std::string code = shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + ca + " -T " +
                                 (root_ / "big.bin").string() + " '" + put_url + "'");
  const double raw_put_ms = Ms(Clock::now() - t0);
  EXPECT_EQ(code, "200");

  // Through the socket, sealed on the way out.
  t0 = Clock::now();
  json ref = Upload(*c, big, "big.png");
  const double upload_ms = Ms(Clock::now() - t0);
  ASSERT_TRUE(ref.is_object());
  EXPECT_EQ(ref["sealed"], "ss1");

  // media.read of a received photo already held.
  const std::string held = Png(48u << 20, 10);
  json in = ReceivePhoto(*c, cloud, F("atom"), "8001", held);
  ASSERT_TRUE(in.is_object());
  json o;
  for (int i = 0; i < 3000; ++i) {
    o = c->Call("media.open", {{"media_id", in["media_id"]}});
    if (!o.contains("result") || o["result"]["state"] != "fetching") break;
    ::usleep(20000);
  }
  ASSERT_EQ(o["result"]["state"], "ready") << o.dump();
  t0 = Clock::now();
  size_t back = 0;
  for (bool eof = false; !eof;) {
    json r = c->Call("media.read", {{"media_id", in["media_id"]}, {"offset", back}, {"length", kChunk}});
    ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    back += Unbase64(r["result"]["data"]).size();
    eof = r["result"]["eof"];
  }
  const double read_ms = Ms(Clock::now() - t0);
  EXPECT_EQ(back, held.size());

  std::printf("raw secret stream, 64 MiB: %.0f ms (%.0f MiB/s)\n", raw_seal_ms, mib / raw_seal_ms * 1000);
  std::printf("plain PUT over loopback TLS, 64 MiB: %.0f ms (%.1f MiB/s)\n", raw_put_ms,
              mib / raw_put_ms * 1000);
  std::printf("upload through the socket to uploaded, 64 MiB sealed: %.0f ms (%.1f MiB/s)\n", upload_ms,
              mib / upload_ms * 1000);
  std::printf("media.read through the socket, 48 MiB: %.0f ms (%.1f MiB/s)\n", read_ms,
              48.0 / read_ms * 1000);
}
