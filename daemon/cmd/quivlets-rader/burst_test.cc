// Black-box tests of the test build under bursts of clients: many that connect together, each saying
// hello and making one call at once (the hooks of several agents, a script's loop, the app's
// reconnects), beside connections that never say hello.
#include "blackbox_rig.h"
#include "internal/base/files.h"
#include "internal/rpc/rpc_testkit.h"

namespace quiv::rader {
namespace {
namespace burst_e2e {

std::string HelloLine(const std::string& token) {
  return json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "hello"},
      {"params",
       {{"token", token},
        {"contract", "0.2.3"},
        {"client", {{"kind", "test"}, {"name", "burst_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}}}}
      .dump();
}

// A connection that never says a word, dialed without waiting.
quiv::base::UniqueFd DialSilent(const std::string& socket) {
  quiv::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

class BurstTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = TestRoot("rader-burst-"); }
  void TearDown() override { RemoveTree(root_); }

  fs::path root_;
};

// Every client of a burst is answered, rounds one after another on one daemon, with connections
// that never say hello held open beside the later ones.
TEST_F(BurstTest, EveryClientOfABurstIsAnswered) {
  ASSERT_TRUE(quiv::rpc::testkit::RaiseFdLimit(4096));
  Daemon d(root_);
  json ready = StartDaemon(d, {});
  ASSERT_TRUE(ready.is_object());
  const std::string socket = ready["socket"].get<std::string>();
  const std::string hello = HelloLine(d.Token());
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"status.get","params":{}})";
  struct Round {
    int honest;
    int silent;  // dialed first and held open through the round
  };
  for (Round round : {Round{200, 0}, Round{200, 200}, Round{1000, 200}}) {
    SCOPED_TRACE(std::to_string(round.honest) + " honest beside " + std::to_string(round.silent) + " silent");
    std::vector<quiv::base::UniqueFd> silent;
    for (int i = 0; i < round.silent; ++i) {
      silent.push_back(DialSilent(socket));
      ASSERT_TRUE(silent.back()) << i;
    }
    auto r = quiv::rpc::testkit::Burst(socket, hello, call, round.honest);
    EXPECT_EQ(r.answered, round.honest) << r.Lost();
  }
  EXPECT_EQ(d.Stop(), 0) << d.Stderr();
}

}  // namespace burst_e2e
}  // namespace
}  // namespace quiv::rader
