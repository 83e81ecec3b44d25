/*
 * Turns one quivctl command line into at most a few calls on the daemon's local socket, and the
 * reply into text or JSON plus an exit code. Run reads the global flags and picks a Cmd function,
 * which checks its own arguments before Connect, so a usage error is reported even with no daemon
 * there. Call then yields both the decoded result, used for text, and the raw reply, used for
 * JSON. The talk commands also share a small file beside the socket, which carries the talk id
 * from one quivctl process to the next.
 */
#include "cmd/quivctl/ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/buildid/version.h"
#include "internal/hookclient/run.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeclient/cli.h"
#include "pkg/nodeclient/client.h"

namespace quiv::quivctl {

using namespace std::chrono_literals;

namespace {

// The descriptors belong to Run's caller and are not closed here. A failed write is dropped, so
// the exit code tells what became of the command, not whether its output was read.
struct Io {
  int out, err;
  void Out(std::string_view s) const { Write(out, s); }
  void Err(std::string_view s) const { Write(err, s); }
  static void Write(int fd, std::string_view s) { (void)nodeclient::WriteAll(fd, s); }
};

// Text that came from the daemon is printed to a terminal: no control character gets through.
std::string Safe(std::string_view s) { return base::ReplaceControl(s, "?"); }

// Makes the daemon's codes readable: "kill_switch" becomes "kill switch". The argument is a copy,
// so the caller's string keeps its underscores.
std::string Underscores(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// The daemon's reply as it came, indented: the --json outputs print the daemon's own members, those
// this build does not know included, never a re-encoding of what it read.
std::string Pretty(const nlohmann::json& j) {
  // The replace handler puts a replacement character where a string is not valid UTF-8; the
  // default handler would throw. With ensure_ascii false, letters outside ASCII are printed as
  // they are.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
nlohmann::json ParseRaw(std::string_view raw) {
  if (raw.empty()) return nullptr;  // a reply without a result
  // The false turns exceptions off: malformed text gives a discarded value, which becomes null
  // here, so --json prints "null" instead of throwing.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}
std::string PrettyRaw(std::string_view raw) { return Pretty(ParseRaw(raw)); }
// One member of the reply as it came, for the outputs that print a part of it.
std::optional<nlohmann::json> RawMember(std::string_view raw, const char* key) {
  // An empty or malformed reply is null by now and ends as nullopt, just like an object without
  // the key. Each caller picks its own fallback: an empty array for log lines, null for hands.
  auto j = ParseRaw(raw);
  if (!j.is_object() || !j.contains(key)) return std::nullopt;
  return j[key];
}

// The path is kept beside the client because the talk file's place is worked out from it.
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
  // Only a node that is not running gives 3, so a script can tell it from one that answered and
  // refused, which gives 1. Zero means connected, which lets callers write `if (int rc =
  // Connect(io, c)) return rc;`.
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
  // Reached by kFailed alone. The error is optional, and without one the line ends after the
  // prefix.
  io.Err("quivctl: " + Safe(r.error ? r.error->Text() : std::string()) + "\n");
  return 1;
}

// One call bounded by 10 s; on failure prints the message and returns false. A reply of the wrong
// shape is read as holding nothing (`raw` still gets it as it came).
template <nodeclient::MethodTrait M>
bool Call(const Io& io, Conn& c, const typename M::Params& params, typename M::Result* out,
          std::string* raw = nullptr) {
  auto r = c.client->Call<M>(base::Context::WithTimeout(base::Context(), 10s), params, raw);
  if (r) {
    *out = std::move(*r);
    return true;
  }
  // Counts as success: the text outputs then render an empty record, while the --json outputs
  // still have the reply to print.
  if (r.error().Is(nodeclient::kErrBadResult)) {
    *out = {};
    return true;
  }
  const std::string method(M::kName);
  // The type of r depends on M, so `template` is needed for the compiler to read As<...> as a
  // template call.
  const auto* ce = r.error().template As<nodeclient::CallError>();
  // With a problem attached, only its reason is printed: a hands.pause refused as
  // not_available_yet gives "quivctl: hands.pause: not_available_yet". Other errors, such as a
  // timeout, print their full text.
  if (ce && ce->problem) {
    io.Err("quivctl: " + method + ": " + Safe(ce->Reason()) + "\n");
  } else {
    io.Err("quivctl: " + method + ": " + Safe(r.error().Text()) + "\n");
  }
  return false;
}

// json is already true when --json stood before the command. There is no FlagSet here, so only the
// exact spelling "--json" is taken and "-json" is a usage error.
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
  nodeapi::Status st;
  std::string raw;
  if (!Call<nodeapi::method::StatusGet>(io, c, {}, &st, &raw)) return 1;
  io.Out(json ? PrettyRaw(raw) : RenderStatus(st));
  return 0;
}

int CmdDiag(const Io& io, const std::vector<std::string>& rest, bool json) {
  if (rest.empty()) {
    io.Err(Usage());
    return 2;
  }
  const std::string& sub = rest[0];
  // The flags are parsed before the subcommand's name is checked: `diag frob -x` complains of the
  // flag, and `diag frob -n 3` gets as far as the unknown-subcommand message.
  nodeclient::FlagSet flags("quivctl diag " + sub);
  int64_t n = 50;
  std::string level;
  bool local_json = false;
  flags.Int("n", &n, "lines");
  flags.String("level", &level, "lowest level");
  flags.Bool("json", &local_json, "print JSON");
  // rest[0] is the subcommand and is left out; the empty check above makes begin() + 1 valid.
  auto parsed = flags.Parse({rest.begin() + 1, rest.end()});
  // A request for help is not kOk either, so after `diag` it prints the flag list and returns 2,
  // where the top-level -h returns 0.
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
    nodeapi::DiagInfoResult r;
    std::string raw;
    if (!Call<nodeapi::method::DiagInfo>(io, c, {}, &r, &raw)) return 1;
    if (json) {
      io.Out(PrettyRaw(raw));
      return 0;
    }
    std::string tags;
    for (const auto& t : r.build_tags) {
      if (!tags.empty()) tags += " ";
      tags += Safe(t);
    }
    std::string text = "build " + Safe(r.build.str()) + ", tags [" + tags + "]\n" + "version " +
                       Safe(r.daemon_version) + ", contract " + Safe(r.contract) + ", " +
                       Safe(r.platform.str()) + "\n" + "socket " + Safe(r.socket_path) + "\n" + "up " +
                       std::to_string(r.uptime_s) + "s\n";
    // An override that is absent and one that is empty look the same here: the line is left out.
    std::string droplet = Safe(r.droplet_override.value_or(""));
    if (!droplet.empty()) text += "droplet override " + droplet + "\n";
    io.Out(text);
    return 0;
  }
  nodeapi::DiagLogsTailParams params;
  params.lines = n;
  // Seen tells a flag that was given from one left at its default. Without --level the request has
  // no level member at all, rather than an empty one.
  if (flags.Seen("level")) params.level = level;
  nodeapi::DiagLogsTailResult r;
  std::string raw;
  if (!Call<nodeapi::method::DiagLogsTail>(io, c, params, &r, &raw)) return 1;
  if (json) {
    // Prints the lines array alone, not the object around it, and [] when the reply has no such
    // member.
    io.Out(Pretty(RawMember(raw, "lines").value_or(nlohmann::json::array())));
    return 0;
  }
  std::string text;
  for (const auto& l : r.lines) {
    std::string level = Safe(l.level.str());
    std::transform(level.begin(), level.end(), level.begin(), ::toupper);
    // The level is padded to five columns, so "warn" prints as "WARN " and the module names line
    // up with those after "ERROR".
    text += fmt::format("{} {:<5} {}: {}\n", Safe(l.at), level, Safe(l.module), Safe(l.msg));
  }
  io.Out(text);
  return 0;
}

// Puts the file in the socket's own folder: "/run/x/node.sock" gives "/run/x/talk.cli". A path
// with no slash gives "./talk.cli".
std::string TalkFile(const std::string& socket_path) {
  auto slash = socket_path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : socket_path.substr(0, slash)) + "/talk.cli";
}

void WriteTalkFile(const std::string& path, const std::string& id) {
  // Never follow a link someone planted at the name: the file is ours, mode 0600.
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name has come back since the unlink, so the id is only
  // written to a file created by this call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Nothing is reported when the file cannot be made. The start itself has succeeded and its reply
  // is still printed, but a later stop or cancel then needs the id as an argument.
  if (fd < 0) return;
  Io::Write(fd, id);
  ::close(fd);
}

// The arguments are checked in full before connecting. Start stores the talk id it gets; stop and
// cancel take the id from the command line or, failing that, from the stored file.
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
    // Each flag is tied to its subcommand, so `stop --mode local` falls through to the usage
    // error. So does a --mode at the very end, because no value follows it.
    if (a == "--mode" && sub == "start" && i + 1 < rest.size()) {
      mode = rest[++i];
    } else if (a == "--no-send" && sub == "stop") {
      send = false;
    } else if ((a.empty() || a[0] != '-') && sub != "start" && !id) {
      // Only one id is taken. An empty argument fills the place too, so `cancel "" t-2` is refused
      // at "t-2", while `cancel ""` goes on to the stored id.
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
    nodeapi::TalkStartParams params;
    params.trigger = "cli";
    if (mode) params.mode = *mode;
    nodeapi::TalkStartResult r;
    std::string raw;
    if (!Call<nodeapi::method::TalkStart>(io, c, params, &r, &raw)) return 1;
    // An empty id is not stored, and a file from an earlier start then stays as it was.
    if (!r.talk_id.empty()) WriteTalkFile(file, r.talk_id);
    io.Out(PrettyRaw(raw));
    return 0;
  }
  if (!id || id->empty()) {
    // A missing or unreadable file counts as an empty one and leads to the "no talk" message
    // below.
    auto t = base::ReadFile(file, 4096);
    std::string v = t ? *t : std::string();
    // Trims both ends: " t-1\n" becomes "t-1\n", then "t-1". On blank text the first search gives
    // npos, which erases everything; the second then gives npos, and npos + 1 wraps to 0, which is
    // a valid position in the empty string.
    v.erase(0, v.find_first_not_of(" \t\r\n"));
    v.erase(v.find_last_not_of(" \t\r\n") + 1);
    if (v.empty()) {
      io.Err("quivctl: no talk to " + sub + " (run `quivctl talk start` first, or pass the talk id)\n");
      return 1;
    }
    id = v;
  }
  if (sub == "cancel") {
    nodeapi::TalkCancelParams params;
    params.talk_id = *id;
    nodeapi::TalkCancelResult r;
    // The file is removed only after the daemon has accepted the call, so after a failure the same
    // command can be tried again without an id. Stop keeps the same order.
    if (!Call<nodeapi::method::TalkCancel>(io, c, params, &r)) return 1;
    ::unlink(file.c_str());
    io.Out("cancelled\n");
    return 0;
  }
  nodeapi::TalkStopParams params;
  params.talk_id = *id;
  params.send = send;
  nodeapi::TalkStopResult r;
  if (!Call<nodeapi::method::TalkStop>(io, c, params, &r)) return 1;
  ::unlink(file.c_str());
  // One deadline covers the whole loop. Events of other kinds or other talks use up the 90 seconds
  // and do not start them again.
  auto wait = base::Context::WithTimeout(base::Context(), 90s);
  for (;;) {
    auto ev = c.client->NextEvent(wait);
    // No event, whether from the deadline or a lost connection, is not a failure: the stop was
    // accepted, so the loop ends in "stopped" and 0.
    if (!ev) break;
    auto d = nodeclient::EventData<nodeapi::event::TalkState>(*ev);
    // Skips events that do not decode as a talk state and those of another talk, whose "sent" must
    // not be taken for this one's.
    if (!d || Safe(d->talk_id) != *id) continue;
    // Four states end the wait: sent, empty, cancelled and failed. After any other the loop waits
    // for the next event. Only failed returns 1.
    std::string state = Safe(d->state.str());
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
      std::string reason = d->problem ? Safe(d->problem->reason.str()) : std::string();
      io.Err("quivctl: talk failed: " + (reason.empty() ? std::string("failed") : reason) + "\n");
      return 1;
    }
  }
  io.Out("stopped\n");
  return 0;
}

