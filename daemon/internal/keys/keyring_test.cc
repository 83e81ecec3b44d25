/*
 * Checks keyring sealing and parsing, the Record helpers and Prove against the JSON from
 * Vectors(), where "keyring" gives one account's inputs with the exact bytes expected and
 * "keyring_cases" lists variant keyrings with the verdict for each. Small helpers read that data,
 * so the tests mostly share one AMK, atom and generation and change a single input to reach a
 * given error. One test has a separate script open a freshly sealed keyring. The locale test
 * changes process-wide state and sets it back to "C" before it ends.
 */
#include "internal/keys/keyring.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/keys/keys_test_util.h"
#include "testing/tmptree.h"

namespace quiv::keys {
namespace {

using testutil::Hex;
using testutil::RunScript;
using testutil::ScriptAvailable;
using testutil::Unhex;
using testutil::Vectors;

// Returns a reference into what Vectors() gives back, so that object has to outlive each use.
const nlohmann::json& KR() { return Vectors()["keyring"]; }
// get throws when the value is not a string, so a vector of the wrong type fails the test instead
// of passing as empty text.
std::string S(const nlohmann::json& v) { return v.get<std::string>(); }

// The flag switches two things together: without a context key the record also takes the other
// created text, because the noctx vectors were made from that pair. The key pair and health key
// stay the same either way.
Record VectorRecord(bool with_context = true) {
  Record r;
  r.private_key = SecureBytes::LockedFrom(Unhex(S(KR()["priv"])));
  r.public_key = SecureBytes::LockedFrom(Unhex(S(KR()["pub"])));
  if (with_context) r.context_key = SecureBytes::LockedFrom(Unhex(S(KR()["context"])));
  r.health_key = SecureBytes::LockedFrom(Unhex(S(KR()["health"])));
  r.created = with_context ? S(KR()["created"]) : S(KR()["noctx_created"]);
  return r;
}

int64_t Atom() { return KR()["atom"]; }
int64_t Gen() { return KR()["gen"]; }
// Each call builds a new string, so a test may flip a byte in its copy without spoiling the AMK
// for the others.
std::string Amk() { return Unhex(S(KR()["amk"])); }

TEST(KeyringAD, FormAndRanges) {
  auto ad = KeyringAD(Atom(), Gen(), 1);
  ASSERT_TRUE(ad);
  EXPECT_EQ(*ad, S(KR()["ad"]));
  EXPECT_EQ(*KeyringAD(2147483647, 1, 1), "quivkeyring.2147483647.1.1");
  EXPECT_EQ(kKeyringADLabel.size(), 12u);
  // Each row has exactly one number out of range: 0 and -5 are below the minimum of 1, and
  // 2147483648 is one above the largest accepted value. The first row spells out the tuple type,
  // which the bare braces after it rely on.
  for (auto [a, g, v] : {std::tuple<int64_t, int64_t, int64_t>{0, 1, 1},
                         {1, 0, 1},
                         {1, 2147483648, 1},
                         {1, 1, 0},
                         {-5, 1, 1},
                         {1, 1, 2147483648}}) {
    EXPECT_TRUE(KeyringAD(a, g, v).error().Is(kErrMalformed));
    // Before the keyring text is even looked at.
    EXPECT_TRUE(OpenKeyring("garbage!", a, g, v, Amk()).error().Is(kErrMalformed));
  }
}

// Sealing is deterministic once the nonce is fixed, so the record opened from the vector, sealed
// again with the vector's nonce, must give back the very same text. This pins the JSON key order,
// the additional data and the base64 form all at once.
TEST(Keyring, OpensTheScriptsKeyringAndSealsTheSameBytes) {
  auto rec = OpenKeyring(S(KR()["text"]), Atom(), Gen(), 1, Amk());
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->v, 1);
  EXPECT_EQ(Hex(rec->private_key.view()), S(KR()["priv"]));
  EXPECT_EQ(Hex(rec->public_key.view()), S(KR()["pub"]));
  ASSERT_TRUE(rec->context_key);
  EXPECT_EQ(Hex(rec->context_key->view()), S(KR()["context"]));
  EXPECT_EQ(Hex(rec->health_key.view()), S(KR()["health"]));
  EXPECT_EQ(rec->created, S(KR()["created"]));
  EXPECT_TRUE(rec->private_key.locked());
  EXPECT_TRUE(rec->Consistent());

