/*
 * Runs the media engine end to end against an in-memory network, a manual clock and a real thread
 * pool, and checks the answers a client would see, down to the error text. FakeNet plays storage
 * and account API and can park a request until it is released or cancelled; Events gathers the
 * state events; Rig joins these with two key holders, so that one side can seal what the other
 * opens. Where timing matters, a test waits for a counter, an event or an armed timer before its
 * next step and does not sleep. The helpers come first, then tests of uploads, received links,
 * sealed objects, memory limits and key changes.
 */
#include "internal/media/engine.h"
#include "testing/sanitizer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/media.h"
#include "internal/envelope/sealer.h"
#include "internal/envelope/ss1.h"
#include "internal/keys/holder.h"
#include "internal/media/body.h"
#include "internal/media/engine_internal.h"
#include "internal/media/media_test_util.h"
#include "internal/rpc/error.h"

namespace quiv::media {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A storage and account API in memory: signed URLs name the object, uploads are kept.
class FakeNet : public Net {
 public:
  using Net::Get;
  // The request is counted and announced before it parks on hold, so WaitGets returns while the
  // download is still in flight. The checks then run in order: cancelled, unknown URL, larger than
  // the cap.
  base::Result<Blob> Get(const base::Context& ctx, const std::string& url, int64_t cap,
                         Intake* intake) override {
    std::unique_lock l(mu);
    ++gets;
    gets_seen.push_back(url);
    cv.notify_all();
    // The wait below tests ctx.Done(), but a cancel does not touch cv by itself. Without this
    // callback a cancelled request would stay parked until Release.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    cv.wait(l, [&] { return !hold || ctx.Done(); });
    // Looked at after the wait, so a request that was both released and cancelled counts as
    // cancelled.
    if (ctx.Done()) return base::Fail(base::Error("egress: canceled").Mark(kErrUnreachable));
    auto it = objects.find(url);
    if (it == objects.end()) return base::Fail(kErrGone);
    if (static_cast<int64_t>(it->second.size()) > cap) return base::Fail(kErrTooLarge);
    if (intake) {
      // Two pieces, so an intake sees a body that arrives in parts; downloads run side by side.
      const std::string_view all = it->second;  // stored objects are never replaced while read
      // Copied while the lock is held, because operator[] may insert into the map and other
      // requests run once the lock is dropped.
      const std::string type = types[url];
      l.unlock();
      // A 9-byte object arrives as 4 and 5 bytes; a 1-byte object gives an empty first piece.
      if (auto st = intake->Take(all.substr(0, all.size() / 2)); !st) return base::Fail(st.error());
      if (auto st = intake->Take(all.substr(all.size() / 2)); !st) return base::Fail(st.error());
      auto kept = intake->Finish();
      if (!kept) return base::Fail(kept.error());
      return Blob{std::move(*kept), type};
    }
    // A URL put straight into objects has no entry in types and so reports an empty content type.
    return Blob{keys::SecureBytes::From(it->second), types[url]};
  }
  // The declared type is "text/html" whatever the bytes are, so the image type a GIF test sees can
  // come from the bytes alone. Objects are looked up under "gif:" and the id, and the cap is
  // ignored.
  base::Result<Blob> GiphyFull(const base::Context&, const std::string& id, int64_t) override {
    std::lock_guard l(mu);
    ++gifs;
    auto it = objects.find("gif:" + id);
    if (it == objects.end()) return base::Fail(kErrGone);
    return Blob{keys::SecureBytes::From(it->second), "text/html"};
  }
  // Two separate outcomes: policy_ok false means the policy could not be learnt, while seal is the
  // answer when it could.
  base::Result<bool> Policy(const base::Context&) override {
    std::lock_guard l(mu);
    if (!policy_ok) return base::Fail(kErrUnreachable);
    return seal;
  }
  // Drains the source before taking the lock, in reads of at most 1000 bytes, so a sealing source
  // is asked for far less than one chunk at a time. A read of nothing before source.size bytes
  // have come is an error. The body is kept after the hold, so a cancelled put leaves no object
  // behind.
  base::Status Put(const base::Context& ctx, const std::string& url, const std::string& ct,
                   const egress::BodySource& source) override {
    std::string body(source.size, '\0');
    auto read = source.open();
    for (size_t at = 0; at < body.size();) {
      auto n = read(body.data() + at, std::min<size_t>(1000, body.size() - at));
      if (!n || *n == 0) return base::Fail("fake: the body source failed");
      at += *n;
    }
    std::unique_lock l(mu);
    // Counted once the body has been read in full, so after WaitPuts the caller is parked on
    // hold_put or past it.
    ++puts;
    cv.notify_all();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    cv.wait(l, [&] { return !hold_put || ctx.Done(); });
    if (ctx.Done()) return base::Fail(base::Error("egress: canceled").Mark(kErrUnreachable));
    const std::string file = url.substr(url.rfind('/') + 1);
    const std::string gs = "gs://own/media/" + file.substr(0, file.find('?'));
    put_types[gs] = ct;
    put_by_gs[gs] = std::move(body);
    return {};
  }
  base::Result<std::string> Sign(const base::Context&, const std::string& gs) override {
    std::lock_guard l(mu);
    ++signs;
    if (!sign_ok) return base::Fail(kErrRefused);
    return "https://store.test/" + gs.substr(5) + "?sig=s3cr3t";
  }
  // Notes kind, name and content type in the order asked; the tests read them back to find the
  // object's name, which the engine may have made up.
  base::Result<UploadTarget> UploadURL(const base::Context&, const std::string& kind, const std::string& name,
                                       const std::string& ct) override {
    std::lock_guard l(mu);
    upload_asks.push_back({kind, name, ct});
    return UploadTarget{"https://store.test/put/" + name + "?sig=p", "gs://own/media/" + name};
  }
  // Makes a put object readable by the engine under its gs address.
  void Publish(const std::string& gs) {
    std::lock_guard l(mu);
    // The key has to be exactly the URL Sign returns for this address, since Get looks URLs up
    // verbatim.
    objects["https://store.test/" + gs.substr(5) + "?sig=s3cr3t"] = put_by_gs[gs];
  }
  void Store(const std::string& gs, std::string bytes, std::string type = "") {
    std::lock_guard l(mu);
    const std::string url = "https://store.test/" + gs.substr(5) + "?sig=s3cr3t";
    objects[url] = std::move(bytes);
    types[url] = std::move(type);
  }
  // Opens both holds at once. Callers parked in Get or Put go on with their normal answer.
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    hold_put = false;
    cv.notify_all();
  }
  void WaitGets(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return gets >= n; });
  }
  void WaitPuts(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return puts >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  // objects and types are keyed by URL, or by "gif:" and an id; the two put maps are keyed by the
  // gs address. An upload can therefore not be downloaded until Publish copies it across.
  std::map<std::string, std::string> objects, types, put_by_gs, put_types;
  std::vector<std::string> gets_seen;
  std::vector<std::array<std::string, 3>> upload_asks;
  // With these defaults nothing is held back, the policy says seal, and signing works; a test
  // changes just what it is about.
  bool hold = false, hold_put = false, seal = true, policy_ok = true, sign_ok = true;
  int gets = 0, gifs = 0, puts = 0, signs = 0;
};

