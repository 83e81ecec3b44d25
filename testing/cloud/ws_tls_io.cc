// Websocket sessions of the test cloud over TLS: their reads and writes.
#include <boost/beast/websocket/ssl.hpp>

#include "testing/cloud/ws_session_io.h"

namespace quiv::testcloud {

template void WsSession<TlsStream>::Read();
template void WsSession<TlsStream>::Flush();

}  // namespace quiv::testcloud
