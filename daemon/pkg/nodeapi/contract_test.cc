/*
 * Pins the public behaviour of the contract: the tables of methods, events and reasons, the exact
 * bytes that Encode() writes, what Decode() and Check() refuse and in which words, and the JSON
 * schema with its validators. Many tests start from MinimalStatus(), a record that conforms, and
 * spoil one member to get one known error. Records go through Encode() and back, and some also
 * through the schema, so that both descriptions of a rule are compared. The last tests run the
 * Python generator as a child process on small definition files and read what it prints.
 */
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "pkg/nodeapi/contract.h"
#include "pkg/nodeapi/validate.h"
#include "testing/tmptree.h"

namespace quiv::nodeapi {
namespace {

using nlohmann::json;

// This sets what a status needs to pass both Check() and the status.get schema. The golden text
// compares its bytes, so setting one more member here changes that test as well.
Status MinimalStatus() {
  Status s;
  s.contract = "0.2.3";
  s.daemon_version = "0.2.3";
  s.build = Build::kRelease;
  s.network = StatusNetwork::kOnline;
  s.auth.state = StatusAuthState::kSignedOut;
  s.droplet.state = DropletState::kUnknown;
  s.droplet.secure = false;
  s.presence.declared = StatusPresenceDeclared::kNone;
  s.talk.state = StatusTalkState::kIdle;
  s.talk.mode = VoiceMode::kSarvam;
  s.speak.state = StatusSpeakState::kIdle;
  return s;
}

// ---- catalogue ------------------------------------------------------------------------------------

TEST(Catalogue, Counts) {
  // The numbers are pinned, so adding or removing an entry has to be done here too. The word lists
  // of the enums are counted beside the tables, since the two must grow together.
  EXPECT_EQ(Methods().size(), 199u);
  EXPECT_EQ(Events().size(), 77u);
  EXPECT_EQ(Features().size(), 33u);
  EXPECT_EQ(Reasons().size(), 101u);
  EXPECT_EQ(PeerVerifiedMethods().size(), 28u);
  EXPECT_EQ(ShellOriginMethods().size(), 9u);
  EXPECT_EQ(CallName::Words().size(), 199u);
  EXPECT_EQ(EventName::Words().size(), 77u);
  EXPECT_EQ(Feature::Words().size(), 33u);
  EXPECT_EQ(Reason::Words().size(), 101u);

  std::map<std::string_view, int> groups;
  size_t restricted = 0, marked_p = 0, marked_o = 0, long_running = 0;
  std::set<std::string_view> names;
  for (const auto& m : Methods()) {
    groups[m.group]++;
    names.insert(m.name);
    if (!RestrictedKinds(m.name).empty()) restricted++;
    if (m.Has(kMarkPeerVerified)) {
      marked_p++;
      // This proves that each marked method is in the set. With 28 marked methods and 28 members
      // in the set, the two are equal, and the other direction needs no loop of its own.
      EXPECT_TRUE(IsPeerVerified(m.name)) << m.name;
    }
    if (m.Has(kMarkShellOrigin)) {
      marked_o++;
      EXPECT_TRUE(IsShellOrigin(m.name)) << m.name;
    }
    if (m.Has(kMarkLongRunning)) long_running++;
    // The addresses are compared, not the contents: FindMethod() must return the entry of the
    // table itself. Two entries with one name would also fail here, because one of them could not
    // be found.
    EXPECT_EQ(FindMethod(m.name), &m);
    EXPECT_TRUE(m.feature.empty() || IsFeature(m.feature)) << m.name;
    for (auto r : m.reasons) EXPECT_NE(FindReason(r), nullptr) << m.name << " " << r;
  }
  // A duplicate name would make this set smaller than the table, so 199 means that the names are
  // distinct.
  EXPECT_EQ(names.size(), 199u);
  EXPECT_EQ(restricted, 2u);
  EXPECT_EQ(marked_p, 28u);
  EXPECT_EQ(marked_o, 9u);
  // talk.start, wake.detected, media.save, wb.hook, and the two pairing calls that wait for the
  // relay and the phone (wb.pair.open, wb.pair.confirm).
  EXPECT_EQ(long_running, 6u);
  // The group sizes add up to 199, the number of methods. A method moved from one group to another
  // keeps the total and is still caught here.
  const std::map<std::string_view, int> want = {
      {"Node, status, settings and diagnostics", 8},
      {"Sign-in, session and adding this laptop", 11},
      {"Account key", 8},
      {"Companion chat, answer cards and reading aloud", 10},
      {"Voice turns and the wake phrase", 17},
      {"Drafts, notifications, presence and messaging apps", 16},
      {"Direct messages", 15},
      {"Room channels", 13},
      {"Media, avatars and pictures", 10},
      {"Calls", 14},
      {"Memory edits and the Stream", 3},
      {"Rooms, cloud REST proxy, connectors, devices and health", 11},
      {"Hands", 12},
      {"Workbench", 44},
      {"Watch live", 7},
  };
  EXPECT_EQ(groups, want);
  for (const auto& e : Events()) EXPECT_EQ(FindEvent(e.name), &e);
  int relay = 0;
  // The flag counts as 0 or 1, so the sum is the number of events meant for the relay. The line
  // after it says which one that is.
  for (const auto& e : Events()) relay += e.relay_only;
  EXPECT_EQ(relay, 1);
  EXPECT_TRUE(FindEvent("watch.frame")->relay_only);
}

TEST(Catalogue, ShellOriginSetIsExactlyTheNine) {
  // Vectors are compared in order, so this pins the sorting by name as well as the nine members.
  std::vector<std::string_view> got(ShellOriginMethods().begin(), ShellOriginMethods().end());
  std::vector<std::string_view> want = {"call.group.keys",      "hands.grant",         "key.passkey.unlock",
                                        "talk.capture.chunk",   "talk.capture.status", "wake.detected",
                                        "wake.phrase_rejected", "wake.report",         "wake.speech_end"};
  EXPECT_EQ(got, want);
}

TEST(Catalogue, KindsPerMethod) {
  // Each row asks whether a kind of client may call a method. An unknown kind and an unknown
  // method both give no, so a misspelt word cannot open anything.
  struct Case {
    const char* method;
    const char* kind;
    bool allowed;
  } cases[] = {
      {"talk.start", "cli", true},
      {"talk.capture.chunk", "cli", false},
      {"talk.capture.chunk", "face", true},
      {"wb.hook", "hook", true},
      {"wb.hook", "face", false},
      {"status.get", "hook", false},
      {"wb.shellhook", "shellhook", true},
      {"wb.shellhook", "hook", false},
      {"hello", "hook", true},
      {"hello", "shellhook", true},
      {"node.info", "cli", true},
      {"dm.send", "cli", false},
      {"dm.send", "test", true},
      {"diag.sim", "cli", true},
      {"hands.pause", "cli", true},
      {"hands.resume", "cli", false},
      {"wb.session.terminal", "cli", true},
      {"status.get", "robot", false},
      {"no.such", "face", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KindMayCall(c.method, c.kind), c.allowed) << c.method << " " << c.kind;
  // An empty list of restricted kinds does not mean that every kind may call. The list is empty
  // for dm.send, and yet the table above refuses it to cli. Use KindMayCall() for the decision.
  ASSERT_EQ(RestrictedKinds("wb.hook").size(), 1u);
  EXPECT_EQ(RestrictedKinds("wb.hook")[0], "hook");
  EXPECT_TRUE(RestrictedKinds("dm.send").empty());
}

TEST(Catalogue, MarksAndFeatures) {
  const MethodInfo* m = FindMethod("auth.add_laptop.open");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Has(kMarkSignedOut));
  EXPECT_EQ(m->feature, "add_laptop");
  EXPECT_EQ(m->family, "auth");
  EXPECT_FALSE(FindMethod("dm.send")->Has(kMarkSignedOut));
  EXPECT_TRUE(FindMethod("hands.approve")->Has(kMarkLinkRefuse));
  EXPECT_TRUE(FindMethod("hands.approve")->Has(kMarkWitness));
  EXPECT_TRUE(FindMethod("wiki.ops.send")->Has(kMarkLinkQueue));
  EXPECT_TRUE(FindMethod("api.call")->Has(kMarkLinkClassA));
  EXPECT_TRUE(FindMethod("media.save")->Has(kMarkLongRunning));
  EXPECT_TRUE(FindMethod("key.forget")->Has(kMarkGesture));
  EXPECT_TRUE(FindMethod("card.open")->Has(kMarkClick));
  // Two methods may share one result type. The table names the type, so equal names mean the same
  // record.
  EXPECT_EQ(FindMethod("notify.reply")->result_type, FindMethod("dm.send")->result_type);
  EXPECT_EQ(FindMethod("status.get")->result_type, "Status");
  EXPECT_EQ(FindMethod("no.such"), nullptr);
  const ReasonInfo* r = FindReason("keychain_unavailable");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->retry, Retry::kTrue);
  EXPECT_EQ(r->area, "Connection and sign-in");
  EXPECT_EQ(FindReason("gesture_required")->retry, Retry::kFalse);
  // The first and last names pin the order of the table, which the count alone would not notice.
  EXPECT_EQ(Reasons().front().name, "unauthorized");
  EXPECT_EQ(Reasons().back().name, "phone_invalid");
}

// The witnessed table holds exactly the methods the face may send with a witness, and says where
// each subject lies.
TEST(Catalogue, WitnessedCallsAreTheWMethodsWithoutO) {
  // One set is derived from the marks and the other from the witnessed table. Comparing whole sets
  // finds a missing row as well as a surplus one.
  std::set<std::string_view> want, got;
  for (const auto& m : Methods())
    if (m.Has(kMarkWitness) && !m.Has(kMarkShellOrigin)) want.insert(m.name);
  for (const auto& w : WitnessedCalls()) {
    // The insert reports whether the name was new, so a method listed twice fails here and does
    // not vanish into the set.
    EXPECT_TRUE(got.insert(w.method).second) << w.method;
    EXPECT_EQ(FindWitnessedCall(w.method), &w);
    // The two truth values must differ, so each row has either a subject or a constant, not both
    // and not neither.
    EXPECT_NE(w.subject.empty(), w.constant.empty()) << w.method;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 18u);
  // A subject is a path into the params. In ops.0.op_id the 0 picks the first element of the list
  // ops, and op_id is the member read from it. A call with nothing to point at, such as
  // hands.resume, has a constant word in its place.
  struct Case {
    const char* method;
    const char* subject;
    const char* constant;
    const char* digest;
  } cases[] = {
      {"hands.approve", "card_id", "", "digest"},
      {"hands.resume", "", "resume", ""},
      {"wiki.ops.send", "ops.0.op_id", "", ""},
      {"wb.automode.set", "", "automode", ""},
  };
  for (const auto& c : cases) {
    const WitnessedCall* w = FindWitnessedCall(c.method);
    ASSERT_NE(w, nullptr) << c.method;
    EXPECT_EQ(w->subject, c.subject) << c.method;
    EXPECT_EQ(w->constant, c.constant) << c.method;
    EXPECT_EQ(w->digest, c.digest) << c.method;
  }
  EXPECT_EQ(FindWitnessedCall("hands.grant"), nullptr);  // O: the native picker witnesses it
  EXPECT_EQ(FindWitnessedCall("hands.pause"), nullptr);
}

TEST(Catalogue, DecodeParamsThroughTheTable) {
  const MethodInfo* m = FindMethod("auth.cancel");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->params_open);
  // The table entry decodes params without the caller naming their type. The errors must read the
  // same as those from a direct Decode() call.
  auto s = m->decode_params(json::object(), DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "flow_id is required");
  // A member that the record does not know is passed over, even in params mode.
  EXPECT_TRUE(m->decode_params(json{{"flow_id", "f1"}, {"extra", 1}}, DecodeMode::kParams));
  // An empty string is refused while decoding, so a handler that gets these params need not test
  // flow_id for it.
  s = m->decode_params(json{{"flow_id", ""}}, DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "flow_id: must not be empty");
}

