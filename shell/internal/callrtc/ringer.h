// The ring a friend's call makes: the face's ring.wav looped to the speakers while the ring is
// pending here and its `call.incoming` did not ask for silence, until any other state of that call.
// A ring that ends is silenced at once and its graph stopped on the reaper: the events come on the
// daemon link's reader, and closing the speakers can wait on the sound server for seconds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/callrtc/reaper.h"
#include "internal/clock/executor.h"
#include "internal/nodelink/events.h"
#include "pkg/nodeapi/types.h"

namespace quiv::callrtc {

// The samples of a 16-bit PCM WAVE file, with its rate and channel count.
struct Wav {
  int rate = 0, channels = 0;
  std::string pcm;  // little-endian 16-bit samples, interleaved
};
base::Result<Wav> ReadWav(std::string_view bytes);

class Ringer {
 public:
  struct Config {
    std::string wav;                // the file's bytes; empty: no ring sound in this build (logged once)
    std::string sink;               // a pipeline description; "alsasink device=default" when empty
    std::function<bool()> pending;  // the ring hold still has a ring (RingPending::Pending)
    std::function<void(const std::string&)> log;
    std::shared_ptr<clock::Executor> reaper;  // ended rings are stopped on it; the default when null
  };
  explicit Ringer(Config c);
  ~Ringer();
  Ringer(const Ringer&) = delete;
  Ringer& operator=(const Ringer&) = delete;

  // Adds the ringer's listeners (call.incoming, call.state) to the app's events; OnEvent hands one
  // event to them alone.
  void Listen(nodelink::Events& events);
  void OnEvent(const std::string& name, const std::string& data);
  // The link went down: the rings are forgotten (as the ring hold forgets them).
  void Reset();
  bool Ringing() const;
  // Stops the ring and waits for the rings still stopping.
  void Close();

  struct Play;

 private:
  void Log(const std::string& l) const {
    if (c_.log) c_.log(l);
  }
  void StartLocked();
  std::shared_ptr<Play> StopLocked();
  // Silences the ring now and stops its graph on the reaper.
  void Retire(std::shared_ptr<Play> play);

  Config c_;
  base::Result<Wav> wav_;
  void Ring(const std::string& call_id, bool silenced);
  void Hush(const std::string& call_id, const nodeapi::CallStateName& state);

  nodelink::Events own_events_;
  mutable std::mutex mu_;
  std::set<std::string> rings_;
  std::shared_ptr<Play> play_;
  bool closed_ = false, said_silent_ = false;
  Reaper reaper_;
};

}  // namespace quiv::callrtc
