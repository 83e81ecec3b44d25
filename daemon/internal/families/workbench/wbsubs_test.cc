// What a phone hears after its reads, on the manual clock: transcript items pushed while they follow
// on, a reset on the first gap, pages that end the subscription; one changes nudge per second per
// session for the subscribed, admitted phones; everything of a channel forgotten when it detaches;
// and which phones a push reaches.
#include "internal/families/workbench/wbsubs.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A phone channel; two values with the same chan are one channel.
class SubsPhone final : public consent::ConsentPhone {
 public:
  SubsPhone(std::string device, std::string scope = "drive", bool ready = true, std::string chan = "")
      : device_(std::move(device)),
        scope_(std::move(scope)),
        chan_(chan.empty() ? device_ : std::move(chan)),
        ready_(ready) {}
  std::string DeviceID() const override { return device_; }
  std::string Scope() const override { return scope_; }
  bool Ready() const override { return ready_; }
  const std::string& Chan() const { return chan_; }

 private:
  std::string device_, scope_, chan_;
  bool ready_;
};

bool SameChan(const Phone& a, const Phone& b) {
  return static_cast<const SubsPhone&>(*a).Chan() == static_cast<const SubsPhone&>(*b).Chan();
}

workbench::Item It(int64_t seq, const std::string& kind = "message") {
  workbench::Item it;
  it.seq = seq;
  it.kind = kind;
  it.role = "assistant";
  it.text = "t" + std::to_string(seq);
  return it;
}

struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::set<std::string> refused;  // devices the gate refuses
  std::vector<std::string> out;   // "device t seq" for items, "device t sid" otherwise
  std::shared_ptr<ReadSubs> subs;

  Rig() {
    SubsConfig c;
    c.clock = clk;
    c.admit = [this](const Phone& p) { return p->Ready() && !refused.count(p->DeviceID()); };
    c.send = [this](const Phone& p, const json& f) {
      std::string line = p->DeviceID() + " " + f["t"].get<std::string>();
      if (f["t"] == "wb.transcript.items") {
        EXPECT_EQ(f["items"].size(), 1u) << f.dump();
        line += " " + std::to_string(f["items"][0]["seq"].get<int64_t>());
      } else {
        line += " " + f["sid"].get<std::string>();
      }
      out.push_back(line);
    };
    c.same = SameChan;
    subs = std::make_shared<ReadSubs>(std::move(c));
  }
  std::vector<std::string> Take() { return std::exchange(out, {}); }
};

using Lines = std::vector<std::string>;

TEST(PhoneReadSubs, TranscriptPushesFollowOnAndAGapResets) {
  struct Step {
    int64_t seq = 0;    // an item of s1; 0: a read instead
    bool admit = true;  // whether the gate admits the phone for this item
    int64_t reply_last = 0, session_last = 0;
    bool has_more = false;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Lines want;
    int64_t at_end;  // the subscription's number at the end; -1: none
  } cases[] = {
      {"a read to the end subscribes at its last item; the next is pushed, a gap resets once",
       {{0, true, 5, 5}, {6}, {7}, {9}, {10}},
       {"d1 wb.transcript.items 6", "d1 wb.transcript.items 7", "d1 wb.transcript.reset s1"},
       -1},
      {"an empty transcript subscribes at 0: the first item is pushed whatever its number",
       {{0, true, 0, 0}, {42}, {43}},
       {"d1 wb.transcript.items 42", "d1 wb.transcript.items 43"},
       43},
      {"a read from beyond the end subscribes at the session's last item",
       {{0, true, 0, 7}, {8}},
       {"d1 wb.transcript.items 8"},
       8},
      {"a page that stops short ends the earlier subscription",
       {{0, true, 3, 3}, {0, true, 200, 900, true}, {4}},
       {},
       -1},
      {"a read again after a reset subscribes anew",
       {{0, true, 2, 2}, {5}, {0, true, 5, 5}, {6}},
       {"d1 wb.transcript.reset s1", "d1 wb.transcript.items 6"},
       6},
      {"an item the gate refuses leaves a gap: the next admitted item resets",
       {{0, true, 2, 2}, {3, false}, {4}},
       {"d1 wb.transcript.reset s1"},
       -1},
      {"no read, no push", {{4}, {5}}, {}, -1},
  };
  for (const auto& tc : cases) {
    Rig rig;
    auto phone = std::make_shared<SubsPhone>("d1");
    for (const auto& st : tc.steps) {
      if (st.seq == 0) {
        rig.subs->Transcript(phone, "s1", st.reply_last, st.has_more, st.session_last);
        continue;
      }
      if (st.admit) {
        rig.refused.erase("d1");
      } else {
        rig.refused.insert("d1");
      }
      rig.subs->OnItem("s1", It(st.seq));
      // Another session's items never reach this phone.
      rig.subs->OnItem("s2", It(st.seq));
    }
    EXPECT_EQ(rig.Take(), tc.want) << tc.name;
    EXPECT_EQ(rig.subs->TranscriptAt(phone, "s1"), tc.at_end) << tc.name;
  }
}

