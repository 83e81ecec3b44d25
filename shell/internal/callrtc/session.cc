#include "internal/callrtc/session.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/callrtc/playout.h"
#include "internal/callrtc/sdp.h"

namespace quiv::callrtc {

namespace {

// The friend's sound is held this long at first, safe on most networks; the playout delay then
// follows the jitter measured.
constexpr int kStartPlayoutMs = 60;

// webrtcbin's enums, by value (their headers are not used).
constexpr int kSdpOffer = 1;
constexpr int kSdpAnswer = 3;
constexpr int kPcConnecting = 1, kPcConnected = 2, kPcDisconnected = 3, kPcFailed = 4;

// GstWebRTCSessionDescription as its header lays it out: two public fields.
struct SessionDescription {
  int type;
  GstSDPMessage* sdp;
};

GType DescriptionType() {
  static GType t = g_type_from_name("GstWebRTCSessionDescription");
  return t;
}

std::atomic<uint64_t> session_count{0};

void EnsureGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string GstText(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A description text as a boxed session description (a copy webrtcbin may keep).
gpointer NewDescription(int type, const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg) return nullptr;
  SessionDescription d{type, msg};
  gpointer boxed = g_boxed_copy(DescriptionType(), &d);
  gst_sdp_message_free(msg);
  return boxed;
}

}  // namespace

const char* SessionEventName(SessionEvent e) {
  switch (e) {
    case SessionEvent::kChecking:
      return "checking";
    case SessionEvent::kIceConnected:
      return "ice_connected";
    case SessionEvent::kConnected:
      return "connected";
    case SessionEvent::kMismatch:
      return "mismatch";
    case SessionEvent::kDisconnected:
      return "disconnected";
    case SessionEvent::kFailed:
      return "failed";
    case SessionEvent::kNoMicrophone:
      return "no_microphone";
    case SessionEvent::kError:
      return "error";
  }
  return "?";
}

struct Session::Impl {
  SessionConfig c;
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* send_valve = nullptr;
  GstElement* recv_valve = nullptr;
  GstElement* volume = nullptr;
  GstElement* recv_head = nullptr;  // the receive chain (a bin with one sink pad)
  GstElement* mic_bin = nullptr;
  std::atomic<bool> stopped{false};
  std::atomic<bool> open{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> linked{false};
  std::atomic<bool> ice_up{false};
  std::mutex mu;       // guards the fields below
  std::string expect;  // the certificate digest the friend must present
  std::vector<int> video_mlines;
  std::string input;
  int last_pc = -1;
  IceCredentials remote_ice;  // the friend's credentials in its last description
  bool remote_seen = false;
  bool fresh_ice = false;  // the next local description carries new credentials (an ICE restart)
  IceCredentials own_ice;  // this side's credentials since its last restart (empty before one)
  std::vector<std::pair<int, std::string>> local_candidates;  // every one told, to tell again
  GstElement* jitterbuffer = nullptr;  // the friend's stream's (a reference), once it came
  bool said_unpropagated = false;
  std::shared_ptr<Playout> playout;  // set once at the start, stopped at Stop

  void Log(const std::string& l) const {
    if (c.log) c.log(l);
  }
  void Event(SessionEvent e) {
    if (!stopped.load() && c.on_event) c.on_event(e);
  }
  // The friend's stream's jitter buffer, with a reference, or null before the stream came.
  GstElement* JitterBuffer() {
    std::lock_guard<std::mutex> l(mu);
    return jitterbuffer ? GST_ELEMENT(gst_object_ref(jitterbuffer)) : nullptr;
  }
  std::optional<Playout::Reading> ReadJitter() {
    GstElement* jb = JitterBuffer();
    if (!jb) return std::nullopt;
    GstStructure* st = nullptr;
    g_object_get(jb, "stats", &st, nullptr);
    gst_object_unref(jb);
    if (!st) return std::nullopt;
    guint64 late = 0, lost = 0, jitter_ns = 0;
    gst_structure_get_uint64(st, "num-late", &late);
    gst_structure_get_uint64(st, "num-lost", &lost);
    gst_structure_get_uint64(st, "avg-jitter", &jitter_ns);
    gst_structure_free(st);
    return Playout::Reading{static_cast<double>(jitter_ns) / 1e6, late, lost};
  }
  // webrtcbin hands its latency to rtpbin, which sets it on every jitter buffer, and each posts a
  // latency message the bus handler answers by working out the graph's latency again. The
  // friend's buffer is read back: should a version not pass it on, it is set there directly.
  void SetPlayout(int ms) {
    g_object_set(webrtc, "latency", static_cast<guint>(ms), nullptr);
    GstElement* jb = JitterBuffer();
    if (!jb) return;
    guint got = 0;
    g_object_get(jb, "latency", &got, nullptr);
    if (got != static_cast<guint>(ms)) {
      g_object_set(jb, "latency", static_cast<guint>(ms), nullptr);
      bool say = false;
      {
        std::lock_guard<std::mutex> l(mu);
        say = !std::exchange(said_unpropagated, true);
      }
      if (say) Log("callrtc: webrtcbin did not pass its latency on; it is set on the jitter buffer");
    }
    gst_object_unref(jb);
  }
  void SetValves(bool on) {
    open.store(on);
    if (send_valve) g_object_set(send_valve, "drop", on ? FALSE : TRUE, nullptr);
    if (recv_valve) g_object_set(recv_valve, "drop", on ? FALSE : TRUE, nullptr);
  }
  // The certificate the friend's DTLS presented, as a digest ("" while there is none).
  std::string PeerDigest() {
    GstElement* w = webrtc;
    gpointer trans = nullptr;
    g_signal_emit_by_name(w, "get-transceiver", 0, &trans);
    if (!trans) return "";
    GObject* receiver = nullptr;
    g_object_get(trans, "receiver", &receiver, nullptr);
    gst_object_unref(trans);
    if (!receiver) return "";
    GObject* transport = nullptr;
    g_object_get(receiver, "transport", &transport, nullptr);
    g_object_unref(receiver);
    if (!transport) return "";
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    g_object_unref(transport);
    std::string text = GstText(pem);
    if (text.empty()) return "";
    auto fp = CertFingerprint(text);
    return fp ? *fp : "";
  }
  void OnConnection() {
    gint state = 0;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    {
      std::lock_guard<std::mutex> l(mu);
      if (state == last_pc) return;
      last_pc = state;
    }
    if (state == kPcConnecting) {
      Event(SessionEvent::kChecking);
    } else if (state == kPcConnected) {
      std::string want;
      {
        std::lock_guard<std::mutex> l(mu);
        want = expect;
      }
      const std::string got = PeerDigest();
      if (SameDigest(got, want)) {
        SetValves(true);
        Log("callrtc: the friend's certificate is the sealed one; sound passes");
        Event(SessionEvent::kConnected);
      } else {
        SetValves(false);
        Log("callrtc: the friend's certificate is not the sealed one; no sound passes");
        Event(SessionEvent::kMismatch);
      }
    } else if (state == kPcDisconnected) {
      Event(SessionEvent::kDisconnected);
    } else if (state == kPcFailed) {
      SetValves(false);
      Event(SessionEvent::kFailed);
    }
  }
};

namespace {

using Impl = Session::Impl;

void OnConnectionNotify(GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->OnConnection(); }

void OnIceNotify(GObject* w, GParamSpec*, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  gint state = 0;
  g_object_get(w, "ice-connection-state", &state, nullptr);
  // Connected or completed, once a call.
  if ((state == 2 || state == 3) && !s->ice_up.exchange(true)) s->Event(SessionEvent::kIceConnected);
}

void OnIceCandidate(GstElement*, guint mline, gchararray cand, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (s->stopped.load() || !cand) return;
  std::string line = cand;
  // UDP only: a TCP candidate needs ICE-TCP on the phone and triples the signalling.
  if (line.find(" tcp ") != std::string::npos || line.find(" TCP ") != std::string::npos) return;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->local_candidates.size() < 64) s->local_candidates.emplace_back(static_cast<int>(mline), line);
  }
  if (s->c.on_candidate) s->c.on_candidate(static_cast<int>(mline), line);
}

// New ICE credentials of webrtcbin's alphabet and lengths (RFC 8839 asks at least 4 and 22
// characters of ice-char), from GLib's random source.
IceCredentials FreshIce() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto word = [](size_t n) {
    std::string w(n, 'a');
    for (char& c : w) c = kChars[g_random_int_range(0, 64)];
    return w;
  };
  return {word(32), word(32)};
}

