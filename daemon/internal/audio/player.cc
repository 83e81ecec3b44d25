/*
 * Plays one sample buffer per ALSA handle and tells the caller when it is over. Play opens and
 * sets up the device, then hands the writing to a task; that task and the caller share only an
 * atomic stop flag and a one-shot signal. The task closes the device before it raises the signal,
 * so a waiter that runs then finds this handle already released.
 */
#include "internal/audio/player.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace quiv::audio {

bool Signal::Raise() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (raised_) return false;
    raised_ = true;
    // The waiters are taken out under the lock but run after it is released, so one may call
    // Raised or OnRaise on this signal without deadlock.
    run.swap(waiting_);
  }
  for (auto& fn : run) fn();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> l(mu_);
  return raised_;
}

void Signal::OnRaise(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!raised_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

namespace {

constexpr unsigned kLatencyUs = 100000;

class AlsaPlayback final : public Playback, public std::enable_shared_from_this<AlsaPlayback> {
 public:
  // 50 ms of samples: 16000 / 20 = 800. The floor of 1 matters for rates under 20, where a period
  // of 0 would keep Write from ever advancing.
  AlsaPlayback(snd_pcm_t* pcm, std::vector<std::int16_t> samples, int rate)
      : pcm_(pcm), samples_(std::move(samples)), period_(static_cast<std::size_t>(std::max(1, rate / 20))) {}
  ~AlsaPlayback() override {
    if (pcm_) snd_pcm_close(pcm_);
  }
  std::shared_ptr<Signal> Done() override { return done_; }
  void Stop() override { stop_.store(true); }

  // The writing task: period after period until the buffer is out or a stop, then the drain (polled,
  // so that a stop still ends it) and the release of the device.
  void Write() {
    std::size_t at = 0;
    while (at < samples_.size() && !stop_.load()) {
      std::size_t n = std::min(period_, samples_.size() - at);
      snd_pcm_sframes_t w = snd_pcm_writei(pcm_, samples_.data() + at, n);
      // After an underrun or a suspend, at stays put, so the same samples are offered again. A
      // short write moves at only by what was taken.
      if (w == -EPIPE || w == -ESTRPIPE) {
        if (snd_pcm_recover(pcm_, static_cast<int>(w), 1) < 0) break;
        continue;
      }
      if (w < 0) break;
      at += static_cast<std::size_t>(w);
    }
    if (stop_.load()) {
      snd_pcm_drop(pcm_);
    } else {
      // Non-blocking mode makes the drain return at once; the loop then waits 20 ms at a time and
      // so notices a stop.
      snd_pcm_nonblock(pcm_, 1);
      snd_pcm_drain(pcm_);
      while (!stop_.load() && snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING) snd_pcm_wait(pcm_, 20);
      if (stop_.load()) snd_pcm_drop(pcm_);
    }
    snd_pcm_close(pcm_);
    // Keeps the destructor from closing the handle a second time.
    pcm_ = nullptr;
    std::fill(samples_.begin(), samples_.end(), std::int16_t{0});
    done_->Raise();
  }
  void Dropped() { done_->Raise(); }

 private:
  snd_pcm_t* pcm_;
  std::vector<std::int16_t> samples_;
  std::size_t period_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
};

std::mutex g_log_mu;
std::function<void(std::string_view)>* g_log = nullptr;

void AlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  (void)file;
  (void)line;
  (void)function;
  (void)err;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> l(g_log_mu);
  // Called with the log lock held, so the function must not call RouteAlsaLog itself.
  if (g_log) (*g_log)(buf);
}

}  // namespace

void RouteAlsaLog(std::function<void(std::string_view)> fn) {
  {
    std::lock_guard<std::mutex> l(g_log_mu);
    delete g_log;
    g_log = new std::function<void(std::string_view)>(std::move(fn));
  }
  snd_lib_error_set_handler(&AlsaError);
}

Speaker::Speaker(std::string device)
    : device_(std::move(device)),
      loop_(std::make_shared<clock::PoolExecutor>(clock::PoolOptions{4, std::chrono::minutes(1)})) {}

Speaker::~Speaker() { loop_->Drain(); }

base::Result<std::shared_ptr<Playback>> Speaker::Play(std::vector<std::int16_t> samples, int rate) {
  if (samples.empty() || rate <= 0) return base::Fail(kErrNothing);
  snd_pcm_t* pcm = nullptr;
  if (int e = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0); e < 0)
    return base::Failf("audio: the output device does not open: {}", snd_strerror(e));
  if (int e = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                 static_cast<unsigned>(rate), 1, kLatencyUs);
      e < 0) {
    // No AlsaPlayback owns the handle yet, so this path has to close it.
    snd_pcm_close(pcm);
    return base::Failf("audio: the output device takes no {} Hz mono: {}", rate, snd_strerror(e));
  }
  auto pb = std::make_shared<AlsaPlayback>(pcm, std::move(samples), rate);
  std::weak_ptr<AlsaPlayback> weak = pb;
  clock::PostOrElse(
      *loop_, [pb] { pb->Write(); },
      [weak] {
        if (auto p = weak.lock()) p->Dropped();
      });
  return std::shared_ptr<Playback>(pb);
}

}  // namespace quiv::audio
