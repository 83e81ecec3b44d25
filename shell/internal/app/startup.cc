#include "internal/app/startup.h"

#include <filesystem>

#include "internal/app/markers.h"
#include "internal/replyauth/replyauth.h"

namespace quiv::app {

namespace {

std::string ErrText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

}  // namespace

NoticePoster::NoticePoster(fdnotify::Poster* inner, Logf logf,
                           std::function<base::Status(std::string_view)> harden,
                           std::function<int(std::string_view)> options)
    : inner_(inner), logf_(std::move(logf)), harden_(std::move(harden)), options_(std::move(options)) {
  if (!harden_) harden_ = replyauth::Harden;
  if (!options_) options_ = replyauth::Options;
}

base::Status NoticePoster::RegisterWithReply(const std::string& category,
                                             const std::vector<notifier::Action>& actions,
                                             const std::string& placeholder, const std::string& button) {
  if (auto st = inner_->RegisterWithReply(category, actions, placeholder, button); !st) return st;
  // Where the server gives the category no reply field, a reply is written in the panel: nothing to
  // harden.
  if (!inner_->HasReply(category)) return {};
  if (auto st = harden_(category); !st) {
    if (logf_)
      logf_("notify: Reply on " + category + " could not be set to require unlock: " + st.error().Text());
    return {};
  }
  if (logf_)
    logf_("notify: Reply on " + category + " requires unlock (action options " +
          std::to_string(options_(category)) + ")");
  return {};
}

Notices::Notices(NoticesConfig c)
    : c_(std::move(c)), answers_(std::make_shared<std::atomic<notifier::Router*>>(nullptr)) {
  fdnotify::Client::Config fc;
  fc.address = c_.address;
  fc.app_name = c_.app_name;
  fc.desktop_entry = c_.desktop_entry;
  fc.logf = c_.logf;
  // The client answers on its own loop: only once the router exists, and never after Close.
  fc.on_response = [answers = answers_](const notifier::Response& r) {
    if (notifier::Router* router = answers->load()) router->Respond(r);
  };
  if (auto client = fdnotify::Client::Open(fc)) {
    client_ = std::move(*client);
    fd_ = std::make_unique<fdnotify::Poster>(client_.get());
    poster_ = std::make_unique<NoticePoster>(fd_.get(), c_.logf);
    native_ = std::make_unique<notifyauth::Native>(client_.get());
  } else if (c_.logf) {
    c_.logf("notify: no desktop notifications: " + client.error().Text());
  }
  notifier::Router::Config rc;
  rc.post = poster_.get();
  rc.host = c_.host;
  rc.call = c_.call;
  rc.logf = c_.logf;
  rc.req = native_.get();
  rc.rd = native_.get();
  rc.marker = NotifyMarker(c_.support_dir);
  rc.failed = NotifyFailMarker(c_.support_dir, c_.channel, c_.version);
  rc.wait = c_.wait;
  rc.clock = c_.clock;
  rc.executor = c_.executor;
  router_ = std::make_unique<notifier::Router>(std::move(rc));
  answers_->store(router_.get());
}

Notices::~Notices() {
  Close();
  client_.reset();  // its loop ends
}

// The router stays usable after a close: a page's late attach or permission read may still reach it
// from the Bridge's threads, and it reads the server through the client, so the client lives as long
// as the notices do. Answers that arrive after the close are dropped.
void Notices::Close() {
  answers_->store(nullptr);
  if (router_) router_->Wait();
}

base::Status Notices::PostSample() {
  if (!poster_) return base::Fail("notify: no desktop notifications in this session");
  return poster_->Post("sitting-sample", "A thought to keep", "Tap Open or Discard to see the buttons work.",
                       "quivlets.draft", {});
}

void AfterStart(const AfterStartConfig& c) {
  auto log = [&](const std::string& l) {
    if (c.logf) c.logf(l);
  };
  auto env = [&](const char* name) -> std::string {
    const char* v = c.env ? c.env(name) : nullptr;
    return v ? v : "";
  };
  // The status only: reading it opens no capture device.
  const std::string word = c.mic ? c.mic->Authorization() : "unknown";
  log("mic: authorization=" + word +
      " (status read only; no capture device opened; the shell owns the microphone for hold-to-talk and "
      "voice "
      "notes)");
  if (env("QUIVLETS_NODE_MIC_ENUM") == "1") {
    auto* devices = dynamic_cast<voicecap::DeviceBackend*>(c.mic);
    if (devices) {
      log("mic: enumeration flag ON: " + std::to_string(devices->Devices().size()) +
          " capture devices, err=<nil>");
    } else {
      log("mic: enumeration flag ON: 0 capture devices, err=voicecap: this microphone lists no devices");
    }
  } else {
    log("mic: device enumeration off (set QUIVLETS_NODE_MIC_ENUM=1)");
  }
  if (c.notices) c.notices->Router().Start();
  if (!c.test_build || !c.notices) return;
  if (env("QUIVLETS_NODE_REQUEST_NOTIFICATIONS") == "1")
    log("notify: authorization requested (sitting): permission=" + c.notices->Router().RequestPermission());
  if (env("QUIVLETS_NODE_SITTING_BANNER") == "1")
    log("notify: sample banner posted (sitting): err=" + ErrText(c.notices->PostSample()));
}

void FirstLaunchHelper(const FirstLaunchConfig& c) {
  if (c.test_build) return;
  auto log = [&](const std::string& l) {
    if (c.logf) c.logf(l);
  };
  if (c.support_dir.empty() || c.program.empty() || c.config_home.empty() || c.unit.empty()) {
    log("shell: first launch helper registration: skip:no_folders");
    return;
  }
  namespace fs = std::filesystem;
  // The packaged unit beside the program (<prefix>/lib/systemd/user), the user's own in the config
  // folder.
  const fs::path prefix = fs::path(c.program).parent_path().parent_path();
  const std::string bundled = (prefix / "lib" / "systemd" / "user" / c.unit).string();
  const std::string legacy = (fs::path(c.config_home) / "systemd" / "user" / c.unit).string();
  auto installed = c.installed ? c.installed : [](const std::string& p) { return helper::Installed(p); };
  const std::string result = helper::FirstLaunch(c.login, c.support_dir + "/first-launch-helper.done",
                                                 c.program, bundled, legacy, installed);
  log("shell: first launch helper registration: " + result);
  if (result != "skip:running_from_disk_image" && c.login) {
    const std::string app = c.login->EnrollApp(c.support_dir + "/app-login.done");
    log("shell: first launch app login item: " + app);
    if (app.starts_with("registered:")) {
      if (c.arm_login_note) c.arm_login_note();
      if (c.panel_visible && c.panel_visible() && c.say_login_note) c.say_login_note();
    }
  }
  // A program that is not installed is one the user runs from where it was built or unpacked, on
  // purpose: there is no Applications folder to move it to, so it gets no notice.
  if (result.starts_with("registered:requires_approval") && c.notice) c.notice("update.firstrun_approve");
}

}  // namespace quiv::app
