// The private browser profile: where Chrome is, the profile's folders and their fixed preferences,
// the launch flags with their network walls, the page script, and Chrome's process group.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/hands/browserhand/hostcheck.h"

namespace quiv::browserhand {

struct Dirs {
  std::string profile, downloads, home, tmp;
};

Dirs DirsFor(const std::string& state_dir);

// Recognisable through wrapping; the refused path is in the text after the prefix.
inline const base::Error kErrUnsafeProfile = base::Error::Sentinel("browserhand: refusing a profile at ");
base::Status CheckProfile(const std::string& profile);
// Checks and creates the folders and merges the fixed preferences into the profile's own.
base::Status Prepare(const Dirs& d);
// Merges `fixed` into `base`: objects recursively, every other value replaced.
void MergeInto(nlohmann::json& base, const nlohmann::json& fixed);

struct ChromeFinder {
  std::string platform;
  std::string home;
  std::function<int(const std::string&, struct stat*)> stat_fn;
  struct Found {
    std::string path, kind;
    bool found = false;
  };
  Found Find() const;
};

// The build target's platform word.
std::string PlatformWord();

struct LaunchConfig {
  std::string chrome_path;
  Dirs dirs;
  bool headless = false;
  bool no_sandbox = false;
  std::vector<std::string> hosts;
  bool dns_wall = false;
  bool proxy_wall = false;
  std::map<std::string, std::string> resolve;  // the test rig's own pairs, taken unchecked
  // The allowed names resolved and checked before the start, each with the address the browser is
  // given for it; a name not here (and not the rig's) does not resolve in the browser at all.
  std::map<std::string, std::string> pins;
  // Subdomains of the allowed hosts are resolved by the browser; the request guard checks each with
  // this resolver first (the system's when unset).
  HostResolver resolver;
  std::vector<std::string> extra_flags;
  int width = 0, height = 0;

  std::vector<std::string> Flags() const;
  std::string ResolverRules() const;
  // Whether the browser takes the host's address from the rules alone (the rig's pair or a pin that no
  // subdomain exclusion of another allowed host overrides), so the request guard need not look.
  bool Pinned(const std::string& host) const;
};

base::Result<std::vector<std::string>> LoginArgs(const Dirs& d, const std::string& address);
inline const base::Error kErrLoginURL =
    base::Error::Sentinel("browserhand: the login window opens http and https pages only");

std::string InitScript();

// The environment of a Chrome we start: nothing of ours but, for a visible one, the display.
std::vector<std::string> ChromeEnv(const Dirs& d, bool visible);

// The TMPDIR a Chrome gets: the profile's own folder, unless the browser's lock socket in it
// ("<tmp>/org.chromium.Chromium.XXXXXX/SingletonSocket") would not fit a unix socket address, where
// Chrome refuses to start. Then a private folder of this user in /tmp, made 0700 and taken only while
// it is a real folder owned by the user with no access for others; the profile's folder otherwise.
std::string ChromeTmp(const Dirs& d);

void KillGroup(int pid);
// Chrome's crash handler leaves the browser's process group; these find it by the profile's home.
int KillStrays(const Dirs& d);
bool StraysAlive(const Dirs& d);
// Waits until no live Chrome holds the profile's singleton lock: a Chrome started while the last
// one is still dying would hand its start to that one and leave the new pipe dead.
base::Status WaitProfileFree(const Dirs& d, std::chrono::milliseconds limit);
bool GroupAlive(int pid);

}  // namespace quiv::browserhand
