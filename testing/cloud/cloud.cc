// The test cloud's face and its logic: scripted answers, routes, socket handlers and the request log.
// The network side (network.cc and the session files) asks Core for every request.
#include <algorithm>

#include "testing/cloud/companion.h"
#include "testing/cloud/core.h"
#include "testing/cloud/group_desk.h"
#include "testing/cloud/models.h"
#include "testing/cloud/network.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/relay.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/social.h"

namespace quiv::testcloud {

namespace {

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

// ---- Core ---------------------------------------------------------------------------------------

LogEntry Core::MakeEntry(const HttpRequest& req) {
  LogEntry e;
  e.service = req.service;
  e.method = req.method;
  e.path = req.path;
  e.tls = req.tls;
  // A bearer token the cloud did not issue still gets an id, so that it never shows in the log.
  if (auto bearer = req.Bearer(); !bearer.empty()) state.RegisterToken(bearer);
  // A socket's session token travels in its query; it never shows in the log either.
  if (IsSocketService(req.service)) {
    if (auto t = req.Query("token"); !t.empty()) state.RegisterToken(t);
  }
  // The tokens must be registered above before this point, or this very entry would be written
  // before Redact knows them.
  e.raw_query = state.Redact(req.raw_query);
  for (const auto& [k, v] : req.headers) e.headers.emplace_back(k, state.Redact(v));
  e.body = state.Redact(req.body);
  return e;
}

std::uint64_t Core::Append(LogEntry e) {
  std::lock_guard lock(mu_);
  // Numbered under the lock, so log order and numbers agree. Clearing the log does not restart the
  // count, so a late NoteStatus cannot hit a newer entry.
  e.seq = next_seq_++;
  log_.push_back(std::move(e));
  return log_.back().seq;
}

void Core::NoteStatus(std::uint64_t seq, int status) {
  // 0 stands for a request that was not logged.
  if (seq == 0) return;
  std::lock_guard lock(mu_);
  // Searches from the newest entry, where a request just answered is likely to be. If the log was
  // cleared meanwhile, nothing happens.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      return;
    }
  }
}

Plan Core::PlanFor(const HttpRequest& req) {
  Plan plan;
  // Control requests stay out of the log. Append takes mu_ itself, so this has to come before the
  // lock below.
  if (req.service != "control") plan.seq = Append(MakeEntry(req));
  std::lock_guard lock(mu_);
  for (auto& s : scripts_) {
    if (s.service != req.service || (s.method != "*" && s.method != req.method) ||
        !PathMatches(s.path, req.path)) {
      continue;
    }
    // With times at 2 the script answers two requests and the third moves on to the next matching
    // script; 0 means no limit. The earliest script with uses left wins.
    if (s.answer.times > 0 && s.used >= s.answer.times) continue;
    ++s.used;
    plan.delay = s.answer.delay;
    plan.cut = s.answer.cut;
    // A pass-through script leaves the response unset but still uses up one of its times and still
    // brings its delay and cut.
    if (!s.answer.pass_through) {
      HttpResponse r;
      r.status = s.answer.status;
      r.headers = s.answer.headers;
      r.body = s.answer.body;
      bool has_type = std::any_of(r.headers.begin(), r.headers.end(),
                                  [](const auto& h) { return Lower(h.first) == "content-type"; });
      // JSON is assumed only when there is a body and the script named no type in any letter case.
      if (!has_type && !r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
      plan.response = std::move(r);
    }
    return plan;
  }
  return plan;
}

HttpResponse Core::RouteAnswer(const HttpRequest& req) {
  // The handler is copied out and called after the lock is released, because it may itself call
  // methods that take mu_, such as Script or Log.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    size_t best = 0;
    for (const auto& r : routes_) {
      if (r.service != req.service || (r.method != "*" && r.method != req.method) ||
          !PathMatches(r.path, req.path)) {
        continue;
      }
      // Exact paths win over prefixes; longer prefixes over shorter ones; later over earlier.
      size_t score = r.path.back() == '*' ? r.path.size() : 100000;
      if (score >= best) {
        best = score;
        handler = r.handler;
      }
    }
  }
  if (!handler) return HttpResponse::Json(404, {{"error", "not_found"}});
  try {
    // A handler that throws, for example on malformed JSON, becomes a 500 with the message and
    // does not unwind into the network code.
    return handler(req, state);
  } catch (const std::exception& e) {
    return HttpResponse::Json(500, {{"error", "test_cloud_fault"}, {"message", e.what()}});
  }
}

