// The host, the routing, the Bridge's start and stop, the markers and the construction order, over
// the fake window shell.
#include "internal/app/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/app/bridge.h"
#include "internal/app/markers.h"
#include "internal/app/router.h"
#include "internal/app/shell.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/notifier/notifier.h"
#include "pkg/nodeapi/frame.h"
#include "testing/tmptree.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

using Strings = std::vector<std::string>;

// A WinkitHost over the fake app, with a hidden panel, a rooms window and one tray item. The
// callbacks capture this, so a rig must stay where it was built. The host is declared last and is
// therefore destroyed first, while the app its destructor may call still exists.
struct HostRig {
  testing::FakeApp app;
  winkit::Tray* tray = nullptr;
  Strings logs;
  // Taken by the callbacks that append to logs and panel_asks.
  std::mutex mu;
  Strings panel_asks;
  // Left unset, it answers false, and the host then sets the tray icon itself.
  std::function<bool(const std::string&)> spinner;
  std::unique_ptr<WinkitHost> host;

  // The pictures follow the field order of TrayPictures: plain, amber, dot, unread, amber_unread.
  // Both amber ones are empty here.
  explicit HostRig(TrayPictures pics = {"plain", "", "dot-png", "unread-png", ""}) {
    // The tray has to exist before the host, because HostConfig takes its pointer.
    app.RunSync([&] {
      app.NewWindow(winkit::WindowOptions{.name = "panel", .hidden = true});
      app.NewWindow(winkit::WindowOptions{.name = "rooms"});
      tray = app.NewTray();
    });
    HostConfig c;
    c.app = &app;
    c.tray = tray;
    // A plain item, a separator and a check box, so that each kind ApplyTray treats differently is
    // in the menu.
    c.menu.items = {{.id = "status"},
                    {.id = "sep-a", .separator = true},
                    {.id = "quiet", .checkbox = true},
                    {.id = "open"}};
    c.pictures = std::move(pics);
    c.log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      logs.emplace_back(l);
    };
    c.show_panel_for = [this](const std::string& r) {
      std::lock_guard<std::mutex> g(mu);
      panel_asks.push_back(r);
    };
    c.spinner_rest = [this](const std::string& png) { return spinner ? spinner(png) : false; };
    host = std::make_unique<WinkitHost>(std::move(c));
    // Forgets what the setup did, so that a test sees the host's own operations alone.
    app.ClearOps();
  }
};

// Three calls with on, on and off give one new item, one removal and two log lines, because SetDot
// returns early when the state is unchanged.
TEST(HostTest, TheSecondTrayItemLivesWhileTheDraftDotIsOn) {
  HostRig rig;
  std::vector<trayview::Item> items = {{.id = "drafts", .label = "3 drafts"}};
  rig.host->ApplyTray(items, "tip", true);
  items[0].label = "4 drafts";
  rig.host->ApplyTray(items, "tip", true);
  // The second item is made before ApplyTray returns, but the menu refresh is posted; the flush
  // lets that part run as well.
  rig.app.Flush();
  EXPECT_EQ(rig.app.Trays(), (Strings{"tray", "tray2"}));
  EXPECT_EQ(rig.app.TrayTooltip("tray2"), "3 drafts");  // the second call changed nothing
  // The false says the picture was set with SetIcon and not as a template icon, unlike the quiet
  // dot's picture further down.
  EXPECT_EQ(rig.app.TrayIcon("tray2"), (std::pair<std::string, bool>{"dot-png", false}));
  // Its one menu item, and its click, show the panel for the drafts.
  rig.app.ClickMenu("drafts", "tray2");
  rig.app.ClickTray("tray2");
  // One entry comes from the menu's on_click and one from the tray's OnClick; both give the same
  // reason.
  EXPECT_EQ(rig.panel_asks, (Strings{"drafts", "drafts"}));
  rig.host->ApplyTray(items, "tip", false);
  rig.app.Flush();
  EXPECT_EQ(rig.app.Trays(), (Strings{"tray"}));
  EXPECT_EQ(rig.logs, (Strings{"tray: amber dot true", "tray: amber dot false"}));

  // Without a dot picture nothing is made, but each off-then-on tries again.
  HostRig bare({"plain", "", "", "", ""});
  // The on/off state changes even though no item can be made, which is why three log lines are
  // expected below with a single tray.
  bare.host->ApplyTray(items, "tip", true);
  bare.host->ApplyTray(items, "tip", false);
  bare.host->ApplyTray(items, "tip", true);
  bare.app.Flush();
  EXPECT_EQ(bare.app.Trays(), (Strings{"tray"}));
  EXPECT_EQ(bare.logs, (Strings{"tray: amber dot true", "tray: amber dot false", "tray: amber dot true"}));
}

