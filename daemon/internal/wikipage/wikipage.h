// The reader of a Memory page body: headings and lines in page order, each line with a short id
// computed from its words (so a line can be named across reads without the droplet's help), which
// lines are closed and which may be edited, the page's meta block, the count of lines the phone
// holds back, and the page ids the laptop may edit. Pure functions over patterns compiled once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/jsontree.h"

namespace quiv::wikipage {

struct Line {
  std::string LineID;  // "L" + 8 lowercase hex digits; empty for headings and lines with an empty key
  std::string Kind;    // "head" or "line"
  std::string Text;    // what is shown
  std::string Raw;     // a line as written, less its trailing carriage returns; empty for a heading
  bool Closed = false;
  bool Editable = false;
};

struct Meta {
  std::optional<double> Salience;
  std::optional<std::int64_t> Mentions;
  std::optional<std::int64_t> MonthsHere;
  std::optional<std::int64_t> MonthsSpan;
  std::optional<std::string> FirstSeen;
};

struct Page {
  std::vector<Line> lines;
  std::int64_t held_back = 0;
  std::optional<Meta> meta;
};

Page Parse(std::string_view body);

// A line of a page as views into the body it was read from: Parse's lines before they are copied,
// for readers that write a page straight out.
struct LineView {
  std::string_view text;     // Line::Text
  std::string_view raw;      // Line::Raw
  std::array<char, 9> id{};  // Line::LineID when has_id
  bool head = false;         // Kind "head", else "line"
  bool has_id = false;
  bool closed = false;
  bool editable = false;
  std::string_view Id() const { return has_id ? std::string_view(id.data(), id.size()) : std::string_view(); }
};

struct PageView {
  std::vector<LineView> lines;
  std::int64_t held_back = 0;
  std::optional<Meta> meta;
};

// Parse without the copies: every view points into body, which must outlive the result.
PageView ParseView(std::string_view body);
std::string LineKey(std::string_view raw);
std::string LineID(std::string_view raw);
std::string Display(std::string_view raw);
// The normalised id and whether the laptop may edit that page; the id is empty when not valid.
std::pair<std::string, bool> ValidPageID(std::string_view id);
// The meta block of the page's meta lines joined with "\n", or nullopt when they set no field.
std::optional<Meta> readMeta(std::string_view meta_lines);

// The JSON forms the local API shows, as trees for answers that carry them, and compact with keys in
// sorted order.
base::jsontree::Value LineValue(const Line& line);
base::jsontree::Value MetaValue(const Meta& meta);
std::string LineJson(const Line& line);
std::string MetaJson(const Meta& meta);

}  // namespace quiv::wikipage
