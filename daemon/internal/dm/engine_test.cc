/*
 * Runs a real Engine against an in-memory link and REST service, a hand-moved clock and real
 * sealed boxes, and checks what it stores, sends and reports. The fixture wires the engine's
 * callbacks to vectors under one mutex, so a test acts through Send, OnReceived, Changed or
 * KeyChanged and then reads those vectors, the fake link's sent pulses or the engine's own
 * lookups. The ids are fixed throughout: 42 is the user, 7 a friend and 1 the Companion. Time
 * limits are reached by advancing the clock, while waiting for an event uses real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/engine.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::dm {
namespace {

using Json = nlohmann::json;

using testutil::FakeLink;
using testutil::FakeREST;
using testutil::NewPair;
using testutil::Pair;

struct Event {
  std::string name;
  Json data;
};

// Gives each test its own engine with an unlocked key and a link set, so a test that needs a
// locked key or a link that is down must set that up itself.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holder = testutil::UnlockedHolder(me.priv, 42);
    rest = std::make_shared<FakeREST>();
    // The fake serves public keys as base64 text by user id. An id without an entry, such as 99 in
    // SendRefusals, makes a send answer "not_found".
    rest->keys["42"] = base::Base64StdEncode(me.pub);
    rest->keys["7"] = base::Base64StdEncode(peer.pub);
    rest->keys["1"] = base::Base64StdEncode(companion.pub);
    link = std::make_shared<FakeLink>();
    exec = std::make_shared<clock::PoolExecutor>();
    Config c;
    c.clock = clk;
    c.holder = holder;
    c.rest = rest;
    c.self = [this]() -> std::optional<SelfInfo> {
      if (signed_out) return std::nullopt;
      return SelfInfo{"42", "Me"};
    };
    // The engine may emit from an executor thread, so the push happens under mu, and notify_all
    // wakes a WaitEvent that is already blocked.
    c.emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.push_back({std::string(name), Json::parse(data)});
      cv.notify_all();
    };
    c.notify = [this](const NotifyIn& n) {
      std::lock_guard l(mu);
      notes.push_back(n);
    };
    // An entry reads client id, message id, outcome. A queued send dropped before it got a message
    // id therefore shows as "d1||no", with the middle part empty.
    c.settled = [this](const std::string& cid, const std::string& mid, bool ok) {
      std::lock_guard l(mu);
      settled.push_back(cid + "|" + mid + "|" + (ok ? "ok" : "no"));
    };
    // Keeps just the client id and the reason, as in "c2|blocked"; the two strings between them
    // are ignored.
    c.send_failed = [this](const std::string& cid, const std::string&, const std::string&,
                           const std::string& why) {
      std::lock_guard l(mu);
      failed.push_back(cid + "|" + why);
    };
    c.executor = exec;
    engine = Engine::New(std::move(c));
    engine->SetLink(link);
    // The holder was unlocked before the engine existed, so the engine is told of the key here.
    // This call accounts for the first of the two link retries that UnlockRetriesOncePerGeneration
    // counts.
    engine->KeyChanged();
  }
  // The callbacks capture this, and mu and the vectors are declared after the engine, so they are
  // destroyed before it. The engine has to be stopped and its executor drained here, while they
  // still exist.
  void TearDown() override {
    engine->Stop();
    exec->Drain();
  }

  // The first event of that name matching pred, waited for (bounded).
  std::optional<Event> WaitEvent(const std::string& name, std::function<bool(const Json&)> pred = nullptr) {
    // The predicate runs with mu held, so pred must not call Count or anything else that takes mu.
    std::unique_lock l(mu);
    std::optional<Event> hit;
    // The search starts from the first event each time, so one emitted before the call is found
    // too, and a second call with the same arguments returns the same event. The ten seconds are
    // real time; after them the result is nullopt.
    cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& e : events)
        if (e.name == name && (!pred || pred(e.data))) {
          hit = e;
          return true;
        }
      return false;
    });
    return hit;
  }
  // Counts what has been emitted so far without waiting, so it suits events that are out by the
  // time the engine call returns.
  size_t Count(const std::string& name) {
    std::lock_guard l(mu);
    return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
  }

  // A pulse from `from` sealed to the user with a fresh nonce.
  socketlink::Pulse PulseFrom(const Pair& from, const std::string& sender, const std::string& text,
                              const std::string& id) {
    // Repeats one byte 24 times, made from the id's length and last character: "501" gives 3 + 49
    // = 52. Ids of equal length within a test need different last digits to get different nonces,
    // and an id must not be empty.
    std::string nonce = std::string(24, static_cast<char>(id.size() + id.back()));
    auto box = keys::BoxEasy(text, nonce, me.pub, from.priv);
    socketlink::Pulse p;
    p.scope = "dm";
    p.message_id = id;
    p.sender_id = sender;
    p.recipient_id = "42";
    p.sealed = base::Base64StdEncode(*box);
    p.iv = base::Base64StdEncode(nonce);
    p.sender_public_key = base::Base64StdEncode(from.pub);
    p.timestamp = "2026-01-01T00:00:05Z";
    p.source = "live";
    return p;
  }
  // Takes a pulse through the two steps in order: Open yields the state and plaintext, and
  // OnReceived acts on them. The result of Open is dereferenced unchecked, so this is for pulses
  // where Open returns a value; a box that does not open still gives one, with state "failed".
  socketlink::Received Receive(const socketlink::Pulse& p, bool muted = false) {
    auto o = engine->Open(base::Context(), p);
    socketlink::Received r{p, *o, muted};
    engine->OnReceived(base::Context(), r);
    return r;
  }
  // Builds a message as if already opened, for tests that fill the store directly with Put. The
  // text follows from the id: "950" carries "t950".
  nodeapi::ChatMessage Msg(const std::string& id, const std::string& thread, const std::string& at) {
    nodeapi::ChatMessage m;
    m.message_id = id;
    m.thread_id = thread;
    m.scope = "dm";
    m.at = at;
    m.kind = "text";
    m.status = "sent";
    m.decrypt = "ok";
    m.text = "t" + id;
    return m;
  }
  // Opens a sent pulse from the receiving side, with the user's public key and the receiver's
  // private key. Failures come back as marker strings, so a mismatch in EXPECT_EQ shows whether
  // decoding or opening went wrong.
  std::string OpenAs(const Pair& who, const socketlink::SendPulse& p, bool companion_copy = false) {
    auto box = base::Base64StdDecode(companion_copy ? p.ai_content : p.sealed);
    auto nonce = base::Base64StdDecode(companion_copy ? p.ai_iv : p.iv);
    if (!box || !nonce) return "<undecodable>";
    auto r = keys::BoxOpenEasy(*box, *nonce, me.pub, who.priv);
    return r ? r->str() : "<does not open>";
  }

  Pair me = NewPair('m'), peer = NewPair('p'), companion = NewPair('c');
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<FakeREST> rest;
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<clock::PoolExecutor> exec;
  std::shared_ptr<Engine> engine;
  // Atomic because the self callback may read it from an executor thread.
  std::atomic<bool> signed_out{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<NotifyIn> notes;
  std::vector<std::string> settled, failed;
};

// Messages with equal times are ordered by id, numbers by value and before other ids: 9, 10, x.
// Plain string order would put "10" before "9".
TEST_F(EngineTest, StoreLimitsAndOrder) {
  engine->Put(Msg("10", "7", "2026-01-01T00:00:00Z"));
  engine->Put(Msg("9", "7", "2026-01-01T00:00:00Z"));
  engine->Put(Msg("x", "7", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(engine->ThreadIDs("7"), (std::vector<std::string>{"9", "10", "x"}));
  // Stores ids 100 to 500, each a second later than the last. That is one more than a thread
  // holds, so 100 drops out together with its lookup entry and 101 becomes the oldest.
  for (int i = 0; i < 401; ++i)
    engine->Put(Msg(std::to_string(100 + i), "8", Ts(clk->Now() + std::chrono::seconds(i))));
  auto ids = engine->ThreadIDs("8");
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(ids.front(), "101");
  EXPECT_FALSE(engine->MessageThread("100"));
  // With threads 7 and 8 this makes 42. Thread 7 was written to before 8 and before the new ones,
  // so it goes first, while t0 is still held.
  for (int t = 0; t < 40; ++t) engine->Put(Msg("m" + std::to_string(t), "t" + std::to_string(t), "2026"));
  EXPECT_FALSE(engine->MessageThread("9")) << "the least recently stored thread went, with its index";
  EXPECT_TRUE(engine->MessageThread("m0"));
}

// Locking alone is enough: message 1, stored while unlocked, can no longer be found although
// KeyChanged is not called.
TEST_F(EngineTest, LockedHolderStoresNothingAndWipes) {
  engine->Put(Msg("1", "7", "2026"));
  holder->Lock();
  engine->Put(Msg("2", "7", "2026"));
  EXPECT_FALSE(engine->Find("1"));
  EXPECT_FALSE(engine->Find("2"));
}

TEST_F(EngineTest, ReceivedOpensStoresAndNotifies) {
  // The conversation list has to be in place before the pulse arrives, since the pulse carries
  // only an id and the name comes from this list.
  rest->convs = {{"7", "Pia", "", 0, std::nullopt}};
  Receive(PulseFrom(peer, "7", "hello \xff there", "501"));
  auto e = WaitEvent("dm.received");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data["thread_id"], "7");
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD. The
  // event is JSON, which has to be valid UTF-8.
  EXPECT_EQ(e->data["message"]["text"], "hello \xEF\xBF\xBD there");
  EXPECT_EQ(e->data["message"]["decrypt"], "ok");
  EXPECT_EQ(e->data["message"]["from"]["name"], "Pia") << "the name was learnt from the conversation list";
  EXPECT_TRUE(engine->Find("501"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "Pia");
  EXPECT_EQ(notes[0].preview, "") << "no preview without ShowPreview";
}

TEST_F(EngineTest, LongTextArrivesCut) {
  Receive(PulseFrom(peer, "7", std::string(30000, 'a'), "502"));
  auto e = WaitEvent("dm.received");
  ASSERT_TRUE(e);
  // The text is ASCII, so its size in bytes equals its length in characters.
  EXPECT_EQ(e->data["message"]["text"].get<std::string>().size(), 20000u);
}

// Open reports bad input as a value with state "failed", not as an error. The message built from
// it still has the sender and time, which travel outside the box, but no text, and OnReceived does
// not store it.
TEST_F(EngineTest, BadInputFailsWithSenderAndTime) {
  struct Case {
    std::string name;
    std::function<void(socketlink::Pulse&)> spoil;
  } cases[] = {
      {"empty iv", [](socketlink::Pulse& p) { p.iv = ""; }},
      {"31-byte key",
       [](socketlink::Pulse& p) { p.sender_public_key = base::Base64StdEncode(std::string(31, 'k')); }},
      {"not base64", [](socketlink::Pulse& p) { p.sealed = "%%%"; }},
      {"does not open",
       [this](socketlink::Pulse& p) { p.sender_public_key = base::Base64StdEncode(companion.pub); }},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case starts from a good pulse and spoils one field. In the last case the key is well
    // formed but belongs to someone else, so the box fails to authenticate rather than to decode.
    auto p = PulseFrom(peer, "7", "secret", "60" + std::to_string(n++));
    c.spoil(p);
    auto o = engine->Open(base::Context(), p);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->state, "failed") << c.name;
    auto m = engine->MessageFromReceived({p, *o, false});
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->from.atom_id, "7");
    EXPECT_EQ(m->at, "2026-01-01T00:00:05Z");
    EXPECT_FALSE(m->text);
    engine->OnReceived(base::Context(), {p, *o, false});
    EXPECT_FALSE(engine->Find(p.message_id)) << c.name;
  }
  EXPECT_TRUE(notes.empty()) << "a message that failed to open is not notified";
}

// A muted pulse, one from the Companion and an eleven-minute-old one from a sync raise no
// notification. All three still emit dm.received, which is why the count ends at four with a
// single note.
TEST_F(EngineTest, NotificationRules) {
  Receive(PulseFrom(peer, "7", "a", "701"), /*muted=*/true);
  auto companion_pulse = PulseFrom(companion, "1", "b", "702");
  Receive(companion_pulse);
  auto stale = PulseFrom(peer, "7", "c", "703");
  stale.source = "sync";
  stale.timestamp = Ts(clk->Now() - std::chrono::minutes(11));
  Receive(stale);
  EXPECT_TRUE(notes.empty());
  Receive(PulseFrom(peer, "7", "d", "704"));
  ASSERT_EQ(notes.size(), 1u);
  // No conversation list was set, so there is no name for 7 and the general one is used.
  EXPECT_EQ(notes[0].name, "A friend");
  EXPECT_EQ(Count("dm.received"), 4u);
}

