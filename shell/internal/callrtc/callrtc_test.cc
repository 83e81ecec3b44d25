// The description rules as tables, then two real media graphs in one process talking over loopback:
// a tone each way heard by a Goertzel detector, and a description naming another certificate, after
// which neither side hears or sends a sound.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/callrtc/driver.h"
#include "internal/callrtc/sdp.h"
#include "internal/callrtc/session.h"
#include "internal/callrtc/tone_probe.h"
#include "internal/clock/manual.h"

namespace quiv::callrtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfjCCASOgAwIBAgIURuInG6qhR1sePnOKcPeMe+aFwAMwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJcXVpdi10ZXN0MB4XDTI2MTIxODA3NTAyM1oXDTM2MTIxNTA3\n"
    "NTAyM1owFDESMBAGA1UEAwwJcXVpdi10ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAEvHjTrWtk1QOrLybeJ87GZ/rj0NozTid39qMFUY9fKOuHs4Xlg1PzDpTd\n"
    "TNCHuT0x6qIITB1ISLDE3NUrX5CAA6NTMFEwHQYDVR0OBBYEFNL06+VYd1sUQVdR\n"
    "PA7soQG7odiNMB8GA1UdIwQYMBaAFNL06+VYd1sUQVdRPA7soQG7odiNMA8GA1Ud\n"
    "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAPWJiSczpatfUKBIrqgxuIoF\n"
    "Sur4r6vxDcwM7ngVeW+CAiEAsYoM7YqKdDhUlfnlOX/5FhIEACbBMQj7KA2Bc1nC\n"
    "b3w=\n"
    "-----END CERTIFICATE-----\n";
// What `openssl x509 -fingerprint -sha256` says of it.
constexpr const char* kPemDigest =
    "4A:09:8C:64:FE:95:08:DF:F7:C9:41:49:33:A2:7C:2A:8F:B4:89:CC:92:E6:3E:FC:BB:D6:AB:68:C6:BF:42:E6";

std::string Sdp(const std::string& fingerprint, const std::string& media) {
  return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + fingerprint + media;
}
const std::string kFp = std::string("a=fingerprint:sha-256 ") + kPemDigest + "\r\n";
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 OPUS/48000/2\r\na=rtpmap:0 "
    "PCMU/8000\r\n";
const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";

