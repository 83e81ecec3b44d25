/*
 * Exercises witness tokens from key derivation to acceptance, pinning exact bytes for the key, one
 * MAC and one grant subject so that a change of format shows up. Most cases mint a witness on a
 * manual clock, pass it to a verifier that reads the same clock, and compare the refusal text,
 * which also fixes which check answers first when several would fail. A verifier remembers what it
 * has accepted, so the order of checks within a test matters and each test builds its own fixture.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::nodewitness {
namespace {

using namespace std::chrono_literals;

// The pinned key and MAC below are derived from this exact text, so changing it breaks both.
const std::string kToken = "socket-token-123";

// Gives the reason of a refusal, or an empty text for an accepted witness, so comparing with a
// reason also fails on a wrong acceptance. The EXPECT checks do not stop the test, hence the "?"
// return before a null refusal would be read.
std::string Why(const base::Status& s) {
  if (s) return "";
  EXPECT_TRUE(s.error().Is(kErrRefused));
  const Refusal* r = s.error().As<Refusal>();
  EXPECT_NE(r, nullptr);
  if (!r) return "?";
  EXPECT_EQ(r->reason, "gesture_required");
  EXPECT_EQ(s.error().Text(), "gesture_required: " + r->why);
  return r->why;
}

// Members initialise in the order written: the verifier's lambda copies clk, so clk has to come
// before v. Minting and checking share one key and one clock, and time moves only through Advance.
struct Fixture {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::string key = *Key(kToken);
  std::unique_ptr<Verifier> v = *Verifier::New(kToken, [c = clk] { return c->Now(); });

  Witness Make(std::string_view method, std::string_view subject, std::string_view kind = "hold",
               int64_t held_ms = 900, std::string_view digest = "") {
    return Mint(key, method, subject, kind, held_ms, digest, clk->Now());
  }
};

TEST(Key, DerivationAndLineEnds) {
  EXPECT_EQ(base::HexEncode(*Key(kToken)),
            "19869dfcbd48776bd8c792e974c79c0c1140ad12956184342c52bf0c2c54bb7f");
  EXPECT_EQ(*Key(kToken + "\r\n"), *Key(kToken));
  // A mixed run of line ends is cut whole, not just one final pair.
  EXPECT_EQ(*Key(kToken + "\n\r\n"), *Key(kToken));
  // A token of nothing but line ends is empty once they are cut, so it fails like an empty one.
  EXPECT_EQ(Key("\r\n").error().Text(), "nodewitness: empty token");
  EXPECT_EQ(Verifier::New("").error().Text(), "nodewitness: empty token");
}

TEST(Mac, CanonicalText) {
  // The last member, mac, stays empty because the MAC does not cover it.
  Witness w{"w-000000000000000000000001", "wb.enable", "enable", "hold", 900, true,
            "2026-01-01T00:00:00Z",       ""};
  EXPECT_EQ(Mac(*Key(kToken), "wb.enable", "", w), "cn_kGg9RZrWDpIQGVdMr8eEQiOAeKDv58UEQAcZz3Jo");
}

TEST(Mint, Shape) {
  Fixture f;
  Witness w = f.Make("hands.approve", "card-1", "hold", 800, "d1");
  // "w-" and 24 hex digits make 26 characters.
  EXPECT_EQ(w.witness_id.size(), 26u);
  EXPECT_EQ(w.witness_id.substr(0, 2), "w-");
  EXPECT_EQ(w.witness_id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_TRUE(w.held);
  // One millisecond under kHoldMs; the next line shows that a long time does not count as held for
  // another kind.
  EXPECT_FALSE(f.Make("hands.approve", "card-1", "hold", 799).held);
  EXPECT_FALSE(f.Make("hands.approve", "card-1", "shortcut", 5000).held);
  EXPECT_EQ(w.at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(w.mac.size(), 43u);
  EXPECT_NE(w.witness_id, f.Make("hands.approve", "card-1").witness_id);
  auto round = FromJson(ToJson(w));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->mac, w.mac);
  EXPECT_EQ(round->held_ms, 800);
}

TEST(Verifier, AcceptsOnceThenUsedAlready) {
  Fixture f;
  Witness w = f.Make("wb.enable", "enable");
  EXPECT_TRUE(f.v->Check("wb.enable", w, "enable", "", RuleFor("wb.enable")->kinds));
  EXPECT_EQ(Why(f.v->Check("wb.enable", w, "enable", "", RuleFor("wb.enable")->kinds)), "used already");
}

TEST(Verifier, FifteenSecondsEitherWay) {
  Fixture f;
  Witness old = f.Make("wb.resume", "resume");
  // Two witnesses of the same instant are needed, because one accepted at the 15 s edge would
  // afterwards be refused as "used already" instead of "stale".
  Witness edge = f.Make("wb.resume", "resume");
  f.clk->Advance(15s);
  EXPECT_TRUE(f.v->Check("wb.resume", edge, "resume", ""));  // exactly 15 s: accepted
  f.clk->Advance(1s);
  EXPECT_EQ(Why(f.v->Check("wb.resume", old, "resume", "")), "stale");
  EXPECT_FALSE(f.v->Seen(old.witness_id));

  // The clock now stands 16 s after the start, so this one is dated 32 s after it, one second too
  // far ahead; the next, at 31 s, is just inside.
  Witness future = Mint(f.key, "wb.resume", "resume", "hold", 900, "", f.clk->Now() + 16s);
  EXPECT_EQ(Why(f.v->Check("wb.resume", future, "resume", "")), "stale");
  Witness near_future = Mint(f.key, "wb.resume", "resume", "hold", 900, "", f.clk->Now() + 15s);
  EXPECT_TRUE(f.v->Check("wb.resume", near_future, "resume", ""));
}

TEST(Verifier, RefusalTable) {
  Fixture f;
  Witness good = f.Make("hands.approve", "card-1", "hold", 900, "digest-a");
  // Edits a copy and leaves the MAC as minted, so a row that changes a covered member also carries
  // a MAC that no longer fits. The reason expected then shows which check runs first.
  auto with = [&](auto edit) {
    Witness w = good;
    edit(w);
    return w;
  };
  struct Case {
    std::string name;
    std::optional<Witness> w;
    std::string method, subject, digest, why;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, "hands.approve", "card-1", "digest-a", "no witness"},
      {"empty mac first", with([](Witness& w) {
         // The call and subject are wrong here too, yet "no mac" is expected: a missing MAC is
         // refused before either is compared.
         w.mac.clear();
         w.for_call = "x";
       }),
       "hands.approve", "zzz", "digest-a", "no mac"},
      {"empty id", with([](Witness& w) { w.witness_id.clear(); }), "hands.approve", "card-1", "digest-a",
       "no mac"},
      {"other call", good, "wb.approve", "card-1", "digest-a", "a witness is for one call"},
      {"other subject", good, "hands.approve", "card-2", "digest-a", "a witness is for one subject"},
      {"digest differs", good, "hands.approve", "card-1", "digest-b", "mac does not match"},
      {"tampered held_ms", with([](Witness& w) { w.held_ms = 5000; }), "hands.approve", "card-1", "digest-a",
       "mac does not match"},
      {"held too short", with([](Witness& w) { w.held_ms = 799; }), "hands.approve", "card-1", "digest-a",
       "held without the hold"},
      {"held on a shortcut", with([](Witness& w) { w.kind = "shortcut"; }), "hands.approve", "card-1",
       "digest-a", "held without the hold"},
      {"bad time", with([&](Witness& w) {
         w.at = "yesterday";
         // Made again over the changed time, so the MAC matches and the unreadable time is the
         // only fault left.
         w.mac = Mac(f.key, "hands.approve", "digest-a", w);
       }),
       "hands.approve", "card-1", "digest-a", "bad time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one verifier, which works only because refusals leave nothing behind.
    EXPECT_EQ(Why(f.v->Check(c.method, c.w, c.subject, c.digest, RuleFor("hands.approve")->kinds)), c.why);
  }
  // A refused witness is not remembered: the good one still passes afterwards.
  EXPECT_TRUE(f.v->Check("hands.approve", good, "card-1", "digest-a", RuleFor("hands.approve")->kinds));

  Witness other_call = f.Make("wb.enable", "enable");
  EXPECT_EQ(Why(f.v->Check("wb.resume", other_call, "enable", "")), "a witness is for one call");
  Witness shortcut = f.Make("wb.enable", "enable", "shortcut", 0);
  EXPECT_EQ(Why(f.v->Check("wb.enable", shortcut, "enable", "", RuleFor("wb.enable")->kinds)),
            "not the gesture this call takes");
  Witness light = f.Make("wb.enable", "enable", "hold", 100);
  EXPECT_FALSE(light.held);
  EXPECT_TRUE(f.v->Check("wb.enable", light, "enable", "", {}));  // held false passes the hold test
  Witness forged = f.Make("wb.enable", "enable", "hold", 100);
  // The MAC is now wrong as well, but the claim of a hold at 100 ms is refused before the MAC is
  // compared.
  forged.held = true;
  EXPECT_EQ(Why(f.v->Check("wb.enable", forged, "enable", "")), "held without the hold");
}

TEST(Verifier, ForgetsBeyondTheLastIds) {
  Fixture f;
  std::string first;
  // Runs 0 to 4096, which is 4097 acceptances, one more than kRemembered, so the last pushes out
  // the first. The clock stands still, so the id goes by count and not by age.
  for (size_t i = 0; i <= kRemembered; ++i) {
    Witness w = f.Make("wb.enable", "enable");
    if (i == 0) first = w.witness_id;
    ASSERT_TRUE(f.v->Check("wb.enable", w, "enable", ""));
    if (i == 0) {
      EXPECT_TRUE(f.v->Seen(first));
    }
  }
  EXPECT_FALSE(f.v->Seen(first));
}

// Looking up the id and remembering it must be one step under the lock; if they were split, two
// threads could both find it unused and the count would exceed 1.
TEST(Verifier, ConcurrentSameWitnessAcceptsOnce) {
  Fixture f;
  Witness w = f.Make("wb.enable", "enable");
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (f.v->Check("wb.enable", w, "enable", "")) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST(GrantSubject, HashOfTheFiveLines) {
  EXPECT_EQ(GrantSubject("/Users/ana/src", "read", true, false),
            "33c9a9a39072a74705a2fa80517259d553f771eae5a6b96143ac5c082fdd1124");
  // Only search differs, so the flag must be part of the hashed text.
  EXPECT_NE(GrantSubject("/Users/ana/src", "read", true, false),
            GrantSubject("/Users/ana/src", "read", false, false));
}

TEST(Rules, TableAndParams) {
  EXPECT_EQ(Rules().size(), 19u);
  EXPECT_EQ(RuleFor("nope"), nullptr);
  Fixture f;
  // hands.approve: subject from card_id, digest from digest.
  Witness w = f.Make("hands.approve", "card-9", "shortcut", 0, "dg");
  nlohmann::json p = {{"card_id", "card-9"}, {"digest", "dg"}, {"witness", ToJson(w)}};
  EXPECT_TRUE(f.v->CheckParams("hands.approve", p));
  EXPECT_EQ(Why(f.v->CheckParams("hands.approve", p)), "used already");
  // hands.grant: a dialog witness over the grant subject.
  std::string subject = GrantSubject("/p", "read_write", false, true);
  Witness g = f.Make("hands.grant", subject, "dialog", 0);
  // There is no "search" here while the subject was made with false, so a missing flag has to read
  // as false. "via" is not part of the subject.
  nlohmann::json gp = {{"path", "/p"}, {"mode", "read_write"}, {"repo", true}, {"via", "system_dialog"}};
  gp["witness"] = ToJson(g);
  EXPECT_TRUE(f.v->CheckParams("hands.grant", gp));
  // wiki.ops.send: the first op's id, hold only.
  Witness o = f.Make("wiki.ops.send", "op-1");
  nlohmann::json op = {{"ops", {{{"op_id", "op-1"}}, {{"op_id", "op-2"}}}}, {"witness", ToJson(o)}};
  EXPECT_TRUE(f.v->CheckParams("wiki.ops.send", op));
  // A malformed witness counts as none.
  nlohmann::json bad = {{"sid", "s1"}, {"witness", {{"witness_id", 5}}}};
  EXPECT_EQ(Why(f.v->CheckParams("wb.seat.open", bad)), "no witness");
  EXPECT_EQ(Why(f.v->CheckParams("wb.seat.open", nlohmann::json::object())), "no witness");
}

// Only shape is judged here: an id of "w-1" and a MAC of "x" parse, since matching the MAC is left
// to the verifier. Each refusal changes one member of a good copy.
TEST(FromJson, Strict) {
  Witness w{"w-1", "m", "s", "hold", 5, false, "2026-01-01T00:00:00Z", "x"};
  auto j = ToJson(w);
  EXPECT_TRUE(FromJson(j));
  auto neg = j;
  neg["held_ms"] = -1;
  EXPECT_FALSE(FromJson(neg));
  auto frac = j;
  // A fraction is refused, not cut down to 1.
  frac["held_ms"] = 1.5;
  EXPECT_FALSE(FromJson(frac));
  auto missing = j;
  missing.erase("mac");
  EXPECT_FALSE(FromJson(missing));
  auto held = j;
  held["held"] = "true";
  EXPECT_FALSE(FromJson(held));
}

}  // namespace
}  // namespace quiv::nodewitness