// The first call asks at 0 s, the one at 5 s falls within the 20 s and asks nothing, and the one
// at 21 s asks again. Looking up the Companion or the user adds no request.
TEST_F(EngineTest, KnowWithinOncePer20s) {
  engine->KnowWithin("9", std::chrono::seconds(1));
  clk->Advance(std::chrono::seconds(5));
  engine->KnowWithin("9", std::chrono::seconds(1));
  EXPECT_EQ(rest->Calls("conversations"), 1);
  clk->Advance(std::chrono::seconds(16));
  engine->KnowWithin("9", std::chrono::seconds(1));
  EXPECT_EQ(rest->Calls("conversations"), 2);
  engine->KnowWithin("1", std::chrono::seconds(1));
  engine->KnowWithin("42", std::chrono::seconds(1));
  EXPECT_EQ(rest->Calls("conversations"), 2);
}

TEST_F(EngineTest, SendSealsToPeerAndCompanion) {
  // The braces fill thread id, peer id, client id and text in that order, here and in the other
  // tests.
  auto r = engine->Send(base::Context(), {"7", "", "c1", "hi there", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->state, "sent");
  // The fake link numbers its confirmations from 1000, so the send at index n gets 1000 + n.
  // FiveThousandSendsKeepTheNewestRecords relies on this.
  EXPECT_EQ(r->message_id, "1000");
  ASSERT_EQ(link->Sent(), 1u);
  EXPECT_EQ(OpenAs(peer, link->sent[0]), "hi there");
  EXPECT_EQ(OpenAs(companion, link->sent[0], true), "hi there");
  // The predicate passes over an echo with an earlier status and waits for the confirmed one.
  auto echo = WaitEvent("dm.echo", [](const Json& d) { return d["message"]["status"] == "sent"; });
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data["message"]["message_id"], "1000");
  EXPECT_EQ(echo->data["client_id"], "c1");
  // a repeat answers from the record
  auto again = engine->Send(base::Context(), {"7", "", "c1", "hi there", "", {}, std::nullopt});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message_id, "1000");
  EXPECT_EQ(link->Sent(), 1u);
  EXPECT_EQ(engine->ThreadIDs("7"), (std::vector<std::string>{"1000"})) << "the echo was replaced in place";
}

