#include "internal/calls/http.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/calls/call.h"
#include "internal/egress/egress.h"
#include "internal/egress/url.h"
#include "internal/socketlink/link.h"

namespace quiv::calls {

namespace {
using json = nlohmann::json;

// Runs of characters of one set; `over` is the longest run allowed.
bool LongRun(std::string_view s, bool (*in)(unsigned char), std::size_t over) {
  std::size_t run = 0;
  for (unsigned char c : s) {
    run = in(c) ? run + 1 : 0;
    if (run > over) return true;
  }
  return false;
}
bool Hex(unsigned char c) { return std::isxdigit(c); }
bool Url(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }
bool Std(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '='; }
}  // namespace

bool RunShaped(std::string_view t) {
  return LongRun(t, Hex, 31) || LongRun(t, Url, 39) || LongRun(t, Std, 42);
}

bool KeyShaped(std::string_view t) {
  if (RunShaped(t)) return true;
  std::string stripped;
  for (char c : t)
    if (c != '.' && c != ':' && c != '/' && c != ' ') stripped += c;
  if (stripped.size() == t.size()) return false;
  return RunShaped(stripped) || stripped.size() > 31;
}

HTTP::HTTP(std::string base, std::shared_ptr<socketlink::Auth> auth,
           std::shared_ptr<egress::HttpClient> client)
    : base_(std::move(base)), auth_(std::move(auth)), client_(std::move(client)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  if (!client_) client_ = egress::Client(std::chrono::seconds(20));
}

base::Result<std::string> HTTP::Get(const base::Context& ctx, const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& query) {
  auto a = Do(ctx, "GET", path, query, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (auto e = StatusErr(a->status)) return base::Fail(*e);
  // An answer past the cap is not read as a shorter one.
  if (a->cut) return base::Fail("calls: the answer was cut off");
  std::string body = std::move(a->body);
  json j = json::parse(body, nullptr, false);
  if (j.is_object())
    if (auto d = j.find("data"); d != j.end() && d->is_object()) body = d->dump();
  return body;
}

base::Result<std::vector<HistRow>> HTTP::History(const base::Context& ctx, int limit,
                                                 std::optional<Time> before) {
  std::vector<std::pair<std::string, std::string>> q;
  if (limit > 0) q.push_back({"limit", std::to_string(limit)});
  if (before)
    q.push_back({"before",
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::seconds>(before->time_since_epoch()).count())});
  auto body = Get(ctx, "/api/calls", q);
  if (!body) return base::Fail(body.error());
  json j = json::parse(*body, nullptr, false);
  auto rows = j.is_object() ? j.find("calls") : j.end();
  if (!j.is_object() || rows == j.end() || !rows->is_array())
    return base::Fail("calls: the call log does not decode");
  std::vector<HistRow> out;
  for (auto& r : *rows) {
    if (!r.is_object()) return base::Fail("calls: the call log does not decode");
    HistRow h;
    auto id = FlexMember(r, "id"), peer = FlexMember(r, "peerUserId"), init = FlexMember(r, "initiatorId"),
         chan = FlexMember(r, "channelId");
    if (!id || !peer || !init || !chan) return base::Fail("calls: the call log does not decode");
    h.id = NormID(*id);
    h.peer_id = *peer;
    h.initiator_id = *init;
    h.channel_id = *chan;
    auto s = [&](const char* k) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    h.kind = s("kind");
    h.call_type = s("callType");
    h.status = s("status");
    h.end_reason = s("endReason");
    auto started = base::ParseRFC3339(s("startedAt"));
    if (!started) return base::Fail("calls: the call log does not decode");
    h.started_at = *started;
    if (auto t = base::ParseRFC3339(s("answeredAt"))) h.answered_at = *t;
    if (auto t = base::ParseRFC3339(s("endedAt"))) h.ended_at = *t;
    out.push_back(std::move(h));
  }
  return out;
}

base::Result<std::pair<std::string, std::int64_t>> HTTP::PublicKey(const base::Context& ctx,
                                                                   const std::string& atom) {
  auto body = Get(ctx, "/auth/encryption-key/" + egress::PathEscape(atom), {});
  if (!body) return base::Fail(body.error());
  json j = json::parse(*body, nullptr, false);
  if (!j.is_object()) return base::Fail("calls: the key answer does not decode");
  std::string key;
  if (auto k = j.find("publicKey"); k != j.end() && k->is_string()) key = k->get<std::string>();
  if (key.empty()) return base::Fail(kErrNotFound);
  std::int64_t v = 0;
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) v = it->get<std::int64_t>();
  return std::make_pair(key, v);
}

// ---- call.history -----------------------------------------------------------------------------

base::Result<nodeapi::CallHistoryResult> Engine::History(const base::Context& ctx,
                                                         std::optional<std::int64_t> limit,
                                                         std::optional<std::string> before) {
  std::int64_t want = limit && *limit > 0 ? *limit : 30;
  int capped = static_cast<int>(std::min<std::int64_t>(want, 100));
  std::optional<Time> bt;
  if (before)
    if (auto t = base::ParseRFC3339(*before)) bt = *t;
  auto self = Self();
  if (!self) return Refuse("not_signed_in", "not signed in");
  if (!cfg_.rest) return Refuse("offline", "can't reach Quivlets", true);
  auto rows = cfg_.rest->History(ctx, capped, bt);
  if (!rows) {
    if (rows.error().Is(kErrUnreachable)) return Refuse("offline", "can't reach Quivlets", true);
    return Refuse("api_error", "the call log did not load", true);
  }
  std::vector<nodeapi::CallRecord> recs;
  std::set<std::string> taken;
  {
    std::lock_guard l(mu_);
    for (auto& r : *rows) {
      if (r.kind == "group") continue;  // group rows are the group family's; off in this build
      if (r.peer_id.empty()) continue;
      nodeapi::CallRecord c;
      c.call_id = r.id;
      c.direction = r.initiator_id == self->id ? "out" : "in";
      c.peer = PeerOf(r.peer_id);
      c.media = Lower(r.call_type) == "video" ? "video" : "audio";
      c.started_at = base::FormatRFC3339(r.started_at);
      std::string st = Lower(r.status), out;
      if (st == "busy")
        out = "busy";
      else if (st == "ended" || st == "active" || st == "answered" || st == "completed") {
        out = r.answered_at ? "answered" : "failed";
        if (r.answered_at && r.ended_at)
          c.duration_s = std::max<std::int64_t>(
              0, std::chrono::duration_cast<std::chrono::seconds>(*r.ended_at - *r.answered_at).count());
      } else if (st == "missed")
        out = "missed";
      else if (st == "canceled" || st == "cancelled")
        out = "cancelled";
      else if (st == "declined")
        out = "declined";
      else
        out = "failed";
      if (out == "cancelled" && c.direction.str() == "in") out = "missed";
      c.outcome = out;
      taken.insert(r.id);
      recs.push_back(std::move(c));
    }
    for (auto& lr : hist_) {
      if (lr.atom != self->id || taken.count(lr.rec.call_id)) continue;
      if (bt) {
        auto t = base::ParseRFC3339(lr.rec.started_at);
        if (t && !(*t < *bt)) continue;
      }
      recs.push_back(lr.rec);
    }
  }
  std::stable_sort(recs.begin(), recs.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  nodeapi::CallHistoryResult res;
  if (recs.size() > static_cast<std::size_t>(capped)) {
    recs.resize(capped);
    res.more = true;
  } else {
    res.more = rows->size() >= static_cast<std::size_t>(capped);
  }
  res.calls = std::move(recs);
  return res;
}

}  // namespace quiv::calls
