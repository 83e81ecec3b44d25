/*
 * Holds two fixed tables and the lookups over them: one maps a tool name to its ToolSpec, the
 * other lists which kinds a tool may declare. Lookup and KindAllowed build their table on first
 * use and only read it afterwards. The tables are separate, so a tool added to one isn't thereby
 * known to the other. NeedString and NeedFromString convert between approval levels and their
 * text.
 */
#include "internal/hands/tables.h"

#include <array>
#include <map>
#include <set>

namespace quiv::hands {

namespace {

// std::less<> lets Lookup search with a string_view without building a string.
const std::map<std::string, ToolSpec, std::less<>>& ClassTable() {
  // Initialised once, even with several threads calling. The map is deliberately not deleted, so
  // it stays usable while other statics are destroyed at exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, ToolSpec, std::less<>>;
    // The flags are positional and follow ToolSpec's fields: del, consent, plan, step, watch_live,
    // phone_see. Adding a name twice would silently keep the later entry.
    auto add = [&](std::string name, std::string cls, bool del, int consent, bool plan, bool step, bool watch,
                   bool phone) {
      (*t)[name] = ToolSpec{name, std::move(cls), del, consent, plan, step, watch, phone};
    };
    add("laptop_files_list", "SEE", false, 0, false, false, false, true);
    add("laptop_files_read", "SEE", false, 0, false, false, false, true);
    add("laptop_files_search", "SEE", false, 0, false, false, false, true);
    add("laptop_clipboard_read", "SEE", false, 1, false, false, false, false);
    add("laptop_screen_look", "SEE", false, 2, false, false, false, false);
    for (const char* n : {"laptop_index_build", "laptop_index_refresh", "laptop_index_search"}) {
      add(n, "THINK", false, 0, false, false, false, false);
    }
    for (const char* n : {"laptop_files_write", "laptop_files_edit", "laptop_files_append",
                          "laptop_files_save", "laptop_files_tidy"}) {
      add(n, "WRITE", false, 3, false, false, false, false);
    }
    add("laptop_files_trash", "WRITE", true, 3, false, false, false, false);
    for (const char* n :
         {"laptop_open", "laptop_paste", "laptop_shortcut", "laptop_script", "laptop_command"}) {
      add(n, "ACT", false, 3, false, false, false, false);
    }
    add("laptop_browser_task", "ACT", false, 3, true, false, true, false);
    // These tools have no row in KindsTable, so KindAllowed is false for them whatever the kind.
    for (const char* n :
         {"laptop_browser_open", "laptop_browser_read", "laptop_browser_click", "laptop_browser_type",
          "laptop_browser_scroll", "laptop_browser_screenshot", "laptop_browser_end"}) {
      add(n, "ACT", false, 3, false, true, false, false);
    }
    return t;
  }();
  return *table;
}

// A set of pairs rather than a map, because one tool may have several kinds: laptop_index_search
// may declare both "index" and "file_search".
const std::set<std::pair<std::string, std::string>, std::less<>>& KindsTable() {
  static const auto* table = new std::set<std::pair<std::string, std::string>, std::less<>>{
      {"laptop_files_list", "file_list"},
      {"laptop_files_read", "file_read"},
      {"laptop_files_search", "file_search"},
      {"laptop_clipboard_read", "clipboard_read"},
      {"laptop_screen_look", "screen_look"},
      {"laptop_index_build", "index"},
      {"laptop_index_refresh", "index"},
      {"laptop_index_search", "index"},
      {"laptop_index_search", "file_search"},
      {"laptop_files_write", "file_write"},
      {"laptop_files_edit", "file_edit"},
      {"laptop_files_append", "file_append"},
      {"laptop_files_save", "file_save"},
      {"laptop_files_tidy", "file_tidy"},
      {"laptop_files_trash", "file_trash"},
      {"laptop_open", "open"},
      {"laptop_paste", "paste"},
      {"laptop_shortcut", "shortcut"},
      {"laptop_script", "script"},
      {"laptop_command", "command"},
      {"laptop_browser_task", "browser_task"},
  };
  return *table;
}

}  // namespace

std::string NeedString(int need) {
  switch (need) {
    case kTap:
      return "tap";
    case kBless:
      return "bless";
    case kHeld:
      return "held";
    default:
      return "none";
  }
}

// Matching is exact and case-sensitive, so "Tap" gives kNone. The four levels survive a round trip
// through NeedString.
int NeedFromString(std::string_view text) {
  if (text == "tap") return kTap;
  if (text == "bless") return kBless;
  if (text == "held") return kHeld;
  return kNone;
}

// Returns a copy, so changing the result leaves the table as it was. An unknown tool gives
// nullopt.
std::optional<ToolSpec> Lookup(std::string_view tool) {
  const auto& t = ClassTable();
  auto it = t.find(tool);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Both halves must match one row: laptop_files_read with "file_write" is refused although each
// appears in the table. An unknown tool is simply false.
bool KindAllowed(std::string_view tool, std::string_view kind) {
  return KindsTable().count(std::pair<std::string, std::string>(tool, kind)) > 0;
}

}  // namespace quiv::hands
