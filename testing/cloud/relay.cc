/*
 * Passes JSON text frames between the laptop and phone connections of an account and logs them for
 * tests. A connection enters conns_ in OnOpen, gains its role from its first auth frame in OnText,
 * and stays listed after it closes until Reset clears the map. Socket callbacks, control routes
 * and the watcher thread share the connections, the log and the faults under mu_. Frame handlers
 * decide and log under that lock but queue their writes and closes as closures, which run in order
 * once it is released.
 */
#include "testing/cloud/relay.h"

#include "internal/base/encoding.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {

using json = nlohmann::json;

namespace {
constexpr auto kAuthWithin = std::chrono::seconds(5);
}

// The hooks capture this while mu_ and conns_, declared after ws_, are still unconstructed, so no
// callback may run before the constructor has finished.
PhoneRelay::PhoneRelay(Cloud* cloud)
    : cloud_(cloud), ws_(cloud, "relay", "/ws", [this] {
        ScriptedSocket::Hooks h;
        h.on_open = [this](const std::shared_ptr<WsPeer>& p) { OnOpen(p); };
        h.on_text = [this](const std::shared_ptr<WsPeer>& p, const std::string& text) { OnText(p, text); };
        h.on_close = [this](const std::shared_ptr<WsPeer>& p, int code, const std::string& reason) {
          OnClose(p, code, reason);
        };
        h.record = false;  // the relay keeps its own log, both ways
        return h;
      }()) {
  // Started in the body, when the mutex, the condition variable and stop_ that Watch uses all
  // exist.
  watcher_ = std::thread([this] { Watch(); });
}

PhoneRelay::~PhoneRelay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The watcher uses the members, so it must end before they go; destroying a joinable std::thread
  // would also end the program.
  watcher_.join();
}

void PhoneRelay::Watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Wakes on any notify or after 200 ms, so a silent connection is closed a little after its 5
    // s, not exactly on them.
    cv_.wait_for(lock, std::chrono::milliseconds(200));
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, c] : conns_) {
      if (c.open && c.role.empty() && now - c.opened > kAuthWithin) {
        // Marked closed first, so the next pass doesn't pick it again and nothing more is sent to
        // it.
        c.open = false;
        // The copy keeps the peer alive while the lock is released, when Reset may erase the
        // entry.
        auto p = c.peer;
        // OnClose takes mu_, so closing under the lock would deadlock if the callback came on this
        // thread.
        lock.unlock();
        p->Close(1008, "auth");
        lock.lock();
        break;  // the map may have changed
      }
    }
  }
}

void PhoneRelay::Install() { ws_.Install(); }

void PhoneRelay::OnOpen(const std::shared_ptr<WsPeer>& p) {
  std::lock_guard lock(mu_);
  Conn c;
  c.id = p->Id();
  c.peer = p;
  c.opened = std::chrono::steady_clock::now();
  conns_[c.id] = std::move(c);
  cv_.notify_all();
}

// Keeps the entry with its close code for Conns. A peer that Reset has already forgotten is
// ignored.
void PhoneRelay::OnClose(const std::shared_ptr<WsPeer>& p, int code, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(p->Id()); it != conns_.end()) {
    it->second.open = false;
    it->second.close_code = code;
    it->second.close_reason = reason;
  }
  cv_.notify_all();
}

// Two checks in turn: the token must be a session that hasn't expired, then a token with two dots
// must also pass its own exp claim.
std::string PhoneRelay::CheckToken(const std::string& token) {
  if (token.empty()) return "";
  std::string user = cloud_->state().With([&](Data& d) {
    auto it = d.sessions.find(token);
    return it != d.sessions.end() && !it->second.expired ? it->second.user_id : std::string();
  });
  if (user.empty()) return "";
  // A JWT-shaped token past its exp is refused.
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
  if (dot2 != std::string::npos) {
    // Takes the part between the dots: in "aaa.bbb.ccc" they are at 3 and 7, so substr(4, 3) gives
    // "bbb". A part that can't be decoded refuses the token.
    auto claims = base::Base64RawUrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!claims) return "";
    // With exceptions off, bad JSON gives a discarded value that is no object. Such claims, or
    // claims without a numeric exp, leave the session check to decide.
    json j = json::parse(*claims, nullptr, false);
    if (j.is_object() && j.contains("exp") && j["exp"].is_number()) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      // An exp equal to the current second already counts as past.
      if (j["exp"].get<std::int64_t>() <= now) return "";
    }
  }
  return user;
}

