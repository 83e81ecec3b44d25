/*
 * Exercises the direct-message and room sealers against known answers from a shared vector set and
 * against an outside script that opens what they seal. Tests build an unlocked holder from a
 * private key, put a DM or Channels over it, and seal or open through that. Both keep only a
 * pointer to the holder, so it must outlive them, and locking it partway through a test changes
 * what existing sealers answer. The last tests cover error codes, the JSON helpers, and whether
 * the vector file still matches the script's output.
 */
#include "internal/envelope/sealer.h"

#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/error.h"
#include "internal/envelope/jsonmap.h"
#include "internal/keys/errors.h"
#include "testing/tmptree.h"

namespace quiv::envelope {
namespace {

using testutil::Unhex;
using testutil::Vectors;

// A random source that hands out the given nonces in turn.
RandomSource Fixed(std::vector<std::string> nonces) {
  // The list and position sit behind shared pointers because copying a std::function copies its
  // captures; with plain values, each copy would start again at the first nonce.
  auto list = std::make_shared<std::vector<std::string>>(std::move(nonces));
  auto next = std::make_shared<size_t>(0);
  return [list, next](uint8_t* out, size_t n) -> Status {
    // Running out fails rather than repeating a nonce, and so does a request of another length.
    // The range check comes first, so the list is never indexed past its end.
    if (*next >= list->size() || (*list)[*next].size() != n) return base::Fail("test: out of nonces");
    std::memcpy(out, (*list)[(*next)++].data(), n);
    return {};
  };
}

// Gives the same bytes for every lookup, with no check on their length, so a test can hand the
// sealer a key of the wrong size.
class FixedDirectory : public Directory {
 public:
  explicit FixedDirectory(std::string key) : key_(std::move(key)) {}
  Result<std::string> PublicKey(const base::Context&, int64_t atom) override {
    // EXPECT rather than ASSERT, since a failing ASSERT does a bare return, which a function
    // returning a Result cannot have.
    EXPECT_EQ(atom, kCompanionAtom);
    return key_;
  }

 private:
  std::string key_;
};

Wrap VectorWrap() {
  const auto& w = Vectors()["wrap"];
  // The values follow the field order of Wrap, so reordering that struct would put them in the
  // wrong places. The tests rely on its epoch being 3.
  return Wrap{w["encrypted_key"], w["iv"], w["sender_public_key"], w["key_version"]};
}

TEST(DmSealer, SealsTheKnownAnswersAndOpensThem) {
  const auto& v = Vectors()["dm"];
  auto holder = testutil::UnlockedHolder(Unhex(v["own_priv"].get<std::string>()));
  std::vector<std::string> nonces;
  // One nonce per case, in case order: each Seal below takes the next one, so an extra Seal in the
  // loop would shift every later answer.
  for (const auto& c : v["cases"]) nonces.push_back(Unhex(c["nonce"].get<std::string>()));
  DM dm(holder.get(), 7, Fixed(nonces));
  auto sealer = dm.Peer(Unhex(v["peer_pub"].get<std::string>()));
  for (const auto& c : v["cases"]) {
    const std::string msg = Unhex(c["message"].get<std::string>());
    auto s = sealer->Seal(msg);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->content, c["content"]);
    EXPECT_EQ(s->iv, c["iv"]);
    EXPECT_EQ(s->ev, 7);
    // The sealing side can open its own box, because its private key with the peer's public key
    // gives the same shared key as the reverse pair. The text was sealed as version 7, and opening
    // it with 0 must still work.
    auto back = sealer->Open(c["content"].get<std::string>(), c["iv"].get<std::string>(), 0);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, msg);
  }
}

TEST(DmSealer, TheScriptOpensWhatWeSeal) {
  if (!testutil::ScriptAvailable()) GTEST_SKIP() << "no python3-nacl";
  const auto& v = Vectors()["dm"];
  auto holder = testutil::UnlockedHolder(Unhex(v["own_priv"].get<std::string>()));
  auto sealer = NewDM(holder.get(), 1).Peer(Unhex(v["peer_pub"].get<std::string>()));
  auto s = sealer->Seal("a message for the peer");
  ASSERT_TRUE(s);
  // The script plays the peer: it gets the nonce, our public key, the peer's private key and the
  // box. The nonce is random here, so the ciphertext has no fixed answer to compare with.
  auto out = testutil::RunScript({"open-box", base::HexEncode(*keys::DecodeB64(s->iv)), v["own_pub"],
                                  v["peer_priv"], base::HexEncode(*keys::DecodeB64(s->content))});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, base::HexEncode("a message for the peer"));
}

