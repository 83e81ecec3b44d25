#include "internal/core/node.h"

#include <algorithm>

#include "internal/core/presence.h"

namespace quiv::core {

namespace {

nlohmann::json AtomJson(const Atom& a) {
  nlohmann::json j = {{"id", a.id}, {"name", a.name}};
  if (a.avatar_url) j["avatar_url"] = *a.avatar_url;
  return j;
}

nlohmann::json LandingJson(const Landing& l) {
  return {{"name", l.name}, {"masked_email", l.masked_email}, {"confirmed", l.confirmed}};
}

}  // namespace

std::shared_ptr<Node> Node::New(Options o) {
  auto n = std::make_shared<Node>(std::move(o));
  std::weak_ptr<Node> weak = n;
  n->pres_ = std::make_shared<MinimalPresence>([weak] {
    if (auto self = weak.lock()) self->Publish();
  });
  return n;
}

Node::Node(Options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = clock::Real();
  if (!o_.features) o_.features = std::vector<std::string>{"presence", "diag"};
  started_ = o_.clock->Now();
  pres_clk_ = std::make_shared<clock::SkewedClock>(o_.clock);
}

void Node::SetFamilies(Families f) { fam_ = std::move(f); }

void Node::SetSession(SessionHooks hooks) { sess_ = std::move(hooks); }

void Node::SetServer(std::shared_ptr<Wire> wire) {
  std::lock_guard<std::mutex> l(srv_mu_);
  srv_ = std::move(wire);
}

std::shared_ptr<Wire> Node::Server() {
  std::lock_guard<std::mutex> l(srv_mu_);
  return srv_;
}

void Node::Emit(std::string_view event, nlohmann::json data) {
  if (auto srv = Server()) srv->Emit(event, rpc::Reply(std::move(data)));
}

std::vector<std::string> Node::Features() {
  std::vector<std::string> f = *o_.features;
  auto add = [&](bool cond, std::initializer_list<const char*> names) {
    if (!cond) return;
    for (const char* n : names) f.emplace_back(n);
  };
  const Families& x = fam_;
  add(x.companion != nullptr, {"chat", "answer_cards"});
  add(x.handoff, {"keys"});
  add(x.handoff && x.add_laptop, {"add_laptop"});
  add(x.rest_proxy, {"rooms"});
  add(x.companion && x.rest_proxy && x.comms, {"comms"});
  add(x.rest_proxy, {"devices"});
  add(x.rest_proxy && x.health_holder, {"health"});
  add(x.drafts != nullptr, {"drafts.email", "drafts.whatsapp"});
  add(x.notifier != nullptr, {"notify"});
  add(x.hands && x.hands->Registered() > 0, {"hands"});
  add(x.watch_live, {"watch_live"});
  add(x.wake && x.wake->Available(), {"wake"});
  add(x.memory, {"memory_edit"});
  add(x.stream, {"stream_post"});
  add(x.dm, {"dm"});
  add(x.channels, {"channels"});
  add(x.media, {"media"});
  add(x.avatars && (x.dm || x.channels), {"avatars"});
  add(x.pictures, {"pictures"});
  add(x.calls != nullptr, {"calls"});
  add(x.calls && x.calls->HasGroup(), {"group_calls"});
  add(x.calls && x.calls->AllowsUpgrade(), {"call_upgrade"});
  add(x.calls && x.calls->AllowsScreenSend(), {"call_screen_send"});
  add(x.workbench != nullptr || x.workbench_room, {"workbench"});
  add(x.voice != nullptr, {"talk.sarvam", "speak"});
  add(x.voice && x.voice->LocalOffered(), {"talk.local"});
  // A name given in the options and also earned by a family is advertised once.
  std::vector<std::string> out;
  for (auto& n : f)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  return out;
}

nlohmann::json Node::Status() {
  std::lock_guard<std::mutex> l(mu_);
  return StatusLocked();
}

std::string Node::AuthState() {
  std::lock_guard<std::mutex> l(mu_);
  return auth_.state.empty() ? "signed_out" : auth_.state;
}

nlohmann::json Node::StatusLocked() {
  const std::string state = auth_.state.empty() ? "signed_out" : auth_.state;
  nlohmann::json auth = {{"state", state}};
  if (auth_.atom && (state == "signed_in" || state == "expired")) auth["atom"] = AtomJson(*auth_.atom);
  if (auth_.landing && state == "signed_in") auth["landing"] = LandingJson(*auth_.landing);

  PresenceState ps = pres_->State();
  nlohmann::json presence = {
      {"panel_visible", ps.panel_showing && faces_ > 0},
      {"asleep", asleep_},
      {"face_attached", faces_ > 0},
      {"declared", ps.declared},
  };
  std::string link = ps.link;
  if (link == "open" && fam_.companion && !fam_.companion->LinkUp()) link = "closed";
  presence["link"] = link;
  if (!ps.windows.empty()) {
    auto wins = ps.windows;
    std::sort(wins.begin(), wins.end(),
              [](const PresenceWindow& a, const PresenceWindow& b) { return a.window_id < b.window_id; });
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& w : wins)
      arr.push_back(
          {{"window_id", w.window_id}, {"room", w.room}, {"visible", w.visible}, {"focused", w.focused}});
    presence["windows"] = std::move(arr);
  }

