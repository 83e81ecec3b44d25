// The driver against a caller answering as the daemon would and a media stand-in the test moves by
// hand: the order of seals and sends, candidates kept until the description they follow, the
// friend's verbs, the gate taking the media back, the watchdogs on a manual clock, and a log that
// carries no description, candidate, fingerprint, envelope or whole call id.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/callrtc/driver.h"
#include "internal/callrtc/holding_executor.h"
#include "internal/clock/manual.h"

namespace quiv::callrtc {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Log lines carry the id's first eight characters, 0c9d4f3e, and several tests search the logs to
// see that the whole id is absent.
constexpr const char* kCall = "0c9d4f3e-7b1a-4c2d-9e8f-112233445566";
constexpr const char* kPeer = "42";
// Stands both in the descriptions and in the sdp_fingerprint of opened signals, so the two agree.
// on_local passes the driver a description alone, so the fingerprint expected in a sealed offer
// has to be taken out of its a=fingerprint line.
const std::string kFpValue =
    "sha-256 4A:09:8C:64:FE:95:08:DF:F7:C9:41:49:33:A2:7C:2A:8F:B4:89:CC:92:E6:3E:FC:BB:D6:AB:68:C6:BF:42:E6";
const std::string kLocalSdp =
    "v=0\r\na=fingerprint:" + kFpValue + "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n";
const std::string kAudioM = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a0\r\na=rtpmap:111 opus/48000/2\r\n";
const std::string kVideoM = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v0\r\na=rtpmap:96 VP8/90000\r\n";
// A friend's description with these m-lines.
std::string RemoteSdp(const std::string& mlines) {
  // The order of mlines sets each one's index: kVideoM + kAudioM puts the sound at index 1, which
  // is how a test moves it off its line.
  return "v=0\r\na=fingerprint:" + kFpValue + "\r\n" + mlines;
}
// Strings at namespace scope are built in the order they are written in a file, so kFpValue and
// kAudioM have to stay above this one.
const std::string kRemoteSdp = RemoteSdp(kAudioM);

// The daemon as the driver sees it: seals number their envelopes, opens answer what the test put
// behind an envelope.
class FakeDaemon final : public nodelink::Caller {
 public:
  // Each call is recorded before it is answered, so a refused call.open shows in the list too. A
  // method with no answer of its own, such as call.send, call.note or call.end, gets an empty
  // object.
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    std::lock_guard<std::mutex> l(mu);
    auto p = json::parse(params);
    // Method, one space, then the params as JSON. The method names hold no space, so Methods and
    // Params can split at the first one even though the JSON may hold more.
    calls.push_back(std::string(method) + " " + p.dump());
    if (method == "call.seal") {
      // The number counts seals, not sends, and goes up before it is used: the first offer becomes
      // env-1-offer and a candidate sealed after it env-2-ice. An expected call.send therefore
      // also tells which seal it belongs to.
      const std::string env = "env-" + std::to_string(++seals) + "-" + p.value("kind", "");
      return json{{"envelope", env}, {"seq", seals}}.dump();
    }
    if (method == "call.open") {
      // What is found stays in the map, so opening an envelope twice succeeds twice and shows as
      // two calls. An envelope with no entry is refused as envelope_invalid, which is how a test
      // makes a forged one.
      auto it = opens.find(p.value("envelope", ""));
      if (it == opens.end()) return base::Fail(nodelink::CallError{-32000, "envelope_invalid"}.ToError());
      return it->second;
    }
    return std::string("{}");
  }
  // The methods called, in order, with a short word for what each carried.
  Strings Methods() {
    // Only seals, sends and notes get a suffix, as in call.seal:offer, call.send:env-1-offer or
    // call.note:answer_twice. Other methods stay bare, so an expected call.open does not say which
    // envelope it was.
    std::lock_guard<std::mutex> l(mu);
    Strings out;
    for (const auto& c : calls) {
      const size_t sp = c.find(' ');
      auto p = json::parse(c.substr(sp + 1));
      std::string m = c.substr(0, sp);
      if (m == "call.seal") m += ":" + p.value("kind", "");
      if (m == "call.send") m += ":" + p.value("envelope", "");
      if (m == "call.note") m += ":" + p.value("word", "");
      out.push_back(m);
    }
    return out;
  }
  // Takes the same index as Methods, since both walk calls from the start. An index past the end
  // throws from at() and fails the test.
  json Params(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return json::parse(calls.at(i).substr(calls.at(i).find(' ') + 1));
  }
  std::mutex mu;
  Strings calls;
  int seals = 0;
  std::map<std::string, std::string> opens;
};