TEST(DmSealer, Refusals) {
  const auto& v = Vectors()["dm"];
  auto holder = testutil::UnlockedHolder(Unhex(v["own_priv"].get<std::string>()));
  auto sealer = NewDM(holder.get(), 1).Peer(Unhex(v["peer_pub"].get<std::string>()));
  const auto& c = v["cases"][1];
  const std::string content = c["content"], iv = c["iv"];
  // The order of the rows matters: the first three are bad in form and the loop at the end runs
  // over just those. Cutting four characters from the IV leaves 28, which decode to 21 bytes
  // instead of 24. The last two rows are well formed, so they get as far as the box and fail
  // there.
  struct Case {
    std::string content, iv;
    const base::Error* want;
  } cases[] = {
      {content, keys::EncodeB64(std::string(16, 'n')), &keys::kErrMalformed},  // 16-byte nonce
      {content + "\n", iv, &keys::kErrMalformed},                              // not strict base64
      {content, iv.substr(0, iv.size() - 4), &keys::kErrMalformed},
      {keys::EncodeB64(std::string(40, 'x')), iv, &keys::kErrDoesNotOpen},
      {content, keys::EncodeB64(std::string(24, 'n')), &keys::kErrDoesNotOpen},
  };
  for (const auto& k : cases) {
    auto r = sealer->Open(k.content, k.iv, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*k.want)) << r.error();
  }
  // The sealer was made while the holder was unlocked, so these answers show that the holder is
  // asked on each call and not just when the sealer is built.
  holder->Lock();
  EXPECT_TRUE(sealer->Seal("x").error().Is(keys::kErrLocked));
  EXPECT_TRUE(sealer->Open(content, iv, 0).error().Is(keys::kErrLocked));
  // Bad forms are refused before the holder is asked: a locked holder would answer "locked".
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sealer->Open(cases[i].content, cases[i].iv, 0).error().Is(keys::kErrMalformed)) << i;
  }
}

TEST(DmSealer, CompanionKeyFromTheDirectory) {
  auto holder = testutil::UnlockedHolder(std::string(32, 'a'));
  DM dm(holder.get(), 1);
  base::Context ctx;
  // No directory and a key of 31 bytes are both refused as malformed here, before there is a
  // sealer to use.
  EXPECT_TRUE(dm.Companion(ctx, nullptr).error().Is(keys::kErrMalformed));
  FixedDirectory short_key(std::string(31, 'k'));
  EXPECT_TRUE(dm.Companion(ctx, &short_key).error().Is(keys::kErrMalformed));
  const std::string companion_priv(32, 'b');
  FixedDirectory good(*keys::BoxPublicKey(companion_priv));
  auto s = dm.Companion(ctx, &good);
  ASSERT_TRUE(s);
  auto sealed = (*s)->Seal("to the companion");
  ASSERT_TRUE(sealed);
  // The Companion opens it with its private key and our public key.
  auto plain = keys::BoxOpenEasy(*keys::DecodeB64(sealed->content), *keys::DecodeB64(sealed->iv),
                                 *holder->PublicKey(), companion_priv);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "to the companion");
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vectors' wrap is boxed to this key, so a holder with another one could not open it.
    holder_ = testutil::UnlockedHolder(Unhex(Vectors()["dm"]["own_priv"].get<std::string>()));
  }
  // Room keys of the given epochs for the room, wrapped to the holder; each epoch's key is 32 bytes of
  // the epoch's digit.
  void AddEpochs(Channels& ch, const std::string& room, std::initializer_list<int64_t> epochs) {
    const std::string sender_priv(32, 's'), nonce(24, 'n');
    const std::string sender_pub = keys::EncodeB64(*keys::BoxPublicKey(sender_priv));
    for (int64_t epoch : epochs) {
      // The plaintext is the base64 of the key, as AddWrap expects. Epoch 5 gives thirty-two '5'
      // characters; only epochs up to 9 map to a digit.
      auto box = keys::BoxEasy(keys::EncodeB64(std::string(32, static_cast<char>('0' + epoch))), nonce,
                               *holder_->PublicKey(), sender_priv);
      // A failure here returns from this helper alone, which is why callers wrap it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(ch.AddWrap(room, Wrap{keys::EncodeB64(*box), keys::EncodeB64(nonce), sender_pub, epoch}));
    }
  }
  // Declared in the fixture so that it outlives the Channels in each test body, which hold a bare
  // pointer to it.
  std::unique_ptr<keys::MemoryHolder> holder_;
};

