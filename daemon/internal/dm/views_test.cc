// The thread list, history, actions, search and presence of the engine, over a scripted REST client
// and link, a real key holder and libsodium boxes, the manual clock and executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/engine.h"
#include "internal/dm/poll.h"
#include "internal/dm/rules.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::dm {
namespace {

using Json = nlohmann::json;

using testutil::NewPair;
using testutil::Pair;

// An error without a problem part comes out as "code N: message", so a failed comparison with a
// reason such as "blocked" still prints what went wrong.
std::string Reason(const base::Error& e) {
  auto r = rpc::AsError(e);
  return r.problem ? r.problem->reason : "code " + std::to_string(r.code) + ": " + r.message;
}
template <class T>
std::string Reason(const base::Result<T>& r) {
  // Success reads "ok", which lets a test compare a result with the expected refusal in one
  // expression.
  return r ? "ok" : Reason(r.error());
}
// Prefers the problem's own message, the text tests compare word for word, and falls back to the
// plain error message.
std::string Message(const base::Error& e) {
  auto r = rpc::AsError(e);
  return r.problem ? r.problem->message : r.message;
}

// The arguments of one History request, kept so tests can check which mode and cursor the engine
// chose.
struct HistCall {
  std::string peer, mode, before;
  int limit = 0;
};

// A REST client whose answers the test writes.
class ScriptREST : public REST, public ReactionReader, public Witnesser {
 public:
  // Guards the scripted answers and the records inside the methods below.
  std::mutex mu;
  std::map<std::string, std::string> keys;
  std::vector<Conv> convs;  // paged by index cursors
  std::function<base::Result<HistPage>(const HistCall&)> history;
  std::vector<HistCall> hist_calls;
  std::vector<std::string> conv_cursors, polls, mutes, reacts, witnessed;
  // While one of these is set, the matching call is still recorded but then fails.
  std::optional<base::Error> mute_error, vote_error;
  std::vector<std::vector<int64_t>> votes;
  std::map<std::string, std::vector<std::string>> reactors;
  std::vector<Thought> saved;