TEST(Sdp, FingerprintLineFindsTheFirstWellFormedLine) {
  struct Row {
    std::string sdp, want;
  };
  const std::vector<Row> rows = {
      {"a=fingerprint:sha-256 AB:CD\r\n", "sha-256 AB:CD"},
      {"a=fingerprint:sha-256 AB:CD \t\r\n", "sha-256 AB:CD"},
      {"a=fingerprint:sha-256 AB:CD", "sha-256 AB:CD"},
      {"a=fingerprint:sha-256  AB:CD\r\na=fingerprint:sha-1 01:02\r\n", "sha-1 01:02"},
      {"a=fingerprint:sha-256 AB:CD x\r\na=fingerprint:sha-512 EE\n", "sha-512 EE"},
      {" a=fingerprint:sha-256 AB:CD\r\n", ""},
      {"a=fingerprint:sha-256\r\n", ""},
      {"a=fingerprint: AB\r\n", ""},
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:SHA-256 aa:bb\r\n", "SHA-256 aa:bb"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(FingerprintLine(r.sdp), r.want) << r.sdp;
}

TEST(Sdp, CheckRemoteTakesOneOpusAudioLineAndASha256Fingerprint) {
  struct Row {
    std::string name, sdp, error;  // error "" for a pass
    int audio = -1;
    std::vector<int> video;
  };
  const std::string fp_lower = "a=fingerprint:SHA-256 " + std::string(kPemDigest) + "\r\n";
  std::string lower_fp = fp_lower;
  for (char& c : lower_fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Row> rows = {
      {"audio", Sdp(kFp, kAudio), "", 0, {}},
      {"lower case", Sdp(lower_fp, kAudio), "", 0, {}},
      {"video first, answered inactive", Sdp(kFp, kVideo + kAudio), "", 1, {0}},
      {"audio then video", Sdp(kFp, kAudio + kVideo), "", 0, {1}},
      {"fingerprint under the m-line", Sdp("", kAudio + kFp), "", 0, {}},
      {"no fingerprint", Sdp("", kAudio), "callrtc: the description names no fingerprint"},
      {"sha-1",
       Sdp("a=fingerprint:sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01\r\n", kAudio),
       "callrtc: the description's fingerprint is not sha-256"},
      {"short digest", Sdp("a=fingerprint:sha-256 AB:CD\r\n", kAudio),
       "callrtc: the description's fingerprint is not sha-256"},
      {"no audio", Sdp(kFp, kVideo), "callrtc: the description has no audio m-line"},
      {"two audio", Sdp(kFp, kAudio + kAudio), "callrtc: the description has more than one audio m-line"},
      {"plain RTP", Sdp(kFp, "m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"),
       "callrtc: the audio m-line is not UDP/TLS/RTP/SAVPF"},
      {"no opus", Sdp(kFp, "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n"),
       "callrtc: the audio m-line offers no opus/48000/2"},
      {"opus not listed", Sdp(kFp, "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:111 opus/48000/2\r\n"),
       "callrtc: the audio m-line offers no opus/48000/2"},
      {"opus mono", Sdp(kFp, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/1\r\n"),
       "callrtc: the audio m-line offers no opus/48000/2"},
      {"data channel", Sdp(kFp, kAudio + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
       "callrtc: the description offers media other than sound"},
      {"malformed m-line", Sdp(kFp, "m=audio 9\r\n"), "callrtc: the description has a malformed m-line"},
      {"empty", "", "callrtc: the description is empty or too long"},
      {"too long", Sdp(kFp, kAudio) + std::string(kMaxSdp, 'a'),
       "callrtc: the description is empty or too long"},
  };
  for (const auto& r : rows) {
    auto got = CheckRemote(r.sdp);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
      EXPECT_EQ(got->digest, kPemDigest) << r.name;
      EXPECT_EQ(got->audio_mline, r.audio) << r.name;
      EXPECT_EQ(got->video_mlines, r.video) << r.name;
      // The error texts never quote the description.
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Text(), r.error) << r.name;
    }
  }
}

TEST(Candidates, OnlyAddressesAPeerCanHaveAreTried) {
  struct Row {
    std::string address;
    bool unreachable;
  };
  const std::vector<Row> rows = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"255.255.255.255", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"169.254.169.254", true},
      {"::", true},
      {"ff02::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"[fe80::1]", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:169.254.1.1", true},
      {"192.168.1.20", false},
      {"127.0.0.1", false},
      {"10.0.0.7", false},
      {"203.0.113.9", false},
      {"255.255.255.254", false},
      {"2001:db8::5", false},
      {"::1", false},
      {"fd00::1", false},
      {"::ffff:192.168.1.2", false},
      {"6b0e2b7c-3a1d-4b1c-9a8e-1f2e3d4c5b6a.local", false},
  };
  for (const auto& r : rows) {
    const std::string cand = "candidate:1 1 udp 2122260223 " + r.address + " 50000 typ host generation 0";
    EXPECT_EQ(UnreachableCandidate(cand), r.unreachable) << r.address;
    EXPECT_EQ(UnreachableCandidate("a=" + cand), r.unreachable) << r.address;
  }
  EXPECT_FALSE(UnreachableCandidate(""));
  EXPECT_FALSE(UnreachableCandidate("candidate:1 1 udp"));
  // Inside a description too, and nothing else of it changes.
  const std::string sdp = Sdp(kFp,
                              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                              "a=candidate:1 1 udp 2122260223 0.0.0.0 9 typ host\r\n"
                              "a=candidate:2 1 udp 2122260223 192.168.1.20 9 typ host\r\n"
                              "a=candidate:3 1 udp 2122260223 ff02::1 9 typ host\r\n"
                              "a=rtpmap:111 opus/48000/2\r\n");
  int dropped = -1;
  EXPECT_EQ(WithoutUnreachableCandidates(sdp, &dropped),
            Sdp(kFp,
                "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                "a=candidate:2 1 udp 2122260223 192.168.1.20 9 typ host\r\n"
                "a=rtpmap:111 opus/48000/2\r\n"));
  EXPECT_EQ(dropped, 2);
}

TEST(Sdp, AReOfferWithOtherCredentialsRestartsIce) {
  const auto creds = [](const std::string& ufrag, const std::string& pwd) {
    std::string media = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    if (!ufrag.empty()) media += "a=ice-ufrag:" + ufrag + "\r\n";
    if (!pwd.empty()) media += "a=ice-pwd:" + pwd + " \r\n";
    return IceCredentialsOf(Sdp(kFp, media));
  };
  EXPECT_EQ(creds("abcd", "p1p1p1p1p1p1p1p1p1p1p1"), (IceCredentials{"abcd", "p1p1p1p1p1p1p1p1p1p1p1"}));
  struct Row {
    IceCredentials now;
    bool restart;
  };
  const IceCredentials before = creds("abcd", "p1p1p1p1p1p1p1p1p1p1p1");
  const std::vector<Row> rows = {
      {creds("abcd", "p1p1p1p1p1p1p1p1p1p1p1"), false},  // a renegotiation
      {creds("wxyz", "p1p1p1p1p1p1p1p1p1p1p1"), true},   // restartIce(): a new ufrag
      {creds("abcd", "p2p2p2p2p2p2p2p2p2p2p2"), true},   // and a new pwd
      {creds("wxyz", "p2p2p2p2p2p2p2p2p2p2p2"), true},
      {creds("", ""), false},  // no credentials: nothing to restart with
  };
  for (const auto& r : rows)
    EXPECT_EQ(IceRestart(before, r.now), r.restart) << r.now.ufrag << " " << r.now.pwd;
}

