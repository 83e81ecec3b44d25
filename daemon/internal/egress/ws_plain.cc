// Websockets over plain TCP.
#include "internal/egress/ws_stream.h"

namespace quiv::egress {

base::Result<std::unique_ptr<WebSocket::Core>> OpenPlain(const base::Context& ctx, std::unique_ptr<Conn> conn,
                                                         const WsOpen& open) {
  // Taken before `conn` is moved from; it stays valid because the pointer changes hands while the
  // Conn stays in place.
  PlainStream& s = *conn->plain;
  return detail::Open(ctx, std::move(conn), std::move(s), false, open);
}

}  // namespace quiv::egress
