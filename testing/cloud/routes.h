// The test cloud's own routes, installed at start (package-private).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>

#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

void InstallRoutes(Cloud& cloud);
void InstallApiRoutes(Cloud& cloud);
void InstallIdentityRoutes(Cloud& cloud);
void InstallOAuthRoutes(Cloud& cloud);
void InstallControlRoutes(Cloud& cloud);
// The droplet's Memory edits on the "companion" service, and their control routes.
void InstallWikiRoutes(Cloud& cloud);
void InstallWikiControl(Cloud& cloud);
// The droplet's Stream export on the "companion" service, and its control route.
void InstallStreamRoutes(Cloud& cloud);
void InstallStreamControl(Cloud& cloud);

// Helpers the route files share.
std::string FormatTime(Time t);
// A refusal: the status with {"error": word}.
inline HttpResponse Err(int status, const std::string& word) {
  return HttpResponse::Json(status, {{"error", word}});
}
// A member's text; "" when it is absent or not a string (or obj is no object).
inline std::string Str(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}
// A member's text, any other value as its encoding; "" when it is absent or null.
inline std::string Flex(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}
// An id member as the service reads it: text or a whole number.
inline std::string Id(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return "";
}
inline bool OneOf(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}
std::string Base64Url(std::string_view data);  // unpadded
// A JSON body or a 400 answer.
struct JsonOr400 {
  nlohmann::json body;
  std::optional<HttpResponse> refusal;
};
JsonOr400 JsonBody(const HttpRequest& req);
// The control API's answers: {"ok":true, ...extra} and a 400 {"ok":false,"error":why}.
HttpResponse ControlOk(nlohmann::json extra = nlohmann::json::object());
HttpResponse ControlBad(const std::string& why);
// The texts of a JSON list (other values as their encoding); empty when the key holds no list.
std::vector<std::string> ControlLines(const nlohmann::json& in, const char* key);
// A scripted refusal of the socket services from {"status":401,"body":"...","cut":false,"times":1}.
template <class Refusal>
Refusal ControlRefusal(const nlohmann::json& in) {
  Refusal r;
  r.status = in.value("status", 401);
  if (auto b = in.find("body"); b != in.end()) r.body = b->is_string() ? b->get<std::string>() : b->dump();
  r.cut = in.value("cut", false);
  r.times = in.value("times", 1);
  return r;
}
// A POST route of the control API over a JSON object body; the JSON library's type errors answer 400.
void ControlRoute(Cloud& cloud, const char* path, std::function<HttpResponse(const nlohmann::json&)> f);

// The tables a route file keeps per cloud beside the cloud's state, found by the cloud's address:
// one made on first use, or installed afresh so that a cloud at the address of an earlier one starts
// empty.
template <class T>
class PerCloud {
 public:
  std::shared_ptr<T> Of(const Cloud& cloud) {
    std::lock_guard lock(mu_);
    auto& slot = by_cloud_[&cloud];
    if (!slot) slot = std::make_shared<T>();
    return slot;
  }
  std::shared_ptr<T> Fresh(const Cloud& cloud) {
    auto t = std::make_shared<T>();
    std::lock_guard lock(mu_);
    by_cloud_[&cloud] = t;
    return t;
  }

 private:
  std::mutex mu_;
  std::map<const Cloud*, std::shared_ptr<T>> by_cloud_;
};

}  // namespace quiv::testcloud