  base::Result<std::vector<std::string>> Blocks(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<ConvPage> Conversations(const base::Context&, int limit, const std::string& cursor) override {
    std::lock_guard l(mu);
    // Recorded before the page is built, so the list shows each request in order, with "" for a
    // first page.
    conv_cursors.push_back(cursor);
    // A cursor is the index of the next conversation. With 150 of them and a limit of 100, the
    // first call serves 0 to 99 and answers "100"; the second serves the last 50 and has no
    // cursor.
    size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    ConvPage p;
    for (size_t i = from; i < convs.size() && i < from + static_cast<size_t>(limit); ++i)
      p.conversations.push_back(convs[i]);
    p.has_more = from + limit < convs.size();
    if (p.has_more) p.next_cursor = std::to_string(from + limit);
    return p;
  }
  base::Result<HistPage> History(const base::Context&, const std::string& peer, const std::string& mode,
                                 const std::string& before, int limit) override {
    HistCall c{peer, mode, before, limit};
    std::function<base::Result<HistPage>(const HistCall&)> h;
    {
      std::lock_guard l(mu);
      hist_calls.push_back(c);
      // Copied under the lock and called after it is released, so a test's function may take mu
      // itself.
      h = history;
    }
    // Without a script the history is empty, not an error.
    if (!h) return HistPage{};
    return h(c);
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<Tally> Poll(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    polls.push_back(id);
    Tally t;
    // Any poll answers three votes for option 0, so a poll whose tally was fetched can be told
    // from one still at zero.
    t.counts["0"] = 3;
    return t;
  }
  base::Result<Tally> PollVote(const base::Context&, const std::string&,
                               const std::vector<int64_t>& o) override {
    std::lock_guard l(mu);
    // Recorded before the error check: a refused vote counts as sent.
    votes.push_back(o);
    if (vote_error) return base::Fail(*vote_error);
    Tally t;
    // Echoes the picks back as one vote each and as the user's own; an empty list gives an empty
    // tally.
    for (auto i : o) t.counts[std::to_string(i)] = 1;
    t.mine = o;
    return t;
  }
  base::Result<KeyAnswer> PublicKey(const base::Context&, const std::string& atom) override {
    std::lock_guard l(mu);
    auto it = keys.find(atom);
    // An atom without an entry has no key, which is how tests make an unknown person.
    if (it == keys.end()) return base::Fail(kErrNotFound);
    return KeyAnswer{it->second, 1};
  }
  base::Status PutMute(const base::Context&, const std::string& target, bool m) override {
    std::lock_guard l(mu);
    // "7+" is a mute of 7 and "7-" the opposite.
    mutes.push_back(target + (m ? "+" : "-"));
    if (mute_error) return base::Fail(*mute_error);
    return {};
  }
  base::Status React(const base::Context&, const std::string& id, const std::string& e, bool on) override {
    std::lock_guard l(mu);
    reacts.push_back(id + e + (on ? "+" : "-"));
    return {};
  }
  base::Result<std::string> SaveThought(const base::Context&, const Thought& t) override {
    std::lock_guard l(mu);
    saved.push_back(t);
    return std::string("9001");
  }
  base::Result<std::map<std::string, std::vector<std::string>>> Reactors(const base::Context&,
                                                                         const std::string& id) override {
    std::lock_guard l(mu);
    std::map<std::string, std::vector<std::string>> out;
    // The listed atoms are filed under 👍 whatever the message; an id with no entry gives an empty
    // map.
    if (auto it = reactors.find(id); it != reactors.end()) out["👍"] = it->second;
    return out;
  }
  base::Status Witness(const base::Context&, const std::vector<std::string>& ids, const std::string&,
                       const std::string&) override {
    std::lock_guard l(mu);
    witnessed.insert(witnessed.end(), ids.begin(), ids.end());
    return {};
  }
};

// Writes down what the engine asks of the link as short strings, such as "read 920@7" or "react
// 911👍+", in call order.
class RecLink : public Link {
 public:
  std::mutex mu;
  bool up = true;
  std::vector<std::string> calls;
  std::optional<base::Error> fail;
  std::string ai_content;
  void Note(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  // Answers for Delete, Edit and MarkRead. PollVote and React succeed even while fail is set.
  base::Status Result() { return fail ? base::Status(base::Fail(*fail)) : base::Status(); }
  base::Status Delete(const base::Context&, const std::string& id) override {
    Note("delete " + id);
    return Result();
  }
  base::Status Edit(const base::Context&, const std::string& id, const std::string&, const std::string&,
                    int64_t, const std::string& ai, const std::string&) override {
    Note("edit " + id);
    // Keeps the Companion's copy of the last edit, so a test can see that one was made.
    ai_content = ai;
    return Result();
  }
  // Plain state set by the test; the recording methods do not look at it, so refusing work while
  // the link is down is left to the engine.
  bool LinkUp() override { return up; }
  base::Status MarkRead(const std::string& id, const std::string& to, const std::string&) override {
    Note("read " + id + "@" + to);
    return Result();
  }
  base::Status PollVote(const std::string& id) override {
    Note("vote " + id);
    return {};
  }
  base::Status React(const std::string& id, const std::string& e, bool on) override {
    Note("react " + id + e + (on ? "+" : "-"));
    return {};
  }
  int RetryPending(const base::Context&) override { return 0; }
  base::Result<socketlink::Confirmation> Send(const base::Context&, const socketlink::SendPulse&) override {
    // No message can be sent through this link.
    return base::Fail(socketlink::kErrNotUp);
  }
  void Typing(const std::string& chat, bool, bool on) override { Note("typing " + chat + (on ? "+" : "-")); }
};

// One engine for user 42 over the scripted client and link. Clock and executor move only when a
// test moves them, so queued work runs at a chosen point. The fixture seals rows with real keys,
// and helpers build the three shapes tests need: server rows, conversations and messages already
// held.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    holder = testutil::UnlockedHolder(me.priv, 42);
    // The user, the friend and the Companion have keys from the start; a test that uses another
    // atom must add its key.
    rest->keys["42"] = base::Base64StdEncode(me.pub);
    rest->keys["7"] = base::Base64StdEncode(peer.pub);
    rest->keys["1"] = base::Base64StdEncode(companion.pub);
    engine = Make(holder);
  }
  void TearDown() override {
    // Stopped before the drain, while the members its callbacks use through this still exist.
    engine->Stop();
    exec->RunUntilIdle();
  }
  // Also used for extra engines, which share the client, link, windows and executor with the main
  // one. Whoever makes one stops it. A null holder gives an engine without a key.
  std::shared_ptr<Engine> Make(std::shared_ptr<keys::Holder> h) {
    Config c;
    c.clock = clk;
    c.holder = std::move(h);
    c.rest = rest;
    c.windows = windows;
    c.executor = exec;
    c.self = []() -> std::optional<SelfInfo> { return SelfInfo{"42", "Me"}; };
    // Called by the engine with JSON text. Parsing it here makes an event that is not valid JSON
    // throw during the test.
    c.emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.push_back({std::string(name), Json::parse(data)});
    };
    c.circle = [this](const base::Context&) -> base::Result<std::vector<std::string>> {
      std::lock_guard l(mu);
      // Counted so that a test can tell a cached circle from one loaded again.
      ++circle_calls;
      return circle;
    };
    auto e = Engine::New(std::move(c));
    // The link is attached after construction and before the engine is told of its key.
    e->SetLink(link);
    e->KeyChanged();
    return e;
  }
  // Sealed from `from` to `to` (one of them the user); opens with the other side's key.
  std::pair<std::string, std::string> Seal(const std::string& text, const Pair& from, const Pair& to) {
    // The fill letter repeats after 26 calls, so the first two bytes are overwritten with the call
    // count, low byte first: call 300 (0x012c) gives 0x2c, 0x01. That keeps nonces distinct for
    // 65536 boxes.
    std::string nonce(24, static_cast<char>('a' + (seq++ % 26)));
    nonce[0] = static_cast<char>(seq);
    nonce[1] = static_cast<char>(seq >> 8);
    // Takes the receiver's public and the sender's private key. For the user's own messages the
    // sides are swapped, and the peer's public key then opens them.
    auto box = keys::BoxEasy(text, nonce, to.pub, from.priv);
    return {base::Base64StdEncode(*box), base::Base64StdEncode(nonce)};
  }
  // The time is an offset in seconds from one fixed start and may be negative, which gives rows
  // older than that start.
  Row PeerRow(const std::string& id, const std::string& text, int64_t sec, const std::string& type = "text") {
    Row r;
    r.message_id = id;
    auto [c, iv] = Seal(text, peer, me);
    r.message = c;
    r.iv = iv;
    r.enc_version = 0;
    r.is_encrypted = true;
    r.sender_id = "7";
    r.recipient_id = "42";
    // The timestamp is JSON text with its quotes, as one test relies on when it plants a value
    // that is no time.
    r.timestamp = "\"" + Ts(base::FromUnixSeconds(1767225600 + sec)) + "\"";
    r.message_type = type;
    // The row names the right key itself; tests of key fallback overwrite this field.
    r.peer_public_key = base::Base64StdEncode(peer.pub);
    return r;
  }
  Conv ConvOf(const std::string& peer_id, int64_t ms, const std::string& text = "hi",
              const std::string& type = "text") {
    Conv c;
    c.peer_id = peer_id;
    c.display_name = "P" + peer_id;
    // Zero or less makes a conversation with no last message at all.
    if (ms > 0) {
      LastMsg m;
      m.message_id = "m" + peer_id;
      // Sealed with the friend's pair whatever peer_id says, so a preview opens only if that id
      // has the friend's public key in rest->keys.
      auto [content, iv] = Seal(text, peer, me);
      m.content = content;
      m.iv = iv;
      m.encrypted = true;
      m.type = type;
      m.sender_id = peer_id;
      m.timestamp_ms = ms;
      c.last = m;
    }
    return c;
  }
  // Answers every request with the same rows, ignoring cursor and limit, so anything left out of a
  // result was left out by the engine.
  void Serve(std::vector<Row> rows, bool more = false) {
    std::lock_guard l(rest->mu);
    rest->history = [rows, more](const HistCall&) -> base::Result<HistPage> {
      HistPage p;
      p.rows = rows;
      p.has_more = more;
      return p;
    };
  }
  std::vector<std::string> EventNames() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  nodeapi::ChatMessage Held(const std::string& id, bool mine, const std::string& kind = "text") {
    nodeapi::ChatMessage m;
    m.message_id = id;
    m.thread_id = "7";
    m.scope = "dm";
    // One time for all held messages: unless a test changes it, their order is decided by id.
    m.at = "2026-01-01T00:00:00Z";
    m.kind = kind;
    m.status = "sent";
    m.decrypt = "ok";
    m.from_me = mine;
    // Sender and from_me are set together, as the own-message rules would otherwise see a message
    // that contradicts itself.
    m.from.atom_id = mine ? "42" : "7";
    m.text = "t" + id;
    return m;
  }

