// Black-box cases of the real daemon: watch live, on the laptop and over the phone.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

// Watch live in the test build with the browser but before any phone link: the seven watch.* methods
// are bound, the hub follows the Companion's browser task from its card to its end, captions of its
// steps reach the local clients, viewing is refused while the relay to the phones is down, and local
// clients can neither take over nor type.
TEST_F(DaemonTest, WatchLive) {
  const std::string chrome = "/usr/bin/chromium";
  if (::access(chrome.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  auto served = quiv::testing::Httpd::Start();
  ASSERT_TRUE(served) << served.error().Text();
  auto site = std::move(*served);
  site->Page("/", "text/html",
             "<!doctype html><meta charset=utf-8><title>Sign in</title><form>"
             "<input type=password id=pw><input autocomplete=one-time-code id=otp>"
             "<button id=del>Delete account</button></form>");
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  std::vector<std::string> args = rig.Args();
  args.insert(args.end(), {"--rig-chrome", chrome, "--rig-browser-resolve", "shop.example.test=127.0.0.1"});
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  Relay face(shell, socket);
  ASSERT_TRUE(face.conn && face.conn->ok());
  Conn& c = *face.conn;
  ASSERT_TRUE(c.Hello(token, "face").contains("result"));

  // No phone link line yet, so the feature is not advertised, though the methods answer.
  EXPECT_THAT(c.Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Not(::testing::Contains("watch_live")));
  EXPECT_EQ(c.Call("watch.task.list")["result"], (json{{"tasks", json::array()}, {"cards", json::array()}}));
  // Local clients never drive, even while watch live is offered.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"watch.takeover.start", {{"task_id", "b1"}, {"device_id", "phone"}}},
           {"watch.input", {{"task_id", "b1"}, {"kind", "text"}, {"mask_id", "m0"}, {"text", "314159"}}},
           {"watch.input", json::object()}}) {
    json e = c.Call(method, params)["error"];
    EXPECT_EQ(e["data"]["reason"], "not_available_yet") << method << e.dump();
    EXPECT_EQ(e["data"]["message"], method + " is not built in this version");
  }
  EXPECT_EQ(c.Call("watch.frame.ack", {{"task_id", "b1"}, {"seq", 0}})["error"]["code"], -32602);
  EXPECT_EQ(c.Call("watch.stop", {{"task_id", "nope"}})["error"]["data"]["reason"], "not_found");

  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  ASSERT_EQ(WaitDroplet(c, "connected")["secure"], true);
  ASSERT_TRUE(
      c.Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}})
          .contains("result"));
  const std::string device = c.Call("session.get")["result"].value("device_id", "");
  ASSERT_FALSE(device.empty());
  const std::string turn = "turn-watch-1";
  auto call = [&](const std::string& id, const std::string& tool, const json& a) {
    const json frame = {{"type", "client_tool_call"},
                        {"id", turn},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", tool},
                          {"turn_id", turn},
                          {"turn_origin", "app_ws"},
                          {"origin_device", device},
                          {"target_device", device},
                          {"args", a}}}};
    ASSERT_TRUE(gw.Send(frame.dump()));
  };
  // The next "watch.task" event in that state.
  auto task_in = [&](const std::string& state, std::chrono::seconds limit) -> json {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = c.Event("watch.task", 5s);
      if (e && (*e)["params"]["data"]["task"]["state"] == state) return (*e)["params"]["data"]["task"];
    }
    return json();
  };
  c.events.clear();
  call("b1", "laptop_browser_task", {{"goal", "sign in"}, {"hosts", {"shop.example.test"}}});
  json shown = task_in("card", 30s);
  ASSERT_TRUE(shown.is_object()) << d.Stderr();
  EXPECT_EQ(shown["task_id"], "b1");
  EXPECT_EQ(shown["goal"], "sign in");
  EXPECT_EQ(shown["allow"], (json{"shop.example.test"}));
  EXPECT_EQ(shown["origin"], "laptop");
  EXPECT_EQ(shown["viewers"], 0);
  auto asked = c.Event("hands.approval_request", 10s);
  ASSERT_TRUE(asked);
  json card = (*asked)["params"]["data"]["card"];
  EXPECT_EQ(shown["card_id"], card["card_id"]);
  EXPECT_EQ(shown["card_digest"], card["digest"]);
  json listed = c.Call("watch.task.list")["result"];
  ASSERT_EQ(listed["tasks"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["tasks"][0], shown);
  ASSERT_EQ(listed["cards"].size(), 1u);
  EXPECT_EQ(listed["cards"][0]["card_id"], "b1");

  const std::string card_id = card["card_id"], digest = card["digest"];
  ASSERT_TRUE(c.Call("hands.approve",
                     {{"card_id", card_id},
                      {"digest", digest},
                      {"witness", HandsWitness(token, "hands.approve", card_id, "hold", 900, digest)}})
                  .contains("result"));
  EXPECT_TRUE(task_in("running", 30s).is_object());
  json started = ToolResult(gw, "b1", 180s);
  ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d.Stderr();
  const std::string task = started["data"].value("task_id", "");
  EXPECT_EQ(task, "b1");

  // A step of the task is captioned for the local clients.
  call("b2", "laptop_browser_open",
       {{"task_id", task}, {"url", "http://shop.example.test:" + std::to_string(site->Port()) + "/"}});
  EXPECT_EQ(ToolResult(gw, "b2", 120s).value("status", ""), "ok");
  auto caption = c.Event("watch.captions", 10s);
  ASSERT_TRUE(caption) << d.Stderr();
  EXPECT_EQ((*caption)["params"]["data"]["task_id"], task);
  EXPECT_EQ((*caption)["params"]["data"]["seq"], 1);

  // The browser runs, but no phone can be reached: viewing is refused by the relay's state.
  json view = c.Call("watch.start", {{"task_id", task}, {"device_id", "phone-1"}})["error"];
  EXPECT_EQ(view["code"], -32000);
  EXPECT_EQ(view["message"], "relay_off");
  EXPECT_EQ(view["data"]["message"], "the link to your phone is down") << view.dump();
  json ack = c.Call("watch.frame.ack", {{"task_id", task}, {"seq", 1}})["error"];
  EXPECT_EQ(ack["data"]["reason"], "invalid_state");
  EXPECT_EQ(ack["data"]["message"], "nobody is watching");
  json handback = c.Call("watch.takeover.end", {{"task_id", task}})["error"];
  EXPECT_EQ(handback["data"]["message"], "the tab is not taken over");

  // Stopped from the laptop: the task ends and its browser closes.
  c.events.clear();
  json stopped = c.Call("watch.stop", {{"task_id", task}});
  ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
  EXPECT_EQ(stopped["result"]["task"]["state"], "ended");
  EXPECT_EQ(stopped["result"]["task"]["ended_reason"], "stopped_laptop");
  json ended = task_in("ended", 10s);
  EXPECT_EQ(ended.value("ended_reason", ""), "stopped_laptop");
  call("b3", "laptop_browser_read", {{"task_id", task}});
  EXPECT_EQ(ToolResult(gw, "b3", 60s).value("reason", ""), "unknown_card");
  EXPECT_EQ(c.Call("watch.stop", {{"task_id", task}, {"reason", "phone"}})["result"]["task"]["ended_reason"],
            "stopped_laptop");
  EXPECT_TRUE(gw.Violations().empty()) << gw.Violations().front();

  face.conn.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.Stderr();
  // The masked field's text from the refused input is nowhere in the daemon's output.
  EXPECT_EQ(d.Stderr().find("314159"), std::string::npos);
}

