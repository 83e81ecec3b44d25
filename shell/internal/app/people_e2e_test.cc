// People in the built face, black-box, as a person meets it: the account's key handed over by the
// phone, a conversation with Bo at the test cloud (its messages sealed to the account), the rooms
// window's People room read and written in. One app start; each step finds its elements on the
// accessibility bus, acts through XTest, checks what reached the cloud or the opener, and saves a
// picture of the rooms window that must carry ink. Bo's history is long (2,000 messages before the
// two that wait unread), so the thread opening at its newest and a send landing in view are
// checked against a list that is far taller than its window.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "internal/clock/clock.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/room_routes.h"
#include "testing/cloud/social.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::KnownKey;
using quiv::apptest::kPaintedInk;
using quiv::apptest::Unhex;
using quiv::testing::Box;
using quiv::testing::Query;

constexpr const char* kPanel = "Companion";
constexpr const char* kRooms = "Quivlets";
constexpr const char* kOpenRooms = "Open your rooms";
constexpr const char* kComposer = "Message Bo";
constexpr const char* kMarkup = "<b>bold?</b> <img src=x onerror=alert(1)>";
constexpr const char* kLink = "https://example.org/trail";
constexpr const char* kLocked =
    "Your account key is locked on this computer. Unlock it to read and send messages.";
constexpr const char* kBo = "7";
constexpr const char* kCompanionAtom = "1";
constexpr const char* kSpace = "77";
constexpr const char* kThread = "Messages with Bo";
// Bo's row in the list is named by his name, then what is known of it ("Bo, 1 unread, 7:01 AM: …").
constexpr const char* kBoRow = "Bo, ";
constexpr const char* kActionsFor = "Actions for ";
constexpr int kOlder = 2000;

class PeopleEndToEnd : public quiv::apptest::FaceRig {
 protected:
  // The fixture's account with its key published; Bo and the Companion as peers with keys of their
  // own; Bo's conversation with two messages (markup, then a link) waiting at the cloud.
  quiv::apptest::RigOptions Options() {
    quiv::apptest::RigOptions o;
    o.account = [this](quiv::testcloud::Account& a) {
      quiv::apptest::UseKnownAccount(a);
      tables_ = quiv::testcloud::InstallDMRoutes(*cloud_);
      // A Space with Cy and Di, its keys of three epochs held by its members.
      rooms_ = std::make_shared<quiv::testcloud::Rooms>(cloud_.get(), quiv::clock::Real());
      rooms_->Install();
      quiv::testcloud::RoomSpec space;
      space.id = kSpace;
      space.name = "Hiking";
      space.owner = "8";
      space.user = a.id;
      space.members = {{"8", "Cy", "", ""}, {"9", "Di", "", ""}};
      space.last_ms = 1797577200000;
      spaces_ok_ = rooms_->Make(space);
      bo_.Publish(*cloud_);
      companion_.Publish(*cloud_);
      const std::string me = a.id, pub = a.encryption_key_b64;
      const std::string first = std::string("Hi Ann ") + kMarkup;
      const std::string second = std::string("The trail map: ") + kLink;
      // A week of older talk, five minutes apart, before the two new ones.
      std::vector<json> rows;
      for (int i = 0; i < kOlder; ++i)
        rows.push_back(bo_.Row(me, pub, "Older note " + std::to_string(i), std::to_string(1000 + i),
                               quiv::apptest::CloudStamp(i * 5)));
      rows.push_back(bo_.Row(me, pub, first, "5001", "2026-12-18T07:00:00Z"));
      rows.push_back(bo_.Row(me, pub, second, "5002", "2026-12-18T07:01:00Z"));
      std::lock_guard<std::mutex> l(tables_->mu);
      tables_->history[kBo] = std::move(rows);
      tables_->conversations.insert(
          tables_->conversations.begin(),
          quiv::testcloud::ConversationRow(bo_, me, pub, "Bo", 1, second, "5002", 1797577260000));
      cloud_->Social().SetCallHistory(CallLog(me), false);
      opts_.daemon_args = {"--key-file", (keys_ / "key.json").string(), "--socket-url",
                           cloud_->Url("social", true)};
    };
    return o;
  }

