/*
 * Tests both hook commands without a daemon. RunWith feeds a document to Run through real pipes,
 * with a fixed clock and a dialer that hands out a FakeCaller, then returns the parameters sent,
 * the number of dials and the printed text. Shell does the same for ShellParams with a made-up
 * environment. A dial count of 0 is how the tests tell a run that stopped early from one that
 * called and got no decision.
 */
#include "internal/hookclient/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/clock/manual.h"
#include "internal/hookclient/canonical.h"

namespace quiv::hookclient {
namespace {

// A pipe holding `text` for standard input, and one to catch standard output.
struct Pipes {
  // In each pair index 0 is the read end and index 1 the write end. The code under test gets in[0]
  // and out[1].
  int in[2], out[2];
  explicit Pipes(const std::string& text) {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    signal(SIGPIPE, SIG_IGN);  // a run that never reads its input closes the pipe under the writer
    // A writer of its own, so input larger than the pipe's buffer never blocks the test.
    writer = std::thread([this, text] {
      // A write may take only part of the text, so the loop goes on from off. It stops on an
      // error, such as a read end that was closed early.
      size_t off = 0;
      while (off < text.size()) {
        ssize_t n = write(in[1], text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Closing the write end is what gives the reader its end of input; without it ReadInput
      // would wait for its deadline.
      close(in[1]);
    });
  }
  std::thread writer;
  std::string Output() {
    // The write end must be closed first, or the read loop would never see the end of the stream.
    // So call this once, after Run has returned.
    close(out[1]);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  ~Pipes() {
    // The order matters: a writer blocked on a full pipe wakes with an error only once the read
    // end is closed, and joining before that could hang.
    close(in[0]);
    writer.join();
    close(out[0]);
  }
};

struct FakeCaller : Caller {
  // Points into the test's HookRun, because Run destroys the caller before the test looks at the
  // parameters.
  nlohmann::json* sent;
  base::Result<nlohmann::json> answer;
  FakeCaller(nlohmann::json* s, base::Result<nlohmann::json> a) : sent(s), answer(std::move(a)) {}
  base::Result<nlohmann::json> Hook(const base::Context&, const nlohmann::json& params) override {
    *sent = params;
    return answer;
  }
  void Close() override {}
};

struct HookRun {
  nlohmann::json sent;
  int dials = 0;
  std::string out;
};

HookRun RunWith(const std::string& word, const std::string& input, base::Result<nlohmann::json> answer) {
  HookRun r;
  Pipes p(input);
  // Fixed at a time with a millisecond part, so the timestamp in microseconds can be compared
  // exactly.
  auto clk = std::make_shared<clock::ManualClock>(base::FromUnixMillis(1700000000123));
  Dialer d = [&](const base::Context&) -> base::Result<std::unique_ptr<Caller>> {
    ++r.dials;
    return std::unique_ptr<Caller>(new FakeCaller(&r.sent, answer));
  };
  // Each test that goes through here also checks that the exit status is 0, whatever the input or
  // the answer.
  EXPECT_EQ(Run(word, p.in[0], p.out[1], d, clk), 0);
  r.out = p.Output();
  return r;
}

TEST(HookWords, TableIsExact) {
  EXPECT_EQ(EventForSlug("permission-request")->event, "PermissionRequest");
  EXPECT_EQ(EventForSlug("permission-request")->budget, std::chrono::seconds(568));
  EXPECT_EQ(EventForSlug("userpromptsubmit")->budget, std::chrono::seconds(8));
  EXPECT_EQ(EventForSlug("stop")->budget, std::chrono::seconds(4));
  // Words match byte for byte: the event's own name, a missing hyphen, other case, an empty word
  // and a trailing space all fail.
  for (const char* bad : {"PermissionRequest", "permissionrequest", "Stop", "", "stop "}) {
    EXPECT_EQ(EventForSlug(bad), nullptr) << bad;
  }
}

TEST(Run, SendsThePreparedDocument) {
  auto r = RunWith(
      "pretooluse",
      R"({"session_id":"abc","hook_event_name":"x","tool_name":"Bash","tool_input":{"command":"ls"}})",
      nlohmann::json::object());
  ASSERT_EQ(r.dials, 1);
  EXPECT_EQ(r.sent["hook"], "PreToolUse");
  EXPECT_EQ(r.sent["session_id"], "abc");
  // The input said "x", so this shows that the name comes from the word and not from the document.
  EXPECT_EQ(r.sent["payload"]["hook_event_name"], "PreToolUse");
  // The manual clock's 1700000000123 ms, times 1000.
  EXPECT_EQ(r.sent["payload"]["quivctl_ts_us"], 1700000000123000);
  EXPECT_EQ(r.sent["input_sha256"], SHA256(nlohmann::json({{"command", "ls"}})));
  // There was no tool_response and nothing was cut, so neither member may appear, not even as null
  // or false.
  EXPECT_FALSE(r.sent.contains("response_sha256"));
  EXPECT_FALSE(r.sent.contains("trimmed"));
  EXPECT_EQ(r.out, "");
}

TEST(Run, EndsSilentlyWithoutACall) {
  // Each case stops at a different check or kind of input: an unknown word, text that is not JSON,
  // JSON that is not an object, a missing brace, and a session id that is a number, empty, absent
  // or 129 bytes long.
  struct Case {
    const char* word;
    std::string input;
  } cases[] = {
      {"nope", R"({"session_id":"a"})"},
      {"stop", "not json"},
      {"stop", "[1,2]"},
      {"stop", "null"},
      {"stop", R"({"session_id":"a")"},
      {"stop", R"({"session_id":5})"},
      {"stop", R"({"session_id":""})"},
      {"stop", R"({"other":1})"},
      {"stop", "{\"session_id\":\"" + std::string(129, 's') + "\"}"},
  };
  for (const auto& c : cases) {
    auto r = RunWith(c.word, c.input, nlohmann::json::object());
    EXPECT_EQ(r.dials, 0) << c.word << " " << c.input;
    EXPECT_EQ(r.out, "");
  }
  // 128 bytes is still a session id.
  auto r = RunWith("stop", "{\"session_id\":\"" + std::string(128, 's') + "\"}", nlohmann::json::object());
  EXPECT_EQ(r.dials, 1);
}

TEST(Run, PrintsDecisions) {
  auto r = RunWith("permission-request", R"({"session_id":"a","tool_name":"AskUserQuestion"})",
                   nlohmann::json{{"decision", "allow"}, {"updated_input", {{"answers", {{"q", "yes"}}}}}});
  EXPECT_EQ(
      r.out,
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"answers":{"q":"yes"}}},"hookEventName":"PermissionRequest"}})"
      "\n");
  // The answer carries no message, so the built-in reason is printed.
  r = RunWith("userpromptsubmit", R"({"session_id":"a"})", nlohmann::json{{"decision", "block"}});
  EXPECT_EQ(r.out, "{\"decision\":\"block\",\"reason\":\"Quivlets Node held this message.\"}\n");
  // A failed call looks just like no decision: no output and status 0.
  r = RunWith("userpromptsubmit", R"({"session_id":"a"})", base::Fail(base::Error("nodeclient: refused")));
  EXPECT_EQ(r.out, "");
  // The same block that stops a prompt prints nothing here, since Output has no form for Stop.
  r = RunWith("stop", R"({"session_id":"a"})", nlohmann::json{{"decision", "block"}});
  EXPECT_EQ(r.out, "");
}

