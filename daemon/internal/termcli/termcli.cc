/*
 * Runs the quivlets command line: it starts, lists and joins terminal sessions that the node on
 * this laptop keeps. Run picks the command, which checks its flags and the terminal before Connect
 * dials the node, and then makes its requests through Call. Starting and attaching both end in
 * Join, which asks the node for a command line and hands the terminal over to it. Messages go to
 * stderr through Ctx, so stdout carries just the output asked for, and the functions pass exit
 * codes upwards, with 0 meaning go on or done.
 */
#include "internal/termcli/termcli.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/buildid/version.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/cli.h"

namespace quiv::termcli {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotRunning =
    "Quivlets Node is not running on this laptop. Open Quivlets Node, then try again.";
constexpr std::string_view kSignedOut =
    "You are signed out of your sanctuary on this laptop. Open Quivlets Node and sign in, then try again.";
constexpr std::string_view kNoWorkbench =
    "Workbench is not part of this Quivlets Node. Update the app, then try again.";
constexpr std::string_view kNeedTTY =
    "This needs a terminal to attach to. Run it in Terminal, not in a pipe.";
constexpr std::string_view kDetachHint =
    "Detach with Ctrl-b then d. The session keeps running and your phone still sees it. When it ends, its "
    "last "
    "screen stays until you detach.";

// What one command run shares. The client is null until Connect has succeeded in dialing, so Call
// must not be used before that.
struct Ctx {
  Deps& d;
  std::unique_ptr<nodeclient::Client> client;
  void Say(std::string_view s) const { d.stderr_write(std::string(s) + "\n"); }
};

// Names the finished states, so a state this build does not know counts as live.
bool Live(const nodeapi::WbSession& s) {
  const std::string& st = s.state.str();
  return st != "ended" && st != "crashed" && st != "lost";
}

// The elements of a parsed list read as sessions; an element of the wrong shape reads as an empty one.
std::vector<nodeapi::WbSession> SessionsOf(const nlohmann::json& list) {
  std::vector<nodeapi::WbSession> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& j : list) {
    // The entry is added before decoding and reset when that fails, so the result has one entry
    // per element and an index fits both lists. PickSession relies on this.
    out.emplace_back();
    if (!nodeapi::DecodeValue(j, &out.back(), nodeapi::DecodeMode::kLenient)) out.back() = {};
  }
  return out;
}

std::string Tilde(const Deps& d, const std::string& p) {
  if (d.home.empty()) return p;
  if (p == d.home) return "~";
  // The character after the prefix has to be a slash: with home "/Users/a", "/Users/a/x" becomes
  // "~/x" while "/Users/ab" stays as it is.
  if (p.size() > d.home.size() && p.compare(0, d.home.size(), d.home) == 0 && p[d.home.size()] == '/') {
    return "~" + p.substr(d.home.size());
  }
  return p;
}

