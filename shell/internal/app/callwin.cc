#include "internal/app/callwin.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace quiv::app {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 20> kEndReasons = {"hangup",
                                                          "declined",
                                                          "missed",
                                                          "cancelled",
                                                          "failed",
                                                          "accepted_elsewhere",
                                                          "pin_changed",
                                                          "key_locked",
                                                          "timeout",
                                                          "busy",
                                                          "calls_disabled",
                                                          "forbidden",
                                                          "glare_lost",
                                                          "seal_failed",
                                                          "verify_failed",
                                                          "key_out_of_sync",
                                                          "moved_to_other_device",
                                                          "group_key_failed",
                                                          "group_rekey_timeout",
                                                          "away"};
constexpr std::array<std::string_view, 7> kDisarmReasons = {
    "pin_changed",      "key_locked",          "media_denied", "key_out_of_sync",
    "group_key_failed", "group_rekey_timeout", "paused"};

constexpr size_t kMaxRings = 64;
constexpr size_t kMaxReplayRings = 16;
constexpr auto kReloadAfter = 3s;

// A call event as the ring hold and the ring replay read it: an incoming call with how long it
// rings (the cloud's ring timer and 10 s), or a state that ends the ring. Anything else is none.
struct RingEvent {
  std::string id;
  bool incoming = false;
  std::chrono::seconds rings_for{0};
  std::string state;
  std::string data;
};

std::optional<RingEvent> ReadRingEvent(std::string_view name, std::string_view data) {
  if (name != "call.incoming" && name != "call.state") return std::nullopt;
  auto v = json::parse(data, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  RingEvent ev;
  ev.id = text("call_id");
  if (ev.id.empty()) return std::nullopt;
  if (name == "call.incoming") {
    int64_t secs = 45;
    if (auto it = v.find("ring_timeout_s"); it != v.end() && it->is_number()) {
      double t = it->get<double>();
      if (t >= 1 && t <= 300) secs = static_cast<int64_t>(t);
    }
    ev.incoming = true;
    ev.rings_for = std::chrono::seconds(secs) + 10s;
    ev.data = v.dump();
    return ev;
  }
  ev.state = text("state");
  if (ev.state != "ended" && ev.state != "connecting" && ev.state != "active" && ev.state != "ending")
    return std::nullopt;
  return ev;
}

}  // namespace

bool EndReason(std::string_view w) {
  return std::find(kEndReasons.begin(), kEndReasons.end(), w) != kEndReasons.end();
}
bool DisarmReason(std::string_view w) {
  return std::find(kDisarmReasons.begin(), kDisarmReasons.end(), w) != kDisarmReasons.end();
}

std::string ReloadURL(std::string_view word, uint64_t n) {
  std::string out = "/?";
  if (EndReason(word) || DisarmReason(word)) out += "ended=" + std::string(word) + "&";
  out += "r=" + std::to_string(n) + "#/call";
  return out;
}

bool AppPage(std::string_view url) {
  constexpr std::string_view kOrigin = "quivlets://localhost";
  if (url.empty() || std::isspace(static_cast<unsigned char>(url.front())) ||
      std::isspace(static_cast<unsigned char>(url.back())))
    return false;
  if (!url.starts_with(kOrigin)) return false;
  std::string_view rest = url.substr(kOrigin.size());
  // The host ends the authority: a port, a longer host name or a user part ("localhost@evil") is
  // some other origin.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// --- the ring hold ---

void RingPending::OnEvent(std::string_view name, std::string_view data) {
  std::optional<RingEvent> ev = ReadRingEvent(name, data);
  if (!ev) return;
  const std::string& id = ev->id;
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  if (ev->incoming) {
    if (ring_.size() >= kMaxRings) ring_.clear();
    ring_[id] = now + ev->rings_for;
    hold_until_ = now + 90s;
    ended_at_ = Time{};
    return;
  }
  const std::string& state = ev->state;
  ring_.erase(id);
  if (!ring_.empty() && state == "ended" && hold_until_ != Time{}) ended_at_ = now;
  if (ring_.empty() && hold_until_ != Time{}) {
    if (state == "ended") {
      hold_until_ = std::min(hold_until_, now + 5s);
    } else {
      hold_until_ = Time{};
    }
  }
}

void RingPending::PruneLocked(Time now) {
  const size_t before = ring_.size();
  std::erase_if(ring_, [&](const auto& kv) { return kv.second <= now; });
  if (ring_.size() != before && ring_.empty() && ended_at_ != Time{})
    hold_until_ = std::min(hold_until_, ended_at_ + 5s);
  if (ring_.empty()) ended_at_ = Time{};
}

bool RingPending::Pending() {
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  PruneLocked(now);
  return !ring_.empty();
}

bool RingPending::Held() {
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  PruneLocked(now);
  return hold_until_ != Time{} && now < hold_until_;
}

void RingPending::Opened() {
  std::lock_guard<std::mutex> l(mu_);
  hold_until_ = Time{};
}

void RingPending::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  hold_until_ = Time{};
  ended_at_ = Time{};
  ring_.clear();
}

