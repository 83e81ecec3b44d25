// Padded standard base64 straight into the caller's buffer, for large texts that go where they are
// kept without a string between (the strict rules of encoding.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quiv::base {

// The size a text of this length and padding decodes to; nullopt when no strict text has that shape.
std::optional<size_t> Base64StdDecodedSize(std::string_view text);

// Decodes into room for Base64StdDecodedSize(text) bytes; false when the text is not strict base64
// (what was written by then is the caller's to clear).
bool Base64StdDecodeInto(std::string_view text, char* out);

}  // namespace quiv::base