void PhoneRelay::RecordLocked(const Conn& c, const std::string& dir, const std::string& text) {
  // Every jwt value is a token of the log, known or not.
  json j = json::parse(text, nullptr, false);
  // Must come before Redact below, so that a token first seen in this frame is replaced too.
  if (j.is_object() && j.contains("jwt") && j["jwt"].is_string())
    cloud_->state().RegisterToken(j["jwt"].get<std::string>());
  // Role and route are copied as they are now; a later change to the connection doesn't alter
  // earlier entries.
  log_.push_back(Logged{c.id, c.role, c.route, dir, cloud_->state().Redact(text)});
  cv_.notify_all();
}

// A closed connection gets neither a log entry nor a write. The "out" entry is made when the write
// is queued, so it doesn't prove delivery. The closure holds its own peer and text and outlives
// the map entry.
void PhoneRelay::SendLocked(Conn& c, const std::string& text, std::vector<std::function<void()>>& after) {
  if (!c.open) return;
  RecordLocked(c, "out", text);
  after.push_back([p = c.peer, text] { p->Send(text); });
}

void PhoneRelay::ForwardRelayLocked(const std::string& way, Conn& to, const std::string& text,
                                    std::vector<std::function<void()>>& after) {
  // Faults are kept per direction, not per account. A direction without one gets a fresh entry
  // whose times is 0, which changes nothing.
  FaultState& f = faults_[way];
  if (f.times > 0) {
    --f.times;
    if (f.action == "drop") return;
    if (f.action == "duplicate") {
      SendLocked(to, text, after);
      SendLocked(to, text, after);
      return;
    }
    if (f.action == "reorder") {
      // Keeps the connection's id, not a pointer, because the entry may be gone when the frame is
      // let out.
      f.held = std::make_pair(to.id, text);
      return;
    }
  }
  SendLocked(to, text, after);
  // Reached only by a frame that was itself sent plainly. With reorder once, frame 0 is held and
  // times falls to 0; frame 1 is sent, then frame 0 follows it.
  if (f.held) {
    auto held = std::move(*f.held);
    f.held.reset();
    if (auto it = conns_.find(held.first); it != conns_.end()) SendLocked(it->second, held.second, after);
  }
}

