/*
 * Answers command lines that need no window and supplies small pieces for an app that does start.
 * InfoCLI and HelperCLI share one contract: each looks at args[1] and returns an exit status when
 * it handled the switch, or nullopt so that the caller goes on. They write only to the streams
 * handed in, and HelperCLI reaches the service manager only through the LaunchAgent it is given.
 * SmokeSeconds parses and caps a count of the kind ArmSmoke schedules its quit with.
 */
#include "internal/app/entry.h"

#include <charconv>

namespace quiv::app {

namespace {

class Unsupported final : public LaunchAgent {
 public:
  std::string Status(std::string_view) override { return "unsupported"; }
  base::Status Register(std::string_view) override {
    return base::Fail("helper: no service manager in this build");
  }
  base::Status Unregister(std::string_view) override {
    return base::Fail("helper: no service manager in this build");
  }
};

}  // namespace

std::unique_ptr<LaunchAgent> NoServiceManager() { return std::make_unique<Unsupported>(); }

std::optional<int> HelperCLI(const std::vector<std::string>& args, std::string_view default_plist,
                             LaunchAgent& agent, std::ostream& out, std::ostream& err) {
  // args[0] is the program's own name, so fewer than two entries means no switch was given.
  if (args.size() < 2) return std::nullopt;
  const std::string& cmd = args[1];
  // Chosen by count, not content: an empty args[2] still replaces the default.
  std::string plist = args.size() > 2 ? args[2] : std::string(default_plist);
  if (cmd == "--helper-status") {
    out << agent.Status(plist) << "\n";
    return 0;
  }
  if (cmd == "--register-helper") {
    auto st = agent.Register(plist);
    if (!st) err << "register-helper: " << st.error().Text() << "\n";
    // The status is printed after a failure too: it tells the user what to do next.
    out << agent.Status(plist) << "\n";
    // The exit status follows Register alone, whatever Status printed.
    return st ? 0 : 1;
  }
  if (cmd == "--unregister-helper") {
    auto st = agent.Unregister(plist);
    if (!st) {
      err << "unregister-helper: " << st.error().Text() << "\n";
      return 1;
    }
    out << agent.Status(plist) << "\n";
    return 0;
  }
  return std::nullopt;
}

std::optional<int> InfoCLI(const std::vector<std::string>& args, std::string_view app_name,
                           std::string_view version, std::ostream& out) {
  if (args.size() < 2) return std::nullopt;
  const std::string& cmd = args[1];
  if (cmd == "--version") {
    out << "quivlets-node-shell " << version << "\n";
    return 0;
  }
  if (cmd != "--help" && cmd != "-h") return std::nullopt;
  out << "Usage: quivlets-node-shell [SWITCH]\n"
      << "\n"
      << app_name << ", the desktop app of Quivlets Node: the tray item, the panel, the rooms,\n"
      << "call and canvas windows. Without a switch it starts (or shows the copy already running).\n"
      << "\n"
      << "Switches:\n"
      << "  --register-helper    switch the Quivlets service on: it starts now and at every login\n"
      << "  --unregister-helper  switch the Quivlets service off, now and at login\n"
      << "  --helper-status      print the service's state: enabled, not_registered, not_found\n"
      << "                       or, without a user service manager, unsupported\n"
      << "  --login-item         start quietly, with no panel (the desktop's autostart entry)\n"
      << "  --version            print the version\n"
      << "  --help               print this help\n";
  return 0;
}

std::string PanelFramePath(std::string_view support_dir) {
  // Without this, an empty folder would give "/panel-frame.json", a file at the filesystem root.
  if (support_dir.empty()) return {};
  return std::string(support_dir) + "/panel-frame.json";
}

std::optional<int> SmokeSeconds(const char* value) {
  if (!value || !*value) return std::nullopt;
  std::string_view v(value);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // On overflow from_chars leaves n untouched but moves end past the digits. So
  // "99999999999999999999" is capped here, while the same digits followed by "x", or led by a
  // minus, fall through to nullopt.
  if (ec == std::errc::result_out_of_range && end == v.data() + v.size() && v[0] != '-') return 86400;
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  // The cap comes before the cast, so the value fits an int.
  return static_cast<int>(std::min<long long>(n, 86400));
}

// The callbacks run after this function has returned, so each one holds its own copy of `log` and
// of its action. The three timers are independent: with `seconds` at 3, quit comes due before the
// hide at 4 s.
void ArmSmoke(clock::Clock& clock, int seconds, const std::function<void(std::string_view)>& log,
              std::function<void()> show, std::function<void()> hide, std::function<void()> quit,
              std::vector<std::shared_ptr<clock::Timer>>& keep) {
  keep.push_back(clock.AfterFunc(std::chrono::seconds(2), [log, show] {
    log("smoke: showing panel");
    show();
  }));
  keep.push_back(clock.AfterFunc(std::chrono::seconds(4), [log, hide] {
    log("smoke: hiding panel");
    hide();
  }));
  keep.push_back(clock.AfterFunc(std::chrono::seconds(seconds), [log, quit, seconds] {
    log("smoke: " + std::to_string(seconds) + "s elapsed, quitting");
    quit();
  }));
}

void HidePanelOnClose(winkit::Window& panel, std::function<void()> hide) {
  // The hook owns `hide` from here on, so whatever `hide` captures by reference must outlive the
  // panel's use of it.
  panel.OnClosing([hide = std::move(hide)] {
    hide();
    return true;
  });
}

}  // namespace quiv::app