TEST(Run, OversizedToolInputIsTrimmedButDigestedWhole) {
  // 20000 bytes exceed the input budget of 16384, so the command is cut to 16384 - 24 - 64 = 16296
  // bytes and the object keeps its shape. The response is a bare string over its 4096, so it is
  // replaced by a summary.
  nlohmann::json input = {{"command", std::string(20000, 'x')}};
  nlohmann::json doc = {
      {"session_id", "a"}, {"tool_input", input}, {"tool_response", std::string(5000, 'r')}};
  auto r = RunWith("posttooluse", doc.dump(), nlohmann::json::object());
  EXPECT_EQ(r.sent["trimmed"], true);
  // Compared with the digest of the full input, which fails if trimming ever moves ahead of
  // hashing.
  EXPECT_EQ(r.sent["input_sha256"], SHA256(input));
  EXPECT_EQ(r.sent["response_sha256"], SHA256(nlohmann::json(std::string(5000, 'r'))));
  EXPECT_EQ(r.sent["payload"]["tool_input"]["_trimmed"], true);
}

std::optional<nlohmann::json> Shell(std::vector<std::string> args, const std::string& input,
                                    std::optional<std::string> sid = "sid-1") {
  Pipes p(input);
  return ShellParams(args, p.in[0], [&](const char* name) -> std::optional<std::string> {
    // Only this one name is answered, so reading the session id from another variable would make
    // the tests fail.
    if (std::string(name) == "QUIVLETS_WB_SID") return sid;
    return std::nullopt;
  });
}

