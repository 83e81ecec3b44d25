// Websocket sessions of the test cloud over TLS: their opening. The reads and writes are built in
// ws_tls_io.cc.
#include <boost/beast/websocket/ssl.hpp>

#include "testing/cloud/ws_session_accept.h"

namespace quiv::testcloud {

void Upgrade(WsHandler handler, TlsStream&& stream, UpgradeRequest upgrade, HttpRequest req,
             std::uint64_t id) {
  StartWs(std::move(handler), std::move(stream), std::move(upgrade), std::move(req), id);
}

}  // namespace quiv::testcloud