// The RTP timestamps of 3 s of sound through the call's encoder, fed in 10 ms buffers whose times
// wander by up to 1.5 ms as a microphone re-timed against another clock gives them.
std::vector<uint32_t> RtpTimesOfWanderingInput() {
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      ("appsrc name=src format=time caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! "
       "audioconvert ! " +
       Encoder() + " ! appsink name=out sync=false")
          .c_str(),
      &err);
  if (err || !pipe) {
    if (err) g_error_free(err);
    return {};
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, 480 * 2, nullptr);
    GstMapInfo m;
    gst_buffer_map(b, &m, GST_MAP_WRITE);
    auto* pcm = reinterpret_cast<int16_t*>(m.data);
    for (int k = 0; k < 480; ++k)
      pcm[k] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (i * 480 + k) / 48000.0));
    gst_buffer_unmap(b, &m);
    seed = seed * 1103515245 + 12345;
    const int64_t wander = static_cast<int64_t>((seed >> 16) % 3001) - 1500;  // µs
    GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i * 10'000'000LL + 20'000'000LL + wander * 1000);
    GST_BUFFER_DURATION(b) = 10'000'000;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<uint32_t> times;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    GstBuffer* b = gst_sample_get_buffer(sample);
    GstMapInfo m;
    if (gst_buffer_map(b, &m, GST_MAP_READ)) {
      if (m.size >= 12)
        times.push_back(static_cast<uint32_t>(m.data[4]) << 24 | static_cast<uint32_t>(m.data[5]) << 16 |
                        static_cast<uint32_t>(m.data[6]) << 8 | m.data[7]);
      gst_buffer_unmap(b, &m);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return times;
}

TEST(Graph, EachPacketIsItsSamplesFurtherOnInRtpTime) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  const std::vector<uint32_t> t = RtpTimesOfWanderingInput();
  ASSERT_GE(t.size(), 140u);  // 3 s of 20 ms packets, the encoder's last one aside
  int off = 0;
  std::string first_off;
  // The first packet is the encoder's look-ahead (312 samples) short; every one after is 960 on.
  for (size_t i = 2; i < t.size(); ++i) {
    if (t[i] - t[i - 1] == 960) continue;
    if (++off == 1) first_off = "packet " + std::to_string(i) + " steps " + std::to_string(t[i] - t[i - 1]);
  }
  EXPECT_EQ(off, 0) << first_off;
}

TEST(Graph, TheSpeakersHoldTensOfMillisecondsNotALoudspeakersFifth) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  GError* err = nullptr;
  GstElement* sink = gst_parse_launch(SpeakerSink().c_str(), &err);
  ASSERT_TRUE(sink && !err) << (err ? err->message : "");
  gint64 buffer = 0, latency = 0;
  g_object_get(sink, "buffer-time", &buffer, "latency-time", &latency, nullptr);
  gst_object_unref(sink);
  EXPECT_GE(buffer, 20'000);  // µs: room for a scheduling hiccup
  EXPECT_LE(buffer, 60'000);  // and far short of ALSA's 200 ms
  EXPECT_GT(latency, 0);
  EXPECT_LE(latency, buffer / 2);
}

TEST(Graph, TheMicrophoneIsReadInShortPeriodsFromALongRing) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  GError* err = nullptr;
  GstElement* src = gst_parse_launch(Microphone("default").c_str(), &err);
  ASSERT_TRUE(src && !err) << (err ? err->message : "");
  gint64 buffer = 0, latency = 0;
  gchar* device = nullptr;
  g_object_get(src, "buffer-time", &buffer, "latency-time", &latency, "device", &device, nullptr);
  gst_object_unref(src);
  EXPECT_STREQ(device, "default");
  g_free(device);
  EXPECT_GT(latency, 0);
  EXPECT_LE(latency, 5'000);        // µs: the sound is handed over as it comes
  EXPECT_GE(buffer, 20 * latency);  // and a late read loses nothing
}

// Bytes out of the echo canceller for 1 s of sound fed in buffers of a given length, the first of
// them and one in the middle marked as discontinuities (a capture's start, an overrun).
size_t EchoCancellerOut(int buffer_ms) {
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      ("appsrc name=src format=time caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved "
       "! " +
       EchoCanceller("testprobe") +
       "appsink name=out sync=false "
       "audiotestsrc is-live=true wave=silence ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
       "webrtcechoprobe name=testprobe ! fakesink sync=true")
          .c_str(),
      &err);
  if (err || !pipe) {
    if (err) g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return 0;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  const int n = 1000 / buffer_ms, samples = 48 * buffer_ms;
  for (int i = 0; i < n; ++i) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, static_cast<gsize>(samples) * 2, nullptr);
    GstMapInfo m;
    gst_buffer_map(b, &m, GST_MAP_WRITE);
    auto* pcm = reinterpret_cast<int16_t*>(m.data);
    for (int k = 0; k < samples; ++k)
      pcm[k] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (i * samples + k) / 48000.0));
    gst_buffer_unmap(b, &m);
    GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * buffer_ms * GST_MSECOND;
    GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(buffer_ms) * GST_MSECOND;
    if (i == 0 || i == n / 2) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  size_t bytes = 0;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 2 * GST_SECOND)) {
    bytes += gst_buffer_get_size(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return bytes;
}

TEST(Graph, TheEchoCancellerPassesTheSoundWhateverTheMicrophonesPeriod) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  for (int ms : {5, 10, 20}) {
    const size_t bytes = EchoCancellerOut(ms);
    // All of it but what the discontinuities cut (at most a 10 ms block each).
    EXPECT_GE(bytes, 48'000u * 2 - 2 * 960) << ms << " ms buffers";
    EXPECT_LE(bytes, 48'000u * 2) << ms << " ms buffers";
  }
}

TEST(Sdp, CertFingerprintIsTheDigestOfTheDer) {
  auto fp = CertFingerprint(kPem);
  ASSERT_TRUE(fp) << fp.error().Text();
  EXPECT_EQ(*fp, kPemDigest);
  EXPECT_TRUE(SameDigest(
      *fp,
      "4a:09:8c:64:fe:95:08:df:f7:c9:41:49:33:a2:7c:2a:8f:b4:89:cc:92:e6:3e:fc:bb:d6:ab:68:c6:bf:42:e6"));
  EXPECT_FALSE(SameDigest("", ""));
  EXPECT_FALSE(SameDigest(*fp, std::string(kPemDigest).substr(3)));
  struct Row {
    std::string pem, error;
  };
  const std::vector<Row> bad = {
      {"", "callrtc: no certificate in the PEM text"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n", "callrtc: the certificate's PEM block has no end"},
      {"-----BEGIN CERTIFICATE-----\nMII*B\n-----END CERTIFICATE-----\n",
       "callrtc: the certificate's PEM block is not base64"},
      {"-----BEGIN CERTIFICATE-----\nMIIBf\n-----END CERTIFICATE-----\n",
       "callrtc: the certificate's PEM block is not base64"},
  };
  for (const auto& r : bad) {
    auto got = CertFingerprint(r.pem);
    ASSERT_FALSE(got) << r.pem;
    EXPECT_EQ(got.error().Text(), r.error);
  }
}

// How long a frequency was heard: 10 ms blocks whose Goertzel power at the frequency is most of
// the block's power and loud enough to be no rounding noise.
class Ear {
 public:
  explicit Ear(double hz) : hz_(hz) {}
  void Hear(const int16_t* pcm, size_t frames) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < frames; ++i) {
      block_.push_back(pcm[i] / 32768.0);
      if (block_.size() == 480) {
        if (ToneIn(block_, hz_, 1e-4, 0.25)) ms_ += 10;
        block_.clear();
      }
    }
    cv_.notify_all();
  }
  int Ms() {
    std::lock_guard<std::mutex> l(mu_);
    return ms_;
  }
  // Waits (a generous bound of real time) until `ms` of the tone were heard.
  bool WaitFor(int ms, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, bound, [&] { return ms_ >= ms; });
  }

 private:
  double hz_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> block_;
  int ms_ = 0;
};