// Writes what the driver asks of it into a list owned by the Rig. The driver owns the media and
// may destroy it, so the record has to live elsewhere to be read after a stop.
class FakeMedia final : public Media {
 public:
  explicit FakeMedia(Strings* ops) : ops_(ops) {}
  void Offer() override { ops_->push_back("offer"); }
  base::Status SetRemote(const std::string& type, const std::string& sdp) override {
    ops_->push_back("remote:" + type);
    // The word "refuse" anywhere in a description makes it fail, after the attempt is recorded.
    // The watchdog table uses this to reach the sound_refused cause.
    if (sdp.find("refuse") != std::string::npos) return base::Fail("callrtc: the description offers no opus");
    return {};
  }
  void AddCandidate(int mline, const std::string& cand) override {
    ops_->push_back("cand:" + std::to_string(mline) + ":" + cand);
  }
  void Mute(bool on) override { ops_->push_back(on ? "mute" : "unmute"); }
  void Stop() override { ops_->push_back("stop"); }
  std::string Input() const override { return input; }
  // An empty name means there is no microphone; the driver then reports no_microphone and the call
  // goes on.
  std::string input = "Desk microphone";

 private:
  Strings* ops_;
};

// Holds the driver with all it talks to. The callbacks capture this, so the Rig must stay where it
// was built, and d comes last among the members so that it is destroyed first, while the daemon,
// the lists and the hooks still exist.
struct Rig {
  FakeDaemon daemon;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  // The driver's worker. What is posted here waits for Run, so a test can look at what a call did
  // at once, before the seals and opens that follow.
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  // Runs its tasks at once unless held, so a stop shows in ops without Run.
  std::shared_ptr<HoldingExecutor> reaper = std::make_shared<HoldingExecutor>();
  Strings ops, logs, reports;
  // Filled when the media is made, so a test may use them only after "start" is in ops. They stay
  // here after the media is stopped, which lets a test speak as the old media.
  MediaHooks hooks;
  bool held = true;
  std::string input = "Desk microphone";
  std::unique_ptr<Driver> d;

  Rig() {
    Driver::Config c;
    c.caller = &daemon;
    c.clock = clk;
    c.executor = ex;
    c.reaper = reaper;
    // The input name is copied into the media here, so a test has to set it before the call
    // connects. "start" goes into ops first, ahead of anything the driver asks of the new media.
    c.media = [this](MediaHooks h) -> base::Result<std::unique_ptr<Media>> {
      hooks = std::move(h);
      ops.push_back("start");
      auto m = std::make_unique<FakeMedia>(&ops);
      m->input = input;
      return std::unique_ptr<Media>(std::move(m));
    };
    c.holds = [this](const std::string& id) { return held && id == kCall; };
    // The lambda returns nothing, as ASSERT_EQ needs. An event under another name fails the test
    // and is not added to reports.
    c.emit = [this](std::string_view e, std::string_view t) {
      ASSERT_EQ(e, "node:call-media");
      reports.emplace_back(t);
    };
    c.log = [this](const std::string& l) { logs.push_back(l); };
    c.warm = [this] { ops.push_back("warm"); };
    d = std::make_unique<Driver>(std::move(c));
  }
  // The role is this side's own: a driver told "caller" seals as the caller, and its friend's
  // signals then carry "callee".
  static std::string State(const std::string& state, const std::string& role) {
    return json{{"call_id", kCall}, {"state", state},
                {"role", role},     {"peer", {{"atom_id", kPeer}, {"name", "Ada"}}},
                {"media", "audio"}, {"since", "2026-12-18T08:00:00Z"}}
        .dump();
  }
  // The opened form is stored before the event is raised, so the driver may open the envelope at
  // any time after. A name used again replaces the earlier content, so signals waiting together
  // need names of their own.
  void Signal(const std::string& env, const json& opened) {
    daemon.opens[env] = opened.dump();
    d->OnEvent("call.signal", json{{"call_id", kCall}, {"from_id", kPeer}, {"envelope", env}}.dump());
  }
  void Run() { ex->RunUntilIdle(); }
  std::string LastReport() { return reports.empty() ? "" : reports.back(); }
  // Fails to parse when nothing has been reported, so it is for use after a first report.
  json Report() { return json::parse(LastReport()); }
};

// The role here is the sender's, the opposite of the one given to State. Offers and answers carry
// a description and its fingerprint; other kinds get neither.
json Opened(const std::string& kind, const std::string& role) {
  json o = {{"kind", kind}, {"role", role}, {"seq", 1}};
  if (kind == "offer" || kind == "answer") {
    o["sdp"] = kRemoteSdp;
    o["sdp_fingerprint"] = kFpValue;
  }
  return o;
}

