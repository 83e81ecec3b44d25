#include "internal/wakeword/wakeword.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <mutex>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/clock/manual.h"

namespace quiv::wakeword {
namespace {

using namespace std::chrono_literals;

// Every fake tells the hub when something changed; tests wait on it for the service's own threads.
struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  template <class P>
  bool Wait(P p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, p);
  }
  void Note() {
    { std::lock_guard l(mu); }
    cv.notify_all();
  }
};

class FakeChild : public Child {
 public:
  explicit FakeChild(Hub* h) : hub_(h) {}
  base::Status Control(std::string_view line) override {
    std::lock_guard l(hub_->mu);
    if (killed) return base::Fail("wakeword: the listener is gone");
    controls.emplace_back(line);
    hub_->cv.notify_all();
    return {};
  }
  EventQueue& Events() override { return events_; }
  void Kill() override {
    {
      std::lock_guard l(hub_->mu);
      killed = true;
    }
    events_.Close();
    hub_->Note();
  }
  base::Result<size_t> Write(std::span<const char> b) override {
    std::lock_guard l(hub_->mu);
    written += b.size();
    hub_->cv.notify_all();
    return b.size();
  }
  void Emit(Event e) { events_.Offer(std::move(e)); }
  void End() { events_.Close(); }

  std::vector<std::string> controls;
  size_t written = 0;
  bool killed = false;

 private:
  Hub* hub_;
  EventQueue events_;
};

class FakeMic : public Mic {
 public:
  explicit FakeMic(Hub* h) : hub_(h) {}
  void AbortWake() override { Count(aborts); }
  bool ArmWake(voicecap::WakeTurn t) override {
    std::lock_guard l(hub_->mu);
    turn = std::move(t);
    ++arms;
    hub_->cv.notify_all();
    return arm_ok;
  }
  void DisarmWake() override { Count(disarms); }
  voicecap::Service::Listening Listen(voicecap::Consumer c) override {
    std::lock_guard l(hub_->mu);
    if (!refuse.empty()) return {nullptr, refuse};
    consumer = std::move(c);
    return {[this] {
              std::lock_guard l(hub_->mu);
              consumer = nullptr;
            },
            ""};
  }
  void Count(int& n) {
    std::lock_guard l(hub_->mu);
    ++n;
    hub_->cv.notify_all();
  }

  voicecap::Consumer consumer;
  std::optional<voicecap::WakeTurn> turn;
  int arms = 0, aborts = 0, disarms = 0;
  bool arm_ok = true;
  std::string refuse;

 private:
  Hub* hub_;
};

struct Rig {
  Hub hub;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>(&hub);
  std::vector<std::shared_ptr<FakeChild>> children;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> logs;
  int passes = 0;
  std::unique_ptr<Service> svc;

  Rig() {
    Options o;
    o.mic = mic;
    o.clock = clock;
    o.spawn = [this](const std::string&) -> base::Result<std::shared_ptr<Child>> {
      auto c = std::make_shared<FakeChild>(&hub);
      std::lock_guard l(hub.mu);
      children.push_back(c);
      hub.cv.notify_all();
      return std::shared_ptr<Child>(c);
    };
    o.call = [this](const base::Context&, std::string_view m,
                    std::string_view p) -> base::Result<std::string> {
      std::lock_guard l(hub.mu);
      calls.emplace_back(m, p);
      hub.cv.notify_all();
      return std::string("{}");
    };
    o.logf = [this](const std::string& s) {
      std::lock_guard l(hub.mu);
      logs.push_back(s);
      hub.cv.notify_all();
    };
    o.changed = [this] {
      std::lock_guard l(hub.mu);
      ++passes;
      hub.cv.notify_all();
    };
    svc = std::make_unique<Service>(std::move(o));
  }
  ~Rig() { svc->Close(); }

