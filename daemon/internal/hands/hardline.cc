/*
 * Decides which paths and which application windows are off limits, by comparing lower-cased text
 * with fixed tables. The Hardline constructor builds the list of protected prefixes from the home,
 * the config folder and the caller's extra places. Check then asks whether a path lies at or under
 * one of them or bears a forbidden name, and Contains asks the reverse, whether a folder holds
 * one. Neither resolves links in the path it is given, so a caller to whom links matter passes the
 * real path. DenyTarget uses the tables alone and needs no Hardline.
 */
#include "internal/hands/hardline.h"

#include <stdlib.h>
#include <utf8proc.h>

#include <array>
#include <string_view>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/paths/paths.h"

namespace quiv::hands {

namespace {

// Relative to the home; the constructor joins them to each known form of it. Capitals are fine
// here because WithinFold lowers both sides.
constexpr std::array<std::string_view, 26> kHomePlaces = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".kube",
    ".docker",
    "Library/Keychains",
    ".local/share/keyrings",
    "Library/LaunchAgents",
    ".config/autostart",
    ".config/systemd",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Chromium",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Firefox",
    "Library/Application Support/Arc",
    "Library/Application Support/Vivaldi",
    "Library/Safari",
    "Library/Cookies",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".mozilla",
    "snap/firefox",
};

// These are used as written and get no real-path lookup, so both forms are listed where macOS
// links one to the other, as with /etc and /private/etc.
constexpr std::array<std::string_view, 9> kSystemPlaces = {
    "/Library/Keychains",
    "/System/Library/Keychains",
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/var/at",
    "/var/spool/cron",
    "/etc",
    "/private/etc",
    "/private/var/at",
};

// Compared for equality with a lower-cased name, so entries in this table and in those below must
// be in lower case or they will not match.
constexpr std::array<std::string_view, 21> kShellRCNames = {
    ".bashrc",   ".bash_profile", ".bash_login", ".bash_logout",     ".profile",   ".zshrc",  ".zshenv",
    ".zprofile", ".zlogin",       ".zlogout",    ".cshrc",           ".tcshrc",    ".kshrc",  ".inputrc",
    ".netrc",    ".npmrc",        ".pypirc",     ".git-credentials", ".gitconfig", "crontab", "config.fish",
};

constexpr std::array<std::string_view, 6> kSecretNames = {"id_rsa", "id_ed25519",      "id_ecdsa",
                                                          "id_dsa", "authorized_keys", "known_hosts"};

// Keep the array size equal to the number of entries. A larger size would add empty entries, and
// an empty suffix or prefix matches every text.
constexpr std::array<std::string_view, 10> kSecretSuffixes = {
    ".pem", ".key", ".p12", ".pfx", ".keychain", ".keychain-db", ".kdbx", ".jks", ".gpg", ".asc"};

// Matched as prefixes, so "com.1password" also covers "com.1password.mac".
constexpr std::array<std::string_view, 22> kDeniedBundles = {
    "com.quivlets.",
    "com.apple.systempreferences",
    "com.apple.preferences",
    "com.apple.keychainaccess",
    "com.apple.passwords",
    "com.apple.securityagent",
    "com.apple.security",
    "com.1password",
    "com.agilebits",
    "com.bitwarden",
    "org.keepassxc",
    "org.keepassx",
    "com.lastpass",
    "com.dashlane",
    "me.proton.pass",
    "com.enpass",
    "io.enpass",
    "com.keepersecurity",
    "org.gnome.seahorse",
    "org.gnome.keyring",
    "org.freedesktop.portal",
    "org.freedesktop.impl.portal",
};

// Looked for anywhere in the application's name, so a short entry reaches further than a long one.
constexpr std::array<std::string_view, 16> kDeniedApps = {
    "quivlets",  "system settings", "system preferences", "keychain access",
    "passwords", "securityagent",   "1password",          "bitwarden",
    "keepass",   "lastpass",        "dashlane",           "proton pass",
    "enpass",    "keeper",          "seahorse",           "xdg-desktop-portal",
};

constexpr std::array<std::string_view, 4> kDeniedWindows = {"remote debugging", "allow remote debugging",
                                                            "privacy & security", "privacy and security"};

constexpr std::array<std::string_view, 4> kDeniedURLs = {"chrome://inspect", "chrome://settings/passwords",
                                                         "chrome://password-manager", "about:debugging"};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test must come first: the sizes are unsigned, and the subtraction would wrap for a
// text shorter than the suffix. StartsWith needs none, since substr stops at the end of the text.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view LastComponent(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  for (auto t : table) {
    if (t == s) return true;
  }
  return false;
}

}  // namespace

// Lowers one code point at a time. The result can differ in byte length from the input, so offsets
// taken in one must not be used in the other.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    int r = base::DecodeRune(s, i, len);
    // Bytes that do not decode are copied unchanged, so two different broken names stay different.
    if (r < 0) {
      out.append(s.substr(i, len));
      continue;
    }
    base::AppendRune(out, utf8proc_tolower(r));
  }
  return out;
}

// True if path is base_path or lies below it, ignoring case. The added slash stops /home/ada from
// matching /home/adam, and "/" is not doubled. An empty base becomes "/" and would cover every
// absolute path, so callers keep empty ones out.
bool WithinFold(std::string_view base_path, std::string_view path) {
  std::string b = LowerText(base_path);
  std::string p = LowerText(path);
  if (b == p) return true;
  if (b.empty() || b.back() != '/') b += '/';
  return StartsWith(p, b);
}

// Returns an empty string when the path cannot be resolved, for example because it does not exist.
// With a null buffer realpath allocates the result, which is copied before it is freed.
std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  ::free(r);
  return out;
}