TEST_F(EngineTest, SendRefusals) {
  // Reduces a result to one comparable string: "ok", the problem's reason when there is one, or
  // else the plain message.
  auto code = [](const base::Result<SendOut>& r) {
    if (r) return std::string("ok");
    auto e = rpc::AsError(r.error());
    return e.problem ? e.problem->reason : e.message;
  };
  // The sends here share client id "c", except the one that leaves it empty. Each gets the answer
  // its own input calls for, so an earlier refusal is not replayed as a record of "c".
  EXPECT_EQ(code(engine->Send(base::Context(), {"", "", "c", "x", "", {}, std::nullopt})),
            "invalid params: name a thread_id or a peer_id");
  EXPECT_EQ(code(engine->Send(base::Context(), {"7", "8", "c", "x", "", {}, std::nullopt})),
            "invalid params: thread_id and peer_id name different friends");
  EXPECT_EQ(code(engine->Send(base::Context(), {"7", "", "", "x", "", {}, std::nullopt})),
            "invalid params: client_id is required");
  EXPECT_EQ(code(engine->Send(base::Context(), {"7", "", "c", "x", "", {"u:1"}, std::nullopt})),
            "not_available_yet");
  EXPECT_EQ(code(engine->Send(base::Context(), {"7", "", "c", "  ", "", {}, std::nullopt})),
            "invalid params: there is nothing to send");
  EXPECT_EQ(
      code(engine->Send(base::Context(), {"7", "", "c", std::string(32769, 'a'), "", {}, std::nullopt})),
      "too_large");
  EXPECT_EQ(code(engine->Send(base::Context(), {"42", "", "c", "x", "", {}, std::nullopt})),
            "invalid params: a thought exchange is with someone else");
  EXPECT_EQ(code(engine->Send(base::Context(), {"..", "", "c", "x", "", {}, std::nullopt})), "api_error");
  EXPECT_EQ(code(engine->Send(base::Context(), {"99", "", "c", "x", "", {}, std::nullopt})), "not_found");
  {
    // The request list belongs to the fake REST service and is guarded by that object's own mutex,
    // not by the fixture's mu.
    std::lock_guard l(rest->mu);
    for (const auto& a : rest->key_asks) EXPECT_NE(a, "..") << "a climbing id never reaches a request";
  }
  rest->blocks = {"7"};
  clk->Advance(std::chrono::seconds(1));
  EXPECT_EQ(code(engine->Send(base::Context(), {"7", "", "c", "x", "", {}, std::nullopt})), "blocked");
  // The block is lifted before the key is locked, so that "key_locked" can only come from the
  // lock.
  rest->blocks.clear();
  clk->Advance(std::chrono::seconds(1));
  holder->Lock();
  EXPECT_EQ(code(engine->Send(base::Context(), {"7", "", "c", "x", "", {}, std::nullopt})), "key_locked");
  EXPECT_EQ(link->Sent(), 0u);
}

