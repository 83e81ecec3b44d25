/*
 * Checks the key rows and frame keys against a second implementation of the member's side, so that
 * a change to the wire form fails here. Rows are sealed by the daemon and opened by a test member,
 * then the other way round, and after that spoiled one property at a time. The last test runs
 * TargetKeys on a whole engine with a directory whose keys the test sets, where pins made by the
 * first call decide what the later calls return.
 */
#include "internal/calls/rows.h"

#include <gtest/gtest.h>

#include "internal/calls/calls_rig.h"
#include "internal/keys/primitives.h"
#include "testing/callpeer/member.h"

namespace quiv::calls {
namespace {

using testrig::HolderWith;
using Json = nlohmann::json;

const std::string kRowCall = "dddddddd-0000-4000-8000-000000000009";

// Frame keys equal an independent HKDF (OpenSSL's) over the same bytes: every member's client must
// derive them alike. Each is 44 characters, the same inputs give the same key, senders differ.
TEST(RowsTest, FrameKeysMatchAnIndependentHKDF) {
  const std::string mk(32, '\x5a');
  // The last sender is 2^64-1, the largest id that ValidAtomID accepts.
  for (const std::string sender : {"42", "7", "18446744073709551615"}) {
    // Given in upper case while the independent derivation gets the lower-case id, so they agree
    // only if FrameKey normalises its salt.
    auto mine = FrameKey(mk, "DDDDDDDD-0000-4000-8000-000000000009", sender);
    ASSERT_TRUE(mine) << mine.error().Text();
    // The label is spelled out instead of taken from kFrameLabel, so an edit to that constant
    // breaks the comparison.
    std::string theirs = callpeer::FrameKeyB64(mk, kRowCall, "quivlets-frame-v1:", sender);
    EXPECT_EQ(std::string(mine->view()), theirs) << sender;
    EXPECT_EQ(mine->size(), 44u);
    EXPECT_EQ(std::string(FrameKey(mk, kRowCall, sender)->view()), theirs)
        << "the call id is salted normalised";
  }
  EXPECT_NE(std::string(FrameKey(mk, kRowCall, "42")->view()),
            std::string(FrameKey(mk, kRowCall, "7")->view()));
  EXPECT_FALSE(FrameKey(std::string(31, 'x'), kRowCall, "42"));
}

// Rows both ways with the same media key: the daemon's rows open at the member, the member's rows
// open in the daemon.
TEST(RowsTest, RowsOpenBothWays) {
  const std::string me_priv(32, 'm');
  auto me = HolderWith(me_priv, 42);
  const std::string me_pub = *keys::BoxPublicKey(me_priv);
  callpeer::Member seven("7", 's'), nine("9", 'n');
  const std::string mk(32, '\x11');
  int nonces = 0;
  // Counts the draws but still takes real random bytes, so the test can tell one draw per row from
  // a single shared nonce.
  RandFn rand = [&](char* out, std::size_t n) -> base::Status {
    ++nonces;
    return SystemRand()(out, n);
  };
  auto rows =
      SealRows(me.get(), rand, mk, kRowCall, "42", 3, {{"7", 7, seven.phone.pub}, {"9", 9, nine.phone.pub}});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(nonces, 2) << "a nonce of its own per row";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = i == 0 ? seven : nine;
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.user_id, i == 0 ? 7u : 9u);
    EXPECT_EQ(r.sender_pub, keys::EncodeB64(me_pub));
    // Each member opens its own row with its own key, so swapped targets would fail here even if
    // the user ids were in order.
    auto content =
        m.OpenRow({{"encrypted_key", r.encrypted_key}, {"iv", r.iv}, {"sender_pub", r.sender_pub}});
    ASSERT_TRUE(content) << m.atom;
    EXPECT_EQ((*content)["mk"], callpeer::B64(mk));
    EXPECT_EQ((*content)["callId"], kRowCall);
    EXPECT_EQ((*content)["epoch"], 3);
    EXPECT_EQ((*content)["forMemberId"], m.atom);
    EXPECT_EQ((*content)["ownerId"], "42");
  }
  // The other direction: member 7 is the owner and seals epoch 3 for 42, under the same label, so
  // OpenRowContent has nothing to refuse.
  auto row = seven.Row(3, callpeer::Member::Content(mk, kRowCall, 3, "42", "7"), me_pub);
  KeyRow kr{row["epoch"], row["encrypted_key"], row["iv"], row["sender_pub"]};
  auto opened = OpenRowContent(me.get(), kr, kRowCall, "42");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(std::string(opened->mk.view()), mk);
  EXPECT_EQ(opened->epoch, 3);
  EXPECT_EQ(opened->owner, "7");
  // The sender's key comes back as raw bytes, no longer in the base64 the row carried.
  EXPECT_EQ(opened->sender_pub, seven.phone.pub);
}

