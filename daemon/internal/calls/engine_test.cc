/*
 * Exercises the call engine and its pin store against real files, scripted peers and clocks that
 * move only when told to. A typical engine case builds a Rig, feeds it server frames with Signal
 * or Ring, drives the engine's public operations, then reads back emitted events, sent frames and
 * local call records. Time limits are checked on both sides of the edge by advancing the clock,
 * and caps by adding one entry more than fits. Replies of the link are queued before the operation
 * that consumes them, so the order of pushes and calls matters inside a test.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/calls/calls_rig.h"
#include "internal/calls/engine.h"
#include "internal/calls/pins.h"

namespace quiv::calls {
namespace {

using testrig::Json;
using testrig::Reason;
using testrig::Rig;

namespace fs = std::filesystem;

// Reads the whole file at once. A file that cannot be opened gives an empty string, so a missing
// pin file shows up as a parse error in the caller and not as a failure here.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns a fresh directory for one test and deletes it with its contents when the test ends, also
// after a failed ASSERT. It is declared first in a test so that it is destroyed last, after the
// stores that use files inside it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/calls-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// ---- pins -------------------------------------------------------------------------------------

TEST(PinsTest, FirstUseChangeRestartAndAtoms) {
  // Walks one pin through its life: first use, a changed key, a reopened store, acceptance, and a
  // switch of the signed-in atom. The steps build on each other, since each one relies on the file
  // and memory state the previous one left.
  TempDir dir;
  auto clk = std::make_shared<clock::ManualClock>();
  std::vector<std::string> logged;
  // Keeps the message only and drops the key-value fields, so the later comparison with the drop
  // message is exact.
  auto log = [&](const std::string& m, const std::vector<std::string>&) { logged.push_back(m); };
  std::string path = (dir.path / "call-pins.json").string();
  auto pins = OpenPins(path, clk, log).value();
  // Pins belong to the signed-in atom, and its id is written next to them in the file. It has to
  // be set before the first Check for the file to carry "42".
  pins->ForAtom("42");
  std::string k1(32, '1'), k2(32, '2');

  EXPECT_FALSE(pins->Check("7", k1).changed);
  auto file = Json::parse(ReadFile(path));
  EXPECT_EQ(file["atom"], "42");
  EXPECT_EQ(file["v"], 1);
  EXPECT_EQ(file["pins"]["7"]["key"], keys::EncodeB64(k1));
  EXPECT_FALSE(file["pins"]["7"].contains("accepted")) << "a first pin was never accepted";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: only the owner may read or write
  // the pins.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A different key for a pinned atom replaces nothing. The store reports both fingerprints and
  // blocks the atom, while the old key stays the pinned one on disk until the new fingerprint is
  // accepted.
  auto changed = pins->Check("7", k2);
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.old_fp, keys::Fingerprint(k1));
  EXPECT_EQ(changed.new_fp, keys::Fingerprint(k2));
  EXPECT_TRUE(pins->Blocked("7"));
  EXPECT_EQ(pins->List()[0].state.str(), "changed");
  EXPECT_EQ(Json::parse(ReadFile(path))["pins"]["7"]["key"], keys::EncodeB64(k1))
      << "a change is not written";

  // A second store opened on the same file sees what was persisted and nothing else: k1 is still
  // the pin, and the block, which lived in the first store's memory, is absent.
  auto again = OpenPins(path, clk, log).value();
  EXPECT_FALSE(again->Blocked("7")) << "a restart forgets the pending change";
  EXPECT_EQ(again->Get("7"), k1);

  // Acceptance must name the fingerprint of the pending key, so a caller that still shows the old
  // one cannot confirm a change it has not displayed.
  EXPECT_FALSE(pins->Accept("7", keys::Fingerprint(k1))) << "the old fingerprint accepts nothing";
  clk->Advance(std::chrono::seconds(5));
  auto acc = pins->Accept("7", keys::Fingerprint(k2));
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->state.str(), "trusted");
  file = Json::parse(ReadFile(path));
  // Both stamps are whole seconds of the injected clock. It moved 5 s between the first Check and
  // the successful Accept, so accepted is first + 5.
  EXPECT_EQ(file["pins"]["7"]["accepted"], file["pins"]["7"]["first"].get<std::int64_t>() + 5);

  // Malformed input is answered as a change and is not pinned. A key one byte short of 32 and an
  // empty atom id both take this path, and the list still holds the single entry for "7".
  EXPECT_TRUE(pins->Check("7", std::string(31, 'x')).changed) << "a 31-byte key";
  EXPECT_TRUE(pins->Check("", k1).changed);
  EXPECT_EQ(pins->List().size(), 1u);

  // Naming the same atom again is a no-op that logs nothing. A different atom empties the pins and
  // rewrites the file under the new id straight away, so one account does not inherit another's
  // pins.
  pins->ForAtom("42");
  EXPECT_TRUE(logged.empty());
  pins->ForAtom("43");
  EXPECT_EQ(logged, std::vector<std::string>{"call pins dropped: another atom signed in"});
  file = Json::parse(ReadFile(path));
  EXPECT_EQ(file["atom"], "43");
  EXPECT_TRUE(file["pins"].empty());
}

// Covers the listing order and the two ways a pin file can be unusable: malformed content is moved
// aside and the store starts empty, while something that is not a regular file makes opening fail.
TEST(PinsTest, OrderCorruptFilesAndUnreadable) {
  TempDir dir;
  auto clk = std::make_shared<clock::ManualClock>();
  std::string path = (dir.path / "call-pins.json").string();
  auto pins = OpenPins(path, clk, {}).value();
  pins->Check("7", std::string(32, 'a'));
  pins->Check("12", std::string(32, 'b'));
  // The callback supplies display names. Both pins were made without moving the clock, so the tie
  // is broken by comparing ids as bytes: "12" comes before "7" because '1' sorts before '7',
  // although 7 is the smaller number and was pinned first.
  auto list = pins->List([](const std::string& a) { return a == "7" ? "Seven" : ""; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].peer_id, "12") << "same second: byte order";
  EXPECT_EQ(list[1].name, "Seven");

  // The JSON is valid, but its version is 2 where the store writes 1, and that alone is enough for
  // the file to be set aside.
  std::ofstream(path) << R"({"v":2,"pins":{}})";
  auto aside = OpenPins(path, clk, {}).value();
  EXPECT_TRUE(aside->List().empty());
  // The name of the file set aside ends in the clock's Unix time in seconds, so the expected path
  // is computed from the same manual clock.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clk->Now().time_since_epoch()).count();
  EXPECT_TRUE(fs::exists(path + ".corrupt-" + std::to_string(secs)));

  // What is not a file cannot be read: an error naming the file, at once (no wait on a named pipe,
  // no read of a link without end), and the thing is left as it is.
  fs::remove(path);
  // Each case plants a different kind of object at the pin path and gives the words the error must
  // use for it. The planted object is removed at the end of the loop body so that the next one can
  // take its place.
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* says;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(path); }, "is a folder"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is a named pipe"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto r = OpenPins(path, clk, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "calls: open " + path + ": " + c.says + ", not a regular file");
    // symlink_status looks at the link itself. Following it would only prove that /dev/zero
    // exists, not that the link was left in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    fs::remove(path);
  }
  // A file far past any pin file's size is as malformed as one that does not parse: set aside.
  std::ofstream(path) << "{}";
  // Stretches the two-byte file to 96 MiB, filled with zeros, without writing that much data.
  fs::resize_file(path, std::uintmax_t{96} << 20);
  // One second later the name for the file set aside differs from the one used earlier in this
  // test, so the check below cannot be satisfied by the older file.
  clk->Advance(std::chrono::seconds(1));
  auto big = OpenPins(path, clk, {});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_TRUE((*big)->List().empty());
  secs = std::chrono::duration_cast<std::chrono::seconds>(clk->Now().time_since_epoch()).count();
  EXPECT_TRUE(fs::exists(path + ".corrupt-" + std::to_string(secs)));
  EXPECT_FALSE(fs::exists(path));
}

// ---- the state machine ------------------------------------------------------------------------

TEST(EngineTest, TwoEndsOneEventOneRecord) {
  Rig rig;
  auto id = rig.Ring();
  auto c = rig.engine->Accept(base::Context(), id);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->state.str(), "connecting");
  auto after = rig.engine->End(base::Context(), id);
  ASSERT_TRUE(after);
  rig.Signal(R"({"event":"ended","callId":")" + id + R"("})");
  (*after)();
  auto ended = rig.Events("call.state");
  // The two events are "connecting" from Accept and a single "ended".
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].data["state"], "ended");
  EXPECT_EQ(ended[1].data["reason"], "hangup");
  EXPECT_EQ(rig.engine->LocalRecords().size(), 1u);
  EXPECT_EQ(rig.engine->LocalRecords()[0].outcome.str(), "failed") << "hung up before any answer was sent";
}

TEST(EngineTest, OutcomesAndDuration) {
  // Each row gives the server's closing frame as a JSON fragment, which is spliced in after the
  // call id, and the outcome and duration the local record must then show. The same "ended" frame
  // means answered or failed depending on whether the friend's answer was opened before it.
  struct Row {
    std::string name;
    bool placed;
    std::string frame;  // the server's end
    bool answered;
    std::string outcome;
    std::optional<std::int64_t> duration;
  } rows[] = {
      {"incoming cancelled", false, R"("event":"cancelled")", false, "missed", {}},
      {"outgoing cancelled", true, R"("event":"ended","reason":"canceled")", false, "cancelled", {}},
      {"answered hangup", true, R"("event":"ended")", true, "answered", 30},
      {"unanswered hangup", true, R"("event":"ended")", false, "failed", {}},
      {"lost connection", true, R"("event":"ended","reason":"CONNECTION_LOST")", true, "answered", 30},
      {"busy", true, R"("event":"busy")", false, "busy", {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    std::string id = r.placed ? rig.Placed() : rig.Ring();
    if (r.answered) {
      auto* e = rig.engine.get();
      (void)e;
      // The caller opened the friend's answer: the one thing that makes a placed call answered.
      nodeapi::CallSealParams sp;
      auto box = rig.phone.Box(
          [&] {
            auto p = callpeer::Phone::Payload(id, "answer", "7", "42", "answer", 1, rig.NowMs());
            p["sdp"] = "a=fingerprint:sha-256 AA:BB\r\n";
            return p.dump();
          }(),
          rig.me_pub);
      auto opened = rig.engine->Open(base::Context(), {id, "7", callpeer::Phone::Envelope("answer", box)});
      ASSERT_TRUE(opened) << opened.error().Text();
    }
    // The clock moves after the answer was opened, so an answered call lasts exactly 30 s. Calls
    // that were not answered get the same 30 s but must record no duration at all.
    rig.clk->Advance(std::chrono::seconds(30));
    rig.Signal(R"({"callId":")" + id + R"(",)" + r.frame + "}");
    auto recs = rig.engine->LocalRecords();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].outcome.str(), r.outcome);
    EXPECT_EQ(recs[0].duration_s, r.duration);
    EXPECT_EQ(recs[0].direction.str(), r.placed ? "out" : "in");
  }
}

// A call that ended leaves a tombstone that keeps late frames from ringing its id again. This
// checks the lifetime, with the limit itself included, and the eviction order at the cap.
TEST(EngineTest, TombstonesAtTheirEdgesAndTheirCap) {
  Rig rig;
  auto id = rig.Ring();
  rig.Signal(R"({"event":"missed","callId":")" + id + R"("})");
  rig.clk->Advance(std::chrono::seconds(600));
  // The suppressed ring must not renew the tombstone. If it did, the ring one nanosecond later
  // would be swallowed too, and the second event would not appear.
  rig.Ring(id);
  EXPECT_EQ(rig.Events("call.incoming").size(), 1u) << "600 s still counts";
  rig.clk->Advance(std::chrono::nanoseconds(1));
  rig.Ring(id);
  EXPECT_EQ(rig.Events("call.incoming").size(), 2u) << "600 s and 1 ns: the id rings again";

  // A "cancelled" frame for an id that has not rung here still leaves a tombstone. Ids 0 to 256
  // make 257 entries for 256 places, so id 0 drops out and may ring, while id 1 is still blocked.
  Rig cap;
  for (int i = 0; i < 257; ++i)
    cap.Signal(fmt::format(R"({{"event":"cancelled","callId":"{:08x}-0000-4000-8000-000000000000"}})", i));
  EXPECT_EQ(cap.engine->TombCount(), 256u);
  cap.Ring("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(cap.Events("call.incoming").size(), 1u) << "the 257th evicted the first";
  cap.Ring("00000001-0000-4000-8000-000000000000");
  EXPECT_EQ(cap.Events("call.incoming").size(), 1u);
}

// Follows a ring through the three ways it can go without an answer: held while the key is locked,
// kept silent while quiet is on, and timed out while ringing.
TEST(EngineTest, HeldSilentAndTheRingTimer) {
  Rig rig;
  rig.holder->Lock();
  for (int i = 0; i < 17; ++i) rig.Ring(fmt::format("{:08x}-0000-4000-8000-000000000001", i));
  EXPECT_EQ(rig.engine->HeldCount(), 16u) << "the 17th evicts the oldest";
  EXPECT_TRUE(rig.Events("call.incoming").empty()) << "a locked key rings silently";
  ASSERT_TRUE(rig.holder->Unlock());
  rig.clk->Advance(std::chrono::seconds(45));
  // The test reports the key turn itself, and held rings are judged at that moment. Their age is
  // 45 s here, which is still delivered. In the next rig it is 46 s, which turns the ring into a
  // missed record without an event.
  rig.engine->KeyChanged();
  EXPECT_EQ(rig.Events("call.incoming").size(), 16u) << "45 s still delivers";
  EXPECT_TRUE(rig.engine->LocalRecords().empty()) << "the evicted ring left no record";

  Rig late;
  late.holder->Lock();
  late.Ring();
  late.clk->Advance(std::chrono::seconds(46));
  ASSERT_TRUE(late.holder->Unlock());
  late.engine->KeyChanged();
  EXPECT_TRUE(late.Events("call.incoming").empty());
  ASSERT_EQ(late.engine->LocalRecords().size(), 1u);
  EXPECT_EQ(late.engine->LocalRecords()[0].outcome.str(), "missed");

  // With quiet on, a ring is only remembered, so that a later "cancelled" can be recorded as a
  // missed call. Of the ids 0 to 32 the first is evicted by the cap of 32, and its cancel
  // therefore leaves no record, while the last, hexadecimal 20, still does.
  Config quiet;
  quiet.quiet = [] { return true; };
  Rig dnd(quiet);
  for (int i = 0; i < 33; ++i) dnd.Ring(fmt::format("{:08x}-0000-4000-8000-000000000002", i));
  EXPECT_EQ(dnd.engine->SilentCount(), 32u);
  dnd.Signal(R"({"event":"cancelled","callId":"00000000-0000-4000-8000-000000000002"})");
  EXPECT_TRUE(dnd.engine->LocalRecords().empty()) << "the first silent ring was evicted";
  dnd.Signal(R"({"event":"cancelled","callId":"00000020-0000-4000-8000-000000000002"})");
  ASSERT_EQ(dnd.engine->LocalRecords().size(), 1u);
  EXPECT_EQ(dnd.engine->LocalRecords()[0].outcome.str(), "missed");

  Rig ring;
  auto id = ring.Ring();
  // The ring timer runs on the rig's executor, so advancing the clock is not enough and the
  // executor has to be run as well. Nothing happens at 99 s, and at 100 s the call ends as missed.
  ring.clk->Advance(std::chrono::seconds(99));
  ring.exec->RunUntilIdle();
  EXPECT_EQ(ring.Events("call.state").size(), 0u);
  ring.clk->Advance(std::chrono::seconds(1));
  ring.exec->RunUntilIdle();
  auto st = ring.Events("call.state");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].data["reason"], "missed");
  EXPECT_EQ(st[0].data["call_id"], id);
}

// An invite that the server turns down is still a successful Place with an outcome in its result.
// Only a missing reply, or a request that should not have been made, comes back as an error.
TEST(EngineTest, PlaceOutcomesAndTheEarlyAnswer) {
  struct Row {
    std::string reply;
    std::string outcome, reason, existing;
  } rows[] = {
      {R"({"event":"call_error","code":"busy"})", "ended", "busy", ""},
      {R"({"event":"call_error","code":"nope"})", "ended", "failed", ""},
      {R"({"event":"glare_lost","existingCallId":" EEEEEEEE-0000-4000-8000-00000000000E "})", "glare_lost",
       "", "eeeeeeee-0000-4000-8000-00000000000e"},
      {"not json", "ended", "failed", ""},
  };
  for (auto& r : rows) {
    // A fresh rig for each row, so a reply or a call left over from one case cannot influence the
    // next.
    Rig rig;
    rig.wire->replies.push_back(r.reply);
    auto p = rig.engine->Place(base::Context(), "7", "audio");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->outcome.str(), r.outcome);
    EXPECT_EQ(p->reason ? p->reason->str() : "", r.reason);
    // The id in the glare reply has spaces around it and capitals. It must come back trimmed and
    // lower-cased, or it would not match the id under which the engine holds that call.
    EXPECT_EQ(p->existing_call_id.value_or(""), r.existing);
    EXPECT_FALSE(rig.engine->Active());
  }

  // No reply is queued on this wire, so the invite goes unanswered. The failed attempt must also
  // clear away its own state, which the empty Active shows.
  Rig rig;
  auto silent = rig.engine->Place(base::Context(), "7", "audio");
  ASSERT_FALSE(silent);
  EXPECT_EQ(Reason(silent.error()), "internal") << "no answer in time";
  EXPECT_FALSE(rig.engine->Active());

  // The answered frame overtakes the acknowledgement.
  std::string id = "ffffffff-0000-4000-8000-00000000000f";
  rig.wire->replies.push_back(R"({"event":"invite_ack","callId":")" + id + R"("})");
  // Runs while the invite request is still waiting, when the engine does not yet know the call's
  // id. The "answered" frame has to be kept aside and applied once the acknowledgement names the
  // id.
  rig.wire->before_reply = [&] {
    rig.Signal(R"({"event":"answered","callId":")" + id + R"(","deviceId":"phone-1"})");
  };
  auto placed = rig.engine->Place(base::Context(), "7", "video");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->outcome.str(), "ringing");
  ASSERT_TRUE(rig.engine->Active());
  // Place reports "ringing", as the acknowledgement said, but the call has already moved on to
  // "connecting" through the early frame, which is then gone from the buffer.
  EXPECT_EQ(rig.engine->Active()->state.str(), "connecting");
  EXPECT_EQ(rig.engine->EarlyCount(), 0u);
  auto invite = rig.wire->Sent("call_signal").back();
  // ordered_json keeps the keys in the order they were sent, so this pins the exact invite text,
  // including the key order.
  EXPECT_EQ(nlohmann::ordered_json::parse(rig.wire->sent.back().data).dump(),
            R"({"callType":"video","event":"invite","fromDeviceId":"laptop-1","kind":"direct","to":"7"})");
  (void)invite;

  // The rig is signed in as atom 42, so this would be a call to oneself.
  EXPECT_EQ(Reason(rig.engine->Place(base::Context(), "42", "audio").error()),
            "invalid params: a call is with someone else");
}

// Showing the card owes the server one ring_ack. With the link down the debt is kept and FlushAcks
// pays it later; after that neither a repeated CardShown nor another flush may send it again.
TEST(EngineTest, CardShownAcksOnceAndWaitsForTheLink) {
  Rig rig;
  rig.wire->up = false;
  auto id = rig.Ring();
  ASSERT_TRUE(rig.engine->CardShown(base::Context(), id));
  EXPECT_TRUE(rig.wire->Sent("call_signal").empty());
  EXPECT_TRUE(rig.engine->Live()) << "a shown card keeps the link open";
  rig.wire->up = true;
  rig.engine->FlushAcks();
  ASSERT_TRUE(rig.engine->CardShown(base::Context(), id));
  rig.engine->FlushAcks();
  auto sent = rig.wire->Sent("call_signal");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "ring_ack");
}

// A call may only be placed with a key that is known and unchanged. The steps move from no pin, to
// a first pin, to a pin used while the directory is unreachable, and finally to a directory key
// that differs from the pin.
TEST(EngineTest, GateAndKeyChange) {
  Rig rig;
  rig.rest->down = true;
  // The next two attempts fail before the invite is sent, so this reply stays queued and is used
  // by the first Place that passes the key check.
  rig.wire->replies.push_back(R"({"event":"call_error","code":"busy"})");
  EXPECT_EQ(Reason(rig.engine->Place(base::Context(), "7", "audio").error()), "offline")
      << "no pin, no directory";
  rig.rest->down = false;
  rig.rest->keys.erase("7");
  auto none = rig.engine->Place(base::Context(), "7", "audio");
  EXPECT_EQ(rpc::AsError(none.error()).problem->message, "this atom has no key to call");
  rig.rest->keys["7"] = keys::EncodeB64(rig.phone.pub);
  // The reply says busy, but the result is still a success, and the friend's key is now pinned,
  // which the offline step after it depends on.
  ASSERT_TRUE(rig.engine->Place(base::Context(), "7", "audio")) << "first use pins";
  rig.rest->down = true;
  rig.wire->replies.push_back(R"({"event":"call_error","code":"busy"})");
  EXPECT_TRUE(rig.engine->Place(base::Context(), "7", "audio")) << "the pin carries an unreachable directory";
  rig.rest->down = false;
  callpeer::Phone other('o');
  rig.rest->keys["7"] = keys::EncodeB64(other.pub);
  auto swapped = rig.engine->Place(base::Context(), "7", "audio");
  EXPECT_EQ(Reason(swapped.error()), "pin_changed");
  auto ev = rig.Events("call.pin_changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data["new_fingerprint"], keys::Fingerprint(other.pub));
  std::string fp = keys::Fingerprint(other.pub);
  // A hold gesture needs at least 800 ms: 799 is refused for the gesture, while 800 passes that
  // check and then fails only because the fingerprint is not the pending one.
  EXPECT_EQ(Reason(rig.engine->PinsAccept("7", fp, "hold", 799).error()), "gesture_required");
  EXPECT_EQ(Reason(rig.engine->PinsAccept("7", std::string(16, '0'), "hold", 800).error()), "not_found");
  auto pin = rig.engine->PinsAccept("7", fp, "hold", 800);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->fingerprint, fp);
}

// ---- the guard --------------------------------------------------------------------------------

TEST(GuardTest, EveryVerbAndMediaRule) {
  Rig rig;
  auto ring = rig.Ring();
  auto placed = rig.Placed();
  auto guard = [&](const std::string& type, const std::string& data) {
    auto st = rig.engine->Guard({type, "", data, 0});
    return st ? std::string("ok") : st.error().Text();
  };
  // Builds a call_signal frame. The extra text is inserted after the call id, so it has to start
  // with its own comma.
  auto sig = [&](const std::string& event, const std::string& id, const std::string& extra = "") {
    return guard("call_signal", R"({"event":")" + event + R"(","callId":")" + id + "\"" + extra + "}");
  };
  const std::string pre = "calls: the call verb was refused: ";
  // The guard calls run while this array is being filled, before the card is shown or the ring
  // accepted. The loop below only compares the stored texts, so moving a row past those steps
  // would change its meaning.
  struct Row {
    std::string got, want;
  } rows[] = {
      {sig("answer", ring), pre + "answer for a call the atom did not accept"},
      {sig("end", ring), pre + "end for a ring the atom did not answer (a ring is declined)"},
      {sig("decline", ring), pre + "no gesture asked for decline on aaaaaaaa"},
      {sig("cancel", ring), pre + "cancel for a call the atom did not place"},
      {sig("ring_ack", ring), pre + "ring_ack before the card showed, or twice"},
      {sig("busy", ring), pre + "this laptop never replies busy"},
      {sig("ringing", ring), pre + R"(event "ringing" is not one this laptop sends)"},
      {sig("end", placed, R"(,"kind":"group")"), pre + "end names the wrong kind for bbbbbbbb"},
      {sig("end", ""), pre + "end without a call id"},
      {sig("end", "99999999-0000-4000-8000-000000000009"),
       pre + "end for a call this laptop does not hold (99999999)"},
      {guard("call_signal", R"({"event":"invite","to":"7"})"), pre + "no placed call asked for this invite"},
      {guard("call_signal", R"({"event":"invite","to":"7","callId":"x"})"),
       pre + "an invite names no call id (the server mints it)"},
      {guard("call_signal", R"({"event":"invite","to":"7","kind":"group"})"),
       pre + "this laptop never places a group call"},
      {guard("call_signal", "[]"), pre + "not a call_signal object"},
      {guard("typing", "{}"), pre + "typing is not a call frame"},
      {guard("webrtc_message", R"({"type":"offer","sdp":"v=0"})"), pre + "plaintext sdp on a media frame"},
      {guard("webrtc_message", R"({"type":"screen_share_start","signal":{}})"),
       pre + R"(media type "screen_share_start" is not one a 1:1 sender writes)"},
      {guard("webrtc_message", R"({"type":"offer","callId":")" + placed + R"(","signal":{"enc":"box-v1"}})"),
       pre + "offer without a box-v1 envelope"},
      {guard("webrtc_message",
             R"({"type":"offer","callId":")" + placed +
                 R"(","to":"7","toDeviceId":"phone-2","signal":{"enc":"box-v1","nonce":"n","ct":"c"}})"),
       pre + "media is not addressed to the call's pinned peer and device"},
      {guard("webrtc_message",
             R"({"type":"offer","callId":")" + placed +
                 R"(","to":"7","toDeviceId":"phone-1","signal":{"enc":"box-v1","nonce":"n","ct":"c"}})"),
       pre + "this envelope was not sealed for this call by this daemon"},
  };
  for (auto& r : rows) EXPECT_EQ(r.got, r.want);

  // The engine's own verbs pass once; a second ring_ack is refused.
  ASSERT_TRUE(rig.engine->CardShown(base::Context(), ring));
  EXPECT_EQ(sig("ring_ack", ring), pre + "ring_ack before the card showed, or twice");
  ASSERT_TRUE(rig.engine->Accept(base::Context(), ring));
  // The same verb is now refused for another reason: before Accept there was no gesture for it,
  // and afterwards the call is no longer a ring.
  EXPECT_EQ(sig("decline", ring), pre + "decline for a call that is not a ring");
  auto verbs = rig.wire->Sent("call_signal");
  std::vector<std::string> events;
  for (auto& v : verbs) events.push_back(v["event"]);
  // The invite comes from setting up the placed call, the ring_ack from CardShown and the answer
  // from Accept.
  EXPECT_EQ(events, (std::vector<std::string>{"invite", "ring_ack", "answer"}));
}

// The error is checked by identity and not by its text, so callers can tell a missing guard from a
// refusal by the engine's rules.
TEST(GuardTest, WithoutAnEngineTheLinkRefuses) {
  // The link's own refusal when no guard is installed: no call frame leaves.
  testrig::FakeWire wire;
  auto st = wire.SendCall("call_signal", R"({"event":"end","callId":"x"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(socketlink::kErrNoGuard));
}

// ---- the window -------------------------------------------------------------------------------

TEST(WindowTest, SealSendOpenAndReplay) {
  Rig rig;
  auto id = rig.Placed();
  nodeapi::CallSealParams sp;
  sp.call_id = id;
  sp.peer_id = "7";
  sp.role = "caller";
  sp.kind = "offer";
  sp.sdp = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
  sp.sdp_fingerprint = "sha-256 AA:BB";
  auto sealed = rig.engine->Seal(base::Context(), sp);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->seq, 1);
  auto inner = rig.phone.Open(sealed->envelope, rig.me_pub);
  ASSERT_TRUE(inner) << "the friend's own key opens the offer";
  EXPECT_EQ((*inner)["sdp"], *sp.sdp);

  // Sending takes the envelope exactly as Seal returned it. The frame is addressed to the device
  // that belongs to the call, and the session description travels only inside the sealed part.
  ASSERT_TRUE(rig.engine->Send(base::Context(), {id, sealed->envelope}));
  auto media = rig.wire->Sent("webrtc_message");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["toDeviceId"], "phone-1");
  EXPECT_EQ(media[0]["type"], "offer");
  EXPECT_FALSE(media[0].contains("sdp"));

  // The parameters still hold the description and fingerprint of the offer. That leftover is the
  // point here, since a bare verb must not carry them.
  sp.kind = "mic_muted";
  EXPECT_EQ(Reason(rig.engine->Seal(base::Context(), sp).error()),
            "invalid params: a verb carries nothing but its name");
  sp.kind = "upgrade_request";
  EXPECT_EQ(Reason(rig.engine->Seal(base::Context(), sp).error()), "not_available_yet");

  auto p = callpeer::Phone::Payload(id, "answer", "7", "42", "answer", 1, rig.NowMs());
  p["sdp"] = "v=0\r\na=fingerprint:sha-256 CC:DD\r\n";
  p["fp"] = "sha-256 CC:DD";
  auto env = callpeer::Phone::Envelope("answer", rig.phone.Box(p.dump(), rig.me_pub));
  auto opened = rig.engine->Open(base::Context(), {id, "7", env});
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->kind.str(), "answer");
  EXPECT_EQ(opened->sdp_fingerprint, "sha-256 CC:DD");
  EXPECT_EQ(rig.engine->Active()->state.str(), "active");
  // Opening the same envelope twice is reported as a replay but leaves the call running, because a
  // duplicate delivery alone should not cut off a conversation.
  EXPECT_EQ(Reason(rig.engine->Open(base::Context(), {id, "7", env}).error()), "call_replay");
  EXPECT_TRUE(rig.engine->Active()) << "a replay keeps the call";

  // Sequence number 2 is new, so the replay check does not apply. The envelope is refused because
  // its time lies 600,000 ms, ten minutes, in the past, and unlike a replay this ends the call.
  auto stale = callpeer::Phone::Payload(id, "ice", "7", "42", "answer", 2, rig.NowMs() - 600'000);
  stale["candidate"] = "candidate:1";
  auto bad = rig.engine->Open(
      base::Context(), {id, "7", callpeer::Phone::Envelope("ice", rig.phone.Box(stale.dump(), rig.me_pub))});
  EXPECT_EQ(Reason(bad.error()), "envelope_invalid");
  EXPECT_FALSE(rig.engine->Active()) << "a stale ice ends the call";
  auto st = rig.Events("call.state");
  EXPECT_EQ(st.back().data["reason"], "verify_failed");
}

// With upgrades off by default, the daemon answers the request itself. The window is only told
// that something was ignored, while a sealed decline goes back to the friend.
TEST(WindowTest, UpgradeRequestIsDeclinedByTheDaemon) {
  Rig rig;
  auto id = rig.Placed();
  auto p = callpeer::Phone::Payload(id, "upgrade_request", "7", "42", "answer", 1, rig.NowMs());
  auto r = rig.engine->Open(
      base::Context(),
      {id, "7", callpeer::Phone::Envelope("upgrade_request", rig.phone.Box(p.dump(), rig.me_pub))});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->kind.str(), "ignored");
  EXPECT_EQ(r->ignored_kind, "upgrade_request");
  auto media = rig.wire->Sent("webrtc_message");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["type"], "upgrade_decline");
  // The type on the outer frame is readable by the relay and not proof by itself, so the kind
  // inside the box is checked as well.
  auto inner = rig.phone.OpenBox(media[0]["signal"], rig.me_pub);
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["kind"], "upgrade_decline");
}

// The rows mark the limits of the key detector. 39 letters pass as ordinary text and 40 do not. 32
// hex digits count as a key when colons separate them, but not in the hyphenated form of a call
// id. The last row's longest stretch without a dot or colon is only 25 characters, yet it is
// flagged, so those separators do not end a run.
TEST(KeyShapeTest, Cases) {
  struct Row {
    std::string text;
    bool key;
  } rows[] = {
      {std::string(40, 'a'), true},
      {"ab:cd:ef", false},
      {"0123abcd-0123-4abc-8def-0123456789ab", false},
      {"0123abcd:0123abcd:0123abcd:0123abcd", true},
      {std::string(39, 'Z'), false},
      {std::string(40, 'Z'), true},
      {"a/b.c:d e", false},
      {"relay.example.org:3478/turn/udp/long/path/x", true},
  };
  for (auto& r : rows) EXPECT_EQ(KeyShaped(r.text), r.key) << r.text;
}

// History merges the server's rows with the records kept on this laptop, newest first, and applies
// the limit to the merged list.
TEST(HistoryTest, MergeLimitAndAtoms) {
  Rig rig;
  auto id = rig.Ring();
  rig.Signal(R"({"event":"cancelled","callId":")" + id + R"("})");
  HistRow row;
  row.id = "11111111-0000-4000-8000-000000000001";
  row.peer_id = "7";
  row.initiator_id = "42";
  row.status = "completed";
  // The server's call began an hour before the local missed ring, so it sorts second. It was
  // answered at its start and ended 90 s later, which gives the expected duration.
  row.started_at = rig.clk->Now() - std::chrono::hours(1);
  row.answered_at = row.started_at;
  row.ended_at = row.started_at + std::chrono::seconds(90);
  rig.rest->rows = {row};
  auto h = rig.engine->History(base::Context(), 1, std::nullopt);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->calls.size(), 1u);
  EXPECT_EQ(h->calls[0].call_id, id) << "newest first: the local missed ring";
  EXPECT_TRUE(h->more);
  // A position that does not parse as a time is ignored, so the full list comes back instead of an
  // error.
  auto all = rig.engine->History(base::Context(), std::nullopt, std::string("not a time"));
  ASSERT_EQ(all->calls.size(), 2u);
  EXPECT_EQ(all->calls[1].duration_s, 90);
  EXPECT_EQ(all->calls[1].outcome.str(), "answered");
  EXPECT_FALSE(all->more);

  rig.signed_out = true;
  EXPECT_EQ(Reason(rig.engine->History(base::Context(), {}, {}).error()), "not_signed_in");
  // An unreachable server fails the whole request, even though the local record from the start of
  // the test could still be listed.
  rig.rest->down = true;
  rig.signed_out = false;
  EXPECT_EQ(Reason(rig.engine->History(base::Context(), {}, {}).error()), "offline");
}

}  // namespace
}  // namespace quiv::calls
