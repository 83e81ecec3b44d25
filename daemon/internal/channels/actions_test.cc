// The room engine's message actions and search over a recording link, a scripted REST client, a
// real key holder and real room keys, a manual clock and a manual executor: nothing here sleeps.
#include <gtest/gtest.h>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/channels/channels_fakes.h"
#include "internal/channels/engine.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::channels {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The calls a fake was asked, one line each, readable while the engine still runs.
class CallLog {
 public:
  // Has its own mutex, separate from the fakes' mu, so a fake can note a call before or while it
  // holds mu.
  void Note(std::string s) {
    std::lock_guard l(log_mu_);
    log_.push_back(std::move(s));
  }
  // Returns a copy, so a test can compare it while the engine goes on adding lines.
  std::vector<std::string> Log() {
    std::lock_guard l(log_mu_);
    return log_;
  }

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Every call the engine makes on the link, as one line each; failures as told.
class RecLink : public dm::testutil::FakeLink, public CallLog {
 public:
  // The two ai_ fields are kept so a test can show they arrive empty. The order matters: Edit
  // below fills the struct by position, with ev last.
  struct EditCall {
    std::string id, sealed, iv, ai_content, ai_iv;
    int64_t ev = 0;
  };
  std::vector<EditCall> edits;
  // The n-th receipt (1-based) fails with this error.
  size_t fail_read_at = 0;
  // The default is the error for a window that lost focus; tests overwrite it to try another
  // failure.
  base::Error read_error = socketlink::kErrNotFocused;
  // Asked at each receipt: what the read gate said then.
  std::function<bool()> gate;
  std::vector<bool> gate_seen;

  base::Status Delete(const base::Context&, const std::string& id) override {
    Note("delete " + id);
    return {};
  }
  base::Status Edit(const base::Context&, const std::string& id, const std::string& sealed,
                    const std::string& iv, int64_t ev, const std::string& ai_content,
                    const std::string& ai_iv) override {
    Note("edit " + id);
    std::lock_guard l(mu);
    edits.push_back({id, sealed, iv, ai_content, ai_iv, ev});
    return {};
  }
  // Records the gate's state and the line first and decides on failure afterwards, so a failed
  // receipt is in the log too.
  base::Status MarkRead(const std::string& id, const std::string& to, const std::string& room) override {
    if (gate) gate_seen.push_back(gate());
    Note("read " + id + " to=" + to + " room=" + room);
    size_t n = 0;
    for (const auto& s : Log())
      if (s.rfind("read ", 0) == 0) ++n;
    if (n == fail_read_at) return base::Fail(read_error);
    return {};
  }
  base::Status PollVote(const std::string& id) override {
    Note("vote " + id);
    return {};
  }
  base::Status React(const std::string& id, const std::string& emoji, bool on) override {
    Note("react " + id + " " + emoji + (on ? " on" : " off"));
    return {};
  }
  // Tells rooms from direct chats in the line, which lets the typing test show that the engine
  // passes room = true.
  void Typing(const std::string& chat, bool room, bool on) override {
    Note("typing " + chat + (room ? " room" : " dm") + (on ? " on" : " off"));
  }
};

// The room REST client with reactions, votes, witnessed reads and scripted history pages.
class ActREST : public testutil::FakeREST, public dm::Witnesser, public CallLog {
 public:
  // The methods below note the call before they look at these, so a refused request still appears
  // in the log.
  std::optional<base::Error> react_error, vote_error;
  dm::Tally tally;
  std::vector<dm::HistPage> pages;  // one per History call, in order; then a failure
  std::vector<std::string> asked;   // "mode cursor limit"

  base::Status React(const base::Context&, const std::string& id, const std::string& emoji,
                     bool on) override {
    Note("react " + id + " " + emoji + (on ? " on" : " off"));
    if (react_error) return base::Fail(*react_error);
    return {};
  }
  base::Result<dm::Tally> PollVote(const base::Context&, const std::string& id,
                                   const std::vector<int64_t>& picks) override {
    std::string s = "vote " + id;
    // Picks are written in the order received, so "vote 300 2 0" proves the order was kept.
    for (auto p : picks) s += " " + std::to_string(p);
    Note(s);
    if (vote_error) return base::Fail(*vote_error);
    return tally;
  }
  // One line per request with its ids at the end, such as "witness room=r device=dev-1 102 101",
  // which shows that receipts are witnessed together.
  base::Status Witness(const base::Context&, const std::vector<std::string>& ids, const std::string& room,
                       const std::string& device) override {
    std::string s = "witness room=" + room + " device=" + device;
    for (const auto& id : ids) s += " " + id;
    Note(s);
    return {};
  }
  base::Result<dm::HistPage> History(const base::Context&, const std::string& room, const std::string& mode,
                                     const std::string& cursor, int limit) override {
    std::lock_guard l(mu);
    // The room comes first in the line, as in "r before 500 100". It is recorded before the page
    // is looked up, so a request that runs out of pages is counted as well.
    asked.push_back(room + " " + mode + " " + cursor + " " + std::to_string(limit));
    if (asked.size() > pages.size()) return base::Fail(dm::kErrUnreachable);
    return pages[asked.size() - 1];
  }
};

// A room engine wired to the fakes, for a user with atom id "42". Tests put messages in directly,
// call the engine, then read the fakes' logs, the held messages and the collected events.
struct ActionsRig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  dm::testutil::Pair user = dm::testutil::NewPair('u');
  std::shared_ptr<keys::MemoryHolder> holder = dm::testutil::HolderWith(user.priv, 42);
  std::shared_ptr<ActREST> rest = std::make_shared<ActREST>();
  std::shared_ptr<RecLink> link = std::make_shared<RecLink>();
  std::shared_ptr<dm::WindowSet> windows = std::make_shared<dm::WindowSet>();
  testutil::KeyMember member;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::shared_ptr<Engine> eng;

