// The short preview of a change that an approval card shows: at most 40 lines and a count of the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/hands/records.h"

namespace quiv::writehands {

inline constexpr size_t kPreviewLines = 40;
inline constexpr size_t kMatchLines = 4000;
inline constexpr size_t kShowRunes = 200;

// The change preview; empty when either side has more than 4,000 lines or nothing differs.
std::vector<hands::DiffLine> PreviewDiff(std::string_view old_text, std::string_view new_text);
// Every old line removed, every new one added.
std::vector<hands::DiffLine> PassageDiff(std::string_view old_passage, std::string_view new_passage);
// The text's first lines, unchanged.
std::vector<hands::DiffLine> PlainLines(std::string_view text);

// Lines cut at each line feed; a last empty piece (the text ends with a line feed) is dropped.
std::vector<std::string_view> SplitLines(std::string_view text);
// Without trailing carriage returns and line feeds, cut to 200 characters and "…".
std::string ShowLine(std::string_view line);

// One step of turning a into b: 'e'qual, 'd'elete, 'i'nsert or 'r'eplace, over a[i1,i2) and b[j1,j2).
struct OpCode {
  char tag;
  size_t i1, i2, j1, j2;
  bool operator==(const OpCode&) const = default;
};

// The line matcher: longest equal blocks found recursively, lines of b that are too common (when b
// has 200 lines or more) never anchoring a block; the steps grouped into hunks with n lines of context.
std::vector<std::vector<OpCode>> GroupedOpcodes(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b, size_t n);

}  // namespace quiv::writehands
