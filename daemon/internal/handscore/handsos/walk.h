// The walk over a window's accessibility tree, apart from the bus that serves the tree: depth first,
// children in order, within 25 levels, 4,001 elements and a byte budget; a password text and
// everything below it is never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quiv::handsos {

enum class A11yKind { kText, kPassword, kOther };

// Tree: Kind(n), Text(n) (the text interface's content, empty when none), Name(n), Children(n) (a
// vector of nodes); each returns nullopt when the call failed, which ends the walk with what it has.
template <class Tree, class Node>
struct A11yWalk {
  static constexpr int kMaxDepth = 24;  // the window is depth 0: 25 levels
  static constexpr int kMaxElements = 4001;

  Tree& tree;
  int64_t max_bytes;
  bool stop = false;
  int visited = 0;
  int64_t used = 0;
  std::vector<std::string> parts;

  static std::string Trim(std::string s) {
    auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && space(s[i])) ++i;
    return s.substr(i);
  }

  void Visit(const Node& n, int depth) {
    if (stop) return;
    if (depth > kMaxDepth) {
      if (visited >= kMaxElements) stop = true;
      return;
    }
    if (visited >= kMaxElements) {
      stop = true;
      return;
    }
    ++visited;
    std::optional<A11yKind> kind = tree.Kind(n);
    if (!kind) return Fail();
    if (*kind == A11yKind::kPassword) return;
    if (*kind == A11yKind::kText) {
      std::optional<std::string> piece = tree.Text(n);
      if (!piece) return Fail();
      if (piece->empty()) {
        piece = tree.Name(n);
        if (!piece) return Fail();
      }
      std::string t = Trim(std::move(*piece));
      if (!t.empty()) {
        int64_t cost = static_cast<int64_t>(t.size()) + 1;
        if (used + cost > max_bytes) {
          stop = true;
          return;
        }
        parts.push_back(std::move(t));
        used += cost;
      }
    }
    auto kids = tree.Children(n);
    if (!kids) return Fail();
    for (const auto& k : *kids) {
      if (stop) return;
      Visit(k, depth + 1);
    }
  }

  void Fail() { stop = true; }

  // The pieces joined by "\n", or nullopt when there are none; truncated when the walk stopped early.
  std::optional<std::pair<std::string, bool>> Result() const {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "\n") + p;
    if (joined.empty()) return std::nullopt;
    return std::make_pair(joined, stop);
  }
};

}  // namespace quiv::handsos