// Two sessions, the offerer's answer from the answerer optionally altered before it is applied.
struct Pair {
  Ear ear_a{1000}, ear_b{600};
  std::unique_ptr<Session> a, b;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SessionEvent> events_a, events_b;
  std::vector<std::string> offers, answers;  // each side's descriptions, in order
  std::vector<std::string> logs;
  std::function<std::string(std::string)> tamper = [](std::string s) { return s; };
  std::function<void(SessionConfig&, bool is_a)> adjust = [](SessionConfig&, bool) {};

  static std::string Tone(int hz) {
    return "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(hz);
  }
  SessionConfig Config(bool is_a) {
    SessionConfig c;
    c.source = Tone(is_a ? 600 : 1000);
    Ear* ear = is_a ? &ear_a : &ear_b;
    c.ear = [ear](const int16_t* p, size_t n) { ear->Hear(p, n); };
    c.local_ips = {"127.0.0.1"};
    c.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(l);
    };
    c.on_event = [this, is_a](SessionEvent e) {
      std::lock_guard<std::mutex> g(mu);
      (is_a ? events_a : events_b).push_back(e);
      cv.notify_all();
    };
    c.on_candidate = [this, is_a](int mline, const std::string& cand) {
      Session* other = is_a ? b.get() : a.get();
      if (other) other->AddCandidate(mline, cand);
    };
    c.on_local = [this, is_a](const std::string& type, const std::string& sdp) {
      if (is_a) {
        ASSERT_EQ(type, "offer");
        auto st = b->SetRemote("offer", sdp);
        ASSERT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_EQ(type, "answer");
        auto st = a->SetRemote("answer", tamper(sdp));
        ASSERT_TRUE(st) << st.error().Text();
      }
      // Kept once it is handed on, so that a test waiting for it finds it applied.
      std::lock_guard<std::mutex> g(mu);
      (is_a ? offers : answers).push_back(sdp);
      cv.notify_all();
    };
    adjust(c, is_a);
    return c;
  }
  void Start() {
    auto sa = Session::Start(Config(true));
    ASSERT_TRUE(sa) << sa.error().Text();
    auto sb = Session::Start(Config(false));
    ASSERT_TRUE(sb) << sb.error().Text();
    a = std::move(*sa);
    b = std::move(*sb);
    a->Offer();
  }
  bool WaitEvent(bool is_a, SessionEvent e, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, [&] {
      const auto& v = is_a ? events_a : events_b;
      return std::find(v.begin(), v.end(), e) != v.end();
    });
  }
  ~Pair() {
    if (a) a->Stop();
    if (b) b->Stop();
  }
};

