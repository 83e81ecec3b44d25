// The wake-word service: keeps one listener child running while the user's switch is on and nothing
// blocks listening, feeds it the microphone audio borrowed from voice capture, keeps a short pre-roll,
// and announces a detection to the daemon (`wake.detected`), after which the armed wake turn carries
// the pre-roll and the live audio into the talk. The always-on audio never reaches the daemon: only
// the phrase, a stream position and state words do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/events.h"
#include "internal/voicecap/voicecap.h"
#include "internal/wakeword/child.h"

namespace quiv::wakeword {

using Duration = std::chrono::nanoseconds;

// The microphone side: what voice capture's Service offers the listener.
class Mic {
 public:
  virtual ~Mic() = default;
  virtual void AbortWake() = 0;
  virtual bool ArmWake(voicecap::WakeTurn t) = 0;
  virtual void DisarmWake() = 0;
  virtual voicecap::Service::Listening Listen(voicecap::Consumer c) = 0;
};
std::shared_ptr<Mic> MicOf(voicecap::Service* s);

using CallFn = std::function<base::Result<std::string>(const base::Context&, std::string_view method,
                                                       std::string_view params)>;

struct Options {
  std::shared_ptr<Mic> mic;  // required
  Spawner spawn;             // required
  std::function<base::Status()> preflight;
  CallFn call;  // required
  std::function<bool()> bundle;
  std::function<void()> show_panel;
  std::function<void()> changed;
  Logf logf;
  std::vector<Duration> backoff;  // 1, 2, 4, 8, 16, 30 s
  int tries = 0;                  // 5
  Duration window{0};             // 10 min
  Duration mic_retry{0};          // 15 s
  Duration stable{0};             // 60 s
  Duration call_timeout{0};       // 10 s
  std::function<void(const Event&)> tap;
  std::shared_ptr<clock::Clock> clock;  // the system clock when null
};

struct Stats {
  uint64_t spawns = 0, crashes = 0, candidates = 0, rejects = 0, wakes = 0, speech_ends = 0, detected = 0,
           refused = 0, dropped_frames = 0, reported = 0;
  int64_t samples_sent = 0;
  bool hand_talk = false, speaking = false;
};

struct Status {
  bool enabled = false;
  std::string phrase, state, reason;
  bool user_paused = false;
};

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void OnLink(const std::string& state);
  // Adds the service's listeners (wake.state, call.state, speak.state, auth.changed) to the app's
  // events; OnEvent hands one event to them alone.
  void Listen(nodelink::Events& events);
  void OnEvent(const std::string& name, const std::string& data);
  void ReadWake();
  void SetWake(bool enabled, const std::string& phrase);
  void Sleep(bool on);
  void Locked(bool on);
  void LowPower(bool on);
  void SetMicWatch(std::function<void(bool)> f);
  void OtherAppMic(bool busy);
  void TalkActive(bool active, bool wake);
  // WakeControl.
  std::pair<bool, bool> Enabled();
  void KeyTalk();
  void Pause(const std::string& word);
  void Resume();

  Status GetStatus();
  Stats GetStats();
  void Close();

 private:
  struct Run;
  using RunP = std::shared_ptr<Run>;

  void Kick();
  void Loop();
  void Reconcile();
  void Start(const std::string& phrase);
  void Teardown(const RunP& r);
  void TeardownIfCurrent(const RunP& r);
  void Report();
  void Crash();
  bool CrashLocked();  // true: gave up
  void GaveUpLog(bool gave_up);
  void WallRefusal(const base::Error& e);
  std::pair<std::string, std::string> StateLocked();
  std::optional<std::string> BlockingLocked(bool past_mic);
  void Feed(RunP r);
  void EventsOf(RunP r);
  void Handle(const RunP& r, const Event& e);
  void PrerollLocked(Run& r, int64_t ms);
  void Detect(RunP r, std::string phrase, int64_t at_ms);
  void NotTakenUp(const RunP& r, const std::string& why);
  void SwitchWatch();
  // A report whose failure is only logged: "<method> not delivered: <why>".
  template <class M>
  void CallLog(const typename M::Params& params);
  template <class M>
  base::Result<typename M::Result> CallTyped(const typename M::Params& params);
  void Go(std::function<void()> f);
  void Log(const std::string& s);
  base::Result<std::string> CallNow(std::string_view method, std::string_view params);

  Options o_;
  std::shared_ptr<clock::Clock> clock_;
  nodelink::Events own_events_;
  std::mutex mu_;
  bool enabled_ = false;
  std::string phrase_ = "Alpha";
  bool link_ = false, sleep_ = false, locked_ = false, low_ = false;
  std::set<std::string> calls_;
  bool ext_mic_ours_ = false, ext_mic_ = false;
  std::mutex watch_mu_;
  bool watch_on_ = false;
  std::function<void(bool)> mic_watch_;
  std::string user_, mic_why_;
  bool give_up_ = false, back_off_ = false, hand_talk_ = false, speaking_ = false, closed_ = false;
  RunP run_;
  std::string reported_;
  std::vector<clock::Time> crashes_;
  size_t backoff_n_ = 0;
  std::shared_ptr<clock::Timer> restart_at_, mic_timer_;
  Stats stats_;
  bool kicked_ = false, done_ = false;
  std::condition_variable kick_cv_;
  std::thread loop_;
  std::mutex tasks_mu_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
  std::once_flag close_once_;
};

}  // namespace quiv::wakeword
