// Black-box cases of the real daemon: voice turns, read-aloud, the wake phrase and local speech.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

// Where the daemon dials: the cloud Companion of --companion-url for an account without a droplet,
// and never a droplet's plain address off this machine (the session would travel in the clear).
// A voice turn through the real daemon, in cloud mode: the verified shell is asked for the
// microphone, streams 100 ms chunks, and the words the speech proxy heard reach the Companion as a
// "voice" message after "sent". The shell leaving mid-talk fails the next talk with mic_unavailable.
TEST_F(DaemonTest, VoiceTurnThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "turn on the kitchen lights"; });
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start({}, shell));
  Daemon& d = node.d;
  const json& ready = node.ready;
  const std::string socket = ready["socket"].get<std::string>();
  Conn* c = node.face.get();
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
  auto shell_conn = std::make_unique<Relay>(shell, socket);
  ASSERT_TRUE(shell_conn->conn && shell_conn->conn->ok());
  Conn& sh = *shell_conn->conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));

  // talk.start waits for the shell's answer; the shell hears the request as an event.
  auto start = std::async(std::launch::async, [&] { return c->Call("talk.start", {{"trigger", "button"}}); });
  auto asked = sh.Event("talk.capture");
  ASSERT_TRUE(asked) << d.Stderr();
  const std::string id = (*asked)["params"]["data"]["talk_id"];
  EXPECT_EQ((*asked)["params"]["data"]["op"], "start");
  // Only the verified shell reports the capture.
  Conn other(socket);
  ASSERT_TRUE(other.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  EXPECT_EQ(other.Call(
                "talk.capture.status",
                {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}})["error"]["message"],
            "peer_not_trusted");
  json st = sh.Call("talk.capture.status",
                    {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}});
  ASSERT_TRUE(st.contains("result")) << st.dump();
  json started = start.get();
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["talk_id"], id);
  EXPECT_EQ(started["result"]["mode"], "sarvam");
  std::string pcm;
  for (int i = 0; i < 1600; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 32) * 500 - 8000));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  for (int seq = 0; seq < 10; ++seq) {
    json r = sh.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm)}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  EXPECT_EQ(
      sh.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", 11}, {"pcm", "AQ=="}})["error"]["message"],
      "invalid params: pcm must be base64 of 16-bit samples");
  ASSERT_TRUE(c->Call("talk.stop", {{"talk_id", id}}).contains("result"));
  std::vector<std::string> states;
  std::string turn;
  for (int i = 0; i < 6 && (states.empty() || states.back() != "sent"); ++i) {
    auto e = c->Event("talk.state");
    ASSERT_TRUE(e) << d.Stderr();
    states.push_back((*e)["params"]["data"]["state"]);
    turn = (*e)["params"]["data"].value("turn_id", "");
  }
  EXPECT_EQ(states, (std::vector<std::string>{"listening", "transcribing", "sending", "sent"}));
  ASSERT_FALSE(turn.empty());
  for (int i = 0; i < 500 && gw.FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["id"], turn);
  EXPECT_EQ(messages[0]["data"]["text"], "turn on the kitchen lights");
  EXPECT_EQ(rig.cloud->Requests("api", "/api/ai/proxy/transcribe").size(), 1u);

  // The shell goes away mid-talk: the talk fails mic_unavailable.
  auto again = std::async(std::launch::async, [&] { return c->Call("talk.start", {{"trigger", "button"}}); });
  auto asked2 = sh.Event("talk.capture");
  ASSERT_TRUE(asked2);
  EXPECT_EQ((*asked2)["params"]["data"]["op"], "stop");  // the first talk's microphone
  asked2 = sh.Event("talk.capture");
  ASSERT_TRUE(asked2);
  EXPECT_EQ((*asked2)["params"]["data"]["op"], "start");
  const std::string id2 = (*asked2)["params"]["data"]["talk_id"];
  ASSERT_TRUE(sh.Call("talk.capture.status",
                      {{"talk_id", id2}, {"state", "started"}, {"authorization", "authorized"}})
                  .contains("result"));
  ASSERT_TRUE(again.get().contains("result"));
  shell_conn.reset();
  std::optional<json> failed;
  for (int i = 0; i < 4; ++i) {
    failed = c->Event("talk.state");
    if (!failed || (*failed)["params"]["data"]["state"] != "listening") break;
  }
  ASSERT_TRUE(failed) << d.Stderr();
  EXPECT_EQ((*failed)["params"]["data"]["state"], "failed");
  EXPECT_EQ((*failed)["params"]["data"]["problem"]["reason"], "mic_unavailable");
  // The local mode needs the model first.
  EXPECT_EQ(c->Call("talk.mode.set", {{"mode", "local"}})["error"]["data"]["reason"], "model_missing");
  EXPECT_EQ(c->Call("talk.model.status")["result"]["model_id"], "stt-en-us-fixtures");
}