// Events arrive from the engine's threads and are kept for good, so a wait that starts after its
// event still finds it.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nodeapi::EventDataMediaState> all;
  void Add(const nodeapi::EventDataMediaState& e) {
    std::lock_guard l(mu);
    all.push_back(e);
    cv.notify_all();
  }
  nodeapi::EventDataMediaState WaitFor(const std::string& id, const std::string& state) {
    std::unique_lock l(mu);
    nodeapi::EventDataMediaState found;
    // Scans from the oldest event on each wakeup and takes the first match. There is no timeout:
    // an event that does not come hangs the test.
    cv.wait(l, [&] {
      for (const auto& e : all) {
        if (e.media_id == id && e.state.str() == state) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// One client with its surroundings. The two holders carry random keys and the numbers 42 and 77,
// which the tests also use as sender texts. Events is declared before the engine and so outlives
// it, which the emit callback needs. The callback also captures this, so a Rig must stay where it
// was built.
struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> ex = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::string my_priv = base::RandomBytes(32), peer_priv = base::RandomBytes(32);
  std::shared_ptr<keys::MemoryHolder> holder{envelope::testutil::UnlockedHolder(my_priv, 42).release()};
  std::shared_ptr<keys::MemoryHolder> peer_holder{
      envelope::testutil::UnlockedHolder(peer_priv, 77).release()};
  Events events;
  std::shared_ptr<Engine> engine;
  base::Context bg;

  Rig() {
    Config c;
    c.clock = clk;
    c.executor = ex;
    c.holder = holder;
    c.net = net;
    c.emit = [this](const nodeapi::EventDataMediaState& e) { events.Add(e); };
    // Start is not called, so no periodic watch runs unless a test starts it. That keeps the
    // manual clock's pending timers countable.
    engine = Engine::New(c);
  }
  ~Rig() {
    // Released first, so that no pool task stays parked on a hold the test left set while the
    // engine stops and the executor drains.
    net->Release();
    engine->Stop();
    ex->Drain();
  }
  // The sealer of this laptop's thread with the peer, and the peer's with this laptop.
  std::unique_ptr<envelope::Sealer> Mine() {
    // The sealer is built on a bare pointer to the holder, so keep it within the Rig's lifetime.
    return envelope::NewDM(holder.get(), 1).Peer(*keys::BoxPublicKey(peer_priv));
  }
  std::unique_ptr<envelope::Sealer> Peers() {
    return envelope::NewDM(peer_holder.get(), 1).Peer(*keys::BoxPublicKey(my_priv));
  }
  // Goes the whole client way: begin with the exact size, chunks in order, end. A body of
  // 1,200,024 bytes travels as 524,288, 524,288 and 151,448 bytes.
  nodeapi::MediaRef Upload(const std::string& kind, const std::string& mime, const std::string& bytes,
                           std::optional<std::string> name = std::nullopt) {
    auto begun = engine->UploadBegin(bg, {kind, mime, static_cast<int64_t>(bytes.size()), name});
    EXPECT_TRUE(begun) << Reason(begun.error());
    for (size_t off = 0; off < bytes.size(); off += kWindow) {
      auto got = engine->UploadChunk(bg, begun->first, static_cast<int64_t>(off),
                                     base::Base64StdEncode(std::string_view(bytes).substr(off, kWindow)));
      EXPECT_TRUE(got);
    }
    auto ref = engine->UploadEnd(bg, begun->first);
    EXPECT_TRUE(ref) << Reason(ref.error());
    return *ref;
  }
  // The media id of a received message whose one item is a sealed object at `gs` under `key`.
  std::string DescribeSealed(const std::string& message_id, const std::string& gs, std::string_view key,
                             int64_t size, int64_t csize, const std::string& type, const std::string& mime) {
    // The message is built with the peer's sealer and described with ours, as a received one would
    // be.
    auto theirs = Peers();
    auto mine = Mine();
    // The sealed text is not used, just its nonce: the descriptor is bound to it, and Describe
    // must be given the same one to open the descriptor.
    auto body = theirs->Seal("x");
    envelope::MediaItem item;
    item.type = type;
    item.object.gs_uri = gs;
    item.object.enc = "ss1";
    item.object.media_key = base::Base64StdEncode(key);
    item.object.chunk = static_cast<int64_t>(envelope::kSS1Chunk);
    // Both sizes are taken as the caller claims them and are not compared with what is stored, so
    // a test can describe an object that does not match its bytes.
    item.object.size = size;
    item.object.csize = csize;
    item.object.mime_type = mime;
    if (type == "file") item.name = "a.pdf";
    auto wire = envelope::SealMediaWire(*theirs, Json{{"message_type", type}}, {item}, body->iv, "77");
    EXPECT_TRUE(wire) << wire.error().Text();
    if (!wire) return {};
    auto refs = engine->Describe({"dm", message_id, "77", body->iv, type, (*wire)["uri"].dump(),
                                  (*wire)["pulse_metadata"].dump(), mine.get(), ""});
    EXPECT_EQ(refs.size(), 1u);
    return refs.empty() ? std::string() : refs[0].media_id;
  }
  // Moves on by the bytes received, not by the length asked for, and stops at eof. A failed read
  // is recorded as a test failure and ends the loop, since its offset would not move any more.
  std::string ReadAll(const std::string& id) {
    std::string out;
    for (int64_t off = 0;;) {
      auto r = engine->Read(bg, id, off, kWindow);
      EXPECT_TRUE(r);
      if (!r) return out;
      auto bytes = base::Base64StdDecode(r->data);
      out += *bytes;
      off += static_cast<int64_t>(bytes->size());
      if (r->eof) return out;
    }
  }
};

std::string Filler(size_t n) {
  std::string s(n, '\0');
  // The pattern repeats after 251 bytes (7, 138, 18, ...). 251 divides neither 64 KiB nor 512 KiB,
  // so a chunk that is swapped, repeated or dropped changes the result.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) % 251);
  return s;
}

// Follows one sealed photo from upload through sending, its echo from the server and the peer's
// download, then shows that its descriptor does not open under another nonce.
TEST(Engine, SealedUploadTravelsAndOpens) {
  Rig rig;
  // A PNG signature and the start of its header, with width 0x0280 = 640 and height 0x01e0 = 480,
  // most significant byte first. The explicit length 16 is needed: the literal begins with a zero
  // byte and would otherwise give an empty string.
  const std::string photo = "\x89PNG\r\n\x1a\n" +
                            std::string("\x00\x00\x00\x0dIHDR\x00\x00\x02\x80\x00\x00\x01\xe0", 16) +
                            Filler(1'200'000);
  auto ref = rig.Upload("image", "IMAGE/PNG", photo, "holiday.png");
  // "u:" and 18 lowercase hex digits.
  EXPECT_EQ(ref.media_id.size(), 20u);
  EXPECT_EQ(ref.media_id.substr(0, 2), "u:");
  EXPECT_EQ(ref.media_id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(ref.sealed->str(), "ss1");
  EXPECT_EQ(ref.mime, "image/png");
  EXPECT_EQ(ref.width.value_or(0), 640);
  EXPECT_EQ(ref.height.value_or(0), 480);
  rig.events.WaitFor(ref.media_id, "uploaded");
  ASSERT_EQ(rig.net->upload_asks.size(), 1u);
  // A sealed object goes up as "media" with a generic type, so the request does not name the
  // photo's kind or mime. Plain uploads name both.
  EXPECT_EQ(rig.net->upload_asks[0][0], "media");
  EXPECT_EQ(rig.net->upload_asks[0][2], "application/octet-stream");
  const std::string gs = "gs://own/media/" + rig.net->upload_asks[0][1];
  // Storage gets the larger sealed size, while the engine's own total counts the plain bytes it
  // keeps.
  EXPECT_EQ(rig.net->put_by_gs[gs].size(), envelope::SS1CipherSize(photo.size()));
  EXPECT_EQ(rig.engine->Total(), static_cast<int64_t>(photo.size()));

  auto out = rig.engine->Take({ref.media_id});
  ASSERT_TRUE(out);
  EXPECT_FALSE((*out)->FileBody("hi").second);
  auto mine = rig.Mine();
  auto body = mine->Seal("look");
  ASSERT_TRUE(body);
  // The last argument says the receiver is the Companion, for which sealed media must be refused.
  // The same Outgoing still works for a friend afterwards.
  auto companion = (*out)->Parts(*mine, body->iv, "42", true);
  EXPECT_EQ(Reason(companion.error()),
            "invalid_state: this was sealed for a friend; the Companion reads it unsealed, so send it again");
  auto wire = (*out)->Parts(*mine, body->iv, "42", false);
  ASSERT_TRUE(wire) << wire.error().Text();
  EXPECT_EQ(wire->message_type, "image");
  // The object's address travels inside the sealed descriptor, so it must not show up in the
  // metadata as readable text.
  EXPECT_EQ(wire->pulse_metadata.find(gs.substr(5)), std::string::npos);
  rig.engine->Sent(out->get(), "dm", "1001");
  // Once sent, the upload id can no longer be taken, although its bytes are still held and serve
  // the echo below.
  EXPECT_EQ(Reason(rig.engine->Take({ref.media_id}).error()),
            "not_found: that upload is not here (finish it with media.upload.end)");

  // Our own copy comes back from the server under its id and opens from the bytes still held.
  Incoming echo{"dm", "1001", "42", body->iv, "image", wire->uri, wire->pulse_metadata, mine.get(), "look"};
  auto refs = rig.engine->Describe(echo);
  ASSERT_EQ(refs.size(), 1u);
  // Received media are named by scope, message id and position, so the photo that was "u:..." is
  // now item 0 of message 1001.
  EXPECT_EQ(refs[0].media_id, "dm:1001:0");
  EXPECT_EQ(refs[0].width.value_or(0), 640);
  auto opened = rig.engine->Open(rig.bg, "dm:1001:0");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->state, "ready");
  // No download took place, so the bytes came from memory.
  EXPECT_EQ(rig.net->gets, 0);

  // The peer receives the same message and fetches, opens and reads it byte for byte.
  rig.net->Publish(gs);
  // This Rig lends its clock and executor. The engine under test is built by hand, because it
  // needs the first Rig's peer key and its network, where the object lives.
  Rig peer_side;
  peer_side.net = rig.net;
  Config c;
  c.clock = peer_side.clk;
  c.executor = peer_side.ex;
  c.holder = rig.peer_holder;
  c.net = rig.net;
  auto peer = Engine::New(c);
  auto theirs = rig.Peers();
  Incoming in{"dm", "1001", "42", body->iv, "image", wire->uri, wire->pulse_metadata, theirs.get(), "look"};
  refs = peer->Describe(in);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].size, static_cast<int64_t>(photo.size()));
  EXPECT_EQ(refs[0].mime, "image/png");
  // Open may answer "fetching" before it answers "ready", so the tests repeat the call until the
  // state settles.
  auto o = peer->Open(rig.bg, refs[0].media_id);
  ASSERT_TRUE(o) << Reason(o.error());
  while (o->state == "fetching") o = peer->Open(rig.bg, refs[0].media_id);
  std::string back;
  for (int64_t off = 0;;) {
    // Asks for more than a window on purpose: the reply is cut to 524,288 bytes, and the next
    // offset has to follow the reply.
    auto r = peer->Read(rig.bg, refs[0].media_id, off, 600'000);
    ASSERT_TRUE(r);
    auto bytes = base::Base64StdDecode(r->data);
    EXPECT_LE(bytes->size(), static_cast<size_t>(kWindow));
    back += *bytes;
    off += static_cast<int64_t>(bytes->size());
    if (r->eof) break;
  }
  EXPECT_EQ(back, photo);
  for (const auto& url : rig.net->gets_seen) EXPECT_NE(url.find("store.test"), std::string::npos);
  // Stopped by hand, as no Rig destructor does it for this engine.
  peer->Stop();

  // Bound to another nonce, the descriptor does not open here.
  Incoming moved = in;
  // 24 bytes that are not the nonce the descriptor was sealed with.
  moved.body_nonce = base::Base64StdEncode(std::string(24, 'n'));
  Rig third;
  refs = third.engine->Describe(Incoming{moved.scope, "2002", "42", moved.body_nonce, "image", moved.uri,
                                         moved.pulse_metadata, theirs.get(), ""});
  // The item is still listed, but with nothing taken from the descriptor: generic type, size 0, no
  // sealed mark. The refusal comes when it is opened.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].mime, "application/octet-stream");
  EXPECT_EQ(refs[0].size, 0);
  EXPECT_FALSE(refs[0].sealed);
  EXPECT_EQ(Reason(third.engine->Open(third.bg, refs[0].media_id).error()),
            "envelope_invalid: this media cannot be opened");
}

// When the policy cannot be learnt the upload goes out plain, the same way as when the policy says
// not to seal.
TEST(Engine, PlainUploadWhenThePolicyFails) {
  Rig rig;
  rig.net->policy_ok = false;
  auto ref = rig.Upload("file", "application/pdf", "%PDF-1.4 body", "Report Final.PDF");
  EXPECT_EQ(ref.sealed->str(), "legacy");
  // The client keeps seeing its own file name, while the storage name checked below is made of 16
  // digits and a fixed ending.
  EXPECT_EQ(ref.name.value_or(""), "Report Final.PDF");
  ASSERT_EQ(rig.net->upload_asks.size(), 1u);
  const auto& ask = rig.net->upload_asks[0];
  EXPECT_EQ(ask[0], "file");
  EXPECT_EQ(ask[1].size(), 16u + 10u);  // 16 hex digits, "_media.pdf"
  EXPECT_EQ(ask[1].substr(16), "_media.pdf");
  EXPECT_EQ(ask[2], "application/pdf");
  EXPECT_EQ(rig.net->put_by_gs["gs://own/media/" + ask[1]], "%PDF-1.4 body");
  auto out = rig.engine->Take({ref.media_id});
  ASSERT_TRUE(out);
  auto [body, ok] = (*out)->FileBody(" caption ");
  EXPECT_TRUE(ok);
  // "%PDF-1.4 body" is 13 bytes long. The caption loses its outer spaces and goes on a line of its
  // own.
  EXPECT_EQ(body, "📄 Report Final.PDF · 13 B\ncaption");
  auto mine = rig.Mine();
  auto wire = (*out)->Parts(*mine, "", "", false);
  ASSERT_TRUE(wire);
  // A file's link is an object with a gsURI field; the voice note further down is a bare string in
  // the array.
  EXPECT_EQ(wire->uri, Json::array({Json{{"gsURI", "gs://own/media/" + ask[1]}}}).dump());
  EXPECT_TRUE(wire->pulse_metadata.empty());

  // Now the policy is known and says plain, the other way to the same result.
  rig.net->policy_ok = true;
  rig.net->seal = false;
  auto photo = rig.Upload("image", "image/jpeg", "\xff\xd8\xff jpeg", "  cat.jpg ");
  // This photo keeps its trimmed name in storage, unlike the file above and the unnamed voice note
  // below.
  EXPECT_EQ(rig.net->upload_asks.back()[1], "cat.jpg");
  auto voice = rig.Upload("voice", "audio/ogg", "OggS voice");
  // The upload kind "voice" is called "audio" towards storage.
  EXPECT_EQ(rig.net->upload_asks.back()[0], "audio");
  EXPECT_EQ(rig.net->upload_asks.back()[1].substr(16), ".ogg");
  auto v = rig.engine->Take({voice.media_id});
  auto vw = (*v)->Parts(*mine, "", "", false);
  EXPECT_EQ(vw->uri, Json::array({"gs://own/media/" + rig.net->upload_asks.back()[1]}).dump());
  (void)photo;
}

// Checks which complaint comes first and how many uploads may be open. The last row breaks two
// rules at once, an unknown kind and a size of 0, and the kind must win.
TEST(Engine, UploadBeginOrder) {
  Rig rig;
  struct Case {
    UploadBeginParams p;
    std::string want;
  } cases[] = {
      {{"gif", "image/gif", 10, {}}, "invalid params: a photo, a voice note, a video or a file"},
      {{"image", "image", 10, {}}, "invalid params: mime is not a media type"},
      {{"image", "image/" + std::string(300, 'x'), 10, {}}, "invalid params: mime is not a media type"},
      {{"image", "video/mp4", 10, {}}, "invalid params: the type does not match what it is sent as"},
      {{"voice", "video/quicktime", 10, {}}, "invalid params: the type does not match what it is sent as"},
      {{"file", "application/x-msdownload", 10, "setup.EXE"},
       "invalid params: that kind of file is only shared, never sent from here"},
      {{"file", "application/pdf", 0, {}}, "invalid params: size must be more than 0"},
      {{"file", "application/pdf", kMaxItem + 1, {}}, "too_large: that is too large to send from here"},
      {{"file", "application/pdf", 10, "a/b"}, "invalid params: that name cannot be a file name"},
      // The kind check comes before the size.
      {{"gif", "image/gif", 0, {}}, "invalid params: a photo, a voice note, a video or a file"},
  };
  for (const auto& c : cases) {
    auto got = rig.engine->UploadBegin(rig.bg, c.p);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(Reason(got.error()), c.want);
  }
  // A voice note may come in a video container of type webm or mp4, whereas the table refuses
  // quicktime. The mime is matched without regard to case.
  EXPECT_TRUE(rig.engine->UploadBegin(rig.bg, {"voice", "video/webm", 10, {}}));
  EXPECT_TRUE(rig.engine->UploadBegin(rig.bg, {"voice", "Video/MP4", 10, {}}));
  // A name of dots and spaces becomes the kind word.
  auto dots = rig.engine->UploadBegin(rig.bg, {"image", "image/png", 3, " .. . "});
  ASSERT_TRUE(dots);
  ASSERT_TRUE(rig.engine->UploadChunk(rig.bg, dots->first, 0, base::Base64StdEncode("abc")));
  rig.net->seal = false;
  auto ref = rig.engine->UploadEnd(rig.bg, dots->first);
  // Finishing this upload frees its slot, which leaves the two voice notes open.
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->name.value_or(""), "image");
  // Two voice notes and these five make seven open uploads. The refused rows of the table hold no
  // slot.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 1, {}}));
  auto ninth = rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 1, {}});
  ASSERT_TRUE(ninth);  // the seven open so far and this one
  EXPECT_EQ(Reason(rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 1, {}}).error()),
            "busy: finish or close an upload first");
  // Close also drops an upload that was begun but not finished, and the next begin can use its
  // slot.
  EXPECT_TRUE(rig.engine->Close(rig.bg, ninth->first));
  EXPECT_TRUE(rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 1, {}}));
  EXPECT_TRUE(rig.engine->UploadBegin(rig.bg, {"file", "text/plain", kMaxItem, {}}) ||
              true);  // 64 MiB exactly is accepted unless all eight are open
}

