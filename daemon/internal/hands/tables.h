// The fixed tool table (what kind of action each laptop tool is) and the kinds each hand may declare.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quiv::hands {

// How much approval a call needs; the gesture levels use the same scale.
enum Need : int { kNone = 0, kTap = 1, kBless = 2, kHeld = 3 };
// "none", "tap", "bless", "held"; "none" for any other value.
std::string NeedString(int need);
// The level a card's "need" text stands for (0 for anything unknown).
int NeedFromString(std::string_view text);

struct ToolSpec {
  std::string name;
  std::string cls;  // "SEE", "THINK", "WRITE" or "ACT"
  bool del = false;
  int consent = 0;
  bool plan = false;
  bool step = false;
  bool watch_live = false;
  bool phone_see = false;
};

std::optional<ToolSpec> Lookup(std::string_view tool);
// Whether the kinds table lets `tool` declare `kind`.
bool KindAllowed(std::string_view tool, std::string_view kind);

}  // namespace quiv::hands
