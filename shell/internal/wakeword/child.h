// The wake-word listener as a child process, and the two small buffers between the microphone and it.
//
// The listener (quivlets-kws) reads the bare sample stream (signed 16-bit little-endian, 16 kHz, one
// channel) on standard input and one JSON control line at a time on descriptor 3, and writes one JSON
// event per line on standard output. It runs inside bubblewrap with an empty environment: the
// daemon's folders and the key places are walled, the model and program folders are bound back
// read-only, it has no network and nowhere to write. Without bubblewrap it never runs.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace quiv::wakeword {

using Samples = std::vector<int16_t>;
using Logf = std::function<void(const std::string&)>;

inline const base::Error kErrSandbox =
    base::Error::Sentinel("wakeword: the listener's sandbox wall could not be completed");

// The model files the listener needs below its model folder (pocketsphinx's US English acoustic
// model and its pronouncing dictionary).
const std::vector<std::string>& ModelFiles();

// True when `bin` is a regular file with an execute bit and every model file is a regular file.
bool BundleOK(const std::string& bin, const std::string& model_dir);

// One line of the listener's output.
struct Event {
  std::string ev;
  std::optional<std::string> phrase;
  std::optional<int64_t> at_ms;
  std::optional<std::string> reason;
  std::optional<std::string> code;
  std::optional<std::string> text;
  std::optional<double> conf;
  std::optional<bool> hi;
};
// Not JSON, not an object, members of the wrong type or no "ev": nothing.
std::optional<Event> ParseEvent(std::string_view line);

// The control lines.
std::string ResetLine();
std::string SetPhraseLine(const std::string& phrase);

// Frames between the microphone's delivery thread and the feeding task: Push never waits, and a
// full queue throws its oldest frame away.
class FrameQueue {
 public:
  explicit FrameQueue(size_t max) : max_(max) {}
  void Push(std::span<const int16_t> frame);
  std::optional<Samples> Pop();  // waits; nothing once closed and empty
  void Close();
  uint64_t Dropped();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<Samples> q_;
  size_t max_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

// The newest `cap` samples fed, with the count of all samples ever pushed: a fixed circular buffer,
// so a push on the feeding path copies the frame once and never allocates.
class Ring {
 public:
  explicit Ring(size_t cap) : buf_(cap) {}
  void Push(std::span<const int16_t> s);
  int64_t Start() const { return end_ - static_cast<int64_t>(len_); }
  int64_t End() const { return end_; }
  Samples From(int64_t pos) const;
  void Clear() { len_ = 0; }
  void Reset() {
    len_ = 0;
    end_ = 0;
  }

 private:
  std::vector<int16_t> buf_;  // sample at stream position p lives at p % cap
  size_t len_ = 0;
  int64_t end_ = 0;
};

// Events of one child: room for 32, offered without waiting; closed after the child has ended.
class EventQueue {
 public:
  static constexpr size_t kRoom = 32;
  bool Offer(Event e);  // false: 32 were waiting, the event is dropped
  std::optional<Event> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<Event> q_;
  bool closed_ = false;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual base::Status Control(std::string_view line) = 0;
  virtual EventQueue& Events() = 0;
  virtual void Kill() = 0;  // safe more than once
  virtual base::Result<size_t> Write(std::span<const char> bytes) = 0;
};

using Spawner = std::function<base::Result<std::shared_ptr<Child>>(const std::string& phrase)>;

struct RealConfig {
  std::string bin;                     // the listener program
  std::string model_dir;               // its model folder, read-only in the wall
  std::string lib_dir;                 // its own folder, read-only in the wall
  std::string run_dir;                 // a private folder (0700) for the listener's working folders
  std::vector<std::string> deny_read;  // the daemon's socket folder (and its run folder's parent)
  std::vector<std::string> args;
  std::string home;  // empty: the process's home folder (for the key places)
  Logf logf;
};

// The listener as the app is laid out: "quivlets-kws" beside the app in `program_dir` (which is
// also its library folder), its model in <prefix>/share/quivlets-node/wake where <prefix> is that
// folder's parent, the working folders in $XDG_RUNTIME_DIR/quivlets-node-wake when that is set, else
// in <TMPDIR, or /tmp>/quivlets-node-wake-<uid>. The wall keeps out the daemon's socket folder, and
// the daemon's state folder above it when the socket is that folder's "run/node.sock".
RealConfig Layout(const std::string& program_dir, const std::string& socket,
                  const std::function<const char*(const char*)>& env);

// Test builds only: QUIVLETS_NODE_WAKE_BIN names the listener (its folder becomes the library
// folder) and QUIVLETS_NODE_WAKE_DIR the model folder.
void ApplyTestOverrides(RealConfig& c, const std::function<const char*(const char*)>& env);
// The second-stage model, "<models>/confirm", when it holds every model file; else empty.
std::string ConfirmDir(const std::string& model_dir);

// Checks that the wall can be built (bubblewrap present, every wall complete): kErrSandbox when not.
std::function<base::Status()> RealPreflight(RealConfig cfg);
Spawner Real(RealConfig cfg);

// True when the error is one of the sandbox's wall errors (or the sandbox error itself).
bool WallErr(const base::Error& e);

}  // namespace quiv::wakeword
