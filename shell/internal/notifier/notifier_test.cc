/*
 * Feeds notify events, clicks and typed replies into a Router whose desktop, windows and daemon
 * are recording fakes, then compares what those fakes collected. Rig joins the parts on a manual
 * clock and a manual executor, so nothing waits on real time: daemon calls queue until
 * RunUntilIdle, and the 30 s refresh comes by moving the clock. The permission test builds its
 * Router by hand, because it needs a settings reader, a requester and markers that Rig leaves
 * unset. Text and FileMarker are tested without a Router, the latter on real files in a temporary
 * folder.
 */
#include "internal/notifier/notifier.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "testing/tmptree.h"

namespace quiv::notifier {
namespace {

namespace fs = std::filesystem;

struct Posted {
  std::string id, title, body, category;
  Data data;
};

// Config carries just a Poster pointer, yet the tests expect the reply category and the removals
// to arrive here too, so one object has to implement all three interfaces.
class FakePoster : public Poster, public ReplyPoster, public Remover {
 public:
  bool authorized = true;
  bool fail_post = false;
  std::vector<Posted> posts;
  std::vector<std::string> registered, removed;
  base::Result<bool> Authorized() override { return authorized; }
  base::Status Post(const std::string& id, const std::string& title, const std::string& body,
                    const std::string& category, const Data& data) override {
    // Fails before recording, so posts holds only the notices that got through.
    if (fail_post) return base::Fail("fdnotify: no server");
    posts.push_back({id, title, body, category, data});
    return {};
  }
  base::Status Register(const std::string& category, const std::vector<Action>& actions) override {
    registered.push_back(category + ":" + std::to_string(actions.size()));
    return {};
  }
  base::Status RegisterWithReply(const std::string& category, const std::vector<Action>& actions,
                                 const std::string& placeholder, const std::string& button) override {
    // The extra placeholder and button fields tell this call apart from plain Register:
    // "quivlets.dm:2:Write back:Reply" against "quivlets.task:2".
    registered.push_back(category + ":" + std::to_string(actions.size()) + ":" + placeholder + ":" + button);
    return {};
  }
  base::Status RemoveDelivered(const std::string& id) override {
    removed.push_back(id);
    return {};
  }
};

// Router gets this as a plain Host pointer; the other interfaces are on the same object so that
// the tests can steer what the user is looking at and see which window opens.
class FakeHost : public Host, public KeyChecker, public RoomsOpener, public RoomsProbe, public PanelOpener {
 public:
  bool looking = false, rooms = false;
  std::vector<std::string> events, shown;
  void EmitFace(const std::string& name, const std::string& text) override {
    events.push_back(name + " " + text);
  }
  // The three openers write to one list, each in its own form ("panel", "panel:notify",
  // "rooms:exchanges"), so a test checks both which window opened and that no other did.
  void ShowPanel() override { shown.push_back("panel"); }
  bool LookingAtCompanion() override { return looking; }
  void ShowRooms(const std::string& room) override { shown.push_back("rooms:" + room); }
  bool RoomsShowing() override { return rooms; }
  void ShowPanelFor(const std::string& reason) override { shown.push_back("panel:" + reason); }
  std::vector<std::string> Opens() {
    std::vector<std::string> out;
    for (auto& e : events) {
      // The prefix with its trailing space is 17 characters, so substr(17) leaves the bare JSON.
      // rfind with position 0 matches at the start only, and other face events are passed over.
      if (e.rfind("node:notify-open ", 0) == 0) out.push_back(e.substr(17));
    }
    return out;
  }
};

class FakeCaller : public nodelink::Caller {
 public:
  std::vector<std::string> calls;
  // Called with the method name alone, so a test can fail the daemon by replacing it; by default
  // each call succeeds with an empty object.
  std::function<base::Result<std::string>(std::string_view)> answer = [](std::string_view) { return "{}"; };
  std::mutex mu;
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    {
      // The lock covers only the record; answer runs outside it.
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(std::string(method) + " " + std::string(params));
    }
    return answer(method);
  }
};

// Router keeps raw pointers to the fakes, and its log function captures this Rig. The router is
// therefore declared last: members are destroyed in reverse order, so it goes before everything it
// points to.
struct Rig {
  FakePoster poster;
  FakeHost host;
  FakeCaller caller;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::vector<std::string> logs;
  std::unique_ptr<Router> router;
  Rig() {
    Router::Config c;
    c.post = &poster;
    c.host = &host;
    c.call = &caller;
    c.clock = clk;
    c.executor = ex;
    c.logf = [this](std::string_view l) { logs.emplace_back(l); };
    router = std::make_unique<Router>(c);
    router->Start();
  }
  // Runs the daemon calls still queued while the router and the fakes are alive; members are
  // destroyed only after this body ends.
  ~Rig() { ex->RunUntilIdle(); }
  // Sends the event as raw JSON through OnEvent, so parsing is tested along with routing. A bare
  // {} for args becomes JSON null, not an empty object, and such events must still be posted.
  void Event(const std::string& id, const std::string& kind, const std::string& key,
             const nlohmann::json& args, const nlohmann::json& target = nlohmann::json::object(),
             const nlohmann::json& actions = nlohmann::json::array({"open", "dismiss"})) {
    nlohmann::json e = {{"notify_id", id}, {"kind", kind},     {"copy_key", key},
                        {"args", args},    {"target", target}, {"actions", actions}};
    router->OnEvent("notify", e.dump());
  }
  // Compares whole lines, so a change of wording in a log line fails the test that expects it.
  bool Logged(const std::string& s) {
    for (auto& l : logs) {
      if (l == s) return true;
    }
    return false;
  }
};

// The cases fix the edges: a missing argument leaves "from ."; "{preview}" inside a value stays as
// typed, as does markup; a key outside "notify." or absent from the table gives nullopt;
// "notify.app" works without the "node." prefix; and a value of 250 characters is cut to 200.
TEST(Text, Rendering) {
  struct Case {
    const char* key;
    Data args;
    std::optional<std::string> text;
  } cases[] = {
      {"node.notify.dm", {{"name", "Ana"}}, "A thought arrived from Ana."},
      {"node.notify.dm", {}, "A thought arrived from ."},
      {"node.notify.dm", {{"name", "{preview} <b>x</b>"}}, "A thought arrived from {preview} <b>x</b>."},
      {"node.notify.task_finished",
       {{"preview", "  lots \n of   space "}},
       "Your Companion finished: lots of space"},
      {"node.menu.open", {}, std::nullopt},
      {"node.notify.nope", {}, std::nullopt},
      {"notify.app", {}, "Quivlets"},
      {"node.notify.dm",
       {{"name", std::string(250, 'n')}},
       "A thought arrived from " + std::string(200, 'n') + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.key, c.args), c.text) << c.key;
}

// Rig's constructor has already called Start, which registers the categories. With no settings
// reader, the poster's plain "authorized" is reported as status authorized with style banner.
TEST(Router, StartRegistersTheCategoriesAndPostsInOsMode) {
  Rig r;
  EXPECT_EQ(r.poster.registered, (std::vector<std::string>{"quivlets.draft:2", "quivlets.task:2",
                                                           "quivlets.dm:2:Write back:Reply"}));
  EXPECT_EQ(r.router->Mode(), "os");
  EXPECT_TRUE(r.Logged("notify: permission on launch: status=authorized style=banner face=granted"));
}

// Eight events give six posts: the identical second n1 is dropped as a repeat, and n6 has no copy
// to show.
TEST(Router, CategoriesRepeatsAndData) {
  Rig r;
  r.Event("n1", "dm", "node.notify.dm", {{"name", "Ana"}}, {{"thread_id", "t1"}});
  r.Event("n1", "dm", "node.notify.dm", {{"name", "Ana"}}, {{"thread_id", "t1"}});  // repeat
  r.Event("n1", "dm", "node.notify.dm", {{"name", "Bo"}}, {{"thread_id", "t1"}});   // changed: again
  r.Event("n2", "dm", "node.notify.dm", {{"name", "Ana"}});                         // no thread
  // Same kind and conversation as n1, but the failure copy moves it to the task category, which
  // has no reply field.
  r.Event("n3", "dm", "node.notify.reply_failed.other", {{"name", "Ana"}}, {{"thread_id", "t1"}});
  // The draft id is expected to stay out of the posted data, which is empty for n4.
  r.Event("n4", "draft_ready", "node.notify.draft_ready", {{"recipient", "Cy"}}, {{"draft_id", "d1"}},
          {"open", "discard"});
  r.Event("n5", "companion_reply", "node.notify.companion_reply", {{"preview", "hi"}}, {{"turn_id", "u1"}});
  r.Event("n6", "task_finished", "node.menu.open", {});
  ASSERT_EQ(r.poster.posts.size(), 6u);
  struct Want {
    const char* id;
    const char* title;
    const char* body;
    const char* category;
    // A name travels only beside a thread_id: n2 has a name but no conversation, so its data is
    // empty.
    Data data;
  } want[] = {
      {"n1",
       "Quivlets",
       "A thought arrived from Ana.",
       "quivlets.dm",
       {{"thread_id", "t1"}, {"name", "Ana"}}},
      {"n1", "Quivlets", "A thought arrived from Bo.", "quivlets.dm", {{"thread_id", "t1"}, {"name", "Bo"}}},
      {"n2", "Quivlets", "A thought arrived from Ana.", "quivlets.task", {}},
      {"n3",
       "Quivlets",
       "Your reply to Ana did not send.",
       "quivlets.task",
       {{"thread_id", "t1"}, {"name", "Ana"}}},
      {"n4", "Quivlets", "A draft to Cy is ready to bless.", "quivlets.draft", {}},
      {"n5", "Companion replied", "hi", "quivlets.task", {{"turn_id", "u1"}}},
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto& p = r.poster.posts[i];
    EXPECT_EQ(p.id, want[i].id);
    EXPECT_EQ(p.title, want[i].title) << i;
    EXPECT_EQ(p.body, want[i].body) << i;
    EXPECT_EQ(p.category, want[i].category) << i;
    EXPECT_EQ(p.data, want[i].data) << i;
  }
  EXPECT_TRUE(r.Logged("notify: no copy for \"node.menu.open\"; nothing posted"));
}

// The memory holds 256 ids, so adding id256 pushes out id0. The count is 257 first posts plus id0
// again, 258; id0's return pushes out id1, which leaves id256 known and its repeat dropped.
TEST(Router, TheOldestOf257IdsIsForgotten) {
  Rig r;
  for (int i = 0; i < 257; ++i)
    r.Event("id" + std::to_string(i), "task_finished", "node.notify.wb_needs_you", {});
  r.Event("id0", "task_finished", "node.notify.wb_needs_you", {});    // forgotten: posted again
  r.Event("id256", "task_finished", "node.notify.wb_needs_you", {});  // kept: a repeat
  EXPECT_EQ(r.poster.posts.size(), 258u);
}

TEST(Router, CompanionReplyWhileLookingIsHeldAndFaceModeIsQuiet) {
  Rig r;
  r.host.looking = true;
  r.Event("c1", "companion_reply", "node.notify.companion_reply", {{"preview", "hi"}});
  EXPECT_TRUE(r.poster.posts.empty());
  r.host.looking = false;
  r.Event("c1", "companion_reply", "node.notify.companion_reply", {{"preview", "hi"}});
  EXPECT_EQ(r.poster.posts.size(), 1u);  // forgotten, so it is no repeat
  // A failed post turns to face mode, which lasts until a refresh 30 s later.
  r.poster.fail_post = true;
  r.Event("c2", "whisper", "node.notify.whisper", {});
  EXPECT_EQ(r.router->Mode(), "face");
  r.poster.fail_post = false;
  // The poster works again, but the router is still in face mode and the clock has not moved, so
  // the count stays at 1.
  r.Event("c3", "whisper", "node.notify.whisper", {});
  EXPECT_EQ(r.poster.posts.size(), 1u);
  // Exactly 30 s is enough for the next event to read the permission again and return to "os".
  r.clk->Advance(std::chrono::seconds(30));
  r.Event("c4", "whisper", "node.notify.whisper", {});
  EXPECT_EQ(r.poster.posts.size(), 2u);
}

// The JSON is compared as text, so key order counts. With rooms showing, room.open must reach the
// daemon before notify.action, and the open event has no "where". A dismiss tells the daemon but
// opens nothing; an unknown action does neither.
TEST(Router, Clicks) {
  struct Case {
    const char* name;
    bool rooms_showing;
    std::string action;
    Data data;
    std::vector<std::string> shown;
    std::vector<std::string> opens;
    std::vector<std::string> calls;
  } cases[] = {
      {"panel",
       false,
       "DEFAULT_ACTION",
       {},
       {"panel:notify"},
       {R"({"notify_id":"n1","where":"panel","target":{"thread_id":"t1"}})"},
       {R"(notify.action {"action":"open","notify_id":"n1"})"}},
      {"rooms",
       true,
       "DEFAULT_ACTION",
       {},
       {"rooms:exchanges"},
       {R"({"notify_id":"n1","target":{"thread_id":"t1"}})"},
       {R"(room.open {"params":{"thread_id":"t1"},"room":"exchanges"})",
        R"(notify.action {"action":"open","notify_id":"n1"})"}},
      {"dismiss", false, "dismiss", {}, {}, {}, {R"(notify.action {"action":"dismiss","notify_id":"n1"})"}},
      {"odd action", false, "snooze", {}, {}, {}, {}},
  };
  for (auto& c : cases) {
    // A new Rig for each case keeps the recorded windows, events and calls of one click out of the
    // next.
    Rig r;
    r.host.rooms = c.rooms_showing;
    r.Event("n1", "dm", "node.notify.dm", {{"name", "Ana"}}, {{"thread_id", "t1"}});
    // The data is empty in these cases, so the t1 in the expected output can only come from the
    // event the router remembered under n1.
    r.router->Respond({"n1", c.action, "", c.data, std::nullopt});
    r.ex->RunUntilIdle();
    EXPECT_EQ(r.host.shown, c.shown) << c.name;
    EXPECT_EQ(r.host.Opens(), c.opens) << c.name;
    EXPECT_EQ(r.caller.calls, c.calls) << c.name;
  }
  // A forgotten id: the target comes only from the notification's own data.
  Rig r;
  r.router->Respond({"old", "DEFAULT_ACTION", "", {{"turn_id", "u9"}}, std::nullopt});
  // The target is a turn, not a conversation, and no "where" is expected.
  EXPECT_EQ(r.host.Opens(), (std::vector<std::string>{R"({"notify_id":"old","target":{"turn_id":"u9"}})"}));
  Rig s;
  s.router->Respond({"x", "snooze", "", {}, std::nullopt});
  EXPECT_TRUE(s.Logged("notify: ignoring action \"snooze\""));
}

TEST(Router, Replies) {
  // Sent: one notify.reply and no notify.action.
  {
    Rig r;
    r.Event("n1", "dm", "node.notify.dm", {{"name", "Ana"}}, {{"thread_id", "t1"}});
    // The text is trimmed to "hello", and with empty data the conversation comes from the
    // remembered n1.
    r.router->Respond({"n1", "TEXT_REPLY", "  hello  ", {}, std::nullopt});
    r.ex->RunUntilIdle();
    EXPECT_EQ(r.caller.calls,
              (std::vector<std::string>{R"(notify.reply {"text":"hello","thread_id":"t1"})"}));
    // Blank text is refused even though the conversation is known, and nothing is sent.
    r.router->Respond({"n1", "TEXT_REPLY", "   ", {{"thread_id", "t1"}}, std::nullopt});
    EXPECT_TRUE(r.Logged("notify: a reply with no conversation or no words was ignored"));
  }
  // No answer: the router's own notice, named or "them".
  for (std::string name : {"Ana", ""}) {
    Rig r;
    r.caller.answer = [](std::string_view) -> base::Result<std::string> {
      // A timeout means the daemon gave no verdict, so no notice can be expected from it and the
      // router has to post one.
      return base::Fail(base::kErrDeadlineExceeded);
    };
    // No event "gone" ever arrived, so the conversation and the name must come from the
    // notification's own data.
    r.router->Respond({"gone", "TEXT_REPLY", "hello", {{"thread_id", "t2"}, {"name", name}}, std::nullopt});
    r.ex->RunUntilIdle();
    ASSERT_EQ(r.poster.posts.size(), 1u);
    // The id is built from the conversation, not from the notification that was answered.
    EXPECT_EQ(r.poster.posts[0].id, "reply-failed:t2");
    EXPECT_EQ(r.poster.posts[0].category, "quivlets.task");
    EXPECT_EQ(r.poster.posts[0].body, "Your reply to " + (name.empty() ? "them" : name) + " did not send.");
  }
  // Refused with a reason: the daemon raises its own notice.
  Rig r;
  r.caller.answer = [](std::string_view) -> base::Result<std::string> {
    // The reason has to survive the conversion to a general error, since the log line below quotes
    // it.
    return base::Fail(nodelink::CallError{403, "blocked"}.ToError());
  };
  r.router->Respond({"x", "TEXT_REPLY", "hello", {{"thread_id", "t3"}}, std::nullopt});
  r.ex->RunUntilIdle();
  EXPECT_TRUE(r.poster.posts.empty());
  EXPECT_TRUE(r.Logged("notify: notify.reply refused: reason=blocked (the daemon says so itself)"));
}

TEST(Router, ClearKind) {
  Rig r;
  r.Event("m1", "call_missed", "node.notify.call_missed", {{"name", "Ana"}});
  r.Event("m2", "call_missed", "node.notify.call_missed", {{"name", "Bo"}});
  r.Event("d1", "dm", "node.notify.dm", {{"name", "Bo"}});
  // d1 was posted, yet clearing "dm" removes nothing: clearing does not reach every kind.
  EXPECT_EQ(r.router->ClearKind("dm"), 0);
  EXPECT_EQ(r.router->ClearKind("call_missed"), 2);
  EXPECT_EQ(r.poster.removed, (std::vector<std::string>{"m1", "m2"}));
  // The first clear also forgot the ids, so a second one finds nothing and removes nothing twice.
  EXPECT_EQ(r.router->ClearKind("call_missed"), 0);
}

class FakeReader : public StatusReader {
 public:
  base::Result<Settings> answer = Settings{"not_determined", "none"};
  base::Result<Settings> Read() override { return answer; }
};
class FakeRequester : public Requester {
 public:
  base::Result<bool> answer = true;
  int asks = 0;
  base::Result<bool> RequestAuthorization() override {
    ++asks;
    return answer;
  }
};

// The prompt appears only while the status is "not_determined". An answered prompt sets the asked
// marker, a refusal sets the failed one and turns the word to "blocked", and a timeout sets
// neither. The two failures differ only in their message.
TEST(Router, PermissionWordsAndAsking) {
  struct Case {
    Settings settings;
    base::Result<bool> ask;
    bool failed_before;
    // The word stays "undetermined" after a granted prompt because the fake reader keeps returning
    // the same settings.
    std::string first, after;
    int asks;
    bool marker, failed;
  } cases[] = {
      {{"denied", "none"}, true, false, "denied", "denied", 0, false, false},
      {{"authorized", "none"}, true, true, "style_none", "style_none", 0, false, false},  // clears the failed
                                                                                          // mark
      {{"not_determined", "none"}, true, false, "undetermined", "undetermined", 1, true, false},
      {{"not_determined", "none"},
       base::Fail("notifyauth: the prompt was not answered in time"),
       false,
       "undetermined",
       "undetermined",
       1,
       false,
       false},
      {{"not_determined", "none"},
       base::Fail("notifyauth: refused"),
       false,
       "undetermined",
       "blocked",
       1,
       false,
       true},
  };
  for (auto& c : cases) {
    FakePoster poster;
    FakeHost host;
    FakeReader rd;
    FakeRequester req;
    rd.answer = c.settings;
    req.answer = c.ask;
    auto marker = std::make_shared<MemMarker>();
    auto failed = std::make_shared<MemMarker>();
    // Set before the router exists, as if an earlier run had failed; the authorized case then
    // expects it to be cleared.
    if (c.failed_before) (void)failed->MarkAsked();
    Router::Config cfg;
    cfg.post = &poster;
    cfg.host = &host;
    cfg.rd = &rd;
    cfg.req = &req;
    cfg.marker = marker;
    cfg.failed = failed;
    cfg.clock = std::make_shared<clock::ManualClock>();
    // Start is not called: Permission reads the settings by itself. Being declared after the
    // fakes, the router is destroyed before them.
    Router router(cfg);
    EXPECT_EQ(router.Permission(), c.first);
    EXPECT_EQ(router.RequestPermission(), c.after);
    EXPECT_EQ(req.asks, c.asks);
    EXPECT_EQ(marker->Asked(), c.marker);
    EXPECT_EQ(failed->Asked(), c.failed);
  }
}

// The test never creates the "app" folder, so MarkAsked must do so, and a missing file must read
// as not asked.
TEST(Markers, FileMarkerStampAndClear) {
  const std::string dir = testkit::TestTempDir("notifier");
  FileMarker plain(dir + "/app/notify-asked", "");
  FileMarker stamped(dir + "/app/notify-ask-failed", "test-1.2.3");
  EXPECT_FALSE(plain.Asked());
  ASSERT_TRUE(plain.MarkAsked());
  ASSERT_TRUE(stamped.MarkAsked());
  EXPECT_TRUE(plain.Asked());
  EXPECT_TRUE(stamped.Asked());
  EXPECT_FALSE(FileMarker(dir + "/app/notify-ask-failed", "test-1.2.4").Asked());  // a new build asks again
  std::ifstream in(dir + "/app/notify-ask-failed");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "asked test-1.2.3\n");
  // Masking with perms::all keeps just the read, write and execute bits, so a set-group-id bit
  // inherited from the parent folder cannot fail the check.
  EXPECT_EQ(fs::status(dir + "/app").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir + "/app/notify-asked").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(stamped.Clear());
  // The second Clear finds no file and must still succeed, so callers need not check first.
  ASSERT_TRUE(stamped.Clear());
  EXPECT_FALSE(stamped.Asked());
}

}  // namespace
}  // namespace quiv::notifier
