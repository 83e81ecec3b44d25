// ProcessTo at card size (512 px, 256 KiB) against the floors of the same files by the same
// libraries, for a 16 Mpx JPEG and a 4 Mpx PNG: our full decode, libjpeg-turbo decoding at a DCT
// scale of 1/4 (what ProcessTo reads a 4000 px JPEG at for 512 px), and libpng reading row by row
// into one row. Each run also reports the peak resident memory it added (VmHWM after a reset), in MiB.
//   bench_avatars_process --write-pictures DIR   writes the two pictures (for another tool to time)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include "internal/avatars/detail_picture.h"
#include "internal/avatars/peak_memory.h"
#include "internal/avatars/photo.h"
#include "internal/avatars/picture.h"

namespace quiv::avatars {
namespace {

using testing::PeakKiB;
using testing::ResetPeak;

const std::string& Jpeg16() {
  static const std::string b = testing::DetailedPicture(4000, 4000, false);
  return b;
}
const std::string& Png4() {
  static const std::string b = testing::DetailedPicture(2000, 2000, true);
  return b;
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The peak comes from one run before the timed ones, with the freed heap handed back first (else
// what an earlier benchmark left resident hides what this one takes); the timed runs read no /proc.
template <typename F>
long PeakOfOneRun(F&& run) {
  const long before = ResetPeak();
  run();
  return PeakKiB() - before;
}

template <bool kProcess, bool kPng>
void Run(benchmark::State& state) {
  const std::string& b = kPng ? Png4() : Jpeg16();
  auto run = [&] {
    if constexpr (kProcess) {
      auto p = ProcessTo(Span(b), 512, 262144);
      if (!p) state.SkipWithError(p.error().c_str());
      benchmark::DoNotOptimize(p);
    } else {
      auto d = kPng ? DecodePng(Span(b)) : DecodeJpeg(Span(b));
      if (!d) state.SkipWithError(d.error().c_str());
      benchmark::DoNotOptimize(d);
    }
  };
  const long grew = PeakOfOneRun(run);
  for (auto _ : state) run();
  state.counters["peak_MiB"] = double(grew) / 1024;
  state.counters["file_KiB"] = double(b.size()) / 1024;
}

// The floors: the library alone, with its default error handling (these files are ours).
void JpegScaled(const std::string& b) {
  jpeg_decompress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  jpeg_read_header(&ci, TRUE);
  ci.out_color_space = JCS_EXT_RGBA;
  ci.scale_num = 2;
  ci.scale_denom = 8;
  jpeg_start_decompress(&ci);
  std::vector<unsigned char> out(size_t(ci.output_width) * ci.output_height * 4);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = out.data() + size_t(ci.output_scanline) * ci.output_width * 4;
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  benchmark::DoNotOptimize(out.data());
}

struct PngAt {
  const std::string* b;
  size_t at;
};

void PngRows(const std::string& b) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  PngAt rd{&b, 0};
  png_set_read_fn(p, &rd, [](png_structp p, png_bytep out, size_t n) {
    auto* r = static_cast<PngAt*>(png_get_io_ptr(p));
    memcpy(out, r->b->data() + r->at, n);
    r->at += n;
  });
  png_read_info(p, info);
  png_set_expand(p);
  png_set_strip_16(p);
  png_read_update_info(p, info);
  std::vector<unsigned char> row(png_get_rowbytes(p, info));
  const png_uint_32 h = png_get_image_height(p, info);
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(p, row.data(), nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  benchmark::DoNotOptimize(row.data());
}

template <bool kPng>
void Floor(benchmark::State& state) {
  const std::string& b = kPng ? Png4() : Jpeg16();
  auto run = [&] {
    if constexpr (kPng) {
      PngRows(b);
    } else {
      JpegScaled(b);
    }
  };
  const long grew = PeakOfOneRun(run);
  for (auto _ : state) run();
  state.counters["peak_MiB"] = double(grew) / 1024;
}

BENCHMARK(Run<true, false>)->Name("ProcessTo/jpeg_16Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Run<false, false>)->Name("Decode/jpeg_16Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Floor<false>)->Name("Decode/jpeg_16Mpx_scaled")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Run<true, true>)->Name("ProcessTo/png_4Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Run<false, true>)->Name("Decode/png_4Mpx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Floor<true>)->Name("Decode/png_4Mpx_rows")->Unit(benchmark::kMillisecond)->Iterations(5);

bool WritePictures(const std::string& dir) {
  for (const auto& [name, bytes] :
       {std::pair{"jpeg_16Mpx.jpg", &Jpeg16()}, std::pair{"png_4Mpx.png", &Png4()}}) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << *bytes;
    if (!f) return false;
  }
  return true;
}

}  // namespace
}  // namespace quiv::avatars

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--write-pictures") == 0) {
    return quiv::avatars::WritePictures(argv[2]) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