void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  bool audio = false;
  if (caps && gst_caps_get_size(caps) > 0) {
    const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    audio = media && std::string_view(media) == "audio";
  }
  if (caps) gst_caps_unref(caps);
  if (audio && !s->linked.exchange(true)) {
    GstPad* sink = gst_element_get_static_pad(s->recv_head, "sink");
    if (gst_pad_link(pad, sink) != GST_PAD_LINK_OK) s->Log("callrtc: the friend's sound could not be linked");
    gst_object_unref(sink);
    return;
  }
  // Anything else (a second stream, video) is drained.
  GstElement* drain = gst_element_factory_make("fakesink", nullptr);
  g_object_set(drain, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(s->pipe), drain);
  gst_element_sync_state_with_parent(drain);
  GstPad* sink = gst_element_get_static_pad(drain, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

GstFlowReturn OnMouthSample(GstAppSink* sink, gpointer data);

GstFlowReturn OnEarSample(GstAppSink* sink, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    if (s->c.ear && !s->stopped.load())
      s->c.ear(reinterpret_cast<const int16_t*>(map.data), map.size / sizeof(int16_t));
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstFlowReturn OnMouthSample(GstAppSink* sink, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    if (s->c.mouth && !s->stopped.load())
      s->c.mouth(reinterpret_cast<const int16_t*>(map.data), map.size / sizeof(int16_t));
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstBusSyncReply OnBus(GstBus*, GstMessage* msg, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY && s->pipe && !s->stopped.load()) {
    // The friend's stream joins after the graph is playing, and the playout delay changes its jitter
    // buffer's latency: either counts only once the graph's latency is worked out again, which may
    // not happen on a streaming thread.
    std::thread([pipe = GST_ELEMENT(gst_object_ref(s->pipe))] {
      gst_bin_recalculate_latency(GST_BIN(pipe));
      gst_object_unref(pipe);
    }).detach();
  }
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    const std::string who = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "?";
    s->Log("callrtc: the media graph reported an error from " + who + ": " + (err ? err->message : "?"));
    if (err) g_error_free(err);
    if (s->mic_bin && gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(s->mic_bin))) {
      s->Event(SessionEvent::kNoMicrophone);
    } else {
      s->Event(SessionEvent::kError);
    }
  }
  return GST_BUS_DROP;
}

