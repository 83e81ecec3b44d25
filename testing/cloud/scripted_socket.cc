/*
 * Plays the server side of one WebSocket path under a test's control and records what happens on
 * it. Upgrades, peers, frames and closes arrive through the handlers that Install registers, are
 * stored under one mutex and wake anyone blocked in a Wait method. Hooks and sends run after the
 * mutex is released, so a hook may call back into this object. The same actions can be driven over
 * HTTP through the routes InstallControl adds.
 */
#include "testing/cloud/scripted_socket.h"

#include "testing/cloud/routes.h"

namespace quiv::testcloud {

using nlohmann::json;

namespace {

bool IsOfType(const std::string& text, const std::string& type) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("type");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

ScriptedSocket::ScriptedSocket(Cloud* cloud, std::string service, std::string path, Hooks hooks)
    : cloud_(cloud), service_(std::move(service)), path_(std::move(path)), hooks_(std::move(hooks)) {}

// The handlers capture this, so the object must outlive every call the cloud can make to them.
void ScriptedSocket::Install() {
  WsHandler h;
  h.on_upgrade = [this](const HttpRequest& req) { return OnUpgrade(req); };
  h.on_open = [this](const std::shared_ptr<WsPeer>& p) { OnOpen(p); };
  h.on_text = [this](const std::shared_ptr<WsPeer>& p, const std::string& t) { OnText(p, t); };
  h.on_close = [this](const std::shared_ptr<WsPeer>& p, int code, const std::string& reason) {
    OnClose(p, code, reason);
  };
  // Set only when a hook was given, which otherwise leaves the handler's own default in place.
  if (hooks_.on_ping) h.on_ping = hooks_.on_ping;
  cloud_->Websocket(service_, path_, h);
}

void ScriptedSocket::Refuse(Refusal r) {
  std::lock_guard lock(mu_);
  refusals_.push_back(std::move(r));
}

void ScriptedSocket::ClearRefusals() {
  std::lock_guard lock(mu_);
  refusals_.clear();
}

// Notes the request before deciding, so refused attempts also show up in Upgrades(). Queued
// refusals go first, in the order they were added, and the admit hook is asked only when none is
// left.
std::optional<HttpResponse> ScriptedSocket::OnUpgrade(const HttpRequest& req) {
  {
    std::lock_guard lock(mu_);
    upgrades_.push_back(req);
    cv_.notify_all();
    if (!refusals_.empty()) {
      Refusal& r = refusals_.front();
      // Copied because the erase below would leave r dangling. A refusal with times 2 serves two
      // upgrades; one with times 0 or 1 serves a single upgrade.
      Refusal now = r;
      if (--r.times <= 0) refusals_.erase(refusals_.begin());
      if (now.cut) return HttpResponse{-1, {}, {}};
      return HttpResponse::Text(now.status, now.body, "application/json");
    }
  }
  if (hooks_.admit) return hooks_.admit(req);
  return std::nullopt;
}

void ScriptedSocket::OnOpen(const std::shared_ptr<WsPeer>& p) {
  {
    std::lock_guard lock(mu_);
    peers_.push_back(p);
    cv_.notify_all();
  }
  if (hooks_.on_open) hooks_.on_open(p);
  if (!hooks_.greet) return;
  auto g = hooks_.greet(p);
  if (!g) return;
  // A late greeting is kept with its peer until GreetNow sends it.
  if (g->late) {
    std::lock_guard lock(mu_);
    held_.emplace_back(p, std::move(g->message));
    return;
  }
  p->Send(std::move(g->message));
}

bool ScriptedSocket::GreetNow() {
  std::vector<std::pair<std::shared_ptr<WsPeer>, std::string>> held;
  {
    std::lock_guard lock(mu_);
    // Swapping takes the whole batch under the lock and sends it outside. A second call returns
    // false unless another greeting has been held since.
    held.swap(held_);
  }
  for (auto& [p, msg] : held) p->Send(std::move(msg));
  return !held.empty();
}

void ScriptedSocket::OnText(const std::shared_ptr<WsPeer>& p, const std::string& text) {
  // Without record, a frame goes straight to the hook: it is not logged, checked or counted, so
  // WaitFrames never sees it.
  if (!hooks_.record) {
    if (hooks_.on_text) hooks_.on_text(p, text);
    return;
  }
  const bool tls = p->Upgrade().tls;
  LogEntry e;
  e.service = service_;
  e.method = "FRAME";
  e.path = path_;
  e.tls = tls;
  e.websocket = true;
  e.peer = p->Id();
  e.body = text;
  // Logged before the frame is stored, so a test woken by WaitFrames already finds the entry.
  cloud_->Note(std::move(e));
  std::string why = hooks_.check ? hooks_.check(text, tls) : "";
  {
    std::lock_guard lock(mu_);
    frames_.push_back({p->Id(), tls, text});
    if (!why.empty()) violations_.push_back(why + ": " + text.substr(0, 200));
    cv_.notify_all();
  }
  if (hooks_.on_text) hooks_.on_text(p, text);
}

// The peer stays in peers_, so Latest and Pick can still return a connection that has ended.
void ScriptedSocket::OnClose(const std::shared_ptr<WsPeer>& p, int code, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    ended_.emplace_back(p->Id(), code);
    cv_.notify_all();
  }
  if (hooks_.on_close) hooks_.on_close(p, code, reason);
}

std::vector<std::shared_ptr<WsPeer>> ScriptedSocket::Peers() {
  std::lock_guard lock(mu_);
  return peers_;
}

std::shared_ptr<WsPeer> ScriptedSocket::Latest() {
  std::lock_guard lock(mu_);
  return peers_.empty() ? nullptr : peers_.back();
}

// Searches from the newest peer back; session 0 means the latest one.
std::shared_ptr<WsPeer> ScriptedSocket::Pick(std::uint64_t session) {
  std::lock_guard lock(mu_);
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
    if (session == 0 || (*it)->Id() == session) return *it;
  }
  return nullptr;
}

