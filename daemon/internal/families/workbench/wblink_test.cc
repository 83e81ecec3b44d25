// The phone link line's small pieces: the SAS table against the phone's own copy, the relay token's
// expiry, and the link key in the secret store.
#include "internal/families/workbench/wblink.h"

#include <utf8proc.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "testing/phone/phone.h"

namespace quiv::families {
namespace {

TEST(SasTable, DistinctWideSingleCodePointsAndThePhonesOwn) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string e = kSasEmoji[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(e.size(), 4u);
    utf8proc_int32_t cp = 0;
    ASSERT_EQ(utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(e.data()), 4, &cp), 4);
    EXPECT_EQ(utf8proc_charwidth(cp), 2) << "shown as an emoji without a selector";
    EXPECT_TRUE(seen.insert(e).second);
  }
  phonekit::ScriptedPhone phone;
  nlohmann::json t = phone.Call({{"cmd", "sas_table"}});
  ASSERT_EQ(t["table"].size(), 256u) << t.dump();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t["table"][i].get<std::string>(), kSasEmoji[i]) << i;
}

TEST(JwtExpiry, Table) {
  auto jwt = [](const std::string& payload) {
    return "h." + base::Base64RawUrlEncode(payload) + ".s";
  };
  struct Case {
    std::string token;
    std::int64_t want;  // Unix seconds; 0: the zero time
  };
  const std::vector<Case> cases = {
      {jwt(R"({"exp":1767225600})"), 1767225600},
      {jwt(R"({"exp":1767225600.9})"), 1767225600},
      {jwt(R"({"exp":0})"), 0},
      {jwt(R"({"exp":-5})"), 0},
      {jwt(R"({"exp":"1767225600"})"), 0},
      {jwt(R"({"sub":"u"})"), 0},
      {"h." + base::Base64RawUrlEncode(R"({"exp":1})") + ".s.x", 0},
      {"h.!!!.s", 0},
      {"opaque-token", 0},
  };
  for (const auto& c : cases) {
    auto t = JwtExpiry(c.token);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), c.want) << c.token;
  }
}

class MapStore final : public secrets::Store {
 public:
  base::Result<secrets::SecretBytes> Get(std::string_view name) override {
    auto it = items.find(std::string(name));
    if (it == items.end()) return base::Fail(secrets::kErrNotFound);
    return secrets::SecretBytes(it->second);
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    items[std::string(name)] = std::string(value);
    return {};
  }
  base::Status Delete(std::string_view name) override {
    items.erase(std::string(name));
    return {};
  }
  std::map<std::string, std::string> items;
};

TEST(LinkKey, MadeWhenMissingOrOfTheWrongSize) {
  MapStore s;
  auto k = LinkKey(&s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(*LinkKey(&s), *k) << "a good key is kept";
  for (std::size_t n : {31u, 33u}) {
    s.items["wb-link-key"] = std::string(n, 'x');
    auto fresh = LinkKey(&s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 32u);
    EXPECT_EQ(s.items["wb-link-key"], *fresh);
  }
  EXPECT_EQ(LinkKey(nullptr).error().Text(), "core: no secret store");
}

}  // namespace
}  // namespace quiv::families