// The promise's reply as a description of `field` ("offer" or "answer"), or null.
SessionDescription* ReplyDescription(GstPromise* p, const char* field) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(p);
  if (!reply) return nullptr;
  const GValue* v = gst_structure_get_value(reply, field);
  if (!v || G_VALUE_TYPE(v) != DescriptionType()) return nullptr;
  return static_cast<SessionDescription*>(g_value_get_boxed(v));
}

struct PromiseCtx {
  std::shared_ptr<Impl> s;
  const char* field;
};

// The reply of a description webrtcbin was told to take: an "error" there is logged.
void OnDescriptionTaken(GstPromise* p, gpointer data) {
  auto* ctx = static_cast<PromiseCtx*>(data);
  const GstStructure* reply =
      gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
  if (reply && gst_structure_has_field(reply, "error"))
    ctx->s->Log(std::string("callrtc: webrtcbin did not take its own ") + ctx->field);
  gst_promise_unref(p);
}

GstPromise* TakenPromise(const std::shared_ptr<Session::Impl>& s, const char* field) {
  return gst_promise_new_with_change_func(OnDescriptionTaken, new PromiseCtx{s, field},
                                          [](gpointer d) { delete static_cast<PromiseCtx*>(d); });
}

void OnDescriptionMade(GstPromise* p, gpointer data) {
  auto* ctx = static_cast<PromiseCtx*>(data);
  Impl* s = ctx->s.get();
  SessionDescription* d = ReplyDescription(p, ctx->field);
  if (s->stopped.load()) {
    gst_promise_unref(p);
    return;
  }
  if (!d || !d->sdp) {
    s->Log(std::string("callrtc: webrtcbin made no ") + ctx->field);
    gst_promise_unref(p);
    s->Event(SessionEvent::kError);
    return;
  }
  std::vector<int> video;
  bool fresh = false;
  IceCredentials ice;
  std::vector<std::pair<int, std::string>> again;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (ctx->field == std::string_view("answer")) video = s->video_mlines;
    fresh = s->fresh_ice;
    s->fresh_ice = false;
    if (fresh) {
      s->own_ice = FreshIce();
      again = s->local_candidates;
    }
    ice = s->own_ice;
  }
  std::string text;
  if (video.empty() && ice.ufrag.empty()) {
    text = GstText(gst_sdp_message_as_text(d->sdp));
    g_signal_emit_by_name(s->webrtc, "set-local-description", d, TakenPromise(ctx->s, ctx->field));
  } else {
    // webrtcbin answers an unmatched video m-line "recvonly"; this computer takes no video, so the
    // answer says "inactive" for it before it becomes the local description.
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_copy(d->sdp, &msg);
    if (!ice.ufrag.empty()) {
      // Since an ICE restart: webrtcbin (1.22) keeps the credentials of the last description it
      // made itself for every m-line, so this side's are written in here, in every description from
      // the restart on; setting the description gives them to the ICE agent, which checks with them.
      for (guint m = 0; m < gst_sdp_message_medias_len(msg); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg, m));
        for (guint j = 0; j < gst_sdp_media_attributes_len(media); ++j) {
          const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, j);
          const std::string_view key = a->key;
          if (key != "ice-ufrag" && key != "ice-pwd") continue;
          GstSDPAttribute fresh_attr;
          gst_sdp_attribute_set(&fresh_attr, a->key,
                                key == "ice-ufrag" ? ice.ufrag.c_str() : ice.pwd.c_str());
          gst_sdp_media_replace_attribute(media, j, &fresh_attr);
        }
      }
    }
    for (int idx : video) {
      if (idx < 0 || static_cast<guint>(idx) >= gst_sdp_message_medias_len(msg)) continue;
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg, static_cast<guint>(idx)));
      for (gint j = static_cast<gint>(gst_sdp_media_attributes_len(media)) - 1; j >= 0; --j) {
        const std::string_view key = gst_sdp_media_get_attribute(media, static_cast<guint>(j))->key;
        if (key == "sendrecv" || key == "recvonly" || key == "sendonly" || key == "inactive")
          gst_sdp_media_remove_attribute(media, static_cast<guint>(j));
      }
      gst_sdp_media_add_attribute(media, "inactive", "");
    }
    SessionDescription changed{d->type, msg};
    gpointer boxed = g_boxed_copy(DescriptionType(), &changed);
    gst_sdp_message_free(msg);
    text = GstText(gst_sdp_message_as_text(static_cast<SessionDescription*>(boxed)->sdp));
    g_signal_emit_by_name(s->webrtc, "set-local-description", boxed, TakenPromise(ctx->s, ctx->field));
    g_boxed_free(DescriptionType(), boxed);
  }
  gst_promise_unref(p);
  if (s->c.on_local) s->c.on_local(ctx->field, text);
  // The friend forgets the old generation's candidates at a restart: this side's are told again
  // (the ICE agent keeps its sockets, so the addresses are the ones it gathered).
  if (fresh && s->c.on_candidate) {
    for (const auto& [mline, cand] : again) s->c.on_candidate(mline, cand);
  }
}

