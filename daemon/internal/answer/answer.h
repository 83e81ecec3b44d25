// The checks that stand between what the Companion server sends and what a local client may draw
// or open: display text without links or invisible characters, addresses that may be opened (a
// public https address and nothing else), the display site of an address, the question cards of the
// Companion, and its thinking text. Pure functions; nothing here keeps state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::answer {

// Text fit for display: nullopt for invalid UTF-8, a link, or nothing left; blank runs become one
// space, leading blanks go, the result is cut to `limit` characters.
std::optional<std::string> SafeText(std::string_view text, std::size_t limit);
// "://" anywhere, or "javascript:" in any case.
bool HasLink(std::string_view text);
// The address unchanged when it is a public https address that may be opened.
std::optional<std::string> CheckAddress(std::string_view address);
// The host of an address for display, without "www." and port; empty when there is none to show.
std::string SiteOf(std::string_view address);

struct Option {
  std::string id, label;
  std::optional<std::string> icon;
};
// A question card of the local API (kind "question").
struct Question {
  std::string card_id, prompt, type;
  std::vector<Option> options;
  bool free_text = false;
  std::string status;
  std::optional<std::string> ends_at;
  std::optional<bool> answerable;
  std::vector<std::string> chosen;
  std::optional<std::string> label;
  nlohmann::ordered_json ToJson() const;
  bool HasOption(std::string_view id) const;
};
// Reads the data of a quick_answer_card frame (1 to 16384 bytes).
std::optional<Question> ParseQuestion(std::string_view frame);
// The question of a result bag (its raw "quick_answer_card" value), pending ones not answerable.
std::optional<Question> QuestionOf(const nlohmann::json& bag);
// The addresses of a completed turn's answer cards, kept in the daemon so that no card carries a
// link: by card id, a row whose position i belongs to item i of the card (empty text: no address).
struct Held {
  static constexpr int kMaxRow = 16;
  std::map<std::string, std::vector<std::string>> rows;
  // The address at that index of the card's row, only when it is non-empty and passes CheckAddress
  // now (it is checked again at every call).
  std::optional<std::string> Address(std::string_view card_id, int index) const;
  // Whether any row holds a non-empty address.
  bool Any() const;
};

// The Companion's thinking, cleaned: at most 12 lines and 1200 characters; empty when nothing is left.
std::string Thinking(std::string_view text);

}  // namespace quiv::answer
