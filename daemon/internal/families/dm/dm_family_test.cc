// The direct-message family through the Node's handler table and the typed binder: the methods it
// registers, their refusals, the gestures of a share, and how a banner reply's failure is told.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/core/linkproxy.h"
#include "internal/core/node_testkit.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/dm_test_util.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/dm/dm_testkit.h"
#include "internal/gateway/manager.h"
#include "internal/rpc/error.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Holds one call of the reply_failed hook in the hook's own argument order. The defaulted equality
// lets a test compare a whole list at once, so a missing or extra call fails just as a wrong kind
// does.
struct Told {
  std::string thread, name, kind;
  bool operator==(const Told&) const = default;
};

// Runs a real Node and family over a fake server, a fake link, an in-memory key holder and an
// injected clock. A test acts through Call and then looks in three places: the answer,
// link_->Sent() for what went out, and TakeTold() for what the hook was told.
class DMFamilyTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    Options no = BaseOptions();
    // The same proxy goes to the Node here and to the family below. That shared object is how a
    // presence change on the Node reaches the social link the family sets in it.
    no.links = links_;
    node_ = Node::New(no);
    node_->SetDeviceID("node-abcd");
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    rest_ = std::make_shared<dm::testutil::FakeREST>();
    // The key the server lists for 42 is the public half of the pair whose private half goes into
    // the holder, so the account and the laptop agree on the key.
    rest_->keys["42"] = base::Base64StdEncode(me_.pub);
    rest_->keys["7"] = base::Base64StdEncode(peer_.pub);
    // Id 1 is the sender of the saved Companion row in the last test.
    rest_->keys["1"] = base::Base64StdEncode(dm::testutil::NewPair('c').pub);
    rest_->convs = {dm::Conv{}};
    // This conversation is what gives thread 7 its name: RememberPeople below hands it to the
    // engine, and the hook later reports "Bea".
    rest_->convs[0].peer_id = "7";
    rest_->convs[0].display_name = "Bea";
    holder_ = dm::testutil::UnlockedHolder(me_.priv, 42);
    link_ = std::make_shared<dm::testutil::FakeLink>();

    DMOptions o;
    o.auth = std::make_shared<StaticAuth>();
    o.rest = rest_;
    o.socket_url = "wss://127.0.0.1:9/social";  // the link is never started here
    o.holder = holder_;
    o.clock = clk_;
    o.executor = exec_;
    o.log = log_;
    o.links = links_;
    // The executor is a pool, so a report need not arrive on the test's thread; mu_ guards the
    // list both here and in TakeTold.
    o.reply_failed = [this](const std::string& t, const std::string& n, const std::string& k) {
      std::lock_guard l(mu_);
      told_.push_back({t, n, k});
    };
    auto f = EnableDM(node_, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    // A result can succeed and still hold an empty pointer, so the pointer is checked too before
    // fam_ is used.
    ASSERT_TRUE(*f);
    fam_ = *f;
    // From here the engine sends through the fake link, which counts what it is given, and no
    // socket is needed.
    fam_->Engine()->SetLink(link_);
    node_->Register({"dm.send", "dm.share", "notify.reply", "notify.viewing", "dm.threads.list"});
    // The id must match the holder, StaticAuth's credentials and the key listed for 42 above, so
    // that they all name one person.
    node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
    fam_->Engine()->KeyChanged();
    fam_->Engine()->RememberPeople(rest_->convs);
  }
  // GoogleTest runs TearDown even when an ASSERT ended SetUp early, so fam_ may still be null
  // here. Draining after Stop lets queued work finish while the members it may touch, such as mu_
  // and told_ through the hook, are still there.
  void TearDown() override {
    if (fam_) fam_->Stop();
    exec_->Drain();
    NodeFixture::TearDown();
  }

  // The harness's gate and schema check are switched off so that the malformed params used below
  // get as far as the typed binder and the family, whose own refusals are what the tests compare.
  familykit::Answer Call(const std::string& method, const json& params) {
    familykit::FamilyHarness::Options o;
    o.gate = false;
    o.check_schema = false;
    return familykit::FamilyHarness(node_, wire_).Call(method, params, o);
  }
  // Takes the reports and leaves the list empty, so each check sees only what was told since the
  // one before it.
  std::vector<Told> TakeTold() {
    std::lock_guard l(mu_);
    return std::exchange(told_, {});
  }

  dm::testutil::Pair me_ = dm::testutil::NewPair('u'), peer_ = dm::testutil::NewPair('p');
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<LinkProxy> links_ = std::make_shared<LinkProxy>(nullptr);
  std::shared_ptr<Node> node_;
  std::shared_ptr<RecordingWire> wire_;
  std::shared_ptr<dm::testutil::FakeREST> rest_;
  std::shared_ptr<keys::MemoryHolder> holder_;
  std::shared_ptr<dm::testutil::FakeLink> link_;
  std::shared_ptr<DMFamily> fam_;
  std::mutex mu_;
  std::vector<Told> told_;
};

