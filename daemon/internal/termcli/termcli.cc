#include "internal/termcli/termcli.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <utf8proc.h>

#include "internal/base/text.h"

namespace quiv::termcli {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotRunning =
    "Quivlets Node is not running on this laptop. Open Quivlets Node, then try again.";
constexpr std::string_view kSignedOut =
    "You are signed out of your sanctuary on this laptop. Open Quivlets Node and sign in, then try again.";
constexpr std::string_view kNoWorkbench = "Workbench is not part of this Quivlets Node. Update the app, then try again.";
constexpr std::string_view kNeedTTY = "This needs a terminal to attach to. Run it in Terminal, not in a pipe.";
constexpr std::string_view kDetachHint =
    "Detach with Ctrl-b then d. The session keeps running and your phone still sees it. When it ends, its last "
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
    c.Say("This folder is not shared for code. On this laptop, open Hands, Share a folder, and turn on \"It is a "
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
  struct stat st;
  if (::lstat(o->socket_path.c_str(), &st) != 0) {
    c.Say(kNotRunning);
    return 3;
  }
  auto d = nodeclient::Dial(base::Context::WithTimeout(base::Context(), 5s), *o);
  if (!d) {
    if (d.error().As<nodeclient::CallError>()) {
      c.Say("quivlets: the node refused us: " + OneLine(nodeclient::ReasonOf(d.error())));
      return 1;
    }
    if (d.error().Is(nodeclient::kErrNotRunning)) {
      c.Say(kNotRunning);
      return 3;
    }
    c.Say("quivlets: " + OneLine(d.error().Text()));
    return 1;
  }
  c.client = std::move(*d);
  nlohmann::json info;
  if (!Call(c, "node.info", nlohmann::json::object(), &info)) return 1;
  if (Str(info.value("status", nlohmann::json::object()).value("auth", nlohmann::json::object()), "state") !=
      "signed_in") {
    c.Say(kSignedOut);
    return 1;
  }
  bool wb = false;
  if (info.contains("features") && info["features"].is_array()) {
    for (const auto& f : info["features"]) wb = wb || (f.is_string() && f.get<std::string>() == "workbench");
  }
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
  if (r.contains("argv") && r["argv"].is_array()) {
    for (const auto& a : r["argv"]) argv.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  }
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    c.Say("quivlets: the node gave no way to attach to that session");
    return 1;
  }
  struct stat st;
  if (::stat(argv[0].c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    c.Say("quivlets: the session's tmux is gone from this laptop (" + OneLine(argv[0].substr(argv[0].rfind('/') + 1)) +
          ")");
    return 1;
  }
  c.client->Close();
  c.client.reset();
  base::Error e = c.d.exec(argv, c.d.environ);
  c.Say("quivlets: could not attach this terminal: " + OneLine(e.Text()));
  return 1;
}

// A flag parser in the usual style: -x / --x, --x=v or --x v; stops at the first non-flag.
struct Flags {
  std::map<std::string, std::string> values;
  std::set<std::string> bools;
  std::vector<std::string> rest;
};

int ParseFlags(Ctx& c, const std::vector<std::string>& in, const std::set<std::string>& string_flags,
               const std::set<std::string>& bool_flags, Flags& f) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a == "--") {
      f.rest.assign(in.begin() + static_cast<long>(i) + 1, in.end());
      return 0;
    }
    if (a.size() < 2 || a[0] != '-') {
      f.rest.assign(in.begin() + static_cast<long>(i), in.end());
      return 0;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      c.d.stderr_write(Usage());
      return 2;
    }
    if (bool_flags.count(name)) {
      if (!value || *value == "true" || *value == "1") f.bools.insert(name);
      continue;
    }
    if (!string_flags.count(name)) {
      c.d.stderr_write("flag provided but not defined: -" + name + "\n" + Usage());
      return 2;
    }
    if (!value) {
      if (i + 1 >= in.size()) {
        c.d.stderr_write("flag needs an argument: -" + name + "\n" + Usage());
        return 2;
      }
      value = in[++i];
    }
    f.values[name] = *value;
  }
  return 0;
}

std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  auto e = s.find_last_not_of(ws);
  s.erase(e == std::string::npos ? 0 : e + 1);
  return s;
}