  explicit ActionsRig(bool with_link = true) {
    // The fake server publishes the same public key the holder has, and this is set before the
    // engine starts.
    rest->own_pub = keys::EncodeB64(user.pub);
    Config c;
    c.clock = clk;
    c.executor = exec;
    c.holder = holder;
    c.rest = rest;
    c.windows = windows;
    c.device_id = [] { return std::string("dev-1"); };
    c.self = [] { return std::optional<dm::SelfInfo>(dm::SelfInfo{"42", "Me"}); };
    // Runs for each event the engine sends out. It uses the rig through this, which is why the
    // destructor stops the engine first.
    c.emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), Json::parse(data));
    };
    eng = Engine::New(c);
    if (with_link) eng->SetLink(link);
    // Key work is queued on the manual executor and run out here, so a test begins with an idle
    // engine.
    eng->KeyChanged();
    exec->RunUntilIdle();
    // Window "w1" shows room "r" on screen and focused, which Read demands.
    windows->Set({"w1", "r", true, true, false});
    // Set after the engine exists, because the lambda calls it. It reports the gate of room "r"
    // whatever room the receipt is for.
    link->gate = [this] { return eng->ReadGate("r"); };
  }
  ~ActionsRig() { eng->Stop(); }

  // Thirty-two equal bytes that differ by epoch: epoch 1 is 32 times 'b', epoch 2 is 32 times 'c'.
  // A text opened with the wrong epoch's key therefore fails.
  static std::string Key(int epoch) { return std::string(32, static_cast<char>('a' + epoch)); }
  // Puts the room's key for an epoch on the fake server, wrapped for the user. The engine learns
  // of it when it fetches the wrap.
  void Give(const std::string& room, int epoch) {
    rest->SetWrap(room, member.WrapOf(Key(epoch), epoch, user.pub));
  }
  // A held message of the room; `from` "42" is the user's own.
  nodeapi::ChatMessage Put(const std::string& room, const std::string& id, const std::string& from = "7",
                           const std::string& text = "", const std::string& at = "") {
    nodeapi::ChatMessage m;
    m.scope = "channel";
    m.message_id = id;
    m.thread_id = room;
    m.at = at.empty() ? "2026-01-01T00:00:00Z" : at;
    m.kind = "text";
    m.status = "sent";
    // Held as already opened, so a test needs no room key just to have a readable message.
    m.decrypt = "ok";
    m.text = text.empty() ? "words of " + id : text;
    m.from.atom_id = from;
    // Derived from the sender, so a test that changes from.atom_id later must change this as well.
    m.from_me = from == "42";
    eng->PutIn(false, m);
    return m;
  }
  // A poll by atom "7" in room "r" with three options, ids "0" to "2", and no votes.
  void PutPoll(const std::string& id, bool multiple, bool closed = false) {
    nodeapi::ChatMessage m;
    m.scope = "channel";
    m.message_id = id;
    m.thread_id = "r";
    m.at = "2026-01-01T00:00:00Z";
    m.kind = "poll";
    m.status = "sent";
    m.decrypt = "ok";
    m.from.atom_id = "7";
    nodeapi::ChatPoll p;
    p.question = "lunch?";
    p.multiple = multiple;
    p.closed = closed;
    for (int i = 0; i < 3; ++i) p.options.push_back({std::to_string(i), "o" + std::to_string(i), 0, false});
    m.poll = p;
    eng->PutIn(false, m);
  }
  std::vector<Json> Events(const std::string& name = "channel.updated") {
    // The engine may be adding events at the same time, so the list is read under the lock and a
    // copy is returned.
    std::lock_guard l(mu);
    std::vector<Json> out;
    for (auto& [n, d] : events)
      if (n == name) out.push_back(d);
    return out;
  }
  // Throws when the message is not held, so tests use Find where absence is a valid outcome.
  nodeapi::ChatMessage Held(const std::string& id) { return eng->Find(id).value().second; }
  // An encrypted history row of room "r" under the epoch's key.
  static dm::Row Row(const std::string& id, const std::string& text, const std::string& at, int epoch = 1) {
    dm::Row r;
    r.message_id = id;
    r.sender_id = "7";
    // The timestamp carries its own quotation marks, because the row holds it as raw JSON text.
    r.timestamp = "\"" + at + "\"";
    r.message_type = "text";
    // Sealed with the key that Give wraps for the same epoch, and enc_version names that epoch, so
    // the engine can open the row once it has the wrap.
    auto [content, iv] = testutil::SealRoom(text, Key(epoch));
    r.message = content;
    r.iv = iv;
    r.enc_version = epoch;
    r.is_encrypted = true;
    return r;
  }
};

