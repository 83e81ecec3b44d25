// The comms hub's two doors from outside: the droplet's status row, and the Companion's comms frames
// (the first byte picks the kind, the rest is the frame's text fields) against a running pairing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/clock/manual.h"
#include "internal/comms/hub.h"
#include "pkg/nodeapi/contract.h"

namespace {

struct NoLink : quiv::comms::Link {
  bool LinkSecure() override { return true; }
  bool LinkUp() override { return true; }
  bool NodeFeature(const std::string&) override { return true; }
  quiv::base::Status SendConfig(const std::string&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto s = quiv::comms::FromStatus(in)) (void)quiv::nodeapi::Encode(*s);
  if (size == 0) return 0;
  static const char* kKinds[] = {
      "wa_qr",     "wa_pair_code",     "wa_paired",       "wa_pair_timeout", "wa_pair_code_failed",
      "wa_status", "connector_status", "wa_chat_changed", "mail_changed"};
  quiv::comms::Options o;
  auto clk = std::make_shared<quiv::clock::ManualClock>();
  o.clock = clk;
  o.real = clk;
  o.link = std::make_shared<NoLink>();
  o.out = [](std::string_view, std::string) {};
  auto hub = quiv::comms::Hub::New(std::move(o));
  auto started = hub->PairStart(data[0] & 1 ? "code" : "qr", "+44 7700 900123");
  if (started && started->release) started->release();
  std::string_view rest = in.substr(1);
  while (!rest.empty()) {
    quiv::gateway::CommsFrame f;
    f.kind = kKinds[static_cast<unsigned char>(rest[0]) % 9];
    std::size_t n = std::min<std::size_t>(rest.size() - 1, 1100);
    std::string text(rest.substr(1, n));
    f.qr = f.code = f.reason = f.line = f.status = text;
    f.last_digits = text.substr(0, 2);
    f.connector = "google";
    f.enabled = text.size() & 1;
    f.paired = text.size() & 2;
    f.has_expiry = text.size() & 4;
    f.expires_in_s = static_cast<std::int64_t>(text.size()) - 8;
    hub->OnCommsFrame(f);
    clk->Advance(std::chrono::seconds(static_cast<unsigned char>(rest[0])));
    rest = rest.substr(1 + n);
  }
  // The state as comms.get reads it; the caller has gone, so the wait for the query ends at once.
  auto gone = quiv::base::Context::WithCancel(quiv::base::Context::Background());
  gone.Cancel();
  (void)hub->State(gone);
  return 0;
}
