// What the user does to room messages already shown: edit, delete, react, read receipts, typing
// and poll votes.
#include "internal/channels/engine.h"

namespace quiv::channels {

namespace {

base::Error NotYet() { return dm::Problem("not_available_yet", "room actions are not built yet"); }

}  // namespace

base::Result<nodeapi::ChatMessage> Engine::Edit(const base::Context&, const std::string&,
                                                const std::string&) {
  return base::Fail(NotYet());
}

base::Status Engine::Delete(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(NotYet());
}

base::Status Engine::React(const base::Context&, const std::string&, const std::string&, bool) {
  return base::Fail(NotYet());
}

base::Status Engine::Read(const base::Context&, const std::string&, const std::vector<std::string>&,
                          const std::string&) {
  return base::Fail(NotYet());
}

base::Status Engine::SetTyping(const std::string&, bool) { return base::Fail(NotYet()); }

base::Result<nodeapi::ChatMessage> Engine::PollVote(const base::Context&, const std::string&,
                                                    const std::vector<std::string>&) {
  return base::Fail(NotYet());
}

}  // namespace quiv::channels
