// The call signal's hot path, each beside its floor in the same run, with one payload (a 2 KiB SDP
// offer): the sealer's seal and open against raw libsodium boxes of the same bytes; call.seal and
// call.open over the real local server and Unix socket against the trivial call (diag.info) on the
// same server; the outbound guard per frame against a bare std::map lookup. Pin it to one CPU for
// stable figures: taskset -c 3 bench/bench_calls [--quick].
#include <sodium.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/calls/engine.h"
#include "internal/core/node.h"
#include "internal/families/calls/calls_family.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/endpoint.h"
#include "testing/bench/socket_bench.h"
#include "testing/callpeer/callpeer.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;
using namespace quiv::benchkit;
using Json = nlohmann::json;

// One call id runs through the whole bench: the sealed boxes, the invite ack, the answered frame,
// the socket requests and the guard's frame must name the same call, so a change here has to reach
// them all.
const std::string kCall = "bbbbbbbb-0000-4000-8000-000000000002";

// Builds a holder in memory whose public key is derived from priv, so the pair matches. A refused
// install aborts the bench, since nothing after it could be sealed or opened.
std::shared_ptr<keys::MemoryHolder> HolderWith(const std::string& priv, int64_t atom) {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  if (!h->Install(atom, r)) std::abort();
  return h;
}

// The social link as the bench needs it: the engine's guard on every frame, an ack for the invite.
class BenchWire : public calls::Wire {
 public:
  // Set after Engine::New, because the engine's config needs the wire first. It must be in place
  // before the engine sends anything: SendCall uses it without a null check.
  std::shared_ptr<calls::Engine> engine;
  bool LinkUp() override { return true; }
  // Nothing leaves the process: the guard's verdict is the result of the send.
  base::Status SendCall(const std::string& type, const std::string& raw) override {
    return engine->Guard(socketlink::Frame{type, "", raw, 0});
  }
  // The invite passes the guard like other frames, so a refusal fails the request. The ack then
  // names kCall, the id that the later frames and requests use.
  base::Result<socketlink::Frame> RequestCall(const base::Context&, const std::string& raw) override {
    if (auto st = SendCall("call_signal", raw); !st) return base::Fail(st.error());
    return socketlink::Frame{"call_signal", "r1", Json{{"event", "invite_ack"}, {"callId", kCall}}.dump(), 0};
  }
};

// Serves an empty history and gives the same key for whichever peer is asked about, so key must be
// filled before the engine looks up the friend.
class BenchREST : public calls::REST {
 public:
  std::string key;
  base::Result<std::vector<calls::HistRow>> History(const base::Context&, int,
                                                    std::optional<clock::Time>) override {
    return std::vector<calls::HistRow>{};
  }
  base::Result<std::pair<std::string, std::int64_t>> PublicKey(const base::Context&,
                                                               const std::string&) override {
    return std::make_pair(key, std::int64_t{1});
  }
};

// Adds candidate lines until the text reaches 2048 bytes, then cuts it to exactly that size. The
// cut can fall inside the last line, so this is a payload of a fixed size and not an SDP to parse.
std::string Sdp() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  sdp += "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n";
  for (int i = 0; sdp.size() < 2048; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 192.168.1.20 5000" +
           std::to_string(i % 10) + " typ host\r\n";
  sdp.resize(2048);
  return sdp;
}

