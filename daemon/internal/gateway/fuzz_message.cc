// Inbound messages of any shape through the whole dispatcher, with every sink faked: nothing
// crashes and what the link keeps stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/gateway/manager.h"
#include "internal/gateway/test_peer.h"

namespace {

class NullEmitter : public quiv::gateway::Emitter {
 public:
  // Writing the payload out is the point: dump throws on a string that is not UTF-8, so an event
  // that could not be sent ends the run.
  void Emit(const std::string&, const quiv::gateway::Json& data) override { (void)data.dump(); }
};
class NullComms : public quiv::gateway::CommsSink {
 public:
  void OnCommsFrame(const quiv::gateway::CommsFrame&) override {}
  void CommsLinkUp() override {}
  bool CommsReply(const std::string&, bool) override { return false; }
};
class NullTools : public quiv::gateway::ToolSink {
 public:
  void LinkDown() override {}
  void OnToolCall(const quiv::gateway::ToolCall&) override {}
};
class NullDrafts : public quiv::gateway::DraftSink {
 public:
  void NewDraft(const quiv::gateway::RawDraft&) override {}
  void Result(const std::string&, const std::string&, const std::string&) override {}
};

// Sets the four sinks and leaves the rest of the configuration at its defaults.
std::shared_ptr<quiv::gateway::Manager> Make() {
  quiv::gateway::Config cfg;
  cfg.out = std::make_shared<NullEmitter>();
  cfg.comms = std::make_shared<NullComms>();
  cfg.tools = std::make_shared<NullTools>();
  cfg.drafts = std::make_shared<NullDrafts>();
  return quiv::gateway::Manager::New(std::move(cfg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One manager serves every input in the process, so state builds up between inputs and a failure
  // may depend on earlier ones, not just the last. Turn "t1" is made active once, giving reply
  // frames a turn to land on.
  static auto m = [] {
    auto m = Make();
    quiv::gateway::ManagerTestPeer::Activate(*m, "t1");
    return m;
  }();
  m->HandleMessage(std::string(reinterpret_cast<const char*>(data), size));
  // Runs after each input because the manager is kept, so one input's reply is not carried into
  // the next.
  quiv::gateway::ManagerTestPeer::ClearReply(*m);
  // An empty second argument asks for the newest turns.
  auto [turns, more] = m->History(200, "");
  if (turns.size() > 200) std::abort();
  return 0;
}