  Pair me = NewPair('m'), peer = NewPair('p'), companion = NewPair('c');
  int seq = 0;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<ScriptREST> rest = std::make_shared<ScriptREST>();
  std::shared_ptr<RecLink> link = std::make_shared<RecLink>();
  std::shared_ptr<WindowSet> windows = std::make_shared<WindowSet>();
  std::shared_ptr<Engine> engine;
  std::mutex mu;
  struct Event {
    std::string name;
    Json data;
  };
  std::vector<Event> events;
  // A Result, so the circle load could also be made to fail.
  base::Result<std::vector<std::string>> circle = std::vector<std::string>{};
  int circle_calls = 0;
};

// ---- threads ----

TEST_F(Views, ThreadListLimits) {
  // No last messages, so no boxes to open, and 150 conversations so that more stays true even at
  // the largest page.
  for (int i = 0; i < 150; ++i) rest->convs.push_back(ConvOf(std::to_string(100 + i), 0));
  struct Case {
    std::optional<int64_t> limit;
    // A missing, zero or negative limit means 30, anything above 100 is cut to 100, and a value in
    // between is used as given.
    size_t want;
  } cases[] = {{std::nullopt, 30}, {0, 30}, {-5, 30}, {500, 100}, {7, 7}};
  for (const auto& c : cases) {
    auto r = engine->Threads(base::Context(), c.limit, "");
    ASSERT_TRUE(r) << Reason(r);
    // -999 stands for the missing limit in a failure's output.
    EXPECT_EQ(r->threads.size(), c.want) << (c.limit ? *c.limit : -999);
    EXPECT_TRUE(r->more);
    for (const auto& t : r->threads) EXPECT_TRUE(nodeapi::Check(t)) << t.thread_id;
  }
}

TEST_F(Views, ThreadListResumesWithAndWithoutTheCompanionsRow) {
  // Newest first; the Companion's row is the oldest of the first page of five.
  int64_t base_ms = 1767225600000;
  // Ids run from 100 to 111, except that index 4 is the Companion. A page of five is 100, 101,
  // 102, 103 and 1.
  for (int i = 0; i < 12; ++i) {
    std::string id = i == 4 ? "1" : std::to_string(100 + i);
    rest->convs.push_back(ConvOf(id, base_ms - i * 1000));
  }
  auto first = engine->Threads(base::Context(), 5, "");
  ASSERT_TRUE(first) << Reason(first);
  ASSERT_EQ(first->threads.size(), 5u);
  EXPECT_TRUE(first->more);
  // A caller may take its next `before` from the last row, or from the row above if it sets the
  // Companion's aside. Both times must lead to the same place, index 5.
  std::string with = *first->threads[4].last_at, without = *first->threads[3].last_at;
  EXPECT_EQ(with.back(), 'Z') << "times are written in UTC";
  for (const auto& before : {with, without}) {
    auto next = engine->Threads(base::Context(), 5, before);
    ASSERT_TRUE(next) << Reason(next);
    ASSERT_EQ(next->threads.size(), 5u) << before;
    EXPECT_EQ(next->threads[0].thread_id, "105") << "continued from the stored cursor, nothing served twice";
  }
  // A `before` with no key filters strictly older threads and drops those without a last message.
  rest->convs.push_back(ConvOf("999", 0));
  auto filtered = engine->Threads(base::Context(), 100, Ts(base::FromUnixMillis(base_ms - 2500)));
  // The filter time is 2.5 seconds below the newest. Indexes 0 to 2 are not older, so 3 to 11
  // remain, nine threads, and 999 has no time to compare.
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->threads.size(), 9u);
  EXPECT_EQ(filtered->threads[0].thread_id, "103");
  EXPECT_FALSE(filtered->more);
}

TEST_F(Views, ThreadListDropsTheOldestResumeKeyPastSixtyFour) {
  int64_t base_ms = 1767225600000;
  // The first three share one time: a resume point skips the two served, the time filter all three.
  for (int i = 0; i < 200; ++i)
    rest->convs.push_back(ConvOf(std::to_string(100 + i), base_ms - (i < 3 ? 0 : i * 1000)));
  auto first = engine->Threads(base::Context(), 2, "");
  ASSERT_TRUE(first);
  // The page was 100 and 101, and the key is their shared time. Thread 102 has that time too, so a
  // filter for strictly older threads would lose it.
  std::string key = *first->threads[1].last_at;
  auto resumed = engine->Threads(base::Context(), 2, key);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->threads[0].thread_id, "102");
  // 64 more distinct keys: each call lists one thread below its own `before`.
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(engine->Threads(base::Context(), 1, Ts(base::FromUnixMillis(base_ms - (10 + i) * 1000 - 1))));
  // The 64 calls above listed threads 111 to 174, each leaving its own time as a key. With the two
  // from before that is more than 64, so the oldest, this one, is gone, and the filter passes over
  // 102.
  auto again = engine->Threads(base::Context(), 2, key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->threads[0].thread_id, "103") << "the key was pushed out: the time filter answers";
}

TEST_F(Views, Previews) {
  auto poll = *EncodePollBody("Lunch?", {"soup", "salad"}, false);
  // Threads 7 and 8 have the same poll body under different types, and 9 is plain text. The last
  // message of 10, 11 and 12 is also held by the engine below, under the id ConvOf gives it: "m"
  // and the peer id.
  rest->convs = {ConvOf("7", 1000, poll, "poll"),    ConvOf("8", 1000, poll, "text"),
                 ConvOf("9", 1000, "plain", "text"), ConvOf("10", 1000, "x", "image"),
                 ConvOf("11", 1000, "x", "image"),   ConvOf("12", 1000, "gone")};
  // All these boxes come from the friend's pair, so each id needs that public key to open its
  // preview.
  for (auto k : {"8", "9", "10", "11", "12"}) rest->keys[k] = base::Base64StdEncode(peer.pub);
  auto media = Held("m10", false, "image");
  media.thread_id = "10";
  // Forty items, more than a count may show: the preview stops at 32.
  for (int i = 0; i < 40; ++i) media.media.push_back({"x" + std::to_string(i), "image", "image/png"});
  engine->Put(media);
  auto one = Held("m11", false, "image");
  one.thread_id = "11";
  one.media.push_back({"y", "image", "image/png"});
  engine->Put(one);
  auto hidden = Held("m12", false);
  hidden.thread_id = "12";
  engine->Put(hidden);
  // Hides the message for the user alone; the thread itself still appears in the list below, just
  // without a preview.
  ASSERT_TRUE(engine->Delete(base::Context(), "m12", "me"));
  auto r = engine->Threads(base::Context(), 10, "");
  ASSERT_TRUE(r) << Reason(r);
  ASSERT_EQ(r->threads.size(), 6u);
  const auto& t = r->threads;
  EXPECT_EQ(t[0].preview, "📊 Lunch?");
  EXPECT_EQ(t[0].preview_kind, std::optional<nodeapi::ChatThreadPreviewKind>("poll"));
  EXPECT_EQ(t[1].preview, "📊 Lunch?");
  EXPECT_FALSE(t[1].preview_kind) << "a poll body under type text shows its question without a kind";
  EXPECT_EQ(t[2].preview, "plain");
  EXPECT_EQ(t[3].preview_count, std::optional<int64_t>(32));
  EXPECT_EQ(t[3].preview_kind, std::optional<nodeapi::ChatThreadPreviewKind>("image"));
  EXPECT_FALSE(t[4].preview_count) << "one item is never a count";
  EXPECT_FALSE(t[5].preview) << "a message deleted for the user has no preview";
  EXPECT_FALSE(t[5].preview_mine);
  for (const auto& x : t) EXPECT_TRUE(nodeapi::Check(x)) << x.thread_id;
}

