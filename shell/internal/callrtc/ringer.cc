/*
 * Turns call events into a sound loop. An incoming call adds its id to a set and starts one
 * GStreamer graph if none plays; the state change that empties the set takes the graph out of
 * `play_`. The ids, `play_` and `closed_` are guarded by `mu_`, while the graph's feeding thread
 * shares only the atomics of Play with the other threads. An ended graph is muted first and then
 * stopped on the reaper, and Close waits for that, since the graphs read samples held by the
 * ringer.
 */
#include "internal/callrtc/ringer.h"

#include "pkg/nodeapi/methods.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quiv::callrtc {

namespace {

// Each byte goes through unsigned char, as a signed one would smear its top bit: 80 BB 00 00 gives
// 0xBB80, 48000. The caller makes sure four bytes are there.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                       << 8);
}

// The same call may come as "AB-1" in one event and "ab-1" in the next, so ids are compared in
// lower case.
std::string RingID(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Walks the chunks after the 12-byte header, skipping those it does not know, and returns at the
// first "data" chunk; whatever follows that is not read.
base::Result<Wav> ReadWav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return base::Fail("callrtc: the ring sound is not a WAVE file");
  Wav w;
  bool fmt = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const uint32_t len = Le32(b, at + 4);
    const size_t body = at + 8;
    // The loop's condition keeps `body` within the file, so this subtraction cannot wrap, where
    // adding a huge `len` to `body` might on a 32-bit size_t.
    if (len > b.size() - body) return base::Fail("callrtc: the ring sound is cut short");
    if (id == "fmt ") {
      // The format tag is at 0, channels at 2, rate at 4 and bits at 14, so 16 bytes must be there
      // before any is read.
      if (len < 16 || Le16(b, body) != 1 || Le16(b, body + 14) != 16)
        return base::Fail("callrtc: the ring sound is not 16-bit PCM");
      w.channels = Le16(b, body + 2);
      w.rate = static_cast<int>(Le32(b, body + 4));
      fmt = true;
    } else if (id == "data") {
      if (!fmt) return base::Fail("callrtc: the ring sound has its samples before its format");
      // An odd last byte is half a sample and is dropped.
      w.pcm = std::string(b.substr(body, len & ~1u));
      // A rate too big for an int turns negative in the cast above and fails the lower bound here.
      if (w.rate < 8000 || w.rate > 192000 || w.channels < 1 || w.channels > 2 || w.pcm.empty())
        return base::Fail("callrtc: the ring sound has no samples this app plays");
      return w;
    }
    // Chunks are padded to an even length: one of 3 bytes moves on by 4.
    at = body + len + (len & 1);
  }
  return base::Fail("callrtc: the ring sound has no samples");
}

// One loop of the ring on the speakers: an appsrc fed from memory, round and round, until stopped or
// the ring hold has no ring left.
struct Ringer::Play {
  GstElement* pipe = nullptr;
  // Borrowed: the pipe keeps it alive, while `hush` holds a reference of its own.
  GstElement* src = nullptr;
  GstElement* hush = nullptr;  // the volume the ring is silenced with
  const Wav* wav = nullptr;
  // Byte offset into the samples of the next chunk; 0 marks the start of a round.
  size_t pos = 0;
  uint64_t played = 0;  // frames pushed
  std::function<bool()> pending;
  std::atomic<bool> silent{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> over{false};  // the loop ended by itself

  // Called by the appsrc whenever it wants more, and pushes one chunk a call. `pending` is asked
  // only at the start of a round, so a ring that lapsed still plays its round to the end.
  static void NeedData(GstAppSrc* src, guint, gpointer data) {
    auto* p = static_cast<Play*>(data);
    if (p->silent.load()) return;
    if (p->pos == 0 && p->pending && !p->pending()) {
      // The ring was answered, declined or timed out elsewhere: the loop ends at its start.
      p->over.store(true);
      gst_app_src_end_of_stream(src);
      return;
    }
    // 4800 mono samples of two bytes, a tenth of a second at 48 kHz. The last chunk of a round may
    // be shorter.
    constexpr size_t kChunk = 4800 * 2;
    const size_t n = std::min(kChunk, p->wav->pcm.size() - p->pos);
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, n, nullptr);
    gst_buffer_fill(buf, 0, p->wav->pcm.data() + p->pos, n);
    // Stamped by the samples played, so the speakers take them in real time.
    const uint64_t frames = n / (2 * p->wav->channels);
    // Scaled from the total of frames, not summed from durations, so rounding never builds up:
    // after 4800 frames at 48 kHz the next buffer is stamped 100 ms.
    GST_BUFFER_PTS(buf) = gst_util_uint64_scale(p->played, GST_SECOND, p->wav->rate);
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(frames, GST_SECOND, p->wav->rate);
    p->played += frames;
    p->pos = (p->pos + n) % p->wav->pcm.size();
    // The push takes over the buffer's reference, so there is nothing to unref here.
    gst_app_src_push_buffer(src, buf);
  }
  // Nothing more is heard: what the source has queued passes the volume muted. Quick, on any thread.
  void Silence() {
    if (silent.exchange(true)) return;
    if (hush) g_object_set(hush, "mute", TRUE, nullptr);
  }
  // The graph to NULL, which closes the speakers: it may wait on the sound server.
  void Stop() {
    Silence();
    // The reaper's call does the work; the destructor's later one finds the flag set and returns.
    if (stopped.exchange(true)) return;
    if (hush) {
      gst_object_unref(hush);
      hush = nullptr;
    }
    if (pipe) {
      // Going to NULL ends the feeding thread, so NeedData cannot run on a Play that is being
      // freed.
      gst_element_set_state(pipe, GST_STATE_NULL);
      gst_object_unref(pipe);
      pipe = nullptr;
    }
  }
  ~Play() { Stop(); }
};