TEST_F(DMFamilyTest, RegistersItsMethodsFeatureAndLinkStatus) {
  auto built = node_->Built();
  for (const char* m : {"dm.send", "dm.share", "notify.reply", "notify.viewing"})
    EXPECT_NE(std::find(built.begin(), built.end(), m), built.end()) << m;
  EXPECT_NE(std::find(built.begin(), built.end(), "dm.threads.list"), built.end());
  auto f = node_->Features();
  EXPECT_NE(std::find(f.begin(), f.end(), "dm"), f.end());
  auto st = node_->Status();
  // Asserted before indexing, because operator[] on a non-const json object would quietly add a
  // null for a missing key.
  ASSERT_TRUE(st.contains("dm_link")) << st.dump();
  EXPECT_EQ(st["dm_link"]["state"], "resting");
}

// The presence controller drives the social link through the Node's link proxy: a face showing the
// panel opens it, hiding the panel lets it rest again.
TEST_F(DMFamilyTest, PresenceDrivesTheSocialLink) {
  EXPECT_TRUE(links_->Offers(presence::Link::Extra::kPollOnce)) << "the social side is set";
  EXPECT_EQ(node_->Status()["dm_link"]["state"], "resting");
  rpc::ClientInfo face;
  face.id = 9;
  face.kind = "face";
  node_->Attach(face);
  ASSERT_TRUE(Call("presence.set", {{"panel_visible", true}}).ok);
  // Nothing is waited for between the call and this reading, so presence.set must have moved the
  // link's state by the time it answers.
  EXPECT_EQ(node_->Status()["dm_link"]["state"], "connecting");
  ASSERT_TRUE(Call("presence.set", {{"panel_visible", false}}).ok);
  EXPECT_EQ(node_->Status()["dm_link"]["state"], "resting");
  node_->Detach(face);
}