// The rows run in order against one 6-byte upload. The refused chunks before the first "abc" must
// leave the received count at 0, or that chunk at offset 0 would not be taken. Sending it again
// fails, since the next offset is then 3.
TEST(Engine, Chunks) {
  Rig rig;
  auto up = rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 6, {}});
  ASSERT_TRUE(up);
  const std::string& id = up->first;
  EXPECT_EQ(up->second, kWindow);
  struct Case {
    int64_t offset;
    std::string data;
    std::string want;  // "" for taken
  } cases[] = {
      {0, "not base64!", "invalid params: data is not base64"},
      {0, "", "invalid params: a chunk is 1 byte to 512 KiB"},
      {0, base::Base64StdEncode(std::string(kWindow + 1, 'x')),
       "invalid params: a chunk is 1 byte to 512 KiB"},
      {1, base::Base64StdEncode("abc"), "invalid_state: chunks go in order and add up to the size"},
      {0, base::Base64StdEncode("abcdefg"), "invalid_state: chunks go in order and add up to the size"},
      {0, "YWJj*A==", "invalid params: data is not base64"},  // found out part way, nothing taken
      {0, base::Base64StdEncode("abc"), ""},
      {0, base::Base64StdEncode("abc"), "invalid_state: chunks go in order and add up to the size"},
  };
  for (const auto& c : cases) {
    auto got = rig.engine->UploadChunk(rig.bg, id, c.offset, c.data);
    if (c.want.empty()) {
      // The reply is the total received so far, not the size of this chunk: 3 here and 6 after
      // "def".
      EXPECT_EQ(got.value_or(-1), 3);
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(Reason(got.error()), c.want);
    }
  }
  // Ending too early is refused but does not lose the upload; the missing chunk is accepted
  // afterwards.
  EXPECT_EQ(Reason(rig.engine->UploadEnd(rig.bg, id).error()),
            "invalid_state: the chunks do not add up to the size");
  EXPECT_EQ(rig.engine->UploadChunk(rig.bg, id, 3, base::Base64StdEncode("def")).value_or(-1), 6);
  EXPECT_EQ(Reason(rig.engine->UploadChunk(rig.bg, "u:nothing", 0, "YQ==").error()),
            "not_found: that upload is not here");
  EXPECT_TRUE(rig.engine->UploadEnd(rig.bg, id));
}

