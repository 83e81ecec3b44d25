// The room engine over a scripted REST client and link, a real key holder and real room keys, a
// manual clock and a manual executor: nothing here sleeps.
#include "internal/channels/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/channels/channels_fakes.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"

namespace quiv::channels {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testutil::FakeREST;
using testutil::KeyMember;
using testutil::ReasonOf;

// Shared fixture: it wires an engine to fakes and records what it emits. The emit and jitter
// callbacks capture this, so a Rig must stay where it was built. The engine is declared last and
// so released first, after the destructor has stopped it.
struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  dm::testutil::Pair user = dm::testutil::NewPair('u');
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<FakeREST> rest = std::make_shared<FakeREST>();
  std::shared_ptr<dm::testutil::FakeLink> link = std::make_shared<dm::testutil::FakeLink>();
  KeyMember member;
  // Guards events, because SendText runs the executor on a second thread and emit may be called
  // from there while the test thread works.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // The random draw handed to the engine for jitter. The middle value 0.5 leaves a wait unchanged,
  // which is why tests with the default timing can still count in exact steps.
  double u = 0.5;
  std::shared_ptr<Engine> eng;

  explicit Rig(Timing t = {}, bool with_holder = true) {
    // Without a holder the pointer stays null and the engine is built with no key source at all,
    // which is the case WithoutAHolderNothingIsStoredAndKeysAreMissing needs.
    if (with_holder) holder = dm::testutil::HolderWith(user.priv, 42);
    rest->own_pub = keys::EncodeB64(user.pub);
    Config c;
    c.clock = clk;
    c.executor = exec;
    c.holder = holder;
    c.rest = rest;
    // The same id 42 is given to the holder above. OwnReactionsMarkMine relies on it: a reaction
    // from user 42 counts as one's own.
    c.self = [] { return std::optional<dm::SelfInfo>(dm::SelfInfo{"42", "Me"}); };
    c.emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), Json::parse(data));
    };
    c.timing = std::move(t);
    c.jitter_random = [this] { return u; };
    eng = Engine::New(c);
    eng->SetLink(link);
    // What the engine's start does first: take the holder's generation.
    eng->KeyChanged();
    exec->RunUntilIdle();
    // Zeroed after the initial KeyChanged so that a test counts just the retries it causes itself.
    link->retries = 0;
  }
  ~Rig() { eng->Stop(); }

  // A different 32-byte key for each epoch, made by repeating one letter: epoch 1 gives 32 times
  // 'b', epoch 2 gives 32 times 'c'. Tests rebuild a key from its epoch number instead of storing
  // it.
  static std::string Key(int epoch) { return std::string(32, static_cast<char>('a' + epoch)); }
  // Puts the wrap on the fake server and goes no further. The engine doesn't hold the key until
  // something makes it fetch, which lets tests choose when a key becomes available.
  void Give(const std::string& room, int epoch) {
    rest->SetWrap(room, member.WrapOf(Key(epoch), epoch, user.pub));
  }
  // A wrap fetched and its key held.
  void Hold(const std::string& room, int epoch) {
    Give(room, epoch);
    // A maximum age of 0s means no remembered outcome is recent enough, so this goes to the
    // server. The ASSERT macros return from Hold alone; the calling test still runs on after a
    // failure here.
    ASSERT_TRUE(eng->FetchWrap(base::Context(), room, true, 0s));
    ASSERT_TRUE(eng->HaveEpoch(room, epoch));
  }
  socketlink::Pulse Pulse(const std::string& room, const std::string& id, int epoch, const std::string& text,
                          const std::string& sender = "7") {
    socketlink::Pulse p;
    p.scope = "channel";
    p.message_id = id;
    p.sender_id = sender;
    p.channel_id = room;
    // Sealed with the key for the epoch whether or not the engine holds it, so a pulse for an
    // epoch that was never given is how tests reach key_missing.
    auto [content, iv] = testutil::SealRoom(text, Key(epoch));
    p.sealed = content;
    p.iv = iv;
    p.enc_version = epoch;
    p.message_type = "text";
    // The last character of the id becomes the seconds, so "11" is stamped 00:00:01 and "12"
    // 00:00:02. The id must not be empty and should end in a digit, or no usable time comes out.
    p.timestamp = "2026-01-01T00:00:0" + id.substr(id.size() - 1) + "Z";
    return p;
  }
  // A pulse opened and received as the link would hand it over.
  void Deliver(const socketlink::Pulse& p) {
    auto o = eng->Open(base::Context(), p);
    eng->OnReceived(base::Context(), {p, *o, false});
  }
  // Builds a stored message directly, past sealing and opening. It is marked as decrypted and has
  // no client id, so a test that wants an echo replaced must set client_id itself.
  static nodeapi::ChatMessage Msg(const std::string& room, const std::string& id, const std::string& at) {
    nodeapi::ChatMessage m;
    m.scope = "channel";
    m.message_id = id;
    m.thread_id = room;
    m.at = at;
    m.kind = "text";
    m.status = "sent";
    m.decrypt = "ok";
    m.text = "words of " + id;
    m.from.atom_id = "7";
    return m;
  }
  // Returns copies in the order they were emitted, so a result doesn't grow with later events and
  // has to be asked for again.
  std::vector<Json> Events(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Json> out;
    for (auto& [n, d] : events)
      if (n == name) out.push_back(d);
    return out;
  }
  void Run() { exec->RunUntilIdle(); }
};