  void SetUp() override {
    quiv::apptest::FaceRig::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/quiv-people-keys-XXXXXX";
    keys_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!keys_.empty()) fs::remove_all(keys_);
  }

  // The call log at the cloud: Bo's missed call this morning, this computer's video call to him
  // yesterday (12 minutes), and one of his that was declined, newest first, in the cloud's own rows.
  static std::vector<json> CallLog(const std::string& me) {
    auto row = [&](const char* id, const std::string& from, const char* type, const char* status,
                   const char* started, json answered, json ended) {
      return json{
          {"id", id},         {"peerUserId", kBo},    {"initiatorId", from},  {"callType", type},
          {"status", status}, {"endReason", nullptr}, {"startedAt", started}, {"answeredAt", answered},
          {"endedAt", ended}};
    };
    return {row("0b9c2f1e-7d4a-4c3b-9e8f-1a2b3c4d5e01", kBo, "audio", "missed", "2026-12-18T06:40:00Z",
                nullptr, nullptr),
            row("0b9c2f1e-7d4a-4c3b-9e8f-1a2b3c4d5e02", me, "video", "ended", "2026-12-17T18:00:00Z",
                "2026-12-17T18:00:04Z", "2026-12-17T18:12:04Z"),
            row("0b9c2f1e-7d4a-4c3b-9e8f-1a2b3c4d5e03", kBo, "audio", "declined", "2026-12-16T09:30:00Z",
                nullptr, nullptr)};
  }

  // "calls": the rooms window's Calls lists the cloud's call log with what happened, counts the
  // missed call until it is opened, and "Call back" rings Bo (the call is then cancelled and its
  // window closed, so the rooms window is whole again for what follows).
  void CallsFlow() {
    input_->RaiseWindow(kRooms);
    EXPECT_TRUE(Until([&] {
      auto p = look_->Find({.window = kRooms, .role = "push button", .contains = "Calls"});
      return p && p->name == "Calls 1";
    })) << "the sidebar counts the missed call\n"
        << Why(kRooms);
    ASSERT_TRUE(OpenRoom("Calls")) << Why(kRooms);
    ASSERT_TRUE(Wait({.window = kRooms, .role = "list", .name = "Recent calls"}, 30s)) << Why(kRooms);
    for (const char* what : {"Bo, Missed call", "Bo, Outgoing video call · 12 min", "Bo, Declined"})
      EXPECT_TRUE(Wait({.window = kRooms, .contains = what})) << what << "\n" << Why(kRooms);
    // Opened: the calls are seen, on the daemon's setting as in the sidebar.
    EXPECT_TRUE(Until([&] {
      auto p = look_->Find({.window = kRooms, .role = "push button", .contains = "Calls"});
      return p && p->name == "Calls";
    })) << Why(kRooms);
    json seen = FaceCall("settings.get");
    EXPECT_TRUE(seen.contains("result") && seen["result"].contains("calls_seen_at")) << seen.dump();
    EXPECT_GE(Shoot("people-08-calls", WindowOf(kRooms)), kPaintedInk);

    const auto invites = [&] {
      int n = 0;
      for (const auto& f : cloud_->Social().FramesOf("call_signal")) {
        const json to = f["data"].value("to", json());
        if (f["data"].value("event", "") == "invite" &&
            (to.is_string() ? to.get<std::string>() : to.dump()) == kBo)
          ++n;
      }
      return n;
    };
    const int before = invites();
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Call Bo back"})) << Why(kRooms);
    EXPECT_TRUE(Until([&] { return invites() > before; }, 30s)) << "no invite to Bo reached the cloud";
    EXPECT_TRUE(Wait({.window = kRooms, .contains = "Calling Bo"}, 10s)) << Why(kRooms);
    Shoot("people-09-calling-back", WindowOf(kRooms));
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Cancel"})) << Why(kRooms);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Close"}, 30s)) << Why(kRooms);
    EXPECT_TRUE(Until([&] {
      return !look_->Find({.window = kRooms, .role = "push button", .name = "Close"});
    })) << Why(kRooms);
  }

  // True when the element that reads `text` lies whole inside the thread's list as the bus draws it.
  bool InThread(const std::string& text) {
    auto list = look_->Find({.window = kRooms, .role = "list", .name = kThread});
    // The message's row (the list beside it names Bo's row by its preview too).
    auto row = look_->Find({.window = kRooms, .role = "article", .contains = text});
    if (!list || !row || row->box.Empty()) return false;
    const auto& a = list->box;
    const auto& b = row->box;
    return b.y >= a.y && b.y + b.h <= a.y + a.h && b.x >= a.x && b.x + b.w <= a.x + a.w;
  }

  // What Bo reads in the one-to-one sends that reached the cloud, in order.
  std::vector<std::string> ReadByBo() {
    std::vector<std::string> out;
    for (const auto& f : cloud_->Social().FramesOf("send_pulse")) {
      const json& d = f["data"];
      out.push_back(bo_.Open(d.value("message", ""), d.value("iv", ""), d.value("sender_public_key", ""))
                        .value_or("(does not open)"));
    }
    return out;
  }

  // The buttons that act on one message ("React to Bo's message at 7:05 AM", …, "Actions for …"),
  // as one box: the bar the row draws beside its bubble.
  Box BarOf(const std::string& actions_for) {
    const std::string what = actions_for.substr(std::string(kActionsFor).size());
    Box bar{};
    for (const auto& b : look_->FindAll({.window = kRooms, .role = "push button", .contains = what})) {
      if (b.box.Empty()) continue;
      if (bar.Empty()) {
        bar = b.box;
        continue;
      }
      const int x1 = std::max(bar.x + bar.w, b.box.x + b.box.w),
                y1 = std::max(bar.y + bar.h, b.box.y + b.box.h);
      bar.x = std::min(bar.x, b.box.x);
      bar.y = std::min(bar.y, b.box.y);
      bar.w = x1 - bar.x;
      bar.h = y1 - bar.y;
    }
    return bar;
  }
  double InkIn(const Box& b) {
    auto shot = quiv::testing::Shot::Take(x_->Display());
    return shot ? shot->Ink(b) : -1;
  }

  // The "rows" flow, on Bo's open thread at the rooms window's own size: the header's name first
  // and whole beside its icon buttons; no row draws its actions at rest, the row under the pointer
  // does; every row and every control is named apart.
  void RowsFlow() {
    const Box win = WindowOf(kRooms);
    // The list is beside the thread: no way back to it.
    EXPECT_FALSE(look_->Find({.window = kRooms, .role = "push button", .name = "Back to the list"}))
        << Why(kRooms);
    auto head = Wait({.window = kRooms, .role = "heading", .name = "Bo"});
    auto mute = Wait({.window = kRooms, .role = "toggle button", .name = "Mute"});
    auto pin = Wait({.window = kRooms, .role = "toggle button", .name = "Pin"});
    ASSERT_TRUE(head && mute && pin) << Why(kRooms);
    // The name takes the width the buttons leave: room for 24 characters of the header's 16 px
    // type, and the buttons after it, all inside the window.
    EXPECT_GE(head->box.w, 230) << "the name's box is " << head->box.w << " px wide";
    EXPECT_LE(head->box.x + head->box.w, mute->box.x);
    EXPECT_LE(pin->box.x + pin->box.w, win.x + win.w);
    EXPECT_LE(mute->box.w, 40) << "Mute is an icon";

    // At rest (the focus in the composer, the pointer on the header): the rows' actions are in the
    // tree but not drawn. The link clicked before left the focus in its row, which draws them.
    ASSERT_TRUE(ClickOn({.window = kRooms, .name = kComposer})) << Why(kRooms);
    ASSERT_TRUE(Focused({.window = kRooms, .name = kComposer})) << Why(kRooms);
    input_->Move(head->box.CentreX(), head->box.CentreY());
    auto list = look_->Find({.window = kRooms, .role = "list", .name = kThread});
    ASSERT_TRUE(list) << Why(kRooms);
    std::vector<std::string> menus;
    for (const auto& e : look_->FindAll({.window = kRooms, .role = "push button", .contains = kActionsFor}))
      if (!e.box.Empty() && list->box.Holds(e.box.CentreX(), e.box.CentreY())) menus.push_back(e.name);
    ASSERT_GE(menus.size(), 2u) << Why(kRooms);
    EXPECT_TRUE(Until(
        [&] {
          for (const auto& m : menus)
            if (InkIn(BarOf(m)) > 0.01) return false;
          return true;
        },
        5s))
        << "a row draws its actions at rest\n"
        << Why(kRooms);
    EXPECT_GE(Shoot("people-08-rows-at-rest", win), kPaintedInk);

    // The pointer over Bo's newest message: that row's actions are drawn, the others' are not.
    auto row = look_->Find({.window = kRooms, .role = "article", .contains = "Are you bringing water?"});
    ASSERT_TRUE(row) << Why(kRooms);
    const std::string water =
        kActionsFor + row->name.substr(0, row->name.find(", ")) + "'s message at " +
        row->name.substr(row->name.find(", ") + 2, row->name.find(": ") - row->name.find(", ") - 2);
    ASSERT_TRUE(look_->Find({.window = kRooms, .role = "push button", .name = water}))
        << water << Why(kRooms);
    input_->Move(row->box.CentreX(), row->box.CentreY());
    EXPECT_TRUE(Until([&] { return InkIn(BarOf(water)) > 0.03; }, 5s))
        << "the row under the pointer does not draw its actions (ink " << InkIn(BarOf(water)) << ")\n"
        << Why(kRooms);
    for (const auto& m : menus)
      if (m != water) EXPECT_LT(InkIn(BarOf(m)), 0.01) << m << " is drawn too";
    EXPECT_GE(Shoot("people-09-row-under-the-pointer", win), kPaintedInk);

    // Every row and every control of a row is named apart.
    std::set<std::string> rows, controls;
    size_t n_rows = 0, n_controls = 0;
    for (const auto& a : look_->FindAll({.window = kRooms, .role = "article"})) {
      ++n_rows;
      rows.insert(a.name);
    }
    for (const auto& b :
         look_->FindAll({.window = kRooms, .role = "push button", .contains = " message at "})) {
      ++n_controls;
      controls.insert(b.name);
    }
    EXPECT_GE(n_rows, 3u);
    EXPECT_EQ(rows.size(), n_rows) << "two rows share a name";
    EXPECT_GE(n_controls, 4 * n_rows / 2);
    EXPECT_EQ(controls.size(), n_controls) << "two controls share a name";
    EXPECT_NE(row->name.find(": Are you bringing water?"), std::string::npos) << row->name;
    input_->Move(head->box.CentreX(), head->box.CentreY());
  }

  // A hold never moves under its hint: a tap on "Resume hands" shows "Hold to confirm…" and leaves
  // the button where it was; a hold at the spot the tap landed on resumes the hands.
  void HoldStaysPut() {
    const Query resume{.window = kRooms, .role = "push button", .name = "Resume hands"};
    auto before = Settled(resume);
    ASSERT_TRUE(before) << Why(kRooms);
    input_->Click(before->box.CentreX(), before->box.CentreY());
    ASSERT_TRUE(Wait({.window = kRooms, .contains = "Hold to confirm"}, 5s) ||
                Wait({.window = kRooms, .contains = "Ctrl+Enter"}, 1s))
        << Why(kRooms);
    EXPECT_GE(Shoot("people-10-hold-hint", WindowOf(kRooms)), kPaintedInk);
    auto after = look_->Find(resume);
    ASSERT_TRUE(after) << Why(kRooms);
    EXPECT_EQ(after->box, before->box) << "the hint moved its button";
    input_->Hold(before->box.CentreX(), before->box.CentreY(), 1200ms);
    EXPECT_TRUE(Until([&] { return !look_->Find({.window = kRooms, .contains = "Hands paused"}); }, 10s))
        << "the hold where the tap landed did not resume the hands\n"
        << Why(kRooms);
  }

  fs::path keys_;
  std::shared_ptr<quiv::testcloud::DMTables> tables_;
  std::shared_ptr<quiv::testcloud::Rooms> rooms_;
  bool spaces_ok_ = false;
  quiv::testcloud::ScriptedPeer bo_{kBo}, companion_{kCompanionAtom};
};