void PhoneRelay::OnText(const std::shared_ptr<WsPeer>& p, const std::string& text) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(p->Id());
    if (it == conns_.end()) return;
    Conn& c = it->second;
    json j = json::parse(text, nullptr, false);
    const std::string t =
        j.is_object() && j.contains("t") && j["t"].is_string() ? j["t"].get<std::string>() : "";
    auto str = [&j](const char* k) {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    // The first frame is logged once the connection's role is known.
    const bool first = c.role.empty();
    // Logged before it is handled, so the "in" entry precedes the "out" entries it causes.
    if (!first) RecordLocked(c, "in", text);
    // Until a role is set, every frame comes here, and one that isn't auth yields no user and is
    // refused.
    if (c.role.empty() || t == "auth") {
      const std::string user = t == "auth" ? CheckToken(str("jwt")) : "";
      const std::string role = c.role.empty() ? str("role") : c.role;
      // A later auth keeps the role it already has, whatever it says, and must name the same user;
      // otherwise the connection is closed.
      const bool ok =
          !user.empty() && (role == "laptop" || role == "phone") && (c.user_id.empty() || c.user_id == user);
      if (!ok) {
        if (first) RecordLocked(c, "in", text);
        c.open = false;
        after.push_back([p] { p->Close(1008, "auth"); });
      } else if (c.role.empty()) {
        // Set before RecordLocked, so the first frame is logged under its role; a refused first
        // frame is logged with an empty one.
        c.role = role;
        c.user_id = user;
        c.dev = str("dev");
        c.auths = 1;
        RecordLocked(c, "in", text);
        if (role == "phone") {
          c.route = "ph-" + std::to_string(next_route_++);
          SendLocked(c, json{{"t", "relay.hello"}, {"route", c.route}}.dump(), after);
        }
      } else {
        c.auths += 1;
      }
    } else if (c.role == "phone") {
      if (t == "wb.relay" && j.is_object()) {
        j["from"] = c.route;  // whatever the phone wrote
        Conn* laptop = nullptr;
        for (auto& [id, o] : conns_) {
          // No break: the map is ordered by id, so the open laptop with the highest id wins.
          if (o.open && o.role == "laptop" && o.user_id == c.user_id) laptop = &o;
        }
        // The frame is serialized again because of the new from, while a laptop's frames go on
        // unchanged. Without an open laptop it goes nowhere.
        if (laptop != nullptr) ForwardRelayLocked("to_laptop", *laptop, j.dump(), after);
      }
    } else if (t == "wb.relay" || t == "wb.revoke") {
      const std::string to = str("to");
      Conn* phone = nullptr;
      for (auto& [id, o] : conns_) {
        // The account is compared too, so another account's route is treated like an unknown one.
        if (o.open && o.role == "phone" && o.user_id == c.user_id && o.route == to) phone = &o;
      }
      if (phone == nullptr) {
        if (t == "wb.relay") log_.push_back(Logged{c.id, c.role, c.route, "dropped", "unknown route"});
      } else if (t == "wb.relay") {
        ForwardRelayLocked("to_phone", *phone, text, after);
      } else {
        // Revokes, like presence below, skip ForwardRelayLocked: faults neither touch them nor are
        // used up by them.
        SendLocked(*phone, text, after);
      }
    } else if (t == "wb.presence") {
      for (auto& [id, o] : conns_) {
        if (o.open && o.role == "phone" && o.user_id == c.user_id) SendLocked(o, text, after);
      }
    }
    // wb.event and client_tool_result are the droplet's: recorded above, nothing more.
  }
  for (auto& f : after) f();
}

// Accepts "laptop", a route such as "ph-2" or a connection id such as "7". The empty check keeps
// "" from matching connections without a route. The pointer holds only while mu_ is held.
PhoneRelay::Conn* PhoneRelay::FindLocked(const std::string& who) {
  Conn* found = nullptr;
  for (auto& [id, c] : conns_) {
    if (!c.open) continue;
    if ((who == "laptop" && c.role == "laptop") || (!who.empty() && c.route == who) ||
        std::to_string(c.id) == who) {
      found = &c;  // the newest
    }
  }
  return found;
}

// Goes past the faults. True means an open connection was found, not that the text arrived.
bool PhoneRelay::Send(const std::string& to, const std::string& text) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    Conn* c = FindLocked(to);
    if (c == nullptr) return false;
    SendLocked(*c, text, after);
  }
  for (auto& f : after) f();
  return true;
}

bool PhoneRelay::Cut(const std::string& who) {
  std::shared_ptr<WsPeer> p;
  {
    std::lock_guard lock(mu_);
    Conn* c = FindLocked(who);
    if (c == nullptr) return false;
    // Marked closed before the drop, so no frame is queued for it in between.
    c->open = false;
    p = c->peer;
  }
  p->Drop();
  return true;
}

// The connection stays open in the map, so frames are still forwarded to it while its reads are
// paused.
bool PhoneRelay::Stall(const std::string& who, bool on) {
  std::shared_ptr<WsPeer> p;
  {
    std::lock_guard lock(mu_);
    Conn* c = FindLocked(who);
    if (c == nullptr) return false;
    p = c->peer;
  }
  p->PauseReads(on);
  return true;
}

// Replaces the action and count of that direction but leaves a frame already held, which still
// goes out after the next plain one.
void PhoneRelay::Fault(const std::string& dir, const std::string& action, int times) {
  std::lock_guard lock(mu_);
  faults_[dir].action = action;
  faults_[dir].times = times;
}

void PhoneRelay::Refuse(int status, int times) {
  // Refusals replace each other instead of adding up, and a times of 0 just lifts them.
  ws_.ClearRefusals();
  if (times > 0) ws_.Refuse({status, json{{"error", "refused"}}.dump(), false, times});
}

