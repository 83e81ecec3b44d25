// quivlets-demo: the app's test build on the person's own display, for looking at the face without an
// account. It starts the test cloud with a demo account whose droplet's Companion answers, the
// daemon's test build signed in to it, a private session bus with the desktop's stand-in host (tray
// and notifications stay off the person's desktop, settings in memory) and the app with its panel
// shown, all with folders under one temporary root. Ctrl-C (or the app quitting) ends them all and
// removes the root; --keep leaves it for a look at the logs.
//
//   quivlets-demo [--keep]
//
// Run it as root (sudo build/bin/quivlets-demo) for the approvals to work: the daemon takes a hold button's
// or the folder chooser's witness only from the app installed in a root-owned folder. Without root the face
// shows all the same, and the daemon refuses those approvals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/desktop/desktop.h"
#include "testing/proc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// What the demo Companion answers every message with, streamed in three pieces.
const std::vector<std::string> kReply = {
    "Hello from the demo Companion. ",
    "I run on the test cloud on this computer, so nothing you type here leaves it. ",
    "Look around: the rooms, the hands, the status line."};

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int Fail(const std::string& why, const fs::path& root = {}) {
  std::fprintf(stderr, "quivlets-demo: %s\n", why.c_str());
  if (!root.empty()) std::fprintf(stderr, "quivlets-demo: the folders are kept in %s\n", root.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: quivlets-demo [--keep]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return Fail("no $DISPLAY: run it from a desktop session (X11 or XWayland)");
  const std::string bin = QUIV_BIN_DIR;
  for (const char* program : {"quivlets-rader-testbuild", "quivlets-node-shell-testbuild", "desktop-host"})
    if (::access((bin + "/" + program).c_str(), X_OK) != 0)
      return Fail(bin + "/" + program + " is not built: run make build");

  // Ctrl-C and a stop only mark the wish here; the loop below then ends the children in order. A
  // handler, not a blocked mask: a mask would pass to the children and keep them from their stop.
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { g_stop = 1; };
  sigemptyset(&on_stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &on_stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/quivlets-demo-XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail("cannot make a folder under /tmp");
  const fs::path root = tmpl;
  int status = 0;
  {
    // The cloud: a demo account with a running droplet whose Companion answers every message.
    auto cloud = quiv::testcloud::Cloud::Start();
    if (!cloud) return Fail(cloud.error().Text(), root);
    quiv::testcloud::Account account;
    account.first_name = "Demo";
    account.display_name = "Demo Person";
    account.email = "demo@quivlets.test";
    account.droplet = {.active = true, .status = "running", .companion = (*cloud)->Url("companion", true)};
    const std::string user = (*cloud)->state().AddAccount(std::move(account));
    const std::string token = (*cloud)->state().IssueSession(user);
    quiv::testcloud::CompanionGateway::Script reply;
    for (const auto& piece : kReply)
      reply.push_back({json{{"type", "stream"}, {"id", "{id}"}, {"data", {{"chunk", piece}}}}.dump()});
    std::string whole;
    for (const auto& piece : kReply) whole += piece;
    reply.push_back({json{{"type", "complete"}, {"id", "{id}"}, {"data", {{"text", whole}}}}.dump()});
    (*cloud)->Companion().DefaultScript(reply);

    // The folders, and the app where the daemon's wall takes it: a root-owned folder when we can.
    for (const char* d : {"run", "config", "cache", "tmp"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    const bool root_owned = ::geteuid() == 0;
    fs::path shell = bin + "/quivlets-node-shell-testbuild";
    if (root_owned) {
      const fs::path inst = root / "usr" / "bin";
      fs::create_directories(inst);
      for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
      fs::copy_file(shell, inst / "quivlets-node-shell");
      shell = inst / "quivlets-node-shell";
      fs::permissions(shell, kReadAndRun);
    }
    std::ofstream(root / "ca.pem") << (*cloud)->CaPem();
    const std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Demo"}}}}.dump();
    std::ofstream(root / "secrets.json") << json{{"session", quiv::base::Base64StdEncode(item)}}.dump();
    fs::create_directories(root / "config" / "Quivlets Node (test)");
    std::ofstream(root / "config" / "Quivlets Node (test)" / "panel-frame.json")
        << R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})";

    auto bus = quiv::testing::SessionBus::Start();
    if (!bus) return Fail(bus.error().Text(), root);
    const std::vector<std::string> base = {"HOME=" + root.string(),
                                           "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                           "XDG_CONFIG_HOME=" + (root / "config").string(),
                                           "XDG_CACHE_HOME=" + (root / "cache").string(),
                                           "TMPDIR=" + (root / "tmp").string(),
                                           "PATH=/usr/bin:/bin",
                                           std::string("DISPLAY=") + display,
                                           "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(),
                                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                                           "GSETTINGS_BACKEND=memory",
                                           "GDK_BACKEND=x11",
                                           "ASAN_OPTIONS=detect_leaks=0"};
    quiv::testkit::Proc host, daemon, app;
    if (!host.Start(bin + "/desktop-host", {}, base, root / "host.err") ||
        host.ReadLine(10s) != R"({"ready":true})")
      return Fail("the desktop's stand-in host did not start", root);
    auto denv = base;
    denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
    if (!daemon.Start(bin + "/quivlets-rader-testbuild",
                      {"--session-file", (root / "secrets.json").string(), "--rig-ca",
                       (root / "ca.pem").string(), "--api-url", (*cloud)->Url("api", true)},
                      denv, root / "daemon.log"))
      return Fail("the daemon did not start", root);
    auto ready = json::parse(daemon.ReadLine(60s), nullptr, false);
    if (!ready.is_object() || !ready.contains("socket"))
      return Fail("the daemon is not ready:\n" + Slurp(root / "daemon.log"), root);
    auto aenv = base;
    aenv.push_back("QUIVLETS_NODE_SOCKET=" + ready["socket"].get<std::string>());
    aenv.push_back("QUIVLETS_NODE_LOG=" + (root / "app.log").string());
    aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
    if (!app.Start(shell.string(), {}, aenv, root / "app.err")) return Fail("the app did not start", root);

    std::printf(
        "Quivlets demo: the app's test build is on your display, signed in as Demo (demo@quivlets.test)\n");
    std::printf("  on the test cloud at %s; its Companion answers every message.\n",
                (*cloud)->Url("api", true).c_str());
    std::printf("  Everything lives under %s (app.log, daemon.log).\n", root.c_str());
    if (!root_owned)
      std::printf(
          "  Not root: the app runs from the build folder, and the daemon refuses the hold buttons'\n"
          "  approvals and the folder chooser's grant; sudo build/bin/quivlets-demo shows those too.\n");
    std::printf("  Ctrl-C ends it all.\n");
    std::fflush(stdout);

    for (;;) {
      if (g_stop) break;
      ::usleep(200 * 1000);
      if (::waitpid(app.pid, &status, WNOHANG) == app.pid) {
        app.pid = -1;
        std::printf("quivlets-demo: the app ended\n");
        break;
      }
      if (::waitpid(daemon.pid, &status, WNOHANG) == daemon.pid) {
        daemon.pid = -1;
        std::printf("quivlets-demo: the daemon ended; see %s\n", (root / "daemon.log").c_str());
        keep = true;
        break;
      }
    }
    std::printf("quivlets-demo: stopping\n");
    std::fflush(stdout);
    // The app first, so that it does not show its banner for the daemon it is about to lose. (A
    // Ctrl-C in the terminal has reached them all already; each is reaped here all the same.)
    app.Stop(SIGTERM);
    daemon.Stop(SIGTERM);
    host.Stop(SIGTERM);
  }
  if (keep) {
    std::printf("quivlets-demo: the folders are kept in %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