TEST_F(DMFamilyTest, SendThroughTheBinder) {
  auto ok = Call("dm.send", {{"thread_id", "7"}, {"client_id", "c-1"}, {"text", "hi"}});
  ASSERT_TRUE(ok.ok) << ok.error.Text();
  EXPECT_EQ(ok.result["client_id"], "c-1");
  EXPECT_EQ(ok.result["state"], "sent");
  EXPECT_EQ(ok.result["message_id"], "1000");
  EXPECT_EQ(link_->Sent(), 1u);
  // The same client id again answers the record, and sends nothing more.
  auto again = Call("dm.send", {{"thread_id", "7"}, {"client_id", "c-1"}, {"text", "hi"}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.result["message_id"], "1000");
  EXPECT_EQ(link_->Sent(), 1u);

  struct Case {
    json params;
    std::string reason;  // "" : invalid params
  };
  // The refusals fall into three groups. Media is refused by reason; a thread id of ".." comes
  // back as api_error; the rest are invalid params. Among those, 42 is the signed-in atom's own
  // id, peer_id 8 disagrees with thread_id 7, one call has no client_id, one text is only spaces
  // and one is a number.
  std::vector<Case> cases = {
      {{{"thread_id", "7"}, {"client_id", "c-2"}, {"text", "x"}, {"media_ids", {"m1"}}}, "not_available_yet"},
      {{{"thread_id", ".."}, {"client_id", "c-3"}, {"text", "x"}}, "api_error"},
      {{{"thread_id", "42"}, {"client_id", "c-4"}, {"text", "x"}}, ""},
      {{{"thread_id", "7"}, {"text", "x"}}, ""},
      {{{"thread_id", "7"}, {"client_id", "c-5"}, {"text", "   "}}, ""},
      {{{"thread_id", "7"}, {"peer_id", "8"}, {"client_id", "c-6"}, {"text", "x"}}, ""},
      {{{"thread_id", "7"}, {"client_id", "c-7"}, {"text", 5}}, ""},
  };
  for (const auto& c : cases) {
    auto a = Call("dm.send", c.params);
    ASSERT_FALSE(a.ok) << c.params.dump();
    if (c.reason.empty()) {
      EXPECT_EQ(a.error.code, rpc::kInvalidParams) << c.params.dump() << " " << a.error.Text();
    } else {
      EXPECT_EQ(a.Reason(), c.reason) << c.params.dump();
    }
  }
  // Repeats the first case to read the message that goes with its reason; problem is checked
  // before it is read through.
  auto media = Call("dm.send", cases[0].params);
  ASSERT_TRUE(media.error.problem);
  EXPECT_EQ(media.error.problem->message, "photos and voice notes are not switched on");
  // The count is still the one from the first accepted send, after the repeated client id and each
  // refusal above.
  EXPECT_EQ(link_->Sent(), 1u) << "no refused send reaches the link";
}

TEST_F(DMFamilyTest, ShareNeedsAHoldOf800msOrAShortcut) {
  struct Case {
    json gesture;
    bool ok;
  };
  // The limit is inclusive: 799 ms is refused and 800 ms passes. A hold that gives no held_ms is
  // refused like one of 0 ms, while a shortcut needs no duration at all.
  std::vector<Case> cases = {
      {{{"kind", "hold"}, {"held_ms", 799}}, false},
      {{{"kind", "hold"}, {"held_ms", 800}}, true},
      {{{"kind", "shortcut"}}, true},
      {{{"kind", "hold"}}, false},
      {{{"kind", "hold"}, {"held_ms", 0}}, false},
  };
  // Counts the accepted gestures only, two of the five, so the comparison after the loop also
  // shows that a refused share sent nothing.
  size_t sent = 0;
  for (const auto& c : cases) {
    auto a = Call("dm.share", {{"peer_id", "7"}, {"text", "look at this"}, {"gesture", c.gesture}});
    EXPECT_EQ(a.ok, c.ok) << c.gesture.dump() << " " << a.error.Text();
    if (c.ok) {
      ++sent;
      EXPECT_EQ(a.result["thread_id"], "7");
      std::string id = a.result["client_id"];
      // rfind with position 0 can match only at the start, which makes it a prefix test. The id is
      // then 6 characters of "share-" and 24 more, 30 in all.
      EXPECT_EQ(id.rfind("share-", 0), 0u) << id;
      EXPECT_EQ(id.size(), 6u + 24u);
      EXPECT_EQ(a.result["state"], "sent");
    } else {
      EXPECT_EQ(a.Reason(), "gesture_required");
      ASSERT_TRUE(a.error.problem);
      EXPECT_EQ(a.error.problem->message, "a share needs the atom's own hold or shortcut");
    }
  }
  EXPECT_EQ(link_->Sent(), sent);
  // The gesture is a good one, so the refusal can only be about the text, and it is invalid params
  // instead of gesture_required. The double braces matter: {"kind", "shortcut"} alone would become
  // a two-element array, not an object.
  auto blank = Call("dm.share", {{"peer_id", "7"}, {"text", " \t "}, {"gesture", {{"kind", "shortcut"}}}});
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(blank.error.code, rpc::kInvalidParams);
  // Each share has an id of its own.
  auto a = Call("dm.share", {{"peer_id", "7"}, {"text", "one"}, {"gesture", {{"kind", "shortcut"}}}});
  // dm.send answers a repeated client id from its record without sending, so two shares under one
  // id would risk losing the second.
  auto b = Call("dm.share", {{"peer_id", "7"}, {"text", "two"}, {"gesture", {{"kind", "shortcut"}}}});
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.result["client_id"], b.result["client_id"]);
}

// Several reasons share one kind: the three about keys all read as "locked". An empty reason still
// gets a kind, "rejected", so a failure that carries no reason can be told as well.
TEST(ReplyFailKind, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"no_key", "locked"},      {"key_locked", "locked"},      {"key_mismatch", "locked"},
      {"blocked", "blocked"},    {"offline", "offline"},        {"not_signed_in", "signed_out"},
      {"too_large", "rejected"}, {"invalid_state", "rejected"}, {"", "rejected"},
  };
  for (const auto& [reason, kind] : cases) EXPECT_EQ(ReplyFailKind(reason), kind) << reason;
}

