// Shared by the envelope tests: an unlocked key holder over a memory backend, the vectors written
// by testdata/make_vectors.py, and a way to ask that script to open what we sealed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/vectors/vector_script.h"

#include "internal/base/encoding.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

namespace quiv::envelope::testutil {

using MemBackend = testkeys::MemoryBackend;

inline keys::Record RecordOf(const std::string& priv) {
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  return r;
}

// A holder unlocked with the given private key under atom `atom`.
inline std::unique_ptr<keys::MemoryHolder> UnlockedHolder(const std::string& priv, int64_t atom = 42) {
  auto h = std::make_unique<keys::MemoryHolder>(std::make_shared<MemBackend>());
  EXPECT_TRUE(h->Install(atom, RecordOf(priv)));
  return h;
}

inline std::string Unhex(std::string_view hex) { return base::HexDecode(hex).value_or(""); }

inline std::string Dir() { return std::string(QUIV_SOURCE_DIR) + "/daemon/internal/envelope/testdata"; }

inline const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(Dir() + "/vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return v;
}

inline std::optional<std::string> RunScript(const std::vector<std::string>& args) {
  return testvec::RunVectorScript(Dir() + "/make_vectors.py", args);
}

inline bool ScriptAvailable() {
  static const bool ok =
      std::system("/usr/bin/python3 -c 'import nacl.bindings, cryptography' >/dev/null 2>&1") == 0;
  return ok;
}

// The script's filler: SHA-256("ss1 fill <seed> <i>") for i = 0, 1, ... cut to size.
inline std::string Filler(size_t size, int seed) {
  std::string out;
  for (int i = 0; out.size() < size; ++i)
    out += keys::Sha256("ss1 fill " + std::to_string(seed) + " " + std::to_string(i));
  out.resize(size);
  return out;
}

}  // namespace quiv::envelope::testutil
