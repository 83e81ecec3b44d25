// Plain websocket sessions of the test cloud.
#include "testing/cloud/ws_session_accept.h"
#include "testing/cloud/ws_session_io.h"

namespace quiv::testcloud {

void Upgrade(WsHandler handler, PlainStream&& stream, UpgradeRequest upgrade, HttpRequest req,
             std::uint64_t id) {
  StartWs(std::move(handler), std::move(stream), std::move(upgrade), std::move(req), id);
}

}  // namespace quiv::testcloud
