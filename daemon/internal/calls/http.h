// The calls REST client: the account's call log and the directory's public keys.
#pragma once

#include <memory>
#include <string>

#include "internal/calls/engine.h"

namespace quiv::egress {
class HttpClient;
}
namespace quiv::socketlink {
class Auth;
}

namespace quiv::calls {

class HTTP final : public REST {
 public:
  static constexpr std::size_t kMaxAnswer = 1u << 20;

  // client none: one with a 20 s limit that follows redirects only to the same host.
  HTTP(std::string base, std::shared_ptr<socketlink::Auth> auth,
       std::shared_ptr<egress::HttpClient> client = nullptr);

  base::Result<std::vector<HistRow>> History(const base::Context& ctx, int limit,
                                             std::optional<Time> before) override;
  base::Result<std::pair<std::string, std::int64_t>> PublicKey(const base::Context& ctx,
                                                               const std::string& atom) override;

  // One authenticated GET; the answer's object (a "data" wrapper taken off) or an error.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& query);

 private:
  std::string base_;
  std::shared_ptr<socketlink::Auth> auth_;
  std::shared_ptr<egress::HttpClient> client_;
};

}  // namespace quiv::calls