// ---- encoding -------------------------------------------------------------------------------------

TEST(Encode, GoldenStatus) {
  // The golden text lists the members that appear when nothing optional is set. The required
  // counters and flags are there as 0 and false.
  Status s = MinimalStatus();
  EXPECT_EQ(Encode(s),
            R"({"contract":"0.2.3","daemon_version":"0.2.3","build":"release","network":"online",)"
            R"("auth":{"state":"signed_out"},"droplet":{"state":"unknown","secure":false},)"
            R"("presence":{"panel_visible":false,"asleep":false,"declared":"none"},)"
            R"("talk":{"state":"idle","mode":"sarvam"},"speak":{"state":"idle","read_aloud":false},)"
            R"("drafts_pending":0,"queued":0})");
  EXPECT_TRUE(Check(s));
  // Maps are written in byte order of their keys, so equal records give equal bytes.
  s.droplet.lane_models = {{"zeta", "m2"}, {"alpha", "m1"}, {"Beta", "m3"}};
  // The lane names go in unsorted. Beta comes before alpha in the output because an uppercase B is
  // a smaller byte than a lowercase a, so the order is by byte and not by alphabet.
  s.droplet.lane_rates = {{"b", 1.5}, {"a", 0.25}};
  std::string text = Encode(s);
  EXPECT_NE(
      text.find(R"("lane_rates":{"a":0.25,"b":1.5},"lane_models":{"Beta":"m3","alpha":"m1","zeta":"m2"})"),
      std::string::npos)
      << text;
  // The last step encodes the decoded record once more. Equal text shows that reading and writing
  // lose nothing and change no order.
  Status back;
  ASSERT_TRUE(Decode(text, &back));
  EXPECT_EQ(back, s);
  EXPECT_EQ(Encode(back), text);
}