TEST_F(EngineTest, BlockRefusalWithinTheWait) {
  // Runs inside Send, at the moment the pulse reaches the link. The inner scope releases the REST
  // mutex before the refusal is returned, so the engine can read the block list afterwards without
  // a deadlock.
  link->answer = [this](const socketlink::SendPulse&) -> base::Result<socketlink::Confirmation> {
    {
      std::lock_guard l(rest->mu);
      rest->blocks = {"7"};  // the service's list names the block from now on
    }
    return base::Fail(base::Error::WithPayload("socketlink: the server did not save it: blocked",
                                               socketlink::SendRejected{"User has BLOCKED you"})
                          .Mark(socketlink::kErrSendRejected));
  };
  auto r = engine->Send(base::Context(), {"7", "", "c2", "x", "", {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::AsError(r.error()).problem->reason, "blocked");
  EXPECT_TRUE(engine->Blocked("7"));
  // The failure reaches the caller twice, as the result of Send and through send_failed, and the
  // callback has already run when Send returns.
  EXPECT_EQ(failed, (std::vector<std::string>{"c2|blocked"}));
}

// Settled send records are kept for the newest 4,096: after 5,000 sends the first client id is
// forgotten and sends again, the last answers "sent" from memory, and the thread holds its newest 400.
TEST_F(EngineTest, FiveThousandSendsKeepTheNewestRecords) {
  for (int i = 0; i < 5000; ++i) {
    auto r = engine->Send(base::Context(), {"7", "", "s" + std::to_string(i), "x", "", {}, std::nullopt});
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    ASSERT_EQ(r->state, "sent") << i;
    // Each send is confirmed one second after the one before it.
    clk->Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(link->Sent(), 5000u);
  // Of 5,000 records the oldest 5,000 - 4,096 = 904 are gone, s0 to s903, so s904 is the oldest
  // one kept.
  EXPECT_EQ(engine->SendState("s903"), std::nullopt);
  EXPECT_EQ(engine->SendState("s904"), "sent");
  auto last = engine->Send(base::Context(), {"7", "", "s4999", "x", "", {}, std::nullopt});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, "sent");
  EXPECT_EQ(last->message_id, std::to_string(1000 + 4999));
  EXPECT_EQ(link->Sent(), 5000u) << "the last answered from memory";
  auto first = engine->Send(base::Context(), {"7", "", "s0", "x", "", {}, std::nullopt});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "sent");
  EXPECT_EQ(link->Sent(), 5001u) << "the first sent again";
  auto ids = engine->ThreadIDs("7");
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(ids.back(), std::to_string(1000 + 5000));
  // The repeated s0 was the 5,001st send and got id 6000. The newest 400 therefore run from 6000 -
  // 399 = 5601 to 6000.
  EXPECT_EQ(ids.front(), std::to_string(1000 + 4601));
}

TEST_F(EngineTest, QueueCapExpiryAndFlush) {
  link->up = false;
  for (int i = 0; i < 50; ++i) {
    auto r = engine->Send(base::Context(), {"7", "", "q" + std::to_string(i), "x", "", {}, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "queued");
    // Makes q0 one second older than the rest, so a single later advance puts the entries on both
    // sides of the expiry limit.
    if (i == 0) clk->Advance(std::chrono::seconds(1));
  }
  // Fifty sends fill the queue, and the next is refused at once instead of pushing out an older
  // one.
  auto full = engine->Send(base::Context(), {"7", "", "q50", "x", "", {}, std::nullopt});
  ASSERT_FALSE(full);
  auto pe = rpc::AsError(full.error());
  EXPECT_EQ(pe.problem->reason, "offline");
  EXPECT_TRUE(pe.problem->retryable);
  // q0 is 601 s old, q1.. exactly 600 s
  clk->Advance(std::chrono::seconds(600));
  link->up = true;
  engine->Flush();
  // An entry aged exactly 600 s is still sent and one aged 601 s is not, which leaves 49 of the
  // 50.
  EXPECT_EQ(link->Sent(), 49u);
  EXPECT_EQ(engine->SendState("q0"), "failed");
  EXPECT_EQ(engine->SendState("q1"), "sent");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0], "q0|expired");
  EXPECT_EQ(link->sent[0].temp_id, "q1") << "the queue goes in order";
}

