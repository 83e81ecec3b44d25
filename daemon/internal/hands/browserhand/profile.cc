/*
 * Prepares everything a Chrome start needs and cleans up what a Chrome leaves behind. DirsFor lays
 * out the directories, Prepare creates them and writes the fixed preferences, and Flags, LoginArgs
 * and ChromeEnv give the command line and environment for a task's browser or a sign-in window.
 * ResolverRules and Pinned have to agree on which names have a fixed address. The process helpers
 * find Chromes through /proc and the profile's lock; WaitProfileFree belongs before a new start,
 * since two Chromes cannot share one profile.
 */
#include "internal/hands/browserhand/profile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/statefile.h"
#include "internal/hands/browserhand/text.h"
#include "internal/hands/browserhand/wall.h"
#include "internal/hands/engine.h"

namespace quiv::browserhand {

namespace {

// Written in lower case because CheckProfile lowers the path before it searches for these pieces.
const char* const kRealProfiles[] = {
    "/library/application support/google",
    "/library/application support/chromium",
    "/library/application support/microsoft edge",
    "/library/application support/bravesoftware",
    "/library/application support/arc",
    "/library/application support/firefox",
    "/.config/google-chrome",
    "/.config/chromium",
    "/.config/microsoft-edge",
    "/.config/bravesoftware",
    "/snap/chromium",
};

nlohmann::json FixedPrefs(const Dirs& d) {
  nlohmann::json j = nlohmann::json::object();
  // Turns a dotted name into nested objects, creating the missing ones:
  // "profile.password_manager_enabled" ends up as password_manager_enabled inside profile.
  auto set = [&](const std::string& dotted, nlohmann::json v) {
    nlohmann::json* cur = &j;
    size_t start = 0;
    for (size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1) {
      cur = &(*cur)[dotted.substr(start, dot - start)];
    }
    (*cur)[dotted.substr(start)] = std::move(v);
  };
  set("credentials_enable_service", false);
  set("credentials_enable_autosignin", false);
  set("profile.password_manager_enabled", false);
  for (const char* k : {"notifications", "geolocation", "media_stream_mic", "media_stream_camera", "popups",
                        "automatic_downloads"}) {
    set(std::string("profile.default_content_setting_values.") + k, 2);
  }
  set("autofill.profile_enabled", false);
  set("autofill.credit_card_enabled", false);
  set("payments.can_make_payment_enabled", false);
  set("translate.enabled", false);
  set("signin.allowed", false);
  set("safebrowsing.enabled", false);
  set("download.prompt_for_download", false);
  set("download.default_directory", d.downloads);
  set("savefile.default_directory", d.downloads);
  set("browser.check_default_browser", false);
  set("search.suggest_enabled", false);
  set("alternate_error_pages.enabled", false);
  set("net.network_prediction_options", 2);
  set("webkit.webprefs.password_echo_enabled", false);
  return j;
}

// The mode is set by a separate chmod because create_directories follows the umask and leaves an
// existing directory's mode alone. Only the last directory of the path is narrowed.
base::Status MakeDir0700(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::PathError("mkdir", dir, ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  return {};
}

// Runs inside the page and marks text-like inputs whose name, id, placeholder or labels match the
// secret pattern; the style sheet then shows marked fields as dots. Postal words are cut out
// first, together with a lone "pin", so a field called "pin code" is left unmarked. Fields are
// looked at on load, on focus and input, and when nodes or the watched attributes change, and
// __quivletsScan runs the same pass on request. A mark is not taken back. The placeholder is
// filled in by InitScript.
constexpr const char* kScript = R"JS((() => {
  try {
    const secret = new RegExp(__SECRET_PATTERN__, "i");
    const postal = /(pin ?code|postal|zip)/i;
    const postalAll = /(pin ?code|postal|zip)/gi;
    const pinWord = /\bpin\b/gi;
    const css = "input[type=password], input[autocomplete~='one-time-code'], input[autocomplete^='cc-']," +
      " input[autocomplete$='-password'], input[data-quivlets-secret], textarea[data-quivlets-secret]" +
      " { -webkit-text-security: disc !important; caret-color: transparent !important; }";
    const adopt = () => {
      try {
        const sheet = new CSSStyleSheet();
        sheet.replaceSync(css);
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      } catch (e) {}
    };
    const names = (el) => {
      const parts = [el.getAttribute("name"), el.id, el.getAttribute("placeholder"), el.getAttribute("aria-label")];
      try { for (const l of (el.labels || [])) parts.push(l.textContent); } catch (e) {}
      return parts.filter((p) => p && String(p).trim() !== "").join(" ");
    };
    const kinds = new Set(["text", "tel", "number", "search", ""]);
    const mark = (el) => {
      try {
        if (!(el instanceof HTMLInputElement)) return;
        if (!kinds.has((el.getAttribute("type") || "").toLowerCase())) return;
        let n = names(el);
        if (postal.test(n)) n = n.replace(postalAll, " ").replace(pinWord, " ");
        if (secret.test(n)) el.setAttribute("data-quivlets-secret", "1");
      } catch (e) {}
    };
    const markAll = (root) => {
      try {
        if (root instanceof HTMLInputElement) mark(root);
        if (root && root.querySelectorAll) root.querySelectorAll("input").forEach(mark);
      } catch (e) {}
    };
    Object.defineProperty(window, "__quivletsScan", { value: () => markAll(document), enumerable: false });
    document.addEventListener("DOMContentLoaded", () => { adopt(); markAll(document); }, { once: true });
    for (const ev of ["focusin", "input"]) document.addEventListener(ev, (e) => mark(e.target), true);
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "attributes") mark(r.target);
        for (const n of r.addedNodes || []) markAll(n);
      }
    }).observe(document, { childList: true, subtree: true, attributes: true,
                           attributeFilter: ["name", "id", "placeholder", "aria-label", "type"] });
  } catch (e) {}
})();)JS";

}  // namespace