void MakeDescription(const std::shared_ptr<Impl>& s, const char* field) {
  auto* ctx = new PromiseCtx{s, field};
  GstPromise* p = gst_promise_new_with_change_func(OnDescriptionMade, ctx,
                                                   [](gpointer d) { delete static_cast<PromiseCtx*>(d); });
  g_signal_emit_by_name(s->webrtc, field == std::string_view("offer") ? "create-offer" : "create-answer",
                        nullptr, p);
}

void OnRemoteOfferSet(GstPromise* p, gpointer data) {
  auto* ctx = static_cast<PromiseCtx*>(data);
  std::shared_ptr<Impl> s = ctx->s;
  gst_promise_unref(p);
  if (s->stopped.load()) return;
  // Any video m-line is turned down in the answer itself (OnDescriptionMade).
  MakeDescription(s, "answer");
}

// webrtcbin puts a clocksync (synced to the clock) on each stream it sends, and it holds every
// packet until its capture time plus the graph's whole latency, the friend's jitter buffer included.
// The microphone already gives its sound in real time, so that wait is only delay added to what the
// friend hears: once the friend's stream joined and the latency was worked out again it was about
// 35 ms, and the friend's jitter buffer, having met the first packets without it, crept up to it over
// its first seconds. Sent packets leave as they come.
void SendAsCaptured(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  if (f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "clocksync")
    g_object_set(e, "sync", FALSE, nullptr);
}

