/*
 * Feeds literal JSON lines to a gate and compares the verdict with the exact text expected. The
 * fixture runs the press book and the gate's pauses on one fake clock, so a press is armed, held
 * and released by moving that clock, and the gate's waiting takes no real time. Minted witnesses
 * are not only compared member by member but handed to the daemon's own verifier, built on the
 * same token. The last tests stand apart from the fixture: one reads a token file, the other
 * compares the gate's table with the daemon's rules.
 */
#include "internal/handsgate/gate.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quiv::handsgate {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Gate and verifier must share this token, or every CheckParams would fail; the log check also
// searches for its text.
constexpr std::string_view kToken = "token-of-the-daemon";

// Member order matters: the book's clock reads t0_ and now_, and the gate keeps a pointer to
// book_, so the book is declared before the gate and destroyed after it.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    Gate::Config c;
    c.book = &book_;
    c.key = [] { return nodewitness::Key(kToken); };
    c.now = [this] { return wall_; };
    // A pause moves the clock the book reads, so presses age while the gate waits as they would in
    // real time; the count shows how many times it paused.
    c.sleep = [this](std::chrono::milliseconds d) {
      now_ += d;
      ++sleeps_;
    };
    c.logf = [this](const std::string& s) { logs_.push_back(s); };
    gate_.emplace(std::move(c));
    verifier_ = std::move(*nodewitness::Verifier::New(kToken, [this] { return wall_; }));
  }
  // A press on the panel target for method/subject, ended 10 ms ago.
  void ArmAndPress(const std::string& method, const std::string& subject, Duration held,
                   bool shortcut = false) {
    // A failed ASSERT here leaves only this helper, not the test that called it. The press at 5,5
    // lies inside the 100 by 40 target.
    ASSERT_TRUE(book_.Arm({method, subject, "panel", {0, 0, 100, 40}, shortcut}));
    book_.Down("panel", t0_ + now_, 5, 5);
    // The clock moves by exactly the hold between Down and Up, so 799ms is seen as a held_ms of
    // 799, with no rounding or jitter.
    now_ += held;
    book_.Up("panel", t0_ + now_, 5, 5);
    now_ += 10ms;
  }
  json Params(const Verdict& v) { return json::parse(v.forward).at("params"); }

  SteadyTime t0_ = SteadyTime(500s);
  Duration now_{0};
  // This many seconds after the Unix epoch is 2027-01-15T08:00:00Z, the "at" value expected in
  // WitnessedLines.
  base::Time wall_ = base::Time(std::chrono::seconds(1'800'000'000));
  int sleeps_ = 0;
  std::vector<std::string> logs_;
  Book book_{[this] { return t0_ + now_; }};
  std::optional<Gate> gate_;
  std::unique_ptr<nodewitness::Verifier> verifier_;
};

TEST_F(GateTest, RefusalsAndRewrites) {
  const std::string refusal7 =
      R"({"error":{"code":-32000,"message":"peer_not_trusted","data":{"reason":"peer_not_trusted","message":"refused by the shell","retryable":false}},"id":7,"jsonrpc":"2.0"})";
  // Takes the id as raw JSON text, so a string brings its own quotes and escapes: the answer must
  // echo the id as written, not decoded.
  auto refusal = [](std::string id) {
    return R"({"error":{"code":-32000,"message":"peer_not_trusted","data":{"reason":"peer_not_trusted","message":"refused by the shell","retryable":false}},"id":)" +
           id + R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string line, forward, reply;
  };
  // With no id there is nobody to answer, so a refused line without one gives neither forward nor
  // reply, and so does text that is no JSON object. The escaped id decodes to sh-1 and is refused,
  // while plain "sh" lacks the dash and passes. An "ID" in capitals is not an allowed member, yet
  // its value still goes into the refusal. Numbers keep their spelling: 1e2 stays 1e2 and does not
  // become 100.
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{},"extra":1})", "", refusal7},
      {R"({"jsonrpc":"2.0","ID":"a b","method":"ping"})", "", refusal(R"("a b")")},
      {R"({"jsonrpc":"2.0","method":"ping","x":1})", "", ""},
      {R"({"jsonrpc":"2.0","id":"sh-anything","method":"ping"})", "", refusal(R"("sh-anything")")},
      {R"({"jsonrpc":"2.0","id":"\u0073h-1","method":"ping"})", "", refusal(R"("\u0073h-1")")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "", refusal("null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "", refusal("true")},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", "", refusal(R"({"a":1})")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", "", refusal("[1]")},
      {R"({"jsonrpc":"2.0","id":"sh","method":"ping"})", R"({"id":"sh","jsonrpc":"2.0","method":"ping"})",
       ""},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"hands.grant","params":{}})", "", refusal("9")},
      {R"({"jsonrpc":"2.0","method":"hands.grant","params":{}})", "", ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"talk.capture.chunk"})", "", refusal("9")},
      {R"( { "params" : { "b" : [1, 2], "a" : "x y", "Witness": {"mac":"forged"} }, "method" : "m", "id" : "q", "jsonrpc" : "2.0" } )",
       R"({"id":"q","jsonrpc":"2.0","method":"m","params":{"a":"x y","b":[1,2]}})", ""},
      {R"({"id":1,"method":"hands.resume","params":[1, 2]})",
       R"({"id":1,"method":"hands.resume","params":[1,2]})", ""},
      {R"({"id":1e2,"method":"m","params":null})", R"({"id":1e2,"method":"m","params":null})", ""},
      {"not json", "", ""},
      {"[1]", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    Verdict v = gate_->Outgoing(c.line);
    EXPECT_EQ(v.forward, c.forward);
    EXPECT_EQ(v.reply, c.reply);
    EXPECT_FALSE(v.witnessed);
  }
  EXPECT_EQ(RefusalReply("7"), refusal7);
  // A forwarded line's method name comes back decoded (escapes and all); one that is no text, empty.
  EXPECT_EQ(gate_->Outgoing(R"({"id":1,"method":"call.\u0065nd","params":{}})").method, "call.end");
  // A method that is not a text is no reason for a refusal: the line goes on unchanged and only
  // the decoded name stays empty.
  Verdict number = gate_->Outgoing(R"({"id":1,"method":5})");
  EXPECT_EQ(number.forward, R"({"id":1,"method":5})");
  EXPECT_EQ(number.method, "");
  EXPECT_EQ(sleeps_, 0);  // only a witnessed call with a subject waits
}

