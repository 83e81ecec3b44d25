// Records, tables, protected places and card text: pure functions, checked against written-out cases.
#include <gtest/gtest.h>

#include "internal/hands/card.h"
#include "internal/hands/hardline.h"
#include "internal/hands/records.h"
#include "internal/hands/tables.h"

namespace quiv::hands {
namespace {

// Callers add context with Wrap as an error travels up, and code higher up still branches on the
// reason, so wrapping must not hide the refusal. An error that is no refusal has an empty reason.
TEST(Records, ErrorTextsAndReasonsSurviveWrapping) {
  auto r = Refuse("bad_args", "text only");
  EXPECT_EQ(r.Text(), "bad_args: text only");
  auto f = Fail("changed", "changed");
  EXPECT_EQ(f.Text(), "changed: changed");
  auto wrapped = r.Wrap("seehands: prepare");
  ASSERT_NE(AsRefusal(wrapped), nullptr);
  EXPECT_EQ(ReasonOf(wrapped), "bad_args");
  EXPECT_EQ(ReasonOf(f.Wrap("x")), "changed");
  EXPECT_EQ(ReasonOf(base::Error("plain")), "");
}

// The expected text is exact because the encoding has to be stable: the same Prepared must give
// the same bytes.
TEST(Records, PreparedEncodesInFieldOrderLeavingEmptiesOut) {
  Prepared only;
  only.kind = "file_read";
  EXPECT_EQ(EncodePrepared(only), R"({"kind":"file_read"})");

  Prepared p;
  p.kind = "file_write";
  p.paths = {{"~/a \"b\"", true, true, false}};
  p.targets = {{"", "App", "", ""}};
  p.bytes = 12;
  p.text = "line\nnext\x01";
  // The args go in with z first and come out with addr first, since the map is sorted by key.
  p.note_items = {{"node.hands.card.note_mail_to", {{"z", "1"}, {"addr", "a@b"}}}};
  p.trashes = 1;
  // The text of a diff line is written even when empty, unlike the empty fields of a target or a
  // false flag of a path.
  p.diff = {{"+", ""}};
  EXPECT_EQ(EncodePrepared(p),
            R"({"kind":"file_write","paths":[{"raw":"~/a \"b\"","write":true,"new":true}],)"
            R"("targets":[{"app":"App"}],"bytes":12,"text":"line\nnext\u0001",)"
            R"("note_items":[{"copy_key":"node.hands.card.note_mail_to","args":{"addr":"a@b","z":"1"}}],)"
            R"("trashes":1,"diff":[{"op":"+","text":""}]})");
}

TEST(Tables, RowsKindsAndNeeds) {
  EXPECT_FALSE(Lookup("laptop_nothing"));
  auto trash = Lookup("laptop_files_trash");
  ASSERT_TRUE(trash);
  EXPECT_TRUE(trash->del);
  EXPECT_EQ(trash->cls, "WRITE");
  auto task = Lookup("laptop_browser_task");
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->plan && task->watch_live && !task->phone_see);
  EXPECT_TRUE(Lookup("laptop_browser_end")->step);
  EXPECT_TRUE(Lookup("laptop_files_read")->phone_see);
  EXPECT_EQ(Lookup("laptop_clipboard_read")->consent, 1);
  // A tool may have more than one kind, as the index search does, and a kind that belongs to
  // another tool is refused.
  EXPECT_TRUE(KindAllowed("laptop_index_search", "file_search"));
  EXPECT_TRUE(KindAllowed("laptop_index_search", "index"));
  EXPECT_FALSE(KindAllowed("laptop_files_read", "file_list"));
  EXPECT_FALSE(KindAllowed("laptop_browser_open", "browser_task"));
  // Unknown values fall back to "none" in both directions: the number 7 names no need, and neither
  // does "whatever".
  EXPECT_EQ(NeedString(7), "none");
  EXPECT_EQ(NeedString(kHeld), "held");
  EXPECT_EQ(NeedFromString("bless"), kBless);
  EXPECT_EQ(NeedFromString("whatever"), kNone);
}

