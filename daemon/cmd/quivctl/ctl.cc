#include "cmd/quivctl/ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/hookclient/run.h"
#include "pkg/nodeclient/cli.h"
#include "pkg/nodeclient/client.h"

namespace quiv::quivctl {

using namespace std::chrono_literals;

namespace {

struct Io {
  int out, err;
  void Out(std::string_view s) const { Write(out, s); }
  void Err(std::string_view s) const { Write(err, s); }
  static void Write(int fd, std::string_view s) { (void)nodeclient::WriteAll(fd, s); }
};

// Text that came from the daemon is printed to a terminal: no control character gets through.
std::string Safe(std::string_view s) { return base::ReplaceControl(s, "?"); }

std::string Str(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return Safe(it->get<std::string>());
  if (it->is_null()) return {};
  return Safe(it->dump());
}

std::string Underscores(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

const nlohmann::json& Obj(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

int64_t Int(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (!it->is_number_float()) return it->get<int64_t>();
  // A fraction or a huge value from the daemon must not be cast outside the range of the type.
  double d = it->get<double>();
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

bool Bool(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string Pretty(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct Conn {
  std::unique_ptr<nodeclient::Client> client;
  std::string socket_path;
};

// Connects as the cli client "quivctl"; on failure prints the message and returns the exit code.
int Connect(const Io& io, Conn& c) {
  auto o = nodeclient::DefaultOptions("cli", "quivctl");
  if (!o) {
    io.Err("quivctl: " + o.error().Text() + "\n");
    return 1;
  }
  c.socket_path = o->socket_path;
  auto r = nodeclient::DialDaemon(base::Context::WithTimeout(base::Context(), 5s), *o);
  switch (r.how) {
    case nodeclient::Reach::kConnected:
      c.client = std::move(r.client);
      return 0;
    case nodeclient::Reach::kNotRunning:
      io.Err("quivctl: the node is not running (no socket at " + o->socket_path + ")\n");
      return 3;
    case nodeclient::Reach::kRefused:
      io.Err("quivctl: the node refused us: " + Safe(r.reason) + "\n");
      return 1;
    case nodeclient::Reach::kFailed:
      break;
  }
  io.Err("quivctl: " + Safe(r.error ? r.error->Text() : std::string()) + "\n");
  return 1;
}

// One call bounded by 10 s; on failure prints the message and returns false.
bool CallJSON(const Io& io, Conn& c, const std::string& method, const nlohmann::json& params,
              nlohmann::json* out) {
  auto s = c.client->Call(base::Context::WithTimeout(base::Context(), 10s), method, params, out);
  if (s) return true;
  const auto* ce = s.error().As<nodeclient::CallError>();
  if (ce && ce->problem) {
    io.Err("quivctl: " + method + ": " + Safe(ce->Reason()) + "\n");
  } else {
    io.Err("quivctl: " + method + ": " + Safe(s.error().Text()) + "\n");
  }
  return false;
}

int CmdStatus(const Io& io, const std::vector<std::string>& rest, bool json) {
  for (const auto& a : rest) {
    if (a == "--json") {
      json = true;
    } else {
      io.Err("quivctl status: unexpected " + base::Quote(a) + "\n");
      return 2;
    }
  }
  Conn c;
  if (int rc = Connect(io, c)) return rc;
  nlohmann::json st;
  if (!CallJSON(io, c, "status.get", nlohmann::json::object(), &st)) return 1;
  io.Out(json ? Pretty(st) : RenderStatus(st));
  return 0;
}

int CmdDiag(const Io& io, const std::vector<std::string>& rest, bool json) {
  if (rest.empty()) {
    io.Err(Usage());
    return 2;
  }
  const std::string& sub = rest[0];
  nodeclient::FlagSet flags("quivctl diag " + sub);
  int64_t n = 50;
  std::string level;
  bool local_json = false;
  flags.Int("n", &n, "lines");
  flags.String("level", &level, "lowest level");
  flags.Bool("json", &local_json, "print JSON");
  auto parsed = flags.Parse({rest.begin() + 1, rest.end()});
  if (parsed.outcome != nodeclient::FlagSet::Outcome::kOk) {
    io.Err(parsed.message + flags.Defaults());
    return 2;
  }
  json = json || local_json;
  if (sub != "info" && sub != "logs") {
    io.Err("quivctl diag: unknown " + base::Quote(sub) + "\n");
    return 2;
  }
  Conn c;
  if (int rc = Connect(io, c)) return rc;
  if (sub == "info") {
    nlohmann::json r;
    if (!CallJSON(io, c, "diag.info", nlohmann::json::object(), &r)) return 1;
    if (json) {
      io.Out(Pretty(r));
      return 0;
    }
    std::string tags;
    if (auto it = r.find("build_tags"); it != r.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (!tags.empty()) tags += " ";
        tags += t.is_string() ? Safe(t.get<std::string>()) : Safe(t.dump());
      }
    }
    std::string text = "build " + Str(r, "build") + ", tags [" + tags + "]\n" + "version " +
                       Str(r, "daemon_version") + ", contract " + Str(r, "contract") + ", " +
                       Str(r, "platform") + "\n" + "socket " + Str(r, "socket_path") + "\n" + "up " +
                       std::to_string(Int(r, "uptime_s")) + "s\n";
    if (!Str(r, "droplet_override").empty()) text += "droplet override " + Str(r, "droplet_override") + "\n";
    io.Out(text);
    return 0;
  }
  nlohmann::json params = {{"lines", n}};
  if (flags.Seen("level")) params["level"] = level;
  nlohmann::json r;
  if (!CallJSON(io, c, "diag.logs.tail", params, &r)) return 1;
  nlohmann::json lines = r.is_object() && r.contains("lines") ? r["lines"] : nlohmann::json::array();
  if (json) {
    io.Out(Pretty(lines));
    return 0;
  }
  std::string text;
  if (lines.is_array()) {
    for (const auto& l : lines) {
      std::string level = Str(l, "level");
      std::transform(level.begin(), level.end(), level.begin(), ::toupper);
      text += fmt::format("{} {:<5} {}: {}\n", Str(l, "at"), level, Str(l, "module"), Str(l, "msg"));
    }
  }
  io.Out(text);
  return 0;
}

std::string TalkFile(const std::string& socket_path) {
  auto slash = socket_path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : socket_path.substr(0, slash)) + "/talk.cli";
}

void WriteTalkFile(const std::string& path, const std::string& id) {
  // Never follow a link someone planted at the name: the file is ours, mode 0600.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Io::Write(fd, id);
  ::close(fd);
}

int CmdTalk(const Io& io, const std::vector<std::string>& rest) {
  if (rest.empty() || (rest[0] != "start" && rest[0] != "stop" && rest[0] != "cancel")) {
    io.Err(Usage());
    return 2;
  }
  const std::string& sub = rest[0];
  std::optional<std::string> mode, id;
  bool send = true;
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--mode" && sub == "start" && i + 1 < rest.size()) {
      mode = rest[++i];
    } else if (a == "--no-send" && sub == "stop") {
      send = false;
    } else if ((a.empty() || a[0] != '-') && sub != "start" && !id) {
      id = a;
    } else {
      io.Err("quivctl talk " + sub + ": unexpected " + base::Quote(a) + "\n");
      return 2;
    }
  }
  Conn c;
  if (int rc = Connect(io, c)) return rc;
  std::string file = TalkFile(c.socket_path);
  if (sub == "start") {
    nlohmann::json params = {{"trigger", "cli"}};
    if (mode) params["mode"] = *mode;
    nlohmann::json r;
    if (!CallJSON(io, c, "talk.start", params, &r)) return 1;
    if (r.is_object() && r.contains("talk_id") && r["talk_id"].is_string()) {
      WriteTalkFile(file, r["talk_id"].get<std::string>());
    }
    io.Out(Pretty(r));
    return 0;
  }
  if (!id || id->empty()) {
    auto t = base::ReadFile(file, 4096);
    std::string v = t ? *t : std::string();
    v.erase(0, v.find_first_not_of(" \t\r\n"));
    v.erase(v.find_last_not_of(" \t\r\n") + 1);
    if (v.empty()) {
      io.Err("quivctl: no talk to " + sub + " (run `quivctl talk start` first, or pass the talk id)\n");
      return 1;
    }
    id = v;
  }
  if (sub == "cancel") {
    if (!CallJSON(io, c, "talk.cancel", {{"talk_id", *id}}, nullptr)) return 1;
    ::unlink(file.c_str());
    io.Out("cancelled\n");
    return 0;
  }
  if (!CallJSON(io, c, "talk.stop", {{"talk_id", *id}, {"send", send}}, nullptr)) return 1;
  ::unlink(file.c_str());
  auto wait = base::Context::WithTimeout(base::Context(), 90s);
  for (;;) {
    auto ev = c.client->NextEvent(wait);
    if (!ev) break;
    if (ev->name != "talk.state") continue;
    auto d = nlohmann::json::parse(ev->data, nullptr, false);
    if (!d.is_object() || Str(d, "talk_id") != *id) continue;
    std::string state = Str(d, "state");
    if (state == "sent") {
      io.Out("sent\n");
      return 0;
    }
    if (state == "empty") {
      io.Out("empty: nothing was said\n");
      return 0;
    }
    if (state == "cancelled") {
      io.Out("cancelled\n");
      return 0;
    }
    if (state == "failed") {
      std::string reason = Str(Obj(d, "problem"), "reason");
      io.Err("quivctl: talk failed: " + (reason.empty() ? std::string("failed") : reason) + "\n");
      return 1;
    }
  }
  io.Out("stopped\n");
  return 0;
}

int CmdHands(const Io& io, const std::vector<std::string>& rest, bool json) {
  if (rest.empty() || (rest[0] != "pause" && rest[0] != "status")) {
    io.Err(Usage());
    return 2;
  }
  const std::string& sub = rest[0];
  bool all = false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--all" && sub == "pause") {
      all = true;
    } else if (rest[i] == "--json") {
      json = true;
    } else {
      io.Err("quivctl hands " + sub + ": unexpected " + base::Quote(rest[i]) + "\n");
      return 2;
    }
  }
  Conn c;
  if (int rc = Connect(io, c)) return rc;
  if (sub == "status") {
    nlohmann::json st;
    if (!CallJSON(io, c, "status.get", nlohmann::json::object(), &st)) return 1;
    if (!st.is_object() || !st.contains("hands") || !st["hands"].is_object()) {
      io.Out("hands: not available in this build\n");
      return 0;
    }
    io.Out(json ? Pretty(st["hands"]) : "hands: " + HandsLine(st["hands"]) + "\n");
    return 0;
  }
  nlohmann::json r;
  if (!CallJSON(io, c, "hands.pause", {{"scope", all ? "all" : "hands"}, {"reason", "quivctl"}}, &r))
    return 1;
  io.Out(json ? Pretty(r) : std::string("Hands are paused. Resume them at this laptop.\n"));
  return 0;
}

}  // namespace

