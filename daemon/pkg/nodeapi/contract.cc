/*
 * Compares contract versions by major text and builds refusals, where ApplicationError wraps the
 * Problem that MakeProblem fills.
 */
#include "pkg/nodeapi/contract.h"

#include <utility>

namespace quiv::nodeapi {

// Without a dot, the whole text is kept.
std::string_view MajorOf(std::string_view semver) { return semver.substr(0, semver.find('.')); }

bool CompatibleContract(std::string_view contract) { return MajorOf(contract) == MajorOf(kContractVersion); }

Problem MakeProblem(std::string_view reason, std::string_view message, bool retryable) {
  Problem p;
  p.reason = Reason(reason);
  p.message = std::string(message);
  p.retryable = retryable;
  return p;
}

RPCError ApplicationError(Problem problem) {
  RPCError e;
  e.code = kCodeApplication;
  // Read before the move below, which may empty problem.
  e.message = problem.reason.str();
  e.data = std::move(problem);
  return e;
}

}  // namespace quiv::nodeapi
