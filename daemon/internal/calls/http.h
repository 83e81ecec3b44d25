// The calls REST client: the account's call log and the directory's public keys.
#pragma once

#include <memory>
#include <string>

#include "internal/calls/engine.h"
#include "internal/calls/group_rest.h"

namespace quiv::egress {
class HttpClient;
}
namespace quiv::linkloop {
class Auth;
}
namespace quiv::socketlink {
using Auth = linkloop::Auth;
}

namespace quiv::calls {

// The same client serves the group-call routes.
class HTTP final : public REST, public GroupREST {
 public:
  static constexpr std::size_t kMaxAnswer = 1u << 20;

  // client none: one with a 20 s limit that follows redirects only to the same host.
  HTTP(std::string base, std::shared_ptr<socketlink::Auth> auth,
       std::shared_ptr<egress::HttpClient> client = nullptr);

  base::Result<std::vector<HistRow>> History(const base::Context& ctx, int limit,
                                             std::optional<Time> before) override;
  base::Result<std::pair<std::string, std::int64_t>> PublicKey(const base::Context& ctx,
                                                               const std::string& atom) override;

  // The group-call routes.
  base::Result<Room> GroupActive(const base::Context& ctx, const std::string& space) override;
  base::Result<RoomToken> GroupToken(const base::Context& ctx, const std::string& space, bool video) override;
  base::Result<std::optional<KeyRow>> LatestMediaKey(const base::Context& ctx,
                                                     const std::string& call_id) override;
  base::Result<std::int64_t> PostMediaKeys(const base::Context& ctx, const std::string& call_id,
                                           std::int64_t epoch, bool rotate,
                                           const std::vector<MediaUpload>& rows) override;
  base::Result<std::vector<Space>> Spaces(const base::Context& ctx) override;

  // One authenticated request with one retry after a refreshed token: the status and the answer
  // (`cut` when it went past 1 MiB). Statuses are the caller's to judge (StatusErr).
  struct Answer {
    int status = 0;
    std::string body;
    bool cut = false;
  };
  base::Result<Answer> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& query,
                          const std::optional<std::string>& body);
  static std::optional<base::Error> StatusErr(int status);

  // One authenticated GET; the answer's object (a "data" wrapper taken off) or an error.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& query);

 private:
  std::string base_;
  std::shared_ptr<socketlink::Auth> auth_;
  std::shared_ptr<egress::HttpClient> client_;
};

}  // namespace quiv::calls
