/*
 * Routes each callback of the social link to either the direct-message engine or the room engine.
 * Pulses, typing and read-gate questions go by an exact scope match, statuses by chat type in any
 * letter case, and changes by what their JSON data names. Whatever is not recognised as a room's
 * falls to the direct side. Link state reaches both sides, while policy questions go to the direct
 * side alone.
 */
#include "internal/channels/router.h"

#include <utility>

#include "internal/channels/engine.h"
#include "internal/dm/engine.h"
#include "internal/dm/helpers.h"

namespace quiv::channels {

namespace {

constexpr const char* kRoom = "channel";

// Folds ASCII letters only, so the result doesn't depend on the locale. Lengths must match first,
// so "channels" or " channel" is not equal to "channel".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The sides and their lambdas hold shared pointers, so both engines live at least as long as the
// router.
std::shared_ptr<Router> Router::New(std::shared_ptr<dm::Engine> direct, std::shared_ptr<Engine> rooms) {
  DirectSide d;
  d.opener = direct;
  d.sink = direct;
  d.policy = direct;
  d.read_gate = [direct](const std::string& scope, const std::string& id) {
    return direct->ReadGate(scope, id);
  };
  RoomSide r;
  r.opener = rooms;
  r.sink = rooms;
  r.owns = [rooms](const std::string& id) { return rooms->Owns(id); };
  r.read_gate = [rooms](const std::string& room) { return rooms->ReadGate(room); };
  r.read_elsewhere = [rooms](const std::string& room, const std::vector<std::string>& ids) {
    rooms->ReadElsewhere(room, ids);
  };
  return std::make_shared<Router>(std::move(d), std::move(r));
}

Router::Router(DirectSide direct, RoomSide rooms) : dm_(std::move(direct)), ch_(std::move(rooms)) {}

base::Result<socketlink::Opened> Router::Open(const base::Context& ctx, const socketlink::Pulse& pulse) {
  if (pulse.scope == kRoom) return ch_.opener->Open(ctx, pulse);
  return dm_.opener->Open(ctx, pulse);
}

bool Router::KeyAtHand(const socketlink::Pulse& pulse) {
  return pulse.scope == kRoom ? ch_.opener->KeyAtHand(pulse) : dm_.opener->KeyAtHand(pulse);
}

void Router::FetchKey(const base::Context& ctx, const socketlink::Pulse& pulse) {
  if (pulse.scope == kRoom) return ch_.opener->FetchKey(ctx, pulse);
  dm_.opener->FetchKey(ctx, pulse);
}

base::Result<socketlink::Opened> Router::OpenFetched(const base::Context& ctx,
                                                     const socketlink::Pulse& pulse) {
  if (pulse.scope == kRoom) return ch_.opener->OpenFetched(ctx, pulse);
  return dm_.opener->OpenFetched(ctx, pulse);
}

void Router::OnReceived(const base::Context& ctx, const socketlink::Received& received) {
  if (received.pulse.scope == kRoom) return ch_.sink->OnReceived(ctx, received);
  dm_.sink->OnReceived(ctx, received);
}

void Router::OnStatus(const socketlink::Status& status) {
  // Looser than the scope checks: "CHANNEL" goes to the rooms here, but as a pulse scope it goes
  // to the direct side.
  if (EqualFold(status.chat_type, kRoom)) return ch_.sink->OnStatus(status);
  dm_.sink->OnStatus(status);
}

void Router::OnTyping(const socketlink::Typing& typing) {
  if (typing.scope == kRoom) return ch_.sink->OnTyping(typing);
  dm_.sink->OnTyping(typing);
}

// Data that doesn't parse leaves every id empty and so answers false, which sends the change to
// the direct side.
bool Router::NamesRoomMessage(const std::string& data) const {
  std::string id, alt, room;
  if (auto m = dm::Members(data)) {
    id = dm::IDOf(dm::RawOf(*m, "message_id"));
    alt = dm::IDOf(dm::RawOf(*m, "messageId"));
    room = dm::IDOf(dm::RawOf(*m, "channel_id"));
  }
  // "messageId" counts only when "message_id" gives nothing: {"message_id":"","messageId":600} is
  // looked up as 600.
  if (id.empty()) id = alt;
  if (id.empty()) return false;
  // A usable room id settles it without asking the room engine; with room "0" or none, message 600
  // is a room's only if `owns` says so.
  return (!room.empty() && room != "0") || (ch_.owns && ch_.owns(id));
}

void Router::Changed(const socketlink::Change& change) {
  if (NamesRoomMessage(change.data)) return ch_.sink->Changed(change);
  dm_.sink->Changed(change);
}

void Router::OnFrame(const socketlink::Frame& frame) {
  if (frame.type == "conversation_read") {
    if (auto r = dm::ParseConversationRead(frame.data); r && r->scope == kRoom) {
      // A room read ends here even when no callback is set, so the direct side never sees it.
      if (ch_.read_elsewhere) ch_.read_elsewhere(r->target, r->ids);
      return;
    }
  }
  dm_.sink->OnFrame(frame);
}

void Router::State(const socketlink::LinkState& state) {
  dm_.sink->State(state);
  ch_.sink->State(state);
}

bool Router::Blocked(const std::string& atom) { return dm_.policy->Blocked(atom); }

bool Router::Muted(const std::string& scope, const std::string& id) { return dm_.policy->Muted(scope, id); }

bool Router::ReadGate(const std::string& scope, const std::string& id) {
  // A side with no gate set answers false.
  if (scope == kRoom) return ch_.read_gate && ch_.read_gate(id);
  return dm_.read_gate && dm_.read_gate(scope, id);
}

}  // namespace quiv::channels
