/*
 * Pins the exact answers of the argument checks, the text, clipboard, paste and trash rules, the
 * judgement of the parent process and the tool table. Most tests walk a table of cases in one loop
 * and print the input or the row's index on failure. Argument rows go through Check, which picks
 * the validator by tool name and has Outcome flatten the result to one text. The two link tests
 * build real folders and links, since their answers depend on what is on disk. The parent tests go
 * from the bare judgement, through a fake inspector, to live processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/handscore/handscore.h"
#include "testing/tmptree.h"

namespace quiv::handscore {
namespace {

// An argument check's outcome as one text: "ok", or "code: message".
template <class T>
std::string Outcome(const Checked<T>& r) {
  // The error is read only when the check refused. The literal becomes a std::string because the
  // other arm is one.
  return r ? "ok" : r.error().code + ": " + r.error().message;
}

// The arguments stay JSON text until the loop parses them, so a row can tell 1568 from 1568.0 or
// "1568", which a C++ value would blur.
struct Case {
  const char* tool;
  const char* args;  // JSON
  const char* want;  // "ok" or "code: message"
};

// Picks the validator by tool name and drops the accepted value, so an "ok" row proves acceptance
// only; Defaults looks at the values. A misspelt tool in a row yields "no such tool", which no row
// wants, so it fails instead of passing unnoticed.
std::string Check(const std::string& tool, const Json& a) {
  const std::string home = "/home/ann";
  if (tool == "screen_look") return Outcome(Validate::Look(a));
  if (tool == "ocr") return Outcome(Validate::Ocr(a));
  if (tool == "clipboard_read") return Outcome(Validate::ClipboardRead(a));
  if (tool == "paste") return Outcome(Validate::Paste(a));
  if (tool == "trash") return Outcome(Validate::Trash(a, home));
  // A tool without arguments still has a check: an empty object passes, and a key such as "a" is
  // refused as unknown.
  if (tool == "shortcuts_list") return Outcome(Validate::None(a));
  if (tool == "shortcuts_run") return Outcome(Validate::ShortcutsRun(a));
  if (tool == "permissions") return Outcome(Validate::Permissions(a));
  return "no such tool";
}

TEST(Validate, EveryMessage) {
  // Ten characters more than the message quotes: an unknown argument's name is cut to its first
  // 40.
  const std::string long_key(50, 'k');
  // The longest capture id accepted; one more character is refused below.
  const std::string cap64(64, 'a');
  // The type is judged before the range: 1e300 and 18446744073709551615 are answered as not whole
  // numbers, not as out of range. A key given as null is not the same as a missing one: {} passes
  // for screen_look, while a null max_edge is refused.
  const Case cases[] = {
      {"screen_look", R"({"zzz":1})", R"(bad_args: unknown argument "zzz")"},
      {"screen_look", R"({})", "ok"},
      {"screen_look", R"({"max_edge":256})", "ok"},
      {"screen_look", R"({"max_edge":2048})", "ok"},
      {"screen_look", R"({"max_edge":255})", "bad_args: max_edge must be between 256 and 2048"},
      {"screen_look", R"({"max_edge":1568.0})", "ok"},
      {"screen_look", R"({"max_edge":1568.5})", "bad_args: max_edge must be a whole number"},
      {"screen_look", R"({"max_edge":"1568"})", "bad_args: max_edge must be a whole number"},
      {"screen_look", R"({"max_edge":true})", "bad_args: max_edge must be a whole number"},
      {"screen_look", R"({"max_edge":null})", "bad_args: max_edge must be a whole number"},
      {"screen_look", R"({"max_edge":1e300})", "bad_args: max_edge must be a whole number"},
      {"screen_look", R"({"max_edge":18446744073709551615})", "bad_args: max_edge must be a whole number"},
      {"screen_look", R"({"prefer":"Auto"})", "bad_args: prefer must be auto, text or picture"},
      {"screen_look", R"({"prefer":"picture"})", "ok"},
      {"ocr", R"({"capture_id":null})", "bad_args: capture_id is not one this helper issued"},
      {"ocr", R"({"capture_id":"cap_1"})", "bad_args: capture_id is not one this helper issued"},
      {"ocr", R"({"capture_id":"cap 1"})", "bad_args: capture_id is not one this helper issued"},
      {"ocr", R"({"capture_id":7})", "bad_args: capture_id is not one this helper issued"},
      {"ocr", R"({"capture_id":""})", "bad_args: capture_id is not one this helper issued"},
      {"ocr", R"({"capture_id":"cap-0a1b2c3d"})", "ok"},
      {"clipboard_read", R"({"max_bytes":0})", "bad_args: max_bytes must be between 1 and 262144"},
      {"clipboard_read", R"({"max_bytes":1})", "ok"},
      {"clipboard_read", R"({"max_bytes":262145})", "bad_args: max_bytes must be between 1 and 262144"},
      {"paste", R"({})", "bad_args: text must be a non-empty string"},
      {"paste", R"({"text":""})", "bad_args: text must be a non-empty string"},
      {"paste", R"({"text":5})", "bad_args: text must be a non-empty string"},
      {"paste", R"({"text":"\n"})", "ok"},
      {"paste", R"({"text":"a\u0000b"})", "bad_args: text holds a NUL"},
      {"paste", R"({"text":"x","restore_after_ms":499})",
       "bad_args: restore_after_ms must be between 500 and 5000"},
      {"paste", R"({"text":"x","restore_after_ms":5001})",
       "bad_args: restore_after_ms must be between 500 and 5000"},
      {"paste", R"({"text":"x","restore_after_ms":5000})", "ok"},
      {"trash", R"({})", "bad_args: paths must be a non-empty list"},
      {"trash", R"({"paths":[]})", "bad_args: paths must be a non-empty list"},
      {"trash", R"({"paths":"/tmp/a"})", "bad_args: paths must be a non-empty list"},
      {"trash", R"({"paths":[1]})", "bad_args: a path is not a string"},
      {"trash", R"({"paths":["/tmp/ok","/etc/passwd"]})", "path_protected: that place belongs to the system"},
      {"shortcuts_list", R"({"a":1})", R"(bad_args: unknown argument "a")"},
      {"shortcuts_list", R"({})", "ok"},
      {"shortcuts_run", R"({})", "bad_args: name must be a non-empty string"},
      {"shortcuts_run", R"({"name":"-x"})", "bad_args: name is not a shortcut's name"},
      {"shortcuts_run", R"({"name":"a\tb"})", "bad_args: name is not a shortcut's name"},
      {"shortcuts_run", R"({"name":"a","input":""})", "ok"},
      {"shortcuts_run", R"({"name":"a","input":3})", "bad_args: input must be text"},
      {"shortcuts_run", R"({"name":"a","input":"x\u0000"})", "bad_args: input holds a NUL"},
      {"shortcuts_run", R"({"name":"a","timeout_sec":0})", "bad_args: timeout_sec must be between 1 and 300"},
      {"shortcuts_run", R"({"name":"a","timeout_sec":301})",
       "bad_args: timeout_sec must be between 1 and 300"},
      {"shortcuts_run", R"({"name":"a","timeout_sec":300})", "ok"},
      {"permissions", R"({"request":"Accessibility"})", "bad_args: request must be accessibility"},
      {"permissions", R"({"request":null})", "bad_args: request must be accessibility"},
      {"permissions", R"({"request":"accessibility"})", "ok"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the ones after it.
  for (const auto& c : cases)
    EXPECT_EQ(Check(c.tool, Json::parse(c.args)), c.want) << c.tool << " " << c.args;

  // Lengths that are awkward to write inline.
  EXPECT_EQ(Check("screen_look", {{long_key, 1}}),
            "bad_args: unknown argument \"" + long_key.substr(0, 40) + "\"");
  EXPECT_EQ(Check("ocr", {{"capture_id", cap64}}), "ok");
  // 65 characters, the first length refused.
  EXPECT_EQ(Check("ocr", {{"capture_id", cap64 + "a"}}),
            "bad_args: capture_id is not one this helper issued");
  // The limit is counted in bytes and is inclusive: 65536 passes and 65537 does not.
  EXPECT_EQ(Check("paste", {{"text", std::string(65536, 'x')}}), "ok");
  EXPECT_EQ(Check("paste", {{"text", std::string(65537, 'x')}}), "bad_args: text is longer than 65536 bytes");
  EXPECT_EQ(Check("shortcuts_run", {{"name", std::string(65537, 'x')}}), "bad_args: name is too long");
  std::string e_acute;  // 200 characters of 3 bytes each: counted in characters
  // Each turn adds an e and a combining acute accent, so the name ends at 600 bytes and 400 code
  // points but 200 characters as a reader counts them.
  for (int i = 0; i < 200; ++i) e_acute += "e\xCC\x81";
  EXPECT_EQ(Check("shortcuts_run", {{"name", e_acute}}), "ok");
  // One plain letter makes 201 characters, so the limit sits at 200 and the byte length did not
  // matter here.
  EXPECT_EQ(Check("shortcuts_run", {{"name", e_acute + "x"}}), "bad_args: name is too long");
  EXPECT_EQ(Check("shortcuts_run", {{"name", "a"}, {"input", std::string(65537, 'x')}}),
            "bad_args: input is too long");
  // The hundred paths all differ, as does the one added later, so dropping repeats could not bring
  // 101 back under the limit.
  Json many = Json::array();
  for (int i = 0; i < 100; ++i) many.push_back("/tmp/f" + std::to_string(i));
  EXPECT_EQ(Check("trash", {{"paths", many}}), "ok");
  many.push_back("/tmp/one-more");
  EXPECT_EQ(Check("trash", {{"paths", many}}), "bad_args: more than 100 paths");
}

// Covers the values behind "ok": what an argument left out turns into.
TEST(Validate, Defaults) {
  auto look = Validate::Look(Json::object());
  ASSERT_TRUE(look);
  EXPECT_EQ(look->max_edge, 1568);
  EXPECT_EQ(look->prefer, LookPrefer::kAuto);
  // The default equals the largest max_bytes a caller may ask for.
  EXPECT_EQ(*Validate::ClipboardRead(Json::object()), 262144);
  EXPECT_EQ(Validate::Paste({{"text", "x"}})->restore_after_ms, 1500);
  EXPECT_EQ(Validate::ShortcutsRun({{"name", "x"}})->timeout_sec, 60);
  // Two layers: the check succeeded, and the value inside is an empty optional, meaning that no
  // capture was named. A refused id would be an error instead.
  EXPECT_EQ(*Validate::Ocr(Json::object()), std::nullopt);
  // A whole number written as a float is accepted and arrives as the same integer.
  EXPECT_EQ(Validate::Look({{"max_edge", 1568.0}})->max_edge, 1568);
}

// Paths are compared by whole components after being tidied: "/home//ann/./" is recognised as the
// home, while "/usrx/file" is not taken for something under /usr. A ".." is refused outright, even
// where it would lead back to an allowed place, as in "/home/ann/../ann/ok".
TEST(Validate, ScreenPath) {
  const std::string home = "/home/ann";
  // Neighbouring rows mark the borders. Under /media/ann, /run/media/ann and /mnt the disk's own
  // folder is refused and what lies on it passes. /var/tmp is open though /var/lib is not. Guarded
  // names match in either case and at depth, as "Notes/.SSH" shows. A hidden folder directly in
  // the home is refused, but .cache/big.bin inside one and docs/.hidden further down pass.
  struct P {
    const char* path;
    const char* want;  // the standardised path, or "code: message"
  } cases[] = {
      {"", "bad_args: a path is empty or too long"},
      {"tmp/a", "bad_args: a path is not absolute"},
      {"/tmp/a\tb", "bad_args: a path holds a control character"},
      {"/tmp/a\x7f", "bad_args: a path holds a control character"},
      {"/home/ann/x/../y", "bad_args: a path holds .."},
      {"/home/ann/../ann/ok", "bad_args: a path holds .."},
      {"/", "path_protected: that folder cannot be moved to the Trash"},
      {"//", "path_protected: that folder cannot be moved to the Trash"},
      {"/home/ann/", "path_protected: that folder cannot be moved to the Trash"},
      {"/home//ann/./", "path_protected: that folder cannot be moved to the Trash"},
      {"/usr", "path_protected: that place belongs to the system"},
      {"/usr/local/bin/x", "path_protected: that place belongs to the system"},
      {"/etc/", "path_protected: that place belongs to the system"},
      {"/var/lib/x", "path_protected: that place belongs to the system"},
      {"/run/user/0/x", "path_protected: that place belongs to the system"},
      {"/lib64/x", "path_protected: that place belongs to the system"},
      {"/usrx/file", "/usrx/file"},
      {"/var/tmp/scratch", "/var/tmp/scratch"},
      {"/media", "path_protected: that place belongs to the system"},
      {"/media/ann/USB", "path_protected: a whole disk is not moved to the Trash"},
      {"/media/ann/USB/photo.jpg", "/media/ann/USB/photo.jpg"},
      {"/run/media/ann/USB", "path_protected: a whole disk is not moved to the Trash"},
      {"/run/media/ann/USB/a", "/run/media/ann/USB/a"},
      {"/mnt/disk", "path_protected: a whole disk is not moved to the Trash"},
      {"/mnt/disk/a", "/mnt/disk/a"},
      {"/home/ann/.ssh/id_ed25519", "path_protected: that place is guarded"},
      {"/home/ann/Notes/.SSH/x", "path_protected: that place is guarded"},
      {"/home/ann/.local/share/Keyrings/login.keyring", "path_protected: that place is guarded"},
      {"/home/ann/.local/share/Trash/files/x", "path_protected: that place is guarded"},
      {"/home/ann/.config/quivlets-node/x", "path_protected: that place is guarded"},
      {"/home/ann/Library/Keychains/x", "path_protected: that place is guarded"},
      {"/home/ann/.cache", "path_protected: a hidden folder in your home is not moved by a hand"},
      {"/home/ann/.cache/big.bin", "/home/ann/.cache/big.bin"},
      {"/home/ann/docs/.hidden", "/home/ann/docs/.hidden"},
      {"/home/ann/./docs//a.txt/", "/home/ann/docs/a.txt"},
      {"/private/tmp/x", "/private/tmp/x"},
  };
  for (const auto& c : cases) {
    auto r = Validate::ScreenPath(c.path, home);
    // A passing row is compared with the tidied path itself, so a wrong clean-up fails even where
    // the path is rightly allowed.
    EXPECT_EQ(r ? *r : r.error().code + ": " + r.error().message, c.want) << c.path;
  }
  // The slash counts too: 1 + 1024 is 1025 bytes and refused, while 1 + 1023 makes 1024, the
  // longest accepted. Both are a single component, so it is the whole path that is measured.
  EXPECT_EQ(Outcome(Validate::ScreenPath("/" + std::string(1024, 'a'), home)),
            "bad_args: a path is empty or too long");
  EXPECT_EQ(Outcome(Validate::ScreenPath("/" + std::string(1023, 'a'), home)), "ok");
}

// Repeats are found after tidying: "/tmp/a/" becomes "/tmp/a" and is dropped, "/tmp//b" becomes
// "/tmp/b", and the order given is kept.
TEST(Validate, TrashDropsRepeatsAndStopsAtTheFirstFault) {
  auto r = Validate::Trash({{"paths", {"/tmp/a", "/tmp/a/", "/tmp//b"}}}, "/home/ann");
  ASSERT_TRUE(r);
  std::vector<std::string> given;
  for (const auto& p : *r) given.push_back(p.path);
  EXPECT_EQ(given, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  // The second path's fault is the one named, and nothing of the call passes.
  auto bad = Validate::Trash({{"paths", {"/tmp/a", "/home/ann/.gnupg/k", "x"}}}, "/home/ann");
  ASSERT_FALSE(bad);
  // The third path, "x", would be refused as not absolute, so this answer also shows that paths
  // are judged in the order given.
  EXPECT_EQ(bad.error(), (ToolError{"path_protected", "that place is guarded"}));
}

// A home folder on disk with links out of it: each path through a link answers what the place it
// leads to answers, while a link itself, and a link to an ordinary folder, stay movable.
TEST(Validate, LinksAreScreenedWhereTheyLead) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/hands-links-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // Registered before anything is put in the folder, because a failing ASSERT returns early and
  // skips the remove_all at the end.
  testkit::RemoveWhenTestEnds(home);
  // With the parent folder below, this lets a path leave the home through the "up" link and come
  // back: home/up/name is the home again.
  const std::string name = fs::path(home).filename();
  const std::string up = fs::path(home).parent_path();
  fs::create_directories(home + "/.ssh");
  fs::create_directories(home + "/.config/quivlets-node");
  fs::create_directories(home + "/docs");
  std::ofstream(home + "/.ssh/id_ed25519") << "key";
  std::ofstream(home + "/.config/quivlets-node/settings.json") << "{}";
  std::ofstream(home + "/docs/a.txt") << "a";
  // A relative target is resolved from the folder that holds the link, so this one leads to the
  // home's own .ssh.
  fs::create_directory_symlink(".ssh", home + "/keys");           // relative
  // Reaching .ssh through keys2 takes two steps, so following a single link would not be enough to
  // refuse it.
  fs::create_directory_symlink(home + "/keys", home + "/keys2");  // a link to a link
  fs::create_directory_symlink(home + "/.config/quivlets-node", home + "/nodecfg");
  // A link from the home into a system place: the path begins with the home's name, but what lies
  // behind it belongs to the system.
  fs::create_directory_symlink("/etc", home + "/srvlink");
  fs::create_directory_symlink(home + "/docs", home + "/docslink");
  fs::create_directory_symlink(up, home + "/up");
  fs::create_directory_symlink(home, home + "/self");

  const std::string guarded = "path_protected: that place is guarded";
  struct C {
    std::string given;
    std::string target;  // where it leads; screened alone it answers the same
    std::string want;
  } cases[] = {
      {home + "/keys/id_ed25519", home + "/.ssh/id_ed25519", guarded},
      {home + "/keys2/id_ed25519", home + "/.ssh/id_ed25519", guarded},
      {home + "/nodecfg/settings.json", home + "/.config/quivlets-node/settings.json", guarded},
      {home + "/srvlink/passwd", "/etc/passwd", "path_protected: that place belongs to the system"},
      // What does not exist yet is screened below the last folder that does.
      {home + "/keys/new/id_rsa", home + "/.ssh/new/id_rsa", guarded},
      {home + "/up/" + name, home, "path_protected: that folder cannot be moved to the Trash"},
      {home + "/self/.config", home + "/.config",
       "path_protected: a hidden folder in your home is not moved by a hand"},
      // The link itself is an item of the home folder.
      {home + "/keys", home + "/keys", "ok"},
      {home + "/srvlink", home + "/srvlink", "ok"},
      {home + "/docslink/a.txt", home + "/docs/a.txt", "ok"},
      {home + "/docslink/new/b.txt", home + "/docs/new/b.txt", "ok"},
  };
  // Each row is screened twice, once through the link and once by the place it leads to, and both
  // must give the same answer. That ties the link handling to the plain rules instead of to a
  // second list of expectations.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Validate::Trash({{"paths", Json::array({c.given})}}, home)), c.want) << c.given;
    EXPECT_EQ(Outcome(Validate::Trash({{"paths", Json::array({c.target})}}, home)), c.want) << c.target;
  }
  // What passes names the path as given and the item where it really is; the same item through a
  // link and directly is taken once.
  auto taken = Validate::Trash(
      {{"paths", {home + "/docslink/a.txt", home + "/docs/a.txt", home + "/keys/", home + "/keys2"}}}, home);
  ASSERT_TRUE(taken) << taken.error().message;
  // Four paths go in and three come out. The second is the same real item as the first, so the
  // first spelling stands. "/keys/" loses its slash and still means the link, not the .ssh behind
  // it. keys and keys2 both lead to .ssh but are two items, so both are kept.
  EXPECT_EQ(*taken, (std::vector<ScreenedPath>{{home + "/docslink/a.txt", home + "/docs/a.txt"},
                                               {home + "/keys", home + "/keys"},
                                               {home + "/keys2", home + "/keys2"}}));
  // remove_all deletes a link without following it, so /etc and the parent folder behind these
  // links stay untouched.
  fs::remove_all(home);
}

// A home named in an open place that really lies in a system place (as a /home that links into
// /var/home): its own items stay movable, its guarded ones stay guarded, and a home named inside a
// system place opens nothing there.
TEST(Validate, AHomeThatReallyLiesInASystemPlace) {
  namespace fs = std::filesystem;
  // The real home must lie in what the screening counts as a system place and still be writable
  // for the test, which /dev/shm offers.
  char shm[] = "/dev/shm/hands-realhome-XXXXXX";
  if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm to hold the real home";
  testkit::RemoveWhenTestEnds(shm);
  char tmpl[] = "/tmp/hands-named-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  testkit::RemoveWhenTestEnds(tmpl);
  const std::string real = shm;
  // Only the parent was made by mkdtemp; the name "ann" is still free, as creating the link needs.
  const std::string named = std::string(tmpl) + "/ann";
  fs::create_directory_symlink(real, named);
  fs::create_directories(real + "/docs");
  fs::create_directories(real + "/.ssh");
  // Leads out of the real home into another system place, to show that the opening made for the
  // home does not stretch to whatever its links reach.
  fs::create_directory_symlink("/etc", real + "/sys");
  // The same file gets different answers depending on the home passed in: named/docs/a.txt is "ok"
  // when the home is named, and refused when the home is given as the /dev/shm folder. The file
  // a.txt is not created, so the answer rests on the folder above it.
  struct C {
    std::string home;
    std::string path;
    std::string want;
  } cases[] = {
      {named, named + "/docs/a.txt", "ok"},
      {named, named + "/docs", "ok"},
      {named, named + "/.ssh/id_ed25519", "path_protected: that place is guarded"},
      {named, named + "/sys/passwd", "path_protected: that place belongs to the system"},
      {named, real, "path_protected: that place belongs to the system"},
      {real, real + "/docs/a.txt", "path_protected: that place belongs to the system"},
      {real, named + "/docs/a.txt", "path_protected: that place belongs to the system"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(Validate::Trash({{"paths", Json::array({c.path})}}, c.home)), c.want)
        << c.home << " " << c.path;
  // This takes away the link but not its target, so the real folder needs the second call.
  fs::remove_all(tmpl);
  fs::remove_all(real);
}

// The limit is in bytes, but a cut never splits a character: whatever does not fit whole is left
// out.
TEST(Text, TruncateAndCount) {
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one character of two scalars, 8 bytes
  const std::string accented = "e\xCC\x81";                     // e and a combining mark, 3 bytes
  // "a", flag and "b" take 1 + 8 + 1 = 10 bytes. A limit of 9 keeps "a" and the flag; at 8 the
  // flag would lose its last byte, so it goes entirely and only "a" stays. Two accented letters
  // are 6 bytes, so a limit of 5 keeps one of them, 3 bytes.
  struct T {
    std::string text;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell"},
      {"\xC3\xA9", 1, ""},
      {"a" + flag + "b", 8, "a"},
      {"a" + flag + "b", 9, "a" + flag},
      {accented + accented, 5, accented},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.text, c.limit), c.want) << c.text << " " << c.limit;
  // Twelve bytes and five code points, but three characters.
  EXPECT_EQ(GraphemeCount("a" + flag + accented), 3u);
  // A carriage return and line feed together count as one character.
  EXPECT_EQ(GraphemeCount("\r\n"), 1u);
  // Neither byte can occur in UTF-8; each is counted as one instead of failing the count.
  EXPECT_EQ(GraphemeCount("\xFF\xFE"), 2u);
}

// Checks which item's text is handed out, and in what order the rules apply.
TEST(Rules, PickClipboardText) {
  // A text of std::nullopt stands for an item that has no text, as distinct from one whose text is
  // empty; the picker passes over both.
  auto item = [](std::vector<std::string> types, std::optional<std::string> text) {
    return ClipItem{std::move(types), std::move(text)};
  };
  // Concealment outranks the rest: one concealed item refuses the whole clipboard although another
  // holds plain text, and an item marked both transient and concealed counts as concealed. A
  // transient item is only skipped. The three-byte sign under a limit of 2 gives an empty text
  // with the truncated flag set, which is still kText and not kEmpty.
  struct C {
    std::vector<ClipItem> items;
    int64_t max;
    ClipPick want;
  } cases[] = {
      {{}, 10, {ClipPick::kEmpty, "", false}},
      {{item({"org.nspasteboard.ConcealedType"}, "pw"), item({"text/plain"}, "x")},
       10,
       {ClipPick::kConcealed}},
      {{item({"UTF8_STRING", "x-kde-passwordManagerHint"}, "secret")}, 10, {ClipPick::kConcealed}},
      {{item({"org.nspasteboard.TransientType"}, "t"), item({"UTF8_STRING"}, "plain")},
       10,
       {ClipPick::kText, "plain"}},
      {{item({"a"}, ""), item({"b"}, std::nullopt), item({"c"}, "c")}, 10, {ClipPick::kText, "c"}},
      {{item({"a"}, "12345")}, 5, {ClipPick::kText, "12345", false}},
      {{item({"a"}, "123456")}, 5, {ClipPick::kText, "12345", true}},
      {{item({"a"}, "\xE2\x82\xAC")}, 2, {ClipPick::kText, "", true}},
      {{item({"org.nspasteboard.TransientType", "com.agilebits.onepassword"}, "x")},
       5,
       {ClipPick::kConcealed}},
  };
  // A list of items has no short text to print, so the index names the failing row.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(PickClipboardText(cases[i].items, cases[i].max), cases[i].want) << i;
}

TEST(Rules, PasteScriptsShortcutsTrash) {
  // Both obstacles are present here, and the missing accessibility permission is the reason named;
  // secure input is reported only once that permission is there.
  EXPECT_EQ(DecidePaste(false, true), (PasteDecision{false, "no_accessibility"}));
  EXPECT_EQ(DecidePaste(true, true), (PasteDecision{false, "secure_input"}));
  EXPECT_EQ(DecidePaste(true, false), (PasteDecision{true, ""}));

  const std::string both = "\xE0\xA4\x95 \xE0\xB2\x95";  // Devanagari KA, Kannada KA
  // The second argument lists languages that need no picture: with "hi" in it only Kannada is
  // left, and with an empty list both scripts are reported.
  EXPECT_EQ(ScriptsNeedingPicture(both, {"hi"}), (std::vector<std::string>{"kn"}));
  EXPECT_EQ(ScriptsNeedingPicture(both, {}), (std::vector<std::string>{"hi", "kn"}));
  EXPECT_EQ(ScriptsNeedingPicture("Latin only", {}), std::vector<std::string>{});

  EXPECT_TRUE(ShortcutExists("Make GIF", {"a", "Make GIF"}));
  // Names are compared exactly, including case.
  EXPECT_FALSE(ShortcutExists("make gif", {"Make GIF"}));
  EXPECT_FALSE(ShortcutExists("x", {}));

  // "moved" counts the rows without an error: of /a, /b and /c below only /b has one, so it is 2.
  // /c has neither an error nor a new place, and is reported as ok with trashed_to left out.
  EXPECT_EQ(Server::Write(TrashRows({})), R"({"moved":0,"results":[]})");
  EXPECT_EQ(Server::Write(TrashRows({{"/a", "/t/files/a", std::nullopt},
                                     {"/b", std::nullopt, "not_found"},
                                     {"/c", std::nullopt, std::nullopt}})),
            R"({"moved":2,"results":[{"ok":true,"path":"/a","trashed_to":"/t/files/a"},)"
            R"({"error":"not_found","ok":false,"path":"/b"},{"ok":true,"path":"/c"}]})");
}

// Takes off the last component and returns the folder above it. Doubled and trailing slashes
// vanish, a relative path gains a leading slash, and a path with no component at all gives
// nothing.
TEST(Parent, OuterApp) {
  struct C {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/opt/quivlets/bin/quivlets-hands", "/opt/quivlets/bin"},
      {"//opt//quivlets/bin//quivlets-rader/", "/opt/quivlets/bin"},
      {"/quivlets-rader", "/"},
      {"rel/dir/x", "/rel/dir"},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OuterApp(c.path), c.want) << c.path;
}

// Compares two identities without touching any process; the empty reason stands for an accepted
// parent.
TEST(Parent, JudgeParent) {
  const SignedIdentity me{"quivlets-hands", kRootInstalled, "/opt/q/bin/quivlets-hands"};
  const SignedIdentity dad{"quivlets-rader", kRootInstalled, "/opt/q/bin/quivlets-rader"};
  // "=" leaves a field as it is. An empty string cannot serve for that, because an empty team is
  // itself one of the cases.
  auto with = [](SignedIdentity id, std::string team, std::string path) {
    if (team != "=") id.team_id = std::move(team);
    if (path != "=") id.path = std::move(path);
    return id;
  };
  // A parent without a team in another folder answers "no_team", so the team is judged before the
  // folder. The row ending in /sh keeps the right identifier and is still refused, so the file
  // name in the path is what counts, and its case matters. A doubled slash in the folder makes no
  // difference.
  struct C {
    std::optional<SignedIdentity> me, parent;
    std::string want;
  } cases[] = {
      {me, dad, ""},
      {std::nullopt, dad, "parent_unknown"},
      {me, std::nullopt, "parent_unknown"},
      {std::nullopt, std::nullopt, "parent_unknown"},
      {with(me, "", "="), dad, "no_team"},
      {me, with(dad, "", "/elsewhere/bash"), "no_team"},
      {me, with(dad, "Root-Installed", "="), "team_mismatch"},
      {me, with(dad, "=", "/tmp/copy/quivlets-rader"), "wrong_app"},
      {me, with(dad, "=", "/opt/q/bin/sh"), "wrong_parent"},
      {me, with(dad, "=", "/opt/q/bin/Quivlets-Rader"), "wrong_parent"},
      {me, with(dad, "=", "/opt//q/bin/quivlets-rader"), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The own identity's path supplies the folder the parent must share, here /opt/q/bin.
    auto v = JudgeParent(cases[i].me, cases[i].parent, kDaemonName);
    EXPECT_EQ(v.ours ? "" : v.why, cases[i].want) << i;
  }
}

// The entry's whole check over made-up identities: the live step runs only after the judgement and
// its refusal is "chain".
class FakeInspector : public PeerInspector {
 public:
  // Left empty, they stand for an identity that could not be read.
  std::optional<SignedIdentity> me, parent;
  // The answer the live step will give.
  bool live = true;
  // Counted so that a test can prove the live step was not reached, which the verdict alone would
  // not show.
  int live_asked = 0;
  std::string team_asked;
  // The pid is ignored, so the 42 passed in the test below is arbitrary.
  std::optional<SignedIdentity> Identity(pid_t) override { return parent; }
  std::optional<SignedIdentity> SelfIdentity() override { return me; }
  bool SatisfiesTeam(pid_t, const std::string& team) override {
    ++live_asked;
    team_asked = team;
    return live;
  }
};

TEST(Parent, CheckParent) {
  FakeInspector f;
  f.me = SignedIdentity{"quivlets-hands", kRootInstalled, "/opt/q/quivlets-hands"};
  f.parent = SignedIdentity{"quivlets-rader", kRootInstalled, "/opt/q/quivlets-rader"};
  EXPECT_EQ(CheckParent(f, 42), PeerVerdict::Ours());
  EXPECT_EQ(f.team_asked, kRootInstalled);
  f.live = false;
  // The identities still match, so only the live step can have refused.
  EXPECT_EQ(CheckParent(f, 42), PeerVerdict::Refused("chain"));
  // Same folder, other file name: the judgement itself now fails.
  f.parent->path = "/opt/q/other";
  // The two calls above have already raised the count, so it starts again from zero.
  f.live_asked = 0;
  EXPECT_EQ(CheckParent(f, 42), PeerVerdict::Refused("wrong_parent"));
  EXPECT_EQ(f.live_asked, 0);
}

// Runs the real inspector against live processes. The early refusals come before it has judged
// anyone, so the order of the calls matters.
TEST(Parent, ProcInspectorRefusesWithoutAsking) {
  ProcInspector p;
  EXPECT_FALSE(p.SatisfiesTeam(::getppid(), ""));
  EXPECT_FALSE(p.SatisfiesTeam(::getppid(), "root installed"));
  // Never judged: nothing to compare the live process with.
  EXPECT_FALSE(p.SatisfiesTeam(::getppid(), kRootInstalled));
  // Far above the highest process id Linux hands out, so no process can have it.
  EXPECT_EQ(p.Identity(0x7ffffff0), std::nullopt);
  auto self = p.SelfIdentity();
  ASSERT_TRUE(self);
  // Tied to the name of this test program; renaming the binary means changing it here.
  EXPECT_EQ(self->identifier, "handscore_test");
  // A process judged that is not (or no longer) this process's parent never passes the live step.
  pid_t child = ::fork();
  // The child only waits to be killed. Should pause return, _exit ends it without running the test
  // program's exit handlers a second time.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto id = p.Identity(child);
  ASSERT_TRUE(id);
  // The child is alive and has just been judged, so what is left to refuse it is that it is not
  // this process's parent.
  EXPECT_FALSE(p.SatisfiesTeam(child, kRootInstalled));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Only after waitpid is the process id really gone; until then the killed child would linger as
  // a zombie that still has an entry in /proc.
  EXPECT_EQ(p.Identity(child), std::nullopt);
}

TEST(Table, Rows) {
  const auto& t = ToolTable();
  // ASSERT, because the checks below index up to t[7].
  ASSERT_EQ(t.size(), 8u);
  std::vector<std::string> names;
  for (const auto& row : t) names.push_back(row.name);
  // The order is pinned too, since the rows below are picked by position.
  EXPECT_EQ(names, (std::vector<std::string>{"screen_look", "ocr", "clipboard_read", "paste", "trash",
                                             "shortcuts_list", "shortcuts_run", "permissions"}));
  EXPECT_EQ(
      Server::Write(t[0].schema),
      R"({"additionalProperties":false,"properties":{"max_edge":{"maximum":2048,"minimum":256,"type":"integer"},)"
      R"("prefer":{"enum":["auto","text","picture"],"type":"string"}},"type":"object"})");
  // shortcuts_list: no properties and no others allowed, which agrees with its check refusing
  // every key.
  EXPECT_EQ(Server::Write(t[5].schema), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(Server::Write(t[4].schema["required"]), R"(["paths"])");
  // Where no argument is compulsory, "required" is left out altogether and not written as an empty
  // list.
  for (int i : {0, 1, 2, 7}) EXPECT_FALSE(t[i].schema.contains("required")) << t[i].name;
}

}  // namespace
}  // namespace quiv::handscore
