// Package-private: the test cloud's listeners and server threads. The network stack stays in
// network.cc and the session files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "testing/cloud/core.h"

namespace quiv::testcloud {

class Network {
 public:
  virtual ~Network() = default;  // stops accepting, stops the threads and joins them
  // The port of a service (plain or TLS), or 0 when it has none.
  virtual unsigned short Port(std::string_view service, bool tls) const = 0;
  virtual std::vector<std::string> Services() const = 0;
  // Starts accepting on every listener and runs the given number of server threads.
  virtual void Serve(int threads) = 0;
  // Closes both listeners of a service (its open connections stay), or opens them again on the same
  // ports. Done when it returns.
  virtual base::Status SetListening(std::string_view service, bool on) = 0;
};

// Binds a plain and a TLS listener on loopback for every service; nothing is served before Serve.
base::Result<std::unique_ptr<Network>> Listen(Core& core, const std::vector<std::string>& services);

}  // namespace quiv::testcloud
