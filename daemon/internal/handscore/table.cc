// The tool table: what the caller sees of each tool. The schemas describe the arguments; what is
// enforced is Validate.
#include "internal/handscore/handscore.h"

namespace quiv::handscore {

namespace {

// additionalProperties false tells the caller what AllowedKeys enforces. A tool without required
// arguments gets no "required" key at all, rather than an empty list.
Json Obj(Json properties, std::vector<std::string> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// The order of the pushes is the order a caller sees in tools/list, and a test reads paste by its
// index.
std::vector<ToolSpec> MakeTable() {
  std::vector<ToolSpec> t;
  // The words for prefer must match ParseLookPrefer, and the edge bounds are written out here
  // while Validate::Look uses Limits, so a change to one side needs the same change on the other.
  t.push_back(
      {"screen_look", "Look at a window",
       "Shows the system window picker. The window the atom picks is returned as its text when the app "
       "exposes it, else as read text, else as a downscaled picture.",
       Obj({{"prefer", {{"type", "string"}, {"enum", Json::array({"auto", "text", "picture"})}}},
            {"max_edge", {{"type", "integer"}, {"minimum", 256}, {"maximum", 2048}}}},
           {})});
  t.push_back(
      {"ocr", "Read text from the last look",
       "Reads the text in the picture of the most recent look. Scripts the recognizer cannot read come "
       "back as a picture instead.",
       Obj({{"capture_id", {{"type", "string"}}}}, {})});
  t.push_back(
      {"clipboard_read", "Read the clipboard",
       "Returns the clipboard as text. Items a password manager marked concealed or transient are skipped "
       "and not returned.",
       Obj({{"max_bytes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 262144}}}}, {})});
  // JSON Schema counts maxLength in characters, whereas Validate::Paste measures bytes, so the two
  // differ for text beyond ASCII. restore_after_ms shows no bounds; a caller learns them from the
  // refusal.
  t.push_back(
      {"paste", "Paste text",
       "Puts the text on the clipboard and presses Ctrl+V in the focused window, then restores the "
       "clipboard. Refuses when another program holds the keyboard (the text stays on the clipboard).",
       Obj({{"text", {{"type", "string"}, {"maxLength", 65536}}},
            {"restore_after_ms", {{"type", "integer"}}}},
           {"text"})});
  t.push_back(
      {"trash", "Move to the Trash", "Moves files to the Trash. Nothing is erased for good.",
       Obj({{"paths",
             {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 100}}}},
           {"paths"})});
  t.push_back({"shortcuts_list", "List Shortcuts", "Lists the names of the Shortcuts on this computer.",
               Obj(Json::object(), {})});
  // timeout_sec has a range as well, which only Validate::ShortcutsRun applies and states in its
  // message.
  t.push_back({"shortcuts_run", "Run a Shortcut",
               "Runs one named Shortcut, with optional text input, and returns its text output.",
               Obj({{"name", {{"type", "string"}}},
                    {"input", {{"type", "string"}}},
                    {"timeout_sec", {{"type", "integer"}}}},
                   {"name"})});
  t.push_back(
      {"permissions", "Permissions",
       "Reports Accessibility and Post Events for this helper. Called only after the atom has turned hands "
       "on. request=accessibility shows the system prompt, only after the atom tapped Allow.",
       Obj({{"request", {{"type", "string"}, {"enum", Json::array({"accessibility"})}}}}, {})});
  return t;
}

}  // namespace

const std::vector<ToolSpec>& ToolTable() {
  // Built on the first call, once even if several threads arrive together, and kept until the
  // program ends, so callers may hold on to the reference.
  static const std::vector<ToolSpec> table = MakeTable();
  return table;
}

// The match is exact and by case. An empty result leaves the wording of the refusal to the caller.
std::optional<LookPrefer> ParseLookPrefer(std::string_view text) {
  if (text == "auto") return LookPrefer::kAuto;
  if (text == "text") return LookPrefer::kText;
  if (text == "picture") return LookPrefer::kPicture;
  return std::nullopt;
}

}  // namespace quiv::handscore