// What a row read back must be; each case refuses, the label case as the retryable plain error.
TEST(RowsTest, RowChecks) {
  const std::string me_priv(32, 'm');
  auto me = HolderWith(me_priv, 42);
  const std::string me_pub = *keys::BoxPublicKey(me_priv);
  callpeer::Member seven("7", 's');
  const std::string mk(32, '\x22');
  // Content that would open as it stands; the cases below spoil it or its row, so the refusal can
  // be put down to that change.
  auto good = [&] { return callpeer::Member::Content(mk, kRowCall, 1, "42", "7"); };
  using OJ = nlohmann::ordered_json;
  auto none = [](OJ&) {};
  // The content edit runs before sealing and the row edit after it, on the outer fields. The
  // negative epoch case changes both to -1, so that its refusal cannot come from a label that
  // disagrees with the content.
  struct Row {
    const char* name;
    std::function<void(OJ&)> content, row;
    // Seals to member 7's own key instead of the daemon's, so the box does not open here.
    bool other_key;
    std::string want;  // a reason, or "label"
  } rows[] = {
      {"23-byte iv", none, [](OJ& r) { r["iv"] = callpeer::B64(std::string(23, 'i')); }, false,
       "group_key_invalid"},
      {"unpadded sender_pub", none,
       [](OJ& r) {
         // A 32-byte key ends in one '=' in base64; without it 43 characters remain, and the
         // decoder must refuse them.
         std::string s = r["sender_pub"];
         while (!s.empty() && s.back() == '=') s.pop_back();
         r["sender_pub"] = s;
       },
       false, "group_key_invalid"},
      {"another member", [](OJ& c) { c["forMemberId"] = "43"; }, none, false, "group_key_invalid"},
      {"another call", [](OJ& c) { c["callId"] = "eeeeeeee-0000-4000-8000-000000000009"; }, none, false,
       "group_key_invalid"},
      {"negative epoch", [](OJ& c) { c["epoch"] = -1; }, [](OJ& r) { r["epoch"] = -1; }, false,
       "group_key_invalid"},
      {"owner not an atom id", [](OJ& c) { c["ownerId"] = "0"; }, none, false, "group_key_invalid"},
      {"short media key", [](OJ& c) { c["mk"] = callpeer::B64(std::string(31, 'k')); }, none, false,
       "group_key_invalid"},
      {"epoch as text", [](OJ& c) { c["epoch"] = "1"; }, none, false, "group_key_invalid"},
      {"sealed to another key", none, none, true, "group_key_invalid"},
      {"label of another epoch", none, [](OJ& r) { r["epoch"] = 2; }, false, "label"},
  };
  for (auto& r : rows) {
    auto content = good();
    r.content(content);
    auto row = seven.Row(1, content, r.other_key ? seven.phone.pub : me_pub);
    r.row(row);
    KeyRow kr{row["epoch"], row["encrypted_key"], row["iv"], row["sender_pub"]};
    auto got = OpenRowContent(me.get(), kr, kRowCall, "42");
    ASSERT_FALSE(got) << r.name;
    // The label case is matched as a sentinel because it carries no refusal reason, unlike the
    // other cases.
    if (r.want == "label")
      EXPECT_TRUE(got.error().Is(kErrRowLabel)) << r.name;
    else
      EXPECT_EQ(testrig::Reason(got.error()), r.want) << r.name;
  }
  // The sealed call id is compared lower-cased.
  auto upper = good();
  upper["callId"] = "DDDDDDDD-0000-4000-8000-000000000009";
  auto ok = seven.Row(1, upper, me_pub);
  EXPECT_TRUE(OpenRowContent(me.get(), {1, ok["encrypted_key"], ok["iv"], ok["sender_pub"]}, kRowCall, "42"));
  // Locked last, since the cases above need the holder open. The row itself is good, so only the
  // lock can cause the refusal.
  me->Lock();
  auto locked = seven.Row(1, good(), me_pub);
  EXPECT_EQ(testrig::Reason(OpenRowContent(me.get(),
                                           {1, locked["encrypted_key"], locked["iv"], locked["sender_pub"]},
                                           kRowCall, "42")
                                .error()),
            "key_locked");
}