// ApplyTray changes items by id and neither adds nor reorders any: the list names an unknown id
// and leaves out the separator, yet the menu keeps its four entries in place.
TEST(HostTest, ApplyTraySetsKnownItemsOnTheMainThread) {
  HostRig rig;
  rig.host->ApplyTray({{.id = "status", .label = "Signed in", .enabled = false},
                       {.id = "quiet", .label = "Quiet today", .hidden = true, .checked = true},
                       {.id = "open", .label = "Open", .checked = true},
                       {.id = "nobody", .label = "skipped"}},
                      "Companion: on", false);
  // The menu and the tooltip are set in posted work, so nothing can be read from the tray before
  // this flush.
  rig.app.Flush();
  const auto menu = rig.app.TrayMenu();
  ASSERT_EQ(menu.size(), 4u);
  // The whole item is compared, so fields that are not named here must hold their defaults.
  EXPECT_EQ(menu[0], (winkit::MenuItem{.id = "status", .label = "Signed in", .enabled = false}));
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2],
            (winkit::MenuItem{
                .id = "quiet", .label = "Quiet today", .hidden = true, .checkbox = true, .checked = true}));
  EXPECT_FALSE(menu[3].checked);  // only a check box takes the checked state
  EXPECT_EQ(rig.app.TrayTooltip(), "Companion: on");
  // The menu comes before the tooltip, and there is no operation for a second tray item because
  // the dot was already off.
  EXPECT_EQ(rig.app.Ops(), (Strings{"tray:menu", "tray:tooltip Companion: on"}));
}

// The mark is on when either flag is set, so moving from update alone to unread alone is no
// change. Three calls therefore leave two log lines, and the first line still reports the flags of
// the first call.
TEST(HostTest, TheQuietDotFollowsUnreadOrUpdateUnlessTheSpinnerHasTheTray) {
  HostRig rig;
  rig.host->ApplyMark({.unread = false, .update = true});
  rig.host->ApplyMark({.unread = true, .update = false});  // still marked: nothing changes
  EXPECT_EQ(rig.app.TrayIcon(), (std::pair<std::string, bool>{"unread-png", true}));
  std::string told;
  // Set only now, so the first mark was drawn by the host; from here on the spinner claims the
  // picture.
  rig.spinner = [&](const std::string& png) {
    told = png;
    return true;
  };
  // Both flags are false, so the resting picture becomes the plain one. It is offered to the
  // spinner, and since that answers true the tray's icon is not touched.
  rig.host->ApplyMark({});
  EXPECT_EQ(told, "plain");
  EXPECT_EQ(rig.app.TrayIcon().first, "unread-png");  // the spinner shows the resting picture itself
  EXPECT_EQ(rig.logs, (Strings{"tray: quiet dot true (unread false, update true)",
                               "tray: quiet dot false (unread false, update false)"}));
}

// The panel is hidden in this rig and still receives its event, since EmitFace asks whether the
// window exists, not whether it shows.
TEST(HostTest, NotifyOpenGoesToThePanelAloneOnlyWhenItSaysSo) {
  HostRig rig;
  // The third payload cannot be parsed and so falls back to all pages. The fourth names the panel,
  // but under another event name, for which the payload is never looked at.
  const struct {
    std::string name, payload;
    bool panel_only;
  } cases[] = {
      {"node:notify-open", R"({"where":"panel","id":"n1"})", true},
      {"node:notify-open", R"({"where":"rooms"})", false},
      {"node:notify-open", "not json", false},
      {"node:status", R"({"where":"panel"})", false},
  };
  for (const auto& c : cases) {
    // One rig serves all the cases, so each is judged by how far the counts grow, not by their
    // totals.
    size_t before = rig.app.Broadcasts().size();
    size_t panel_before = rig.app.PageEvents("panel").size();
    size_t rooms_before = rig.app.PageEvents("rooms").size();
    rig.host->EmitFace(c.name, c.payload);
    rig.app.Flush();
    EXPECT_EQ(rig.app.Broadcasts().size() - before, c.panel_only ? 0u : 1u) << c.payload;
    // The panel gets exactly one copy either way; a direct event and a broadcast together would
    // make two.
    EXPECT_EQ(rig.app.PageEvents("panel").size() - panel_before, 1u) << c.payload;
    EXPECT_EQ(rig.app.PageEvents("rooms").size() - rooms_before, c.panel_only ? 0u : 1u) << c.payload;
  }
}