// For example, 20000 pairs in 2 s give 10000 a second.
double PerSecond(Clock::duration d, int n) { return n / std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at. A quick run shortens the sealer and guard loops; the
  // socket rounds stay at 2000.
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // sodium_init answers 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return 1;
  const int pairs = quick ? 2000 : 20000;
  const int rounds = 2000;
  const std::string sdp = Sdp();
  const std::string me_priv(32, 'm');
  const std::string me_pub = *keys::BoxPublicKey(me_priv);
  callpeer::Phone phone('f');

  // ---- the sealer against raw boxes ----
  auto me = HolderWith(me_priv, 42);
  auto peer = HolderWith(phone.priv, 7);
  auto now = [] { return std::chrono::system_clock::now(); };
  // One sealer for each side of the call, as two devices would have.
  calls::Sealer mine(now, calls::SystemRand()), theirs(now, calls::SystemRand());
  calls::Signal offer{"offer",      sdp,          std::nullopt,
                      std::nullopt, std::nullopt, "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"};
  std::string plain;  // the inner payload the sealer boxes, for the floor
  auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    // The two calls mirror each other: 42 seals for 7 as the caller, and 7 opens from 42 as the
    // callee, each with its own private key and the other's public key.
    auto s = mine.Seal(me.get(), phone.pub, kCall, "42", "7", "caller", offer);
    if (!s) return std::fprintf(stderr, "seal: %s\n", s.error().Text().c_str()), 1;
    auto o = theirs.Open(peer.get(), me_pub, kCall, "7", "42", "callee", s->box);
    if (!o) return std::fprintf(stderr, "open: %s\n", o.error().Text().c_str()), 1;
    // The first box is opened once more straight through the peer's holder to learn the inner
    // payload. The floor below needs those exact bytes, as the sealer boxes more than the bare
    // SDP. This extra open falls inside the timing, but only once in 2000 or 20000 pairs.
    if (i == 0) {
      auto box = callpeer::Unb64(s->box.ct);
      auto nonce = callpeer::Unb64(s->box.nonce);
      auto opened = peer->BoxOpen(*box, *nonce, me_pub);
      plain = std::string(opened->view());
    }
  }
  auto sealer = Clock::now() - t0;
  // The buffers are sized once, outside the timing. The ciphertext is longer than the payload by
  // the authentication tag.
  std::string nonce(crypto_box_NONCEBYTES, '\0'), ct(plain.size() + crypto_box_MACBYTES, '\0'),
      back(plain.size(), '\0');
  t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    // A new nonce for each round, so the floor also pays for its randomness.
    randombytes_buf(nonce.data(), nonce.size());
    auto u = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
    auto c = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The easy calls work out the shared key each time, so a floor pair includes two key
    // agreements. Code that reuses a shared key could therefore come out below 1x.
    if (crypto_box_easy(u(ct), c(plain), plain.size(), c(nonce), c(phone.pub), c(me_priv)) != 0) return 1;
    if (crypto_box_open_easy(u(back), c(ct), ct.size(), c(nonce), c(me_pub), c(phone.priv)) != 0) return 1;
  }
  auto raw = Clock::now() - t0;

  // ---- call.seal and call.open over the local server ----
  std::string dir = (std::filesystem::temp_directory_path() / "callsbench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so dir holds the real path from here on.
  // The socket and the store both live under it, apart from those of a running daemon.
  if (!::mkdtemp(dir.data())) return 1;
  auto ep = rpc::Listen(rpc::SocketPaths::In(dir + "/s"));
  if (!ep) return std::fprintf(stderr, "%s\n", ep.error().Text().c_str()), 1;
  auto st = store::Store::Open(dir + "/config", clock::Real());
  if (!st) return 1;
  core::Options o;
  o.store = std::shared_ptr<store::Store>(std::move(*st));
  o.socket_path = ep->Paths().socket;
  auto node = core::Node::New(o);
  auto wire = std::make_shared<BenchWire>();
  auto rest = std::make_shared<BenchREST>();
  rest->key = keys::EncodeB64(phone.pub);
  calls::Config cc;
  cc.holder = me;
  cc.wire = wire;
  cc.rest = rest;
  cc.device_id = "laptop-1";
  // The same atom id that the holder was installed for above.
  cc.self = []() -> std::optional<calls::SelfAtom> { return calls::SelfAtom{"42", "Me"}; };
  auto engine = calls::Engine::New(std::move(cc));
  wire->engine = engine;
  node->AddModule(std::make_shared<families::CallsFamily>(engine));

  auto cat = std::make_shared<rpc::TableCatalogue>();
  cat->Methods({"hello", "diag.info", "call.seal", "call.open"});
  rpc::Config cfg;
  cfg.catalogue = cat;
  cfg.token = ep->Token();
  cfg.hello = [node](const rpc::ClientInfo& c) { return node->HelloText(c); };
  auto server = std::make_shared<rpc::Server>(std::move(cfg));
  node->SetServer(std::make_shared<core::ServerWire>(server));
  node->Register({"hello", "diag.info", "call.seal", "call.open"});
  std::thread serving([&] { (void)server->Serve(ep->Listener()); });

  // A placed call the friend answered from phone-1.
  if (!engine->Place(base::Context(), "7", "audio")) return std::fprintf(stderr, "place failed\n"), 1;
  // Handed straight to the engine, as no real link exists here. It must follow Place, which
  // creates the call that this frame answers.
  engine->Frame(
      {"call_signal", "", Json{{"event", "answered"}, {"callId", kCall}, {"deviceId", "phone-1"}}.dump(), 0});
  // The friend's answers, one per round, each with its own sequence number.
  std::vector<std::string> opens;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  // 3000 messages: 1000 for the warm-up and 2000 that count. They are built ahead so that the
  // phone's own boxing stays out of the timing, and the sequence numbers run from 1 to 3000 in the
  // order they are sent.
  for (int i = 0; i < rounds + 1000; ++i) {
    auto p = callpeer::Phone::Payload(kCall, "answer", "7", "42", "answer", i + 1, ms);
    p["sdp"] = sdp;
    p["fp"] = "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
    Json params = {{"call_id", kCall},
                   {"peer_id", "7"},
                   {"envelope", callpeer::Phone::Envelope("answer", phone.Box(p.dump(), me_pub))}};
    // The newline ends the request on the socket, as in the other two requests.
    opens.push_back(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "call.open"}, {"params", params}}.dump() +
                    "\n");
  }
  Json seal_params = {
      {"call_id", kCall}, {"peer_id", "7"},
      {"role", "caller"}, {"kind", "offer"},
      {"sdp", sdp},       {"sdp_fingerprint", "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"}};
  const std::string seal_req =
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "call.seal"}, {"params", seal_params}}.dump() + "\n";

  // Measured first, over the same server and socket, with as many rounds as the pairs that count.
  Stats floor = RpcRoundTrip(ep->Paths().socket, ep->Token(), rounds,
                             R"({"jsonrpc":"2.0","id":1,"method":"diag.info","params":{}})"
                             "\n");
  Reader* r;
  // Attach hands back a reader that this function owns and deletes after the loop.
  int fd = Attach(ep->Paths().socket, ep->Token(), &r);
  std::string line;
  std::vector<double> us;
  // The first 1000 rounds warm up both sides and are not recorded, so us ends with 2000 samples.
  for (int i = 0; i < rounds + 1000; ++i) {
    // One sample spans two full round trips, since the seal's reply is read before the open is
    // sent.
    auto a = Clock::now();
    SendAll(fd, seal_req);
    r->Line(line);
    // An error reply carries no envelope, so a failed call stops the bench and is not timed as a
    // fast one.
    if (line.find("\"envelope\"") == std::string::npos)
      return std::fprintf(stderr, "seal: %s\n", line.c_str()), 1;
    // Each prepared message is opened once only, at its own index.
    SendAll(fd, opens[i]);
    r->Line(line);
    if (line.find("\"kind\"") == std::string::npos)
      return std::fprintf(stderr, "open: %s\n", line.c_str()), 1;
    if (i >= 1000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  Stats pair = Summarise(us);
  delete r;
  ::close(fd);

  // ---- the guard per frame against a bare map lookup ----
  const int frames = quick ? 200000 : 2000000;
  socketlink::Frame end{"call_signal", "",
                        Json{{"event", "end"}, {"callId", kCall}, {"kind", "direct"}}.dump(), 0};
  t0 = Clock::now();
  // Refusals are counted and printed, so a run that timed the refusing path shows it.
  int refused = 0;
  for (int i = 0; i < frames; ++i) refused += !engine->Guard(end);
  auto guard = Clock::now() - t0;
  // A small table of permits with its key built beforehand, so the loop below times the lookup
  // alone.
  std::map<std::string, int> permits = {{"end|" + kCall, 1}, {"invite|7", 1}, {"answer|" + kCall, 1}};
  const std::string key = "end|" + kCall;
  // Volatile, so that the compiler has to keep the lookups whose result nobody reads.
  volatile int found = 0;
  t0 = Clock::now();
  for (int i = 0; i < frames; ++i) found = found + static_cast<int>(permits.count(key));
  auto map = Clock::now() - t0;

  // The factor printed for the sealer is raw over sealer: 30000 raw pairs against 20000 sealed
  // ones print as 1.50x, and higher means slower.
  double sealer_ps = PerSecond(sealer, pairs), raw_ps = PerSecond(raw, pairs);
  std::printf("payload: a %zu-byte SDP offer (inner payload %zu bytes)\n", sdp.size(), plain.size());
  std::printf(
      "Sealer Seal+Open          %9.0f pairs/s   raw crypto_box_easy+open %9.0f pairs/s   (%.2fx the "
      "floor)\n",
      sealer_ps, raw_ps, raw_ps / sealer_ps);
  std::printf("call.seal+call.open       median %7.2f us   p99 %7.2f us\n", pair.median_us, pair.p99_us);
  // The pair holds two calls and the floor one, so 2x means that a seal or an open costs about as
  // much as the trivial call. A pair of 50 us over a floor of 20 us prints 2.50x.
  std::printf("diag.info (trivial call)  median %7.2f us   p99 %7.2f us   (seal+open %.2fx the floor)\n",
              floor.median_us, floor.p99_us, pair.median_us / floor.median_us);
  std::printf("Guard per frame           %9.1f ns   bare std::map lookup %6.1f ns   (%.1fx; %d refused)\n",
              std::chrono::duration<double, std::nano>(guard).count() / frames,
              std::chrono::duration<double, std::nano>(map).count() / frames,
              std::chrono::duration<double>(guard).count() / std::chrono::duration<double>(map).count(),
              refused);
  // The order matters: closing the server lets Serve return so that the thread can be joined, the
  // engine stops once no request can reach it, and the directory goes last because the socket and
  // the store are in it.
  server->Close();
  serving.join();
  ep->Close();
  engine->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
