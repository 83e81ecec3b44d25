/*
 * Tracks incoming calls and runs the window they are held in. Call events are reduced to RingEvent
 * values, which feed two tables with deadlines: one answers whether a ring pends and whether the
 * hold stands, the other keeps each ring's data to replay to a page that loaded late. Expiry uses
 * no timers there: old entries drop out when a table is next read, or in the replay also when it
 * takes an event. CallWin builds its window once and then hides and shows it, passes microphone,
 * camera and screen permissions to it, and owns the reloader that gives the page a fresh address
 * after a group call.
 */
#include "internal/app/callwin.h"

#include "pkg/nodeapi/methods.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace quiv::app {

// A call event as the ring hold and the ring replay read it: an incoming call with how long it
// rings (the cloud's ring timer and 10 s), or a state that ends the ring. Anything else is none.
struct RingEvent {
  std::string id;
  bool incoming = false;
  // Set only for an incoming call; a state event leaves it at zero and fills `state` instead.
  std::chrono::seconds rings_for{0};
  std::string state;
  // The incoming call's data as compact JSON text, spliced unquoted into the replay line by
  // RingReplay::Lines.
  std::string data;
};

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 7> kDisarmReasons = {
    "pin_changed",      "key_locked",          "media_denied", "key_out_of_sync",
    "group_key_failed", "group_rekey_timeout", "paused"};

// At this many rings the hold drops its whole table before adding the next, while the replay drops
// only its oldest entry at its own cap.
constexpr size_t kMaxRings = 64;
constexpr size_t kMaxReplayRings = 16;
constexpr auto kReloadAfter = 3s;

RingEvent FromIncoming(const nodeapi::EventDataCallIncoming& d, std::string_view raw) {
  RingEvent ev;
  ev.id = d.call_id;
  int64_t secs = 45;
  // An absent or out-of-range timeout falls back to 45 s. With the 10 s of grace, 20 gives 30 s,
  // 300 gives 310 s, and 0 or 301 gives 55 s.
  if (d.ring_timeout_s && *d.ring_timeout_s >= 1 && *d.ring_timeout_s <= 300) secs = *d.ring_timeout_s;
  ev.incoming = true;
  ev.rings_for = std::chrono::seconds(secs) + 10s;
  // Parsing and dumping again strips whitespace and line breaks between tokens, so the replayed
  // event stays on one line.
  ev.data = json::parse(raw, nullptr, false).dump();
  return ev;
}

std::optional<RingEvent> FromState(const nodeapi::EventDataCallState& d) {
  using State = nodeapi::CallStateName;
  RingEvent ev;
  ev.id = d.call_id;
  ev.state = d.state.str();
  // Other states, such as ringing, yield nothing, so they neither remove a ring nor touch the
  // hold.
  if (ev.state != State::kEnded && ev.state != State::kConnecting && ev.state != State::kActive &&
      ev.state != State::kEnding)
    return std::nullopt;
  return ev;
}

// Hands each call event that names a call to `take`.
template <class F>
void ListenRings(nodelink::Events& events, F take) {
  events.OnRaw<nodeapi::event::CallIncoming>(
      [take](const nodeapi::EventDataCallIncoming& d, std::string_view raw) {
        if (!d.call_id.empty()) take(FromIncoming(d, raw));
      });
  events.On<nodeapi::event::CallState>([take](const nodeapi::EventDataCallState& d) {
    if (d.call_id.empty()) return;
    if (auto ev = FromState(d)) take(*ev);
  });
}

}  // namespace

bool EndReason(std::string_view w) { return nodeapi::CallEndReason::IsKnown(w); }
bool DisarmReason(std::string_view w) {
  return std::find(kDisarmReasons.begin(), kDisarmReasons.end(), w) != kDisarmReasons.end();
}

// The word is appended without URL escaping, so it has to be in one of the two lists first.
// "hangup" with 1 gives "/?ended=hangup&r=1#/call"; an unlisted word with 2 gives "/?r=2#/call".
std::string ReloadURL(std::string_view word, uint64_t n) {
  std::string out = "/?";
  if (EndReason(word) || DisarmReason(word)) out += "ended=" + std::string(word) + "&";
  out += "r=" + std::to_string(n) + "#/call";
  return out;
}

