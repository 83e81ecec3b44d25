// Package-private: the seams between the test cloud's network files. Each session kind is built in
// a file of its own (plain and TLS HTTP, plain and TLS websocket), so that no one file instantiates
// the whole of Boost.Beast: network.cc hands an accepted connection to Serve*, and an HTTP session
// hands an upgrade request to Upgrade*.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "testing/cloud/core.h"

namespace quiv::testcloud {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Serves HTTP on an accepted connection of a service (http_plain.cc, http_tls.cc).
void ServePlain(Core* core, std::string service, boost::asio::ip::tcp::socket socket);
void ServeTls(Core* core, std::string service, boost::asio::ip::tcp::socket socket,
              boost::asio::ssl::context& tls);

// Takes over a connection whose request asked for a websocket that the handler accepts
// (ws_plain.cc, ws_tls.cc).
void Upgrade(WsHandler handler, PlainStream&& stream, UpgradeRequest upgrade, HttpRequest req,
             std::uint64_t id);
void Upgrade(WsHandler handler, TlsStream&& stream, UpgradeRequest upgrade, HttpRequest req,
             std::uint64_t id);

// The HTTP message helpers both HTTP session files use (http_plain.cc).
HttpRequest ToRequest(const std::string& service, bool tls, const UpgradeRequest& msg);
boost::beast::http::response<boost::beast::http::string_body> ToMessage(const HttpResponse& res,
                                                                        bool keep_alive);
void CloseLowest(boost::beast::tcp_stream& s);

}  // namespace quiv::testcloud