  std::string voice_mode = "sarvam";
  bool read_aloud = false;
  if (o_.store) {
    store::Settings settings = o_.store->Settings();
    voice_mode = settings.voice_mode;
    read_aloud = settings.read_aloud;
  }
  nlohmann::json talk = {{"state", "idle"}, {"mode", voice_mode}};
  nlohmann::json speak = {{"state", "idle"}, {"read_aloud", read_aloud}};
  if (fam_.voice) {
    talk["state"] = fam_.voice->TalkState();
    speak["state"] = fam_.voice->SpeakState();
    if (fam_.voice->VoiceFallback()) speak["voice_fallback"] = true;
  }

  nlohmann::json s = {
      {"contract", kContractVersion},
      {"daemon_version", kDaemonVersion},
      {"build", o_.build},
      {"network", "online"},
      {"auth", std::move(auth)},
      {"droplet", {{"state", "unknown"}, {"secure", false}}},
      {"presence", std::move(presence)},
      {"talk", std::move(talk)},
      {"speak", std::move(speak)},
      {"drafts_pending", fam_.drafts ? std::max(0, fam_.drafts->Pending()) : 0},
      {"queued", 0},
  };
  if (fam_.notifier) s["notify_pending"] = std::max(0, fam_.notifier->Pending());
  if (fam_.hands) s["hands"] = fam_.hands->StatusRecord();
  if (fam_.companion && state == "signed_in") {
    LinkSnapshot snap = fam_.companion->Snapshot();
    if (!snap.droplet.is_null()) s["droplet"] = snap.droplet;
    if (snap.turn) s["turn"] = *snap.turn;
    s["queued"] = snap.queued;
  }
  if (fam_.keys) {
    nlohmann::json key = fam_.keys->StateRecord();
    if (state == "signed_in" || key.value("state", "") == "wiped") s["key"] = std::move(key);
  }
  if (fam_.calls) {
    if (auto call = fam_.calls->ActiveCall()) s["call"] = *call;
  }
  return s;
}

void Node::Publish() {
  auto srv = Server();
  if (!srv) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (holds_ > 0) return;
  }
  std::lock_guard<std::mutex> p(pub_mu_);
  nlohmann::json status;
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    status = StatusLocked();
    std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text != last_sent_) {
      last_sent_ = std::move(text);
      changed = true;
    }
  }
  // Emitted under the publication lock so that two publications leave in the order they compared.
  if (changed) srv->Emit("status.changed", rpc::Reply(std::move(status)));
}

void Node::Hold() {
  std::lock_guard<std::mutex> l(mu_);
  ++holds_;
}

void Node::Release() {
  bool publish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (holds_ > 0) --holds_;
    publish = holds_ == 0;
  }
  if (publish) Publish();
}

nlohmann::json Node::Hello(const rpc::ClientInfo&) {
  nlohmann::json features = Features();
  if (features.is_null()) features = nlohmann::json::array();
  return {
      {"contract", kContractVersion},
      {"daemon", {{"version", kDaemonVersion}, {"build", o_.build}, {"platform", kPlatform}}},
      {"features", std::move(features)},
      {"status", Status()},
  };
}

std::string Node::HelloText(const rpc::ClientInfo& client) {
  return Hello(client).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Node::DiagInfo() {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->Now() - started_).count();
  nlohmann::json j = {
      {"build", o_.build},
      {"build_tags", o_.build_tags},
      {"daemon_version", kDaemonVersion},
      {"contract", kContractVersion},
      {"platform", kPlatform},
      {"socket_path", o_.socket_path},
      {"uptime_s", std::max<int64_t>(0, up)},
  };
  if (j["build_tags"].is_null()) j["build_tags"] = nlohmann::json::array();
  if (!o_.droplet_override.empty()) j["droplet_override"] = o_.droplet_override;
  return j;
}

base::Result<nlohmann::json> Node::SettingsJson() {
  if (!o_.store) return base::Fail("core: no settings store");
  return store::ToJson(o_.store->Settings());
}

base::Result<nlohmann::json> Node::PatchSettingsJson(const nlohmann::json& patch) {
  if (!o_.store) return base::Fail("core: no settings store");
  auto p = store::SettingsPatchFromJson(patch);
  // A patch that does not decode is the caller's fault, like a refused value.
  if (!p) return base::Fail(p.error().Mark(store::kErrInvalidValue));
  auto s = o_.store->PatchSettings(*p);
  if (!s) return base::Fail(s.error());
  return store::ToJson(*s);
}

base::Result<nlohmann::json> Node::NotifyJson() {
  if (!o_.store) return base::Fail("core: no settings store");
  return store::ToJson(o_.store->NotifyPrefs());
}

base::Result<nlohmann::json> Node::PatchNotifyJson(const nlohmann::json& patch) {
  if (!o_.store) return base::Fail("core: no settings store");
  auto p = store::NotifyPrefsPatchFromJson(patch);
  if (!p) return base::Fail(p.error().Mark(store::kErrInvalidValue));
  auto s = o_.store->PatchNotifyPrefs(*p);
  if (!s) return base::Fail(s.error());
  return store::ToJson(*s);
}

base::Error Node::StoreErr(const base::Error& e) {
  if (e.Is(store::kErrInvalidValue)) return rpc::MakeInvalidParams(e.Text()).ToBase();
  const char* reason = e.Is(store::kErrDiskFull) ? "disk_full" : "internal";
  return rpc::MakeFail(reason, e.Text(), true).ToBase();
}

}  // namespace quiv::core
