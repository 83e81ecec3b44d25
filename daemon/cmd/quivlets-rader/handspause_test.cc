// Black-box: the hands' kill switch also silences the laptop. A talk the verified shell is streaming
// and a reply being read aloud (on a private ALSA file sink) are both running when the face pauses
// the hands; the talk is cancelled first, then the reading stops, and only then does the pause event
// follow the reply.
#include "blackbox_rig.h"

namespace quiv::rader {
namespace {
namespace handspause_e2e {

// The three events a pause orders, in the order the face heard them.
std::vector<std::string> PauseOrder(Conn& c) {
  std::vector<std::string> seen;
  auto note = [&](const json& e) {
    const std::string name = e.value("method", "");
    const json& d = e.contains("params") ? e["params"]["data"] : json();
    if (name == "talk.state") seen.push_back("talk." + d.value("state", ""));
    if (name == "speak.state") seen.push_back("speak." + d.value("state", ""));
    if (name == "hands.paused") seen.push_back("hands.paused");
    return name == "hands.paused";
  };
  for (const auto& e : c.events)
    if (note(e)) return seen;
  c.events.clear();
  // Bounded only so that a daemon that never pauses fails the test instead of hanging it.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    auto line = c.Read(2s);
    if (line && note(*line)) break;
  }
  return seen;
}

TEST_F(DaemonTest, HandsPauseCancelsTheTalkThenStopsTheReading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  // The reply's first clip is answered only long after the test has ended, so the reading is still
  // under way when the pause comes.
  testcloud::Scripted held;
  held.delay = std::chrono::minutes(10);
  held.pass_through = true;
  rig.cloud->Script("api", "POST", "/api/ai/proxy/speech", held);
  const fs::path sink = root_ / "speaker.raw";
  std::ofstream(root_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"| cat >> "
                                     << sink.string() << "\"; format \"raw\" }\n";
  const fs::path shell = InstallShell(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start({}, shell));
  Daemon& d = node.d;
  Conn& c = *node.face;
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
  auto shell_conn = node.AttachShell(shell);
  ASSERT_TRUE(shell_conn);
  Conn& sh = *shell_conn->conn;

  // A talk, listening to what the shell streams.
  auto start = std::async(std::launch::async, [&] { return c.Call("talk.start", {{"trigger", "button"}}); });
  auto asked = sh.Event("talk.capture");
  ASSERT_TRUE(asked) << d.Stderr();
  const std::string talk = (*asked)["params"]["data"]["talk_id"];
  ASSERT_TRUE(sh.Call("talk.capture.status",
                      {{"talk_id", talk}, {"state", "started"}, {"authorization", "authorized"}})
                  .contains("result"));
  json started = start.get();
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string pcm;
  for (int i = 0; i < 1600; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 32) * 500 - 8000));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  for (int seq = 0; seq < 3; ++seq)
    ASSERT_TRUE(sh.Call("talk.capture.chunk", {{"talk_id", talk}, {"seq", seq}, {"pcm", Base64(pcm)}})
                    .contains("result"));
  auto listening = c.Event("talk.state");
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["params"]["data"]["state"], "listening");

  // A reply to this laptop's turn, being read.
  EXPECT_EQ(c.Call("speak.set", {{"enabled", true}})["result"]["enabled"], true);
  gw.DefaultScript({{R"({"type":"complete","id":"{id}","data":{"text":"Sure, the lights are on."}})"}});
  json sent = c.Call("chat.send", {{"text", "lights please"}, {"via", "typed"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  const std::string turn = sent["result"]["turn_id"];
  auto speaking = c.Event("speak.state", 20s);
  ASSERT_TRUE(speaking) << d.Stderr();
  EXPECT_EQ((*speaking)["params"]["data"], (json{{"state", "speaking"}, {"turn_id", turn}}));
  json before = c.Call("status.get")["result"];
  EXPECT_EQ(before["talk"]["state"], "listening");
  EXPECT_EQ(before["speak"]["state"], "speaking");

  // The kill switch: the talk is cancelled, then the reading stops, then the pause is announced.
  c.events.clear();
  json paused = c.Call("hands.pause", json::object());
  ASSERT_TRUE(paused.contains("result")) << paused.dump();
  EXPECT_EQ(PauseOrder(c), (std::vector<std::string>{"talk.cancelled", "speak.idle", "hands.paused"}))
      << d.Stderr();
  json after = c.Call("status.get")["result"];
  EXPECT_EQ(after["talk"]["state"], "idle");
  EXPECT_EQ(after["speak"]["state"], "idle");
  EXPECT_EQ(after["hands"]["paused"], true);
  // The shell is told to let the microphone go, and nothing of the reply reached the speaker.
  auto released = sh.Event("talk.capture");
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["params"]["data"]["op"], "stop");
  EXPECT_EQ((*released)["params"]["data"]["talk_id"], talk);
  EXPECT_EQ(ReadAll(sink), "");
}

}  // namespace handspause_e2e
}  // namespace
}  // namespace quiv::rader
