// The hot path of a data record beside its floor, in the same run: Seal, EncodeFrame and
// Relay::Send, then the relay client's websocket write over loopback TLS to the test cloud's relay
// service, against raw libsodium XChaCha20-Poly1305 encryption of the same bytes plus one TLS write
// of the same size on a loopback socket.
//
// The relay client hands each frame to the websocket's write queue and returns, so a message is
// counted once its write ended on the connection's pump (a counting connection under the client). Messages go
// in batches that fit the client's queue, and each batch is waited for: the figure is the cost per message
// while the path is busy. The far end is a websocket on the relay's address that reads and drops (the test
// relay itself parses and logs every frame twice, which would make this its figure, not the client's).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(what)
#endif

#include "internal/clock/executor.h"
#include "internal/wbchan/handshake.h"
#include "internal/wbchan/labels.h"
#include "internal/wblink/relay.h"
#include "testing/cloud/certs.h"
#include "testing/cloud/testcloud.h"

namespace quiv::wblink {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSendBatch = 64;  // within the client's queue of 128

// Under callgrind, the instructions of every thread between the two marks are the loop's alone.
struct CountLoop {
  explicit CountLoop(const char* name) : name_(name) { CALLGRIND_ZERO_STATS; }
  ~CountLoop() { CALLGRIND_DUMP_STATS_AT(name_); }
  const char* name_;
};

// A connection that counts the writes that came back.
class CountingConn final : public linkloop::Conn {
 public:
  CountingConn(std::shared_ptr<linkloop::Conn> in, std::atomic<std::uint64_t>* written)
      : in_(std::move(in)), written_(written) {}
  base::Result<egress::WsMessage> Read(const base::Context& ctx) override { return in_->Read(ctx); }
  base::Status Write(const base::Context& ctx, std::string_view data, bool binary) override {
    auto st = in_->Write(ctx, data, binary);
    if (st) {
      written_->fetch_add(1);
      written_->notify_all();
    }
    return st;
  }
  base::Status Enqueue(std::string data, bool binary) override {
    return in_->Enqueue(std::move(data), binary);
  }
  void OnWritten(egress::WrittenHook hook) override {
    in_->OnWritten([hook = std::move(hook), w = written_](std::string buffer, const base::Status& st) {
      if (st) {
        w->fetch_add(1);
        w->notify_all();
      }
      hook(std::move(buffer), st);
    });
  }
  base::Status Ping(const base::Context& ctx) override { return in_->Ping(ctx); }
  base::Status Close(const base::Context& ctx, int code, std::string_view reason) override {
    return in_->Close(ctx, code, reason);
  }
  void Drop() override { in_->Drop(); }
  std::optional<egress::CloseInfo> PeerClose() const override { return in_->PeerClose(); }
  bool Tls() const override { return in_->Tls(); }
  void SetReadLimit(std::size_t bytes) override { in_->SetReadLimit(bytes); }

 private:
  std::shared_ptr<linkloop::Conn> in_;
  std::atomic<std::uint64_t>* written_;
};

// The test cloud, a relay client up on it, and a transport to seal with; made once per process.
struct Path {
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<clock::PoolExecutor> exec = std::make_shared<clock::PoolExecutor>();
  std::unique_ptr<Relay> relay;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread runner;
  std::atomic<std::uint64_t> written{0};
  std::optional<wbchan::Transport> laptop;

  static Path& Get() {
    static Path* p = [] {
      auto* p = new Path;
      p->Start();
      return p;
    }();
    return *p;
  }

  void Start() {
    cloud = std::move(*testcloud::Cloud::Start());
    cloud->Websocket("relay", "/sink", testcloud::WsHandler{});
    const std::string user = cloud->state().AddAccount({});
    const std::string token = cloud->state().IssueSession(user);
    RelayConfig cfg;
    cfg.url = cloud->Url("relay", true) + "/sink";
    cfg.extra_roots_pem = cloud->CaPem();
    cfg.device_key = "laptop-device-key";
    cfg.executor = exec;
    cfg.auth = [token](const base::Context&) -> Result<RelayToken> {
      RelayToken t;
      t.jwt = keys::SecureBytes::From(token);
      return t;
    };
    cfg.on_frame = [](const Frame&) {};
    cfg.dial = [this](const base::Context& dctx, const std::string& url) {
      egress::WsOptions o;
      o.executor = exec;
      o.extra_roots_pem = cloud->CaPem();
      o.write_buffer = kMaxFrame + 16;  // as the relay's own dialler
      egress::DialAnswer answer;
      linkloop::Dialed r;
      auto ws = egress::WebSocket::Dial(dctx, url, o, &answer);
      r.status = answer.status == 101 ? 0 : answer.status;
      if (ws) {
        r.conn = std::make_shared<CountingConn>(
            linkloop::WsConn(std::shared_ptr<egress::WebSocket>(std::move(*ws))), &written);
      } else {
        r.error = ws.error();
      }
      return r;
    };
    relay = std::move(*NewRelay(std::move(cfg)));
    runner = std::thread([this] { relay->Run(ctx); });
    while (!relay->Up()) std::this_thread::sleep_for(1ms);

    const auto phone = *wbchan::GenerateKeyPair(), lap = *wbchan::GenerateKeyPair();
    auto ini = *wbchan::NewHandshake(wbchan::Config{
        wbchan::Pattern::KK, true, phone, std::string(wbchan::View(lap.Pub)), {}, "p", std::nullopt});
    auto res = *wbchan::NewHandshake(wbchan::Config{
        wbchan::Pattern::KK, false, lap, std::string(wbchan::View(phone.Pub)), {}, "p", std::nullopt});
    (void)res.Read(*ini.Write(""));
    (void)ini.Read(*res.Write(""));
    laptop.emplace(*res.Split());
  }