// The status subcommand has no method of its own: it calls status.get and shows the hands part of
// the reply.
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
    nodeapi::Status st;
    std::string raw;
    if (!Call<nodeapi::method::StatusGet>(io, c, {}, &st, &raw)) return 1;
    if (!st.hands) {
      io.Out("hands: not available in this build\n");
      return 0;
    }
    // JSON is cut from the raw reply, so members this build does not know are kept; the text comes
    // from the decoded record.
    io.Out(json ? Pretty(RawMember(raw, "hands").value_or(nullptr))
                : "hands: " + HandsLine(*st.hands) + "\n");
    return 0;
  }
  nodeapi::HandsPauseParams params;
  params.scope = all ? "all" : "hands";
  params.reason = "quivctl";
  nodeapi::HandsPauseResult r;
  std::string raw;
  if (!Call<nodeapi::method::HandsPause>(io, c, params, &r, &raw)) return 1;
  io.Out(json ? PrettyRaw(raw) : std::string("Hands are paused. Resume them at this laptop.\n"));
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

// The reason is shown only while paused. A pause for "kill_switch" with 3 grants and 1 card gives
// "paused (kill switch), 3 folders shared, 1 waiting for you", then the state of the link.
std::string HandsLine(const nodeapi::StatusHands& h) {
  std::string state = "on";
  if (h.paused) {
    std::string why = Safe(h.pause_reason ? h.pause_reason->str() : std::string());
    state = why.empty() ? "paused" : "paused (" + Underscores(why) + ")";
  }
  return fmt::format("{}, {} folders shared, {} waiting for you, {}", state, h.grants, h.pending_cards,
                     h.link_secure ? "encrypted link up" : "no encrypted link");
}

