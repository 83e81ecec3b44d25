#include "internal/termcli/termcli.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <utf8proc.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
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

struct Ctx {
  Deps& d;
  std::unique_ptr<nodeclient::Client> client;
  void Say(std::string_view s) const { d.stderr_write(std::string(s) + "\n"); }
};

std::string Str(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member as an object, or an empty one: a reply of the wrong shape is read as holding nothing.
const nlohmann::json& Obj(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// The member as an array, or an empty one.
const nlohmann::json& Arr(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

bool Live(const nlohmann::json& s) {
  std::string st = Str(s, "state");
  return st != "ended" && st != "crashed" && st != "lost";
}

std::string Tilde(const Deps& d, const std::string& p) {
  if (d.home.empty()) return p;
  if (p == d.home) return "~";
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
  const auto* ce = e.As<nodeclient::CallError>();
  std::string text = OneLine(e.Text());
  if (reason == "not_found") {
    c.Say("That session is not on this laptop any more.");
  } else if (reason == "unauthorized") {
    c.Say("quivlets: this command is not allowed to do that");
  } else if (reason == "invalid_state") {
    std::string msg = ce && ce->problem ? Str(*ce->problem, "message") : std::string();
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

bool Call(Ctx& c, const std::string& method, const nlohmann::json& params, nlohmann::json* out) {
  auto s = c.client->Call(base::Context::WithTimeout(base::Context(), 15s), method, params, out);
  if (!s) {
    ReportCall(c, s.error());
    return false;
  }
  return true;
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
      return 3;
    case nodeclient::Reach::kRefused:
      c.Say("quivlets: the node refused us: " + OneLine(r.reason));
      return 1;
    case nodeclient::Reach::kFailed:
      c.Say("quivlets: " + OneLine(r.error ? r.error->Text() : std::string()));
      return 1;
  }
  c.client = std::move(r.client);
  nlohmann::json info;
  if (!Call(c, "node.info", nlohmann::json::object(), &info)) return 1;
  if (Str(Obj(Obj(info, "status"), "auth"), "state") != "signed_in") {
    c.Say(kSignedOut);
    return 1;
  }
  bool wb = false;
  for (const auto& f : Arr(info, "features"))
    wb = wb || (f.is_string() && f.get<std::string>() == "workbench");
  if (!wb) {
    c.Say(kNoWorkbench);
    return 1;
  }
  return 0;
}

int Join(Ctx& c, const std::string& sid) {
  nlohmann::json r;
  if (!Call(c, "wb.session.terminal", {{"sid", sid}}, &r)) return 1;
  std::vector<std::string> argv;
  for (const auto& a : Arr(r, "argv")) argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    c.Say("quivlets: the node gave no way to attach to that session");
    return 1;
  }
  struct stat st;
  if (::stat(argv[0].c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    c.Say("quivlets: the session's tmux is gone from this laptop (" +
          OneLine(argv[0].substr(argv[0].rfind('/') + 1)) + ")");
    return 1;
  }
  c.client->Close();
  c.client.reset();
  base::Error e = c.d.exec(argv, c.d.environ);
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
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  if (int rc = Connect(c)) return rc;
  std::string name(base::TrimSpace(name_flag));
  if (name.empty()) {
    name = DefaultName(folder);
    if (!name.empty()) {
      nlohmann::json list;
      if (Call(c, "wb.sessions.list", nlohmann::json::object(), &list)) {
        name = UniqueName(name, Arr(list, "sessions"));
      }
    }
  }
  nlohmann::json params = {{"kind", cmd}, {"cwd", folder}};
  if (companion) params["seat"] = true;
  if (!name.empty()) params["name"] = name;
  nlohmann::json r;
  if (!Call(c, "wb.session.new", params, &r)) return 1;
  const nlohmann::json& session = Obj(r, "session");
  c.Say(fmt::format("Started {} as {} in {}. {}", cmd == "claude" ? "Claude" : "a shell",
                    base::Quote(OneLine(Str(session, "name"))), OneLine(Tilde(c.d, folder)), kDetachHint));
  if (companion) {
    c.Say(
        "Your Companion may send words to this session. Each one waits for you to hold and Face ID on your "
        "phone. "
        "Claude still asks you before Bash and web fetches.");
  }
  return Join(c, Str(session, "sid"));
}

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
  nlohmann::json list;
  if (!Call(c, "wb.sessions.list", nlohmann::json::object(), &list)) return 1;
  std::vector<nlohmann::json> kept;
  for (const auto& s : Arr(list, "sessions")) {
    if (all || Live(s)) kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return Str(a, "since") < Str(b, "since");
  });
  if (json) {
    c.d.stdout_write(
        kept.empty()
            ? std::string("[]\n")
            : nlohmann::json(kept).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return 0;
  }
  if (kept.empty()) {
    c.d.stdout_write("No sessions on this laptop. Start one with: quivlets claude\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "STATE", "FOLDER", "ID"}};
  for (const auto& s : kept) {
    std::string cwd = Str(s, "cwd");
    rows.push_back({OneLine(Str(s, "name")), OneLine(Str(s, "kind")), OneLine(Underscores(Str(s, "state"))),
                    cwd.empty() ? std::string() : OneLine(Tilde(c.d, cwd)), OneLine(Str(s, "sid"))});
  }
  auto width = [](const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return n;
  };
  size_t w[4] = {0, 0, 0, 0};
  for (const auto& r : rows) {
    for (int k = 0; k < 4; ++k) w[k] = std::max(w[k], width(r[k]));
  }
  std::string out;
  for (const auto& r : rows) {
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
  nlohmann::json list;
  if (!Call(c, "wb.sessions.list", nlohmann::json::object(), &list)) return 1;
  nlohmann::json live = nlohmann::json::array();
  for (const auto& s : Arr(list, "sessions")) {
    if (Live(s)) live.push_back(s);
  }
  Pick p = PickSession(live, rest[0]);
  if (!p.message.empty()) {
    c.Say(p.message);
    return 1;
  }
  c.Say(fmt::format("Joining {}. {}", base::Quote(OneLine(Str(p.session, "name"))), kDetachHint));
  return Join(c, Str(p.session, "sid"));
}

// Simple case folding of one character (one character to one, never the full folding that turns
// "ß" into "ss"). utf8proc carries the full folding; where that gives one character it is the
// simple one, and the characters whose full folding is longer fold simply to their lower case, but
// for the four below.
int SimpleFold(int r) {
  switch (r) {
    case 0x0130:  // capital I with dot folds only in full and Turkic folding
      return r;
    case 0x1FD3:
      return 0x0390;
    case 0x1FE3:
      return 0x03B0;
    case 0xFB05:
      return 0xFB06;
    default:
      break;
  }
  utf8proc_int32_t buf[4];
  int last = 0;
  auto n = utf8proc_decompose_char(r, buf, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return buf[0];
  return utf8proc_tolower(r);
}

// A text with every character simply case-folded; bytes that are not UTF-8 count as U+FFFD.
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = base::DecodeRune(s, i, len);
    base::AppendRune(out, r < 0 ? 0xFFFD : SimpleFold(r));
    i += len;
  }
  return out;
}

}  // namespace

std::string Usage() {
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
    i += len;
  }
  return out;
}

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
      if (chars == 80) break;
      ++chars;
    }
  }
  return last.substr(0, i);
}