// Covers the three ways through WithRigScript: a page with scripts, a page without one, and no
// page at all. In the last two the script must not be added either.
TEST(HostTest, TheRigsScriptIsLoadedBeforeTheFacesFirstScriptOrNotAtAll) {
  const std::string rig = "window.quivRig = {};";
  struct Case {
    const char* name;
    AssetTree face;
    std::string page;  // the index.html given back; empty: no page
    bool served;       // rig-page.js is in the tree given back
  } cases[] = {
      {"before the first of two scripts",
       {{"index.html", "<head><script type=\"module\" src=\"./a.js\"></script><script src=b.js></script>"},
        {"a.js", "a"}},
       "<head><script src=\"./rig-page.js\"></script>\n<script type=\"module\" src=\"./a.js\"></script>"
       "<script src=b.js></script>",
       true},
      {"a page without a script is left alone",
       {{"index.html", "<p>placeholder</p>"}},
       "<p>placeholder</p>",
       false},
      {"a tree without the page is left alone", {{"a.js", "a"}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The face is passed as a copy, so c.face remains as the original to compare with.
    AssetTree got = WithRigScript(c.face, rig);
    auto page = got.find("index.html");
    // A missing page is read as an empty string, to match the table's empty page.
    EXPECT_EQ(page == got.end() ? "" : page->second, c.page);
    EXPECT_EQ(got.count(kRigScriptName), c.served ? 1u : 0u);
    if (c.served) EXPECT_EQ(got.find(kRigScriptName)->second, rig);
    // Everything else the face serves is as it was.
    for (const auto& [name, body] : c.face)
      if (name != "index.html") EXPECT_EQ(got[name], body) << name;
    // Catches stray additions: the first case goes from two files to three, the others keep their
    // size.
    EXPECT_EQ(got.size(), c.face.size() + (c.served ? 1u : 0u));
  }
}

// SiteFS and ReadTrayPictures are checked on the same small tree, then LinkCaller is checked
// across a change of its slot.
TEST(HostTest, ThePagesGetTheFaceOrThePlaceholderAndCallsReadTheLinkSlot) {
  Strings logs;
  auto log = [&](std::string_view l) { logs.emplace_back(l); };
  AssetTree assets = {
      {"index.html", "placeholder"}, {"tray-template@2x.png", "p2"}, {"tray-dot@2x.png", "d2"}};
  EXPECT_EQ(SiteFS(assets, {}, log), assets);
  EXPECT_EQ(SiteFS(assets, {{"app.js", "x"}}, log), assets);  // a face without its index is none
  AssetTree face = {{"index.html", "face"}};
  EXPECT_EQ(SiteFS(assets, face, log), face);
  // One line for each SiteFS call, in call order; the face without an index page is reported as no
  // face.
  EXPECT_EQ(logs,
            (Strings{"shell: no face in this build (QUIV_SHELL_FACE is OFF); serving the placeholder page",
                     "shell: no face in this build (QUIV_SHELL_FACE is OFF); serving the placeholder page",
                     "shell: serving the built face"}));
  TrayPictures pics = ReadTrayPictures(assets);
  EXPECT_EQ(pics.plain, "p2");
  EXPECT_EQ(pics.dot, "d2");
  EXPECT_EQ(pics.unread, "");  // missing reads as empty

  // The caller is made while the slot is still empty, as happens for a part built before the link.
  Slot<nodelink::Caller> slot;
  CallerFn caller = LinkCaller(slot);
  auto got = caller.Call(base::Context::Background(), "status.get", "{}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(nodelink::kErrNotReachable));
  // Echoes the method and the parameters, so the result shows that both arrive unchanged and in
  // the right places.
  CallerFn answering(
      [](const base::Context&, std::string_view m, std::string_view p) -> base::Result<std::string> {
        return std::string(m) + std::string(p);
      });
  // The caller is not rebuilt: it reads the slot again at the next call, and status.get with {}
  // comes back as status.get{}.
  slot.Set(&answering);
  EXPECT_EQ(*caller.Call(base::Context::Background(), "status.get", "{}"), "status.get{}");
}

// A Router whose callbacks write what they were asked into seen, so that a test can compare the
// order across parts. The callbacks capture this, so a rig must not be moved.
struct RouteRig {
  Strings seen;
  // Tasks are kept and not run, so a test can look at the state before a task and then run it
  // itself.
  std::vector<std::function<void()>> tasks;
  TalkCounter talks;
  // Declared last because Config hands out the address of talks and the callbacks use seen and
  // tasks; members are built in the order they are declared.
  Router router{Config()};

  RouteConfig Config() {
    RouteConfig c;
    auto rec = [this](std::string what) { return [this, what] { seen.push_back(what); }; };
    // Records the label and the argument, so voice_link called with down becomes "voice down".
    auto rec1 = [this](std::string what) {
      return [this, what](const std::string& a) { seen.push_back(what + " " + a); };
    };
    // Records the event's name and drops its payload; the tests of order need no more.
    auto rec2 = [this](std::string what) {
      return [this, what](const std::string& n, const std::string&) { seen.push_back(what + " " + n); };
    };
    c.emit_all = [this](std::string_view n, std::string_view d) {
      seen.push_back("emit " + std::string(n) + " " + std::string(d));
    };
    c.emit = [this](std::string_view w, std::string_view n, std::string_view d) {
      seen.push_back("to " + std::string(w) + " " + std::string(n) + " " + std::string(d));
    };
    c.task = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    c.media_link_up = rec("media up");
    c.media_link_down = rec("media down");
    c.rings_reset = rec("rings reset");
    c.voice_link = rec1("voice");
    c.wake_link = rec1("wake");
    c.spinner_stop = rec1("spinner stop:");
    c.read_mic_pref = rec("read mic");
    c.wake_read_settings = rec("wake settings");
    c.core_link = rec1("core");
    c.media_event = rec2("media");
    c.rings_event = rec2("rings");
    c.ringer_event = rec2("ringer");
    c.calls_event = rec2("calls");
    // Shares its label with calls_event; the argument, a link state or an event name, tells the
    // two apart.
    c.calls_link = rec1("calls");
    c.canvas_forget_holds = rec("canvas forgets");
    c.voice_event = rec2("voice");
    c.take_mic_pref = rec1("mic pref");
    c.wake_event = rec2("wake");
    c.core_event = rec2("core");
    c.notify_event = rec2("notify");
    c.spinner_event = rec2("spinner");
    c.talks = &talks;
    c.wake_talk = [this](bool a, bool w) { seen.push_back(fmt::format("wake talk {} {}", a, w)); };
    c.notify_response = [this](const std::string& id, const std::string& action, const std::string& text,
                               const std::map<std::string, std::string>& info, const std::string&) {
      // The info pairs are written in key order because they come in a std::map. The last
      // parameter is not recorded.
      std::string s = "response " + id + " " + action + " " + text;
      for (const auto& [k, v] : info) s += " " + k + "=" + v;
      seen.push_back(s);
    };
    return c;
  }
};

// The order is part of what is checked. Each event has one extra step in the middle:
// settings.changed passes its payload to the mic preference after voice, and call.incoming makes
// the canvas forget its holds before voice.
TEST(RouterTest, DaemonEventsReachThePartsInOrder) {
  const struct {
    std::string name;
    Strings want;
  } cases[] = {
      {"settings.changed",
       {"media settings.changed", "rings settings.changed", "ringer settings.changed",
        "calls settings.changed", "voice settings.changed", "mic pref {}", "wake settings.changed",
        "core settings.changed", "notify settings.changed", "spinner settings.changed"}},
      {"call.incoming",
       {"media call.incoming", "rings call.incoming", "ringer call.incoming", "calls call.incoming",
        "canvas forgets", "voice call.incoming", "wake call.incoming", "core call.incoming",
        "notify call.incoming", "spinner call.incoming"}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so seen starts empty.
    RouteRig rig;
    rig.router.OnEvent(c.name, "{}");
    EXPECT_EQ(rig.seen, c.want) << c.name;
  }
  RouteRig rig;
  // An answer is not an event: the line goes to the pages unchanged, as one node:rx event.
  rig.router.OnLine(R"({"id":"7","result":{}})");
  EXPECT_EQ(rig.seen, (Strings{R"(emit node:rx {"id":"7","result":{}})"}));
}

// A session's output goes to the page whose window made its attachment; every other line, and
// output nobody here attached for, to every page.
TEST(RouterTest, ASessionsOutputGoesToTheWindowThatAttachedIt) {
  RouteRig rig;
  // Builds a session output line; the attach id sits inside params.data.
  auto output = [](const std::string& attach) {
    return R"({"jsonrpc":"2.0","method":"wb.session.output","params":{"seq":4,"at":"2026-12-20T08:00:00Z","data":{"sid":"s1","data":"eHl6","seq":9,"attach_id":")" +
           attach + R"("}}})";
  };
  // The id is placed as JSON text and must bring its own quotes, while the attach id is given bare
  // and quoted here.
  auto answer = [](const std::string& id, const std::string& attach) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"attach_id":")" + attach +
           R"(","snapshot":{"seq":6,"ansi":"$ "}}})";
  };
  // Every other line that can be read comes with the link's reading of it (OnReadLine), the rest
  // alone (OnLine, which reads it itself): both ways in route alike.
  int readable = 0;
  // Routes one line and names where it went: a window, every page, or a count when the line did
  // not cause exactly one recorded call. Clearing seen first also drops what an earlier OnLink
  // recorded.
  auto where = [&](const std::string& line) {
    rig.seen.clear();
    if (auto head = nodeapi::ReadInboundHead(line); head && ++readable % 2 == 0) {
      rig.router.OnReadLine(line, *head);
    } else {
      rig.router.OnLine(line);
    }
    if (rig.seen.size() != 1) return std::string("lines: ") + std::to_string(rig.seen.size());
    const std::string& s = rig.seen[0];
    if (s.starts_with("emit ")) return std::string("every page");
    // For text that starts with "to rooms " the search from position 3 finds the space at 8, and
    // the five characters between are the window's name.
    return s.substr(3, s.find(' ', 3) - 3);
  };
  auto& routes = rig.router.Routes();
  // Parameters are handed over as raw JSON text, quotes included. The second map writes the digit
  // 3 as an escape, so it matches at-3 only if the id is decoded.
  const std::map<std::string, std::string> detach_a1 = {{"attach_id", R"("at-1")"}};
  const std::map<std::string, std::string> detach_a3 = {{"attach_id", R"("at-\u0033")"}};

  EXPECT_EQ(where(output("at-1")), "every page");  // nothing attached here yet
  // Sending notes the window under the request id; the attach id becomes known with the answer
  // that carries the same id.
  routes.Sent("rooms", "wb.attach", R"("f-1")", nullptr);
  routes.Sent("panel", "wb.input", R"("f-2")", nullptr);  // not an attach: learns nothing
  EXPECT_EQ(where(R"({"jsonrpc":"2.0","id":"f-2","result":{"attach_id":"at-9"}})"), "every page");
  EXPECT_EQ(where(answer(R"("f-1")", "at-1")), "every page");  // the answer itself, as before
  EXPECT_EQ(where(output("at-1")), "rooms");
  EXPECT_EQ(where(output("at-9")), "every page");
  EXPECT_EQ(where(output("at-1").substr(0, 60)), "every page");  // not one line of JSON

  // A refused attach maps nothing; a second window's attachment is its own.
  routes.Sent("panel", "wb.attach", R"("p-1")", nullptr);
  // The refusal brings no attach id, so there is nothing to route by; the next attach from the
  // panel uses a new request id.
  EXPECT_EQ(where(R"({"jsonrpc":"2.0","id":"p-1","error":{"code":-32000,"message":"not_found"}})"),
            "every page");
  routes.Sent("panel", "wb.attach", R"("p-2")", nullptr);
  EXPECT_EQ(where(answer(R"("p-2")", "at-3")), "every page");
  EXPECT_EQ(where(output("at-3")), "panel");
  // Asked again after the panel's attachment, to show that a second window does not take over the
  // first one's route.
  EXPECT_EQ(where(output("at-1")), "rooms");

  // A detach (its attach id read as the contract writes it) ends the route; so does the link's end.
  routes.Sent("rooms", "wb.detach", R"("f-3")", &detach_a1);
  EXPECT_EQ(where(output("at-1")), "every page");
  // Ending at-1 must leave the other window's route in place.
  EXPECT_EQ(where(output("at-3")), "panel");
  rig.router.OnLink("down");
  EXPECT_EQ(where(output("at-3")), "every page");
  // Attaches at-3 anew after the link's end, so that the detach below has a route to remove.
  routes.Sent("panel", "wb.attach", R"("p-3")", nullptr);
  EXPECT_EQ(where(answer(R"("p-3")", "at-3")), "every page");
  routes.Sent("panel", "wb.detach", R"("p-4")", &detach_a3);
  EXPECT_EQ(where(output("at-3")), "every page");

  // Kept bounded: the oldest attachment is forgotten first, and its output goes to every page.
  for (size_t i = 0; i <= OutputRoutes::kMaxKept; ++i) {
    // Quoted here because both Sent and answer expect the id as JSON text.
    const std::string id = "\"m-" + std::to_string(i) + "\"";
    routes.Sent("rooms", "wb.attach", id, nullptr);
    (void)where(answer(id, "at-m" + std::to_string(i)));
  }
  // The loop attaches once more than kMaxKept, from at-m0 on. So at-m0 alone has fallen out, at-m1
  // is now the oldest one kept, and the last is there as well.
  EXPECT_EQ(where(output("at-m0")), "every page");
  EXPECT_EQ(where(output("at-m1")), "rooms");
  EXPECT_EQ(where(output("at-m" + std::to_string(OutputRoutes::kMaxKept))), "rooms");
}

