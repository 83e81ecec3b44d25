// Direct messages, measured in one run: pulses parsed, opened and built into the face's message,
// against crypto_box_open_easy alone over the same boxes; and the round trip of a send (sealed twice,
// over the real social link to the in-process test cloud, until its confirmation) as a median.
//   bench/bench_dm [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/dm/dm_cloud_util.h"
#include "internal/dm/dm_fakes.h"
#include "internal/dm/engine.h"
#include "internal/egress/egress.h"
#include "internal/keys/primitives.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/social.h"

namespace {

using namespace quiv;
using nlohmann::json;

// Both opening benchmarks cycle through this many boxes, so each iteration works on a different
// one than the last.
constexpr int kBoxes = 256;

// Aborts on failure, since a benchmark without its key would measure nothing useful.
std::shared_ptr<keys::MemoryHolder> Holder(const std::string& priv, int64_t atom) {
  auto h = dm::testutil::HolderWith(priv, atom);
  if (!h) std::abort();
  return h;
}

// The same boxes three ways: the frame data text, the parsed pulse, the raw bytes.
struct Boxes {
  dm::testutil::Pair me = dm::testutil::NewPair('u'), peer = dm::testutil::NewPair('p');
  std::vector<std::string> frames;
  struct Raw {
    std::string box, nonce;
  };
  std::vector<Raw> raw;
  // Seals one fixed text under a fresh random nonce per box, from peer to me. Raw box and frame
  // come from the same bytes, so the two opening benchmarks differ only in the work around the
  // decryption.
  Boxes() {
    if (sodium_init() < 0) std::abort();
    std::string text = "a message of ordinary length, about as long as people write them to a friend";
    for (int i = 0; i < kBoxes; ++i) {
      Raw r;
      r.nonce.assign(crypto_box_NONCEBYTES, '\0');
      randombytes_buf(r.nonce.data(), r.nonce.size());
      // crypto_box_easy writes the authentication tag along with the ciphertext, so the 76-byte
      // text needs 76 + 16 = 92 bytes.
      r.box.assign(text.size() + crypto_box_MACBYTES, '\0');
      if (crypto_box_easy(reinterpret_cast<unsigned char*>(r.box.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          reinterpret_cast<const unsigned char*>(r.nonce.data()),
                          reinterpret_cast<const unsigned char*>(me.pub.data()),
                          reinterpret_cast<const unsigned char*>(peer.priv.data())) != 0)
        std::abort();
      // The ids and the sender's public key must match what BM_PulseOpenAndBuild sets up: "7" is
      // the peer and "42" the receiving account.
      frames.push_back(json{{"messageId", 5000 + i},
                            {"sender_id", "7"},
                            {"recipient_id", "42"},
                            {"message", base::Base64StdEncode(r.box)},
                            {"iv", base::Base64StdEncode(r.nonce)},
                            {"encryption_version", 1},
                            {"is_encrypted", true},
                            {"sender_public_key", base::Base64StdEncode(peer.pub)},
                            {"message_type", "text"},
                            {"timestamp", "2026-01-01T00:00:01Z"}}
                           .dump());
      raw.push_back(std::move(r));
    }
  }
};

const Boxes& TheBoxes() {
  // Built on first use and then shared. The benchmarks call this before their timed loops, so
  // sealing is not measured.
  static const Boxes b;
  return b;
}

// The baseline: decryption alone, with no parsing, base64 or key lookup.
void BM_RawBoxOpen(benchmark::State& state) {
  const Boxes& b = TheBoxes();
  // One buffer serves every iteration because all boxes have the same length; it is larger than
  // the plaintext by the size of the tag.
  std::string out(b.raw[0].box.size(), '\0');
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = b.raw[i++ % kBoxes];
    int rc = crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(r.box.data()), r.box.size(),
                                  reinterpret_cast<const unsigned char*>(r.nonce.data()),
                                  reinterpret_cast<const unsigned char*>(b.peer.pub.data()),
                                  reinterpret_cast<const unsigned char*>(b.me.priv.data()));
    if (rc != 0) state.SkipWithError("a box did not open");
    // Keeps the compiler from discarding a decryption whose output nobody reads.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawBoxOpen);

// Times the whole receiving path per frame: parse the JSON, open the box, build the chat message.
// The fake REST client answers key lookups from memory, so no network time enters the figure.
void BM_PulseOpenAndBuild(benchmark::State& state) {
  const Boxes& b = TheBoxes();
  auto rest = std::make_shared<dm::testutil::FakeREST>();
  // Both accounts' public keys are published, and the one for "42" must belong to the private key
  // in the holder.
  rest->keys["42"] = base::Base64StdEncode(b.me.pub);
  rest->keys["7"] = base::Base64StdEncode(b.peer.pub);
  dm::Config c;
  c.holder = Holder(b.me.priv, 42);
  c.rest = rest;
  c.self = []() -> std::optional<dm::SelfInfo> { return dm::SelfInfo{"42", "Me"}; };
  // Events are discarded, so their delivery is not part of the measurement.
  c.emit = [](std::string_view, const std::string&) {};
  auto engine = dm::Engine::New(std::move(c));
  // Tells the engine about the holder's key before the first pulse is opened.
  engine->KeyChanged();
  size_t i = 0;
  for (auto _ : state) {
    auto pulse = socketlink::ParsePulse(b.frames[i++ % kBoxes], "dm", "42");
    auto opened = engine->Open(base::Context(), *pulse);
    if (!opened || opened->state != "ok") state.SkipWithError("a pulse did not open");
    socketlink::Received r{*pulse, *opened, false};
    auto m = engine->MessageFromReceived(r);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  engine->Stop();
}
BENCHMARK(BM_PulseOpenAndBuild);

// dm.send against the in-process test cloud over loopback TLS: seal to the friend and the Companion,
// the send_pulse frame, and the wait for the server's confirmation.
// The engine signed in to the in-process test cloud over its real social link, its first send done.
struct CloudSend {
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<testcloud::DMTables> tables;
  std::shared_ptr<clock::PoolExecutor> exec;
  std::shared_ptr<dm::Engine> engine;
  std::shared_ptr<socketlink::Link> link;
  std::shared_ptr<egress::HttpClient> http;
  std::shared_ptr<dm::HTTP> rest;
  testcloud::ScriptedPeer peer{"7"};
  std::string own_pub;
  // A constructor cannot return a failure, so it leaves the reason here. Empty means ready;
  // callers must check it before using the other members, some of which may still be null.
  std::string error;

  // Builds in order of dependence: cloud and accounts, HTTP client, engine, then the link. Each
  // failure sets error and returns early, leaving later members null.
  CloudSend() {
    auto c0 = testcloud::Cloud::Start({});
    if (!c0) {
      error = "no test cloud";
      return;
    }
    cloud = std::move(*c0);
    tables = testcloud::InstallDMRoutes(*cloud);
    testcloud::ScriptedPeer companion{"1"};
    // A fixed private key of 32 bytes; the account's published key is derived from it just below,
    // so holder and cloud agree.
    std::string priv(32, 'u');
    own_pub = base::Base64StdEncode(*keys::BoxPublicKey(priv));
    cloud->state().With([&](testcloud::Data& d) {
      d.accounts["42"].id = "42";
      d.accounts["42"].encryption_key_b64 = own_pub;
    });
    // Both recipients' keys must be in the cloud before the first send, which seals to the friend
    // and to the Companion.
    peer.Publish(*cloud);
    companion.Publish(*cloud);
    auto auth = std::make_shared<dm::testutil::CloudAuth>(cloud.get(), "42");
    egress::Options eo;
    eo.timeout = std::chrono::seconds(15);
    // The test cloud serves TLS from its own root, which the client must be given to accept the
    // connection; the link gets the same one.
    eo.extra_roots_pem = cloud->CaPem();
    http = std::make_shared<egress::HttpClient>(eo);
    exec = std::make_shared<clock::PoolExecutor>();
    dm::Config c;
    c.holder = Holder(priv, 42);
    rest = std::make_shared<dm::HTTP>(cloud->Url("api", true), auth, http);
    c.rest = rest;
    c.self = []() -> std::optional<dm::SelfInfo> { return dm::SelfInfo{"42", "Me"}; };
    c.emit = [](std::string_view, const std::string&) {};
    c.executor = exec;
    engine = dm::Engine::New(std::move(c));
    engine->KeyChanged();
    socketlink::Config lc;
    lc.executor = exec;
    lc.endpoint = cloud->Url("social", true);
    lc.extra_roots_pem = cloud->CaPem();
    lc.device_id = "node-bench";
    lc.auth = auth;
    // Engine and link need each other: the link takes the engine as opener, sink and policy at
    // construction, and SetLink closes the circle afterwards, before the link starts.
    lc.opener = engine;
    lc.sink = engine;
    lc.policy = engine;
    auto l = socketlink::Link::New(std::move(lc));
    if (!l) {
      error = "no link";
      return;
    }
    link = *l;
    engine->SetLink(dm::SocketLink(link));
    link->Start();
    link->Open();
    // Waits at most about 10 seconds, 2000 steps of 5 ms, and goes on as soon as the link is up.
    for (int i = 0; i < 2000 && !link->LinkUp(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!link->LinkUp()) {
      error = "the link did not come up";
      return;
    }
    // The first send also fetches and checks the keys; what follows is the steady state.
    if (!engine->Send(base::Context(), {"7", "", "warm", "warm up", "", {}, std::nullopt}))
      error = "the first send failed";
  }
  // The link stops first so it no longer feeds the engine, and the shared executor is drained
  // last. The null checks cover a constructor that returned early.
  ~CloudSend() {
    if (link) link->Stop();
    if (engine) engine->Stop();
    if (exec) exec->Drain();
  }
  // One send to its confirmation, in microseconds; negative when it was not confirmed.
  double Send(const std::string& client) {
    // The clock spans the whole Send call, and only a result in state "sent" counts as a timing.
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine->Send(base::Context(), {"7", "", client, "a reply", "", {}, std::nullopt});
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    return r && r->state == "sent" ? us : -1;
  }
  // A POST to the same cloud over the same kept-alive client: the floor of a send's round trip.
  double Post() {
    egress::Request rq;
    rq.method = "POST";
    rq.url = cloud->Url("api", true) + "/api/me/mutes";
    rq.body = R"({"kind":"dm","targetId":"7"})";
    auto t0 = std::chrono::steady_clock::now();
    (void)http->Do(base::Context(), rq);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
};

// Takes its argument by value because it sorts. With an even count it returns the upper middle
// value: for 60 samples, the 31st smallest. Empty input gives 0.
double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SendRoundTrip(benchmark::State& state) {
  CloudSend cs;
  if (!cs.error.empty()) return state.SkipWithError(cs.error.c_str());
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    // Each send gets its own client id, "c-1", "c-2" and so on, so none looks like a repeat of an
    // earlier one.
    double t = cs.Send("c-" + std::to_string(++n));
    if (t < 0) {
      state.SkipWithError("a send was not confirmed");
      break;
    }
    us.push_back(t);
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // With all 300 samples the median is index 150 and the 90th percentile index 270. After an
    // early break the figures cover the sends confirmed so far.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
  }
}
// The fixed count keeps run time and thread depth the same from run to run.
BENCHMARK(BM_SendRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A send with 100 messages sent before it, and with 10,000: each against the POST floor of the same
// run, 60 alternated rounds; the second ratio against the first.
void BM_SendAtDepth(benchmark::State& state) {
  CloudSend cs;
  if (!cs.error.empty()) return state.SkipWithError(cs.error.c_str());
  // Starts at 1 because the constructor's warm-up send already counts toward the depth.
  int sent = 1;
  // Sends until the given depth is reached. The counter carries on between calls, so the "fill-"
  // client ids do not repeat.
  auto fill = [&](int upto) {
    for (; sent < upto; ++sent)
      if (cs.Send("fill-" + std::to_string(sent)) < 0) return false;
    return true;
  };
  // Alternating a send with a POST exposes both to the same drift in machine load, so the ratio of
  // their medians is steadier than either time alone.
  auto rounds = [&](const std::string& tag) {
    std::vector<double> send, post;
    for (int i = 0; i < 60; ++i) {
      send.push_back(cs.Send(tag + std::to_string(i)));
      post.push_back(cs.Post());
      // The measured sends deepen the thread too: after the first 60 rounds the count is 160, and
      // the next fill adds 9840.
      ++sent;
    }
    return MedianOf(send) / MedianOf(post);
  };
  for (auto _ : state) {
    if (!fill(100)) return state.SkipWithError("a send was not confirmed");
    const double at100 = rounds("at100-");
    if (!fill(10000)) return state.SkipWithError("a send was not confirmed");
    const double at10k = rounds("at10k-");
    state.counters["ratio_100"] = at100;
    state.counters["ratio_10000"] = at10k;
    std::printf(
        "dm.send at 10,000 sent against at 100, each over a kept-alive POST: %.2f and %.2f; ratio %.2f (goal "
        "<= "
        "1.2)\n",
        at10k, at100, at10k / at100);
  }
}
// One iteration only, since the depth cannot be wound back to 100 for a second one.
BENCHMARK(BM_SendAtDepth)->Iterations(1)->Unit(benchmark::kMillisecond);

// dm.history back through a 10,000-message thread, a page of 100 at a time ("before" the oldest of
// the page before), each against the bare GET of the same page through the same client; the ratio of
// the last five pages against that of the first five.
void BM_PagingDepth(benchmark::State& state) {
  CloudSend cs;
  if (!cs.error.empty()) return state.SkipWithError(cs.error.c_str());
  {
    std::vector<json> rows;
    // Ids run from 100000 to 109999 with timestamps one second apart, so id order and time order
    // agree.
    for (int i = 0; i < 10000; ++i)
      rows.push_back(cs.peer.Row("42", cs.own_pub, "message " + std::to_string(i), std::to_string(100000 + i),
                                 base::FormatRFC3339(base::FromUnixSeconds(1767225600 + i))));
    // The cloud's tables are shared with its request handlers, so they are changed under their own
    // mutex.
    std::lock_guard l(cs.tables->mu);
    cs.tables->history["7"] = std::move(rows);
  }
  for (auto _ : state) {
    std::vector<double> ratio;
    std::string before;
    // 100 pages of 100 cover the 10,000 messages exactly; the loop ends sooner if the engine
    // reports no more.
    for (int page = 0; page < 100; ++page) {
      auto t0 = std::chrono::steady_clock::now();
      auto got = cs.engine->History(base::Context(), "7", 100, before);
      auto t1 = std::chrono::steady_clock::now();
      // The same page is fetched straight from REST, which leaves the engine's own work, such as
      // opening the messages, as the difference in the ratio.
      auto bare = cs.rest->History(base::Context(), "7", before.empty() ? "" : "before", before, 100);
      auto t2 = std::chrono::steady_clock::now();
      if (!got || got->messages.empty() || !bare) return state.SkipWithError("a page did not come");
      ratio.push_back(std::chrono::duration<double>(t1 - t0).count() /
                      std::chrono::duration<double>(t2 - t1).count());
      // The front message is the oldest of the page and becomes the next cursor: after 109900 to
      // 109999, the next page ends at 109899.
      before = got->messages.front().message_id;
      if (!got->more) break;
    }
    // Ten pages are the least for which the first five and last five do not overlap.
    if (ratio.size() < 10) return state.SkipWithError("too few pages");
    // The median of five drops single outliers, such as a slow first page.
    const double first = MedianOf(std::vector<double>(ratio.begin(), ratio.begin() + 5));
    const double last = MedianOf(std::vector<double>(ratio.end() - 5, ratio.end()));
    state.counters["pages"] = static_cast<double>(ratio.size());
    std::printf(
        "dm.history pages of 100 back through 10,000 messages, each over its bare GET: first pages %.2f, "
        "last "
        "pages %.2f (%zu pages); ratio %.2f (goal <= 1.2)\n",
        first, last, ratio.size(), last / first);
  }
}
BENCHMARK(BM_PagingDepth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which reads the benchmark flags and runs the benchmarks registered above.
BENCHMARK_MAIN();
