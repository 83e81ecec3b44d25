// Text from the agent's tool calls, transcripts and notifications made safe to show and short
// enough to send, and the fingerprints that tie an answer to exactly what was shown. Pure functions,
// safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quiv::workbench {

// Every control and invisible character made visible; line feed and tab kept.
std::string Visible(std::string_view text);
// Visible(text) cut to at most n bytes at a character start, with "…" appended when cut.
std::string ShortText(std::string_view text, size_t n);

struct Preview {
  std::string text;      // at most 2,000 bytes
  int64_t full_len = 0;  // bytes of the whole visible preview
  int64_t more = 0;      // bytes left out
};
// The raw preview of a tool call, before Visible and the cut.
std::string PreviewSource(std::string_view tool, const nlohmann::json& input);
Preview RenderPreview(std::string_view tool, const nlohmann::json& input);
// The prompt card's digest: SHA-256 of the JSON string of tool, NUL and the input's canonical JSON
// (the client's whole-input hash in its place when the input was trimmed).
std::string Digest(std::string_view tool, const nlohmann::json& input, std::string_view input_sha256);
// The text without any Unicode white-space character.
std::string Squash(std::string_view text);
// Every run of Unicode white space as one space, none at either end.
std::string Collapse(std::string_view text);
// A note for the agent: visible, at most 500 bytes ("..." after a cut at 497).
std::string SanitizeNote(std::string_view note);
// The fingerprint of a text typed for the Companion: line breaks removed, trimmed, SHA-256 hex.
std::string TextSum(std::string_view text);
// Cuts at most n bytes, moved back to the start of a UTF-8 character.
size_t CutAt(std::string_view text, size_t n);

}  // namespace quiv::workbench
