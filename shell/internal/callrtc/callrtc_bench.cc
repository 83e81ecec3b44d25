// A call's media against plain RTP in the same run, each figure beside its floor:
//   - mouth-to-ear over loopback: two Sessions, tone bursts from a test source, the ear an appsink;
//     30 bursts each way, median and p90, against the same source, DSP, encoder, decoder and sink
//     over plain RTP/UDP on 127.0.0.1 with a 60 ms rtpjitterbuffer (goal 1.2x, the median's ratio
//     and the p90's);
//   - CPU per call-second: a 20 s call less a 5 s one, the same pair against the same floor (goal
//     1.5x);
//   - setup: the friend's answer applied (the floor: its graphs playing) to the first sound heard,
//     after the warm-up made the DTLS key (reported, with the warm-up itself).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/callrtc/session.h"
#include "internal/callrtc/tone_probe.h"

namespace quiv::callrtc {
namespace {

constexpr int kBursts = 30;
constexpr int64_t kTick = 500'000'000;  // a burst every 500 ms, 100 ms long
constexpr int kToneA = 600, kToneB = 1000;
// The CPU figure's two calls, each this long after its first sound (the setup, in both, cancels in
// the difference); the long one carries the bursts: the first two left out, then 30, one to spare.
constexpr double kLongCall = 20, kShortCall = 5;
static_assert((kBursts + 3) * kTick / 1e9 <= kLongCall, "the long call holds every burst measured");

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string Source(int hz, bool bursts) {
  if (!bursts) return "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(hz);
  // Ticks of 100 periods at 1 kHz-ish are 100 ms bursts, one at each multiple of the interval.
  return "audiotestsrc is-live=true wave=ticks volume=0.5 freq=" + std::to_string(hz) +
         " tick-interval=" + std::to_string(kTick) + " sine-periods-per-tick=" + std::to_string(hz / 10);
}

// The ear: the onset times (system clock, ns) of each burst of one frequency, and the first sound.
class Ear {
 public:
  explicit Ear(double hz) : hz_(hz) {}
  void Hear(const int16_t* pcm, size_t n, int64_t now) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < n; ++i) {
      block_.push_back(pcm[i] / 32768.0);
      if (block_.size() < 96) continue;  // 2 ms blocks: the onset to within 2 ms
      const bool on = ToneIn(block_, hz_, 1e-3, 0.2);
      // The block's first sample is rendered at `now` plus its offset in this buffer.
      const int64_t at = now + (static_cast<int64_t>(i) + 1 - 96) * 1'000'000'000 / 48000;
      // A burst's onset: the tone after at least 300 ms without it (the codec, the DSP and the gain
      // control may break one burst up; bursts are 500 ms apart).
      if (on && !was_on_ && at - last_on_ >= 300'000'000) {
        onsets_.push_back(at);
        if (first_ == 0) first_ = at;
      }
      if (on) last_on_ = at;
      was_on_ = on;
      block_.clear();
    }
    cv_.notify_all();
  }
  std::vector<int64_t> Onsets() {
    std::lock_guard<std::mutex> l(mu_);
    return onsets_;
  }
  int64_t WaitFirst(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, bound, [&] { return first_ != 0; });
    return first_;
  }

 private:
  double hz_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> block_;
  bool was_on_ = false;
  int64_t last_on_ = 0;
  std::vector<int64_t> onsets_;
  int64_t first_ = 0;
};

// Each burst heard against the same burst leaving the mouth: the latest mouth onset before the ear's.
std::vector<double> Delays(const std::vector<int64_t>& mouth, const std::vector<int64_t>& ear) {
  std::vector<double> out;
  // The first two bursts are left out (the gain control and the jitter buffer settle), then 30.
  for (size_t i = 2; i < ear.size() && out.size() < static_cast<size_t>(kBursts); ++i) {
    auto it = std::upper_bound(mouth.begin(), mouth.end(), ear[i]);
    if (it == mouth.begin()) continue;
    const double ms = (ear[i] - *(it - 1)) / 1e6;
    if (ms < kTick / 1e6) out.push_back(ms);
  }
  return out;
}

struct Stats {
  double median = 0, p90 = 0;
  size_t n = 0;
};
Stats Of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  return s;
}

