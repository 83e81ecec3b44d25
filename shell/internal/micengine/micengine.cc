/*
 * Captures microphone audio and hands it on in fixed periods, with one engine held in a global.
 * Start opens and configures the device, then runs two threads: the reader pulls frames, mixes and
 * resamples them if the device needs it, and cuts them into periods; the watcher reports sound
 * device events. Both threads use the engine through a raw pointer without a lock, so its fields
 * are set before they start and freed after Stop has joined them. Callbacks run on these threads,
 * so they must not call Stop, which would join its own thread.
 */
#include "internal/micengine/micengine.h"

#include <alsa/asoundlib.h>
#include <libudev.h>
#include <poll.h>
#include <samplerate.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quiv::micengine {

namespace {

struct Engine {
  snd_pcm_t* pcm = nullptr;
  SRC_STATE* src = nullptr;
  unsigned rate = kRate;
  unsigned channels = 1;
  bool convert = false;
  FramesFn on_frames;
  ChangedFn on_changed;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread reader, watcher;
};

std::mutex g_mu;  // guards g_engine
std::unique_ptr<Engine> g_engine;

bool Fatal(int err) { return err == -ENODEV || err == -EBADFD || err == -EIO; }

// Gathers samples until a full period is there and keeps the rest for the next call. With 1,500
// pending and 341 new, one period of 1,600 goes out and 241 stay. The live flag builds up over the
// calls that fill a period.
void Deliver(Engine& e, std::vector<int16_t>& pending, bool& live, const int16_t* s, size_t n, bool in_live) {
  pending.insert(pending.end(), s, s + n);
  live = live || in_live;
  while (pending.size() >= kPeriod) {
    MarkLive(pending.data(), kPeriod, live);
    e.on_frames(pending.data(), kPeriod);
    pending.erase(pending.begin(), pending.begin() + kPeriod);
    live = false;
  }
}

void ReadLoop(Engine* e) {
  const snd_pcm_uframes_t chunk = e->convert ? 1024 : kPeriod;
  std::vector<int16_t> in(chunk * e->channels);
  std::vector<float> fin(chunk), fout;
  std::vector<int16_t> out, pending;
  pending.reserve(kPeriod * 2);
  bool live = false;
  if (e->convert) {
    // Room for one converted chunk plus a margin: at 48,000 Hz, 1,024 frames become 341, and 64
    // more make 405.
    fout.resize(static_cast<size_t>(chunk * (static_cast<double>(kRate) / e->rate)) + 64);
    out.resize(fout.size());
  }
  while (!e->stopping.load()) {
    snd_pcm_sframes_t got = snd_pcm_readi(e->pcm, in.data(), chunk);
    // Checked again after the read, because Stop drops the stream to wake it, and that error must
    // not be reported as a lost input.
    if (e->stopping.load()) break;
    if (got < 0) {
      int r = snd_pcm_recover(e->pcm, static_cast<int>(got), 1);
      if (r < 0 || Fatal(static_cast<int>(got))) {
        // The reader ends here but the engine stays in g_engine, so Start keeps answering 3 until
        // Stop is called.
        if (r < 0 && e->on_changed) e->on_changed(false);
        if (r < 0) break;
      }
      continue;
    }
    const size_t frames = static_cast<size_t>(got);
    if (!e->convert) {
      bool any = std::any_of(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frames),
                             [](int16_t v) { return v; });
      Deliver(*e, pending, live, in.data(), frames, any);
      continue;
    }
    bool any = false;
    for (size_t i = 0; i < frames; ++i) {
      int sum = 0;
      for (unsigned c = 0; c < e->channels; ++c) sum += in[i * e->channels + c];
      // Looks at the single channels as well as the sum, since opposite samples cancel: 100 and
      // -100 mix to 0 but are still live input.
      any = any || sum != 0 ||
            std::any_of(&in[i * e->channels], &in[i * e->channels] + e->channels,
                        [](int16_t v) { return v != 0; });
      // Averages the channels and scales to the range of -1 to 1: two samples of 16,384 give 0.5.
      fin[i] = static_cast<float>(sum) / static_cast<float>(e->channels) / 32768.0f;
    }
    SRC_DATA d{};
    d.data_in = fin.data();
    d.input_frames = static_cast<long>(frames);
    d.data_out = fout.data();
    d.output_frames = static_cast<long>(fout.size());
    d.src_ratio = static_cast<double>(kRate) / e->rate;
    if (src_process(e->src, &d) != 0 || d.output_frames_gen <= 0) continue;
    src_float_to_short_array(fout.data(), out.data(), static_cast<int>(d.output_frames_gen));
    Deliver(*e, pending, live, out.data(), static_cast<size_t>(d.output_frames_gen), any);
  }
}

