/*
 * Cuts a message at newlines, trims each piece and takes it through a depth check, a parse, a
 * shape check and the caller's `take`, where a failure at one step adds one to the count and the
 * loop goes on to the next piece.
 */
#include "internal/linkloop/lines.h"

#include "internal/base/text.h"

namespace quiv::linkloop {

namespace {

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

int ReadFrames(std::string_view message, int max_depth,
               const std::function<bool(const nlohmann::json& obj, std::string type, std::string id)>& take) {
  int unreadable = 0;
  std::size_t start = 0;
  // The `<=` allows a last pass at the very end: "a\n" gives "a", then an empty piece at 2 that is
  // skipped, and `start` becomes 3.
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view piece = Trim(message.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    // Measured on the raw text, so a line nested too deep is counted without being parsed.
    if (base::JsonDepth(piece) > max_depth) {
      ++unreadable;
      continue;
    }
    // With exceptions off, malformed JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(piece.begin(), piece.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ++unreadable;
      continue;
    }
    auto t = j.find("type");
    auto id = j.find("id");
    if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>().empty() ||
        (id != j.end() && !id->is_string() && !id->is_null())) {
      ++unreadable;
      continue;
    }
    std::string type = t->get<std::string>();
    std::string ident = id != j.end() && id->is_string() ? id->get<std::string>() : std::string();
    if (!take(j, std::move(type), std::move(ident))) ++unreadable;
  }
  return unreadable;
}

}  // namespace quiv::linkloop