  std::vector<std::string> Reports() {
    std::lock_guard l(hub.mu);
    std::vector<std::string> r;
    for (auto& [m, p] : calls)
      if (m == "wake.report") r.push_back(p);
    return r;
  }
  size_t Kids() {
    std::lock_guard l(hub.mu);
    return children.size();
  }
  // Waits until the control loop has run a pass after everything asked so far.
  void Settle() {
    int before;
    {
      std::lock_guard l(hub.mu);
      before = passes;
    }
    svc->LowPower(true);
    ASSERT_TRUE(hub.Wait([&] { return passes >= before + 1; }));
    {
      std::lock_guard l(hub.mu);
      before = passes;
    }
    svc->LowPower(false);
    ASSERT_TRUE(hub.Wait([&] { return passes >= before + 1; }));
  }
  std::shared_ptr<FakeChild> Kid(size_t i) {
    EXPECT_TRUE(hub.Wait([&] { return children.size() > i; }));
    std::lock_guard l(hub.mu);
    return children.at(i);
  }
};

TEST(RingAndQueue, BoundsKeepTheNewest) {
  Ring r(24000);
  Samples s(30000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i % 30000);
  r.Push(s);
  EXPECT_EQ(r.Start(), 6000);
  EXPECT_EQ(r.End(), 30000);
  auto got = r.From(0);
  ASSERT_EQ(got.size(), 24000u);
  EXPECT_EQ(got.front(), 6000);
  EXPECT_EQ(got.back(), 29999);
  EXPECT_TRUE(r.From(30000).empty());
  r.Push(Samples(100, 7));  // small pushes keep the cap too
  EXPECT_EQ(r.Start(), 6100);
  EXPECT_EQ(r.From(29999).size(), 101u);
  r.Clear();
  EXPECT_EQ(r.End(), 30100);
  r.Reset();
  EXPECT_EQ(r.End(), 0);

  FrameQueue q(10);
  for (int16_t i = 0; i < 11; ++i) q.Push(Samples{i});
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Pop()->front(), 1);  // the oldest went
  q.Close();
  q.Push(Samples{99});
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(Events, LinesThatDoNotReadAreSkipped) {
  struct Row {
    const char* line;
    bool ok;
  } rows[] = {
      {R"({"ev":"wake","phrase":"Alpha","at_ms":3000,"conf":0.9,"hi":true,"extra":1})", true},
      {R"({"ev":"ready"})", true},
      {R"({"ev":""})", false},
      {R"({"phrase":"Alpha"})", false},
      {R"({"ev":5})", false},
      {R"({"ev":"wake","at_ms":"3000"})", false},
      {R"({"ev":"wake","at_ms":1.5})", false},
      {"not json", false},
      {R"(["ev","wake"])", false},
  };
  for (const auto& r : rows) EXPECT_EQ(ParseEvent(r.line).has_value(), r.ok) << r.line;
  auto e = ParseEvent(rows[0].line);
  EXPECT_EQ(*e->at_ms, 3000);
  EXPECT_FALSE(ParseEvent(rows[1].line)->at_ms.has_value());  // absent is not 0
  EXPECT_EQ(ResetLine().size(), 15u);
  EXPECT_EQ(SetPhraseLine("Hey \"x\""), R"({"cmd":"set_phrase","phrase":"Hey \"x\""})");
}

TEST(Bundle, NeedsAnExecutableAndEveryModelFile) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("wakebundle-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "models/en-us");
  const auto bin = (dir / "kws").string();
  std::ofstream(bin) << "#!/bin/sh\n";
  for (const auto& f : ModelFiles()) std::ofstream(dir / "models" / f) << "x";
  const auto models = (dir / "models").string();
  EXPECT_FALSE(BundleOK(bin, models));  // no execute bit
  ::chmod(bin.c_str(), 0700);
  EXPECT_TRUE(BundleOK(bin, models));
  // Each file of the listener's list in turn: missing, or a folder under its name, and the listener
  // is not started; put back, it is.
  for (const auto& f : ModelFiles()) {
    SCOPED_TRACE(f);
    const auto path = dir / "models" / f;
    std::filesystem::remove(path);
    EXPECT_FALSE(BundleOK(bin, models));
    std::filesystem::create_directories(path);
    EXPECT_FALSE(BundleOK(bin, models));
    std::filesystem::remove(path);
    std::ofstream(path) << "x";
    EXPECT_TRUE(BundleOK(bin, models));
  }
  std::filesystem::remove_all(dir);
}