// Reading aloud through the real daemon, played on the default ALSA device, which the daemon's
// .asoundrc makes a file sink: a 3-chunk text plays its three clips in order between one "speaking"
// and one "idle"; the 11th reading in a minute is rate_limited; with read-aloud on, a reply to this
// laptop's chat.send is read and another device's is only remembered; a refused chosen voice falls
// back to the default voice for 120 s and a later success clears it.
TEST_F(DaemonTest, ReadAloudThroughTheDaemon) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path sink = root_ / "speaker.raw";
  std::ofstream(root_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"| cat >> "
                                     << sink.string() << "\"; format \"raw\" }\n";
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
  // The states of one reading, "speaking" then "idle"; the idle's problem, if any.
  auto reading = [&](const std::string& label) -> json {
    auto a = c->Event("speak.state", 30s);
    auto b = c->Event("speak.state", 30s);
    if (!a || !b) return "missing";
    if ((*a)["params"]["data"] != json{{"state", "speaking"}, {"turn_id", label}})
      return (*a)["params"]["data"];
    if ((*b)["params"]["data"]["state"] != "idle" || (*b)["params"]["data"]["turn_id"] != label)
      return (*b)["params"]["data"];
    return (*b)["params"]["data"].value("problem", json("ok"));
  };
  auto speech = [&] { return rig.cloud->Requests("api", "/api/ai/proxy/speech"); };

  const std::string text =
      std::string(1500, 'a') + ". " + std::string(1500, 'b') + ". " + std::string(1500, 'c') + ".";
  ASSERT_TRUE(c->Call("speak.read", {{"text", text}, {"source", "test"}}).contains("result"));
  EXPECT_EQ(reading("read"), "ok") << d.Stderr();
  EXPECT_EQ(speech().size(), 3u);
  // Each clip is 10 ms per character of its chunk, every sample the chunk's first letter.
  const std::string got = ReadAll(sink);
  const std::size_t clip = 1501 * 160 * 2;
  ASSERT_EQ(got.size(), 3 * clip);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string want;
    for (std::size_t k = 0; k < clip / 2; ++k) want += std::string{static_cast<char>('a' + i), '\0'};
    EXPECT_EQ(got.substr(i * clip, clip) == want, true) << i;
  }
  // Bad input, then the reading limit (the refused turn counted as one of the ten).
  EXPECT_EQ(c->Call("speak.read")["error"]["code"], -32602);
  EXPECT_EQ(c->Call("speak.read", {{"turn_id", "t-unknown"}})["error"]["message"],
            "invalid params: speak: the daemon does not hold that turn");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c->Call("speak.read", {{"text", "x"}}).contains("result")) << i;
  json limited = c->Call("speak.read", {{"text", "x"}});
  EXPECT_EQ(limited["error"]["code"], -32000);
  EXPECT_EQ(
      limited["error"]["data"],
      (json{{"reason", "rate_limited"}, {"message", "too many readings in a minute"}, {"retryable", true}}));
  EXPECT_EQ(c->Call("speak.stop")["result"], json::object());
  for (auto e = c->Event("speak.state", 2s); e; e = c->Event("speak.state", 500ms)) {
  }
  EXPECT_EQ(c->Call("speak.preview",
                    {{"voice", {{"provider", "groq"}, {"voice", "not a voice!"}}}})["error"]["code"],
            -32602);
  ASSERT_TRUE(c->Call("speak.preview", {{"voice", {{"provider", "groq"}}}}).contains("result"));
  EXPECT_EQ(reading("preview"), "ok");
  EXPECT_EQ(json::parse(speech().back().body).value("provider", ""), "groq");

  // Read-aloud on: another device's reply is remembered, this laptop's is read.
  EXPECT_EQ(c->Call("speak.set", {{"enabled", true}})["result"]["enabled"], true);
  gw.DefaultScript({{R"({"type":"progress","id":"{id}","data":{"stage":"thinking"}})"},
                    {R"({"type":"complete","id":"{id}","data":{"text":"**Sure**, done."}})"}});
  ASSERT_TRUE(gw.Send(R"({"type":"complete","id":"dev2-turn","data":{"text":"From the phone."}})"));
  ASSERT_TRUE(c->Event("stream.complete"));
  auto send = [&](const std::string& words) -> std::string {
    json sent;
    for (int i = 0; i < 100; ++i) {  // the turn before ends its completion guard first
      sent = c->Call("chat.send", {{"text", words}, {"via", "typed"}});
      if (sent.contains("result")) break;
    }
    return sent.contains("result") ? sent["result"]["turn_id"].get<std::string>() : sent.dump();
  };
  const std::string turn = send("hi there");
  EXPECT_EQ(reading(turn), "ok") << turn;
  ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 61}}).contains("result"));
  ASSERT_TRUE(c->Call("speak.read", {{"turn_id", "dev2-turn"}}).contains("result"));
  EXPECT_EQ(reading("dev2-turn"), "ok");
  EXPECT_EQ(d.Stderr().find("From the phone"), std::string::npos);  // no words in the log

  // The chosen voice is refused: the default voice reads, and for 120 s the chosen one is not asked.
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.refused_voices.insert("anushka"); });
  ASSERT_TRUE(c->Call("settings.set",
                      {{"patch", {{"read_aloud_voice", {{"provider", "groq"}, {"voice", "anushka"}}}}}})
                  .contains("result"));
  auto asked_chosen = [&] {
    std::size_t n = 0;
    for (const auto& e : speech()) n += e.body.find("\"anushka\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(reading(send("one")), "ok");
  EXPECT_EQ(asked_chosen(), 1u);
  EXPECT_EQ(json::parse(speech().back().body).value("voice", ""), "");
  EXPECT_EQ(c->Call("status.get")["result"]["speak"]["voice_fallback"], true);
  EXPECT_EQ(reading(send("two")), "ok");
  EXPECT_EQ(asked_chosen(), 1u);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.refused_voices.clear(); });
  ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 121}}).contains("result"));
  EXPECT_EQ(reading(send("three")), "ok");
  EXPECT_EQ(asked_chosen(), 2u);
  EXPECT_FALSE(c->Call("status.get")["result"]["speak"].contains("voice_fallback"));
  // Read-aloud off stops and reads nothing more.
  EXPECT_EQ(c->Call("speak.set", {{"enabled", false}})["result"]["enabled"], false);
  const std::size_t before = speech().size();
  send("four");
  for (int i = 0; i < 50 && !c->Event("stream.complete", 100ms); ++i) {
  }
  EXPECT_EQ(speech().size(), before);
}

