// The transcript mapper, the path check and the reader on real files; the screen readers' pure part.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/workbench/choices.h"
#include "internal/workbench/transcript.h"
#include "internal/workbench/workbench_test_util.h"

namespace quiv::workbench {
namespace {

using nlohmann::json;

// Flattens an item so that a whole mapping can be compared as a list of strings. A field is
// printed only when it is set, so a missing part in an expected string also asserts that the field
// is empty: "message/user/hi there" means no tool, no summary, no error mark and no sidechain. The
// byte count shows only beside a media type, as in "image/user/image/png:4". The uuid, time and
// sequence number are left out and have to be checked separately.
std::string Desc(const Item& it) {
  std::string d = it.kind;
  if (!it.role.empty()) d += "/" + it.role;
  if (!it.text.empty()) d += "/" + it.text;
  if (!it.tool.empty()) d += "/tool=" + it.tool;
  if (!it.summary.empty()) d += "/summary=" + it.summary;
  if (it.is_error) d += "/error";
  if (it.sidechain) d += "/side";
  for (const auto& t : it.todos) d += "/todo=" + t.content + ":" + t.status;
  if (!it.media_type.empty()) d += "/" + it.media_type + ":" + std::to_string(it.bytes);
  return d;
}

// Builds one transcript line. The keys of extra are merged into the top level of the row, beside
// "message" and not inside it, and replace a key of the same name; this is how a case sets isMeta,
// origin or isSidechain.
std::string Row(const std::string& type, const std::string& uuid, json message, json extra = json::object()) {
  json r = {{"type", type}, {"uuid", uuid}, {"timestamp", "2026-03-01T10:00:00.5Z"}, {"message", message}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r.dump();
}

// Goes through json::array and push_back because a braced json list whose elements are all pairs
// led by a string becomes an object. Spelled inline, a list of blocks could change its type with
// its contents.
json Blocks(std::initializer_list<json> b) {
  json out = json::array();
  for (const auto& x : b) out.push_back(x);
  return out;
}

// Each case feeds its lines in order to one mapper and compares everything that comes out, so an
// unexpected extra item fails as surely as a missing one.
TEST(Transcript, MapperRows) {
  const std::string user = Row("user", "u1", {{"role", "user"}, {"content", "hi there"}});
  // The stop_reason "end_turn" is what lets this row close a turn. The same row is used with and
  // without a user row before it, to show that turn_end needs an open turn.
  const std::string reply = Row(
      "assistant", "a1",
      {{"id", "m1"},
       {"role", "assistant"},
       {"stop_reason", "end_turn"},
       {"content",
        Blocks(
            {{{"type", "text"}, {"text", "ok"}},
             {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls -l"}}}}})}});
  // This row and the next differ in uuid but share message id "m2" and their text. The uuid check
  // alone would let both through, so the single message expected must come from comparing the text
  // within a message id.
  const std::string text_m2a =
      Row("assistant", "a2", {{"id", "m2"}, {"content", Blocks({{{"type", "text"}, {"text", "same"}}})}});
  const std::string text_m2b =
      Row("assistant", "a3", {{"id", "m2"}, {"content", Blocks({{{"type", "text"}, {"text", "same"}}})}});
  json todos = {
      {"todos", json::array({json{{"content", "one"}, {"status", "done"}},
                             json{{"content", ""}, {"status", "pending"}}, json{{"content", "three"}}})}};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
    // Counts of lines, not of items. A line may count neither way, so the two need not add up to
    // the number of lines: the turn_duration case has three lines and expects 1 and 0.
    int good, bad;
  } cases[] = {
      {"user string opens a turn; the same row again gives nothing",
       {user, user},
       {"turn_start", "message/user/hi there"},
       2,
       0},
      {"text, tool use and turn end with an open turn",
       {user, reply},
       {"turn_start", "message/user/hi there", "message/assistant/ok",
        "tool_proposed/assistant/tool=Bash/summary=ls -l", "turn_end"},
       2,
       0},
      {"no turn end without an open turn",
       {reply},
       {"message/assistant/ok", "tool_proposed/assistant/tool=Bash/summary=ls -l"},
       1,
       0},
      {"one text for two rows with the same message id",
       {text_m2a, text_m2b},
       {"message/assistant/same"},
       2,
       0},
      {"TodoWrite with three todos, one empty",
       {Row("assistant", "a4",
            {{"id", "m4"},
             {"content",
              Blocks({{{"type", "tool_use"}, {"id", "t4"}, {"name", "TodoWrite"}, {"input", todos}}})}})},
       {"tool_proposed/assistant/tool=TodoWrite/summary=" + todos.dump(),
        "task/assistant/todo=one:done/todo=three:"},
       1,
       0},
      {"tool result lists joined by a line feed; a result without an id gives nothing",
       {Row("user", "r1",
            {{"role", "user"},
             {"content", Blocks({{{"type", "tool_result"},
                                  {"tool_use_id", "t1"},
                                  {"is_error", true},
                                  {"content", Blocks({{{"type", "text"}, {"text", "a"}},
                                                      {{"type", "text"}, {"text", "b"}}})}},
                                 {{"type", "tool_result"}, {"content", "lost"}}})}})},
       {"tool_result/user/a\nb/error"},
       1,
       0},
      {"a helper's end, as the agent writes it: a notice with its summary, no turn",
       {Row("user", "n1",
            {{"role", "user"},
             {"content",
              "<task-notification>\n<task-id>b1</task-id>\n<status>completed</status>\n<summary>Agent "
              "\"explore\" finished</summary>\n<result>found it</result>\n</task-notification>"}},
            {{"origin", {{"kind", "task-notification"}}}}),
        Row("user", "n2",
            {{"role", "user"},
             {"content", Blocks({{{"type", "text"},
                                  {"text",
                                   "<task-notification><summary>Agent \"b\" "
                                   "finished</summary></task-notification>"}}})}},
            {{"origin", {{"kind", "task-notification"}}}})},
       {"notice/Agent \"explore\" finished", "notice/Agent \"b\" finished"},
       2,
       0},
      {"the same text typed by the user, without the origin, is the user's",
       {Row("user", "n3", {{"role", "user"}, {"content", "<task-notification>x</task-notification>"}})},
       {"turn_start", "message/user/<task-notification>x</task-notification>"},
       1,
       0},
      {"turn duration closes a turn, and only an open one",
       {user, R"({"type":"system","uuid":"s1","subtype":"turn_duration"})",
        R"({"type":"system","uuid":"s2","subtype":"turn_duration"})"},
       {"turn_start", "message/user/hi there", "turn_end"},
       1,
       0},
      {"a notice from the message object; system rows count neither way",
       {R"({"type":"system","uuid":"s3","message":{"content":"Allowed by PermissionRequest hook","subtype":"x"}})"},
       {"notice/Allowed by PermissionRequest hook"},
       0,
       0},
      {"meta rows are good and silent",
       {Row("user", "mt", {{"role", "user"}, {"content", "<command-name>"}}, {{"isMeta", true}})},
       {},
       1,
       0},
      {"not JSON, no type, a block without a type and a missing content are bad",
       {"{not json", R"({"uuid":"x"})", Row("assistant", "b1", {{"content", Blocks({{{"text", "x"}}})}}),
        R"({"type":"user","message":{"role":"user"}})", "[1,2]"},
       {},
       0,
       5},
      {"summary rows and other bookkeeping count neither way",
       {R"({"type":"summary","summary":"x"})", R"({"type":"file-history-snapshot"})", "   "},
       {},
       0,
       0},
      {"a sidechain row's tool use",
       {Row("assistant", "sc",
            {{"content", Blocks({{{"type", "tool_use"}, {"id", "t9"}, {"name", "Read"}}})}},
            {{"isSidechain", true}})},
       {"subagent/assistant/tool: Read/side"},
       1,
       0},
      {"a compact summary, thinking and an image",
       {Row("user", "cs", {{"role", "user"}, {"content", "long summary"}}, {{"isCompactSummary", true}}),
        Row("assistant", "th",
            {{"id", "m7"}, {"content", Blocks({{{"type", "thinking"}, {"thinking", "hmm"}}})}}),
        Row("user", "im",
            {{"role", "user"},
             {"content",
              Blocks({{{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "abcd"}}}}})}})},
       {"notice/context compacted", "thinking/assistant/hmm", "image/user/image/png:4"},
       3,
       0},
      {"a user text block opens the turn; control characters made visible",
       {Row("user", "ub", {{"role", "user"}, {"content", Blocks({{{"type", "text"}, {"text", "a\x07z"}}})}})},
       {"turn_start", "message/user/a\xe2\x90\x87z"},
       1,
       0},
  };
  for (const auto& c : cases) {
    // A new mapper for each case, since the open turn, the uuids seen and the message ids all
    // carry over from line to line.
    Mapper m;
    std::vector<std::string> got;
    // Runs across all lines of a case: numbers start at 1 and have no gaps, and a line that maps
    // to nothing uses none up.
    int64_t seq = 0;
    for (const auto& l : c.lines) {
      for (const auto& it : m.MapLine(l)) {
        got.push_back(Desc(it));
        EXPECT_EQ(it.seq, ++seq) << c.name;
        EXPECT_EQ(it.from, "transcript") << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    // A repeated row is still a good one: the first case expects 2 here although its second line
    // gives no items.
    EXPECT_EQ(m.Good(), c.good) << c.name;
    EXPECT_EQ(m.Bad(), c.bad) << c.name;
  }
}

// The two functions are independent. IsTaskNotification wants the notice to be the whole prompt
// apart from surrounding white space, while TaskSummary finds the summary wherever it stands:
// "look: <task-notification>..." is no notice, yet its summary reads "s".
TEST(Transcript, TaskNotificationShapes) {
  struct Case {
    const char* prompt;
    bool notice;
    const char* summary;
  } cases[] = {
      {"<task-notification><summary>Agent \"x\" finished</summary></task-notification>", true,
       "Agent \"x\" finished"},
      {"  \n<task-notification>\n<summary>  padded  </summary>\n</task-notification>\n", true, "padded"},
      {"<task-notification><status>killed</status></task-notification>", true, ""},
      {"look: <task-notification><summary>s</summary></task-notification>", false, "s"},
      {"<task-notification><summary>s</summary></task-notification> and more", false, "s"},
      {"<task-notification>", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTaskNotification(c.prompt), c.notice) << c.prompt;
    EXPECT_EQ(TaskSummary(c.prompt), c.summary) << c.prompt;
  }
}

TEST(Transcript, NoticeBudgetTimesAndTheKeySet) {
  Mapper m;
  // 600 characters go in, and 500 plus an ellipsis come out. The mark is added after the 500
  // rather than counted among them, so the text is 501 characters and 503 bytes long.
  auto items = m.MapLine(json{{"type", "system"}, {"content", std::string(600, 'x')}}.dump());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, std::string(500, 'x') + "\xe2\x80\xa6");
  // A row without a timestamp keeps its item and gets the zero time.
  EXPECT_EQ(items[0].at, base::Time{});
  // Nine fractional digits must survive parsing and formatting, so the time may not be rounded to
  // microseconds on the way.
  items = m.MapLine(R"({"type":"system","content":"t","timestamp":"2026-03-01T10:00:00.123456789Z"})");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(base::FormatRFC3339Nano(items[0].at), "2026-03-01T10:00:00.123456789Z");
  // A timestamp that cannot be parsed is treated like a missing one: the notice is kept, and only
  // its time is lost.
  items = m.MapLine(R"({"type":"system","content":"t","timestamp":"yesterday"})");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at, base::Time{});
  // The first eight hex digits of the SHA-256 of "abc", a published test value.
  EXPECT_EQ(Digest8("abc"), "ba7816bf");

  // 8,192 keys: the 8,193rd row evicts the first, which then maps again; the second stays seen.
  Mapper k;
  // The rows differ in uuid alone. With no message id, and the same text "p" in each, only the
  // uuid can decide whether a row was seen before.
  auto row = [](int i) {
    return json{{"type", "user"}, {"uuid", "u" + std::to_string(i)}, {"message", {{"content", "p"}}}}.dump();
  };
  // The bound is inclusive, so this feeds 8,193 rows, one more than the key set holds.
  for (int i = 0; i <= 8192; ++i) ASSERT_FALSE(k.MapLine(row(i)).empty());
  // One item, where a user row on a fresh mapper gives two: the key was evicted, but the turn is
  // still open, so no turn_start comes with the message. Mapping the row also puts its key back,
  // which pushes out the next oldest.
  EXPECT_EQ(k.MapLine(row(0)).size(), 1u);
  // The newest key is still held. A row that is recognised adds no key, so this check does not
  // disturb the one after it.
  EXPECT_TRUE(k.MapLine(row(8192)).empty());
  // Adding u0 again evicted u1.
  EXPECT_EQ(k.MapLine(row(1)).size(), 1u);
}

// A scratch folder that lives as long as the test. Tests declare it first, so it is destroyed
// last, after any Tail that reads from it.
class TranscriptDir {
 public:
  // mkdtemp writes the final name over the X's in place, so it needs a writable buffer and not a
  // string literal.
  TranscriptDir() {
    std::string t = "/tmp/wbtx.XXXXXX";
    dir = mkdtemp(t.data());
  }
  // rm removes symbolic links without following them, so the links that tests plant here do not
  // widen what is deleted.
  ~TranscriptDir() { (void)system(("rm -rf " + dir).c_str()); }
  // An absolute path without a trailing slash; tests append "/name" to it.
  std::string dir;
};

// Truncating rewrites the same file in place, so its identity stays and only its length changes;
// tests that need a different file at the same path use rename instead. The stream closes on
// return, so the text is on disk before the next Poll.
void Write(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(path, append ? std::ios::app : std::ios::trunc);
  f << text;
}

// One whole row with its line feed: UserRow(7) has uuid "u7" and text "n7". The dots of pad only
// make the row longer, for tests that care about byte offsets.
std::string UserRow(int i, size_t pad = 0) {
  return json{{"type", "user"},
              {"uuid", "u" + std::to_string(i)},
              {"message", {{"role", "user"}, {"content", "n" + std::to_string(i) + std::string(pad, '.')}}}}
             .dump() +
         "\n";
}

// Builds a small tree of good and misleading entries, then checks each path against its own list
// of roots. The result is the resolved path, a refusal, or "does not exist".
TEST(Transcript, ValidatePath) {
  TranscriptDir t;
  std::string root = t.dir + "/projects", out = t.dir + "/elsewhere";
  mkdir(root.c_str(), 0700);
  mkdir(out.c_str(), 0700);
  mkdir((root + "/p").c_str(), 0700);
  // A folder whose name ends in .jsonl, to show that the ending alone does not make a path
  // acceptable.
  mkdir((root + "/p/dir.jsonl").c_str(), 0700);
  Write(root + "/p/a.jsonl", "");
  Write(out + "/b.jsonl", "");
  // The link itself lies under the root but its target does not. The check must go by where the
  // path leads, so this one is refused.
  symlink((out + "/b.jsonl").c_str(), (root + "/p/link.jsonl").c_str());
  // Used both as part of a path and as a root. Both sides have to be resolved before they are
  // compared, or one of the two spellings would fail to match.
  symlink(root.c_str(), (t.dir + "/rootlink").c_str());
  mkfifo((root + "/p/fifo.jsonl").c_str(), 0600);
  Write(t.dir + "/file.jsonl", "");
  // The first root does not exist. It must be passed over without failing the check, so that the
  // second root can still match.
  std::vector<std::string> roots = {t.dir + "/missing", root};
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string want;  // resolved path, "outside" or "missing"
  } cases[] = {
      {root + "/p/a.jsonl", roots, root + "/p/a.jsonl"},
      {t.dir + "/rootlink/p/a.jsonl", roots, root + "/p/a.jsonl"},
      {root + "/p/a.jsonl", {t.dir + "/rootlink"}, root + "/p/a.jsonl"},
      {"projects/p/a.jsonl", roots, "outside"},
      {"", roots, "outside"},
      {root + "/p/../p/a.jsonl", roots, "outside"},
      {root + "//p/a.jsonl", roots, "outside"},
      {root + "/p/a.json", roots, "outside"},
      {out + "/b.jsonl", roots, "outside"},
      {root + "/p/link.jsonl", roots, "outside"},
      {root + "/p/dir.jsonl", roots, "outside"},
      {root + "/p/fifo.jsonl", roots, "outside"},
      {t.dir + "/file.jsonl", {t.dir + "/file.jsonl"}, "outside"},
      {root + "/p/new.jsonl", roots, "missing"},
  };
  for (const auto& c : cases) {
    auto r = ValidateTranscriptPath(c.path, c.roots);
    // Relative, empty and unnormalised paths, a wrong ending, a folder, a FIFO and a place outside
    // the roots all end in this one error, whose fixed text does not repeat the path.
    if (c.want == "outside") {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().Is(kErrTranscriptOutside)) << c.path << ": " << r.error();
      EXPECT_EQ(r.error().Text(), "workbench: transcript path is outside the allowed folders");
    } else if (c.want == "missing") {
      // A file not yet created under an allowed root gets a different error from a refusal, so a
      // caller can tell "not there yet" from "not allowed".
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().Is(base::kErrNotExist)) << r.error();
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // What comes back is the resolved path and not the one given: rootlink/p/a.jsonl returns
      // projects/p/a.jsonl.
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Looks at message items only, so turn_start and other items between them do not affect the lists
// compared in the tail tests.
std::vector<std::string> Uuids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items)
    if (it.kind == "message") out.push_back(it.uuid);
  return out;
}

// One tail and one mapper go through every step, so the steps depend on their order: the tail
// carries its read position forward and the mapper carries the uuids already shown.
TEST(Transcript, TailFirstReadAppendsCutsAndReplacements) {
  TranscriptDir t;
  std::string root = t.dir + "/r", path = root + "/s.jsonl";
  mkdir(root.c_str(), 0700);
  // About 1 MB read from the last 256 KiB: only rows that begin inside it, less the partial first one.
  constexpr int64_t kSeed = 256 * 1024;
  std::string big;
  // Row numbers grow with the offset, so the rows near the start, u7 among them, lie outside the
  // seed window and are not mapped by the first read. A later step relies on that.
  for (int i = 0; big.size() < 1000000; ++i) big += UserRow(i, 100);
  Write(path, big);
  Mapper m;
  Tail tail(path, {root}, kSeed);
  auto r = tail.Poll(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->first);
  // Where the window starts. The row that holds this byte is taken as partial, so the first row
  // expected begins after the next line feed.
  size_t from = big.size() - kSeed;
  size_t first_nl = big.find('\n', from);
  int want = 0;
  // Steps from row start to row start and ends when p reaches the size. This needs big to end with
  // a line feed: without one, find would return npos, npos + 1 is 0, and the loop would begin
  // again.
  for (size_t p = first_nl + 1; p < big.size(); p = big.find('\n', p) + 1) ++want;
  auto ids = Uuids(r->items);
  ASSERT_EQ(static_cast<int>(ids.size()), want);
  // The row without its line feed. With line feeds at 10 and 25 it takes the 14 characters from 11
  // to 24.
  std::string first_row = big.substr(first_nl + 1, big.find('\n', first_nl + 1) - first_nl - 1);
  EXPECT_EQ(ids.front(), json::parse(first_row)["uuid"]);
  // The partial row at the start of the window is skipped before it reaches the mapper, so it is
  // not counted as bad.
  EXPECT_EQ(m.Bad(), 0);

  // Nothing new; then rows appended are read, not from the first read.
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->items.empty());
  EXPECT_FALSE(r->first);
  // Two whole rows and the beginning of a third, broken off inside its uuid. The unfinished piece
  // must be held back, since it would not parse as JSON.
  Write(path, UserRow(100000) + UserRow(100001) + "{\"type\":\"user\",\"uuid\":\"half", true);
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u100000", "u100001"}));
  // Completes the row begun by the previous write. The uuid "half" comes out whole only if the two
  // pieces are joined across the polls.
  Write(path, "\",\"message\":{\"content\":\"x\"}}\n", true);
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"half"}));