TEST(SessionPair, ATonePassesBothWaysOnceTheCertificatesMatch) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  Pair p;
  p.Start();
  ASSERT_TRUE(p.WaitEvent(true, SessionEvent::kConnected, 20s));
  ASSERT_TRUE(p.WaitEvent(false, SessionEvent::kConnected, 20s));
  EXPECT_TRUE(p.a->Open());
  EXPECT_TRUE(p.b->Open());
  // Half a second of each tone at the other end (generous bound: a loaded machine).
  EXPECT_TRUE(p.ear_a.WaitFor(500, 20s)) << p.ear_a.Ms();
  EXPECT_TRUE(p.ear_b.WaitFor(500, 20s)) << p.ear_b.Ms();
  // Muted, the offerer's tone stops reaching the answerer.
  p.a->Mute(true);
  EXPECT_TRUE(p.a->Muted());
  std::this_thread::sleep_for(500ms);  // what was already on the way drains
  const int before = p.ear_b.Ms();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(p.ear_b.Ms() - before, 100);
  EXPECT_EQ(p.a->Input(), "test");
  p.a->Stop();
  p.b->Stop();
  EXPECT_FALSE(p.a->Open());
}

// Calls one after another in one process: each one's sound is heard all through it, not only the
// first call's (the process keeps its DTLS key, GStreamer's registry and echo probes between them).
TEST(SessionPair, ASecondCallInOneProcessCarriesSoundThroughout) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    Pair p;
    p.Start();
    ASSERT_TRUE(p.WaitEvent(true, SessionEvent::kConnected, 20s));
    ASSERT_TRUE(p.WaitEvent(false, SessionEvent::kConnected, 20s));
    ASSERT_TRUE(p.ear_a.WaitFor(300, 20s)) << p.ear_a.Ms();
    ASSERT_TRUE(p.ear_b.WaitFor(300, 20s)) << p.ear_b.Ms();
    // Two more seconds of each tone: the sound goes on past its first moments.
    const int a0 = p.ear_a.Ms(), b0 = p.ear_b.Ms();
    EXPECT_TRUE(p.ear_a.WaitFor(a0 + 2000, 20s)) << p.ear_a.Ms() - a0;
    EXPECT_TRUE(p.ear_b.WaitFor(b0 + 2000, 20s)) << p.ear_b.Ms() - b0;
    p.a->Stop();
    p.b->Stop();
  }
}

// The friend restarts ICE (a phone that changed networks): its offer's new credentials are answered
// with new ones, this side's candidates are told again, and the sound goes on both ways.
TEST(SessionPair, AnIceRestartIsAnsweredWithNewCredentialsAndTheSoundGoesOn) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  Pair p;
  p.Start();
  ASSERT_TRUE(p.WaitEvent(true, SessionEvent::kConnected, 20s));
  ASSERT_TRUE(p.WaitEvent(false, SessionEvent::kConnected, 20s));
  ASSERT_TRUE(p.ear_b.WaitFor(300, 20s)) << p.ear_b.Ms();
  p.a->RestartIce();
  {
    std::unique_lock<std::mutex> l(p.mu);
    // Both sides' second descriptions: the answer can be noted before the offer it answers is.
    ASSERT_TRUE(p.cv.wait_for(l, 20s, [&] { return p.answers.size() >= 2 && p.offers.size() >= 2; }));
    EXPECT_NE(IceCredentialsOf(p.offers[1]).ufrag, IceCredentialsOf(p.offers[0]).ufrag);
    const IceCredentials first = IceCredentialsOf(p.answers[0]), second = IceCredentialsOf(p.answers[1]);
    EXPECT_FALSE(second.ufrag.empty());
    EXPECT_NE(second.ufrag, first.ufrag);
    EXPECT_NE(second.pwd, first.pwd);
    EXPECT_NE(std::find(p.logs.begin(), p.logs.end(),
                        "callrtc: the friend restarts ICE; the answer carries new credentials"),
              p.logs.end());
  }
  const int a0 = p.ear_a.Ms(), b0 = p.ear_b.Ms();
  EXPECT_TRUE(p.ear_a.WaitFor(a0 + 1000, 20s)) << p.ear_a.Ms() - a0;
  EXPECT_TRUE(p.ear_b.WaitFor(b0 + 1000, 20s)) << p.ear_b.Ms() - b0;
  // A plain re-offer (same credentials) is no restart: the answer keeps the new ones.
  p.a->Offer();
  {
    std::unique_lock<std::mutex> l(p.mu);
    ASSERT_TRUE(p.cv.wait_for(l, 20s, [&] { return p.answers.size() >= 3; }));
    EXPECT_EQ(IceCredentialsOf(p.answers[2]), IceCredentialsOf(p.answers[1]));
  }
}