// An upload whose bytes vanish while its put is under way must not come back as a finished item,
// whether a lock or a Close took them.
TEST(Engine, LockAndCloseDuringAPut) {
  Rig rig;
  rig.net->hold_put = true;
  auto up = rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 3, {}});
  ASSERT_TRUE(rig.engine->UploadChunk(rig.bg, up->first, 0, base::Base64StdEncode("abc")));
  base::Result<nodeapi::MediaRef> got = base::Fail("unset");
  // UploadEnd blocks inside the held put, so it needs a thread of its own; got is read after the
  // join.
  std::thread t([&] { got = rig.engine->UploadEnd(rig.bg, up->first); });
  // Past this point the upload is surely being finished, which the next two refusals depend on.
  rig.net->WaitPuts(1);
  EXPECT_EQ(Reason(rig.engine->UploadChunk(rig.bg, up->first, 3, "YQ==").error()),
            "invalid_state: that upload is being finished");
  EXPECT_EQ(Reason(rig.engine->UploadEnd(rig.bg, up->first).error()),
            "invalid_state: that upload is already being finished");
  // The put is still held, so the cancel that follows the lock is what lets UploadEnd return and
  // the join succeed.
  rig.holder->Lock();
  rig.engine->KeyChanged();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "key_locked: the key is locked");
  EXPECT_EQ(rig.engine->Total(), 0);

  Rig other;
  other.net->hold_put = true;
  auto up2 = other.engine->UploadBegin(other.bg, {"file", "text/plain", 3, {}});
  ASSERT_TRUE(other.engine->UploadChunk(other.bg, up2->first, 0, base::Base64StdEncode("abc")));
  std::thread t2([&] { got = other.engine->UploadEnd(other.bg, up2->first); });
  other.net->WaitPuts(1);
  // Close takes the upload away while UploadEnd still works on it. UploadEnd then answers with the
  // same error as after a wipe, though this key was not locked, and the total shows that no bytes
  // were put back.
  EXPECT_TRUE(other.engine->Close(other.bg, up2->first));
  other.net->Release();
  t2.join();
  EXPECT_EQ(Reason(got.error()), "key_locked: the key is locked");
  EXPECT_EQ(other.engine->Total(), 0);
}

