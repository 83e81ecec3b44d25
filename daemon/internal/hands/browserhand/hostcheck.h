// Where an allowed host really is: the browser hand resolves each name itself, refuses one that
// answers with an address of this machine or its networks (a plan by name must not become a reader of
// local services), and pins the checked address for the browser, so a later answer cannot move it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::browserhand {

// A name's addresses as numeric text ("203.0.113.7", "2001:db8::1"), or an error when it does not
// resolve.
using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (the hosts file, then DNS).
HostResolver SystemResolver();

// True for an address the browser must never be sent to by name: loopback, link-local, private,
// unique-local, shared (CGNAT), multicast, broadcast, reserved or unspecified, in IPv4, IPv6 and
// IPv4 embedded in IPv6 (mapped or compatible). Text that is no address is refused too.
bool LocalAddress(std::string_view ip);

struct HostCheck {
  bool found = false;    // the name resolved
  bool refused = false;  // some answer is a local address
  std::string pin;       // the address the browser is given: the first IPv4 answer, else "[v6]"
};
// Resolves the name and checks every answer: one local answer refuses the name.
HostCheck CheckHost(const HostResolver& resolve, const std::string& host);

}  // namespace quiv::browserhand
