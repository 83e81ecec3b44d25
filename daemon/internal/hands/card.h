// The approval card: its record, the text made safe for it, and its content built from what a hand
// declared, with a digest that binds an approval to exactly what was shown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/hands/grants.h"
#include "internal/hands/records.h"
#include "internal/hands/tables.h"

namespace quiv::hands {

inline constexpr std::string_view kCopyPrefix = "node.hands.card.";

// The reason a card gives when the turn that asked had read outside text.
inline constexpr std::string_view kTaintSentence =
    "This turn read text from outside your Companion (a page, a message or a file). Check this is what you "
    "want.";

struct CardTaskInfo {
  std::string goal;
  std::vector<std::string> sites;
};

struct Card {
  std::string id;
  std::string kind;
  std::string copy_key;
  std::map<std::string, std::string> args;
  std::vector<CardItem> items;
  std::optional<CardTaskInfo> task;
  bool phone_asked = false;
  std::string tool;
  std::string cls;
  bool del = false;
  std::string need;
  std::string title;
  std::vector<std::string> lines;
  std::string reason;
  bool tainted = false;
  std::string digest;
  bool plan = false;
  bool phone_approvable = false;
  base::Time expires_at;
};

nlohmann::ordered_json CardToJson(const Card& c);

// The text made safe for one card line: line breaks, tabs, control and format characters replaced.
std::string Sanitize(std::string_view text);
std::vector<std::string> TextLines(std::string_view prefix, std::string_view text);
std::vector<CardItem> TextItems(std::string_view text);
std::vector<CardItem> NoteItems(const Prepared& p);
std::vector<std::string> DiffLines(const std::vector<DiffLine>& diff);
std::vector<CardItem> DiffItems(const std::vector<DiffLine>& diff);
bool TooLong(const Prepared& p);
std::string Plural(int64_t n, std::string_view one, std::string_view many);
// The template with its placeholders replaced in one pass; values are never scanned again.
std::string Fill(std::string_view tmpl, const std::map<std::string, std::string>& args);

struct CardText {
  std::string title;
  std::vector<std::string> lines;
  std::string key;  // the full copy key
  std::map<std::string, std::string> args;
  std::vector<CardItem> items;
};

// Paths as a card shows them, with the home folder as "~".
class Shower {
 public:
  explicit Shower(const std::string& home);
  std::string Path(std::string_view p) const;
  // Title and lines.
  std::pair<std::string, std::vector<std::string>> Describe(const ToolSpec& spec, const Prepared& p,
                                                            const std::vector<Resolved>& resolved) const;
  // Copy key, its arguments and the items.
  CardText Keys(const ToolSpec& spec, const Prepared& p, const std::vector<Resolved>& resolved) const;

 private:
  std::vector<std::string> homes_;
};

void ClipCardArgs(std::map<std::string, std::string>& args, std::vector<CardItem>& items);
std::string DigestOf(std::string_view tool, std::string_view raw_args, const std::vector<Resolved>& resolved,
                     const Prepared& p);

}  // namespace quiv::hands