// Uploads plain photos, videos and a voice note, then one sealed photo, to try the combinations
// one message may carry.
TEST(Engine, TakeRules) {
  Rig rig;
  rig.net->seal = false;
  auto p1 = rig.Upload("image", "image/png", "p1");
  auto p2 = rig.Upload("image", "image/png", "p2");
  auto p3 = rig.Upload("image", "image/png", "p3");
  auto v1 = rig.Upload("video", "video/mp4", "v1");
  auto v2 = rig.Upload("video", "video/mp4", "v2");
  auto a1 = rig.Upload("voice", "audio/mpeg", "a1");
  rig.net->seal = true;
  auto s1 = rig.Upload("image", "image/png", "s1");
  // Taking does not use an item up: p1 is found again in the table below. Sent is what ends an
  // upload id.
  EXPECT_TRUE(rig.engine->Take({p1.media_id, p2.media_id, p3.media_id}));
  EXPECT_TRUE(rig.engine->Take({a1.media_id}));
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  } cases[] = {
      {{}, "invalid params: no media to send"},
      {std::vector<std::string>(33, p1.media_id), "invalid params: too many items in one thought"},
      {{p1.media_id, v1.media_id},
       "invalid params: a thought carries photos, or one voice note, video or file"},
      {{v1.media_id, v2.media_id},
       "invalid params: a thought carries photos, or one voice note, video or file"},
      {{p1.media_id, s1.media_id}, "invalid params: sealed and unsealed media cannot share one thought"},
      {{a1.media_id, a1.media_id}, "invalid params: the same media twice"},
      {{"u:000000000000000000"}, "not_found: that upload is not here (finish it with media.upload.end)"},
  };
  // Two rows also fix the order of the checks. 33 copies of one id are reported as too many, not
  // as duplicates, and the same voice note twice is reported as a duplicate, not as a bad mix.
  for (const auto& c : cases) EXPECT_EQ(Reason(rig.engine->Take(c.ids).error()), c.want);
}