Dirs DirsFor(const std::string& state_dir) {
  std::string b = state_dir + "/browser";
  return Dirs{b + "/profile", b + "/downloads", b + "/home", b + "/tmp"};
}

base::Status CheckProfile(const std::string& profile) {
  std::string low = AsciiLower(profile);
  for (const char* bad : kRealProfiles) {
    // A match anywhere in the path is enough, so a directory below a real profile is refused as
    // well.
    if (low.find(bad) != std::string::npos) {
      return base::Fail(base::Error(kErrUnsafeProfile.Text() + profile).Mark(kErrUnsafeProfile));
    }
  }
  return {};
}

// Fixed values win and everything else in base survives. It descends only where both sides hold an
// object: {"profile": {"a": 1}} merged with {"profile": {"b": 2}} keeps a and b. Where the types
// differ, the fixed value replaces the old one whole.
void MergeInto(nlohmann::json& base, const nlohmann::json& fixed) {
  for (auto it = fixed.begin(); it != fixed.end(); ++it) {
    auto cur = base.find(it.key());
    if (cur != base.end() && cur->is_object() && it->is_object()) {
      MergeInto(*cur, *it);
    } else {
      base[it.key()] = *it;
    }
  }
}

// Checks the profile path before it touches the disk, so a refused path creates nothing. Call it
// while no Chrome runs on the profile, because a running Chrome writes Preferences itself and
// would overwrite the result.
base::Status Prepare(const Dirs& d) {
  if (auto st = CheckProfile(d.profile); !st) return st;
  std::string def = d.profile + "/Default";
  for (const std::string& dir : {d.profile, def, d.downloads, d.home, d.tmp}) {
    if (auto st = MakeDir0700(dir); !st) return st;
  }
  std::string path = def + "/Preferences";
  // The variable shares its name with the namespace; base:: still finds the namespace, since
  // lookup before :: ignores variables.
  nlohmann::json base = nlohmann::json::object();
  if (auto raw = base::ReadStateFile(path)) {
    // Parses without exceptions. A damaged file, or one that is not an object, is dropped and the
    // preferences start from empty.
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (!j.is_discarded() && j.is_object()) base = std::move(j);
  }
  MergeInto(base, FixedPrefs(d));
  // The temporary name is fixed, so what an earlier run left there goes first: the exclusive create
  // never opens a file that is already there, a named pipe that would hold the open included.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  (void)::fchmod(fd, 0600);
  bool ok = base::WriteAll(fd, base.dump());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) return base::Fail(base::PathError("write", tmp, err));
  // The rename replaces the file in one step, so a reader sees either the old preferences or the
  // complete new ones.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(base::PathError("rename", tmp, errno));
  return {};
}