void OnWebrtcChild(GstBin*, GstElement* e, gpointer) { SendAsCaptured(e); }

// The RTP sessions take a friend's stream from its first packet. Left on probation (two packets in
// sequence first), GStreamer's receiver counted the packet that opened the probation as received but
// began its expected count at the next one, so every report this side sent said one packet fewer
// than none was lost (RFC 3550's count is negative only with duplicates) and a browser showed
// packetsLost -1. The stream is SRTP's, authenticated before it gets here: no stray packets to
// sift out.
// The friend's stream's jitter buffer is kept for the playout delay (the last one made: only the
// sound is played).
void OnGraphElement(GstBin*, GstBin*, GstElement* e, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  GstElementFactory* f = gst_element_get_factory(e);
  const std::string_view name = f ? GST_OBJECT_NAME(f) : "";
  if (name == "rtpsession") g_object_set(e, "probation", 0u, nullptr);
  if (name == "rtpjitterbuffer") {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->jitterbuffer) gst_object_unref(s->jitterbuffer);
    s->jitterbuffer = GST_ELEMENT(gst_object_ref(e));
  }
}

bool Has(const char* factory) {
  GstElementFactory* f = gst_element_factory_find(factory);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

std::string QuoteProp(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string Encoder() {
  // The encoder counts its own time in samples: each 20 ms packet is 960 samples further on in RTP
  // time (RFC 3550 §5.1, RFC 7587 §4.1). Left to follow its input's times, it passed on the
  // microphone's re-timed buffers, and a browser's receiver, which trusts the timestamps, concealed a
  // third of the sound and threw packets away.
  return "opusenc frame-size=20 bitrate=32000 inband-fec=true packet-loss-percentage=5 "
         "perfect-timestamp=true "
         "! rtpopuspay pt=111";
}

std::string Microphone(const std::string& device) {
  // The microphone is read in 5 ms periods. Through PulseAudio (ALSA's pulse plugin), the period is
  // the fragment the server hands over, and with ALSA's default 10 ms the app got each sound 15-35 ms
  // after another client of the same source had it, often as two 10 ms buffers at once; with 5 ms
  // it came within a few ms, and the friend heard the laptop 15-30 ms sooner (bench_call_browser).
  // The ring stays ALSA's default (200 ms), forty periods: a late read loses nothing, it only reads
  // more at once. A browser's own capture works in 10 ms.
  return "alsasrc device=" + QuoteProp(device) + " latency-time=5000";
}

std::string EchoCanceller(const std::string& probe) {
  // webrtcdsp works in 10 ms blocks and gives nothing back for a buffer shorter than one. GStreamer
  // keeps a buffer's discontinuity pending until the element gives something out, and webrtcdsp
  // empties its store at each pending one: fed 5 ms buffers after a discontinuity (the first
  // buffer, an overrun) it gave out nothing ever again. Its input is cut into 10 ms buffers, each
  // passed on as soon as it is whole, which is when webrtcdsp would have had its block anyway.
  return "audiobuffersplit output-buffer-duration=1/100 ! webrtcdsp name=dsp probe=" + probe +
         " echo-cancel=true noise-suppression=true gain-control=true ! ";
}

std::string SpeakerSink() {
  // A short ring at the speakers: ALSA's default of 200 ms is most of a conversation's budget of
  // mouth-to-ear delay, and the jitter buffer before it already evens out the network. The ring's
  // length is the sound's delay here (the graph's latency counts all of it): 30 ms in 5 ms periods
  // leaves 25 ms for a late write. A ring of 20 ms had the friend heard 20 ms sooner than one of
  // 40, but with every core busy the friend's steady tone had a gap within 8 s (bench_call_browser);
  // at 30 ms it had none.
  // The sink's processing deadline (20 ms by default) is time allowed for work between a buffer's
  // arrival and its turn, added to the graph's latency; here that work is writing into the ring,
  // which is already a whole ring ahead of the sound playing, and the jitter buffer hands each
  // packet on as it comes: its 20 ms were only delay.
  return "alsasink device=default buffer-time=30000 latency-time=5000 processing-deadline=0";
}

std::string MissingElement() {
  EnsureGst();
  for (const char* f : {"webrtcbin", "nicesrc", "dtlssrtpenc", "srtpenc", "webrtcdsp", "webrtcechoprobe",
                        "audiobuffersplit", "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay", "alsasrc",
                        "alsasink", "valve", "volume", "audioconvert", "audioresample"}) {
    if (!Has(f)) return f;
  }
  return "";
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  Stop();
  if (impl_->pipe) {
    GstBus* bus = gst_element_get_bus(impl_->pipe);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    if (impl_->webrtc) g_signal_handlers_disconnect_by_data(impl_->webrtc, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->pipe, impl_.get());
    gst_object_unref(impl_->pipe);
    impl_->pipe = nullptr;
  }
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->jitterbuffer) gst_object_unref(impl_->jitterbuffer);
  impl_->jitterbuffer = nullptr;
}

base::Result<std::unique_ptr<Session>> Session::Start(SessionConfig c) {
  EnsureGst();
  if (std::string m = MissingElement(); !m.empty() && c.source.empty())
    return base::Fail("callrtc: the element " + m + " is missing");
  const uint64_t n = ++session_count;
  auto impl = std::make_unique<Impl>();
  Impl* s = impl.get();
  s->c = std::move(c);
  const std::string probe = "quivprobe" + std::to_string(n);

  // The microphone, tried alone first: one that cannot open gives way to silence.
  std::string mic = s->c.source;
  std::string input = s->c.microphone.empty() ? "default" : s->c.microphone;
  if (mic.empty()) {
    mic = Microphone(input);
    GError* err = nullptr;
    GstElement* probe_src = gst_parse_bin_from_description(mic.c_str(), TRUE, &err);
    bool ok = probe_src && !err;
    if (ok) ok = gst_element_set_state(probe_src, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
    if (probe_src) {
      gst_element_set_state(probe_src, GST_STATE_NULL);
      gst_object_unref(probe_src);
    }
    if (err) g_error_free(err);
    if (!ok) {
      s->Log("callrtc: the microphone could not be opened; the call goes on receive-only");
      mic = "audiotestsrc is-live=true wave=silence";
      input.clear();
    }
  } else {
    input = "test";
  }
  s->input = input;
  if (s->c.mouth) {
    // A tap beside the call, taken as the source gives its samples (no wait for a clock).
    mic +=
        " ! tee name=mt ! queue mt. ! queue ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=mouth sync=false async=false";
  }

  const std::string dsp = s->c.dsp ? EchoCanceller(probe) : "";
  const std::string probe_el = s->c.dsp ? "webrtcechoprobe name=" + probe + " ! " : "";
  std::string ear;
  if (s->c.ear) {
    ear = "audioconvert ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=ear sync=true";
  } else if (!s->c.sink.empty()) {
    ear = s->c.sink;
  } else {
    ear = SpeakerSink();
  }
  const std::string send =
      "webrtcbin name=w bundle-policy=max-bundle latency=" + std::to_string(kStartPlayoutMs) +
      " audioconvert name=mhead ! audioresample ! audio/x-raw,rate=48000,channels=1 ! " + dsp +
      "volume name=vol ! valve name=sv drop=true ! audioconvert ! " + Encoder() +
      " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
      "encoding-params=(string)2 ! w.";
  const std::string recv =
      "rtpopusdepay ! opusdec plc=true ! valve name=rv drop=true ! audioconvert ! "
      "audioresample ! audio/x-raw,rate=48000,channels=1 ! " +
      probe_el + "audioconvert ! " + ear;
  auto fail = [](GError* err, const char* what) {
    std::string why = err ? err->message : "no graph";
    if (err) g_error_free(err);
    return base::Fail(std::string("callrtc: the media graph cannot be built (") + what + "): " + why);
  };
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(send.c_str(), &err);
  if (err || !pipe) {
    if (pipe) gst_object_unref(pipe);
    return fail(err, "send");
  }
  s->pipe = pipe;
  GstElement* mic_bin = gst_parse_bin_from_description(mic.c_str(), TRUE, &err);
  if (err || !mic_bin) {
    if (mic_bin) gst_object_unref(mic_bin);
    gst_object_unref(pipe);
    s->pipe = nullptr;
    return fail(err, "microphone");
  }
  GstElement* recv_bin = gst_parse_bin_from_description(recv.c_str(), TRUE, &err);
  if (err || !recv_bin) {
    if (recv_bin) gst_object_unref(recv_bin);
    gst_object_unref(mic_bin);
    gst_object_unref(pipe);
    s->pipe = nullptr;
    return fail(err, "speakers");
  }
  gst_bin_add_many(GST_BIN(pipe), mic_bin, recv_bin, nullptr);
  // The graph runs on the system clock. Left to choose, it takes the microphone's (alsasrc provides
  // one, counted in captured samples), which starts late and runs behind the speakers' own: measured
  // here 82 ms at a quarter second and 215 ms behind after 3 s, so the speakers' sink kept resyncing
  // and the friend's sound was lost. Both audio elements follow the system clock instead, and
  // `BaseTime()` is on it as its callers expect.
  GstClock* system_clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipe), system_clock);
  gst_object_unref(system_clock);
  s->mic_bin = mic_bin;
  s->recv_head = recv_bin;
  // The speakers wait for the friend's sound without holding the graph from playing.
  GstIterator* it = gst_bin_iterate_sinks(GST_BIN(recv_bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    g_object_set(g_value_get_object(&item), "async", FALSE, nullptr);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  s->webrtc = gst_bin_get_by_name(GST_BIN(pipe), "w");
  s->send_valve = gst_bin_get_by_name(GST_BIN(pipe), "sv");
  s->recv_valve = gst_bin_get_by_name(GST_BIN(pipe), "rv");
  s->volume = gst_bin_get_by_name(GST_BIN(pipe), "vol");
  GstElement* mhead = gst_bin_get_by_name(GST_BIN(pipe), "mhead");
  const bool linked = gst_element_link(mic_bin, mhead);
  gst_object_unref(mhead);
  // The pipeline keeps these alive; the extra references are given back at once.
  for (GstElement* e : {s->webrtc, s->send_valve, s->recv_valve, s->volume}) gst_object_unref(e);
  if (!linked) {
    gst_object_unref(pipe);
    s->pipe = nullptr;
    return base::Fail("callrtc: the microphone gives no sound the graph takes");
  }
  if (s->c.mouth) {
    GstElement* tap = gst_bin_get_by_name(GST_BIN(pipe), "mouth");
    GstAppSinkCallbacks cb{};
    cb.new_sample = OnMouthSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(tap), &cb, s, nullptr);
    gst_object_unref(tap);
  }
  if (s->c.ear) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "ear");
    GstAppSinkCallbacks cb{};
    cb.new_sample = OnEarSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, s, nullptr);
    gst_object_unref(sink);
  }

  GObject* ice = nullptr;
  g_object_get(s->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    for (const std::string& ip : s->c.local_ips) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", ip.c_str(), &added);
      if (!added) s->Log("callrtc: an ICE address was not taken");
    }
    g_object_unref(ice);
  }
  g_signal_connect(s->webrtc, "element-added", G_CALLBACK(OnWebrtcChild), nullptr);
  g_signal_connect(pipe, "deep-element-added", G_CALLBACK(OnGraphElement), s);
  {
    GstIterator* kids = gst_bin_iterate_elements(GST_BIN(s->webrtc));
    GValue kid = G_VALUE_INIT;
    while (gst_iterator_next(kids, &kid) == GST_ITERATOR_OK) {
      SendAsCaptured(GST_ELEMENT(g_value_get_object(&kid)));
      g_value_reset(&kid);
    }
    g_value_unset(&kid);
    gst_iterator_free(kids);
  }
  g_signal_connect(s->webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), s);
  g_signal_connect(s->webrtc, "pad-added", G_CALLBACK(OnPadAdded), s);
  g_signal_connect(s->webrtc, "notify::connection-state", G_CALLBACK(OnConnectionNotify), s);
  g_signal_connect(s->webrtc, "notify::ice-connection-state", G_CALLBACK(OnIceNotify), s);
  GstBus* bus = gst_element_get_bus(pipe);
  gst_bus_set_sync_handler(bus, OnBus, s, nullptr);
  gst_object_unref(bus);

  std::unique_ptr<Session> out(new Session(std::move(impl)));
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    out->Stop();
    return base::Fail("callrtc: the media graph cannot run");
  }
  std::weak_ptr<Impl> w = out->impl_;
  Playout::Config pc;
  pc.clock = s->c.clock;
  pc.start_ms = kStartPlayoutMs;
  pc.read = [w]() -> std::optional<Playout::Reading> {
    auto i = w.lock();
    if (!i || i->stopped.load()) return std::nullopt;
    return i->ReadJitter();
  };
  pc.apply = [w](int ms) {
    if (auto i = w.lock(); i && !i->stopped.load()) i->SetPlayout(ms);
  };
  pc.log = [w](const std::string& line) {
    if (auto i = w.lock()) i->Log(line);
  };
  auto playout = Playout::Start(std::move(pc));
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->playout = playout;
  }
  return out;
}