  // Our canonical plain keyring and sealed text match the script's byte for byte.
  auto plain = PlainKeyring(*rec);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), S(KR()["plain"]));
  auto text = SealKeyring(*rec, Atom(), Gen(), 1, Amk(), Unhex(S(KR()["nonce"])));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, S(KR()["text"]));

  // No context key, and a created text that needs escaping.
  Record noctx = VectorRecord(false);
  auto plain2 = PlainKeyring(noctx);
  ASSERT_TRUE(plain2);
  EXPECT_EQ(plain2->view(), S(KR()["noctx_plain"]));
  auto text2 = SealKeyring(noctx, Atom(), Gen(), 1, Amk(), Unhex(S(KR()["noctx_nonce"])));
  ASSERT_TRUE(text2);
  EXPECT_EQ(*text2, S(KR()["noctx_text"]));
  // The round trip shows that a null context key comes back as an absent optional, not as an empty
  // key.
  auto back = OpenKeyring(*text2, Atom(), Gen(), 1, Amk());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->context_key);
  EXPECT_EQ(back->created, S(KR()["noctx_created"]));
}

TEST(Keyring, ScriptOpensOurRandomlySealedKeyring) {
  if (!ScriptAvailable()) GTEST_SKIP() << "python3-nacl is not installed";
  Record r = VectorRecord();
  // With a random nonce there is no fixed text to compare with, so the script has to open the
  // result and return the plain keyring as hex.
  auto text = SealKeyring(r, 77, 2, 1, Amk(), base::RandomBytes(24));
  ASSERT_TRUE(text);
  auto plain = RunScript({"open-keyring", *text, "77", "2", "1", S(KR()["amk"])});
  ASSERT_TRUE(plain);
  EXPECT_EQ(Unhex(*plain), S(KR()["plain"]));
  // Sealed for generation 2 but opened as 3, so the additional data differs and the script must
  // fail. This shows that the success above depended on the generation.
  EXPECT_FALSE(RunScript({"open-keyring", *text, "77", "3", "1", S(KR()["amk"])}));
}

TEST(Keyring, OtherAdditionalDataOrKeyDoesNotOpen) {
  const std::string text = S(KR()["text"]);
  EXPECT_TRUE(OpenKeyring(text, Atom() + 1, Gen(), 1, Amk()).error().Is(kErrDoesNotOpen));
  EXPECT_TRUE(OpenKeyring(text, Atom(), Gen() + 1, 1, Amk()).error().Is(kErrDoesNotOpen));
  // Version 2 is within the range KeyringAD accepts, so the error is that the keyring does not
  // open, not that the input is malformed.
  EXPECT_TRUE(OpenKeyring(text, Atom(), Gen(), 2, Amk()).error().Is(kErrDoesNotOpen));
  std::string other = Amk();
  other[0] ^= 1;
  EXPECT_TRUE(OpenKeyring(text, Atom(), Gen(), 1, other).error().Is(kErrDoesNotOpen));
  // Dropping one byte leaves a 31-byte AMK, which is malformed input; the flipped bit above keeps
  // 32 bytes and so only fails to open.
  EXPECT_TRUE(OpenKeyring(text, Atom(), Gen(), 1, Amk().substr(1)).error().Is(kErrMalformed));
  // The decoder is strict: even one trailing newline after a valid text is refused.
  EXPECT_TRUE(OpenKeyring(text + "\n", Atom(), Gen(), 1, Amk()).error().Is(kErrDoesNotOpen));
  EXPECT_TRUE(OpenKeyring("", Atom(), Gen(), 1, Amk()).error().Is(kErrDoesNotOpen));
  // 39 bytes: shorter than nonce and tag.
  EXPECT_TRUE(
      OpenKeyring(EncodeB64(std::string(39, 'x')), Atom(), Gen(), 1, Amk()).error().Is(kErrDoesNotOpen));
}

// Runs each case both sealed and as bare JSON. The two verdicts must agree with the vector, so a
// format error is caught by the parser itself and not only by way of decryption.
TEST(Keyring, PlainFormatCases) {
  for (const auto& c : Vectors()["keyring_cases"]) {
    SCOPED_TRACE(S(c["name"]));
    auto rec = OpenKeyring(S(c["text"]), Atom(), Gen(), 1, Amk());
    auto parsed = ParsePlainKeyring(Unhex(S(c["plain"])));
    EXPECT_EQ(rec.has_value(), c["opens"].get<bool>());
    EXPECT_EQ(parsed.has_value(), c["opens"].get<bool>());
    if (!rec) {
      EXPECT_TRUE(rec.error().Is(kErrDoesNotOpen)) << rec.error().Text();
      continue;
    }
    // Cases that open must all carry the shared private key and version 1; a new vector that opens
    // has to keep to this.
    EXPECT_EQ(rec->context_key.has_value(), c["has_context"].get<bool>());
    EXPECT_EQ(Hex(rec->private_key.view()), S(KR()["priv"]));
    EXPECT_EQ(rec->v, 1);
  }
}