std::string RenderStatus(const nodeapi::Status& st) {
  std::string build = Safe(st.build.str());
  std::string out = fmt::format("Quivlets Node {} ({}){}, contract {}\n", Safe(st.daemon_version), build,
                                build == "test" ? " [TEST]" : "", Safe(st.contract));
  const auto& presence = st.presence;
  // Three cases, not two: a reply without the member means unknown, which is not the same as none
  // attached. The test for presence has to come before the dereference.
  if (!presence.face_attached) {
    out += "face:     unknown\n";
  } else if (*presence.face_attached) {
    out += fmt::format("face:     attached, panel {}\n", presence.panel_visible ? "open" : "hidden");
  } else {
    out += "face:     none attached (no window is open)\n";
  }
  std::string who = st.auth.atom ? " as " + Safe(st.auth.atom->name) : std::string();
  out += "sanctuary: " + Underscores(Safe(st.auth.state.str())) + who + "\n";
  out += "Companion: " + Underscores(Safe(st.droplet.state.str())) + "\n";
  out += fmt::format("machine:  {}, {}\n", Safe(st.network.str()), presence.asleep ? "asleep" : "awake");
  out += fmt::format("voice:    {}, {}\n", Safe(st.talk.mode.str()), Safe(st.talk.state.str()));
  // The drafts and hands lines appear only when there is something to show, so the number of lines
  // varies.
  if (st.drafts_pending > 0) out += fmt::format("drafts:   {} waiting\n", st.drafts_pending);
  if (st.hands) out += "hands:    " + HandsLine(*st.hands) + "\n";
  return out;
}

