#include "contract_catalogue.h"

#include "pkg/nodeapi/catalogue.h"

namespace quiv::rader {
namespace {

// rpc keeps its own copy of the mark bits so that it need not depend on the whole contract; the two
// must say the same thing.
struct MarkPair {
  nodeapi::Mark contract;
  rpc::Mark server;
};
constexpr MarkPair kMarks[] = {
    {nodeapi::kMarkPeerVerified, rpc::kMarkPeerVerified},
    {nodeapi::kMarkShellOrigin, rpc::kMarkShellOrigin},
    {nodeapi::kMarkSignedOut, rpc::kMarkSignedOut},
    {nodeapi::kMarkStream, rpc::kMarkStream},
    {nodeapi::kMarkWitness, rpc::kMarkWitness},
    {nodeapi::kMarkGesture, rpc::kMarkGesture},
    {nodeapi::kMarkClick, rpc::kMarkClick},
    {nodeapi::kMarkLongRunning, rpc::kMarkLongRunning},
    {nodeapi::kMarkLinkRefuse, rpc::kMarkLinkRefuse},
    {nodeapi::kMarkLinkQueue, rpc::kMarkLinkQueue},
    {nodeapi::kMarkLinkClassA, rpc::kMarkLinkClassA},
};

constexpr bool MarksAgree() {
  std::uint32_t all = 0;
  for (const auto& p : kMarks) {
    if (static_cast<std::uint32_t>(p.contract) != static_cast<std::uint32_t>(p.server)) return false;
    all |= p.server;
  }
  return all == rpc::kAllMarks;
}
static_assert(MarksAgree(), "rpc's mark bits differ from the contract's");

// The bits agree, so a method's marks pass as they are; bits rpc does not know are left out.
std::uint32_t ToServer(std::uint32_t contract) { return contract & rpc::kAllMarks; }

}  // namespace

bool ContractCatalogue::HasMethod(std::string_view method) const {
  return nodeapi::FindMethod(method) != nullptr;
}

bool ContractCatalogue::KindMay(std::string_view method, std::string_view kind) const {
  return nodeapi::KindMayCall(method, kind);
}

bool ContractCatalogue::IsKnownKind(std::string_view kind) const { return nodeapi::KindBitOf(kind) != 0; }

std::uint32_t ContractCatalogue::Marks(std::string_view method) const {
  const nodeapi::MethodInfo* m = nodeapi::FindMethod(method);
  return m == nullptr ? 0 : ToServer(m->marks);
}

std::vector<std::string> ContractCatalogue::MethodsWith(std::uint32_t marks) const {
  std::vector<std::string> out;
  for (const auto& m : nodeapi::Methods())
    if ((ToServer(m.marks) & marks) != 0) out.emplace_back(m.name);
  return out;
}

std::vector<std::string> ContractCatalogue::Names() const {
  std::vector<std::string> out;
  for (const auto& m : nodeapi::Methods()) out.emplace_back(m.name);
  return out;
}

}  // namespace quiv::rader
