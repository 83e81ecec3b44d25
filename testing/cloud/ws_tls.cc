// Websocket sessions of the test cloud over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "testing/cloud/ws_session.h"

namespace quiv::testcloud {

void Upgrade(WsHandler handler, TlsStream&& stream, UpgradeRequest upgrade, HttpRequest req,
             std::uint64_t id) {
  StartWs(std::move(handler), std::move(stream), std::move(upgrade), std::move(req), id);
}

}  // namespace quiv::testcloud
