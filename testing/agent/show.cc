/*
 * Acts out what the agent shows and records: it appends JSON rows to the session's transcript file
 * and draws numbered prompts that are answered by single keys. Show takes one typed line and
 * returns false for a command it doesn't know, so the caller can try its own. ShowInit has to come
 * first, because the transcript path is built from its values on first use and then kept. Row
 * commands go through WriteRow to Append, while prompts are filled into a Prompt and handed to
 * Run, which blocks until a choice or a cancel.
 */
#include "testing/agent/show.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::testagent {

namespace {

using nlohmann::json;

std::string g_home, g_session, g_path;
// Numbers the rows of this process. Row raises it and Msg reads it, so a branch must call Row
// before Msg for both ids to carry the same number.
int g_rows = 0;

const char* kMark = "\xe2\x9d\xaf";  // ❯
const char* kRule = "\xe2\x94\x80";  // ─
constexpr size_t kWidth = 60;        // the stand-in's own renderer wraps option lines here

std::string Now() {
  auto t = std::chrono::system_clock::now();
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[64];
  std::tm tm{};
  gmtime_r(&s, &tm);
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  // strftime has no fractions of a second, so the milliseconds are added here, padded to three
  // digits: 7 becomes ".007Z".
  std::snprintf(out, sizeof(out), "%s.%03lldZ", buf, static_cast<long long>(ms));
  return out;
}

// Creates the parents only: "/a/b/c.jsonl" makes "/a" and "/a/b", and the last part is left for
// the file. A directory that already exists just makes mkdir fail, which is ignored.
void MakeDirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
  }
}

// The stream closes on return, so the row is in the file before the caller prints "row written"
// and a test can wait for that text.
void Append(const std::string& line) {
  const std::string& p = CurrentTranscript();
  MakeDirs(p);
  std::ofstream f(p, std::ios::app);
  f << line << "\n";
}

json Row(const std::string& type) {
  ++g_rows;
  return {{"type", type},
          {"uuid", "u" + std::to_string(getpid()) + "-" + std::to_string(g_rows)},
          {"timestamp", Now()},
          {"sessionId", g_session}};
}

json Msg(const std::string& role, json content, const std::string& stop = "") {
  json m = {{"role", role}, {"content", std::move(content)}};
  if (role == "assistant") m["id"] = "msg" + std::to_string(getpid()) + "-" + std::to_string(g_rows);
  if (!stop.empty()) m["stop_reason"] = stop;
  return m;
}