namespace {
// A record read from a parsed value as a reply is read: one of the wrong shape holds nothing.
template <class R>
R Lenient(const nlohmann::json& j) {
  R out;
  // Starts over with a fresh record, so that nothing read before the failure is shown as if the
  // whole had been valid.
  if (!nodeapi::DecodeValue(j, &out, nodeapi::DecodeMode::kLenient)) out = R{};
  return out;
}
}  // namespace

std::string RenderStatus(const nlohmann::json& status) {
  return RenderStatus(Lenient<nodeapi::Status>(status));
}
std::string HandsLine(const nlohmann::json& hands) { return HandsLine(Lenient<nodeapi::StatusHands>(hands)); }

int Run(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  Io io{out_fd, err_fd};
  nodeclient::FlagSet flags("quivctl");
  bool json = false;
  std::string socket_dir, token_file;
  // Makes a check that refuses whatever value it gets. Because the flags are still declared, using
  // one gives this message instead of "flag provided but not defined". The name is captured by
  // value, as the check is called after test_only has returned.
  auto test_only = [](std::string name) -> nodeclient::FlagSet::Check {
    return [name](const std::string&) -> std::optional<std::string> {
      return "--" + name + " exists only in a test build (-tags simrig); this is a release build";
    };
  };
  bool version = false;
  flags.Bool("json", &json, "print JSON instead of text where a command has both");
  flags.Bool("version", &version, "print the version, as quivctl version does");
  flags.String("socket-dir", &socket_dir, "the daemon's socket folder (test builds only)",
               test_only("socket-dir"));
  flags.String("token-file", &token_file, "the daemon's token file (test builds only)",
               test_only("token-file"));
  auto parsed = flags.Parse(args);
  // Help that was asked for returns 0; the same text after a mistake returns 2. Both go to
  // standard error.
  if (parsed.outcome == nodeclient::FlagSet::Outcome::kHelp) {
    io.Err(Usage());
    return 0;
  }
  if (parsed.outcome == nodeclient::FlagSet::Outcome::kError) {
    io.Err(parsed.message + Usage());
    return 2;
  }
  // Answered before the check for a missing command, since --version may stand alone, and without
  // connecting to the daemon.
  if (version || (!parsed.rest.empty() && parsed.rest[0] == "version")) {
    io.Out("quivctl " + std::string(buildid::kVersion) + " (release)\n");
    return 0;
  }
  if (parsed.rest.empty()) {
    io.Err(Usage());
    return 2;
  }
  const std::string cmd = parsed.rest[0];
  // Flags after the command word are left in rest for the command to read, which is why `status
  // -json` is refused by CmdStatus and not accepted as the global flag.
  std::vector<std::string> rest(parsed.rest.begin() + 1, parsed.rest.end());
  if (cmd == "hook") {
    // A wrong number of arguments returns 0 with no message: a hook must not fail or disturb the
    // program that calls it.
    if (rest.size() != 1) return 0;
    return hookclient::Run(rest[0], in_fd, out_fd);
  }
  if (cmd == "shellhook") return hookclient::RunShell(rest, in_fd);
  if (cmd == "status") return CmdStatus(io, rest, json);
  if (cmd == "diag") return CmdDiag(io, rest, json);
  if (cmd == "talk") return CmdTalk(io, rest);
  if (cmd == "hands") return CmdHands(io, rest, json);
  // Named here so that it gets its own message instead of "unknown command".
  if (cmd == "bridge") {
    io.Err("quivctl: bridge exists only in a test build (-tags simrig)\n");
    return 2;
  }
  io.Err("quivctl: unknown command " + base::Quote(cmd) + "\n" + Usage());
  return 2;
}

}  // namespace quiv::quivctl
