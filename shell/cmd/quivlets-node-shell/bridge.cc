#include "cmd/quivlets-node-shell/bridge.h"

namespace quiv::shellmain {

void Bridge::SetLink(nodelink::Link* link) {
  std::lock_guard<std::mutex> l(mu_);
  link_ = link;
}

void Bridge::AddShutdown(std::string name, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  shutdown_.emplace_back(std::move(name), std::move(fn));
}

base::Status Bridge::ServiceStartup() {
  nodelink::Link* link;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!link_) return base::Fail("bridge: no link configured");
    started_ = true;
    link = link_;
  }
  link->Start();
  Log("bridge: link started");
  return {};
}

void Bridge::ServiceShutdown() {
  nodelink::Link* link;
  std::vector<std::pair<std::string, std::function<void()>>> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    link = link_;
    list = shutdown_;
  }
  if (link) link->Close();
  for (auto& [name, fn] : list) {
    // Each step is named in the log, so a shutdown that hangs shows where.
    Log("shutdown: " + name);
    if (fn) fn();
  }
  Log("bridge: shut down cleanly");
}

bool Bridge::Started() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

winkit::BoundService Bridge::Service() {
  winkit::BoundService s;
  s.name = "main.Bridge";
  s.start = [this] { return ServiceStartup(); };
  s.stop = [this] { ServiceShutdown(); };
  s.call = [](std::string_view method, std::string_view, std::string_view) -> base::Result<std::string> {
    // The page methods come with the bridge's own part; until then each says so.
    return base::Fail("bridge: not_available_yet (" + std::string(method) + ")");
  };
  return s;
}

}  // namespace quiv::shellmain
