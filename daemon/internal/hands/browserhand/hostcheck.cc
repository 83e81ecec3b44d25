/*
 * Decides whether a host name may be opened in the browser and at which address. CheckHost asks a
 * resolver for the addresses, puts them through LocalAddress and refuses the name at the first
 * local one; otherwise it picks one to pin. LocalAddress parses the text and tests the bytes
 * against IPv4 or IPv6 ranges, and an IPv6 address that embeds an IPv4 one is judged by the
 * embedded part. Nothing is kept between calls, so a verdict holds for that one lookup.
 */
#include "internal/hands/browserhand/hostcheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace quiv::browserhand {

namespace {

bool LocalV4(const unsigned char* b) {
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return true;  // this network, private, loopback
  // The mask keeps the top two bits, so the second byte matches from 64 to 127; 128 gives 128 and
  // passes.
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;      // shared address space (CGNAT)
  if (b[0] == 169 && b[1] == 254) return true;              // link-local
  // Matches a second byte from 16 to 31: 31 & 0xf0 is 16, while 32 stays 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;      // private
  if (b[0] == 192 && b[1] == 168) return true;              // private
  if (b[0] == 192 && b[1] == 0 && b[2] == 0) return true;   // protocol assignments
  if (b[0] == 198 && (b[1] & 0xfe) == 18) return true;      // benchmarking
  return b[0] >= 224;                                       // multicast, reserved, broadcast
}

bool LocalV6(const unsigned char* b) {
  static const unsigned char zero[16] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // Unspecified, loopback, and IPv4 written as IPv6 (compatible, mapped, the well-known NAT64
  // prefix): what the embedded IPv4 address is decides.
  if (std::memcmp(b, zero, 15) == 0 && b[15] <= 1) return true;
  // For example 64:ff9b::a00:1 ends in the bytes 10, 0, 0, 1 and is refused as 10.0.0.1.
  if (std::memcmp(b, zero, 12) == 0 || std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0)
    return LocalV4(b + 12);
  // In 2002:7f00:1::1 bytes 2 to 5 are 127, 0, 0, 1, so it counts as loopback.
  if (b[0] == 0x20 && b[1] == 0x02) return LocalV4(b + 2);  // 6to4 carries its IPv4 relay
  if ((b[0] & 0xfe) == 0xfc) return true;                   // unique-local
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return true;   // link-local, old site-local
  if (b[0] == 0xff) return true;                            // multicast
  if (b[0] == 0x01 && b[1] == 0 && std::memcmp(b + 2, zero, 6) == 0) return true;  // discard
  return false;
}

}  // namespace

bool LocalAddress(std::string_view ip) {
  std::string text(ip);
  unsigned char b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return LocalV4(b);
  if (::inet_pton(AF_INET6, text.c_str(), b) == 1) return LocalV6(b);
  // Whatever neither parser accepts counts as local, an address with a zone such as fe80::1%eth0
  // included.
  return true;
}

HostResolver SystemResolver() {
  return [](const std::string& host) -> base::Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return base::Failf("browserhand: the name does not resolve: {}", ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* at = nullptr;
      if (a->ai_family == AF_INET)
        at = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      else if (a->ai_family == AF_INET6)
        at = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (at && ::inet_ntop(a->ai_family, at, buf, sizeof buf)) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return base::Fail("browserhand: the name has no address");
    return out;
  };
}

HostCheck CheckHost(const HostResolver& resolve, const std::string& host) {
  HostCheck c;
  auto addrs = resolve ? resolve(host) : SystemResolver()(host);
  // A failed lookup leaves refused false as well, so callers must look at found too.
  if (!addrs || addrs->empty()) return c;
  c.found = true;
  std::string v6;
  for (const auto& a : *addrs) {
    if (LocalAddress(a)) {
      c.refused = true;
      // An earlier public answer may already have set the pin; a refused name must not carry one.
      c.pin.clear();
      return c;
    }
    if (a.find(':') == std::string::npos) {
      if (c.pin.empty()) c.pin = a;
    } else if (v6.empty()) {
      // The brackets keep the colons of an IPv6 address apart from a port.
      v6 = "[" + a + "]";
    }
  }
  if (c.pin.empty()) c.pin = v6;
  return c;
}

}  // namespace quiv::browserhand
