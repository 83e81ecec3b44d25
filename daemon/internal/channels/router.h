// The social link's one stream of callbacks split between the direct-message engine and the room
// engine, call by call: the router is the link's sink, opener, policy and read gate while both
// engines exist. It keeps no state of its own and takes no lock; each engine guards its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/socketlink/link.h"

namespace quiv::dm {
class Engine;
}

namespace quiv::channels {

class Engine;

class Router final : public socketlink::Opener, public socketlink::Sink, public socketlink::Policy {
 public:
  // The direct side takes every call that is not the rooms', and answers the policy alone.
  struct DirectSide {
    std::shared_ptr<socketlink::Opener> opener;
    std::shared_ptr<socketlink::Sink> sink;
    std::shared_ptr<socketlink::Policy> policy;
    std::function<bool(const std::string& scope, const std::string& id)> read_gate;
  };
  struct RoomSide {
    std::shared_ptr<socketlink::Opener> opener;
    std::shared_ptr<socketlink::Sink> sink;
    std::function<bool(const std::string& message_id)> owns;
    std::function<bool(const std::string& room)> read_gate;
    std::function<void(const std::string& room, const std::vector<std::string>& ids)> read_elsewhere;
  };

  // Over the two engines (both must be given).
  static std::shared_ptr<Router> New(std::shared_ptr<dm::Engine> direct, std::shared_ptr<Engine> rooms);
  Router(DirectSide direct, RoomSide rooms);

  base::Result<socketlink::Opened> Open(const base::Context& ctx, const socketlink::Pulse& pulse) override;
  bool KeyAtHand(const socketlink::Pulse& pulse) override;
  void FetchKey(const base::Context& ctx, const socketlink::Pulse& pulse) override;
  base::Result<socketlink::Opened> OpenFetched(const base::Context& ctx,
                                               const socketlink::Pulse& pulse) override;
  void OnReceived(const base::Context& ctx, const socketlink::Received& received) override;
  void OnStatus(const socketlink::Status& status) override;
  void OnTyping(const socketlink::Typing& typing) override;
  void Changed(const socketlink::Change& change) override;
  void OnFrame(const socketlink::Frame& frame) override;
  // Both engines hear it, the direct one first.
  void State(const socketlink::LinkState& state) override;
  bool Blocked(const std::string& atom) override;
  // Rooms are never muted for the link: the room mute set only marks the listed rooms.
  bool Muted(const std::string& scope, const std::string& id) override;
  // The link's read-gate callback.
  bool ReadGate(const std::string& scope, const std::string& id);

  // Whether a change's data names a room message: its message id, when it has one, is held by the
  // room engine or comes with a room id other than "0".
  bool NamesRoomMessage(const std::string& data) const;

 private:
  DirectSide dm_;
  RoomSide ch_;
};

}  // namespace quiv::channels