// "reason: message" of a local API problem, or the invalid-params text.
std::string Said(const base::Error& e) { return e.Text(); }
// Invalid-params errors carry no problem, so they count as not retryable.
bool Retryable(const base::Error& e) {
  auto r = rpc::AsError(e);
  return r.problem && r.problem->retryable;
}

// ---- edit ----

TEST(RoomEdit, RefusalsChangeNothingAndSendNothing) {
  struct Case {
    const char* name;
    std::string id, text;
    bool link_up;
    std::string want;  // a piece of the error's text
    bool retryable;
  } cases[] = {
      {"blank", "100", " \t\n", true, "there is nothing to say", false},
      {"32,769 bytes", "100", std::string(32769, 'x'), true, "too_large", false},
      {"not held", "555", "new", true, "that thought is not open here", false},
      {"someone else's", "101", "new", true, "only your own words can be edited", false},
      {"a poll", "102", "new", true, "only your own words can be edited", false},
      {"deleted", "103", "new", true, "only your own words can be edited", false},
      {"not a server id", "c-9", "new", true, "only your own words can be edited", false},
      {"no key for the room", "201", "new", true, "no_key", true},
      {"link down", "100", "new", false, "offline", true},
  };
  // A new rig per case, so one refusal cannot prepare the ground for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsRig r;
    r.Give("r", 1);
    r.Put("r", "100", "42");
    r.Put("r", "101", "7");
    r.PutPoll("102", false);
    // The poll is made the user's own; otherwise the ownership test would refuse it and the test
    // of the kind would go unchecked.
    r.eng->Mutate("102", [](nodeapi::ChatMessage& m) { m.from.atom_id = "42", m.from_me = true; });
    r.Put("r", "103", "42");
    r.eng->Mutate("103", [](nodeapi::ChatMessage& m) { m.deleted = true; });
    r.Put("r", "c-9", "42");
    r.Put("q", "201", "42");  // room q has no wrap on the server
    r.link->up = c.link_up;
    // Empty for id "555", which no room holds; the comparison at the end is then skipped.
    auto before = r.eng->Find(c.id);
    auto got = r.eng->Edit(base::Context(), c.id, c.text);
    ASSERT_FALSE(got);
    EXPECT_NE(Said(got.error()).find(c.want), std::string::npos) << Said(got.error());
    EXPECT_EQ(Retryable(got.error()), c.retryable);
    // Nothing may reach the link, even in the cases that fail late, such as the missing room key.
    EXPECT_TRUE(r.link->Log().empty());
    EXPECT_TRUE(r.Events().empty());
    if (before) {
      EXPECT_EQ(r.eng->Find(c.id)->second, before->second);
    }
  }
}

// The engine first holds epoch 1, then the server moves to epoch 2. The edit must notice the
// change by itself and seal under 2.
TEST(RoomEdit, SealsWithTheNewestRoomKeyWithoutACompanionCopy) {
  ActionsRig r;
  r.Give("r", 1);
  // Loads epoch 1 up front. Without it the engine would meet epoch 2 first, and the test would not
  // show a change of key.
  ASSERT_TRUE(r.eng->FetchWrap(base::Context(), "r", true, 0s));
  r.Give("r", 2);
  r.clk->Advance(6s);  // past the wrap's freshness: the edit's key step sees epoch 2
  r.Put("r", "100", "42");
  const std::string text(Engine::kMaxText, 'y');  // exactly 32,768 bytes goes
  auto got = r.eng->Edit(base::Context(), "100", text);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(r.link->edits.size(), 1u);
  const auto& e = r.link->edits[0];
  EXPECT_EQ(e.id, "100");
  EXPECT_EQ(e.ev, 2);
  EXPECT_TRUE(e.ai_content.empty());
  EXPECT_TRUE(e.ai_iv.empty());
  // Opening with the epoch 2 key proves which key sealed the text; the ev number alone would show
  // only what the engine claimed.
  auto opened = keys::SecretboxOpen(*keys::DecodeB64(e.sealed), *keys::DecodeB64(e.iv), ActionsRig::Key(2));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), text);
  EXPECT_TRUE(got->edited.value_or(false));
  // Compared with the reply and not with the sent text, because the held copy is cut to the
  // shorter display limit.
  EXPECT_EQ(r.Held("100").text, got->text);
  auto ev = r.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["change"], "edited");
  EXPECT_EQ(ev[0]["channel_id"], "r");
  EXPECT_EQ(ev[0]["message"]["edited"], true);
}

// ---- delete ----