// The text is sealed to the old key when it is queued. Flush has to notice the friend's new key
// and seal again, or the box would not open with the rotated private key.
TEST_F(EngineTest, ResealToARotatedKey) {
  link->up = false;
  ASSERT_TRUE(engine->Send(base::Context(), {"7", "", "r1", "moved", "", {}, std::nullopt}));
  Pair rotated = NewPair('r');
  rest->keys["7"] = base::Base64StdEncode(rotated.pub);
  link->up = true;
  engine->Flush();
  ASSERT_EQ(link->Sent(), 1u);
  EXPECT_EQ(OpenAs(rotated, link->sent[0]), "moved");
  EXPECT_EQ(OpenAs(companion, link->sent[0], true), "moved") << "the Companion copy stays as first sealed";
}

TEST_F(EngineTest, LookFirstFindsALostConfirmation) {
  // Plays a server that saved the message but whose confirmation was lost. The row is built here
  // because its nonce is known only once the pulse is sent, and that nonce is what ties the row to
  // this send.
  link->answer = [this](const socketlink::SendPulse& p) -> base::Result<socketlink::Confirmation> {
    Row r;
    r.message_id = "777";
    r.sender_id = "42";
    r.iv = p.iv;
    // The field holds raw JSON text, so the quotes are part of the value.
    r.timestamp = "\"2026-01-01T00:00:09Z\"";
    std::lock_guard l(rest->mu);
    rest->history.rows = {r};
    return base::Fail(socketlink::kErrNoConfirm);
  };
  auto r = engine->Send(base::Context(), {"7", "", "c3", "x", "", {}, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "sent");
  EXPECT_EQ(r->message_id, "777");
}

TEST_F(EngineTest, AdoptOwnLeavesOneCopy) {
  link->answer = [](const socketlink::SendPulse&) -> base::Result<socketlink::Confirmation> {
    return base::Fail(socketlink::kErrNotUp);
  };
  auto r = engine->Send(base::Context(), {"7", "", "c4", "mine", "", {}, std::nullopt});
  ASSERT_FALSE(r);
  ASSERT_EQ(link->Sent(), 1u);
  // the server copy comes back as an echo with the same nonce
  auto p = PulseFrom(peer, "42", "mine", "888");
  p.recipient_id = "7";
  p.iv = link->sent[0].iv;
  p.sealed = link->sent[0].sealed;
  p.sender_public_key = link->sent[0].sender_public_key;
  p.echo = true;
  // our own box to the peer opens with our key and the peer's public key
  auto o = engine->Open(base::Context(), p);
  ASSERT_TRUE(o);
  socketlink::Received rec{p, *o, false};
  // an own sealed box is opened as from the peer
  rec.opened.state = "ok";
  rec.opened.plaintext = "mine";
  engine->OnReceived(base::Context(), rec);
  // The send had failed for its caller, yet the matching echo turns its record to "sent", and the
  // local copy gives way to 888 instead of standing beside it.
  EXPECT_EQ(engine->SendState("c4"), "sent");
  EXPECT_EQ(engine->ThreadIDs("7"), (std::vector<std::string>{"888"}));
  auto echo = WaitEvent("dm.echo", [](const Json& d) { return d["message"]["message_id"] == "888"; });
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data["client_id"], "c4");
}