struct Run {
  Stats ab, ba;
  double cpu = 0, setup_ms = 0;
};

// --- the pair of Sessions ---

Run SessionsRun(double seconds, bool bursts) {
  Run out;
  Ear ear_a(kToneB), ear_b(kToneA), mouth_a(kToneA), mouth_b(kToneB);
  std::unique_ptr<Session> a, b;
  std::atomic<int64_t> answered{0};
  std::mutex mu;
  auto cfg = [&](bool is_a) {
    SessionConfig c;
    c.source = Source(is_a ? kToneA : kToneB, bursts);
    Ear* ear = is_a ? &ear_a : &ear_b;
    c.ear = [ear](const int16_t* p, size_t n) { ear->Hear(p, n, ClockNow()); };
    Ear* mouth = is_a ? &mouth_a : &mouth_b;
    c.mouth = [mouth](const int16_t* p, size_t n) { mouth->Hear(p, n, ClockNow()); };
    c.local_ips = {"127.0.0.1"};
    c.on_candidate = [&, is_a](int m, const std::string& cand) {
      std::lock_guard<std::mutex> l(mu);
      Session* other = is_a ? b.get() : a.get();
      if (other) other->AddCandidate(m, cand);
    };
    c.on_local = [&, is_a](const std::string&, const std::string& sdp) {
      std::lock_guard<std::mutex> l(mu);
      if (is_a) {
        (void)b->SetRemote("offer", sdp);
      } else {
        (void)a->SetRemote("answer", sdp);
        answered = ClockNow();
      }
    };
    return c;
  };
  const double cpu0 = CpuSeconds();
  {
    std::lock_guard<std::mutex> l(mu);
    a = std::move(*Session::Start(cfg(true)));
    b = std::move(*Session::Start(cfg(false)));
    a->Offer();
  }
  const int64_t first = ear_a.WaitFirst(std::chrono::seconds(30));
  if (first && answered) out.setup_ms = (first - answered) / 1e6;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  a->Stop();
  b->Stop();
  out.cpu = CpuSeconds() - cpu0;
  out.ab = Of(Delays(mouth_a.Onsets(), ear_b.Onsets()));
  out.ba = Of(Delays(mouth_b.Onsets(), ear_a.Onsets()));
  return out;
}

// --- the floor: the same chain over plain RTP/UDP ---

GstFlowReturn FloorEar(GstAppSink* sink, gpointer data) {
  auto* ear = static_cast<Ear*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  const int64_t now = ClockNow();
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    ear->Hear(reinterpret_cast<const int16_t*>(map.data), map.size / 2, now);
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstElement* FloorSide(const std::string& name, int tone, bool bursts, int send_port, int recv_port, Ear* ear,
                      Ear* mouth) {
  const std::string probe = "floorprobe" + name;
  const std::string desc =
      "appsink name=mouth sync=false async=false " + Source(tone, bursts) +
      " ! tee name=mt ! queue ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
      "mouth. mt. ! queue ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! webrtcdsp "
      "probe=" +
      probe +
      " echo-cancel=true noise-suppression=true gain-control=true ! volume ! valve drop=false ! audioconvert "
      "! "
      "opusenc frame-size=20 bitrate=32000 inband-fec=true packet-loss-percentage=5 ! rtpopuspay pt=111 ! "
      "udpsink host=127.0.0.1 sync=false async=false port=" +
      std::to_string(send_port) + " udpsrc address=127.0.0.1 port=" + std::to_string(recv_port) +
      " caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000\" ! "
      "rtpjitterbuffer latency=60 ! rtpopusdepay ! opusdec plc=true ! valve drop=false ! audioconvert ! "
      "audioresample ! audio/x-raw,rate=48000,channels=1 ! webrtcechoprobe name=" +
      probe + " ! audioconvert ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=ear sync=true";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (err) {
    std::fprintf(stderr, "floor graph: %s\n", err->message);
    g_error_free(err);
    return nullptr;
  }
  for (auto [sink_name, who] : {std::pair<const char*, Ear*>{"ear", ear}, {"mouth", mouth}}) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), sink_name);
    GstAppSinkCallbacks cb{};
    cb.new_sample = FloorEar;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, who, nullptr);
    gst_object_unref(sink);
  }
  return pipe;
}