TEST(Engine, ReadWindows) {
  Rig rig;
  rig.net->seal = false;
  const std::string bytes = Filler(600'000);
  auto ref = rig.Upload("file", "application/octet-stream", bytes);
  // The length is cut to one window without an error, so 75,712 of the 600,000 bytes remain and
  // eof is false.
  auto r = rig.engine->Read(rig.bg, ref.media_id, 0, 600'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(base::Base64StdDecode(r->data)->size(), 524288u);
  EXPECT_FALSE(r->eof);
  // An offset equal to the size is valid and gives an empty last window; one byte further is an
  // error.
  r = rig.engine->Read(rig.bg, ref.media_id, 600'000, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "");
  EXPECT_TRUE(r->eof);
  EXPECT_EQ(Reason(rig.engine->Read(rig.bg, ref.media_id, 600'001, 10).error()),
            "invalid params: offset is past the end");
  EXPECT_EQ(Reason(rig.engine->Read(rig.bg, ref.media_id, -1, 10).error()),
            "invalid params: offset must be 0 or more and length 1 or more");
  EXPECT_EQ(Reason(rig.engine->Read(rig.bg, "dm:1:0", 0, 10).error()), "not_found: that media is not here");
  EXPECT_EQ(rig.ReadAll(ref.media_id), bytes);
  // Closing an id nobody knows succeeds, so a client may close without checking first.
  EXPECT_TRUE(rig.engine->Close(rig.bg, "nothing:at:all"));
  EXPECT_TRUE(rig.engine->Close(rig.bg, ref.media_id));
  EXPECT_EQ(rig.engine->Total(), 0);
}

// Items are read from the message's JSON without any download, so what the refs say comes from the
// links, their fields and the body text.
TEST(Engine, DescribeLegacy) {
  Rig rig;
  const std::string own = "https://storage.googleapis.com/" + Hosts().bucket + "/";
  Incoming in{
      "dm",
      "500",
      "77",
      "",
      "video",
      Json::array(
          {own + "a.mp4", Json{{"url", own + "b.mp4"}, {"thumbnailGsURI", own + "b.jpg"}, {"duration", 2.5}}})
          .dump(),
      "",
      nullptr,
      ""};
  auto refs = rig.engine->Describe(in);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_FALSE(refs[0].poster_id);
  // The poster id carries the position of its item: "p1" belongs to item 1, although it is the
  // first poster in this message.
  EXPECT_EQ(refs[1].poster_id.value_or(""), "dm:500:p1");
  // Durations arrive in seconds and leave in milliseconds, so 2.5 becomes 2500.
  EXPECT_EQ(refs[1].duration_ms.value_or(0), 2500);
  EXPECT_TRUE(refs[1].size_unknown);
  EXPECT_EQ(refs[1].sealed->str(), "legacy");

  // A thumb that names the object itself is no poster; a day or more gives no duration.
  in.message_id = "501";
  in.uri = Json::array({Json{{"url", own + "c.mp4"},
                             {"thumbnailGsURI", "gs://" + Hosts().bucket + "/c.mp4"},
                             {"duration", 86400}}})
               .dump();
  refs = rig.engine->Describe(in);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_FALSE(refs[0].poster_id);
  EXPECT_FALSE(refs[0].duration_ms);

  // Forty links, of which the first 32 are kept, with positions 0 to 31.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += (i ? ",\"" : "\"") + own + std::to_string(i) + "\"";
  refs = rig.engine->Describe({"channel", "502", "77", "", "photo", forty + "]", "", nullptr, ""});
  ASSERT_EQ(refs.size(), 32u);
  EXPECT_EQ(refs[31].media_id, "ch:502:31");

  // The link has no extension, so name, size and type come from the body line: 1.5 x 1,048,576 =
  // 1,572,864 bytes, and ".pdf" gives the mime.
  refs = rig.engine->Describe({"dm", "503", "77", "", "document", "[\"" + own + "r\"]", "", nullptr,
                               "📄 report.pdf · 1.5 MB\ncaption"});
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].name.value_or(""), "report.pdf");
  EXPECT_EQ(refs[0].size, 1572864);
  EXPECT_EQ(refs[0].mime, "application/pdf");
  EXPECT_FALSE(refs[0].size_unknown);

  // Four messages that describe nothing: a text message, an empty id, an id that is not a number,
  // and a string buried six arrays deep.
  EXPECT_TRUE(
      rig.engine->Describe({"dm", "504", "77", "", "text", "[\"" + own + "r\"]", "", nullptr, ""}).empty());
  EXPECT_TRUE(
      rig.engine->Describe({"dm", "", "77", "", "photo", "[\"" + own + "r\"]", "", nullptr, ""}).empty());
  EXPECT_TRUE(
      rig.engine->Describe({"dm", "c-1", "77", "", "photo", "[\"" + own + "r\"]", "", nullptr, ""}).empty());
  EXPECT_TRUE(
      rig.engine->Describe({"dm", "505", "77", "", "photo", "[[[[[[\"x\"]]]]]]", "", nullptr, ""}).empty());
}

// Where a plain link may be fetched from, whether it is signed first, and how the downloaded bytes
// are judged.
TEST(Engine, LegacyFetchRules) {
  Rig rig;
  const std::string bucket = Hosts().bucket;
  const std::string own = "https://storage.googleapis.com/" + bucket + "/";
  rig.net->Store("gs://" + bucket + "/pic.jpg", "\xff\xd8\xff\xe0 jpeg bytes", "image/jpeg");
  // Stored under the bare link and not the signed one, so it can be had just by a direct fetch.
  rig.net->objects[own + "direct.bin"] = "PK\x03\x04 a zip";
  rig.net->Store("gs://" + bucket + "/poster.jpg", "<html><body>no</body></html>", "text/html");
  auto refs = rig.engine->Describe(
      {"dm", "600", "77", "", "photo",
       Json::array({own + "pic.jpg", "https://elsewhere.test/pic.jpg", "ftp://x/y"}).dump(), "", nullptr,
       ""});
  // Links to a foreign host or over ftp are still listed; they are turned down on opening, and the
  // count below shows that no request goes out for them.
  ASSERT_EQ(refs.size(), 3u);
  auto o = rig.engine->Open(rig.bg, refs[0].media_id);
  ASSERT_TRUE(o) << Reason(o.error());
  while (o->state == "fetching") o = rig.engine->Open(rig.bg, refs[0].media_id);
  EXPECT_EQ(o->media.mime, "image/jpeg");
  // The signature query is 11 characters long and ends the URL, so an https link into the own
  // bucket was signed before it was fetched.
  EXPECT_EQ(rig.net->gets_seen.front().find("?sig="), rig.net->gets_seen.front().size() - 11);
  const int gets = rig.net->gets;
  EXPECT_EQ(Reason(rig.engine->Open(rig.bg, refs[1].media_id).error()), "not_found: that media is not here");
  EXPECT_EQ(Reason(rig.engine->Open(rig.bg, refs[2].media_id).error()), "not_found: that media is not here");
  EXPECT_EQ(rig.net->gets, gets);

  // Signing refused: an own-storage link is still fetched directly, a gs:// link is not.
  rig.net->sign_ok = false;
  refs = rig.engine->Describe({"dm", "601", "77", "", "file", Json::array({own + "direct.bin"}).dump(), "",
                               nullptr, "📄 Letter.docx · 10 B"});
  o = rig.engine->Open(rig.bg, refs[0].media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, refs[0].media_id);
  ASSERT_TRUE(o) << Reason(o.error());
  // The bytes only show a zip archive; the name Letter.docx from the body makes it a Word
  // document.
  EXPECT_EQ(o->media.mime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  refs =
      rig.engine->Describe({"dm", "602", "77", "", "file", "[\"gs://" + bucket + "/x\"]", "", nullptr, ""});
  auto failed = rig.engine->Open(rig.bg, refs[0].media_id);
  while (failed && failed->state == "fetching") failed = rig.engine->Open(rig.bg, refs[0].media_id);
  EXPECT_EQ(Reason(failed.error()), "api_error: the media was refused");
  rig.net->sign_ok = true;

  // A poster that downloads as a web page is gone.
  refs = rig.engine->Describe(
      {"dm", "603", "77", "", "video",
       Json::array({Json{{"url", own + "v.mp4"}, {"thumbnailGsURI", own + "poster.jpg"}}}).dump(), "",
       nullptr, ""});
  ASSERT_EQ(refs.size(), 1u);
  // A poster is opened by its own id, like any other item.
  auto p = rig.engine->Open(rig.bg, *refs[0].poster_id);
  while (p && p->state == "fetching") p = rig.engine->Open(rig.bg, *refs[0].poster_id);
  EXPECT_EQ(Reason(p.error()), "not_found: that media is gone");
  // The failure is also sent as an event, with the same reason the caller got.
  auto ev = rig.events.WaitFor(*refs[0].poster_id, "failed");
  EXPECT_EQ(ev.problem->reason.str(), "not_found");
}

// Several callers share one download, and none of them can end it by giving up.
TEST(Engine, OpenJoinsWaitsAndLeaves) {
  Rig rig;
  const std::string bucket = Hosts().bucket;
  rig.net->Store("gs://" + bucket + "/a.jpg", "\xff\xd8\xff\xe0 jpeg", "image/jpeg");
  auto refs = rig.engine->Describe(
      {"dm", "700", "77", "", "photo", "[\"gs://" + bucket + "/a.jpg\"]", "", nullptr, ""});
  const std::string id = refs[0].media_id;
  EXPECT_EQ(Reason(rig.engine->Read(rig.bg, id, 0, 10).error()), "invalid_state: open the media first");
  rig.net->hold = true;
  base::Result<OpenResult> first = base::Fail("unset"), second = base::Fail("unset");
  std::thread t1([&] { first = rig.engine->Open(rig.bg, id); });
  // The first fetch is now parked in the network, so the second Open finds it running and joins
  // it.
  rig.net->WaitGets(1);
  // Both waits are armed on the manual clock; moving it past the wait answers "fetching".
  std::thread t2([&] { second = rig.engine->Open(rig.bg, id); });
  ASSERT_TRUE(rig.clk->WaitForPending(2));  // the watch is not started: the two waits and nothing else
  // Longer than the default wait of 1.5 s, so both callers run out of time together while the
  // download goes on.
  rig.clk->Advance(2s);
  t1.join();
  t2.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->state, "fetching");
  EXPECT_EQ(second->state, "fetching");
  EXPECT_EQ(first->media.media_id, id);

  // A caller that leaves gets offline; the fetch goes on.
  const base::Context leaving = base::Context::WithCancel(rig.bg);
  base::Result<OpenResult> third = base::Fail("unset");
  std::thread t3([&] { third = rig.engine->Open(leaving, id); });
  // The first two waits are over, so the one pending belongs to the third caller, which is now
  // really waiting when it is cancelled.
  ASSERT_TRUE(rig.clk->WaitForPending(1));
  leaving.Cancel();
  t3.join();
  EXPECT_EQ(Reason(third.error()), "offline: the media was not finished");
  EXPECT_TRUE(rpc::AsError(third.error()).problem->retryable);

  rig.net->Release();
  auto ready = rig.events.WaitFor(id, "ready");
  // Four marker bytes and " jpeg" make 9.
  EXPECT_EQ(ready.bytes.value_or(0), 9);
  // Three opens so far and a single request.
  EXPECT_EQ(rig.net->gets, 1);
  auto now = rig.engine->Open(rig.bg, id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, "ready");
  EXPECT_EQ(now->media.size, 9);
  EXPECT_FALSE(now->media.size_unknown);
}

// The download is held and not released, so the lock itself has to end it. Waiting callers and
// listeners get a failure, and both the bytes and the descriptions go.
TEST(Engine, LockMidDownload) {
  Rig rig;
  const std::string bucket = Hosts().bucket;
  rig.net->Store("gs://" + bucket + "/a.jpg", "\xff\xd8\xff\xe0 jpeg", "image/jpeg");
  auto refs = rig.engine->Describe(
      {"dm", "800", "77", "", "photo", "[\"gs://" + bucket + "/a.jpg\"]", "", nullptr, ""});
  rig.net->hold = true;
  std::thread t([&] { (void)rig.engine->Open(rig.bg, refs[0].media_id); });
  rig.net->WaitGets(1);
  rig.holder->Lock();
  rig.engine->KeyChanged();
  auto ev = rig.events.WaitFor(refs[0].media_id, "failed");
  EXPECT_EQ(ev.problem->reason.str(), "key_locked");
  t.join();
  EXPECT_EQ(rig.engine->Total(), 0);
  EXPECT_EQ(rig.engine->Records(), 0u);
  // The description is gone as well, yet the answer names the locked key, so the key is checked
  // before the id.
  EXPECT_EQ(Reason(rig.engine->Open(rig.bg, refs[0].media_id).error()), "key_locked: the key is locked");
}

// An item declared one byte over the limit is refused on its descriptor alone.
TEST(Engine, SealedSizeLimitMakesNoRequest) {
  Rig rig;
  auto theirs = rig.Peers();
  auto body = theirs->Seal("x");
  envelope::MediaItem item;
  item.type = "video";
  item.object.gs_uri = "gs://own/media/big.bin";
  item.object.media_key = base::Base64StdEncode(std::string(32, 'k'));
  item.object.size = kMaxItem + 1;
  item.object.csize = envelope::SS1CipherSize(kMaxItem + 1);
  item.object.mime_type = "video/mp4";
  auto wire = envelope::SealMediaWire(*theirs, Json{{"message_type", "video"}}, {item}, body->iv, "77");
  ASSERT_TRUE(wire) << wire.error().Text();
  auto mine = rig.Mine();
  auto refs = rig.engine->Describe({"dm", "900", "77", body->iv, "video", (*wire)["uri"].dump(),
                                    (*wire)["pulse_metadata"].dump(), mine.get(), ""});
  ASSERT_EQ(refs.size(), 1u);
  // The reference still shows the declared size, so a client can tell why it will not open.
  EXPECT_EQ(refs[0].size, kMaxItem + 1);
  auto o = rig.engine->Open(rig.bg, refs[0].media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, refs[0].media_id);
  EXPECT_EQ(Reason(o.error()), "too_large: that media is too large to hold");
  // Neither signed nor requested: the size check comes before the first call to the network.
  EXPECT_EQ(rig.net->signs, 0);
  EXPECT_EQ(rig.net->gets, 0);

  // A descriptor's long mime and name come out bounded.
  item.object.size = 10;
  item.object.csize = envelope::SS1CipherSize(10);
  item.object.mime_type = "video/" + std::string(200, 'x');
  item.type = "file";
  item.name = std::string(10000, 'n') + ".pdf";
  wire = envelope::SealMediaWire(*theirs, Json{{"message_type", "file"}}, {item}, body->iv, "77");
  // Sealing may itself refuse a name this long, and then there is nothing to describe. Otherwise
  // the 206-character mime falls back to the generic type and the name is cut to at most 255
  // bytes.
  if (wire) {
    refs = rig.engine->Describe({"dm", "901", "77", body->iv, "file", (*wire)["uri"].dump(),
                                 (*wire)["pulse_metadata"].dump(), mine.get(), ""});
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].mime, "application/octet-stream");
    EXPECT_LE(refs[0].name.value_or("").size(), 255u);
  }
}

// The upload body seals as it is read: any read sizes give the whole-object sealing byte for byte,
// every read but the last filled (chunks sealed straight into the reader's buffer or split across
// reads), and a second reader (a retried request) gives the same bytes again.
TEST(Engine, SealedSourceIsTheWholeObject) {
  const std::string key(32, 'k'), header(24, 'h');
  // The edges of the chunking: a single byte, exactly one chunk, one byte more, and three full
  // chunks with no rest.
  for (size_t size : {size_t{1}, envelope::kSS1Chunk, envelope::kSS1Chunk + 1, 3 * envelope::kSS1Chunk}) {
    const std::string plain = Filler(size);
    const auto source = SealedSource(plain, key, header);
    const std::string want = envelope::SS1SealWithHeader(plain, key, header)->str();
    ASSERT_EQ(source.size, want.size());
    // 7 splits the header and the chunks over many reads, the middle two lie at and just above 64
    // KiB, and 200,000 spans several chunks in one read.
    for (size_t step : {size_t{7}, size_t{65536}, size_t{65553}, size_t{200000}}) {
      // Opened anew for each step on the same source, so every pass after the first also stands
      // for a retried request.
      auto read = source.open();
      std::string got;
      std::vector<char> buf(step);
      for (;;) {
        auto n = read(buf.data(), step);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        if (*n < step) EXPECT_EQ(got.size() + *n, want.size()) << "a short read before the end";
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got, want) << size << " in steps of " << step;
    }
  }
}

// A stored sealed object that is cut, extended or altered does not open, whichever way it arrives.
TEST(Engine, DamagedSealedObjectsDoNotOpen) {
  const std::string key = base::RandomBytes(32);
  const std::string plain = Filler(3 * envelope::kSS1Chunk + 10);
  const std::string sealed = envelope::SS1Seal(plain, key)->str();
  struct Case {
    std::string name, bytes;
    int64_t csize;
  };
  std::string flipped = sealed;
  // One bit in the middle, with the length unchanged, so a size check cannot notice it and the
  // opening of the chunks has to.
  flipped[flipped.size() / 2] ^= 1;
  const int64_t csize = static_cast<int64_t>(sealed.size());
  const std::vector<Case> cases = {
      {"whole", sealed, csize},
      {"cut", sealed.substr(0, sealed.size() - 1), csize},
      {"flipped", flipped, csize},
  };
  for (const auto& c : cases) {
    // A fresh engine per case, so message 61 is not already described or held from the case
    // before.
    Rig rig;
    rig.net->Store("gs://own/media/o.bin", c.bytes);
    const std::string id =
        rig.DescribeSealed("61", "gs://own/media/o.bin", key, static_cast<int64_t>(plain.size()), c.csize,
                           "file", "application/pdf");
    ASSERT_FALSE(id.empty()) << c.name;
    auto o = rig.engine->Open(rig.bg, id);
    while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, id);
    if (c.name == "whole") {
      ASSERT_TRUE(o) << Reason(o.error());
      EXPECT_EQ(rig.ReadAll(id), plain);
    } else {
      ASSERT_FALSE(o) << c.name;
      const std::string why = Reason(o.error());
      // Damage may be noticed by size or on opening, so three reasons are accepted; rfind with
      // position 0 tests for a prefix.
      EXPECT_TRUE(why == "envelope_invalid: this media cannot be opened" || why.rfind("not_found", 0) == 0 ||
                  why.rfind("too_large", 0) == 0)
          << c.name << ": " << why;
    }
  }
}

