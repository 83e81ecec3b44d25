// The daemon's systemd user unit and the app's XDG autostart entry: their states as one word, the
// "Open at login" pair behind the settings switch, the one-time first-launch registration, and the
// unit's process stop and start for the update coordinator. Every systemd question goes through
// `systemctl --user`; anything it prints that is not plainly understood reads "unsupported".
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::helper {

// "not_registered", "enabled", "requires_approval", "not_found" or "unsupported".
using Status = std::string;

// "enabled" or "requires_approval".
bool On(std::string_view s);

// One run of the unit runner: whether it ran, its exit status, its standard output and error together.
struct RunResult {
  bool ran = false;
  int exit = -1;
  std::string output;
};
using RunFn = std::function<RunResult(const std::vector<std::string>& args)>;

// Runs `program` with `args` (no shell), collecting both outputs.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args);

// The first executable "systemctl" in the absolute folders of `path_env` (the session's PATH), else
// /usr/bin/systemctl.
std::string FindSystemctl(const char* path_env);

// A unit name that can be handed to systemctl as one argument: not empty, no "/", blank, tab or line
// feed, and not an option.
base::Status CheckUnit(std::string_view unit);

// The user manager through systemctl. `label` is the daemon's unit ("com.quivlets.node.service").
class Units {
 public:
  struct Config {
    std::string label;
    std::string systemctl = "/usr/bin/systemctl";
    RunFn run;  // replaces running `systemctl` when set
    // The app's environment, for the display variables the unit's daemon needs; null: getenv.
    std::function<const char*(const char*)> env;
  };
  explicit Units(Config c);

  Status AgentStatus(std::string_view unit);
  // import-environment of the display variables that are set, then enable --now: the daemon's hands
  // and the programs it starts see the person's display, which a user manager started before the
  // desktop does not have.
  base::Status Register(std::string_view unit);
  base::Status Unregister(std::string_view unit);  // disable --now
  // start, after a daemon-reload when the manager says the unit changed on disk (an update).
  base::Status Start();
  base::Status Stop();  // stop; a unit that is not loaded is stopped
  std::vector<std::string> StartArgs() const;
  std::vector<std::string> StopArgs() const;
  const std::string& Label() const { return c_.label; }

 private:
  RunResult Run(const std::vector<std::string>& args);
  base::Status Change(std::string_view verb, std::vector<std::string> args, bool not_loaded_ok = false);
  Config c_;
};

// The app's XDG autostart entry at `path`: "enabled" when it exists without Hidden=true.
Status MainStatus(const std::string& path);
// Writes the entry (0600, by temporary file and rename) that starts `exec` with "--login-item"; its
// TryExec makes the session skip it once the program is removed.
base::Status RegisterMain(const std::string& path, const std::string& exec);
base::Status UnregisterMain(const std::string& path);
// This start came from the autostart entry.
bool LaunchedAsLoginItem(const std::vector<std::string>& args);

// The one-time markers: "registered-on-first-launch\n", folder 0700, file 0600.
base::Status WriteMarker(const std::string& path);

class Enroller {
 public:
  virtual ~Enroller() = default;
  virtual Status Set(bool on) = 0;
  virtual Status State() = 0;
};

class Login final : public Enroller {
 public:
  using StatusFn = std::function<Status(std::string_view)>;
  using CallFn = std::function<base::Status(std::string_view)>;
  Login(std::string plist, StatusFn status, CallFn reg, CallFn unreg);
  Login& WithApp(std::function<Status()> status, std::function<base::Status()> reg,
                 std::function<base::Status()> unreg);

  Status State() override;
  Status Set(bool on) override;
  std::string EnrollApp(const std::string& marker);

 private:
  Status AppState() { return app_status_ ? app_status_() : "unsupported"; }
  std::string plist_;
  StatusFn status_;
  CallFn register_, unregister_;
  std::function<Status()> app_status_;
  std::function<base::Status()> app_register_, app_unregister_;
  std::mutex mu_;
};

// The program is a root-installed file in root-owned folders: the only kind of shell the daemon's peer
// wall accepts. A copy anywhere else counts as running from a disk image.
bool Installed(const std::string& program);

// The first-launch registration's result word. `installed` tells whether the program is a
// root-installed file (the daemon refuses any other shell); null counts as installed.
std::string FirstLaunch(Enroller* e, const std::string& marker, const std::string& app_path,
                        const std::string& bundled_unit, const std::string& legacy_unit,
                        const std::function<bool(const std::string&)>& installed);

}  // namespace quiv::helper
