// A daemon "notify" event through the router to a recorded Notify on a private bus, against its
// floor in the same run: a bare sd-bus Notify call to the same test server. Medians over 2,000 each.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/fdnotify/fdnotify.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace quiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 2000;

// Takes a copy because it sorts. With 2000 samples it returns index 1000, the upper of the two
// middle values; the list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts argv with its standard output on a pipe and returns the first line it prints.
pid_t SpawnReading(std::vector<std::string> args, std::string* first) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends close on exec; the duplicate on descriptor 1 does not inherit that flag, so the
  // child keeps just its standard output.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // Reading byte by byte blocks until the child has printed its line. The parent closes its write
  // end first, so a child that exits early ends the loop with end-of-file.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') *first += c;
  ::close(out[0]);
  return pid;
}

class Host final : public notifier::Host {
 public:
  void EmitFace(const std::string&, const std::string&) override {}
  void ShowPanel() override {}
};

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/quiv-notifybench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The bus listens on a socket inside the temporary directory and lets any client own any name,
  // so the run does not touch the desktop's own notification service.
  std::ofstream(dir + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << dir << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
      << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
      << "</policy></busconfig>\n";
  std::string address;
  // The daemon's first output line is its address, which the server and both client connections
  // need, so it has to start first.
  pid_t bus = SpawnReading(
      {"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--print-address", "--nofork"}, &address);
  std::string ready;
  pid_t server =
      SpawnReading({"/usr/bin/python3", std::string(QUIV_SOURCE_DIR) + "/testing/notifyd/notify_server.py",
                    "--address=" + address, "--record=/dev/null"},
                   &ready);
  // The server has to print "ready" before anything is timed.
  if (bus < 0 || ready != "ready") {
    std::printf("notify: the private bus or its notification server did not start\n");
    return 1;
  }
  // No callbacks are set; the client tests both before it calls them.
  fdnotify::Client::Config cc;
  cc.address = address;
  auto client = fdnotify::Client::Open(cc);
  if (!client) {
    std::printf("notify: %s\n", client.error().Text().c_str());
    return 1;
  }
  fdnotify::Poster poster(client->get());
  Host host;
  notifier::Router::Config rc;
  rc.post = &poster;
  rc.host = &host;
  rc.clock = std::make_shared<clock::ManualClock>();
  notifier::Router router(rc);
  router.Start();

  // The floor: the same Notify, built by hand, on a connection of its own.
  sd_bus* raw = nullptr;
  sd_bus_new(&raw);
  sd_bus_set_address(raw, address.c_str());
  sd_bus_set_bus_client(raw, 1);
  sd_bus_start(raw);
  std::vector<double> routed, floor;
  // Each pass times one routed and one bare call back to back, so drift in the machine's load
  // falls on both series alike.
  for (int i = 0; i < kEvents; ++i) {
    // A fresh notify_id on each pass makes each routed call a new notice that replaces nothing,
    // like the 0 sent by hand below.
    nlohmann::json e = {{"notify_id", "n" + std::to_string(i)},
                        {"kind", "task_finished"},
                        {"copy_key", "node.notify.task_finished"},
                        {"args", {{"preview", "the report is ready"}}},
                        {"actions", {"open", "dismiss"}}};
    // Serialised before the clock starts, so the cost of building the event is not counted.
    const std::string raw_event = e.dump();
    auto t0 = Clock::now();
    router.OnEvent("notify", raw_event);
    routed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The list the poster sends for open and dismiss with the default action in front, so both
    // messages carry the same actions.
    const char* actions[] = {"default", "Open", "open", "Open", "dismiss", "Dismiss", nullptr};
    t0 = Clock::now();
    // The floor covers building, sending, waiting for the reply and freeing, since the second
    // clock reading comes after the unrefs.
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_call(raw, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify");
    sd_bus_message_append(m, "susss", "Quivlets", 0u, "", "Quivlets",
                          "Your Companion finished: the report is ready");
    sd_bus_message_append_strv(m, const_cast<char**>(actions));
    sd_bus_message_open_container(m, 'a', "{sv}");
    sd_bus_message_close_container(m);
    sd_bus_message_append(m, "i", -1);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_call(raw, m, 5'000'000, &err, &reply);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  sd_bus_flush_close_unref(raw);
  const double a = Median(routed), f = Median(floor);
  std::printf(
      "notify: median over %d events: notify event through the router to Notify %.1f us, bare sd-bus Notify "
      "(floor) %.1f us, ratio %.3f (goal <= 1.3)\n",
      kEvents, a, f, a / f);
  // Destroys the client while its bus still runs. The poster keeps a raw pointer to it, so nothing
  // may be posted after this.
  client->reset();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::kill(bus, SIGTERM);
  ::waitpid(bus, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