// ---- timing ----

TEST(RoomTiming, DefaultsOnlyWhenTheFourKeyFieldsAreEmpty) {
  // Neither field set here counts as a key field, so the whole set is replaced by the defaults:
  // the given 0.5 jitter ends as 0.2 and the 3s deliver time as 0s.
  Timing jitter_only;
  jitter_only.jitter = 0.5;
  jitter_only.deliver_timeout = 3s;
  Timing refetch_only;
  // One key field is enough to keep the set as given. Nothing is merged in, so the other fields
  // stay at zero or empty.
  refetch_only.refetch_min = 1s;
  struct Case {
    const char* name;
    Timing given;
    bool defaults;
  } cases[] = {{"empty", Timing{}, true},
               {"only jitter and a deliver time", jitter_only, true},
               {"only RefetchMin", refetch_only, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.given);
    const Timing& t = r.eng->timing();
    if (c.defaults) {
      EXPECT_EQ(t.send_wrap_ttl, 5s);
      EXPECT_EQ(t.refetch_min, 20s);
      EXPECT_EQ(t.ask_ladder, (std::vector<Duration>{90s, 2min, 10min, 30min, 60min}));
      EXPECT_EQ(t.deliver_timeout, 0s);
      EXPECT_DOUBLE_EQ(t.jitter, 0.2);
      EXPECT_EQ(t.no_holders_for, 1h);
      EXPECT_EQ(t.retry, (std::vector<Duration>{20s, 45s, 2min, 5min, 10min, 20min}));
    } else {
      EXPECT_EQ(t.refetch_min, 1s);
      EXPECT_EQ(t.send_wrap_ttl, 0s);
      EXPECT_TRUE(t.ask_ladder.empty());
      EXPECT_TRUE(t.retry.empty());
      EXPECT_DOUBLE_EQ(t.jitter, 0);
    }
  }
}

// ---- threads ----

TEST(RoomThreads, TheThirtyFirstRoomEvictsTheLeastRecentAndAColdInsertThereStoresNothing) {
  Rig r;
  // One message per room, in order, which leaves r1 as the least recent. HeldRooms lists that end
  // first.
  for (int i = 1; i <= 30; ++i)
    r.eng->PutIn(false, Rig::Msg("r" + std::to_string(i), "m" + std::to_string(i), "t"));
  ASSERT_EQ(r.eng->HeldRooms().size(), 30u);
  // A cold insert neither makes room nor moves anything.
  r.eng->PutIn(true, Rig::Msg("r31", "m31", "t"));
  EXPECT_FALSE(r.eng->Owns("m31"));
  EXPECT_EQ(r.eng->HeldRooms().front(), "r1");
  // A cold insert into a held room goes in without making it recent.
  r.eng->PutIn(true, Rig::Msg("r1", "m1b", "t2"));
  EXPECT_TRUE(r.eng->Owns("m1b"));
  EXPECT_EQ(r.eng->HeldRooms().front(), "r1");
  // An ordinary insert into a 31st room drops the least recent one and its messages.
  r.eng->PutIn(false, Rig::Msg("r31", "m31", "t"));
  EXPECT_TRUE(r.eng->Owns("m31"));
  EXPECT_FALSE(r.eng->Owns("m1"));
  EXPECT_FALSE(r.eng->Owns("m1b"));
  EXPECT_EQ(r.eng->HeldRooms().size(), 30u);
  EXPECT_EQ(r.eng->HeldRooms().front(), "r2");
  EXPECT_FALSE(r.eng->InRoom("r1"));
}

