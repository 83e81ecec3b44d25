// A stand-in for the coding agent, for tests: it takes the agent's command line (making its
// --worktree with git), answers "auth status" from the file ".agent-auth" in its home, prints a
// ready line and then obeys the lines typed into it:
//   print TEXT   prints TEXT
//   trust        shows the agent's trust question with a numbered choice
//   exit N       exits with status N
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/agent/show.h"

namespace {

int RunGit(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("git"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", 1);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp("git", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* home = std::getenv("HOME");
  if (args.size() >= 2 && args[0] == "auth" && args[1] == "status") {
    std::ifstream f(std::string(home ? home : "") + "/.agent-auth");
    if (!f) return 1;
    std::stringstream ss;
    ss << f.rdbuf();
    std::cout << ss.str();
    return 0;
  }
  std::string session, worktree, mode;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--session-id" || args[i] == "--resume") session = args[i + 1];
    if (args[i] == "--worktree") worktree = args[i + 1];
    if (args[i] == "--permission-mode") mode = args[i + 1];
  }
  if (!worktree.empty()) {
    int rc = RunGit({"worktree", "add", "-b", "worktree-" + worktree, ".claude/worktrees/" + worktree});
    if (rc != 0) {
      std::cout << "agent: worktree failed" << std::endl;
      return 3;
    }
  }
  std::cout << "agent ready " << session << (mode.empty() ? "" : " mode " + mode) << std::endl;
  quiv::testagent::ShowInit(home ? home : "", session);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (quiv::testagent::Show(line)) continue;
    if (line.rfind("print ", 0) == 0) {
      std::cout << line.substr(6) << std::endl;
    } else if (line == "trust") {
      std::cout << "Do you trust the files in this folder?\n\xe2\x9d\xaf 1. Yes, proceed\n  2. No, exit"
                << std::endl;
    } else if (line.rfind("exit ", 0) == 0) {
      // tmux 3.3a loses a pane's exit status when the terminal closes before the exit is reaped; a
      // helper that holds the terminal a moment longer (as a real agent's children do) keeps the
      // order tmux handles.
      if (fork() == 0) {
        usleep(300000);
        _exit(0);
      }
      return std::atoi(line.c_str() + 5);
    }
  }
  return 0;
}
