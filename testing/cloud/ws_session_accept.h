// Package-private: the opening of a websocket session (the accept of the upgrade).
#pragma once

#include "testing/cloud/ws_session.h"

namespace quiv::testcloud {

template <class Stream>
void WsSession<Stream>::Run(UpgradeRequest upgrade, HttpRequest req, std::uint64_t id) {
  namespace websocket = boost::beast::websocket;
  peer_ = std::make_shared<Peer>(id, std::move(req), this->weak_from_this());
  boost::beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
  ws_.read_message_max(16u << 20);
  if (handler_.on_ping) {
    // Called only from within the stream's own reads, while the session is alive.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) handler_.on_ping(peer_);
    });
  }
  ws_.async_accept(upgrade, [self = this->shared_from_this()](const error_code& ec) {
    if (ec) return;
    self->open_ = true;
    if (self->handler_.on_open) self->handler_.on_open(self->peer_);
    self->Read();
    self->Flush();
  });
}

template <class Stream>
void StartWs(WsHandler handler, Stream&& stream, UpgradeRequest upgrade, HttpRequest req, std::uint64_t id) {
  auto ws = std::make_shared<WsSession<Stream>>(std::move(handler), std::move(stream));
  ws->Run(std::move(upgrade), std::move(req), id);
}

}  // namespace quiv::testcloud
