// HTTPS sessions of the test cloud.
#include "testing/cloud/http_session.h"

namespace quiv::testcloud {

void ServeTls(Core* core, std::string service, boost::asio::ip::tcp::socket socket,
              boost::asio::ssl::context& tls) {
  std::make_shared<HttpSession<TlsStream>>(core, std::move(service), true,
                                           TlsStream(PlainStream(std::move(socket)), tls))
      ->Start();
}

}  // namespace quiv::testcloud
