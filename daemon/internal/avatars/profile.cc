/*
 * Fetches photo links from the account's REST API, one call for a single user's profile and one
 * for a friends list. Both build a path and hand it to a shared GET helper, which attaches the
 * current token and sorts failures into not signed in, unreachable or refused. The body is then
 * parsed without exceptions and its payload looked up. The auth object is shared and may change
 * session during a request, so the helper compares sessions around each one.
 */
#include "internal/avatars/profile.h"

#include <nlohmann/json.hpp>

#include "internal/egress/url.h"

namespace quiv::avatars {
namespace {

constexpr size_t kProfileCap = 1048576;
constexpr size_t kFriendsCap = 8388608;

// Without a snapshot each result carries the same fixed session value, so the session comparisons
// in Call pass and only ok decides.
media::Auth::Snap SnapOf(media::Auth& auth) {
  if (auto s = auth.Snapshot()) return *s;
  auto [token, ok] = auth.Token();
  return {token, "", ok};
}

// One GET with the session's token, refreshed once after a 401; an answer is used only when the
// session is still the one it was asked for.
base::Result<std::string> Call(const RestConfig& cfg, const base::Context& ctx, const std::string& path,
                               size_t cap) {
  if (!cfg.auth || !cfg.client) return base::Fail(media::kErrNotSignedIn);
  std::string base = cfg.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string first;
  // The second pass runs only after a 401 and a successful refresh, and takes a new snap to pick
  // up the new token.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const media::Auth::Snap snap = SnapOf(*cfg.auth);
    if (!snap.ok || (attempt == 1 && snap.session != first)) return base::Fail(media::kErrNotSignedIn);
    if (attempt == 0) first = snap.session;
    egress::Request req;
    req.url = base + path;
    req.max_body = cap;
    req.headers.emplace_back("Authorization", "Bearer " + snap.token);
    auto resp = cfg.client(ctx, req);
    if (!resp) return base::Fail(media::kErrUnreachable);
    // Checked before the status, so a 401 meant for an old session never refreshes the new one.
    const media::Auth::Snap after = SnapOf(*cfg.auth);
    if (!after.ok || after.session != snap.session) return base::Fail(media::kErrNotSignedIn);
    const int st = resp->status;
    if (st == 401) {
      if (attempt == 0 && cfg.auth->Refresh(ctx)) continue;
      return base::Fail(media::kErrNotSignedIn);
    }
    if (st >= 500 || st == 429) return base::Fail(media::kErrUnreachable);
    if (st < 200 || st > 299 || resp->truncated || resp->body_error) return base::Fail(media::kErrRefused);
    return std::move(resp->body);
  }
  return base::Fail(media::kErrNotSignedIn);
}

// obj[key] or obj["data"][key].
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  // A discarded parse is not an object, so callers may pass it here before testing it. The result
  // points into j.
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    if (auto it = d->find(key); it != d->end()) return &*it;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> ProfileHTTP::Avatar(const base::Context& ctx, int64_t atom) {
  auto body =
      Call(cfg_, ctx, "/user/profile?userId=" + egress::QueryEscape(std::to_string(atom)), kProfileCap);
  if (!body) return base::Fail(body.error());
  const auto j = nlohmann::json::parse(*body, nullptr, false);
  const nlohmann::json* user = Member(j, "user");
  if (j.is_discarded() || user == nullptr || !user->is_object()) return base::Fail(media::kErrRefused);
  auto it = user->find("avatar_image");
  // A missing or non-string link is an empty success, not an error.
  return it != user->end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<std::map<std::string, std::string>> FriendsHTTP::Links(const base::Context& ctx, int64_t atom) {
  auto body = Call(cfg_, ctx, "/friends?user_id=" + egress::QueryEscape(std::to_string(atom)), kFriendsCap);
  if (!body) return base::Fail(body.error());
  const auto j = nlohmann::json::parse(*body, nullptr, false);
  const nlohmann::json* rows = Member(j, "friends");
  if (j.is_discarded() || rows == nullptr || !rows->is_array()) return base::Fail(media::kErrRefused);
  std::map<std::string, std::string> out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    std::string id;
    if (auto it = row.find("id"); it != row.end()) {
      // A number keeps the digits the reply wrote; a numeric string is taken as it is.
      if (it->is_number_integer()) {
        // The number 42 becomes "42"; 42.0 is no integer, so its row is skipped.
        id = it->dump();
      } else if (it->is_string()) {
        const std::string s = it->get<std::string>();
        if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) id = s;
      }
    }
    auto link = row.find("avatar_image");
    if (id.empty() || link == row.end() || !link->is_string() || link->get<std::string>().empty()) continue;
    // For a repeated id the last row with a non-empty link wins.
    out[id] = link->get<std::string>();
  }
  return out;
}

}  // namespace quiv::avatars
