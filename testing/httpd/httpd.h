// A small loopback HTTP server for tests that drive a real browser: fixed pages by path, and a log of
// every request (its Host header and target), so a test can see what reached the network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quiv::testing {

struct Hit {
  std::string host;    // the Host header without its port
  std::string target;  // the request target
};

class Httpd {
 public:
  // On loopback at a free port, or at the given address and port ("0.0.0.0", 80: every address).
  static base::Result<std::unique_ptr<Httpd>> Start(const std::string& address = "127.0.0.1", int port = 0);
  ~Httpd();
  int Port() const;
  // Serves `body` for GET `path` (any host); unknown paths answer 404.
  void Page(const std::string& path, const std::string& content_type, const std::string& body);
  // Answers GET `path` with a 302 to `location`.
  void Redirect(const std::string& path, const std::string& location);
  std::vector<Hit> Hits() const;
  size_t HitsFor(const std::string& host) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quiv::testing
