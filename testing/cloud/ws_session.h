// Package-private: one websocket connection of the test cloud, plain or TLS. Its opening and its
// reads and writes are defined apart (ws_session_accept.h, ws_session_io.h), so that the TLS kind,
// the heaviest, is built in two files (ws_tls.cc, ws_tls_io.cc); the plain kind is built whole in
// ws_plain.cc.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/cloud/sessions.h"
#include "testing/cloud/ws_gate.h"

namespace quiv::testcloud {

class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void SendBinary(std::string bytes) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Drop() = 0;
  virtual void PauseReads(bool paused) = 0;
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
  void SendBinary(std::string bytes) override {
    if (auto s = s_.lock()) s->SendBinary(std::move(bytes));
  }
  void Close(int code, std::string reason) override {
    if (auto s = s_.lock()) s->Close(code, std::move(reason));
  }
  void Drop() override {
    if (auto s = s_.lock()) s->Drop();
  }
  void PauseReads(bool paused) override {
    if (auto s = s_.lock()) s->PauseReads(paused);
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

  void Run(UpgradeRequest upgrade, HttpRequest req, std::uint64_t id);  // ws_session_accept.h

  void Send(std::string text) override { Queue(std::move(text), false); }
  void SendBinary(std::string bytes) override { Queue(std::move(bytes), true); }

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

  // Paused, nothing the peer sends is read, not even a close or a ping; a cut still ends the session.
  // A close of our own waits for the answer until reads resume.
  void PauseReads(bool paused) override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this(), paused] { self->ws_.next_layer().Shut(paused); });
  }

  void Drop() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->dropped_ = true;
      CloseLowest(boost::beast::get_lowest_layer(self->ws_));
    });
  }

 private:
  using error_code = boost::system::error_code;

  void Queue(std::string payload, bool binary) {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this(), payload = std::move(payload), binary]() mutable {
                        self->queue_.emplace_back(binary, std::move(payload));
                        self->Flush();
                      });
  }

  void Read();   // ws_session_io.h
  void Flush();  // ws_session_io.h

  WsHandler handler_;
  boost::beast::websocket::stream<Gated<Stream>> ws_;
  boost::beast::flat_buffer buf_;
  std::shared_ptr<Peer> peer_;
  std::deque<std::pair<bool, std::string>> queue_;  // (binary, payload)
  std::optional<boost::beast::websocket::close_reason> close_;
  bool open_ = false, writing_ = false, closing_ = false, dropped_ = false, ended_ = false;
};

}  // namespace quiv::testcloud
