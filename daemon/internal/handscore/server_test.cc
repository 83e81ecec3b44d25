/*
 * Drives a Server with raw JSON-RPC lines and compares its answer lines as exact text, with FakeOS
 * standing in for the desktop. A Fixture owns both and gathers each answer through the sink it
 * hands to the Server. Protocol answers are there as soon as Handle returns, but a tools/call runs
 * on a worker thread, so a test must Drain, or wait on FakeOS, before it takes the answer. A call
 * also needs an initialize first, which Init sends. The concurrency test holds calls by name
 * inside ShortcutsRun to make the order of events certain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/handscore/handscore.h"

namespace quiv::handscore {
namespace {

// A tool set whose answers the test chooses; "shortcuts_run" blocks while its name is held.
class FakeOS : public HandsOS {
 public:
  // Guards held and the three counters, which worker threads and the test thread both touch.
  // trashed is outside it: the tests read it only after CallLine has drained the server.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;
  int running = 0;
  // Only grows, while running falls again when a call leaves, so a test can tell that a ninth call
  // has begun even though eight are running both before and after.
  int started = 0;
  int most_running = 0;
  std::vector<std::string> trashed;

  // Echoes the edge so the test sees that the checked argument reached the tool. The three image
  // bytes 01 02 03 come out as "AQID" in base64.
  ToolResult Look(LookPrefer, int max_edge, int) override {
    ToolOutput out;
    out.json = {{"mode", "picture"}, {"edge", max_edge}};
    out.image = Image{"\x01\x02\x03", "image/jpeg"};
    return out;
  }
  // A refusal must reach the caller as a tool result with isError true, not as a JSON-RPC error.
  ToolResult Ocr(const std::optional<std::string>&, int) override {
    return Refuse("no_capture", "there is no look to read yet");
  }
  // The exception must become the general "internal" result; its own text, "boom", must not show
  // up in the answer.
  ToolResult ClipboardRead(int) override { throw std::runtime_error("boom"); }
  ToolResult Paste(const std::string& text, int) override {
    return ToolOutput{{{"text", text}}, std::nullopt};
  }
  // Cleared on each call, so trashed holds the paths of the last call that got through and stays
  // empty if none did.
  ToolResult Trash(const std::vector<ScreenedPath>& paths) override {
    trashed.clear();
    for (const auto& p : paths) trashed.push_back(p.path);
    return ToolOutput{{{"n", paths.size()}}, std::nullopt};
  }
  // The slash in the value pins down that "/" is written as it is and not as "\/".
  ToolResult ShortcutsList() override { return ToolOutput{{{"url", "a/b"}}, std::nullopt}; }
  ToolResult ShortcutsRun(const std::string& name, const std::optional<std::string>&, int) override {
    std::unique_lock lock(mu);
    ++running;
    ++started;
    most_running = std::max(most_running, running);
    // Wakes the test thread in WaitRunning or WaitStarted, which sleep on the same cv as the held
    // calls.
    cv.notify_all();
    // The wait gives up mu while it sleeps, so other calls can enter and be counted. A name that
    // is not held passes straight through.
    cv.wait(lock, [&] { return !held.count(name); });
    --running;
    return ToolOutput{{{"name", name}}, std::nullopt};
  }
  ToolResult Permissions(const std::optional<std::string>&) override {
    // A lone 0xFF byte is never valid UTF-8, so this string has no strict JSON form.
    return ToolOutput{{{"bad", std::string("\xFF")}}, std::nullopt};
  }
  void RunLoop() override {}

  void Hold(const std::string& n) {
    std::lock_guard lock(mu);
    held.insert(n);
  }
  void Release(const std::string& n) {
    std::lock_guard lock(mu);
    held.erase(n);
    // Held calls with different names share one cv, so all must wake and look at their own name;
    // waking just one could pick a call that is still held.
    cv.notify_all();
  }
  void WaitRunning(int n) {
    std::unique_lock lock(mu);
    // Tests for at least n, so a count that has already moved past n does not leave the test
    // waiting.
    cv.wait(lock, [&] { return running >= n; });
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
};

// Members are destroyed in reverse order, so server goes first, while the mutex and the vector its
// sink writes to still exist. Keep server declared last.
struct Fixture {
  std::shared_ptr<FakeOS> os = std::make_shared<FakeOS>();
  std::mutex mu;
  std::vector<std::string> out;
  std::unique_ptr<Server> server;
  Fixture() {
    server = std::make_unique<Server>(
        os,
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          out.push_back(line);
        },
        "/home/ann");
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Empties the buffer as it reads, so each Take returns just the lines written since the one
    // before.
    return std::exchange(out, {});
  }
  // The answer to initialize is thrown away so that a later Take holds only what the test itself
  // asked for.
  void Init() {
    server->Handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
    Take();
  }
  // One tools/call, waited for; its one answer line.
  std::string CallLine(const std::string& name, const std::string& args) {
    // args is spliced in as raw JSON, which lets a case send something that is no object, such as
    // [1].
    server->Handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + name +
                   R"(","arguments":)" + args + "}}");
    EXPECT_TRUE(server->Drain(10));
    auto lines = Take();
    // With any other number of lines the count itself is returned, so the comparison fails with a
    // message that tells what happened.
    return lines.size() == 1 ? lines[0] : "lines: " + std::to_string(lines.size());
  }
};

TEST(Server, ProtocolErrors) {
  const std::string big_ping = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  // Builds a ping of exactly total bytes: the prefix is 47 bytes and the ending 2, so 1,100,000
  // takes 1,099,951 fillers. That length is still answered, and one byte more is "message too
  // large".
  auto padded = [&](size_t total) {
    return big_ping + std::string(total - big_ping.size() - 2, 'x') + "\"}";
  };
  // A well-formed line without an id is a notification and gets no answer. A line that is no JSON
  // object is a parse error with a null id, while an object with a wrong jsonrpc or method is an
  // invalid request that gives back its id if it has one.
  struct C {
    std::string line;
    std::string want;  // empty: no answer
  } cases[] = {
      {"  \r\n\t ", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\r",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1,"a/b"]},"method":"ping"})",
       R"({"id":{"k":[1,"a/b"]},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"initialize"})", ""},
      {"[]", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"42", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,)",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(100, '[') + std::string(100, ']'),
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","x":"\ud800"})", ""},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":"s","method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":"s","jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":5})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ping"}})",
       R"({"error":{"code":-32002,"message":"not initialized"},"id":5,"jsonrpc":"2.0"})"},
      {padded(1'100'000), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {padded(1'100'001),
       R"({"error":{"code":-32600,"message":"message too large"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so an initialize in one case cannot open tools/call for a later
    // one.
    Fixture f;
    f.server->Handle(c.line);
    auto lines = f.Take();
    if (c.want.empty()) {
      // Cut to 80 characters because two of the cases are over a megabyte long.
      EXPECT_TRUE(lines.empty()) << c.line.substr(0, 80);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line.substr(0, 80);
      EXPECT_EQ(lines[0], c.want) << c.line.substr(0, 80);
    }
  }
}

TEST(Server, InitializeListAndUnknownTools) {
  Fixture f;
  // Listing works before initialize; it is tools/call that is refused until then.
  f.server->Handle(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  auto list = Json::parse(f.Take().at(0));
  // Size and position follow the order of the pushes in MakeTable, where paste is the fourth
  // entry.
  EXPECT_EQ(list["result"]["tools"].size(), 8u);
  EXPECT_EQ(list["result"]["tools"][3]["title"], "Paste text");
  // A second initialize is answered too. The text compared is that of the second, which names no
  // protocol version, so the version in it is the server's own.
  f.server->Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})");
  f.server->Handle(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
  auto lines = f.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
            R"("protocolVersion":"2025-06-18","serverInfo":{"name":"quivlets-hands","version":"0.1.0"}}})");
  // Names are matched by case, so "Trash" is not "trash"; a name that is a number or absent gets
  // the same answer. No Drain is needed, since no worker is involved.
  for (const char* call : {R"({"name":"Trash"})", R"({"name":7})", R"({})"}) {
    f.server->Handle(std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)") + call + "}");
    EXPECT_EQ(f.Take().at(0), R"({"error":{"code":-32602,"message":"unknown tool"},"id":3,"jsonrpc":"2.0"})")
        << call;
  }
}

TEST(Server, ToolResults) {
  Fixture f;
  f.Init();
  // The tool's JSON travels as text inside the answer's JSON, so its quotes are escaped once, and
  // quotes within its own strings twice more.
  struct C {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      // A check's fault never reaches the tool.
      {"trash", R"({"paths":["/tmp/a","/etc"]})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"code\":\"path_protected\",\"message\":\"that place belongs to the system\"}","type":"text"}],"isError":true}})"},
      {"ocr", "{}",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"code\":\"no_capture\",\"message\":\"there is no look to read yet\"}","type":"text"}],"isError":true}})"},
      {"clipboard_read", "{}",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"code\":\"internal\",\"message\":\"the helper could not finish that\"}","type":"text"}],"isError":true}})"},
      {"screen_look", R"({"max_edge":300})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"edge\":300,\"mode\":\"picture\"}","type":"text"},{"data":"AQID","mimeType":"image/jpeg","type":"image"}],"isError":false}})"},
      {"shortcuts_list", "[1]",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"url\":\"a/b\"}","type":"text"}],"isError":false}})"},
      {"shortcuts_list", R"({"x":1})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"code\":\"bad_args\",\"message\":\"unknown argument \\\"x\\\"\"}","type":"text"}],"isError":true}})"},
      // A result that cannot be written as JSON travels as "{}".
      {"permissions", "{}",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}],"isError":false}})"},
      {"paste", R"({"text":"line\nbreak"})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"text\":\"line\\nbreak\"}","type":"text"}],"isError":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.CallLine(c.name, c.args), c.want) << c.name << " " << c.args;
  // The refused call named /tmp/a before /etc, so an empty list shows that one bad path stops the
  // good ones as well.
  EXPECT_TRUE(f.os->trashed.empty());
  // Both spellings standardise to /tmp/a, and the second is dropped as a duplicate.
  f.CallLine("trash", R"({"paths":["/tmp/a","/tmp/a/"]})");
  EXPECT_EQ(f.os->trashed, std::vector<std::string>{"/tmp/a"});
}

// Nine held calls meet eight workers: the ninth must wait, a ping must still pass, and the first
// call released must be the first answered.
TEST(Server, CallsRunApartAndANinthWaits) {
  Fixture f;
  f.Init();
  auto call = [&](int id, const std::string& name) {
    f.server->Handle(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"shortcuts_run","arguments":{"name":")" +
                     name + R"("}}})");
  };
  // All names are held before any call is sent; otherwise an early call could finish before the
  // count reaches eight.
  for (int i = 0; i < 9; ++i) f.os->Hold("slow" + std::to_string(i));
  for (int i = 0; i < 9; ++i) call(i, "slow" + std::to_string(i));
  f.os->WaitRunning(8);
  // Drain gives up with false while calls are open. The short wait also gives a wrongly started
  // ninth call time to show itself before the count is read.
  EXPECT_FALSE(f.server->Drain(0.05));
  {
    std::lock_guard lock(f.os->mu);
    EXPECT_EQ(f.os->running, 8);  // the ninth waits for a thread
  }
  // The line task is never held up: a ping is answered while every worker is busy.
  f.server->Handle(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // The ping is the only line here, which also proves that none of the nine calls has been
  // answered yet.
  EXPECT_EQ(f.Take(), std::vector<std::string>{R"({"id":"p","jsonrpc":"2.0","result":{}})"});
  f.os->Release("slow3");
  // Relies on a worker writing its answer before it takes up the next call: once the ninth has
  // started, the answer to call 3 is already in the buffer.
  f.os->WaitStarted(9);   // the ninth took the freed thread
  auto first = f.Take();  // a call that finishes first is answered first
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Json::parse(first[0])["id"], 3);
  // Releasing slow3 a second time does nothing, since erasing an absent name has no effect.
  for (int i = 0; i < 9; ++i) f.os->Release("slow" + std::to_string(i));
  EXPECT_TRUE(f.server->Drain(10));
  auto lines = f.Take();
  lines.insert(lines.begin(), first[0]);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(f.os->most_running, 8);
  for (const auto& l : lines) EXPECT_EQ(Json::parse(l)["result"]["isError"], false);
}

TEST(Server, ContentItems) {
  EXPECT_EQ(Server::Write(Server::Content({{"a", 1}}, std::nullopt, false)),
            R"({"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false})");
  // The length 3 is given because the bytes hold a NUL, at which a plain literal would end. FF 00
  // 10 is "/wAQ" in base64.
  EXPECT_EQ(
      Server::Write(
          Server::Content(Json::object(), Image{std::string("\xFF\x00\x10", 3), "image/png"}, true)),
      R"({"content":[{"text":"{}","type":"text"},{"data":"/wAQ","mimeType":"image/png","type":"image"}],"isError":true})");
}

}  // namespace
}  // namespace quiv::handscore