TEST(RoomThreads, AnEchoIsReplacedInPlaceByItsClientIDAndTheOldestGoesPast400) {
  Rig r;
  // Until the server's id is known, the echo is stored with its client id as message id. The later
  // message has a different id, so client_id is the one thing linking the two.
  auto echo = Rig::Msg("r", "c-1", "2026-01-01T00:00:05Z");
  echo.status = "sending";
  echo.client_id = "c-1";
  r.eng->PutIn(false, echo);
  r.eng->PutIn(false, Rig::Msg("r", "9", "2026-01-01T00:00:09Z"));
  auto sent = Rig::Msg("r", "700", "2026-01-01T00:00:30Z");
  sent.client_id = "c-1";
  r.eng->PutIn(false, sent);
  // Replaced where the echo stood, not re-sorted, and the echo's id is gone.
  EXPECT_EQ(r.eng->ThreadIDs("r"), (std::vector<std::string>{"700", "9"}));
  EXPECT_FALSE(r.eng->Owns("c-1"));
  // Two messages plus 399 make 401, one over the limit. "700" still stands first in the list but
  // has the later time, :30 against :09, so dropping "9" shows that the list was sorted before the
  // cut.
  for (int i = 0; i < 399; ++i)
    r.eng->PutIn(false, Rig::Msg("r", std::to_string(1000 + i), "2026-02-01T00:00:00Z"));
  // The next insert sorts the thread again; the 401st message then drops the oldest by time.
  EXPECT_EQ(r.eng->ThreadIDs("r").size(), 400u);
  EXPECT_FALSE(r.eng->Owns("9"));
  EXPECT_TRUE(r.eng->Owns("700"));
}

TEST(RoomThreads, WithoutAHolderNothingIsStoredAndKeysAreMissing) {
  Rig r(Timing{}, false);
  r.eng->PutIn(false, Rig::Msg("r", "1", "t"));
  EXPECT_FALSE(r.eng->Owns("1"));
  auto o = r.eng->Open(base::Context(), r.Pulse("5", "11", 1, "hi"));
  EXPECT_EQ(o->state, "key_missing");
  EXPECT_EQ(r.eng->PersonName("1", "someone"), "Companion");
}

// ---- room keys ----

TEST(RoomKeys, FetchOutcomesAreRememberedOnlyWhenTheServerAnswered) {
  Rig r;
  auto ctx = base::Context();
  // Not found: remembered for the minimum age.
  EXPECT_TRUE(r.eng->FetchWrap(ctx, "5", false, 20s).error().Is(kErrNoCopy));
  r.clk->Advance(19s);
  EXPECT_TRUE(r.eng->FetchWrap(ctx, "5", false, 20s).error().Is(kErrNoCopy));
  EXPECT_EQ(r.rest->Calls("wrap:5"), 1);
  // 19s plus 1s reaches the minimum age exactly, and at exactly 20s the remembered answer no
  // longer counts.
  r.clk->Advance(1s);
  (void)r.eng->FetchWrap(ctx, "5", false, 20s);
  EXPECT_EQ(r.rest->Calls("wrap:5"), 2);
  // A transport failure: the next call asks again at once.
  r.rest->SetWrap("6", base::Fail(dm::kErrUnreachable));
  EXPECT_TRUE(r.eng->FetchWrap(ctx, "6", false, 20s).error().Is(dm::kErrUnreachable));
  EXPECT_TRUE(r.eng->FetchWrap(ctx, "6", false, 20s).error().Is(dm::kErrUnreachable));
  EXPECT_EQ(r.rest->Calls("wrap:6"), 2);
}

TEST(RoomKeys, ASecondKeyForAHeldEpochIsRefusedAndTheHeldKeyStays) {
  Rig r;
  r.Hold("5", 1);
  // The same epoch 1 but another key, 32 times 'z' where the held one is 32 times 'b'. The fetch
  // still reports success; what matters is that the held key isn't overwritten, or messages
  // already sealed with it would stop opening.
  r.rest->SetWrap("5", r.member.WrapOf(std::string(32, 'z'), 1, r.user.pub));
  EXPECT_TRUE(r.eng->FetchWrap(base::Context(), "5", true, 0s));
  auto o = r.eng->Open(base::Context(), r.Pulse("5", "11", 1, "still opens"));
  EXPECT_EQ(o->state, "ok");
  EXPECT_EQ(o->plaintext, "still opens");
  // SendEpoch returns an optional error, so an empty result means that the send may go ahead.
  EXPECT_FALSE(r.eng->SendEpoch(base::Context(), "5"));
}