TEST_F(Views, ThreadStartRefusalOrder) {
  // The user's own id is put on the block list too, so the two refusals compete and the order
  // shows.
  engine->SetBlocked({"42", "8"});
  auto own = engine->ThreadStart(base::Context(), "42");
  EXPECT_EQ(rpc::AsError(own.error()).code, -32602) << "own id before the block list";
  EXPECT_EQ(Reason(engine->ThreadStart(base::Context(), "8")), "blocked");
  EXPECT_EQ(rpc::AsError(engine->ThreadStart(base::Context(), "").error()).code, -32602);
  // An engine without a holder, asked with the own id, must complain about the key first.
  auto keyless = Make(nullptr);
  EXPECT_EQ(Reason(keyless->ThreadStart(base::Context(), "42")), "no_key")
      << "no key before the own-id check";
  keyless->Stop();
  for (int i = 0; i < 150; ++i) rest->convs.push_back(ConvOf(std::to_string(100 + i), 0));
  // Index 130 lies on a second page at the largest page size, so finding it needs a walk through
  // the cursors.
  auto found = engine->ThreadStart(base::Context(), "230");
  ASSERT_TRUE(found) << Reason(found);
  EXPECT_EQ(found->peer->name, "P230");
  // Atom 5 is in no conversation and has no key.
  EXPECT_EQ(Reason(engine->ThreadStart(base::Context(), "5")), "not_found");
}

TEST_F(Views, ThreadSetPinIsLocalAndAFailedMuteChangesNothing) {
  // Of the two optional values, mute then pin, a missing one leaves that setting alone.
  auto pinned = engine->ThreadSet(base::Context(), "7", std::nullopt, true);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pinned, std::optional<bool>(true));
  EXPECT_TRUE(rest->mutes.empty()) << "pinning asks nothing of the server";
  rest->mute_error = kErrUnreachable;
  // Asks for a mute and an unpin in one call. The server refuses the mute, and the unpin must not
  // be applied either, or the call would be half done.
  auto failed = engine->ThreadSet(base::Context(), "7", true, false);
  EXPECT_EQ(Reason(failed), "offline");
  EXPECT_TRUE(engine->Pinned("7")) << "the pin stayed";
  EXPECT_FALSE(engine->Muted("dm", "7"));
  rest->mute_error.reset();
  auto muted = engine->ThreadSet(base::Context(), "7", true, std::nullopt);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->muted);
  // No conversation has been listed and no message is held, so the row has no last time.
  EXPECT_FALSE(muted->last_at);
}

// ---- history ----

// ---- the message store ----

// Sequences of stores into one thread, each against a stable sort of the same inserts: a match by id,
// or by client id of a message still sending, is replaced (and sorted again), anything else appended,
// sorted, and the oldest beyond 400 dropped. A page is stored as its rows one by one would be.
TEST_F(Views, StoreSequencesMatchAStableSortOfTheSameInserts) {
  // One message to store: id, seconds from the start time, and for the user's own sends a client
  // id and a status.
  struct In {
    std::string id;
    int64_t sec = 0;
    std::string client;  // empty: none
    std::string status = "sent";
  };
  // A step uses one of the two lists: direct puts, or a page that goes through History.
  struct Step {
    std::vector<In> puts;
    std::vector<In> page;  // rows of one history page (from the peer, no client ids)
  };
  auto put = [](std::vector<In> v) { return Step{std::move(v), {}}; };
  auto page = [](std::vector<In> v) { return Step{{}, std::move(v)}; };
  // run(1, 3, 10) gives ids 1, 2 and 3 at seconds 10, 11 and 12.
  auto run = [](int from, int n, int sec0, int step = 1) {
    std::vector<In> v;
    for (int i = 0; i < n; ++i) v.push_back({std::to_string(from + i), sec0 + i * step});
    return v;
  };
  // A fixed seed, so a failure comes back in the next run.
  std::mt19937 rng(7);
  std::vector<In> shuffled = run(2000, 450, 0);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Sixty new rows at seconds 50 to 109, then five older ones at 30 to 34 whose ids the case puts
  // in first. The page is thus neither sorted nor all new.
  std::vector<In> mixed_page = run(3000, 60, 50);
  for (int i = 0; i < 5; ++i) mixed_page.push_back({std::to_string(3100 + i), 30 + i});  // already held
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In "a client id sent before is not replaced", 1000 takes over c1 and is sent. Then c1b arrives
  // with the same client id and is appended, since 1000 no longer sends; 1001 replaces c1b,
  // leaving 1001 and 1000. In "past 400", the 450 shuffled puts leave seconds 50 to 449; the page
  // at -10 to 19 is older and falls out whole, and the page at 1000 pushes out the oldest 30.
  const std::vector<Case> cases = {
      {"in order", {put(run(1, 6, 0))}},
      {"out of order", {put({{"1", 5}, {"2", 1}, {"3", 4}, {"4", 2}, {"5", 3}, {"6", 0}})}},
      {"equal times", {put({{"10", 3}, {"9", 3}, {"x", 3}, {"2", 3}, {"9", 3}, {"11", 2}, {"1", 4}})}},
      {"an echo confirmed later",
       {put(run(1, 4, 0)), put({{"c1", 2, "c1", "sending"}, {"1000", 9, "c1"}, {"5", 9}})}},
      {"an echo confirmed earlier",
       {put(run(1, 4, 10)),
        put({{"c1", 20, "c1", "sending"}, {"1000", 5, "c1"}, {"c2", 21, "c2", "sending"}})}},
      {"an echo confirmed to an equal time",
       {put({{"5", 4}, {"7", 4}, {"c1", 8, "c1", "sending"}, {"6", 4}, {"1001", 4, "c1"}})}},
      {"a client id sent before is not replaced",
       {put(
           {{"c1", 1, "c1", "sending"}, {"1000", 3, "c1"}, {"c1b", 2, "c1", "sending"}, {"1001", 0, "c1"}})}},
      {"a page older than all held",
       {put(run(500, 5, 300)), page(run(100, 100, 0)), page(run(1, 100, -200))}},
      {"a page among held rows", {put(run(3100, 10, 30)), page(mixed_page)}},
      {"a page repeating a row", {put(run(1, 3, 0)), page({{"50", 10}, {"51", 11}, {"50", 12}, {"2", 13}})}},
      {"past 400", {put(shuffled), page(run(5000, 30, -10)), page(run(6000, 30, 1000))}},
  };
  auto at = [](int64_t sec) { return Ts(base::FromUnixSeconds(1767225600 + sec)); };
  // Time first, then IDLess, the engine's own order for ids, so equal times have one expected
  // order.
  auto less = [](const In& a, const In& b) { return a.sec != b.sec ? a.sec < b.sec : IDLess(a.id, b.id); };
  // The plain model the engine is measured against: a linear search and a full stable sort for
  // every message.
  auto model_put = [&](std::vector<In>& t, const In& m) {
    for (auto& h : t) {
      // A client id matches only while the held message is still sending; once confirmed, it can
      // be found just by its id.
      if (h.id == m.id || (!m.client.empty() && h.client == m.client && h.status == "sending")) {
        h = m;
        // Sorted again after a replacement, because the confirmed time may lie elsewhere: 1000 at
        // second 5 moves ahead of rows at 10.
        std::stable_sort(t.begin(), t.end(), less);
        return;
      }
    }
    t.push_back(m);
    std::stable_sort(t.begin(), t.end(), less);
    // A put adds at most one message, so dropping one restores the limit. The oldest goes, which
    // may be the message just added.
    if (t.size() > 400) t.erase(t.begin());
  };
  for (const auto& tc : cases) {
    // A fresh engine per case, so no thread carries over; the holder is shared.
    auto e = Make(holder);
    std::vector<In> model;
    // Every id ever stored, including those replaced or dropped later, which must leave the index
    // too.
    std::set<std::string> seen;
    for (const auto& st : tc.steps) {
      for (const auto& in : st.puts) {
        // A client id marks the user's own message; the rest come from the peer.
        auto m = Held(in.id, !in.client.empty());
        m.at = at(in.sec);
        m.status = in.status;
        if (!in.client.empty()) m.client_id = in.client;
        e->Put(m);
        model_put(model, in);
        seen.insert(in.id);
      }
      if (!st.page.empty()) {
        std::vector<Row> rows;
        for (const auto& in : st.page) {
          rows.push_back(PeerRow(in.id, "p" + in.id, in.sec));
          // The model takes the page row by row, which is the result that storing a whole page at
          // once must match.
          model_put(model, in);
          seen.insert(in.id);
        }
        Serve(rows);
        ASSERT_TRUE(e->History(base::Context(), "7", 100, "")) << tc.name;
      }
    }
    // The order is compared as well as the set of ids.
    std::vector<std::string> want;
    for (const auto& m : model) want.push_back(m.id);
    EXPECT_EQ(e->ThreadIDs("7"), want) << tc.name;
    // byMsg holds exactly the thread's ids.
    std::set<std::string> held(want.begin(), want.end());
    for (const auto& id : seen) {
      // An echo such as c1 shows why: once 1000 has replaced it, looking up c1 must find nothing,
      // or an action on it would reach a thread that no longer has it.
      auto t = e->MessageThread(id);
      if (held.count(id)) {
        EXPECT_EQ(t, std::optional<std::string>("7")) << tc.name << ": " << id;
        EXPECT_TRUE(e->Find(id)) << tc.name << ": " << id;
      } else {
        EXPECT_FALSE(t) << tc.name << ": " << id << " left the thread but not the index";
      }
    }
    // TearDown stops the fixture's engine alone, so this one is stopped here.
    e->Stop();
  }
}