// The app's layout: the listener and its libraries beside the app, the model under the prefix, the
// working folders in the runtime folder or a per-user one in the temporary folder, and the daemon's
// folders walled.
TEST(Layout, BesideTheAppAndInTheRuntimeFolder) {
  const std::string uid = std::to_string(::getuid());
  struct Row {
    std::map<std::string, std::string> env;
    std::string socket, run;
    std::vector<std::string> walls;
  };
  const Row rows[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/var/tmp"}},
       "/run/user/7/quivlets-node/node.sock",
       "/run/user/7/quivlets-node-wake",
       {"/run/user/7/quivlets-node"}},
      {{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/var/tmp"}},
       "/home/a/.local/state/quivlets-node/run/node.sock",
       "/var/tmp/quivlets-node-wake-" + uid,
       {"/home/a/.local/state/quivlets-node/run", "/home/a/.local/state/quivlets-node"}},
      {{}, "/tmp/q/node.sock", "/tmp/quivlets-node-wake-" + uid, {"/tmp/q"}},
  };
  for (const auto& r : rows) {
    RealConfig c = Layout("/opt/qn/bin", r.socket, [&](const char* name) -> const char* {
      auto it = r.env.find(name);
      return it == r.env.end() || it->second.empty() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(c.bin, "/opt/qn/bin/quivlets-kws");
    EXPECT_EQ(c.model_dir, "/opt/qn/share/quivlets-node/wake");
    EXPECT_EQ(c.lib_dir, "/opt/qn/bin");
    EXPECT_EQ(c.run_dir, r.run) << r.socket;
    EXPECT_EQ(c.deny_read, r.walls) << r.socket;
  }
}

// An install keeps the listener off the PATH in <prefix>/libexec; the build tree has it beside the app.
TEST(Layout, TheListenerBesideTheAppThenInLibexec) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("wakeword-libexec-" + std::to_string(::getpid()));
  auto place = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  };
  struct Row {
    std::vector<std::string> present;  // under root
    std::string bin;                   // expected, under root
  } rows[] = {
      {{}, "bin/quivlets-kws"},
      {{"libexec/quivlets-kws"}, "libexec/quivlets-kws"},
      {{"bin/quivlets-kws", "libexec/quivlets-kws"}, "bin/quivlets-kws"},
  };
  for (const auto& r : rows) {
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    for (const auto& p : r.present) place(root / p);
    RealConfig c = Layout((root / "bin").string(), "/tmp/q/node.sock", nullptr);
    EXPECT_EQ(c.bin, (root / r.bin).string());
    EXPECT_EQ(c.lib_dir, (root / r.bin).parent_path().string());
    EXPECT_EQ(c.model_dir, (root / "share" / "quivlets-node" / "wake").string());
  }
  fs::remove_all(root);
}

