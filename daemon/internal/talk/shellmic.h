// The menu-bar app's microphone as the engine's Capture. The daemon never opens an audio device for a
// voice turn: it asks the app with the event "talk.capture" {talk_id, op}, learns how the start goes
// from the app's "talk.capture.status" calls and takes the samples from its numbered base64
// "talk.capture.chunk" calls. One capture at a time. OpenFor blocks (on the talk.start task) until
// the app said "started", refused, or let its time pass; the times run on the injected clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/talk/talk.h"

namespace quiv::talk {

struct ShellMicConfig {
  std::shared_ptr<clock::Clock> clock;  // required
  std::function<void(std::string_view event, std::string json)> emit;
  std::shared_ptr<logring::Logger> log;
  clock::Duration ack_wait{0};    // 3 s when 0 or less: the app's first answer
  clock::Duration start_wait{0};  // 120 s when 0 or less: a start the app said is "starting"
  std::function<void()> on_lost;  // an open capture was lost (the engine's MicLost)
};

class ShellMic final : public Capture, public std::enable_shared_from_this<ShellMic> {
 public:
  explicit ShellMic(ShellMicConfig c);

  // Opens with an id of the mic's own ("cap-1", "cap-2", ...).
  base::Result<std::shared_ptr<Stream>> Open(Sink sink);
  base::Result<std::shared_ptr<Stream>> OpenFor(const std::string& id, Sink sink) override;

  base::Status Status(const std::string& id, const std::string& state, const std::string& authorization);
  base::Status Chunk(const std::string& id, std::int64_t seq, std::string_view pcm);
  // The connection that made the capture call being served.
  void Seen(std::uint64_t conn);
  // A local connection closed.
  void Detached(std::uint64_t conn);

  // The lost-microphone callback, set once the engine exists.
  void SetOnLost(std::function<void()> on_lost);

 private:
  struct Cap;
  friend class ShellStream;
  // With mu_ held: (re)arms the capture's opening timer, or stops it.
  void Arm(const std::shared_ptr<Cap>& cap, clock::Duration d);
  void Disarm(const std::shared_ptr<Cap>& cap);
  void Release(const std::shared_ptr<Cap>& cap);
  void CloseStream(const std::shared_ptr<Cap>& cap);
  // Called with mu_ held: whether the capture is lost; the log and on_lost run after the lock.
  bool MarkLost(const std::shared_ptr<Cap>& cap);
  void Lost(const std::string& id, const std::string& reason, const std::string& state);
  void EmitCapture(const std::string& id, const char* op);
  template <class... KV>
  void Log(std::string_view msg, const KV&... kv) {
    if (c_.log) c_.log->Info("voice", msg, kv...);
  }

  ShellMicConfig c_;
  std::mutex mu_;
  int n_ = 0;
  std::shared_ptr<Cap> cur_;
  std::uint64_t conn_ = 0;
  std::string last_;
};

}  // namespace quiv::talk