// Down resets the rings before the parts hear of the link, and starts no task. Up tells the parts
// at once but leaves the reading of settings to a task.
TEST(RouterTest, LinkDownResetsAndStopsAndUpStartsExactlyOneTask) {
  RouteRig rig;
  rig.router.OnLink("down");
  EXPECT_EQ(rig.seen, (Strings{"rings reset", "media down", "voice down", "wake down",
                               "spinner stop: the daemon link is down", "core down", "calls down"}));
  EXPECT_TRUE(rig.tasks.empty());
  rig.seen.clear();
  rig.router.OnLink("up");
  EXPECT_EQ(rig.seen, (Strings{"media up", "voice up", "wake up", "core up", "calls up"}));
  // An ASSERT, since the test goes on to index the list. Up to here neither read has happened, as
  // the list above shows.
  ASSERT_EQ(rig.tasks.size(), 1u);
  rig.seen.clear();
  rig.tasks[0]();
  EXPECT_EQ(rig.seen, (Strings{"read mic", "wake settings"}));
}

// Everything is recorded in one list, so the expectation at the end also fixes the order between
// talks, levels and responses.
TEST(RouterTest, TalksLevelsAndNotificationResponses) {
  RouteRig rig;
  rig.router.OnTalk(false, false);
  // A second end without a start must not take the count below zero, though wake_talk is still
  // told each time.
  rig.router.OnTalk(false, false);
  EXPECT_EQ(rig.talks.Live(), 0);
  rig.router.OnTalk(true, true);
  EXPECT_EQ(rig.talks.Live(), 1);
  rig.router.LevelSend(0.25, true);
  rig.router.OnNotificationResponse(
      {.id = "n1", .action = "reply", .text = "ok", .user_info = R"({"thread":"t9","count":3,"x":null})"});
  rig.router.OnNotificationResponse({.id = "n2", .action = "open", .user_info = "[1]"});
  // From the user info only the text value passes: count is a number and x is null, so thread
  // alone is left. The second response has an array for its info and gives no pairs; its empty
  // text leaves the space after open. The level event is compared as text, with done before level.
  EXPECT_EQ(rig.seen, (Strings{"wake talk false false", "wake talk false false", "wake talk true true",
                               R"(emit node:mic-level {"done":true,"level":0.25})",
                               "response n1 reply ok thread=t9", "response n2 open "}));
}