// Figures: the time from speak.read to the first sample in the ALSA sink (median, p99 over 30
// readings) against the test cloud's speech round trip alone for the same text, in the same run.
TEST_F(DaemonTest, DISABLED_ReadAloudFigures) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  const fs::path sink = root_ / "speaker.raw";
  std::ofstream(root_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"| cat >> "
                                     << sink.string() << "\"; format \"raw\" }\n";
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Conn* c = node.face.get();
  quiv::egress::Options eo;
  eo.extra_roots_pem = rig.cloud->CaPem();
  quiv::apivell::Client api(rig.cloud->Url("api", true), std::make_shared<quiv::egress::HttpClient>(eo));
  const std::string text = "Here is the answer you asked for, read aloud in one short piece.";
  auto size = [&] { return fs::exists(sink) ? fs::file_size(sink) : std::uintmax_t{0}; };
  std::vector<double> first, trip;
  for (int i = 0; i < 30; ++i) {
    if (i > 0 && i % 10 == 0)
      ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 61}}).contains("result"));
    auto t0 = std::chrono::steady_clock::now();
    auto got = api.SpeechAs(quiv::base::Context::Background(), rig.token, text, std::nullopt);
    trip.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(got);
    const std::uintmax_t before = size();
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Call("speak.read", {{"text", text}}).contains("result"));
    while (size() == before && std::chrono::steady_clock::now() - t0 < 10s) ::usleep(200);
    first.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(c->Event("speak.state", 10s));
  }
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf(
      "first sample after speak.read: median %.2f ms, p99 %.2f ms; speech round trip alone: median "
      "%.2f ms, p99 %.2f ms; ratio of medians %.2f\n",
      pct(first, 0.5), pct(first, 0.99), pct(trip, 0.5), pct(trip, 0.99), pct(first, 0.5) / pct(trip, 0.5));
}