// Device notices from udev's sound subsystem; without udev there are none.
void WatchLoop(Engine* e) {
  udev* u = udev_new();
  if (!u) return;
  udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
  if (!m || udev_monitor_filter_add_match_subsystem_devtype(m, "sound", nullptr) < 0 ||
      udev_monitor_enable_receiving(m) < 0) {
    if (m) udev_monitor_unref(m);
    udev_unref(u);
    // Still wait for the stop, so Stop joins a thread that ends when told.
    pollfd p{e->stop_fd, POLLIN, 0};
    ::poll(&p, 1, -1);
    return;
  }
  // Waiting on the stop descriptor too lets Stop end this thread at once, with no timeout to poll
  // for.
  pollfd p[2] = {{udev_monitor_get_fd(m), POLLIN, 0}, {e->stop_fd, POLLIN, 0}};
  while (!e->stopping.load()) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (p[0].revents & POLLIN) {
      // The event has to be received to empty the socket, or poll would return again at once; its
      // content is not used.
      if (udev_device* d = udev_monitor_receive_device(m)) {
        udev_device_unref(d);
        if (e->on_changed) e->on_changed(true);
      }
    }
  }
  udev_monitor_unref(m);
  udev_unref(u);
}

// Asks for S16_LE, 16 kHz, mono; false when the device refuses any of them.
bool SetExact(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0) return false;
  if (snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0) return false;
  if (snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0) < 0) return false;
  snd_pcm_uframes_t period = kPeriod;
  int dir = 0;
  // Only a wish, and its result is not checked: Deliver cuts periods to size whatever the device
  // chooses.
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  return snd_pcm_hw_params(pcm, hw) >= 0;
}

// The device's own rate and channel count, in S16_LE.
bool SetNative(snd_pcm_t* pcm, unsigned* rate, unsigned* channels) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0) return false;
  // Takes the fewest channels the device offers, which leaves the least to mix down.
  if (snd_pcm_hw_params_get_channels_min(hw, channels) < 0 || *channels == 0) return false;
  if (snd_pcm_hw_params_set_channels(pcm, hw, *channels) < 0) return false;
  *rate = 48000;
  int dir = 0;
  if (snd_pcm_hw_params_set_rate_near(pcm, hw, rate, &dir) < 0 || *rate == 0) return false;
  return snd_pcm_hw_params(pcm, hw) >= 0;
}

}  // namespace

void MarkLive(int16_t* out, size_t n, bool input_live) {
  if (!input_live || n == 0) return;
  // An output of 0, 0, 0 from live input becomes 1, 0, 0; one with any non-zero sample is left
  // alone.
  if (std::all_of(out, out + n, [](int16_t v) { return v == 0; })) out[0] = 1;
}

Started Start(const std::string& uid, FramesFn on_frames, ChangedFn on_changed) {
  std::lock_guard lk(g_mu);
  if (g_engine) return {3, "an engine is already open", ""};
  const bool chosen = !uid.empty();
  const std::string name = chosen ? uid : "default";
  auto e = std::make_unique<Engine>();
  int r = snd_pcm_open(&e->pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  if (r < 0) {
    return {chosen ? 4 : 2, fmt::format("the input {} would not open ({})", name, snd_strerror(r)), ""};
  }
  if (!SetExact(e->pcm)) {
    // A fresh handle: hw params that were partly set cannot be widened again.
    snd_pcm_close(e->pcm);
    // Cleared so that the cleanup below does not close the old handle a second time if reopening
    // fails.
    e->pcm = nullptr;
    r = snd_pcm_open(&e->pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (r < 0 || !SetNative(e->pcm, &e->rate, &e->channels)) {
      unsigned rate = e->rate, ch = e->channels;
      if (e->pcm) snd_pcm_close(e->pcm);
      return {chosen ? 4 : 2, fmt::format("the input has no usable format (rate {}, channels {})", rate, ch),
              ""};
    }
    int err = 0;
    // One channel, because ReadLoop mixes to mono before it converts.
    e->src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    if (!e->src) {
      snd_pcm_close(e->pcm);
      return {2, "no converter for the input format", ""};
    }
    e->convert = true;
  }
  if ((r = snd_pcm_prepare(e->pcm)) < 0 || (r = snd_pcm_start(e->pcm)) < 0) {
    if (e->src) src_delete(e->src);
    snd_pcm_close(e->pcm);
    return {chosen ? 4 : 3, fmt::format("the engine would not start ({})", snd_strerror(r)), ""};
  }
  e->on_frames = std::move(on_frames);
  e->on_changed = std::move(on_changed);
  e->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // Stays valid when the unique_ptr moves into g_engine, as the Engine itself does not move.
  Engine* raw = e.get();
  e->reader = std::thread([raw] { ReadLoop(raw); });
  e->watcher = std::thread([raw] { WatchLoop(raw); });
  g_engine = std::move(e);
  return {0, "", name};
}

void Stop() {
  std::unique_ptr<Engine> e;
  {
    std::lock_guard lk(g_mu);
    // Taking the engine out under the lock means that of two concurrent calls only one tears it
    // down, and the joins run without the lock.
    e = std::move(g_engine);
  }
  if (!e) return;
  // Set before either thread is woken, so both see it when their waits return.
  e->stopping.store(true);
  uint64_t one = 1;
  (void)!::write(e->stop_fd, &one, sizeof one);
  // Dropping the stream wakes a read blocked on a device that stalls.
  snd_pcm_drop(e->pcm);
  e->reader.join();
  e->watcher.join();
  snd_pcm_close(e->pcm);
  if (e->src) src_delete(e->src);
  ::close(e->stop_fd);
}

}  // namespace quiv::micengine