// Every witness the gate adds is one the daemon's verifier accepts for that line, and a line whose
// press is already spent waits its 250 ms and goes out bare.
TEST_F(GateTest, WitnessedLines) {
  struct Case {
    std::string method, subject, params;
    Duration held;
    bool shortcut;
    std::string kind;
    int64_t held_ms;
    bool held_flag;
  };
  // 799 and 800 ms sit on either side of the point where "held" turns true. In wiki.ops.send the
  // subject is the first op, op-9, although op-2 is listed too. The WITNESS member in capitals
  // shows that a forged one is removed whatever its case.
  std::vector<Case> cases = {
      {"wb.enable", "enable", "{}", 300ms, false, "hold", 300, false},
      {"hands.approve", "card-1", R"({"card_id":"card-1","digest":"d1","WITNESS":{"x":1}})", 799ms, false,
       "hold", 799, false},
      {"hands.resume", "resume", R"({"why":"x"})", 800ms, false, "hold", 800, true},
      {"wiki.ops.send", "op-9", R"({"ops":[{"op_id":"op-9"},{"op_id":"op-2"}]})", 900ms, false, "hold", 900,
       true},
      {"media.save", "m-1", R"({"media_id":"m-1"})", 0ms, true, "shortcut", 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A shortcut has no Down and Up, so there is no hold to measure and held_ms stays 0; its
    // target must be armed with the shortcut flag set.
    if (c.shortcut) {
      ASSERT_TRUE(book_.Arm({c.method, c.subject, "panel", {0, 0, 100, 40}, true}));
      book_.Key("panel", t0_ + now_);
    } else {
      ArmAndPress(c.method, c.subject, c.held);
    }
    std::string line =
        R"({"jsonrpc":"2.0","id":"f1","method":")" + c.method + R"(","params":)" + c.params + "}";
    Verdict v = gate_->Outgoing(line);
    ASSERT_TRUE(v.witnessed);
    json p = Params(v);
    ASSERT_EQ(p.count("WITNESS"), 0u);
    json w = p.at("witness");
    EXPECT_EQ(w["subject_id"], c.subject);
    EXPECT_EQ(w["kind"], c.kind);
    EXPECT_EQ(w["held_ms"], c.held_ms);
    EXPECT_EQ(w["held"], c.held_flag);
    EXPECT_EQ(w["for_call"], c.method);
    EXPECT_EQ(w["at"], "2027-01-15T08:00:00Z");
    EXPECT_TRUE(std::string(w["witness_id"]).starts_with("w-"));
    // The params are parsed back from the forwarded line, so this also proves that the rewriting
    // did not disturb what the MAC covers.
    EXPECT_TRUE(verifier_->CheckParams(c.method, p)) << v.forward;

    // The same line once more, with no new press: one press pays for one witness only.
    int before = sleeps_;
    Verdict again = gate_->Outgoing(line);
    EXPECT_FALSE(again.witnessed);
    EXPECT_EQ(Params(again).count("witness"), 0u);
    EXPECT_EQ(sleeps_ - before, 25);  // 250 ms in looks 10 ms apart
    book_.ForgetWindow("panel");
  }
  for (auto& l : logs_) EXPECT_EQ(l.find(kToken), std::string::npos);
}

TEST_F(GateTest, NoWitnessWithoutParamsOrSubject) {
  // A valid press waits in the book for both lines, so the witness is missing because of the line
  // and not for want of a press. The first has no params to put it in, the second an empty ops
  // list and so no subject.
  ArmAndPress("wb.enable", "enable", 300ms);
  EXPECT_FALSE(gate_->Outgoing(R"({"id":1,"method":"wb.enable"})").witnessed);
  ArmAndPress("wiki.ops.send", "op", 300ms);
  EXPECT_FALSE(gate_->Outgoing(R"({"id":1,"method":"wiki.ops.send","params":{"ops":[]}})").witnessed);
  // The digest is bound: a witness minted for one digest fails for another.
  ArmAndPress("hands.approve", "c", 300ms);
  Verdict v = gate_->Outgoing(R"({"id":1,"method":"hands.approve","params":{"card_id":"c","digest":"d1"}})");
  ASSERT_TRUE(v.witnessed);
  json p = Params(v);
  p["digest"] = "d2";
  EXPECT_FALSE(verifier_->CheckParams("hands.approve", p));
}

TEST_F(GateTest, KeyFailureSpendsThePressAndLogs) {
  Gate::Config c;
  c.book = &book_;
  c.key = [] { return base::Result<std::string>(tl::unexpect, base::Error("nodewitness: empty token")); };
  c.sleep = [this](std::chrono::milliseconds d) { now_ += d; };
  c.logf = [this](const std::string& s) { logs_.push_back(s); };
  Gate g(std::move(c));
  // The press itself is good; only the key function fails.
  ArmAndPress("wb.enable", "enable", 300ms);
  EXPECT_FALSE(g.Outgoing(R"({"id":1,"method":"wb.enable","params":{}})").witnessed);
  EXPECT_EQ(logs_.back(), "handsgate: no witness key: nodewitness: empty token");
  // The press is taken before the key is asked for, so a failed key still uses it up and the user
  // has to press again.
  EXPECT_FALSE(book_.Take("wb.enable", "enable"));
}

TEST_F(GateTest, GrantWitness) {
  auto w = gate_->GrantWitness("/home/a/src", "read", false, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, "dialog");
  EXPECT_EQ(w->held_ms, 0);
  EXPECT_FALSE(w->held);
  EXPECT_EQ(w->for_call, "hands.grant");
  // Search and repo are part of the subject, so changing either one must give another subject id.
  EXPECT_NE(gate_->GrantWitness("/home/a/src", "read", true, false)->subject_id, w->subject_id);
  EXPECT_NE(gate_->GrantWitness("/home/a/src", "read", false, true)->subject_id, w->subject_id);
  EXPECT_TRUE(verifier_->Check("hands.grant", *w,
                               nodewitness::GrantSubject("/home/a/src", "read", false, false), ""));
}

TEST_F(GateTest, ForwardedLinesStayUnderTheLinkLimit) {
  // The padding alone is 1,048,576 bytes, the whole 1 MiB, so the JSON around it takes the line
  // over the limit.
  std::string pad(1 << 20, 'x');
  Verdict v = gate_->Outgoing(R"({"id":1,"method":"m","params":{"p":")" + pad + R"("}})");
  EXPECT_TRUE(v.forward.empty());
  ASSERT_TRUE(v.error);
  EXPECT_EQ(v.error->Text(), "nodelink: frame over 1 MiB");
}

TEST(TokenFileKeyTest, ReadsTheTokenAtEveryCall) {
  char tmpl[] = "/tmp/quiv-gatekey-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/node.token";
  auto key = TokenFileKey(path);
  EXPECT_FALSE(key());
  // The newline at the end of the file must not count: "first\n" gives the same key as "first".
  std::ofstream(path) << "first\n";
  EXPECT_EQ(*key(), *nodewitness::Key("first"));
  // The same function object is asked again after the file was overwritten; a key kept from the
  // first call would fail here.
  std::ofstream(path) << "second";
  EXPECT_EQ(*key(), *nodewitness::Key("second"));
  std::filesystem::remove_all(dir);
}

// The gate witnesses exactly the calls the daemon checks, with the same subject and digest
// members, except the folder grant, which only the native picker witnesses.
TEST(GateTableTest, AgreesWithTheDaemonsRules) {
  std::set<std::string> daemon, gate;
  for (const auto& r : nodewitness::Rules()) {
    if (r.method == "hands.grant") continue;
    daemon.insert(std::string(r.method));
    const WitnessedCall* c = WitnessedCallFor(r.method);
    ASSERT_NE(c, nullptr) << r.method;
    EXPECT_EQ(c->digest, r.digest_param) << r.method;
    using S = nodewitness::CallRule::Subject;
    if (r.subject == S::kParam) {
      EXPECT_EQ(c->subject, r.subject_value) << r.method;
    }
    if (r.subject == S::kFixed) {
      EXPECT_EQ(c->constant, r.subject_value) << r.method;
    }
    if (r.subject == S::kFirstOpId) {
      EXPECT_EQ(c->subject, "ops.0.op_id") << r.method;
    }
  }
  for (const auto& c : WitnessedCalls()) gate.insert(std::string(c.method));
  // The loop above finds daemon rules the gate lacks; comparing the sets also finds calls the gate
  // would witness though the daemon has no rule for them.
  EXPECT_EQ(gate, daemon);
  EXPECT_EQ(gate.size(), 18u);
  for (const auto& s : ShellOnlyCalls()) EXPECT_EQ(WitnessedCallFor(s), nullptr) << s;
}

}  // namespace
}  // namespace quiv::handsgate
