// Feeds arbitrary bytes, cut into lines, to the server's line handling: the first line to the hello
// checks, every line to the request path of each client kind. Every answer must be one compact JSON
// line of the right shape that echoes the request's id exactly; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/rpc/server.h"
#include "pkg/nodeapi/frame.h"

namespace {

using namespace quiv;
using nlohmann::json;

// Both views may lack a terminating NUL, so they are printed with an explicit length, which printf
// takes as an int. The abort is what the fuzzer records as a crash for this input.
[[noreturn]] void Die(const char* what, std::string_view line, std::string_view reply) {
  std::fprintf(stderr, "invariant broken: %s\nline: %.*s\nreply: %.*s\n", what, static_cast<int>(line.size()),
               line.data(), static_cast<int>(reply.size()), reply.data());
  std::abort();
}

// Built once, on the first call, and never destroyed, so every input of a run shares one server
// and no destructor runs at exit. No handler is registered for hello, though the catalogue lists
// it.
rpc::Server& TheServer() {
  static rpc::Server* server = [] {
    auto cat = std::make_shared<rpc::TableCatalogue>();
    cat->Methods({"hello", "status.get", "node.info", "talk.start", "talk.stop", "wb.hook", "wb.shellhook",
                  "hands.approve", "media.save", "settings.get", "diag.logs.tail"})
        .Kinds("wb.hook", {"hook"})
        .Kinds("wb.shellhook", {"shellhook"})
        .VerifiedOnly({"hands.approve", "media.save"})
        .Mark(rpc::kMarkLongRunning, {"talk.start", "media.save"})
        .Allow("cli", {"status.get", "node.info", "talk.start", "talk.stop", "diag.logs.tail"});
    rpc::Config cfg;
    cfg.clock = std::make_shared<clock::ManualClock>();
    cfg.catalogue = cat;
    cfg.token = std::string(43, 'T');
    // The same number as the size bound in CheckReply; change both together.
    cfg.max_line = 1 << 16;
    // Searches the raw params text, so an input reaches the refusal path just by holding "gate"
    // anywhere in its params, as a key or inside a string.
    cfg.gate = [](const rpc::Call& c) -> base::Status {
      if (c.Params().find("gate") != std::string::npos) return rpc::Fail("not_signed_in", "gated");
      return {};
    };
    auto* s = new rpc::Server(std::move(cfg));
    // Echo the params back through Decode, so every params text the scanner lets through is decoded.
    auto echo = [](rpc::Call& c) -> rpc::HandlerResult {
      json j;
      if (auto st = c.Decode(j); !st) return tl::unexpected(st.error());
      c.After([] {});
      return json{{"params", j}, {"method", c.Method()}};
    };
    for (auto m : {"status.get", "node.info", "talk.start", "talk.stop", "wb.hook", "wb.shellhook",
                   "hands.approve", "media.save", "diag.logs.tail"})
      s->Register(m, echo);
    // Hands the params text back as raw JSON instead of a parsed value, so replies also take the
    // raw branch of Reply::AppendTo.
    s->Register("settings.get",
                [](rpc::Call& c) -> rpc::HandlerResult { return rpc::Reply::Raw(c.Params()); });
    return s;
  }();
  return *server;
}

void CheckReply(std::string_view line, const std::string& reply, bool expect_id_echo) {
  if (reply.empty() || reply.back() != '\n') Die("reply does not end with LF", line, reply);
  std::string_view body(reply.data(), reply.size() - 1);
  if (body.find('\n') != std::string_view::npos) Die("reply spans lines", line, reply);
  // The LF is not counted: a body of exactly 65536 bytes passes, one of 65537 aborts.
  if (body.size() > (1u << 16)) Die("reply over the line limit", line, reply);
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) Die("reply is not a JSON object", line, reply);
  if (j.value("jsonrpc", "") != "2.0") Die("reply without jsonrpc 2.0", line, reply);
  if (!j.contains("id")) Die("reply without id", line, reply);
  // Equal flags mean both members are present or both are missing; either case aborts.
  if (j.contains("result") == j.contains("error"))
    Die("reply needs exactly one of result and error", line, reply);
  if (j.contains("error")) {
    const json& e = j["error"];
    if (!e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
        !e["message"].is_string())
      Die("malformed error", line, reply);
    int code = e["code"].get<int>();
    // Checked both ways: -32000 without data aborts, and so does any other code that carries data.
    if ((code == -32000) != e.contains("data")) Die("data must come with -32000 and only then", line, reply);
    if (code == -32000 && e["data"]["reason"] != e["message"])
      Die("-32000 message is not the reason", line, reply);
  }
  if (expect_id_echo) {
    // The id is compared as text, since parsing would hide a change of spelling such as 1.0 to
    // 1.00. The comma closing the prefix matters: for id 1 a reply with id 12 would otherwise
    // match. A line with no usable id must be answered with null.
    auto sr = nodeapi::ScanRequest(line);
    std::string want = std::string(R"({"jsonrpc":"2.0","id":)") +
                       (sr.ReplyID().empty() ? std::string("null") : std::string(sr.ReplyID())) + ",";
    if (reply.compare(0, want.size(), want) != 0) Die("id not echoed byte for byte", line, reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpc::Server& s = TheServer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const char* kKinds[] = {"face", "cli", "hook", "shellhook", "test"};
  bool first = true;
  while (!in.empty()) {
    auto nl = in.find('\n');
    // Without an LF, nl is npos and substr takes all that is left.
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // Runs before the blank-line skip, so an empty first line is tried as a hello too.
      if (auto refusal = s.CheckHelloForTesting(line)) CheckReply(line, *refusal, false);
    }
    if (nodeapi::IsJsonBlank(line)) continue;
    // The bound must equal the number of entries in kKinds.
    for (int k = 0; k < 5; ++k) {
      rpc::ClientInfo ci;
      ci.id = 1;
      ci.kind = kKinds[k];
      // The input's length picks the peer's standing for all its lines: 7 bytes is verified, 8 is
      // not. Both sides of the verified-only methods can thus be reached.
      ci.peer_verified = (size & 1) != 0;
      auto r = s.HandleLineForTesting(ci, line);
      auto sr = nodeapi::ScanRequest(line);
      // The scan decides what is expected: a notification must stay unanswered, while any other
      // line, however malformed, must get a reply.
      if (sr.fault == nodeapi::RequestFault::kNotification) {
        if (r.reply) Die("a notification was answered", line, r.line);
        continue;
      }
      if (!r.reply) Die("a request got no reply", line, r.line);
      CheckReply(line, r.line, true);
    }
  }
  return 0;
}
