// A D-Bus daemon of the test's own, on a socket in a fresh folder: services that stand in for the
// desktop's own (logind, the portal) own names on it, and nothing else on the machine can answer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace quiv::testing {

class PrivateBus {
 public:
  // Returns only once the daemon has printed its address or closed its output, so a test can
  // connect to Address() straight away without polling.
  PrivateBus() {
    char tmpl[] = "/tmp/quiv-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string conf = dir_ + "/bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is spawned to read it.
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << dir_
        << "/bus</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the copy made on its stdout by adddup2
    // does not carry the flag and stays open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string arg = "--config-file=" + conf;
    // With --nofork the spawned process stays the daemon itself, so pid_ is what the destructor
    // must signal and reap.
    const char* argv[] = {"dbus-daemon", arg.c_str(), "--print-address", "--nofork", nullptr};
    int r = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    EXPECT_EQ(r, 0) << "dbus-daemon could not be started";
    // The parent's write end is already closed, so a daemon that dies early ends this loop with
    // end of input instead of blocking it.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    EXPECT_FALSE(address_.empty()) << "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    // The guard matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // A copy would stop the same daemon and remove the same folder a second time.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& Address() const { return address_; }

 private:
  std::string dir_, address_;
  pid_t pid_ = -1;
};

}  // namespace quiv::testing