int CmdStart(Ctx& c, const std::string& cmd, const std::vector<std::string>& args) {
  Flags f;
  if (int rc = ParseFlags(c, args, {"name"}, {"companion"}, f)) return rc;
  if (!f.rest.empty()) {
    c.Say("quivlets " + cmd + ": unexpected " + base::Quote(f.rest[0]));
    return 2;
  }
  bool companion = f.bools.count("companion") > 0;
  if (companion && cmd == "shell") {
    c.Say("A shell never takes your Companion's words. Use quivlets claude --companion for a Claude session that "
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
  std::string name = f.values.count("name") ? TrimSpace(f.values["name"]) : std::string();
  if (name.empty()) {
    name = DefaultName(folder);
    if (!name.empty()) {
      nlohmann::json list;
      if (Call(c, "wb.sessions.list", nlohmann::json::object(), &list)) {
        name = UniqueName(name, list.value("sessions", nlohmann::json::array()));
      }
    }
  }
  nlohmann::json params = {{"kind", cmd}, {"cwd", folder}};
  if (companion) params["seat"] = true;
  if (!name.empty()) params["name"] = name;
  nlohmann::json r;
  if (!Call(c, "wb.session.new", params, &r)) return 1;
  nlohmann::json session = r.value("session", nlohmann::json::object());
  c.Say(fmt::format("Started {} as {} in {}. {}", cmd == "claude" ? "Claude" : "a shell",
                    base::Quote(OneLine(Str(session, "name"))), OneLine(Tilde(c.d, folder)), kDetachHint));
  if (companion) {
    c.Say("Your Companion may send words to this session. Each one waits for you to hold and Face ID on your phone. "
          "Claude still asks you before Bash and web fetches.");
  }
  return Join(c, Str(session, "sid"));
}

int CmdLs(Ctx& c, const std::vector<std::string>& args) {
  Flags f;
  if (int rc = ParseFlags(c, args, {}, {"all", "json"}, f)) return rc;
  if (!f.rest.empty()) {
    c.Say("quivlets ls: unexpected " + base::Quote(f.rest[0]));
    return 2;
  }
  if (int rc = Connect(c)) return rc;
  nlohmann::json list;
  if (!Call(c, "wb.sessions.list", nlohmann::json::object(), &list)) return 1;
  std::vector<nlohmann::json> kept;
  if (list.contains("sessions") && list["sessions"].is_array()) {
    for (const auto& s : list["sessions"]) {
      if (f.bools.count("all") || Live(s)) kept.push_back(s);
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return Str(a, "since") < Str(b, "since"); });
  if (f.bools.count("json")) {
    c.d.stdout_write(kept.empty() ? std::string("[]\n")
                                  : nlohmann::json(kept).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                                        "\n");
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
  Flags f;
  if (int rc = ParseFlags(c, args, {}, {}, f)) return rc;
  if (f.rest.size() != 1) {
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
  if (list.contains("sessions") && list["sessions"].is_array()) {
    for (const auto& s : list["sessions"]) {
      if (Live(s)) live.push_back(s);
    }
  }
  Pick p = PickSession(live, f.rest[0]);
  if (!p.message.empty()) {
    c.Say(p.message);
    return 1;
  }
  c.Say(fmt::format("Joining {}. {}", base::Quote(OneLine(Str(p.session, "name"))), kDetachHint));
  return Join(c, Str(p.session, "sid"));
}

std::string Fold(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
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
         "This folder must be shared for code at this laptop (Hands, Share a folder, \"It is a code folder\").\n"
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
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) {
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
  const char* ws = " \t\r\n\v\f";
  auto b = last.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  last = last.substr(b, last.find_last_not_of(ws) - b + 1);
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
    return {nullptr, "No running session called " + base::Quote(OneLine(word)) + " on this laptop. See: quivlets ls"};
  }
  std::string ids;
  for (const auto& s : found) ids += (ids.empty() ? "" : ", ") + OneLine(Str(s, "sid"));
  return {nullptr, "More than one session matches " + base::Quote(OneLine(word)) + ". Use its id: " + ids};
}

int Run(const std::vector<std::string>& args, Deps& deps) {
  for (const auto& a : args) {
    if (a == "--socket-dir" || a == "--token-file" || a.rfind("--socket-dir=", 0) == 0 ||
        a.rfind("--token-file=", 0) == 0) {
      deps.stderr_write("quivlets: --socket-dir and --token-file exist only in a test build (-tags simrig)\n");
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