Hardline::Hardline(std::string home, std::string config_dir, const std::vector<std::string>& extra) {
  home_ = paths::Clean(home);
  config_dir_ = config_dir.empty() ? "" : paths::Clean(config_dir);
  homes_.push_back(home_);
  // If the home is reached through a link, both forms are kept, and the home places below are then
  // added once for each.
  if (std::string real = RealPath(home_); !real.empty() && real != home_) homes_.push_back(real);
  for (const auto& h : homes_) {
    for (auto place : kHomePlaces) prefixes_.push_back(paths::Join({h, place}));
  }
  for (auto place : kSystemPlaces) prefixes_.emplace_back(place);
  auto add_with_real = [&](const std::string& raw) {
    if (raw.empty()) return;
    std::string c = paths::Clean(raw);
    // An empty path or "." names no fixed place and would spoil the prefix list.
    if (c == "." || c.empty()) return;
    prefixes_.push_back(c);
    if (std::string real = RealPath(c); !real.empty() && real != c) prefixes_.push_back(real);
  };
  for (const auto& e : extra) add_with_real(e);
  // Contains compares with config_dir_ as given; it finds the folder's real path through this
  // entry.
  add_with_real(config_dir_);
}

// The first rule that matches names the result, so the order matters. The config folder is in
// prefixes_ too and has to be tested before them to get its own rule.
std::pair<bool, std::string> Hardline::Check(std::string_view raw) const {
  std::string clean = paths::Clean(raw);
  std::string lower = LowerText(clean);
  if (!config_dir_.empty() && config_dir_ != ".") {
    if (WithinFold(config_dir_, clean)) return {true, "hardline_node_config"};
    // Resolved anew on each call, which also covers a config folder that was created or linked
    // elsewhere after construction.
    if (std::string real = RealPath(config_dir_); !real.empty() && WithinFold(real, clean)) {
      return {true, "hardline_node_config"};
    }
  }
  for (const auto& p : prefixes_) {
    if (WithinFold(p, clean)) return {true, "hardline_protected_path"};
  }
  for (const auto& h : homes_) {
    std::string lh = LowerText(h);
    // The home itself is not a dot folder and would leave nothing to look at after the cut below.
    if (lh == lower || !WithinFold(h, clean)) continue;
    // Cuts the home and its slash off. With lh = "/home/ada" (9 bytes) and "/home/ada/.cache/x",
    // rel starts at byte 10 and is ".cache/x". Both lengths are of lowered text, so they fit
    // together. A home of "/" already ends in the slash, so nothing more is skipped.
    std::string_view rel = std::string_view(lower).substr(lh.size() + (lh.back() == '/' ? 0 : 1));
    if (StartsWith(rel, ".")) return {true, "hardline_dotfolder"};
  }
  // Walks the components from the left, so a .git/hooks pair or a .ssh folder is caught at any
  // depth, along with whatever lies below it. The leading slash yields an empty first component,
  // which matches nothing.
  std::string_view rest = lower;
  std::string_view prev;
  while (!rest.empty()) {
    size_t j = rest.find('/');
    std::string_view comp = rest.substr(0, j);
    rest = j == std::string_view::npos ? std::string_view() : rest.substr(j + 1);
    if (prev == ".git" && comp == "hooks") return {true, "hardline_git_hooks"};
    if (comp == ".ssh" || comp == ".gnupg") return {true, "hardline_protected_path"};
    prev = comp;
  }
  // The name rules look at the last component alone: CERT.PEM is caught by its suffix, while
  // a.key.txt passes.
  std::string_view last = LastComponent(lower);
  if (In(kShellRCNames, last)) return {true, "hardline_shell_rc"};
  if (In(kSecretNames, last)) return {true, "hardline_secret_name"};
  for (auto suffix : kSecretSuffixes) {
    if (EndsWith(last, suffix)) return {true, "hardline_secret_name"};
  }
  return {false, ""};
}

// The arguments of WithinFold are swapped compared with Check: here the given path is the base. A
// path below a protected place, such as .ssh/x in the home, is therefore not reported; that is for
// Check to find.
bool Hardline::Contains(std::string_view raw) const {
  std::string clean = paths::Clean(raw);
  for (const auto& h : homes_) {
    if (WithinFold(clean, h)) return true;
  }
  if (!config_dir_.empty() && config_dir_ != "." && WithinFold(clean, config_dir_)) return true;
  for (const auto& p : prefixes_) {
    if (WithinFold(clean, p)) return true;
  }
  return false;
}

// Tests the bundle id, then the app name, the window title and the URL, and returns the rule of
// the first match. An empty text is no match, so a caller can leave out what it does not know.
std::pair<bool, std::string> DenyTarget(std::string_view bundle_id, std::string_view app,
                                        std::string_view window, std::string_view url) {
  std::string b = LowerText(bundle_id);
  if (!b.empty()) {
    for (auto d : kDeniedBundles) {
      if (StartsWith(b, d)) return {true, "denied_target_app"};
    }
  }
  std::string a = LowerText(app);
  if (!a.empty()) {
    for (auto d : kDeniedApps) {
      if (a.find(d) != std::string::npos) return {true, "denied_target_app"};
    }
  }
  std::string w = LowerText(window);
  if (!w.empty()) {
    for (auto d : kDeniedWindows) {
      if (w.find(d) != std::string::npos) return {true, "denied_target_window"};
    }
  }
  std::string u = LowerText(base::TrimSpace(url));
  for (auto d : kDeniedURLs) {
    if (StartsWith(u, d)) return {true, "denied_target_url"};
  }
  return {false, ""};
}

}  // namespace quiv::hands
