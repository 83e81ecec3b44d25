/*
 * Turns a prepared action into what a person reads before approving it, and into the digest that
 * binds the approval to it. Text from outside is split into lines, sanitised and cut into pieces,
 * then put out in two parallel forms: plain English lines, and items made of a copy key with
 * arguments. Build makes both forms in one pass from the Prepared and its resolved paths; Describe
 * keeps the first and Keys the second. AddNote has to run before that, as Build reads the notes it
 * leaves. DigestOf hashes the action itself and not the shown text, and CardToJson writes the
 * finished card.
 */
#include "internal/hands/card.h"

#include <sodium.h>
#include <utf8proc.h>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace quiv::hands {

namespace {

std::string Key(std::string_view word) { return std::string(kCopyPrefix) + std::string(word); }

CardItem Item(std::string_view word, std::map<std::string, std::string> args = {}) {
  return CardItem{Key(word), std::move(args)};
}

// Cuts valid UTF-8 text into pieces of at most n code points.
std::vector<std::string> Pieces(std::string_view s, size_t n) {
  std::vector<std::string> out;
  std::string cur;
  size_t count = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    base::DecodeRune(s, i, len);
    // The cut is made when one more code point arrives, not when the piece fills up, so no empty
    // piece follows an exact fit: with n = 100, 200 code points give two pieces and 201 give
    // three.
    if (count == n) {
      out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before it is used again.
      cur.clear();
      count = 0;
    }
    cur.append(s.substr(i, len));
    ++count;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Treats "\r\n", a lone "\r" and "\n" each as one break, so text can not hide a line behind an
// unusual ending: "a\r\nb\rc" gives three lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t += text[i];
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    // There is always at least one line: empty text gives one empty line, and "a\n" gives "a" and
    // an empty one.
    size_t j = t.find('\n', start);
    if (j == std::string::npos) {
      lines.push_back(t.substr(start));
      break;
    }
    lines.push_back(t.substr(start, j - start));
    start = j + 1;
  }
  return lines;
}

// Returns the 32 raw bytes, not hex. They may include NUL, so the result must be handled with its
// length.
std::string Sha256Raw(std::string_view data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

struct NoteEntry {
  std::string_view key;
  std::string_view tmpl;
};

// Each key is both the look-up word for AddNote and the end of the item's copy key. The names in
// braces must match the argument names passed to AddNote, because Fill leaves an unknown
// placeholder standing in the text.
constexpr NoteEntry kNotes[] = {
    {"note_text", "{text}"},
    {"note_site_exact", "The site is exactly: {host}"},
    {"note_site_ascii",
     "Written for the web that name is: {ascii}. It has non-English letters: check it is the site you mean."},
    {"note_http", "This link is not encrypted (http)."},
    {"note_local", "This address is on your own machine or network."},
    {"note_browser", "It opens in your default browser."},
    {"note_mail_empty",
     "Starts a new email in your mail app with no one in it yet. Nothing is sent until you press send."},
    {"note_mail_new", "Starts a new email in your mail app. Nothing is sent until you press send."},
    {"note_mail_to", "To: {addr}"},
    {"note_mail_cc", "Copy to: {addr}"},
    {"note_mail_bcc", "Hidden copy to: {addr}"},
    {"note_mail_site",
     "The mail site {domain} is written for the web as {ascii}. It has non-English letters: check it is the "
     "one "
     "you mean."},
    {"note_paste_lines",
     "It has {n} lines. In a terminal or a chat box, a new line sends what came before it."},
    {"note_no_front",
     "This desktop does not say which app is in front. Quivlets only checks that its own window has let go "
     "of "
     "the keyboard, then pastes where the keyboard is."},
    {"note_no_front_clip",
     "This desktop does not say which app is in front, so Quivlets will not press paste. The words go to "
     "your "
     "clipboard and you paste them yourself."},
    {"note_paste_clip",
     "Your clipboard comes back after a moment. If a password box has the keyboard, or this desktop will not "
     "press paste, the words wait on your clipboard instead and you paste them yourself."},
    {"note_paste_clip_l",
     "On this desktop the words stay on your clipboard only while Quivlets is running. If they are gone, ask "
     "for "
     "them again."},
    {"note_shortcut_list",
     "Only the names come back. Names are text from outside your Companion, so what it does next asks "
     "again."},
    {"note_shortcut_blind",
     "It does whatever that Shortcut does when you press it. Quivlets can not see inside it."},
    {"note_limits", "Stops after {s} seconds. At most 64 KB of what it prints comes back."},
    {"note_shortcut_byname",
     "This computer did not give the Shortcut's identifier, so it is found by its name."},
    {"note_script_from", "From your Quivlets Scripts folder. It starts with: {shebang}"},
    {"note_script_fp",
     "Its fingerprint is {fp}. It runs only if the file is exactly this one; if it changes before it runs, "
     "it "
     "does not run."},
    {"note_no_box",
     "No box: it runs as you, with your access, in a clean environment. Quivlets can not see what it will "
     "do."},
};

}  // namespace