// --- the ring replay ---

void RingReplay::OnEvent(std::string_view name, std::string_view data) {
  std::optional<RingEvent> ev = ReadRingEvent(name, data);
  if (!ev) return;
  const std::string& id = ev->id;
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(rings_, [&](const Ring& r) { return r.until <= now; });
  if (ev->incoming) {
    std::erase_if(rings_, [&](const Ring& r) { return r.id == id; });
    if (rings_.size() >= kMaxReplayRings) rings_.erase(rings_.begin());
    rings_.push_back({id, ev->data, now + ev->rings_for});
    return;
  }
  std::erase_if(rings_, [&](const Ring& r) { return r.id == id; });
}

void RingReplay::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  rings_.clear();
}

std::vector<std::string> RingReplay::Lines() {
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(rings_, [&](const Ring& r) { return r.until <= now; });
  std::vector<std::string> out;
  for (const Ring& r : rings_)
    out.push_back(R"({"jsonrpc":"2.0","method":"call.incoming","params":{"data":)" + r.data + "}}");
  return out;
}

// --- the reload after group calls ---

void CallReloader::Ended(std::string_view, std::string_view reason) {
  uint64_t seq = Schedule(EndReason(reason) ? std::string(reason) : std::string());
  if (!reason.empty()) Fire(seq);
}

void CallReloader::Disarmed(std::string_view, std::string_view reason) {
  Schedule(DisarmReason(reason) ? std::string(reason) : std::string());
}

void CallReloader::Arm(uint64_t seq) {
  // Under mu_.
  stop_ = c_.after(kReloadAfter, [this, seq] { Fire(seq); });
}

uint64_t CallReloader::Schedule(std::string word) {
  callmedia::StopFn old;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> l(mu_);
    old = std::move(stop_);
    stop_ = nullptr;
    seq = ++seq_;
    word_ = std::move(word);
  }
  if (old) old();
  std::lock_guard<std::mutex> l(mu_);
  if (seq_ == seq && !stop_) Arm(seq);
  return seq;
}

void CallReloader::Hidden() {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stop_) return;
    seq = seq_;
  }
  Fire(seq);
}

void CallReloader::Fire(uint64_t seq) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stop_ || seq != seq_) return;
  }
  const bool busy = c_.busy && c_.busy();
  callmedia::StopFn stop;
  std::string url;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stop_ || seq != seq_) return;
    stop = std::move(stop_);
    stop_ = nullptr;
    if (busy) {
      Arm(seq);
    } else {
      ++n_;
      url = ReloadURL(word_, n_);
    }
  }
  if (stop) stop();
  if (!url.empty() && c_.reload) c_.reload(url);
}

// --- the screen hold ---

bool ScreenHold::Decide(winkit::NativeHandle window) {
  const winkit::NativeHandle call = call_.load();
  const bool armed = armed_.load(), offer = offer_.load();
  if (window && window == call) {
    if (armed && offer) {
      Log("capture: a screen request from the call window goes on to the system picker (a call is armed, "
          "call_screen_send offered)");
      return true;
    }
    Log(std::string("capture: a screen request from the call window was refused (armed ") +
        (armed ? "true" : "false") + ", call_screen_send offered " + (offer ? "true" : "false") + ")");
    return false;
  }
  Log("capture: a screen request from a window that may never share a screen was refused");
  return false;
}

void ScreenHold::SetFeatures(const std::vector<std::string>& features) {
  const bool on = std::find(features.begin(), features.end(), "call_screen_send") != features.end();
  if (offer_.exchange(on) == on) return;
  Log(std::string("capture: call_screen_send is ") +
      (on ? "offered: the call window may share a screen while a call is armed"
          : "not offered: no window may share a screen"));
}

// --- the window ---

winkit::WindowOptions CallOptions() {
  winkit::WindowOptions o;
  o.name = "call";
  o.title = "Quivlets";
  o.url = "/#/call";
  o.size = {420, 640};
  o.min_size = {320, 480};
  o.always_on_top = true;
  o.background = {0, 0, 0, 255};
  o.media = {{"", winkit::Decision::kDeny, winkit::Decision::kDeny}};
  return o;
}