Ringer::Ringer(Config c) : c_(std::move(c)), wav_(ReadWav(c_.wav)), reaper_(c_.reaper) {
  Listen(own_events_);
  // An empty sound is not logged here; StartLocked says so at the first ring.
  if (!c_.wav.empty() && !wav_) Log("callrtc: " + wav_.error().Text() + "; rings are silent");
}

Ringer::~Ringer() { Close(); }

void Ringer::Listen(nodelink::Events& events) {
  events.On<nodeapi::event::CallIncoming>(
      [this](const nodeapi::EventDataCallIncoming& ev) { Ring(ev.call_id, ev.silenced.value_or(false)); });
  events.On<nodeapi::event::CallState>(
      [this](const nodeapi::EventDataCallState& ev) { Hush(ev.call_id, ev.state); });
}

void Ringer::OnEvent(const std::string& name, const std::string& data) { own_events_.Deliver(name, data); }

void Ringer::Ring(const std::string& call_id, bool silenced) {
  const std::string id = RingID(call_id);
  std::shared_ptr<Play> stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A silenced ring is not even recorded, so its later states find nothing to end.
    if (closed_ || silenced) return;
    rings_.insert(id);
    // A loop that ended by itself (the ring hold let go) gives way to a new one.
    if (play_ && play_->over.load()) stop = StopLocked();
    // A second call ringing at the same time joins the loop already playing.
    if (!play_) StartLocked();
  }
  Retire(std::move(stop));
}

void Ringer::Hush(const std::string& call_id, const nodeapi::CallStateName& state) {
  const std::string id = RingID(call_id);
  std::shared_ptr<Play> stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    // Any other state of a ringing call: its ring is over.
    if (state != nodeapi::CallStateName::kRinging && rings_.erase(id) > 0 && rings_.empty())
      stop = StopLocked();
  }
  Retire(std::move(stop));
}

// Takes no `mu_`, so it may be called with or without it held. The task shares ownership of the
// Play, which keeps it alive until its graph is stopped.
void Ringer::Retire(std::shared_ptr<Play> play) {
  if (!play) return;
  play->Silence();
  reaper_.Stop([play] { play->Stop(); });
}

// Called with `mu_` held and logs under it, so the log callback must not call back into the
// ringer. On failure `play_` stays null and the next incoming call tries again.
void Ringer::StartLocked() {
  if (c_.wav.empty()) {
    if (!said_silent_) Log("callrtc: this build has no ring sound (no face); rings are silent");
    said_silent_ = true;
    return;
  }
  if (!wav_) return;
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  const std::string sink = c_.sink.empty() ? "alsasink device=default" : c_.sink;
  const std::string desc =
      "appsrc name=ring is-live=true format=time ! audioconvert ! volume name=hush ! audioresample ! " + sink;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  // The parser can hand back an error and a partial graph together, so each is released on its
  // own.
  if (err || !pipe) {
    Log(std::string("callrtc: the ring cannot play: ") + (err ? err->message : "no graph"));
    if (err) g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return;
  }
  auto play = std::make_shared<Play>();
  play->pipe = pipe;
  play->wav = &*wav_;
  play->pending = c_.pending;
  play->src = gst_bin_get_by_name(GST_BIN(pipe), "ring");
  play->hush = gst_bin_get_by_name(GST_BIN(pipe), "hush");
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                      G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, wav_->rate,
                                      "channels", G_TYPE_INT, wav_->channels, nullptr);
  g_object_set(play->src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstAppSrcCallbacks cb{};
  cb.need_data = &Play::NeedData;
  // The callbacks get a bare pointer that holds no reference: the Play must outlive the graph's
  // running state.
  gst_app_src_set_callbacks(GST_APP_SRC(play->src), &cb, play.get(), nullptr);
  gst_object_unref(play->src);
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    Log("callrtc: the ring cannot play on the speakers");
    // A graph that failed to start may have elements already open, and must reach NULL before it
    // is released.
    Retire(std::move(play));
    return;
  }
  Log("callrtc: ringing");
  play_ = std::move(play);
}

std::shared_ptr<Ringer::Play> Ringer::StopLocked() {
  if (play_) Log("callrtc: the ring stops");
  // Moving from the shared_ptr leaves `play_` null, so the caller alone decides when the graph is
  // retired, normally after unlocking.
  return std::move(play_);
}

// Unlike Close it leaves `closed_` alone, so calls after the link returns ring again.
void Ringer::Reset() {
  std::shared_ptr<Play> stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    rings_.clear();
    stop = StopLocked();
  }
  Retire(std::move(stop));
}

bool Ringer::Ringing() const {
  std::lock_guard<std::mutex> l(mu_);
  // A loop that ended by itself stays in `play_` until a later event takes it out, hence the look
  // at `over`.
  return play_ && !play_->silent.load() && !play_->over.load();
}

void Ringer::Close() {
  std::shared_ptr<Play> stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock, so no event can start a loop after this one is taken out.
    closed_ = true;
    rings_.clear();
    stop = StopLocked();
  }
  Retire(std::move(stop));
  // A ring still stopping reads this ringer's sound.
  reaper_.Drain();
}

}  // namespace quiv::callrtc
