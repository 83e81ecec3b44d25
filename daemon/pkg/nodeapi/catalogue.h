// The catalogue of the local API as lookup tables: every method with its family, feature, allowed
// client kinds and marks, every event, feature and reason. The tables are generated constant data:
// nothing writes them, so any task may read them without a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::nodeapi {

// The client kinds as bits of MethodInfo::kinds.
enum KindBit : std::uint8_t {
  kKindFace = 1 << 0,
  kKindCli = 1 << 1,
  kKindHook = 1 << 2,
  kKindShellhook = 1 << 3,
  kKindTest = 1 << 4,
};

// Marks of a method, as bits of MethodInfo::marks.
enum Mark : std::uint32_t {
  kMarkPeerVerified = 1 << 0,  // P: only from a peer that passed the code-signature check
  kMarkShellOrigin = 1 << 1,   // O: made by the menu-bar app itself, never by its web front end
  kMarkSignedOut = 1 << 2,     // S: allowed while no account is signed in (otherwise gated)
  kMarkStream = 1 << 3,        // R: a stream of frequent calls on the connection's own proof
  kMarkWitness = 1 << 4,       // W: params carry a `witness`
  kMarkGesture = 1 << 5,       // G: params carry a `gesture`
  kMarkClick = 1 << 6,         // C: params carry a `click`
  kMarkLongRunning = 1 << 7,   // handled on a task of its own (talk.start, wake.detected, media.save)
  kMarkLinkRefuse = 1 << 8,    // w:refuse: insecure_link while the Companion link is plain
  kMarkLinkQueue = 1 << 9,     // w:queue: accepted; what it sends waits for a protected link
  kMarkLinkClassA = 1 << 10,   // w:class_a: routes of class A refused on a plain link
};

struct MethodInfo {
  std::string_view name;
  std::string_view family;   // the first segment of the name
  std::string_view group;    // the catalogue heading the method is listed under
  std::string_view feature;  // empty for the base contract
  std::string_view params_type;
  std::string_view result_type;
  std::uint8_t kinds;                         // KindBit set
  std::uint32_t marks;                        // Mark set
  std::span<const std::string_view> reasons;  // the reasons its handler may answer besides the general ones
  // Decodes params (a JSON object) into the method's params record and checks it. The fault text
  // suits "invalid params: " + text.
  base::Status (*decode_params)(const nlohmann::json& params, DecodeMode mode);
  // Whether the params record is still carried as raw JSON (its definition not yet transcribed).
  bool params_open;

  bool Has(Mark m) const { return (marks & m) != 0; }
};

struct EventInfo {
  std::string_view name;
  std::string_view area;
  std::string_view data_type;
  bool relay_only;  // sent only to the in-process relay of a phone viewer, never on the socket
};

struct FeatureInfo {
  std::string_view name;
  std::string_view meaning;
};

// One room of the room gate: it opens only where its feature is advertised and what it needs holds.
struct RoomInfo {
  std::string_view room;
  std::string_view feature;
  bool secure;     // only over the encrypted Companion link
  bool keyed;      // not while the key is locked (or another account's)
  bool companion;  // needs a Companion connected for the account
  bool droplet;    // lives on the user's own droplet; the cloud Companion does not carry it
};

// Where a witnessed call's subject lies in its params, for the app that mints the witness (the
// catalogue's witnessed table: every method marked W and not O).
struct WitnessedCall {
  std::string_view method;
  std::string_view subject;   // a params member ("ops.0.op_id": op_id of the first of ops), or empty
  std::string_view constant;  // the fixed subject when there is no member ("resume"), or empty
  std::string_view digest;    // the params member bound into the MAC, or empty
};

enum class Retry : std::uint8_t {
  kUnstated,  // the reason's handlers choose
  kFalse,
  kTrue,
  kVaries,
  kFamily,  // stated with the family that sends it
};

struct ReasonInfo {
  std::string_view name;
  std::string_view area;
  std::string_view meaning;  // empty when none is given
  Retry retry;
};

std::span<const MethodInfo> Methods();            // in catalogue order (199)
std::span<const EventInfo> Events();              // in catalogue order (77)
std::span<const FeatureInfo> Features();          // 33
std::span<const ReasonInfo> Reasons();            // in the enumeration's order (101)
std::span<const RoomInfo> Rooms();                // the room gate's table
std::span<const WitnessedCall> WitnessedCalls();  // in the table's order (18)

// nullptr when the name is not in the catalogue.
const MethodInfo* FindMethod(std::string_view name);
const EventInfo* FindEvent(std::string_view name);
const ReasonInfo* FindReason(std::string_view name);
// nullptr for a room the gate does not list (it always opens).
const RoomInfo* FindRoom(std::string_view room);
// nullptr for a method the witnessed table does not list.
const WitnessedCall* FindWitnessedCall(std::string_view method);
bool IsFeature(std::string_view name);

// The kind bit of a client kind word; 0 for a word outside the list.
std::uint8_t KindBitOf(std::string_view kind);
// Whether a client of the kind may call the method (false for a method outside the catalogue or a
// kind outside the list).
bool KindMayCall(std::string_view method, std::string_view kind);
// The restriction table: the kinds a method is reserved for (wb.hook -> hook, wb.shellhook ->
// shellhook); empty for every other method.
std::span<const std::string_view> RestrictedKinds(std::string_view method);

// The peer-verified set (28 methods marked P) and the shell-origin set (9 marked O).
bool IsPeerVerified(std::string_view method);
bool IsShellOrigin(std::string_view method);
std::span<const std::string_view> PeerVerifiedMethods();
std::span<const std::string_view> ShellOriginMethods();

// The names of records still carried as raw JSON (not yet transcribed); empty in a strict build.
std::span<const std::string_view> OpenRecords();

}  // namespace quiv::nodeapi
