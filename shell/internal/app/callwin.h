// The call window: the small always-on-top window the face runs calls in ("/#/call"), with its
// microphone and camera table, its mini strip and its inspector kept off; the ring hold (while the
// canvas is up an incoming call does not pull the call window over it); the reload after group
// calls (nothing of a group call stays in the page); and the screen hold (the one rule for a page's
// request to share a screen).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/callmedia/callmedia.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/events.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// The end reasons a reloaded call page is told (the contract's CallEndReason words), and the 7 reasons the
// page may give group media up with and still have shown.
bool EndReason(std::string_view word);
bool DisarmReason(std::string_view word);
// "/?ended=<word>&r=<n>#/call", the "ended=" part only for a word of either list.
std::string ReloadURL(std::string_view word, uint64_t n);
// The app's own page: "quivlets://localhost/…" with no surrounding space and no user part.
bool AppPage(std::string_view url);

// A call event as the ring hold and the ring replay read it (callwin.cc).
struct RingEvent;

class RingPending {
 public:
  explicit RingPending(std::shared_ptr<clock::Clock> clk);
  // Adds the hold's listeners (call.incoming, call.state) to the app's events; OnEvent hands one
  // event to them alone.
  void Listen(nodelink::Events& events);
  void OnEvent(std::string_view name, std::string_view data);
  bool Pending();
  bool Held();
  void Opened();
  void Reset();

 private:
  using Time = clock::Time;
  void Take(const RingEvent& ev);
  void PruneLocked(Time now);

  std::shared_ptr<clock::Clock> clk_;
  nodelink::Events own_events_;
  std::mutex mu_;
  std::map<std::string, Time> ring_;
  Time hold_until_{};  // zero: unset
  Time ended_at_{};
};

// Each ringing call's call.incoming data (16 at most), kept as the ring hold keeps its rings, so a
// call page that came up after the ring (one the ring's own OpenCallWindow built) hears it too.
class RingReplay {
 public:
  explicit RingReplay(std::shared_ptr<clock::Clock> clk);
  void Listen(nodelink::Events& events);
  void OnEvent(std::string_view name, std::string_view data);
  void Reset();
  // The "node:rx" event lines of the rings kept now, oldest first.
  std::vector<std::string> Lines();

 private:
  using Time = clock::Time;
  struct Ring {
    std::string id, data;
    Time until;
  };
  void Take(const RingEvent& ev);

  std::shared_ptr<clock::Clock> clk_;
  nodelink::Events own_events_;
  std::mutex mu_;
  std::vector<Ring> rings_;
};

class CallReloader {
 public:
  struct Config {
    std::function<void(const std::string& url)> reload;
    callmedia::AfterFn after;
    std::function<bool()> busy;
  };
  explicit CallReloader(Config c) : c_(std::move(c)) {}
  void Ended(std::string_view call_id, std::string_view reason);
  void Disarmed(std::string_view call_id, std::string_view reason);
  void Hidden();
  uint64_t Schedule(std::string word);
  void Fire(uint64_t seq);

 private:
  void Arm(uint64_t seq);

  Config c_;
  std::mutex mu_;
  callmedia::StopFn stop_;
  uint64_t seq_ = 0;
  std::string word_;
  uint64_t n_ = 0;
};

class ScreenHold {
 public:
  explicit ScreenHold(std::function<void(const std::string&)> logf) : logf_(std::move(logf)) {}
  bool Decide(winkit::NativeHandle window);
  void SetFeatures(const std::vector<std::string>& features);
  void SetCall(winkit::NativeHandle h) { call_.store(h); }
  void SetArmed(bool on) { armed_.store(on); }
  void SetHeld(bool on) { held_.store(on); }
  bool Held() const { return held_.load(); }
  bool Offered() const { return offer_.load(); }

 private:
  void Log(const std::string& s) const {
    if (logf_) logf_(s);
  }
  std::atomic<winkit::NativeHandle> call_{nullptr};
  std::atomic<bool> armed_{false}, offer_{false}, held_{false};
  std::function<void(const std::string&)> logf_;
};

// The call window's options: 420 x 640 (at least 320 x 480), on top, black, at "/#/call".
winkit::WindowOptions CallOptions();

class CallWin {
 public:
  struct Config {
    winkit::App* app = nullptr;
    std::function<bool()> busy;  // a ring pending or call media allowed
    callmedia::AfterFn after;    // the reloader's timers
    ScreenHold* hold = nullptr;
    std::function<void(winkit::Window*)> doc;    // each page load, as it starts
    std::function<void(winkit::Window*)> ready;  // each page load, once its runtime is ready
    std::function<void(const std::string&)> logf;
    std::function<void(std::function<void()>)> task;  // a task of its own
  };
  explicit CallWin(Config c);

  void Show();
  void Front();
  void Hide();
  void SetMini(bool on);
  int Inspectable();
  void Allow(bool on);
  void Camera(bool on);
  void GroupEnded(const std::string& call_id, const std::string& reason) { rel_.Ended(call_id, reason); }
  void GroupDisarmed(const std::string& call_id, const std::string& reason) {
    rel_.Disarmed(call_id, reason);
  }
  bool Exists();
  // The call page's runtime is up (it hears the app's events); false while a page loads.
  bool PageReady() const { return page_ready_.load(); }

 private:
  void Build();
  void Log(const std::string& s) const {
    if (c_.logf) c_.logf(s);
  }
  std::vector<winkit::MediaPermission> Perms() const;

  Config c_;
  std::mutex mu_;  // guards w_
  winkit::Window* w_ = nullptr;
  std::mutex perms_mu_;
  winkit::Decision mic_ = winkit::Decision::kDeny, cam_ = winkit::Decision::kDeny;
  CallReloader rel_;
  std::atomic<bool> page_ready_{false};
  struct Mini {
    bool on = false;
    int w = 0, h = 0;
  } mini_;
};

}  // namespace quiv::app