TEST(RoomKeys, UnusableWrapsCannotOpenAndAreNotHeld) {
  Rig r;
  // Each wrap is spoiled in one way: the text inside isn't base64, the key is 31 bytes and not 32,
  // or the nonce is 23 bytes and not the 24 that secretbox takes.
  struct Case {
    const char* name;
    envelope::Wrap wrap;
  } cases[] = {
      {"opened text not base64", r.member.WrapText("not base64 at all!", 1, r.user.pub)},
      {"base64 of 31 bytes", r.member.WrapText(keys::EncodeB64(std::string(31, 'k')), 1, r.user.pub)},
      {"a 23-byte nonce", r.member.WrapText(keys::EncodeB64(Rig::Key(1)), 1, r.user.pub, 23)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A room of its own for each case, 100 to 102, so that no outcome remembered for one case can
    // answer for the next.
    std::string room = std::to_string(100 + i++);
    r.rest->SetWrap(room, c.wrap);
    EXPECT_TRUE(r.eng->FetchWrap(base::Context(), room, true, 0s).error().Is(kErrCannotOpen));
    EXPECT_FALSE(r.eng->HaveEpoch(room, 0));
    auto e = r.eng->SendEpoch(base::Context(), room);
    ASSERT_TRUE(e);
    // A wrap that exists but can't be used gives key_mismatch. The other refusal, no_key, is for a
    // room without a wrap, as SendEpochRefusals shows.
    EXPECT_EQ(ReasonOf(*e), "key_mismatch");
  }
}

TEST(RoomKeys, TwoOpensOfAMissingEpochWithinTwentySecondsFetchOnce) {
  Rig r;
  auto a = r.eng->Open(base::Context(), r.Pulse("5", "11", 2, "a"));
  // The first open fetched at 0s. At 10s that answer is still within the 20s refetch minimum, so
  // the second open reports key_missing without a request; the further 10s below brings it to 20s
  // and allows one.
  r.clk->Advance(10s);
  auto b = r.eng->Open(base::Context(), r.Pulse("5", "12", 2, "b"));
  EXPECT_EQ(a->state, "key_missing");
  EXPECT_EQ(b->state, "key_missing");
  EXPECT_EQ(r.rest->Calls("wrap:5"), 1);
  // One ask: the second open is inside the ladder's first wait.
  EXPECT_EQ(r.rest->Calls("request_key:5"), 1);
  // Once the server has the wrap, a later open fetches it and opens in the same call.
  r.clk->Advance(10s);
  r.Give("5", 2);
  auto c = r.eng->Open(base::Context(), r.Pulse("5", "13", 2, "c"));
  EXPECT_EQ(c->state, "ok");
  EXPECT_EQ(c->plaintext, "c");
}

TEST(RoomKeys, ASendFetchesAgainOnlyAfterTheWrapTTL) {
  Rig r;
  r.Hold("5", 1);
  EXPECT_EQ(r.rest->Calls("wrap:5"), 1);
  // At 4s the wrap is younger than the 5s send limit and is used as it is. The next step brings it
  // to 6s, so the send asks the server again, though the key is already held.
  r.clk->Advance(4s);
  EXPECT_FALSE(r.eng->SendEpoch(base::Context(), "5"));
  EXPECT_EQ(r.rest->Calls("wrap:5"), 1);
  r.clk->Advance(2s);
  EXPECT_FALSE(r.eng->SendEpoch(base::Context(), "5"));
  EXPECT_EQ(r.rest->Calls("wrap:5"), 2);
}

TEST(RoomKeys, TheLadderIsExactWithoutJitterAndBoundedWithIt) {
  Timing exact = Timing::Defaults();
  exact.jitter = 0;
  Rig r(exact);
  std::vector<Duration> want{90s, 2min, 10min, 30min, 60min, 60min};
  // A rung of -1 is read as rung 0, and rung 5, past the five steps, stays at the last one of 60
  // minutes.
  for (int rung = -1; rung < 6; ++rung) EXPECT_EQ(r.eng->AskWait(rung), want[std::max(rung, 0)]) << rung;
  Timing empty = exact;
  // The other fields are still set, so the defaults don't come back and the ladder really is
  // empty. The wait then falls back to 60s for any rung tried here.
  empty.ask_ladder.clear();
  Rig e(empty);
  EXPECT_EQ(e.eng->AskWait(0), 60s);
  EXPECT_EQ(e.eng->AskWait(7), 60s);
  Rig j;
  // With a jitter of 0.2 the draw moves the wait between 80% and 120%. For the 90s step, 0 gives
  // 72s, 0.5 gives 90s, and 0.999 gives about 107.96s, just under the 108s limit.
  j.u = 0;
  EXPECT_NEAR(static_cast<double>(j.eng->AskWait(0).count()), 72e9, 1e3);
  j.u = 0.5;
  EXPECT_EQ(j.eng->AskWait(1), 2min);
  j.u = 0.999;
  EXPECT_LT(j.eng->AskWait(0), 108s);
  EXPECT_GT(j.eng->AskWait(0), 107s);
}

TEST(RoomKeys, AskingIsPacedAndPausedForAnHourWhenNobodyHoldsTheKey) {
  Timing t = Timing::Defaults();
  t.jitter = 0;
  Rig r(t);
  auto ctx = base::Context();
  r.eng->AskHolders(ctx, "5");
  r.eng->AskHolders(ctx, "5");
  EXPECT_EQ(r.rest->Calls("request_key:5"), 1);
  // Exactly the first ladder step, so the second request may go. This one is answered with not
  // found, which starts the one-hour pause.
  r.clk->Advance(90s);
  r.rest->request_key_error = dm::kErrNotFound;
  r.eng->AskHolders(ctx, "5");
  EXPECT_EQ(r.rest->Calls("request_key:5"), 2);
  // Past the next ladder step, but inside the hour: nothing goes, also for a new message.
  r.clk->Advance(30min);
  r.eng->AskHolders(ctx, "5");
  (void)r.eng->Open(ctx, r.Pulse("5", "11", 1, "x"));
  EXPECT_EQ(r.rest->Calls("request_key:5"), 2);
  // The two half hours add up to the full pause, so asking is allowed again at exactly 60 minutes.
  r.clk->Advance(30min);
  r.eng->AskHolders(ctx, "5");
  EXPECT_EQ(r.rest->Calls("request_key:5"), 3);
}

TEST(RoomKeys, TheWatchBringsTheKeyAtTheThirdStepAndStops) {
  Rig r;
  auto o = r.eng->Open(base::Context(), r.Pulse("5", "11", 1, "x"));
  ASSERT_EQ(o->state, "key_missing");
  // Read after the open, which fetches once itself, so the counts below measure the watch alone.
  int fetches = r.rest->Calls("wrap:5");
  // The first two retry steps find no wrap: each costs one fetch and emits nothing.
  for (Duration step : {20s, 45s}) {
    r.clk->Advance(step);
    r.Run();
  }
  EXPECT_EQ(r.rest->Calls("wrap:5"), fetches + 2);
  EXPECT_TRUE(r.Events("channel.updated").empty());
  r.Give("5", 1);
  r.clk->Advance(2min);
  r.Run();
  auto ev = r.Events("channel.updated");
  ASSERT_EQ(ev.size(), 1u);
  // The event is about the room and not about one message, so the message id is "0".
  EXPECT_EQ(ev[0], (Json{{"channel_id", "5"}, {"message_id", "0"}, {"change", "status"}}));
  EXPECT_EQ(r.link->retries, 1);
  // The remaining retry steps pass without another fetch, which shows that the watch ended once
  // the key arrived.
  for (Duration step : {5min, 10min, 20min}) {
    r.clk->Advance(step);
    r.Run();
  }
  EXPECT_EQ(r.rest->Calls("wrap:5"), fetches + 3);
  EXPECT_EQ(r.Events("channel.updated").size(), 1u);
}

TEST(RoomKeys, ALockEndsAWatchWithoutAnEvent) {
  Rig r;
  (void)r.eng->Open(base::Context(), r.Pulse("5", "11", 1, "x"));
  int fetches = r.rest->Calls("wrap:5");
  r.clk->Advance(20s);
  r.Run();
  // The lock comes before the wrap is made available. From here on a fetch would succeed, so the
  // unchanged count and the missing event show that the watch stopped because of the lock.
  r.holder->Lock();
  r.Give("5", 1);
  for (Duration step : std::vector<Duration>{45s, 2min, 5min, 10min, 20min}) {
    r.clk->Advance(step);
    r.Run();
  }
  EXPECT_EQ(r.rest->Calls("wrap:5"), fetches + 1);
  EXPECT_TRUE(r.Events("channel.updated").empty());
}

TEST(RoomKeys, SendEpochRefusals) {
  Rig r;
  // Epochs 1 and 2 held; the server's wrap is for epoch 3 and does not open here.
  r.Hold("5", 1);
  r.Hold("5", 2);
  r.rest->SetWrap("5", r.member.WrapText("garbage", 3, r.user.pub));
  // Past the 5s send limit, so SendEpoch must fetch and meets the wrap for epoch 3. The held
  // epochs 1 and 2 aren't used instead, since the room has moved on from them.
  r.clk->Advance(6s);
  auto e = r.eng->SendEpoch(base::Context(), "5");
  ASSERT_TRUE(e);
  EXPECT_EQ(ReasonOf(*e), "key_mismatch");
  // No wrap at all: retryable no_key, and members are asked.
  auto n = r.eng->SendEpoch(base::Context(), "6");
  ASSERT_TRUE(n);
  EXPECT_EQ(ReasonOf(*n), "no_key");
  EXPECT_NE(e->Text(), "");
  EXPECT_EQ(r.rest->Calls("request_key:6"), 1);
}

// ---- sends ----

struct SendRig : Rig {
  // Two epochs are held so that a test can tell sealing with the highest one from sealing with
  // just any held key.
  SendRig() {
    Hold("5", 1);
    Hold("5", 2);
  }
  base::Result<SendOut> SendText(const std::string& client, const std::string& text) {
    SendIn in;
    in.channel_id = "5";
    in.client_id = client;
    in.text = text;
    // Delivery runs on the executor; the manual one runs it while the caller waits.
    std::atomic<bool> done{false};
    // Send blocks until delivery is settled, and delivery needs the executor to run, so one thread
    // alone would wait on itself. This thread keeps running the queue until Send returns and is
    // joined before the result is handed back, so the test then drives the executor alone again.
    std::thread t([&] {
      while (!done) {
        exec->RunUntilIdle();
        std::this_thread::yield();
      }
    });
    auto out = eng->Send(base::Context(), in);
    done = true;
    t.join();
    return out;
  }
};

TEST(RoomSends, TheSameClientIDAnswersFromTheRecordAndSealsWithTheTopEpoch) {
  SendRig r;
  auto a = r.SendText("c-1", "hello room");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "sent");
  auto b = r.SendText("c-1", "hello room");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message_id, a->message_id);
  // Two calls with one client id put a single pulse on the link. This is what lets a caller repeat
  // a send after an unclear outcome without the room seeing it twice.
  ASSERT_EQ(r.link->Sent(), 1u);
  const auto& p = r.link->sent[0];
  EXPECT_EQ(p.channel_id, "5");
  EXPECT_EQ(p.enc_version, 2);
  EXPECT_TRUE(p.recipient_id.empty());
  EXPECT_TRUE(p.ai_content.empty());
  EXPECT_TRUE(p.sender_public_key.empty());
  // Opening with the key for epoch 2 proves that the seal matches the epoch number on the pulse,
  // not just that the number is right.
  auto opened = keys::SecretboxOpen(*keys::DecodeB64(p.sealed), *keys::DecodeB64(p.iv), Rig::Key(2));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->str(), "hello room");
  // The settled message replaced the echo.
  EXPECT_EQ(r.eng->ThreadIDs("5"), std::vector<std::string>{a->message_id});
}