// A microphone that brings its own clock (alsasrc counts one in captured samples) does not become
// the graph's clock: the graph stays on the system clock, which the speakers follow too.
TEST(SessionPair, AMicrophoneWithItsOwnClockLeavesTheGraphOnTheSystemClock) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  SessionConfig c;
  c.source = "alsasrc device=null";
  c.sink = "fakesink";
  auto s = Session::Start(std::move(c));
  if (!s) GTEST_SKIP() << "no ALSA null device: " << s.error().Text();
  const int64_t since_base = ClockNow() - (*s)->BaseTime();
  // Counted on the system clock the base time is just behind now; on the microphone's own clock
  // it is near zero, hours behind the system clock's count.
  EXPECT_GE(since_base, 0);
  EXPECT_LT(since_base, std::chrono::nanoseconds(60s).count());
  (*s)->Stop();
}

// The onsets (system clock, ns) of the bursts of one frequency: the tone after 300 ms without it.
class Onsets {
 public:
  explicit Onsets(double hz) : hz_(hz) {}
  void Hear(const int16_t* pcm, size_t frames, int64_t now) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < frames; ++i) {
      block_.push_back(pcm[i] / 32768.0);
      if (block_.size() < 96) continue;  // 2 ms blocks
      const int64_t at = now + (static_cast<int64_t>(i) + 1 - 96) * 1'000'000'000 / 48000;
      const bool on = Tone();
      if (on && at - last_on_ >= 300'000'000) onsets_.push_back(at);
      if (on) last_on_ = at;
      block_.clear();
    }
  }
  std::vector<int64_t> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return onsets_;
  }

 private:
  bool Tone() const {
    const double w = 2 * M_PI * hz_ / 48000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, e = 0;
    for (double v : block_) {
      const double s = v + c * s1 - s2;
      s2 = s1;
      s1 = s;
      e += v * v;
    }
    return e > 1e-3 * block_.size() && s1 * s1 + s2 * s2 - c * s1 * s2 > 0.2 * e * block_.size() / 2;
  }
  double hz_;
  std::mutex mu_;
  std::vector<double> block_;
  int64_t last_on_ = 0;
  std::vector<int64_t> onsets_;
};

// Each burst heard against the latest burst that left the other mouth before it, in order (ms).
std::vector<double> BurstDelays(const std::vector<int64_t>& mouth, const std::vector<int64_t>& ear) {
  std::vector<double> out;
  for (int64_t heard : ear) {
    auto it = std::upper_bound(mouth.begin(), mouth.end(), heard);
    if (it == mouth.begin()) continue;
    const double ms = (heard - *(it - 1)) / 1e6;
    if (ms >= 0 && ms < 500) out.push_back(ms);
  }
  return out;
}

TEST(SessionPair, TheDelayHeardHoldsFromTheFirstBurstsToTheLast) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  // A burst every 500 ms each way; the delay of the first bursts heard against the last ones of the
  // same call. A send path that starts waiting once the friend's stream joins shows as a delay
  // creeping up while the friend's jitter buffer follows it.
  // Whether the first packets beat the wait depends on the order the two graphs come up in, so two
  // calls are made.
  for (int call = 0; call < 2; ++call) {
    Onsets mouth_a(600), mouth_b(1000), ear_a(1000), ear_b(600);
    Pair p;
    p.adjust = [&](SessionConfig& c, bool is_a) {
      const int hz = is_a ? 600 : 1000;
      c.source = "audiotestsrc is-live=true wave=ticks volume=0.5 freq=" + std::to_string(hz) +
                 " tick-interval=500000000 sine-periods-per-tick=" + std::to_string(hz / 10);
      Onsets* ear = is_a ? &ear_a : &ear_b;
      Onsets* mouth = is_a ? &mouth_a : &mouth_b;
      c.ear = [ear](const int16_t* pcm, size_t n) { ear->Hear(pcm, n, ClockNow()); };
      c.mouth = [mouth](const int16_t* pcm, size_t n) { mouth->Hear(pcm, n, ClockNow()); };
    };
    p.Start();
    ASSERT_TRUE(p.WaitEvent(true, SessionEvent::kConnected, 20s));
    ASSERT_TRUE(p.WaitEvent(false, SessionEvent::kConnected, 20s));
    std::this_thread::sleep_for(8s);
    p.a->Stop();
    p.b->Stop();
    struct Way {
      const char* name;
      std::vector<double> delays;
    };
    for (const Way& w : {Way{"a->b", BurstDelays(mouth_a.Get(), ear_b.Get())},
                         Way{"b->a", BurstDelays(mouth_b.Get(), ear_a.Get())}}) {
      // The first burst heard is left out (the gain control settles); then two at each end.
      ASSERT_GE(w.delays.size(), 8u) << w.name;
      const double first = (w.delays[1] + w.delays[2]) / 2;
      const double last = (w.delays[w.delays.size() - 1] + w.delays[w.delays.size() - 2]) / 2;
      // No more than one Opus frame (20 ms) of growth.
      EXPECT_LE(last - first, 20.0) << "call " << call << ", " << w.name << ": the first bursts took "
                                    << first << " ms, the last " << last << " ms";
    }
  }
}