TEST_F(RoomTest, SealsTheKnownAnswersUnderTheWrappedKey) {
  std::vector<std::string> nonces;
  for (const auto& c : Vectors()["room"]) nonces.push_back(Unhex(c["nonce"].get<std::string>()));
  // The nonces are meant for the seals alone; if AddWrap drew one, the first sealed text would no
  // longer match.
  Channels ch(holder_.get(), Fixed(nonces));
  auto e = ch.AddWrap("room-1", VectorWrap());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, 3);
  auto room = ch.Room("room-1");
  for (const auto& c : Vectors()["room"]) {
    const std::string msg = Unhex(c["message"].get<std::string>());
    auto s = room->Seal(msg);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->content, c["content"]);
    EXPECT_EQ(s->iv, c["iv"]);
    EXPECT_EQ(s->ev, 3);
    EXPECT_EQ(*room->Open(s->content, s->iv, 3), msg);
  }
}

TEST_F(RoomTest, TheScriptOpensWhatWeSeal) {
  if (!testutil::ScriptAvailable()) GTEST_SKIP() << "no python3-nacl";
  Channels ch(holder_.get());
  ASSERT_TRUE(ch.AddWrap("r", VectorWrap()));
  auto s = ch.Room("r")->Seal("hello room");
  ASSERT_TRUE(s);
  // The script is given the room key from the vectors, not from the key set, so a match also
  // proves that AddWrap unwrapped that very key.
  auto out =
      testutil::RunScript({"open-secretbox", base::HexEncode(*keys::DecodeB64(s->iv)),
                           Vectors()["wrap"]["room_key"], base::HexEncode(*keys::DecodeB64(s->content))});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, base::HexEncode("hello room"));
}

TEST_F(RoomTest, AddWrapRefusals) {
  Channels ch(holder_.get());
  Wrap w = VectorWrap();
  // Each case copies the good wrap and spoils one field, so a refusal can come only from that
  // field.
  Wrap zero = w;
  zero.key_version = 0;
  EXPECT_TRUE(ch.AddWrap("r", zero).error().Is(keys::kErrMalformed));
  EXPECT_TRUE(ch.AddWrap("", w).error().Is(keys::kErrMalformed));
  Wrap short_sender = w;
  short_sender.sender_public_key = keys::EncodeB64(std::string(31, 's'));
  EXPECT_TRUE(ch.AddWrap("r", short_sender).error().Is(keys::kErrMalformed));
  Wrap bad_iv = w;
  bad_iv.iv = keys::EncodeB64(std::string(16, 'i'));
  EXPECT_TRUE(ch.AddWrap("r", bad_iv).error().Is(keys::kErrMalformed));

  // A box whose plaintext is the 32 raw key bytes rather than their base64.
  const std::string sender_priv(32, 's'), nonce(24, 'n');
  // Thirty-two 'K' characters happen to be valid base64, but they decode to 24 bytes, so the box
  // opens and its content is still refused as a key.
  auto raw = keys::BoxEasy(std::string(32, 'K'), nonce, *holder_->PublicKey(), sender_priv);
  Wrap raw_wrap{keys::EncodeB64(*raw), keys::EncodeB64(nonce),
                keys::EncodeB64(*keys::BoxPublicKey(sender_priv)), 4};
  EXPECT_TRUE(ch.AddWrap("r", raw_wrap).error().Is(keys::kErrDoesNotOpen));

  // The same key twice is one key; a different key for a held epoch is refused and the first kept.
  ASSERT_TRUE(ch.AddWrap("r", w));
  ASSERT_TRUE(ch.AddWrap("r", w));
  EXPECT_EQ(ch.Epochs("r"), std::vector<int64_t>{3});
  auto other =
      keys::BoxEasy(keys::EncodeB64(std::string(32, 'O')), nonce, *holder_->PublicKey(), sender_priv);
  Wrap conflict{keys::EncodeB64(*other), keys::EncodeB64(nonce),
                keys::EncodeB64(*keys::BoxPublicKey(sender_priv)), 3};
  auto r = ch.AddWrap("r", conflict);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrEpochConflict));
  const auto& room = Vectors()["room"][1];
  // The vector text was sealed with the first key, so it opens only if the refused wrap left that
  // key in place.
  EXPECT_TRUE(ch.Room("r")->Open(room["content"].get<std::string>(), room["iv"].get<std::string>(), 3));
}

