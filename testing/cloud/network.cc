// The test cloud's listeners: a plain and a TLS acceptor on loopback per service, the server TLS
// context with the loopback certificate, and the threads that run the io_context.
#include "testing/cloud/network.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "testing/cloud/sessions.h"

namespace quiv::testcloud {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class AsioNetwork final : public Network {
 public:
  explicit AsioNetwork(Core& core) : core_(core) {}

  ~AsioNetwork() override {
    stopped_ = true;
    asio::post(ioc_, [this] {
      for (auto& l : listeners_) {
        error_code ec;
        l.acceptor->close(ec);
      }
    });
    ioc_.stop();
    for (auto& t : threads_) t.join();
    listeners_.clear();
  }

  base::Status Bind(const std::vector<std::string>& services) {
    error_code ec;
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.use_certificate_chain(asio::buffer(core_.pki.leaf_pem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(core_.pki.leaf_key_pem), ssl::context::pem, ec);
    if (ec) return base::Failf("testcloud: tls set-up: {}", ec.message());
    for (const auto& service : services) {
      for (int tls = 0; tls < 2; ++tls) {
        auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor->open(ep.protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return base::Failf("testcloud: listen for {}: {}", service, ec.message());
        ports_[{service, tls == 1}] = acceptor->local_endpoint().port();
        listeners_.push_back(Listener{service, tls == 1, std::move(acceptor)});
      }
      services_.push_back(service);
    }
    return {};
  }

  unsigned short Port(std::string_view service, bool tls) const override {
    auto it = ports_.find({std::string(service), tls});
    return it == ports_.end() ? 0 : it->second;
  }

  std::vector<std::string> Services() const override { return services_; }

  void Serve(int threads) override {
    {
      std::lock_guard lock(mu_);
      for (auto& l : listeners_) Accept(l);
    }
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { ioc_.run(); });
  }

  base::Status SetListening(std::string_view service, bool on) override {
    std::lock_guard lock(mu_);
    for (auto& l : listeners_) {
      if (l.service != service) continue;
      error_code ec;
      if (!on) {
        l.acceptor->close(ec);
        continue;
      }
      if (l.acceptor->is_open()) continue;
      // The aborted accept of the closed acceptor may still be queued; it must find its own object.
      retired_.push_back(std::move(l.acceptor));
      l.acceptor = std::make_unique<tcp::acceptor>(ioc_);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), ports_[{l.service, l.tls}]);
      l.acceptor->open(ep.protocol(), ec);
      if (!ec) l.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) l.acceptor->bind(ep, ec);
      if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return base::Failf("testcloud: listen again for {}: {}", l.service, ec.message());
      Accept(l);
    }
    return {};
  }

 private:
  struct Listener {
    std::string service;
    bool tls = false;
    std::unique_ptr<tcp::acceptor> acceptor;
  };

  // Under mu_.
  void Accept(Listener& l) {
    tcp::acceptor* a = l.acceptor.get();
    a->async_accept(asio::make_strand(ioc_), [this, &l, a](const error_code& ec, tcp::socket socket) {
      std::lock_guard lock(mu_);
      if (ec || l.acceptor.get() != a || !a->is_open()) return;  // closed at stop, or stopped listening
      if (!stopped_) {
        // Each frame is written at once, as a real relay's is: a small write never waits on the
        // peer's delayed acknowledgement of the one before it.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (l.tls) {
          ServeTls(&core_, l.service, std::move(socket), tls_);
        } else {
          ServePlain(&core_, l.service, std::move(socket));
        }
      }
      Accept(l);
    });
  }

  Core& core_;
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  std::mutex mu_;                    // the listeners' acceptors, once Serve has begun
  std::vector<Listener> listeners_;  // filled by Bind; only the acceptors change once Serve has begun
  std::vector<std::unique_ptr<tcp::acceptor>> retired_;
  std::map<std::pair<std::string, bool>, unsigned short> ports_;
  std::vector<std::string> services_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

base::Result<std::unique_ptr<Network>> Listen(Core& core, const std::vector<std::string>& services) {
  auto net = std::make_unique<AsioNetwork>(core);
  if (auto st = net->Bind(services); !st) return base::Fail(st.error());
  return std::unique_ptr<Network>(std::move(net));
}

}  // namespace quiv::testcloud
