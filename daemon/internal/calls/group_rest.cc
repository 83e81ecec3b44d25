// The group-call routes of the calls REST client.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/calls/call.h"
#include "internal/calls/http.h"
#include "internal/egress/egress.h"
#include "internal/egress/url.h"
#include "internal/socketlink/link.h"

namespace quiv::calls {

namespace {

using json = nlohmann::json;

base::Error Refused() { return kErrRefused; }

// A positive decimal 64-bit integer.
std::optional<std::uint64_t> PositiveID(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The answer as a JSON object, or nothing when it is cut or does not decode as one.
std::optional<json> Object(const HTTP::Answer& a) {
  if (a.cut) return std::nullopt;
  json j = json::parse(a.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

base::Result<std::vector<Space>> DecodeSpaces(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  std::optional<json> j;
  if (parsed.is_object()) j = std::move(parsed);
  if (!j) return base::Fail(Refused());
  auto chans = j->find("channels");
  if (chans == j->end() || !chans->is_array()) return base::Fail(Refused());
  std::vector<Space> out;
  for (const auto& c : *chans) {
    if (!c.is_object()) return base::Fail(Refused());
    auto id = FlexMember(c, "channel_id");
    if (!id) return base::Fail(Refused());
    if (id->empty()) continue;
    Space s;
    s.id = *id;
    s.name = Text(c, "name");
    auto m = c.find("membersData");
    bool listed = m != c.end() && m->is_array() &&
                  std::all_of(m->begin(), m->end(), [](const json& x) { return x.is_object(); });
    std::vector<std::string> members;
    for (std::size_t i = 0; listed && i < m->size(); ++i) {
      const json& x = (*m)[i];
      std::string who;
      for (const char* k : {"user_id", "userId", "id"}) {
        auto v = FlexMember(x, k);
        if (!v) {
          listed = false;
          break;
        }
        if (who.empty()) who = *v;
      }
      if (!listed) break;
      if (who.empty() || who == "1" || Lower(Text(x, "role")) == "ai") continue;
      members.push_back(std::move(who));
    }
    // A room holds 12: a Space past 1,024 members is not one this client acts on.
    if (members.size() > kMaxSpaceMembers) return base::Fail(Refused());
    if (listed) s.members = std::move(members);
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<RoomToken> DecodeRoomToken(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Fail(Refused());
  RoomToken t{Text(j, "url"), Text(j, "token"), Text(j, "room")};
  if (t.url.empty() || t.token.empty()) return base::Fail(Refused());
  return t;
}

std::optional<KeyRow> DecodeKeyRow(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto ep = j.find("epoch");
  if (ep == j.end() || !ep->is_number_integer()) return std::nullopt;
  KeyRow r{ep->get<std::int64_t>(), Text(j, "encrypted_key"), Text(j, "iv"), Text(j, "sender_pub")};
  if (r.encrypted_key.empty() || r.iv.empty() || r.sender_pub.empty()) return std::nullopt;
  return r;
}

std::optional<std::int64_t> DecodePostedEpoch(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (auto ep = j.find("epoch"); ep != j.end() && ep->is_number_integer()) return ep->get<std::int64_t>();
  return std::nullopt;
}

base::Result<Room> DecodeRoom(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  std::optional<json> j;
  if (parsed.is_object()) j = std::move(parsed);
  if (!j) return base::Fail(Refused());
  Room r;
  auto act = j->find("active");
  if (act == j->end() || !act->is_boolean()) return base::Fail(Refused());
  r.active = act->get<bool>();
  auto cid = FlexMember(*j, "callId");
  if (!cid) return base::Fail(Refused());
  r.call_id = NormID(*cid);
  if (auto p = j->find("participants"); p != j->end() && !p->is_null()) {
    if (!p->is_array()) return base::Fail(Refused());
    for (const auto& x : *p) {
      auto who = FlexStr(x);
      if (!who) return base::Fail(Refused());
      if (!who->empty()) r.participants.push_back(*who);
    }
  }
  if (r.participants.size() > kMaxRoomParticipants) return base::Fail(Refused());
  return r;
}

std::optional<base::Error> HTTP::StatusErr(int st) {
  if (st == 404) return kErrNotFound;
  if (st == 429 || st >= 500)
    return base::Error(fmt::format("{}: status {}", kErrUnreachable.Text(), st)).Mark(kErrUnreachable);
  if (st >= 200 && st <= 299) return std::nullopt;
  return base::Error(fmt::format("{}: status {}", kErrRefused.Text(), st)).Mark(kErrRefused);
}

base::Result<HTTP::Answer> HTTP::Do(const base::Context& ctx, const std::string& method,
                                    const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& query,
                                    const std::optional<std::string>& body) {
  auto q = query;
  std::sort(q.begin(), q.end());
  std::string url = base_ + path;
  for (std::size_t i = 0; i < q.size(); ++i)
    url += (i ? "&" : "?") + egress::QueryEscape(q[i].first) + "=" + egress::QueryEscape(q[i].second);
  std::string user;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
    if (!creds || (attempt == 1 && creds->user_id != user)) return base::Fail(kErrNotSignedIn);
    user = creds->user_id;
    egress::Request req;
    req.method = method;
    req.url = url;
    req.headers.push_back({"Authorization", "Bearer " + creds->token});
    if (body) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = *body;
    }
    req.max_body = kMaxAnswer;
    auto res = client_->Do(ctx, req);
    if (!res) return base::Fail(res.error().Wrap(kErrUnreachable.Text()).Mark(kErrUnreachable));
    // The session changed while the request ran: its answer is not this atom's.
    auto after = auth_->GetCreds();
    if (!after || after->user_id != user) return base::Fail(kErrNotSignedIn);
    if (res->status == 401) {
      if (attempt == 0 && auth_->Refresh(ctx)) continue;
      return base::Fail(kErrNotSignedIn);
    }
    return Answer{res->status, std::move(res->body), res->truncated || res->body_error};
  }
  return base::Fail(kErrNotSignedIn);
}

base::Result<std::vector<Space>> HTTP::Spaces(const base::Context& ctx) {
  auto creds = auth_ ? auth_->GetCreds() : std::nullopt;
  if (!creds) return base::Fail(kErrNotSignedIn);
  auto a = Do(ctx, "GET", "/channels/list", {{"user_id", creds->user_id}}, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (auto e = StatusErr(a->status)) return base::Fail(*e);
  if (a->cut) return base::Fail(Refused());
  return DecodeSpaces(a->body);
}

base::Result<RoomToken> HTTP::GroupToken(const base::Context& ctx, const std::string& space, bool video) {
  auto id = PositiveID(space);
  if (!id) return base::Fail(Refused());
  json body = {{"channel_id", *id}, {"video", video}};  // keys in byte order
  auto a = Do(ctx, "POST", "/api/calls/group-token", {}, body.dump());
  if (!a) return base::Fail(a.error());
  if (a->status == 409) {
    auto j = Object(*a);
    std::string word = j ? Text(*j, "error") : "";
    if (word == "room_full") return base::Fail(kErrRoomFull);
    if (word == "call_not_live") return base::Fail(kErrNotLive);
    return base::Fail(Refused());
  }
  if (auto e = StatusErr(a->status)) return base::Fail(*e);
  if (a->cut) return base::Fail(Refused());
  return DecodeRoomToken(a->body);
}

base::Result<std::optional<KeyRow>> HTTP::LatestMediaKey(const base::Context& ctx,
                                                         const std::string& call_id) {
  auto a = Do(ctx, "GET", "/api/calls/media-keys", {{"call_id", call_id}, {"epoch", "latest"}}, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status == 404) return std::optional<KeyRow>();
  if (auto e = StatusErr(a->status)) return base::Fail(*e);
  if (a->cut) return std::optional<KeyRow>();
  return DecodeKeyRow(a->body);
}

base::Result<std::int64_t> HTTP::PostMediaKeys(const base::Context& ctx, const std::string& call_id,
                                               std::int64_t epoch, bool rotate,
                                               const std::vector<MediaUpload>& rows) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json row;
    row["user_id"] = r.user_id;
    row["encrypted_key"] = r.encrypted_key;
    row["iv"] = r.iv;
    row["sender_pub"] = r.sender_pub;
    keys.push_back(std::move(row));
  }
  nlohmann::ordered_json body;
  body["call_id"] = call_id;
  body["epoch"] = epoch;
  body["keys"] = std::move(keys);
  if (rotate) body["rotate"] = true;
  auto a = Do(ctx, "POST", "/api/calls/media-keys", {}, body.dump());
  if (!a) return base::Fail(a.error());
  if (a->status == 403) return base::Fail(kErrNotOwner);
  if (auto e = StatusErr(a->status)) return base::Fail(*e);
  if (a->cut) return epoch;
  return DecodePostedEpoch(a->body).value_or(epoch);
}

base::Result<Room> HTTP::GroupActive(const base::Context& ctx, const std::string& space) {
  auto a = Do(ctx, "GET", "/api/calls/group-active", {{"channel_id", space}}, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (auto e = StatusErr(a->status)) return base::Fail(*e);
  if (a->cut) return base::Fail(Refused());
  return DecodeRoom(a->body);
}

}  // namespace quiv::calls