TEST(Driver, TheCallerOffersOnlyWhenConnectingAndSealsEachSignalBeforeSendingIt) {
  Rig r;
  r.d->Allow(true);
  r.d->OnEvent("call.state", Rig::State("ringing", "caller"));
  r.Run();
  EXPECT_TRUE(r.ops.empty()) << "no media while the friend's phone rings";
  // A candidate the media gathers before its offer is out waits for it.
  r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
  r.Run();
  // No description is set before the offer: the caller's media makes its own first.
  ASSERT_EQ(r.ops, (Strings{"start", "offer"}));
  EXPECT_EQ(r.Report()["state"], "starting");
  r.hooks.on_candidate(0, "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host");
  r.hooks.on_local("offer", kLocalSdp);
  r.hooks.on_candidate(0, "candidate:2 1 udp 2122260222 127.0.0.1 40001 typ host");
  r.Run();
  // Three signals make six calls, each seal followed by its own send. The candidate gathered
  // before the offer is env-2 and not env-1, which shows that it was held back.
  EXPECT_EQ(r.daemon.Methods(), (Strings{"call.seal:offer", "call.send:env-1-offer", "call.seal:ice",
                                         "call.send:env-2-ice", "call.seal:ice", "call.send:env-3-ice"}));
  const json offer = r.daemon.Params(0);
  EXPECT_EQ(offer["peer_id"], kPeer);
  EXPECT_EQ(offer["role"], "caller");
  EXPECT_EQ(offer["sdp_fingerprint"], kFpValue);
  // Index 1 is the offer's send, so the first candidate's seal is at 2. The hook gives an m-line
  // index, and the sealed signal has to carry the mid as well.
  const json ice = r.daemon.Params(2);
  EXPECT_EQ(ice["sdp_mid"], "0");
  EXPECT_EQ(ice["sdp_mline_index"], 0);
  EXPECT_EQ(ice["candidate"], "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host");

  // The friend's candidate before its answer waits for the answer; an answer twice is noted.
  r.Signal("in-ice",
           {{"kind", "ice"}, {"role", "callee"}, {"seq", 2}, {"candidate", "c-early"}, {"sdp_mid", "a0"}});
  r.Run();
  // Run has opened the candidate by now, so its absence here means that it is kept and not merely
  // unread.
  EXPECT_EQ(r.ops, (Strings{"start", "offer"}));
  r.Signal("in-answer", Opened("answer", "callee"));
  r.Signal("in-answer-2", Opened("answer", "callee"));
  r.Signal("in-offer", Opened("offer", "callee"));
  r.Run();
  EXPECT_EQ(r.ops, (Strings{"start", "offer", "remote:answer", "cand:0:c-early"}));
  const Strings m = r.daemon.Methods();
  // The first six calls are the three seals with their sends. Of the four opens, the candidate and
  // the first answer bring no note, while the second answer and the offer from a callee are each
  // noted and leave the media alone.
  EXPECT_EQ(Strings(m.begin() + 6, m.end()),
            (Strings{"call.open", "call.open", "call.open", "call.note:answer_twice", "call.open",
                     "call.note:unexpected_offer"}));
  r.hooks.on_event(SessionEvent::kChecking);
  r.Run();
  EXPECT_EQ(r.Report()["state"], "connecting");
  r.clk->Advance(120ms);
  r.hooks.on_event(SessionEvent::kIceConnected);
  r.Run();
  r.clk->Advance(40ms);
  r.hooks.on_event(SessionEvent::kConnected);
  r.Run();
  // Both times count from the same start: ICE is up at 120 ms and DTLS at 120 + 40 = 160 ms, not
  // 40. The clock has not moved before kChecking.
  EXPECT_EQ(r.daemon.Params(r.daemon.calls.size() - 1)["fields"], (json{{"ice_ms", 120}, {"dtls_ms", 160}}));
  EXPECT_EQ(r.Report(), (json{{"call_id", kCall},
                              {"state", "connected"},
                              {"muted", false},
                              {"peer_muted", false},
                              {"input", "Desk microphone"}}));
  EXPECT_EQ(r.daemon.Methods().back(), "call.note:media_connected");
  // "ended": the graph stops and the page hears "stopped".
  r.d->OnEvent("call.state", Rig::State("ended", "caller"));
  // There is no Run after the event, so the stop and the report must both come out of OnEvent
  // itself.
  EXPECT_EQ(r.ops.back(), "stop");
  EXPECT_EQ(r.Report()["state"], "stopped");
}

