// Shared by the key store's tests: temporary folders, files, records and a thin shell.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/keys/keyring.h"
#include "internal/keys/primitives.h"
#include "testing/tmptree.h"

namespace quiv::keystore::testutil {

// A fresh folder, removed when the test ends.
inline std::string TempDir(const char* tag) { return testkit::TestTempDir(tag); }

// The inner scope closes the stream, which flushes the bytes, before chmod runs. The mode is set
// by chmod because a file made by the stream gets its bits from the umask.
inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, the same as an empty one; use Exists where the
// difference matters.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symlink still counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline keys::Record MakeRecord(bool with_context = true) {
  const std::string priv = base::RandomBytes(32);
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  // Derived from the private key, so the record holds a matching pair.
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  if (with_context) r.context_key = keys::SecureBytes::LockedFrom(base::RandomBytes(32));
  r.health_key = keys::SecureBytes::LockedFrom(base::RandomBytes(32));
  r.created = "2025-06-01T00:00:00Z";
  return r;
}

inline bool SameRecord(const keys::Record& a, const keys::Record& b) {
  return a.private_key.Equals(b.private_key.view()) && a.public_key.Equals(b.public_key.view()) &&
         a.health_key.Equals(b.health_key.view()) && a.created == b.created &&
         a.context_key.has_value() == b.context_key.has_value() &&
         (!a.context_key || a.context_key->Equals(b.context_key->view()));
}

// A word for /bin/sh, in single quotes.
inline std::string ShellQuote(const std::string& s) {
  // Inside single quotes the shell treats nothing as special except the closing quote, so a'b
  // becomes 'a'\''b': close, escaped quote, reopen.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Standard error is merged into the result, so a test that expects empty output also notices a
// failing command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Waits (yielding, bounded) for a condition that another thread or process makes true.
template <class F>
bool SpinUntil(F done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // bound of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace quiv::keystore::testutil
