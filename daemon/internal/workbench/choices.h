// The options the agent draws on its terminal for a plan or a single-choice question, and whether a
// numbered dialog is live, read from a pane's screen text. Pure functions, safe from any task.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::workbench {

// The label that begins the input of every choices digest (made and compared).
inline constexpr std::string_view kChoicesLabel = "quivlets-wb-choices-v1\n";

// One option as read from the screen.
struct Choice {
  int n = 0;  // its number on the screen, 1 to 8
  std::string label;
  std::string detail;  // empty for plan options
};

struct HookOption {
  std::string label, detail;
};

// What a card expects on the screen.
struct ChoiceAsk {
  std::string needs;  // "plan" or "question"
  std::string question;
  std::vector<HookOption> opts;
};

// A numbered line of the screen.
struct ScreenItem {
  size_t line = 0;
  int n = 0;
  std::string text;  // white-space runs as one space
  bool cursor = false;
};

struct ChoiceRead {
  std::string title;
  std::vector<Choice> choices;
  bool ok = false;
};

// The ask of an AskUserQuestion input: exactly one single-choice question with 1 to 8 options.
std::optional<ChoiceAsk> QuestionAsk(const nlohmann::json& input);
// White-space runs as one space, trimmed, made visible.
std::string ChoiceText(std::string_view text);
// 64 lowercase hex characters.
std::string ChoicesDigest(std::string_view needs, std::string_view title, const std::vector<Choice>& choices);
// The screen without terminal controls, split into lines trimmed of box borders; no empty lines at the end.
std::vector<std::string> ScreenLines(std::string_view screen);
// The last numbered list starting at "1." among lines [from, to); true when a line of it has the mark.
std::pair<std::vector<ScreenItem>, bool> LastList(const std::vector<std::string>& lines, size_t from,
                                                  size_t to);
// Whether a plan option may be offered on the phone.
bool PlanOffered(std::string_view text, bool auto_allowed);
ChoiceRead ReadChoices(std::string_view screen, const std::optional<ChoiceAsk>& ask, bool auto_allowed);
// A numbered list of at least two options with the selection mark in it, and no mark below it.
bool LiveListOnScreen(std::string_view screen);

}  // namespace quiv::workbench
