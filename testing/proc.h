// A child program of a black-box test: standard input and output on pipes, standard error appended
// to a file, killed with the test process. Stop closes its input, signals it and reaps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/die_with_parent.h"

namespace quiv::testkit {

struct Proc {
  pid_t pid = -1;
  int in = -1, out = -1;

  // False when the pipes or the fork failed.
  bool Start(const std::string& bin, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::filesystem::path& err_file) {
    int i[2], o[2];
    if (::pipe2(i, O_CLOEXEC) != 0) return false;
    if (::pipe2(o, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      DieWithParent(parent);
      ::dup2(i[0], STDIN_FILENO);
      ::dup2(o[1], STDOUT_FILENO);
      int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(e, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
    return true;
  }
  // One line of standard output without its line feed; empty at the end of the output or when
  // `limit` passed first.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(out, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  void Write(const std::string& line) {
    std::string s = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(in, s.data(), s.size());
  }
  // The exit status (128 + signal when signalled).
  int Stop(int sig) {
    if (in >= 0) ::close(in);
    in = -1;
    if (pid <= 0) return -1;
    if (sig) ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Waits for the exit without a signal; after `limit`, kills it (the answer is then 128 + 9).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (in >= 0) ::close(in);
    in = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t got = ::waitpid(pid, &st, WNOHANG);
      if (got == pid) {
        pid = -1;
        if (out >= 0) ::close(out);
        out = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      // Its output, or a twentieth of a second: nothing else tells of an exit without a signal.
      pollfd p{out, POLLIN, 0};
      ::poll(&p, 1, 50);
      char buf[512];
      if (p.revents & POLLIN) [[maybe_unused]]
        ssize_t n = ::read(out, buf, sizeof buf);
    }
    return Stop(SIGKILL);
  }
  ~Proc() { Stop(SIGKILL); }
};

}  // namespace quiv::testkit
