// How a link reads one inbound text message: a frame a line. A line is a frame when it holds a JSON
// object, nested no deeper than the link's bound, with a non-empty string `type` and an `id` that is
// a string or null (or absent). Blank lines are skipped; every other line counts as unreadable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quiv::linkloop {

// Hands each frame of `message` to `take`, in order, with its type and its id ("" when null or
// absent); `take` answers false for a frame whose other members it cannot read, which then counts as
// unreadable too. Answers the count of unreadable lines.
int ReadFrames(std::string_view message, int max_depth,
               const std::function<bool(const nlohmann::json& obj, std::string type, std::string id)>& take);

}  // namespace quiv::linkloop