TEST(RoomSends, TextSizeAndEmptyRefusals) {
  SendRig r;
  // With the link down an accepted text is queued and not delivered, so this test is about the
  // checks made before delivery. The limit is inclusive: 32768 bytes pass and 32769 don't, and
  // text of nothing but whitespace counts as empty.
  r.link->up = false;
  struct Case {
    std::string text;
    std::string want;  // "" accepted
  } cases[] = {
      {std::string(32768, 'a'), ""}, {std::string(32769, 'a'), "too_large"}, {" \n\t", "invalid params"}};
  int i = 0;
  for (const auto& c : cases) {
    auto out = r.SendText("s-" + std::to_string(i++), c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(out) << out.error().Text();
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().Text().find(c.want), std::string::npos) << out.error().Text();
    }
  }
}

TEST(RoomSends, TheQueueHoldsFiftyAndStaleSendsFailAtTheFlush) {
  SendRig r;
  r.link->up = false;
  // Ids q-0 to q-49 fill the queue. The next one is refused as offline and leaves the queue at 50,
  // so no older send is pushed out to make room.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(r.SendText("q-" + std::to_string(i), "x")->state, "queued");
  auto over = r.SendText("q-50", "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(ReasonOf(over.error()), "offline");
  EXPECT_EQ(r.eng->QueueSize(), 50u);
  // After 11 minutes the queued sends are too old, so the flush fails them even though the link is
  // up again. The 50 events are one per failed send, which also shows that queueing emitted none.
  r.clk->Advance(11min);
  r.link->up = true;
  r.eng->Flush();
  EXPECT_EQ(r.link->Sent(), 0u);
  auto got = r.Events("channel.received");
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0]["message"]["status"], "failed");
  EXPECT_EQ(r.eng->SendState("q-0"), "failed");
}