std::string Usage() {
  return "usage:\n"
         "  quivctl status [--json]\n"
         "  quivctl diag info [--json]\n"
         "  quivctl diag logs [-n N] [--level debug|info|warn|error]\n"
         "  quivctl talk start [--mode sarvam|local]\n"
         "  quivctl talk stop [talk_id] [--no-send]\n"
         "  quivctl talk cancel [talk_id]\n"
         "  quivctl hands pause [--all]\n"
         "  quivctl hands status\n";
}

std::string HandsLine(const nlohmann::json& h) {
  std::string state = "on";
  if (Bool(h, "paused")) {
    std::string why = Str(h, "pause_reason");
    state = why.empty() ? "paused" : "paused (" + Underscores(why) + ")";
  }
  return fmt::format("{}, {} folders shared, {} waiting for you, {}", state, Int(h, "grants"),
                     Int(h, "pending_cards"),
                     Bool(h, "link_secure") ? "encrypted link up" : "no encrypted link");
}

std::string RenderStatus(const nlohmann::json& st) {
  std::string build = Str(st, "build");
  std::string out = fmt::format("Quivlets Node {} ({}){}, contract {}\n", Str(st, "daemon_version"), build,
                                build == "test" ? " [TEST]" : "", Str(st, "contract"));
  const auto& presence = Obj(st, "presence");
  auto face = presence.find("face_attached");
  if (face == presence.end() || !face->is_boolean()) {
    out += "face:     unknown\n";
  } else if (face->get<bool>()) {
    out += fmt::format("face:     attached, panel {}\n", Bool(presence, "panel_visible") ? "open" : "hidden");
  } else {
    out += "face:     none attached (no window is open)\n";
  }
  const auto& auth = Obj(st, "auth");
  std::string who;
  if (auth.contains("atom") && auth["atom"].is_object()) who = " as " + Str(auth["atom"], "name");
  out += "sanctuary: " + Underscores(Str(auth, "state")) + who + "\n";
  out += "Companion: " + Underscores(Str(Obj(st, "droplet"), "state")) + "\n";
  out += fmt::format("machine:  {}, {}\n", Str(st, "network"), Bool(presence, "asleep") ? "asleep" : "awake");
  const auto& talk = Obj(st, "talk");
  out += fmt::format("voice:    {}, {}\n", Str(talk, "mode"), Str(talk, "state"));
  if (Int(st, "drafts_pending") > 0) out += fmt::format("drafts:   {} waiting\n", Int(st, "drafts_pending"));
  if (st.is_object() && st.contains("hands") && st["hands"].is_object()) {
    out += "hands:    " + HandsLine(st["hands"]) + "\n";
  }
  return out;
}

