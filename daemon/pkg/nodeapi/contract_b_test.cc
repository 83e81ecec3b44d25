// Records of the media, call, hands, workbench, workbench-phone and watch-live families: how they are
// written, what Check() refuses, and that secret members never reach a log text.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/nodeapi/contract.h"
#include "pkg/nodeapi/validate.h"

namespace quiv::nodeapi {
namespace {

// These constants stand in for values that the shape checks look at, so they must keep their form:
// kDigest is 64 lowercase hex digits, the same length that the approval test builds with
// std::string(64, 'a').
constexpr char kCallID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kAt[] = "2026-12-15T05:00:00Z";
constexpr char kDigest[] = "9f86d081884c7d659a2feb15b0f00a08a3b1f1a4d2f1b7d4d1c2c8f3f1a0b1c2";

// Optional members stay unset, so the encoded peer is exactly {"atom_id":"42","name":"Asha"}. The
// group ring row compares those bytes and breaks if a member is added here.
Peer SomePeer() {
  Peer p;
  p.atom_id = "42";
  p.name = "Asha";
  return p;
}

// The task passes Check() as it stands. Tests change one member of it and can then blame a refusal
// on that member. It needs at least one host in allow and no card members, since its state is
// running and not checkpoint.
WatchTask RunningTask() {
  WatchTask t;
  t.task_id = "t1";
  t.state = WatchTaskState::kRunning;
  t.goal = "book a table";
  t.allow = {"example.com"};
  t.origin = WatchTaskOrigin::kLaptop;
  t.since = kAt;
  t.viewers = 0;
  return t;
}

// ---- encoding ---------------------------------------------------------------------------------------

TEST(FamiliesBEncode, Table) {
  // The record is built inside the function, so each row keeps its own setup. The comparison is
  // byte for byte, which makes member order and the absence of a member part of what a row pins.
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    const char* want;
  };
  // A required list is written as [] even when nothing was put in it, and a required boolean such
  // as more is written as false. An optional member that was not set leaves no trace at all.
  std::vector<Case> cases = {
      {"empty result", [] { return Encode(MediaCloseResult{}); }, "{}"},
      {"empty required list", [] { return Encode(CallHistoryResult{}); }, R"({"calls":[],"more":false})"},
      {"empty pin list", [] { return Encode(CallPinsListResult{}); }, R"({"pins":[]})"},
      {"empty devices", [] { return Encode(DevicesListResult{}); },
       R"({"devices":[],"server_has_devices":false})"},
      {"empty audit rows", [] { return Encode(WbAuditTailResult{}); }, R"({"rows":[],"more":false})"},
      {"empty sessions", [] { return Encode(WbSessionsListResult{}); }, R"({"sessions":[]})"},
      {"empty routes", [] { return Encode(ApiRoutesResult{}); }, R"({"routes":[]})"},
      {"hook payload written as an empty object",
       [] {
         // The payload is left untouched and still comes out as {}, because the member is required
         // and has to be an object. The unset trimmed flag is left out.
         WbHookParams p;
         p.hook = WbHookName::kStop;
         p.session_id = "s1";
         return Encode(p);
       },
       R"({"hook":"Stop","session_id":"s1","payload":{}})"},
      {"hook payload kept as given",
       [] {
         WbHookParams p;
         p.hook = WbHookName::kPreToolUse;
         p.session_id = "s1";
         // The text is raw JSON and goes into the output as it is. Treating it as a string would
         // put quotes around it and escape the ones inside.
         p.payload.text = R"({"tool_name":"Bash"})";
         p.trimmed = true;
         return Encode(p);
       },
       R"({"hook":"PreToolUse","session_id":"s1","payload":{"tool_name":"Bash"},"trimmed":true})"},
      {"absent optionals are left out",
       [] {
         // The encoder does not write the default. An unset days gives {}, and the reader gets 7
         // from days_or_default().
         HealthReadParams p;
         return Encode(p);
       },
       "{}"},
      {"frame with no masks carries an empty list",
       [] {
         // Nothing is assigned to masks, yet the list must appear, so a reader can tell a frame
         // without masks from one that lost the member.
         EventDataWatchFrame f;
         f.task_id = "t1";
         f.seq = 1;
         f.ts = kAt;
         f.sealed = "abc_-";
         f.w = 640;
         f.h = 480;
         return Encode(f);
       },
       R"({"task_id":"t1","seq":1,"ts":"2026-12-15T05:00:00Z","sealed":"abc_-","w":640,"h":480,"masks":[]})"},
      {"required constant written by the encoder",
       [] {
         // The row sets path and mode, and the output also holds via. The encoder supplies that
         // constant itself, so a caller can neither forget it nor give it another value.
         HandsGrantParams p;
         p.path = "/home/u/code";
         p.mode = HandsGrantParamsMode::kRead;
         return Encode(p);
       },
       R"({"path":"/home/u/code","mode":"read","via":"system_dialog"})"},
      {"optional constant written only when set",
       [] {
         // Unlike a required constant, from_phone has a member that must be set before it is
         // written. The row also shows watched written while false, because it is required.
         WbSession s;
         s.sid = "s1";
         s.name = "api";
         s.kind = WbSessionKind::kShell;
         s.created_by = WbSessionCreatedBy::kLaptop;
         s.auth = WbSessionAuth::kUnknown;
         s.watched = false;
         s.sandbox = WbSessionSandbox::kOn;
         s.state = WbStateName::kWorking;
         s.since = kAt;
         WbSessionReadOpen r;
         r.level = WbSessionReadOpenLevel::kL1;
         r.expires_at = kAt;
         r.from_phone = true;
         s.read_open = r;
         return Encode(s);
       },
       R"({"sid":"s1","name":"api","kind":"shell","created_by":"laptop","auth":"unknown","watched":false,)"
       R"("sandbox":"on","state":"working","since":"2026-12-15T05:00:00Z",)"
       R"("read_open":{"level":"L1","expires_at":"2026-12-15T05:00:00Z","from_phone":true}})"},
      {"group ring carries its space",
       [] {
         // The last member of CallChannel is empty and drops out, which leaves channel with id and
         // name.
         EventDataCallIncoming e;
         e.call_id = kCallID;
         e.from = SomePeer();
         e.media = CallMedia::kAudio;
         e.rung_at = kAt;
         e.kind = CallKind::kGroup;
         e.channel = CallChannel{"c9", "Climbers", std::nullopt};
         return Encode(e);
       },
       R"({"call_id":"0f8fad5b-d9cb-469f-a165-70867728950e","from":{"atom_id":"42","name":"Asha"},)"
       R"("media":"audio","rung_at":"2026-12-15T05:00:00Z","kind":"group","channel":{"id":"c9","name":"Climbers"}})"},
      {"map members in key byte order",
       [] {
         // The keys go in as z, then a, and come out as a, then z, so the output does not depend
         // on the order of insertion.
         ApiCallParams p;
         p.route_id = "wiki.page";
         p.query = {{"z", "1"}, {"a", "2"}};
         return Encode(p);
       },
       R"({"route_id":"wiki.page","query":{"a":"2","z":"1"}})"},
      {"note fields keep their JSON kinds",
       [] {
         // Each RawJson holds finished JSON text. The text 3 stays a number and false stays a
         // boolean, while "relay" is a string because its quotes are part of the raw text.
         CallNoteParams p;
         p.word = "ice_failed";
         p.fields["n"] = RawJson{"3"};
         p.fields["ok"] = RawJson{"false"};
         p.fields["why"] = RawJson{R"("relay")"};
         return Encode(p);
       },
       R"({"word":"ice_failed","fields":{"n":3,"ok":false,"why":"relay"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.what;
  }
}

TEST(FamiliesBEncode, DefaultsAndRoundTrip) {
  // The _or_default() getters answer for an unset member: 7 days here and the main window below.
  // They are the place to read such a value, since the member itself stays empty.
  HealthReadParams h;
  EXPECT_EQ(h.days_or_default(), 7);
  RoomOpenParams r;
  r.room = "chat";
  EXPECT_EQ(r.window_or_default(), RoomOpenParamsWindow::kMain);

  // Each key value is 43 characters and a closing "=", 44 in all, which is the length of 32 bytes
  // in base64. The record must pass Check() first, so that the round trip runs on one that
  // conforms.
  CallGroupKeysResult k;
  k.call_id = kCallID;
  k.epoch = 3;
  k.self = "7";
  k.keys = {{"7", std::string(43, 'A') + "="}, {"8", std::string(43, 'B') + "="}};
  k.url = "wss://media.example.net";
  k.token = "aaa.bbb.ccc";
  ASSERT_TRUE(Check(k));
  CallGroupKeysResult back;
  ASSERT_TRUE(Decode(Encode(k), &back));
  // Equality covers the whole record, so a member lost by either the writer or the reader shows
  // here. The counted size is compared with the written text as well.
  EXPECT_EQ(back, k);
  EXPECT_EQ(EncodedSize(k), Encode(k).size());
}

// ---- checks -----------------------------------------------------------------------------------------

TEST(FamiliesBCheck, ConditionalRules) {
  // Each block keeps one record and changes it step by step, with a Check() after each step. The
  // order matters: a refusal and the pass that follows it differ only by the members set between
  // them.
  CallSealParams seal;
  seal.call_id = kCallID;
  seal.peer_id = "42";
  seal.role = CallRole::kCaller;
  seal.kind = CallEnvelopeKind::kOffer;
  seal.sdp = "v=0";
  EXPECT_FALSE(Check(seal)) << "an offer without its fingerprint";
  seal.sdp_fingerprint = "sha-256 AB:CD";
  EXPECT_TRUE(Check(seal));
  // The offer's sdp and fingerprint are still set at this point. The record passes once candidate
  // is there, so members left over from another kind do not cause a refusal.
  seal.kind = CallEnvelopeKind::kIce;
  EXPECT_FALSE(Check(seal)) << "ice without a candidate";
  seal.candidate = "candidate:1 1 udp 1 10.0.0.1 9 typ host";
  EXPECT_TRUE(Check(seal));
  // The reset drops sdp, fingerprint and candidate. Without it the payload-free kind would be
  // tested with a payload still present.
  seal = {};
  seal.call_id = kCallID;
  seal.peer_id = "42";
  seal.role = CallRole::kCallee;
  seal.kind = CallEnvelopeKind::kMicMuted;  // a payload-free verb needs nothing more
  EXPECT_TRUE(Check(seal));

  // What is required depends on outcome: ringing needs call_id, and ended needs a reason. The
  // state member stays at ringing throughout and the last check passes, so Check() does not
  // compare state with outcome.
  CallPlaceResult place;
  place.outcome = CallPlaceResultOutcome::kRinging;
  place.state = CallStateName::kRinging;
  EXPECT_FALSE(Check(place));
  place.call_id = kCallID;
  EXPECT_TRUE(Check(place));
  place.outcome = CallPlaceResultOutcome::kEnded;
  EXPECT_FALSE(Check(place)) << "ended without a reason";
  place.reason = CallEndReason::kBusy;
  EXPECT_TRUE(Check(place));

  // The kind is not set on this ring, and the record is then judged as a direct one: it passes
  // without a channel and fails with one.
  EventDataCallIncoming ring;
  ring.call_id = kCallID;
  ring.from = SomePeer();
  ring.media = CallMedia::kVideo;
  ring.rung_at = kAt;
  EXPECT_TRUE(Check(ring));
  ring.channel = CallChannel{"c9", "Climbers", std::nullopt};
  // The result is kept, and the refusal is asserted before error() is read, because there is an
  // error to read only after a failure.
  auto c = Check(ring);
  ASSERT_FALSE(c) << "a direct ring carries no space";
  EXPECT_EQ(c.error().Text(), "channel is present exactly when kind is \"group\".");
  ring.kind = CallKind::kGroup;
  EXPECT_TRUE(Check(ring));
  // The rule holds both ways. The first half refused a channel without the group kind, and this
  // refuses the group kind without a channel.
  ring.channel.reset();
  EXPECT_FALSE(Check(ring)) << "a group ring carries its space";

  // The member ignored_kind belongs to the kind ignored alone. The same record with the kind
  // answer is refused, although each member is valid by itself.
  CallOpenResult open;
  open.kind = CallSignalKind::kAnswer;
  open.role = CallRole::kCallee;
  open.seq = 2;
  open.ignored_kind = "answer";
  EXPECT_FALSE(Check(open));
  open.kind = CallSignalKind::kIgnored;
  EXPECT_TRUE(Check(open));

  // The folder in cwd is enough without a grant. The shell kind, checked after the reset, needs
  // neither.
  WbSessionNewParams wb;
  wb.kind = WbSessionKind::kClaude;
  EXPECT_FALSE(Check(wb)) << "claude needs a grant or a folder";
  wb.cwd = "/home/u/code/api";
  EXPECT_TRUE(Check(wb));
  wb = {};
  wb.kind = WbSessionKind::kShell;
  EXPECT_TRUE(Check(wb));

  // An input without text and keys would do nothing, so one of them must be present. An Esc key
  // alone is enough.
  WbInputParams in;
  in.attach_id = "a1";
  EXPECT_FALSE(Check(in)) << "neither text nor keys";
  in.keys = {WbKey::kEsc};
  EXPECT_TRUE(Check(in));

  // The exit code stays 1 through both checks. Only the event changes, so the refusal comes from
  // the pairing and not from the value.
  WbShellhookParams sh;
  sh.sid = "s1";
  sh.event = WbShellhookParamsEvent::kPreexec;
  sh.exit_code = 1;
  EXPECT_FALSE(Check(sh)) << "an exit code only with precmd";
  sh.event = WbShellhookParamsEvent::kPrecmd;
  EXPECT_TRUE(Check(sh));

  // The paused flag is false unless it is set, so a reason without it contradicts the record and
  // is refused.
  WbStateResult st;
  st.tmux = WbStateResultTmux::kOk;
  st.relay = WbStateResultRelay::kOff;
  st.pause_reason = PauseReason::kEsc;
  EXPECT_FALSE(Check(st)) << "a pause reason only while paused";
  st.paused = true;
  EXPECT_TRUE(Check(st));

  // An update that names just the grant would change nothing. Setting a single switch is enough to
  // make it valid.
  HandsGrantUpdateParams up;
  up.grant_id = "g1";
  EXPECT_FALSE(Check(up)) << "at least one switch besides the id";
  up.search = true;
  EXPECT_TRUE(Check(up));

  // A tap needs both coordinates and a take-over. The steps add y and then remove takeover_id, so
  // each rule is seen failing by itself.
  WatchInputParams wi;
  wi.task_id = "t1";
  wi.takeover_id = "k1";
  wi.kind = WatchInputParamsKind::kTap;
  wi.x = 0.5;
  EXPECT_FALSE(Check(wi)) << "a tap without y";
  wi.y = 0.25;
  EXPECT_TRUE(Check(wi));
  wi.takeover_id.reset();
  EXPECT_FALSE(Check(wi)) << "a tap outside a take-over";
  // Text has two valid targets: a masked field named by mask_id, or the page itself, which needs
  // takeover_id. The steps go from the first to neither, and then to the second.
  wi = {};
  wi.task_id = "t1";
  wi.mask_id = "m1";
  wi.kind = WatchInputParamsKind::kText;
  EXPECT_FALSE(Check(wi)) << "text without text";
  wi.text = "123456";
  EXPECT_TRUE(Check(wi)) << "text into a masked field needs no take-over";
  wi.mask_id.reset();
  EXPECT_FALSE(Check(wi)) << "text into the page needs a take-over";
  // Encode() writes a record that Check() refuses, and this makes it possible to put the same case
  // to the schema. The conditional rule exists in both places, and they must give the same answer.
  EXPECT_FALSE(ValidateParams("watch.input", Encode(wi))) << "and the schema says the same";
  wi.takeover_id = "k1";
  EXPECT_TRUE(Check(wi));
  EXPECT_TRUE(ValidateParams("watch.input", Encode(wi)));
  // Both targets are set and text is still there from before, so the missing key member is what is
  // left to refuse.
  wi.mask_id = "m1";
  wi.kind = WatchInputParamsKind::kKey;
  wi.takeover_id = "k1";
  EXPECT_FALSE(Check(wi)) << "a key without key";

  // Without a title the approval passes with no choices. Adding a title makes choices necessary,
  // and one entry satisfies the rule.
  WbApproval ap;
  ap.pending_id = "p1";
  ap.sid = "s1";
  ap.needs = WbNeeds::kPermission;
  ap.digest = std::string(64, 'a');
  ap.since = ap.expires_at = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(Check(ap));
  ap.title = "Which one?";
  EXPECT_FALSE(Check(ap)) << "a title only with the choices it heads";
  ap.choices = {{1, "Yes", std::nullopt}};
  EXPECT_TRUE(Check(ap));

  // Changing the state is not enough to make the card id valid, because a checkpoint needs digest
  // and expiry as well. The expiry equals since here and passes, so Check() does not ask that it
  // be later.
  WatchTask t = RunningTask();
  EXPECT_TRUE(Check(t));
  t.card_id = "card1";
  EXPECT_FALSE(Check(t)) << "a card id only while a card waits";
  t.state = WatchTaskState::kCheckpoint;
  EXPECT_FALSE(Check(t)) << "a checkpoint carries digest and expiry too";
  t.card_digest = kDigest;
  t.expires_at = kAt;
  EXPECT_TRUE(Check(t));
}

TEST(FamiliesBCheck, LimitsPatternsAndUnsafeInput) {
  // The check runs when the loop calls it, and ok says whether it should pass. Rows often come in
  // pairs on both sides of a limit, so that a limit moved by one is noticed.
  struct Case {
    const char* what;
    std::function<base::Status()> check;
    bool ok;
  };
  // The returned lambda runs after this call has ended, so it captures url by value. A reference
  // would dangle. The helpers below do the same.
  auto browser = [](std::string url) {
    return [url] {
      HandsBrowserOpenParams p;
      p.url = url;
      return Check(p);
    };
  };
  auto read = [](int64_t length) {
    return [length] {
      MediaReadParams p;
      p.media_id = "m1";
      p.offset = 0;
      p.length = length;
      return Check(p);
    };
  };
  // The kind and mime are valid, so the size alone decides the outcome.
  auto upload = [](int64_t size) {
    return [size] {
      MediaUploadBeginParams p;
      p.kind = MediaKind::kFile;
      p.mime = "application/pdf";
      p.size = size;
      return Check(p);
    };
  };
  // The map holds one key because an empty one is refused for its own reason, which would hide the
  // verdict on the url.
  auto keys = [](std::string url) {
    return [url] {
      CallGroupKeysResult k;
      k.call_id = kCallID;
      k.self = "7";
      k.keys = {{"7", std::string(43, 'A') + "="}};
      k.url = url;
      return Check(k);
    };
  };
  auto deeplink = [](std::string url) {
    return [url] {
      RoomDeeplinkParams p;
      p.url = url;
      return Check(p);
    };
  };
  std::vector<Case> cases = {
      {"https page", browser("https://example.com/a?b=c"), true},
      {"http page where https is required", browser("http://example.com/"), false},
      {"javascript page", browser("javascript:alert(1)"), false},
      {"a space inside the address", browser("https://exa mple.com"), false},
      {"over-long address", browser("https://" + std::string(1993, 'a')), false},
      {"longest address", browser("https://" + std::string(1992, 'a')), true},
      {"largest chunk", read(524288), true},
      {"chunk one byte too large", read(524289), false},
      {"upload of 100 MiB", upload(104857600), true},
      {"upload one byte over 100 MiB", upload(104857601), false},
      {"media server over TLS", keys("wss://lk.example.net"), true},
      {"loopback test media server", keys("ws://127.0.0.1:7880"), true},
      {"plain media server elsewhere", keys("ws://lk.example.net"), false},
      {"media server with a path", keys("wss://lk.example.net/x"), false},
      {"in-app link", deeplink("quivlets://room/chat?id=1"), true},
      {"outside link", deeplink("https://quivlets.example/room"), false},
      {"picture link instead of a reference",
       [] {
         PictureGetParams p;
         p.ref = "https://img.example/x.jpg";
         p.size = PictureGetParamsSize::kCard;
         return Check(p);
       },
       false},
      {"health days 366",
       [] {
         HealthReadParams p;
         p.days = 366;
         return Check(p);
       },
       false},
      {"proxy body that is an object",
       [] {
         ApiCallParams p;
         p.route_id = "wiki.page";
         p.body.text = R"({"a":1})";
         return Check(p);
       },
       true},
      {"proxy body that is a list",
       [] {
         // This is well-formed JSON and is refused for its kind alone, since the body must be an
         // object as in the row above.
         ApiCallParams p;
         p.route_id = "wiki.page";
         p.body.text = "[1]";
         return Check(p);
       },
       false},
      {"hook payload that is a string",
       [] {
         WbHookParams p;
         p.hook = WbHookName::kStop;
         p.session_id = "s1";
         p.payload.text = R"("x")";
         return Check(p);
       },
       false},
      {"nine path values",
       [] {
         // The loop makes k0 to k8, nine distinct names. Repeated names would collapse in the map
         // and the count would not be reached.
         ApiCallParams p;
         p.route_id = "wiki.page";
         for (int i = 0; i < 9; i++) p.path["k" + std::to_string(i)] = "v";
         return Check(p);
       },
       false},
      {"seventeen query values",
       [] {
         ApiCallParams p;
         p.route_id = "wiki.page";
         for (int i = 0; i < 17; i++) p.query["k" + std::to_string(i)] = "v";
         return Check(p);
       },
       false},
      {"note with nine fields",
       [] {
         CallNoteParams p;
         p.word = "ice_failed";
         for (int i = 0; i < 9; i++) p.fields["f" + std::to_string(i)] = RawJson{"1"};
         return Check(p);
       },
       false},
      {"note field name with a capital",
       [] {
         CallNoteParams p;
         p.word = "ice_failed";
         p.fields["Rtt"] = RawJson{"1"};
         return Check(p);
       },
       false},
      {"tool name outside the laptop hands",
       [] {
         // The other members are filled in, so that tool is the one left to object to.
         HandsCard card;
         card.card_id = "c1";
         card.kind = HandsCardKind::kSingle;
         card.tool = "shell_exec";
         card.class_ = HandsClass::kAct;
         card.copy_key = "node.hands.card";
         card.origin = HandsCardOrigin::kLaptop;
         card.digest = kDigest;
         card.expires_at = kAt;
         return Check(card);
       },
       false},
      {"seat for 7,201 s",
       [] {
         WbSeatOpenParams p;
         p.sid = "s1";
         p.ttl_s = 7201;
         return Check(p);
       },
       false},
      {"watch level for 59 s",
       [] {
         WbWatchSetParams p;
         p.sid = "s1";
         p.level = WbWatchSetParamsLevel::kL1;
         p.ttl_s = 59;
         return Check(p);
       },
       false},
      {"three emoji",
       [] {
         EventDataWbPairSas p;
         p.pair_id = "p1";
         p.sas = {"a", "b", "c"};
         return Check(p);
       },
       false},
      {"mask coordinate above 1",
       [] {
         // The single number above 1 is 1.01. Coordinates are fractions, so the limit does not
         // depend on the size of the frame.
         WatchMask m{"m1", WatchMaskKind::kOtp, 0.1, 0.1, 1.01, 0.1, std::nullopt};
         return Check(m);
       },
       false},
      {"host with a scheme",
       [] {
         // An allow entry is a bare host name. The same host without its scheme is what
         // RunningTask() carries, and there it passes.
         WatchTask t = RunningTask();
         t.allow = {"https://example.com"};
         return Check(t);
       },
       false},
      {"over-long session name",
       [] {
         WbSessionRenameParams p;
         p.sid = "s1";
         p.name = std::string(81, 'n');
         return Check(p);
       },
       false},
      {"pairing QR text",
       [] {
         // The text has a fixed prefix with a version number, then two parts of 43 characters
         // separated by dots. The next row changes just the version from 1 to 2 and must fail.
         WbPairOpenResult r;
         r.pair_id = "p1";
         r.qr = "ZVK-WB.1." + std::string(43, 'k') + "." + std::string(43, 'p');
         r.expires_in_s = 120;
         return Check(r);
       },
       true},
      {"pairing QR of another version",
       [] {
         WbPairOpenResult r;
         r.pair_id = "p1";
         r.qr = "ZVK-WB.2." + std::string(43, 'k') + "." + std::string(43, 'p');
         r.expires_in_s = 120;
         return Check(r);
       },
       false},
  };
  for (const auto& c : cases) {
    auto s = c.check();
    // The conditional reads error() after a failure and not after a pass. A row that was expected
    // to pass then prints the reason why it did not.
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.what << (s ? "" : ": " + s.error().Text());
  }
}

// A required list with a minimum length cannot conform when it is empty: producers refuse to build
// such a record and Check() says so, although the writer would put it on the wire as [].
// The members that carry any JSON object refuse other JSON when params are read.
TEST(FamiliesBDecode, ObjectOnlyMembers) {
  struct Case {
    const char* text;
    const char* error;  // "" when it decodes
  };
  const Case cases[] = {
      {R"({"hook":"Stop","session_id":"s1","payload":{"x":[1]}})", ""},
      {R"({"hook":"Stop","session_id":"s1","payload":[]})", "payload: want an object"},
      {R"({"hook":"Stop","session_id":"s1","payload":"{}"})", "payload: want an object"},
      {R"({"hook":"Stop","session_id":"s1"})", "payload is required"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    WbHookParams p;
    auto s = Decode(k.text, &p, DecodeMode::kParams);
    // An empty expected error marks a row that must decode. The refusals come from Decode() in
    // params mode, before any Check() runs.
    if (*k.error == 0) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), k.error);
    }
  }
  // The body of a proxied call follows the same rule as the hook payload, and the message names
  // the member that broke it.
  ApiCallParams a;
  auto s = Decode(R"({"route_id":"wiki.page","body":7})", &a, DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "body: want an object");
}