// The expected rule also pins the order of the checks. The grants file lies under a dot folder and
// under a listed prefix, yet must be reported as hardline_node_config, which is tested first. The
// dot folder rule looks only at the first component below the home, so code/repo/.git/config
// passes while .cache/x does not. A .ssh component is caught outside the home too. A secret suffix
// must end the name, so a.key.txt and a.keys pass.
TEST(Hardline, CheckTable) {
  Hardline hl("/home/ada", "/home/ada/.config/quivlets", {"/run/quiv/sock"});
  struct Case {
    const char* path;
    const char* rule;
  } cases[] = {
      {"/home/ada/.SSH/id_x", "hardline_protected_path"},
      {"/home/ada/library/KEYCHAINS/login", "hardline_protected_path"},
      {"/ETC/hosts", "hardline_protected_path"},
      {"/home/ada/.config/quivlets/hands-grants.json", "hardline_node_config"},
      {"/run/quiv/sock/x", "hardline_protected_path"},
      {"/home/ada/.cache/x", "hardline_dotfolder"},
      {"/home/ada", ""},
      {"/home/ada/code/repo/.git/hooks/pre-commit", "hardline_git_hooks"},
      {"/home/ada/code/repo/.git/config", ""},
      {"/srv/x/.ssh", "hardline_protected_path"},
      {"/home/ada/code/.bashrc", "hardline_shell_rc"},
      {"/home/ada/code/CONFIG.FISH", "hardline_shell_rc"},
      {"/home/ada/code/id_rsa", "hardline_secret_name"},
      {"/home/ada/code/CERT.PEM", "hardline_secret_name"},
      {"/home/ada/code/vault.kdbx", "hardline_secret_name"},
      {"/home/ada/code/a.key.txt", ""},
      {"/home/ada/code/a.keys", ""},
      {"/home/ada/Documents/notes.txt", ""},
  };
  for (const auto& c : cases) {
    // The flag and the rule must agree: a hit has a rule, and a miss has an empty one.
    auto [hit, rule] = hl.Check(c.path);
    EXPECT_EQ(rule, c.rule) << c.path;
    EXPECT_EQ(hit, std::string(c.rule) != "") << c.path;
  }
}

// Contains asks the opposite of Check: whether something protected lies at or below the path.
// Hence /home and / are true although Check would let them pass.
TEST(Hardline, ContainsAndWithinFold) {
  Hardline hl("/home/ada", "/var/lib/quiv", {});
  EXPECT_TRUE(hl.Contains("/home"));
  EXPECT_TRUE(hl.Contains("/home/ada"));
  EXPECT_TRUE(hl.Contains("/"));
  EXPECT_TRUE(hl.Contains("/var"));
  EXPECT_TRUE(hl.Contains("/home/ada/Library"));  // holds the keychains
  EXPECT_FALSE(hl.Contains("/home/bob"));
  EXPECT_FALSE(hl.Contains("/home/ada/Documents"));
  // Folding reaches beyond ASCII, so Ä and ä are the same letter here.
  EXPECT_TRUE(WithinFold("/Home/ÄDA", "/home/äda/x"));
  // The match ends at a slash, so adam is not inside ada.
  EXPECT_FALSE(WithinFold("/home/ada", "/home/adam"));
  EXPECT_TRUE(WithinFold("/", "/x"));
}

TEST(DenyTarget, Table) {
  struct Case {
    const char *bundle, *app, *window, *url, *rule;
  } cases[] = {
      {"COM.1Password.mac", "", "", "", "denied_target_app"},
      {"", "My KeePassXC", "", "", "denied_target_app"},
      {"", "", "Allow Remote Debugging?", "", "denied_target_window"},
      {"", "", "", "  CHROME://INSPECT/#devices", "denied_target_url"},
      {"", "", "", "chrome://settings", ""},
      {"", "", "", "", ""},
      {"org.mozilla.firefox", "Firefox", "News", "https://example.com", ""},
  };
  for (const auto& c : cases) {
    auto [hit, rule] = DenyTarget(c.bundle, c.app, c.window, c.url);
    EXPECT_EQ(rule, c.rule);
    EXPECT_EQ(hit, std::string(c.rule) != "");
  }
}

