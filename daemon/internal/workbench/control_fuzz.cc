// Control-mode output of any shape: the reader never crashes, never makes output longer than what
// tmux wrote, and never delivers more reply lines than it was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/workbench/control.h"

// Feeds the input to a ControlParser line by line while its three callbacks add up reply lines and
// output bytes and abort on a pane with a space or an event name not starting with a percent sign.
// Afterwards the totals are held against what was fed, and the whole input goes through the free
// functions DecodeOctal, HexArgs and Fields.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t fed = 0, reply_lines = 0, out_bytes = 0;
  quiv::workbench::ControlParser parser([&](quiv::workbench::Reply r) { reply_lines += r.lines.size(); },
                                        [&](std::string_view pane, std::string_view bytes) {
                                          if (pane.find(' ') != std::string_view::npos) std::abort();
                                          out_bytes += bytes.size();
                                        },
                                        [&](std::string_view name, std::string_view) {
                                          if (name.empty() || name[0] != '%') std::abort();
                                        });
  std::size_t start = 0;
  // Input that ends in a newline still feeds a last empty line: for "a\n" start becomes 2, equal
  // to the size, so fed ends at 2.
  while (start <= in.size()) {
    std::size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? in.size() - start : nl - start);
    parser.Line(line);
    ++fed;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (reply_lines > fed || out_bytes > in.size()) std::abort();
  if (quiv::workbench::DecodeOctal(in).size() > in.size()) std::abort();
  auto hex = quiv::workbench::HexArgs(in.substr(0, 512));
  // Three characters per byte less one: 2 bytes give 5, 512 give 1535. Empty input has its own
  // case because 0 * 3 - 1 would wrap.
  if (hex.size() != (in.empty() ? 0 : std::min<std::size_t>(in.size(), 512) * 3 - 1)) std::abort();
  for (const auto& f : quiv::workbench::Fields(in)) {
    if (f.empty()) std::abort();
  }
  return 0;
}
