// One microphone-use reading with 64 other apps recording, against its floor in the same run: one
// bare source-output list round trip to the same sound server. The server is a PulseAudio daemon of
// the bench's own with a null source; the outputs are its own loopbacks and one parecord started
// outside our process tree.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/syswatch/syswatch.h"

namespace fs = std::filesystem;
using namespace quiv;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a private sound server in a temporary directory, fills it with recording streams, then
// times MicUse::ReadOnce and Raw::List by turns in one loop and prints both medians and their
// ratio. Raw is a bare client: its callbacks run on the PulseAudio mainloop thread and wake the
// waiting main thread. It connects without naming a server, so PULSE_SERVER must be set before
// Raw::Open.
constexpr int kApps = 64;
constexpr int kRounds = 2000;

// Takes a copy, so sorting leaves the caller's samples in order. The vector must not be empty; for
// an even count the upper middle is taken, so 2000 samples give index 1000.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

struct Raw {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  int seen = 0;
  bool done = false;
  static void State(pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<Raw*>(ud)->ml, 0); }
  // Runs once per output with eol at 0, then a last time with eol nonzero, at the end of the list
  // or on an error, so either one ends the wait in List. The mainloop lock is held here, which
  // guards seen and done.
  static void Out(pa_context*, const pa_source_output_info* i, int eol, void* ud) {
    auto* r = static_cast<Raw*>(ud);
    if (eol) {
      r->done = true;
      pa_threaded_mainloop_signal(r->ml, 0);
    } else if (i) {
      ++r->seen;
    }
  }
  bool Open() {
    ml = pa_threaded_mainloop_new();
    ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "bench");
    pa_context_set_state_callback(ctx, &State, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_threaded_mainloop_start(ml);
    pa_threaded_mainloop_lock(ml);
    pa_context_state_t st;
    // The wait gives up the lock while it sleeps. Connecting passes through several states, so
    // each wake checks again; a failed or terminated context ends the loop too.
    while ((st = pa_context_get_state(ctx)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st))
      pa_threaded_mainloop_wait(ml);
    pa_threaded_mainloop_unlock(ml);
    return st == PA_CONTEXT_READY;
  }
  int List() {
    pa_threaded_mainloop_lock(ml);
    seen = 0;
    done = false;
    pa_operation* op = pa_context_get_source_output_info_list(ctx, &Out, this);
    while (!done) pa_threaded_mainloop_wait(ml);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(ml);
    return seen;
  }
  // Stopping first joins the mainloop thread, so no callback runs beside the teardown. The context
  // uses the mainloop's API, so the mainloop is freed last.
  ~Raw() {
    if (ml) pa_threaded_mainloop_stop(ml);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (ml) pa_threaded_mainloop_free(ml);
  }
};

}  // namespace

int main() {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0 || ::access("/usr/bin/parecord", X_OK) != 0) {
    std::printf("micuse: pulseaudio and parecord are not installed here\n");
    return 0;
  }
  char tmpl[] = "/tmp/quiv-micbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string server = "unix:" + dir + "/native";
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  Shell("HOME=" + dir + " XDG_RUNTIME_DIR=" + dir +
        " pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes "
        "--load='module-native-protocol-unix socket=" +
        dir +
        "/native auth-anonymous=1' --load='module-null-sink sink_name=out' "
        "--load='module-null-source source_name=mic' >/dev/null 2>&1 & echo $! >" +
        dir + "/pulse.pid");
  for (int i = 0; i < 500 && !fs::exists(dir + "/native"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The server takes 64 clients at most, so 63 of the outputs are loopbacks of the server itself (no
  // process: read and passed over) and the last is one outside recorder, the one the reading finds.
  Shell("for i in $(seq " + std::to_string(kApps - 1) +
        "); do pactl load-module module-loopback source=mic sink=out latency_msec=500 >/dev/null; done");
  // The shell exits at once and the recorder is reparented, so SelfOrChild does not count it as
  // ours.
  Shell("parecord -d mic --raw /dev/null </dev/null >/dev/null 2>&1 & echo $! >" + dir + "/rec.pids");
  Raw raw;
  if (!raw.Open()) {
    std::printf("micuse: the sound server did not start\n");
    return 1;
  }
  for (int i = 0; i < 1000 && raw.List() < kApps; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto src = std::make_shared<syswatch::RealProcs>();
  syswatch::MicUseOptions o;
  o.src = src;
  o.self = syswatch::SelfOrChild;
  syswatch::MicUse mic(o);
  std::vector<double> tick, floor;
  bool busy = true;
  // Taking both timings in each round lets a drift in machine load fall on both medians alike.
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    busy = busy && mic.ReadOnce().first;
    tick.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    t0 = Clock::now();
    raw.List();
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double a = Median(tick), f = Median(floor);
  // A tick of 120 us over a floor of 100 us prints 1.200, just within the goal. The ratio does not
  // affect the exit status.
  std::printf(
      "micuse: median over %d readings with %d source outputs (%s): tick %.1f us, one source-output list "
      "round "
      "trip "
      "(floor) %.1f us, ratio %.3f (goal <= 1.2)\n",
      kRounds, raw.List(), busy ? "seen" : "NOT seen", a, f, a / f);
  // The pid files lie in the directory, so this comes before its removal.
  Shell("kill $(cat " + dir + "/rec.pids) $(cat " + dir + "/pulse.pid) 2>/dev/null");
  fs::remove_all(dir);
  return 0;
}
