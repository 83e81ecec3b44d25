// The test cloud's own routes, installed at start (package-private).
#pragma once

#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

void InstallRoutes(Cloud& cloud);
void InstallApiRoutes(Cloud& cloud);
void InstallIdentityRoutes(Cloud& cloud);
void InstallOAuthRoutes(Cloud& cloud);
void InstallControlRoutes(Cloud& cloud);

// Helpers the route files share.
std::string FormatTime(Time t);
std::string Base64Url(std::string_view data);  // unpadded
// A JSON body or a 400 answer.
struct JsonOr400 {
  nlohmann::json body;
  std::optional<HttpResponse> refusal;
};
JsonOr400 JsonBody(const HttpRequest& req);

}  // namespace quiv::testcloud
