// Updates on Linux come from the package manager: the package installs
// <prefix>/share/quivlets-node/version (one x.y.z line) and whatsnew.txt beside it. The glue watches
// that folder (the package manager replaces files by rename) and checks at start and on the user's
// "check"; a newer installed version than the running one is an update that is ready, and its
// install is the relaunch of the installed program, which the update controller may hold while the
// user is at work. There is no feed: the shell never fetches or replaces itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/helper/helper.h"
#include "internal/updater/updater.h"

namespace quiv::upkit {

using Logf = std::function<void(std::string_view)>;

struct Update {
  std::string version;  // as shown
  std::string build;
  bool critical = false;
  bool feed_signed = false;
  bool staged = false;
};

struct Hooks {
  std::function<void()> before_install;
  std::function<void(const std::string&)> aborted;
  std::function<void()> rejected;
  std::function<void()> checking;
  std::function<void(const Update&)> found;
  std::function<void(const Update&)> ready;
  std::function<bool(std::function<void()> release)> gate;
  std::function<void()> auto_changed;
  Logf logf;
};

inline const base::Error kErrNotLinked = base::Error::Sentinel("upkit: not linked into this build");

// The package's version file: its one x.y.z line, else empty (no update).
std::string ReadVersionFile(const std::string& path);
// a > b, both x.y.z.
bool Newer(std::string_view a, std::string_view b);

class Glue {
 public:
  struct Config {
    std::string share_dir;        // holds "version" and "whatsnew.txt"
    std::string running_version;  // this program's build version
    std::string program;          // the installed program, started again by the install
    // Starts the program again; null: replaces this process with it (execv).
    std::function<void(const std::string& program)> relaunch;
    std::shared_ptr<clock::Clock> clock;
  };
  explicit Glue(Config c);
  ~Glue();
  Glue(const Glue&) = delete;
  Glue& operator=(const Glue&) = delete;

  // Once: keeps the hooks, watches the folder and checks. Later calls do nothing.
  base::Status Start(Hooks hooks);
  base::Status CheckForUpdates();
  base::Status Install();
  base::Status SetAutomatic(bool) { return base::Fail(kErrNotLinked); }
  bool Automatic() const { return false; }
  clock::Time LastCheck();
  std::string FeedHost() const { return ""; }
  std::string NotesPath() const { return c_.share_dir + "/whatsnew.txt"; }
  // The package's share folder is there to watch (an installed program; a build tree without it
  // has no updates).
  bool Configured() const;

  struct Impl;

 private:
  void Check();
  Config c_;
  std::unique_ptr<Impl> impl_;
};

// The hooks as the app wires them to its controller.
Hooks HooksFor(updater::Controller* ctl, Logf logf);

// The daemon's unit as the coordinator's Helper and Keeper.
class UnitHelper final : public updater::Helper, public updater::Keeper {
 public:
  explicit UnitHelper(helper::Units* units) : units_(units) {}
  base::Status Register() override { return units_->Register(units_->Label()); }
  bool Registered() override { return helper::On(units_->AgentStatus(units_->Label())); }
  base::Status Unregister() override { return units_->Unregister(units_->Label()); }
  base::Status Start() override { return units_->Start(); }
  base::Status Stop() override { return units_->Stop(); }

 private:
  helper::Units* units_;
};

// The word the front end gets for an install request: empty, "update_busy:<reason>",
// "update_not_now" or "update_failed".
std::string InstallWord(const base::Status& st);

}  // namespace quiv::upkit
