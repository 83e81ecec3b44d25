// Plain HTTP sessions of the test cloud, and the HTTP message helpers both session kinds use.
#include "testing/cloud/http_session.h"

#include "internal/egress/url.h"

namespace quiv::testcloud {

namespace http = boost::beast::http;

namespace {

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

HttpRequest ToRequest(const std::string& service, bool tls, const UpgradeRequest& msg) {
  HttpRequest r;
  r.service = service;
  r.tls = tls;
  r.method = std::string(View(msg.method_string()));
  r.target = std::string(View(msg.target()));
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    r.raw_query = r.target.substr(q + 1);
    r.query = egress::ParseQuery(r.raw_query);
  }
  for (const auto& f : msg)
    r.headers.emplace_back(Lower(View(f.name_string())), std::string(View(f.value())));
  r.body = msg.body();
  return r;
}

http::response<http::string_body> ToMessage(const HttpResponse& res, bool keep_alive) {
  http::response<http::string_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  msg.set(http::field::server, "quivlets-test-cloud");
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  msg.body() = res.body;
  msg.keep_alive(keep_alive);
  msg.prepare_payload();
  return msg;
}

void CloseLowest(boost::beast::tcp_stream& s) {
  boost::system::error_code ec;
  s.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.close();
}

void ServePlain(Core* core, std::string service, boost::asio::ip::tcp::socket socket) {
  std::make_shared<HttpSession<PlainStream>>(core, std::move(service), false, PlainStream(std::move(socket)))
      ->Start();
}

}  // namespace quiv::testcloud
