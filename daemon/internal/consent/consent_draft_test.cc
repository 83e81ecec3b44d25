// The draft store: its checks in order, the 32 waiting and the 10-minute life, the one-use seats,
// the start grant look-up, re-showing, and the drops.
#include "internal/consent/consent_draft.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/clock/manual.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Sessions kept in a map that the tests fill. Only Get gives real answers; the other methods
// satisfy the interface.
class Sessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    auto it = recs.find(sid);
    // An error, not an empty record, is what leads the store to refuse with unknown_session.
    if (it == recs.end()) return base::Fail("workbench: unknown session");
    return it->second;
  }
  std::vector<workbench::Record> List() const override { return {}; }
  base::Status SendBytes(const std::string&, std::string_view) override { return {}; }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("workbench: not here");
  }
  base::Status Stop(const std::string&) override { return {}; }
  std::map<std::string, workbench::Record> recs;
};

// Answers from two plain fields: modes for Mode and pending for PendingPrompts. The remaining
// methods return fixed values.
class Prompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  base::Status Approve(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return false; }
  void ExpectCompanionText(const std::string&, const std::string&) override {}
  std::string Mode(const std::string& sid) const override {
    auto it = modes.find(sid);
    // A session without an entry reads as an empty mode, which the store refuses for text.
    return it == modes.end() ? "" : it->second;
  }
  std::pair<workbench::Approval, bool> PendingByID(const std::string&) const override { return {{}, false}; }
  std::vector<workbench::Approval> PendingPrompts(const std::string& sid) const override {
    if (!pending.count(sid)) return {};
    // One approval is enough, because the store only asks whether the list is empty.
    workbench::Approval a;
    a.sid = sid;
    return {a};
  }
  uint64_t PromptGen(const std::string&) const override { return 0; }
  void RefreshChoices(const std::string&) override {}
  int ReleaseHolds(const std::string&) override { return 0; }
  bool TakeDialog(const std::string&) override { return false; }
  bool TypingPaused(const std::string&) const override { return false; }
  std::map<std::string, std::string> modes;
  std::set<std::string> pending;
};

// Wires a Drafts to in-memory parts and records what it sends and audits. The callbacks read the
// fixture's fields at each call, so a test can switch paused, enabled, phones or paired midway.
class DraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sessions share kind, state, folder and branch and differ in seat flag and mode, so a
    // refusal can be traced to one of those two.
    auto put = [&](const std::string& sid, bool seat, const std::string& mode) {
      workbench::Record r;
      r.sid = sid;
      r.kind = "claude";
      r.state = "idle";
      r.seat = seat;
      r.name = "name " + sid;
      r.cwd = "/home/ann/code/proj";
      r.branch = "main";
      sessions.recs[sid] = r;
      prompts.modes[sid] = mode;
    };
    // Has the seat flag but no laptop seat, so an accepted draft here gets a one-use seat.
    put("seat", true, "default");
    // The reverse: no seat flag, but seat_for finds "seat-L" for it, so no seat is minted.
    put("laptop", false, "acceptEdits");
    put("plain", false, "default");
    put("bypass", true, "bypassPermissions");
    put("unseen", true, "");
    // This and "autoseat" have the same mode; only the auto_seat callback tells them apart.
    put("auto", true, "auto");
    put("autoseat", true, "auto");
    DraftsConfig c;
    c.clock = clk;
    // Draft ids and one-use seats draw on the same counter. The first text draft on "seat" takes
    // id1 and its seat becomes seat1-id2.
    c.new_id = [this] { return "id" + std::to_string(++ids); };
    c.enabled = [this] { return enabled; };
    c.paused = [this] { return paused; };
    c.sessions = &sessions;
    c.prompts = &prompts;
    c.seat_for = [this](const std::string& sid) -> std::optional<Seat> {
      if (sid != "laptop" || !laptop_seat) return std::nullopt;
      return Seat{"seat-L", sid, {}, {}};
    };
    c.auto_seat = [](const std::string& sid) { return sid == "autoseat"; };
    c.labels = [](const std::string&, const std::string& text) {
      return text.find("http") != std::string::npos ? std::vector<std::string>{"has_link"}
                                                    : std::vector<std::string>{};
    };
    c.grants = std::make_shared<workbench::GrantMap>(
        std::map<std::string, workbench::Grant>{{"g1", {"g1", "/home/ann/code/proj", "", false}},
                                                {"g2", {"g2", "/home/ann/code/Other", "", false}},
                                                {"other", {"other", "/home/ann/x/thing", "", false}}});
    // The trailing slash on g1 checks that paths are cleaned before matching. The id "other" and
    // the folder "Other" of g2 clash once folded, which gives the ambiguous case.
    c.repo_grants = [] {
      return std::vector<workbench::Grant>{{"g1", "/home/ann/code/proj/", "", false},
                                           {"g2", "/home/ann/code/Other", "", false},
                                           {"other", "/home/ann/x/thing", "", false}};
    };
    c.send = [this](const json& f, const std::string& device) {
      // The frame is recorded even when phones is 0, so an entry in sent shows that a send was
      // tried, not that a phone took it.
      sent.push_back({f, device});
      return phones;
    };
    c.paired = [this] { return paired; };
    c.audit = [this](const std::string& event, const std::string&, const std::string& sid, int64_t,
                     const std::string& outcome, const std::string& reason) {
      // The reason is put last so that a test can compare the end of a row.
      rows.push_back(event + " " + sid + " " + outcome + " " + reason);
    };
    drafts = std::make_unique<Drafts>(std::move(c));
  }
  // Sets the one origin the store accepts, so the draft gets past the first check unless a test
  // changes it.
  Draft D(const std::string& kind, const std::string& sid, const std::string& text = "") {
    Draft d;
    d.kind = kind;
    d.sid = sid;
    d.text = text;
    d.origin = "app_ws";
    return d;
  }
  // Keeps the order of sending, which lets tests check which draft went first as well as how many.
  std::vector<std::string> Gone(const std::string& reason) {
    std::vector<std::string> out;
    for (const auto& [f, dev] : sent)
      if (f["t"] == "wb.draft.gone" && f["reason"] == reason) out.push_back(f["draft_id"]);
    return out;
  }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  Sessions sessions;
  Prompts prompts;
  bool enabled = true, paused = false, laptop_seat = true;
  int phones = 1, paired = 1, ids = 0;
  std::vector<std::pair<json, std::string>> sent;
  std::vector<std::string> rows;
  std::unique_ptr<Drafts> drafts;
};