// Watch live end to end over the phone link: the Companion's browser task on a local page in headless
// Chromium, watched by the scripted phone, paired and attached through the test relay. The feature is
// advertised; the phone's "watch.list" subscribes it, the task's card and its run are pushed to it,
// and frames stream to it over its channel as soon as the task starts: at most two unacknowledged,
// then paced at about four a second by its "watch.frame_ack"s, each opened with the phone's own
// channel keys and decoded there, with the password and one-time-code fields black in every one.
// The phone types both secrets as they are handed over, takes the tab over, taps, types and presses
// Enter (a tap on the delete button does nothing), hands the tab back, has its signed approvals
// checked with its own MAC and chip key, and stops the task, which closes the browser. No secret
// reaches the daemon's log, the page's text or an event.
TEST_F(DaemonTest, WatchLiveOverThePhone) {
  using namespace watch_e2e;
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WatchRig w(root_);
  ASSERT_NO_FATAL_FAILURE(w.Up());
  Conn& c = w.C();
  std::unique_ptr<quiv::phonekit::ScriptedPhone> owned;
  std::string device;
  ASSERT_NO_FATAL_FAILURE(w.Pair(owned, device));
  quiv::phonekit::ScriptedPhone& phone = *owned;
  auto send = [&](const json& msg) { ASSERT_EQ(phone.Call({{"cmd", "send"}, {"msg", msg}})["ok"], true); };
  // The next message of type t that the phone got; null when none came in time.
  auto recv = [&](const std::string& t, double timeout = 10) {
    return phone.Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}}).value("msg", json());
  };
  auto reply = [&](const std::string& id) {
    json m = recv("wb.reply");
    EXPECT_EQ(m.value("id", ""), id) << m.dump();
    return m;
  };

  // With the browser and a phone link, watch live is offered; the phone watches before any task.
  EXPECT_THAT(c.Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("watch_live"));
  send({{"t", "watch.list"}, {"id", "w1"}});
  EXPECT_EQ(reply("w1"), (json{{"t", "wb.reply"},
                               {"id", "w1"},
                               {"ok", true},
                               {"result", {{"tasks", json::array()}, {"checkpoints", json::array()}}}}));
  ASSERT_NO_FATAL_FAILURE(w.Secure());

  // The Companion's task: its card is pushed to the watching phone, which cannot approve it.
  json card;
  ASSERT_NO_FATAL_FAILURE(w.Ask("b1", card));
  const std::string card_id = card["card_id"], digest = card["digest"];
  json pushed = recv("watch.task");
  ASSERT_TRUE(pushed.is_object());
  EXPECT_EQ(pushed["task"]["task_id"], card_id);
  EXPECT_EQ(pushed["task"]["state"], "card");
  EXPECT_EQ(pushed["task"]["sites"], (json{"shop.example.test"}));
  EXPECT_EQ(pushed["task"]["digest"], digest);
  EXPECT_EQ(pushed["task"]["phone_approvable"], false);
  json approve = phone.Call({{"cmd", "approve"},
                             {"id", "a0"},
                             {"task_id", card_id},
                             {"ref_kind", "card"},
                             {"ref", card_id},
                             {"digest", digest},
                             {"decision", "allow"}});
  ASSERT_EQ(approve["ok"], true) << approve.dump();
  EXPECT_EQ(reply("a0")["error"]["code"], "needs_laptop");
  std::string task;
  ASSERT_NO_FATAL_FAILURE(w.Run("b1", card, task));

  int64_t last_seq = 0;
  // Every frame is numbered on from the last; once the page is open, its secret fields are black.
  auto check = [&](const json& fs, bool page = true) {
    for (const auto& f : fs) {
      EXPECT_EQ(f["seq"], last_seq + 1) << f.dump();
      last_seq = f["seq"];
      EXPECT_GT(f["w"], 0);
      EXPECT_EQ(f["decoded"], (json{f["w"], f["h"]})) << "the frame's size is not the picture's";
      if (!page) continue;
      EXPECT_LT(f["probe"][0]["max"], 40) << "the password shows through in frame " << f["seq"];
      EXPECT_LT(f["probe"][1]["max"], 40) << "the code shows through in frame " << f["seq"];
    }
  };
  auto frames = [&](int count, bool ack, double timeout = 20) {
    return Frames(phone, task, count, ack, timeout);
  };
  // The stream began with the task: two frames (maybe taken before the page opened), then nothing
  // until the phone acknowledges; then about four a second.
  json first = frames(2, false);
  ASSERT_EQ(first.size(), 2u) << w.D().Stderr();
  check(first, false);
  EXPECT_EQ(frames(1, false, 1.5).size(), 0u) << "a third frame before any acknowledgement";
  send({{"t", "watch.frame_ack"}, {"task_id", task}, {"seq", 2}});
  json paced = frames(8, true);
  ASSERT_EQ(paced.size(), 8u);
  check(paced);
  for (const auto& f : paced) {
    EXPECT_GT(f["probe"][2]["max"], 200) << "the plain field is seen in frame " << f["seq"];
    EXPECT_GT(f["probe"][3]["mean"], 180) << "the page is seen in frame " << f["seq"];
  }
  const double secs = paced.back()["at"].get<double>() - paced.front()["at"].get<double>();
  EXPECT_GE(secs / 7, 0.2) << "frames come faster than four a second";
  // Far below the pace: only a stream that stalls between frames fails this on a loaded machine.
  EXPECT_LE(secs / 7, 5.0) << "frames stall between acknowledgements";
  std::cerr << "watch live: 8 frames to the phone at " << 7 / secs << " a second\n";

  // The secret fields are handed to the phone one at a time; each typed one is gone from the phone's
  // list, and the next is offered with the next frames.
  std::map<std::string, std::string> typed;  // kind -> field id
  for (int i = 0; i < 20 && typed.size() < 2; ++i) {
    json ask =
        phone.Call({{"cmd", "recv"}, {"t", "watch.secret.request"}, {"timeout", 0}}).value("msg", json());
    if (!ask.is_object()) {
      check(frames(1, true, 5));
      continue;
    }
    EXPECT_EQ(ask["task_id"], task);
    EXPECT_EQ(ask["site"], "shop.example.test");
    EXPECT_EQ(ask["max"], 128);
    const std::string kind = ask["kind"], field = ask["field_id"];
    EXPECT_FALSE(typed.count(kind)) << kind << " offered twice";
    typed[kind] = field;
    send({{"t", "watch.secret"},
          {"id", "s-" + kind},
          {"task_id", task},
          {"field_id", field},
          {"value", kind == "otp" ? "914273" : "hunter2-pass"}});
    json m = reply("s-" + kind);
    EXPECT_EQ(m["ok"], true) << m.dump();
    json gone = recv("watch.secret.gone");
    EXPECT_EQ(gone["field_id"], field) << gone.dump();
  }
  EXPECT_TRUE(typed.count("otp") && typed.count("password")) << typed.size();

  // The phone takes the tab over: a second take-over is refused. It taps into the plain field, types
  // and presses Enter, presses a key it has no name for, taps "Go" and then the delete button (refused,
  // unanswered); a secret for a field never handed over is answered after them, in order.
  send({{"t", "watch.takeover"}, {"id", "t1"}, {"task_id", task}});
  EXPECT_EQ(reply("t1"), (json{{"t", "wb.reply"}, {"id", "t1"}, {"ok", true}, {"result", json::object()}}));
  auto granted = c.Event("watch.takeover");
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["params"]["data"]["state"], "granted");
  EXPECT_THAT((*granted)["params"]["data"]["takeover_id"].get<std::string>(),
              ::testing::MatchesRegex("tk_[0-9a-f]{16}"));
  send({{"t", "watch.takeover"}, {"id", "t2"}, {"task_id", task}});
  EXPECT_EQ(reply("t2")["error"]["code"], "invalid_state");
  auto tap = [&](const Rect& r) {
    json m = r.Center();
    m["t"] = "watch.tap";
    m["task_id"] = task;
    send(m);
  };
  tap(kQuery);
  send({{"t", "watch.type"}, {"task_id", task}, {"text", "wool"}});
  send({{"t", "watch.key"}, {"task_id", task}, {"key", "enter"}});
  send({{"t", "watch.key"}, {"task_id", task}, {"key", "F5"}});
  tap(kGo);
  tap(kDelete);
  send({{"t", "watch.secret"}, {"id", "s9"}, {"task_id", task}, {"field_id", "m999"}, {"value", "x"}});
  EXPECT_EQ(reply("s9")["error"]["code"], "invalid_state");
  bool green = false;
  for (int i = 0; i < 8 && !green; ++i) {
    json fs = frames(1, true, 5);
    check(fs);
    for (const auto& f : fs) {
      const json rgb = f["probe"][3]["rgb"];
      green = rgb[1] > 120 && rgb[0] < 60;
      EXPECT_FALSE(rgb[0] > 120 && rgb[1] < 60) << "the delete button was pressed: " << f.dump();
    }
  }
  EXPECT_TRUE(green) << "the tap on Go did not reach the page";

  send({{"t", "watch.handback"}, {"id", "h1"}, {"task_id", task}});
  EXPECT_EQ(reply("h1")["ok"], true);
  auto ended = c.Event("watch.takeover");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["params"]["data"]["state"], "ended");
  w.Call("b3", "laptop_browser_read", {{"task_id", task}});
  json read = w.Result("b3");
  ASSERT_EQ(read.value("status", ""), "ok") << read.dump();
  const std::string text = read.value("data", json::object()).value("text", "");
  EXPECT_THAT(text, ::testing::HasSubstr("typed wool pw 12 otp 6 entered")) << text;

  // Signed approvals, checked with the phone's own MAC and chip key: a bad MAC, a short chip
  // signature, a good denial of a card that does not exist, and the same denial again.
  auto signed_answer = [&](json args) {
    args["cmd"] = "approve";
    args["task_id"] = task;
    args["ref_kind"] = "card";
    json r = phone.Call(args);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return reply(args["id"]).value("error", json::object()).value("code", "");
  };
  EXPECT_EQ(signed_answer({{"id", "a1"}, {"ref", "nope"}, {"decision", "deny"}, {"bad_mac", true}}),
            "bad_mac");
  EXPECT_EQ(signed_answer({{"id", "a2"}, {"ref", "nope"}, {"decision", "allow"}, {"sig_len", 63}}),
            "face_required");
  const std::string nonce = "watch-nonce-" + std::string(12, 'q');
  EXPECT_EQ(signed_answer({{"id", "a3"}, {"ref", "nope"}, {"decision", "deny"}, {"nonce", nonce}}),
            "not_found");
  EXPECT_EQ(signed_answer({{"id", "a4"}, {"ref", "nope"}, {"decision", "deny"}, {"nonce", nonce}}),
            "replayed");

  // Local clients still neither take over nor type.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"watch.takeover.start", {{"task_id", task}, {"device_id", device}}},
           {"watch.input", {{"task_id", task}, {"kind", "text"}, {"text", "wool"}}}}) {
    EXPECT_EQ(c.Call(method, params)["error"]["data"]["reason"], "not_available_yet") << method;
  }
  for (const auto& e : c.events)
    for (const char* secret : {"914273", "hunter2-pass"})
      EXPECT_EQ(e.dump().find(secret), std::string::npos) << secret << " in " << e.dump();

  // Stopped from the phone: the task ends "stopped_phone" at the laptop and on the phone, and its
  // browser closes.
  c.events.clear();
  send({{"t", "watch.stop"}, {"id", "x1"}, {"task_id", task}});
  EXPECT_EQ(reply("x1")["ok"], true);
  json stopped;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       stopped.is_null() && std::chrono::steady_clock::now() < until;) {
    auto e = c.Event("watch.task", 5s);
    if (e && (*e)["params"]["data"]["task"]["state"] == "ended") stopped = (*e)["params"]["data"]["task"];
  }
  EXPECT_EQ(stopped.value("ended_reason", ""), "stopped_phone") << stopped.dump();
  json last;
  for (json m; (m = recv("watch.task", 5)).is_object();) {
    last = m;
    if (m["task"]["state"] != "running" && m["task"]["state"] != "taken_over") break;
  }
  EXPECT_EQ(last["task"]["state"], "stopped") << last.dump();
  EXPECT_EQ(last["task"]["reason"], "stopped_phone");
  w.Call("b4", "laptop_browser_read", {{"task_id", task}});
  EXPECT_EQ(w.Result("b4", 60s).value("reason", ""), "unknown_card");
  EXPECT_TRUE(w.Gw().Violations().empty()) << w.Gw().Violations().front();

  w.Stop();
  for (const char* secret : {"914273", "hunter2-pass"}) {
    EXPECT_EQ(w.D().Stderr().find(secret), std::string::npos) << secret << " in the log";
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the page's text";
  }
}

