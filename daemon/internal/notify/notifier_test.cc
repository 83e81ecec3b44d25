#include "internal/notify/notifier.h"

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"
#include "internal/rpc/error.h"

namespace quiv::notify {
namespace {

using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<logring::CaptureLogger> log = std::make_shared<logring::CaptureLogger>();
  nodeapi::NotifyPrefs prefs;
  bool hidden = true, faces = true;
  std::set<std::string> live, viewing;
  std::vector<nodeapi::EventDataNotify> out;
  std::vector<std::string> discarded;
  std::shared_ptr<Notifier> n;

  Rig() {
    prefs.draft_ready = true;
    prefs.task_finished = true;
    Config c;
    c.clock = clk;
    c.log = log;
    c.prefs = [this] { return prefs; };
    c.hidden = [this] { return hidden; };
    c.faces = [this] { return faces; };
    c.emit = [this](const nodeapi::EventDataNotify& e) { out.push_back(e); };
    c.viewing = [this](const std::string& t) { return viewing.count(t) > 0; };
    c.live = [this](const std::string& d) { return live.count(d) > 0; };
    c.discard = [this](const std::string& d) -> base::Status {
      discarded.push_back(d);
      live.erase(d);
      return {};
    };
    n = Notifier::New(std::move(c));
  }
  void Draft(const std::string& id, bool mine = true) {
    live.insert(id);
    n->Draft(mine, id, "Bo " + id);
  }
  std::vector<std::string> Actions(const nodeapi::EventDataNotify& e) {
    std::vector<std::string> a;
    for (const auto& x : e.actions) a.push_back(x.str());
    return a;
  }
};

TEST(NotifyText, LinesAndIDs) {
  EXPECT_EQ(FirstLine("\n  \n  second line \nthird"), "  second line ");
  EXPECT_EQ(FirstLine(" \n\t\n"), "");
  EXPECT_EQ(OneLine("  a\t\n b  ", 80), "a b");
  std::string s81 = std::string(78, 'x') + " é" + "z";  // 81 code points, a space at 79
  EXPECT_EQ(OneLine(s81, 80), std::string(78, 'x') + "\xE2\x80\xA6");
  std::string e81(81 * 2, '\0');
  for (int i = 0; i < 81; ++i) e81.replace(i * 2, 2, "é");
  std::string e79;
  for (int i = 0; i < 79; ++i) e79 += "é";
  EXPECT_EQ(OneLine(e81, 80), e79 + "…");
  EXPECT_EQ(NotifyID("dm:", std::string(125, 't')), "dm:" + std::string(125, 't'));
  std::string hashed = NotifyID("dm:", std::string(126, 't'));
  EXPECT_EQ(hashed.size(), 3u + 32u);
  EXPECT_EQ(hashed.substr(0, 3), "dm:");
}

TEST(NotifyDrafts, GroupsDebounceAndDiscard) {
  Rig rig;
  // Two drafts within 1.5 s: one notice naming the first, no discard.
  rig.Draft("d1");
  rig.clk->Advance(1s);
  rig.Draft("d2");
  rig.Draft("other", false);  // another device's turn never notifies
  rig.clk->Advance(500ms);
  ASSERT_EQ(rig.out.size(), 1u);
  EXPECT_EQ(rig.out[0].notify_id, "drafts:d1");
  EXPECT_EQ(rig.out[0].target.draft_id, "d1");
  EXPECT_EQ(rig.Actions(rig.out[0]), (std::vector<std::string>{"open", "dismiss"}));
  EXPECT_EQ(rig.out[0].args.at("recipient"), "Bo d1");
  EXPECT_EQ(rig.n->Action("drafts:d1", "discard").error().Text(),
            "invalid_state: this notification has no single draft to discard");
  // A later draft joins the raised group without a new notice.
  rig.Draft("d3");
  rig.clk->Advance(2s);
  EXPECT_EQ(rig.out.size(), 1u);
  // After 10 minutes a new group; one live draft offers discard, which goes through the hub.
  rig.n->Action("drafts:d1", "dismiss");
  rig.clk->Advance(11min);
  rig.Draft("d4");
  rig.clk->Advance(1500ms);
  ASSERT_EQ(rig.out.size(), 2u);
  EXPECT_EQ(rig.Actions(rig.out[1]), (std::vector<std::string>{"open", "discard", "dismiss"}));
  EXPECT_TRUE(rig.n->Action("drafts:d4", "discard"));
  EXPECT_EQ(rig.discarded, std::vector<std::string>{"d4"});
  EXPECT_EQ(rig.n->Action("drafts:d4", "discard").error().Text(), "not_found: no such notification");
  EXPECT_EQ(rig.n->Action("drafts:d4", "snooze").error().Text(), "invalid params: unknown action");
  // A group whose drafts all went before the debounce raises nothing.
  rig.clk->Advance(11min);
  rig.Draft("d5");
  rig.live.erase("d5");
  rig.clk->Advance(1500ms);
  EXPECT_EQ(rig.out.size(), 2u);
  EXPECT_TRUE(rig.log->Contains("draft notification not raised"));
}

TEST(NotifyRules, PrefsPanelViewingAndShells) {
  Rig rig;
  rig.n->NodeTurn("t1");
  rig.n->NodeTurn("t2");
  rig.n->NodeTurn("t3");
  // Replies: only this node's turns, not aborted, with a non-blank line; whatever the panel shows.
  rig.hidden = false;
  rig.n->Complete("t1", "\n  \n", false);
  rig.n->Complete("t2", "Done.", true);
  rig.n->Complete("elsewhere", "Done.", false);
  rig.n->Complete("t3", "\nAll done here.\nMore", false);
  ASSERT_EQ(rig.out.size(), 1u);
  EXPECT_EQ(rig.out[0].kind, "companion_reply");
  EXPECT_EQ(rig.out[0].args.at("preview"), "All done here.");
  // A hands card with the panel shown raises nothing; hidden it does.
  rig.n->HandsCard("c1");
  rig.hidden = true;
  rig.n->HandsCard("c2");
  ASSERT_EQ(rig.out.size(), 2u);
  EXPECT_EQ(rig.out[1].notify_id, "hc-c2");
  // A direct message for the thread on screen raises nothing.
  rig.viewing.insert("th1");
  rig.n->DM("th1", "Ann", "hi");
  rig.n->DM("th2", "Ann", "hi");
  ASSERT_EQ(rig.out.size(), 3u);
  EXPECT_EQ(rig.out[2].copy_key, "node.notify.dm");
  // Quiet today: nothing, but the reply-failed notice still goes out.
  rig.prefs.quiet_today = true;
  rig.n->DM("th3", "Ann", "hi");
  rig.n->ReplyFailed("th3", " ", "expired");
  ASSERT_EQ(rig.out.size(), 4u);
  EXPECT_EQ(rig.out[3].copy_key, "node.notify.reply_failed.offline");
  EXPECT_EQ(rig.out[3].args.at("name"), "them");
  EXPECT_EQ(rig.out[3].notify_id, "reply-failed:th3");
  rig.prefs.quiet_today = false;

  // No shell: notices wait and are counted; a shell within 10 minutes gets them, older ones drop.
  rig.faces = false;
  rig.n->DM("th4", "Ann", "");
  rig.clk->Advance(11min);
  rig.n->DM("th5", "Bea", "yo");
  rig.n->HandsCard("c3");
  EXPECT_EQ(rig.n->Pending(), 3);
  rig.faces = true;
  rig.n->FaceAttached();
  EXPECT_EQ(rig.n->Pending(), 0);
  ASSERT_EQ(rig.out.size(), 6u);
  EXPECT_EQ(rig.out[4].target.thread_id, "th5");
  EXPECT_EQ(rig.out[5].target.card_id, "c3");
  // The panel shown drops all but direct messages; a 65th record drops the oldest.
  rig.n->PanelShown();
  EXPECT_TRUE(rig.n->Action("hc-c3", "open"));
  for (int i = 0; i < 65; ++i) rig.n->DM("x" + std::to_string(i), "A", "");
  rig.faces = false;
  rig.n->DM("late", "A", "");
  EXPECT_EQ(rig.n->Pending(), 1);
}

}  // namespace
}  // namespace quiv::notify
