// Draft frames of any shape: the reader never crashes, and what it gives is whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/gateway/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"wa_draft", "email_draft", "thought_draft"};
  // The first byte picks the type and the rest is the frame, so empty input has to return earlier.
  // A first byte of 4 gives 4 % 3 = 1, an email draft.
  const char* type = kTypes[data[0] % 3];
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto d = quiv::gateway::ParseDraft(type, raw, quiv::gateway::Time{});
  // Refusing a draft is a fair outcome; the checks below bind only drafts that were accepted.
  if (!d) return 0;
  if (d->draft_id.empty() || d->channel.empty()) std::abort();
  if (d->channel == "thought" && d->recipient_id.empty()) std::abort();
  // Group details may appear on WhatsApp drafts alone.
  if (d->channel != "whatsapp" && d->group) std::abort();
  if (d->card.reads.size() > 3 || d->card.suggestions.size() > 3 || d->card.from_accounts.size() > 10 ||
      d->card.to_alternatives.size() > 4)
    std::abort();
  return 0;
}
