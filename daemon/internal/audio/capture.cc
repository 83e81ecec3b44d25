/*
 * Records 16 kHz mono sound from an ALSA device and hands it to a sink in pieces of up to 100 ms.
 * OpenFor sets up the device and posts the stream's Loop to a pool; Close asks the loop to stop,
 * waits until it has ended and only then closes the device. The ended flag, guarded by the mutex,
 * links the two threads.
 */
#include "internal/audio/capture.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quiv::audio {

namespace {

constexpr unsigned kRate = 16000;
constexpr snd_pcm_uframes_t kPeriod = 1600;  // 100 ms

class AlsaStream final : public talk::Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, talk::Sink sink) : pcm_(pcm), sink_(std::move(sink)) {}
  ~AlsaStream() override { Close(); }

  // The reading loop: one period after another until closed or the device fails.
  void Loop() {
    talk::Samples buf(kPeriod);
    while (!stop_.load()) {
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buf.data(), kPeriod);
      if (n == -EPIPE) {
        snd_pcm_prepare(pcm_);  // an overrun: start again
        continue;
      }
      // Any other error, or a read of nothing, ends the recording; the device stays open until
      // Close.
      if (n <= 0) break;
      sink_(std::span<const std::int16_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    std::fill(buf.begin(), buf.end(), std::int16_t{0});
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    stop_.store(true);
    std::unique_lock<std::mutex> l(mu_);
    // The loop may still be inside snd_pcm_readi, so the device must not be closed before it ends.
    // The sink runs on the loop's thread and must not call Close, which would wait for itself.
    cv_.wait(l, [&] { return ended_; });
    snd_pcm_close(pcm_);
  }
  void Dropped() {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  snd_pcm_t* pcm_;
  talk::Sink sink_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false, closed_ = false;
};

}  // namespace

Capture::Capture(std::string pcm)
    : pcm_(std::move(pcm)),
      loop_(std::make_shared<clock::PoolExecutor>(clock::PoolOptions{4, std::chrono::minutes(1)})) {}

Capture::~Capture() { loop_->Drain(); }

base::Result<std::shared_ptr<talk::Stream>> Capture::OpenFor(const std::string&, talk::Sink sink) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, pcm_.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0)
    return base::Fail(talk::kErrNoMic.Wrap("audio: the capture device does not open"));
  // One channel, resampling allowed, 100,000 µs of latency.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1, 100000) <
      0) {
    snd_pcm_close(pcm);
    return base::Fail(talk::kErrNoMic.Wrap("audio: the capture device takes no 16 kHz mono"));
  }
  auto stream = std::make_shared<AlsaStream>(pcm, std::move(sink));
  std::weak_ptr<AlsaStream> weak = stream;
  // The running task keeps the stream alive. The fallback marks a stream whose loop never ran as
  // ended, since Close would otherwise wait forever.
  clock::PostOrElse(
      *loop_, [stream] { stream->Loop(); },
      [weak] {
        if (auto s = weak.lock()) s->Dropped();
      });
  return std::shared_ptr<talk::Stream>(stream);
}

}  // namespace quiv::audio