TEST(Encode, GoldenProblem) {
  // The caller gives a reason and a message, and retryable is filled in as false without being
  // passed.
  Problem p = MakeProblem(Reason::kNotSignedIn, "sign in first");
  EXPECT_EQ(Encode(p), R"({"reason":"not_signed_in","message":"sign in first","retryable":false})");
  p.retry_after_ms = 1500;
  p.args["status"] = "503";
  EXPECT_EQ(Encode(p),
            R"({"reason":"not_signed_in","message":"sign in first","retryable":false,"retry_after_ms":1500,)"
            R"("args":{"status":"503"}})");
  // The error frame carries the reason word as its message, not the sentence for people, so a
  // client can compare it with a known word.
  RPCError e = ApplicationError(p);
  EXPECT_EQ(e.code, -32000);
  EXPECT_EQ(e.message, "not_signed_in");
  EXPECT_TRUE(Check(e));
}

TEST(Encode, ProblemArgsAreCutTo200Characters) {
  Problem p = MakeProblem(Reason::kApiError, "x");
  std::string long_value;
  // Each character takes two bytes, 500 in all. The limit of 200 characters keeps 400 bytes. A cut
  // that counted bytes would keep 100 characters, and with an odd count it could split one in
  // half.
  for (int i = 0; i < 250; i++) long_value += "\xC3\xA9";  // 250 two-byte characters
  p.args["label"] = long_value;
  Problem back;
  ASSERT_TRUE(Decode(Encode(p), &back));
  EXPECT_EQ(back.args["label"], long_value.substr(0, 400));
  EXPECT_TRUE(ValidateResult("status.get", Encode(MinimalStatus())));
}

TEST(Encode, EmptyRequiredListsAndMaps) {
  HelloResult h;
  h.contract = "0.2.3";
  h.daemon.version = "0.2.3";
  h.daemon.build = Build::kRelease;
  h.daemon.platform = PlatformWord();
  h.status = MinimalStatus();
  h.peer_verified = true;  // never written by this build
  std::string text = Encode(h);
  // A search from position 0 with rfind is a test for a prefix. The expected text stops before the
  // platform, because that word depends on the machine the test was built for.
  EXPECT_EQ(
      text.rfind(R"({"contract":"0.2.3","daemon":{"version":"0.2.3","build":"release","platform":")", 0), 0u);
  EXPECT_NE(text.find(R"("features":[],"status":{)"), std::string::npos) << text;
  EXPECT_EQ(text.find("peer_verified"), std::string::npos);

  DiagLogsTailResult logs;
  EXPECT_EQ(Encode(logs), R"({"lines":[]})");
  DiagInfoResult info;
  EXPECT_NE(Encode(info).find(R"("build_tags":[])"), std::string::npos);
  info.session_sha256 = "ab";  // a digest of a secret is never written by this build
  EXPECT_EQ(Encode(info).find("session_sha256"), std::string::npos);
  KeyState k;
  k.state = KeyStateName::kNone;
  // The unlock methods are empty and do not appear, while has_context_key does. Empty optional
  // lists are dropped, unlike the required ones above.
  EXPECT_EQ(Encode(k), R"({"state":"none","has_context_key":false})");
  DiagSimResult empty;
  EXPECT_EQ(Encode(empty), "{}");
}

TEST(Encode, PlatformWordIsTheBuilds) {
#if defined(__APPLE__)
  EXPECT_EQ(PlatformWord(), "macos");
#else
  EXPECT_EQ(PlatformWord(), "linux");
#endif
  // Whichever branch was compiled, the word must also be one that the contract lists.
  EXPECT_TRUE(PlatformWord().Known());
}

TEST(Encode, StringsAreEscapedAndRepaired) {
  Atom a;
  a.id = "7";
  a.name = std::string("q\"\\\n\x01 \xff <b>&", 12);
  EXPECT_EQ(Encode(a), R"({"id":"7","name":"q\"\\\n\u0001 )"
                       "\xEF\xBF\xBD"
                       R"( <b>&"})");
}