// Each case fails at one check and expects its reason, then accepted drafts mark the limits, and
// last come the checks that depend on switches.
TEST_F(DraftsTest, OfferChecksInOrder) {
  struct Case {
    std::string what;
    Draft d;
    std::string reason;
  };
  // Changes a copy and returns it, so a case with one unusual field fits on one line.
  auto with = [&](Draft d, auto f) {
    f(d);
    return d;
  };
  std::vector<Case> cases = {
      {"origin", with(D("text", "seat", "hi"), [](Draft& d) { d.origin = "email"; }), "origin_refused"},
      {"no origin", with(D("text", "seat", "hi"), [](Draft& d) { d.origin = ""; }), "origin_refused"},
      {"unknown kind", D("launch", "seat", "hi"), "bad_message"},
      {"start without grant", D("start", ""), "bad_message"},
      {"start unknown grant", with(D("start", ""), [](Draft& d) { d.grant_id = "nope"; }), "not_found"},
      {"4001 bytes", D("text", "seat", std::string(4001, 'a')), "bad_message"},
      {"white space only", D("text", "seat", " \t\x01\n "), "bad_message"},
      {"!", D("text", "seat", "!rm -rf"), "command_prefix"},
      {"/", D("text", "seat", "/clear"), "command_prefix"},
      {"#", D("text", "seat", "# note"), "command_prefix"},
      {"no session", D("text", "gone", "hi"), "unknown_session"},
      {"plain session", D("text", "plain", "hi"), "not_seat_session"},
      {"bypass mode", D("text", "bypass", "hi"), "mode_refused"},
      {"mode never seen", D("text", "unseen", "hi"), "mode_refused"},
      {"auto, not an auto seat", D("text", "auto", "hi"), "mode_refused"},
  };
  for (auto& c : cases) {
    auto r = drafts->OfferDraft(c.d);
    // Must be an ASSERT: reading error() from a successful result would be undefined.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().reason, c.reason) << c.what;
    // Compares the end of the newest audit row, which shows that the refusal was recorded as well
    // as returned.
    EXPECT_EQ(rows.back().substr(rows.back().size() - c.reason.size()), c.reason) << c.what;
  }
  // None of the refused drafts may have reached the store.
  EXPECT_EQ(drafts->Waiting(), 0u);
  EXPECT_TRUE(drafts->OfferDraft(D("text", "autoseat", "hi")));
  // The largest accepted size, one byte below the refused case above.
  EXPECT_TRUE(drafts->OfferDraft(D("text", "seat", std::string(4000, 'a'))));
  // The command prefix check applies to "text" only, so a proposal may begin with "!".
  EXPECT_TRUE(drafts->OfferDraft(D("proposal", "seat", "!ls")));
  // The prompt stays open for the rest of the test. "paused" and "not_enabled" can then only be
  // reported if those checks run before the prompt check.
  prompts.pending.insert("seat");
  EXPECT_EQ(drafts->OfferDraft(D("text", "seat", "hi")).error().reason, "prompt_pending");
  paused = true;
  EXPECT_EQ(drafts->OfferDraft(D("text", "seat", "hi")).error().reason, "paused");
  paused = false;
  enabled = false;
  EXPECT_EQ(drafts->OfferDraft(D("text", "seat", "hi")).error().reason, "not_enabled");
}

