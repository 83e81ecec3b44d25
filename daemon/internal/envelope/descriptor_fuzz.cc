// Media descriptors and media_sealed envelopes from outside. A descriptor that decodes must encode
// to a text that decodes again to the same encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/envelope/descriptor.h"
#include "internal/envelope/fuzz_util.h"
#include "internal/envelope/media.h"

// Feeds the same bytes in as a descriptor, as a JSON message and as a file name. Only the
// descriptor round trip is checked for its outcome and traps on failure; the other calls drop
// their results and serve to expose crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::envelope;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = DecodeMediaDescriptor(in);
  if (d) {
    auto text = EncodeMediaDescriptor(d->v, d->bind.n, d->bind.from, d->items);
    if (!text) __builtin_trap();
    auto again = DecodeMediaDescriptor(*text);
    if (!again) __builtin_trap();
    auto text2 = EncodeMediaDescriptor(again->v, again->bind.n, again->bind.from, again->items);
    // The first encoding is already in normal form, so a second pass must reproduce it byte for
    // byte.
    if (!text2 || *text2 != *text) __builtin_trap();
    for (const auto& item : d->items) (void)OpenObject(item.object, in);
  }
  auto& w = fuzzutil::Get();
  const Json pm = Json::parse(in, nullptr, false);
  if (!pm.is_discarded()) {
    (void)HasSealedMedia(pm);
    (void)OpenMedia(w.room.get(), pm, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", Json(42));
    // Uses the decoded items if the input was also a valid descriptor, otherwise an empty list.
    if (pm.is_object())
      (void)ApplySealedMedia(pm, d ? d->items : std::vector<MediaItem>{}, SealedMedia{1, "c", "n", 0});
  }
  (void)CleanMediaName(in);
  (void)IsSafeMediaFileName(in);
  return 0;
}