void Session::Offer() {
  if (impl_->stopped.load()) return;
  MakeDescription(impl_, "offer");
}

void Session::RestartIce() {
  if (impl_->stopped.load()) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->fresh_ice = true;
  }
  MakeDescription(impl_, "offer");
}

base::Status Session::SetRemote(const std::string& type, const std::string& sdp) {
  if (impl_->stopped.load()) return base::Fail("callrtc: the media is stopped");
  if (type != "offer" && type != "answer") return base::Fail("callrtc: not a description type");
  auto remote = CheckRemote(sdp);
  if (!remote) return base::Fail(remote.error());
  // Candidates carried in the description itself pass the same rule as trickled ones.
  int unreachable = 0;
  const std::string reachable = WithoutUnreachableCandidates(sdp, &unreachable);
  if (unreachable > 0)
    impl_->Log("callrtc: the friend's description named an address no peer has; it was left out");
  gpointer d = NewDescription(type == "offer" ? kSdpOffer : kSdpAnswer, reachable);
  if (!d) return base::Fail("callrtc: the description cannot be read");
  bool restart = false;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->expect = remote->digest;
    impl_->video_mlines = remote->video_mlines;
    const IceCredentials ice = IceCredentialsOf(sdp);
    // A re-offer with the friend's new credentials restarts ICE: the answer must carry new ones too
    // (RFC 8839 §4.4.1.1.1); webrtcbin alone would answer with the old.
    if (type == "offer" && impl_->remote_seen && IceRestart(impl_->remote_ice, ice)) {
      impl_->fresh_ice = true;
      restart = true;
    }
    impl_->remote_ice = ice;
    impl_->remote_seen = true;
  }
  if (restart) impl_->Log("callrtc: the friend restarts ICE; the answer carries new credentials");
  GstPromise* p = nullptr;
  if (type == "offer") {
    auto* ctx = new PromiseCtx{impl_, "answer"};
    p = gst_promise_new_with_change_func(OnRemoteOfferSet, ctx,
                                         [](gpointer x) { delete static_cast<PromiseCtx*>(x); });
  }
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", d, p);
  g_boxed_free(DescriptionType(), d);
  return {};
}