  // Cut shorter: read again from 0; rows already shown are not shown twice.
  Write(path, UserRow(100001) + UserRow(7));
  // The file is now shorter than the position already read. u100001 was shown before and stays
  // silent, while u7 appears because the first read never reached it.
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u7"}));
  // Replaced by another file, longer than the offset: read from 0 as well.
  std::string repl = UserRow(7) + UserRow(8) + UserRow(9, 200);
  Write(root + "/new", repl);
  // The rename puts a different file at the path without a moment when the path is missing. Its
  // content is longer than the position already read, so the length alone would not reveal the
  // change.
  ASSERT_EQ(rename((root + "/new").c_str(), path.c_str()), 0);
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  // u7 is missing because the mapper still remembers it from the step before.
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u8", "u9"}));

  // Gone for a while: an error that leaves the tail as it was.
  ASSERT_EQ(unlink(path.c_str()), 0);
  r = tail.Poll(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrNotExist));
  // The new file is shorter than the one removed. The same tail picks it up from the start, with
  // no need to build another after the error.
  Write(path, UserRow(10));
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u10"}));
}

// The agent's bookkeeping rows run to tens of kilobytes: the first read reaches back 4 MiB, so a
// long session joined late still shows its earlier turns, and never reads the whole file.
TEST(Transcript, FirstReadReachesBackFourMiB) {
  // The sizes in this test are laid out around this value, so a change to the default has to show
  // here first.
  ASSERT_EQ(Tail::kSeed, 4 << 20);
  TranscriptDir t;
  std::string root = t.dir + "/r", path = root + "/s.jsonl";
  mkdir(root.c_str(), 0700);
  // An attachment row is bookkeeping that maps to nothing and counts neither as good nor as bad.
  // Its length is n plus a few dozen bytes of JSON around it.
  auto filler = [](size_t n) {
    std::string row = json{{"type", "attachment"}, {"attachment", {{"content", std::string(n, 'a')}}}}.dump();
    return row + "\n";
  };
  // The text exceeds 4 MiB by little more than a kilobyte, so the window begins inside the first
  // filler. That filler is dropped as partial and u1 before it is out of reach, while u2, about 1
  // MiB from the end, is well inside.
  std::string text = UserRow(1) + filler(1 << 20) + filler(1 << 20) + filler(1 << 20) + UserRow(2) +
                     filler((1 << 20) + 1000) + UserRow(3);
  // Guards the layout: in a file no longer than the window the read would start at 0, and u1 would
  // appear as well.
  ASSERT_GT(text.size(), size_t{4} << 20);
  Write(path, text);
  Mapper m;
  Tail tail(path, {root});
  auto r = tail.Poll(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u2", "u3"}));
  // Neither the filler cut by the window nor the whole ones count as bad.
  EXPECT_EQ(m.Bad(), 0);
}

TEST(Transcript, TailShortFileLongLineAndRefusals) {
  TranscriptDir t;
  std::string root = t.dir + "/r", path = root + "/s.jsonl", out = t.dir + "/out";
  mkdir(root.c_str(), 0700);
  mkdir(out.c_str(), 0700);
  Write(path, UserRow(1) + UserRow(2));
  Mapper m;
  Tail tail(path, {root});
  auto r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  // The file is shorter than the window, so reading starts at a true row start and the first row
  // is not thrown away as partial.
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u1", "u2"}));

  // A 3 MiB line not yet finished is dropped; its remainder counts as bad, the next row maps.
  Write(path, std::string(3u << 20, 'x'), true);
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->items.empty());
  // "yyy" with its line feed ends the overlong line. Only after that may the tail take lines as
  // rows again, starting with u3.
  Write(path, "yyy\n" + UserRow(3), true);
  r = tail.Poll(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(Uuids(r->items), (std::vector<std::string>{"u3"}));
  // The overlong line counts once in all, not once for each poll that met a piece of it.
  EXPECT_EQ(m.Bad(), 1);

  // A FIFO swapped in: refused without blocking.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading without O_NONBLOCK waits until a writer comes. None ever does here,
  // so a blocking open would hang the test.
  r = tail.Poll(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTranscriptOutside)) << r.error();
  // A link to a file outside the roots.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A well-formed row, so a tail that followed the link would return u99 instead of failing for
  // some other reason.
  Write(out + "/secret.jsonl", UserRow(99));
  ASSERT_EQ(symlink((out + "/secret.jsonl").c_str(), path.c_str()), 0);
  // This tail has already read the same path with success. The refusal shows that the path is
  // checked on each poll and not just on the first.
  r = tail.Poll(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTranscriptOutside)) << r.error();
  // The folder on the way swapped for a link out of the roots.
  std::string sub = root + "/p";
  mkdir(sub.c_str(), 0700);
  Write(sub + "/t.jsonl", UserRow(4));
  Tail t2(sub + "/t.jsonl", {root});
  // Must succeed before the swap, so that the later refusal can only come from the changed folder.
  ASSERT_TRUE(t2.Poll(m));
  ASSERT_EQ(rename(sub.c_str(), (root + "/old").c_str()), 0);
  ASSERT_EQ(symlink(out.c_str(), sub.c_str()), 0);
  // A file of the same name waits behind the link. Without it the poll could fail because the file
  // is missing, which would say nothing about the check.
  Write(out + "/t.jsonl", UserRow(98));
  r = t2.Poll(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTranscriptOutside)) << r.error();
}