// Makes outside text fit for one card line. Each code point gives exactly one code point, so
// nothing vanishes unseen and the result is never longer in code points. Running it twice changes
// nothing more, which matters because note arguments are cleaned in AddNote and the whole note
// again in Build.
std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = base::DecodeRune(text, i, len);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else if (r == '\n' || r == '\r') {
      out += "\xE2\x8F\x8E";  // ⏎
    } else if (r == '\t') {
      out += "\xE2\x87\xA5";  // ⇥
    } else if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029 ||
               utf8proc_category(r) == UTF8PROC_CATEGORY_CF) {
      // Control characters, the two Unicode line separators and format characters land here.
      // Format characters include zero-width marks and the ones that reverse reading direction,
      // which could make a card read differently from what it approves.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, len));
    }
  }
  return out;
}

// One line of text becomes prefix plus text. Several get a heading with the count, and then each
// is numbered, so "a\nb" after "Goal: " gives "Goal: 2 lines, one after the other:", "1: a" and
// "2: b".
std::vector<std::string> TextLines(std::string_view prefix, std::string_view text) {
  auto lines = SplitLines(text);
  std::vector<std::string> out;
  bool many = lines.size() > 1;
  if (many) out.push_back(fmt::format("{}{} lines, one after the other:", prefix, lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string label = many ? fmt::format("{}: ", i + 1) : std::string(prefix);
    std::string clean = Sanitize(lines[i]);
    // Named in words so that a blank line in a script or message is not overlooked. A line of
    // spaces is not empty and is shown as it is.
    if (clean.empty()) {
      out.push_back(label + "(empty line)");
      continue;
    }
    // 250 code points give pieces of 100, 100 and 50. Only the first has the label; the rest start
    // with an arrow, which sets them apart from real new lines.
    auto pieces = Pieces(clean, 100);
    for (size_t k = 0; k < pieces.size(); ++k) {
      out.push_back((k == 0 ? label : std::string("\xE2\x86\xB3 ")) + pieces[k]);
    }
  }
  return out;
}

// The keyed twin of TextLines and walks the text the same way, so a change to one usually belongs
// in the other. An item may hold more, 380 code points, which stays below the 400 at which
// ClipCardArgs would cut out its middle.
std::vector<CardItem> TextItems(std::string_view text) {
  auto lines = SplitLines(text);
  std::vector<CardItem> out;
  bool many = lines.size() > 1;
  if (many) out.push_back(Item("lines_count", {{"count", std::to_string(lines.size())}}));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string n = std::to_string(i + 1);
    std::string clean = Sanitize(lines[i]);
    if (clean.empty()) {
      out.push_back(Item("empty_line", {{"n", n}}));
      continue;
    }
    auto pieces = Pieces(clean, 380);
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) {
        out.push_back(Item("line_more", {{"text", pieces[k]}}));
      } else if (many) {
        // Numbers appear only when there are several lines, as in TextLines.
        out.push_back(Item("line_n", {{"n", n}, {"text", pieces[k]}}));
      } else {
        out.push_back(Item("line", {{"text", pieces[k]}}));
      }
    }
  }
  return out;
}

std::vector<CardItem> NoteItems(const Prepared& p) {
  // The keyed notes are used only if there is one for each plain note, which AddNote keeps true.
  // If notes were filled some other way the counts differ, and the plain notes are turned into
  // items so that none is lost.
  if (!p.note_items.empty() && p.note_items.size() == p.notes.size()) return p.note_items;
  std::vector<CardItem> out;
  for (const auto& note : p.notes) {
    auto pieces = Pieces(Sanitize(note), 380);
    for (size_t k = 0; k < pieces.size(); ++k) {
      out.push_back(Item(k == 0 ? "note_text" : "line_more", {{"text", pieces[k]}}));
    }
  }
  return out;
}