// The words are the ones the candidate table in Find uses; on another platform the empty word
// matches no candidate.
std::string PlatformWord() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "";
#endif
}

// The table is in order of preference and the first usable entry wins. When none fits, the result
// is an empty Found.
ChromeFinder::Found ChromeFinder::Find() const {
  struct Cand {
    const char* platform;
    const char* path;
    const char* kind;
  };
  static const Cand kCands[] = {
      {"darwin", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "chrome"},
      {"darwin", "/Applications/Chromium.app/Contents/MacOS/Chromium", "chromium"},
      {"darwin", "~/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "chrome"},
      {"darwin", "~/Applications/Chromium.app/Contents/MacOS/Chromium", "chromium"},
      {"linux", "/usr/bin/google-chrome", "chrome"},
      {"linux", "/usr/bin/google-chrome-stable", "chrome"},
      {"linux", "/opt/google/chrome/chrome", "chrome"},
      {"linux", "/usr/bin/chromium", "chromium"},
      {"linux", "/usr/bin/chromium-browser", "chromium"},
  };
  auto st_fn =
      stat_fn ? stat_fn : [](const std::string& p, struct stat* st) { return ::stat(p.c_str(), st); };
  for (const auto& c : kCands) {
    if (platform != c.platform) continue;
    std::string p = c.path;
    if (p.rfind("~/", 0) == 0) {
      // Without a home directory the "~/" entries cannot be expanded, so they are skipped.
      if (home.empty()) continue;
      // Dropping just the tilde keeps the slash, so "~/Applications" becomes home plus
      // "/Applications".
      p = home + p.substr(1);
    }
    struct stat st {};
    if (st_fn(p, &st) != 0) continue;
    // stat follows links, so a link to an executable file counts. One execute bit is enough,
    // whoever it belongs to.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    return {p, c.kind, true};
  }
  return {};
}

std::string LaunchConfig::ResolverRules() const {
  std::vector<std::string> rules;
  auto allowed = [&](const std::string& k) {
    for (const auto& h : hosts) {
      if (hands::HostCovers(k, h)) return true;
    }
    return false;
  };
  for (const auto& [k, v] : resolve) {  // a std::map iterates in sorted order
    // Without the wall, configured entries outside the allowed hosts are kept too.
    if (dns_wall && !allowed(k)) continue;
    rules.push_back("MAP " + k + " " + v);
  }
  for (const auto& [k, v] : pins) {
    // A configured address beats a pin for the same name, and a pin for a name outside the allowed
    // hosts is dropped with or without the wall.
    if (resolve.count(k) || !allowed(k)) continue;
    rules.push_back("MAP " + k + " " + v);
  }
  if (dns_wall) {
    // An allowed name resolves only to its checked address; its subdomains are left to the browser's
    // resolver, behind the request guard's own look.
    rules.push_back("MAP * ~NOTFOUND");
    for (const auto& h : hosts) {
      // A host with a configured address gets no exclusion, so its subdomains fall to the
      // catch-all unless another rule covers them.
      if (resolve.count(h)) continue;
      rules.push_back("EXCLUDE *." + h);
    }
  }
  std::string out;
  for (size_t i = 0; i < rules.size(); ++i) out += (i ? ", " : "") + rules[i];
  return out;
}

// Must follow the exclusions in ResolverRules: an EXCLUDE beats a MAP, so a name with an address
// still counts as unpinned when it lies below another allowed host. If one of the two changes, the
// other has to change with it.
bool LaunchConfig::Pinned(const std::string& host) const {
  if (!resolve.count(host) && !pins.count(host)) return false;
  for (const auto& h : hosts) {
    if (resolve.count(h)) continue;
    if (host.size() > h.size() && hands::HostCovers(host, h)) return false;  // under EXCLUDE *.h
  }
  return true;
}

std::vector<std::string> LaunchConfig::Flags() const {
  // Extra flags go first because Chrome takes the last value of a repeated switch, so they cannot
  // override the ones set here.
  std::vector<std::string> f = extra_flags;
  // A zero or negative size falls back to 1280 by 800.
  int w = width > 0 ? width : 1280, h = height > 0 ? height : 800;
  f.push_back("--user-data-dir=" + dirs.profile);
  f.push_back("--disk-cache-dir=" + dirs.profile + "/Cache");
  for (const char* s :
       {"--no-first-run",
        "--no-default-browser-check",
        "--use-mock-keychain",
        "--password-store=basic",
        "--disable-sync",
        "--disable-extensions",
        "--disable-component-extensions-with-background-pages",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-background-networking",
        "--disable-breakpad",
        "--disable-crash-reporter",
        "--disable-domain-reliability",
        "--metrics-recording-only",
        "--no-pings",
        "--mute-audio",
        "--block-new-web-contents",
        "--disable-site-isolation-trials",
        "--disable-features=IsolateOrigins,site-per-process,Translate,AutofillServerCommunication,"
        "OptimizationHints,MediaRouter,PasswordImport,PasswordLeakDetection,SafeBrowsing",
        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
        "--webrtc-ip-handling-policy=disable_non_proxied_udp"}) {
    f.push_back(s);
  }
  f.push_back("--window-size=" + std::to_string(w) + "," + std::to_string(h));
  f.push_back("--force-device-scale-factor=1");
  if (proxy_wall) {
    // The proxy address is a dead end: a request to a host outside the bypass list is sent there
    // instead of to the network.
    f.push_back("--proxy-server=http://127.0.0.1:9");
    // Chrome bypasses the proxy for loopback by default; this entry takes that back, so localhost
    // meets the dead end too. For shop.test the list becomes "<-loopback>;shop.test;*.shop.test".
    std::string bypass = "<-loopback>";
    for (const auto& host : hosts) bypass += ";" + host + ";*." + host;
    f.push_back("--proxy-bypass-list=" + bypass);
  } else {
    // Keeps Chrome from picking up the system's proxy settings.
    f.push_back("--no-proxy-server");
  }
  if (headless) {
    f.push_back("--headless");
    f.push_back("--hide-scrollbars");
  }
  if (no_sandbox) f.push_back("--no-sandbox");
  if (std::string rules = ResolverRules(); !rules.empty()) f.push_back("--host-resolver-rules=" + rules);
  return f;
}

// The window is for the user, so it runs with neither the proxy wall nor resolver rules. It uses
// the same profile as the tasks, which is how a sign-in made here is there for them later.
base::Result<std::vector<std::string>> LoginArgs(const Dirs& d, const std::string& address) {
  std::string page = "about:blank";
  if (!address.empty()) {
    std::string host = HostOf(address);
    if (host.empty() || !NewWall({host}).Check(address).empty()) return base::Fail(kErrLoginURL);
    page = address;
  }
  return std::vector<std::string>{"--user-data-dir=" + d.profile,
                                  "--disk-cache-dir=" + d.profile + "/Cache",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--use-mock-keychain",
                                  "--password-store=basic",
                                  "--no-proxy-server",
                                  "--disable-sync",
                                  "--disable-extensions",
                                  "--disable-component-update",
                                  "--disable-default-apps",
                                  "--disable-breakpad",
                                  "--disable-crash-reporter",
                                  "--metrics-recording-only",
                                  "--no-pings",
                                  "--disable-features=Translate,SafeBrowsing",
                                  page};
}

std::string InitScript() {
  std::string s = kScript;
  // Dumping the pattern as JSON gives a quoted script string with its backslashes doubled, so the
  // expression reaches RegExp unchanged.
  std::string pat = nlohmann::json(SecretPattern()).dump();
  size_t at = s.find("__SECRET_PATTERN__");
  if (at != std::string::npos) s.replace(at, std::string_view("__SECRET_PATTERN__").size(), pat);
  return s;
}

// Chrome puts its singleton socket in a directory below TMPDIR, and a path too long for a socket
// address would stop it from starting. The tail is 45 bytes long, so a tmp path of up to 62 bytes
// is used as it is and a longer one moves to a short directory under /tmp.
std::string ChromeTmp(const Dirs& d) {
  constexpr std::string_view kLockTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
  // sun_path holds 108 bytes with its terminating NUL.
  if (d.tmp.size() + kLockTail.size() < 108) return d.tmp;
  const std::string fallback = "/tmp/quivlets-browser-" + std::to_string(::geteuid());
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return d.tmp;
  struct stat st {};
  // Others can write to /tmp, so an existing entry is used only if it is a real directory, owned
  // by this user and closed to everyone else. lstat keeps a link from passing as its target.
  if (::lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return d.tmp;
  return fallback;
}

// Starts from a fixed list instead of the daemon's environment. A visible window also gets the
// display variables that are set and not empty; without them it could not reach the screen.
std::vector<std::string> ChromeEnv(const Dirs& d, bool visible) {
  std::vector<std::string> env = {"HOME=" + d.home, "TMPDIR=" + ChromeTmp(d), "PATH=/usr/bin:/bin",
                                  "LANG=en_US.UTF-8"};
  if (visible) {
    for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY"}) {
      if (const char* v = std::getenv(k); v && *v) env.push_back(std::string(k) + "=" + v);
    }
  }
  return env;
}

// The guard matters because kill(-1) would signal every process this user may signal, and kill(0)
// the daemon's own group. The leader is also signalled by itself, in case no group with its number
// exists.
void KillGroup(int pid) {
  if (pid <= 1) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

namespace {
// Processes of ours whose command line carries the crash database of this profile's home: Chrome's
// crash handler, which leaves Chrome's process group (it double-forks into a session of its own).
std::vector<int> Strays(const Dirs& d) {
  std::vector<int> out;
  if (d.home.empty()) return out;
  // The closing slash keeps a home such as /x/home from matching /x/home2.
  std::string mark = "--database=" + d.home + "/";
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips the entries of /proc that are not plain numbers, and process 1.
    if (pid <= 1 || !end || *end != 0) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    std::string arg;
    // The arguments are separated by NUL bytes. A process that exits during the scan reads as
    // empty and is passed over.
    while (std::getline(in, arg, '\0')) {
      if (arg.rfind(mark, 0) == 0) {
        out.push_back(static_cast<int>(pid));
        break;
      }
    }
  }
  ::closedir(proc);
  return out;
}
}  // namespace

// Returns how many processes were signalled, not how many are gone; StraysAlive tells when they
// are.
int KillStrays(const Dirs& d) {
  auto pids = Strays(d);
  for (int pid : pids) ::kill(pid, SIGKILL);
  return static_cast<int>(pids.size());
}

bool StraysAlive(const Dirs& d) { return !Strays(d).empty(); }

namespace {
// The live Chrome that holds the profile's singleton lock ("host-pid"), or 0.
int ProfileHolder(const Dirs& d) {
  char buf[512];
  ssize_t n = ::readlink((d.profile + "/SingletonLock").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  std::string target(buf, static_cast<size_t>(n));
  // Host names may contain dashes, so the last one is taken: "my-laptop-4242" gives 4242.
  size_t dash = target.rfind('-');
  if (dash == std::string::npos) return 0;
  int pid = std::atoi(target.c_str() + dash + 1);
  if (pid <= 1) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string arg, want = "--user-data-dir=" + d.profile;
  while (std::getline(in, arg, '\0')) {
    // A lock can outlive its Chrome and the number can go to another process, so the pid counts
    // only if its command line names exactly this profile.
    if (arg == want) return pid;
  }
  return 0;
}
}  // namespace

// Waits in two rounds: up to the limit for the holder to leave by itself, then, after killing its
// group, up to five more seconds. Only a holder that outlasts both is an error. With a limit of
// zero a held profile is killed on the first pass.
base::Status WaitProfileFree(const Dirs& d, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    int pid = ProfileHolder(d);
    // Tested before the deadline, so a free profile succeeds even when the time is already up.
    if (pid == 0) return {};
    if (std::chrono::steady_clock::now() >= until) {
      if (killed)
        return base::Fail("browserhand: the profile is still held by process " + std::to_string(pid));
      // Past the wait it is a Chrome of this profile that will not go: ours, so it is ended.
      KillGroup(pid);
      killed = true;
      until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool GroupAlive(int pid) {
  if (pid <= 1) return false;
  // Signal 0 delivers nothing and just tests whether the group exists. EPERM means it exists but
  // may not be signalled. A dead process that has not been reaped still counts as alive here.
  return ::kill(-pid, 0) == 0 || errno == EPERM;
}

}  // namespace quiv::browserhand
