/*
 * Answers a phone's read requests from a few injected sources and hands on those it can't take.
 * NewPhoneAPI puts Serve in front of whatever the consent's pass-through slot held before. Serve
 * decodes the body once, then picks a branch by its type argument, and the branch replies under
 * the request's id. A branch whose source isn't set replies "not_available_yet". An undecodable
 * body goes straight to FallThrough, while an unmatched type is offered to the mission handler
 * first.
 */
#include "internal/families/workbench/phoneapi.h"

#include "internal/base/timefmt.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;

// The read request: unknown keys are ignored, a key of the wrong JSON type spoils the whole body.
struct ReadReq {
  std::string t, id, before, sid, kind, prefix, repo_grant_id;
  int64_t limit = 0;
};

std::optional<ReadReq> DecodeRead(const std::string& body) {
  auto v = json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  ReadReq r;
  if (!consent::GetStr(v, "t", &r.t) || !consent::GetStr(v, "id", &r.id) ||
      !consent::GetStr(v, "before", &r.before) || !consent::GetStr(v, "sid", &r.sid) ||
      !consent::GetStr(v, "kind", &r.kind) || !consent::GetStr(v, "prefix", &r.prefix) ||
      !consent::GetStr(v, "repo_grant_id", &r.repo_grant_id) || !consent::GetInt(v, "limit", &r.limit))
    return std::nullopt;
  return r;
}

}  // namespace

std::shared_ptr<PhoneAPI> NewPhoneAPI(PhoneAPIConfig cfg) {
  auto api = std::shared_ptr<PhoneAPI>(new PhoneAPI(std::move(cfg)));
  if (auto c = api->cons_.lock()) {
    // Read before the slot is replaced: afterwards it would return the new function, and
    // FallThrough would call Serve again without end.
    api->next_ = c->Passthrough();
    // The consent holds the API for its life; the API reaches the consent through its config.
    c->SetPassthrough([api](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                            const std::string& body) { api->Serve(ph, type, body); });
  }
  return api;
}

json ResumeWire(const std::vector<phonereads::ResumeItem>& items) {
  json list = json::array();
  for (const auto& it : items) {
    json o = {{"claude_session_id", it.claude_session_id},
              {"updated_at", base::FormatRFC3339(it.updated_at)}};
    if (!it.title.empty()) o["title"] = it.title;
    if (!it.branch.empty()) o["branch"] = it.branch;
    list.push_back(std::move(o));
  }
  return {{"sessions", std::move(list)}};
}

void PhoneAPI::Serve(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                     const std::string& body) {
  auto r = DecodeRead(body);
  // This holds for the types below too: a "hands.audit" whose limit is a string never reaches its
  // branch.
  if (!r) return FallThrough(ph, type, body);
  auto na = [&] { consent::WbReplyErr(ph, r->id, "not_available_yet"); };
  // Locked once, so the consent stays alive until the call returns; null means it is gone, and
  // only the branches that need it are affected.
  auto cons = cons_.lock();
  if (type == "presence" || type == "wb.presence.get") {
    if (!cons) return na();
    auto p = cons->GetPresence();
    json res = json::object();
    res["awake"] = p.awake;
    res["locked"] = p.locked;
    res["active_recently"] = p.active_recently;
    res["version"] = p.version.empty() ? "0.0.0" : std::move(p.version);
    res["link"] = p.link.empty() ? "closed" : std::move(p.link);
    return consent::PhoneReply(ph, r->id, std::move(res));
  }
  if (type == "hands.view") {
    if (!cfg_.hands_view) return na();
    auto v = cfg_.hands_view();
    if (!v) return consent::WbReplyErr(ph, r->id, "internal");
    return consent::PhoneReply(ph, r->id, std::move(*v));
  }
  if (type == "hands.audit") {
    if (!cfg_.hands_audit) return na();
    base::Time before{};
    // A bound that doesn't parse leaves the zero time, so the caller gets unbounded rows rather
    // than an error.
    if (!r->before.empty())
      if (auto t = base::ParseRFC3339(r->before)) before = *t;
    auto v = cfg_.hands_audit(r->limit, before);
    if (!v) return consent::WbReplyErr(ph, r->id, "internal");
    return consent::PhoneReply(ph, r->id, {{"rows", std::move(v->first)}, {"more", v->second}});
  }
  if (type == "wb.complete") {
    if (!cfg_.complete) return na();
    auto items = cfg_.complete->Complete(r->sid, r->kind, r->prefix, static_cast<int>(r->limit));
    // Whatever the completer's failure was, the phone sees "not_found"; an empty list is a success
    // with no items.
    if (!items) return consent::WbReplyErr(ph, r->id, "not_found");
    json list = json::array();
    for (const auto& it : *items) {
      json o = {{"text", it.text}};
      if (!it.detail.empty()) o["detail"] = it.detail;
      list.push_back(std::move(o));
    }
    return consent::PhoneReply(ph, r->id, {{"items", std::move(list)}});
  }
  if (type == "wb.resume.list") {
    if (!cfg_.resume) return na();
    auto items = cfg_.resume->List(r->repo_grant_id);
    if (!items) return consent::WbReplyErr(ph, r->id, "grant_required");
    return consent::PhoneReply(ph, r->id, ResumeWire(*items));
  }
  if (cons) {
    // True means the handler has taken the read, so a second reply must not follow; false lets it
    // fall through.
    if (auto m = cons->Mission(); m && m(ph, type, body)) return;
  }
  FallThrough(ph, type, body);
}

void PhoneAPI::FallThrough(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                           const std::string& body) {
  // The earlier holder of the slot gets the raw body and the whole duty to reply.
  if (next_) return next_(ph, type, body);
  // The body may have failed DecodeRead, so the id is fetched separately; without one, or with one
  // over the limit, the phone gets no frame.
  std::string id = consent::LooseID(body);
  if (!id.empty() && id.size() <= consent::kMaxReplyID && type != "wb.live.ack")
    consent::WbReplyErr(ph, id, "not_available_yet");
}

}  // namespace quiv::families
