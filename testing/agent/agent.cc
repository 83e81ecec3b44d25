// A stand-in for the coding agent, for tests: it takes the agent's command line (making its
// --worktree with git), answers "auth status" from the file ".agent-auth" in its home, prints a
// ready line and then obeys the lines typed into it:
//   print TEXT   prints TEXT
//   trust        shows the agent's trust question with a numbered choice
//   exit N       exits with status N
// and, to act out the agent's hooks from the --settings it was given (each hook command run with the
// event's JSON on standard input, in a real turn's order; a hook marked async is waited for too, so
// the events reach the daemon in order):
//   hook-start [SOURCE]      SessionStart (source "startup" unless given)
//   prompt TEXT              UserPromptSubmit; a "block" decision is printed and the prompt dropped
//   tool NAME JSON [RESULT]  PreToolUse, then PermissionRequest: an allow or a deny is obeyed as
//                            printed, no decision draws the agent's own numbered dialog and waits for
//                            a line ("1" allows); an allowed call ends with PostToolUse (its
//                            tool_response RESULT, a JSON object), one declined on the dialog with
//                            PermissionDenied, one the hook denied with nothing (as the agent does).
//                            For Bash, as the agent reports it: a RESULT with a non-zero "exit_code"
//                            ends as PostToolUseFailure with the error "Exit code N", and a pass's
//                            response carries stdout, stderr and interrupted but no code
//   helper-done NAME         a background helper NAME ended: its transcript row (a user row of
//                            origin "task-notification") and the UserPromptSubmit the agent makes
//   stop                     Stop
//   hook EVENT [JSON]        EVENT with the members of JSON added to the common ones
// The permission mode is --permission-mode when given, else "default" when the settings disable auto
// mode, else "auto" (the agent's own default).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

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

using nlohmann::json;

// One hook command's run: its standard output, or empty when it failed or ran out of time.
std::string RunHook(const json& entry, const std::string& input) {
  if (!entry.is_object() || !entry.value("command", json()).is_string()) return "";
  std::vector<std::string> argv{entry["command"].get<std::string>()};
  if (auto a = entry.find("args"); a != entry.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) argv.push_back(v.get<std::string>());
    }
  }
  int limit_s = entry.value("timeout", json(600)).is_number_integer() ? entry.value("timeout", 600) : 600;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  for (size_t off = 0; off < input.size();) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in[1]);
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      got.clear();
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

struct Hooks {
  json settings;
  std::string session, mode, cwd, transcript;
  int tool_seq = 0;

  // Runs every hook of the event; the output of the last one that printed something.
  json Fire(const std::string& event, json fields) {
    fields["session_id"] = session;
    fields["transcript_path"] = transcript;
    fields["cwd"] = cwd;
    fields["permission_mode"] = mode;
    fields["hook_event_name"] = event;
    std::string input = fields.dump();
    json decision;
    const json groups = settings.is_object()
                            ? settings.value("hooks", json::object()).value(event, json::array())
                            : json::array();
    for (const auto& g : groups) {
      if (!g.is_object() || !g.value("hooks", json()).is_array()) continue;
      for (const auto& h : g["hooks"]) {
        std::string out = RunHook(h, input);
        if (auto j = json::parse(out, nullptr, false); !j.is_discarded() && j.is_object()) decision = j;
      }
    }
    return decision;
  }

