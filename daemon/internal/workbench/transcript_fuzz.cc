// Transcript lines and pane screens of any shape: the mapper never crashes, numbers its items one by
// one and keeps every text within its budget; the screen readers never crash and never report more
// choices than a card may have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/workbench/choices.h"
#include "internal/workbench/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quiv::workbench;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Mapper m;
  int64_t last = 0;
  for (size_t pos = 0; pos <= in.size();) {
    size_t nl = in.find('\n', pos);
    auto line = in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    for (const auto& it : m.MapLine(line)) {
      if (it.seq != ++last || it.text.size() > 4096 + 3 || it.summary.size() > 512 + 3 ||
          it.todos.size() > 50)
        std::abort();
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  ChoiceAsk plan{"plan", "", {}};
  ChoiceAsk question{"question", "Pick one?", {{"Red", "warm"}, {"Blue", ""}}};
  for (const auto* ask : {&plan, &question}) {
    for (bool auto_ok : {false, true}) {
      auto rd = ReadChoices(in, *ask, auto_ok);
      if (rd.choices.size() > 8 || (rd.ok && rd.choices.empty())) std::abort();
      for (const auto& c : rd.choices)
        if (c.n < 1 || c.n > 8) std::abort();
    }
  }
  (void)LiveListOnScreen(in);
  return 0;
}