// The wake phrase through the real daemon: the verified shell reports listening, says the phrase was
// heard, streams the utterance as a talk and ends it on silence; the Companion gets the words without
// the phrase. A bare "show me" opens the canvas and sends nothing; the shell leaving pauses the wake
// word.
TEST_F(DaemonTest, WakePhraseThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With(
      [](quiv::testcloud::Data& d) { d.transcript = "Hey Alpha, turn on the kitchen lights"; });
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  auto args = rig.Args();
  args.push_back("--wake-dir");
  args.push_back(WakeBundle(root_).string());
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  auto c = Connect(d, ready, "face");
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("wake"));
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();

  EXPECT_EQ(c->Call("wake.get")["result"],
            (json{{"enabled", false}, {"phrase", "Alpha"}, {"state", "off"}, {"available", true}}));
  json bad = c->Call("wake.set", {{"phrase", "Thanks"}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(
      bad["error"]["message"],
      "invalid params: the wake word listens for English words: 4 to 40 letters and spaces, nothing too "
      "common, that the model can say");
  json on = c->Call("wake.set", {{"enabled", true}});
  EXPECT_EQ(on["result"]["state"], "paused");
  EXPECT_EQ(on["result"]["reason"], "engine");

  // The wake shell (its calls) and the microphone (the capture's answers) are two connections of the
  // verified shell.
  auto wake_conn = std::make_unique<Relay>(shell, socket);
  Relay mic_conn(shell, socket);
  ASSERT_TRUE(wake_conn->conn && wake_conn->conn->ok() && mic_conn.conn && mic_conn.conn->ok());
  Conn& sh = *wake_conn->conn;
  Conn& mic = *mic_conn.conn;
  ASSERT_TRUE(sh.Hello(token, "face").contains("result"));
  ASSERT_TRUE(mic.Hello(token, "face").contains("result"));
  Conn other(socket);
  ASSERT_TRUE(other.Hello(token, "face").contains("result"));
  EXPECT_EQ(other.Call("wake.report", {{"state", "listening"}})["error"]["message"], "peer_not_trusted");
  EXPECT_EQ(sh.Call("wake.report", {{"state", "paused"}})["error"]["code"], -32602);
  EXPECT_EQ(sh.Call("wake.detected", {{"phrase", "Alpha"}, {"at_ms", 0}})["error"]["data"]["reason"],
            "invalid_state");
  ASSERT_TRUE(sh.Call("wake.report", {{"state", "listening"}}).contains("result"));
  std::optional<json> listening;
  for (int i = 0; i < 3; ++i) {
    listening = c->Event("wake.state");
    if (!listening || (*listening)["params"]["data"]["state"] == "listening") break;
  }
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["params"]["data"]["state"], "listening");

  std::string pcm;
  for (int i = 0; i < 1600; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 32) * 500 - 8000));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  // One wake turn: detected (answered once the microphone runs), the utterance, silence.
  auto wake_turn = [&](bool second_refused) -> std::string {
    auto detected = std::async(std::launch::async, [&] {
      return sh.Call("wake.detected", {{"phrase", "Alpha"}, {"at_ms", 1200}});
    });
    auto asked = mic.Event("talk.capture");
    while (asked && (*asked)["params"]["data"]["op"] != "start") asked = mic.Event("talk.capture");
    if (!asked) return "no capture asked";
    const std::string id = (*asked)["params"]["data"]["talk_id"];
    mic.Call("talk.capture.status", {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}});
    json got = detected.get();
    if (!got.contains("result")) return got.dump();
    if (second_refused) {
      json busy = sh.Call("wake.detected", {{"phrase", "Alpha"}, {"at_ms", 1300}});
      if (busy["error"]["data"]["reason"] != "busy") return busy.dump();
    }
    for (int seq = 0; seq < 10; ++seq)
      mic.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm)}});
    if (!sh.Call("wake.speech_end", {{"reason", "silence"}}).contains("result")) return "speech_end";
    return id;
  };
  const std::string first = wake_turn(true);
  ASSERT_EQ(first.find('{'), std::string::npos) << first << d.Stderr();
  auto heard = c->Event("wake.heard");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["params"]["data"]["phrase"], "Alpha");
  std::string end;
  for (int i = 0; i < 8 && end != "sent"; ++i) {
    auto e = c->Event("talk.state");
    ASSERT_TRUE(e) << d.Stderr();
    end = (*e)["params"]["data"]["state"];
  }
  ASSERT_EQ(end, "sent");
  for (int i = 0; i < 500 && gw.FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["data"]["text"], "turn on the kitchen lights");

  // "Alpha, show me!": the canvas opens, the talk ends empty, nothing reaches the Companion.
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "alpha, show me!"; });
  const std::string second = wake_turn(false);
  ASSERT_EQ(second.find('{'), std::string::npos) << second << d.Stderr();
  auto opened = c->Event("immersive.open");
  ASSERT_TRUE(opened) << d.Stderr();
  EXPECT_EQ((*opened)["params"]["data"], (json{{"entry", "voice"}}));
  end.clear();
  for (int i = 0; i < 8 && end != "empty"; ++i) {
    auto e = c->Event("talk.state");
    ASSERT_TRUE(e) << d.Stderr();
    end = (*e)["params"]["data"]["state"];
  }
  EXPECT_EQ(end, "empty");
  EXPECT_EQ(gw.FramesOf("message").size(), 1u);
  // An end without a wake turn is harmless.
  EXPECT_EQ(sh.Call("wake.speech_end", {{"reason", "no_speech"}})["result"], json::object());

  // The wake shell leaves: paused, for the engine.
  wake_conn.reset();
  std::optional<json> paused;
  for (int i = 0; i < 4; ++i) {
    paused = c->Event("wake.state");
    if (!paused || (*paused)["params"]["data"]["state"] == "paused") break;
  }
  ASSERT_TRUE(paused) << d.Stderr();
  EXPECT_EQ((*paused)["params"]["data"]["state"], "paused");
  EXPECT_EQ((*paused)["params"]["data"]["reason"], "engine");
  EXPECT_EQ(c->Call("wake.get")["result"]["reason"], "engine");
}

