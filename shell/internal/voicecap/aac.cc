// The voice-note encoder: FFmpeg's native AAC encoder into libavformat's "ipod" muxer (an M4A
// file), written through an AVIOContext of our own into memory, so no file is ever left behind.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <mutex>

#include "internal/voicecap/real.h"

namespace quiv::voicecap {

namespace {

// Bits per second: about 4000 bytes for a second of speech, or 240 kB a minute, before the
// container's own data.
constexpr int kBitRate = 32000;
constexpr size_t kIOBuffer = 1 << 16;

// A seekable memory file: the MPEG-4 muxer goes back to write sizes once it knows them.
struct MemFile {
  std::string data;
  // May lie past the end of data after a seek; the next Write then fills the gap with zeros.
  int64_t pos = 0;

  // This FFmpeg declares the written buffer non-const.
  static int Write(void* opaque, uint8_t* buf, int n) {
    auto* f = static_cast<MemFile*>(opaque);
    size_t end = static_cast<size_t>(f->pos) + static_cast<size_t>(n);
    // Grows only when the write passes the end. With 100 bytes held, 8 bytes written at 40 end at
    // 48, so they overwrite in place and the size stays 100.
    if (end > f->data.size()) f->data.resize(end);
    std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(n));
    f->pos = static_cast<int64_t>(end);
    return n;
  }
  static int64_t Seek(void* opaque, int64_t off, int whence) {
    auto* f = static_cast<MemFile*>(opaque);
    int64_t size = static_cast<int64_t>(f->data.size());
    // AVSEEK_FORCE is a flag that may be added to whence, so it is masked off first. AVSEEK_SIZE
    // asks for the length and must leave pos alone.
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        f->pos = off;
        break;
      case SEEK_CUR:
        f->pos += off;
        break;
      case SEEK_END:
        f->pos = size + off;
        break;
      default:
        return -1;
    }
    if (f->pos < 0) f->pos = 0;
    return f->pos;
  }
};

// 1: the output could not be made; 2: writing the samples failed; 3: nothing came out.
int EncodeInto(const std::vector<int16_t>& samples, int rate, std::string* out) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return 1;
  MemFile file;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  int code = 0;
  // Works from any stage, since whatever was not made yet is null. pb is detached first because io
  // belongs to this function and is released on its own.
  auto cleanup = [&] {
    if (fmt) {
      fmt->pb = nullptr;
      avformat_free_context(fmt);
    }
    if (io) {
      // Freed through io and not through iobuf, because libavformat may have replaced the buffer
      // since; avio_context_free does not release it.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
  };
  if (!enc || !frame || !pkt) {
    cleanup();
    return 1;
  }
  // The native AAC encoder takes planar float samples, hence the conversion from 16-bit further
  // down.
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = rate;
  enc->bit_rate = kBitRate;
  av_channel_layout_default(&enc->ch_layout, 1);
  if (avformat_alloc_output_context2(&fmt, nullptr, "ipod", "note.m4a") < 0 || !fmt) {
    cleanup();
    return 1;
  }
  // Has to be set before avcodec_open2: the container keeps the codec's setup data in its header,
  // and the encoder supplies it separately only when asked.
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  auto* iobuf = static_cast<unsigned char*>(av_malloc(kIOBuffer));
  io = iobuf ? avio_alloc_context(iobuf, kIOBuffer, 1, &file, nullptr, &MemFile::Write, &MemFile::Seek)
             : nullptr;
  // The order matters: opening the encoder fills in its setup data, which is then copied to the
  // stream for the header.
  if (!st || !io || avcodec_open2(enc, codec, nullptr) < 0 ||
      avcodec_parameters_from_context(st->codecpar, enc) < 0) {
    // Once io exists it holds the buffer and cleanup frees it; only when io could not be made is
    // it freed here.
    if (!io && iobuf) av_free(iobuf);
    cleanup();
    return 1;
  }
  st->time_base = AVRational{1, rate};
  fmt->pb = io;
  if (avformat_write_header(fmt, nullptr) < 0) {
    cleanup();
    return 1;
  }
  // Moves each finished packet to the muxer. EAGAIN means the encoder wants more input and EOF
  // that the flush is complete, so both count as success.
  auto drain = [&]() -> bool {
    for (;;) {
      int r = avcodec_receive_packet(enc, pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      // The muxer may choose another time base while writing the header, so the stream's value is
      // read at this point and not assumed to be 1/rate.
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      if (av_interleaved_write_frame(fmt, pkt) < 0) return false;
    }
  };
  const int fs = enc->frame_size > 0 ? enc->frame_size : 1024;
  int64_t pts = 0;
  // With 2500 samples and frames of 1024, the passes send 1024, 1024 and 452 samples, with pts 0,
  // 1024 and 2048.
  for (size_t off = 0; off < samples.size() && code == 0; off += static_cast<size_t>(fs)) {
    // The last, partial frame goes in short; the encoder's flush pads it.
    int n = static_cast<int>(std::min(samples.size() - off, static_cast<size_t>(fs)));
    // Drops the previous buffer, which the encoder may still reference, and resets the fields, so
    // format, size, rate and layout are set again on each pass.
    av_frame_unref(frame);
    frame->format = enc->sample_fmt;
    frame->nb_samples = n;
    frame->sample_rate = rate;
    if (av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0) {
      code = 2;
      break;
    }
    auto* dst = reinterpret_cast<float*>(frame->data[0]);
    // Maps the 16-bit range to -1.0 up to just below 1.0: -32768 gives -1.0 and 16384 gives 0.5.
    // Mono has one plane, so data[0] holds it all.
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(samples[off + static_cast<size_t>(i)]) / 32768.0f;
    frame->pts = pts;
    pts += n;
    if (avcodec_send_frame(enc, frame) < 0 || !drain()) code = 2;
  }
  // A null frame starts the flush; without it the samples the encoder still holds would be missing
  // from the end of the note.
  if (code == 0 && (avcodec_send_frame(enc, nullptr) < 0 || !drain())) code = 2;
  // The trailer completes the file's index and sizes, so it must follow the last packet.
  if (code == 0 && av_write_trailer(fmt) < 0) code = 2;
  if (code == 0) avio_flush(io);
  cleanup();
  if (code != 0) return code;
  if (file.data.empty()) return 3;
  *out = std::move(file.data);
  return 0;
}

class AACEncoder final : public Encoder {
 public:
  AACEncoder() {
    // The encoder's progress notes would otherwise go to standard error on every note.
    static std::once_flag quiet;
    // The level is global to the process and so applies to other users of FFmpeg in it too; the
    // once flag sets it a single time however many encoders are made.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  }
  base::Result<Encoded> Encode(const std::vector<int16_t>& samples, int rate) override {
    if (samples.empty()) return base::Fail("voicecap: empty recording");
    std::string data;
    // The three failure codes end in the same error text, and the partly written data is dropped.
    if (EncodeInto(samples, rate, &data) != 0) return base::Fail("voicecap: the AAC encoder failed");
    return Encoded{std::move(data), "audio/mp4"};
  }
};

}  // namespace

std::shared_ptr<Encoder> AAC() { return std::make_shared<AACEncoder>(); }

}  // namespace quiv::voicecap