// ---- the screen readers

TEST(Choices, ScreenLinesListsAndLiveness) {
  // Colour codes, the window title sequence, box borders, plain bars, the no-break space, tabs and
  // trailing empty lines all have to go for "a", "b" and "c" to remain.
  auto lines =
      ScreenLines("\x1b[1m\xe2\x94\x82 a \xe2\x94\x82\x1b[0m\r\n\x1b]0;title\x07|b|\n\xc2\xa0 c\t\n\n\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));

  // Prints a list as "number:text;", with "*" on the item that carries the mark and a final "mark"
  // when LastList reports a cursor.
  auto items = [](const std::string& screen) {
    auto l = ScreenLines(screen);
    auto [list, cursor] = LastList(l, 0, l.size());
    std::string out;
    for (const auto& it : list) out += std::to_string(it.n) + (it.cursor ? "*" : "") + ":" + it.text + ";";
    return out + (cursor ? "mark" : "");
  };
  // "4. d" comes where 3 is due and is skipped without ending the list, so "3. c" still joins it.
  EXPECT_EQ(items("1. a\n2. b\n4. d\n3. c"), "1:a;2:b;3:c;");
  // A new "1." starts the list over, so the older list above is forgotten. Runs of spaces inside a
  // label shrink to one.
  EXPECT_EQ(items("1. old\n2. older\ntext\n" + kMark + " 1.  new   one\n2. two"), "1*:new one;2:two;mark");
  // A list has to begin at 1; a lone "2. b" is no list.
  EXPECT_EQ(items("no list\n2. b"), "");

  struct Case {
    std::string screen;
    bool live;
  } cases[] = {
      {"Do you want to proceed?\n" + kMark + " 1. Yes\n  2. No\n\nEsc to cancel", true},
      {"Do you want to proceed?\n" + kMark + " 1. Yes\n  2. No\n" + kMark + " typed", false},
      {kMark + " 1. Yes\n", false},
      {"1. Yes\n2. No\n", false},
  };
  // Live means a marked list of at least two options with no further mark below it. A mark under
  // the list, as in the second case, shows that the prompt has moved on.
  for (const auto& c : cases) EXPECT_EQ(LiveListOnScreen(c.screen), c.live) << c.screen;
}

// Draws the plan dialog: body text, title, a ruled line, then the options numbered from 1 with the
// mark on the first. The body itself says "plan", which matters to the case whose title does not.
std::string PlanScreen(const std::string& title, const std::vector<std::string>& opts) {
  std::string s = "Here is the plan:\n  do it\n\n" + title + "\n" +
                  std::string("\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80") + "\n";
  for (size_t i = 0; i < opts.size(); ++i)
    s += (i == 0 ? kMark + " " : "  ") + std::to_string(i + 1) + ". " + opts[i] + "\n";
  return s;
}

TEST(Choices, PlanAndQuestionReads) {
  // The capitals, like "AUTO" below, check that words are matched without regard to case.
  const std::string proceed = "Claude has written up a PLAN. Would you like to proceed?";
  std::vector<std::string> opts = {"Yes, and use AUTO mode", "Yes, and auto-accept edits",
                                   "No, keep planning"};
  ChoiceAsk plan{"plan", "", {}};
  // With auto mode not allowed, option 1 is left out, and "No, keep planning" is not offered in
  // either mode. The remaining choice keeps its number from the screen, 2, and is not renumbered
  // to 1.
  auto rd = ReadChoices(PlanScreen(proceed, opts), plan, false);
  ASSERT_TRUE(rd.ok);
  ASSERT_EQ(rd.choices.size(), 1u);
  EXPECT_EQ(rd.choices[0].n, 2);
  EXPECT_EQ(rd.choices[0].label, "Yes, and auto-accept edits");
  EXPECT_EQ(rd.title, proceed);
  rd = ReadChoices(PlanScreen(proceed, opts), plan, true);
  ASSERT_EQ(rd.choices.size(), 2u);
  EXPECT_EQ(rd.choices[0].n, 1);
  // The title lacks the word "plan". The body above it has the word, and that must not count.
  EXPECT_FALSE(ReadChoices(PlanScreen("Ready to code? Would you like to proceed?", opts), plan, true).ok);
  // When none of the options can be offered the read fails, rather than succeeding with an empty
  // list.
  EXPECT_FALSE(ReadChoices(PlanScreen(proceed, {"No, keep planning", "Something else"}), plan, true).ok);
  // The word "plan" begins at character 350, past the 300 kept for the title. The read still
  // succeeds, so the match is made on the whole title before it is cut.
  std::string long_title = std::string(350, 'p') + "lan would you like to proceed?";
  rd = ReadChoices(PlanScreen(long_title, opts), plan, false);
  ASSERT_TRUE(rd.ok);
  EXPECT_EQ(base::RuneCount(rd.title), 300u);
  EXPECT_EQ(rd.title, std::string(299, 'p') + "\xe2\x80\xa6");

  // The spacing and line break differ from those on the screen below, so the two questions match
  // only after white space is evened out.
  ChoiceAsk q{"question", "Which  colour\nshall we use?", {{"Red", "warm"}, {"Blue", std::string(250, 'd')}}};
  std::string screen =
      "Which colour shall\nwe use?\n\n" + kMark + " 1. Red\n     warm\n  2. Blue\n\nEsc to cancel";
  rd = ReadChoices(screen, q, false);
  ASSERT_TRUE(rd.ok);
  EXPECT_EQ(rd.title, "Which colour shall we use?");
  ASSERT_EQ(rd.choices.size(), 2u);
  EXPECT_EQ(rd.choices[1].label, "Blue");
  // The screen shows no description for Blue. The detail comes from the ask, 250 characters cut to
  // 200.
  EXPECT_EQ(base::RuneCount(rd.choices[1].detail), 200u);
  EXPECT_EQ(rd.choices[0].detail, "warm");
  // Other labels, another question, no cancel hint or no mark: no options.
  EXPECT_FALSE(
      ReadChoices("Which colour shall we use?\n" + kMark + " 1. Red\n  2. Green\nEsc to cancel", q, false)
          .ok);
  EXPECT_FALSE(ReadChoices("Which size?\n" + kMark + " 1. Red\n  2. Blue\nEsc to cancel", q, false).ok);
  EXPECT_FALSE(ReadChoices("Which colour shall we use?\n" + kMark + " 1. Red\n  2. Blue\n", q, false).ok);
  EXPECT_FALSE(ReadChoices("Which colour shall we use?\n  1. Red\n  2. Blue\nEsc to cancel", q, false).ok);
  // Without an ask there is nothing to compare the screen with, so even a well-formed list gives
  // no options.
  EXPECT_FALSE(ReadChoices(screen, std::nullopt, false).ok);
  EXPECT_FALSE(ReadChoices(screen, ChoiceAsk{"permission", "", {}}, false).ok);

  // The screen the agent draws today: the mark on the first option, each description on a line of
  // its own, an added "Type something else" and the hint in lower case. The older wording reads the
  // same; a label wrapped onto a second line or a question not above the list gives no options.
  const std::string hint =
      "\xe2\x86\x91/\xe2\x86\x93 to navigate \xc2\xb7 enter to select \xc2\xb7 esc to cancel";
  ChoiceAsk pick{"question",
                 "Which file format should the export use?",
                 {{"JSON", "one object a line"}, {"CSV", "comma separated"}}};
  struct Screen {
    const char* name;
    std::string text;
    bool ok;
  } screens[] = {
      {"today's wording",
       "\xe2\x98\x90 Format\n\nWhich file format should the export use?\n\n" + kMark +
           " 1. JSON\n     one object a line\n  2. CSV\n     comma separated\n  3. Type something else\n\n" +
           hint,
       true},
      {"the older wording",
       "Which file format should the export use?\n" + kMark +
           " 1. JSON\n     one object a line\n  2. CSV\n     comma separated\n\nEnter to select \xc2\xb7 Esc "
           "to cancel",
       true},
      {"the hint in capitals",
       "Which file format should the export use?\n" + kMark + " 1. JSON\n  2. CSV\nESC TO CANCEL", true},
      {"an extra option on screen",
       "Which file format should the export use?\n" + kMark +
           " 1. JSON\n  2. CSV\n  3. XML\n  4. Type something else\n" + hint,
       true},
      {"a wrapped label",
       "Which file format should the export use?\n" + kMark + " 1. JS\n     ON\n  2. CSV\n" + hint, false},
      {"another question above", "Which colour?\n" + kMark + " 1. JSON\n  2. CSV\n" + hint, false},
      {"no hint", "Which file format should the export use?\n" + kMark + " 1. JSON\n  2. CSV\n", false},
  };
  for (const auto& sc : screens) {
    auto got = ReadChoices(sc.text, pick, false);
    EXPECT_EQ(got.ok, sc.ok) << sc.name;
    // Skips the detail checks where no options are expected, and also after a mismatch in ok, when
    // the choices are not worth reading.
    if (!sc.ok || !got.ok) continue;
    // Only the two options of the ask are offered, also on the screens that list "XML" or "Type
    // something else" as well.
    ASSERT_EQ(got.choices.size(), 2u) << sc.name;
    EXPECT_EQ(got.choices[0].n, 1);
    EXPECT_EQ(got.choices[1].label, "CSV");
    EXPECT_EQ(got.title, "Which file format should the export use?");
  }
  // Takes the first table entry by position, so the screen with description lines has to stay
  // first.
  auto today = ReadChoices(screens[0].text, pick, false);
  ASSERT_EQ(today.choices.size(), 2u);
  EXPECT_EQ(today.choices[1].detail, "comma separated");

  // The digest begins with the one label and follows every field.
  std::vector<Choice> cs = {{1, "Red", "warm"}};
  // The kind, title, number, label and detail each end in a line feed, after a label that brings
  // its own.
  EXPECT_EQ(ChoicesDigest("question", "T", cs),
            base::Sha256Hex(std::string(kChoicesLabel) + "question\nT\n1\nRed\nwarm\n"));
  EXPECT_EQ(kChoicesLabel, "quivlets-wb-choices-v1\n");
  // Only the option number differs, and the digest must follow it: the same words under another
  // number are another choice.
  EXPECT_NE(ChoicesDigest("question", "T", {{2, "Red", "warm"}}), ChoicesDigest("question", "T", cs));
}

TEST(Choices, QuestionAskTable) {
  // Wraps one question object in the shape QuestionAsk reads, an object with a "questions" array.
  auto q = [](json question) { return json{{"questions", json::array({question})}}; };
  // The second option has no description, which is allowed; only the label is required.
  json opts = json::array({{{"label", "A"}, {"description", "first"}}, {{"label", "B"}}});
  // 120 two-byte letters make 240 bytes. That they pass, and one more character does not, shows
  // that the limit counts characters and not bytes.
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\xc3\xa9";
  // Nine options with different labels, so their number is the only thing to refuse.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"label", std::to_string(i)}});
  struct Case {
    const char* name;
    json input;
    bool ask;
  } cases[] = {
      {"one question", q({{"question", "Pick?"}, {"options", opts}}), true},
      {"multiSelect false", q({{"question", "Pick?"}, {"options", opts}, {"multiSelect", false}}), true},
      {"multiSelect true", q({{"question", "Pick?"}, {"options", opts}, {"multiSelect", true}}), false},
      {"multiSelect not a boolean", q({{"question", "Pick?"}, {"options", opts}, {"multiSelect", "no"}}),
       false},
      {"two questions",
       {{"questions",
         json::array({{{"question", "a"}, {"options", opts}}, {{"question", "b"}, {"options", opts}}})}},
       false},
      {"blank question", q({{"question", " \t"}, {"options", opts}}), false},
      {"no options", q({{"question", "Pick?"}, {"options", json::array()}}), false},
      {"nine options", q({{"question", "Pick?"}, {"options", nine}}), false},
      {"empty label", q({{"question", "Pick?"}, {"options", json::array({{{"label", "  "}}})}}), false},
      {"120 accented letters", q({{"question", "Pick?"}, {"options", json::array({{{"label", accented}}})}}),
       true},
      {"121 accented letters",
       q({{"question", "Pick?"}, {"options", json::array({{{"label", accented + "x"}}})}}), false},
      {"not an object", json::array(), false},
  };
  // A question is taken only when it stands alone, is a single choice and has usable labels. A
  // multiSelect of another type than boolean is refused rather than read as false.
  for (const auto& c : cases) EXPECT_EQ(QuestionAsk(c.input).has_value(), c.ask) << c.name;
  auto a = QuestionAsk(q({{"question", "Pick?"}, {"options", opts}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->needs, "question");
  ASSERT_EQ(a->opts.size(), 2u);
  EXPECT_EQ(a->opts[0].detail, "first");
  // The label is compared without regard to case or extra spaces. The second argument matters for
  // auto mode alone, as the next two lines show.
  EXPECT_TRUE(PlanOffered("  YES,  manually approve edits ", false));
  EXPECT_FALSE(PlanOffered("Yes, use auto mode", false));
  EXPECT_TRUE(PlanOffered("Yes, use auto mode", true));
}

}  // namespace
}  // namespace quiv::workbench