TEST(Driver, TheCalleeWaitsForTheOfferAndSignalsThatCameFirstWait) {
  Rig r;
  r.d->OnEvent(
      "call.incoming",
      json{{"call_id", kCall}, {"from", {{"atom_id", kPeer}, {"name", "Ada"}}}, {"media", "audio"}}.dump());
  r.Run();
  EXPECT_EQ(r.ops, (Strings{"warm"})) << "the first ring makes the DTLS key";
  // What comes while the call rings waits (16 at most); its verbs are dropped once opened.
  r.Signal("in-offer", Opened("offer", "caller"));
  r.Signal("in-ice",
           {{"kind", "ice"}, {"role", "caller"}, {"seq", 2}, {"candidate", "c1"}, {"sdp_mline_index", 0}});
  // With the offer and the candidate this makes 22 signals. The first 16 are kept, that is those
  // two and 14 verbs, and the last 6 find no room.
  for (int i = 0; i < 20; ++i)
    r.Signal("in-verb-" + std::to_string(i), {{"kind", "mic_muted"}, {"role", "caller"}});
  r.d->OnEvent("call.state", Rig::State("connecting", "callee"));
  r.Run();
  EXPECT_EQ(r.ops, (Strings{"warm"})) << "not allowed yet";
  r.d->Allow(true);
  r.Run();
  // The friend's description goes in before its candidate, and the callee's media is not asked for
  // an offer.
  EXPECT_EQ(r.ops, (Strings{"warm", "start", "remote:offer", "cand:0:c1"}));
  // The first call must not be made again with the same params, whatever the later events and
  // Allow set off.
  EXPECT_EQ(std::count(r.daemon.calls.begin(), r.daemon.calls.end(), r.daemon.calls[0]), 1);
  const Strings methods = r.daemon.Methods();
  // Only the 16 signals kept are opened; the 6 dropped ones cost the daemon no call. The 14 verbs
  // among them share one note.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "call.open"), 16);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "call.note:verb_while_ringing"), 1) << "noted once";
  EXPECT_EQ(r.Report()["peer_muted"], false) << "a verb while ringing says nothing of the call";
  const Strings said = {
      "callrtc: a signal came before the media and found no room; it is dropped (call 0c9d4f3e)",
      "callrtc: the friend sent a verb while the call was ringing; it and any more are ignored (call "
      "0c9d4f3e)"};
  for (const auto& line : said)
    EXPECT_NE(std::find(r.logs.begin(), r.logs.end(), line), r.logs.end()) << line;
  for (const auto& l : r.logs) EXPECT_EQ(l.find(kCall), std::string::npos) << l;
  // The answer is sealed as the callee's.
  r.hooks.on_local("answer", kLocalSdp);
  r.Run();
  const Strings m = r.daemon.Methods();
  ASSERT_GE(m.size(), 2u);
  // The number is 1 although 16 envelopes were opened before, since opening does not count as a
  // seal.
  EXPECT_EQ(Strings(m.end() - 2, m.end()), (Strings{"call.seal:answer", "call.send:env-1-answer"}));
  EXPECT_EQ(r.daemon.Params(r.daemon.calls.size() - 2)["role"], "callee");
}