CallWin::CallWin(Config c)
    : c_(std::move(c)),
      rel_({.reload =
                [this](const std::string& url) {
                  winkit::Window* w;
                  {
                    std::lock_guard<std::mutex> l(mu_);
                    w = w_;
                  }
                  if (!w) return;
                  c_.app->RunSync([&] { w->SetURL(url); });
                  Log("call: group call over, window reloaded");
                },
            .after = c_.after,
            .busy = [this] { return c_.busy && c_.busy(); }}) {}

std::vector<winkit::MediaPermission> CallWin::Perms() const { return {{"", mic_, cam_}}; }

void CallWin::Build() {
  // Under mu_, on the main thread.
  winkit::WindowOptions o = CallOptions();
  {
    std::lock_guard<std::mutex> l(perms_mu_);
    o.media = Perms();
  }
  winkit::Window* w = c_.app->NewWindow(o);
  w_ = w;
  winkit::App* app = c_.app;
  w->OnClosing([app, w] {
    app->EmitAll("node:call", "closed");
    app->Post([w] { w->Hide(); });
    return true;
  });
  ScreenHold* hold = c_.hold;
  w->On(winkit::WindowEvent::kShown, [app, w, hold] {
    app->EmitAll("node:call", "shown");
    if (hold) {
      winkit::NativeHandle h = nullptr;
      app->RunSync([&] { h = w->Native(); });
      hold->SetCall(h);
    }
  });
  w->On(winkit::WindowEvent::kHidden, [this, app] {
    app->EmitAll("node:call", "hidden");
    if (c_.task) {
      c_.task([this] { rel_.Hidden(); });
    } else {
      rel_.Hidden();
    }
  });
  if (hold) hold->SetCall(w->Native());
  w->On(winkit::WindowEvent::kRuntimeReady, [this, app, w, hold, ready = c_.ready] {
    if (hold) {
      winkit::NativeHandle h = nullptr;
      app->RunSync([&] { h = w->Native(); });
      hold->SetCall(h);
    }
    page_ready_.store(true);
    if (ready) ready(w);
  });
  // A page being loaded cannot hear the app until its runtime is up again.
  w->On(winkit::WindowEvent::kNavigationStart, [this, doc = c_.doc, w] {
    page_ready_.store(false);
    if (doc) doc(w);
  });
  w->SetInspectable(false);
  Log("call: window built");
}

void CallWin::Show() {
  std::lock_guard<std::mutex> l(mu_);
  c_.app->RunSync([&] {
    if (w_) {
      w_->Unminimise();
      w_->Show();
      w_->Focus();
    } else {
      Build();
    }
  });
}

bool CallWin::Exists() {
  std::lock_guard<std::mutex> l(mu_);
  return w_ != nullptr;
}

void CallWin::Front() {
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (!w) return;
  c_.app->RunSync([&] {
    if (w->Visible()) {
      w->Show();
      w->Focus();
    }
  });
}

void CallWin::Hide() {
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (w) c_.app->RunSync([&] { w->Hide(); });
}

void CallWin::SetMini(bool on) {
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (!w) return;
  c_.app->RunSync([&] {
    if (on == mini_.on) return;
    winkit::Rect b = w->Bounds();
    if (on) {
      mini_ = {true, b.width, b.height};
      w->SetMinSize({320, 112});
      w->SetBounds({b.x, b.y, 320, 112});
    } else {
      mini_.on = false;
      w->SetMinSize({320, 480});
      w->SetBounds({b.x, b.y, mini_.w < 320 ? 420 : mini_.w, mini_.h < 480 ? 640 : mini_.h});
    }
  });
}

int CallWin::Inspectable() {
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (!w) return -1;
  int flag = -1;
  std::string url;
  c_.app->RunSync([&] {
    if (!w->Native()) return;
    flag = w->Inspectable();
    url = w->URL();
  });
  if (flag != 0) return flag == 1 ? 1 : -1;
  return AppPage(url) ? 0 : -1;
}

void CallWin::Allow(bool on) {
  if (c_.hold) c_.hold->SetArmed(on);
  std::vector<winkit::MediaPermission> perms;
  {
    std::lock_guard<std::mutex> l(perms_mu_);
    mic_ = on ? winkit::Decision::kAllow : winkit::Decision::kDeny;
    perms = Perms();
  }
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (w) c_.app->RunSync([&] { w->SetMedia(perms); });
  Log(std::string("call: microphone ") + (on ? "allowed" : "denied") + " for the call window");
}

void CallWin::Camera(bool on) {
  std::vector<winkit::MediaPermission> perms;
  {
    std::lock_guard<std::mutex> l(perms_mu_);
    cam_ = on ? winkit::Decision::kAllow : winkit::Decision::kDeny;
    perms = Perms();
  }
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (w) c_.app->RunSync([&] { w->SetMedia(perms); });
  Log(std::string("call: camera ") + (on ? "allowed" : "denied") + " for the call window");
}

}  // namespace quiv::app
