// The desktop app's only owner of the microphone. One shared input (opened when the first user
// attaches, closed when the last leaves) is lent to four kinds of user: the daemon's talk captures
// (streamed back in chunks), voice notes (kept in memory, handed back as AAC), the microphone test
// (a live level) and the wake-word listener. A talk capture and a voice note exclude each other;
// the test and the listener run beside anything.
//
// Audio is signed 16-bit samples, 16,000 a second, one channel. Frame consumers run on the input's
// delivery thread and never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/nodelink/caller.h"
#include "internal/nodelink/events.h"
#include "pkg/nodeapi/types.h"

namespace quiv::voicecap {

using Duration = std::chrono::nanoseconds;
using Frame = std::span<const int16_t>;
using Consumer = std::function<void(Frame)>;
using StopFn = std::function<void()>;

inline constexpr int kRate = 16000;
inline constexpr size_t kTalkQueue = 256;

struct Device {
  std::string uid;  // empty: no device
  std::string name;
  bool operator==(const Device&) const = default;
};

// The microphone: a system default input only.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Authorization() = 0;
  // Shows the system prompt where there is one and returns the answer.
  virtual std::string Request() = 0;
  virtual base::Result<StopFn> Start(std::function<void(Frame)> on_frames) = 0;
};

// A microphone with a choice of device.
class DeviceBackend : public Backend {
 public:
  struct Started {
    StopFn stop;
    Device opened;
  };
  virtual std::vector<Device> Devices() = 0;
  virtual Device DefaultDevice() = 0;
  // `uid` empty: the default. The change callback gets "devices" or "config".
  virtual base::Result<Started> StartOn(const std::string& uid, std::function<void(Frame)> on_frames,
                                        std::function<void(const std::string&)> on_change) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  struct Encoded {
    std::string data;
    std::string mime;
  };
  virtual base::Result<Encoded> Encode(const std::vector<int16_t>& samples, int rate) = 0;
};

// Built by the wake-word service: Handoff feeds the consumer the listener's audio from then on;
// Release is called when the talk capture ends.
struct WakeTurn {
  std::function<void(Consumer)> handoff;
  std::function<void()> release;
};

struct Note {
  std::string mime;
  std::string data;
  int64_t ms = 0;
};

// The microphone picture the web front end shows.
struct Info {
  std::vector<Device> devices;
  std::optional<Device> default_device;
  std::string chosen, chosen_name;
  std::optional<Device> using_device;
  bool fell_back = false;
  std::string fell_back_why;  // "gone", "open" or ""
  std::optional<Device> silent;
  bool open = false;
  std::string JSON() const;
};

struct Options {
  std::shared_ptr<Backend> backend;  // required
  std::shared_ptr<Encoder> encoder;  // required
  nodelink::Caller* link = nullptr;  // required
  std::function<void(const std::string&)> logf;
  int chunk_samples = 0;     // 1600
  Duration max_note{0};      // 60 s
  Duration call_timeout{0};  // 5 s
  Duration max_talk{0};      // 125 s
  std::function<void(bool active, bool wake)> on_talk;
  std::function<void()> on_mic;         // runs on a task of its own
  Duration silent_after{0};             // 2 s
  Duration test_length{0};              // 5 s
  int reopen_max = 0;                   // 3
  Duration reopen_window{0};            // 5 s
  std::shared_ptr<clock::Clock> clock;  // timers and the abort window; the system clock when null
};

// The level of a mean square: -60 dBFS and below read 0, full scale 1.
double LevelOf(double mean_square);

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds the service's listener (the daemon's talk.capture) to the app's events; OnEvent hands one
  // event to it alone.
  void Listen(nodelink::Events& events);
  void OnEvent(std::string_view name, std::string_view data);
  void OnCapture(const nodeapi::EventDataTalkCapture& ev);
  void OnLink(std::string_view state);

  // "" on success, else "mic_unavailable" or "mic_denied".
  std::string NoteStart();
  struct Stopped {
    Note note;
    std::string fault;
    std::optional<base::Error> err;
  };
  Stopped NoteStop();
  void NoteCancel();

  // The callback gets levels at most ten times a second, then exactly one (0, done).
  std::string Test(std::function<void(double level, bool done)> level);
  void TestStop();

  Info GetInfo();
  void SetMic(const std::string& uid, const std::string& name);
  bool Open();
  bool Authorized();

  // The wake listener's continuous audio: a release function, or a reason ("no_mic", "unavailable").
  struct Listening {
    StopFn release;
    std::string reason;
  };
  Listening Listen(Consumer c);
  bool ArmWake(WakeTurn t);
  void AbortWake();
  base::Status DisarmWake();

  void Close();

  // The frame callback the backend is given (exposed for the frame-path benchmark).
  void Fanout(Frame f);

 private:
  struct Talk;
  struct NoteCap;
  struct MicTest;
  enum class Active { kNone, kTalk, kNote };

  std::string Access();
  void Go(std::function<void()> fn);
  void Mic();
  void Log(const std::string& s) const;
  void Status(const std::string& id, const std::string& state, const std::string& auth);
  void RunTalk(std::string id);
  void Sender(std::shared_ptr<Talk> t);
  void EndTest(const std::shared_ptr<MicTest>& t);

  // The shared input.
  base::Result<StopFn> Acquire(Consumer c);
  base::Status OpenLocked();
  void Reconfigure(uint64_t gen, const std::string& reason);
  struct Resolved {
    std::string uid;
    std::string why;
  };
  Resolved Resolve();
  void ArmRetryLocked();
  void RebuildSnapLocked();
  bool SilenceWatch(Frame f);
  void ResetSilence();
  static std::string Signature(const std::vector<Device>& ds);

  Options o_;
  DeviceBackend* dev_backend_ = nullptr;

  nodelink::Events own_events_;
  std::mutex mu_;  // the service lock
  Active active_ = Active::kNone;
  std::shared_ptr<Talk> talk_;
  std::shared_ptr<NoteCap> note_;
  bool closed_ = false;
  std::optional<WakeTurn> armed_;
  std::optional<clock::Time> abort_until_;
  Device pref_;
  std::shared_ptr<MicTest> test_;

  // The shared input, under its own lock.
  std::mutex re_mu_;
  std::mutex dmu_;
  std::map<uint64_t, Consumer> subs_;
  uint64_t next_sub_ = 0;
  std::atomic<std::shared_ptr<const std::vector<Consumer>>> snap_;
  StopFn stop_;
  uint64_t gen_ = 0;
  Device opened_;
  bool down_ = false;
  std::shared_ptr<clock::Timer> retry_;
  std::deque<clock::Time> reopens_;
  std::mutex fail_mu_;
  std::string fail_uid_, fail_sig_;
  std::mutex sil_mu_;
  int64_t zeros_ = 0;
  bool silent_ = false;

  // Tasks of the service, joined at Close.
  std::mutex tasks_mu_;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
};

}  // namespace quiv::voicecap