TEST(RoomSends, ALockReportsTheQueuedSendFailedWithoutItsText) {
  SendRig r;
  r.link->up = false;
  ASSERT_EQ(r.SendText("q-1", "secret words")->state, "queued");
  r.holder->Lock();
  // The engine is told of the lock here and empties its queue. The sender still learns that the
  // message failed, but its text must not leave in the event once the key is locked.
  r.eng->KeyChanged();
  auto got = r.Events("channel.received");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["channel_id"], "5");
  EXPECT_EQ(got[0]["message"]["status"], "failed");
  EXPECT_FALSE(got[0]["message"].contains("text"));
  EXPECT_EQ(r.eng->QueueSize(), 0u);
}

// ---- the sink ----

TEST(RoomSink, ReadReceiptsMoveForwardOnly) {
  SendRig r;
  auto sent = r.SendText("c-1", "hi");
  ASSERT_TRUE(sent);
  socketlink::Status s;
  s.message_id = sent->message_id;
  s.chat_id = "5";
  s.chat_type = "channel";
  // Three of three have read it, which makes the message read although no status text is set.
  s.read_count = 3;
  s.total_count = 3;
  r.eng->OnStatus(s);
  socketlink::Status later = s;
  // A late status with lower counts. It still emits an event, but the message in it stays "read"
  // and doesn't fall back to "delivered".
  later.read_count = 0;
  later.total_count = 0;
  later.status = "delivered";
  r.eng->OnStatus(later);
  auto ev = r.Events("channel.updated");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["message"]["status"], "read");
  EXPECT_EQ(ev[1]["message"]["status"], "read");
  // Not held but naming a room: told without a message.
  socketlink::Status other = later;
  other.message_id = "999";
  r.eng->OnStatus(other);
  ev = r.Events("channel.updated");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_FALSE(ev[2].contains("message"));
}