// The reply line is budgeted by counted lengths, so a count must be the written length for every
// shape of text: escapes, control bytes, broken and whole UTF-8 (also across the eight-byte steps
// of the plain-ASCII skip), map keys that need escaping, numbers and raw members.
TEST(Encode, CountedSizeIsTheWrittenSize) {
  // In "abcdefg" followed by a two-byte letter, that letter fills bytes 7 and 8 and so lies across
  // the first step of eight. The text with a NUL needs its length of 18 spelled out, since a plain
  // literal would end at the NUL. Those 18 bytes include the closing NUL as well.
  const std::string texts[] = {
      "",
      "plain",
      "exactly8",
      std::string("nul\0in the middle", 18),
      "q\"uote\\back",
      "\n\r\t\b\f\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "abcdefg\xC3\xA9hijklmno\xE2\x82\xACpqrst",
      "\xff\xfe broken",
      "cut at the end \xE2\x82",
      "\xED\xA0\x80 surrogate, \xC0\xAF overlong, \xF4\x90\x80\x80 past the last rune",
      std::string(37, 'a') + "\"" + std::string(9, 'b') + "\x05",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    // The same text goes into many members at once, so its length error, if it had one, would be
    // multiplied and could not be mistaken for another cause.
    ChatMessage m;
    m.message_id = t;
    m.thread_id = "7";
    m.scope = t;
    m.from.atom_id = "7";
    m.from.name = t;
    m.from.fingerprint = t;
    m.at = t;
    m.kind = "text";
    m.text = t + t;
    m.reply_to = ChatMessageReplyTo{t, t, t, std::nullopt, std::nullopt};
    ChatPoll poll;
    poll.question = t;
    poll.options = {{"0", t, 3, true}, {"1", "", -12, false}};
    m.poll = poll;
    m.reactions = {{t, 2, true}};
    m.edited = true;
    m.status = "sent";
    m.decrypt = t;
    m.client_id = t;
    EXPECT_EQ(EncodedSize(m), Encode(m).size());
    // The bound may be larger than the real size but must not be smaller. A caller that reserves
    // by it would otherwise come up short.
    EXPECT_GE(EncodedSizeBound(m), EncodedSize(m));

    Problem p = MakeProblem(Reason::kApiError, t);
    // This is the smallest 64-bit integer. It is written as a subtraction because the positive
    // literal 9223372036854775808 does not fit the type.
    p.retry_after_ms = -9223372036854775807LL - 1;
    // The text is used as a key too, so escaping and repair are counted on that side of the colon.
    // The first text even gives an empty key.
    p.args[t] = t;
    p.args["plain"] = "";
    EXPECT_EQ(EncodedSize(p), Encode(p).size());
    EXPECT_GE(EncodedSizeBound(p), EncodedSize(p));

    Status s = MinimalStatus();
    s.droplet.lane_models = {{t, t}};
    // These doubles stretch the number writer: a very large value, a negative zero, the smallest
    // positive double, and a NaN, for which JSON has no notation. Whatever is written for them
    // must also be what is counted.
    s.droplet.lane_rates = {{t, 0.1}, {"b", 1e300}, {"c", -0.0}, {"d", std::nan("")}, {"e", 5e-324}};
    EXPECT_EQ(EncodedSize(s), Encode(s).size());
    EXPECT_GE(EncodedSizeBound(s), EncodedSize(s));

    ApiCallResult raw;
    raw.status = 200;
    // The empty text leaves the raw body unset, and the other texts give it nested JSON, so both
    // branches of a raw member are counted.
    raw.body.text = t.empty() ? "" : R"({"k":[1,2,{"x":null}]})";
    raw.etag = t;
    EXPECT_EQ(EncodedSize(raw), Encode(raw).size());
  }
}

TEST(Encode, LogTextRedactsSecrets) {
  HelloParams h;
  h.token = std::string(43, 'A');
  h.contract = "0.2.3";
  h.client.kind = HelloParamsClientKind::kCli;
  h.client.name = "quivctl";
  h.client.version = "0.2.3";
  h.client.platform = Platform::kLinux;
  // The token must be present in the wire text. Without this the search in the log would also pass
  // if the member were not written at all.
  EXPECT_NE(Encode(h).find(h.token), std::string::npos);
  std::string log = LogText(h);
  EXPECT_EQ(log.find(h.token), std::string::npos);
  EXPECT_NE(log.find(R"("token":"[redacted]")"), std::string::npos) << log;
  KeyUnlockParams u;
  u.method = KeyUnlockMethod::kPassphrase;
  u.passphrase = "hunter2 hunter2";
  EXPECT_EQ(LogText(u), R"({"method":"passphrase","passphrase":"[redacted]"})");
  // The counted size follows the wire text with the real passphrase, not the shorter redacted one.
  EXPECT_EQ(EncodedSize(u), Encode(u).size());
}

// ---- decoding -------------------------------------------------------------------------------------

TEST(Decode, IgnoresUnknownMembersAndKeepsUnknownWords) {
  Problem p;
  ASSERT_TRUE(Decode(R"({"reason":"brand_new_reason","message":"m","retryable":true,"future":{"x":[1]},)"
                     R"("quota":{"kind":"gems","used":3}})",
                     &p));
  // The unknown word is kept as text and compares equal to it, so a reader can pass it on. Known()
  // is what tells it from the words of this contract.
  EXPECT_EQ(p.reason, "brand_new_reason");
  EXPECT_FALSE(p.reason.Known());
  EXPECT_TRUE(p.retryable);
  ASSERT_TRUE(p.quota.has_value());
  EXPECT_EQ(p.quota->kind.str(), "gems");
  EXPECT_EQ(
      Encode(p),
      R"({"reason":"brand_new_reason","message":"m","retryable":true,"quota":{"kind":"gems","used":3}})");
  // Decoding accepts what Check() refuses. A reader can thus handle records from a newer peer,
  // while a producer is still held to the known words.
  auto c = Check(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "reason: unknown word \"brand_new_reason\"");
  // Code that must act on a reason maps an unfamiliar one to internal. A known reason comes
  // through unchanged.
  EXPECT_EQ(ReasonAsKnown(p.reason), Reason::kInternal);
  EXPECT_EQ(ReasonAsKnown(Reason::kBusy), Reason::kBusy);

  HelloResult h;
  // Much that is required is absent here, and the default mode still decodes it. The members that
  // are there, such as queued, are taken over.
  ASSERT_TRUE(Decode(R"({"contract":"0.9.0","features":["chat","teleport"],"status":{"queued":1}})", &h));
  ASSERT_EQ(h.features.size(), 2u);
  EXPECT_TRUE(h.features[0].Known());
  EXPECT_EQ(h.features[1], "teleport");
  EXPECT_EQ(h.status.queued, 1);
  EXPECT_FALSE(h.peer_verified.has_value());
}

TEST(Decode, ParamsModeNamesTheMissingMember) {
  HelloParams h;
  auto s =
      Decode(R"({"token":"t","contract":"0.2.3","client":{"name":"x","version":"1.0.0","platform":"linux"}})",
             &h, DecodeMode::kParams);
  ASSERT_FALSE(s);
  // The error names the path to the missing member, not just its last part, so a caller can find
  // it in nested params.
  EXPECT_EQ(s.error().Text(), "client.kind is required");
  // Lenient readers keep the empty value instead.
  EXPECT_TRUE(Decode(R"({"client":{}})", &h));
  // Null reads as absent.
  AuthCancelParams cancel;
  s = Decode(R"({"flow_id":null})", &cancel, DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "flow_id is required");
}

// A required constant has no member to carry it, so params decoding is where it must hold.
TEST(Decode, RequiredConstantsInParams) {
  struct Case {
    const char* text;
    const char* error;  // "" when it decodes
  };
  const Case cases[] = {
      {R"({"model_id":"m","consent":{"granted":true,"size_bytes":5}})", ""},
      {R"({"model_id":"m","consent":{"size_bytes":5}})", "consent.granted is required"},
      {R"({"model_id":"m","consent":{"granted":null,"size_bytes":5}})", "consent.granted is required"},
      {R"({"model_id":"m","consent":{"granted":false,"size_bytes":5}})", "consent.granted: must be true"},
      {R"({"model_id":"m","consent":{"granted":"true","size_bytes":5}})", "consent.granted: must be true"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    TalkModelDownloadParams p;
    auto s = Decode(k.text, &p, DecodeMode::kParams);
    // The first character tells whether an error is expected. The text "true" in quotes is refused
    // like false is: the value has to be the boolean.
    if (*k.error == 0) {
      EXPECT_TRUE(s) << s.error().Text();
      // The re-encoded text equals the input, including granted, which the record does not store.
      // The encoder puts it back.
      EXPECT_EQ(Encode(p), k.text);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), k.error);
    }
  }
  // Readers of what the daemon wrote stay lenient.
  TalkModelDownloadParams p;
  EXPECT_TRUE(Decode(R"({"model_id":"m","consent":{}})", &p));
}

