// The two account REST calls that give photo links: the user's profile and the friends list.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/media/http.h"

namespace quiv::avatars {

struct RestConfig {
  std::string base;  // the account API's address
  std::shared_ptr<media::Auth> auth;
  media::Doer client;  // required
};

class ProfileHTTP {
 public:
  explicit ProfileHTTP(RestConfig cfg) : cfg_(std::move(cfg)) {}
  // The account's photo link, "" when the profile has none.
  base::Result<std::string> Avatar(const base::Context& ctx, int64_t atom);

 private:
  RestConfig cfg_;
};

class FriendsHTTP {
 public:
  explicit FriendsHTTP(RestConfig cfg) : cfg_(std::move(cfg)) {}
  // Atom id (as the reply writes it) to photo link.
  base::Result<std::map<std::string, std::string>> Links(const base::Context& ctx, int64_t atom);

 private:
  RestConfig cfg_;
};

}  // namespace quiv::avatars
