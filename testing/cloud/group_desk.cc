// The account API's group-call routes: the room token, the media-key rows of each call and the room's
// reading, over tables a test fills through the control API. Written from what the service promises
// a node, never from the node's code.
#include <map>
#include <mutex>

#include "internal/base/random.h"
#include "testing/cloud/group_desk.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

std::string B64Url(std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string h = base::RandomHex(n), out;
  for (char c : h) out += a[static_cast<unsigned char>(c) % 64];
  return out;
}

}  // namespace

GroupDesk::GroupDesk(Cloud* cloud) : cloud_(cloud) {}

std::optional<std::string> GroupDesk::User(const HttpRequest& req) {
  return cloud_->state().With([&](Data& d) -> std::optional<std::string> {
    auto it = d.sessions.find(req.Bearer());
    if (req.Bearer().empty() || it == d.sessions.end() || it->second.expired) return std::nullopt;
    return it->second.user_id;
  });
}

void GroupDesk::SetToken(TokenAnswer a) {
  std::lock_guard l(mu_);
  token_ = std::move(a);
}

void GroupDesk::SetRoom(const std::string& channel, Room r) {
  std::lock_guard l(mu_);
  rooms_[channel] = std::move(r);
}

void GroupDesk::SetRows(const std::string& call_id, std::vector<json> rows, std::optional<std::int64_t> epoch,
                        std::optional<std::string> owner) {
  std::lock_guard l(mu_);
  auto& c = calls_[call_id];
  for (auto& r : rows) c.rows.push_back(std::move(r));
  if (epoch) c.epoch = *epoch;
  if (owner) c.owner = *owner;
}

std::vector<GroupDesk::Posted> GroupDesk::Posts() {
  std::lock_guard l(mu_);
  return posts_;
}

std::vector<json> GroupDesk::TokenAsks() {
  std::lock_guard l(mu_);
  return asks_;
}

void GroupDesk::Reset() {
  std::lock_guard l(mu_);
  token_ = TokenAnswer{};
  rooms_.clear();
  calls_.clear();
  posts_.clear();
  asks_.clear();
}

