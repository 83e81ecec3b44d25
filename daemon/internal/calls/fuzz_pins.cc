// The pin file's reader on any bytes: it opens or sets the file aside, and never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/calls/pins.h"
#include "internal/clock/manual.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quiv;
  // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
  // buffer. The directory is made once per process.
  static const std::filesystem::path dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "fuzz-pins-XXXXXX").string();
    if (!::mkdtemp(d.data())) std::abort();
    return std::filesystem::path(d);
  }();
  static auto clk = std::make_shared<clock::ManualClock>();
  const auto file = dir / "call-pins.json";
  // The whole directory goes, not just the pin file, so a file set aside for an earlier input
  // cannot affect this one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // OpenPins reads the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::filesystem::permissions(file,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto pins = calls::OpenPins(file.string(), clk, {});
  if (pins) {
    (*pins)->ForAtom("42");
    (void)(*pins)->List({});
    (void)(*pins)->Get("7");
  }
  return 0;
}