std::optional<WsHandler> Core::SocketFor(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  // The latest registration wins here, with no preference for exact paths as RouteAnswer has.
  for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
    if (it->service == req.service && PathMatches(it->path, req.path)) return it->handler;
  }
  return std::nullopt;
}

std::uint64_t Core::NextPeer() {
  std::lock_guard lock(mu_);
  return next_peer_++;
}

void Core::Script(std::string service, std::string method, std::string path, Scripted answer) {
  std::lock_guard lock(mu_);
  // Goes to the end of the list, so an older script for the same path answers first until it is
  // used up or cleared.
  scripts_.push_back(
      ScriptSlot{std::move(service), std::move(method), std::move(path), std::move(answer), 0});
}

void Core::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void Core::Route(std::string service, std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // Registering the same service, method and path again replaces the old handler; a call already
  // running keeps its own copy.
  std::erase_if(routes_, [&](const RouteSlot& r) {
    return r.service == service && r.method == method && r.path == path;
  });
  routes_.push_back(RouteSlot{std::move(service), std::move(method), std::move(path), std::move(handler)});
}

void Core::Websocket(std::string service, std::string path, WsHandler handler) {
  std::lock_guard lock(mu_);
  sockets_.push_back(WsSlot{std::move(service), std::move(path), std::move(handler)});
}

std::vector<LogEntry> Core::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// The path must match exactly, without patterns; an empty method matches any.
std::vector<LogEntry> Core::Requests(std::string_view service, std::string_view path,
                                     std::string_view method) const {
  std::vector<LogEntry> out;
  std::lock_guard lock(mu_);
  for (const auto& e : log_) {
    if (e.service == service && e.path == path && (method.empty() || e.method == method)) out.push_back(e);
  }
  return out;
}

void Core::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Routes and sockets stay, since Start installs the built-in ones only once. The lock is released
// before the state is reset.
void Core::Reset() {
  {
    std::lock_guard lock(mu_);
    scripts_.clear();
    log_.clear();
  }
  state.Reset();
}

// ---- the Cloud ----------------------------------------------------------------------------------

struct Cloud::Impl {
  // Declared first and so destroyed last: everything below can still use it while being taken
  // down.
  Core core;
  std::unique_ptr<CompanionGateway> companion;
  std::unique_ptr<SocialSocket> social;
  std::unique_ptr<GroupDesk> groups;
  std::unique_ptr<PhoneRelay> relay;
  std::unique_ptr<ModelHost> models;
  std::unique_ptr<Network> net;  // after core: stopped and joined before core goes
};

Cloud::Cloud(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the network while the services are still there, so that no request reaches one that is
// already gone.
Cloud::~Cloud() { impl_->net.reset(); }

base::Result<std::unique_ptr<Cloud>> Cloud::Start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->core.config = std::move(config);
  auto pki = MakeTestPki();
  if (!pki) return base::Fail(pki.error());
  impl->core.pki = std::move(*pki);
  std::vector<std::string> services = {"api",   "identity", "oauth",    "companion", "social",
                                       "relay", "storage",  "pictures", "models"};
  if (impl->core.config.control_api) services.push_back("control");
  // The ports are open from here on, but requests are handled only after Serve at the end, so none
  // can meet a half-installed cloud.
  auto net = Listen(impl->core, services);
  if (!net) return base::Fail(net.error());
  impl->net = std::move(*net);
  // Made before the services, which take its pointer; it lives on the heap, so its address stays
  // the same when the unique_ptr is handed to the caller.
  std::unique_ptr<Cloud> cloud(new Cloud(std::move(impl)));
  cloud->impl_->companion = std::make_unique<CompanionGateway>(cloud.get());
  cloud->impl_->companion->Install();
  cloud->impl_->social = std::make_unique<SocialSocket>(cloud.get());
  cloud->impl_->social->Install();
  cloud->impl_->groups = std::make_unique<GroupDesk>(cloud.get());
  cloud->impl_->groups->Install();
  cloud->impl_->relay = std::make_unique<PhoneRelay>(cloud.get());
  cloud->impl_->relay->Install();
  cloud->impl_->models = std::make_unique<ModelHost>(cloud.get(), cloud->impl_->core.config.models_dir);
  cloud->impl_->models->Install();
  InstallRoutes(*cloud);
  // Comes last, once every route is in place. A thread count of 0 or less still gives one thread.
  cloud->impl_->net->Serve(std::max(1, cloud->impl_->core.config.threads));
  return cloud;
}