// Line breaks and tabs turn into visible signs and other controls into U+FFFD, so that a value
// shown on a card cannot start a line of its own or reorder the text around it.
TEST(Card, SanitizeReplacesBreaksControlsAndFormatCharacters) {
  EXPECT_EQ(Sanitize("a\nb\rc\td"), "a⏎b⏎c⇥d");
  EXPECT_EQ(Sanitize("x\u202Ey"), "x\uFFFDy");  // right-to-left override
  EXPECT_EQ(Sanitize("soft\u00ADhyphen\u200B"), "soft\uFFFDhyphen\uFFFD");
  EXPECT_EQ(Sanitize("\x01\x7f\u0085\u2028\u2029"), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  // A byte that is not valid UTF-8 becomes one replacement character and the text before it stays.
  EXPECT_EQ(Sanitize("bad\xff"), "bad\uFFFD");
  EXPECT_EQ(Sanitize("é漢字😀"), "é漢字😀");
  // Cleaning twice equals cleaning once, so it does no harm if text passes through more than one
  // step that sanitizes.
  EXPECT_EQ(Sanitize(Sanitize("a\nb\u200E")), Sanitize("a\nb\u200E"));
}

TEST(Card, TextLinesAndItems) {
  std::string long_line(250, 'x');
  // CR LF is one break and the CR after it another, which gives three lines with an empty one
  // between. The 250 characters are cut into 100, 100 and 50, and the arrow marks a continuation,
  // so it cannot be taken for a new line of the text.
  auto lines = TextLines("", "one\r\n\r" + long_line);
  std::vector<std::string> want = {"3 lines, one after the other:",
                                   "1: one",
                                   "2: (empty line)",
                                   "3: " + std::string(100, 'x'),
                                   "↳ " + std::string(100, 'x'),
                                   "↳ " + std::string(50, 'x')};
  EXPECT_EQ(lines, want);
  // A single line gets no count and no number; the lead is put straight before it.
  EXPECT_EQ(TextLines("Run: ", "ls"), std::vector<std::string>{"Run: ls"});
  EXPECT_EQ(TextLines("", ""), std::vector<std::string>{"(empty line)"});

  // Three lines give four items, as the count comes first. The empty line has its own key and
  // carries a number but no text.
  auto items = TextItems("a\n\nc");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (CardItem{"node.hands.card.lines_count", {{"count", "3"}}}));
  EXPECT_EQ(items[1], (CardItem{"node.hands.card.line_n", {{"n", "1"}, {"text", "a"}}}));
  EXPECT_EQ(items[2], (CardItem{"node.hands.card.empty_line", {{"n", "2"}}}));
  EXPECT_EQ(items[3], (CardItem{"node.hands.card.line_n", {{"n", "3"}, {"text", "c"}}}));
  // A single long line is split without a count in front. The last piece has 140 characters, so
  // the first two hold 760 between them.
  auto single = TextItems(std::string(900, 'y'));
  ASSERT_EQ(single.size(), 3u);
  EXPECT_EQ(single[0].copy_key, "node.hands.card.line");
  EXPECT_EQ(single[1].copy_key, "node.hands.card.line_more");
  EXPECT_EQ(single[2].args.at("text").size(), 140u);
}

TEST(Card, TooLongLimitsCountCodePoints) {
  Prepared p;
  p.text = std::string(2000, 'a');
  // Both values sit exactly on their limits, 2000 characters and 400 paths, and are still
  // accepted.
  p.paths.resize(400, PathUse{"/x"});
  EXPECT_FALSE(TooLong(p));
  p.text = std::string(1000, 'a');
  for (int i = 0; i < 1000; ++i) p.text += "é";  // 2000 characters, 3000 bytes
  EXPECT_FALSE(TooLong(p));
  p.text += "a";
  EXPECT_TRUE(TooLong(p));
  // Clearing the text leaves the 401st path as the only reason for the next result.
  p.text.clear();
  p.paths.push_back(PathUse{"/y"});
  EXPECT_TRUE(TooLong(p));
  Prepared t;
  // An app name of 200 characters and a URL of 500 are the longest allowed; one more in the URL
  // tips it over.
  t.targets = {{"", std::string(200, 'a'), "", std::string(500, 'u')}};
  EXPECT_FALSE(TooLong(t));
  t.targets[0].url += "u";
  EXPECT_TRUE(TooLong(t));
}