// The real-device path in cloud mode: the test build's --fake-mic reads an ALSA device (the "file"
// plugin over a fixture) instead of the shell's microphone, and the words reach the Companion.
TEST_F(DaemonTest, FakeMicTalkThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "read my messages"; });
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  std::ofstream(root_ / ".asoundrc")
      << "pcm.fixture { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
      << (fixtures / "phrase-7.raw").string() << "\"; format \"raw\" }\n";
  Daemon d(root_);
  auto args = rig.Args();
  args.insert(args.end(), {"--fake-mic", "fixture"});
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected");
  json started = c->Call("talk.start", {{"trigger", "cli"}});
  ASSERT_TRUE(started.contains("result")) << started.dump() << d.Stderr();
  const std::string id = started["result"]["talk_id"];
  // Samples flow from the device; the talk is stopped some 0.6 s after they began, within the phrase.
  // Stopped at the first level, a loaded machine had by then captured less than the shortest rest
  // that is transcribed, and the talk rightly ended empty.
  ASSERT_TRUE(c->Event("talk.level")) << d.Stderr();
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c->Call("talk.stop", {{"talk_id", id}}).contains("result"));
  std::string state;
  for (int i = 0; i < 8 && state != "sent" && state != "failed"; ++i) {
    auto e = c->Event("talk.state", 30s);
    ASSERT_TRUE(e) << d.Stderr();
    state = (*e)["params"]["data"]["state"];
  }
  EXPECT_EQ(state, "sent");
  for (int i = 0; i < 500 && rig.gw().FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = rig.gw().FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0]["data"]["text"].get<std::string>(), ::testing::StartsWith("read my messages"));
  EXPECT_GE(rig.cloud->Requests("api", "/api/ai/proxy/transcribe").size(), 1u);
}