bool AppPage(std::string_view url) {
  constexpr std::string_view kOrigin = "quivlets://localhost";
  // The cast matters: std::isspace is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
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

RingPending::RingPending(std::shared_ptr<clock::Clock> clk) : clk_(std::move(clk)) { Listen(own_events_); }

// The constructor calls this for own_events_ too, so OnEvent and the app's events reach Take by
// the same path. The listeners capture `this`, so the object must outlive delivery from `events`.
void RingPending::Listen(nodelink::Events& events) {
  ListenRings(events, [this](const RingEvent& ev) { Take(ev); });
}

void RingPending::OnEvent(std::string_view name, std::string_view data) { own_events_.Deliver(name, data); }

void RingPending::Take(const RingEvent& e) {
  const RingEvent* ev = &e;
  const std::string& id = ev->id;
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  if (ev->incoming) {
    if (ring_.size() >= kMaxRings) ring_.clear();
    ring_[id] = now + ev->rings_for;
    // The hold is a flat 90 s from the latest ring, whatever that ring's own deadline. A ring with
    // a 300 s timeout can therefore still pend after the hold has run out.
    hold_until_ = now + 90s;
    ended_at_ = Time{};
    return;
  }
  const std::string& state = ev->state;
  ring_.erase(id);
  // Another call still rings, so the hold stays; the time is kept for PruneLocked to shorten the
  // hold once the remaining rings expire.
  if (!ring_.empty() && state == nodeapi::CallStateName::kEnded && hold_until_ != Time{}) ended_at_ = now;
  if (ring_.empty() && hold_until_ != Time{}) {
    if (state == nodeapi::CallStateName::kEnded) {
      // min only ever shortens the hold: a second "ended" 3 s after the first leaves the end at 5
      // s after the first, not 8 s.
      hold_until_ = std::min(hold_until_, now + 5s);
    } else {
      // The last ring was answered or is moving on, so nothing is left to hold for.
      hold_until_ = Time{};
    }
  }
}

// The caller must hold mu_. Pending and Held both call this first, so their answers never count an
// expired ring.
void RingPending::PruneLocked(Time now) {
  const size_t before = ring_.size();
  std::erase_if(ring_, [&](const auto& kv) { return kv.second <= now; });
  // Applies only when this pass removed the last ring. With one call ended at 2 s and the other
  // expiring at 30 s, the hold's end becomes 7 s, already past, so Held turns false at once.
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

// Drops the hold but keeps the rings, so Pending can still be true. With hold_until_ unset, a
// later "ended" does not start the 5 s tail.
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

RingReplay::RingReplay(std::shared_ptr<clock::Clock> clk) : clk_(std::move(clk)) { Listen(own_events_); }

void RingReplay::Listen(nodelink::Events& events) {
  ListenRings(events, [this](const RingEvent& ev) { Take(ev); });
}

void RingReplay::OnEvent(std::string_view name, std::string_view data) { own_events_.Deliver(name, data); }

void RingReplay::Take(const RingEvent& e) {
  const RingEvent* ev = &e;
  const std::string& id = ev->id;
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(rings_, [&](const Ring& r) { return r.until <= now; });
  if (ev->incoming) {
    // A repeated call replaces its own entry and moves to the back. Doing this before the size
    // check keeps a repeat from pushing out another call when the table is full.
    std::erase_if(rings_, [&](const Ring& r) { return r.id == id; });
    if (rings_.size() >= kMaxReplayRings) rings_.erase(rings_.begin());
    rings_.push_back({id, ev->data, now + ev->rings_for});
    return;
  }
  // Each state that FromState lets through ends the replay for that call, answered or ended alike.
  std::erase_if(rings_, [&](const Ring& r) { return r.id == id; });
}

void RingReplay::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  rings_.clear();
}

// Reading does not consume the rings, so each page load can ask again until they expire or end.
std::vector<std::string> RingReplay::Lines() {
  const Time now = clk_->Now();
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(rings_, [&](const Ring& r) { return r.until <= now; });
  std::vector<std::string> out;
  for (const Ring& r : rings_)
    out.push_back(fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{"data":{}}}}})",
                              nodeapi::event::CallIncoming::kName, r.data));
  return out;
}

// --- the reload after group calls ---

void CallReloader::Ended(std::string_view, std::string_view reason) {
  uint64_t seq = Schedule(EndReason(reason) ? std::string(reason) : std::string());
  // A given reason reloads at once, even an unlisted one, which is then left out of the address.
  // An empty reason waits for the 3 s timer.
  if (!reason.empty()) Fire(seq);
}

void CallReloader::Disarmed(std::string_view, std::string_view reason) {
  // Waits for the timer in every case. "hangup" is an end reason but not a disarm reason, so here
  // it reloads with the counter alone.
  Schedule(DisarmReason(reason) ? std::string(reason) : std::string());
}

// A non-null stop_ is what marks a reload as pending. The `after` function must not run its
// callback inline, because Fire locks mu_, which is already held here.
void CallReloader::Arm(uint64_t seq) {
  // Under mu_.
  stop_ = c_.after(kReloadAfter, [this, seq] { Fire(seq); });
}