// Cuts at the first space only, so the second part keeps its own spaces. Without a space the
// second part is empty.
std::pair<std::string, std::string> Split(const std::string& s) {
  size_t sp = s.find(' ');
  if (sp == std::string::npos) return {s, ""};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

void WriteRow(const std::string& args) {
  auto [kind, rest] = Split(args);
  json r;
  if (kind == "user") {
    r = Row("user");
    r["message"] = Msg("user", rest);
  } else if (kind == "assistant") {
    r = Row("assistant");
    // The outermost braces list the array's elements and the next pair makes one object. With a
    // pair fewer, the result would be an array of two-string arrays.
    r["message"] = Msg("assistant", json::array({{{"type", "text"}, {"text", rest}}}), "end_turn");
  } else if (kind == "thinking") {
    r = Row("assistant");
    r["message"] = Msg("assistant", json::array({{{"type", "thinking"}, {"thinking", rest}}}));
  } else if (kind == "tool") {
    // "Bash t1 {"command": "ls -l"}" yields the name Bash, the id t1 and the whole JSON text,
    // spaces included, as input.
    auto [name, more] = Split(rest);
    auto [id, input] = Split(more);
    r = Row("assistant");
    json in = input.empty() ? json::object() : json::parse(input, nullptr, false);
    r["message"] =
        Msg("assistant", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", in}}}),
            "tool_use");
  } else if (kind == "result") {
    auto [id, text] = Split(rest);
    r = Row("user");
    r["message"] =
        Msg("user", json::array({{{"type", "tool_result"},
                                  {"tool_use_id", id},
                                  {"content", json::array({{{"type", "text"}, {"text", text}}})}}}));
  } else if (kind == "todos") {
    json todos = json::array({{{"content", "read the code"}, {"status", "completed"}},
                              {{"content", ""}, {"status", "pending"}},
                              {{"content", "write the test"}, {"status", "in_progress"}}});
    r = Row("assistant");
    r["message"] = Msg("assistant", json::array({{{"type", "tool_use"},
                                                  {"id", rest.empty() ? "todo1" : rest},
                                                  {"name", "TodoWrite"},
                                                  {"input", {{"todos", todos}}}}}));
  } else if (kind == "image") {
    r = Row("user");
    r["message"] =
        Msg("user",
            json::array(
                {{{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}}));
  } else if (kind == "system") {
    r = Row("system");
    r["subtype"] = "informational";
    r["content"] = rest;
  } else if (kind == "duration") {
    r = Row("system");
    r["subtype"] = "turn_duration";
    r["durationMs"] = 1200;
  } else if (kind == "sidechain") {
    r = Row("assistant");
    r["isSidechain"] = true;
    r["message"] = Msg("assistant", json::array({{{"type", "text"}, {"text", rest}}}));
  } else if (kind == "meta") {
    r = Row("user");
    r["isMeta"] = true;
    r["message"] = Msg("user", rest);
  } else if (kind == "compact") {
    r = Row("user");
    r["isCompactSummary"] = true;
    r["message"] = Msg("user", rest);
  } else if (kind == "summary") {
    // Built without Row, so it has no uuid, timestamp or session and uses up no row number.
    r = {{"type", "summary"}, {"summary", rest}, {"leafUuid", "x"}};
  } else if (kind == "raw") {
    // Written as typed with no JSON check, so a test can add any line. It returns early because r
    // is still null and would be appended as "null".
    Append(rest);
    std::cout << "row written" << std::endl;
    return;
  } else {
    std::cout << "agent: unknown row " << kind << std::endl;
    return;
  }
  Append(r.dump());
  std::cout << "row written" << std::endl;
}

// Lets a one-line command carry line breaks and terminal sequences: \n is a newline, \e is ESC,
// and any other escaped character stands for itself. A lone backslash at the end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'e' ? '\x1b' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A prompt on the terminal: lines above its options, the options, lines below.
struct Prompt {
  std::vector<std::string> head;
  std::vector<std::string> opts;
  std::vector<std::string> details;  // a line under its option when not empty
  std::vector<std::string> foot;
  // Zero-based index of the highlighted option, while the screen and the results count from 1.
  size_t at = 0;
};

void Draw(const Prompt& p) {
  std::string out = "\x1b[2J\x1b[H";
  for (const auto& l : p.head) out += l + "\r\n";
  for (size_t i = 0; i < p.opts.size(); ++i) {
    std::string text = std::to_string(i + 1) + ". " + p.opts[i];
    std::string lead = i == p.at ? std::string(kMark) + " " : "  ";
    // Wrapped as the agent's renderer does, with its own line breaks.
    for (size_t off = 0; off < text.size(); off += kWidth) {
      // The number counts towards the width: a text of 130 bytes gives pieces of 60, 60 and 10,
      // the last two indented by five spaces.
      out += (off == 0 ? lead : "     ") + text.substr(off, kWidth) + "\r\n";
    }
    // details may be shorter than opts, as with the option "ask" adds at the end, so the index is
    // checked first.
    if (i < p.details.size() && !p.details[i].empty()) out += "     " + p.details[i] + "\r\n";
  }
  for (const auto& l : p.foot) out += l + "\r\n";
  std::cout << out << std::flush;
}

// Returns the byte, -1 on a timeout or poll error, or -2 at end of input; a timeout of -1 waits
// without limit. It reads the descriptor directly, so bytes std::cin has already buffered do not
// arrive here.
int ReadByte(int timeout_ms) {
  pollfd pfd{0, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return -1;
  unsigned char c;
  return read(0, &c, 1) == 1 ? c : -2;
}

void Run(Prompt p) {
  termios old{};
  bool tty = tcgetattr(0, &old) == 0;
  if (tty) {
    termios raw = old;
    // Without line mode each key arrives at once, with no Enter needed, and without echo the keys
    // don't spoil the drawing.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
  }
  Draw(p);
  std::string result;
  for (;;) {
    int c = ReadByte(-1);
    if (c < 0) {
      result = "cancelled";
      break;
    }
    // A digit chooses at once, whatever is highlighted. One beyond the options matches nothing
    // below and is ignored, such as 4 with three options.
    if (c >= '1' && c <= '9' && static_cast<size_t>(c - '0') <= p.opts.size()) {
      result = "chose " + std::string(1, static_cast<char>(c));
      break;
    }
    // Enter can arrive as either byte, depending on the terminal's input translation, which is
    // left as it was.
    if (c == '\r' || c == '\n') {
      result = "chose " + std::to_string(p.at + 1);
      break;
    }
    if (c == 0x1b) {
      // An arrow key also begins with ESC, as in ESC [ A for up. If no "[" follows within 100 ms,
      // the key counts as Esc and cancels.
      int n = ReadByte(100);
      if (n == '[') {
        int k = ReadByte(100);
        // The highlight stops at the first and last option instead of wrapping round.
        if (k == 'A' && p.at > 0) --p.at;
        if (k == 'B' && p.at + 1 < p.opts.size()) ++p.at;
        Draw(p);
        continue;
      }
      result = "cancelled";
      break;
    }
  }
  // Line mode has to be back before the caller reads its next command as a whole line.
  if (tty) tcsetattr(0, TCSANOW, &old);
  std::cout << "\x1b[2J\x1b[H" << result << std::endl;
}

// Empty fields in the middle are kept, but an empty string gives no fields and a trailing
// separator adds none: "a||b|" gives "a", "" and "b".
std::vector<std::string> Fields(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string f;
  while (std::getline(ss, f, sep)) out.push_back(f);
  return out;
}

std::string Rule() {
  std::string r;
  for (int i = 0; i < 40; ++i) r += kRule;
  return r;
}

Prompt PlanPrompt(const std::string& title, bool with_auto) {
  Prompt p;
  p.head = {"Here is the plan:", "  1) read the code", "  2) change it", "", title, Rule()};
  // This option shifts the numbers: "No, keep planning" is 3 with it and 2 without.
  if (with_auto) p.opts.push_back("Yes, and use auto mode");
  p.opts.push_back("Yes, and auto-accept edits");
  p.opts.push_back("No, keep planning");
  return p;
}

}  // namespace

// Unlike WriteRow it prints nothing, so the caller reports the step itself.
void TaskNotificationRow(const std::string& prompt) {
  json r = Row("user");
  r["message"] = Msg("user", prompt);
  r["origin"] = {{"kind", "task-notification"}};
  Append(r.dump());
}

std::string TranscriptPath(const std::string& home, const std::string& cwd, const std::string& session) {
  std::string folder = cwd;
  for (char& c : folder) {
    // Flattens the working directory into one folder name: "/tmp/my.app" becomes "-tmp-my-app".
    if (c == '/' || c == '.') c = '-';
  }
  return home + "/.claude/projects/" + folder + "/" + session + ".jsonl";
}

void ShowInit(const std::string& home, const std::string& session) {
  g_home = home;
  g_session = session.empty() ? "nosession" : session;
}

const std::string& CurrentTranscript() {
  // Worked out once, so a later change of directory or another ShowInit doesn't move the
  // transcript.
  if (g_path.empty()) {
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
    g_path = TranscriptPath(g_home, cwd, g_session);
  }
  return g_path;
}

bool Show(const std::string& line) {
  auto [cmd, rest] = Split(line);
  if (line == "transcript") {
    std::cout << CurrentTranscript() << std::endl;
  } else if (cmd == "row") {
    WriteRow(rest);
  } else if (cmd == "draw") {
    std::cout << Unescape(rest) << std::endl;
  } else if (cmd == "plan") {
    Run(PlanPrompt("Claude has written up a plan and is ready to execute. Would you like to proceed?",
                   rest != "noauto"));
  } else if (cmd == "plan-title") {
    Run(PlanPrompt(rest, true));
  } else if (cmd == "ask") {
    auto f = Fields(rest, '|');
    // A bare "ask" has no question to draw, so it is reported as not handled.
    if (f.empty()) return false;
    // As the agent draws it: each description on a line of its own, an added last option, the
    // hint in lower case.
    Prompt p;
    p.head = {"\xe2\x98\x90 Question", "", f[0], ""};
    for (size_t i = 1; i < f.size(); ++i) {
      size_t cut = f[i].find("::");
      // "Red::warm" gives the option "Red" with "warm" under it. Without "::" cut is npos, so
      // substr takes the whole field and the description stays empty.
      p.opts.push_back(f[i].substr(0, cut));
      p.details.push_back(cut == std::string::npos ? "" : f[i].substr(cut + 2));
    }
    p.opts.push_back("Type something else");
    p.foot = {"", "\xe2\x86\x91/\xe2\x86\x93 to navigate \xc2\xb7 enter to select \xc2\xb7 esc to cancel"};
    Run(p);
  } else if (cmd == "perm") {
    Prompt p;
    p.head = {"Bash command", "", "  " + (rest.empty() ? std::string("ls") : rest), "",
              "Do you want to proceed?"};
    p.opts = {"Yes", "Yes, and don't ask again for this command",
              "No, and tell Claude what to do differently"};
    p.foot = {"", "Esc to cancel"};
    Run(p);
  } else {
    return false;
  }
  return true;
}

}  // namespace quiv::testagent
