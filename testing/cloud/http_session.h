// Package-private: one HTTP connection of the test cloud, plain or TLS. Included only by
// http_plain.cc and http_tls.cc, each of which builds it for its own stream.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "testing/cloud/sessions.h"

namespace quiv::testcloud {

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Core* core, std::string service, bool tls, Stream&& stream)
      : core_(core),
        service_(std::move(service)),
        tls_(tls),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                if (ec) return self->Close();
                                self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  using error_code = boost::system::error_code;

  void Read() {
    parser_.emplace();
    parser_->body_limit(80u << 20);  // a sealed 64 MiB upload is a little over 64 MiB
    boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    boost::beast::http::async_read(stream_, buf_, *parser_,
                                   [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                                     if (ec) return self->Close();
                                     self->OnRequest();
                                   });
  }

  void OnRequest() {
    msg_ = parser_->release();
    // The body moves over rather than being copied: an upload's is tens of megabytes.
    std::string body = std::move(msg_.body());
    msg_.body().clear();
    req_ = ToRequest(service_, tls_, msg_);
    req_.body = std::move(body);
    if (boost::beast::websocket::is_upgrade(msg_)) return OnUpgrade();
    plan_ = core_->PlanFor(req_);
    if (plan_.delay.count() > 0) {
      boost::beast::get_lowest_layer(stream_).expires_never();
      timer_.expires_after(plan_.delay);
      timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
        if (ec) return;
        self->Answer();
      });
      return;
    }
    Answer();
  }

  void Answer() {
    if (plan_.cut == Scripted::Cut::kBeforeAnswer) {
      core_->NoteStatus(plan_.seq, 0);
      return Close();
    }
    HttpResponse res = plan_.response ? *plan_.response : core_->RouteAnswer(req_);
    if (res.pacing && plan_.cut == Scripted::Cut::kNone) return Paced(std::move(res));
    core_->NoteStatus(plan_.seq, plan_.cut == Scripted::Cut::kNone ? res.status : 0);
    boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    if (plan_.cut == Scripted::Cut::kMidBody) {
      auto head = ToMessage(res, false);
      std::string raw = "HTTP/1.1 " + std::to_string(res.status) + " Scripted\r\n";
      for (const auto& f : head) {
        raw.append(f.name_string().data(), f.name_string().size()).append(": ");
        raw.append(f.value().data(), f.value().size()).append("\r\n");
      }
      raw.append("\r\n").append(res.body.substr(0, res.body.size() / 2));
      raw_ = std::make_shared<std::string>(std::move(raw));
      boost::asio::async_write(
          stream_, boost::asio::buffer(*raw_),
          [self = this->shared_from_this()](const error_code&, std::size_t) { self->Close(); });
      return;
    }
    bool keep = msg_.keep_alive();
    res_ = std::make_shared<Response>(ToMessage(res, keep));
    boost::beast::http::async_write(
        stream_, *res_, [self = this->shared_from_this(), keep](const error_code& ec, std::size_t) {
          if (ec || !keep) return self->Close();
          self->Read();
        });
  }

  // A paced answer: its own head (the Content-Length it is told to say), the body in pieces with
  // pauses, and a hold where it stalls. The connection is closed after it.
  void Paced(HttpResponse res) {
    pacing_ = *res.pacing;
    if (pacing_.stall_before_headers) {
      core_->NoteStatus(plan_.seq, 0);
      return Hold();
    }
    core_->NoteStatus(plan_.seq, res.status);
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                       std::string(reason.data(), reason.size()) + "\r\nServer: quivlets-test-cloud\r\n";
    for (const auto& [k, v] : res.headers) {
      if (Lower(k) == "content-length" || Lower(k) == "connection") continue;
      head.append(k).append(": ").append(v).append("\r\n");
    }
    head += "Content-Length: " + std::to_string(pacing_.content_length.value_or(res.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    raw_ = std::make_shared<std::string>(std::move(head));
    body_ = std::move(res.body);
    until_ = pacing_.stall_at ? std::min(*pacing_.stall_at, body_.size()) : body_.size();
    sent_ = 0;
    if (pacing_.head_delay.count() > 0) {
      boost::beast::get_lowest_layer(stream_).expires_never();
      timer_.expires_after(pacing_.head_delay);
      timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
        if (ec) return;
        self->PacedHead();
      });
      return;
    }
    PacedHead();
  }

  void PacedHead() {
    boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    boost::asio::async_write(stream_, boost::asio::buffer(*raw_),
                             [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                               if (ec) return self->Close();
                               self->PacedBody();
                             });
  }

  void PacedBody() {
    if (sent_ >= until_) {
      if (pacing_.stall_at) return Hold();
      return Close();
    }
    std::size_t n = until_ - sent_;
    if (pacing_.piece_bytes > 0) n = std::min(n, pacing_.piece_bytes);
    boost::beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    boost::asio::async_write(stream_, boost::asio::buffer(body_.data() + sent_, n),
                             [self = this->shared_from_this(), n](const error_code& ec, std::size_t) {
                               if (ec) return self->Close();
                               self->sent_ += n;
                               if (self->pacing_.piece_gap.count() == 0 || self->sent_ >= self->until_)
                                 return self->PacedBody();
                               self->timer_.expires_after(self->pacing_.piece_gap);
                               self->timer_.async_wait([self](const error_code& e) {
                                 if (e) return;
                                 self->PacedBody();
                               });
                             });
  }

  // Keeps the connection open without a byte more, until the client goes away (or the cloud stops).
  void Hold() {
    boost::beast::get_lowest_layer(stream_).expires_never();
    stream_.async_read_some(boost::asio::buffer(hold_buf_),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Hold();
                            });
  }

  void OnUpgrade() {
    auto handler = core_->SocketFor(req_);
    LogEntry entry = core_->MakeEntry(req_);
    entry.websocket = true;
    std::optional<HttpResponse> refusal;
    if (!handler) {
      refusal = HttpResponse::Json(404, {{"error", "no_socket_here"}});
    } else if (handler->on_upgrade) {
      refusal = handler->on_upgrade(req_);
    }
    entry.status = refusal ? std::max(refusal->status, 0) : 101;
    core_->Append(std::move(entry));
    if (refusal && refusal->status < 0) return Close();  // a scripted cut
    if (refusal) {
      res_ = std::make_shared<Response>(ToMessage(*refusal, false));
      boost::beast::http::async_write(
          stream_, *res_,
          [self = this->shared_from_this()](const error_code&, std::size_t) { self->Close(); });
      return;
    }
    Upgrade(std::move(*handler), std::move(stream_), std::move(msg_), std::move(req_), core_->NextPeer());
  }

  void Close() {
    timer_.cancel();
    CloseLowest(boost::beast::get_lowest_layer(stream_));
  }

  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  Core* core_;
  std::string service_;
  bool tls_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  UpgradeRequest msg_;
  HttpRequest req_;
  Plan plan_;
  std::shared_ptr<Response> res_;
  std::shared_ptr<std::string> raw_;
  Pacing pacing_;
  std::string body_;  // of a paced answer
  std::size_t sent_ = 0, until_ = 0;
  char hold_buf_[512];
};

}  // namespace quiv::testcloud