TEST(Service, StateOrderFromOffToListening) {
  Rig rig;
  rig.svc->OnLink("up");
  rig.Settle();
  EXPECT_TRUE(rig.Reports().empty());  // the switch is off: nothing is reported
  EXPECT_EQ(rig.Kids(), 0u);
  rig.svc->SetWake(true, "Hey Node");
  auto c = rig.Kid(0);
  ASSERT_TRUE(rig.hub.Wait([&] { return rig.calls.size() >= 1; }));
  c->Emit({.ev = "ready"});
  ASSERT_TRUE(rig.hub.Wait([&] { return rig.calls.size() >= 2; }));
  EXPECT_EQ(rig.Reports(), (std::vector<std::string>{R"({"reason":"engine","state":"paused"})",
                                                     R"({"state":"listening"})"}));
  EXPECT_EQ(rig.svc->GetStatus().phrase, "Hey Node");

  // Blocking reasons in their order: a call comes before the lock; another app alone is
  // "mic_in_use"; one that began during a call still counts as the call's after it ends.
  rig.svc->Locked(true);
  rig.svc->OnEvent("call.state", R"({"call_id":"c1","state":"active","role":"callee"})");
  rig.Settle();
  EXPECT_EQ(rig.svc->GetStatus().reason, "call");
  rig.svc->OtherAppMic(true);
  rig.svc->OnEvent("call.state", R"({"call_id":"c1","state":"ended"})");
  rig.svc->Locked(false);
  rig.Settle();
  EXPECT_EQ(rig.svc->GetStatus().reason, "call");
  rig.svc->OtherAppMic(false);
  rig.svc->OtherAppMic(true);
  EXPECT_EQ(rig.svc->GetStatus().reason, "mic_in_use");
  ASSERT_TRUE(rig.hub.Wait([&] { return c->killed; }));  // blocked: the child was torn down

  // Pause words: "esc" replaces "user", never the reverse; others are ignored.
  rig.svc->Pause("user");
  rig.svc->Pause("esc");
  rig.svc->Pause("user");
  rig.svc->Pause("nap");
  EXPECT_EQ(rig.svc->GetStatus().reason, "esc");
}

TEST(Service, SixCrashesBackOffThenGiveUpUntilResume) {
  Rig rig;
  rig.svc->OnLink("up");
  rig.svc->SetWake(true, "");
  const Duration delays[] = {1s, 2s, 4s, 8s, 16s};
  for (size_t i = 0; i < 6; ++i) {
    auto c = rig.Kid(i);
    c->End();  // the listener stops by itself
    if (i == 5) break;
    ASSERT_TRUE(rig.clock->WaitForPending(1));
    EXPECT_EQ(*rig.clock->NextDue() - rig.clock->Now(), delays[i]) << i;
    rig.clock->Advance(delays[i]);
  }
  ASSERT_TRUE(rig.hub.Wait([&] {
    for (auto& l : rig.logs)
      if (l == "wakeword: the listener stopped 6 times in 10m0s; staying paused") return true;
    return false;
  }));
  EXPECT_EQ(rig.clock->Pending(), 0u);
  rig.Settle();
  EXPECT_EQ(rig.Kids(), 6u);
  EXPECT_EQ(rig.svc->GetStatus().reason, "engine");

  // Resume starts again; a child that lived 60 s restarts after 1 s.
  rig.svc->Pause("user");
  rig.svc->Resume();
  auto c = rig.Kid(6);
  rig.clock->Advance(60s);
  c->End();
  ASSERT_TRUE(rig.clock->WaitForPending(1));
  EXPECT_EQ(*rig.clock->NextDue() - rig.clock->Now(), 1s);
  EXPECT_EQ(rig.svc->GetStats().crashes, 7u);
}

