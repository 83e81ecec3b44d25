/*
 * Answers questions about the local API from constant tables, without copying or changing them.
 * Methods, events and reasons are found by binary search through a separate index of positions,
 * while the short tables are scanned in order. Results are pointers or spans into static data, so
 * they stay valid for the life of the program. The permission checks build on the method lookup
 * and treat an unknown name as having no rights.
 */
#include "pkg/nodeapi/catalogue.h"

#include <algorithm>

#include "pkg/nodeapi/catalogue_tables.h"

namespace quiv::nodeapi {
namespace {

using namespace internal;

// Binary search over an index sorted by the entries' names.
template <class T>
const T* Find(const T* table, const unsigned short* by_name, size_t n, std::string_view name,
              std::string_view (*key)(const T&)) {
  const unsigned short* end = by_name + n;
  // by_name holds positions in table, ordered by name, so the table keeps its own order. For
  // entries {"b", "a"} the index is {1, 0}, and a search for "a" stops at position 1.
  const unsigned short* it = std::lower_bound(
      by_name, end, name, [&](unsigned short i, std::string_view v) { return key(table[i]) < v; });
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end; the end must be ruled out before it is dereferenced.
  if (it == end || key(table[*it]) != name) return nullptr;
  return &table[*it];
}

bool InSorted(const std::string_view* list, size_t n, std::string_view name) {
  return std::binary_search(list, list + n, name);
}

// Static storage, because RestrictedKinds hands out spans over these arrays.
constexpr std::string_view kHookOnly[] = {"hook"};
constexpr std::string_view kShellhookOnly[] = {"shellhook"};

}  // namespace

std::span<const MethodInfo> Methods() { return {kMethods, kMethodCount}; }
std::span<const EventInfo> Events() { return {kEvents, kEventCount}; }
std::span<const FeatureInfo> Features() { return {kFeatures, kFeatureCount}; }
std::span<const ReasonInfo> Reasons() { return {kReasons, kReasonCount}; }
std::span<const RoomInfo> Rooms() { return {kRooms, kRoomCount}; }
std::span<const WitnessedCall> WitnessedCalls() { return {kWitnessed, kWitnessedCount}; }

const WitnessedCall* FindWitnessedCall(std::string_view method) {
  for (size_t i = 0; i < kWitnessedCount; i++)
    if (kWitnessed[i].method == method) return &kWitnessed[i];
  return nullptr;
}

const RoomInfo* FindRoom(std::string_view room) {
  for (size_t i = 0; i < kRoomCount; i++)
    if (kRooms[i].room == room) return &kRooms[i];
  return nullptr;
}

const MethodInfo* FindMethod(std::string_view name) {
  return Find<MethodInfo>(kMethods, kMethodsByName, kMethodCount, name,
                          [](const MethodInfo& m) { return m.name; });
}

const EventInfo* FindEvent(std::string_view name) {
  return Find<EventInfo>(kEvents, kEventsByName, kEventCount, name,
                         [](const EventInfo& e) { return e.name; });
}

const ReasonInfo* FindReason(std::string_view name) {
  return Find<ReasonInfo>(kReasons, kReasonsByName, kReasonCount, name,
                          [](const ReasonInfo& r) { return r.name; });
}

bool IsFeature(std::string_view name) {
  for (size_t i = 0; i < kFeatureCount; i++)
    if (kFeatures[i].name == name) return true;
  return false;
}

std::uint8_t KindBitOf(std::string_view kind) {
  if (kind == "face") return kKindFace;
  if (kind == "cli") return kKindCli;
  if (kind == "hook") return kKindHook;
  if (kind == "shellhook") return kKindShellhook;
  if (kind == "test") return kKindTest;
  return 0;
}

bool KindMayCall(std::string_view method, std::string_view kind) {
  const MethodInfo* m = FindMethod(method);
  // An unknown kind has bit 0, so the test fails for it. With kinds face and cli (1 | 2 = 3),
  // "cli" gives 3 & 2 = 2 and passes, while "hook" gives 3 & 4 = 0.
  return m != nullptr && (m->kinds & KindBitOf(kind)) != 0;
}

std::span<const std::string_view> RestrictedKinds(std::string_view method) {
  const MethodInfo* m = FindMethod(method);
  if (m == nullptr) return {};
  // Compares the whole set, not one bit: a method open to hook and test (4 | 16 = 20) does not
  // count as reserved. An unknown method also gives an empty span, so empty does not mean that
  // anyone may call it.
  if (m->kinds == kKindHook) return kHookOnly;
  if (m->kinds == kKindShellhook) return kShellhookOnly;
  return {};
}

// Answered from name lists of their own, not from MethodInfo::marks; the lists must be sorted for
// the search to work.
bool IsPeerVerified(std::string_view method) { return InSorted(kPeerVerified, kPeerVerifiedCount, method); }
bool IsShellOrigin(std::string_view method) { return InSorted(kShellOrigin, kShellOriginCount, method); }
std::span<const std::string_view> PeerVerifiedMethods() { return {kPeerVerified, kPeerVerifiedCount}; }
std::span<const std::string_view> ShellOriginMethods() { return {kShellOrigin, kShellOriginCount}; }
std::span<const std::string_view> OpenRecords() { return {kOpenRecords, kOpenRecordsCount}; }

}  // namespace quiv::nodeapi