// Replaces the pending reload, if there is one, and returns the number that Fire must match.
// Raising seq_ makes a timer already on its way for the old schedule do nothing.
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
  // Called without mu_, since a stop function that waited for a running Fire would otherwise
  // deadlock.
  if (old) old();
  std::lock_guard<std::mutex> l(mu_);
  // Another Schedule may have got in while the lock was free; its timer then stands and this one
  // is not armed.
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
  // Asked without mu_ because it runs the owner's code; the pending state is therefore checked
  // again below.
  const bool busy = c_.busy && c_.busy();
  callmedia::StopFn stop;
  std::string url;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stop_ || seq != seq_) return;
    // Taking stop_ under the lock claims the reload, so two Fire calls with the same number cannot
    // both load the page.
    stop = std::move(stop_);
    stop_ = nullptr;
    if (busy) {
      // Keeps the same number and word, and tries again after another 3 s.
      Arm(seq);
    } else {
      // Counts reloads actually made, so the address differs each time even when the word repeats.
      ++n_;
      url = ReloadURL(word_, n_);
    }
  }
  // Needed when Ended or Hidden got here ahead of the timer, which would otherwise still be
  // running.
  if (stop) stop();
  if (!url.empty() && c_.reload) c_.reload(url);
}

// --- the screen hold ---

bool ScreenHold::Decide(winkit::NativeHandle window) {
  const winkit::NativeHandle call = call_.load();
  const bool armed = armed_.load(), offer = offer_.load();
  // The null check keeps a request without a window from matching call_ while that is still null.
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
  // exchange returns the previous value, so a repeated feature list with the same outcome logs
  // nothing.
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
  // Denied by default; Build puts the current Perms() in its place.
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
    // Taken here while mu_ is held. Allow and Camera release perms_mu_ before they lock mu_, so
    // the two locks are never waited for in opposite orders.
    std::lock_guard<std::mutex> l(perms_mu_);
    o.media = Perms();
  }
  winkit::Window* w = c_.app->NewWindow(o);
  w_ = w;
  winkit::App* app = c_.app;
  w->OnClosing([app, w] {
    app->EmitAll("node:call", "closed");
    // The hide is posted to run after the closing handler, and returning true keeps the window
    // from being destroyed, so w_ stays valid for the next Show.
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
    // Hidden can end in a reload that goes through RunSync, so it gets a task of its own when the
    // config provides one.
    if (c_.task) {
      c_.task([this] { rel_.Hidden(); });
    } else {
      rel_.Hidden();
    }
  });
  // Stored at build, then refreshed on show and when the runtime is ready, so that ScreenHold
  // compares requests with the window's current handle.
  if (hold) hold->SetCall(w->Native());
  w->On(winkit::WindowEvent::kRuntimeReady, [this, app, w, hold, ready = c_.ready] {
    if (hold) {
      winkit::NativeHandle h = nullptr;
      app->RunSync([&] { h = w->Native(); });
      hold->SetCall(h);
    }
    // Set before the callback, so that code run by `ready` already sees PageReady() as true.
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
  // Held across the build, so two callers cannot both find w_ null and make two windows.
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
    // Raises only a window that is already visible; a hidden one stays hidden.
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
    // A second "on" would save the strip's 320 x 112 as the size to return to. mini_ has no lock
    // and is touched only inside RunSync.
    if (on == mini_.on) return;
    winkit::Rect b = w->Bounds();
    if (on) {
      mini_ = {true, b.width, b.height};
      // The minimum goes down before the bounds, since a height of 112 is under the normal minimum
      // of 480.
      w->SetMinSize({320, 112});
      w->SetBounds({b.x, b.y, 320, 112});
    } else {
      mini_.on = false;
      w->SetMinSize({320, 480});
      // Keeps the strip's current position and restores the saved size, each side checked alone:
      // 500 x 700 comes back as it was, while a saved 300 x 700 becomes 420 x 700.
      w->SetBounds({b.x, b.y, mini_.w < 320 ? 420 : mini_.w, mini_.h < 480 ? 640 : mini_.h});
    }
  });
}

// Returns 1 when the inspector is on, 0 when it is off on the app's own page, and -1 when there is
// no window or native handle, or the page is some other address.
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
  // Armed or disarmed even with no window yet; Camera leaves this switch alone.
  if (c_.hold) c_.hold->SetArmed(on);
  std::vector<winkit::MediaPermission> perms;
  {
    std::lock_guard<std::mutex> l(perms_mu_);
    mic_ = on ? winkit::Decision::kAllow : winkit::Decision::kDeny;
    perms = Perms();
  }
  winkit::Window* w;
  {
    // Read after the permissions are stored: a Build running meanwhile either picked up the new
    // value or has set w_ by the time this lock is granted, so the change is not lost.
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