TEST_F(RoomTest, EpochChoiceAndMissingEpochs) {
  Channels ch(holder_.get());
  // The newer epoch is added first, to show that the highest number is the newest, whatever the
  // order of adding.
  ASSERT_NO_FATAL_FAILURE(AddEpochs(ch, "r", {5, 2}));
  EXPECT_EQ(ch.Epochs("r"), (std::vector<int64_t>{2, 5}));
  EXPECT_TRUE(ch.Epochs("unknown").empty());
  auto room = ch.Room("r");
  auto s = room->Seal("latest");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ev, 5);
  EXPECT_EQ(*room->Open(s->content, s->iv, 0), "latest");
  EXPECT_EQ(*room->Open(s->content, s->iv, -1), "latest");
  // Epoch 3 lies between the held 2 and 5, and must be reported as missing rather than answered
  // with a neighbour. Epoch 2 is held, but its key is the wrong one, so that fails as a box that
  // does not open.
  EXPECT_TRUE(room->Open(s->content, s->iv, 3).error().Is(kErrNoEpochKey));
  EXPECT_TRUE(room->Open(s->content, s->iv, 2).error().Is(keys::kErrDoesNotOpen));
  EXPECT_TRUE(room->Open(s->content + "\n", s->iv, 5).error().Is(keys::kErrMalformed));
  EXPECT_TRUE(ch.Room("other")->Seal("x").error().Is(kErrNoEpochKey));
}

// A page opened at once answers each row as opening it alone does: epochs changing from row to row
// (the newest for 0 or less), a missing epoch, a wrong key, a malformed row, a room without keys,
// and every row refused once the holder locks.
TEST_F(RoomTest, APageOpensAsEachRowAlone) {
  Channels ch(holder_.get());
  ASSERT_NO_FATAL_FAILURE(AddEpochs(ch, "r", {5, 2}));
  auto latest = ch.Room("r")->Seal("five");
  // The rows below hold views into this result and the two strings that follow, so all of them
  // must stay alive and unchanged while rows is in use.
  ASSERT_TRUE(latest);
  // Sealed under epoch 2: the key set seals with the newest, so the older one is sealed by hand.
  const std::string two_key(32, '2'), two_nonce(24, 'w');
  auto two_box = keys::SecretboxEasy("two", two_nonce, two_key);
  ASSERT_TRUE(two_box);
  const std::string two = keys::EncodeB64(*two_box), two_iv = keys::EncodeB64(two_nonce);
  // The epochs run 5, 2, 2, newest, newest, 3, 2, 5, 5, 5, 2, so a key is both kept and looked up
  // again. The good last row shows that refused rows do not spoil later ones.
  const std::vector<Channels::SealedRow> rows = {{latest->content, latest->iv, 5},
                                                 {two, two_iv, 2},
                                                 {two, two_iv, 2},
                                                 {latest->content, latest->iv, 0},
                                                 {latest->content, latest->iv, -3},
                                                 {latest->content, latest->iv, 3},
                                                 {latest->content, latest->iv, 2},
                                                 {two, two_iv, 5},
                                                 {latest->content + "\n", latest->iv, 5},
                                                 {latest->content, "AAAA", 5},
                                                 {two, two_iv, 2}};
  auto same = [&](std::string_view room, const char* when) {
    auto page = ch.OpenRoomPage(room, rows);
    ASSERT_EQ(page.size(), rows.size()) << when;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto one = ch.OpenRoom(room, rows[i].content, rows[i].iv, rows[i].ev);
      // Both must agree on success first, since the next step reads a value or an error from each.
      ASSERT_EQ(static_cast<bool>(page[i]), static_cast<bool>(one)) << when << " row " << i;
      if (one)
        EXPECT_EQ(*page[i], *one) << when << " row " << i;
      else
        EXPECT_EQ(page[i].error().Text(), one.error().Text()) << when << " row " << i;
    }
  };
  same("r", "unlocked");
  // The comparison above shows only that the two ways agree; these fixed texts show that they
  // agree on the right answer.
  EXPECT_EQ(*ch.OpenRoomPage("r", rows)[1], "two");
  EXPECT_EQ(*ch.OpenRoomPage("r", rows)[4], "five");
  same("other", "a room without keys");
  EXPECT_TRUE(ch.OpenRoomPage("r", {}).empty());
  holder_->Lock();
  same("r", "locked");
  EXPECT_TRUE(ch.OpenRoomPage("r", rows)[0].error().Is(keys::kErrLocked));
  // Row 8 has a stray newline, so its bad form is reported even though the holder is locked.
  EXPECT_TRUE(ch.OpenRoomPage("r", rows)[8].error().Is(keys::kErrMalformed));
}

