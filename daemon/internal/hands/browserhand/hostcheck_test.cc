/*
 * Checks the address ranges, the verdict on a whole name and the way pinned addresses reach
 * Chrome's resolver rules. The first two run without a network, on literal addresses and a small
 * in-memory name table. One test asks the system's resolver, and the last builds a LaunchConfig to
 * compare its rule string with Pinned.
 */
#include "internal/hands/browserhand/hostcheck.h"

#include <gtest/gtest.h>

#include "internal/hands/browserhand/profile.h"

namespace quiv::browserhand {
namespace {

TEST(HostCheck, LocalAddresses) {
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"0.0.0.0", true},
      {"224.0.0.251", true},
      {"255.255.255.255", true},
      {"240.0.0.1", true},
      {"192.0.0.8", true},
      {"198.18.0.1", true},
      {"203.0.113.7", false},
      {"93.184.216.34", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"not an address", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalAddress(c.ip), c.local) << c.ip;
}

// split.test puts its public address first, which proves that a pin already chosen is dropped when
// a later answer is local. shop.test shows that IPv4 is preferred, and v6.test that an IPv6 pin
// gets brackets.
TEST(HostCheck, OneLocalAnswerRefusesTheName) {
  std::map<std::string, std::vector<std::string>> dns = {
      {"shop.test", {"203.0.113.7", "2001:db8::7"}},
      {"v6.test", {"2001:db8::9"}},
      {"split.test", {"203.0.113.8", "127.0.0.1"}},
      {"mapped.test", {"::ffff:169.254.169.254"}},
  };
  HostResolver resolve = [&](const std::string& h) -> base::Result<std::vector<std::string>> {
    auto it = dns.find(h);
    if (it == dns.end()) return base::Fail("no such name");
    return it->second;
  };
  struct Case {
    const char* host;
    bool found, refused;
    const char* pin;
  };
  const Case cases[] = {
      {"shop.test", true, false, "203.0.113.7"},
      {"v6.test", true, false, "[2001:db8::9]"},
      {"split.test", true, true, ""},
      {"mapped.test", true, true, ""},
      {"gone.test", false, false, ""},
  };
  for (const auto& c : cases) {
    HostCheck got = CheckHost(resolve, c.host);
    EXPECT_EQ(got.found, c.found) << c.host;
    EXPECT_EQ(got.refused, c.refused) << c.host;
    EXPECT_EQ(got.pin, c.pin) << c.host;
  }
}

// The system resolver reads the hosts file: localhost answers with loopback, which is refused.
TEST(HostCheck, SystemResolverAnswersLocalhostAsLocal) {
  HostCheck c = CheckHost(SystemResolver(), "localhost");
  EXPECT_TRUE(c.found);
  EXPECT_TRUE(c.refused);
  // The .invalid domain is reserved and does not resolve, so this covers the failing lookup.
  EXPECT_FALSE(CheckHost(SystemResolver(), "no-such-name.invalid").found);
}

// Pinned names resolve only to their checked address; subdomains are left to the browser and the
// request guard, and a pinned name under another allowed host's subdomain exclusion is no pin at all.
TEST(HostCheck, PinsInTheResolverRules) {
  LaunchConfig lc;
  lc.hosts = {"shop.test", "www.shop.test", "pay.test"};
  lc.dns_wall = true;
  // other.test is not among the hosts, so its pin must not show up in the rules. pay.test is a
  // host without a pin and gets only its subdomain exclusion.
  lc.pins = {{"shop.test", "203.0.113.7"}, {"www.shop.test", "203.0.113.9"}, {"other.test", "203.0.113.1"}};
  EXPECT_EQ(lc.ResolverRules(),
            "MAP shop.test 203.0.113.7, MAP www.shop.test 203.0.113.9, MAP * ~NOTFOUND, EXCLUDE *.shop.test, "
            "EXCLUDE *.www.shop.test, EXCLUDE *.pay.test");
  EXPECT_TRUE(lc.Pinned("shop.test"));
  EXPECT_FALSE(lc.Pinned("www.shop.test"));  // EXCLUDE *.shop.test wins over its pin
  EXPECT_FALSE(lc.Pinned("pay.test"));       // not resolved at the start: no address at all
  // A subdomain has no address of its own in the pins, so it is not pinned.
  EXPECT_FALSE(lc.Pinned("cdn.pay.test"));
}

}  // namespace
}  // namespace quiv::browserhand