// The same verb is sent at three points of a call. A ringing verb changes nothing but a note,
// while a mute that comes once the call is connecting is kept, even if the media has yet to start.
TEST(Driver, AFriendsVerbCountsOnlyOnceTheCallIsPastRinging) {
  enum When { kRinging, kConnectingNotAllowed, kStarted };
  struct Row {
    std::string name;
    When when;
    std::string kind;
    bool peer_muted;
    Strings notes;
  };
  const std::vector<Row> rows = {
      {"muted while ringing", kRinging, "mic_muted", false, {"call.note:verb_while_ringing"}},
      {"a restart asked while ringing",
       kRinging,
       "ice_restart_request",
       false,
       {"call.note:verb_while_ringing"}},
      {"muted once connecting, before the gate allows", kConnectingNotAllowed, "mic_muted", true, {}},
      {"muted once the media runs", kStarted, "mic_muted", true, {}},
      {"a restart asked once the media runs",
       kStarted,
       "ice_restart_request",
       false,
       {"call.note:ice_restart_unsupported"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.d->OnEvent("call.state", Rig::State("ringing", "caller"));
    // Captures the row and this round's Rig by reference, so it must be called within the round.
    // The driver is the caller here, so the friend speaks as the callee.
    auto verb = [&] { r.Signal("in-verb", {{"kind", row.kind}, {"role", "callee"}}); };
    if (row.when == kRinging) verb();
    r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
    if (row.when == kConnectingNotAllowed) verb();
    r.d->Allow(true);
    // The first Run of the round comes after both state events. A verb sent while ringing must
    // still count as one, so what matters is the state when it came, not when the worker got to
    // it.
    r.Run();
    ASSERT_EQ(r.ops, (Strings{"start", "offer"}));
    if (row.when == kStarted) verb();
    r.Run();
    EXPECT_EQ(r.Report()["peer_muted"], row.peer_muted);
    Strings notes;
    for (const auto& m : r.daemon.Methods())
      if (m.rfind("call.note", 0) == 0) notes.push_back(m);
    // Compares the whole list, so a mute that is accepted must leave no note at all.
    EXPECT_EQ(notes, row.notes);
    EXPECT_EQ(r.ops, (Strings{"start", "offer"})) << "a verb touches no media";
  }
}

TEST(Driver, TheFriendsCandidatesBeforeItsAnswerAreKeptUpTo64) {
  Rig r;
  r.d->Allow(true);
  r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
  r.Run();
  r.hooks.on_local("offer", kLocalSdp);
  r.Run();
  // The media already runs, so the limit of 16 for signals that wait for it does not apply. These
  // are c0 to c65: c0 to c63 are kept and c64 and c65 are dropped.
  for (int i = 0; i < 66; ++i)
    r.Signal("in-ice-" + std::to_string(i), {{"kind", "ice"},
                                             {"role", "callee"},
                                             {"seq", i + 1},
                                             {"candidate", "c" + std::to_string(i)},
                                             {"sdp_mline_index", 0}});
  r.Run();
  EXPECT_EQ(r.ops, (Strings{"start", "offer"})) << "no candidate before the description it belongs to";
  Strings m = r.daemon.Methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "call.note:ice_dropped"), 1)
      << "the 65th is noted, the 66th not again";
  EXPECT_EQ(
      std::count(r.logs.begin(), r.logs.end(),
                 "callrtc: the friend sent more candidates than are kept before its description; the rest "
                 "are dropped (call 0c9d4f3e)"),
      1);
  // The answer releases what was kept, and dropping the surplus must not have upset the call.
  r.Signal("in-answer", Opened("answer", "callee"));
  r.Run();
  Strings want = {"start", "offer", "remote:answer"};
  for (int i = 0; i < 64; ++i) want.push_back("cand:0:c" + std::to_string(i));
  EXPECT_EQ(r.ops, want) << "the first 64, in order; the 65th and 66th are gone";
  // Once the description is set, a candidate goes straight to the media.
  r.Signal("in-ice-late", {{"kind", "ice"}, {"role", "callee"}, {"candidate", "c-late"}, {"sdp_mid", "a0"}});
  r.Run();
  EXPECT_EQ(r.ops.back(), "cand:0:c-late");
}

TEST(Driver, AFriendsCandidateAtAnAddressNoPeerHasIsDroppedWithOneNote) {
  Rig r;
  r.d->Allow(true);
  r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
  r.Run();
  r.hooks.on_local("offer", kLocalSdp);
  r.Run();
  // The answer is set first, so candidates go straight to the media and one that does not show in
  // ops was dropped, not kept for later.
  r.Signal("in-answer", Opened("answer", "callee"));
  r.Run();
  // Unspecified, broadcast, multicast and link-local addresses, in IPv4 and IPv6, then a private
  // address and an mDNS name. The first seven must be dropped and the last two passed on.
  const Strings addresses = {"0.0.0.0",
                             "255.255.255.255",
                             "224.0.0.251",
                             "169.254.169.254",
                             "::",
                             "ff02::1",
                             "fe80::1",
                             "192.168.7.9",
                             "6b0e2b7c-3a1d-4b1c-9a8e-1f2e3d4c5b6a.local"};
  int seq = 0;
  for (const std::string& a : addresses)
    r.Signal("in-ice-" + a, {{"kind", "ice"},
                             {"role", "callee"},
                             {"seq", ++seq},
                             {"candidate", "candidate:1 1 udp 2122260223 " + a + " 9 typ host"},
                             {"sdp_mline_index", 0}});
  r.Run();
  EXPECT_EQ(
      r.ops,
      (Strings{"start", "offer", "remote:answer",
               "cand:0:candidate:1 1 udp 2122260223 192.168.7.9 9 typ host",
               "cand:0:candidate:1 1 udp 2122260223 6b0e2b7c-3a1d-4b1c-9a8e-1f2e3d4c5b6a.local 9 typ host"}))
      << "only the outside address and the mDNS name reach ICE";
  Strings m = r.daemon.Methods();
  // Seven candidates are dropped, and the note is sent for the first of them alone.
  EXPECT_EQ(std::count(m.begin(), m.end(), "call.note:candidate_unreachable"), 1);
}

