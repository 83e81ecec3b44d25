/*
 * Builds the settings text and shell prefix for launching an agent session, and vets arguments,
 * names and ids. BuildSettings turns the rows of HookTable into hook commands, adds the sandbox
 * and permission limits, then passes the finished text through CheckArgvFor. That check hands a
 * settings value to CheckSettings, and both judge permission modes through BypassMode, so a flag
 * and a settings document are held to the same list. Apart from the constant hook table, no state
 * is kept between calls.
 */
#include "internal/workbench/launch.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/workbench/text.h"

namespace quiv::workbench {
namespace {

// The text names the refused argument, while the mark ties the error to the shared sentinel
// whatever the text says.
base::Error Forbidden(std::string_view what) {
  return base::Error(fmt::format("{}: {}", kErrForbiddenArg.Text(), what)).Mark(kErrForbiddenArg);
}

}  // namespace

const std::vector<HookRow>& HookTable() {
  static const std::vector<HookRow> kRows = {
      {"SessionStart", "sessionstart", false, 0},
      {"UserPromptSubmit", "userpromptsubmit", true, 10},
      {"PreToolUse", "pretooluse", false, 0},
      {"PostToolUse", "posttooluse", false, 0},
      {"PostToolUseFailure", "posttoolusefailure", false, 0},
      {"PermissionRequest", "permission-request", true, 570},
      {"PermissionDenied", "permissiondenied", false, 0},
      {"Notification", "notification", false, 0},
      {"Stop", "stop", false, 0},
      {"SubagentStart", "subagentstart", false, 0},
      {"SubagentStop", "subagentstop", false, 0},
      {"TaskCreated", "taskcreated", false, 0},
      {"TaskCompleted", "taskcompleted", false, 0},
      {"PreCompact", "precompact", false, 0},
      {"SessionEnd", "sessionend", false, 0},
  };
  return kRows;
}

std::vector<std::string> DenyReads(const std::string& run_dir,
                                   const std::vector<std::string>& protected_places) {
  std::vector<std::string> all;
  all.push_back(run_dir);
  // With an empty run_dir this must stay empty too, or "/tmux" at the root would be listed. The
  // loop below drops empty entries and repeats, keeping the first of each in order.
  all.push_back(run_dir.empty() ? std::string() : run_dir + "/tmux");
  all.insert(all.end(), protected_places.begin(), protected_places.end());
  std::vector<std::string> out;
  for (auto& p : all) {
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

base::Result<std::string> BuildSettings(const std::string& quivctl, const std::string& run_dir, bool sandbox,
                                        const std::vector<std::string>& protected_places, bool seat,
                                        bool auto_mode) {
  if (quivctl.empty() || quivctl[0] != '/') return base::Fail("workbench: quivctl path must be absolute");
  nlohmann::json hooks = nlohmann::json::object();
  for (const auto& row : HookTable()) {
    nlohmann::json entry = {{"type", "command"}, {"command", quivctl}, {"args", {"hook", row.word}}};
    // Rows that are not waited for run in the background. The two waited rows are also the ones
    // with a timeout, 10 and 570 seconds.
    if (!row.waited) entry["async"] = true;
    if (row.timeout_s > 0) entry["timeout"] = row.timeout_s;
    hooks[row.event] = nlohmann::json::array({{{"hooks", nlohmann::json::array({entry})}}});
  }
  nlohmann::json doc = {{"hooks", hooks}};
  if (sandbox) {
    // The agent refuses to start when it cannot sandbox, rather than run its commands without one
    // while the record says "on".
    doc["sandbox"] = {{"enabled", true},
                      {"allowUnsandboxedCommands", false},
                      {"autoAllowBashIfSandboxed", false},
                      {"failIfUnavailable", true},
                      {"filesystem", {{"denyRead", DenyReads(run_dir, protected_places)}}}};
  } else {
    doc["sandbox"] = {{"enabled", false}};
  }
  // Auto and bypass modes are off for every session but an auto seat: the agent defaults to auto
  // when nothing turns it off, and in auto no permission request ever reaches the daemon. A phone
  // start and a laptop start get the same keys.
  nlohmann::json perms = nlohmann::json::object();
  // Bypass is disabled in both branches; an auto session differs only in lacking the key that
  // disables auto.
  if (auto_mode) {
    perms["disableBypassPermissionsMode"] = "disable";
  } else {
    perms["disableAutoMode"] = "disable";
    perms["disableBypassPermissionsMode"] = "disable";
  }
  if (seat && !auto_mode) perms["ask"] = {"Bash", "WebFetch"};
  if (!perms.empty()) doc["permissions"] = perms;
  // The replace handler substitutes invalid UTF-8, for instance in a protected path, where the
  // default handler would throw.
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The finished document has to pass the same check as any other argument list, so a forbidden
  // key added above makes the build fail instead of reaching the agent.
  if (auto st = CheckArgvFor({"claude", "--settings", text}, false); !st) return base::Fail(st.error());
  return text;
}

// Yields one line, exec env -u TMUX and so on, ending in the quoted "$@". The exec replaces the
// shell, so no extra process stays between the caller and the agent.
std::string ScrubScript() {
  std::string s = "exec env";
  for (const char* v : {"TMUX", "TMUX_PANE", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                        "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL"}) {
    s += " -u ";
    s += v;
  }
  s += " \"$@\"";
  return s;
}

// The last flag wins, in either spelling: "--permission-mode plan --permission-mode=manual" gives
// "default". A final flag without a value resets the result to empty.
std::string ArgvMode(const std::vector<std::string>& args) {
  std::string found;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.rfind("--permission-mode=", 0) == 0) {
      // 18 is the length of "--permission-mode=" with its equals sign.
      found = Trim(std::string_view(a).substr(18));
    } else if (a == "--permission-mode") {
      found = i + 1 < args.size() ? Trim(args[i + 1]) : std::string();
    }
  }
  if (Lower(found) == "manual") return "default";
  return found;
}

bool BypassMode(std::string_view mode) {
  // Trimmed and lowercased first, so " dontAsk " matches as well; the names compared against must
  // stay lowercase.
  std::string m = Lower(Trim(mode));
  return m == "auto" || m == "dontask" || m == "bypasspermissions";
}

base::Status CheckSettings(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  // The key's presence is enough for refusal, even when its value is false.
  if (j.contains("skipDangerousModePermissionPrompt"))
    return base::Fail(Forbidden("skipDangerousModePermissionPrompt"));
  auto p = j.find("permissions");
  if (p != j.end() && p->is_object()) {
    auto dm = p->find("defaultMode");
    if (dm != p->end() && dm->is_string() && BypassMode(dm->get<std::string>())) {
      return base::Fail(Forbidden("defaultMode " + dm->get<std::string>()));
    }
  }
  return {};
}

base::Status CheckArgvFor(const std::vector<std::string>& args, bool auto_allowed) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    size_t eq = a.find('=');
    // Splitting at the first equals sign lets "--settings=x" and "--settings x" take the same
    // path, and a value may contain further equals signs.
    std::string name = eq == std::string::npos ? a : a.substr(0, eq);
    if (name == "--bare" || name == "--dangerously-skip-permissions" ||
        name == "--allow-dangerously-skip-permissions") {
      return base::Fail(Forbidden(name));
    }
    if (name == "--settings" || name == "--permission-mode") {
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[i + 1];
      }
      if (name == "--settings") {
        if (auto st = CheckSettings(value); !st) return st;
      } else if (BypassMode(value) && !(auto_allowed && Lower(Trim(value)) == "auto")) {
        return base::Fail(Forbidden("--permission-mode " + value));
      }
      // The consumed value is itself checked as an argument on the next round.
    }
  }
  return {};
}

