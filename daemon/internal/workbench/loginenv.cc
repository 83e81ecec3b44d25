// The environment every child of the manager gets, and the PATH the user's login shell reports.
#include <string>
#include <thread>
#include <vector>

#include "internal/workbench/manager.h"

namespace quiv::workbench {

namespace {
constexpr const char* kFallbackPath = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";
constexpr std::string_view kMarker = "__WB_PATH__";
}  // namespace

std::string Manager::QueryLoginPath() {
  std::string script = "printf '" + std::string(kMarker) + "%s" + std::string(kMarker) + "' \"$PATH\"";
  std::vector<std::string> argv = {cfg_.shell, "-l", "-c", script};
  if (cfg_.on_exec) cfg_.on_exec(argv);
  ProcSpec spec;
  spec.argv = argv;
  spec.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
              "HOME=" + cfg_.home,
              "USER=" + cfg_.user,
              "LOGNAME=" + cfg_.user,
              "SHELL=" + cfg_.shell,
              "LANG=" + cfg_.lang,
              "TERM=xterm-256color"};
  spec.dir = cfg_.home;
  auto res = Run(spec, std::chrono::seconds(10), life_);
  // Closed meanwhile: the shell's group was ended; nothing was read, and nothing is worth a line.
  if (life_.Err()) return kFallbackPath;
  if (!res || !res->Ok()) {
    std::string why = res ? res->Describe() : res.error().Text();
    cfg_.warn(fmt::format("workbench: login PATH not read ({}); using the fallback PATH", why));
    return kFallbackPath;
  }
  const std::string& out = res->out;
  size_t first = out.find(kMarker);
  size_t last = out.rfind(kMarker);
  if (first == std::string::npos || last == std::string::npos || first + kMarker.size() > last)
    return kFallbackPath;
  std::string value = out.substr(first + kMarker.size(), last - first - kMarker.size());
  if (value.empty() || value.find('\n') != std::string::npos || value.find('\0') != std::string::npos) {
    return kFallbackPath;
  }
  return value;
}

void Manager::StartLoginQuery() {
  auto publish = [this](std::string path) {
    if (cfg_.claude_bin.find('/') == std::string::npos) path = WithClaudeDirs(path, cfg_.home);
    {
      std::unique_lock<std::shared_mutex> l(path_mu_);
      login_path_ = std::move(path);
    }
    std::lock_guard<std::mutex> l(login_mu_);
    login_known_ = true;
    login_cv_.notify_all();
  };
  {
    // Until the answer, what is known is the fallback (widened as the answer will be).
    std::string known = kFallbackPath;
    if (cfg_.claude_bin.find('/') == std::string::npos) known = WithClaudeDirs(known, cfg_.home);
    std::unique_lock<std::shared_mutex> l(path_mu_);
    login_path_ = known;
  }
  if (!cfg_.login_path.empty()) {
    publish(cfg_.login_path);
    return;
  }
  // The daemon is ready without it: a profile that loads a language manager takes seconds, and
  // nothing before a client's first session needs the PATH.
  login_thread_ = std::thread([this, publish] { publish(QueryLoginPath()); });
}

void Manager::AwaitLoginPath() const {
  std::unique_lock<std::mutex> l(login_mu_);
  login_cv_.wait(l, [&] { return login_known_; });
}

std::string Manager::KnownLoginPath() const {
  std::shared_lock<std::shared_mutex> l(path_mu_);
  return login_path_;
}

std::string Manager::LoginPath() const {
  AwaitLoginPath();
  return KnownLoginPath();
}

std::vector<std::string> Manager::Env() const {
  std::vector<std::string> env = {"PATH=" + KnownLoginPath(), "HOME=" + cfg_.home,   "USER=" + cfg_.user,
                                  "LOGNAME=" + cfg_.user,     "SHELL=" + cfg_.shell, "LANG=" + cfg_.lang,
                                  "TERM=xterm-256color"};
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    auto it = cfg_.hook_env.find(name);
    if (it != cfg_.hook_env.end() && !it->second.empty()) env.push_back(std::string(name) + "=" + it->second);
  }
  return env;
}

}  // namespace quiv::workbench