TEST_F(Views, HistoryCursorTable) {
  // One earlier page records its edges; one held message stands for the held-cursor case.
  Serve({PeerRow("500", "a", 500), PeerRow("501", "b", 501)});
  ASSERT_TRUE(engine->History(base::Context(), "7", 30, ""));
  auto later = Held("510", false);
  // Put in directly at second 510, so no page edge knows it and it can be found just by searching
  // the held messages.
  later.at = Ts(base::FromUnixSeconds(1767225600 + 510));
  engine->Put(later);
  std::string edge_at = Ts(base::FromUnixSeconds(1767225600 + 501));
  // Each case gives the `before` asked for, then the mode and cursor expected in the request. The
  // time of 501, the newest row of the recorded page, resumes before 500, its oldest. Second 505
  // lies between held messages and takes 510 as its cursor. Where no cursor can be found, the
  // newest page is asked for.
  struct Case {
    std::string before, mode, cursor;
  } cases[] = {
      {"123", "before", "123"},                                        // a server id
      {edge_at, "before", "500"},                                      // a recorded edge
      {Ts(base::FromUnixSeconds(1767225600 + 505)), "before", "510"},  // the oldest held at or after it
      {Ts(base::FromUnixSeconds(1767225600 + 400)), "recent", ""},     // before everything held: filter
      {Ts(base::FromUnixSeconds(1767225600 + 900)), "recent", ""},     // after everything held: filter
      {"not a time", "recent", ""},                                    // unreadable
  };
  for (const auto& c : cases) {
    // Cleared so that the single recorded request belongs to this case.
    rest->hist_calls.clear();
    auto r = engine->History(base::Context(), "7", 10, c.before);
    ASSERT_TRUE(r) << c.before << " " << Reason(r);
    ASSERT_EQ(rest->hist_calls.size(), 1u);
    EXPECT_EQ(rest->hist_calls[0].mode, c.mode) << c.before;
    EXPECT_EQ(rest->hist_calls[0].before, c.cursor) << c.before;
  }
  // The time filter keeps strictly older messages.
  auto filtered = engine->History(base::Context(), "7", 10, Ts(base::FromUnixSeconds(1767225600 + 900)));
  // Both served rows are older than second 900. Message 510 is older too, but it is held and not
  // in the page, so it is not returned.
  EXPECT_EQ(filtered->messages.size(), 2u);
  Serve({PeerRow("600", "c", 950), PeerRow("601", "d", 1000)});
  filtered = engine->History(base::Context(), "7", 10, Ts(base::FromUnixSeconds(1767225600 + 1000)));
  // Row 601 has exactly the time asked for and is left out; 600 is 50 seconds older and stays.
  ASSERT_EQ(filtered->messages.size(), 1u);
  EXPECT_EQ(filtered->messages[0].message_id, "600");
}

TEST_F(Views, HistoryRowKeysHiddenRowsPollsAndReadableCopies) {
  Row bad_peer_key = PeerRow("700", "sender key opens it", 1);
  // A key that is not base64 is passed over, and the sender's key, the right one, is tried.
  bad_peer_key.peer_public_key = "not base64!";
  bad_peer_key.sender_public_key = base::Base64StdEncode(peer.pub);
  Row own = PeerRow("701", "", 2);
  // Sealed by the user to the friend, so the friend's public key opens it.
  auto [c, iv] = Seal("mine", me, peer);
  own.message = c;
  own.iv = iv;
  own.sender_id = "42";
  own.recipient_id = "7";
  // Proper base64, but 31 bytes where a box key has 32, so it fails by length and not by decoding.
  own.peer_public_key = base::Base64StdEncode(std::string(31, 'x'));
  own.sender_public_key = base::Base64StdEncode(companion.pub);  // never used for the own rows
  std::vector<Row> rows = {bad_peer_key, own, PeerRow("702", "hidden", 3)};
  auto poll = *EncodePollBody("Q", {"a", "b"}, false);
  for (int i = 0; i < 12; ++i) rows.push_back(PeerRow(std::to_string(800 + i), poll, 10 + i, "poll"));
  // The message is put in first so that there is something to hide when it is deleted for the
  // user.
  engine->Put(Held("702", false));
  ASSERT_TRUE(engine->Delete(base::Context(), "702", "me"));
  Serve(rows);
  auto r = engine->History(base::Context(), "7", 100, "");
  ASSERT_TRUE(r) << Reason(r);
  // Fifteen rows were served, three plus twelve polls, and one is hidden.
  ASSERT_EQ(r->messages.size(), 14u) << "the hidden row is never returned";
  EXPECT_EQ(r->messages[0].text, "sender key opens it");
  EXPECT_EQ(r->messages[1].text, "mine") << "own rows fall back to the peer's looked-up key";
  // Tallies are fetched for ten polls of a page at most: of 800 to 811 the two oldest are skipped.
  EXPECT_EQ(rest->polls.size(), 10u);
  EXPECT_EQ(rest->polls.front(), "802") << "the last ten polls";
  EXPECT_EQ(r->messages.back().poll->options[0].votes, 3);
  // Index 2 is poll 800, outside the last ten, so it keeps the zero from its own body.
  EXPECT_EQ(r->messages[2].poll->options[0].votes, 0);
  // The same row no longer opens: the readable copy stays.
  Row broken = bad_peer_key;
  // Forty bytes are long enough for a box with its 16-byte tag, so opening is tried and fails on
  // the content.
  broken.message = base::Base64StdEncode(std::string(40, 'z'));
  Serve({broken});
  auto again = engine->History(base::Context(), "7", 100, "");
  ASSERT_EQ(again->messages.size(), 1u);
  // The row alone would now read as failed. The engine keeps the copy it opened before, so a later
  // bad answer does not take words from the reader.
  EXPECT_EQ(again->messages[0].decrypt, "ok");
  EXPECT_EQ(again->messages[0].text, "sender key opens it");
}

