// Room REST replies of any shape: the decoders never crash, and what they keep stays inside the
// bounds the engine relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/channels/rest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rooms = quiv::channels::DecodeChannels(text))
    for (const auto& r : *rooms)
      if (r.id.empty() || r.id.size() > 128) std::abort();
  (void)quiv::channels::DecodeMembersData(text);
  (void)quiv::channels::DecodeMembers(text);
  if (auto u = quiv::channels::DecodeUnread(text))
    for (const auto& [room, n] : *u)
      if (room.empty() || n <= 0) std::abort();
  if (auto w = quiv::channels::DecodeWrap(text))
    if (w->key_version <= 0 || w->iv.empty() || w->encrypted_key.empty() || w->sender_public_key.empty())
      std::abort();
  (void)quiv::channels::DecodeChannelHistory(text);
  (void)quiv::channels::ReadCount(text);
  return 0;
}