// The local mode through the real daemon: the fixtures' model fetched from the test cloud over TLS
// after consent, the speech child started in the sandbox, an espeak-ng phrase recognised word for
// word and sent; deleting the model puts the voice mode back to the cloud; nothing of the child is
// left once the daemon stopped. The daemon's folders lie under /tmp and its cache folder inside its
// config folder, both walled in the child's sandbox.
TEST_F(DaemonTest, LocalVoiceTurnThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  const std::string share = QUIV_STT_SHARE;
  rig.cloud->Route("api", "GET", "/quivlets-stt/v1/*",
                   [share](const quiv::testcloud::HttpRequest& req, quiv::testcloud::State&) {
                     std::string name = req.path.substr(std::string("/quivlets-stt/v1/").size());
                     if (name.find('/') != std::string::npos || name.empty())
                       return quiv::testcloud::HttpResponse::Text(404, "");
                     std::string bytes = ReadAll(fs::path(share) / name);
                     if (bytes.empty()) return quiv::testcloud::HttpResponse::Text(404, "");
                     return quiv::testcloud::HttpResponse::Text(200, bytes, "application/x-tar");
                   });
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  auto args = rig.Args();
  args.insert(args.end(), {"--models-url", rig.cloud->Url("api", true)});
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();

  json model = c->Call("talk.model.status")["result"];
  ASSERT_EQ(model["model_id"], "stt-en-us-fixtures") << model.dump();
  const std::int64_t size = model["size_bytes"];
  EXPECT_EQ(c->Call("talk.model.download",
                    {{"model_id", "stt-en-us-fixtures"},
                     {"consent", {{"granted", true}, {"size_bytes", size - 1}}}})["error"]["data"]["reason"],
            "consent_required");
  json dl = c->Call("talk.model.download", {{"model_id", "stt-en-us-fixtures"},
                                            {"consent", {{"granted", true}, {"size_bytes", size}}}});
  ASSERT_EQ(dl["result"]["state"], "downloading") << dl.dump();
  std::string state;
  for (int i = 0; i < 200 && state != "ready"; ++i) {
    auto e = c->Event("talk.model", 30s);
    ASSERT_TRUE(e) << d.Stderr();
    state = (*e)["params"]["data"]["state"];
    ASSERT_NE(state, "absent") << e->dump();
  }
  json mode = c->Call("talk.mode.set", {{"mode", "local"}});
  ASSERT_TRUE(mode.contains("result")) << mode.dump() << d.Stderr();

  Relay relay(shell, socket);
  ASSERT_TRUE(relay.conn && relay.conn->ok());
  Conn& sh = *relay.conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  auto start = std::async(std::launch::async, [&] {
    return c->Call("talk.start", {{"trigger", "button"}}, 60s);
  });
  auto asked = sh.Event("talk.capture", 60s);
  ASSERT_TRUE(asked) << start.get().dump() << d.Stderr();
  const std::string id = (*asked)["params"]["data"]["talk_id"];
  ASSERT_TRUE(
      sh.Call("talk.capture.status", {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}})
          .contains("result"));
  json started = start.get();
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["mode"], "local");
  const std::string pcm = ReadAll(fixtures / "phrase-1.raw");
  int seq = 0;
  for (std::size_t at = 0; at < pcm.size(); at += 3200, ++seq) {
    json r =
        sh.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm.substr(at, 3200))}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  ASSERT_TRUE(c->Call("talk.stop", {{"talk_id", id}}).contains("result"));
  std::vector<std::string> states;
  for (int i = 0; i < 6 && (states.empty() || (states.back() != "sent" && states.back() != "failed")); ++i) {
    auto e = c->Event("talk.state", 60s);
    ASSERT_TRUE(e) << d.Stderr();
    states.push_back((*e)["params"]["data"]["state"]);
    if (states.back() == "failed") ADD_FAILURE() << e->dump() << d.Stderr();
  }
  EXPECT_EQ(states, (std::vector<std::string>{"listening", "transcribing", "sending", "sent"}));
  for (int i = 0; i < 500 && gw.FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["data"]["text"], "turn on the kitchen lights");
  const std::string work = (root_ / "s" / "stt").string();
  EXPECT_TRUE(Running("quivlets-stt", work));

  c->events.clear();
  json del = c->Call("talk.model.delete");
  ASSERT_EQ(del["result"]["state"], "absent") << del.dump();
  EXPECT_EQ(c->Call("settings.get")["result"]["voice_mode"], "sarvam");
  auto changed = c->Event("settings.changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["params"]["data"]["voice_mode"], "sarvam");
  EXPECT_FALSE(c->Event("settings.changed", 300ms));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(Running("quivlets-stt", work));
  EXPECT_FALSE(Running("bwrap", work));
}