TEST(RoomSink, AnEditThatDoesNotOpenKeepsTheText) {
  Rig r;
  r.Hold("5", 1);
  r.Deliver(r.Pulse("5", "11", 1, "first words"));
  ASSERT_TRUE(r.eng->Owns("11"));
  // Sealed with a key the room doesn't have, so the new text can't be opened. The message is then
  // marked edited and failed while the old words stay readable, until the second edit, sealed with
  // the right key, replaces them.
  auto [content, iv] = testutil::SealRoom("new words", std::string(32, 'q'));
  // The change names no room and gives the id as a number. The message is found by its id alone;
  // the second edit below uses messageId with a string, and both forms must work.
  r.eng->Changed({"pulse_edited", Json{{"message_id", 11}, {"new_content", content}, {"iv", iv}}.dump()});
  auto held = r.eng->Find("11");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->second.decrypt, "failed");
  EXPECT_EQ(held->second.edited, std::optional<bool>(true));
  EXPECT_EQ(held->second.text, std::optional<std::string>("first words"));
  auto [c2, iv2] = testutil::SealRoom("new words", Rig::Key(1), 'p');
  r.eng->Changed({"pulse_edited", Json{{"messageId", "11"}, {"new_content", c2}, {"iv", iv2}}.dump()});
  EXPECT_EQ(r.eng->Find("11")->second.text, std::optional<std::string>("new words"));
  EXPECT_EQ(r.Events("channel.updated").size(), 2u);
}

TEST(RoomSink, MessagesThatDidNotOpenAreToldButNotStored) {
  Rig r;
  r.Deliver(r.Pulse("5", "11", 1, "x"));
  EXPECT_FALSE(r.eng->Owns("11"));
  auto ev = r.Events("channel.received");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["message"]["decrypt"], "key_missing");
  // With the key now held, the same pulse delivered again is stored. The first, unopened delivery
  // must not have marked id 11 as already seen.
  r.Hold("5", 1);
  r.Deliver(r.Pulse("5", "11", 1, "x"));
  EXPECT_TRUE(r.eng->Owns("11"));
}

TEST(RoomSink, OneMemberFetchNamesTwoMessagesFromTheSameSender) {
  Rig r;
  r.Hold("5", 1);
  r.rest->members["5"] = {{"7", "Rosa", "", ""}};
  r.Deliver(r.Pulse("5", "11", 1, "a"));
  r.Deliver(r.Pulse("5", "12", 1, "b"));
  // The first message fetches the member list and the second is answered from it.
  EXPECT_EQ(r.rest->Calls("members"), 1);
  auto ev = r.Events("channel.received");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["message"]["from"]["name"], "Rosa");
  // A failed fetch is not remembered: the next message asks again.
  r.rest->members_error = dm::kErrUnreachable;
  // Sender 8 isn't in the remembered list, so a fetch is tried and fails. The message after it
  // tries again, which makes 1 + 2 = 3 calls.
  r.Deliver(r.Pulse("5", "13", 1, "c", "8"));
  r.Deliver(r.Pulse("5", "14", 1, "d", "8"));
  EXPECT_EQ(r.rest->Calls("members"), 3);
}

