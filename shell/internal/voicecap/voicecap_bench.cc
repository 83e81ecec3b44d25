// The frame path and the voice-note encoder, each beside its floor in the same run:
//   - one 100 ms frame through the service's fan-out to three consumers (a voice note, the microphone
//     test and a queue standing in for a talk's) against a memcpy of the frame, with the allocations
//     made on the audio thread after the first frame counted;
//   - a voice note's AAC encode of 60 s of speech into M4A against libavcodec's encode of the same
//     samples with no muxer.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "internal/voicecap/real.h"
#include "internal/voicecap/voicecap.h"

// Allocations counted only while a thread asks for it (the audio thread here is the bench's own).
namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new and delete both go to malloc and free
void* operator new(size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quiv::voicecap {
namespace {

class StillMic final : public DeviceBackend {
 public:
  std::string Authorization() override { return "authorized"; }
  std::string Request() override { return "authorized"; }
  base::Result<StopFn> Start(std::function<void(Frame)>) override { return base::Fail("unused"); }
  std::vector<Device> Devices() override { return {{"default", "Default"}}; }
  Device DefaultDevice() override { return {"default", "Default"}; }
  base::Result<Started> StartOn(const std::string&, std::function<void(Frame)>,
                                std::function<void(const std::string&)>) override {
    return Started{[] {}, Device{"default", "Default"}};
  }
};

class NoCall final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no daemon here");
  }
};

class NoEncoder final : public Encoder {
 public:
  base::Result<Encoded> Encode(const std::vector<int16_t>&, int) override { return base::Fail("unused"); }
};

std::vector<int16_t> SpeechFrame() {
  std::vector<int16_t> f(1600);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<int16_t>((i * 7919) % 2000 - 1000);
  return f;
}

void BM_FanoutToThreeConsumers(benchmark::State& state) {
  NoCall call;
  Options o;
  o.backend = std::make_shared<StillMic>();
  o.encoder = std::make_shared<NoEncoder>();
  o.link = &call;
  Service svc(std::move(o));
  if (svc.NoteStart() != "") state.SkipWithError("the note did not start");
  const std::string test = svc.Test([](double, bool) {});
  if (!test.empty()) state.SkipWithError(("the microphone test did not start: " + test).c_str());
  // A fixed ring, as a talk's queue is.
  std::vector<int16_t> ring(1600 * 256);
  size_t at = 0;
  auto talk = svc.Listen([&](Frame f) {
    std::memcpy(ring.data() + at, f.data(), f.size_bytes());
    at = (at + f.size()) % ring.size();
  });
  if (!talk.release) state.SkipWithError("no third consumer");
  const auto frame = SpeechFrame();
  svc.Fanout(frame);  // the first frame may set things up
  allocations = 0;
  counting = true;
  for (auto _ : state) {
    svc.Fanout(frame);
    benchmark::ClobberMemory();
  }
  counting = false;
  state.counters["allocs_after_first"] = static_cast<double>(allocations.load());
  if (talk.release) talk.release();
  svc.TestStop();
  svc.NoteCancel();
  svc.Close();
}
// 60 s of audio: the longest note, so every frame is kept (and its pages touched) as in real use.
BENCHMARK(BM_FanoutToThreeConsumers)->Iterations(600);

void BM_FanoutFloorMemcpy(benchmark::State& state) {
  const auto frame = SpeechFrame();
  std::vector<int16_t> out(frame.size());
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size() * sizeof(int16_t));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FanoutFloorMemcpy);

// 60 s of the spoken fixture (espeak-ng and sox, as the tests make it), or of a speech-like signal
// where those are missing.
const std::vector<int16_t>& SixtySeconds() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> phrase;
    char dir[] = "/tmp/quiv-aacbench-XXXXXX";
    if (::mkdtemp(dir)) {
      const std::string d = dir;
      const std::string cmd =
          "espeak-ng -w " + d + "/p.wav 'hello quivlets, this is a voice note' 2>/dev/null && sox " + d +
          "/p.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw " + d + "/p.raw 2>/dev/null";
      if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(d + "/p.raw", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(f)), {});
        phrase.resize(raw.size() / 2);
        std::memcpy(phrase.data(), raw.data(), phrase.size() * 2);
      }
      std::system(("rm -rf " + d).c_str());
    }
    if (phrase.empty()) phrase = SpeechFrame();
    std::vector<int16_t> out(60 * kRate);
    for (size_t i = 0; i < out.size(); ++i) out[i] = phrase[i % phrase.size()];
    return out;
  }();
  return samples;
}

void BM_AACNoteOfSixtySeconds(benchmark::State& state) {
  auto enc = AAC();
  const auto& s = SixtySeconds();
  for (auto _ : state) {
    auto got = enc->Encode(s, kRate);
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AACNoteOfSixtySeconds)->Unit(benchmark::kMillisecond);

// The floor: the same encoder at the same settings, packets counted and dropped.
void BM_AACFloorCodecOnly(benchmark::State& state) {
  const auto& s = SixtySeconds();
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  for (auto _ : state) {
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = kRate;
    enc->bit_rate = 32000;
    av_channel_layout_default(&enc->ch_layout, 1);
    avcodec_open2(enc, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    size_t bytes = 0;
    auto drain = [&] {
      while (avcodec_receive_packet(enc, pkt) == 0) {
        bytes += static_cast<size_t>(pkt->size);
        av_packet_unref(pkt);
      }
    };
    const int fs = enc->frame_size > 0 ? enc->frame_size : 1024;
    int64_t pts = 0;
    for (size_t off = 0; off < s.size(); off += static_cast<size_t>(fs)) {
      const int n = static_cast<int>(std::min(s.size() - off, static_cast<size_t>(fs)));
      av_frame_unref(frame);
      frame->format = enc->sample_fmt;
      frame->nb_samples = n;
      frame->sample_rate = kRate;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      av_frame_get_buffer(frame, 0);
      auto* dst = reinterpret_cast<float*>(frame->data[0]);
      for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(s[off + static_cast<size_t>(i)]) / 32768.0f;
      frame->pts = pts;
      pts += n;
      avcodec_send_frame(enc, frame);
      drain();
    }
    avcodec_send_frame(enc, nullptr);
    drain();
    benchmark::DoNotOptimize(bytes);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
  }
}
BENCHMARK(BM_AACFloorCodecOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::voicecap

BENCHMARK_MAIN();
