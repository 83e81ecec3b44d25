/*
 * Checks the descriptor, sealed media, quotes and GIF links against vectors computed by the script
 * and against tables of broken input. Good() and VectorItems() supply valid material, and the
 * tests alter it to reach one refusal at a time. Room gives them a sealer under the vectors' room
 * key, so fixtures open and fresh seals can be opened again. Expected error texts are compared in
 * full in many cases, so rewording a refusal or changing the order of checks breaks tests here.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/envelope/descriptor.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/envelope/media.h"
#include "internal/envelope/quote.h"
#include "internal/envelope/ss1.h"
#include "internal/keys/errors.h"

namespace quiv::envelope {
namespace {

using testutil::Unhex;
using testutil::Vectors;

// SHA-256 gives 32 repeatable bytes, the length a media key needs. The label must stay as it is,
// because the expected descriptor text contains keys made from it.
std::string K(int i) { return keys::Sha256("quiv envelope vector " + std::to_string(i)); }

// csize is computed from size, so the object passes the size check until a test changes one of the
// two.
MediaObject Obj(std::string uri, int key, int64_t size, std::string mime) {
  MediaObject o;
  o.gs_uri = std::move(uri);
  o.media_key = keys::EncodeB64(K(key));
  o.size = size;
  o.csize = static_cast<int64_t>(SS1CipherSize(size));
  o.mime_type = std::move(mime);
  return o;
}

// The items the vector script describes.
std::vector<MediaItem> VectorItems() {
  // The order matters: the tables below address the image with its thumbnail as item 0, the voice
  // note as item 1 and the named file as item 2.
  MediaItem img;
  img.type = "image";
  img.object = Obj("gs://quiv-media/media/u42/a1b2.bin", 40, 123456, "image/jpeg");
  img.width = 640;
  img.height = 480;
  img.preview = keys::EncodeB64("tiny preview bytes");
  img.thumb = Obj("gs://quiv-media/media/u42/a1b2.thumb", 41, 2048, "image/webp");
  MediaItem voice;
  voice.type = "audio";
  // Size 0 covers an empty object, whose csize is still whatever SS1CipherSize gives for 0.
  voice.object = Obj("gs://quiv-media/media/u42/voice.bin", 42, 0, "audio/mp4");
  voice.duration_sec = 12.5;
  MediaItem f;
  f.type = "file";
  f.object = Obj("gs://quiv-media/media/u42/f/report.bin", 43, 65537, "application/pdf");
  f.duration_sec = 0;
  f.name = "Quarterly report \u00e9t\u00e9.pdf";
  return {img, voice, f};
}

// A room sealer under the vectors' room key.
struct Room {
  // The holder gets the vectors' own private key because the wrap added below is made out to it.
  Room()
      : holder(testutil::UnlockedHolder(Unhex(Vectors()["dm"]["own_priv"].get<std::string>()))),
        ch(holder.get()) {
    const auto& w = Vectors()["wrap"];
    // Seals made by this room are expected to carry ev 3 in later tests, so the wrap in the
    // vectors and those expectations must change together.
    EXPECT_TRUE(ch.AddWrap("r", Wrap{w["encrypted_key"], w["iv"], w["sender_public_key"], w["key_version"]}));
    sealer = ch.Room("r");
  }
  // Must stay above ch, which is initialised from holder.get(); members are built in declaration
  // order and destroyed in reverse.
  std::unique_ptr<keys::MemoryHolder> holder;
  Channels ch;
  std::unique_ptr<Sealer> sealer;
};

// Pins the encoder to the script's text, then opens the script's own sealed copy, so both
// directions are tested against something this code did not produce.
TEST(Descriptor, EncodesTheKnownAnswerAndOpensTheSealedOne) {
  const auto& v = Vectors()["descriptor"];
  auto text = EncodeMediaDescriptor(1, v["bind_n"].get<std::string>(), "42", VectorItems());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, v["text"]);
  Room room;
  // The record is put together by hand from the vectors, so SealMedia has no part in what is
  // opened here.
  const Json pm = {{"media_sealed", {{"v", 1}, {"c", v["sealed_c"]}, {"n", v["sealed_n"]}, {"ev", 3}}}};
  // The sender arrives as the number 42 while the descriptor was bound to the text "42"; the two
  // must count as the same id.
  auto d = OpenMedia(room.sealer.get(), pm, v["bind_n"].get<std::string>(), Json(42));
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->items.size(), 3u);
  EXPECT_EQ(d->items[0].thumb->mime_type, "image/webp");
  EXPECT_EQ(d->items[2].name, "Quarterly report \u00e9t\u00e9.pdf");
  // Lifted into another message: it opens, but is bound elsewhere.
  auto lifted = OpenMedia(room.sealer.get(), pm, keys::EncodeB64(std::string(24, 'z')), Json(42));
  EXPECT_EQ(CodeOf(lifted.error()), "binding_mismatch");
  // Now the nonce is right and the sender is wrong, which shows that each half of the binding is
  // checked.
  EXPECT_EQ(CodeOf(OpenMedia(room.sealer.get(), pm, v["bind_n"].get<std::string>(), Json("43")).error()),
            "binding_mismatch");
}

// A valid descriptor as JSON, to break one field at a time.
Json Good() { return Json::parse(Vectors()["descriptor"]["text"].get<std::string>()); }

// Each case spoils a valid descriptor and names the exact code and message. Cases with two faults
// fix which one is reported. The table also holds the bounds: 33 items, a height of 100001 and a
// duration of 604800.5 are one step too far.
TEST(Descriptor, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string code, msg;
  } cases[] = {
      {"not an object", [](Json& j) { j = Json::array(); }, "malformed", "descriptor is not a JSON object"},
      {"v text", [](Json& j) { j["v"] = "1"; }, "malformed", "descriptor v missing"},
      {"v 2 before items",
       [](Json& j) {
         // Two faults at once: the items are gone as well, so unknown_version shows that the
         // version is judged before the items.
         j["v"] = 2;
         j.erase("items");
       },
       "unknown_version", "descriptor version is not known to this version"},
      {"no items", [](Json& j) { j["items"] = Json::array(); }, "malformed", "descriptor items"},
      {"33 items", [](Json& j) { j["items"] = Json(std::vector<Json>(33, j["items"][1])); }, "malformed",
       "descriptor items"},
      {"item not object", [](Json& j) { j["items"][0] = 5; }, "malformed", "items[0]: not an object"},
      {"enc ss2", [](Json& j) { j["items"][0]["enc"] = "ss2"; }, "unknown_enc",
       "items[0]: enc is not known to this version"},
      {"enc missing", [](Json& j) { j["items"][1].erase("enc"); }, "malformed", "items[1]: enc missing"},
      {"chunk 32768", [](Json& j) { j["items"][0]["chunk"] = 32768; }, "unknown_enc",
       "items[0]: ss1 with another chunk is not known to this version"},
      {"chunk null", [](Json& j) { j["items"][0]["chunk"] = nullptr; }, "unknown_enc",
       "items[0]: ss1 with another chunk is not known to this version"},
      {"bucket of one", [](Json& j) { j["items"][0]["gs_uri"] = "gs://q/media/a"; }, "malformed",
       "items[0]: gs_uri"},
      {"double slash", [](Json& j) { j["items"][0]["gs_uri"] = "gs://qq/media/a//b"; }, "malformed",
       "items[0]: gs_uri"},
      {"dot dot", [](Json& j) { j["items"][0]["gs_uri"] = "gs://qq/media/a/../b"; }, "malformed",
       "items[0]: gs_uri"},
      {"trailing slash", [](Json& j) { j["items"][0]["gs_uri"] = "gs://qq/media/a/"; }, "malformed",
       "items[0]: gs_uri"},
      {"key unpadded", [](Json& j) { j["items"][0]["media_key"] = keys::EncodeB64(K(1)).substr(0, 43); },
       "malformed", "items[0]: media_key is not 32 bytes of base64"},
      {"key url alphabet",
       [](Json& j) { j["items"][0]["media_key"] = base::Base64UrlEncode(std::string(32, '\xfb')); },
       "malformed", "items[0]: media_key is not 32 bytes of base64"},
      {"size too big", [](Json& j) { j["items"][1]["size"] = 4294967297LL; }, "malformed", "items[1]: size"},
      {"size fraction", [](Json& j) { j["items"][1]["size"] = 1.5; }, "malformed", "items[1]: size"},
      {"csize off", [](Json& j) { j["items"][1]["csize"] = 42; }, "malformed",
       "items[1]: csize does not match size"},
      {"csize 2^63 as a double", [](Json& j) { j["items"][1]["csize"] = 9223372036854775808.0; }, "malformed",
       "items[1]: csize does not match size"},
      {"csize 2^64", [](Json& j) { j["items"][1]["csize"] = 18446744073709551615ull; }, "malformed",
       "items[1]: csize does not match size"},
      {"mime", [](Json& j) { j["items"][1]["mime_type"] = "audio"; }, "malformed", "items[1]: mime_type"},
      {"type missing", [](Json& j) { j["items"][1].erase("type"); }, "malformed", "items[1]: type missing"},
      {"type sticker", [](Json& j) { j["items"][1]["type"] = "sticker"; }, "unknown_type",
       "items[1]: type is not known to this version"},
      {"width 0", [](Json& j) { j["items"][0]["width"] = 0; }, "malformed", "items[0]: width"},
      {"height big", [](Json& j) { j["items"][0]["height"] = 100001; }, "malformed", "items[0]: height"},
      {"duration", [](Json& j) { j["items"][1]["duration_sec"] = 604800.5; }, "malformed",
       "items[1]: duration_sec"},
      {"name 256", [](Json& j) { j["items"][2]["name"] = std::string(256, 'n'); }, "malformed",
       "items[2]: name is not a safe file name"},
      {"name astral 128",
       [](Json& j) {
         // 128 code points, but 256 UTF-16 units and 512 bytes. A limit of 255 counted in code
         // points would let this name through.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\U0001F600";
         j["items"][2]["name"] = s;
       },
       "malformed", "items[2]: name is not a safe file name"},
      {"name slash", [](Json& j) { j["items"][2]["name"] = "a/b"; }, "malformed",
       "items[2]: name is not a safe file name"},
      {"name dotdot", [](Json& j) { j["items"][2]["name"] = ".."; }, "malformed",
       "items[2]: name is not a safe file name"},
      {"preview long", [](Json& j) { j["items"][0]["preview"] = std::string(4100, 'A'); }, "malformed",
       "items[0]: preview"},
      {"preview 6", [](Json& j) { j["items"][0]["preview"] = "AAAAAA"; }, "malformed", "items[0]: preview"},
      {"preview empty", [](Json& j) { j["items"][0]["preview"] = ""; }, "malformed", "items[0]: preview"},
      {"thumb csize", [](Json& j) { j["items"][0]["thumb"]["csize"] = 1; }, "malformed",
       "items[0].thumb: csize does not match size"},
      {"item 0 hides item 1",
       [](Json& j) {
         // An enc that is not text counts as missing. Item 1 would give unknown_enc, so the
         // malformed result shows that the first bad item decides.
         j["items"][0]["enc"] = 1;
         j["items"][1]["enc"] = "x";
       },
       "malformed", "items[0]: enc missing"},
      {"item error hides bind",
       [](Json& j) {
         // A negative size together with a missing bind: the items are checked before the binding.
         j["items"][1]["size"] = -1;
         j.erase("bind");
       },
       "malformed", "items[1]: size"},
      {"no bind", [](Json& j) { j.erase("bind"); }, "malformed",
       "bind missing: a v1 descriptor names the thought it belongs to"},
      {"bind n", [](Json& j) { j["bind"]["n"] = "short"; }, "malformed", "bind.n is not a body nonce"},
      {"bind from", [](Json& j) { j["bind"]["from"] = "4 2"; }, "malformed", "bind.from is not an atom id"},
  };
  // Good() is parsed anew for each case, so changes do not add up. ASSERT_FALSE ends the test
  // before error() is asked of a result that holds a value.
  for (const auto& c : cases) {
    Json j = Good();
    c.change(j);
    auto d = DecodeMediaDescriptor(j.dump());
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(CodeOf(d.error()), c.code) << c.name;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(d.error().Text(), (Error{c.code, c.msg}.Text())) << c.name;
  }
}

// Collects input that departs from the usual form and is still accepted, and shows what it turns
// into after decoding.
TEST(Descriptor, NormalisesAndPasses) {
  Json j = Good();
  // A missing chunk is read as 65536, whereas the table above refuses a chunk that is present but
  // null.
  j["items"][1].erase("chunk");
  j["items"][0]["name"] = "a/b";  // not a file: dropped unchecked
  j["items"][0]["extra"] = true;
  j["items"][1]["duration_sec"] = 0;
  // A null width counts as absent and decodes to 0, while a width written as 0 is refused.
  j["items"][0]["width"] = nullptr;
  auto d = DecodeMediaDescriptor(j.dump());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->items[1].object.chunk, 65536);
  EXPECT_EQ(d->items[0].name, "");
  EXPECT_EQ(d->items[0].width, 0);
  auto text = EncodeMediaDescriptor(1, d->bind.n, d->bind.from, d->items);
  ASSERT_TRUE(text);
  // The comma after the 0 makes it the whole number, so a value such as 0.5 would not match. A
  // zero duration must be written out, not dropped as if absent.
  EXPECT_NE(text->find("\"duration_sec\":0,"), std::string::npos);
  // Members the decoder does not know are lost on the way, so they cannot reach a descriptor that
  // is encoded again.
  EXPECT_EQ(text->find("extra"), std::string::npos);
  // The encoder validates as well. Its own code is malformed, with the underlying reason in
  // brackets.
  EXPECT_EQ(EncodeMediaDescriptor(2, d->bind.n, d->bind.from, d->items).error().Text(),
            "envelope: refused (malformed): the media descriptor does not validate (unknown_version)");
  MediaDescriptor md = *d;
  EXPECT_TRUE(CheckBinding(md, md.bind.n, Json(42)));
  // An empty message nonce matches nothing, even when the sender fits.
  EXPECT_EQ(CodeOf(CheckBinding(md, "", Json(42)).error()), "binding_mismatch");
}

TEST(Descriptor, NumbersThatJsonCannotCarryDoNotEncode) {
  // NaN or an infinity would be written as null and the duration silently lost.
  for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::vector<MediaItem> items = VectorItems();
    // Item 1 already has a duration of 12.5 in the vectors, so the non-finite value is the one
    // thing that can stop the encoding.
    items[1].duration_sec = d;
    auto text = EncodeMediaDescriptor(1, Vectors()["descriptor"]["bind_n"].get<std::string>(), "42", items);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().Text(), "envelope: refused (malformed): the media descriptor does not encode");
  }
  // The check must reach numbers inside nested arrays, not just the members of the top object.
  EXPECT_FALSE(JsonText(Json{{"a", Json::array({1, std::nan("")})}}));
}

// IsSafeMediaFileName judges a name as it stands, while CleanMediaName repairs one and may leave
// nothing.
TEST(Descriptor, FileNames) {
  // Leading spaces and dots are allowed as long as the name is not just "." or "..".
  EXPECT_TRUE(IsSafeMediaFileName(" .hidden"));
  // The longest ASCII name that passes; the refusal table holds the same case with 256.
  EXPECT_TRUE(IsSafeMediaFileName(std::string(255, 'a')));
  EXPECT_FALSE(IsSafeMediaFileName(""));
  EXPECT_FALSE(IsSafeMediaFileName("."));
  EXPECT_FALSE(IsSafeMediaFileName("a\\b"));
  EXPECT_FALSE(IsSafeMediaFileName("a\x7f"));
  EXPECT_FALSE(IsSafeMediaFileName("a\nb"));
  // The direction controls U+202E and U+202C can make a name display as something else. They go
  // first, and then the trailing space, dot and space can be trimmed, leaving "evil.exe".
  EXPECT_EQ(CleanMediaName("\u202Eevil.exe\u202C . "), "evil.exe");
  // Without the invisible mark this is "..", which must come out empty and not as a path step.
  EXPECT_EQ(CleanMediaName("..\u200e"), "");
}

// A full round trip through SealMediaWire and OpenMedia, with the placeholder shapes checked in
// between.
TEST(SealedMedia, SealApplyAndOpen) {
  Room room;
  auto items = VectorItems();
  // Base64 of 24 bytes, the shape a body nonce must have; the descriptor check refuses a text like
  // "short".
  const std::string body_nonce = keys::EncodeB64(std::string(24, 'b'));
  // The file name stands in notification_text, one of the fields left out of the name search, so
  // the payload must still go through.
  const Json payload = {{"body", "hello"}, {"notification_text", "Quarterly report \u00e9t\u00e9.pdf"}};
  auto wire = SealMediaWire(*room.sealer, payload, items, body_nonce, "42");
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ((*wire)["uri"][0]["gsURI"], "gs://quivlets-sealed-media/media/sealed/v1/photo.png");
  // Audio has a bare string where the image and the file have an object with gsURI.
  EXPECT_EQ((*wire)["uri"][1], "gs://quivlets-sealed-media/media/sealed/v1/voice.m4a");
  EXPECT_EQ((*wire)["uri"][2]["gsURI"], "gs://quivlets-sealed-media/media/sealed/v1/file.png");
  EXPECT_EQ((*wire)["pulse_metadata"]["media_sealed"]["ev"], 3);
  EXPECT_TRUE(HasSealedMedia((*wire)["pulse_metadata"]));
  // Metadata may also arrive as JSON text, which AsMap parses before the lookup.
  EXPECT_TRUE(HasSealedMedia(Json((*wire)["pulse_metadata"].dump())));
  // The sender id is text here and a number in the descriptor test; both forms must match the
  // bound "42".
  auto d = OpenMedia(room.sealer.get(), (*wire)["pulse_metadata"], body_nonce, Json("42"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->items[0].object.media_key, items[0].object.media_key);

  MediaItem video;
  video.type = "video";
  video.object = Obj("gs://quiv-media/media/v.bin", 44, 10, "video/mp4");
  // The payload starts empty and the voice note comes first, so the results show that uri follows
  // the order of the items given.
  auto two = SealMediaWire(*room.sealer, Json::object(), {items[1], video}, body_nonce, "42");
  ASSERT_TRUE(two);
  EXPECT_TRUE((*two)["uri"][0].is_string());
  EXPECT_EQ((*two)["uri"][1]["thumbnailGsURI"], "gs://quivlets-sealed-media/media/sealed/v1/poster.png");
  // A fixed placeholder value: the video above has no duration set.
  EXPECT_EQ((*two)["uri"][1]["duration"], 1);
}

// Each payload carries one piece of the media outside the seal. ApplySealedMedia must refuse it
// unless the place or the length exempts it.
TEST(SealedMedia, LeakChecks) {
  auto items = VectorItems();
  // Any text will do as content, because ApplySealedMedia copies the sealed fields without opening
  // them.
  const SealedMedia sm{1, "Y29udGVudA==", keys::EncodeB64(std::string(24, 'n')), 0};
  const std::string name = items[2].name;
  struct Case {
    const char* name;
    Json payload;
    bool ok;
  } cases[] = {
      {"name in notification_text", {{"notification_text", "sent " + name}}, true},
      {"name in body", {{"body", name}}, false},
      {"name in pulse_metadata", {{"pulse_metadata", {{"x", name}}}}, false},
      {"short name never searched", {{"body", "a.pdf"}}, true},
      {"preview of 16+ chars", {{"body", items[0].preview}}, false},
      {"object path in pulse_metadata", {{"pulse_metadata", {{"p", items[0].object.gs_uri}}}}, false},
      {"thumbnail path", {{"body", items[0].thumb->gs_uri}}, false},
      {"media key in a key name", {{"x", {{items[1].object.media_key, 1}}}}, false},
  };
  // Among the refused cases is a media key used as a member name, which would pass if the search
  // looked at values alone.
  for (const auto& c : cases) {
    auto r = ApplySealedMedia(c.payload, items, sm);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), "seal_failed");
    }
  }
  MediaItem small = items[1];
  small.preview = "AAAAAAAAAAAA";  // 12 characters: not searched
  EXPECT_TRUE(ApplySealedMedia(Json{{"body", "AAAAAAAAAAAA"}}, {small}, sm));

  // nest(32) wraps the leaf in 31 arrays. The outermost array is level 1, so the leaf sits at
  // level 32, exactly kMaxWireDepth; nest(33) puts it one deeper.
  auto nest = [](int depth) {
    Json v = "leaf";
    for (int i = 1; i < depth; ++i) v = Json::array({v});
    return Json{{"deep", v}};
  };
  EXPECT_TRUE(ApplySealedMedia(nest(32), items, sm));
  // A payload too deep to search is refused, because passing it would let an unchecked value
  // travel.
  auto deep = ApplySealedMedia(nest(33), items, sm);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "envelope: refused (seal_failed): the wire payload could not be checked");
}

TEST(SealedMedia, NameAndPreviewLengthsCountCharacters) {
  // 7 characters (13 bytes) is never searched for; 9 characters is.
  MediaItem f = VectorItems()[2];
  const SealedMedia sm{1, "Y29udGVudA==", keys::EncodeB64(std::string(24, 'n')), 0};
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"日本語.txt", true},
      {"日本語資料.txt", false},
      {"😀😀😀.txt", true},  // 7 characters, 4 of them astral
      {"abcdefgh", false},
  };
  // The whole name is placed in the body, so its length alone decides. "abcdefgh" with 8
  // characters is the shortest kind that is searched for, and counting bytes would wrongly catch
  // the 13 bytes of the first name.
  for (const auto& c : cases) {
    f.name = c.name;
    auto r = ApplySealedMedia(Json{{"body", "see " + c.name}}, {f}, sm);
    EXPECT_EQ(bool(r), c.ok) << c.name;
  }
}

TEST(SealedMedia, ApplyTakesSealedFieldsAsTheyAre) {
  // Fields that are not UTF-8 must not throw out of the package; they are carried as given.
  const SealedMedia sm{1, "c\xff", "n\xfe", 2};
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so writing this record as JSON text on the way
  // would fail.
  auto r = ApplySealedMedia(Json::object(), VectorItems(), sm);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["pulse_metadata"]["media_sealed"]["c"], "c\xff");
  EXPECT_EQ((*r)["pulse_metadata"]["media_sealed"]["ev"], 2);
}

TEST(SealedMedia, DirectMessageKnownAnswer) {
  // The descriptor text (with a name that needs escaping) and its box to the peer, as the script
  // computes them; then the peer opens it with its own key.
  const auto& dmv = Vectors()["dm"];
  const auto& v = Vectors()["dm_media"];
  MediaItem f;
  f.type = "file";
  // 65536 bytes is exactly one full chunk, the edge between one chunk and two.
  f.object = Obj("gs://quiv-media/media/u7/esc.bin", 44, 65536, "application/pdf");
  f.name = v["name"];
  auto holder = testutil::UnlockedHolder(Unhex(dmv["own_priv"].get<std::string>()));
  const std::string nonce = Unhex(v["nonce"].get<std::string>());
  // Replaces the random source with the script's nonce, which makes the ciphertext repeatable. A
  // request for another length fails instead of copying past the end of the nonce.
  DM dm(holder.get(), 7, [nonce](uint8_t* out, size_t n) -> Status {
    if (n != nonce.size()) return base::Fail("test: nonce size");
    std::memcpy(out, nonce.data(), n);
    return {};
  });
  auto sealer = dm.Peer(Unhex(dmv["peer_pub"].get<std::string>()));
  const std::string bind_n = v["bind_n"];
  // Compared before sealing, so a mismatch in the escaping of the name shows up here and not as
  // different ciphertext.
  EXPECT_EQ(*EncodeMediaDescriptor(1, bind_n, "7", {f}), v["text"]);
  auto wire = SealMediaWire(*sealer, Json{{"body", "a file"}}, {f}, bind_n, "7");
  ASSERT_TRUE(wire) << wire.error();
  // The whole record is compared, so an additional member would fail the test too.
  EXPECT_EQ((*wire)["pulse_metadata"]["media_sealed"],
            (Json{{"v", 1}, {"c", v["c"]}, {"n", v["n"]}, {"ev", v["ev"]}}));

  // The peer uses its own private key and the sender's public key, the mirror image of the sealing
  // side, and reaches the same text.
  auto peer = testutil::UnlockedHolder(Unhex(dmv["peer_priv"].get<std::string>()), 9);
  auto back = NewDM(peer.get(), 1).Peer(Unhex(dmv["own_pub"].get<std::string>()));
  // The sender is 7, as bound above, and not the atom 42 under which the test holder happens to be
  // unlocked.
  auto d = OpenMedia(back.get(), (*wire)["pulse_metadata"], bind_n, Json(7));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->items[0].name, v["name"]);
}

// A sealer that does not encrypt. Its content and iv are not empty, so SealMedia gets past its
// failure check and the search for readable text has to stop it.
class Leaky : public Sealer {
 public:
  Result<std::string> Open(std::string_view, std::string_view, int64_t) override { return base::Fail("no"); }
  Result<Sealed> Seal(std::string_view text) override { return Sealed{"xx" + std::string(text), "iv", 1}; }
};

// Fixes the order of OpenMedia's checks: the record is judged first, then the presence of a
// sealer, then the decryption. That is why two of the cases without a sealer still report the
// state of the record.
TEST(SealedMedia, RefusalTable) {
  Room room;
  Leaky leaky;
  EXPECT_EQ(SealMedia(leaky, VectorItems(), keys::EncodeB64(std::string(24, 'b')), "42").error().Text(),
            "envelope: refused (seal_failed): the media seal returned readable text");
  // A well-formed nonce, so in the case that does not open, the fault lies in the three bytes of
  // content.
  const std::string bn = keys::EncodeB64(std::string(24, 'b'));
  struct Case {
    const char* name;
    Json pm;
    Sealer* sealer;
    std::string text;
  } cases[] = {
      {"no media_sealed", Json::object(), room.sealer.get(), "envelope: the message carries no sealed media"},
      {"not an object",
       {{"media_sealed", "{}"}},
       room.sealer.get(),
       "envelope: refused (malformed): media_sealed is not an object"},
      {"v missing",
       {{"media_sealed", {{"c", "a"}, {"n", "b"}}}},
       room.sealer.get(),
       "envelope: refused (malformed): media_sealed v missing"},
      {"v 2",
       {{"media_sealed", {{"v", 2}, {"c", "a"}, {"n", "b"}}}},
       room.sealer.get(),
       "envelope: refused (unknown_version): media_sealed version is not known to this version"},
      {"empty c",
       {{"media_sealed", {{"v", 1}, {"c", ""}, {"n", "b"}}}},
       room.sealer.get(),
       "envelope: refused (malformed): media_sealed c/n"},
      {"no sealer",
       {{"media_sealed", {{"v", 1}, {"c", "a"}, {"n", "b"}}}},
       nullptr,
       "envelope: refused (no_key): no key to open the sealed media with"},
      {"no sealer, v 2",
       {{"media_sealed", {{"v", 2}, {"c", "a"}, {"n", "b"}}}},
       nullptr,
       "envelope: refused (unknown_version): media_sealed version is not known to this version"},
      {"no sealer, no media_sealed", Json::object(), nullptr,
       "envelope: the message carries no sealed media"},
      {"does not open",
       {{"media_sealed", {{"v", 1}, {"c", "AAAA"}, {"n", bn}}}},
       room.sealer.get(),
       "envelope: refused (open_failed): the sealed media did not open"},
  };
  // The full text is compared because the case without sealed media is a plain error value that
  // has no envelope code.
  for (const auto& c : cases) {
    auto r = OpenMedia(c.sealer, c.pm, bn, Json(42));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  // A sealed text that is not a descriptor.
  auto s = room.sealer->Seal("[]");
  // ev is left out and read as 0. The room still opens the text, or the error would be
  // open_failed.
  auto r = OpenMedia(room.sealer.get(), Json{{"media_sealed", {{"v", 1}, {"c", s->content}, {"n", s->iv}}}},
                     bn, Json(42));
  EXPECT_EQ(r.error().Text(), "envelope: refused (malformed): descriptor is not a JSON object");
}

TEST(SealedMedia, OpenObject) {
  const std::string key = K(9);
  // 70000 bytes span two chunks, 65536 and 4464, so the test also covers the step from one chunk
  // to the next.
  const std::string pt = testutil::Filler(70000, 5);
  auto sealed = SS1Seal(pt, key);
  // Key number 9 has to match K(9) above, under which the data was sealed.
  MediaObject o = Obj("gs://qq/media/x", 9, static_cast<int64_t>(pt.size()), "image/png");
  auto opened = OpenObject(o, *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), pt);
  // One byte short: caught by comparing lengths with csize, before any decryption.
  EXPECT_EQ(OpenObject(o, std::string_view(*sealed).substr(1)).error().Text(),
            "envelope: refused (malformed): the object is not csize bytes");
  MediaObject bad_key = o;
  // Valid base64, but three bytes instead of 32.
  bad_key.media_key = "AAAA";
  EXPECT_EQ(OpenObject(bad_key, *sealed).error().Text(), "envelope: refused (malformed): media_key");
  MediaObject other_key = o;
  other_key.media_key = keys::EncodeB64(K(10));
  // The length is right and the key is not, so the refusal is SS1Open's own and is passed on with
  // its code unchanged.
  EXPECT_EQ(CodeOf(OpenObject(other_key, *sealed).error()), "auth");
  // An object whose descriptor lies about its size.
  auto short_sealed = SS1Seal(pt.substr(0, 69000), key);
  MediaObject lying = o;
  // csize is set to the real sealed length so that the first check passes. The 69000 bytes that
  // come out then disagree with the claimed 70000.
  lying.csize = static_cast<int64_t>(short_sealed->size());
  EXPECT_EQ(OpenObject(lying, *short_sealed).error().Text(),
            "envelope: refused (malformed): the object opened to another size than size");
}

// Follows a quoted reply both ways: opened for display, and scrubbed and sealed again for sending.
TEST(Quote, KnownAnswerAndReplyPaths) {
  Room room;
  const auto& q = Vectors()["quote"];
  const Json reply = {
      {"messageId", "m1"},
      {"message_type", "audio"},
      {"content", "x"},
      {"sender_name", "Ann"},
      {"sealed_quote", {{"content", q["content"]}, {"iv", q["iv"]}, {"encryption_version", 3}, {"v", 1}}}};
  Json opened = OpenReply(room.sealer.get(), reply);
  // The opened text goes into content and message, and for this audio reply into audioSTT as well,
  // so whichever field is read shows the same words.
  EXPECT_EQ(opened["content"], q["text"]);
  EXPECT_EQ(opened["message"], q["text"]);
  EXPECT_EQ(opened["audioSTT"], q["text"]);
  EXPECT_EQ(opened["is_encrypted"], false);
  EXPECT_FALSE(opened.contains("sealed_quote"));
  // With no sealer the sealed quote is still removed and the plain fields stay as they came.
  Json no_sealer = OpenReply(nullptr, reply);
  EXPECT_FALSE(no_sealer.contains("sealed_quote"));
  EXPECT_EQ(no_sealer["content"], "x");  // nothing opened, nothing added

  // Content marked as encrypted is passed over in favour of message.
  EXPECT_EQ(QuoteText(Json{{"content", "c1pher"}, {"is_encrypted", true}, {"message", "plain"}}), "plain");
  // A blank transcript does not count as text, so the next field is tried.
  EXPECT_EQ(QuoteText(Json{{"audioSTT", " "}, {"content", "plain"}}), "plain");
  // The flag must be a real boolean: the text "true" does not mark the content as encrypted.
  EXPECT_EQ(QuoteText(Json{{"content", "c"}, {"is_encrypted", "true"}, {"message", "m"}}), "c");
  Json scrubbed =
      ScrubReplyForWire(Json{{"messageId", "m"}, {"content", "secret"}, {"sealed_quote", "{\"a\":1}"}});
  // messageId leaves under the wire spelling message_id, and the plain content is dropped.
  EXPECT_EQ(scrubbed["message_id"], "m");
  EXPECT_EQ(scrubbed["sealed_quote"], "{\"a\":1}");
  EXPECT_FALSE(scrubbed.contains("content"));
  // An array cannot be a sealed quote, so it is removed, while the JSON text of an object above is
  // kept as it came.
  EXPECT_FALSE(ScrubReplyForWire(Json{{"sealed_quote", Json::array()}}).contains("sealed_quote"));

  // The plain words must be gone from the reply and come back through OpenReply, which shows that
  // they moved into the seal.
  auto wire = SealReplyWire(room.sealer.get(), Json{{"message_id", "m"}, {"message", "quoted words"}});
  ASSERT_FALSE(wire.error);
  EXPECT_FALSE(wire.reply.contains("message"));
  EXPECT_EQ(OpenReply(room.sealer.get(), wire.reply)["message"], "quoted words");
  EXPECT_EQ(wire.reply["sealed_quote"]["encryption_version"], 3);
  // A reply that already has a sealed quote keeps it: sealing "x" anew would give other content
  // than the vector.
  auto kept = SealReplyWire(room.sealer.get(), reply);
  EXPECT_EQ(kept.reply["sealed_quote"]["content"], q["content"]);
  // A space and U+FEFF are blank under JsWhitespace, so there is nothing to seal.
  EXPECT_FALSE(SealReplyWire(room.sealer.get(), Json{{"message", " \ufeff"}}).reply.contains("sealed_quote"));
  // Words to protect and no sealer must give an error, or the quote would be lost or sent in the
  // open without notice.
  EXPECT_TRUE(SealReplyWire(nullptr, Json{{"message", "words"}}).error);
}

// Covers sealed links, the fallback to a plain one, and the rules a link must meet in either case.
TEST(Gif, LinksSealedAndPlain) {
  Room room;
  const auto& g = Vectors()["gif"];
  auto link = OpenGif(*room.sealer, g["c"].get<std::string>(), g["n"].get<std::string>(), 3);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, g["uri"]);
  const Json msg = {{"message_type", "gif"},
                    {"pulse_metadata", {{"gif_sealed", {{"c", g["c"]}, {"n", g["n"]}, {"ev", 3}}}}}};
  EXPECT_EQ(OpenGifWire(room.sealer.get(), msg), g["uri"]);
  // The sealed part cannot be opened, so the plain uri is used instead.
  const Json broken = {{"message_type", "gif"},
                       {"uri", {"https://x.example/ok.gif"}},
                       {"pulse_metadata", {{"gif_sealed", {{"c", "AAAA"}, {"n", g["n"]}}}}}};
  EXPECT_EQ(OpenGifWire(room.sealer.get(), broken), "https://x.example/ok.gif");
  // Another message type gives an empty result, although its uri would be a good link.
  EXPECT_EQ(OpenGifWire(room.sealer.get(), Json{{"message_type", "image"}, {"uri", "https://x.example/a"}}),
            "");
  // This opens, but the plaintext is a bare link and not the JSON object expected, which counts as
  // not opening.
  auto not_json = room.sealer->Seal("https://x.example/a");
  EXPECT_TRUE(OpenGif(*room.sealer, not_json->content, not_json->iv, 3).error().Is(keys::kErrDoesNotOpen));
  // The JSON form is right and the scheme is http, so the link rule refuses it with the same
  // error.
  auto bad_link = room.sealer->Seal("{\"uri\":\"http://x.example/a\"}");
  EXPECT_TRUE(OpenGif(*room.sealer, bad_link->content, bad_link->iv, 3).error().Is(keys::kErrDoesNotOpen));

  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://", false},
      {"https://host", false},
      {"https:///path", false},
      {"https://host/a b", false},
      {"https://host/a\ufeff", false},
      {"https://ho st/a", false},
      {"https://host/" + std::string(2036, 'a'), false},  // 2049 characters
      {"https://host/" + std::string(2035, 'a'), true},
      {"HTTPS://host/a.gif", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGifURL(c.url), c.ok) << c.url.substr(0, 40);
}

}  // namespace
}  // namespace quiv::envelope