TEST(RoomSink, ChangeDataReadsIDsAsWritten) {
  // Ids may come as numbers or strings and are returned as strings. A null message_id gives way to
  // messageId, and a room of "0" or null counts as no room named.
  struct Case {
    const char* data;
    std::string id, room;
  } cases[] = {
      {R"({"message_id":42,"channel_id":"0"})", "42", ""},
      {R"({"messageId":"43","channel_id":7})", "43", "7"},
      {R"({"message_id":null,"messageId":44,"channel_id":null})", "44", ""},
      {R"({"channel_id":"9"})", "", "9"},
  };
  for (const auto& c : cases) {
    auto got = ReadChange(c.data);
    ASSERT_TRUE(got) << c.data;
    EXPECT_EQ(got->message_id, c.id) << c.data;
    EXPECT_EQ(got->channel_id, c.room) << c.data;
  }
  // Valid JSON that isn't an object is refused as a whole, not read as a change with empty ids.
  EXPECT_FALSE(ReadChange("[1]"));
}

TEST(RoomSink, ADeletionOfAMessageNotHeldReadsTheRoomOnlyWhenOneIsNamed) {
  Rig r;
  r.Hold("5", 1);
  // Room "0" names no room and message 77 isn't held, so there is nothing to read and nothing to
  // tell.
  r.eng->Changed({"pulse_deleted", R"({"message_id":"77","channel_id":"0"})"});
  r.Run();
  EXPECT_TRUE(r.Events("channel.updated").empty());
  EXPECT_EQ(r.rest->Calls("history"), 0);
  r.eng->Changed({"pulse_deleted", R"({"message_id":"77","channel_id":"5"})"});
  r.Run();
  EXPECT_EQ(r.rest->Calls("history"), 1);
  auto ev = r.Events("channel.updated");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["change"], "deleted");
  EXPECT_EQ(ev[0]["channel_id"], "5");
  // A held message is changed in place and told with its new form.
  r.Deliver(r.Pulse("5", "11", 1, "soon gone"));
  // No room is given here either, but message 11 is held, so its room is known. The event carries
  // the message marked as deleted and without its text.
  r.eng->Changed({"pulse_deleted", R"({"message_id":11})"});
  ev = r.Events("channel.updated");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["message"]["deleted"], true);
  EXPECT_FALSE(ev[1]["message"].contains("text"));
}

TEST(RoomSink, OwnReactionsMarkMine) {
  Rig r;
  r.Hold("5", 1);
  r.Deliver(r.Pulse("5", "11", 1, "hi"));
  r.eng->Changed({"reactionAdded", R"({"message_id":"11","userId":42,"emoji":"🎉"})"});
  // Another user adds the same emoji: the count goes from 1 to 2 in the one entry, and mine, set
  // by the first reaction, must stay set.
  r.eng->Changed({"reactionAdded", R"({"message_id":"11","userId":"8","emoji":"🎉"})"});
  auto held = r.eng->Find("11");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->second.reactions.size(), 1u);
  EXPECT_EQ(held->second.reactions[0].count, 2);
  EXPECT_TRUE(held->second.reactions[0].mine);
  // An emoji past the contract's length is cut, not carried whole.
  r.eng->Changed(
      {"reactionAdded", Json{{"message_id", "11"}, {"userId", "8"}, {"emoji", std::string(40, 'x')}}.dump()});
  ASSERT_EQ(r.eng->Find("11")->second.reactions.size(), 2u);
  EXPECT_EQ(r.eng->Find("11")->second.reactions[1].emoji, std::string(16, 'x'));
  // A reaction on a message not held is ignored.
  r.eng->Changed({"reactionAdded", R"({"message_id":"99","userId":"8","emoji":"🎉"})"});
  // Three reactions to message 11 gave three events; the one for message 99 added none.
  EXPECT_EQ(r.Events("channel.updated").size(), 3u);
}

// Nothing polls the key: a started engine arms no timer of its own, and hears key changes when told.
TEST(RoomLifecycle, StartTwiceArmsNoTimerStopTwiceIsHarmlessAndResetForgetsSends) {
  SendRig r;
  r.eng->Start();
  r.eng->Start();
  EXPECT_EQ(r.clk->Pending(), 0u);
  // Time moves on a little to show that starting, even twice, didn't leave something that arms a
  // timer later.
  r.clk->Advance(250ms);
  EXPECT_EQ(r.clk->Pending(), 0u);
  ASSERT_TRUE(r.SendText("c-1", "once"));
  // Reset drops the room keys as well as the send records, so c-1 is no longer known and a later
  // send with that id wouldn't be answered from a record.
  r.eng->Reset();
  EXPECT_FALSE(r.eng->HaveEpoch("5", 0));
  EXPECT_FALSE(r.eng->SendState("c-1"));
  r.eng->Stop();
  r.eng->Stop();
  EXPECT_EQ(r.clk->Pending(), 0u);
}

}  // namespace
}  // namespace quiv::channels