TEST(Shell, ParamsFollowTheArguments) {
  auto p = Shell({"precmd", "--exit", "0", "--ms", "15"}, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p,
            nlohmann::json({{"sid", "sid-1"}, {"event", "precmd"}, {"exit_code", 0}, {"duration_ms", 15}}));
  // 300 is above 255 and -1 is negative. In the next but one, --exit=1 is a single argument with
  // no value after it, so it forms no pair.
  EXPECT_FALSE(Shell({"precmd", "--exit", "300"}, "")->contains("exit_code"));
  EXPECT_FALSE(Shell({"precmd", "--exit", "-1"}, "")->contains("exit_code"));
  EXPECT_FALSE(Shell({"precmd", "--exit=1"}, "")->contains("exit_code"));
  // The later of two equal flags wins.
  EXPECT_EQ((*Shell({"precmd", "--exit", "1", "--exit", "2"}, ""))["exit_code"], 2);
  EXPECT_EQ((*Shell({"precmd", "--ms", "7", "--exit"}, ""))["duration_ms"], 7);
  // The digest of the two bytes "ls", never the text.
  auto pre = Shell({"preexec"}, "ls");
  EXPECT_EQ((*pre)["command_sha256"], "c7b68ac37f364473e922936708e7f43c293dd07b295171566c07ff5fe024fab9");
  EXPECT_EQ(pre->dump().find("\"ls\""), std::string::npos);
  // An empty command has no digest, rather than the digest of zero bytes.
  EXPECT_FALSE(Shell({"preexec"}, "")->contains("command_sha256"));
  EXPECT_FALSE(Shell({}, ""));
  // Nine arguments, the event included, are one over the limit of 8; the next line has exactly
  // eight. Its numbers match no flag, so they are ignored and the call still goes out.
  EXPECT_FALSE(Shell({"precmd", "1", "2", "3", "4", "5", "6", "7", "8"}, ""));
  EXPECT_TRUE(Shell({"precmd", "1", "2", "3", "4", "5", "6", "7"}, ""));
  EXPECT_FALSE(Shell({"postcmd"}, ""));
  // An unset, an empty and a 65-byte session id each end the run, while 64 bytes is still
  // accepted.
  EXPECT_FALSE(Shell({"precmd"}, "", std::nullopt));
  EXPECT_FALSE(Shell({"precmd"}, "", ""));
  EXPECT_FALSE(Shell({"precmd"}, "", std::string(65, 'x')));
  EXPECT_TRUE(Shell({"precmd"}, "", std::string(64, 'x')));
}

TEST(Shell, LongCommandIsDigestedOverItsFirstMebibyte) {
  // 100 bytes more than the limit of 1048576; the digest must match that of the first 1048576
  // alone, so reading either more or less would show.
  std::string big(kMaxCommandBytes + 100, 'c');
  auto p = Shell({"preexec"}, big);
  EXPECT_EQ((*p)["command_sha256"], base::Sha256Hex(big.substr(0, kMaxCommandBytes)));
}

}  // namespace
}  // namespace quiv::hookclient
