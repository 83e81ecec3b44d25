// Package-private: the reads and writes of a websocket session.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>

#include "testing/cloud/ws_session.h"

namespace quiv::testcloud {

// Two chains of completions drive an open session, each keeping it alive through self. Read starts
// itself again after every message until an error ends the loop and reports the close, while Flush
// sends one queued message at a time. Neither takes a lock, so both must run on the stream's
// executor.
template <class Stream>
void WsSession<Stream>::Read() {
  ws_.async_read(buf_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) {
      // 1006 is the protocol's code for a connection lost without a close frame.
      int code = 1006;
      std::string reason;
      if (ec == boost::beast::websocket::error::closed) {
        code = self->ws_.reason().code;
        reason = std::string(self->ws_.reason().reason.c_str());
      }
      if (!self->ended_) {
        self->ended_ = true;
        if (self->handler_.on_close) self->handler_.on_close(self->peer_, code, reason);
      }
      return;
    }
    std::string text = boost::beast::buffers_to_string(self->buf_.data());
    self->buf_.consume(self->buf_.size());
    if (self->handler_.on_text) self->handler_.on_text(self->peer_, text);
    self->Read();
  });
}

template <class Stream>
void WsSession<Stream>::Flush() {
  if (!open_ || writing_ || dropped_) return;
  if (!queue_.empty()) {
    writing_ = true;
    ws_.binary(queue_.front().first);
    // The buffer only points at the payload, so its entry stays in the queue until the write
    // completes.
    ws_.async_write(boost::asio::buffer(queue_.front().second),
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      self->writing_ = false;
                      self->queue_.pop_front();
                      if (ec) {
                        self->queue_.clear();
                        return;
                      }
                      self->Flush();
                    });
    return;
  }
  // Reached only with the queue empty: with two messages waiting, both are written before the
  // close frame.
  if (close_ && !closing_) {
    closing_ = true;
    writing_ = true;
    ws_.async_close(*close_,
                    [self = this->shared_from_this()](const error_code&) { self->writing_ = false; });
  }
}

}  // namespace quiv::testcloud