TEST(SessionPair, AnAnswerNamingAnotherCertificateKeepsBothValvesShut) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  Pair p;
  // The answer names some other certificate: DTLS still completes with the real one.
  p.tamper = [](std::string sdp) {
    const std::string fp = FingerprintLine(sdp);
    const size_t at = sdp.find(fp);
    std::string other = fp;
    for (size_t i = fp.find(' ') + 1; i < other.size(); i += 3) other[i] = other[i] == 'A' ? 'B' : 'A';
    return sdp.replace(at, fp.size(), other);
  };
  p.Start();
  ASSERT_TRUE(p.WaitEvent(true, SessionEvent::kMismatch, 20s));
  EXPECT_FALSE(p.a->Open());
  // The answerer saw the offerer's own certificate and opened its side, but the offerer's receive
  // valve takes nothing and its send valve gives nothing.
  ASSERT_TRUE(p.WaitEvent(false, SessionEvent::kConnected, 20s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(p.ear_a.Ms(), 0);
  EXPECT_EQ(p.ear_b.Ms(), 0);
  std::lock_guard<std::mutex> l(p.mu);
  EXPECT_NE(std::find(p.logs.begin(), p.logs.end(),
                      "callrtc: the friend's certificate is not the sealed one; no sound passes"),
            p.logs.end());
}

// A friend's offer with a video m-line besides the sound: the answer takes the sound and turns the
// video down (this computer sends and takes sound only).
TEST(SessionPair, AVideoLineIsAnsweredInactive) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  std::mutex mu;
  std::condition_variable cv;
  std::string offer, answer;
  SessionConfig ca;
  ca.source = Pair::Tone(440);
  ca.sink = "fakesink";
  ca.on_local = [&](const std::string&, const std::string& sdp) {
    std::lock_guard<std::mutex> l(mu);
    offer = sdp;
    cv.notify_all();
  };
  auto a = Session::Start(ca);
  ASSERT_TRUE(a) << a.error().Text();
  (*a)->Offer();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !offer.empty(); }));
  }
  // The audio section's transport lines, repeated under a video m-line in the same bundle.
  const size_t m = offer.find("m=audio");
  ASSERT_NE(m, std::string::npos);
  std::string transport;
  for (const char* k : {"a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:", "a=setup:"}) {
    const size_t at = offer.find(k, m);
    ASSERT_NE(at, std::string::npos) << k;
    transport += offer.substr(at, offer.find('\n', at) + 1 - at);
  }
  std::string mid = "audio0";
  if (size_t at = offer.find("a=mid:", m); at != std::string::npos)
    mid = offer.substr(at + 6, offer.find_first_of("\r\n", at) - at - 6);
  std::string with_video = offer;
  const size_t group = with_video.find("a=group:BUNDLE " + mid);
  ASSERT_NE(group, std::string::npos);
  with_video.insert(group + std::string("a=group:BUNDLE ").size() + mid.size(), " video9");
  with_video += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" + transport +
                "a=mid:video9\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
  ASSERT_TRUE(CheckRemote(with_video)) << CheckRemote(with_video).error().Text();

  std::vector<std::string> logs;
  SessionConfig cb;
  cb.source = Pair::Tone(440);
  cb.sink = "fakesink";
  cb.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(line);
  };
  cb.on_local = [&](const std::string& type, const std::string& sdp) {
    std::lock_guard<std::mutex> l(mu);
    if (type == "answer") answer = sdp;
    cv.notify_all();
  };
  auto b = Session::Start(cb);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_TRUE((*b)->SetRemote("offer", with_video));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !answer.empty(); }));
  const size_t video = answer.find("m=video");
  ASSERT_NE(video, std::string::npos) << "the answer keeps the offer's m-lines";
  const std::string video_part = answer.substr(video);
  EXPECT_NE(video_part.find("a=inactive"), std::string::npos) << video_part;
  const std::string audio_part = answer.substr(answer.find("m=audio"), video - answer.find("m=audio"));
  EXPECT_NE(audio_part.find("a=sendrecv"), std::string::npos);
  EXPECT_NE(audio_part.find("OPUS/48000/2"), std::string::npos);
  l.unlock();
  // webrtcbin took the answer as its local description (its reply comes on its own thread, soon).
  std::this_thread::sleep_for(300ms);
  (*b)->Stop();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "callrtc: webrtcbin did not take its own answer"), 0);
}

// A microphone that cannot open: a silent source stands in and the graph still runs, receive-only.
TEST(SessionPair, AMicrophoneThatFailsGivesWayToSilence) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  std::vector<std::string> logs;
  SessionConfig c;
  c.microphone = "quiv_no_such_device";
  c.sink = "fakesink";
  c.log = [&](const std::string& l) { logs.push_back(l); };
  auto s = Session::Start(c);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Input(), "");
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "callrtc: the microphone could not be opened; the call goes on receive-only"}));
  (*s)->Stop();
}