TEST_F(EngineTest, LockDropsQueuedSends) {
  link->up = false;
  ASSERT_TRUE(engine->Send(base::Context(), {"7", "", "d1", "x", "", {}, std::nullopt}));
  ASSERT_TRUE(engine->Send(base::Context(), {"7", "", "d2", "y", "", {}, std::nullopt}));
  holder->Lock();
  engine->KeyChanged();
  // One echo for each queued send; dropping them adds none. Both are settled as not sent, in queue
  // order, by the time KeyChanged returns.
  EXPECT_EQ(Count("dm.echo"), 2u);
  EXPECT_EQ(settled, (std::vector<std::string>{"d1||no", "d2||no"}));
  EXPECT_EQ(engine->QueueSize(), 0u);
}

TEST_F(EngineTest, UnlockRetriesOncePerGeneration) {
  holder->Lock();
  engine->KeyChanged();
  ASSERT_TRUE(holder->Unlock());
  engine->KeyChanged();
  // The second call comes with no new unlock in between, so it must not start another retry.
  engine->KeyChanged();
  // Retries run on the executor, so the count is final only after it has drained.
  exec->Drain();
  EXPECT_EQ(link->retries, 2) << "once at the first unlock in SetUp, once after this one";
}

TEST_F(EngineTest, SinkStatusesAndReads) {
  auto own = Msg("900", "7", "2026");
  own.from_me = true;
  own.status = "sent";
  engine->Put(own);
  engine->OnStatus({"900", "read", "7", "", "OneToOne"});
  // A late "delivered" must not take the message back from "read".
  engine->OnStatus({"900", "delivered", "7", "", ""});
  EXPECT_EQ(engine->Find("900")->second.status.str(), "read");
  engine->OnStatus({"901", "read", "7", "", ""});
  auto upd = WaitEvent("dm.updated", [](const Json& d) { return d["message_id"] == "901"; });
  ASSERT_TRUE(upd);
  // Message 901 is not in the store, so the update goes out with its id but no message body.
  EXPECT_FALSE(upd->data.contains("message"));
  engine->OnFrame({"messages_read_batch", "", R"({"reader_id":7,"message_ids":[900],"channel_id":7})", 0});
  // The empty id is left out, and the scope is "dm" although the input names none.
  auto cr = ParseConversationRead(R"({"target_id":"7","read_message_ids":["1",""]})");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->scope, "dm");
  EXPECT_EQ(cr->ids, (std::vector<std::string>{"1"}));
}