TEST(RowsTest, AtomIDsAndTheirOrder) {
  // Covers the edges of the number reading: leading zeros pass, 21 digits are too long, and of the
  // two 20-digit ids 2^64-1 fits while 2^64 overflows.
  struct {
    const char* id;
    bool valid;
  } ids[] = {{"12", true},
             {"007", true},
             {"", false},
             {"0", false},
             {"-3", false},
             {"1.5", false},
             {"123456789012345678901", false},
             {"18446744073709551615", true},
             {"18446744073709551616", false}};
  for (auto& c : ids) EXPECT_EQ(ValidAtomID(c.id), c.valid) << c.id;
  EXPECT_TRUE(IdLess("9", "10"));
  EXPECT_FALSE(IdLess("10", "9"));
  // Neither id is a number, so bytes decide, and '1' sorts before '9'. In the mixed pair below,
  // the digit '1' sorts before the letter 'a'.
  EXPECT_TRUE(IdLess("a10", "a9"));
  EXPECT_TRUE(IdLess("10", "a"));
}

// The recipients of rows: this atom's own key, the others' directory keys (a first key is pinned),
// a changed key left out with call.pin_changed, ids that are no atom ids or have no key skipped.
TEST(RowsTest, TargetKeys) {
  testrig::Rig rig;
  callpeer::Member nine("9", 'n'), ten("10", 't');
  rig.rest->keys["9"] = keys::EncodeB64(nine.phone.pub);
  rig.rest->keys["10"] = keys::EncodeB64(ten.phone.pub);
  // Of the six ids, "abc" and "0" are no atom ids and "11" has no directory key; the three left
  // keep the order they were asked in.
  auto got = rig.engine->TargetKeys(base::Context(), kRowCall, "42", {"42", "9", "abc", "0", "11", "10"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "42");
  EXPECT_EQ((*got)[0].pub, rig.me_pub);
  EXPECT_EQ((*got)[1].uid, 9u);
  EXPECT_EQ((*got)[1].pub, nine.phone.pub);
  EXPECT_EQ((*got)[2].id, "10");
  EXPECT_TRUE(rig.engine->Pins()->Get("9")) << "a first key is pinned";

  // The same atom id with another key, as the directory would show after a change. The pin from
  // the first call still holds the old key.
  callpeer::Member moved("9", 'x');
  rig.rest->keys["9"] = keys::EncodeB64(moved.phone.pub);
  auto again = rig.engine->TargetKeys(base::Context(), kRowCall, "42", {"9", "10"});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, "10");
  auto changed = rig.Events("call.pin_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].data["call_id"], kRowCall);

  // Both drop out for different reasons, 9 for its changed key and 12 for having none, which
  // leaves the list empty and makes the call fail.
  auto nobody = rig.engine->TargetKeys(base::Context(), kRowCall, "42", {"9", "12"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Text(), "calls: nobody to wrap for");
}

}  // namespace
}  // namespace quiv::calls
