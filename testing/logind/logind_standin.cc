// logind-standin --bus ADDRESS: owns org.freedesktop.login1 on a private bus and answers what the
// daemon asks of logind: GetSessionByPID, the session's LockedHint, IdleHint, IdleSinceHint and
// Active, and Inhibit (returning one end of a pipe). Prints {"ready":true}, then one JSON line per
// inhibitor taken ({"inhibit":{"what","who","why","mode"}}) and given back ({"released":{"what","why"}}).
// Reads commands on standard input: "idle SECONDS" (idle since that long ago), "active", "lock",
// "unlock" (each of the last two also signalled: Lock or Unlock, and LockedHint's change). Ends when
// standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Object path elements allow only letters, digits and underscores, and logind escapes a leading
// digit as its hex code: _31 is session 1.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// One lock taken through Inhibit. read_end is this process's end of its pipe, held open until the
// taker's end is closed.
struct Inhibitor {
  std::string what, who, why, mode;
  int read_end = -1;
};

struct State {
  std::vector<Inhibitor> inhibitors;
  bool idle = false, locked = false;
  uint64_t idle_since_us = 0;
};

// Written straight to the descriptor, past stdio's buffer, so a test reading the pipe sees each
// line at once.
void Line(const nlohmann::json& j) {
  std::string s = j.dump() + "\n";
  (void)!::write(STDOUT_FILENO, s.data(), s.size());
}

// Wall-clock microseconds, the clock and unit in which logind gives IdleSinceHint.
uint64_t NowUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Answers the calls that sd_bus_process hands over. A negative return becomes an error reply; 0
// means not handled here, and sd-bus then answers an unknown method itself.
int OnCall(sd_bus_message* m, void* self, sd_bus_error* err) {
  auto* st = static_cast<State*>(self);
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    st->inhibitors.push_back({what, who, why, mode, p[0]});
    Line({{"inhibit", {{"what", what}, {"who", who}, {"why", why}, {"mode", mode}}}});
    // The reply carries its own duplicate of the descriptor. Ours is closed right after, since a
    // write end left open here would keep the pipe from hanging up when the taker lets go.
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID"))
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetUser"))
    return sd_bus_error_set(err, "org.freedesktop.login1.NoSuchUser", "no user");
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") &&
      std::string_view(sd_bus_message_get_path(m)) == kSessionPath) {
    const char *iface, *name;
    if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return -EINVAL;
    std::string_view n(name);
    if (n == "IdleHint") return sd_bus_reply_method_return(m, "v", "b", st->idle ? 1 : 0);
    if (n == "LockedHint") return sd_bus_reply_method_return(m, "v", "b", st->locked ? 1 : 0);
    if (n == "IdleSinceHint") return sd_bus_reply_method_return(m, "v", "t", st->idle_since_us);
    if (n == "Active") return sd_bus_reply_method_return(m, "v", "b", 1);
    return sd_bus_error_set(err, "org.freedesktop.DBus.Error.UnknownProperty", "unknown");
  }
  return 0;
}

// Expects the line without its newline. A line it does not know changes nothing. Idle changes emit
// no signal, so a client sees them when it next reads the properties.
void Command(sd_bus* bus, State& st, const std::string& line) {
  if (line.rfind("idle ", 0) == 0) {
    uint64_t secs = std::strtoull(line.c_str() + 5, nullptr, 10);
    st.idle = true;
    // "idle 300" gives a time 300000000 microseconds before now.
    st.idle_since_us = NowUs() - secs * 1000000u;
  } else if (line == "active") {
    st.idle = false;
    st.idle_since_us = 0;
  } else if (line == "lock" || line == "unlock") {
    st.locked = line == "lock";
    // As logind does: the session's signal, then its LockedHint's change.
    sd_bus_emit_signal(bus, kSessionPath, "org.freedesktop.login1.Session", st.locked ? "Lock" : "Unlock",
                       "");
    sd_bus_emit_signal(bus, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                       "org.freedesktop.login1.Session", 1, "LockedHint", "b", st.locked ? 1 : 0, 0);
    sd_bus_flush(bus);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string_view(argv[i]) == "--bus") address = argv[i + 1];
  if (address.empty()) {
    std::fprintf(stderr, "usage: logind-standin --bus ADDRESS\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  State st;
  // The order matters: address and client mode are set before the start, and the name can be
  // requested only on a started connection. Calls that arrive before the handler is added wait, as
  // they are dispatched only in the loop below.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0 ||
      sd_bus_add_fallback(bus, nullptr, "/org/freedesktop/login1", OnCall, &st) < 0) {
    std::fprintf(stderr, "logind-standin: the bus at %s could not be used\n", address.c_str());
    return 1;
  }
  Line({{"ready", true}});
  std::string in;
  for (;;) {
    // Drained before polling, because messages sd-bus has already read into its queue no longer
    // make the socket readable.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    std::vector<pollfd> fds = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                               {STDIN_FILENO, POLLIN, 0}};
    // Slot 2 + k belongs to inhibitor k. Inhibitors are added only while the bus is processed
    // above, so the two lists match through the rest of this round.
    for (const auto& i : st.inhibitors) fds.push_back({i.read_end, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      // A read may end in the middle of a command; the rest waits here until its newline comes.
      in.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
        Command(bus, st, in.substr(0, nl));
        in.erase(0, nl + 1);
      }
    }
    // A taker that closed its end gave the inhibitor back.
    for (size_t k = 0; k < st.inhibitors.size();) {
      if (fds[2 + k].revents & (POLLHUP | POLLIN | POLLERR)) {
        Line({{"released", {{"what", st.inhibitors[k].what}, {"why", st.inhibitors[k].why}}}});
        ::close(st.inhibitors[k].read_end);
        st.inhibitors.erase(st.inhibitors.begin() + static_cast<std::ptrdiff_t>(k));
        // Erased together with its inhibitor while k stays put, so the next pair moves into this
        // place.
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(2 + k));
      } else {
        k++;
      }
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