// Follows drafts through their life: seat choice, card contents, selective drop, expiry, eviction,
// taking, and proposals, which skip the store.
TEST_F(DraftsTest, CardsSeatsAndTheStore) {
  // On a seat session without a laptop seat: a one-use seat, minted and audited.
  auto one = drafts->OfferDraft(D("text", "seat", "look at http://x"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->second, std::vector<std::string>{"has_link"});
  // Sending an accepted card writes no audit row, so the minting row is the newest.
  EXPECT_EQ(rows.back(), "seat seat ok one_use_minted");
  json card = sent.back().first;
  EXPECT_EQ(card["t"], "wb.draft");
  // rfind with position 0 looks only at the start of the string, making this a prefix test.
  EXPECT_EQ(card["draft"]["seat_id"].get<std::string>().rfind("seat1-", 0), 0u);
  // Grant and name are empty in the digest even though the card shows the session's name.
  EXPECT_EQ(card["draft"]["sha256"], DraftHash("text", "seat", "", "", "look at http://x"));
  EXPECT_EQ(card["draft"]["repo"], "proj");
  EXPECT_EQ(card["draft"]["branch"], "main");
  EXPECT_EQ(card["draft"]["labels"], json({"has_link"}));
  EXPECT_EQ(card["draft"]["expires_at"], "2026-01-01T00:10:00Z");
  // On the laptop seat.
  auto riding = drafts->OfferDraft(D("stop", "laptop", "ignored"));
  ASSERT_TRUE(riding);
  EXPECT_EQ(sent.back().first["draft"]["seat_id"], "seat-L");
  EXPECT_EQ(sent.back().first["draft"]["text"], "");
  // The laptop seat ends: its drafts are discarded, one-use drafts stay.
  drafts->DropWhere("laptop", "discarded", true);
  // The draft on "seat" has a one-use seat, so this call removes nothing and the list below holds
  // only the laptop draft.
  drafts->DropWhere("seat", "discarded", true);
  EXPECT_EQ(Gone("discarded"), std::vector<std::string>{riding->first});
  EXPECT_TRUE(drafts->Peek(one->first));

  // Still there at 600 s, gone after, told at the next purge.
  clk->Advance(600s);
  // Exactly at the limit the draft is still alive; one more second passes it.
  EXPECT_TRUE(drafts->Peek(one->first));
  clk->Advance(1s);
  // Time passing alone sends nothing. Peek does not purge, so the phones hear of the expiry only
  // from the Purge that follows.
  EXPECT_TRUE(Gone("expired").empty());
  drafts->Purge();
  EXPECT_EQ(Gone("expired"), std::vector<std::string>{one->first});

  // The 33rd evicts the oldest.
  std::vector<std::string> made;
  // The laptop seat serves all 33, so no one-use seats are minted and the ids run on without gaps.
  for (int i = 0; i < 33; ++i) made.push_back(drafts->OfferDraft(D("interrupt", "laptop"))->first);
  EXPECT_EQ(drafts->Waiting(), 32u);
  EXPECT_EQ(Gone("replaced"), std::vector<std::string>{made[0]});
  EXPECT_EQ(drafts->Take(made[1])->id, made[1]);
  EXPECT_FALSE(drafts->Take(made[1]));
  // 32 were waiting and one was taken, which leaves 31.
  EXPECT_EQ(drafts->Drop("paused"), 31);
  EXPECT_EQ(Gone("paused").size(), 31u);

  // A proposal is shown, never stored; with no phone it is refused.
  sent.clear();
  // "plain" has no seat of any sort; a proposal leaves OfferDraft before seats are looked at.
  EXPECT_TRUE(drafts->OfferDraft(D("proposal", "plain", "git status")));
  EXPECT_EQ(sent.back().first["t"], "wb.propose");
  EXPECT_EQ(drafts->Waiting(), 0u);
  phones = 0;
  EXPECT_EQ(drafts->OfferDraft(D("proposal", "plain", "git status")).error().reason, "no_phone");
}

// Covers the cutting of names, the grant look-up, text cleaning, and showing a stored draft again
// to phones that are present, absent or newly attached.
TEST_F(DraftsTest, StartNamesGrantsAndReshow) {
  std::string two, three;
  // Builds 200 bytes of two-byte letters and 300 bytes of three-byte signs, both well over the
  // 80-byte limit.
  for (int i = 0; i < 100; ++i) {
    two += "\xc3\xa9";
    three += "\xe2\x82\xac";
  }
  // 80 bytes hold 40 two-byte letters exactly. Of the three-byte signs 26 fit, making 78; a cut at
  // 80 would split the 27th.
  for (const auto& [name, want] : std::vector<std::pair<std::string, size_t>>{{two, 80}, {three, 78}}) {
    // A start drops the sid it was given, so the card must show an empty one.
    Draft d = D("start", "ignored");
    d.grant_id = "g1";
    d.name = name;
    ASSERT_TRUE(drafts->OfferDraft(d));
    json card = sent.back().first["draft"];
    EXPECT_EQ(card["name"].get<std::string>().size(), want);
    EXPECT_EQ(card["sid"], "");
    EXPECT_EQ(card["repo"], "proj");
  }
  EXPECT_EQ(drafts->StartGrant(" proj ")->id, "g1");
  // The folder is "Other", so this match needs case folding; ids are compared exactly.
  EXPECT_EQ(drafts->StartGrant("OTHER")->id, "g2");
  EXPECT_FALSE(drafts->StartGrant(""));
  EXPECT_EQ(drafts->StartGrant("thing")->id, "other");
  // One grant by its id and another by its folder's name: two matches find nothing.
  EXPECT_FALSE(drafts->StartGrant("other"));
  // The leading tab becomes a blank and is trimmed, CR LF leaves two spaces, 0x7F and U+0085
  // vanish, and the stray 0xFF turns into U+FFFD.
  EXPECT_EQ(CleanDraftText("\ta\r\nb\x7f\xc2\x85 \xff"), "a  b \xef\xbf\xbd");

  // Re-show: an unknown draft, another session, a digest that differs; no phone but one paired.
  auto d = drafts->OfferDraft([&] {
    Draft x = D("text", "seat", "hello");
    x.src_sha = std::string(64, 'a');
    return x;
  }());
  ASSERT_TRUE(d);
  EXPECT_EQ(drafts->ReshowDraft("seat", "nope", "")->reason, "unknown_draft");
  EXPECT_EQ(drafts->ReshowDraft("laptop", d->first, "")->reason, "unknown_draft");
  EXPECT_EQ(drafts->ReshowDraft("seat", d->first, std::string(64, 'b'))->reason, "unknown_draft");
  // The stored digest is in lower case and this one in upper case; they count as equal. An empty
  // result is success.
  EXPECT_FALSE(drafts->ReshowDraft("seat", d->first, std::string(64, 'A')));
  EXPECT_EQ(rows.back(), "release seat ok shown");
  // With no phone taking the card, the paired one is enough for success, though the audit reason
  // changes. With none paired as well, it is refused.
  phones = 0;
  EXPECT_FALSE(drafts->ReshowDraft("seat", d->first, ""));
  EXPECT_EQ(rows.back(), "release seat ok waiting_phone");
  paired = 0;
  EXPECT_EQ(drafts->ReshowDraft("seat", d->first, "")->reason, "no_phone");
  // A phone that attaches gets the waiting cards.
  sent.clear();
  phones = 1;
  drafts->PushTo("dev1");
  ASSERT_EQ(sent.size(), 3u);  // the two starts and the text, in arrival order
  // PushTo must address the phone that attached and not send to all.
  for (const auto& [f, dev] : sent) EXPECT_EQ(dev, "dev1");
  EXPECT_EQ(sent[2].first["draft"]["draft_id"], d->first);
  EXPECT_NE(DraftHash("text", "a", "", "", "x"), DraftHash("text", "a", "", "", "y"));
  // Joined without separators both would hash the same bytes, so this fails if the zero bytes are
  // left out.
  EXPECT_NE(DraftHash("text", "ab", "", "", ""), DraftHash("text", "a", "b", "", ""));
}

}  // namespace
}  // namespace quiv::consent