TEST(Card, ClipKeepsHeadAndTailByCharacter) {
  std::string head(200, 'h');
  std::string v400;
  for (int i = 0; i < 400; ++i) v400 += "é";
  // 200 + 1 + 199 + 1 makes 401, one over the limit. The result keeps 200 characters of the head,
  // the ellipsis and the last 199, which is 400 again; the M and one t are dropped. Counting bytes
  // would cut v400 as well, since it is 800 bytes long.
  std::string v401 = head + "M" + std::string(199, 't') + "é";  // 401 characters
  std::map<std::string, std::string> args = {{"a", v400}, {"b", v401}};
  std::vector<CardItem> items = {{"k", {{"c", v401}}}};
  ClipCardArgs(args, items);
  EXPECT_EQ(args["a"], v400);
  EXPECT_EQ(args["b"], head + "…" + std::string(198, 't') + "é");
  // Arguments inside items are clipped by the same rule as the card's own.
  EXPECT_EQ(items[0].args["c"], args["b"]);
}

TEST(Card, NotesFillOnceAndFallBack) {
  Prepared p;
  p.AddNote("note_mail_to", {"addr", "ada@example.com"});
  // A name with no known text is shown as it stands, and its arguments are dropped.
  p.AddNote("note_mial_to", {"addr", "x"});
  // With no value given, the placeholder stays visible in the text.
  p.AddNote("note_site_exact");
  // Arguments come in pairs of name and value, and a last name without a value is ignored.
  p.AddNote("note_site_exact", {"host", "{host}\nx", "dangling"});
  ASSERT_EQ(p.notes.size(), 4u);
  ASSERT_EQ(p.note_items.size(), 4u);
  EXPECT_EQ(p.notes[0], "To: ada@example.com");
  EXPECT_EQ(p.note_items[0], (CardItem{"node.hands.card.note_mail_to", {{"addr", "ada@example.com"}}}));
  EXPECT_EQ(p.notes[1], "note_mial_to");
  EXPECT_EQ(p.note_items[1], (CardItem{"node.hands.card.note_text", {{"text", "note_mial_to"}}}));
  EXPECT_EQ(p.notes[2], "The site is exactly: {host}");
  EXPECT_EQ(p.notes[3], "The site is exactly: {host}⏎x");  // a value is never scanned again
  EXPECT_EQ(NoteItems(p), p.note_items);
  // Five notes now stand against four items. With unequal lengths the two can no longer be matched
  // up, so the items are built again from the notes alone.
  p.notes.push_back("extra");  // lists out of step: notes are shown as plain text
  auto items = NoteItems(p);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (CardItem{"node.hands.card.note_text", {{"text", "To: ada@example.com"}}}));
}

// Fills in the real path and leaves the grant empty, which is enough here because the cards under
// test print real paths.
std::vector<Resolved> Paths(std::initializer_list<std::string> reals) {
  std::vector<Resolved> out;
  for (const auto& r : reals) out.push_back(Resolved{Grant{}, r, "."});
  return out;
}