TEST(Decode, ProofMembersReachTheHandler) {
  // A missing gesture is no decoding error and no check error. The handler sees an empty optional
  // and can answer with the reason that fits, which a general params error would hide.
  KeyForgetParams f;
  ASSERT_TRUE(Decode("{}", &f, DecodeMode::kParams));
  EXPECT_FALSE(f.gesture.has_value());
  EXPECT_TRUE(Check(f));  // the handler answers gesture_required itself
  ASSERT_TRUE(Decode(R"({"gesture":{"kind":"hold","held_ms":900}})", &f, DecodeMode::kParams));
  ASSERT_TRUE(f.gesture.has_value());
  EXPECT_EQ(*f.gesture->held_ms, 900);
  // The witness follows the same pattern: its absence reaches the handler. The prf value is
  // ordinary data, and leaving it out stops the decoding.
  KeyPasskeyUnlockParams pk;
  auto s = Decode(R"({"flow_id":"f","prf":"x","credential_id":"y"})", &pk, DecodeMode::kParams);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(pk.witness.has_value());
  s = Decode(R"({"flow_id":"f","credential_id":"y"})", &pk, DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "prf is required");
}

TEST(Decode, Faults) {
  // The rows separate the wrong kind of value, a fraction where an integer is wanted, and an
  // integer out of range: 18446744073709551615 is 2^64 - 1, more than a signed 64-bit number
  // holds. The empty error marks the row with cut-off JSON.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([])", "want an object"},
      {R"({"lines":"5"})", "lines: want an integer"},
      {R"({"lines":5.5})", "lines: want an integer"},
      {R"({"lines":18446744073709551615})", "lines: integer out of range"},
      {R"({"level":7})", "level: want a string"},
      {R"({"lines":)", ""},
  };
  for (const auto& c : cases) {
    DiagLogsTailParams p;
    auto s = Decode(c.text, &p, DecodeMode::kParams);
    ASSERT_FALSE(s) << c.text;
    if (*c.error) {
      EXPECT_EQ(s.error().Text(), c.error);
    } else {
      // Only the start is compared, since the rest comes from the JSON parser and its wording is
      // not part of the contract.
      EXPECT_EQ(s.error().Text().rfind("not JSON: ", 0), 0u) << s.error().Text();
    }
  }
  DiagLogsTailParams p;
  ASSERT_TRUE(Decode("  ", &p, DecodeMode::kParams));  // empty params read as {}
  EXPECT_EQ(p.lines_or_default(), 100);
  Status st;
  // The path in the error includes the list index. The number 1 is not taken for true.
  auto s = Decode(R"({"presence":{"windows":[{"window_id":"w","room":"r","visible":1}]}})", &st);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "presence.windows[0].visible: want a boolean");
  // The text is 100,000 open brackets. The decoder has to refuse it without descending one call
  // per level, which could exhaust the stack and end the process.
  std::string deep(100000, '[');
  EXPECT_FALSE(Decode(deep, &st));
}

// ---- checks ---------------------------------------------------------------------------------------

TEST(Check, RefusesBrokenRecords) {
  // Each case starts again from a record that conforms, because Check() reports one error and a
  // second fault could take its place.
  Status s = MinimalStatus();
  s.queued = 4;
  auto c = Check(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "queued: must be at most 3");
  s = MinimalStatus();
  s.contract = "0.2";
  EXPECT_EQ(Check(s).error().Text(), "contract: does not match its pattern");
  s = MinimalStatus();
  s.presence.windows.push_back({"w1", "Bad Room", true, false});
  EXPECT_EQ(Check(s).error().Text(), "presence.windows[0].room: does not match its pattern");

  // The values follow the order in which the members are declared. The last one is 42 letters
  // long, one short of what the pattern wants, and adding that letter makes the whole record pass.
  Witness w{"w1",
            CallName::kHandsApprove,
            "card",
            WitnessKind::kHold,
            900,
            true,
            "2026-01-01T00:00:00Z",
            std::string(42, 'a')};
  EXPECT_EQ(Check(w).error().Text(), "mac: does not match its pattern");
  w.mac = std::string(43, 'a');
  EXPECT_TRUE(Check(w));
  // The call that a witness vouches for has to be a method of the catalogue. Any other name fails,
  // however well formed.
  w.for_call = "no.such.method";
  EXPECT_FALSE(Check(w));

  HelloParams h;
  h.token = std::string(43, 'x');
  h.contract = "0.2.3";
  h.client = {"robot", "x", "1.0.0", "linux"};
  EXPECT_EQ(Check(h).error().Text(), "client.kind: unknown word \"robot\"");

  RPCError e;
  // The code -32000 requires data, and -32602 passes without it. The code -32001 between them is
  // not in the allowed list and fails for that alone.
  e.code = -32000;
  e.message = "busy";
  EXPECT_EQ(Check(e).error().Text(), "When code is -32000: requires data.");
  e.code = -32001;
  EXPECT_EQ(Check(e).error().Text(), "code: must be one of -32700, -32600, -32601, -32602, -32603, -32000");
  e.code = -32602;
  EXPECT_TRUE(Check(e));

  // A patch with no members would change nothing and is refused. One member is enough.
  SettingsSetParams set;
  EXPECT_EQ(Check(set).error().Text(), "patch: must hold at least 1 member");
  set.patch.call_dnd = true;
  EXPECT_TRUE(Check(set));

  LaptopMatch lm{"Mac", {"a"}};
  EXPECT_EQ(Check(lm).error().Text(), "emoji: needs at least 2 items");
  KeyState ks;
  ks.state = KeyStateName::kLocked;
  // The list is long enough and its words are known, so the repetition is the only fault. Two
  // different methods pass.
  ks.unlock_methods = {KeyUnlockMethod::kDevice, KeyUnlockMethod::kDevice};
  EXPECT_EQ(Check(ks).error().Text(), "unlock_methods: holds a value twice");
  ks.unlock_methods = {KeyUnlockMethod::kDevice, KeyUnlockMethod::kPassphrase};
  EXPECT_TRUE(Check(ks));
}

