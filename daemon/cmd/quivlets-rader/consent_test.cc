// Black-box cases of the real daemon: the workbench consent, over the socket and following logind.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

TEST_F(DaemonTest, WorkbenchConsentThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WbOnDaemon wb(root_);
  auto made = wb.Make({workbench::Spec{"claude", "agent", "g"}});
  ASSERT_EQ(made.size(), 1u);
  const std::string agent = made[0].sid;
  ConsentOnDaemon c(root_, wb);
  ASSERT_NO_FATAL_FAILURE(c.Start());

  // A fresh laptop: phone use off, not paused, no file yet.
  json st = c.State();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["tmux"], "ok");
  EXPECT_EQ(st["paused"], false);
  EXPECT_FALSE(st.contains("pause_reason"));
  EXPECT_FALSE(fs::exists(c.Path()));

  // Switching on takes only a held hold witness for the method.
  struct Refusal {
    const char* name;
    json witness;
    const char* message_start;
  };
  for (const Refusal& k :
       {Refusal{"none", nullptr, "hands: gesture_required"},
        Refusal{"a shortcut", c.Hold("wb.enable", "enable", 0, "shortcut"), "hands: gesture_required"},
        Refusal{"for another method", c.Hold("wb.resume", "enable"), "hands: gesture_required"},
        Refusal{"a hold not held", c.Hold("wb.enable", "enable", 300), kGestureText}}) {
    json params = json::object();
    if (!k.witness.is_null()) params["witness"] = k.witness;
    json r = c.Call("wb.enable", params);
    ASSERT_TRUE(r.contains("error")) << k.name << ": " << r.dump();
    EXPECT_EQ(r["error"]["message"], "gesture_required") << k.name;
    EXPECT_EQ(r["error"]["data"]["message"].get<std::string>().rfind(k.message_start, 0), 0u) << r.dump();
  }
  json w = c.Hold("wb.enable", "enable");
  EXPECT_EQ(c.Call("wb.enable", {{"witness", w}})["result"], json({{"enabled", true}}));
  EXPECT_EQ(c.Call("wb.enable", {{"witness", w}})["error"]["data"]["message"],
            "hands: gesture_required: used already");
  EXPECT_EQ(c.State()["enabled"], true);
  json file = c.File();
  EXPECT_GE(file["gen"].get<uint64_t>(), 1u);
  EXPECT_EQ(file["seal"].get<std::string>().size(), 64u);
  EXPECT_EQ(fs::status(c.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The policy switches: off needs nothing, on takes the hold.
  EXPECT_EQ(c.Call("wb.lockpolicy.set", {{"drive_while_locked", false}})["result"],
            json({{"drive_while_locked", false}}));
  EXPECT_EQ(c.Call("wb.lockpolicy.set", {{"drive_while_locked", true}})["error"]["message"],
            "gesture_required");
  EXPECT_EQ(c.Call("wb.awayhint.set",
                   {{"away_hint", true}, {"witness", c.Hold("wb.awayhint.set", "awayhint")}})["result"],
            json({{"away_hint", true}}));
  EXPECT_EQ(c.Call("wb.automode.set", {{"auto_mode", false}})["result"], json({{"auto_mode", false}}));
  EXPECT_EQ(c.Call("wb.resume", {{"witness", c.Hold("wb.resume", "resume")}})["result"],
            json({{"paused", false}}));
  EXPECT_EQ(c.Call("wb.deny", {{"pending_id", "nope"}})["error"]["message"], "not_found");
  EXPECT_EQ(
      c.Call("wb.approve", {{"pending_id", "nope"}, {"digest", std::string(64, 'a')}})["error"]["message"],
      "not_found");
  EXPECT_EQ(c.Call("wb.release.cancel", {{"sid", agent}})["result"], json({{"dropped", 0}}));
  EXPECT_EQ(c.Call("wb.sandbox.optout", {{"repo_grant_id", "nope"}, {"optout", false}})["error"]["message"],
            "not_found");
  // On a repository grant made with hands.grant, opting out takes the hold; back on takes nothing.
  const fs::path repo = root_ / "repo";
  json g = GrantRepo(c, c.Tok(), repo);
  ASSERT_TRUE(g.contains("result")) << g.dump();
  const std::string gid = g["result"]["grant"]["grant_id"];
  EXPECT_EQ(c.Call("wb.sandbox.optout", {{"repo_grant_id", gid},
                                         {"optout", true},
                                         {"witness", c.Hold("wb.sandbox.optout", gid)}})["result"],
            json({{"repo_grant_id", gid}, {"sandbox", "off"}}));
  EXPECT_EQ(c.Call("wb.sandbox.optout", {{"repo_grant_id", gid}, {"optout", false}})["result"]["sandbox"],
            "on");
  // Refused attempts never show; the policy rows show as lock_policy.
  EXPECT_EQ(c.Events(), (std::vector<std::string>{"enable", "lock_policy", "lock_policy", "lock_policy",
                                                  "sandbox", "sandbox"}));

  // A prompt of the agent while the screen is locked and phone use is on is held for the phone; the
  // kill switch releases it at once, without a decision, and shows as "kill".
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  wb.Type(agent, R"(tool Bash {"command":"ls"})");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (c.State()["needs_you"] != 1 && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_EQ(c.State()["needs_you"], 1);
  auto asks = [&] {
    std::string screen = wb.Tmux(agent, {"capture-pane", "-p", "-t", "wb"});
    return screen.find("Allow Bash?") != std::string::npos;
  };
  EXPECT_FALSE(asks()) << "the prompt went to the terminal while it should be held";
  EXPECT_TRUE(c.Call("hands.pause", {{"scope", "all"}, {"reason", "kill_switch"}}).contains("result"));
  ASSERT_TRUE(wb.ScreenHas(agent, "Allow Bash?"));
  auto paused = c.Face().Event("wb.paused");
  ASSERT_TRUE(paused) << "no wb.paused";
  // The hands' kill switch pauses the workbench as the workbench's own pause.
  EXPECT_EQ((*paused)["params"]["data"],
            json({{"paused", true}, {"reason", "kill_switch"}, {"scope", "workbench"}}));
  st = c.State();
  EXPECT_EQ(st["paused"], true);
  EXPECT_EQ(st["pause_reason"], "kill_switch");
  auto rows = c.Call("wb.audit.tail", {{"limit", 1}})["result"];
  EXPECT_EQ(rows["rows"][0]["event"], "kill");
  EXPECT_EQ(rows["rows"][0]["while_locked"], true);
  EXPECT_EQ(rows["more"], true);
  wb.Type(agent, "1");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: tool done"));

  // The unlock sheet: what went through while locked, offered on unlock, dismissed at the laptop.
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));
  auto sheet_event = c.Face().Event("wb.unlocksheet");
  ASSERT_TRUE(sheet_event);
  json sheet = c.Call("wb.unlocksheet.get")["result"];
  ASSERT_FALSE(sheet["items"].empty()) << sheet.dump();
  EXPECT_EQ((*sheet_event)["params"]["data"]["count"], sheet["items"].size());
  EXPECT_TRUE(sheet.contains("since"));
  EXPECT_EQ(c.Call("wb.unlocksheet.dismiss")["result"], json::object());
  EXPECT_FALSE(c.Call("wb.unlocksheet.get")["result"].contains("since"));

  // Presence follows sleep and wake.
  json pr = c.Call("wb.presence.get")["result"];
  EXPECT_EQ(pr["awake"], true);
  EXPECT_EQ(pr["link"], "off");
  EXPECT_EQ(pr["version"], "0.1.0");
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "sleep"}}).contains("result"));
  // The sleep's hooks run after the simulator's answer: presence turns once they have.
  json asleep;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (asleep = c.Call("wb.presence.get")["result"]["awake"]) != false &&
       std::chrono::steady_clock::now() < until;)
    ::usleep(20000);
  EXPECT_EQ(asleep, false);
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "wake"}}).contains("result"));

  // Switching off needs nothing; a restart believes the sealed file.
  EXPECT_EQ(c.Call("wb.disable")["result"], json({{"enabled", false}}));
  EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  st = c.State();
  EXPECT_EQ(st["paused"], false);
  c.Stop();
  const std::string sealed = ReadAll(c.Path());
  ASSERT_NO_FATAL_FAILURE(c.Start());
  st = c.State();
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["away_hint"], true);
  EXPECT_EQ(st["paused"], false);
  EXPECT_THAT(c.D().Stderr(), ::testing::Not(::testing::HasSubstr("not believed")));

  // A hand-flipped file and an older sealed copy are not believed: phone use off, paused "restart".
  for (const char* why : {"bad_seal", "old_generation"}) {
    SCOPED_TRACE(why);
    EXPECT_EQ(c.Call("wb.lockpolicy.set", {{"drive_while_locked", false}})["result"]["drive_while_locked"],
              false);
    c.Stop();
    if (std::string(why) == "bad_seal") {
      json f = json::parse(ReadAll(c.Path()));
      f["drive_while_locked"] = true;
      std::ofstream(c.Path()) << f.dump();
    } else {
      std::ofstream(c.Path()) << sealed;
    }
    ASSERT_NO_FATAL_FAILURE(c.Start());
    st = c.State();
    EXPECT_EQ(st["enabled"], false);
    EXPECT_EQ(st["drive_while_locked"], false);
    EXPECT_EQ(st["paused"], true);
    EXPECT_EQ(st["pause_reason"], "restart");
    EXPECT_THAT(c.D().Stderr(), ::testing::HasSubstr(std::string("why=") + why));
    EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  }
  c.Stop();
}