std::vector<ScriptedSocket::Inbound> ScriptedSocket::Frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<json> ScriptedSocket::FramesOf(const std::string& type) {
  std::vector<json> out;
  for (const auto& f : Frames()) {
    // Parsing cannot throw here, since IsOfType has already parsed the same text.
    if (IsOfType(f.text, type)) out.push_back(json::parse(f.text));
  }
  return out;
}

std::vector<std::string> ScriptedSocket::Violations() {
  std::lock_guard lock(mu_);
  return violations_;
}

std::vector<std::pair<std::uint64_t, int>> ScriptedSocket::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

std::vector<HttpRequest> ScriptedSocket::Upgrades() {
  std::lock_guard lock(mu_);
  return upgrades_;
}

// The predicate runs with mu_ held, so it must read the fields directly; calling a getter such as
// Frames() would lock the mutex twice. On timeout the result is the predicate's final value.
bool ScriptedSocket::Wait(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

bool ScriptedSocket::WaitPeers(std::size_t n, std::chrono::milliseconds limit) {
  return Wait(limit, [&] { return peers_.size() >= n; });
}

bool ScriptedSocket::WaitFrames(std::size_t n, std::chrono::milliseconds limit) {
  return Wait(limit, [&] { return frames_.size() >= n; });
}

bool ScriptedSocket::WaitFramesOf(const std::string& type, std::size_t n, std::chrono::milliseconds limit) {
  return Wait(limit, [&] {
    std::size_t c = 0;
    for (const auto& f : frames_) c += IsOfType(f.text, type) ? 1 : 0;
    return c >= n;
  });
}

bool ScriptedSocket::WaitEnded(std::size_t n, std::chrono::milliseconds limit) {
  return Wait(limit, [&] { return ended_.size() >= n; });
}

// Forgets the records but closes no connection. Counts restart from zero, so later waits see only
// new events.
void ScriptedSocket::Reset() {
  std::lock_guard lock(mu_);
  refusals_.clear();
  held_.clear();
  peers_.clear();
  upgrades_.clear();
  frames_.clear();
  violations_.clear();
  ended_.clear();
}

void ScriptedSocket::InstallControl(const std::string& prefix) {
  auto route = [this, prefix](const char* path, std::function<HttpResponse(const json&)> f) {
    ControlRoute(*cloud_, (prefix + path).c_str(), std::move(f));
  };
  route("/refuse", [this](const json& in) {
    Refuse(ControlRefusal<Refusal>(in));
    return ControlOk();
  });
  route("/greet-now",
        [this](const json&) { return GreetNow() ? ControlOk() : ControlBad("no greeting held"); });
  route("/close", [this](const json& in) {
    auto p = Pick(in.value("session", std::uint64_t{0}));
    if (!p) return ControlBad("no such session");
    // The mere presence of pause_reads selects this branch over cut and code, and a false value is
    // passed on as well.
    if (in.contains("pause_reads")) {
      p->PauseReads(in.value("pause_reads", true));
    } else if (in.value("cut", false)) {
      p->Drop();
    } else {
      auto r = in.find("reason");
      p->Close(in.value("code", 1000), r != in.end() && r->is_string() ? r->get<std::string>() : "");
    }
    return ControlOk();
  });
}

}  // namespace quiv::testcloud
