// The droplet's Memory edits, on the "companion" service (the droplet's REST side): ops posted one at
// a time name their line by its exact text and are applied to the droplet's copy of the page at
// once (state "pending" until the phone acknowledges), listed by sequence number, and pages read
// whole. The control routes set the pages and the phone's capability, and play the phone's answer
// on one op. Scripts still override any route for faults.
#include <algorithm>
#include <sstream>

#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

bool Authorized(Data& d, const HttpRequest& req) {
  auto it = d.sessions.find(req.Bearer());
  return !req.Bearer().empty() && it != d.sessions.end() && !it->second.expired;
}

json Record(const Data::WikiOpRecord& r) {
  json j = {{"seq", r.seq}, {"op_id", r.op_id}, {"state", r.state}, {"applied_version", r.applied_version}};
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (!r.current_line.empty()) j["current_line"] = r.current_line;
  return j;
}

// A page as the droplet answers it: its id under both names the readers use, the body whole, and
// the title its first "# " line gives.
json PageJson(const std::string& id, const Data::WikiPage& page) {
  json j = {{"id", id},
            {"page_id", id},
            {"body", page.body},
            {"version", page.version},
            {"status", page.status},
            {"kind", "entity"}};
  std::stringstream in(page.body);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# ", 0) == 0) {
      j["title"] = line.substr(2);
      break;
    }
  return j;
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  std::stringstream in(body);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Applies one line op to the page: false when the target line is not there exactly once.
bool ApplyOp(Data::WikiPage& page, const std::string& kind, const std::string& line,
             const std::string& target) {
  auto lines = Lines(page.body);
  if (kind == "append") {
    lines.push_back("- " + line);
  } else {
    auto n = std::count(lines.begin(), lines.end(), target);
    if (n != 1) return false;
    auto it = std::find(lines.begin(), lines.end(), target);
    if (kind == "amend")
      *it = "- " + line;
    else if (kind == "close")
      *it += " \u2705";
    else if (kind == "forget")
      lines.erase(it);
  }
  page.body = Joined(lines);
  ++page.version;
  return true;
}

}  // namespace

void InstallWikiRoutes(Cloud& cloud) {
  cloud.Route("companion", "POST", "/api/wiki/ops", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      if (!Authorized(d, req)) return Err(401, "unauthorized");
      json in = req.Json();
      if (!in.is_object() || !in.contains("ops") || !in["ops"].is_array() || in["ops"].size() != 1 ||
          !in["ops"][0].is_object() || !in.contains("base_version") ||
          !in["base_version"].is_number_integer())
        return Err(400, "bad_request");
      const std::string op_id = Str(in, "op_id"), page_id = Str(in, "page_id");
      for (const auto& r : d.wiki_ops)
        if (r.op_id == op_id)
          return HttpResponse::Json(200, {{"op", Record(r)}, {"page_version", r.applied_version}});
      if (d.wiki_phone != "yes") return Err(409, "phone_cannot_apply");
      auto page = d.wiki_pages.find(page_id);
      if (page == d.wiki_pages.end() || page->second.status == "archived") return Err(404, "not_on_droplet");
      if (in["base_version"].get<std::int64_t>() < page->second.version) return Err(409, "stale");
      const json& op = in["ops"][0];
      if (!ApplyOp(page->second, Str(op, "kind"), Str(op, "line"), Str(op, "target")))
        return Err(409, "target_changed");
      Data::WikiOpRecord r;
      r.seq = ++d.wiki_seq;
      r.op_id = op_id;
      r.page_id = page_id;
      r.applied_version = page->second.version;
      d.wiki_ops.push_back(r);
      return HttpResponse::Json(200, {{"op", Record(r)}, {"page_version", r.applied_version}});
    });
  });

  cloud.Route("companion", "GET", "/api/wiki/ops", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      if (!Authorized(d, req)) return Err(401, "unauthorized");
      auto num = [&](const char* name, std::int64_t dflt) {
        const std::string v = req.Query(name);
        if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) return dflt;
        return static_cast<std::int64_t>(std::stoll(v));
      };
      const std::int64_t after = num("after", 0), limit = std::clamp<std::int64_t>(num("limit", 50), 1, 200);
      const std::string want = req.Query("state");
      json ops = json::array();
      std::int64_t next = after;
      for (const auto& r : d.wiki_ops) {
        if (r.seq <= after || (!want.empty() && want != "all" && r.state != want)) continue;
        if (static_cast<std::int64_t>(ops.size()) >= limit) break;
        ops.push_back(Record(r));
        next = r.seq;
      }
      return HttpResponse::Json(200, {{"ops", ops}, {"next_after", next}, {"phone_can_apply", d.wiki_phone}});
    });
  });

  cloud.Route("companion", "GET", "/api/wiki/page", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      if (!Authorized(d, req)) return Err(401, "unauthorized");
      auto it = d.wiki_pages.find(req.Query("id"));
      if (it == d.wiki_pages.end()) return Err(404, "page not found");
      return HttpResponse::Json(200, {{"page", PageJson(it->first, it->second)}});
    });
  });

  // The droplet's page list, in id order, archived pages among them (the daemon's filter drops
  // those), cut to `limit`.
  cloud.Route("companion", "GET", "/api/wiki/pages", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      if (!Authorized(d, req)) return Err(401, "unauthorized");
      const std::string lim = req.Query("limit");
      std::size_t limit = 200;
      if (!lim.empty() && lim.size() < 5 && lim.find_first_not_of("0123456789") == std::string::npos)
        limit = std::clamp<std::size_t>(std::stoul(lim), 1, 500);
      json pages = json::array();
      for (const auto& [id, page] : d.wiki_pages) {
        if (pages.size() >= limit) break;
        pages.push_back(PageJson(id, page));
      }
      return HttpResponse::Json(200, {{"pages", pages}, {"count", pages.size()}});
    });
  });
}

void InstallWikiControl(Cloud& cloud) {
  State* state = &cloud.state();
  // {"pages":[{"id","body","version","status"}],"phone_can_apply":"yes"}: the droplet's copy of the
  // pages (replacing it) and the phone's capability; either may be left out.
  ControlRoute(cloud, "/droplet/wiki/pages", [state](const json& in) {
    state->With([&](Data& d) {
      if (auto p = in.find("pages"); p != in.end() && p->is_array()) {
        d.wiki_pages.clear();
        for (const auto& page : *p) {
          Data::WikiPage w;
          w.body = Str(page, "body");
          w.version = page.value("version", std::int64_t{1});
          if (!Str(page, "status").empty()) w.status = Str(page, "status");
          d.wiki_pages[Str(page, "id")] = w;
        }
      }
      if (!Str(in, "phone_can_apply").empty()) d.wiki_phone = Str(in, "phone_can_apply");
    });
    return ControlOk();
  });
  // {"op_id","state":"applied"|"rejected","reason","current_line"}: the phone's answer on one op.
  ControlRoute(cloud, "/droplet/wiki/op", [state](const json& in) {
    bool found = state->With([&](Data& d) {
      for (auto& r : d.wiki_ops) {
        if (r.op_id != Str(in, "op_id")) continue;
        r.state = Str(in, "state");
        r.reason = Str(in, "reason");
        r.current_line = Str(in, "current_line");
        return true;
      }
      return false;
    });
    return found ? ControlOk() : ControlBad("no such op");
  });
}

}  // namespace quiv::testcloud
