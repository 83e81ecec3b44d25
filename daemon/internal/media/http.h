// HTTP: the media routes of the account API and the storage service's signed URLs, over egress.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/egress/egress.h"
#include "internal/media/net.h"

namespace quiv::media {

// The session as the media calls need it.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual base::Status Refresh(const base::Context& ctx) = 0;
  // The bearer token and whether there is a session.
  virtual std::pair<std::string, bool> Token() = 0;
  // Token and the signed-in user's id read in one step, so that a change of session shows; nullopt
  // when the Auth cannot tell (then Token is used with an empty session).
  struct Snap {
    std::string token;
    std::string session;
    bool ok = false;
  };
  virtual std::optional<Snap> Snapshot() { return std::nullopt; }
};

// One HTTP exchange. The daemon passes its egress clients; tests script the answers.
using Doer = std::function<base::Result<egress::Response>(const base::Context&, const egress::Request&)>;
Doer DoerOf(std::shared_ptr<egress::HttpClient> client);

struct HttpConfig {
  std::string base;  // the account API's address
  std::shared_ptr<Auth> auth;
  Doer client;  // REST calls; the egress client with 30 s and same-host redirects when empty
  Doer gif;     // the GIF proxy: must follow no redirect; an egress client with kNever when empty
  Doer blob;    // storage URLs; the egress client with 600 s and same-host redirects when empty
};

class HTTP final : public Net {
 public:
  explicit HTTP(HttpConfig cfg);

  using Net::Get;
  base::Result<Blob> Get(const base::Context& ctx, const std::string& url, int64_t cap,
                         Intake* intake) override;
  base::Result<Blob> GiphyFull(const base::Context& ctx, const std::string& id, int64_t cap) override;
  base::Result<bool> Policy(const base::Context& ctx) override;
  base::Status Put(const base::Context& ctx, const std::string& url, const std::string& content_type,
                   const egress::BodySource& body) override;
  base::Result<std::string> Sign(const base::Context& ctx, const std::string& gs_uri) override;
  base::Result<UploadTarget> UploadURL(const base::Context& ctx, const std::string& kind,
                                       const std::string& file_name,
                                       const std::string& content_type) override;

 private:
  base::Result<std::string> Call(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body);
  HttpConfig cfg_;
};

// Whether a GIF id is 1 to 40 letters, digits, "-" or "_".
bool IsGifID(std::string_view id);

// The text of a transport failure without any URL it names.
std::string Scrub(const base::Error& err);

}  // namespace quiv::media
