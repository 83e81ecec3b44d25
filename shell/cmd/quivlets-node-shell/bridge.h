// The one service the app binds into its pages. Here: its record's start and stop, which start the
// daemon link when the window shell starts its services and, when it stops them, close the link and
// then run the app's shutdown list in order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/nodelink/link.h"
#include "internal/winkit/winkit.h"

namespace quiv::shellmain {

class Bridge {
 public:
  explicit Bridge(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

  // Filled during start-up, before the window shell starts its services.
  void SetLink(nodelink::Link* link);
  void AddShutdown(std::string name, std::function<void()> fn);

  // The window shell's start hook: fails with "bridge: no link configured" without a link.
  base::Status ServiceStartup();
  // The stop hook: closes the link, then runs the shutdown list in order; never fails.
  void ServiceShutdown();
  bool Started() const;

  // The service "main.Bridge" as the window shell binds it.
  winkit::BoundService Service();

 private:
  void Log(std::string_view line) const {
    if (log_) log_(line);
  }

  const std::function<void(std::string_view)> log_;
  mutable std::mutex mu_;  // guards link_, shutdown_, started_
  nodelink::Link* link_ = nullptr;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown_;
  bool started_ = false;
};

}  // namespace quiv::shellmain
