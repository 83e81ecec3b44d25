/*
 * Turns one api.call's raw JSON into a route id and a single name-to-value map, hands both to the
 * proxy, and translates what comes back for the local caller. The row is looked up before the
 * values are merged, because merging checks each name against the place the row gives it. An id
 * with no row skips that check and still goes to proxy.Call.
 */
#include "internal/restproxy/serve.h"

#include "internal/base/jsontree.h"
#include "internal/rpc/error.h"

namespace quiv::restproxy {

namespace jt = base::jsontree;

// A reason outside these cases comes back as the caller's own view, so it lives no longer than the
// argument; ServeAPI copies it into a string at once.
std::string_view ProblemReason(std::string_view reason) {
  if (reason == "forbidden" || reason == "too_large" || reason == "bad_request" ||
      reason == "server_unavailable")
    return "api_error";
  if (reason == "needs_secure_link") return "insecure_link";
  return reason;
}

namespace {

bool IsAnswerStatus(int s) { return s == 400 || s == 404 || s == 409 || s == 410 || s == 422; }

std::string_view PlaceWord(Where w) { return w == Where::kHeader ? "query" : WhereWord(w); }

}  // namespace

base::Result<Served> ServeAPI(Proxy& proxy, const base::Context& ctx, std::string_view raw_params) {
  // 1. The four members, strictly.
  std::string_view text = raw_params;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Blank input counts as {} and so fails further down with "route_id is required", not as bad
  // JSON.
  std::optional<jt::Value> read =
      text.empty() ? std::optional<jt::Value>(jt::Value{jt::Object{}}) : jt::Read(text);
  if (!read || !read->AsObject()) return rpc::InvalidParams("params must be a JSON object");
  const jt::Object& top = *read->AsObject();
  std::string route_id;
  // These point into `read`, which has to outlive the gathering below; null stands for a member
  // that is absent or JSON null.
  const jt::Object* path = nullptr;
  const jt::Object* query = nullptr;
  const jt::Value* body = nullptr;
  for (const auto& [k, v] : top) {
    if (k == "route_id") {
      if (!v.AsString()) return rpc::InvalidParams("route_id must be a string");
      route_id = *v.AsString();
    } else if (k == "path" || k == "query") {
      if (v.IsNull()) continue;
      const jt::Object* o = v.AsObject();
      if (!o) return rpc::InvalidParams(k + " must be an object of strings");
      for (const auto& [_, e] : *o)
        if (!e.AsString()) return rpc::InvalidParams(k + " must be an object of strings");
      (k == "path" ? path : query) = o;
    } else if (k == "body") {
      if (!v.IsNull()) body = &v;
    } else {
      return rpc::InvalidParams("unknown member " + SafeID(k));
    }
  }
  // 2.
  if (route_id.empty()) return rpc::InvalidParams("route_id is required");
  // 3. Where the row wants each of its parameters.
  const Route* row = FindPublic(route_id);
  std::map<std::string, Where> wanted;
  // A header parameter is expected in the caller's query: email.search declares `q` as kHeader, so
  // wanted["q"] is kQuery and a `q` in path or body is turned down.
  if (row)
    for (const auto& p : row->params) wanted[p.name] = p.in == Where::kHeader ? Where::kQuery : p.in;
  // 4. One map, path then query then body. A row this build cannot send reads none of them: its
  // answer is the same whatever the caller gave.
  Params params;
  if (row && !row->known) {
    path = query = nullptr;
    body = nullptr;
  }
  // A name the row does not list passes the place check, but may still appear only once across the
  // three objects. For calls.get, `call_id` given in query fails because its place is kPath.
  auto gather = [&](const std::string& name, std::string raw, Where place) -> base::Status {
    auto it = wanted.find(name);
    if (it != wanted.end() && it->second != place)
      return rpc::InvalidParams("param " + SafeID(name) + " is not a " + std::string(PlaceWord(place)) +
                                " param of this route");
    if (!params.emplace(name, std::move(raw)).second)
      return rpc::InvalidParams("param " + SafeID(name) + " given twice");
    return {};
  };
  if (path)
    for (const auto& [k, v] : *path)
      if (auto st = gather(k, jt::Write(v), Where::kPath); !st) return base::Fail(st.error());
  if (query)
    for (const auto& [k, v] : *query)
      if (auto st = gather(k, jt::Write(v), Where::kQuery); !st) return base::Fail(st.error());
  if (body) {
    const jt::Object* o = body->AsObject();
    if (!o) return rpc::InvalidParams("body must be an object");
    for (const auto& [k, v] : *o)
      if (auto st = gather(k, jt::Write(v), Where::kBody); !st) return base::Fail(st.error());
  }
  // 5.
  auto got = proxy.Call(ctx, route_id, "", params);
  // 6.
  if (got) return Served{200, std::move(*got)};
  const base::Error& err = got.error();
  if (const ParamError* pe = AsParamError(err)) return rpc::InvalidParams(pe->msg);
  if (const Error* e = AsError(err)) {
    if (IsAnswerStatus(e->status)) {
      Served s{e->status, {}};
      // The upstream body is passed on as it came, so a filtered row gives its status alone, and
      // so does a body that is not JSON.
      if (row && row->filter == Filter::kNone && !e->body.empty() && jt::Read(e->body)) s.body = e->body;
      return s;
    }
    rpc::Problem p = e->Problem();
    p.reason = std::string(ProblemReason(e->reason));
    return rpc::FailProblem(std::move(p));
  }
  // An error of neither type gives a fixed message; its own text is not shown to the caller.
  rpc::Problem p;
  p.reason = "internal";
  p.message = "api.call failed";
  return rpc::FailProblem(std::move(p));
}

}  // namespace quiv::restproxy
