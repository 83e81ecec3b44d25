// The one gate terminal output and agent texts pass before they leave the laptop: the text a person
// would see on the screen (no hidden or overwritten characters, no control sequences), without
// invisible characters, with secrets replaced by labelled markers, and counts of what was removed.
// Pure: any task may call these at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiv::consent {

struct SanitizeStats {
  int64_t hidden = 0;
  int64_t overwritten = 0;
  int64_t clipboard = 0;
  int64_t links = 0;
  int64_t invisible = 0;
  int64_t redactions = 0;
  std::vector<std::string> kinds;
};

// Strips, removes invisible characters, redacts; the result is valid UTF-8.
std::pair<std::string, SanitizeStats> Sanitize(std::string_view text);
// Fills hidden, overwritten, clipboard and links.
std::string StripTerminal(std::string_view text, SanitizeStats* stats);
std::pair<std::string, int64_t> RemoveInvisible(std::string_view text);
bool IsInvisibleFormat(char32_t c);

// Redaction (redact.cc): the text and the kinds applied, each once, in the order they first applied.
std::pair<std::string, std::vector<std::string>> Redact(std::string_view text);
// The same over a text the caller gives up, which spares a copy.
std::pair<std::string, std::vector<std::string>> RedactOwned(std::string text);
bool Luhn(std::string_view text);
bool PathShaped(std::string_view text);

}  // namespace quiv::consent