TEST(RoomDelete, ScopesAndTheirRefusals) {
  // The first two rows fix the order of checks: with the same bad scope, an id that is not held is
  // reported first.
  struct Case {
    const char* name;
    std::string id, scope;
    bool link_up;
    std::string want;
    bool retryable;
  } cases[] = {
      {"not held, scope all", "555", "all", true, "that thought is not open here", false},
      {"held, scope all", "100", "all", true, "scope is me or everyone", false},
      {"someone else's for everyone", "101", "everyone", true, "only your own words can be taken back",
       false},
      {"own for everyone, link down", "100", "everyone", false, "offline", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsRig r;
    r.Put("r", "100", "42");
    r.Put("r", "101", "7");
    r.link->up = c.link_up;
    auto s = r.eng->Delete(base::Context(), c.id, c.scope);
    ASSERT_FALSE(s);
    EXPECT_NE(Said(s.error()).find(c.want), std::string::npos) << Said(s.error());
    EXPECT_EQ(Retryable(s.error()), c.retryable);
    EXPECT_TRUE(r.link->Log().empty());
    EXPECT_TRUE(r.Events().empty());
    // The row with id "555" has no message to look at, so the test is skipped there.
    if (r.eng->Find(c.id)) {
      EXPECT_FALSE(r.Held(c.id).deleted.value_or(false));
    }
  }
}

// Deleting for oneself must work on someone else's message and last beyond the held copy, since
// the server still has the message.
TEST(RoomDelete, ForMeHidesAnothersMessageFromLaterPagesAndSearchesWithTheLinkDown) {
  ActionsRig r;
  // The key is needed by the search: the history rows below are sealed and must open before their
  // words can match.
  r.Give("r", 1);
  r.Put("r", "101", "7", "hello there", "2026-01-01T00:00:01Z");
  r.link->up = false;
  ASSERT_TRUE(r.eng->Delete(base::Context(), "101", "me"));
  EXPECT_TRUE(r.link->Log().empty()) << "nothing is sent for a deletion for oneself";
  EXPECT_TRUE(r.Held("101").deleted.value_or(false));
  // The words are dropped from the held copy, not just marked as deleted.
  EXPECT_FALSE(r.Held("101").text);
  ASSERT_EQ(r.Events().size(), 1u);
  EXPECT_EQ(r.Events()[0]["change"], "deleted");
  // The server still has it: the widening's page brings it again, opened, and it stays out.
  dm::HistPage page;
  // Both rows contain "hello", so the missing hit can only come from the hidden id.
  page.rows = {ActionsRig::Row("101", "hello there", "2026-01-01T00:00:01Z"),
               ActionsRig::Row("102", "hello again", "2026-01-01T00:00:02Z")};
  r.rest->pages = {page};
  nodeapi::ChannelsSearchParams p;
  p.query = "hello";
  p.channel_id = "r";
  auto got = r.eng->Search(base::Context(), p);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->hits.size(), 1u);
  EXPECT_EQ(got->hits[0].message.message_id, "102");
  // The page carried the message again in full, and it must not bring the held copy back.
  EXPECT_TRUE(r.Held("101").deleted.value_or(false));
}

// The reaction is added first so the test can show that a deletion clears reactions as well as
// text.
TEST(RoomDelete, ForEveryoneGoesOverTheLinkAndEmptiesTheMessage) {
  ActionsRig r;
  r.Put("r", "100", "42");
  r.eng->Mutate("100", [](nodeapi::ChatMessage& m) { m.reactions.push_back({"👍", 2, true}); });
  ASSERT_TRUE(r.eng->Delete(base::Context(), "100", "everyone"));
  // A single line: the deletion goes to the link once and nothing else does.
  EXPECT_EQ(r.link->Log(), (std::vector<std::string>{"delete 100"}));
  auto m = r.Held("100");
  EXPECT_TRUE(m.deleted.value_or(false));
  EXPECT_FALSE(m.text);
  EXPECT_TRUE(m.reactions.empty());
}

// ---- react ----

TEST(RoomReact, EmojiLengthsAndAMissingMessage) {
  // Each of these emoji is one code point but four bytes in UTF-8. Sixteen of them are 64 bytes,
  // so a limit counted in bytes would fail the accepting row.
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "😀";
  seventeen = sixteen + "😀";
  struct Case {
    const char* name;
    std::string id, emoji;
    std::string want;  // empty: accepted
  } cases[] = {
      {"empty", "101", "", "an emoji is required"},
      {"17 code points", "101", seventeen, "an emoji is required"},
      {"16 code points", "101", sixteen, ""},
      {"not held", "555", "👍", "that thought is not open here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsRig r;
    // Nothing needs opening to react, so no room key is given.
    r.Put("r", "101");
    auto s = r.eng->React(base::Context(), c.id, c.emoji, true);
    if (c.want.empty()) {
      EXPECT_TRUE(s);
      // Exactly one request: an accepted reaction is not asked twice.
      EXPECT_EQ(r.rest->Log().size(), 1u);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(Said(s.error()).find(c.want), std::string::npos) << Said(s.error());
      EXPECT_TRUE(r.rest->Log().empty()) << "a refused reaction asks the server nothing";
    }
  }
}

// Follows two emoji through adding and removing, then checks that a refusal by the server leaves
// the state alone.
TEST(RoomReact, GoesByRESTWithTheLinkDownAndCountsAsMine) {
  ActionsRig r;
  r.Put("r", "101");
  // Two others have already reacted, so the user's own must join that count and not start a new
  // one.
  r.eng->Mutate("101", [](nodeapi::ChatMessage& m) { m.reactions.push_back({"👍", 2, false}); });
  r.link->up = false;
  ASSERT_TRUE(r.eng->React(base::Context(), "101", "👍", true));
  ASSERT_TRUE(r.eng->React(base::Context(), "101", "🎉", true));
  EXPECT_EQ(r.rest->Log(), (std::vector<std::string>{"react 101 👍 on", "react 101 🎉 on"}));
  // The frame is still handed to an installed link, up or not.
  EXPECT_EQ(r.link->Log(), (std::vector<std::string>{"react 101 👍 on", "react 101 🎉 on"}));
  auto m = r.Held("101");
  ASSERT_EQ(m.reactions.size(), 2u);
  // The 2 already there plus the user's own. The second emoji was not there before and starts at
  // 1.
  EXPECT_EQ(m.reactions[0].count, 3);
  EXPECT_TRUE(m.reactions[0].mine);
  EXPECT_EQ(m.reactions[1].count, 1);
  ASSERT_TRUE(r.eng->React(base::Context(), "101", "🎉", false));
  EXPECT_EQ(r.Held("101").reactions.size(), 1u) << "a count falling to 0 removes the emoji";
  auto ev = r.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2]["change"], "reaction");
  // A server refusal changes nothing and tells nobody.
  r.rest->react_error = dm::kErrRefused;
  // Taking back the reaction is refused, so the count stays at 3 and not 2.
  auto s = r.eng->React(base::Context(), "101", "👍", false);
  ASSERT_FALSE(s);
  EXPECT_NE(Said(s.error()).find("api_error"), std::string::npos);
  EXPECT_EQ(r.Held("101").reactions[0].count, 3);
  // Three frames from the three accepted calls. The frame follows the server's yes, so the refused
  // fourth call adds none.
  EXPECT_EQ(r.link->Log().size(), 3u);
  EXPECT_EQ(r.Events().size(), 3u);
}

