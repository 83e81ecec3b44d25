// The protocol server's line handling against arbitrary input: every line gets at most one answer,
// each answer is one line of JSON whose keys are the protocol's, and the argument checks of every
// tool run on whatever arguments the line carries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/handscore/handscore.h"

namespace {

using namespace quiv::handscore;

class EchoOS : public HandsOS {
 public:
  ToolResult Look(LookPrefer, int e, int) override { return ToolOutput{{{"e", e}}, std::nullopt}; }
  ToolResult Ocr(const std::optional<std::string>& id, int) override {
    return ToolOutput{{{"id", id.value_or("")}}, std::nullopt};
  }
  ToolResult ClipboardRead(int n) override { return ToolOutput{{{"n", n}}, std::nullopt}; }
  ToolResult Paste(const std::string& t, int) override { return ToolOutput{{{"t", t}}, std::nullopt}; }
  ToolResult Trash(const std::vector<ScreenedPath>& p) override {
    Json paths = Json::array();
    for (const auto& s : p) paths.push_back(s.path);
    return ToolOutput{{{"p", paths}}, std::nullopt};
  }
  ToolResult ShortcutsList() override { return ToolOutput{}; }
  ToolResult ShortcutsRun(const std::string& n, const std::optional<std::string>&, int) override {
    return ToolOutput{{{"n", n}}, std::nullopt};
  }
  ToolResult Permissions(const std::optional<std::string>&) override { return ToolOutput{}; }
  void RunLoop() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto os = std::make_shared<EchoOS>();
  std::vector<std::string> out;
  std::mutex mu;
  Server server(
      os,
      [&](const std::string& line) {
        std::lock_guard lock(mu);
        out.push_back(line);
      },
      "/home/fuzz");
  // The first line initialises, so that tools/call reaches the checks.
  server.Handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string::npos) nl = in.size();
    server.Handle(std::string_view(in).substr(start, nl - start));
    ++lines;
    start = nl + 1;
  }
  if (!server.Drain(10)) __builtin_trap();
  if (out.size() > lines + 1) __builtin_trap();
  for (const auto& line : out) {
    if (line.find('\n') != std::string::npos) __builtin_trap();
    auto j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j["jsonrpc"] != "2.0" || !j.contains("id")) __builtin_trap();
    if (j.contains("result") == j.contains("error")) __builtin_trap();
  }
  return 0;
}