std::string Cloud::Url(std::string_view service, bool tls) const {
  auto port = impl_->net->Port(service, tls);
  // An empty string tells the caller that the service has no such port.
  if (port == 0) return "";
  bool socket = Core::IsSocketService(service);
  std::string scheme = socket ? (tls ? "wss" : "ws") : (tls ? "https" : "http");
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

nlohmann::json Cloud::Addresses() const {
  nlohmann::json j = nlohmann::json::object();
  // Each service gets two keys, such as "api" and "api_tls".
  for (const auto& service : impl_->net->Services()) {
    j[service] = Url(service, false);
    j[service + "_tls"] = Url(service, true);
  }
  const Config& c = impl_->core.config;
  j["identity_base"] = IdentityBase(false);
  j["identity_base_tls"] = IdentityBase(true);
  j["oauth_authorize"] = Url("oauth", false) + "/authorize";
  j["oauth_token"] = Url("oauth", false) + "/token";
  j["identity_api_key"] = c.identity_api_key;
  j["oauth_client_id"] = c.oauth_client_id;
  j["oauth_client_secret"] = c.oauth_client_secret;
  j["node_domain"] = c.node_domain;
  j["ca_pem"] = impl_->core.pki.ca_pem;
  return j;
}

const std::string& Cloud::CaPem() const { return impl_->core.pki.ca_pem; }
const Config& Cloud::config() const { return impl_->core.config; }
State& Cloud::state() { return impl_->core.state; }

void Cloud::Script(std::string service, std::string method, std::string path, Scripted answer) {
  impl_->core.Script(std::move(service), std::move(method), std::move(path), std::move(answer));
}

void Cloud::ClearScripts() { impl_->core.ClearScripts(); }

void Cloud::Route(std::string service, std::string method, std::string path, Handler handler) {
  impl_->core.Route(std::move(service), std::move(method), std::move(path), std::move(handler));
}

void Cloud::Websocket(std::string service, std::string path, WsHandler handler) {
  impl_->core.Websocket(std::move(service), std::move(path), std::move(handler));
}

std::vector<LogEntry> Cloud::Log() const { return impl_->core.Log(); }

std::vector<LogEntry> Cloud::Requests(std::string_view service, std::string_view path,
                                      std::string_view method) const {
  return impl_->core.Requests(service, path, method);
}

void Cloud::ClearLog() { impl_->core.ClearLog(); }

void Cloud::Note(LogEntry e) {
  // Redacted before it is stored, because Log hands entries out just as they were kept.
  e.raw_query = impl_->core.state.Redact(e.raw_query);
  e.body = impl_->core.state.Redact(e.body);
  impl_->core.Append(std::move(e));
}

CompanionGateway& Cloud::Companion() { return *impl_->companion; }

base::Status Cloud::SetListening(std::string_view service, bool on) {
  return impl_->net->SetListening(service, on);
}
SocialSocket& Cloud::Social() { return *impl_->social; }
GroupDesk& Cloud::Groups() { return *impl_->groups; }
PhoneRelay& Cloud::Relay() { return *impl_->relay; }
ModelHost& Cloud::Models() { return *impl_->models; }

void Cloud::Reset() {
  // Core::Reset leaves ports, routes and certificates alone, so addresses and the CA handed out
  // earlier still hold. Each service then clears its own state.
  impl_->core.Reset();
  impl_->companion->Reset();
  impl_->social->Reset();
  impl_->groups->Reset();
  impl_->relay->Reset();
  impl_->models->Reset();
  PicturesOf(*this).Clear();
}

}  // namespace quiv::testcloud