TEST(Card, DescribeAndKeysByKind) {
  Shower show("/home/ada");
  EXPECT_EQ(show.Path("/home/ada"), "~");
  EXPECT_EQ(show.Path("/home/ada/a\nb"), "~/a⏎b");
  // The home is shortened only at a component boundary; otherwise adam would read as "~m".
  EXPECT_EQ(show.Path("/home/adam/x"), "/home/adam/x");
  EXPECT_EQ(show.Path("/home/bob/x"), "/home/bob/x");

  ToolSpec spec = *Lookup("laptop_files_tidy");
  Prepared tidy;
  tidy.kind = "file_tidy";
  tidy.moves = 2;
  tidy.trashes = 1;
  // The paths are laid out by position: two for each move, source then target, and after those the
  // ones to trash. With moves = 2 and trashes = 1 that is a to b, c to d, then e. The target b is
  // marked new, and d is not, so the second move says that it replaces a file.
  tidy.paths = {{"a", true}, {"b", true, true}, {"c", true}, {"d", true, false}, {"e", true, false, true}};
  auto resolved = Paths({"/home/ada/a", "/home/ada/b", "/home/ada/c", "/home/ada/d", "/home/ada/e"});
  auto [title, lines] = show.Describe(spec, tidy, resolved);
  EXPECT_EQ(title, "Tidy up");
  std::vector<std::string> want = {
      "Move 2 files, and move 1 file to the Trash. You empty the Trash yourself:", "~/a → ~/b",
      "~/c → ~/d (replaces what is there; the old file is kept)", "~/e (to the Trash)"};
  EXPECT_EQ(lines, want);
  auto keys = show.Keys(spec, tidy, resolved);
  EXPECT_EQ(keys.key, "node.hands.card.file_tidy_trash");
  EXPECT_EQ(keys.args, (std::map<std::string, std::string>{{"moves", "2 files"}, {"trashes", "1 file"}}));
  // Two moves and one trash. The summary line is not an item; it travels in the key and its args.
  ASSERT_EQ(keys.items.size(), 3u);
  EXPECT_EQ(keys.items[1].copy_key, "node.hands.card.tidy_move_replace");
  EXPECT_EQ(keys.items[2], (CardItem{"node.hands.card.tidy_trash", {{"path", "~/e"}}}));

  Prepared write;
  write.kind = "file_write";
  write.bytes = 1;
  write.paths = {{"~/n.txt", true, true}};
  // An op of "~" stands for lines left out, with their number as its text. A context line starts
  // with two no-break spaces, which keeps it level with the "+ " of an added one.
  write.diff = {{"+", "hi"}, {"~", "3"}, {" ", "ctx"}};
  auto w = show.Describe(*Lookup("laptop_files_write"), write, Paths({"/home/ada/n.txt"}));
  EXPECT_EQ(w.second, (std::vector<std::string>{"Write 1 byte to ~/n.txt (new file).", "+ hi",
                                                "… 3 more lines", "\u00a0\u00a0ctx"}));
  auto wk = show.Keys(*Lookup("laptop_files_write"), write, Paths({"/home/ada/n.txt"}));
  // The path is marked new, and that picks the _new form of the key.
  EXPECT_EQ(wk.key, "node.hands.card.file_write_new");
  EXPECT_EQ(wk.items[1], (CardItem{"node.hands.card.diff_more", {{"count", "3"}}}));

  Prepared cmd;
  cmd.kind = "command";
  cmd.text = "make";
  // No resolved path is passed, so both forms fall back to "your folder".
  auto ck = show.Keys(*Lookup("laptop_command"), cmd, {});
  EXPECT_EQ(ck.args.at("path"), "your folder");
  EXPECT_EQ(show.Describe(*Lookup("laptop_command"), cmd, {}).second,
            (std::vector<std::string>{"Run in your folder:", "make"}));

  Prepared odd;
  // An unknown kind still gives a card: a general key with the kind sanitized as its argument, and
  // the tool's name as title.
  odd.kind = "weird\nkind";
  auto ok = show.Keys(*Lookup("laptop_open"), odd, {});
  EXPECT_EQ(ok.key, "node.hands.card.other");
  EXPECT_EQ(ok.args.at("what"), "weird⏎kind");
  EXPECT_EQ(show.Describe(*Lookup("laptop_open"), odd, {}).first, "laptop_open");
}

// Changes one input at a time, namely tool, arguments, real path and prepared fields, and expects
// a different digest for each.
TEST(Card, DigestFollowsEveryInputAndIsFixed) {
  Prepared p;
  p.kind = "file_read";
  p.paths = {{"/a/x"}};
  auto base = DigestOf("laptop_files_read", R"({"path":"/a/x"})", Paths({"/a/x"}), p);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(base, DigestOf("laptop_files_list", R"({"path":"/a/x"})", Paths({"/a/x"}), p));
  // The arguments differ only by a space before the brace: the digest covers their text as given,
  // not its parsed meaning.
  EXPECT_NE(base, DigestOf("laptop_files_read", R"({"path":"/a/x" })", Paths({"/a/x"}), p));
  // The declared path is the same and only the real one differs, as when a link has been pointed
  // elsewhere in the meantime.
  EXPECT_NE(base, DigestOf("laptop_files_read", R"({"path":"/a/x"})", Paths({"/b/x"}), p));
  Prepared q = p;
  q.count = 1;
  EXPECT_NE(base, DigestOf("laptop_files_read", R"({"path":"/a/x"})", Paths({"/a/x"}), q));
  EXPECT_EQ(base, DigestOf("laptop_files_read", R"({"path":"/a/x"})", Paths({"/a/x"}), p));
}

}  // namespace
}  // namespace quiv::hands