std::string Underscores(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// The message for a failed call, chosen by the problem's reason.
void ReportCall(Ctx& c, const base::Error& e) {
  std::string reason = nodeclient::ReasonOf(e);
  // Null when the error is not a CallError, which is why each use below tests it first.
  const auto* ce = e.As<nodeclient::CallError>();
  // Cleaned because the text may come from the node and goes to a terminal.
  std::string text = OneLine(e.Text());
  if (reason == "not_found") {
    c.Say("That session is not on this laptop any more.");
  } else if (reason == "unauthorized") {
    c.Say("quivlets: this command is not allowed to do that");
  } else if (reason == "invalid_state") {
    std::string msg = ce && ce->problem ? ce->problem->message : std::string();
    // The structured argument is asked before the message text is searched for "tmux", so the more
    // exact answer wins.
    if (ce && ce->Arg("why") == "claude_missing") {
      c.Say("Claude Code was not found on this laptop. Install it, then run quivlets claude again.");
    } else if (msg.find("tmux") != std::string::npos) {
      c.Say("Workbench cannot start on this laptop: tmux is missing or not usable.");
    } else {
      c.Say("quivlets: the node could not do that just now (" + text + ")");
    }
  } else if (reason == "not_signed_in") {
    c.Say(kSignedOut);
  } else if (reason == "grant_required") {
    c.Say(
        "This folder is not shared for code. On this laptop, open Hands, Share a folder, and turn on \"It is "
        "a "
        "code folder\".");
  } else {
    c.Say("quivlets: " + text);
  }
}

// One call bounded by 15 s; on failure prints the message and returns false. A reply of the wrong
// shape is read as holding nothing (`raw` still gets it as it came).
template <nodeclient::MethodTrait M>
bool Call(Ctx& c, const typename M::Params& params, typename M::Result* out, std::string* raw = nullptr) {
  auto r = c.client->Call<M>(base::Context::WithTimeout(base::Context(), 15s), params, raw);
  if (r) {
    *out = std::move(*r);
    return true;
  }
  // Counts as success with an empty result, so a caller has to cope with missing fields; Join, for
  // one, refuses an empty argv.
  if (r.error().Is(nodeclient::kErrBadResult)) {
    *out = {};
    return true;
  }
  ReportCall(c, r.error());
  return false;
}

// Connects, checks sign-in and the workbench feature; 0 or the exit code.
int Connect(Ctx& c) {
  auto o = c.d.options();
  if (!o) {
    c.Say("quivlets: " + OneLine(o.error().Text()));
    return 1;
  }
  o->kind = "cli";
  o->name = "quivlets-cli";
  auto r = nodeclient::DialDaemon(base::Context::WithTimeout(base::Context(), 5s), *o);
  switch (r.how) {
    case nodeclient::Reach::kConnected:
      break;
    case nodeclient::Reach::kNotRunning:
      c.Say(kNotRunning);
      // The one place that gives exit code 3, which lets a script tell a node that is not running
      // from other failures.
      return 3;
    case nodeclient::Reach::kRefused:
      c.Say("quivlets: the node refused us: " + OneLine(r.reason));
      return 1;
    case nodeclient::Reach::kFailed:
      c.Say("quivlets: " + OneLine(r.error ? r.error->Text() : std::string()));
      return 1;
  }
  // Has to come before the first Call, which goes through c.client.
  c.client = std::move(r.client);
  nodeapi::NodeInfoResult info;
  if (!Call<nodeapi::method::NodeInfo>(c, {}, &info)) return 1;
  if (info.status.auth.state != "signed_in") {
    c.Say(kSignedOut);
    return 1;
  }
  // Checked up front, so that a node without the feature gives this message and not a failing
  // session call.
  if (std::find(info.features.begin(), info.features.end(), "workbench") == info.features.end()) {
    c.Say(kNoWorkbench);
    return 1;
  }
  return 0;
}

// Attaches this terminal to the session by running the command line the node gives. It returns
// only when that did not work, so the result is 1 on each path.
int Join(Ctx& c, const std::string& sid) {
  nodeapi::WbSessionTerminalParams params;
  params.sid = sid;
  nodeapi::WbSessionTerminalResult r;
  if (!Call<nodeapi::method::WbSessionTerminal>(c, params, &r)) return 1;
  const std::vector<std::string>& argv = r.argv;
  // Demands an absolute path, so the program does not depend on the search path or the current
  // folder.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    c.Say("quivlets: the node gave no way to attach to that session");
    return 1;
  }
  struct stat st;
  // Looks at the program first, so a missing one gets a message of its own and not a bare exec
  // error.
  if (::stat(argv[0].c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    // The path starts with a slash, so rfind finds one and just the file name is shown.
    c.Say("quivlets: the session's tmux is gone from this laptop (" +
          OneLine(argv[0].substr(argv[0].rfind('/') + 1)) + ")");
    return 1;
  }
  // Closed by hand because a successful exec replaces this process, and no destructor would run
  // after it.
  c.client->Close();
  c.client.reset();
  base::Error e = c.d.exec(argv, c.d.environ);
  // Reached only when exec came back, which means the terminal was not handed over.
  c.Say("quivlets: could not attach this terminal: " + OneLine(e.Text()));
  return 1;
}

// Parses a command's flags; on a flag error or a request for help prints the message and the usage
// and gives exit code 2.
int ParseFlags(Ctx& c, nodeclient::FlagSet& flags, const std::vector<std::string>& in,
               std::vector<std::string>& rest) {
  auto p = flags.Parse(in);
  if (p.outcome != nodeclient::FlagSet::Outcome::kOk) {
    c.d.stderr_write(p.message + Usage());
    return 2;
  }
  rest = std::move(p.rest);
  return 0;
}

// Starts a session of kind cmd ("claude" or "shell") in the current folder and joins it. Whatever
// can be refused locally is refused before the node is contacted, so a wrong flag or a missing
// terminal does not leave a session behind.
int CmdStart(Ctx& c, const std::string& cmd, const std::vector<std::string>& args) {
  nodeclient::FlagSet flags("quivlets " + cmd);
  std::string name_flag;
  bool companion = false;
  flags.String("name", &name_flag,
               "a name for the session; with --companion it is the name your Companion sees (default: this "
               "folder's name)");
  flags.Bool("companion", &companion,
             "let your Companion send words here, each one released by you on your phone (claude only)");
  std::vector<std::string> rest;
  if (int rc = ParseFlags(c, flags, args, rest)) return rc;
  if (!rest.empty()) {
    c.Say("quivlets " + cmd + ": unexpected " + base::Quote(rest[0]));
    return 2;
  }
  if (companion && cmd == "shell") {
    c.Say(
        "A shell never takes your Companion's words. Use quivlets claude --companion for a Claude session "
        "that "
        "can.");
    return 2;
  }
  if (!c.d.is_tty()) {
    c.Say(kNeedTTY);
    return 1;
  }
  auto wd = c.d.getwd();
  if (!wd) {
    c.Say("quivlets: cannot tell which folder this is: " + OneLine(wd.error().Text()));
    return 1;
  }
  std::string folder = *wd;
  // Resolves symbolic links, so the node gets the folder's real path. If that fails, the path from
  // getwd is used. The buffer comes from malloc and has to be freed here.
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  if (int rc = Connect(c)) return rc;
  // A name of nothing but white space counts as no name given.
  std::string name(base::TrimSpace(name_flag));
  if (name.empty()) {
    name = DefaultName(folder);
    // A folder such as "/" yields no name; then the list is not fetched and the request goes out
    // without one.
    if (!name.empty()) {
      nodeapi::WbSessionsListResult list;
      // When the list cannot be had, Call has already printed why, and the start goes on with the
      // plain folder name.
      if (Call<nodeapi::method::WbSessionsList>(c, {}, &list)) name = UniqueName(name, list.sessions);
    }
  }
  nodeapi::WbSessionNewParams params;
  params.kind = cmd;
  params.cwd = folder;
  if (companion) params.seat = true;
  if (!name.empty()) params.name = name;
  nodeapi::WbSessionNewResult r;
  if (!Call<nodeapi::method::WbSessionNew>(c, params, &r)) return 1;
  const nodeapi::WbSession& session = r.session;
  // Shows the name from the node's reply, not the one that was asked for.
  c.Say(fmt::format("Started {} as {} in {}. {}", cmd == "claude" ? "Claude" : "a shell",
                    base::Quote(OneLine(session.name)), OneLine(Tilde(c.d, folder)), kDetachHint));
  if (companion) {
    c.Say(
        "Your Companion may send words to this session. Each one waits for you to hold and Face ID on your "
        "phone. "
        "Claude still asks you before Bash and web fetches.");
  }
  return Join(c, session.sid);
}

// Lists the sessions as a table, or as JSON with --json. Both forms go through the same filter and
// the same order.
int CmdLs(Ctx& c, const std::vector<std::string>& args) {
  nodeclient::FlagSet flags("quivlets ls");
  bool all = false, json = false;
  flags.Bool("all", &all, "include ended sessions");
  flags.Bool("json", &json, "print JSON");
  std::vector<std::string> rest;
  if (int rc = ParseFlags(c, flags, args, rest)) return rc;
  if (!rest.empty()) {
    c.Say("quivlets ls: unexpected " + base::Quote(rest[0]));
    return 2;
  }
  if (int rc = Connect(c)) return rc;
  nodeapi::WbSessionsListResult list;
  std::string raw;
  if (!Call<nodeapi::method::WbSessionsList>(c, {}, &list, &raw)) return 1;
  // Indexes and not sessions, because the JSON output has to find the same entries in the raw
  // reply.
  std::vector<size_t> kept;
  for (size_t i = 0; i < list.sessions.size(); ++i) {
    if (all || Live(list.sessions[i])) kept.push_back(i);
  }
  // Oldest first; sessions with an equal since keep the order in which the node sent them.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](size_t a, size_t b) { return list.sessions[a].since < list.sessions[b].since; });
  if (json) {
    // The sessions as the daemon sent them, members this build does not know included: the raw list
    // holds them in the order of the decoded one.
    std::string out = "[]\n";
    if (!kept.empty()) {
      // Parses without exceptions: bad text gives a value that is not an object, sent becomes null
      // and the output is an empty array.
      auto parsed = nlohmann::json::parse(raw, nullptr, false);
      // A missing "sessions" member is added as null by this access, and the array test below then
      // skips it.
      const nlohmann::json* sent = parsed.is_object() ? &parsed["sessions"] : nullptr;
      nlohmann::json picked = nlohmann::json::array();
      for (size_t i : kept) {
        if (sent && sent->is_array() && i < sent->size()) picked.push_back((*sent)[i]);
      }
      // The replace handler puts a substitute for invalid UTF-8, where the default one would
      // throw.
      out = picked.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    c.d.stdout_write(out);
    return 0;
  }
  if (kept.empty()) {
    c.d.stdout_write("No sessions on this laptop. Start one with: quivlets claude\n");
    return 0;
  }
  // The headings are a row like the others, so they count for the column widths too.
  std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "STATE", "FOLDER", "ID"}};
  for (size_t i : kept) {
    const auto& s = list.sessions[i];
    std::string cwd = s.cwd.value_or("");
    // Cleaned before the widths are measured, so a line break in a name cannot split a row or
    // upset the columns.
    rows.push_back({OneLine(s.name), OneLine(s.kind.str()), OneLine(Underscores(s.state.str())),
                    cwd.empty() ? std::string() : OneLine(Tilde(c.d, cwd)), OneLine(s.sid)});
  }
  // Counts characters by skipping UTF-8 continuation bytes, so "é" is two bytes but one column.
  auto width = [](const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return n;
  };
  // Four widths for five columns: the ID comes last and needs no padding.
  size_t w[4] = {0, 0, 0, 0};
  for (const auto& r : rows) {
    for (int k = 0; k < 4; ++k) w[k] = std::max(w[k], width(r[k]));
  }
  std::string out;
  for (const auto& r : rows) {
    // Pads to the widest cell plus two spaces. If the longest name has 10 characters, "NAME" gets
    // 8 spaces after it.
    for (int k = 0; k < 4; ++k) out += r[k] + std::string(w[k] + 2 - width(r[k]), ' ');
    out += r[4] + "\n";
  }
  c.d.stdout_write(out);
  return 0;
}

