// Figures of a watch-live frame against their floors in the same run (medians of interleaved runs):
// - Paint (5 masks, 1280x800, quality 60) against a bare TurboJPEG decode and encode of the same shot;
// - the hot path (Paint, ChannelSealer, LinkSink.Frame with a channel that seals each part with
//   XChaCha20-Poly1305 and writes it to a loopback socket) against decode and encode, one raw seal of
//   the JPEG and one loopback write of it;
// - BoxSealer at 120 KiB against a raw XChaCha20-Poly1305 seal of the same bytes plus the two X25519
//   operations of the fresh key pair each seal makes (and, for comparison, plus one).
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/watch/watch.h"

namespace {

using namespace quiv;

std::pair<double, double> MediansUs(int runs, const std::function<void()>& subject,
                                    const std::function<void()>& floor) {
  std::vector<double> a, b;
  auto time = [](const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < runs; i++) {
    a.push_back(time(subject));
    b.push_back(time(floor));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

// A page-like shot: bands of text-like strokes on white, at the browser hand's quality 70.
std::string Shot(int w, int h) {
  std::vector<unsigned char> px(size_t(w) * h * 3, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Lines of words: strokes in the upper part of every 24-pixel line, gaps between words and a
      // ragged right edge, as a page of text has.
      int line = y / 24, col = x % 64;
      bool ink = (y % 24) > 6 && (y % 24) < 16 && col < 48 && (col % 6) < 2 && x < 900 + (line * 37) % 300;
      unsigned char* p = &px[(size_t(y) * w + x) * 3];
      if (ink) p[0] = p[1] = p[2] = 40;
      if (y < 64) p[0] = 30, p[1] = 90, p[2] = static_cast<unsigned char>(160 + x % 64);
    }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, px.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 70, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

std::string DecodeEncode(const std::string& jpeg, int quality) {
  tjhandle d = tjInitDecompress(), e = tjInitCompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &ss, &cs);
  std::vector<unsigned char> px(size_t(w) * h * 3);
  tjDecompress2(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w, w * 3, h,
                TJPF_RGB, TJFLAG_FASTDCT);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(e, px.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(d);
  tjDestroy(e);
  return s;
}

struct Loopback {
  int fd[2];
  std::vector<char> buf = std::vector<char>(1 << 20);
  // Non-blocking, so the one thread that writes can drain the other end as it goes.
  Loopback() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    fcntl(fd[0], F_SETFL, O_NONBLOCK);
    fcntl(fd[1], F_SETFL, O_NONBLOCK);
  }
  ~Loopback() {
    close(fd[0]);
    close(fd[1]);
  }
  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd[0], s.data() + off, s.size() - off);
      if (n > 0) off += size_t(n);
      if (n < 0 && errno != EAGAIN) return;
      while (read(fd[1], buf.data(), buf.size()) > 0) {
      }
    }
  }
};

std::string SealRaw(const unsigned char key[32], const std::string& plain) {
  std::string out(plain.size() + 24 + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(o, 24);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(o + 24, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), nullptr, 0, nullptr, o, key);
  return out;
}

// The phone channel as the link has it: each payload sealed, then written to the relay's socket.
struct SealingChannel : watch::Channel {
  unsigned char key[32];
  Loopback* wire;
  bool Ready() override { return true; }
  base::Status Send(std::string_view p) override {
    wire->Write(SealRaw(key, std::string(p)));
    return {};
  }
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const std::string shot = Shot(1280, 800);
  std::vector<watch::Mask> masks;
  for (int i = 0; i < 5; ++i)
    masks.push_back({"m" + std::to_string(i), "password", 0.1 + 0.15 * i, 0.2 + 0.1 * i, 0.12, 0.04, ""});
  const int runs = 41;
  std::printf("shot %zu bytes; painted %zu bytes\n", shot.size(), watch::Paint(shot, masks, 60)->jpeg.size());

  auto [paint, floor] = MediansUs(
      runs, [&] { (void)watch::Paint(shot, masks, 60); }, [&] { (void)DecodeEncode(shot, 60); });
  std::printf("Paint 1280x800, 5 masks: %.0f us; decode+encode floor %.0f us; ratio %.2f (goal 1.10)\n",
              paint, floor, paint / floor);

  Loopback wire;
  auto ch = std::make_shared<SealingChannel>();
  randombytes_buf(ch->key, 32);
  ch->wire = &wire;
  watch::LinkSink sink;
  sink.channels = [ch](const std::string&) { return ch; };
  watch::ChannelSealer sealer;
  auto [hot, hot_floor] = MediansUs(
      runs,
      [&] {
        auto p = watch::Paint(shot, masks, 60);
        auto sealed = sealer.Seal("dev", "task", 1, p->jpeg);
        watch::Frame f;
        f.task_id = "task";
        f.seq = 1;
        f.w = p->w;
        f.h = p->h;
        f.sealed = base::Base64RawUrlEncode(*sealed);
        if (!sink.Frame("dev", f)) std::printf("the frame did not go\n");
      },
      [&] {
        std::string j = DecodeEncode(shot, 60);
        wire.Write(SealRaw(ch->key, j));
      });
  std::printf(
      "hot path shot to channel: %.0f us; floor (decode+encode, one seal, one write) %.0f us; ratio %.2f "
      "(goal 1.25)\n",
      hot, hot_floor, hot / hot_floor);

  unsigned char sk[32], pk[32];
  randombytes_buf(sk, 32);
  crypto_scalarmult_base(pk, sk);
  const std::string device = base::Base64RawUrlEncode(std::string(reinterpret_cast<char*>(pk), 32));
  const std::string frame = base::RandomBytes(120 * 1024);
  watch::BoxSealer box;
  const int batch = 50;
  // Each frame's seal makes a fresh key pair, so the floor does the same: both X25519 operations (the
  // public half and the shared secret) and the raw seal. The goal is against that floor.
  auto [box_us, raw_us] = MediansUs(
      runs,
      [&] {
        for (int i = 0; i < batch; ++i) (void)box.Seal(device, "task", i + 1, frame);
      },
      [&] {
        for (int i = 0; i < batch; ++i) {
          unsigned char e[32], epub[32], shared[32];
          randombytes_buf(e, 32);
          crypto_scalarmult_base(epub, e);
          (void)crypto_scalarmult(shared, e, pk);
          (void)SealRaw(shared, frame);
        }
      });
  std::printf("BoxSealer 120 KiB: %.0f seals/s; raw seal + both X25519 %.0f/s; ratio %.2f (goal 1.20)\n",
              batch * 1e6 / box_us, batch * 1e6 / raw_us, box_us / raw_us);
  // For comparison: the floor with the shared secret's X25519 alone (no goal).
  auto [box1_us, raw1_us] = MediansUs(
      runs,
      [&] {
        for (int i = 0; i < batch; ++i) (void)box.Seal(device, "task", i + 1, frame);
      },
      [&] {
        for (int i = 0; i < batch; ++i) {
          unsigned char e[32], shared[32];
          randombytes_buf(e, 32);
          (void)crypto_scalarmult(shared, e, pk);
          (void)SealRaw(shared, frame);
        }
      });
  std::printf("BoxSealer 120 KiB: %.0f seals/s; raw seal + one X25519 %.0f/s; ratio %.2f, for comparison\n",
              batch * 1e6 / box1_us, batch * 1e6 / raw1_us, box1_us / raw1_us);
  return 0;
}