// Separates two sorts of failure. Bad params are answered to the caller only, while a refusal of a
// well-formed reply is also told through the hook. The stages share one family, so each cause is
// undone before the next is set up.
TEST_F(DMFamilyTest, BannerReplyAndHowItsRefusalIsTold) {
  auto blank = Call("notify.reply", {{"thread_id", "7"}, {"text", "  "}});
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(blank.error.code, rpc::kInvalidParams);
  EXPECT_TRUE(TakeTold().empty()) << "invalid params is no refusal to tell";
  const size_t sent = link_->Sent();
  // Each id is wrong in its own way: a word, a path, zero, a negative number and a trailing space.
  // The last shows that an id is not trimmed into a valid one: "7 " is refused although "7" is a
  // conversation.
  for (const char* thread : {"general", "../7", "0", "-7", "7 "}) {
    auto none = Call("notify.reply", {{"thread_id", thread}, {"text", "on my way"}});
    ASSERT_FALSE(none.ok) << thread;
    EXPECT_EQ(none.error.code, rpc::kInvalidParams) << thread << ": " << none.error.Text();
    EXPECT_NE(none.error.Text().find("names no conversation"), std::string::npos) << none.error.Text();
  }
  EXPECT_TRUE(TakeTold().empty()) << "a thread that names no conversation is no refusal to tell";
  EXPECT_EQ(link_->Sent(), sent);

  auto ok = Call("notify.reply", {{"thread_id", "7"}, {"text", "on my way"}});
  ASSERT_TRUE(ok.ok) << ok.error.Text();
  std::string id = ok.result["client_id"];
  EXPECT_EQ(id.rfind("reply-", 0), 0u);
  EXPECT_EQ(id.size(), 6u + 24u);
  // After the 6 characters of the prefix, the other 24 must be lower-case hex digits. The prefix
  // itself carries meaning, since ReplyFailedLater knows a banner reply by it.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
  EXPECT_TRUE(TakeTold().empty());

  // Refusals at once are told with their kind and the friend's name.
  clk_->Advance(2s);  // the block list is asked again
  {
    // The fake's lists are changed under its own lock, because the engine may read them from a
    // pool thread.
    std::lock_guard l(rest_->mu);
    rest_->blocks = {"7"};
  }
  auto blocked = Call("notify.reply", {{"thread_id", "7"}, {"text", "x"}});
  ASSERT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.Reason(), "blocked");
  // Comparing the whole list also pins the count: one refusal gives exactly one report.
  EXPECT_EQ(TakeTold(), (std::vector<Told>{{"7", "Bea", "blocked"}}));
  {
    std::lock_guard l(rest_->mu);
    rest_->blocks.clear();
  }
  // Clearing the fake's list is not enough by itself. Until the engine asks again it may still
  // hold 7 as blocked, and the next reply could then be refused for the wrong reason.
  clk_->Advance(2s);  // the block list is asked again
  holder_->Lock();
  // The holder was locked without the engine taking part, so KeyChanged has to follow, here and
  // after the unlock below.
  fam_->Engine()->KeyChanged();
  auto locked = Call("notify.reply", {{"thread_id", "7"}, {"text", "x"}});
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.Reason(), "key_locked");
  EXPECT_EQ(TakeTold(), (std::vector<Told>{{"7", "Bea", "locked"}}));
  // The key is made usable again before signing out, so that the next refusal comes from the
  // missing sign-in and not from a locked key.
  ASSERT_TRUE(holder_->Unlock());
  fam_->Engine()->KeyChanged();

  node_->SignOut();
  auto out = Call("notify.reply", {{"thread_id", "7"}, {"text", "x"}});
  ASSERT_FALSE(out.ok);
  auto told = TakeTold();
  // After a sign-out only the number of reports and the kind are fixed; the thread and name are
  // not compared.
  ASSERT_EQ(told.size(), 1u) << out.error.Text();
  EXPECT_EQ(told[0].kind, "signed_out");
}