int CmdAttach(Ctx& c, const std::vector<std::string>& args) {
  nodeclient::FlagSet flags("quivlets attach");
  std::vector<std::string> rest;
  if (int rc = ParseFlags(c, flags, args, rest)) return rc;
  if (rest.size() != 1) {
    c.Say("usage: quivlets attach NAME|ID   (see: quivlets ls)");
    return 2;
  }
  if (!c.d.is_tty()) {
    c.Say(kNeedTTY);
    return 1;
  }
  if (int rc = Connect(c)) return rc;
  nodeapi::WbSessionsListResult list;
  if (!Call<nodeapi::method::WbSessionsList>(c, {}, &list)) return 1;
  std::vector<nodeapi::WbSession> live;
  for (auto& s : list.sessions) {
    // Finished sessions are left out before the search, so an old one with the same name cannot
    // make the word ambiguous. The entries are moved, so list must not be read after this.
    if (Live(s)) live.push_back(std::move(s));
  }
  SessionPick p = PickSessionOf(live, rest[0]);
  if (!p.index) {
    c.Say(p.message);
    return 1;
  }
  const nodeapi::WbSession& chosen = live[*p.index];
  // Said before Join, since after a successful exec this program prints nothing more.
  c.Say(fmt::format("Joining {}. {}", base::Quote(OneLine(chosen.name)), kDetachHint));
  return Join(c, chosen.sid);
}

