// Every phone body type through the dispatcher's strict decoding, on a consent with stand-in
// sessions and prompts, and the signed-action check's field rule: a field with a line feed or a zero
// byte never reaches the MAC.
#include <cstddef>
#include <cstdint>
#include <string>

#include <unistd.h>

#include "internal/clock/manual.h"
#include "internal/consent/consent.h"

namespace {

using namespace quiv;

class Sessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    workbench::Record r;
    r.sid = sid;
    // The length of the sid picks the kind, so fuzzed ids reach both: "s1" has two characters and
    // is a shell, "abc" has three and is "claude".
    r.kind = sid.size() % 2 ? "claude" : "shell";
    r.state = "review";
    return r;
  }
  std::vector<workbench::Record> List() const override { return {}; }
  base::Status SendBytes(const std::string&, std::string_view) override { return {}; }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("fuzz: no start");
  }
  base::Status Stop(const std::string&) override { return {}; }
};

class Prompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  base::Status Approve(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return true; }
  void ExpectCompanionText(const std::string&, const std::string&) override {}
  std::string Mode(const std::string&) const override { return ""; }
  // Every id is pending, so a fuzzed answer is not turned away for naming an unknown prompt. Its
  // session "s1" is a shell under Sessions::Get, and its digest is a fixed 64 characters.
  std::pair<workbench::Approval, bool> PendingByID(const std::string& id) const override {
    workbench::Approval a;
    a.pending_id = id;
    a.sid = "s1";
    a.needs = "permission";
    a.digest = std::string(64, 'a');
    return {a, true};
  }
  std::vector<workbench::Approval> PendingPrompts(const std::string&) const override { return {}; }
  uint64_t PromptGen(const std::string&) const override { return 0; }
  void RefreshChoices(const std::string&) override {}
  int ReleaseHolds(const std::string&) override { return 0; }
  bool TakeDialog(const std::string&) override { return true; }
  bool TypingPaused(const std::string&) const override { return false; }
};

class Phone final : public consent::ConsentPhone {
 public:
  std::string DeviceID() const override { return "d"; }
  std::string Scope() const override { return "drive"; }
  bool Ready() const override { return true; }
  base::Status Send(std::string_view payload) override {
    if (!nlohmann::json::accept(payload)) __builtin_trap();  // every frame is one JSON object
    return {};
  }
  // Must stay the same 32 bytes as the key given to ActionMAC in the fuzz entry, or the check
  // there that a valid MAC is accepted would trap.
  std::string MacKey() const override { return std::string(32, 'k'); }
  bool VerifyChip(std::string_view, std::string_view) const override { return true; }
};

class Witness final : public consent::Witness {
 public:
  bool Take(const std::string&, const std::string&, bool) override { return true; }
};

// The config holds plain pointers to sessions and prompts, so they are declared before c: members
// are destroyed in reverse order, and the rig lets go of the consent first.
struct Rig {
  Rig() {
    consent::ConsentConfig cfg;
    // The process id keeps fuzzers running side by side out of each other's directory.
    cfg.dir = "/tmp/quiv-fuzz-phone-bodies-" + std::to_string(::getpid());
    cfg.clock = std::make_shared<clock::ManualClock>();
    cfg.witness = std::make_shared<Witness>();
    cfg.sessions = &sessions;
    cfg.prompts = &prompts;
    cfg.link = std::make_shared<consent::NoPhones>();
    cfg.inline_queue = true;
    // Waits return at once, so no input spends real time in them.
    cfg.wait = [](std::chrono::nanoseconds) {};
    c = *consent::NewConsent(std::move(cfg));
    (void)c->Enable("t");
    c->Attached(phone);
  }
  Sessions sessions;
  Prompts prompts;
  std::shared_ptr<Phone> phone = std::make_shared<Phone>();
  std::shared_ptr<consent::Consent> c;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so the consent's state carries over:
  // a failure may depend on earlier inputs as well as the last one.
  static Rig rig;
  static const char* kTypes[] = {"input",    "wb.input",       "approval.answer", "bio.proof", "watch.list",
                                 "presence", "wb.session.new", "release",         "node.pause"};
  if (size == 0) return 0;
  // The first byte chooses the type and the rest is the body, so a one-byte input gives an empty
  // body.
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // With nine types, byte 0 and byte 9 both choose "input", and byte 10 chooses "wb.input".
  const char* type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  if (std::string(type) == "node.pause") type = "ping";  // a pause would end the rig's phone use
  rig.c->HandlePhone(rig.phone, type, body);
  // The field rule: a field holding a line feed or a zero byte is refused before any MAC work.
  std::vector<std::string> fields = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
  // The two fields are the halves of the body, so searching the body covers both. A line feed
  // matters because the MAC text joins fields with one: "a\nb" and "c" would give the same text as
  // "a" and "b\nc".
  bool bad = body.find('\n') != std::string::npos || body.find('\0') != std::string::npos;
  // The MAC is made with the phone's own key over the same label and fields, so a wrong MAC cannot
  // be the reason for a refusal.
  auto why = rig.c->VerifyAction(rig.phone, "approval", fields,
                                 consent::ActionMAC(std::string(32, 'k'), "approval", fields), "", false);
  // Traps both ways: when a forbidden byte gets any answer but "bad_message", and when
  // "bad_message" comes back without one.
  if (bad != (why == "bad_message")) __builtin_trap();
  // Without a forbidden byte the action must pass, which is an empty reason; any other refusal
  // traps too.
  if (!bad && !why.empty()) __builtin_trap();
  return 0;
}