TEST_F(Views, HistoryBadRowsStillBuildAndPassTheContract) {
  std::string head = *EncodePollBody("Q", {"a", "b"}, false);
  // Keeps just the first line of a real poll body; the options are then added by hand, at lengths
  // and counts chosen here.
  head = head.substr(0, head.find('\n'));
  std::string ten = head;
  // Ten options of 10000 letters each: the count is allowed, but the texts have to be cut to
  // kMaxPollOption.
  for (int i = 0; i < 10; ++i) ten += "\n○ " + std::string(10000, static_cast<char>('a' + i));
  std::string eleven = ten + "\n○ one too many";
  Row r1 = PeerRow("1", "numeric id", 1);
  Row r2 = PeerRow("2", "bad time", 2);
  // Still valid JSON, but no time can be read from it; the row must be built all the same.
  r2.timestamp = "\"yesterday-ish\"";
  Row r3 = PeerRow("3", "reactions", 3);
  // An array where an object of counts belongs.
  r3.reaction_summary = "[1,2]";
  Row r4 = PeerRow("4", ten, 4, "poll");
  Row r7 = PeerRow("8", eleven, 7, "poll");
  // No id at all, and next an id of 129 digits. Neither can name a message, and these two are the
  // rows that drop out.
  Row r5 = PeerRow("", "no id", 5);
  Row r6 = PeerRow(std::string(129, '9'), "long id", 6);
  std::string body = "{\"messages\":[";
  // The id as a 25-digit JSON number keeps its digits.
  Json row = {{"message_id", 0},
              {"message", r1.message},
              {"sender_id", "7"},
              {"recipient_id", "42"},
              {"timestamp", "2026-01-01T00:00:00Z"},
              {"message_type", "text"},
              {"iv", *r1.iv},
              {"is_encrypted", true},
              {"peerPublicKey", r1.peer_public_key}};
  std::string text = row.dump();
  // A JSON library would hold so large a number as a double and lose digits, so it is spliced into
  // the finished text. The 14 characters replaced are the quoted name, the colon and the 0.
  text.replace(text.find("\"message_id\":0"), 14, "\"message_id\":1234567890123456789012345");
  body += text + "]}";
  auto decoded = DecodeHistory(body);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rows.size(), 1u);
  EXPECT_EQ(decoded->rows[0].message_id, "1234567890123456789012345");
  std::vector<Row> rows = {decoded->rows[0], r2, r3, r4, r5, r6, r7};
  Serve(rows);
  auto r = engine->History(base::Context(), "7", 100, "");
  ASSERT_TRUE(r) << Reason(r);
  // Seven rows went in and the two with unusable ids are gone; r4 and r7 are therefore at 3 and 4.
  ASSERT_EQ(r->messages.size(), 5u) << "rows with unusable ids are dropped, the rest built";
  ASSERT_TRUE(r->messages[3].poll);
  EXPECT_EQ(r->messages[3].poll->options.size(), 10u);
  EXPECT_EQ(r->messages[3].poll->options[0].text.size(), kMaxPollOption);
  // With too many options the row stays as a message but has no poll.
  EXPECT_FALSE(r->messages[4].poll) << "eleven options are not a poll";
  EXPECT_EQ(r->messages[0].message_id, "1234567890123456789012345");
  EXPECT_EQ(r->messages[0].text, "numeric id");
  nodeapi::DmHistoryResult out{r->messages, r->more};
  // The whole result must satisfy the wire contract, whatever the rows held.
  EXPECT_TRUE(nodeapi::Check(out)) << nodeapi::Check(out).error().Text();
  // A 25-digit id never becomes a cursor or an edge.
  rest->hist_calls.clear();
  ASSERT_TRUE(engine->History(base::Context(), "7", 10, r->messages[0].at));
  EXPECT_NE(rest->hist_calls[0].before, "1234567890123456789012345");
}

TEST_F(Views, HistoryIsCutToTheLineAndWalksWithoutGaps) {
  // 250 messages of 20,000 characters, some of them control characters (six bytes each as JSON).
  std::vector<Row> all;
  for (int i = 0; i < 250; ++i) {
    // Every third text gets 10000 control characters among its 20000, so it takes 70000 bytes as
    // JSON instead of 20000.
    std::string text(20000, 'a' + i % 26);
    if (i % 3 == 0)
      for (size_t k = 0; k < text.size(); k += 2) text[k] = '\x01';
    all.push_back(PeerRow(std::to_string(1000 + i), text, i));
  }
  {
    std::lock_guard l(rest->mu);
    rest->history = [all](const HistCall& c) -> base::Result<HistPage> {
      size_t end = all.size();
      // Ids start at 1000, so id minus 1000 is the row's index and the end is exclusive: before
      // 1150 with a limit of 100 serves indexes 50 to 149.
      if (c.mode == "before") end = static_cast<size_t>(std::stoll(c.before) - 1000);
      // Compared before subtracting, since the sizes are unsigned: with 30 rows left and a limit
      // of 100 the difference would wrap around.
      size_t from = end > static_cast<size_t>(c.limit) ? end - c.limit : 0;
      HistPage p;
      p.rows.assign(all.begin() + from, all.begin() + end);
      // Says whether the server has older rows. The engine must also report more when it cut the
      // page itself, or the walk would end early.
      p.has_more = from > 0;
      return p;
    };
  }
  std::set<std::string> seen;
  std::string before;
  // Forty pages are ample for the walk; if it stalls, the count at the end falls short or an id
  // repeats.
  for (int pages = 0; pages < 40; ++pages) {
    auto r = engine->History(base::Context(), "7", 100, before);
    ASSERT_TRUE(r) << Reason(r);
    nodeapi::DmHistoryResult out{r->messages, r->more};
    EXPECT_LT(nodeapi::EncodedSize(out), size_t{1} << 20);
    ASSERT_FALSE(r->messages.empty());
    for (const auto& m : r->messages) EXPECT_TRUE(seen.insert(m.message_id).second) << m.message_id;
    if (!r->more) break;
    // The oldest message returned, not the oldest fetched: rows cut from the page lie before it
    // and must come with the next one.
    before = r->messages.front().at;
  }
  EXPECT_EQ(seen.size(), 250u);
}

// ---- actions ----

