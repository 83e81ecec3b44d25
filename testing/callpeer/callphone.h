// The tests' driver of the call phone: starts testing/callpeer/callphone.py (or chromephone.py, the
// same phone on a browser's WebRTC stack) under Debian's python3
// as a child process (killed with the test) and exchanges one JSON line per command, each answer
// awaited for a bounded time. The phone seals, opens and plays its own media; nothing here touches
// a key or a stream.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::callpeer {

struct CallPhoneOptions {
  std::string control;     // the test cloud's control address, http://127.0.0.1:port
  std::string atom = "7";  // the phone's account id
  std::string device = "phone-7";
  std::string laptop;      // the laptop's account id
  std::string laptop_pub;  // the laptop's account public key, standard base64
  int hz = 660;            // the tone the phone plays
  // The phone's program: callphone.py (a GStreamer graph) or chromephone.py (a browser's stack).
  std::string script = QUIV_CALLPHONE;
};

class CallPhone {
 public:
  explicit CallPhone(const CallPhoneOptions& o)
      : CallPhone({"--control", o.control, "--atom", o.atom, "--device", o.device, "--laptop", o.laptop,
                   "--laptop-pub", o.laptop_pub, "--hz", std::to_string(o.hz)},
                  o.script) {}

  // Any arguments of the phone's program ("--selftest" among them).
  explicit CallPhone(std::vector<std::string> args, const std::string& script = QUIV_CALLPHONE) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~CallPhone() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CallPhone(const CallPhone&) = delete;
  CallPhone& operator=(const CallPhone&) = delete;

  // The phone's first line ({"ready":true,"pub":...}), or an error object when none came in time.
  nlohmann::json Ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return ReadLine(limit); }

  // One command and its answer; {"ok":false,"error":...} when the phone died or said nothing in time.
  nlohmann::json Call(const nlohmann::json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (to_ < 0) return Gone("phone gone");
    std::string line = cmd.dump() + "\n";
    for (size_t at = 0; at < line.size();) {
      ssize_t n = write(to_, line.data() + at, line.size() - at);
      if (n <= 0) return Gone("phone gone");
      at += static_cast<size_t>(n);
    }
    return ReadLine(limit);
  }

  // The milliseconds of a tone heard at the phone since a time (Unix milliseconds).
  int64_t Heard(int hz, int64_t since_ms) {
    auto r = Call({{"cmd", "heard"}, {"hz", hz}, {"since_ms", since_ms}});
    return r.value("ok", false) ? r.value("ms", int64_t{0}) : -1;
  }

  // The exit status of a phone that ends by itself (a self-test), waited for at most `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(20000);
    }
    return -1;
  }

  // Reads the next line the phone writes (for a self-test's result).
  nlohmann::json ReadLine(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) return Gone("the phone wrote no JSON");
        return j;
      }
      if (from_ < 0) return Gone("phone gone");
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Gone("the phone did not answer in time");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) {
        close(from_);
        from_ = -1;
        continue;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  static nlohmann::json Gone(const char* why) { return {{"ok", false}, {"error", why}}; }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

}  // namespace quiv::callpeer