TEST(SessionPair, ARefusedDescriptionSetsNothingUp) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  SessionConfig c;
  c.source = Pair::Tone(440);
  c.sink = "fakesink";
  auto s = Session::Start(c);
  ASSERT_TRUE(s) << s.error().Text();
  auto st = (*s)->SetRemote("offer", Sdp("", kAudio));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "callrtc: the description names no fingerprint");
  EXPECT_EQ((*s)->SetRemote("pranswer", Sdp(kFp, kAudio)).error().Text(), "callrtc: not a description type");
  (*s)->Stop();
  EXPECT_EQ((*s)->SetRemote("offer", Sdp(kFp, kAudio)).error().Text(), "callrtc: the media is stopped");
}

// Two drivers over real sessions, their signals sealed, sent and opened by a daemon stand-in that
// relays each side's envelopes to the other: the call carries sound both ways.
class Relay {
 public:
  class Side final : public nodelink::Caller {
   public:
    Side(Relay* r, int me) : r_(r), me_(me) {}
    base::Result<std::string> Call(const base::Context&, std::string_view method,
                                   std::string_view params) override {
      return r_->Handle(me_, method, nlohmann::json::parse(params));
    }

   private:
    Relay* r_;
    int me_;
  };
  base::Result<std::string> Handle(int me, std::string_view method, const nlohmann::json& p) {
    using nlohmann::json;
    std::unique_lock<std::mutex> l(mu_);
    methods[me].emplace_back(method);
    if (method == "call.seal") {
      const std::string env = "e" + std::to_string(++n_);
      json opened = {{"kind", p.at("kind")}, {"role", p.at("role")}, {"seq", n_}};
      for (const char* k : {"sdp", "candidate", "sdp_mid", "sdp_mline_index"})
        if (p.contains(k)) opened[k] = p.at(k);
      if (p.contains("sdp")) opened["sdp_fingerprint"] = FingerprintLine(p.at("sdp").get<std::string>());
      sealed_[env] = opened.dump();
      return json{{"envelope", env}, {"seq", n_}}.dump();
    }
    if (method == "call.send") {
      Driver* other = drivers[1 - me];
      const std::string ev =
          json{{"call_id", p.at("call_id")}, {"from_id", me == 0 ? "1" : "2"}, {"envelope", p.at("envelope")}}
              .dump();
      l.unlock();
      other->OnEvent("call.signal", ev);
      return std::string("{}");
    }
    if (method == "call.open") {
      auto it = sealed_.find(p.at("envelope").get<std::string>());
      if (it == sealed_.end()) return base::Fail(nodelink::CallError{-32000, "envelope_invalid"}.ToError());
      return it->second;
    }
    return std::string("{}");
  }
  Driver* drivers[2] = {nullptr, nullptr};
  std::vector<std::string> methods[2];

 private:
  std::mutex mu_;
  int n_ = 0;
  std::map<std::string, std::string> sealed_;
};

TEST(DriverPair, ACallPlacedAndAnsweredCarriesSoundBothWays) {
  if (!MissingElement().empty()) GTEST_SKIP() << "no " << MissingElement();
  using nlohmann::json;
  Relay relay;
  Relay::Side side_a(&relay, 0), side_b(&relay, 1);
  Ear ear_a(1000), ear_b(600);
  std::mutex mu;
  std::vector<std::string> reports[2];
  auto make = [&](int me, nodelink::Caller* caller, int tone, Ear* ear) {
    Driver::Config c;
    c.caller = caller;
    c.clock = std::make_shared<clock::ManualClock>();  // no watchdog fires while the test runs
    c.executor = std::make_shared<clock::PoolExecutor>();
    c.media = SessionMediaFrom(
        [tone, ear] {
          SessionConfig sc;
          sc.source = Pair::Tone(tone);
          sc.ear = [ear](const int16_t* p, size_t n) { ear->Hear(p, n); };
          sc.local_ips = {"127.0.0.1"};
          return sc;
        },
        [] { return std::string("Test tone"); });
    c.holds = [](const std::string&) { return true; };
    c.emit = [&, me](std::string_view, std::string_view t) {
      std::lock_guard<std::mutex> l(mu);
      reports[me].emplace_back(t);
    };
    return std::make_unique<Driver>(std::move(c));
  };
  auto a = make(0, &side_a, 600, &ear_a);
  auto b = make(1, &side_b, 1000, &ear_b);
  relay.drivers[0] = a.get();
  relay.drivers[1] = b.get();
  const std::string id = "5f0e8c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6";
  auto state = [&](const std::string& role, const std::string& peer) {
    return json{{"call_id", id},    {"state", "connecting"},
                {"role", role},     {"peer", {{"atom_id", peer}, {"name", "x"}}},
                {"media", "audio"}, {"since", "2026-12-18T08:00:00Z"}}
        .dump();
  };
  a->Allow(true);
  b->Allow(true);
  b->OnEvent("call.state", state("callee", "1"));
  a->OnEvent("call.state", state("caller", "2"));
  EXPECT_TRUE(ear_a.WaitFor(500, 30s)) << ear_a.Ms();
  EXPECT_TRUE(ear_b.WaitFor(500, 30s)) << ear_b.Ms();
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(reports[0].empty());
    EXPECT_EQ(json::parse(reports[0].back())["state"], "connected");
    EXPECT_EQ(json::parse(reports[0].back())["input"], "Test tone");
  }
  a->Allow(false);
  b->Allow(false);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace quiv::callrtc
