// The drafts hub's result frames from outside: every result type with arbitrary data, against a
// WhatsApp draft being sent and a thought draft being claimed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/clock/manual.h"
#include "internal/drafts/hub.h"

// The first input byte picks the result type and the rest becomes the frame's data, so the fuzzer
// can vary both independently of the fixed setup.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kTypes[] = {"config_ack",        "config_error",         "wa_draft_sent",
                                 "email_draft_sent",  "wa_draft_failed",      "email_draft_failed",
                                 "draft_rewritten",   "draft_rewrite_failed", "draft_claim_result",
                                 "thought_draft_sent"};
  // Both data[0] and size - 1 below need at least one byte.
  if (size == 0) return 0;
  quiv::drafts::Config c;
  auto clk = std::make_shared<quiv::clock::ManualClock>();
  auto ex = std::make_shared<quiv::clock::ManualExecutor>();
  c.clock = clk;
  c.real = clk;
  c.executor = ex;
  c.emit = [](std::string_view, std::string) {};
  c.send = [](const std::string&) -> quiv::base::Status { return {}; };
  // Both blessed drafts get the same frame id, so the "f1" passed to Result matches a pending
  // send. The thought draft is blessed last and owns the frame entry.
  c.new_id = [] { return std::string("f1"); };
  c.quivlets_on = [] { return true; };
  c.release = [](const quiv::base::Context&,
                 const quiv::drafts::Release&) -> quiv::base::Result<quiv::drafts::ReleaseResult> {
    return quiv::drafts::ReleaseResult{"queued", ""};
  };
  auto hub = quiv::drafts::Hub::New(std::move(c));
  for (const char* ch : {"whatsapp", "thought"}) {
    quiv::gateway::RawDraft d;
    d.channel = ch;
    // The draft id equals the channel name, which gives the input a short, fixed id to hit.
    d.draft_id = ch;
    d.body = "hello";
    d.contact_jid = "j";
    d.recipient_id = "43";
    hub->NewDraft(d);
    (void)hub->BlessWith(ch, "hello", "shortcut", std::nullopt, "", "");
  }
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  hub->Result(kTypes[data[0] % 10], "f1", std::string(in));
  // A granted claim only posts the release; it has to run here before Settled can finish a queued
  // one.
  ex->RunUntilIdle();
  hub->Settled("thought", "m", data[0] & 1);
  (void)hub->List();
  return 0;
}