TEST_F(Views, EditRules) {
  // Of the five messages held here, 900 is the one that may be edited.
  engine->Put(Held("900", true));
  engine->Put(Held("901", false));
  auto deleted = Held("902", true);
  deleted.deleted = true;
  engine->Put(deleted);
  auto poll = Held("903", true, "poll");
  engine->Put(poll);
  engine->Put(Held("local-1", true));
  // 32769 bytes is one over the limit; 32768 is accepted further down.
  EXPECT_EQ(Reason(engine->Edit(base::Context(), "900", std::string(32769, 'x'))), "too_large");
  EXPECT_EQ(Reason(engine->Edit(base::Context(), "nope", std::string(32769, 'x'))), "too_large")
      << "the size before the lookup";
  // Blank text is a parameter error, not an edit to nothing.
  EXPECT_EQ(rpc::AsError(engine->Edit(base::Context(), "900", "  ").error()).code, -32602);
  // In turn: someone else's message, a deleted one, a poll, and one with a local id the server has
  // not named yet.
  for (auto id : {"901", "902", "903", "local-1"}) {
    auto r = engine->Edit(base::Context(), id, "new");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(Message(r.error()), "only your own words can be edited") << id;
  }
  auto ok = engine->Edit(base::Context(), "900", std::string(32768, 'y'));
  ASSERT_TRUE(ok) << Reason(ok);
  EXPECT_TRUE(ok->edited.value_or(false));
  EXPECT_FALSE(link->ai_content.empty()) << "a copy for the Companion";
  link->up = false;
  auto off = engine->Edit(base::Context(), "900", "again");
  // An edit needs the link, and as the link may come back, the refusal is marked retryable.
  EXPECT_EQ(Reason(off), "offline");
  EXPECT_TRUE(rpc::AsError(off.error()).problem->retryable);
}

TEST_F(Views, DeleteReactAndLinkErrors) {
  engine->Put(Held("910", false));
  // Stays down for the rest of the test; everything below has to work, or be refused, without it.
  link->up = false;
  ASSERT_TRUE(engine->Delete(base::Context(), "910", "me")) << "deleting for me needs no link";
  EXPECT_FALSE(engine->Delete(base::Context(), "910", "everyone"));
  // Whose message it is decides before the state of the link, so the user is not told to retry
  // something that cannot succeed.
  EXPECT_EQ(Message(engine->Delete(base::Context(), "910", "everyone").error()),
            "only your own words can be taken back");
  EXPECT_EQ(rpc::AsError(engine->Delete(base::Context(), "910", "all").error()).code, -32602);
  // The server still has the row and serves it again; the local deletion must win.
  Serve({PeerRow("910", "back", 1)});
  auto h = engine->History(base::Context(), "7", 30, "");
  EXPECT_TRUE(h->messages.empty()) << "hidden from later history";

  engine->Put(Held("911", false));
  // Seventeen emoji of four bytes each, 68 bytes in all, refused as a parameter before any call.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "👍";
  EXPECT_EQ(rpc::AsError(engine->React(base::Context(), "911", seventeen, true).error()).code, -32602);
  // Accepted although the link is down: the REST call is what must succeed.
  ASSERT_TRUE(engine->React(base::Context(), "911", "👍", true));
  EXPECT_EQ(engine->Find("911")->second.reactions.size(), 1u);
  ASSERT_TRUE(engine->React(base::Context(), "911", "👍", false));
  EXPECT_TRUE(engine->Find("911")->second.reactions.empty()) << "removal at count 1 removes the entry";
  ASSERT_TRUE(engine->React(base::Context(), "911", "🎉", false));
  // On, off, and the removal of 🎉, which was never there. The seventeen emoji never reached the
  // server.
  EXPECT_EQ(rest->reacts.size(), 3u) << "an absent emoji still calls the server";

  // A rejection is sorted by its words, without regard to case, and "blocked" is looked for before
  // "not found", as the text with both shows. Other rejections pass their words on with the line
  // break turned into a space. An error that is not a rejection becomes "internal", and its own
  // text is not shown.
  struct Case {
    base::Error err;
    std::string reason, message;
  } cases[] = {
      {socketlink::kErrNotUp, "offline", "the exchange link did not answer"},
      {base::Error::WithPayload("x", socketlink::SendRejected{"You are BLOCKED"})
           .Mark(socketlink::kErrSendRejected),
       "blocked", "this atom is blocked"},
      {base::Error::WithPayload("x", socketlink::SendRejected{"blocked and not found"})
           .Mark(socketlink::kErrSendRejected),
       "blocked", "this atom is blocked"},
      {base::Error::WithPayload("x", socketlink::SendRejected{"Not Found"})
           .Mark(socketlink::kErrSendRejected),
       "not_found", "that thought is gone"},
      {base::Error::WithPayload("x", socketlink::SendRejected{"too\nbig"}).Mark(socketlink::kErrSendRejected),
       "invalid_state", "the server did not take that: too big"},
      {base::Error("boom"), "internal", "the exchange link failed"},
  };
  for (const auto& c : cases) {
    auto e = LinkErr(c.err);
    EXPECT_EQ(Reason(e), c.reason) << c.message;
    EXPECT_EQ(Message(e), c.message);
  }
}

TEST_F(Views, ReadReceiptsOnlyInsideTheCall) {
  engine->Put(Held("920", false));
  engine->Put(Held("921", true));
  // No window named w is known yet, and that is checked before the message ids.
  EXPECT_EQ(Message(engine->Read(base::Context(), "7", {"920"}, "w").error()),
            "that window is not on screen and focused");
  windows->Set({"w", "", true, true, std::nullopt});
  // The user's own message and an unknown id are both left out, so nothing remains to mark.
  EXPECT_EQ(Message(engine->Read(base::Context(), "7", {"921", "nope"}, "w").error()),
            "none of those quivlets is open here");
  link->up = false;
  auto closed = engine->Read(base::Context(), "7", {"920"}, "w");
  EXPECT_EQ(Message(closed.error()), "the exchange link is closed");
  // Unlike an edit, a receipt is not offered for retry.
  EXPECT_FALSE(rpc::AsError(closed.error()).problem->retryable);
  link->up = true;
  ASSERT_TRUE(engine->Read(base::Context(), "7", {"920"}, "w"));
  // The receipt goes to the message's sender over the link, and the witness is told over REST as
  // well.
  EXPECT_EQ(link->calls.back(), "read 920@7");
  EXPECT_EQ(rest->witnessed, std::vector<std::string>{"920"});
  EXPECT_FALSE(engine->ReadGate("dm", "7")) << "the gate closed with the call";
  EXPECT_EQ(engine->Find("920")->second.status, "read");
  link->calls.clear();
  // The message is already read, so the call succeeds without another receipt.
  ASSERT_TRUE(engine->Read(base::Context(), "7", {"920"}, "w")) << "all sent before: nothing to do";
  EXPECT_TRUE(link->calls.empty());
  engine->Put(Held("922", false));
  // Here the window check passes, but the link finds the window out of focus when it is about to
  // send; its refusal gets its own message.
  link->fail = socketlink::kErrNotFocused;
  EXPECT_EQ(Message(engine->Read(base::Context(), "7", {"922"}, "w").error()),
            "no receipt while the window is not on screen");
}