// Figures of the consent over the socket, each beside its floor on the same connection, medians of
// 100 taken in turns: a witnessed lock policy switch (the verifier, the token, its one use, the
// sealed save, the audit row) against status.get plus a bare write, fsync, rename and folder fsync
// of the same file beside it; and a PermissionRequest answered unheld with phone use off (the
// consent's Away and AutoSeat read on the hook's path) against a PreToolUse of the same session.
TEST_F(DaemonTest, ConsentFigures) {
  if (!std::getenv("QUIV_CONSENT_FIGURES")) GTEST_SKIP() << "set QUIV_CONSENT_FIGURES=1 to measure";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using clk = std::chrono::steady_clock;
  auto ms = [](clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  WbOnDaemon wb(root_);
  const fs::path code = root_ / "code";
  fs::create_directories(code);
  ConsentOnDaemon c(root_, wb, {}, {"--wb-claude-bin", std::string(QUIV_BIN_DIR) + "/wb-agent"});
  ASSERT_NO_FATAL_FAILURE(c.Start());
  json g = GrantRepo(c, c.Tok(), code);
  ASSERT_TRUE(g.contains("result")) << g.dump();

  // The hook's two kinds on one connection of the hook client's kind, phone use off.
  json ag = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", code.string()}});
  ASSERT_TRUE(ag.contains("result")) << ag.dump();
  const std::string agent = ag["result"]["session"]["sid"];
  json term = c.Call("wb.session.terminal", {{"sid", agent}})["result"]["argv"];
  wb.Adopt(agent, term[0]);
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  std::string claude_id;
  for (int i = 0; i < 200 && claude_id.empty(); ++i) {
    json l = c.Call("wb.sessions.list");
    for (const auto& s2 : l["result"]["sessions"])
      if (s2["sid"] == agent && s2.contains("claude_session_id")) claude_id = s2["claude_session_id"];
    if (claude_id.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(claude_id.empty());
  ASSERT_EQ(c.State()["enabled"], false);
  Conn hook(c.D().SocketDir() / "node.sock");
  ASSERT_TRUE(hook.Hello(c.Tok(), "hook").contains("result"));
  const json tool = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}};
  std::vector<double> permission, pre;
  for (int i = 0; i < 110; ++i) {
    auto t = clk::now();
    json r =
        hook.Call("wb.hook", {{"hook", "PermissionRequest"}, {"session_id", claude_id}, {"payload", tool}});
    const double a = ms(clk::now() - t);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    t = clk::now();
    r = hook.Call("wb.hook", {{"hook", "PreToolUse"}, {"session_id", claude_id}, {"payload", tool}});
    const double b = ms(clk::now() - t);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    if (i < 10) continue;  // the first calls warm both paths
    permission.push_back(a);
    pre.push_back(b);
  }
  // Each PermissionRequest leaves the agent waiting on its own dialog, so `needs_you` counts the session: the
  // consent did not hold the request, the answers above came back at once.
  std::printf(
      "wb.hook PermissionRequest unheld (phone use off): %.3f ms, PreToolUse %.3f ms, ratio %.2f (bound "
      "1.2)\n",
      median(permission), median(pre), median(permission) / median(pre));

  // The witnessed switch against status.get and a bare save of the same bytes in the same folder.
  ASSERT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  const fs::path dir = c.D().ConfigDir();
  const std::string bytes = ReadAll(dir / "workbench-consent.json");
  ASSERT_FALSE(bytes.empty());
  auto bare_save = [&] {
    const std::string tmp = (dir / "figures-floor.json.tmp").string(),
                      dst = (dir / "figures-floor.json").string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fsync(fd);
    ::close(fd);
    ASSERT_EQ(::rename(tmp.c_str(), dst.c_str()), 0);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  };
  std::vector<double> set, floor;
  for (int i = 0; i < 110; ++i) {
    json w = c.Hold("wb.lockpolicy.set", "lockpolicy");  // minted as the app mints it, before the clock
    auto t = clk::now();
    json r = c.Call("wb.lockpolicy.set", {{"drive_while_locked", true}, {"witness", w}});
    const double a = ms(clk::now() - t);
    ASSERT_EQ(r["result"]["drive_while_locked"], true) << r.dump();
    t = clk::now();
    ASSERT_TRUE(c.Call("status.get").contains("result"));
    bare_save();
    const double b = ms(clk::now() - t);
    if (i < 10) continue;
    set.push_back(a);
    floor.push_back(b);
  }
  std::printf(
      "wb.lockpolicy.set with a hold witness: %.3f ms; status.get plus a bare save %.3f ms; ratio %.2f "
      "(bound 1.3)\n",
      median(set), median(floor), median(set) / median(floor));
  c.Call("wb.session.stop", {{"sid", agent}});
  c.Stop();
}

// With logind: a working agent session holds the machine from idle sleep and review gives it back,
// and two minutes without input make a permission prompt wait for the phone without any lock.
TEST_F(DaemonTest, WorkbenchConsentFollowsLogind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  quiv::testing::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  Logind logind(bus.Address());
  ASSERT_EQ(logind.Next(), json({{"ready", true}}));
  WbOnDaemon wb(root_);
  auto made = wb.Make({workbench::Spec{"claude", "agent", "g"}});
  ASSERT_EQ(made.size(), 1u);
  const std::string agent = made[0].sid;
  ConsentOnDaemon c(root_, wb, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()});
  ASSERT_NO_FATAL_FAILURE(c.Start());
  ASSERT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);

  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  wb.Type(agent, "prompt list the files");
  json taken = logind.Next("idle");
  EXPECT_EQ(taken["inhibit"]["mode"], "block") << taken.dump();
  EXPECT_EQ(taken["inhibit"]["why"], "Quivlets Workbench: a session is working");
  EXPECT_EQ(c.State()["keep_awake"], true);
  wb.Type(agent, "stop");
  EXPECT_TRUE(logind.Next("idle").contains("released"));

  logind.Send("idle 120");
  wb.Type(agent, "prompt again");
  ASSERT_TRUE(logind.Next("idle").contains("inhibit"));
  wb.Type(agent, R"(tool Bash {"command":"ls"})");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (c.State()["needs_you"] != 1 && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_EQ(c.State()["needs_you"], 1);
  std::string screen = wb.Tmux(agent, {"capture-pane", "-p", "-t", "wb"});
  EXPECT_EQ(screen.find("Allow Bash?"), std::string::npos) << screen;
  EXPECT_TRUE(c.Call("hands.pause", {{"scope", "all"}, {"reason", "kill_switch"}}).contains("result"));
  ASSERT_TRUE(wb.ScreenHas(agent, "Allow Bash?"));
  EXPECT_TRUE(logind.Next("idle").contains("released"));  // paused: nothing holds the machine up
  wb.Type(agent, "1");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: tool done"));
  c.Stop();
}

}  // namespace
}  // namespace quiv::rader