// Figures: a cloud talk's last chunk in to its final transcript out against one bare POST of the same
// WAV to the test cloud's transcription, on a kept connection, in one run. Run by hand in the dev
// build:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*CloudVoiceFigures'
TEST_F(DaemonTest, DISABLED_CloudVoiceFigures) {
  using figures::At;
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "turn on the kitchen lights"; });
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  const fs::path shell = InstallShell(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start({}, shell));
  Daemon& d = node.d;
  const json& ready = node.ready;
  const std::string socket = ready["socket"].get<std::string>();
  Conn* c = node.face.get();
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
  Relay relay(shell, socket);
  Conn& sh = *relay.conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  std::string pcm = ReadAll(fixtures / "phrase-1.raw");
  pcm.resize(64000, '\0');
  std::vector<double> chunk_ms, floor_ms;
  std::vector<double> talk_ms = TalkFigures(*c, sh, pcm, 30, chunk_ms, floor_ms);
  ASSERT_EQ(talk_ms.size(), 30u) << d.Stderr();
  // The bare POST, as the cloud worker's client sends it.
  quiv::egress::Options o;
  o.extra_roots_pem = rig.cloud->CaPem();
  quiv::egress::HttpClient http(o);
  const std::string wav = WavOf(pcm), boundary = "0123456789abcdef0123456789abcdef";
  std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"seg-0.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\nsarvam\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n--" + boundary + "--\r\n";
  std::vector<double> bare_ms, fresh_ms;
  for (int i = 0; i <= 30; ++i) {
    // The same on a connection of its own: what a client that keeps none pays.
    {
      quiv::egress::HttpClient once(o);
      quiv::egress::Request req;
      req.method = "POST";
      req.url = rig.cloud->Url("api", true) + "/api/ai/proxy/transcribe";
      req.body = body;
      req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                     {"Authorization", "Bearer " + rig.token}};
      auto t0 = std::chrono::steady_clock::now();
      auto res = once.Do(quiv::base::Context::Background(), req);
      ASSERT_TRUE(res && res->status == 200);
      fresh_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    quiv::egress::Request req;
    req.method = "POST";
    req.url = rig.cloud->Url("api", true) + "/api/ai/proxy/transcribe";
    req.body = body;
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                   {"Authorization", "Bearer " + rig.token}};
    auto t0 = std::chrono::steady_clock::now();
    auto res = http.Do(quiv::base::Context::Background(), req);
    ASSERT_TRUE(res && res->status == 200);
    // The first opens the connection, as the daemon's first talk does.
    if (i > 0)
      bare_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf(
      "cloud talk, last chunk in to the final transcript: median %.2f ms, p99 %.2f ms (30); bare POST of "
      "the same WAV: median %.2f ms, p99 %.2f ms; ratio %.2f (on a new connection each: median %.2f ms)\n",
      At(talk_ms, 0.5), At(talk_ms, 0.99), At(bare_ms, 0.5), At(bare_ms, 0.99),
      At(talk_ms, 0.5) / At(bare_ms, 0.5), At(fresh_ms, 0.5));
  std::printf(
      "talk.capture.chunk: median %.3f ms per call (%zu); trivial call floor median %.3f ms; ratio %.2f\n",
      At(chunk_ms, 0.5), chunk_ms.size(), At(floor_ms, 0.5), At(chunk_ms, 0.5) / At(floor_ms, 0.5));
}

