// The droplet's Stream on the "companion" service (the droplet's REST side): GET /api/stream/export
// answers the Stream events the Companion gateway was handed as "stream_event" config frames, in the
// order they came, after an event id and up to a limit, with whether the droplet holds the key to
// seal new ones ("key_ready"). The control route sets that flag or has the export refused with a
// status, as a droplet without its key or one that is down answers.
#include <algorithm>

#include "testing/cloud/companion.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultLimit = 50, kMaxLimit = 500;

}  // namespace

void InstallStreamRoutes(Cloud& cloud) {
  Cloud* c = &cloud;
  cloud.Route("companion", "GET", "/api/stream/export", [c](const HttpRequest& req, State& state) {
    bool key_ready = true;
    int refuse = 0;
    bool authorized = state.With([&](Data& d) {
      auto it = d.sessions.find(req.Bearer());
      key_ready = d.stream_key_ready;
      refuse = d.stream_export_status;
      return !req.Bearer().empty() && it != d.sessions.end() && !it->second.expired;
    });
    if (!authorized) return Err(401, "unauthorized");
    if (refuse != 0) return Err(refuse, "stream_unavailable");
    std::int64_t limit = kDefaultLimit;
    if (const std::string v = req.Query("limit"); !v.empty()) {
      if (v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
        return Err(400, "bad_limit");
      limit = std::clamp<std::int64_t>(std::stoll(v), 1, kMaxLimit);
    }
    const std::string after = req.Query("after_event_id");
    json events = json::array();
    bool past = after.empty();
    for (const auto& f : c->Companion().FramesOf("config")) {
      const json& data = f.value("data", json::object());
      if (Str(data, "config_type") != "stream_event") continue;
      json ev = data;
      ev.erase("config_type");
      if (!past) {
        past = Str(ev, "dedupe_key") == after;
        continue;
      }
      if (static_cast<std::int64_t>(events.size()) >= limit) break;
      events.push_back(std::move(ev));
    }
    return HttpResponse::Json(200, {{"events", events}, {"key_ready", key_ready}});
  });
}

void InstallStreamControl(Cloud& cloud) {
  State* state = &cloud.state();
  // {"key_ready":false}: the droplet does not hold the Stream's key yet; {"status":503}: the export
  // is refused with that status (0: answered again). Either may be left out.
  ControlRoute(cloud, "/droplet/stream", [state](const json& in) {
    if (auto s = in.find("status");
        s != in.end() && (!s->is_number_integer() || (*s != 0 && (*s < 400 || *s > 599))))
      return ControlBad("status is 0 or a refusal from 400 to 599");
    state->With([&](Data& d) {
      if (auto k = in.find("key_ready"); k != in.end()) d.stream_key_ready = k->get<bool>();
      if (auto s = in.find("status"); s != in.end()) d.stream_export_status = s->get<int>();
    });
    return ControlOk();
  });
}

}  // namespace quiv::testcloud