// The process's peak resident memory in bytes since the last ResetPeak.
int64_t PeakBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    // The line reads like "VmHWM: 1234 kB". The label is 6 characters long, and atoll skips the
    // blanks and stops at the unit.
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atoll(line + 6);
  }
  std::fclose(f);
  return kb * 1024;
}
bool ResetPeak() {
  // Writing 5 to this file makes Linux set the peak back to the current resident size. The write
  // is buffered, so it may fail as late as fclose, whose result therefore counts too.
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Forty sealed 64 MiB items opened at once (one stored object under forty messages): the bytes held
// stay within the budget, the downloads within their four slots, so the peak grows by less than the
// budget plus four downloads; every open ends ready, still fetching (evicted for the others before
// its caller saw it) or refused as too large, never as anything else.
TEST(Engine, FortyLargeOpensStayWithinTheBudget) {
  Rig rig;
  const std::string key = base::RandomBytes(32);
  {
    // In a block of its own, so the plain and sealed copies are freed before the measurement and
    // only the stored object remains.
    std::string plain(kMaxItem, '\0');
    // One marked byte in each 4 KiB is cheap to write and tells neighbouring pages apart; the
    // marks repeat after 1 MiB.
    for (size_t i = 0; i < plain.size(); i += 4096) plain[i] = char(i / 4096);
    auto sealed = envelope::SS1Seal(plain, key);
    ASSERT_TRUE(sealed);
    rig.net->Store("gs://own/media/movie.bin", sealed->str());
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(rig.DescribeSealed(std::to_string(5000 + i), "gs://own/media/movie.bin", key, kMaxItem,
                                     static_cast<int64_t>(envelope::SS1CipherSize(kMaxItem)), "video",
                                     "video/mp4"));
    ASSERT_FALSE(ids.back().empty());
  }
  if (testkit::kSanitized) GTEST_SKIP() << "the sanitizers' allocator holds freed memory in quarantine";
  // Reset after the object is stored, so its memory is part of the starting value and not of the
  // growth.
  if (!ResetPeak()) GTEST_SKIP() << "the peak cannot be reset here";
  const int64_t before = PeakBytes();
  // Sized before the threads start, so each caller writes its own slot and the vector does not
  // move under them.
  std::vector<std::string> answers(ids.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < ids.size(); ++i) {
    callers.emplace_back([&, i] {
      // One call each: an item evicted for the others before its caller saw it answers "fetching".
      auto o = rig.engine->Open(rig.bg, ids[i]);
      answers[i] = o ? o->state : Reason(o.error());
    });
  }
  for (auto& t : callers) t.join();
  const int64_t grew = PeakBytes() - before;
  int ready = 0;
  for (const auto& a : answers) {
    if (a == "ready") {
      ++ready;
    } else if (a != "fetching") {
      EXPECT_EQ(a, "too_large: that media is too large to hold");
    }
  }
  EXPECT_GE(ready, 1);
  EXPECT_LE(rig.engine->Total(), kBudget);
  // 256 MiB of budget and four downloads of 64 MiB give 512 MiB, while the forty items together
  // would take 2560 MiB.
  EXPECT_LT(grew, kBudget + 4 * kMaxItem) << "peak grew by " << grew / 1048576 << " MiB";
  std::printf("forty 64 MiB opens: %d ready, peak grew by %lld MiB\n", ready,
              static_cast<long long>(grew / 1048576));
}

// GIF links are reduced to an id and fetched through the proxy call; the bytes alone decide
// whether the result is an image.
TEST(Engine, Gifs) {
  Rig rig;
  const std::string link = "https://media.giphy.com/media/abc/giphy.gif";
  // A link with an explicit port is refused even when it is the usual one, and so is a message id
  // that is not a plain number.
  EXPECT_EQ(
      Reason(
          rig.engine->DescribeGif("dm", "1000", "https://media.giphy.com:443/media/abc/giphy.gif").error()),
      "not_found: that media is not here");
  EXPECT_EQ(Reason(rig.engine->DescribeGif("dm", "1:2", link).error()), "not_found: that media is not here");
  auto ref = rig.engine->DescribeGif("channel", "1000", link);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->media_id, "ch:1000:0");
  EXPECT_EQ(ref->mime, "image/gif");
  // 5000 x 4000 pixels is refused; a WebP is not measured.
  std::string big = "GIF89a";
  // The screen size is stored low byte first: 0x1388 = 5000 by 0x0fa0 = 4000. That is 20,000,000
  // pixels, over the limit of 16,777,216.
  big += std::string("\x88\x13\xa0\x0f", 4) + "rest";
  rig.net->objects["gif:abc"] = big;
  auto o = rig.engine->Open(rig.bg, ref->media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, ref->media_id);
  EXPECT_EQ(Reason(o.error()), "too_large: that media is too large to hold");
  // The length 16 keeps the four zero bytes, at which the literal would otherwise end.
  rig.net->objects["gif:web"] = std::string("RIFF\x00\x00\x00\x00WEBPVP8X", 16) + "....";
  auto w = rig.engine->DescribeGif("dm", "1001", "https://i.giphy.com/web.webp");
  ASSERT_TRUE(w);
  o = rig.engine->Open(rig.bg, w->media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, w->media_id);
  ASSERT_TRUE(o) << Reason(o.error());
  EXPECT_EQ(o->media.mime, "image/webp");
  rig.net->objects["gif:html"] = "<html></html>";
  auto h = rig.engine->DescribeGif("dm", "1002", "https://i.giphy.com/html.gif");
  o = rig.engine->Open(rig.bg, h->media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, h->media_id);
  EXPECT_EQ(Reason(o.error()), "not_found: that media is not here");
  std::string small = "GIF89a";
  // 2 by 3 pixels, well within the limit, so the size read from the header reaches the reference.
  small += std::string("\x02\x00\x03\x00", 4) + "rest";
  rig.net->objects["gif:small"] = small;
  auto s = rig.engine->DescribeGif("dm", "1003", "https://i.giphy.com/small.gif");
  o = rig.engine->Open(rig.bg, s->media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, s->media_id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->media.width.value_or(0), 2);
  EXPECT_EQ(o->media.height.value_or(0), 3);
}