TEST(FamiliesBCheck, EmptyRequiredListWithAMinimum) {
  CallGroupKeysResult k;
  k.call_id = kCallID;
  k.self = "7";
  auto c = Check(k);
  ASSERT_FALSE(c) << "no frame keys at all";
  EXPECT_EQ(c.error().Text(), "keys: needs at least 1 items");
  // The writer does not refuse the empty list. A producer that skips Check() would therefore send
  // it.
  EXPECT_NE(Encode(k).find(R"("keys":[])"), std::string::npos);

  WatchTask t = RunningTask();
  t.allow.clear();
  c = Check(t);
  ASSERT_FALSE(c) << "a task with no hosts";
  EXPECT_EQ(c.error().Text(), "allow: needs at least 1 items");

  WbSessionTerminalResult term;
  EXPECT_FALSE(Check(term)) << "a terminal command line of no words";
  term.argv = {"tmux", "-L", "quiv-s1", "attach"};
  EXPECT_TRUE(Check(term));
}

// ---- secrets ----------------------------------------------------------------------------------------

TEST(FamiliesBSecrets, NeverInLogText) {
  // The two secrets are distinct, so a failed search tells which one got into the log.
  const std::string frame_key = std::string(43, 'K') + "=";
  const std::string room_token = "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl";
  CallGroupKeysResult k;
  k.call_id = kCallID;
  k.self = "7";
  k.keys = {{"7", frame_key}};
  k.url = "wss://lk.example.net";
  k.token = room_token;
  std::string log = LogText(k);
  EXPECT_EQ(log.find(frame_key), std::string::npos) << log;
  EXPECT_EQ(log.find(room_token), std::string::npos) << log;
  // The member name stays and the value is replaced, so a log still shows that a key and a token
  // were present.
  EXPECT_NE(log.find(R"("key":"[redacted]")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("token":"[redacted]")"), std::string::npos) << log;
  EXPECT_NE(log.find("wss://lk.example.net"), std::string::npos) << "only secrets are hidden";
  EXPECT_NE(Encode(k).find(frame_key), std::string::npos) << "the wire carries them";

  WbPairOpenResult pair;
  pair.pair_id = "p1";
  pair.qr = "ZVK-WB.1." + std::string(43, 'k') + "." + std::string(43, 'p');
  pair.expires_in_s = 120;
  EXPECT_EQ(LogText(pair).find(pair.qr), std::string::npos);

  WatchInputParams wi;
  wi.task_id = "t1";
  wi.mask_id = "m1";
  wi.kind = WatchInputParamsKind::kText;
  wi.text = "otp-839201";
  // The search is for the digits alone, so a log that kept part of the text would fail too.
  EXPECT_EQ(LogText(wi).find("839201"), std::string::npos);

  EventDataWbSessionOutput out;
  out.sid = "s1";
  out.attach_id = "a1";
  out.seq = 1;
  out.data = "cGFzc3dvcmQ=";
  EXPECT_EQ(LogText(out).find(out.data), std::string::npos);

  WbInputParams in;
  in.attach_id = "a1";
  in.text = "hunter2";
  EXPECT_EQ(LogText(in).find("hunter2"), std::string::npos);

  MediaReadResult chunk;
  chunk.data = "b3BlbmVkIHBob3Rv";
  chunk.eof = true;
  // The whole text is compared here, which shows that eof beside the hidden data stays readable.
  EXPECT_EQ(LogText(chunk), R"({"data":"[redacted]","eof":true})");
  MediaUploadChunkParams up;
  up.upload_id = "u1";
  up.offset = 0;
  up.data = "cGxhaW4gZmlsZQ==";
  EXPECT_EQ(LogText(up).find(up.data), std::string::npos);
  // Hiding applies to LogText() alone. The peer needs the real data, so Encode() must keep it.
  EXPECT_NE(Encode(up).find(up.data), std::string::npos);
}

}  // namespace
}  // namespace quiv::nodeapi
