// The session's view of the cloud REST client: refresh, logout and probe, with the client's errors
// marked as the session recognises them.
#pragma once

#include <memory>

#include "internal/apivell/apivell.h"
#include "internal/session/api.h"

namespace quiv::rader {

class ApivellRest : public session::Api {
 public:
  explicit ApivellRest(std::shared_ptr<apivell::Client> client) : client_(std::move(client)) {}
  base::Result<std::string> Refresh(const base::Context& ctx, const std::string& token) override;
  base::Result<bool> Logout(const base::Context& ctx, const std::string& token) override;
  base::Status Probe(const base::Context& ctx, const std::string& token) override;

  // The client's error with the session's marks added.
  static base::Error Mark(const base::Error& e);

 private:
  std::shared_ptr<apivell::Client> client_;
};

}  // namespace quiv::rader
