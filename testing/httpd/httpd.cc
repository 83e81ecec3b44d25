/*
 * Serves fixed pages and redirects over blocking sockets and logs each request it reads. One
 * thread accepts connections and gives each its own thread, which reads requests until the peer
 * closes, an error comes or keep-alive ends. The maps, the log, the connection list and the stop
 * flag share one mutex, so a test can add pages while a browser is loading. Teardown sets the
 * flag, shuts the sockets to end blocked reads, wakes the accept and joins the threads.
 */
#include "testing/httpd/httpd.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace quiv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Httpd::Impl {
  // Declared first so it is destroyed last, after the acceptor and the sockets built on it. It is
  // never run, as the operations here block in their own threads.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> pages;
  std::map<std::string, std::string> redirects;
  std::vector<Hit> hits;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<std::thread> threads;
  bool stopping = false;

  void Serve(std::shared_ptr<tcp::socket> sock) {
    // Kept across requests, because one read may take in the first bytes of the next request.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(*sock, buf, req, ec);
      if (ec) return;
      std::string host(req[http::field::host]);
      if (auto c = host.rfind(':'); c != std::string::npos) host.erase(c);
      std::string target(req.target());
      // Lookup ignores the query while the log keeps it: /a?x=1 is logged whole and finds the page
      // at /a.
      std::string path = target.substr(0, target.find('?'));
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      {
        std::lock_guard<std::mutex> l(mu);
        // Logged before the reply is sent, so a client that has its answer is already in the log.
        hits.push_back(Hit{host, target});
        auto it = pages.find(path);
        auto moved = redirects.find(path);
        // A redirect wins over a page at the same path.
        if (moved != redirects.end()) {
          res.result(http::status::found);
          res.set(http::field::location, moved->second);
        } else if (it == pages.end()) {
          res.result(http::status::not_found);
          res.set(http::field::content_type, "text/plain");
          res.body() = "not found";
        } else {
          res.result(http::status::ok);
          res.set(http::field::content_type, it->second.first);
          // Without this a reload could come from the browser's cache and leave no hit.
          res.set(http::field::cache_control, "no-store");
          res.body() = it->second.second;
        }
      }
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard<std::mutex> l(mu);
      // The destructor sets the flag under the same mutex, so a connection is either listed in
      // time to be shut down there or dropped here.
      if (ec || stopping) return;
      conns.push_back(sock);
      threads.emplace_back([this, sock] { Serve(sock); });
    }
  }
};

base::Result<std::unique_ptr<Httpd>> Httpd::Start(const std::string& address, int port) {
  std::unique_ptr<Httpd> h(new Httpd());
  h->impl_ = std::make_unique<Impl>();
  beast::error_code ec;
  auto at = asio::ip::make_address(address, ec);
  if (ec) return base::Fail("httpd: address: " + ec.message());
  tcp::endpoint ep(at, static_cast<unsigned short>(port));
  h->impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) h->impl_->acceptor.bind(ep, ec);
  if (!ec) h->impl_->acceptor.listen(64, ec);
  if (ec) return base::Fail("httpd: listen: " + ec.message());
  Impl* impl = h->impl_.get();
  impl->accept_thread = std::thread([impl] { impl->Accept(); });
  return h;
}

Httpd::~Httpd() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    for (auto& c : impl_->conns) {
      beast::error_code ec;
      c->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  // A blocking accept wakes on a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())), ec);
  }
  impl_->acceptor.close(ec);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  // Only the accept thread adds to this list, so it needs no mutex once that thread is joined;
  // holding it would block a handler that still has to take it.
  for (auto& t : impl_->threads) t.join();
}

int Httpd::Port() const { return impl_->acceptor.local_endpoint().port(); }

void Httpd::Redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->redirects[path] = location;
}

void Httpd::Page(const std::string& path, const std::string& content_type, const std::string& body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->pages[path] = {content_type, body};
}

std::vector<Hit> Httpd::Hits() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->hits;
}

size_t Httpd::HitsFor(const std::string& host) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  size_t n = 0;
  for (const auto& h : impl_->hits) n += h.host == host;
  return n;
}

}  // namespace quiv::testing