// A start without a link fails and logs nothing, and it does not stop a later start once a link is
// set.
TEST(BridgeTest, StartsTheLinkAndShutsDownInOrder) {
  Strings logs;
  Bridge bridge([&](std::string_view l) { logs.emplace_back(l); });
  auto st = bridge.ServiceStartup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bridge: no link configured");
  EXPECT_FALSE(bridge.Started());

  // A real link at a socket nobody serves: it starts, stays down and closes.
  auto dir = std::filesystem::temp_directory_path() / ("bridge-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes that run side by side out of each other's
  // directory.
  std::filesystem::create_directories(dir);
  quiv::testkit::RemoveWhenTestEnds(dir);
  nodelink::Options o;
  o.socket = (dir / "none.sock").string();
  o.token_file = (dir / "node.token").string();
  auto link = nodelink::Link::New(std::move(o));
  // The bridge is given a pointer to face, and face one to the link, so both have to live past the
  // shutdown below.
  NodeFaceLink face(link.get());
  bridge.SetLink(&face);
  Strings order;
  // Writes "up" if the link is connected, so the expected "first" also shows that the link stayed
  // down.
  bridge.AddShutdown("first", [&] { order.push_back(link->Up() ? "up" : "first"); });
  bridge.AddShutdown("second", [&] { order.push_back("second"); });
  ASSERT_TRUE(bridge.ServiceStartup());
  EXPECT_TRUE(bridge.Started());
  bridge.ServiceShutdown();
  EXPECT_EQ(order, (Strings{"first", "second"}));
  // Each shutdown step is logged by its name in the order it was added, and the closing line comes
  // after the last of them.
  EXPECT_EQ(logs, (Strings{"bridge: link started", "shutdown: first", "shutdown: second",
                           "bridge: shut down cleanly"}));
  auto svc = bridge.Service();
  EXPECT_EQ(svc.name, "main.Bridge");
  // An empty argument list comes back as an error that names the method.
  EXPECT_EQ(svc.call("Send", "[]", "panel").error().Text(), "winkit: bad arguments for Send");
  std::filesystem::remove_all(dir);
}

// Follows the markers through a file, a stamped file and memory alone, and then clears each kind.
TEST(MarkerTest, FilesAndStampsAndMemory) {
  auto dir = std::filesystem::temp_directory_path() / ("markers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  quiv::testkit::RemoveWhenTestEnds(dir);
  auto asked = NotifyMarker(dir.string());
  // The last two arguments make up the stamp, test-12, that is written to the file.
  auto failed = NotifyFailMarker(dir.string(), "test", "12");
  EXPECT_FALSE(asked->Asked());
  ASSERT_TRUE(asked->MarkAsked());
  ASSERT_TRUE(failed->MarkAsked());
  EXPECT_TRUE(asked->Asked());
  EXPECT_TRUE(failed->Asked());
  // The mask leaves the permission bits alone, which must be exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(dir / "notify-ask-failed").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // "asked ", the stamp and a line feed.
  auto body = [&](const char* name) {
    std::ifstream in(dir / name);
    // Reads the raw characters to the end, so the closing line feed is part of the comparison.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // This marker has no stamp, but the space after the word is still written.
  EXPECT_EQ(body("notify-asked"), "asked \n");
  EXPECT_EQ(body("notify-ask-failed"), "asked test-12\n");
  // A new build asks again.
  EXPECT_FALSE(NotifyFailMarker(dir.string(), "test", "13")->Asked());
  EXPECT_FALSE(CallMediaMarker(dir.string())->Asked());
  // Marked through an object that is dropped at once; what stays is the file read on the next
  // line.
  ASSERT_TRUE(CallMediaMarker(dir.string())->MarkAsked());
  EXPECT_EQ(body("call-media-asked"), "asked \n");
  // An empty directory means memory only, so the check below looks for a file wrongly made in the
  // working directory.
  auto mem = CallMediaMarker("");
  ASSERT_TRUE(mem->MarkAsked());
  EXPECT_TRUE(mem->Asked());
  EXPECT_FALSE(std::filesystem::exists("call-media-asked"));
  // Every one can be cleared, on file and in memory.
  for (const auto& m : {asked, failed, mem, NotifyFailMarker("", "test", "12")}) {
    // The list holds markers by a type without Clear, so the clearing side has to be found by a
    // cast.
    auto* clear = dynamic_cast<notifier::Clearer*>(m.get());
    ASSERT_NE(clear, nullptr);
    // Marked again first, so that Clear has something to undo; the last marker in the list has not
    // been marked before.
    ASSERT_TRUE(m->MarkAsked());
    ASSERT_TRUE(clear->Clear());
    EXPECT_FALSE(m->Asked());
  }
  // Clearing removes the file itself and does not just empty it.
  EXPECT_FALSE(std::filesystem::exists(dir / "notify-ask-failed"));
  std::filesystem::remove_all(dir);
}

// The failed ask is cleared once the desktop has answered: the router reads "denied" and the
// app's marker file goes.
class DeniedSettings final : public notifier::StatusReader {
 public:
  base::Result<notifier::Settings> Read() override { return notifier::Settings{"denied", "none"}; }
};

TEST(MarkerTest, TheRouterClearsTheFailedAskOnceTheDesktopAnswered) {
  auto dir = std::filesystem::temp_directory_path() / ("markers-clear-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  quiv::testkit::RemoveWhenTestEnds(dir);
  auto failed = NotifyFailMarker(dir.string(), "test", "12");
  ASSERT_TRUE(failed->MarkAsked());
  ASSERT_TRUE(std::filesystem::exists(dir / "notify-ask-failed"));
  DeniedSettings rd;
  notifier::Router::Config rc;
  rc.rd = &rd;
  rc.marker = NotifyMarker(dir.string());
  // The same marker object that was marked above, so the router works on the file this test
  // watches.
  rc.failed = failed;
  rc.clock = std::make_shared<clock::ManualClock>();
  rc.executor = std::make_shared<clock::PoolExecutor>();
  notifier::Router router(rc);
  EXPECT_EQ(router.Permission(), "denied");
  // Checked straight after Permission returns, without draining the executor: the file has to be
  // gone by then.
  EXPECT_FALSE(std::filesystem::exists(dir / "notify-ask-failed"));
  std::filesystem::remove_all(dir);
}

// Runs a whole shell over the fake app, from Build through the start event and a timed quit to
// Finish.
TEST(ShellTest, BuildsInOrderAndQuitsFromTheMenu) {
  testing::FakeApp app;
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto clk = std::make_shared<clock::ManualClock>();
  Strings logs;
  // Guards logs, because work on the executor can write lines while the test's thread is running.
  std::mutex mu;
  ShellDeps d;
  d.log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  // Sets the smoke switch to 3 and answers null, as for an unset variable, to every other name.
  d.env = [](const char* name) -> const char* {
    return std::string_view(name) == "QUIVLETS_NODE_SMOKE_SECONDS" ? "3" : nullptr;
  };
  d.executor = executor;
  d.clock = clk;
  // The plain picture is five bytes long, which is the 5 in "tray:template 5" below.
  d.assets = {{"index.html", "placeholder"}, {"tray-template@2x.png", "plain"}, {"tray-dot@2x.png", "dot"}};
  Shell shell(d);
  app.RunSync([&] { shell.Build(app); });
  // The panel and the tray item both exist before the last step attaches one to the other. No
  // second tray item is made while building.
  EXPECT_EQ(app.Ops(), (Strings{"panel:new", "tray:new", "tray:template 5", "tray:tooltip Companion",
                                "tray:menu", "tray:attach panel"}));
  const auto menu = app.TrayMenu();
  // An ASSERT, because the checks below index up to the last of the fifteen items.
  ASSERT_EQ(menu.size(), 15u);
  EXPECT_EQ(menu[1].id, "sep-a");
  EXPECT_TRUE(menu[1].separator);
  EXPECT_TRUE(menu[6].checkbox);
  EXPECT_EQ(menu[14].id, "quit");

  // The start fills the menu's labels; the smoke switch of 3 s quits before its hide.
  app.Fire(winkit::AppEvent::kStarted);
  // The executor goes first: its work can post a menu refresh, which the flush then runs on the
  // app's side.
  executor->Drain();
  app.Flush();
  EXPECT_FALSE(app.TrayMenu()[14].label.empty());
  // The clock is manual, so no real time passes; moving it by the full three seconds makes the
  // quit due.
  clk->Advance(std::chrono::seconds(3));
  executor->Drain();
  EXPECT_TRUE(app.QuitAsked());
  app.StopServices();
  shell.Finish();
  executor->Drain();
  // Taken after the last drain, since a task that logs needs this same lock and the drain would
  // wait for it forever.
  std::lock_guard<std::mutex> g(mu);
  // The parts' own lines, between the start's "start: <step>" lines.
  std::erase_if(logs, [](const std::string& l) { return l.starts_with("start: "); });
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "events: 22 node:* events are the shell's alone");
  EXPECT_EQ(logs[1], "tray: template icon, menu and panel attached");
  // Looked for anywhere in the list, so lines from other parts may come in between.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "app: started"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "smoke: 3s elapsed, quitting"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "menu: quit"), logs.end());
  // The quit comes before the hide, so this line must never have been written.
  EXPECT_EQ(std::find(logs.begin(), logs.end(), "smoke: hiding panel"), logs.end());
}

}  // namespace
}  // namespace quiv::app
