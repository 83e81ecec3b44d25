// `make demo` black-box, as a newcomer runs it: the demo program on a private display whose session
// bus has an accessibility bus, as a desktop's does. One demo start with the app: through the
// daemon's socket the key is unlocked and the account holds its threads, Spaces, a live Workbench
// session, a draft, Memory pages, health days and a call in the history; the rooms window's People
// and Spaces are read on the desktop's accessibility bus, and Bo's phone answers a call (the app's own
// session bus is private to the demo); Ctrl-C ends every program and removes the demo's folder; signed out,
// "Use your phone" and "Continue with Google" each sign in again with the key, the demo's phone reading the
// codes off the screen. And a demo stopped while it starts, before its app: everything it started ends and
// its folder goes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/client.h"
#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/proc.h"

namespace {

namespace fs = std::filesystem;
namespace m = quiv::nodeapi::method;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::testing::Query;

constexpr const char* kPanel = "Companion";
constexpr const char* kRooms = "Quivlets";

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The text after `label` on the demo's line that starts with it ("  daemon  … socket /x …").
std::string After(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  const size_t end = out.find_first_of(" \n", from);
  return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Processes whose command line names `root`.
std::vector<std::string> ProcessesUnder(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = Slurp(e.path() / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(root.string()) != std::string::npos) found.push_back(pid + ": " + cmd);
  }
  return found;
}

class DemoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the demo installs the app's shell in a root-owned folder";
    if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
    char tmpl[] = "/tmp/quiv-demo-e2e-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    auto x = quiv::testing::Xvfb::Start("1280x900x24");
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    // The person's session bus, with the accessibility bus its launcher starts on demand.
    auto bus = quiv::testing::SessionBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto a11y = quiv::testing::Atspi::Connect(bus_->Address());
    ASSERT_TRUE(a11y) << a11y.error();
    look_ = std::move(*a11y);
    auto input = quiv::testing::Input::Open(x_->Display());
    ASSERT_TRUE(input) << input.error();
    input_ = std::move(*input);
  }
  void TearDown() override {
    demo_.Stop(SIGKILL);
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // The demo started as a person's terminal starts it: their display, session bus and folders.
  void StartDemo() {
    const std::vector<std::string> env = {"HOME=" + tmp_.string(),
                                          "TMPDIR=" + tmp_.string(),
                                          "PATH=/usr/bin:/bin",
                                          "DISPLAY=" + x_->Display(),
                                          "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                          "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                          "ASAN_OPTIONS=detect_leaks=0",
                                          "UBSAN_OPTIONS=print_stacktrace=1"};
    ASSERT_TRUE(demo_.Start(std::string(QUIV_BIN_DIR) + "/quivlets-demo", {}, env, tmp_ / "demo.err"));
  }
  // The demo's folder under TMPDIR once it holds the named file (or none after `wait`).
  fs::path DemoRoot(const std::string& file, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(tmp_, ec))
        if (e.path().filename().string().starts_with("quivlets-demo-") && fs::exists(e.path() / file))
          return e.path();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  json Call(quiv::nodeclient::Raw& c, std::string_view method, json params = json::object()) {
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}.dump() +
        "\n";
    if (::write(c.conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    for (;;) {
      auto l = c.reader->ReadLine(std::chrono::steady_clock::now() + 20s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id_) return j["result"];
    }
  }

  bool Until(const std::function<bool()>& holds, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (holds()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

  bool ClickOn(const Query& q) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto e = look_->WaitFor(q, 20s);
      if (!e) return false;
      // A window that has just come up may still move; the element is looked at again first.
      std::this_thread::sleep_for(300ms);
      if (auto again = look_->Find(q); again && again->box == e->box) {
        input_->Click(e->box.CentreX(), e->box.CentreY());
        return true;
      }
    }
    return false;
  }

  fs::path tmp_;
  std::unique_ptr<quiv::testing::Xvfb> x_;
  std::unique_ptr<quiv::testing::SessionBus> bus_;
  std::unique_ptr<quiv::testing::Atspi> look_;
  std::unique_ptr<quiv::testing::Input> input_;
  quiv::testkit::Proc demo_;
  int id_ = 0;
};

TEST_F(DemoEndToEnd, TheWholeAccountOnTheDesktopAndCtrlCRemovesIt) {
  {
    SCOPED_TRACE("stopped while it starts: all it started ends and its folder goes");
    ASSERT_NO_FATAL_FAILURE(StartDemo());
    const fs::path root = DemoRoot("daemon.err", 60s);
    ASSERT_FALSE(root.empty()) << Slurp(tmp_ / "demo.err");
    ::kill(demo_.pid, SIGINT);
    std::string out;
    for (int n = 0; n < 20 && out.find("demo: ") == std::string::npos; ++n) out += demo_.ReadLine(60s) + "\n";
    EXPECT_NE(out.find("stopped during the start; removed " + root.string()), std::string::npos) << out;
    EXPECT_EQ(demo_.Wait(30s), 0) << out << Slurp(tmp_ / "demo.err");
    EXPECT_FALSE(fs::exists(root)) << out;
    EXPECT_EQ(ProcessesUnder(root), std::vector<std::string>{});
  }

  ASSERT_NO_FATAL_FAILURE(StartDemo());
  std::string out;
  for (std::string l = demo_.ReadLine(120s); !l.empty(); l = demo_.ReadLine(60s)) {
    out += l + "\n";
    if (l.starts_with("Stop with Ctrl-C")) break;
  }
  ASSERT_NE(out.find("Stop with Ctrl-C"), std::string::npos) << out << Slurp(tmp_ / "demo.err");
  const fs::path root = After(out, "  folders         ");
  const std::string socket = After(out, ", socket ");
  ASSERT_FALSE(root.empty()) << out;
  EXPECT_NE(out.find("key unlocked"), std::string::npos) << out;
  EXPECT_NE(out.find("people          Bo, Cy, Di"), std::string::npos) << out;
  EXPECT_NE(out.find("attach demo"), std::string::npos) << out;
  EXPECT_NE(out.find("accessibility   the desktop's bus unix:"), std::string::npos) << out;
  // The demo was given no sound server: it says so once, and its calls connect silent.
  if (!fs::exists("/run/user/" + std::to_string(::getuid()) + "/pulse/native")) {
    const std::string silent = "calls connect but are silent";
    EXPECT_NE(out.find(silent), std::string::npos) << out;
    EXPECT_EQ(out.find(silent), out.rfind(silent)) << out;
  }

  {
    SCOPED_TRACE("the account through the daemon's socket");
    auto face = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "face", "demo-e2e"));
    ASSERT_TRUE(face) << face.error().Text() << "\n" << out;
    EXPECT_EQ(Call(*face, m::KeyState::kName)["key"]["state"], "unlocked");
    json threads = Call(*face, m::DmThreadsList::kName, {{"limit", 30}});
    ASSERT_TRUE(threads.is_object()) << out;
    std::vector<std::string> names;
    for (const auto& t : threads["threads"])
      if (t.contains("peer")) names.push_back(t["peer"].value("name", ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Bo", "Cy", "Di"})) << threads.dump();
    json spaces = Call(*face, m::ChannelsList::kName);
    EXPECT_EQ(spaces["channels"].size(), 2u) << spaces.dump();
    json sessions = Call(*face, m::WbSessionsList::kName);
    ASSERT_EQ(sessions["sessions"].size(), 1u) << sessions.dump();
    const std::string state = sessions["sessions"][0].value("state", "");
    EXPECT_TRUE(state != "ended" && state != "crashed" && state != "lost") << sessions.dump();
    EXPECT_EQ(sessions["sessions"][0]["name"], "demo");
    json drafts = Call(*face, m::DraftsList::kName);
    ASSERT_EQ(drafts["drafts"].size(), 1u) << drafts.dump();
    EXPECT_EQ(drafts["drafts"][0]["recipient"]["name"], "Bo");
    json pages = Call(*face, m::ApiCall::kName, {{"route_id", "wiki.pages"}, {"query", {{"limit", "200"}}}});
    EXPECT_EQ(pages.value("status", 0), 200) << pages.dump();
    EXPECT_GE(pages["body"]["pages"].size(), 2u) << pages.dump();
    json health = Call(*face, m::HealthRead::kName, {{"days", 7}});
    ASSERT_TRUE(health.is_object()) << out;
    int with_steps = 0;
    for (const auto& d : health["days"]) with_steps += d.value("steps", 0) > 0;
    EXPECT_EQ(with_steps, 7) << health.dump();
  }

  {
    SCOPED_TRACE("People and Spaces on the desktop's accessibility bus");
    ASSERT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = "Open your rooms"}))
        << look_->Dump() << Slurp(root / "app.log");
    ASSERT_TRUE(look_->WaitFor({.window = kRooms, .role = "push button", .contains = "Spaces"}, 30s))
        << look_->Dump(kRooms);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "People"}))
        << look_->Dump(kRooms);
    EXPECT_TRUE(look_->WaitFor({.window = kRooms, .role = "push button", .contains = "Cy, "}, 30s))
        << look_->Dump(kRooms);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "Spaces"}))
        << look_->Dump(kRooms);
    EXPECT_TRUE(look_->WaitFor({.window = kRooms, .contains = "Hiking"}, 30s)) << look_->Dump(kRooms);
    EXPECT_TRUE(look_->WaitFor({.window = kRooms, .contains = "Book club"}, 5s)) << look_->Dump(kRooms);
  }

  {
    SCOPED_TRACE("a call Bo's phone answers, and yesterday's call in the history");
    auto face = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "face", "demo-e2e-calls"));
    ASSERT_TRUE(face) << face.error().Text();
    EXPECT_EQ(Call(*face, m::CallHistory::kName, {{"limit", 10}})["calls"].size(), 1u);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "People"}))
        << look_->Dump(kRooms);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "Bo, "}))
        << look_->Dump(kRooms);
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Call Bo"})) << look_->Dump(kRooms);
    // The call window (titled as the rooms window) says Bo's key was checked once his phone answered.
    EXPECT_TRUE(look_->WaitFor({.window = kRooms, .contains = "key is checked"}, 40s)) << look_->Dump();
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "End call"})) << look_->Dump();
    EXPECT_TRUE(look_->WaitFor({.window = kRooms, .contains = "Call ended"}, 20s)) << look_->Dump();
    if (auto close = look_->WaitFor({.window = kRooms, .role = "push button", .name = "Close"}, 5s))
      input_->Click(close->box.CentreX(), close->box.CentreY());
  }

  {
    SCOPED_TRACE("signed out, each door signs in again with the key: the demo's phone reads the codes");
    auto face = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "face", "demo-e2e-doors"));
    ASSERT_TRUE(face) << face.error().Text();
    auto auth = [&] { return Call(*face, m::StatusGet::kName)["auth"].value("state", ""); };
    for (const char* door : {"Use your phone", "Continue with Google"}) {
      SCOPED_TRACE(door);
      ASSERT_TRUE(Call(*face, m::AuthSignOut::kName).is_object());
      ASSERT_TRUE(Until([&] { return auth() == "signed_out"; }, 20s)) << auth();
      ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = door})) << look_->Dump(kRooms);
      EXPECT_TRUE(Until(
          [&] {
            // A landing to confirm is the person's to confirm.
            if (auto yes = look_->Find({.window = kRooms, .role = "push button", .name = "Yes, that's me"}))
              input_->Click(yes->box.CentreX(), yes->box.CentreY());
            return auth() == "signed_in" && Call(*face, m::KeyState::kName)["key"]["state"] == "unlocked";
          },
          60s))
          << auth() << "\n"
          << look_->Dump(kRooms);
      // "This computer is added" waits for its Continue.
      const Query next{.window = kRooms, .role = "push button", .name = "Continue"};
      if (look_->WaitFor(next, 5s)) EXPECT_TRUE(ClickOn(next)) << look_->Dump(kRooms);
    }
  }

  // Ctrl-C: every program ends and the folder is removed.
  ::kill(demo_.pid, SIGINT);
  std::string rest;
  // Its words end with the folder it removed (an empty line comes first).
  for (int n = 0; n < 20 && rest.find("demo: stopped") == std::string::npos; ++n)
    rest += demo_.ReadLine(60s) + "\n";
  EXPECT_EQ(demo_.Wait(30s), 0) << rest << Slurp(tmp_ / "demo.err");
  EXPECT_NE(rest.find("demo: stopped; removed " + root.string()), std::string::npos) << out << "---\n"
                                                                                     << rest;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(ProcessesUnder(root), std::vector<std::string>{});
}

}  // namespace
