#include "internal/hands/oshands/oshands.h"

#include <gtest/gtest.h>

namespace quiv::oshands {

TEST(CheckURI, Table) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  } cases[] = {
      {"HTTPS://Example.com/a", ""},
      {"mailto:ada@example.com", ""},
      {"http://x", ""},
      {"", "oshands: bad input: uri length"},
      {"https://" + std::string(8190, 'a'), "oshands: bad input: uri length"},
      {"file:///etc/passwd", "oshands: bad input: scheme not allowed"},
      {"javascript:alert(1)", "oshands: bad input: scheme not allowed"},
      {"https://a\tb", "oshands: bad input: control character in uri"},
      {"https://a\nb", "oshands: bad input: control character in uri"},
      {"https://a\x7f", "oshands: bad input: control character in uri"},
  };
  for (const auto& c : cases) {
    auto st = CheckURI(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.in;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().Text(), c.err);
      EXPECT_TRUE(st.error().Is(kErrBadInput));
    }
  }
}

TEST(CheckAbsPath, Table) {
  EXPECT_TRUE(CheckAbsPath("/tmp/x"));
  for (std::string bad : {std::string(""), std::string("rel/x"), std::string("/a\0b", 4)}) {
    auto st = CheckAbsPath(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "oshands: bad input: path must be absolute");
    EXPECT_TRUE(st.error().Is(kErrBadInput));
  }
}

}  // namespace quiv::oshands