TEST(Service, WakeTakesThePrerollAndHandsOverTheTurn) {
  Rig rig;
  rig.svc->OnLink("up");
  rig.svc->SetWake(true, "");
  auto c = rig.Kid(0);
  c->Emit({.ev = "ready"});
  ASSERT_TRUE(rig.hub.Wait([&] { return rig.mic->consumer != nullptr; }));
  // 3.5 s of audio, each sample its own position (mod 2^15), a frame at a time.
  constexpr int kFrame = 1600;
  for (int f = 0; f < 35; ++f) {
    Samples s(kFrame);
    for (int i = 0; i < kFrame; ++i) s[i] = static_cast<int16_t>((f * kFrame + i) % 32768);
    voicecap::Consumer cons;
    {
      std::lock_guard l(rig.hub.mu);
      cons = rig.mic->consumer;
    }
    cons(s);
    ASSERT_TRUE(rig.hub.Wait([&] { return c->written == size_t(f + 1) * kFrame * 2; }));
  }
  c->Emit({.ev = "wake", .phrase = "Alpha", .at_ms = 3000});
  // The call is looked for by its method: the service's state may be told right after it.
  std::string detected, speech_end;
  auto params_of = [&](const char* method, std::string& out) {
    for (auto& [m, p] : rig.calls)
      if (m == method) out = p;
    return !out.empty();
  };
  ASSERT_TRUE(rig.hub.Wait([&] { return params_of("wake.detected", detected); }));
  EXPECT_EQ(detected, R"({"at_ms":3000,"phrase":"Alpha"})");
  Samples got;
  {
    std::lock_guard l(rig.hub.mu);
    ASSERT_TRUE(rig.mic->turn.has_value());
  }
  rig.mic->turn->handoff([&](voicecap::Frame f) { got.insert(got.end(), f.begin(), f.end()); });
  // The pre-roll starts half a second before 3,000 ms: sample 40,000, within the ring's 1.5 s.
  ASSERT_EQ(got.size(), 56000u - 40000u);
  EXPECT_EQ(got.front(), 40000 % 32768);
  // A second wake during the turn only resets the child.
  c->Emit({.ev = "wake", .phrase = "Alpha", .at_ms = 3400});
  ASSERT_TRUE(rig.hub.Wait([&] { return !c->controls.empty(); }));
  EXPECT_EQ(c->controls.back(), ResetLine());
  EXPECT_EQ(rig.mic->arms, 1);
  // The speech end goes to the daemon while the turn holds the audio; the release resets.
  c->Emit({.ev = "speech_end", .reason = "silence"});
  ASSERT_TRUE(rig.hub.Wait([&] { return params_of("wake.speech_end", speech_end); }));
  EXPECT_EQ(speech_end, R"({"reason":"silence"})");
}

// The real spawner under bubblewrap with the stand-in listener: the wall, the empty environment,
// the control pipe on descriptor 3, and a tone heard where it was fed. The run folder lies in the
// temporary folder, under a folder the wall empties when that is /tmp.
TEST(RealChild, StandInUnderBubblewrap) {
  const char* bin = std::getenv("QUIV_TEST_KWS");
  std::string standin = bin ? bin : (std::filesystem::path(QUIV_BIN_DIR) / "kws-standin").string();
  auto base = std::filesystem::path(::testing::TempDir()) / ("wakereal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "sock");
  std::filesystem::create_directories(base / "home/.ssh");
  std::ofstream(base / "sock/secret") << "x";
  std::ofstream(base / "home/.ssh/id_ed25519") << "x";
  std::filesystem::create_directories(base / "models");
  RealConfig cfg;
  cfg.bin = standin;
  cfg.model_dir = (base / "models").string();
  cfg.lib_dir = std::filesystem::path(standin).parent_path().string();
  cfg.run_dir = (base / "run").string();
  cfg.deny_read = {(base / "sock").string()};
  cfg.home = (base / "home").string();
  cfg.args = {"-probe", (base / "sock/secret").string(), "-probe", (base / "home/.ssh/id_ed25519").string(),
              "-probe", (base / "models").string()};
  if (auto st = RealPreflight(cfg)(); !st) GTEST_SKIP() << st.error().Text();
  auto got = Real(cfg)("Alpha");
  ASSERT_TRUE(got) << got.error().Text();
  auto child = *got;
  std::vector<std::string> probes;
  for (;;) {
    auto e = child->Events().Pop();
    ASSERT_TRUE(e.has_value());
    if (e->ev == "ready") break;
    probes.push_back(e->text.value_or(""));
  }
  ASSERT_EQ(probes.size(), 6u);
  EXPECT_TRUE(probes[4].starts_with("args 10 cwd " + (base / "run/kwswork-").string())) << probes[4];
  EXPECT_TRUE(probes[4].ends_with(" fd3 pipe")) << probes[4];
  probes.erase(probes.begin() + 4);
  EXPECT_EQ(probes, (std::vector<std::string>{(base / "sock/secret").string() + " denied",
                                              (base / "home/.ssh/id_ed25519").string() + " denied",
                                              (base / "models").string() + " ok", "env PWD", "net refused"}));
  ASSERT_TRUE(child->Control(SetPhraseLine("Hey Node")));
  EXPECT_EQ(child->Events().Pop()->ev, "phrase");
  // 2 s of quiet, a 200 ms 1 kHz tone, then quiet.
  Samples s(16000 * 3);
  for (int i = 32000; i < 32000 + 3200; ++i)
    s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
  for (size_t off = 0; off < s.size(); off += 1600) {
    std::vector<char> b(3200);
    std::memcpy(b.data(), s.data() + off, b.size());
    ASSERT_TRUE(child->Write(b));
  }
  auto e = child->Events().Pop();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ev, "wake");
  EXPECT_EQ(e->phrase.value_or(""), "Hey Node");
  EXPECT_NEAR(static_cast<double>(e->at_ms.value_or(-1)), 2000, 100);
  child->Kill();
  EXPECT_FALSE(child->Control(ResetLine()));
  while (child->Events().Pop()) {
  }
  child.reset();
  EXPECT_TRUE(std::filesystem::is_empty(base / "run"));  // no working folder outlives the listener
  std::filesystem::remove_all(base);
}

