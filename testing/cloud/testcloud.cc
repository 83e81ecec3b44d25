// The plain parts of the test cloud: requests, answers, scripted answers and the log's JSON.
#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

// Only the name asked for is lowered; stored names must already be in lower case to match. With
// repeated headers the first one wins.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

// A parameter that is absent and one that is present but empty look the same to the caller.
std::string HttpRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

// The scheme is matched with exact case and one space; 7 is the length of "Bearer ".
std::string HttpRequest::Bearer() const {
  auto h = Header("authorization");
  if (!h || h->rfind("Bearer ", 0) != 0) return "";
  return h->substr(7);
}

// The false turns parse exceptions off, so callers must check the result, for example with
// is_object, before reading fields.
nlohmann::json HttpRequest::Json() const { return nlohmann::json::parse(body, nullptr, false); }

std::vector<std::pair<std::string, std::string>> HttpRequest::Form() const {
  return egress::ParseQuery(body);
}

// dump throws on strings that aren't valid UTF-8, so raw bytes must be cleaned before they go into
// `body`.
HttpResponse HttpResponse::Json(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Scripted Scripted::Once(int status, nlohmann::json body) {
  Scripted s;
  s.status = status;
  // A null body leaves the text empty; dumping it would send the word "null".
  if (!body.is_null()) s.body = body.dump();
  s.times = 1;
  return s;
}

Scripted Scripted::Always(int status, nlohmann::json body) {
  Scripted s = Once(status, std::move(body));
  // Overrides the 1 that Once set; 0 means the script never runs out.
  s.times = 0;
  return s;
}

nlohmann::json LogEntry::ToJson() const {
  nlohmann::json h = nlohmann::json::array();
  // Pairs in an array keep the order and repeated names, which an object would merge.
  for (const auto& [k, v] : headers) h.push_back({k, v});
  // The body may be binary and is made valid UTF-8 so that the entry can be dumped. `peer` appears
  // as "session".
  return {{"seq", seq},
          {"service", service},
          {"method", method},
          {"path", path},
          {"query", raw_query},
          {"headers", h},
          {"body", base::ToValidUtf8(body)},
          {"tls", tls},
          {"websocket", websocket},
          {"status", status},
          {"session", peer}};
}

std::string FormatTime(Time t) { return base::FormatRFC3339(t); }

std::string Base64Url(std::string_view data) { return base::Base64RawUrlEncode(data); }

// Valid JSON of another kind, such as "[1]", is refused like broken text. Callers must look at
// `refusal` before using `body`, which is filled in either way.
JsonOr400 JsonBody(const HttpRequest& req) {
  JsonOr400 out;
  out.body = req.Json();
  if (out.body.is_discarded() || !out.body.is_object()) {
    out.refusal =
        HttpResponse::Json(400, {{"error", "bad_json"}, {"message", "the body is not a JSON object"}});
  }
  return out;
}

// A later route for the same service, method and path replaces an earlier one, so this order
// matters if two installers overlap.
void InstallRoutes(Cloud& cloud) {
  InstallApiRoutes(cloud);
  InstallIdentityRoutes(cloud);
  InstallOAuthRoutes(cloud);
  InstallStorageRoutes(cloud);
  InstallPictureRoutes(cloud);
  InstallWikiRoutes(cloud);
  InstallStreamRoutes(cloud);
  if (cloud.config().control_api) {
    InstallControlRoutes(cloud);
    InstallWikiControl(cloud);
    InstallStreamControl(cloud);
  }
}

}  // namespace quiv::testcloud
