// Face lines of any shape through the Bridge's Send, from each window: nothing crashes, the daemon
// gets only JSON objects without a page's witness, a group call's verbs reach it only from the call
// window, and every local answer is one JSON-RPC refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/app/bridge.h"

namespace {

using json = nlohmann::json;

// Stands in for the daemon's side of the link: it keeps each line that gets through Send, so the
// checks can run over them after the bridge has finished.
class Sink final : public quiv::app::FaceLink {
 public:
  quiv::base::Status Send(std::string_view line) override {
    sent.emplace_back(line);
    return {};
  }
  void Start() override {}
  void Close() override {}
  quiv::base::Result<std::string> Call(const quiv::base::Context&, std::string_view,
                                       std::string_view) override {
    return std::string("{}");
  }
  std::vector<std::string> sent;
};

// Tells whether a line that reached the link counts as a group call's verb. The roster method
// counts whatever its params. For "call.end" and "call.accept", absent or non-object params count,
// an object without call_id does not, and a call_id that is not a string does.
bool GroupVerb(const json& j) {
  if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) return false;
  const std::string m = j["method"];
  if (m == "call.group.roster") return true;
  if (m != "call.end" && m != "call.accept") return false;
  if (!j.contains("params") || !j["params"].is_object()) return true;
  const json& p = j["params"];
  if (!p.contains("call_id")) return false;
  if (!p["call_id"].is_string()) return true;
  std::string id = p["call_id"];
  return id.find("group") != std::string::npos;  // the stand-in's group ids, in any spacing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Book and gate are built once and kept for the whole process, so their state carries over from
  // one input to the next. The gate holds a pointer to the book, which is why the book is static
  // too.
  static quiv::handsgate::Book book;
  static quiv::handsgate::Gate gate([] {
    quiv::handsgate::Gate::Config c;
    c.book = &book;
    c.key = [] { return quiv::nodewitness::Key("fuzz"); };
    // A sleep that returns at once keeps any wait in the gate from slowing the run.
    c.sleep = [](std::chrono::milliseconds) {};
    return c;
  }());
  if (size == 0) return 0;
  static const char* kWindows[] = {"panel", "rooms", "call", "immersive", ""};
  // The first byte picks the window and the rest is the line: a first byte of 7 gives 7 % 5 = 2,
  // the call window.
  const std::string window = kWindows[data[0] % 5];
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Link and replies are declared before the bridge, which is given references to them, so they
  // are destroyed after it.
  Sink link;
  std::vector<std::string> replies;
  quiv::app::Bridge bridge(nullptr);
  bridge.SetLink(&link);
  quiv::app::BridgeParts& p = bridge.Parts();
  p.gate = &gate;
  p.book = &book;
  p.group_is = [](const std::string& id) { return id.find("group") != std::string::npos; };
  p.reply_to = [&](std::string_view w, std::string_view e, std::string_view t) {
    if (w != window || e != "node:rx") std::abort();
    replies.emplace_back(t);
  };
  (void)bridge.Dispatch(
      "Send", json::array({std::string(line)}).dump(-1, ' ', false, json::error_handler_t::replace), window);
  (void)bridge.Send(window, line);
  for (const auto& s : link.sent) {
    auto j = json::parse(s, nullptr, false);
    if (j.is_discarded()) continue;  // numbers past a double's range pass byte for byte
    if (!j.is_object()) std::abort();
    if (j.contains("params") && j["params"].is_object()) {
      for (const auto& [k, v] : j["params"].items()) {
        std::string low = k;
        // Lowercasing makes "Witness" or "WITNESS" count as well. The cast to unsigned char is
        // needed because std::tolower is undefined for negative values other than EOF.
        for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (low == "witness") std::abort();
      }
    }
    if (window != "call" && GroupVerb(j)) std::abort();
  }
  for (const auto& r : replies) {
    auto j = json::parse(r, nullptr, false);
    // The object test must come first, since value() throws on anything but an object; unparsable
    // text fails it too. A missing code falls back to 0 and so also aborts.
    if (!j.is_object() || j.value("/error/code"_json_pointer, 0) != -32000) std::abort();
  }
  return 0;
}