std::string UniqueName(const std::string& name, const nlohmann::json& sessions) {
  std::set<std::string> taken;
  if (sessions.is_array()) {
    for (const auto& s : sessions) {
      if (Live(s)) taken.insert(Str(s, "name"));
    }
  }
  if (!taken.count(name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

Pick PickSession(const nlohmann::json& live, const std::string& word) {
  for (const auto& s : live) {
    if (Str(s, "sid") == word) return {s, ""};
  }
  std::vector<nlohmann::json> found;
  std::string folded = Fold(word);
  for (const auto& s : live) {
    if (Fold(Str(s, "name")) == folded) found.push_back(s);
  }
  if (found.empty() && word.size() > 2) {
    for (const auto& s : live) {
      if (Str(s, "sid").rfind(word, 0) == 0) found.push_back(s);
    }
  }
  if (found.size() == 1) return {found[0], ""};
  if (found.empty()) {
    return {nullptr,
            "No running session called " + base::Quote(OneLine(word)) + " on this laptop. See: quivlets ls"};
  }
  std::string ids;
  for (const auto& s : found) ids += (ids.empty() ? "" : ", ") + OneLine(Str(s, "sid"));
  return {nullptr, "More than one session matches " + base::Quote(OneLine(word)) + ". Use its id: " + ids};
}

int Run(const std::vector<std::string>& args, Deps& deps) {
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
    deps.stderr_write(Usage());
    return 2;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "claude" || cmd == "shell") return CmdStart(c, cmd, rest);
  if (cmd == "ls" || cmd == "list") return CmdLs(c, rest);
  if (cmd == "attach") return CmdAttach(c, rest);
  if (cmd == "version" || cmd == "--version") {
    deps.stdout_write("quivlets (the Quivlets Node command)\n");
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