json PhoneRelay::Conns() {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& [id, c] : conns_) {
    out.push_back({{"conn", c.id},
                   {"role", c.role},
                   {"route", c.route},
                   {"user_id", c.user_id},
                   {"dev", c.dev},
                   {"open", c.open},
                   {"auths", c.auths},
                   {"close_code", c.close_code},
                   {"close_reason", c.close_reason}});
  }
  return out;
}

std::vector<PhoneRelay::Logged> PhoneRelay::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

json PhoneRelay::Frames() {
  json out = json::array();
  // Log takes the lock and returns a copy, so mu_ must not be held here.
  for (const auto& l : Log()) {
    out.push_back({{"conn", l.conn}, {"role", l.role}, {"route", l.route}, {"dir", l.dir}, {"text", l.text}});
  }
  return out;
}

// The predicate may use the two Count methods but not Conns, Log or Frames, which would lock the
// non-recursive mu_ again. Returns the predicate's last result, so false after a timeout.
bool PhoneRelay::WaitUntil(const std::function<bool()>& pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), pred);
}

// Closed connections count as well; an empty role counts all.
std::size_t PhoneRelay::CountConns(const std::string& role) const {
  std::size_t n = 0;
  for (const auto& [id, c] : conns_) n += (role.empty() || c.role == role) ? 1 : 0;
  return n;
}

std::size_t PhoneRelay::CountFrames(const std::string& dir, const std::string& role) const {
  std::size_t n = 0;
  for (const auto& l : log_) n += (l.dir == dir && (role.empty() || l.role == role)) ? 1 : 0;
  return n;
}

void PhoneRelay::Reset() {
  std::vector<std::shared_ptr<WsPeer>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      // Collected before the map is cleared and dropped after the lock is released; their OnClose
      // then finds no entry.
      if (c.open) open.push_back(c.peer);
    }
    conns_.clear();
    log_.clear();
    faults_.clear();
    // Routes start at "ph-1" again, so tests can expect fixed names.
    next_route_ = 1;
  }
  ws_.Reset();
  for (auto& p : open) p->Drop();
}

void PhoneRelay::InstallControl() {
  auto route = [this](const char* path, std::function<HttpResponse(const json&)> f) {
    ControlRoute(*cloud_, path, std::move(f));
  };
  // {"to": "laptop" or a route, "frame": {...} | "raw": "text"}
  route("/relay/send", [this](const json& in) {
    std::string text;
    // A frame wins over raw when both are given. Raw text needn't be JSON, which lets a test send
    // malformed input.
    if (auto f = in.find("frame"); f != in.end()) {
      text = f->dump();
    } else {
      text = in.value("raw", "");
    }
    // A missing "to" becomes "", which matches no connection and so gives the error.
    return Send(in.value("to", ""), text) ? ControlOk() : ControlBad("no such connection");
  });
  route("/relay/cut", [this](const json& in) {
    return Cut(in.value("who", "")) ? ControlOk() : ControlBad("no such connection");
  });
  route("/relay/stall", [this](const json& in) {
    return Stall(in.value("who", ""), in.value("on", true)) ? ControlOk() : ControlBad("no such connection");
  });
  route("/relay/fault", [this](const json& in) {
    const std::string dir = in.value("dir", ""), action = in.value("action", "");
    if (dir != "to_laptop" && dir != "to_phone") return ControlBad("dir is to_laptop or to_phone");
    // Checked here because ForwardRelayLocked would send a frame with an unknown action as usual
    // and still use up one of its times.
    if (action != "drop" && action != "duplicate" && action != "reorder") {
      return ControlBad("action is drop, duplicate or reorder");
    }
    Fault(dir, action, in.value("times", 1));
    return ControlOk();
  });
  route("/relay/refuse", [this](const json& in) {
    Refuse(in.value("status", 503), in.value("times", 1));
    return ControlOk();
  });
  route("/relay/reset", [this](const json&) {
    Reset();
    return ControlOk();
  });
  cloud_->Route("control", "GET", "/relay/conns", [this](const HttpRequest&, State&) {
    return HttpResponse::Json(200, {{"conns", Conns()}});
  });
  cloud_->Route("control", "GET", "/relay/frames", [this](const HttpRequest&, State&) {
    return HttpResponse::Json(200, {{"frames", Frames()}});
  });
}

}  // namespace quiv::testcloud