std::vector<std::string> DiffLines(const std::vector<DiffLine>& diff) {
  std::vector<std::string> out;
  for (const auto& d : diff) {
    // A "~" entry stands for lines left out, and its text is their number.
    if (d.op == "~") {
      out.push_back("\xE2\x80\xA6 " + d.text + " more lines");
    } else if (d.op == "+") {
      out.push_back("+ " + Sanitize(d.text));
    } else if (d.op == "-") {
      out.push_back("- " + Sanitize(d.text));
    } else {
      out.push_back("\xC2\xA0\xC2\xA0" + Sanitize(d.text));
    }
  }
  return out;
}

// Follows the same four cases as DiffLines, so both forms of the card show the same change.
std::vector<CardItem> DiffItems(const std::vector<DiffLine>& diff) {
  std::vector<CardItem> out;
  for (const auto& d : diff) {
    if (d.op == "~") {
      out.push_back(Item("diff_more", {{"count", d.text}}));
    } else if (d.op == "+") {
      out.push_back(Item("diff_add", {{"text", Sanitize(d.text)}}));
    } else if (d.op == "-") {
      out.push_back(Item("diff_del", {{"text", Sanitize(d.text)}}));
    } else {
      out.push_back(Item("diff_ctx", {{"text", Sanitize(d.text)}}));
    }
  }
  return out;
}

// The limits are inclusive: a text of 2000 code points or a list of 400 paths passes, one more
// does not. Paths are measured as they were written (raw), not as resolved.
bool TooLong(const Prepared& p) {
  if (base::RuneCount(p.text) > 2000 || p.paths.size() > 400) return true;
  for (const auto& u : p.paths) {
    if (base::RuneCount(u.raw) > 1024) return true;
  }
  for (const auto& t : p.targets) {
    if (base::RuneCount(t.app) > 200 || base::RuneCount(t.window) > 200 || base::RuneCount(t.url) > 500) {
      return true;
    }
  }
  return false;
}

// Only 1 takes the singular, so 0 gives "0 files".
std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Replaces {name} by its argument in one pass. Values put in are not scanned again, so an argument
// that itself contains "{host}" stays plain text.
std::string Fill(std::string_view tmpl, const std::map<std::string, std::string>& args) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open + 1);
    // No closing brace is left anywhere, so the rest is copied as it stands.
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(open));
      break;
    }
    auto it = args.find(std::string(tmpl.substr(open + 1, close - open - 1)));
    // Going on just after the brace lets an inner placeholder still be found: "{a{n}}" with n =
    // "5" looks up "a{n", fails, and ends as "{a5}".
    if (it == args.end()) {
      out += '{';  // not a placeholder we know: keep the brace and look on after it
      i = open + 1;
      continue;
    }
    out += it->second;
    i = close + 1;
  }
  return out;
}

// pairs runs name, value, name, value; a last name without a value is ignored. Values are
// sanitised here, so both the plain note and its item carry clean text.
void Prepared::AddNote(std::string_view key, std::initializer_list<std::string_view> pairs) {
  std::map<std::string, std::string> args;
  for (auto it = pairs.begin(); it != pairs.end() && std::next(it) != pairs.end(); it += 2) {
    args[std::string(*it)] = Sanitize(*std::next(it));
  }
  std::string_view tmpl;
  std::string used(key);
  for (const auto& n : kNotes) {
    if (n.key == key) tmpl = n.tmpl;
  }
  // A key missing from kNotes is shown as the note's own text, so a caller can pass a ready
  // sentence in place of a key.
  if (tmpl.empty()) {
    used = "note_text";
    tmpl = "{text}";
    args = {{"text", std::string(key)}};
  }
  // The two lists must grow together, since NoteItems trusts note_items only while their sizes
  // match.
  notes.push_back(Fill(tmpl, args));
  note_items.push_back(CardItem{Key(used), std::move(args)});
}

// Remembers the home folder both as given and with its links resolved, because the paths shown on
// cards are resolved ones and might otherwise not match. The second form is left out if it can not
// be found or is the same.
Shower::Shower(const std::string& home) {
  std::string clean = paths::Clean(home);
  homes_.push_back(clean);
  if (std::string real = RealPath(clean); !real.empty() && real != clean) homes_.push_back(real);
}

std::string Shower::Path(std::string_view p) const {
  for (const auto& h : homes_) {
    if (p == h) return "~";
    // The '/' test keeps a neighbour from being shortened: with home "/home/ada", "/home/adam/x"
    // stays whole while "/home/ada/x" becomes "~/x".
    if (p.size() > h.size() && p.substr(0, h.size()) == h && p[h.size()] == '/') {
      return "~" + Sanitize(p.substr(h.size()));
    }
  }
  return Sanitize(p);
}

