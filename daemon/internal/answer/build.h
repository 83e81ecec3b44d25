// The answer cards of a completed turn, built from the turn's result bag: what the Companion's tools
// found becomes cards that carry no link. Every address the bag holds stays in a Held table keyed by
// card id and row, and pictures cross only as refs minted by the picture engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/answer/answer.h"

namespace quiv::answer {

struct Tool {
  std::string name, status;  // "done" or "error"
};

struct Cards {
  std::vector<std::string> cards;  // each the JSON text of one card, at most 12, in build order
  std::vector<Tool> tools;
  std::shared_ptr<const Held> held;  // null unless some row holds an address
};

using Mint = std::function<std::string(const std::string& address)>;

// Where a video's watch page and thumbnail live: settings of the builder.
struct Hosts {
  std::string watch = "www.youtube.com";
  std::string thumbs = "i.ytimg.com";
};

// The bag's size cap: 16 MiB.
inline constexpr std::size_t kMaxBag = 16u << 20;

// Builds the cards; a bag that cannot be read (empty, over 16 MiB, not one JSON object, or followed
// by anything) gives nothing. `saved` strips what a saved turn must not carry.
Cards Build(std::string_view bag, const Mint& mint, bool saved, const Hosts& hosts = Hosts{});

}  // namespace quiv::answer