using base::Fold;

}  // namespace

std::string Usage() {
  // The column at which the descriptions of the one-line commands below start, so the wrapped text
  // lines up with them.
  const std::string ind(35, ' ');
  return "usage:\n"
         "  quivlets claude [--name NAME] [--companion]\n" +
         ind + "start Claude Code in this folder and join it from this terminal;\n" + ind +
         "--companion lets your Companion send words to it, each one held\n" + ind +
         "and Face ID'd by you on your phone (Claude still asks before Bash\n" + ind +
         "and web fetches); its name (--name, else this folder's name) is\n" + ind +
         "what your Companion sees, so you can say \"the api one\"\n"
         "  quivlets shell  [--name NAME]    start a tracked shell in this folder and join it\n"
         "  quivlets ls [--all] [--json]     the sessions on this laptop\n"
         "  quivlets attach NAME|ID          join a session that is already running\n"
         "  quivlets version\n"
         "\n"
         "This folder must be shared for code at this laptop (Hands, Share a folder, \"It is a code "
         "folder\").\n"
         "Detach with Ctrl-b then d; the session keeps running and your phone still sees it.\n";
}

// Makes text fit for a single terminal line: control characters, line and paragraph separators,
// the characters that change text direction, and invalid UTF-8 each become "?". So "a\nb" comes
// out as "a?b", while other characters are copied with all their bytes.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = base::DecodeRune(s, i, len);
    if (r < 0) {
      out.push_back('?');
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) ||
               (r >= 0x2066 && r <= 0x2069)) {
      out.push_back('?');
    } else {
      out.append(s.substr(i, len));
    }
    // Relies on DecodeRune giving a length of at least 1, for an invalid sequence too; with 0 the
    // loop would not end.
    i += len;
  }
  return out;
}

