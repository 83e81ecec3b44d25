// Shared by the keys package's tests: the known-answer vectors written by testdata/make_vectors.py
// and a way to ask that script, at test time, to open what we sealed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/vectors/vector_script.h"

#include "internal/base/encoding.h"

namespace quiv::keys::testutil {

inline std::string Unhex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}

inline std::string Hex(std::string_view bytes) { return base::HexEncode(bytes); }

inline std::string ScriptPath() {
  return std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/make_vectors.py";
}

inline const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return v;
}

// Runs the vector script with hexadecimal arguments; gives its trimmed output, or none when it
// refused (a non-zero exit).
inline std::optional<std::string> RunScript(const std::vector<std::string>& args) {
  return testvec::RunVectorScript(ScriptPath(), args);
}

// Whether Debian's python with nacl and cryptography is here to check our randomised seals.
inline bool ScriptAvailable() {
  static const bool ok =
      std::system("/usr/bin/python3 -c 'import nacl.public, cryptography' >/dev/null 2>&1") == 0;
  return ok;
}

}  // namespace quiv::keys::testutil
