// One call's media graph over GStreamer's webrtcbin: the microphone through echo cancelling, noise
// suppression and gain, a mute, a valve and Opus to the friend; the friend's Opus through a valve and
// the echo canceller's probe to the speakers. Both valves stay shut until the certificate the
// friend's DTLS presented is the one the friend's sealed description names: webrtcbin itself takes
// whoever completes the handshake.
//
// WebRTC's types are reached through GObject alone (signals, properties, and the session
// description's two public fields), so the app builds against the core and base libraries only.
// Events come on GStreamer's threads; the owner moves them onto its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::callrtc {

enum class SessionEvent {
  kChecking,      // ICE is checking
  kIceConnected,  // ICE found a pair (DTLS comes next)
  kConnected,     // DTLS up with the named certificate: the valves are open
  kMismatch,      // DTLS up with another certificate: the valves stay shut
  kDisconnected,  // the connection is disconnected (it may come back)
  kFailed,        // the connection failed
  kNoMicrophone,  // the microphone failed: a silent source stands in, the call goes on receive-only
  kError,         // the graph stopped on an error
};
const char* SessionEventName(SessionEvent e);

struct SessionConfig {
  // The microphone: an ALSA device name, "" for "default". `source`, when set, is a pipeline
  // description of raw audio used instead (tests and benchmarks).
  std::string microphone;
  std::string source;
  // The speakers: `sink` a pipeline description instead of "alsasink device=default"; `ear`, when set,
  // takes what is heard instead (48 kHz mono S16 samples, as they are rendered).
  std::string sink;
  std::function<void(const int16_t* pcm, size_t frames)> ear;
  // What the microphone gives, as it gives it (48 kHz mono S16), beside the call (benchmarks).
  std::function<void(const int16_t* pcm, size_t frames)> mouth;
  // The only addresses ICE uses (empty: libnice's own choice).
  std::vector<std::string> local_ips;
  bool dsp = true;  // echo cancelling, noise suppression and gain
  // The playout delay's ticks (playout.h); the system clock when null.
  std::shared_ptr<clock::Clock> clock;

  std::function<void(const std::string& line)> log;
  std::function<void(const std::string& type, const std::string& sdp)> on_local;  // "offer" or "answer"
  std::function<void(int mline, const std::string& candidate)> on_candidate;
  std::function<void(SessionEvent)> on_event;
};

class Session {
 public:
  // Builds the graph and sets it playing; fails when an element is missing or the graph cannot run.
  static base::Result<std::unique_ptr<Session>> Start(SessionConfig c);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes an offer: it comes back through on_local once it is the local description.
  void Offer();
  // Makes an offer with new ICE credentials (an ICE restart), and tells this side's candidates again.
  void RestartIce();
  // The friend's description, checked first (a refusal sets nothing up); an offer is answered through
  // on_local, with new ICE credentials when it changes the friend's (an ICE restart). Its fingerprint
  // is the certificate the friend's DTLS must present.
  base::Status SetRemote(const std::string& type, const std::string& sdp);
  // A friend's candidate; a TCP one, and one at an address no peer has, is dropped.
  void AddCandidate(int mline, const std::string& candidate);
  void Mute(bool on);
  // The graph to NULL at once: the microphone is closed when this returns. Idempotent.
  void Stop();

  bool Muted() const;
  // The microphone in use ("" when a silent source stands in).
  std::string Input() const;
  // Whether sound passes (the certificate matched).
  bool Open() const;
  // The graph's base time on the system clock (ns): a live source's sample at running time t left
  // its source at BaseTime() + t. For measuring mouth-to-ear.
  int64_t BaseTime() const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The send side's microphone, echo canceller (its probe's name given), encoder and payloader, and
// the speakers' sink, as the graph describes them.
std::string Microphone(const std::string& device);
std::string EchoCanceller(const std::string& probe);
std::string Encoder();
std::string SpeakerSink();

// GStreamer's system clock now (ns), the clock every graph here runs on.
int64_t ClockNow();

// "" when this machine has every element a call needs, else the first missing one.
std::string MissingElement();
// Makes the process's DTLS key with a throwaway offer (about 0.3 s once; later offers take
// milliseconds). Blocks until done, at most a few seconds.
void WarmUp();

}  // namespace quiv::callrtc
