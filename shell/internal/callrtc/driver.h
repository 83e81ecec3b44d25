// The held call's media and its signalling: one Media per call, driven on one worker so that every
// seal and send reaches the friend in order (its sealer drops out-of-order sequence numbers). The
// driver seals and opens descriptions and candidates itself through the daemon, so ICE credentials
// and addresses never enter a page; the page drives the call (arm, accept, place, mute, end) and
// hears "node:call-media".
//
// A call's media starts when the call media gate allows it, holds the call, and the call is
// "connecting". The caller offers; the callee waits for the offer. Signals that come first wait
// sealed (16 at most) and are opened in order once the media starts; a verb among them that came
// while the call still rang is noted and dropped, as is an offer to the caller or a second answer.
// A new offer on a running call is answered only while it keeps the one audio m-line where it was.
// It ends itself (a note, then `call.end`) on a certificate other than the sealed one, a refused
// description, no media 20 s after "connecting", or a connection failed or disconnected for 10 s.
// The gate's taking the media back silences the microphone at once, on the caller's thread; the
// graph itself stops on the reaper, since closing a sound device can wait on the sound server for
// seconds and the callers are the daemon link's reader and the gate.
//
// The log and the notes carry no description, candidate, fingerprint, envelope or whole call id.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/callrtc/reaper.h"
#include "internal/callrtc/session.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/nodelink/caller.h"
#include "internal/nodelink/events.h"
#include "pkg/nodeapi/types.h"

namespace quiv::callrtc {

inline constexpr auto kCallTimeout = std::chrono::seconds(5);
inline constexpr auto kMediaTimeout = std::chrono::seconds(20);
inline constexpr auto kLostAfter = std::chrono::seconds(10);
inline constexpr size_t kMaxEarlySignals = 16;
inline constexpr size_t kMaxRemoteCandidates = 64;

// One call's media as the driver drives it: the Session, or a test's stand-in.
class Media {
 public:
  virtual ~Media() = default;
  virtual void Offer() = 0;
  virtual base::Status SetRemote(const std::string& type, const std::string& sdp) = 0;
  virtual void AddCandidate(int mline, const std::string& candidate) = 0;
  virtual void Mute(bool on) = 0;
  virtual void Stop() = 0;
  virtual std::string Input() const = 0;
};

// What a Media tells its driver, from any thread.
struct MediaHooks {
  std::function<void(const std::string& type, const std::string& sdp)> on_local;
  std::function<void(int mline, const std::string& candidate)> on_candidate;
  std::function<void(SessionEvent)> on_event;
};
using MediaFactory = std::function<base::Result<std::unique_ptr<Media>>(MediaHooks)>;

// Sessions on the chosen microphone (device and name; "default" when none is chosen), the speakers,
// and the given ICE addresses.
MediaFactory SessionMedia(std::function<std::pair<std::string, std::string>()> microphone,
                          std::vector<std::string> local_ips, std::function<void(const std::string&)> log);
// Sessions on whatever `config` gives for each call (its hooks are the driver's); `input` names the
// microphone while one is open.
MediaFactory SessionMediaFrom(std::function<SessionConfig()> config, std::function<std::string()> input);

class Driver {
 public:
  struct Config {
    nodelink::Caller* caller = nullptr;
    std::shared_ptr<clock::Clock> clock;        // the watchdogs; the system clock when null
    std::shared_ptr<clock::Executor> executor;  // the worker runs on it; the default when null
    std::shared_ptr<clock::Executor> reaper;    // ended media is stopped on it; the default when null
    MediaFactory media;
    std::function<bool(const std::string& call_id)> holds;  // the gate holds this call
    std::function<void(std::string_view event, std::string_view data)> emit;
    std::function<void(const std::string& line)> log;
    // Makes the process's DTLS key before the first call needs it; run on a thread of its own once.
    std::function<void()> warm;
  };
  explicit Driver(Config c);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Every daemon event (`call.incoming`, `call.state`, `call.signal`; others are ignored).
  // Adds the driver's listeners (call.incoming, call.state, call.signal) to the app's events;
  // OnEvent hands one event to them alone.
  void Listen(nodelink::Events& events);
  void OnEvent(const std::string& name, const std::string& data);
  // The daemon link's state word.
  void OnLink(const std::string& state);
  // The gate's decision: false silences the microphone before this returns and stops the graph on
  // the reaper.
  void Allow(bool on);
  // The person's mute of the held call's microphone; the verb goes to the friend sealed.
  base::Status Mute(const std::string& call_id, bool on);
  // Says "node:call-media" again (a page asked for the whole state).
  void Attach();
  // Makes the DTLS key now (the first ring or a call to place).
  void Warm();
  // Stops everything and waits for the media still stopping; nothing runs afterwards.
  void Close();

  struct Call;

 private:
  void Post(std::function<void()> fn);
  void Log(const std::string& line) const;
  void Report(const Call& c);
  void ReportLocked();
  void MaybeStartLocked(std::vector<std::function<void()>>& after);
  void StartOnWorker(uint64_t gen);
  void StopLocked(std::shared_ptr<Media>& out, const std::string& state, const std::string& cause);
  // Silences the media now and stops it on the reaper.
  void Retire(std::shared_ptr<Media> media);
  void OnIncoming(const nodeapi::EventDataCallIncoming& ev);
  void OnState(const nodeapi::EventDataCallState& ev);
  void OnSignal(const nodeapi::EventDataCallSignal& ev);
  // `ringing`: the signal came while the call still rang, so a verb in it is dropped.
  void OpenOnWorker(uint64_t gen, std::string envelope, bool ringing);
  void LocalOnWorker(uint64_t gen, std::string type, std::string sdp);
  void CandidateOnWorker(uint64_t gen, int mline, std::string candidate);
  void MediaEvent(uint64_t gen, SessionEvent e);
  void Fail(uint64_t gen, const std::string& cause);
  void Watch(uint64_t gen, std::chrono::nanoseconds d, std::string cause,
             std::shared_ptr<clock::Timer>* slot);
  template <class M>
  base::Result<typename M::Result> Rpc(const typename M::Params& params);
  bool SealAndSend(const std::string& call_id, const nodeapi::CallSealParams& params);
  void Note(const std::string& call_id, const std::string& word, const std::string& fields_json);

  Config c_;
  std::shared_ptr<clock::Executor> worker_;
  // Its own sequence: a stop never waits behind the worker, which may be waiting on the daemon.
  Reaper reaper_;
  nodelink::Events own_events_;
  mutable std::mutex mu_;
  std::unique_ptr<Call> call_;
  bool allowed_ = false;
  bool closed_ = false;
  bool warmed_ = false;
  uint64_t gen_ = 0;
  std::string last_report_;
  struct Alive {
    std::mutex mu;
    bool on = true;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace quiv::callrtc