TEST_F(RoomTest, TheGateDropsKeysWhenTheHolderLocksOrChanges) {
  Channels ch(holder_.get());
  ASSERT_TRUE(ch.AddWrap("a", VectorWrap()));
  ASSERT_TRUE(ch.AddWrap("b", VectorWrap()));
  holder_->Lock();
  EXPECT_TRUE(ch.Room("a")->Seal("x").error().Is(keys::kErrLocked));
  // Room b is dropped along with room a. The content and nonce are valid base64 and the nonce has
  // 24 bytes, so the form passes and the lock decides the answer.
  EXPECT_TRUE(
      ch.Room("b")->Open("AAAA", keys::EncodeB64(std::string(24, 'n')), 0).error().Is(keys::kErrLocked));
  ASSERT_TRUE(holder_->Unlock());
  // A new generation: the keys added under the old one are gone.
  EXPECT_TRUE(ch.Epochs("a").empty());
  EXPECT_TRUE(ch.Epochs("b").empty());
  ASSERT_TRUE(ch.AddWrap("a", VectorWrap()));
  ASSERT_TRUE(holder_->Unlock());  // no change of generation while unlocked
  EXPECT_EQ(ch.Epochs("a").size(), 1u);
  // Nothing touches the key set between the lock and the unlock, so the gate never sees a locked
  // holder. The keys must go because the generation moved, and the error is a missing key, not a
  // lock.
  holder_->Lock();
  ASSERT_TRUE(holder_->Unlock());
  EXPECT_TRUE(ch.Room("a")->Seal("x").error().Is(kErrNoEpochKey));
  ASSERT_TRUE(ch.AddWrap("a", VectorWrap()));
  // The holder is still unlocked in the same generation, so only Wipe can have emptied the set.
  ch.Wipe();
  EXPECT_TRUE(ch.Epochs("a").empty());
}

TEST(EnvelopeError, TextAndCodes) {
  EXPECT_EQ(Refusal(kNoKey).Text(), "envelope: refused (no_key)");
  EXPECT_EQ(Refusal(kMalformed, "descriptor items").Text(),
            "envelope: refused (malformed): descriptor items");
  const base::Error wrapped = Refusal(kAuth).Wrap("media: download");
  EXPECT_EQ(CodeOf(wrapped), "auth");
  // Errors match by code, whatever their message, and through added context. The extra parentheses
  // keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_TRUE((Error{"auth", "other message"}.Is(wrapped)));
  EXPECT_FALSE((Error{"short", ""}.Is(wrapped)));
  // An error from the keys package carries no envelope code, which gives an empty string.
  EXPECT_EQ(CodeOf(keys::kErrLocked), "");
}