TEST(PhoneReadSubs, ChangesNudgeOncePerSecondToSubscribedAdmittedPhones) {
  Rig rig;
  auto a = std::make_shared<SubsPhone>("a"), refused = std::make_shared<SubsPhone>("r"),
       idle = std::make_shared<SubsPhone>("i"), other = std::make_shared<SubsPhone>("o"),
       unready = std::make_shared<SubsPhone>("u", "drive", false);
  rig.refused.insert("r");
  for (const auto& p : {a, refused, unready}) rig.subs->Changes(p, "s1");
  rig.subs->Changes(a, "s1");  // twice: still one subscription
  rig.subs->Changes(other, "s2");
  // Three tool results within 300 ms: one nudge, a second after the first; messages do not nudge.
  rig.subs->OnItem("s1", It(1, "tool_result"));
  rig.clk->Advance(150ms);
  rig.subs->OnItem("s1", It(2, "tool_result"));
  rig.subs->OnItem("s1", It(3, "message"));
  rig.clk->Advance(150ms);
  rig.subs->OnItem("s1", It(4, "tool_result"));
  rig.clk->Advance(699ms);
  EXPECT_EQ(rig.Take(), Lines{}) << "sent before the second was up";
  rig.clk->Advance(1ms);
  EXPECT_EQ(rig.Take(), Lines{"a wb.changes.changed s1"});
  rig.clk->Advance(5s);
  EXPECT_EQ(rig.Take(), Lines{}) << "one burst, one nudge";
  // The next burst arms a timer of its own; a turn end nudges too, and another session's nudge is
  // its own.
  rig.subs->OnItem("s1", It(5, "turn_end"));
  rig.subs->Nudge("s2");
  rig.subs->OnItem("s1", It(6, "thinking"));
  rig.clk->Advance(1s);
  Lines got = rig.Take();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"a wb.changes.changed s1", "o wb.changes.changed s2"}));
  EXPECT_TRUE(rig.subs->ChangesOf(a, "s1"));
  EXPECT_FALSE(rig.subs->ChangesOf(idle, "s1"));
}

TEST(PhoneReadSubs, ADetachedChannelIsForgottenAndCloseStopsTheNudges) {
  Rig rig;
  auto a = std::make_shared<SubsPhone>("a"), b = std::make_shared<SubsPhone>("b");
  for (const auto& p : {a, b}) {
    rig.subs->Transcript(p, "s1", 1, false, 1);
    rig.subs->Changes(p, "s1");
    rig.subs->Changes(p, "s2");
  }
  EXPECT_EQ(rig.subs->Held(), 6u);
  // The detach names the channel through a value of its own: the same channel, another object.
  rig.subs->Drop(std::make_shared<SubsPhone>("a", "drive", true, "a"));
  EXPECT_EQ(rig.subs->Held(), 3u);
  EXPECT_EQ(rig.subs->TranscriptAt(a, "s1"), -1);
  rig.subs->OnItem("s1", It(2, "tool_result"));
  rig.clk->Advance(1s);
  EXPECT_EQ(rig.Take(), (Lines{"b wb.transcript.items 2", "b wb.changes.changed s1"}));
  // A channel that attaches again is a new channel: nothing of the old one carries over.
  auto again = std::make_shared<SubsPhone>("a", "drive", true, "a-2");
  rig.subs->OnItem("s1", It(3, "tool_result"));
  rig.subs->Drop(again);
  rig.subs->Close();
  rig.clk->Advance(5s);
  EXPECT_EQ(rig.Take(), Lines{"b wb.transcript.items 3"}) << "a nudge fired after close";
  EXPECT_EQ(rig.subs->Held(), 0u);
  rig.subs->Changes(b, "s1");
  rig.subs->Transcript(b, "s1", 3, false, 3);
  EXPECT_EQ(rig.subs->Held(), 0u) << "a closed table takes no subscription";
}

TEST(PhonePushTargets, LinkThenMissionPhonesOnceEachByScopeAndGate) {
  auto drive = std::make_shared<SubsPhone>("d"), watch = std::make_shared<SubsPhone>("w", "watch"),
       unready = std::make_shared<SubsPhone>("u", "drive", false),
       again = std::make_shared<SubsPhone>("d", "drive", true, "d"),  // the link's d as a mission phone
      mission = std::make_shared<SubsPhone>("m"), refused = std::make_shared<SubsPhone>("r");
  const std::vector<Phone> link{drive, watch, unready, refused};
  const std::vector<Phone> missions{again, mission};
  std::vector<std::string> asked;
  std::function<bool(const Phone&)> gate = [&](const Phone& p) {
    asked.push_back(p->DeviceID());
    return p->DeviceID() != "r";
  };
  struct Case {
    bool drive_only, gated;
    std::vector<std::string> want, asked;
  } cases[] = {
      {false, true, {"d", "w", "m"}, {"d", "w", "r", "m"}},
      {true, true, {"d", "m"}, {"d", "r", "m"}},
      {true, false, {"d", "r", "m"}, {}},
  };
  for (const auto& tc : cases) {
    asked.clear();
    std::vector<std::string> got;
    for (const auto& p : PushTargets(link, missions, tc.drive_only,
                                     tc.gated ? gate : std::function<bool(const Phone&)>(), SameChan))
      got.push_back(p->DeviceID());
    EXPECT_EQ(got, tc.want) << tc.drive_only << tc.gated;
    EXPECT_EQ(asked, tc.asked) << tc.drive_only << tc.gated;
  }
}

}  // namespace
}  // namespace quiv::families