TEST_F(EngineTest, ChangesEditDeleteReact) {
  engine->Put(Msg("950", "7", "2026"));
  engine->Changed({"reactionAdded", R"({"messageId":950,"userId":42,"emoji":"👍"})"});
  // Repeats are not merged by user: two equal events give one entry with count 2, marked as mine
  // because 42 is the user. The numeric id in the event matches the stored string "950".
  engine->Changed({"reactionAdded", R"({"messageId":950,"userId":42,"emoji":"👍"})"});
  auto m = engine->Find("950")->second;
  ASSERT_EQ(m.reactions.size(), 1u);
  EXPECT_EQ(m.reactions[0].count, 2);
  EXPECT_TRUE(m.reactions[0].mine);
  // Deletion keeps the entry, marks it deleted and removes its text.
  engine->Changed({"pulse_deleted", R"({"message_id":"950","sender_id":"7"})"});
  m = engine->Find("950")->second;
  EXPECT_TRUE(m.deleted.value_or(false));
  EXPECT_FALSE(m.text);
  // Message 951 is not stored, so these edits test only whether an event goes out. A recipient of
  // "0" gives no other side and a channel id points outside direct messages, so neither emits; the
  // edit from 7 alone does.
  size_t before = Count("dm.updated");
  engine->Changed({"pulse_edited", R"({"message_id":"951","sender_id":"42","recipient_id":"0"})"});
  EXPECT_EQ(Count("dm.updated"), before);
  engine->Changed({"pulse_edited", R"({"message_id":"951","sender_id":"7"})"});
  EXPECT_EQ(Count("dm.updated"), before + 1);
  engine->Changed({"pulse_edited", R"({"message_id":"952","sender_id":"7","channel_id":"5"})"});
  EXPECT_EQ(Count("dm.updated"), before + 1);
}

}  // namespace
}  // namespace quiv::dm
