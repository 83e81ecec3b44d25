// Websockets over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "internal/egress/ws_stream.h"

namespace quiv::egress {

// Opens a websocket over a connection's TLS stream by passing both to detail::Open.
base::Result<std::unique_ptr<WebSocket::Core>> OpenTls(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                                       const WsOpen& open) {
  // Bound before the call, because conn may already be moved from when the other arguments are
  // evaluated.
  TlsStream& s = *conn->tls;
  return detail::Open(ctx, std::move(conn), std::move(s), true, open);
}

}  // namespace quiv::egress