namespace {

// Picks the wording by p.kind and fills lines and items side by side, so each branch has to say
// the same in both. Text comes before notes in either form. A new kind needs its own branch, or it
// falls to the last one and is shown by its bare name.
CardText Build(const Shower& show, const ToolSpec& spec, const Prepared& p,
               const std::vector<Resolved>& resolved) {
  CardText c;
  std::vector<std::string> shown;
  // Cards show where a path really leads, after links are followed, and not the spelling that was
  // asked for.
  for (const auto& r : resolved) shown.push_back(show.Path(r.real));
  std::string first = shown.empty() ? "" : shown[0];
  auto add_notes = [&] {
    for (const auto& n : p.notes) c.lines.push_back(Sanitize(n));
  };
  auto add_text_lines = [&] {
    for (auto& l : TextLines("", p.text)) c.lines.push_back(std::move(l));
  };
  auto append_items = [&](std::vector<CardItem> more) {
    for (auto& it : more) c.items.push_back(std::move(it));
  };
  std::string key;
  const std::string& k = p.kind;
  std::string size = Plural(p.bytes, "byte", "bytes");
  if (k == "open") {
    c.title = "Open something";
    if (!shown.empty()) {
      c.lines.push_back(fmt::format("Open {}.", first));
      add_notes();
      key = "open_path";
      c.args["path"] = first;
    } else {
      c.lines.push_back("Open:");
      add_text_lines();
      add_notes();
      key = "open_text";
      append_items(TextItems(p.text));
    }
    append_items(NoteItems(p));
  } else if (k == "index") {
    c.title = "Index a folder";
    c.lines.push_back(fmt::format("Read and index {}.", first));
    key = "index";
    c.args["path"] = first;
  } else if (k == "paste") {
    c.title = "Paste";
    std::string count = Plural(p.count, "character", "characters");
    std::string sentence;
    c.args["count"] = count;
    // Only the first target is named. With none, the card speaks of the cursor and uses a
    // different key.
    if (!p.targets.empty()) {
      std::string app = Sanitize(p.targets[0].app);
      sentence = fmt::format("Paste {} into {}.", count, app);
      key = "paste";
      c.args["app"] = app;
    } else {
      sentence = fmt::format("Paste {} where your cursor is.", count);
      key = "paste_here";
    }
    if (!p.text.empty()) {
      // The sentence always ends in a full stop here. It becomes a colon because the text follows,
      // and the key grows to match: "paste" to "paste_text", "paste_here" to "paste_here_text".
      sentence.back() = ':';
      key += "_text";
      c.lines.push_back(sentence);
      add_text_lines();
      add_notes();
      append_items(TextItems(p.text));
    } else {
      c.lines.push_back(sentence);
      add_notes();
    }
    append_items(NoteItems(p));
  } else if (k == "script") {
    c.title = "Run a script";
    if (!shown.empty()) {
      c.lines.push_back(fmt::format("Run {}.", first));
      add_notes();
      key = "script_path";
      c.args["path"] = first;
    } else {
      c.lines.push_back("Run:");
      add_text_lines();
      add_notes();
      key = "script_text";
      append_items(TextItems(p.text));
    }
    append_items(NoteItems(p));
  } else if (k == "command") {
    c.title = "Run a command";
    std::string where = shown.empty() ? "your folder" : first;
    c.lines.push_back(fmt::format("Run in {}:", where));
    add_text_lines();
    add_notes();
    key = "command";
    c.args["path"] = where;
    append_items(TextItems(p.text));
    append_items(NoteItems(p));
  } else if (k == "shortcut") {
    // An empty text means the names are only listed and no Shortcut is run.
    if (!p.text.empty()) {
      c.title = "Run a Shortcut";
      c.lines.push_back("Run the Shortcut:");
      add_text_lines();
      add_notes();
      key = "shortcut";
      append_items(TextItems(p.text));
    } else {
      c.title = "Your Shortcuts";
      c.lines.push_back("See the names of the Shortcuts you have. None of them is run.");
      add_notes();
      key = "shortcut_list";
    }
    append_items(NoteItems(p));
  } else if (k == "file_edit") {
    c.title = "Change a file";
    c.lines.push_back(fmt::format("Change {} ({} of new text).", first, size));
    for (auto& l : DiffLines(p.diff)) c.lines.push_back(std::move(l));
    key = "file_edit";
    c.args = {{"path", first}, {"size", size}};
    append_items(DiffItems(p.diff));
  } else if (k == "file_write" || k == "file_save") {
    c.title = "Write a file";
    // With no path entry the card says the file is replaced, the graver of the two wordings.
    bool is_new = !p.paths.empty() && p.paths[0].is_new;
    c.lines.push_back(fmt::format("{} {} to {} ({}).", k == "file_write" ? "Write" : "Save", size, first,
                                  is_new ? "new file" : "replaces what is there; the old file is kept"));
    for (auto& l : DiffLines(p.diff)) c.lines.push_back(std::move(l));
    // Gives one of four keys, such as "file_write_new" or "file_save_replace".
    key = k + (is_new ? "_new" : "_replace");
    c.args = {{"size", size}, {"path", first}};
    append_items(DiffItems(p.diff));
  } else if (k == "file_append") {
    c.title = "Add to a file";
    c.lines.push_back(fmt::format("Add {} to the end of {}.", size, first));
    for (auto& l : DiffLines(p.diff)) c.lines.push_back(std::move(l));
    key = "file_append";
    c.args = {{"size", size}, {"path", first}};
    append_items(DiffItems(p.diff));
  } else if (k == "file_list" || k == "file_read" || k == "file_search") {
    c.title = "Look in a folder";
    c.lines.push_back(fmt::format("Read {}.", first));
    key = "file_read";
    c.args["path"] = first;
  } else if (k == "file_tidy") {
    c.title = "Tidy up";
    // The paths lie in one flat list: first a from and to pair for each move, then the files for
    // the Trash. With 2 moves and 1 trash, entries 0 and 1 are the first move, 2 and 3 the second,
    // and 4 goes to the Trash. The loops also stop at the end of the list, so counts larger than
    // the list do not read past it.
    if (p.moves > 0 || p.trashes > 0) {
      std::string moves = Plural(p.moves, "file", "files");
      if (p.trashes > 0) {
        std::string trashes = Plural(p.trashes, "file", "files");
        c.lines.push_back(
            fmt::format("Move {}, and move {} to the Trash. You empty the Trash yourself:", moves, trashes));
        key = "file_tidy_trash";
        c.args = {{"moves", moves}, {"trashes", trashes}};
      } else {
        c.lines.push_back(fmt::format("Move {} inside your folder:", moves));
        key = "file_tidy";
        c.args = {{"count", moves}};
      }
      int64_t n = static_cast<int64_t>(shown.size());
      for (int64_t m = 0; m < p.moves && 2 * m + 1 < n; ++m) {
        const auto& from = shown[2 * m];
        const auto& to = shown[2 * m + 1];
        // Looks at the target of the pair, the odd entry. This relies on p.paths having the same
        // order as the resolved list.
        bool replace = static_cast<int64_t>(p.paths.size()) > 2 * m + 1 && !p.paths[2 * m + 1].is_new;
        c.lines.push_back(from + " \xE2\x86\x92 " + to +
                          (replace ? " (replaces what is there; the old file is kept)" : ""));
        c.items.push_back(Item(replace ? "tidy_move_replace" : "tidy_move", {{"from", from}, {"to", to}}));
      }
      for (int64_t i = 2 * p.moves; i < n && i < p.trashes + 2 * p.moves; ++i) {
        c.lines.push_back(shown[i] + " (to the Trash)");
        c.items.push_back(Item("tidy_trash", {{"path", shown[i]}}));
      }
    } else {
      // Without counts the pairs can not be told apart, so each path is listed by itself and the
      // number is that of the paths.
      std::string count = Plural(static_cast<int64_t>(shown.size()), "file", "files");
      c.lines.push_back(fmt::format("Move {} inside your folder:", count));
      for (const auto& s : shown) {
        c.lines.push_back(s);
        c.items.push_back(Item("item_path", {{"path", s}}));
      }
      key = "file_tidy";
      c.args = {{"count", count}};
    }
  } else if (k == "file_trash") {
    c.title = "Move to the Trash";
    std::string count = Plural(static_cast<int64_t>(shown.size()), "file", "files");
    c.lines.push_back(fmt::format("Move {} to the Trash. You empty the Trash yourself.", count));
    for (const auto& s : shown) {
      c.lines.push_back(s);
      c.items.push_back(Item("item_path", {{"path", s}}));
    }
    key = "file_trash";
    c.args = {{"count", count}};
  } else if (k == "screen_look") {
    c.title = "Look at your screen";
    c.lines.push_back("Look at the window you pick in the system picker.");
    key = "screen_look";
  } else if (k == "clipboard_read") {
    c.title = "Read your clipboard";
    c.lines.push_back("Read what you last copied. The first 40 characters show after you approve.");
    key = "clipboard_read";
  } else {
    // Fallback for a kind with no wording of its own. The kind is sanitised like outside text
    // before it is shown.
    c.title = spec.name;
    c.lines.push_back(Sanitize(k));
    key = "other";
    c.args["what"] = Sanitize(k);
  }
  c.key = Key(key);
  return c;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> Shower::Describe(
    const ToolSpec& spec, const Prepared& p, const std::vector<Resolved>& resolved) const {
  CardText c = Build(*this, spec, p, resolved);
  return {std::move(c.title), std::move(c.lines)};
}

// Runs the same Build as Describe and drops the plain text, so the two forms come from one place
// and can not drift apart.
CardText Shower::Keys(const ToolSpec& spec, const Prepared& p, const std::vector<Resolved>& resolved) const {
  CardText c = Build(*this, spec, p, resolved);
  c.title.clear();
  c.lines.clear();
  return c;
}

// Cuts long values in the middle so that start and end stay visible, which for a path keeps the
// file name. From 1000 code points the first 200 and the last 199 stay, and one ellipsis stands
// for the 601 between, 400 in total.
void ClipCardArgs(std::map<std::string, std::string>& args, std::vector<CardItem>& items) {
  auto clip = [](std::string& v) {
    if (base::RuneCount(v) <= 400) return;
    // Pieces expects valid UTF-8, so the value is repaired first; pieces of one code point make it
    // possible to count from the end.
    std::vector<std::string> runes = Pieces(base::ToValidUtf8(v), 1);
    std::string out;
    for (size_t i = 0; i < 200; ++i) out += runes[i];
    out += "\xE2\x80\xA6";
    for (size_t i = runes.size() - 199; i < runes.size(); ++i) out += runes[i];
    v = std::move(out);
  };
  for (auto& [k, v] : args) clip(v);
  for (auto& it : items) {
    for (auto& [k, v] : it.args) clip(v);
  }
}

// Covers the tool, the arguments exactly as received, the prepared action and the real paths, so a
// link that leads elsewhere by the time it is computed again gives another digest. The order and
// the separators are part of the value: changing either changes each digest.
std::string DigestOf(std::string_view tool, std::string_view raw_args, const std::vector<Resolved>& resolved,
                     const Prepared& p) {
  std::string data(tool);
  data += '\0';
  // Always 32 bytes, so what follows needs no separator.
  data += Sha256Raw(raw_args);
  data += EncodePrepared(p);
  // NUL can not occur in a path, so it marks clearly where each one begins.
  for (const auto& r : resolved) {
    data += '\0';
    data += r.real;
  }
  return base::HexEncode(Sha256Raw(data));
}

// Keys keep the order in which they are set here. Empty texts and lists are mostly left out and
// flags are written only when true, so a reader must take a missing flag as false. The id, tool,
// class, need, title, lines, digest and expiry are always present.
nlohmann::ordered_json CardToJson(const Card& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  if (!c.kind.empty()) j["kind"] = c.kind;
  if (!c.copy_key.empty()) j["copy_key"] = c.copy_key;
  if (!c.args.empty()) j["args"] = c.args;
  if (!c.items.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& it : c.items) {
      nlohmann::ordered_json x;
      x["copy_key"] = it.copy_key;
      if (!it.args.empty()) x["args"] = it.args;
      arr.push_back(std::move(x));
    }
    j["items"] = std::move(arr);
  }
  // The library reads a list of name and value pairs as an object, so this gives {"goal": ...,
  // "sites": [...]}.
  if (c.task) j["task"] = {{"goal", c.task->goal}, {"sites", c.task->sites}};
  if (c.phone_asked) j["phone_asked"] = true;
  j["tool"] = c.tool;
  j["class"] = c.cls;
  if (c.del) j["delete"] = true;
  j["need"] = c.need;
  j["title"] = c.title;
  j["lines"] = c.lines;
  if (!c.reason.empty()) j["reason"] = c.reason;
  if (c.tainted) j["tainted"] = true;
  j["digest"] = c.digest;
  if (c.plan) j["plan"] = true;
  if (c.phone_approvable) j["phone_approvable"] = true;
  j["expires_at"] = base::FormatRFC3339Nano(c.expires_at);
  return j;
}

}  // namespace quiv::hands