// Figures of watch live over the phone link, for a quiet machine and the dev build (run by hand with
// --gtest_also_run_disabled_tests): frames a second at each phone and the daemon's CPU while one and
// then two phones watch the same task through the test relay, three rounds interleaved, medians; the
// daemon's CPU with both phones paused at their unacknowledged limit is the floor (the streams then
// only tick). Each viewer captures on its own, so the second viewer's share is the difference.
TEST_F(DaemonTest, DISABLED_WatchLiveFigures) {
  using namespace watch_e2e;
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WatchRig w(root_);
  ASSERT_NO_FATAL_FAILURE(w.Up());
  std::unique_ptr<quiv::phonekit::ScriptedPhone> phones[2];
  std::string devices[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(w.Pair(phones[i], devices[i]));
    ASSERT_EQ(phones[i]->Call({{"cmd", "send"}, {"msg", {{"t", "watch.list"}, {"id", "w"}}}})["ok"], true);
  }
  ASSERT_NO_FATAL_FAILURE(w.Secure());
  json card;
  ASSERT_NO_FATAL_FAILURE(w.Ask("f1", card));
  std::string task;
  ASSERT_NO_FATAL_FAILURE(w.Run("f1", card, task));
  auto cpu = [&] {
    std::ifstream f("/proc/" + std::to_string(w.D().Pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string tok;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> tok; ++i)
      if (i == 14 || i == 15) ticks += std::stol(tok);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  // `acking` phones take and acknowledge frames for `secs`; the others stay at their limit. The
  // daemon's CPU share and each acking phone's frames a second.
  struct Round {
    double cpu = 0;
    std::vector<double> fps;
  };
  auto round = [&](int acking, double secs) {
    Round r;
    std::vector<json> got(acking);
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < acking; ++i)
      ts.emplace_back([&, i] { got[i] = Frames(*phones[i], task, 100000, true, secs, false); });
    if (acking == 0) std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    for (auto& t : ts) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = (cpu() - c0) / wall;
    for (const auto& fs : got) {
      double span = fs.size() > 1 ? fs.back()["at"].get<double>() - fs.front()["at"].get<double>() : 0;
      r.fps.push_back(span > 0 ? (fs.size() - 1) / span : 0);
    }
    return r;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  std::vector<double> idle, one, two, fps_one, fps_two;
  for (int k = 0; k < 3; ++k) {
    // Both phones' streams first settle at their limit.
    idle.push_back(round(0, 5).cpu);
    Round a = round(1, 10), b = round(2, 10);
    one.push_back(a.cpu);
    two.push_back(b.cpu);
    fps_one.push_back(a.fps[0]);
    fps_two.push_back(std::min(b.fps[0], b.fps[1]));
  }
  std::printf(
      "watch live figures (medians of 3 interleaved rounds): one viewer %.2f frames/s, daemon CPU %.1f %%; "
      "two viewers %.2f frames/s each (the slower), daemon CPU %.1f %% (%.1f %% per viewer; the second "
      "adds %.1f %%); floor, both at their limit: %.1f %%\n",
      median(fps_one), 100 * median(one), median(fps_two), 100 * median(two), 50 * median(two),
      100 * (median(two) - median(one)), 100 * median(idle));
  w.Stop();
}

}  // namespace
}  // namespace quiv::rader
