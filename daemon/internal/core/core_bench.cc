// Measures the Node's own handlers over the real local server and Unix sockets, in one run beside the
// raw socket floor: a trivial call through the typed binder (diag.info: decode, check, handler, encode),
// the same answer given as ready text without the binder, and status.get. Pin it to one CPU for stable
// figures: taskset -c 3 bench/bench_core [--quick].
#include <filesystem>
#include <string>
#include <thread>

#include "internal/core/node.h"
#include "internal/rpc/endpoint.h"
#include "testing/bench/socket_bench.h"

namespace {

using namespace quiv;
using namespace quiv::benchkit;

std::string Request(const char* method) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":{}})" + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  int rounds = quick ? 2000 : 20000;
  std::string dir = (std::filesystem::temp_directory_path() / "corebench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  auto ep = rpc::Listen(rpc::SocketPaths::In(dir + "/s"));
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().Text().c_str());
    return 1;
  }
  auto st = store::Store::Open(dir + "/config", clock::Real());
  if (!st) return 1;
  core::Options o;
  o.store = std::shared_ptr<store::Store>(std::move(*st));
  o.socket_path = ep->Paths().socket;
  auto node = core::Node::New(o);

  auto cat = std::make_shared<rpc::TableCatalogue>();
  cat->Methods({"hello", "status.get", "diag.info", "node.info"});
  rpc::Config cfg;
  cfg.catalogue = cat;
  cfg.token = ep->Token();
  cfg.hello = [node](const rpc::ClientInfo& c) { return node->HelloText(c); };
  cfg.gate = [node](const rpc::Call& c) { return node->Gate(c); };
  auto server = std::make_shared<rpc::Server>(std::move(cfg));
  node->SetServer(std::make_shared<core::ServerWire>(server));
  node->Register({"hello", "status.get", "diag.info"});
  // The same diag.info answer, prebuilt: what the call costs without the binder's decode and encode.
  std::string ready = nodeapi::Encode(node->DiagInfo());
  server->Register("node.info", [ready](rpc::Call&) -> rpc::HandlerResult { return rpc::Reply::Raw(ready); });
  std::thread serving([&] { (void)server->Serve(ep->Listener()); });

  Stats raw = RawPingPong(dir, rounds);
  Stats bare = RpcRoundTrip(ep->Paths().socket, ep->Token(), rounds, Request("node.info"));
  Stats bound = RpcRoundTrip(ep->Paths().socket, ep->Token(), rounds, Request("diag.info"));
  Stats status = RpcRoundTrip(ep->Paths().socket, ep->Token(), rounds, Request("status.get"));
  std::printf("raw unix ping-pong           median %7.2f us   p99 %7.2f us\n", raw.median_us, raw.p99_us);
  std::printf("trivial call, ready text     median %7.2f us   p99 %7.2f us   (%.2fx raw)\n", bare.median_us,
              bare.p99_us, bare.median_us / raw.median_us);
  std::printf(
      "trivial call, typed binder   median %7.2f us   p99 %7.2f us   (%.2fx raw, %+.1f%% on ready text)\n",
      bound.median_us, bound.p99_us, bound.median_us / raw.median_us,
      100.0 * (bound.median_us / bare.median_us - 1));
  std::printf("status.get                   median %7.2f us   p99 %7.2f us   (%.2fx raw)\n", status.median_us,
              status.p99_us, status.median_us / raw.median_us);
  server->Close();
  serving.join();
  ep->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
