/*
 * Completes a workbench configuration before use and holds small helpers for logins and for
 * finding the claude program. WithDefaults fills unset fields from the environment, then from the
 * account's passwd entry, then from fixed values. WithClaudeDirs extends a search path with the
 * usual install directories, and ParseAuth reduces the JSON of a login status to one of three
 * words.
 */
#include "internal/workbench/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/random.h"
#include "internal/workbench/proc.h"

namespace quiv::workbench {

std::optional<Grant> GrantMap::Lookup(const std::string& id) const {
  auto it = grants_.find(id);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

base::Error LoginMismatchError(const std::string& expected, const std::string& got) {
  // The payload lets a caller read both logins, and the mark lets it recognise the error, without
  // parsing the message.
  return base::Error::WithPayload(
             fmt::format("workbench: this repo expects {} but claude would run on {}", expected, got),
             LoginMismatch{expected, got})
      .Mark(kErrLoginMismatch);
}

std::string LocalStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Values already set are kept. On failure the object may be partly filled, since home, for
// example, is set before the shell is checked.
base::Status Config::WithDefaults() {
  if (run_dir.empty() || config_dir.empty())
    return base::Fail("workbench: RunDir and ConfigDir are required");
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into this buffer, so it must live until the last use of found. If the
  // lookup gives no entry, found stays null and the checks below pass over it.
  std::vector<char> buf(16384);
  getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h && *h) {
      home = h;
    } else if (found && found->pw_dir && *found->pw_dir) {
      home = found->pw_dir;
    } else {
      return base::Fail("workbench: $HOME is not defined");
    }
  }
  if (shell.empty()) {
    const char* s = std::getenv("SHELL");
    if (s && *s) {
      shell = s;
    } else if (found && found->pw_shell && *found->pw_shell) {
      shell = found->pw_shell;
    } else {
      shell = "/bin/sh";
    }
  }
  // This also covers a value taken from $SHELL or the passwd entry, not just one set by the
  // caller.
  if (shell[0] != '/') return base::Fail("workbench: Shell must be an absolute path");
  if (lang.empty()) lang = "en_US.UTF-8";
  if (user.empty() && found && found->pw_name) user = found->pw_name;
  if (claude_bin.empty()) claude_bin = "claude";
  if (!clock) clock = clock::Real();
  if (!poll_clock) poll_clock = clock::Real();
  if (!executor) executor = clock::DefaultExecutor();
  if (!store) store = std::make_shared<MemStore>();
  if (!new_id) new_id = [] { return base::RandomHex(6); };
  if (watch_timeout.count() <= 0) watch_timeout = std::chrono::seconds(10);
  // Only zero means unset here, so a negative value is kept, unlike the durations above and below.
  if (recover_settle.count() == 0) recover_settle = std::chrono::seconds(3);
  if (poll_interval.count() <= 0) poll_interval = std::chrono::milliseconds(500);
  if (ring_bytes <= 0) ring_bytes = 2097152;
  if (!grants) grants = std::make_shared<GrantMap>();
  if (!warn) {
    warn = [](const std::string& line) {
      // The line is built first and written in one call, so output from other threads does not
      // land in the middle of it.
      std::string out = LocalStamp() + line + "\n";
      std::fwrite(out.data(), 1, out.size(), stderr);
    };
  }
  return {};
}

std::vector<std::string> ClaudeInstallDirs(const std::string& home) {
  // Without a home the results would be directories under the root, such as "/.local/bin".
  if (home.empty()) return {};
  return {home + "/.local/bin", home + "/.claude/local"};
}

std::string WithClaudeDirs(const std::string& path, const std::string& home) {
  if (!FindOnPath(path, "claude").empty()) return path;
  std::string out = path;
  auto has_entry = [&](const std::string& dir) {
    // Colons on both sides make it match whole entries: "/a/b" is not found in "/a/bc".
    return (":" + out + ":").find(":" + dir + ":") != std::string::npos;
  };
  for (const auto& dir : ClaudeInstallDirs(home)) {
    if (!IsExecFile(dir + "/claude") || has_entry(dir)) continue;
    // Added at the end, so existing entries keep their precedence. An empty path gets no leading
    // colon, as an empty entry would mean the current directory.
    out += out.empty() ? dir : ":" + dir;
  }
  return out;
}

std::string ParseAuth(std::string_view output, bool succeeded) {
  nlohmann::json j = nlohmann::json::parse(output, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "unknown";
  auto logged = j.find("loggedIn");
  if (logged != j.end() && !logged->is_boolean()) return "unknown";
  auto method = j.find("authMethod");
  if (method != j.end() && !method->is_string()) return "unknown";
  // A missing loggedIn is not taken as logged out: with a successful run, authMethod "claude.ai"
  // alone gives "subscription".
  if (!succeeded || (logged != j.end() && !logged->get<bool>())) return "unknown";
  std::string m = method != j.end() ? method->get<std::string>() : "";
  if (m == "api_key" || m == "third_party" || m == "api_key_helper") return "api_key";
  if (m == "claude.ai" || m == "oauth_token") return "subscription";
  return "unknown";
}

}  // namespace quiv::workbench