void Session::AddCandidate(int mline, const std::string& candidate) {
  if (impl_->stopped.load() || mline < 0) return;
  if (candidate.find(" tcp ") != std::string::npos || candidate.find(" TCP ") != std::string::npos) return;
  if (UnreachableCandidate(candidate)) return;
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(mline), candidate.c_str());
}

void Session::Mute(bool on) {
  impl_->muted.store(on);
  if (impl_->volume) g_object_set(impl_->volume, "mute", on ? TRUE : FALSE, nullptr);
}

void Session::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->open.store(false);
  std::shared_ptr<Playout> playout;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    playout = impl_->playout;
  }
  if (playout) playout->Stop();
  if (impl_->pipe) gst_element_set_state(impl_->pipe, GST_STATE_NULL);
}

bool Session::Muted() const { return impl_->muted.load(); }
std::string Session::Input() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->input;
}
bool Session::Open() const { return impl_->open.load(); }

int64_t Session::BaseTime() const {
  return impl_->pipe ? static_cast<int64_t>(gst_element_get_base_time(impl_->pipe)) : 0;
}

int64_t ClockNow() {
  EnsureGst();
  GstClock* c = gst_system_clock_obtain();
  const int64_t now = static_cast<int64_t>(gst_clock_get_time(c));
  gst_object_unref(c);
  return now;
}

void WarmUp() {
  EnsureGst();
  if (!MissingElement().empty()) return;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "webrtcbin name=w audiotestsrc is-live=true wave=silence ! opusenc ! rtpopuspay pt=111 ! "
      "application/"
      "x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2 ! w.",
      &err);
  if (err || !pipe) {
    if (err) g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return;
  }
  GstElement* w = gst_bin_get_by_name(GST_BIN(pipe), "w");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(w, "create-offer", nullptr, p);
  // The DTLS key is made with the first offer; waiting for the reply is waiting for the key.
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(w);
  gst_object_unref(pipe);
}

}  // namespace quiv::callrtc