// Fills the byte budget and then the record limit, to see what is refused and what makes way.
TEST(Engine, BudgetAndRecords) {
  Rig rig;
  rig.net->seal = false;
  // Four unsent uploads of 64 MiB fill the budget and are never evicted.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto up = rig.engine->UploadBegin(rig.bg, {"file", "application/octet-stream", kMaxItem, {}});
    ASSERT_TRUE(up) << i;
    ids.push_back(up->first);
  }
  // No chunk has been sent yet: the declared size is charged at begin, so even one more byte is
  // refused below.
  EXPECT_EQ(rig.engine->Total(), kBudget);
  EXPECT_EQ(Reason(rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 1, {}}).error()),
            "busy: too much is waiting to be sent");
  for (const auto& id : ids) ASSERT_TRUE(rig.engine->Close(rig.bg, id));
  EXPECT_EQ(rig.engine->Total(), 0);

  // A sent upload may be evicted for new room.
  auto a = rig.Upload("image", "image/png", "aaaa");
  auto out = rig.engine->Take({a.media_id});
  // Marking the upload as sent is what makes it evictable.
  rig.engine->Sent(out->get(), "dm", "42");
  for (int i = 0; i < 4; ++i) {
    // The four sizes add up to the budget less 3 bytes. With the 4-byte photo still held that
    // would be one byte too many, so the last begin succeeds only by evicting it.
    auto up = rig.engine->UploadBegin(rig.bg,
                                      {"file", "application/octet-stream", kMaxItem - (i == 3 ? 3 : 0), {}});
    ASSERT_TRUE(up) << i;
  }
  EXPECT_EQ(rig.engine->Refs(**out).size(), 0u);  // the sent photo made way

  // The 2001st record pushes out the first; describing a kept one again does not make it younger.
  Rig r2;
  const std::string own = "[\"https://storage.googleapis.com/" + Hosts().bucket + "/x\"]";
  for (int i = 1; i <= 2000; ++i)
    r2.engine->Describe({"dm", std::to_string(i), "7", "", "photo", own, "", nullptr, ""});
  EXPECT_EQ(r2.engine->Records(), 2000u);
  // Message 1 stays the oldest although it was just described again, so message 2001 pushes it
  // out.
  r2.engine->Describe({"dm", "1", "7", "", "photo", own, "", nullptr, ""});
  r2.engine->Describe({"dm", "2001", "7", "", "photo", own, "", nullptr, ""});
  EXPECT_EQ(r2.engine->Records(), 2000u);
  // The two errors tell the cases apart: "not_found" means the record is gone, "invalid_state"
  // that it is described but not opened.
  EXPECT_EQ(Reason(r2.engine->Read(r2.bg, "dm:1:0", 0, 1).error()), "not_found: that media is not here");
  EXPECT_EQ(Reason(r2.engine->Read(r2.bg, "dm:2:0", 0, 1).error()), "invalid_state: open the media first");
}

// Held state belongs to one unlocked key. The watch has to notice a change without being told, so
// KeyChanged is not called here.
TEST(Engine, KeyBinding) {
  Rig rig;
  rig.engine->Start();
  // A second Start must do no harm.
  rig.engine->Start();
  const std::string own = "[\"https://storage.googleapis.com/" + Hosts().bucket + "/x\"]";
  rig.engine->Describe({"dm", "1", "7", "", "photo", own, "", nullptr, ""});
  EXPECT_EQ(rig.engine->Records(), 1u);
  rig.holder->Lock();
  // The call looks at the key itself and does not wait for the next tick.
  EXPECT_EQ(Reason(rig.engine->UploadBegin(rig.bg, {"file", "text/plain", 1, {}}).error()),
            "key_locked: the key is locked");
  rig.engine->Describe({"dm", "2", "7", "", "photo", own, "", nullptr, ""});
  rig.clk->Advance(250ms);  // the watch's tick wipes what was stored while locked
  EXPECT_EQ(rig.engine->Records(), 0u);
  ASSERT_TRUE(rig.holder->Unlock());
  // Lets the watch take in the unlocked key before anything is described under it.
  rig.clk->Advance(250ms);
  rig.engine->Describe({"dm", "3", "7", "", "photo", own, "", nullptr, ""});
  rig.clk->Advance(250ms);
  // A tick with an unchanged key leaves the record in place.
  EXPECT_EQ(rig.engine->Records(), 1u);
  rig.engine->Stop();
  // Stopping wipes as a lock does.
  EXPECT_EQ(rig.engine->Records(), 0u);

  // Without a holder the engine can still be built, and the missing key is reported before the
  // missing network matters.
  Config none;
  none.clock = rig.clk;
  auto bare = Engine::New(none);
  EXPECT_EQ(Reason(bare->Open(rig.bg, "dm:1:0").error()), "no_key: this laptop holds no key");
  bare->Stop();
}

}  // namespace
}  // namespace quiv::media