// ---- read receipts ----

TEST(RoomRead, RefusalsBeforeAnyReceipt) {
  struct Case {
    const char* name;
    std::string room, window;
    std::vector<std::string> ids;
    bool link_up;
    std::string want;
    bool retryable;
  } cases[] = {
      {"no room", "", "w1", {"101"}, true, "channel_id and window_id are required", false},
      {"no window", "r", "", {"101"}, true, "channel_id and window_id are required", false},
      {"window not focused", "r", "w2", {"101"}, true, "that window is not on screen and focused", false},
      {"none held", "r", "w1", {"555", "556"}, true, "none of those quivlets is open here", false},
      {"only own and unsent", "r", "w1", {"100", "c-1"}, true, "none of those quivlets is open here", false},
      {"held in another room", "q", "w1", {"101"}, true, "none of those quivlets is open here", false},
      {"link down", "r", "w1", {"101"}, false, "invalid_state: the exchange link is closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsRig r;
    // On screen but not focused; the row for "w2" shows that being visible is not enough.
    r.windows->Set({"w2", "r", true, false, false});
    r.Put("r", "100", "42");
    r.Put("r", "101");
    // Written by someone else but without a server id, so it cannot be receipted and counts as not
    // open here.
    r.Put("r", "c-1");
    r.link->up = c.link_up;
    auto s = r.eng->Read(base::Context(), c.room, c.ids, c.window);
    ASSERT_FALSE(s);
    EXPECT_NE(Said(s.error()).find(c.want), std::string::npos) << Said(s.error());
    EXPECT_EQ(Retryable(s.error()), c.retryable);
    EXPECT_TRUE(r.link->Log().empty());
    // The REST log must be empty too, because a read is also witnessed there.
    EXPECT_TRUE(r.rest->Log().empty());
    // A refusal must not leave the read gate open.
    EXPECT_FALSE(r.eng->ReadGate("r"));
  }
}

// Mixes an own message, a repeated id and an order that is not by time, to show which ids survive
// and in what order.
TEST(RoomRead, SendsOthersReceiptsInsideTheGateAndNotAgain) {
  ActionsRig r;
  r.Put("r", "100", "42");
  r.Put("r", "101", "7", "", "2026-01-01T00:00:01Z");
  r.Put("r", "102", "8", "", "2026-01-01T00:00:02Z");
  ASSERT_TRUE(r.eng->Read(base::Context(), "r", {"102", "100", "101", "102"}, "w1"));
  // The order follows the request, 102 before 101. The own message 100 and the second 102 are
  // gone, and "to" is empty because a room receipt names the room.
  EXPECT_EQ(r.link->Log(), (std::vector<std::string>{"read 102 to= room=r", "read 101 to= room=r"}));
  EXPECT_EQ(r.rest->Log(), (std::vector<std::string>{"witness room=r device=dev-1 102 101"}));
  // The gate was open at both receipts, and the next line shows it closed again afterwards.
  EXPECT_EQ(r.link->gate_seen, (std::vector<bool>{true, true}));
  EXPECT_FALSE(r.eng->ReadGate("r"));
  EXPECT_EQ(r.Held("101").status, "read");
  EXPECT_EQ(r.Held("100").status, "sent") << "one's own message is not receipted";
  // Reading here changes the held status without sending an update event.
  EXPECT_TRUE(r.Events().empty());
  // All read before: succeeds without a word to anyone, with the link down too.
  r.link->up = false;
  EXPECT_TRUE(r.eng->Read(base::Context(), "r", {"101", "102"}, "w1"));
  // An empty list succeeds as well, since nothing is left to do.
  EXPECT_TRUE(r.eng->Read(base::Context(), "r", {}, "w1"));
  // Both counts are as before, so neither repeated call reached the link or the server.
  EXPECT_EQ(r.link->Log().size(), 2u);
  EXPECT_EQ(r.rest->Log().size(), 1u);
}

// The receipts go one at a time, so a failure can fall between them; the row decides which error
// the second meets.
TEST(RoomRead, AFailedReceiptEndsTheCallAndKeepsThoseSentBefore) {
  struct Case {
    const char* name;
    base::Error error;
    std::string want;
    bool retryable;
  } cases[] = {
      {"window went away", socketlink::kErrNotFocused, "no receipt while the window is not on screen", false},
      {"anything else", socketlink::kErrNotUp, "the receipt did not go", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsRig r;
    r.Put("r", "101", "7", "", "2026-01-01T00:00:01Z");
    r.Put("r", "102", "7", "", "2026-01-01T00:00:02Z");
    // Message 101 succeeds and 102 fails.
    r.link->fail_read_at = 2;
    r.link->read_error = c.error;
    auto s = r.eng->Read(base::Context(), "r", {"101", "102"}, "w1");
    ASSERT_FALSE(s);
    EXPECT_NE(Said(s.error()).find(c.want), std::string::npos) << Said(s.error());
    // A window that went away gives a final refusal, while a link problem may be tried again.
    EXPECT_EQ(Retryable(s.error()), c.retryable);
    EXPECT_FALSE(r.eng->ReadGate("r")) << "the gate closes on the way out";
    // The first was marked as its receipt went; the second keeps "sent" because its receipt
    // failed.
    EXPECT_EQ(r.Held("101").status, "read");
    EXPECT_EQ(r.Held("102").status, "sent");
    // The first stays recorded: asked again, only the second goes.
    r.link->fail_read_at = 0;
    ASSERT_TRUE(r.eng->Read(base::Context(), "r", {"101", "102"}, "w1"));
    EXPECT_EQ(r.link->Log().back(), "read 102 to= room=r");
    // Two lines from the first call, the failed one included, and one from the second. A repeat of
    // 101 would make it four.
    EXPECT_EQ(r.link->Log().size(), 3u);
  }
}

// Covers reads reported from the user's other devices, for a message held here, an own message and
// one this engine does not hold.
TEST(RoomRead, ReadsElsewhereAreRecordedAndToldWithOrWithoutTheMessage) {
  ActionsRig r;
  r.Put("r", "101");
  r.Put("r", "100", "42");
  r.eng->ReadElsewhere("r", {"101", "100", "999"});
  r.eng->ReadElsewhere("", {"101"});  // no room: nothing
  auto ev = r.Events();
  // One event per id for the first call and none for the call without a room.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["change"], "read");
  EXPECT_EQ(ev[0]["message"]["status"], "read");
  EXPECT_EQ(ev[1]["message"]["status"], "sent") << "one's own message keeps its status";
  EXPECT_EQ(ev[2]["channel_id"], "r");
  EXPECT_EQ(ev[2]["message_id"], "999");
  // There is nothing held for 999, so the event names the room and the id and leaves the message
  // out.
  EXPECT_FALSE(ev[2].contains("message"));
  // Read elsewhere counts as sent here: no receipt goes for them.
  EXPECT_TRUE(r.eng->Read(base::Context(), "r", {"101", "999"}, "w1"));
  EXPECT_TRUE(r.link->Log().empty());
}

// ---- typing ----

TEST(RoomTyping, NeedsARoomAndSucceedsWithoutALink) {
  // Built without a link, where a typing sign is dropped and still succeeds.
  ActionsRig bare(false);
  EXPECT_TRUE(bare.eng->SetTyping("r", true));
  auto s = bare.eng->SetTyping("", true);
  ASSERT_FALSE(s);
  EXPECT_NE(Said(s.error()).find("channel_id is required"), std::string::npos);
  ActionsRig r;
  ASSERT_TRUE(r.eng->SetTyping("r", true));
  ASSERT_TRUE(r.eng->SetTyping("r", false));
  // The word "room" shows that the chat is named as a room and not as a direct chat.
  EXPECT_EQ(r.link->Log(), (std::vector<std::string>{"typing r room on", "typing r room off"}));
}

// ---- poll votes ----

TEST(RoomPollVote, PicksAreCheckedBeforeTheServerIsAsked) {
  // Rows with an error must reach neither the server nor the link. The last two rows are accepted:
  // an empty choice goes out as "vote 300" with no picks.
  struct Case {
    const char* name;
    std::string id;
    bool multiple;
    std::vector<std::string> picks;
    std::string want;  // empty: sent; then `sent` is the REST line
    std::string sent;
  } cases[] = {
      {"1 and 1", "300", true, {"1", "1"}, "that is not an option of this poll", ""},
      {"0 and 2 on a single-choice poll", "300", false, {"0", "2"}, "this poll takes one pick", ""},
      {"-1", "300", false, {"-1"}, "that is not an option of this poll", ""},
      {"not a number", "300", false, {"x"}, "that is not an option of this poll", ""},
      {"past the last option", "300", false, {"3"}, "that is not an option of this poll", ""},
      {"not held", "555", false, {"0"}, "that poll is not open here", ""},
      {"not a poll", "101", false, {"0"}, "that poll cannot be voted on", ""},
      {"closed", "301", false, {"0"}, "that poll cannot be voted on", ""},
      {"no picks", "300", false, {}, "", "vote 300"},
      {"two picks kept in order", "300", true, {"2", "0"}, "", "vote 300 2 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsRig r;
    r.Put("r", "101");
    // The options are 0, 1 and 2, so "3" is the first id past the end.
    r.PutPoll("300", c.multiple);
    r.PutPoll("301", false, true);
    auto got = r.eng->PollVote(base::Context(), c.id, c.picks);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(r.rest->Log(), (std::vector<std::string>{c.sent}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(Said(got.error()).find(c.want), std::string::npos) << Said(got.error());
      EXPECT_TRUE(r.rest->Log().empty());
      EXPECT_TRUE(r.link->Log().empty());
    }
  }
}

// The scripted tally differs from what a local count would give, so the numbers seen must be the
// server's.
TEST(RoomPollVote, TheTallyIsAppliedAndARefusalIsTheServers) {
  ActionsRig r;
  r.PutPoll("300", false);
  r.rest->tally.options = 3;
  // Option "2" has no entry, so a tally need not name the options without votes.
  r.rest->tally.counts = {{"0", 4}, {"1", 1}};
  // The user's vote is told by option number, here option 1.
  r.rest->tally.mine = {1};
  auto got = r.eng->PollVote(base::Context(), "300", {"1"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->poll->options[0].votes, 4);
  EXPECT_TRUE(got->poll->options[1].mine);
  // The held message carries the tally too, not just the reply.
  EXPECT_EQ(r.Held("300").poll->options[1].votes, 1);
  EXPECT_EQ(r.link->Log(), (std::vector<std::string>{"vote 300"}));
  ASSERT_EQ(r.Events().size(), 1u);
  EXPECT_EQ(r.Events()[0]["change"], "poll");
  // A refusal and an unreachable server must read differently: the first is the server's decision,
  // the second comes out as offline.
  r.rest->vote_error = dm::kErrRefused;
  auto refused = r.eng->PollVote(base::Context(), "300", {"0"});
  ASSERT_FALSE(refused);
  EXPECT_NE(Said(refused.error()).find("the server did not take that vote"), std::string::npos);
  r.rest->vote_error = dm::kErrUnreachable;
  auto down = r.eng->PollVote(base::Context(), "300", {"0"});
  ASSERT_FALSE(down);
  EXPECT_NE(Said(down.error()).find("offline"), std::string::npos);
  // The one event and the one frame are from the first vote; the two failures add nothing.
  EXPECT_EQ(r.Events().size(), 1u);
  EXPECT_EQ(r.link->Log().size(), 1u);
}

// ---- search ----

TEST(RoomSearch, ParamsAndLimits) {
  ActionsRig r;
  // 120 messages, odd numbers in room "r" and even ones in "q", one second apart: number 61 gets
  // 00:01:01. The times differ, so the order is strict.
  for (int i = 0; i < 120; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    r.Put(i % 2 ? "r" : "q", std::to_string(1000 + i), "7", "Hello number " + std::to_string(i), at);
  }
  // A missing, zero or negative limit becomes 20 and 500 is cut to 100. With 120 matches both
  // leave more to fetch.
  struct Case {
    const char* name;
    std::optional<std::string> query, kind;
    std::optional<int64_t> limit;
    std::string want;  // an error, or empty
    size_t hits;
    bool more;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, "a query or a kind is required", 0, false},
      {"blank query", "   ", std::nullopt, std::nullopt, "a query or a kind is required", 0, false},
      {"kind gif", "hello", "gif", std::nullopt, "unknown kind", 0, false},
      {"no limit", " HELLO ", std::nullopt, std::nullopt, "", 20, true},
      {"limit 0", "hello", std::nullopt, 0, "", 20, true},
      {"limit -5", "hello", std::nullopt, -5, "", 20, true},
      {"limit 500", "hello", std::nullopt, 500, "", 100, true},
      {"limit 7", "number 11", std::nullopt, 7, "", 7, true},  // 11, 110..119 match
      {"a kind alone", std::nullopt, "link", std::nullopt, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodeapi::ChannelsSearchParams p;
    p.query = c.query;
    // Set only when the row names one, so "neither" really tests a missing kind and not an empty
    // one.
    if (c.kind) p.kind = nodeapi::ChannelsSearchParamsKind(*c.kind);
    p.limit = c.limit;
    auto got = r.eng->Search(base::Context(), p);
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(Said(got.error()).find(c.want), std::string::npos) << Said(got.error());
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->hits.size(), c.hits);
    EXPECT_EQ(got->more, c.more);
    // Compares times as text, which works because they share one fixed format.
    for (size_t i = 1; i < got->hits.size(); ++i)
      EXPECT_GT(got->hits[i - 1].message.at, got->hits[i].message.at) << "newest first";
  }
  EXPECT_TRUE(r.rest->asked.empty()) << "no room named, nothing widened";
}

// The scripted pages reach back in time, and the requests asked show how each page's cursor is
// chosen.
TEST(RoomSearch, OneRoomIsWidenedFromItsOldestServerIDAndOnlyItIsSearched) {
  ActionsRig r;
  r.Give("r", 1);
  ASSERT_TRUE(r.eng->FetchWrap(base::Context(), "r", true, 0s));
  r.Put("r", "c-0", "42", "pear draft", "2026-01-01T00:00:00Z");  // an echo, no server id
  r.Put("r", "500", "7", "pear five hundred", "2026-01-01T00:05:00Z");
  // Matches the query but lies in another room, so it must not be among the hits.
  r.Put("q", "600", "7", "pear elsewhere", "2026-01-01T00:06:00Z");
  dm::HistPage p1, p2;
  p1.rows = {ActionsRig::Row("400", "pear four", "2026-01-01T00:04:00Z"),
             ActionsRig::Row("450", "apple", "2026-01-01T00:04:30Z")};
  // Announces older rows, so a second page is asked for; has_more = false on that page ends the
  // widening.
  p1.has_more = true;
  p2.rows = {ActionsRig::Row("300", "pear three", "2026-01-01T00:03:00Z")};
  p2.has_more = false;
  r.rest->pages = {p1, p2};
  nodeapi::ChannelsSearchParams p;
  p.query = "pear";
  p.channel_id = "r";
  auto got = r.eng->Search(base::Context(), p);
  ASSERT_TRUE(got) << got.error().Text();
  // The first cursor is 500, the oldest held id from the server, since the draft c-0 has none. The
  // second is 400, the oldest row of the page just read.
  EXPECT_EQ(r.rest->asked, (std::vector<std::string>{"r before 500 100", "r before 400 100"}));
  std::vector<std::string> ids;
  for (const auto& h : got->hits) ids.push_back(h.message.message_id);
  // Newest first, with the draft last. 450 was fetched but does not contain the word, and 600 is
  // in the other room.
  EXPECT_EQ(ids, (std::vector<std::string>{"500", "400", "300", "c-0"}));
  EXPECT_FALSE(got->more);
  // Three pages at most, and a failure ends the widening quietly.
  ActionsRig w;
  dm::HistPage more;
  // The same page is served again and again, so the cursor stays at 10 and only the page limit can
  // stop the widening.
  more.rows = {ActionsRig::Row("10", "x", "2026-01-01T00:00:10Z")};
  more.has_more = true;
  w.rest->pages = {more, more, more, more};
  ASSERT_TRUE(w.eng->Search(base::Context(), p));
  // Four pages were on offer and three were asked for. Nothing was held at first, so the widening
  // starts from "recent" with an empty cursor, hence the two spaces.
  EXPECT_EQ(w.rest->asked, (std::vector<std::string>{"r recent  100", "r before 10 100", "r before 10 100"}));
  ActionsRig f;
  ASSERT_TRUE(f.eng->Search(base::Context(), p)) << "a failed page leaves what is held";
  // No pages are scripted, so the first request fails and no second one is tried.
  EXPECT_EQ(f.rest->asked.size(), 1u);
}

// The reply must stay below one mebibyte, so the engine has to drop hits even when the limit would
// allow them.
TEST(RoomSearch, HitsAreCutToFitTheReplyLine) {
  ActionsRig r;
  // 100 matching messages of 20,000 code points are some 2 MB as JSON.
  for (int i = 0; i < 100; ++i)
    r.Put("r", std::to_string(1000 + i), "7", "needle " + std::string(dm::kMaxText - 7, 'z'),
          "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60) + "Z");
  nodeapi::ChannelsSearchParams p;
  p.query = "needle";
  // The same as the number of messages, so when "more" comes back true it is due to the size cut
  // and not to the limit.
  p.limit = 100;
  auto got = r.eng->Search(base::Context(), p);
  ASSERT_TRUE(got) << got.error().Text();
  // The lower bound catches a cut that goes too far. At about 20,000 bytes each, some fifty
  // messages fit.
  EXPECT_GT(got->hits.size(), 10u);
  EXPECT_LT(got->hits.size(), 100u);
  EXPECT_TRUE(got->more);
  // Measured on the encoded reply, 1,048,576 bytes, so the JSON around the texts counts too.
  EXPECT_LT(nodeapi::Encode(*got).size(), size_t{1} << 20);
}

// MessageText answers with the text and a flag. A message that cannot be used gives a false flag,
// while a locked key is an error, so callers must check both.
TEST(RoomSearch, KeyStateAndTheLinkGuardsLookup) {
  ActionsRig r;
  r.Put("r", "101", "7", "see https://example.org");
  auto t = r.eng->MessageText("r", "101");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->second);
  EXPECT_EQ(t->first, "see https://example.org");
  EXPECT_FALSE(r.eng->MessageText("q", "101")->second) << "only in the room that holds it";
  EXPECT_FALSE(r.eng->MessageText("r", "555")->second);
  // Still held, but marked as not opened, so its text must not be handed out.
  r.eng->Mutate("101", [](nodeapi::ChatMessage& m) { m.decrypt = "key_missing"; });
  EXPECT_FALSE(r.eng->MessageText("r", "101")->second);
  // The same message was readable a moment ago; once the key is locked, held text is refused as
  // well.
  r.holder->Lock();
  auto locked = r.eng->MessageText("r", "101");
  ASSERT_FALSE(locked);
  EXPECT_NE(Said(locked.error()).find("key_locked"), std::string::npos);
  nodeapi::ChannelsSearchParams p;
  p.query = "see";
  // Search has the same rule, although it could find the word among the held messages.
  auto s = r.eng->Search(base::Context(), p);
  ASSERT_FALSE(s);
  EXPECT_NE(Said(s.error()).find("key_locked"), std::string::npos);
}

}  // namespace
}  // namespace quiv::channels