TEST_F(DMFamilyTest, AReplyQueuedOfflineIsToldWhenItExpires) {
  // The retry and flush that the key's first generation started are over before the queue fills:
  // nothing of the engine runs beside the test.
  exec_->Drain();
  {
    std::lock_guard l(link_->mu);
    link_->up = false;
  }
  // Queueing counts as success for the caller: the answer is ok with state "queued", so there is
  // no refusal to tell at this point.
  auto q = Call("notify.reply", {{"thread_id", "7"}, {"text", "later"}});
  ASSERT_TRUE(q.ok) << q.error.Text();
  EXPECT_EQ(q.result["state"], "queued");
  // Past the age at which a queued reply may still go, as the last flush shows. The clock is the
  // injected one, so nothing really waits.
  clk_->Advance(601s);
  fam_->Engine()->Flush();
  EXPECT_TRUE(TakeTold().empty()) << "a queue waits for the link; it is not sent, nor expired, while down";
  // The queue is sent when the link is back: by then the reply is too old to go, and that is told.
  {
    std::lock_guard l(link_->mu);
    link_->up = true;
  }
  // The same call as before with only the link's state changed, which shows that a flush judges a
  // reply's age only when the link is up.
  fam_->Engine()->Flush();
  auto told = TakeTold();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].thread, "7");
  EXPECT_EQ(told[0].kind, "expired");
  // A reply that expires in the queue is entered in the same record of told replies that
  // ReplyFailedLater fills.
  EXPECT_EQ(fam_->ReplyToldCount(), 1u);
}

TEST_F(DMFamilyTest, AReplyFailingLaterIsToldOnceAndForgottenAfterTenMinutes) {
  // The engine's failure hook tells a later failure of a banner reply, and only of one: the id
  // must begin with the whole "reply-".
  fam_->ReplyFailedLater("reply-00112233445566778899aabb", "7", "Bea", "expired");
  fam_->ReplyFailedLater("share-00112233445566778899aabb", "7", "Bea", "expired");
  // Two near misses of the prefix: "reply" stops before the hyphen, and the next id has an X in
  // its place. A check of the first five letters alone would let both through.
  fam_->ReplyFailedLater("reply", "7", "Bea", "expired");
  fam_->ReplyFailedLater("replyX00112233445566778899aabb", "7", "Bea", "expired");
  // Four calls, one report: the share and the two near misses leave no trace.
  EXPECT_EQ(TakeTold(), (std::vector<Told>{{"7", "Bea", "expired"}}));

  // What was told is remembered for ten minutes on the injected clock, then let go: the record no
  // longer grows for the daemon's whole life. A second tell after the expiry is a new failure.
  clk_->Advance(DMFamily::kReplyToldFor - 1s);
  // With T for kReplyToldFor, the first reply was told at 0 and this one at T - 1s. The next comes
  // at T + 1s, when the first record has run out and this one is only 2 seconds old, which leaves
  // a count of 2.
  fam_->ReplyFailedLater("reply-ffffffffffffffffffffffff", "7", "Bea", "offline");
  clk_->Advance(2s);
  fam_->ReplyFailedLater("reply-eeeeeeeeeeeeeeeeeeeeeeee", "7", "Bea", "offline");
  EXPECT_EQ(TakeTold().size(), 2u);
  EXPECT_EQ(fam_->ReplyToldCount(), 2u) << "the first record went after ten minutes";
  // The newest record is now exactly kReplyToldFor old and the count is 0, so a record is already
  // gone at the limit itself, not just after it.
  clk_->Advance(DMFamily::kReplyToldFor);
  EXPECT_EQ(fam_->ReplyToldCount(), 0u);
}