  void Tool(const std::string& name, const json& input, const json& result) {
    std::string id = "toolu_" + std::to_string(++tool_seq);
    json call = {{"tool_name", name}, {"tool_input", input}, {"tool_use_id", id}};
    Fire("PreToolUse", call);
    json d = Fire("PermissionRequest", call);
    std::string behavior;
    std::string message;
    if (d.is_object()) {
      const json dec = d.value("hookSpecificOutput", json::object()).value("decision", json::object());
      behavior = dec.value("behavior", "");
      message = dec.value("message", "");
    }
    bool allowed;
    if (behavior == "allow") {
      std::cout << "agent: allow " << name << std::endl;
      allowed = true;
    } else if (behavior == "deny") {
      std::cout << "agent: deny " << name << ": " << message << std::endl;
      allowed = false;
    } else {
      std::cout << "Allow " << name << "?\n\xe2\x9d\xaf 1. Yes\n  2. No" << std::endl;
      std::string key;
      allowed = static_cast<bool>(std::getline(std::cin, key)) && key == "1";
      std::cout << "agent: " << (allowed ? "allowed " : "declined ") << name << std::endl;
    }
    if (allowed) {
      json response = result.is_object() ? result : json::object();
      int64_t code = 0;
      if (auto c = response.find("exit_code"); c != response.end() && c->is_number_integer()) {
        code = c->get<int64_t>();
        response.erase(c);
      }
      if (name == "Bash" && code != 0) {
        std::string err = "Exit code " + std::to_string(code);
        for (const char* k : {"stdout", "stderr"}) {
          if (response.value(k, json()).is_string() && !response[k].get<std::string>().empty())
            err += "\n" + response[k].get<std::string>();
        }
        call["error"] = err;
        call["is_interrupt"] = false;
        Fire("PostToolUseFailure", call);
      } else {
        if (name == "Bash") {
          for (const char* k : {"stdout", "stderr"}) {
            if (!response.contains(k)) response[k] = "";
          }
          if (!response.contains("interrupted")) response["interrupted"] = false;
        }
        call["tool_response"] = response;
        Fire("PostToolUse", call);
      }
    } else if (behavior != "deny") {
      Fire("PermissionDenied", call);
    }
    std::cout << "agent: tool done " << id << std::endl;
  }
};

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
  Hooks hooks;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--settings") hooks.settings = json::parse(args[i + 1], nullptr, false);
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
  // The agent starts in auto unless its settings disable it (or a mode is asked for).
  if (mode.empty()) {
    bool no_auto = hooks.settings.is_object() &&
                   hooks.settings.value("permissions", json::object()).is_object() &&
                   hooks.settings["permissions"].value("disableAutoMode", json()) == "disable";
    mode = no_auto ? "default" : "auto";
  }
  hooks.session = session;
  hooks.mode = mode;
  if (char* here = getcwd(nullptr, 0)) {
    hooks.cwd = here;
    free(here);
  }
  hooks.transcript = std::string(home ? home : "") + "/.claude/projects/stand-in/" + session + ".jsonl";
  std::cout << "agent ready " << session << " mode " << mode << std::endl;
  quiv::testagent::ShowInit(home ? home : "", session);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (quiv::testagent::Show(line)) continue;
    if (line.rfind("print ", 0) == 0) {
      std::cout << line.substr(6) << std::endl;
    } else if (line == "trust") {
      std::cout << "Do you trust the files in this folder?\n\xe2\x9d\xaf 1. Yes, proceed\n  2. No, exit"
                << std::endl;
    } else if (line == "hook-start" || line.rfind("hook-start ", 0) == 0) {
      hooks.Fire("SessionStart", {{"source", line.size() > 11 ? line.substr(11) : "startup"}});
      std::cout << "agent: started" << std::endl;
    } else if (line.rfind("prompt ", 0) == 0) {
      json d = hooks.Fire("UserPromptSubmit", {{"prompt", line.substr(7)}});
      if (d.is_object() && d.value("decision", "") == "block") {
        std::cout << "agent: blocked: " << d.value("reason", "") << std::endl;
      } else {
        std::cout << "agent: prompt taken" << std::endl;
      }
    } else if (line.rfind("tool ", 0) == 0) {
      // "tool NAME JSON [RESULT]": the JSON values are the rest of the line.
      std::istringstream in(line.substr(5));
      std::string name;
      in >> name;
      std::string rest;
      std::getline(in, rest);
      json input = json::object(), result = json::object();
      // Two JSON objects one after the other: the first ends where the parser stops.
      size_t start = rest.find('{');
      if (start != std::string::npos) {
        int depth = 0;
        bool quoted = false;
        size_t end = start;
        for (; end < rest.size(); ++end) {
          char c = rest[end];
          if (quoted) {
            if (c == '\\')
              ++end;
            else if (c == '"')
              quoted = false;
          } else if (c == '"') {
            quoted = true;
          } else if (c == '{') {
            ++depth;
          } else if (c == '}' && --depth == 0) {
            break;
          }
        }
        input = json::parse(rest.substr(start, end + 1 - start), nullptr, false);
        if (end + 1 < rest.size()) result = json::parse(rest.substr(end + 1), nullptr, false);
        if (input.is_discarded()) input = json::object();
        if (result.is_discarded()) result = json::object();
      }
      hooks.Tool(name, input, result);
    } else if (line.rfind("helper-done ", 0) == 0) {
      std::string name = line.substr(12);
      std::string prompt = "<task-notification>\n<task-id>b" + std::to_string(getpid()) +
                           "</task-id>\n<status>completed</status>\n<summary>Agent \"" + name +
                           "\" finished</summary>\n<result>done</result>\n</task-notification>";
      quiv::testagent::TaskNotificationRow(prompt);
      hooks.Fire("UserPromptSubmit", {{"prompt", prompt}});
      std::cout << "agent: helper " << name << " done" << std::endl;
    } else if (line == "stop") {
      hooks.Fire("Stop", {{"stop_hook_active", false}});
      std::cout << "agent: stopped" << std::endl;
    } else if (line.rfind("hook ", 0) == 0) {
      std::istringstream in(line.substr(5));
      std::string event, rest;
      in >> event;
      std::getline(in, rest);
      json extra = rest.find('{') == std::string::npos ? json::object() : json::parse(rest, nullptr, false);
      hooks.Fire(event, extra.is_object() ? extra : json::object());
      std::cout << "agent: hook " << event << " done" << std::endl;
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