TEST(Check, PatchesMergeMemberByMember) {
  Settings s;
  s.hotkeys.summon = "option+space";
  s.hotkeys.push_to_talk = "option+shift+v";
  s.notifications.draft_ready = true;
  s.notifications.dm = true;
  SettingsPatch p;
  // The emplace() makes a nested patch in which no member is set. Setting one of them must change
  // that one and leave its neighbours alone.
  p.notifications.emplace();
  p.notifications->task_finished = true;
  p.hotkeys.emplace();
  p.hotkeys->immersive = "option+shift+space";
  p.device_label = "Work laptop";
  ApplyPatch(p, &s);
  // The value was set before the patch and is not named in it. It would be lost if the whole
  // notifications record were replaced.
  EXPECT_TRUE(s.notifications.draft_ready);
  EXPECT_TRUE(s.notifications.task_finished);
  EXPECT_EQ(s.notifications.dm, true);
  EXPECT_EQ(s.hotkeys.summon, "option+space");
  EXPECT_EQ(s.hotkeys.immersive, "option+shift+space");
  EXPECT_EQ(s.device_label, "Work laptop");
  // Neither setting was given a value, so these are the defaults: outside pictures on,
  // do-not-disturb for calls off.
  EXPECT_TRUE(s.outside_pictures_or_default());
  EXPECT_FALSE(s.call_dnd_or_default());
}

// ---- schema and validation ------------------------------------------------------------------------

TEST(Schema, SelfCheck) {
  auto doc = json::parse(SchemaText());
  EXPECT_EQ(doc["$id"], "urn:quivlets-node:contract:0.2.3");
  EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
  const auto& defs = doc["$defs"];
  // 154 named types, a params and a result definition per method, one per event, and the three frames.
  EXPECT_EQ(defs.size(), 154u + 2 * 199u + 77u + 3u);
  for (const auto& m : Methods()) {
    EXPECT_TRUE(defs.contains(std::string(m.name) + ".params")) << m.name;
    EXPECT_TRUE(defs.contains(std::string(m.name) + ".result")) << m.name;
  }
  for (const auto& e : Events()) EXPECT_TRUE(defs.contains("event." + std::string(e.name))) << e.name;
  for (const char* n :
       {"Uuid", "Id", "TurnId", "AtomId", "RoomId", "B64Url", "RpcError", "Status", "Problem"})
    EXPECT_TRUE(defs.contains(n)) << n;
  // The marks of the catalogue appear in the schema as members that start with x-. These samples
  // check that the two agree, so a client that has just the schema can read them.
  EXPECT_EQ(defs["event.watch.frame"]["x-audience"], "relay");
  EXPECT_EQ(defs["hands.approve.params"]["x-wss"], "refuse");
  EXPECT_EQ(defs["hands.approve.params"]["x-peer-verified"], true);
  EXPECT_EQ(defs["wb.hook.params"]["x-clients"], json::array({"hook"}));
  EXPECT_EQ(defs["auth.add_laptop.open.params"]["x-signed-out"], true);

  // Every $ref resolves inside the document and every pattern compiles (RE2 and the validator).
  std::vector<const json*> stack = {&doc};
  int refs = 0, patterns = 0;
  // The walk keeps its own stack in place of recursion, so the nesting of the schema costs no call
  // depth. The pointers refer into doc, which is not changed while the loop runs.
  while (!stack.empty()) {
    const json* j = stack.back();
    stack.pop_back();
    if (j->is_object()) {
      for (const auto& [k, v] : j->items()) {
        if (k == "$ref") {
          std::string ref = v.get<std::string>();
          // The prefix is 8 characters long, and substr(8) below relies on this to get the bare
          // name of the definition. Hence the assertion comes first.
          ASSERT_EQ(ref.rfind("#/$defs/", 0), 0u) << ref;
          EXPECT_TRUE(defs.contains(ref.substr(8))) << ref;
          refs++;
        } else if (k == "pattern" && v.is_string()) {
          re2::RE2 re(v.get<std::string>(), re2::RE2::Quiet);
          EXPECT_TRUE(re.ok()) << v;
          patterns++;
        }
        // Every value is pushed, a pattern or reference too. Strings are then popped and ignored,
        // and objects and lists are opened.
        stack.push_back(&v);
      }
    } else if (j->is_array()) {
      for (const auto& v : *j) stack.push_back(&v);
    }
  }
  // These floors guard the walk itself. If it stopped early or found no references, the checks
  // inside it would pass without having looked at anything.
  EXPECT_GT(refs, 400);
  EXPECT_GT(patterns, 10);
  auto s = SchemaSelfCheck();
  EXPECT_TRUE(s) << s.error().Text();
}

TEST(Validate, Lines) {
  // A valid line gives back the word for its kind. A method with an id is a request, one without
  // an id is a notification, and an answer is told apart by result or error.
  auto k = ValidateLine(R"({"jsonrpc":"2.0","id":1,"method":"status.get","params":{}})");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, "request");
  k = ValidateLine(R"({"jsonrpc":"2.0","method":"key.locked","params":{"seq":3,"at":"2026-01-01T00:00:00Z",)"
                   R"("data":{"reason":"sleep"}}})");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, "notification");
  k = ValidateLine(R"({"jsonrpc":"2.0","id":"a","result":{}})");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, "result");
  // The id may be null in an error, which is the case when the request could not be parsed and its
  // id is unknown.
  k = ValidateLine(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, "error");

  EXPECT_EQ(ValidateLine("[1]").error().Text(), "frame is not a JSON object");
  EXPECT_EQ(ValidateLine("{").error().Text().rfind("not JSON: ", 0), 0u);
  // The messages begin with "frame:" and then give the path to the fault. The rows reach from the
  // frame itself into params and event data, where a sequence number must start at 1.
  struct Bad {
    const char* line;
    const char* error;
  } bad[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"status.get"})", "frame: params is required"},
      {R"({"jsonrpc":"2.0","id":1,"method":"auth.cancel","params":{}})",
       "frame: params: flow_id is required"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"busy"}})",
       "frame: error: data is required"},
      {R"({"jsonrpc":"2.0","method":"key.locked","params":{"seq":0,"at":"2026-01-01T00:00:00Z","data":{"reason":"sleep"}}})",
       "frame: params.seq: less than 1"},
      {R"({"jsonrpc":"2.0","method":"key.locked","params":{"seq":1,"at":"2026-01-01T00:00:00Z","data":{"reason":"nap"}}})",
       "frame: params.data.reason: \"nap\" is not an allowed value"},
      {R"({"jsonrpc":"2.0","id":1,"method":"status.get","params":{},"extra":1})",
       "frame: unknown member \"extra\""},
  };
  for (const auto& b : bad) {
    auto r = ValidateLine(b.line);
    ASSERT_FALSE(r) << b.line;
    // The whole message is compared, so a change in the wording of the validator shows up here.
    EXPECT_EQ(r.error().Text(), b.error) << b.line;
  }
}