void GroupDesk::Install() {
  cloud_->Route("api", "POST", "/api/calls/group-token", [this](const HttpRequest& req, State&) {
    if (!User(req)) return HttpResponse::Json(401, {{"error", "unauthorized"}});
    json in = req.Json();
    if (!in.is_object() || !in.contains("channel_id") || !in["channel_id"].is_number_integer() ||
        !in.contains("video") || !in["video"].is_boolean())
      return HttpResponse::Json(400, {{"error", "bad request"}});
    std::lock_guard l(mu_);
    asks_.push_back(in);
    if (!token_.error.empty()) return HttpResponse::Json(409, {{"error", token_.error}});
    // A room token is three dot-separated base64url parts, as the media server's are.
    std::string token =
        token_.token.empty() ? B64Url(20) + "." + B64Url(40) + "." + B64Url(32) : token_.token;
    json out = {{"token", token}, {"room", "space-" + in["channel_id"].dump()}};
    if (!token_.url.empty()) out["url"] = token_.url;
    return HttpResponse::Json(200, out);
  });
  cloud_->Route("api", "GET", "/api/calls/media-keys", [this](const HttpRequest& req, State&) {
    auto who = User(req);
    if (!who) return HttpResponse::Json(401, {{"error", "unauthorized"}});
    std::lock_guard l(mu_);
    auto it = calls_.find(req.Query("call_id"));
    if (it == calls_.end()) return HttpResponse::Json(404, {{"error", "not_found"}});
    // The latest row sealed for the asking member: its highest epoch, the last stored of those.
    const json* best = nullptr;
    for (const auto& r : it->second.rows) {
      if (Id(r, "user_id") != *who) continue;
      if (!best || r.value("epoch", std::int64_t{0}) >= best->value("epoch", std::int64_t{0})) best = &r;
    }
    if (!best) return HttpResponse::Json(404, {{"error", "not_found"}});
    json out = *best;
    out.erase("user_id");
    return HttpResponse::Json(200, out);
  });
  cloud_->Route("api", "POST", "/api/calls/media-keys", [this](const HttpRequest& req, State&) {
    auto who = User(req);
    if (!who) return HttpResponse::Json(401, {{"error", "unauthorized"}});
    json in = req.Json();
    if (!in.is_object() || !in.contains("keys") || !in["keys"].is_array() || !in.contains("epoch") ||
        !in["epoch"].is_number_integer())
      return HttpResponse::Json(400, {{"error", "bad request"}});
    std::string call = Id(in, "call_id");
    bool rotate = in.value("rotate", false);
    std::int64_t epoch = in["epoch"].get<std::int64_t>();
    std::lock_guard l(mu_);
    posts_.push_back({*who, in});
    auto& c = calls_[call];
    if (rotate && !c.owner.empty() && c.owner != *who)
      return HttpResponse::Json(403, {{"error", "not_owner"}});
    for (const auto& k : in["keys"]) {
      json row = k;
      row["epoch"] = epoch;
      c.rows.push_back(row);
    }
    if (rotate) c.epoch = std::max(c.epoch, epoch);
    return HttpResponse::Json(200, {{"epoch", rotate ? c.epoch : epoch}});
  });
  cloud_->Route("api", "GET", "/api/calls/group-active", [this](const HttpRequest& req, State&) {
    if (!User(req)) return HttpResponse::Json(401, {{"error", "unauthorized"}});
    std::lock_guard l(mu_);
    auto it = rooms_.find(req.Query("channel_id"));
    if (it == rooms_.end())
      return HttpResponse::Json(200,
                                {{"active", false}, {"callId", nullptr}, {"participants", json::array()}});
    json parts = json::array();
    for (const auto& p : it->second.participants) parts.push_back(p);
    return HttpResponse::Json(
        200, {{"active", it->second.active}, {"callId", it->second.call_id}, {"participants", parts}});
  });
}

void GroupDesk::InstallControl() {
  // {"url":"wss://...","token":"","error":"room_full"|"call_not_live"|""}
  ControlRoute(*cloud_, "/calls/group-token", [this](const json& in) {
    SetToken(
        {in.value("url", std::string()), in.value("token", std::string()), in.value("error", std::string())});
    return ControlOk();
  });
  // {"channel_id":"900","participants":["42","7"],"call_id":"...","active":true}
  ControlRoute(*cloud_, "/calls/group-active", [this](const json& in) {
    Room r;
    r.active = in.value("active", true);
    r.call_id = in.value("call_id", std::string());
    r.participants = ControlLines(in, "participants");
    SetRoom(Id(in, "channel_id"), std::move(r));
    return ControlOk();
  });
  // {"call_id":"...","rows":[{"user_id","epoch","encrypted_key","iv","sender_pub"}],"epoch":N,"owner":"42"}
  ControlRoute(*cloud_, "/calls/media-keys", [this](const json& in) {
    std::vector<json> rows;
    if (auto r = in.find("rows"); r != in.end() && r->is_array()) rows.assign(r->begin(), r->end());
    std::optional<std::int64_t> epoch;
    if (in.contains("epoch")) epoch = in.value("epoch", std::int64_t{0});
    std::optional<std::string> owner;
    if (in.contains("owner")) owner = Id(in, "owner");
    SetRows(Id(in, "call_id"), std::move(rows), epoch, owner);
    return ControlOk();
  });
  cloud_->Route("control", "GET", "/calls/media-keys/posted", [this](const HttpRequest&, State&) {
    json out = json::array();
    for (const auto& p : Posts()) out.push_back({{"user", p.user}, {"body", p.body}});
    return HttpResponse::Json(200, out);
  });
}

}  // namespace quiv::testcloud