// The app's start function as the entry wires it: four arguments without a confirm model and the
// one-stage line once however often the listener starts; a program that is missing, relative or not
// executable fails before anything is written; a run folder that is a link, another user's or open to
// others is refused and left as it was.
TEST(RealChild, WiringArgumentsLinesAndRefusals) {
  const char* bin = std::getenv("QUIV_TEST_KWS");
  std::string standin = bin ? bin : (std::filesystem::path(QUIV_BIN_DIR) / "kws-standin").string();
  namespace fs = std::filesystem;
  auto base = fs::path(::testing::TempDir()) / ("wakewire-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "models");
  fs::create_directories(base / "sock");
  RealConfig cfg;
  cfg.bin = standin;
  cfg.model_dir = (base / "models").string();
  cfg.lib_dir = fs::path(standin).parent_path().string();
  cfg.run_dir = (base / "run").string();
  cfg.deny_read = {(base / "sock").string()};
  std::vector<std::string> logs;
  std::mutex mu;
  cfg.logf = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(l);
  };
  if (auto st = RealPreflight(cfg)(); !st) GTEST_SKIP() << st.error().Text();
  auto spawn = Real(cfg);
  for (int round = 0; round < 2; ++round) {
    auto got = spawn("Alpha");
    ASSERT_TRUE(got) << got.error().Text();
    auto child = *got;
    std::string seen;
    for (;;) {
      auto e = child->Events().Pop();
      ASSERT_TRUE(e.has_value());
      if (e->ev == "ready") break;
      if (e->text && e->text->starts_with("args ")) seen = *e->text;
    }
    EXPECT_TRUE(seen.starts_with("args 4 cwd " + (base / "run/kwswork-").string())) << seen;
    EXPECT_TRUE(seen.ends_with(" fd3 pipe")) << seen;
    child->Kill();
    while (child->Events().Pop()) {
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(logs,
              (std::vector<std::string>{"wakeword: listening with one stage (the confirm model is missing or "
                                        "incomplete); expect more false wakes"}));
  }
  EXPECT_TRUE(fs::is_empty(base / "run"));

  // The program: missing, relative, not executable; nothing is written to a fresh run folder.
  const fs::path plain = base / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  for (const std::string& p : {(base / "nope").string(), std::string("kws-standin"), plain.string()}) {
    RealConfig c = cfg;
    c.bin = p;
    c.run_dir = (base / "fresh").string();
    auto got = Real(c)("Alpha");
    ASSERT_FALSE(got) << p;
    EXPECT_NE(got.error().Text().find("the listener is not in this build: "), std::string::npos)
        << got.error().Text();
    EXPECT_FALSE(fs::exists(base / "fresh")) << p;
  }

  // The run folder: a link, another user's, open to others.
  struct Bad {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  const std::vector<Bad> bad = {
      {"link", [&](const fs::path& p) { fs::create_directory_symlink(base / "models", p); },
       "is not a plain folder"},
      {"open",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_all);
       },
       "is open to other users"},
      {"theirs",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         if (::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away";
       },
       "is not this user's"},
  };
  for (const auto& b : bad) {
    if (std::string(b.name) == "theirs" && ::getuid() != 0) continue;
    const fs::path dir = base / (std::string("run-") + b.name);
    b.make(dir);
    const auto before = fs::symlink_status(dir).permissions();
    RealConfig c = cfg;
    c.run_dir = dir.string();
    auto got = Real(c)("Alpha");
    ASSERT_FALSE(got) << b.name;
    EXPECT_NE(got.error().Text().find(b.says), std::string::npos) << got.error().Text();
    EXPECT_EQ(fs::symlink_status(dir).permissions(), before) << b.name;
    if (!fs::is_symlink(dir)) EXPECT_TRUE(fs::is_empty(dir)) << b.name;
  }
  EXPECT_TRUE(fs::is_empty(base / "models"));
  fs::remove_all(base);
}