  void WaitWritten(std::uint64_t n) {
    for (std::uint64_t w = written.load(); w < n; w = written.load()) written.wait(w);
  }
};

void BM_SealSend(benchmark::State& state) {
  Path& p = Path::Get();
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  std::uint64_t want = p.written.load();
  std::size_t in_batch = 0;
  CountLoop count("SealSend");
  for (auto _ : state) {
    auto rec = p.laptop->Seal(wbchan::kKindData, body);
    Frame f;
    f.t = "wb.relay";
    f.to = "ph-1";
    f.k = "data";
    f.ct = std::move(*rec);
    if (!p.relay->Send(std::move(f))) {
      state.SkipWithError("send refused");
      break;
    }
    ++want;
    if (++in_batch == kSendBatch) {
      p.WaitWritten(want);
      in_batch = 0;
    }
  }
  p.WaitWritten(want);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The part of the path before the relay client: Seal and EncodeFrame on the caller's task, for the
// split of the figure above.
void BM_SealEncode(benchmark::State& state) {
  Path& p = Path::Get();
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    Frame f;
    f.t = "wb.relay";
    f.to = "ph-1";
    f.k = "data";
    f.ct = std::move(*p.laptop->Seal(wbchan::kKindData, body));
    benchmark::DoNotOptimize(EncodeFrame(f));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One TLS connection on loopback, the server's side reading and dropping on a thread of its own.
struct TlsPair {
  SSL_CTX* sctx = nullptr;
  SSL_CTX* cctx = nullptr;
  SSL* client = nullptr;
  std::thread reader;

  static TlsPair& Get() {
    static TlsPair* t = [] {
      auto* t = new TlsPair;
      t->Start();
      return t;
    }();
    return *t;
  }

  void Start() {
    const auto pki = *testcloud::MakeTestPki();
    sctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pki.leaf_pem.data(), static_cast<int>(pki.leaf_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.leaf_key_pem.data(), static_cast<int>(pki.leaf_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(sctx, cert);
    SSL_CTX_use_PrivateKey(sctx, key);
    cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(cctx, TLS1_2_VERSION);

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int ss = accept(ls, nullptr, nullptr);
    close(ls);
    SSL* server = SSL_new(sctx);
    SSL_set_fd(server, ss);
    client = SSL_new(cctx);
    SSL_set_fd(client, cs);
    std::thread hs([server] { SSL_accept(server); });
    SSL_connect(client);
    hs.join();
    reader = std::thread([server] {
      std::string buf(1 << 16, '\0');
      while (SSL_read(server, buf.data(), static_cast<int>(buf.size())) > 0) {
      }
    });
  }
};

void BM_SealSend_Floor(benchmark::State& state) {
  TlsPair& t = TlsPair::Get();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::string key(32, 'k'), nonce(24, 'n'), pt(n, 'b');
  CountLoop count("SealSend_Floor");
  for (auto _ : state) {
    std::string ct(n + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(ct.data()), &clen, reinterpret_cast<const unsigned char*>(pt.data()),
        n, nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()),
        reinterpret_cast<const unsigned char*>(key.data()));
    benchmark::DoNotOptimize(SSL_write(t.client, ct.data(), static_cast<int>(ct.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SealSend)->Arg(1024)->Arg(65511)->UseRealTime();
// Fixed counts for an instruction count under callgrind (QUIV_BENCH_ITERS=N): the difference of two
// runs with different N is the cost of the extra messages alone, whatever the set-up cost.
const int kFixed = [] {
  const char* e = std::getenv("QUIV_BENCH_ITERS");
  const int n = e ? std::atoi(e) : 0;
  if (n <= 0) return 0;
  for (const int size : {1024, 65511}) {
    benchmark::RegisterBenchmark("fixed/SealSend", BM_SealSend)->Arg(size)->Iterations(n)->UseRealTime();
    benchmark::RegisterBenchmark("fixed/SealSend_Floor", BM_SealSend_Floor)
        ->Arg(size)
        ->Iterations(n)
        ->UseRealTime();
  }
  return n;
}();
BENCHMARK(BM_SealSend_Floor)->Arg(1024)->Arg(65511)->UseRealTime();
BENCHMARK(BM_SealEncode)->Arg(1024)->Arg(65511)->UseRealTime();

}  // namespace
}  // namespace quiv::wblink
