// GIF links and storage links from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/http.h"
#include "internal/media/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::media;
  static const Hosts hosts;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An id that is returned must satisfy the same rule GiphyFull applies before it sends a request.
  if (auto id = GifIDOf(hosts, in); id && !IsGifID(*id)) __builtin_trap();
  if (auto gs = StorageGS(hosts, in); gs && gs->rfind("gs://", 0) != 0) __builtin_trap();
  if (auto u = quiv::egress::ParseAnyUrl(in)) {
    (void)OwnStorage(hosts, *u);
    (void)u->Segments();
  }
  // SameObject needs two links, so the input is cut in the middle; for odd sizes the second half
  // is one byte longer.
  const auto half = in.size() / 2;
  (void)SameObject(hosts, in.substr(0, half), in.substr(half));
  return 0;
}
