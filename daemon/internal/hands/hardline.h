// The places no hand may reach whatever the user granted, and the act targets no hand may touch.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiv::hands {

// True when path equals base or lies below it, letter case folded (Unicode lower case).
bool WithinFold(std::string_view base, std::string_view path);
// Unicode lower case of s, code point by code point; bytes that are not UTF-8 stay as they are.
std::string LowerText(std::string_view s);

class Hardline {
 public:
  Hardline(std::string home, std::string config_dir, const std::vector<std::string>& extra);

  // Whether path lies in a protected place, and the rule that matched (empty when not).
  std::pair<bool, std::string> Check(std::string_view path) const;
  // Whether the folder holds protected ground: a home, the data folder or a protected place lies
  // within it.
  bool Contains(std::string_view path) const;

  const std::string& Home() const { return home_; }
  const std::vector<std::string>& Homes() const { return homes_; }
  const std::string& ConfigDir() const { return config_dir_; }
  const std::vector<std::string>& Prefixes() const { return prefixes_; }

 private:
  std::string home_;
  std::vector<std::string> homes_;
  std::string config_dir_;
  std::vector<std::string> prefixes_;
};

// Whether an act target is denied, and the rule that matched.
std::pair<bool, std::string> DenyTarget(std::string_view bundle_id, std::string_view app,
                                        std::string_view window, std::string_view url);

// The real path of p (every link resolved), or empty when it cannot be found.
std::string RealPath(const std::string& p);

}  // namespace quiv::hands
