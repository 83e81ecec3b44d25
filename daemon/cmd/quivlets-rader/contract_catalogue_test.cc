/*
 * Checks that the server's admission decisions agree with the contract's method table. The test
 * registers one trivial handler for each catalogue name, then sends a request line straight into
 * the server for each combination of method, client kind and peer state. The expected refusal is
 * worked out from the table itself, so a change to a method's kinds or marks needs no edit here.
 */
#include "contract_catalogue.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/rpc/server.h"
#include "pkg/nodeapi/catalogue.h"

namespace quiv::rader {
namespace {

using nlohmann::json;

// The server's admission answer for every method of the contract, every kind and both peer states,
// against what the catalogue's kind bits and marks say.
TEST(ContractCatalogue, ServerAdmitsWhatTheCatalogueSays) {
  auto cat = std::make_shared<ContractCatalogue>();
  rpc::Config cfg;
  cfg.catalogue = cat;
  cfg.token = std::string(43, 'T');
  rpc::Server server(std::move(cfg));
  // The handlers all give the same answer, so any other reply comes from the server's own checks.
  for (const auto& name : cat->Names())
    server.Register(name, [](rpc::Call&) -> rpc::HandlerResult { return json{{"ok", true}}; });

  // Written out by hand: a new kind is exercised only once it is added here.
  constexpr std::string_view kKinds[] = {"face", "cli", "hook", "shellhook", "test"};
  std::set<std::string> long_running;
  for (const auto& m : nodeapi::Methods()) {
    std::string method(m.name);
    EXPECT_EQ(cat->Marks(method), m.marks) << method;
    if (m.Has(nodeapi::kMarkLongRunning)) long_running.insert(method);
    for (auto kind : kKinds) {
      for (bool verified : {false, true}) {
        SCOPED_TRACE(method + " " + std::string(kind) + (verified ? " verified" : ""));
        rpc::ClientInfo client;
        client.id = 1;
        client.kind = kind;
        client.peer_verified = verified;
        auto r = server.HandleLineForTesting(
            client, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{}})");
        ASSERT_TRUE(r.reply);
        json j = json::parse(r.line);
        std::string reason, sentence;
        // The branch order is the precedence expected of the server: hello, then kind, then peer.
        // An unverified "cli" calling a peer-verified method whose kinds leave out "cli" must get
        // "unauthorized", not "peer_not_trusted".
        if (method == "hello") {
          reason = "invalid_state";
          sentence = "already said hello";
        } else if ((m.kinds & nodeapi::KindBitOf(kind)) == 0) {
          reason = "unauthorized";
          sentence = "a " + std::string(kind) + " client may not call " + method;
        } else if (m.Has(nodeapi::kMarkPeerVerified) && !verified) {
          reason = "peer_not_trusted";
          sentence = "this call is accepted only from the code-signed shell";
        }
        if (reason.empty()) {
          EXPECT_EQ(j["result"], (json{{"ok", true}}));
        } else {
          EXPECT_EQ(j["error"]["code"], -32000);
          EXPECT_EQ(j["error"]["message"], reason);
          EXPECT_EQ(j["error"]["data"]["message"], sentence);
        }
      }
    }
  }
  // The methods that leave the reading task are the marked ones, and only those.
  auto listed = cat->MethodsWith(rpc::kMarkLongRunning);
  // Compared as sets, so the order of the list does not matter.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), long_running);
  // Two empty sets would also compare equal, so at least one marked method is required.
  EXPECT_FALSE(long_running.empty());

  for (auto kind : kKinds) EXPECT_TRUE(cat->IsKnownKind(kind)) << kind;
  EXPECT_FALSE(cat->IsKnownKind("robot"));
  EXPECT_FALSE(cat->IsKnownKind(""));
  // An unregistered name gets -32601, apart from the -32000 of the admission refusals above.
  auto r = server.HandleLineForTesting(rpc::ClientInfo{1, "hook"},
                                       R"({"jsonrpc":"2.0","id":1,"method":"no.such"})");
  EXPECT_EQ(json::parse(r.line)["error"]["code"], -32601);
}

}  // namespace
}  // namespace quiv::rader