// A saved turn of the Companion chat, as the chat history assembles it from the server's rows: each
// card is the builder's text, its keys in its kind's order, stripped of what a saved row must not
// carry (no watched flag, no vault, nothing opens from the bag's addresses).
TEST_F(DMFamilyTest, SavedCompanionTurnKeepsEachCardsKeyOrder) {
  gateway::Config gc;
  gc.clock = clk_;
  gc.executor = exec_;
  gc.log = log_;
  gc.device_id = "node-abcd";
  auto companion = gateway::Manager::New(std::move(gc));
  // No mint is set, so EnablePast falls back to the one that returns an empty string, and no
  // picture reference turns up in the cards expected below.
  DMOptions o;
  o.holder = holder_;
  o.clock = clk_;
  o.log = log_;
  auto past = EnablePast(companion, rest_, o, [] { return std::optional<dm::SelfInfo>({"42", "Ada"}); });
  ASSERT_TRUE(past);
  dm::Row r;
  r.message_id = "6100";
  r.sender_id = "1";
  r.message = "Here.";
  r.message_type = "text";
  r.timestamp = "1767225600";
  // The keys stand in a different order from the one the cards must have, so an order simply
  // copied from the input would show. The row also carries things that must not come through:
  // isWatched, web addresses, the page's html and the vault_brief block.
  r.pulse_metadata = R"json({
    "entertainment_data":{"totalCount":3,"results":[{"tmdbId":438631,"isWatched":true,"genres":["Sci-Fi","Drama"],
      "imdbRating":7.46,"type":"movie","releaseYear":2021,"title":"Dune"}]},
    "youtube_data":{"videos":[{"duration":125,"channel":"Sea Skills","title":"Knots"}]},
    "news_data":{"totalCount":40,"articles":[{"url":"https://news.example.com/h","story_id":991,
      "summary":"The new harbour opened.","category":"Local","source":"Daily Post + 12 more","title":"Harbour opens"}]},
    "quick_answer_card":{"status":"pending","allowFreeText":true,"type":"choice","prompt":"Which harbour?","cardId":"q7",
      "options":[{"icon":"N","label":"North","id":"a"},{"label":"South","id":"b"}]},
    "search_sources":[{"url":"https://www.tides.example.org/a","title":"Tide tables"}],
    "html_artifact":{"title":"Plan","html":"<p>x</p>"},
    "research_report":{"sources":[{"url":"https://tides.example.org/a","title":"Tide tables"}],
      "source_count":5,"depth":"deep","summary":"Two a day.","topic":"Tides"},
    "screenshot":{"url":"https://shots.example.net/s","title":"Shot"},
    "vault_brief":{"lines":[{"source":"mail"}],"found":9}})json";
  {
    std::lock_guard l(rest_->mu);
    rest_->history.rows = {r};
  }
  auto [turns, more] = companion->HistoryCtx(base::Context::Background(), 0, "");
  ASSERT_EQ(turns.size(), 1u);
  // The turn's id is "srv_" followed by the row's message id.
  EXPECT_EQ(turns[0].turn_id, "srv_6100");
  // Nine blocks give eight cards, the vault one being dropped. The question keeps its own id q7
  // and uses up no number, so the sources card after it is c4. Values are reshaped on the way:
  // 7.46 becomes 7.5, 125 seconds "2:05", "Daily Post + 12 more" a source and a more of 12, and
  // the numeric story_id a string. For films and news, n is the total from the data, 3 and 40, not
  // the number of items listed.
  const std::vector<std::string> want = {
      R"({"kind":"watch","card_id":"c1","of":"movies","n":3,"items":[{"title":"Dune","year":2021,"kind":"movie",)"
      R"("rating":7.5,"genres":["Sci-Fi","Drama"],"tmdb_id":438631}]})",
      R"({"kind":"video","card_id":"c2","n":1,"items":[{"title":"Knots","channel":"Sea Skills","duration":"2:05"}]})",
      R"({"kind":"news","card_id":"c3","n":40,"items":[{"title":"Harbour opens","source":"Daily Post","more":12,)"
      R"("category":"Local","summary":"The new harbour opened.","story_id":"991"}]})",
      R"({"kind":"question","card_id":"q7","prompt":"Which harbour?","type":"choice","options":[{"id":"a",)"
      R"("label":"North","icon":"N"},{"id":"b","label":"South"}],"free_text":true,"status":"pending",)"
      R"("answerable":false})",
      R"({"kind":"sources","card_id":"c4","n":1,"items":[{"title":"Tide tables","site":"tides.example.org",)"
      R"("mark":"T"}]})",
      R"({"kind":"page","card_id":"c5","title":"Plan"})",
      R"({"kind":"research","card_id":"c6","topic":"Tides","summary":"Two a day.","depth":"deep","n":5,)"
      R"("items":[{"title":"Tide tables","site":"tides.example.org"}]})",
      R"({"kind":"screenshot","card_id":"c7","title":"Shot","site":"shots.example.net"})",
  };
  // The cards are compared as text on purpose: nlohmann::json keeps object keys sorted, so
  // comparing parsed values would not notice a wrong order.
  EXPECT_EQ(turns[0].cards, want);
}

}  // namespace
}  // namespace quiv::families