TEST_F(Views, PollVotes) {
  auto m = Held("930", false, "poll");
  // A poll of three options with a single pick allowed.
  m.poll = nodeapi::ChatPoll{
      "Q", {{"0", "a", 0, false}, {"1", "b", 0, false}, {"2", "c", 0, false}}, false, false};
  engine->Put(m);
  // The same poll under a local id, which the server would not know.
  auto local = m;
  local.message_id = "tmp-1";
  engine->Put(local);
  // A repeated id, one past the last option, a negative one, and two picks where one is allowed.
  // The repeat is reported as a bad option, not as too many picks.
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {{"0", "0"}, "that is not an option of this poll"},
      {{"3"}, "that is not an option of this poll"},
      {{"-1"}, "that is not an option of this poll"},
      {{"1", "2"}, "this poll takes one pick"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Message(engine->PollVote(base::Context(), "930", c.ids).error()), c.message);
  EXPECT_EQ(Message(engine->PollVote(base::Context(), "tmp-1", {"0"}).error()),
            "that poll cannot be voted on");
  auto none = engine->PollVote(base::Context(), "930", {});
  ASSERT_TRUE(none) << Reason(none);
  // One recorded vote shows that none of the refusals above reached the server.
  ASSERT_EQ(rest->votes.size(), 1u);
  EXPECT_TRUE(rest->votes[0].empty()) << "an empty list is sent as it is";
  auto one = engine->PollVote(base::Context(), "930", {"2"});
  ASSERT_TRUE(one);
  // The mark comes from the server's tally, which names option 2 as the user's.
  EXPECT_TRUE(one->poll->options[2].mine);
  rest->vote_error = kErrRefused;
  EXPECT_EQ(Message(engine->PollVote(base::Context(), "930", {"1"}).error()),
            "the server did not take that vote");
}

// ---- search ----

TEST_F(Views, SearchRules) {
  // Has a web address in its text, yet "link" does not find it.
  auto gif = Held("1", false, "gif");
  gif.text = "see https://example.com";
  gif.media.push_back({"g", "gif", "image/gif"});
  engine->Put(gif);
  auto capgif = Held("2", false, "image");
  // The type is written in capitals: media types compare without case, so this counts as a gif and
  // not as an image.
  capgif.media.push_back({"c", "image", "IMAGE/GIF"});
  engine->Put(capgif);
  auto file = Held("3", false, "file");
  // Without text, a file must still be found by its kind.
  file.text.reset();
  engine->Put(file);
  auto failed = Held("4", false, "text");
  // Not opened, so its address does not make it a link, though a word search still reads its text.
  failed.decrypt = "failed";
  failed.text = "http://x.test words";
  engine->Put(failed);
  struct Case {
    std::string kind;
    std::vector<std::string> ids;
  } cases[] = {{"image", {}}, {"video", {}}, {"file", {"3"}}, {"link", {}}};
  // Searches by kind alone, with no query.
  for (const auto& c : cases) {
    nodeapi::DmSearchParams p;
    p.kind = c.kind;
    auto r = engine->Search(base::Context(), p);
    ASSERT_TRUE(r) << Reason(r);
    std::vector<std::string> ids;
    for (const auto& m : r->hits) ids.push_back(m.message_id);
    EXPECT_EQ(ids, c.ids) << c.kind;
  }
  nodeapi::DmSearchParams q;
  // Spaces around the query are dropped and case is ignored, so this finds "words".
  q.query = "  WORDS ";
  auto byword = engine->Search(base::Context(), q);
  ASSERT_EQ(byword->hits.size(), 1u) << "an unopened message still matches by its text";
  // Gif is a kind of message but not one that can be searched for, even with a good query beside
  // it.
  q.kind = "gif";
  EXPECT_EQ(Message(engine->Search(base::Context(), q).error()), "invalid params: unknown kind");
  EXPECT_EQ(Message(engine->Search(base::Context(), nodeapi::DmSearchParams{}).error()),
            "invalid params: a query or a kind is required");
}

TEST_F(Views, SearchOrderAndLimit) {
  // All 25 messages share one time, so their order rests on the ids alone.
  for (int i = 0; i < 25; ++i) {
    auto m = Held(std::to_string(i + 1), false);
    m.text = "match " + std::to_string(i);
    engine->Put(m);
  }
  nodeapi::DmSearchParams p;
  p.query = "match";
  // Zero means the default of 20, not an empty answer; five matches are left over, so more is
  // true.
  p.limit = 0;
  auto r = engine->Search(base::Context(), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits.size(), 20u);
  EXPECT_TRUE(r->more);
  EXPECT_EQ(r->hits[0].message_id, "25") << "equal times: the larger numeric id first";
  // Hits run from 25 down to 6. Compared as text, "9" would come before "10" and "25".
  EXPECT_EQ(r->hits[15].message_id, "10");
  EXPECT_EQ(r->hits[16].message_id, "9");
}

// ---- presence ----

TEST_F(Views, Presence) {
  // The circle lists the user and the Companion too, and neither may show as present.
  circle = std::vector<std::string>{"7", "8", "42", "1"};
  // Raw JSON from the link: 7 comes as a number and as text and must count once, and 99 is outside
  // the circle.
  engine->OnUsers(R"(["42", "1", "99", 7, "7", "8"])");
  EXPECT_TRUE(engine->Presence().empty()) << "nobody before the circle loads";
  // The circle load was queued on the executor; running it applies the list that arrived before.
  exec->RunUntilIdle();
  EXPECT_EQ(engine->Presence(), (std::vector<std::string>{"7", "8"}));
  // The count so far, so the checks below see just the events that follow.
  size_t n = EventNames().size();
  engine->OnUsers(R"(["8", 7])");
  EXPECT_EQ(EventNames().size(), n) << "a reorder emits nothing";
  EXPECT_EQ(circle_calls, 1) << "the circle is not due again";
  engine->PresenceDown();
  EXPECT_TRUE(engine->Presence().empty());
  // Going down with people online tells the listeners once; the second call has nothing to change.
  EXPECT_EQ(EventNames().size(), n + 1);
  engine->PresenceDown();
  EXPECT_EQ(EventNames().size(), n + 1) << "nobody online: nothing to tell";
  // A reset while a load is queued: its result is dropped.
  clk->Advance(std::chrono::seconds(301));
  // After the 301 seconds the circle is due again, so this queues a load without running it.
  engine->OnUsers(R"(["7"])");
  engine->Reset();
  // The old load finishes now, after the reset, and must not bring 7 back.
  exec->RunUntilIdle();
  EXPECT_TRUE(engine->Presence().empty());
  // Text that is no JSON list is taken as nobody online.
  engine->OnUsers("not a list");
  EXPECT_TRUE(engine->Presence().empty());
  // Numbers, null and true are turned into text, and the empty string is dropped.
  EXPECT_EQ(ParseUsers(R"([1, "2", "", null, true])"), (std::vector<std::string>{"1", "2", "null", "true"}));
}

}  // namespace
}  // namespace quiv::dm
