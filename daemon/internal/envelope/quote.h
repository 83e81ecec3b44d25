// Sealed reply quotes and GIF links: the quoted text of a reply travels sealed in `sealed_quote`,
// and of the other quoted fields only ids, times, the message type and links leave the laptop. GIF
// links arrive sealed in `gif_sealed` or plain; only https links with a host are accepted.
#pragma once

#include <string>
#include <string_view>

#include "internal/envelope/jsonmap.h"
#include "internal/envelope/sealer.h"

namespace quiv::envelope {

inline constexpr size_t kMaxGifURL = 2048;

struct SealedQuote {
  std::string content;
  std::string iv;
  int64_t encryption_version = 0;  // left out of the wire form when 0
  int64_t v = 1;
  // {content, iv, [encryption_version,] v}.
  OrderedJson ToJson() const;
};

std::string QuoteText(const Json& reply);
Json ScrubReplyForWire(const Json& reply);
Result<SealedQuote> SealQuote(Sealer& sealer, std::string_view text);
// The scrubbed reply data, and the seal's error if there was one (the data then carries no quote).
struct ReplyWire {
  Json reply;
  std::optional<base::Error> error;
};
ReplyWire SealReplyWire(Sealer* sealer, const Json& reply);
Json OpenReply(Sealer* sealer, const Json& reply);

bool IsGifURL(std::string_view text);
Result<std::string> OpenGif(Sealer& sealer, std::string_view c, std::string_view n, int64_t ev);
std::string OpenGifWire(Sealer* sealer, const Json& message);

}  // namespace quiv::envelope