// Each round connects a call as the callee, then sends a second description. Whether it is
// answered depends on its m-lines: one audio line with opus, still at index 0. Video after it does
// no harm, and the signal's kind does not decide.
TEST(Driver, ANewOfferIsAnsweredOnlyWhileItKeepsTheOneAudioLine) {
  struct Row {
    std::string name, kind, sdp;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"a renegotiation of the same sound", "renegotiate", RemoteSdp(kAudioM), true},
      {"a renegotiation that adds video (answered inactive)", "renegotiate", RemoteSdp(kAudioM + kVideoM),
       true},
      {"an ICE restart", "ice-restart", RemoteSdp(kAudioM), true},
      {"an ICE restart sealed as an offer", "offer", RemoteSdp(kAudioM), true},
      {"a renegotiation with a second audio m-line", "renegotiate", RemoteSdp(kAudioM + kAudioM), false},
      {"a renegotiation that moves the sound to another m-line", "renegotiate", RemoteSdp(kVideoM + kAudioM),
       false},
      {"a renegotiation without opus", "renegotiate",
       RemoteSdp("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a0\r\na=rtpmap:0 PCMU/8000\r\n"), false},
      {"an ICE restart without sound", "ice-restart", RemoteSdp(kVideoM), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.d->Allow(true);
    r.d->OnEvent("call.state", Rig::State("connecting", "callee"));
    r.Run();
    r.Signal("in-offer", Opened("offer", "caller"));
    r.Run();
    r.hooks.on_local("answer", kLocalSdp);
    r.hooks.on_event(SessionEvent::kConnected);
    r.Run();
    ASSERT_EQ(r.ops, (Strings{"start", "remote:offer"}));
    // Marks where the second description's calls begin, so that the calls of the set-up stay out
    // of the comparison.
    const size_t before = r.daemon.calls.size();

    json again = {
        {"kind", row.kind}, {"role", "caller"}, {"seq", 9}, {"sdp", row.sdp}, {"sdp_fingerprint", kFpValue}};
    r.Signal("in-again", again);
    r.Run();
    const Strings all = r.daemon.Methods();
    const Strings m(all.begin() + static_cast<long>(before), all.end());
    if (row.answered) {
      // The new description goes to the media that runs already: a second "remote:offer" and no
      // second "start".
      EXPECT_EQ(r.ops, (Strings{"start", "remote:offer", "remote:offer"}));
      r.hooks.on_local("answer", kLocalSdp);
      r.Run();
      const Strings after = r.daemon.Methods();
      // The first answer was env-1, so the answer to the new description has to be env-2.
      EXPECT_EQ(Strings(after.end() - 2, after.end()),
                (Strings{"call.seal:answer", "call.send:env-2-answer"}));
    } else {
      EXPECT_EQ(r.ops, (Strings{"start", "remote:offer"})) << "the running sound is left as it is";
      // Just the open and a note: no answer is sealed and the call is not ended.
      EXPECT_EQ(m, (Strings{"call.open", "call.note:offer_not_answered"}));
      EXPECT_EQ(
          r.logs.back(),
          "callrtc: the friend's new offer does not keep the call's one audio m-line; it is not answered "
          "and the call goes on (call 0c9d4f3e)");
    }
    EXPECT_EQ(r.Report()["state"], "connected") << "the call goes on either way";
    EXPECT_EQ(std::count(all.begin(), all.end(), "call.end"), 0);
  }
}