// Takes the last part of the path as a session name: "/work/api/" gives "api". The result is empty
// when no usable name is left, as for "/", ".", invalid UTF-8 or a name with control characters,
// and CmdStart then sends none.
std::string DefaultName(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  auto slash = folder.rfind('/');
  std::string last(slash == std::string_view::npos || folder == "/" ? folder : folder.substr(slash + 1));
  last = std::string(base::TrimSpace(last));
  if (last.empty() || last == "." || last == "/" || !base::IsValidUtf8(last)) return {};
  for (unsigned char ch : last) {
    if (ch < 0x20 || ch == 0x7F) return {};
  }
  size_t chars = 0, i = 0;
  for (; i < last.size(); ++i) {
    if ((static_cast<unsigned char>(last[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the 81st character, not at byte 80, so a character of several
      // bytes is not cut in half.
      if (chars == 80) break;
      ++chars;
    }
  }
  return last.substr(0, i);
}

// Appends the first free number from 2 up: with "api" and "api 2" taken, the answer is "api 3".
// Names of finished sessions may be used again, and the comparison is exact, case included. The
// loop ends because the set of taken names is finite.
std::string UniqueName(const std::string& name, const std::vector<nodeapi::WbSession>& sessions) {
  std::set<std::string> taken;
  for (const auto& s : sessions) {
    if (Live(s)) taken.insert(s.name);
  }
  if (!taken.count(name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

// The same for a list still in JSON; one that is not an array takes no names, so name comes back
// unchanged.
std::string UniqueName(const std::string& name, const nlohmann::json& sessions) {
  return UniqueName(name, SessionsOf(sessions));
}

// Finds the session a word means, in falling order of exactness: the full id, then the name with
// case folded, then the start of an id. The first kind that matches decides, and an index is
// returned only for a single match; otherwise the message tells what to do.
SessionPick PickSessionOf(const std::vector<nodeapi::WbSession>& live, const std::string& word) {
  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i].sid == word) return {i, ""};
  }
  std::vector<size_t> found;
  std::string folded = Fold(word);
  for (size_t i = 0; i < live.size(); ++i) {
    if (Fold(live[i].name) == folded) found.push_back(i);
  }
  // Prefixes are tried only when no name matched, and need at least 3 bytes, so that a very short
  // word does not hit ids by chance.
  if (found.empty() && word.size() > 2) {
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i].sid.rfind(word, 0) == 0) found.push_back(i);
    }
  }
  if (found.size() == 1) return {found[0], ""};
  if (found.empty()) {
    return {std::nullopt,
            "No running session called " + base::Quote(OneLine(word)) + " on this laptop. See: quivlets ls"};
  }
  // Lists the ids of the matches, since the full id settles the choice in the first loop.
  std::string ids;
  for (size_t i : found) ids += (ids.empty() ? "" : ", ") + OneLine(live[i].sid);
  return {std::nullopt,
          "More than one session matches " + base::Quote(OneLine(word)) + ". Use its id: " + ids};
}

