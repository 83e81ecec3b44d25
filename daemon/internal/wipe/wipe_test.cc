/*
 * These tests fix which refusals from the cloud name a wipe reason and, just as much, which do
 * not. FromHTTP is run through a table of statuses and bodies and then at its size limit,
 * FromClose at the edges of its code ranges, and FromDropletAck on near misses. A wrong match here
 * would stand for wiping a key, so many of the cases expect no reason.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/wipe/wipe.h"

namespace quiv::wipe {
namespace {

TEST(FromHTTP, Table) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string_view> want;
  };
  // A word not allowed for the status does not end the search: with 410, "device_removed" in
  // "reason" is passed over and "closed_sanctuary" in "code" is returned. A member of the wrong
  // type is different, as it rejects the whole body.
  const Case cases[] = {
      {401, R"({"reason":"device_removed"})", kDeviceRemoved},
      {403, R"({"reason":"device_removed"})", kDeviceRemoved},
      {410, R"({"reason":"device_removed"})", std::nullopt},
      {410, R"({"reason":"device_removed","code":"closed_sanctuary"})", kClosedSanctuary},
      {401, R"({"reason":"closed_sanctuary"})", std::nullopt},
      {403, R"({"code":"closed_sanctuary"})", kClosedSanctuary},
      {401, R"({"error":"  Device_REMOVED \n"})", kDeviceRemoved},
      {403, R"({"reason":"other","error":"closed_sanctuary","message":"gone"})", kClosedSanctuary},
      {403, R"({"reason":5,"error":"closed_sanctuary"})", std::nullopt},    // not the refusal shape
      {403, R"({"message":{},"error":"closed_sanctuary"})", std::nullopt},  // not the refusal shape
      {403, R"({"reason":null,"error":"closed_sanctuary","extra":[1]})", kClosedSanctuary},
      // Unicode white space is trimmed too (no-break space, em space); a stray invalid byte elsewhere in
      // the body does not hide the reason.
      {401, "{\"reason\":\"\u00a0device_removed\u2003\"}", kDeviceRemoved},
      {403, "{\"message\":\"bad \xff byte\",\"code\":\"closed_sanctuary\"}", kClosedSanctuary},
      {401, R"({"reason":"device_removed x"})", std::nullopt},
      {403, R"(["device_removed"])", std::nullopt},
      {403, "device_removed", std::nullopt},
      {403, "", std::nullopt},
      {404, R"({"reason":"device_removed"})", std::nullopt},
      {500, R"({"reason":"closed_sanctuary"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FromHTTP(c.status, c.body), c.want) << c.status << " " << c.body;

  std::string big = R"({"reason":"device_removed","pad":")";
  // The 2 leaves room for the closing quote and brace: the opening is 34 bytes, so 4,060 letters
  // bring the body to exactly 4,096.
  big += std::string(4096 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_EQ(FromHTTP(403, big), kDeviceRemoved);
  // The extra letter goes inside the padding text, so the body is still valid JSON and only its
  // size, 4,097 bytes, can cause the refusal.
  big.insert(big.size() - 2, "x");
  EXPECT_EQ(FromHTTP(403, big), std::nullopt);
}

TEST(FromClose, Codes) {
  EXPECT_EQ(FromClose(1000, "device_removed"), std::nullopt);
  EXPECT_EQ(FromClose(4403, "device_removed"), kDeviceRemoved);
  EXPECT_EQ(FromClose(1008, "CLOSED_SANCTUARY"), kClosedSanctuary);
  EXPECT_EQ(FromClose(4000, " closed_sanctuary "), kClosedSanctuary);
  EXPECT_EQ(FromClose(4999, "device_removed"), kDeviceRemoved);
  EXPECT_EQ(FromClose(5000, "device_removed"), std::nullopt);
  EXPECT_EQ(FromClose(3999, "device_removed"), std::nullopt);
  EXPECT_EQ(FromClose(4001, "bye"), std::nullopt);
  EXPECT_EQ(FromClose(4001, "\u3000device_removed\n"), kDeviceRemoved);
  EXPECT_EQ(FromClose(4001, "\u00a0"), std::nullopt);
}

// Unlike the other two sources, this status is neither trimmed nor lower-cased.
TEST(FromDropletAck, OnlyExactClosed) {
  EXPECT_EQ(FromDropletAck("closed"), kClosedSanctuary);
  EXPECT_EQ(FromDropletAck("ok"), std::nullopt);
  EXPECT_EQ(FromDropletAck("Closed"), std::nullopt);
  EXPECT_EQ(FromDropletAck(" closed"), std::nullopt);
}

}  // namespace
}  // namespace quiv::wipe
