// Package-private: one websocket connection of the test cloud, plain or TLS. Included only by
// ws_plain.cc and ws_tls.cc, each of which builds it for its own stream.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/cloud/sessions.h"

namespace quiv::testcloud {

class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Drop() = 0;
};

class Peer : public WsPeer {
 public:
  Peer(std::uint64_t id, HttpRequest req, std::weak_ptr<WsSessionBase> s)
      : id_(id), req_(std::move(req)), s_(std::move(s)) {}
  std::uint64_t Id() const override { return id_; }
  const HttpRequest& Upgrade() const override { return req_; }
  void Send(std::string text) override {
    if (auto s = s_.lock()) s->Send(std::move(text));
  }
  void Close(int code, std::string reason) override {
    if (auto s = s_.lock()) s->Close(code, std::move(reason));
  }
  void Drop() override {
    if (auto s = s_.lock()) s->Drop();
  }

 private:
  std::uint64_t id_;
  HttpRequest req_;
  std::weak_ptr<WsSessionBase> s_;
};

template <class Stream>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(WsHandler handler, Stream&& stream) : handler_(std::move(handler)), ws_(std::move(stream)) {}

  void Run(UpgradeRequest upgrade, HttpRequest req, std::uint64_t id) {
    namespace websocket = boost::beast::websocket;
    peer_ = std::make_shared<Peer>(id, std::move(req), this->weak_from_this());
    boost::beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    ws_.read_message_max(16u << 20);
    ws_.async_accept(upgrade, [self = this->shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->open_ = true;
      if (self->handler_.on_open) self->handler_.on_open(self->peer_);
      self->Read();
      self->Flush();
    });
  }

  void Send(std::string text) override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this(), text = std::move(text)]() mutable {
                        self->queue_.push_back(std::move(text));
                        self->Flush();
                      });
  }

  void Close(int code, std::string reason) override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
                        boost::beast::websocket::close_reason cr;
                        cr.code = static_cast<std::uint16_t>(code);
                        cr.reason = reason.substr(0, 123);
                        self->close_ = cr;
                        self->Flush();
                      });
  }

  void Drop() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->dropped_ = true;
      CloseLowest(boost::beast::get_lowest_layer(self->ws_));
    });
  }

 private:
  using error_code = boost::system::error_code;

  void Read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) {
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

  void Flush() {
    if (!open_ || writing_ || dropped_) return;
    if (!queue_.empty()) {
      writing_ = true;
      ws_.text(true);
      ws_.async_write(boost::asio::buffer(queue_.front()),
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
    if (close_ && !closing_) {
      closing_ = true;
      writing_ = true;
      ws_.async_close(*close_,
                      [self = this->shared_from_this()](const error_code&) { self->writing_ = false; });
    }
  }

  WsHandler handler_;
  boost::beast::websocket::stream<Stream> ws_;
  boost::beast::flat_buffer buf_;
  std::shared_ptr<Peer> peer_;
  std::deque<std::string> queue_;
  std::optional<boost::beast::websocket::close_reason> close_;
  bool open_ = false, writing_ = false, closing_ = false, dropped_ = false, ended_ = false;
};

template <class Stream>
void StartWs(WsHandler handler, Stream&& stream, UpgradeRequest upgrade, HttpRequest req, std::uint64_t id) {
  auto ws = std::make_shared<WsSession<Stream>>(std::move(handler), std::move(stream));
  ws->Run(std::move(upgrade), std::move(req), id);
}

}  // namespace quiv::testcloud