TEST(Validate, ParamsAndResults) {
  EXPECT_TRUE(ValidateParams("status.get", "{}"));
  auto s = ValidateParams("auth.cancel", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "auth.cancel.params: flow_id is required");
  // A method that does not exist gives an error of its own and is not passed as valid. Only the
  // beginning is pinned.
  s = ValidateParams("no.such", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("no params schema for method \"no.such\": ", 0), 0u) << s.error().Text();
  EXPECT_EQ(ValidateParams("status.get", "{").error().Text().rfind("params are not JSON: ", 0), 0u);
  EXPECT_EQ(ValidateParams("settings.set", R"({"patch":{}})").error().Text(),
            "settings.set.params: patch: needs at least 1 members");
  EXPECT_TRUE(ValidateParams("settings.set", R"({"patch":{"notifications":{"dm":false}}})"));

  Status st = MinimalStatus();
  EXPECT_TRUE(ValidateResult("status.get", Encode(st)));
  // The same value, 4, is refused by Check() as well, but in other words: "must be at most 3"
  // there and "more than 3" here. The two come from separate code.
  st.queued = 4;
  EXPECT_EQ(ValidateResult("status.get", Encode(st)).error().Text(),
            "status.get.result: queued: more than 3");
  EXPECT_EQ(ValidateResult("status.get", R"({"contract":"0.2.3"})").error().Text(),
            "status.get.result: daemon_version is required");
  EXPECT_EQ(ValidateResult("no.such", "{}").error().Text().rfind("no result schema for method", 0), 0u);
  EXPECT_EQ(ValidateResult("status.get", "x").error().Text().rfind("result is not JSON: ", 0), 0u);
}

TEST(Validate, HugeValuesAreFast) {
  // The thread's own CPU time: the bound is about the work, not about what else the machine runs.
  auto cpu_now = [] {
    // The clock counts the time of the calling thread. Time spent waiting while other processes
    // run is left out.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto start = cpu_now();
  std::string big(1000000, 'A');
  // Within the 1,000,000-character limit of B64URL, then one over it.
  std::string params = R"({"flow_id":"f","prf":")" + std::string(43, 'a') + R"(","credential_id":")" + big +
                       R"(","witness":{"witness_id":"w","for_call":"key.passkey.unlock","subject_id":"s",)"
                       R"("kind":"passkey","held_ms":0,"held":false,"at":"2026-01-01T00:00:00Z","mac":")" +
                       std::string(43, 'm') + R"("}})";
  auto s = ValidateParams("key.passkey.unlock", params);
  EXPECT_TRUE(s) << s.error().Text();
  // One letter put in front of the run makes 1,000,001 characters, one above the limit.
  std::string over = params;
  over.insert(over.find(big), "B");
  EXPECT_EQ(ValidateParams("key.passkey.unlock", over).error().Text(),
            "key.passkey.unlock.params: credential_id: longer than 1000000 characters");
  // A pattern against a huge text that almost matches.
  std::string token = R"({"token":")" + big +
                      R"(!","contract":"0.2.3","client":{"kind":"cli","name":"x",)"
                      R"("version":"1.0.0","platform":"linux"}})";
  // A million letters fit the pattern and the "!" at the end does not. A matcher that backtracks
  // could try many ways to split the run before it gives up.
  EXPECT_FALSE(ValidateParams("hello", token));
  EXPECT_FALSE(ValidateLine(R"({"jsonrpc":"2.0","id":1,"method":"hello","params":)" + token + "}"));
  // A long list where every element must be unique.
  std::string list =
      R"({"contract":"0.2.3","daemon":{"version":"0.2.3","build":"release","platform":"linux"},)"
      R"("status":{},"features":[)";
  // The 100,000 names are all different, so a search for duplicates cannot stop early. Comparing
  // each pair would take about 5,000 million steps.
  for (int i = 0; i < 100000; i++) list += (i ? ",\"chat" : "\"chat") + std::to_string(i) + "\"";
  list += "]}";
  EXPECT_FALSE(ValidateResult("node.info", list));
  // Deep nesting is refused before any recursive walk.
  EXPECT_FALSE(ValidateLine(std::string(500000, '[') + std::string(500000, ']')));
  // The lenient decoder takes the token as it is, and the pattern is tested in Check(). This puts
  // the same huge text to the other matcher too, inside the measured time.
  HelloParams h;
  EXPECT_TRUE(Decode(token, &h));
  EXPECT_EQ(Check(h).error().Text(), "token: does not match its pattern");
  auto took = cpu_now() - start;
  // A quadratic walk of these sizes takes minutes; the unoptimised sanitizer build already needs close
  // to 5 s on a busy machine, so it gets twice the room.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundMs = 10000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr long kBoundMs = 10000;
#else
  constexpr long kBoundMs = 5000;
#endif
#else
  constexpr long kBoundMs = 5000;
#endif
  // The bound is wide on purpose: it has to tell work that grows with the input from work that
  // grows with its square, not measure speed.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), kBoundMs);
}

TEST(Validate, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // The results are int and not bool. A vector of bool packs several elements into one byte, and
  // threads writing neighbouring ones would race. Here each thread writes an element of its own.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&ok, i] { ok[i] = ValidateParams("auth.cancel", R"({"flow_id":"x"})") ? 1 : 0; });
  // All threads are joined before the results are read, which makes their writes visible here.
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

TEST(Generator, StrictRefusesOpenRecords) {
  // The error stream is merged into the output, because popen() passes on standard output alone
  // and the refusal must be seen wherever it is printed.
  std::string cmd = std::string("/usr/bin/python3 ") + QUIV_SOURCE_DIR +
                    "/daemon/pkg/nodeapi/gen/nodeapi_gen.py --defs " + QUIV_SOURCE_DIR +
                    "/daemon/pkg/nodeapi/defs --out /nonexistent --strict 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The value is a wait status and not the plain exit code, so the test asks only whether it is
  // zero.
  int rc = pclose(p);
  // The expected outcome follows the table compiled into the library. With no open records strict
  // mode must succeed, and otherwise it must fail and name the first of them.
  if (OpenRecords().empty()) {
    EXPECT_EQ(rc, 0) << out;
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("strict contract: these records are not transcribed yet: "), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(OpenRecords()[0])), std::string::npos);
  }
}