// Figures: a local talk's last chunk in to its final transcript out against the child's bare T round
// trip for the same samples, and talk.capture.chunk calls against a trivial call, in one run.
TEST_F(DaemonTest, DISABLED_VoiceFigures) {
  using figures::At;
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  const std::string share = QUIV_STT_SHARE;
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  const fs::path models = root_ / "c" / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(share) / "stt-en-us-fixtures.tar", models / "stt-en-us-fixtures.tar");
  const fs::path shell = InstallShell(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start({}, shell));
  Daemon& d = node.d;
  const json& ready = node.ready;
  const std::string socket = ready["socket"].get<std::string>();
  Conn* c = node.face.get();
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
  ASSERT_TRUE(c->Call("talk.mode.set", {{"mode", "local"}}).contains("result")) << d.Stderr();
  Relay relay(shell, socket);
  Conn& sh = *relay.conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  // The 2 s fixture: the first phrase padded with silence to 2 s.
  std::string pcm = ReadAll(fixtures / "phrase-1.raw");
  pcm.resize(64000, '\0');
  std::vector<double> chunk_ms, floor_ms;
  std::vector<double> talk_ms = TalkFigures(*c, sh, pcm, 30, chunk_ms, floor_ms);
  ASSERT_EQ(talk_ms.size(), 30u);
  fs::create_directories(root_ / "bare");
  auto bare_ms = BareChildMs((fs::path(share) / "stt-en-us-fixtures.tar").string(), pcm, root_ / "bare", 30);
  std::printf(
      "local talk, last chunk in to the final transcript: median %.2f ms, p99 %.2f ms (30); bare T "
      "round trip: median %.2f ms, p99 %.2f ms; ratio %.2f\n",
      At(talk_ms, 0.5), At(talk_ms, 0.99), At(bare_ms, 0.5), At(bare_ms, 0.99),
      At(talk_ms, 0.5) / At(bare_ms, 0.5));
  std::printf(
      "talk.capture.chunk: median %.3f ms per call (%zu); trivial call floor median %.3f ms; ratio %.2f\n",
      At(chunk_ms, 0.5), chunk_ms.size(), At(floor_ms, 0.5), At(chunk_ms, 0.5) / At(floor_ms, 0.5));
}

}  // namespace
}  // namespace quiv::rader