TEST(Driver, MuteAndTheFriendsVerbs) {
  Rig r;
  r.d->Allow(true);
  // An error is returned when no media runs, even for the id of a call that may come later.
  EXPECT_EQ(r.d->Mute(kCall, true).error().Text(), "callrtc: no media for that call");
  r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
  r.Run();
  r.hooks.on_local("offer", kLocalSdp);
  r.Run();
  ASSERT_TRUE(r.d->Mute(kCall, true));
  EXPECT_EQ(r.ops.back(), "mute") << "the microphone is muted at once, before the verb is sealed";
  EXPECT_EQ(r.Report()["muted"], true);
  r.Run();
  // The id with a space in front still has to find the call.
  ASSERT_TRUE(r.d->Mute(std::string(kCall).insert(0, " "), false));
  r.Run();
  EXPECT_EQ(r.ops.back(), "unmute");
  Strings m = r.daemon.Methods();
  // The offer took env-1, so the two verbs are env-2 and env-3, each sent before the next is
  // sealed.
  EXPECT_EQ(Strings(m.end() - 4, m.end()), (Strings{"call.seal:mic_muted", "call.send:env-2-mic_muted",
                                                    "call.seal:mic_unmuted", "call.send:env-3-mic_unmuted"}));
  const json verb = r.daemon.Params(r.daemon.calls.size() - 2);
  EXPECT_FALSE(verb.contains("sdp"));
  EXPECT_EQ(r.d->Mute("another", true).error().Text(), "callrtc: no media for that call");

  r.Signal("v1", {{"kind", "mic_muted"}, {"role", "callee"}});
  r.Run();
  EXPECT_EQ(r.Report()["peer_muted"], true);
  r.Signal("v2", {{"kind", "mic_unmuted"}, {"role", "callee"}});
  r.Signal("v3", {{"kind", "ice_restart_request"}, {"role", "callee"}});
  r.Signal("v4", {{"kind", "ignored"}, {"role", "callee"}, {"ignored_kind", "camera_paused"}});
  r.Signal("forged", {});
  // Taken out before Run, while the signal still waits for the worker, so that call.open fails as
  // it would for a forged envelope.
  r.daemon.opens.erase("forged");
  r.Run();
  EXPECT_EQ(r.Report()["peer_muted"], false);
  m = r.daemon.Methods();
  EXPECT_EQ(m.back(), "call.open");
  // Counted from the end: the refused open, the open of the ignored kind, which brings no note,
  // and then the note for the restart request.
  EXPECT_EQ(m[m.size() - 3], "call.note:ice_restart_unsupported");
  EXPECT_EQ(r.logs.back(), "callrtc: a signal was refused (envelope_invalid) (call 0c9d4f3e)");
  // Attach says the last report again.
  const size_t n = r.reports.size();
  r.d->Attach();
  // The repeat comes from Attach itself, without Run, and is the same text as before.
  ASSERT_EQ(r.reports.size(), n + 1);
  EXPECT_EQ(r.reports[n], r.reports[n - 1]);
}

TEST(Driver, TheGateTakingTheMediaBackSilencesItAtOnceAndStopsItWithoutWaitingForTheWorker) {
  Rig r;
  r.d->Allow(true);
  r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
  r.Run();
  r.hooks.on_local("offer", kLocalSdp);
  // The worker has not run the seal yet (it may be waiting on the daemon), and the sound device
  // takes its time to close: the caller (the daemon link's reader) waits for neither.
  r.reaper->Hold();
  r.d->Allow(false);
  EXPECT_EQ(r.ops.back(), "mute") << "the microphone is silenced before Allow returns";
  // The stop is still held by the reaper here, yet the page has already been told.
  EXPECT_EQ(r.Report()["state"], "stopped");
  r.reaper->Release();
  // Release runs the held stop on this thread, so it is visible at once.
  EXPECT_EQ(r.ops.back(), "stop");
  r.Run();
  EXPECT_TRUE(r.daemon.Methods().empty()) << "nothing of a stopped call is sealed";
  // What the old media still says is dropped.
  r.hooks.on_event(SessionEvent::kConnected);
  r.Run();
  EXPECT_EQ(r.Report()["state"], "stopped");
  EXPECT_EQ(r.d->Mute(kCall, true).error().Text(), "callrtc: no media for that call");
}