// Runs the generator and gives its exit status and what it printed.
std::pair<int, std::string> RunGenerator(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + QUIV_SOURCE_DIR +
                    "/daemon/pkg/nodeapi/gen/nodeapi_gen.py " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  // The pair with -1 counts as a failure for a caller that expects 0, and its text says why.
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before this point. The child can then finish writing and is not
  // stopped by a closed pipe, and the status belongs to the complete text.
  return {pclose(p), out};
}

// The generator refuses a witnessed table that leaves a witnessed method out, lists another method,
// or names a member its params lack; each case is the good table below with one fault.
TEST(Generator, WitnessedTableRefusals) {
  // Each method and member is here for a case below: hands.pause has no W, hands.grant carries
  // both O and W, count is an integer, and note is an object and not a list. The definitions
  // themselves are accepted, as the "good" case shows.
  const std::string base = R"(## features
| `hands` | hands |

## methods Hands
| `hands.approve` | `HandsApproveParams` → `HandsApproveResult` | `hands` | face | P W | — |
| `hands.resume` | `HandsResumeParams` → `HandsResumeResult` | `hands` | face | P W | — |
| `hands.grant` | `HandsGrantParams` → `HandsGrantResult` | `hands` | face | P O W | — |
| `hands.pause` | `HandsPauseParams` → `HandsPauseResult` | `hands` | face | P | — |
| `wiki.ops.send` | `WikiOpsSendParams` → `WikiOpsSendResult` | `hands` | face | P W G | — |

## record HandsApproveParams
| `card_id` | string | yes |
| `digest` | string | yes |
| `count` | integer | no |

## record WikiOpsSendParams
| `ops` | list of object | yes |
| `ops.op_id` | string | yes |
| `note` | object | no |
| `note.id` | string | yes |
)";
  // There is one row for each method with W and without O: approve, resume and wiki.ops.send. Some
  // cases add a row to this table, and others spell out all rows with one changed.
  const std::string good_rows =
      "| `hands.approve` | `card_id` | `digest` |\n"
      "| `hands.resume` | \"resume\" | — |\n"
      "| `wiki.ops.send` | `ops.0.op_id` | — |\n";
  // The refusal is a part of the message and names the method or member at fault. An exit status
  // alone would not show that the generator failed for the intended reason.
  struct Case {
    const char* name;
    std::string rows;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"good", good_rows, ""},
      {"missing row", "| `hands.approve` | `card_id` | `digest` |\n| `wiki.ops.send` | `ops.0.op_id` | — |\n",
       "hands.resume has the W mark but no row in ## witnessed"},
      {"no W mark", good_rows + "| `hands.pause` | \"pause\" | — |\n",
       "witnessed: hands.pause has no W mark"},
      {"marked O", good_rows + "| `hands.grant` | `path` | — |\n", "witnessed: hands.grant is marked O"},
      {"unknown method", good_rows + "| `hands.nope` | \"nope\" | — |\n",
       "witnessed: hands.nope is not a method of the catalogue"},
      {"twice", good_rows + "| `hands.resume` | \"resume\" | — |\n",
       "witnessed: hands.resume is listed twice"},
      {"subject absent",
       "| `hands.approve` | `card` | `digest` |\n| `hands.resume` | \"resume\" | — |\n"
       "| `wiki.ops.send` | `ops.0.op_id` | — |\n",
       "the subject of hands.approve: HandsApproveParams has no member card"},
      {"digest absent",
       "| `hands.approve` | `card_id` | `sha` |\n| `hands.resume` | \"resume\" | — |\n"
       "| `wiki.ops.send` | `ops.0.op_id` | — |\n",
       "the digest of hands.approve: HandsApproveParams has no member sha"},
      {"element member absent",
       "| `hands.approve` | `card_id` | `digest` |\n| `hands.resume` | \"resume\" | — |\n"
       "| `wiki.ops.send` | `ops.0.id` | — |\n",
       "the subject of wiki.ops.send: WikiOpsSendParams has no member ops.0.id"},
      {"not a string",
       "| `hands.approve` | `count` | `digest` |\n| `hands.resume` | \"resume\" | — |\n"
       "| `wiki.ops.send` | `ops.0.op_id` | — |\n",
       "the subject of hands.approve: count in HandsApproveParams is not a string"},
      {"a shape the gate does not read",
       "| `hands.approve` | `card_id` | `digest` |\n"
       "| `hands.resume` | \"resume\" | — |\n| `wiki.ops.send` | `note.id` | — |\n",
       "the subject of wiki.ops.send: note.id is not a member of params nor of the first of a list"},
  };
  // The array has to be writable, since mkdtemp() replaces the X characters in place with the name
  // it chose.
  char tmpl[] = "/tmp/quiv-witnessed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // This is registered right after the directory exists. An ASSERT in the loop returns from the
  // test at once, and the removals at the end would then not run.
  quiv::testkit::RemoveWhenTestEnds(dir);
  for (const auto& c : cases) {
    {
      // Opening with "w" empties the file, so each case leaves nothing to the next one.
      FILE* f = std::fopen((dir + "/catalogue.def").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::string text = base + "\n## witnessed\n| method | subject | digest |\n|---|---|---|\n" + c.rows;
      std::fwrite(text.data(), 1, text.size(), f);
      // Closing the file writes out what is still buffered. The generator is a separate process
      // and would otherwise read an incomplete table.
      std::fclose(f);
    }
    auto [rc, out] = RunGenerator("--defs " + dir + " --ts " + dir + "/contract.gen.ts");
    if (*c.refusal == '\0') {
      EXPECT_EQ(rc, 0) << c.name << ": " << out;
    } else {
      EXPECT_NE(rc, 0) << c.name;
      // The message has to name the file at fault. This also tells a refusal by the generator from
      // a Python that could not start.
      EXPECT_NE(out.find(std::string("nodeapi_gen: catalogue.def:")), std::string::npos)
          << c.name << ": " << out;
      EXPECT_NE(out.find(c.refusal), std::string::npos) << c.name << ": " << out;
    }
  }
  // The files go first because rmdir() removes only an empty directory. If no case wrote the
  // output file, its removal fails without harm, since the result is not used.
  std::remove((dir + "/catalogue.def").c_str());
  std::remove((dir + "/contract.gen.ts").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quiv::nodeapi