Pick PickSession(const nlohmann::json& live, const std::string& word) {
  SessionPick p = PickSessionOf(SessionsOf(live), word);
  if (!p.index) return {nullptr, p.message};
  // The index was found in the decoded list but fits the JSON one too, because SessionsOf keeps
  // one entry per element.
  return {live[*p.index], ""};
}

// Gives the exit code of the program: 0 when done, 1 when the work failed, 2 for wrong usage, 3
// when the node is not running.
int Run(const std::vector<std::string>& args, Deps& deps) {
  // Looks through all arguments before any command is chosen, so these two options are refused
  // wherever they stand.
  for (const auto& a : args) {
    if (a == "--socket-dir" || a == "--token-file" || a.rfind("--socket-dir=", 0) == 0 ||
        a.rfind("--token-file=", 0) == 0) {
      deps.stderr_write(
          "quivlets: --socket-dir and --token-file exist only in a test build (-tags simrig)\n");
      return 2;
    }
  }
  Ctx c{deps, nullptr};
  if (args.empty()) {
    // A missing or unknown command prints the usage to stderr with code 2, while a request for
    // help below prints it to stdout with code 0.
    deps.stderr_write(Usage());
    return 2;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "claude" || cmd == "shell") return CmdStart(c, cmd, rest);
  if (cmd == "ls" || cmd == "list") return CmdLs(c, rest);
  if (cmd == "attach") return CmdAttach(c, rest);
  // Answered without Connect, so it works when the node is not running.
  if (cmd == "version" || cmd == "--version") {
    deps.stdout_write("quivlets " + std::string(buildid::kVersion) + "\n");
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    deps.stdout_write(Usage());
    return 0;
  }
  deps.stderr_write("quivlets: unknown command " + base::Quote(cmd) + "\n" + Usage());
  return 2;
}

}  // namespace quiv::termcli
