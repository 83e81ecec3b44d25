// The tests' driver of the scripted phone: starts testing/phone/wbphone.py under Debian's python3 as a
// child process (killed with the test) and exchanges one JSON line per command. The phone does its
// own cryptography; nothing here touches a key.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::phonekit {

class ScriptedPhone {
 public:
  // args: --relay URL, --ca FILE, --token T, --state FILE as wanted.
  explicit ScriptedPhone(std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"/usr/bin/python3", QUIV_WBPHONE};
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
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~ScriptedPhone() {
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ScriptedPhone(const ScriptedPhone&) = delete;
  ScriptedPhone& operator=(const ScriptedPhone&) = delete;

  // One command; its answer, or {"ok": false, "error": "phone gone"} when the child died.
  nlohmann::json Call(nlohmann::json cmd) {
    if (to_ == nullptr || from_ == nullptr) return {{"ok", false}, {"error", "phone gone"}};
    const std::string line = cmd.dump() + "\n";
    if (fwrite(line.data(), 1, line.size(), to_) != line.size() || fflush(to_) != 0) {
      return {{"ok", false}, {"error", "phone gone"}};
    }
    std::string answer;
    char buf[65536];
    while (fgets(buf, sizeof buf, from_) != nullptr) {
      answer += buf;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    if (answer.empty()) return {{"ok", false}, {"error", "phone gone"}};
    return nlohmann::json::parse(answer, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

inline std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * b.size(), '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kHex[static_cast<unsigned char>(b[i]) >> 4];
    s[2 * i + 1] = kHex[static_cast<unsigned char>(b[i]) & 0xf];
  }
  return s;
}

inline std::string Unhex(std::string_view h) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string b(h.size() / 2, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
  return b;
}

}  // namespace quiv::phonekit