base::Result<std::string> CleanName(std::string_view name) {
  std::string n = Trim(name);
  const base::Error bad("workbench: bad session name");
  if (n.empty() || !base::IsValidUtf8(n)) return base::Fail(bad);
  // Counts code points, not bytes, so 64 accented letters pass although they take more than 64
  // bytes.
  size_t count = 0;
  for (size_t i = 0; i < n.size();) {
    size_t len = 1;
    int r = base::DecodeRune(n, i, len);
    i += len;
    ++count;
    // Refuses control characters, zero-width characters, line and paragraph separators, and marks
    // that change text direction, all of which could make a displayed name misleading.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || (r >= 0x200b && r <= 0x200d) ||
        (r >= 0x2028 && r <= 0x202e) || r == 0x2060 || (r >= 0x2066 && r <= 0x2069) || r == 0xfeff) {
      return base::Fail(bad);
    }
  }
  if (count > 64) return base::Fail(bad);
  return n;
}

// Each run of other bytes becomes one dash, and dashes at the ends go: "My App!" gives "my-app". A
// name without ASCII letters or digits ends up empty and falls back to "session".
std::string Slug(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char ch : name) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
    // non-ASCII text can be.
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      dash = false;
    } else if (!dash) {
      out += '-';
      dash = true;
    }
  }
  auto trim_dash = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trim_dash(out);
  // The cut can land just after a dash, hence the second trim. Only ASCII is left by now, so no
  // character is split.
  if (out.size() > 32) {
    out.resize(32);
    trim_dash(out);
  }
  return out.empty() ? "session" : out;
}

bool ValidSid(std::string_view sid) {
  // Both ends are included: 4 and 32 characters pass, 3 and 33 do not.
  if (sid.size() < 4 || sid.size() > 32) return false;
  for (char c : sid) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace quiv::workbench
