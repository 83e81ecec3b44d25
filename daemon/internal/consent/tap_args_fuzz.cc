// Every tool's argument decoding on arbitrary bytes, against a tap over one watched session: no
// crash, and every outcome is a result object or one of the answer words; the answer frame built
// from it is JSON with the call's id.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "internal/clock/manual.h"
#include "internal/consent/droplet.h"

namespace {

using namespace quiv;

class OneSession final : public workbench::TapSessions {
 public:
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    if (sid != "s1xx") return base::Fail("workbench: unknown session");
    workbench::Record r;
    r.sid = sid;
    r.kind = "claude";
    r.state = "working";
    return r;
  }
  std::vector<workbench::Record> List() const override { return {*Get("s1xx")}; }
  base::Result<std::pair<std::string, bool>> ScrollbackSince(const std::string&, uint64_t) const override {
    return std::pair<std::string, bool>{"out\n", true};
  }
  base::Result<uint64_t> ScrollbackTotal(const std::string&) const override { return 4; }
  base::Result<std::string> Snapshot(const std::string&, int) override {
    return std::string("a line\nerror: x\n");
  }
};

consent::Tap& TheTap() {
  static OneSession sessions;
  static std::shared_ptr<consent::Tap> tap = [] {
    consent::TapConfig c;
    c.sessions = &sessions;
    c.clock = std::make_shared<clock::ManualClock>();
    c.per_session_daily = 1 << 30;
    c.per_atom_daily = 1 << 30;
    c.watch = [](const std::string&) { return std::pair<std::string, base::Time>{"L2", {}}; };
    c.git = [](const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
      return std::string("1\t2\tf\n");
    };
    return *consent::Tap::New(std::move(c));
  }();
  return *tap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> kWords = {
      "refused",    "unknown_session", "not_granted",    "locked",         "no_seat",          "no_phone",
      "wrong_mode", "unknown_draft",   "command_prefix", "prompt_pending", "not_seat_session", "unavailable"};
  static const char* kTools[] = {"workbench_peek",
                                 "workbench_search",
                                 "workbench_diffstat",
                                 "workbench_summarize",
                                 "workbench_watch_request",
                                 "workbench_draft_prompt",
                                 "workbench_propose_command",
                                 "workbench_send_prompt",
                                 "workbench_interrupt",
                                 "workbench_start_session",
                                 "workbench_stop_session"};
  if (size == 0) return 0;
  const std::string tool = kTools[data[0] % 11];
  std::string args(reinterpret_cast<const char*>(data + 1), size - 1);
  // Name the one session by its hash now and then, so the reads run past the look-up.
  if (args.find("SID") != std::string::npos) args.replace(args.find("SID"), 3, consent::SIDHash("s1xx"));
  auto& tap = TheTap();
  consent::DropletOut out = consent::ActionTool(tool)
                                ? consent::DropletDraftCall(nullptr, tap, tool, args, "")
                                : consent::DropletCall(tap, tool, args);
  if (out.word.empty()) {
    if (!out.result.is_object()) __builtin_trap();
  } else if (!kWords.count(out.word)) {
    __builtin_trap();
  }
  (void)consent::DropletStillGranted(tap, tool, args);
  auto frame =
      nlohmann::json::parse(consent::DropletAnswer("wbtool_f", "d", out.result, out.word), nullptr, false);
  if (!frame.is_object() || frame["call_id"] != "wbtool_f") __builtin_trap();
  return 0;
}