// Each row drives a connecting call through act. One that ends must report its cause, stop the
// media and tell the daemon; one that goes on must outlast the timer that was started for it.
TEST(Driver, TheWatchdogsEndTheCallWithTheirCause) {
  struct Row {
    std::string name;
    std::function<void(Rig&)> act;
    std::string cause;  // "" for a call that goes on
  };
  const std::vector<Row> rows = {
      {"no media in 20 s", [](Rig& r) { r.clk->Advance(20s); }, "media_timeout"},
      {"media in 19 s",
       [](Rig& r) {
         // One second short of the limit. The 60 s after it would set off a first-media timer that
         // had been left running.
         r.clk->Advance(19s);
         r.Run();
         r.hooks.on_event(SessionEvent::kConnected);
         r.Run();
         r.clk->Advance(60s);
       },
       ""},
      {"disconnected 10 s",
       [](Rig& r) {
         r.hooks.on_event(SessionEvent::kConnected);
         r.Run();
         r.hooks.on_event(SessionEvent::kDisconnected);
         r.Run();
         // At 9 s the call still shows as connecting; the second added below makes it 10 and ends
         // it.
         r.clk->Advance(9s);
         r.Run();
         EXPECT_EQ(r.Report()["state"], "connecting");
         r.clk->Advance(1s);
       },
       "connection_lost"},
      {"disconnected 9 s, then back",
       [](Rig& r) {
         r.hooks.on_event(SessionEvent::kConnected);
         r.Run();
         // kFailed gets the same time to recover as kDisconnected: the call returns after 9 s, and
         // the 30 s that follow must not end it.
         r.hooks.on_event(SessionEvent::kFailed);
         r.Run();
         r.clk->Advance(9s);
         r.Run();
         r.hooks.on_event(SessionEvent::kConnected);
         r.Run();
         r.clk->Advance(30s);
       },
       ""},
      {"another certificate", [](Rig& r) { r.hooks.on_event(SessionEvent::kMismatch); },
       "fingerprint_mismatch"},
      {"a refused description",
       [](Rig& r) {
         json o = Opened("answer", "callee");
         o["sdp"] = "refuse";
         r.Signal("bad", o);
       },
       "sound_refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.d->Allow(true);
    r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
    r.Run();
    r.hooks.on_local("offer", kLocalSdp);
    r.Run();
    row.act(r);
    // Runs what act left posted, such as a timer's work or a signal not yet opened, so rows need
    // not end with a Run.
    r.Run();
    const Strings m = r.daemon.Methods();
    if (row.cause.empty()) {
      EXPECT_EQ(r.Report()["state"], "connected");
      EXPECT_EQ(std::count(m.begin(), m.end(), "call.end"), 0);
      continue;
    }
    EXPECT_EQ(r.Report()["state"], "failed");
    EXPECT_EQ(r.Report()["cause"], row.cause);
    EXPECT_EQ(r.ops.back(), "stop");
    ASSERT_GE(m.size(), 2u);
    // The note goes out before the call is ended, and nothing follows the end.
    EXPECT_EQ(Strings(m.end() - 2, m.end()), (Strings{"call.note:" + row.cause, "call.end"}));
    const json note = r.daemon.Params(r.daemon.calls.size() - 2);
    EXPECT_EQ(note["fields"]["cause"], row.cause);
    EXPECT_EQ(note["call_id"], kCall);
  }
}

TEST(Driver, NoMicrophoneGoesOnReceiveOnlyAndTheLogHoldsNoSecrets) {
  Rig r;
  // Set before the call connects, as the media takes its input name when it is made.
  r.input = "";
  r.d->Allow(true);
  r.d->OnEvent("call.state", Rig::State("connecting", "caller"));
  r.Run();
  // Here the cause is only a remark: the call is not failed, and it still seals and takes signals
  // below.
  EXPECT_EQ(r.Report()["cause"], "no_microphone");
  EXPECT_EQ(r.Report()["input"], "");
  r.hooks.on_local("offer", kLocalSdp);
  r.hooks.on_candidate(0, "candidate:9 1 udp 1 10.1.2.3 5000 typ host");
  r.Signal("in-answer", Opened("answer", "callee"));
  r.Signal("in-ice",
           {{"kind", "ice"}, {"role", "callee"}, {"candidate", "candidate:8 1 udp 1 10.9.9.9 6 typ host"}});
  r.Run();
  // Ends the call on its certificate, so the log lines and the note of a failure are searched as
  // well.
  r.hooks.on_event(SessionEvent::kMismatch);
  r.Run();
  ASSERT_FALSE(r.logs.empty());
  for (const auto& l : r.logs) {
    // The first entry is the whole id, so its eight-character form may appear. "env-" and
    // "in-answer" match the envelopes sent and received.
    for (const char* secret : {kCall, "4A:09:8C", "candidate:", "10.1.2.3", "env-", "in-answer", "v=0"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  // And the notes carry none either.
  for (size_t i = 0; i < r.daemon.calls.size(); ++i) {
    // Seals are passed over, since they have to carry the description and the candidates.
    if (r.daemon.calls[i].rfind("call.note", 0) != 0) continue;
    const std::string fields = r.daemon.Params(i).value("fields", json::object()).dump();
    EXPECT_EQ(fields.find("4A:09"), std::string::npos);
    EXPECT_EQ(fields.find("candidate"), std::string::npos);
  }
}

}  // namespace
}  // namespace quiv::callrtc