Run FloorRun(double seconds, bool bursts, int port) {
  Run out;
  Ear ear_a(kToneB), ear_b(kToneA), mouth_a(kToneA), mouth_b(kToneB);
  const double cpu0 = CpuSeconds();
  GstElement* a = FloorSide("a" + std::to_string(port), kToneA, bursts, port, port + 1, &ear_a, &mouth_a);
  GstElement* b = FloorSide("b" + std::to_string(port), kToneB, bursts, port + 1, port, &ear_b, &mouth_b);
  if (!a || !b) return out;
  gst_element_set_state(b, GST_STATE_PLAYING);
  gst_element_set_state(a, GST_STATE_PLAYING);
  const int64_t started = ClockNow();
  const int64_t first = ear_a.WaitFirst(std::chrono::seconds(30));
  if (first) out.setup_ms = (first - started) / 1e6;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  gst_element_set_state(a, GST_STATE_NULL);
  gst_element_set_state(b, GST_STATE_NULL);
  out.cpu = CpuSeconds() - cpu0;
  out.ab = Of(Delays(mouth_a.Onsets(), ear_b.Onsets()));
  out.ba = Of(Delays(mouth_b.Onsets(), ear_a.Onsets()));
  gst_object_unref(a);
  gst_object_unref(b);
  return out;
}

void Ratio(const char* what, double got, double floor, const char* unit, double goal) {
  std::printf("%s: %.1f %s; floor %.1f %s; ratio %.2f (goal %.2f)\n", what, got, unit, floor, unit,
              floor > 0 ? got / floor : 0.0, goal);
}

}  // namespace
}  // namespace quiv::callrtc

int main() {
  using namespace quiv::callrtc;
  gst_init(nullptr, nullptr);
  if (std::string m = MissingElement(); !m.empty()) {
    std::printf("callrtc: no %s here; nothing measured\n", m.c_str());
    return 0;
  }
  const auto w0 = std::chrono::steady_clock::now();
  WarmUp();
  const double warm_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
  std::printf("warm-up (the process's DTLS key): %.0f ms\n", warm_ms);

  // The bursts are measured on the long call of the CPU figure.
  const Run s_long = SessionsRun(kLongCall, true);
  const Run f_long = FloorRun(kLongCall, true, 47310);
  const Run s_short = SessionsRun(kShortCall, false);
  const Run f_short = FloorRun(kShortCall, false, 47320);

  std::printf(
      "mouth-to-ear a->b (%zu bursts): median %.1f ms, p90 %.1f ms; floor median %.1f ms, p90 %.1f ms\n",
      s_long.ab.n, s_long.ab.median, s_long.ab.p90, f_long.ab.median, f_long.ab.p90);
  std::printf(
      "mouth-to-ear b->a (%zu bursts): median %.1f ms, p90 %.1f ms; floor median %.1f ms, p90 %.1f ms\n",
      s_long.ba.n, s_long.ba.median, s_long.ba.p90, f_long.ba.median, f_long.ba.p90);
  const double s_med = (s_long.ab.median + s_long.ba.median) / 2,
               f_med = (f_long.ab.median + f_long.ba.median) / 2;
  const double s_p90 = (s_long.ab.p90 + s_long.ba.p90) / 2, f_p90 = (f_long.ab.p90 + f_long.ba.p90) / 2;
  // The p90 beside the median: a tail the median hides (late bursts) shows in its own ratio.
  std::printf(
      "mouth-to-ear (both ways): median %.1f ms; floor %.1f ms; ratio %.2f | p90 %.1f ms; floor %.1f ms; "
      "ratio %.2f (goal 1.20 each)\n",
      s_med, f_med, f_med > 0 ? s_med / f_med : 0.0, s_p90, f_p90, f_p90 > 0 ? s_p90 / f_p90 : 0.0);
  const double span = kLongCall - kShortCall;
  Ratio("CPU per call-second (the pair)", (s_long.cpu - s_short.cpu) / span * 1000,
        (f_long.cpu - f_short.cpu) / span * 1000, "ms", 1.5);
  std::printf(
      "setup (answer applied -> first sound heard): %.0f ms; floor (graphs playing -> first sound) %.0f ms\n",
      s_short.setup_ms, f_short.setup_ms);
  return 0;
}
