// For tests that check our byte formats against an independent implementation: runs a package's
// Python vector script (Debian's python3, with python3-nacl and python3-cryptography) and gives its
// output with the line end trimmed, or nothing when the script refused (a non-zero exit).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quiv::testvec {

// args are hexadecimal or plain words; each is passed in single quotes.
inline std::optional<std::string> RunVectorScript(const std::string& script,
                                                  const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + script;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace quiv::testvec