TEST(JsonMap, IDStringAndNumInt) {
  EXPECT_EQ(IDString(Json(1e21)), "1e+21");
  EXPECT_EQ(IDString(Json(42.0)), "42");
  EXPECT_EQ(IDString(Json(4.5)), "4.5");
  EXPECT_EQ(IDString(Json(1234567.0)), "1234567");
  EXPECT_EQ(IDString(Json("42")), "42");
  EXPECT_EQ(IDString(Json(-7)), "-7");
  EXPECT_EQ(IDString(Json()), "");
  // The flag tells whether the number was whole and in range: 3.7 still gives its truncated 3 but
  // with false, while a string or 1e300, beyond int64_t, gives 0 and false.
  EXPECT_EQ(NumInt(Json(3.7)), std::make_pair(int64_t{3}, false));
  EXPECT_EQ(NumInt(Json(-3.0)), std::make_pair(int64_t{-3}, true));
  EXPECT_EQ(NumInt(Json(9)), std::make_pair(int64_t{9}, true));
  EXPECT_EQ(NumInt(Json("9")), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(NumInt(Json(1e300)), std::make_pair(int64_t{0}, false));
}

TEST(JsonMap, IDStringOfDoublesTakesTheShorterForm) {
  // At the large end the switch lies between 1e20, written with all its 21 digits, and 1e21. At
  // the small end 0.001 is as short as 1e-03 and stays decimal, while 0.0001 is one character
  // longer than 1e-04 and takes the exponent.
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.0001, "1e-04"},
      {0.001, "0.001"},
      {1234567.5, "1234567.5"},
      {-2.5e-5, "-2.5e-05"},
      {123456789012.25, "123456789012.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(IDString(Json(c.d)), c.want) << c.want;
}

TEST(JsonMap, AsMapWithPulseAndText) {
  // The arguments are JSON strings that hold JSON text, so AsMap has to parse them; only text that
  // is an object gives a map.
  EXPECT_FALSE(AsMap(Json("[1,2]")));
  EXPECT_FALSE(AsMap(Json("null")));
  EXPECT_EQ(*AsMap(Json("{\"a\":1}")), Json({{"a", 1}}));
  const Json payload = {{"body", "x"}, {"pulse_metadata", "{\"k\":{\"x\":1}}"}};
  // The metadata goes in as a string and comes out as an object, with the old key k kept beside
  // the new one.
  const Json out = WithPulse(payload, "media_sealed", Json{{"v", 1}});
  EXPECT_EQ(out["pulse_metadata"]["k"]["x"], 1);
  EXPECT_EQ(out["pulse_metadata"]["media_sealed"]["v"], 1);
  EXPECT_TRUE(payload["pulse_metadata"].is_string());  // the given payload is unchanged
  EXPECT_EQ((*PulseField(payload, "k"))["x"], 1);
  EXPECT_FALSE(PulseField(payload, "missing"));
  // Angle brackets and the ampersand stay as they are, but the two Unicode line separators are
  // escaped.
  EXPECT_EQ(*JsonText(Json{{"t", "<a>&\u2028\u2029"}}), "{\"t\":\"<a>&\\u2028\\u2029\"}");
  // No-break space, ideographic space and the byte order mark count as blank too.
  EXPECT_TRUE(IsBlank(" \t\u00a0\u3000\ufeff"));
  EXPECT_FALSE(IsBlank(" x "));
}

}  // namespace
}  // namespace quiv::envelope

namespace quiv::envelope {
namespace {

TEST(Vectors, TheCommittedFileIsTheScriptsOutput) {
  if (!testutil::ScriptAvailable()) GTEST_SKIP() << "no python3-nacl";
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/envelope-vectors-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Registered before the script runs, because a failing ASSERT returns before the unlink below.
  quiv::testkit::RemoveWhenTestEnds(path);
  close(fd);
  ASSERT_TRUE(testutil::RunScript({"--out", path}));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  // Compares parsed values, so spacing and the order of object keys do not matter.
  EXPECT_EQ(nlohmann::json::parse(ss.str()), testutil::Vectors());
}

}  // namespace
}  // namespace quiv::envelope