// The real listener on pocketsphinx's Debian model, under the same wall: a spoken phrase is heard,
// an unknown word is refused as a phrase.
TEST(RealChild, ListenerHearsTheSpokenPhrase) {
  const std::string models = "/usr/share/pocketsphinx/model/en-us";
  const std::string bin = (std::filesystem::path(QUIV_BIN_DIR) / "quivlets-kws").string();
  if (!BundleOK(bin, models)) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  auto base = std::filesystem::path(::testing::TempDir()) / ("wakeps-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "sock");
  const std::string raw = (base / "phrase.raw").string();
  // sox without dither (-D), so the fixture is the same at every run.
  ASSERT_EQ(std::system(("espeak-ng -s 140 -w " + (base / "p.wav").string() +
                         " 'good morning. alpha. what time is it' && sox -D " + (base / "p.wav").string() +
                         " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw + " pad 1 1")
                            .c_str()),
            0);
  RealConfig cfg;
  cfg.bin = bin;
  cfg.model_dir = models;
  cfg.lib_dir = std::filesystem::path(bin).parent_path().string();
  cfg.run_dir = (base / "run").string();
  cfg.deny_read = {(base / "sock").string()};
  cfg.args = {"-threshold", "1e-30"};  // synthetic speech scores low; real voices pass the default
  if (auto st = RealPreflight(cfg)(); !st) GTEST_SKIP() << st.error().Text();
  auto got = Real(cfg)("Alpha");
  ASSERT_TRUE(got) << got.error().Text();
  auto child = *got;
  ASSERT_EQ(child->Events().Pop()->ev, "ready");
  ASSERT_TRUE(child->Control(SetPhraseLine("zzqxv")));
  auto e = child->Events().Pop();
  EXPECT_EQ(e->ev, "error");
  EXPECT_EQ(e->code.value_or(""), "bad_phrase");
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() + 32000 * 3, 0);  // then three quiet seconds to end the utterance
  for (size_t off = 0; off + 3200 <= bytes.size(); off += 3200)
    ASSERT_TRUE(child->Write(std::span<const char>(bytes.data() + off, 3200)));
  // A listener that never hears it is killed after 20 s, so the test fails rather than hangs.
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  bool over = false;
  std::thread watchdog([&] {
    std::unique_lock l(wd_mu);
    if (!wd_cv.wait_for(l, 20s, [&] { return over; })) child->Kill();
  });
  e = child->Events().Pop();
  {
    std::lock_guard l(wd_mu);
    over = true;
  }
  wd_cv.notify_all();
  watchdog.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ev, "wake");
  EXPECT_EQ(e->phrase.value_or(""), "Alpha");
  // "alpha" follows a second of quiet and "good morning".
  EXPECT_GT(e->at_ms.value_or(0), 1000);
  EXPECT_LT(e->at_ms.value_or(0), 3400);
  child->Kill();
  child.reset();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace quiv::wakeword
