// Outside bytes as the plain content of the pairing store: a sealer that passes bytes through.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "internal/wblink/store.h"

namespace {
class PassThrough : public quiv::wblink::Sealer {
 public:
  quiv::base::Result<quiv::keys::SecureBytes> Open(std::string_view sealed) override {
    return quiv::keys::SecureBytes::From(sealed);
  }
  quiv::base::Result<std::string> Seal(std::string_view plain) override { return std::string(plain); }
};
}  // namespace

// Writes each input as the complete store file and opens it. With no real sealing in the way, the
// bytes reach the JSON and field checks instead of failing at the tag.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process id keeps fuzzers running side by side from overwriting each other's file.
  static const std::string dir = "/tmp/wblink-store-fuzz-" + std::to_string(getpid());
  static const std::string path = dir + "/workbench-link.json";
  static bool made = (void(::mkdir(dir.c_str(), 0700)), true);
  (void)made;
  {
    // The inner block closes the stream, so all bytes are written before OpenStore reads them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto st = quiv::wblink::OpenStore(path, std::make_shared<PassThrough>());
  if (st) {
    (void)(*st)->List();
    (void)(*st)->LiveCount(1'700'000'000);
  }
  return 0;
}