// A numeric locale whose decimal mark is a comma, made with localedef into a private folder (LOCPATH),
// so the test needs no installed locale. Gives false when this machine cannot make one.
bool UseCommaNumericLocale(const std::string& dir) {
  // The folder name goes into a shell command between single quotes, so it must not contain one;
  // the mkdtemp name passed in does not.
  const std::string src = dir + "/comma.def";
  FILE* f = std::fopen(src.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n", f);
  std::fclose(f);
  // localedef warns about the categories left out and exits non-zero; -c writes the locale anyway.
  const std::string cmd = "localedef -c -i '" + src + "' '" + dir + "/xx_COMMA' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  // LOCPATH is needed only while setlocale looks the name up, so it is removed right afterwards.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool ok = std::setlocale(LC_NUMERIC, "xx_COMMA") != nullptr;
  unsetenv("LOCPATH");
  // The exit status of localedef is ignored, so the decimal mark in force is what decides. On
  // success the comma locale stays active for the whole process and the caller must reset it.
  return ok && std::string(std::localeconv()->decimal_point) == ",";
}

// A number reader bound to the locale, such as strtod, would stop at the point in 1.5 when the
// mark is a comma. The verdicts must be the same as under the "C" locale.
TEST(Keyring, PlainFormatDoesNotDependOnTheNumericLocale) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/keys-locale-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  quiv::testkit::RemoveWhenTestEnds(dir);
  const bool comma = UseCommaNumericLocale(dir);
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  if (!comma) {
    // setlocale may have succeeded with another decimal mark, so the locale is reset before
    // skipping too.
    std::setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "localedef cannot make a locale here";
  }
  for (const auto& c : Vectors()["keyring_cases"]) {
    SCOPED_TRACE(S(c["name"]));
    EXPECT_EQ(ParsePlainKeyring(Unhex(S(c["plain"]))).has_value(), c["opens"].get<bool>());
  }
  std::setlocale(LC_NUMERIC, "C");
}

TEST(Keyring, DuplicateKeyLastWins) {
  for (const auto& c : Vectors()["keyring_cases"]) {
    if (S(c["name"]) != "duplicate_last_wins") continue;
    auto rec = ParsePlainKeyring(Unhex(S(c["plain"])));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->created, "second");
  }
}

TEST(Record, ConsistentCloneWipe) {
  Record r = VectorRecord();
  EXPECT_TRUE(r.Consistent());
  EXPECT_TRUE(Consistent(&r));
  EXPECT_FALSE(Consistent(nullptr));
  Wipe(static_cast<Record*>(nullptr));  // left alone

  Record c = r.Clone();
  EXPECT_TRUE(c.private_key.locked());
  // Different addresses prove a deep copy; the edits to the clones below rely on it to leave r
  // intact.
  EXPECT_NE(c.private_key.data(), r.private_key.data());
  EXPECT_TRUE(c.private_key.Equals(r.private_key.view()));

  Record bad = r.Clone();
  bad.public_key.data()[0] ^= 1;
  EXPECT_FALSE(bad.Consistent());
  Record short_priv = r.Clone();
  // 31 bytes instead of 32: the size check must refuse the key before any curve arithmetic counts.
  short_priv.private_key = SecureBytes::From(std::string(31, 'p'));
  EXPECT_FALSE(short_priv.Consistent());

  // Wiping keeps sizes and keeps the context key present, so each key reads as 32 zero bytes.
  Wipe(&c);
  const std::string zeros(32, '\0');
  EXPECT_EQ(c.private_key.view(), zeros);
  EXPECT_EQ(c.public_key.view(), zeros);
  EXPECT_EQ(c.context_key->view(), zeros);
  EXPECT_EQ(c.health_key.view(), zeros);
  EXPECT_EQ(c.created, r.created);  // not secret
}

// Breaks one rule at a time, starting from a fresh record: created of 0 and 65 characters on
// either side of 1..64, version 2, and a context key that is present but only 16 bytes long.
TEST(Keyring, PlainKeyringRefusesBrokenRecords) {
  Record r = VectorRecord();
  r.created = "";
  EXPECT_TRUE(PlainKeyring(r).error().Is(kErrMalformed));
  r.created = std::string(65, 'x');
  EXPECT_TRUE(PlainKeyring(r).error().Is(kErrMalformed));
  r = VectorRecord();
  r.v = 2;
  EXPECT_TRUE(PlainKeyring(r).error().Is(kErrMalformed));
  r = VectorRecord();
  r.context_key = SecureBytes::From(std::string(16, 'c'));
  EXPECT_TRUE(PlainKeyring(r).error().Is(kErrMalformed));
}

// ---- Prove --------------------------------------------------------------------------------------