TEST_F(PeopleEndToEnd, ReadReplyPushLinkAndLock) {
  ASSERT_NO_FATAL_FAILURE(Launch(Options()));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_NO_FATAL_FAILURE(HandOffKnownKey());

  // People, from the rooms window's sidebar: Bo's conversation with its unread count.
  ASSERT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = kOpenRooms})) << Why(kPanel);
  auto people = Wait({.window = kRooms, .role = "push button", .contains = "People"}, 30s);
  ASSERT_TRUE(people) << Why(kRooms);
  EXPECT_TRUE(Until([&] {
    auto p = look_->Find({.window = kRooms, .role = "push button", .contains = "People"});
    return p && p->name == "People 1";
  })) << "the sidebar's row carries the unread count\n"
      << Why(kRooms);
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "People"})) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .role = "push button", .contains = kBoRow}, 10s)) << Why(kRooms);
  EXPECT_GE(Shoot("people-01-list", WindowOf(kRooms)), kPaintedInk);

  // The thread: markup in Bo's message reads as the characters he typed.
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = kBoRow})) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .contains = kMarkup}, 30s)) << Why(kRooms);
  EXPECT_FALSE(look_->Find({.window = kRooms, .role = "image", .name = "x"})) << "markup became an element";
  // It opens at its newest message, whole in view, the unread one under its line.
  EXPECT_TRUE(Until([&] { return InThread("The trail map"); })) << Why(kRooms);
  EXPECT_TRUE(Wait({.window = kRooms, .role = "separator", .name = "New messages"})) << Why(kRooms);
  EXPECT_FALSE(InThread("Older note 0"));
  EXPECT_GE(Shoot("people-02-thread-markup-as-text", WindowOf(kRooms)), kPaintedInk);

  // A reply, sealed so that only Bo (and the Companion's copy) opens it.
  ASSERT_NO_FATAL_FAILURE(TypeInto({.window = kRooms, .name = kComposer}, "On my way", true));
  ASSERT_TRUE(Until([&] { return !ReadByBo().empty(); }, 30s)) << Why(kRooms);
  EXPECT_EQ(ReadByBo(), std::vector<std::string>{"On my way"});
  EXPECT_TRUE(Wait({.window = kRooms, .contains = "On my way"})) << Why(kRooms);
  // The send is in view, under today's line.
  EXPECT_TRUE(Until([&] { return InThread("On my way"); })) << Why(kRooms);
  EXPECT_TRUE(Wait({.window = kRooms, .role = "separator", .name = "Today"})) << Why(kRooms);
  EXPECT_GE(Shoot("people-03-reply-sealed-to-bo", WindowOf(kRooms)), kPaintedInk);

  // A message Bo sends now arrives in the open thread.
  const std::string me = KnownKey("atom");
  ASSERT_TRUE(
      cloud_->Social().Push(bo_.Pulse(me, quiv::base::Base64StdEncode(Unhex(KnownKey("pub"))),
                                      "Are you bringing water? \U0001F602", "5003", "2026-12-18T07:05:00Z")));
  EXPECT_TRUE(Wait({.window = kRooms, .contains = "Are you bringing water?"}, 30s)) << Why(kRooms);
  EXPECT_TRUE(Until([&] { return InThread("Are you bringing water?"); })) << Why(kRooms);
  // Its emoji is drawn in colour (the face's emoji family is the system's colour font): yellow, a
  // colour nothing else in a bubble has.
  EXPECT_TRUE(Until([&] {
    auto row = look_->Find({.window = kRooms, .role = "article", .contains = "Are you bringing water?"});
    if (!row) return false;
    auto shot = quiv::testing::Shot::Take(x_->Display(), row->box);
    if (!shot) return false;
    int yellow = 0;
    for (int y = 0; y < shot->Height(); ++y)
      for (int x = 0; x < shot->Width(); ++x) {
        const uint32_t p = shot->At(x, y);
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (r > 180 && g > 130 && b < 90) ++yellow;
      }
    return yellow >= 20;
  })) << "the emoji has no colour\n"
      << Why(kRooms);
  EXPECT_GE(Shoot("people-04-pushed-message", WindowOf(kRooms)), kPaintedInk);

  // The address in Bo's message is a link; a click has the daemon open it in the browser.
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "link", .name = kLink})) << Why(kRooms);
  EXPECT_TRUE(Until([&] { return Opened() == std::string(kLink) + "\n"; })) << Opened() << Why(kRooms);
  EXPECT_GE(Shoot("people-05-link-opened", WindowOf(kRooms)), kPaintedInk);

  ASSERT_NO_FATAL_FAILURE(RowsFlow());
  ASSERT_NO_FATAL_FAILURE(HoldStaysPut());

  // A Space: Cy's message opens with the Space's key, and a reply goes sealed under it.
  ASSERT_TRUE(spaces_ok_);
  ASSERT_EQ(rooms_->Wrap(kSpace, "8", KnownKey("atom"), 0), "");
  std::string why;
  ASSERT_FALSE(rooms_
                   ->Posted({.room = kSpace,
                             .member = "8",
                             .text = "Trail at nine",
                             .epoch = 3,
                             .message_id = "6001",
                             .timestamp = "2026-12-18T07:00:00Z"},
                            &why)
                   .is_null())
      << why;
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "Spaces"})) << Why(kRooms);
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "Hiking, "}, 30s)) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .contains = "Trail at nine"}, 30s)) << Why(kRooms);
  ASSERT_NO_FATAL_FAILURE(TypeInto({.window = kRooms, .name = "Message Hiking"}, "Count me in", true));
  EXPECT_TRUE(Until([&] {
    for (const auto& sent : rooms_->Sent(kSpace))
      if (sent.opened && sent.text == "Count me in") return true;
    return false;
  })) << Why(kRooms);
  EXPECT_TRUE(Until([&] {
    auto list = look_->Find({.window = kRooms, .role = "list", .name = "Messages in Hiking"});
    auto row = look_->Find({.window = kRooms, .role = "article", .contains = "Count me in"});
    return list && row && !row->box.Empty() && row->box.y >= list->box.y &&
           row->box.y + row->box.h <= list->box.y + list->box.h;
  })) << "the send in the Space is in view\n"
      << Why(kRooms);
  EXPECT_GE(Shoot("people-06-space", WindowOf(kRooms)), kPaintedInk);

  ASSERT_NO_FATAL_FAILURE(CallsFlow());

  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "People"})) << Why(kRooms);
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = kBoRow}, 30s)) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .name = kComposer}, 30s)) << Why(kRooms);

  // The key locked: a send is refused with People's sentence and the text stays in the box.
  json locked = FaceCall("key.lock");
  ASSERT_TRUE(locked.contains("result")) << locked.dump();
  ASSERT_NO_FATAL_FAILURE(TypeInto({.window = kRooms, .name = kComposer}, "Still there", true));
  EXPECT_TRUE(Wait({.window = kRooms, .name = kLocked}, 20s) ||
              Wait({.window = kRooms, .contains = kLocked}, 1s))
      << Why(kRooms);
  EXPECT_EQ(ReadByBo().size(), 1u) << "nothing more reached the cloud";
  EXPECT_GE(Shoot("people-07-key-locked", WindowOf(kRooms)), kPaintedInk);
}

}  // namespace