int Run(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  Io io{out_fd, err_fd};
  nodeclient::FlagSet flags("quivctl");
  bool json = false;
  std::string socket_dir, token_file;
  auto test_only = [](std::string name) -> nodeclient::FlagSet::Check {
    return [name](const std::string&) -> std::optional<std::string> {
      return "--" + name + " exists only in a test build (-tags simrig); this is a release build";
    };
  };
  flags.Bool("json", &json, "print JSON instead of text where a command has both");
  flags.String("socket-dir", &socket_dir, "the daemon's socket folder (test builds only)",
               test_only("socket-dir"));
  flags.String("token-file", &token_file, "the daemon's token file (test builds only)",
               test_only("token-file"));
  auto parsed = flags.Parse(args);
  if (parsed.outcome == nodeclient::FlagSet::Outcome::kHelp) {
    io.Err(Usage());
    return 0;
  }
  if (parsed.outcome == nodeclient::FlagSet::Outcome::kError) {
    io.Err(parsed.message + Usage());
    return 2;
  }
  if (parsed.rest.empty()) {
    io.Err(Usage());
    return 2;
  }
  const std::string cmd = parsed.rest[0];
  std::vector<std::string> rest(parsed.rest.begin() + 1, parsed.rest.end());
  if (cmd == "hook") {
    if (rest.size() != 1) return 0;
    return hookclient::Run(rest[0], in_fd, out_fd);
  }
  if (cmd == "shellhook") return hookclient::RunShell(rest, in_fd);
  if (cmd == "status") return CmdStatus(io, rest, json);
  if (cmd == "diag") return CmdDiag(io, rest, json);
  if (cmd == "talk") return CmdTalk(io, rest);
  if (cmd == "hands") return CmdHands(io, rest, json);
  if (cmd == "version") {
    io.Out("quivctl 0.1.0 (release)\n");
    return 0;
  }
  if (cmd == "bridge") {
    io.Err("quivctl: bridge exists only in a test build (-tags simrig)\n");
    return 2;
  }
  io.Err("quivctl: unknown command " + base::Quote(cmd) + "\n" + Usage());
  return 2;
}

}  // namespace quiv::quivctl