struct ProveCase {
  // The string fields are selectors that the loop in the test below turns into real bytes, not the
  // values passed to Prove.
  const char* name;
  bool right_amk = true;
  std::string sign;  // "" empty, "ok" the account's, "other"
  std::string text;  // "none", "empty", "ok", "mismatched", "garbage"
  PublishedKeyState state = PublishedKeyState::kPresent;
  std::string published;  // "ok", "other", "short"
  ProveOutcome outcome;
  std::string reason;
  // True when the result must carry the keyring's created text, which only stale rows expect.
  bool created = false;
};

std::string CaseText(const std::string& name) {
  for (const auto& c : Vectors()["keyring_cases"]) {
    if (S(c["name"]) == name) return S(c["text"]);
  }
  // Records a failure without stopping, since a function that returns a value cannot use the
  // ASSERT macros.
  ADD_FAILURE() << name;
  return "";
}

TEST(Prove, Outcomes) {
  const std::string sign_pub = Unhex(S(KR()["sign_pub"]));
  const std::string pub = Unhex(S(KR()["pub"]));
  // Each row differs from "restored" in one input. A wrong AMK would not open the keyring either,
  // yet the expected reason is sign_key, so the signing key must be checked first. The unknown and
  // none rows still pass the right published key, showing that the state decides.
  const ProveCase cases[] = {
      {"restored", true, "ok", "ok", PublishedKeyState::kPresent, "ok", ProveOutcome::kRestored, "", false},
      {"stale", true, "ok", "ok", PublishedKeyState::kPresent, "other", ProveOutcome::kStale, "", true},
      {"stale short key", true, "ok", "ok", PublishedKeyState::kPresent, "short", ProveOutcome::kStale, "",
       true},
      {"try later", true, "ok", "ok", PublishedKeyState::kUnknown, "ok", ProveOutcome::kTryLater, "", false},
      {"no server key", true, "ok", "ok", PublishedKeyState::kNone, "ok", ProveOutcome::kRefused,
       "no_server_key"},
      {"empty sign key", true, "", "ok", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused,
       "sign_key"},
      {"other sign key", true, "other", "ok", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused,
       "sign_key"},
      {"wrong amk", false, "ok", "ok", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused, "sign_key"},
      {"no keyring", true, "ok", "none", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused,
       "keyring"},
      {"empty keyring", true, "ok", "empty", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused,
       "keyring"},
      {"garbage keyring", true, "ok", "garbage", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused,
       "keyring"},
      {"mismatched pair", true, "ok", "mismatched", PublishedKeyState::kPresent, "ok", ProveOutcome::kRefused,
       "keyring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string amk_bytes = Amk();
    if (!c.right_amk) amk_bytes[5] ^= 1;
    // Prove zeroes its AMK, so each case needs its own.
    SecureBytes amk = SecureBytes::From(amk_bytes);
    std::string sign = c.sign == "ok" ? sign_pub : c.sign == "other" ? std::string(32, 's') : "";
    // "none" matches no branch and stays absent, while "empty" becomes a present but empty text;
    // both must be refused.
    std::optional<std::string> text;
    if (c.text == "ok") text = S(KR()["text"]);
    if (c.text == "empty") text = "";
    if (c.text == "garbage") text = "bm90IGEga2V5cmluZw==";
    if (c.text == "mismatched") text = CaseText("mismatched_pair");
    std::string published = c.published == "ok"      ? pub
                            : c.published == "other" ? std::string(32, 'o')
                                                     : pub.substr(1);
    std::optional<std::string_view> text_view;
    // The view borrows from text, which has to stay alive and unchanged until Prove returns.
    if (text) text_view = *text;
    ProveResult r = Prove(amk, Atom(), sign, text_view, Gen(), c.state, published);
    EXPECT_EQ(OutcomeName(r.outcome), OutcomeName(c.outcome));
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.created, c.created ? S(KR()["created"]) : "");
    EXPECT_EQ(r.record.has_value(), c.outcome == ProveOutcome::kRestored);
    if (r.record) {
      EXPECT_TRUE(r.record->Consistent());
      EXPECT_EQ(Hex(r.record->public_key.view()), S(KR()["pub"]));
    }
    EXPECT_EQ(amk.view(), std::string(32, '\0'));  // the AMK is zeroed on every path
  }
}

// The outcome test compares outcomes by name, so two sharing a name would look equal there; the
// exact texts here keep them apart.
TEST(Prove, OutcomeNames) {
  EXPECT_EQ(OutcomeName(ProveOutcome::kRestored), "restored");
  EXPECT_EQ(OutcomeName(ProveOutcome::kStale), "stale");
  EXPECT_EQ(OutcomeName(ProveOutcome::kRefused), "refused");
  EXPECT_EQ(OutcomeName(ProveOutcome::kTryLater), "try_later");
}

}  // namespace
}  // namespace quiv::keys
