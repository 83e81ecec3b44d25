// Black-box tests of what a paired phone's word is worth once it is gone, and of the phone's name in
// what the laptop keeps: the real test build signed in at the test cloud, its phone link on the test
// relay, the scripted phone paired and attached through the laptop's own methods, the Companion's
// tool calls through the same relay, and the sessions in real tmux servers run by the stand-in agent.
#include "blackbox_rig.h"
#include "internal/base/digest.h"
#include "internal/workbench/proc.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/phone/phone.h"

namespace quiv::rader {
namespace {
namespace revoke_e2e {

const std::string kAgent = std::string(QUIV_BIN_DIR) + "/wb-agent";
constexpr const char* kLabel = "Ann's phone";

// The test build signed in as Ann (account 77 at the test cloud), its phone link on the test relay,
// the stand-in agent as its "claude", a face through the installed shell, and the scripted phone
// paired as kLabel and attached with the drive scope. The tmux servers of the sessions it starts are
// killed when the test ends.
class Node {
 public:
  explicit Node(const fs::path& root) : root_(root), node_(root) {}

  void Up() {
    // What the stand-in agent answers to "auth status": the laptop's agent login.
    std::ofstream(root_ / ".agent-auth") << R"({"loggedIn":true,"authMethod":"claude.ai"})";
    fs::create_directories(root_ / "repo");
    ASSERT_NO_FATAL_FAILURE(node_.Start({}, {"--wb-claude-bin", kAgent}));
    Face().call_limit = 15s;
    phone_ = phone_e2e::NewPhone(node_.cloud, root_, node_.relay);
    ASSERT_NO_FATAL_FAILURE(phone_e2e::PairAndAttach(node_.cloud, *node_.c, *phone_, &device_));
  }

  json Call(const std::string& method, const json& params = json::object()) {
    return node_.c->Call(method, params);
  }
  json Hold(const std::string& method, const std::string& subject) { return node_.c->Hold(method, subject); }
  Conn& Face() { return node_.c->Face(); }
  quiv::phonekit::ScriptedPhone& Phone() { return *phone_; }
  const std::string& Device() const { return device_; }
  std::string Stderr() { return ReadAll(root_ / "stderr.txt"); }

  // The next phone message of type t; null when none came in time.
  json Recv(const std::string& t, double timeout = 10) {
    return Phone().Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}}).value("msg", json());
  }

  // The repo folder shared as a code folder through the system dialog: its grant id.
  std::string ShareRepo() {
    const std::string repo = (root_ / "repo").string();
    json g = Call(
        "hands.grant",
        {{"path", repo},
         {"mode", "read"},
         {"repo", true},
         {"via", "system_dialog"},
         {"witness", HandsWitness(node_.c->Tok(), "hands.grant",
                                  quiv::nodewitness::GrantSubject(repo, "read", false, true), "dialog", 0)}});
    EXPECT_TRUE(g.contains("result")) << g.dump();
    return g.contains("result") ? g["result"]["grant"]["grant_id"].get<std::string>() : std::string();
  }

  // A session started at the laptop in the repo folder, its server known to the test: its id.
  std::string NewSession(const json& params) {
    json p = params;
    p["cwd"] = (root_ / "repo").string();
    json made = Call("wb.session.new", p);
    EXPECT_TRUE(made.contains("result")) << made.dump() << Stderr();
    if (!made.contains("result")) return "";
    const std::string sid = made["result"]["session"]["sid"];
    Adopt(sid);
    return sid;
  }
  // A session the daemon started, killed with the others at the end.
  void Adopt(const std::string& sid) {
    json term = Call("wb.session.terminal", {{"sid", sid}});
    ASSERT_TRUE(term.contains("result")) << term.dump();
    node_.wb->Adopt(sid, term["result"]["argv"][0]);
  }
  // Waits (up to 20 s, for a real process) for a line on screen holding `text`.
  bool ScreenHas(const std::string& sid, const std::string& text) { return node_.wb->ScreenHas(sid, text); }
  // The session's row as the laptop lists it; null when it is not listed.
  json Row(const std::string& sid) {
    const json list = Call("wb.sessions.list");
    for (const auto& s : list["result"]["sessions"])
      if (s["sid"] == sid) return s;
    return nullptr;
  }

  // One Companion tool call through the relay, and its answer, waited for up to 10 s.
  std::optional<json> Tool(const std::string& call_id, const std::string& tool, const json& args) {
    json f = phone_e2e::ToolCall(call_id, tool, args);
    // Drafts are taken only from a turn the person started in the app; so is every call here.
    f["turn_origin"] = "app_ws";
    json sent = node_.cloud.Post("/relay/send", {{"to", "laptop"}, {"frame", f}});
    EXPECT_EQ(sent.value("ok", false), true) << sent.dump();
    return phone_e2e::AnswerTo(node_.cloud, call_id);
  }

  // The audit rows as the laptop shows them, oldest first.
  std::vector<json> Audit() {
    std::vector<json> out;
    const json tail = Call("wb.audit.tail", {{"limit", 500}});
    for (const auto& r : tail["result"]["rows"]) out.push_back(r);
    std::reverse(out.begin(), out.end());
    return out;
  }

  void Stop() { node_.c->Stop(); }

 private:
  fs::path root_;
  phone_e2e::AnnsNode node_;
  std::string device_;
  std::unique_ptr<quiv::phonekit::ScriptedPhone> phone_;
};

using phone_e2e::SidHash;

class RevokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    // Short: the sessions' tmux sockets live under it, and a socket's path has at most 107 bytes.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("rv-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { RemoveTree(root_); }
  fs::path root_;
};

TEST_F(RevokeTest, RevokedPhonesReadsEndAndGoneSessionsAsksAreWithdrawn) {
  Node node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Up());
  ASSERT_FALSE(node.ShareRepo().empty());
  const std::string agent = node.NewSession({{"kind", "claude"}});
  const std::string doomed = node.NewSession({{"kind", "claude"}});
  const std::string shell = node.NewSession({{"kind", "shell"}});
  ASSERT_FALSE(agent.empty() || doomed.empty() || shell.empty());
  ASSERT_TRUE(node.ScreenHas(agent, "agent ready"));
  json lap = node.Call(
      "wb.watch.set",
      {{"sid", shell}, {"level", "L2"}, {"ttl_s", 3600}, {"witness", node.Hold("wb.watch.set", shell)}});
  ASSERT_TRUE(lap.contains("result")) << lap.dump();

  // An ask for a session that ends: the phone hears it withdrawn as soon as the session is stopped.
  auto asked = node.Tool("wbtool_ask_doomed", "workbench_watch_request",
                         {{"sid", SidHash(doomed)}, {"level", "L1"}, {"ttl_minutes", 30}});
  ASSERT_TRUE(asked) << node.Stderr();
  ASSERT_TRUE((*asked)["result"].contains("ask_id")) << asked->dump();
  const std::string doomed_ask = (*asked)["result"]["ask_id"];
  json card = node.Recv("wb.read.ask");
  ASSERT_EQ(card["ask"]["ask_id"], doomed_ask) << card.dump();
  ASSERT_TRUE(node.Call("wb.session.stop", {{"sid", doomed}}).contains("result"));
  EXPECT_EQ(node.Recv("wb.read.ask.gone"),
            json({{"t", "wb.read.ask.gone"}, {"ask_id", doomed_ask}, {"reason", "unknown_session"}}))
      << node.Stderr();

  // An L2 read of the agent granted from the phone: the Companion reads the screen.
  auto ask = node.Tool("wbtool_ask", "workbench_watch_request",
                       {{"sid", SidHash(agent)}, {"level", "L2"}, {"ttl_minutes", 30}});
  ASSERT_TRUE(ask);
  ASSERT_TRUE((*ask)["result"].contains("ask_id")) << ask->dump();
  json read_ask = node.Recv("wb.read.ask");
  ASSERT_EQ(read_ask["ask"]["ask_id"], (*ask)["result"]["ask_id"]) << read_ask.dump();
  node.Phone().Call({{"cmd", "grant"}, {"ask", read_ask["ask"]}, {"id", "gr-1"}, {"ttl_s", 600}});
  json granted = node.Recv("wb.reply");
  ASSERT_EQ(granted["ok"], true) << granted.dump() << node.Stderr();
  auto peek = node.Tool("wbtool_peek1", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(peek);
  EXPECT_EQ((*peek)["success"], true) << peek->dump();
  EXPECT_EQ(node.Row(agent)["read_open"]["level"], "L2");

  // Revoked at the laptop: the phone's grant ends with it, the laptop's own watch stays.
  EXPECT_EQ(node.Call("wb.devices.revoke", {{"device_id", node.Device()}})["result"], json::object());
  auto after = node.Tool("wbtool_peek2", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(after) << "the laptop's watch keeps the Companion's link up\n" << node.Stderr();
  EXPECT_EQ(*after, json({{"t", "client_tool_result"},
                          {"call_id", "wbtool_peek2"},
                          {"success", false},
                          {"error", "not_granted"}}));
  EXPECT_FALSE(node.Row(agent).contains("read_open")) << node.Row(agent).dump();
  std::string revoked_as;
  for (const auto& r : node.Audit())
    if (r.value("event", "") == "revoke") revoked_as = r.value("device_label", "");
  EXPECT_EQ(revoked_as, kLabel) << "the revoke row names the phone that was revoked";
  auto own = node.Tool("wbtool_peek3", "workbench_peek", {{"sid", SidHash(shell)}});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["success"], true) << own->dump();
  node.Stop();
}

// A pairing that runs out does what a revoke does: a read its phone granted an hour before the end
// of its thirty days, for two hours, ends with the pairing, not an hour later. A seat session keeps
// the Companion's link up throughout; the node's clock is the test build's simulated one.
TEST_F(RevokeTest, ExpiredPairingEndsTheReadItsPhoneGranted) {
  Node node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Up());
  ASSERT_FALSE(node.ShareRepo().empty());
  const std::string agent = node.NewSession({{"kind", "claude"}});
  const std::string keep = node.NewSession({{"kind", "claude"}, {"seat", true}});
  ASSERT_FALSE(agent.empty() || keep.empty());
  ASSERT_TRUE(node.ScreenHas(agent, "agent ready"));
  auto advance = [&](int64_t s) {
    ASSERT_TRUE(node.Call("diag.sim", {{"action", "advance_clock"}, {"seconds", s}}).contains("result"));
  };
  ASSERT_NO_FATAL_FAILURE(advance(2592000 - 3600));
  json again = node.Phone().Call({{"cmd", "attach"}, {"scope", "drive"}});
  ASSERT_EQ(again["ready"], "drive") << again.dump() << node.Stderr();

  auto ask = node.Tool("wbtool_ask", "workbench_watch_request",
                       {{"sid", SidHash(agent)}, {"level", "L2"}, {"ttl_minutes", 120}});
  ASSERT_TRUE(ask) << node.Stderr();
  json read_ask = node.Recv("wb.read.ask");
  ASSERT_TRUE(read_ask.is_object()) << node.Stderr();
  node.Phone().Call({{"cmd", "grant"}, {"ask", read_ask["ask"]}, {"id", "gr-1"}, {"ttl_s", 7200}});
  json granted = node.Recv("wb.reply");
  ASSERT_EQ(granted["ok"], true) << granted.dump() << node.Stderr();
  auto peek = node.Tool("wbtool_peek1", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(peek);
  EXPECT_EQ((*peek)["success"], true) << peek->dump();

  // A minute past the thirty days the link's sweep finds the pairing expired.
  ASSERT_NO_FATAL_FAILURE(advance(3661));
  json bye = node.Recv("bye");
  EXPECT_EQ(bye.value("reason", ""), "expired") << bye.dump() << node.Stderr();
  auto after = node.Tool("wbtool_peek2", "workbench_peek", {{"sid", SidHash(agent)}});
  ASSERT_TRUE(after) << "the seat session keeps the Companion's link up\n" << node.Stderr();
  EXPECT_EQ((*after)["error"], "not_granted") << after->dump();
  EXPECT_FALSE(node.Row(agent).contains("read_open")) << node.Row(agent).dump();
  node.Stop();
}

// A "start a session" card the Companion drafted and the phone released starts the agent in its own
// tmux server, on the agent login the laptop's own session of that folder runs on; the rows the
// laptop keeps of the phone's attach and of that start name the phone by its paired label.
TEST_F(RevokeTest, ReleasedStartDraftStartsTheSessionAndRowsNameThePhone) {
  Node node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Up());
  // Each row of the phone's doing names it by its label, never by the bare word.
  auto labels = [&node] {
    std::map<std::string, std::string> out;  // event/actor -> the last such row's label
    for (const auto& r : node.Audit())
      if (r.contains("device_label"))
        out[r.value("event", "") + "/" + r.value("actor", "")] = r["device_label"];
    return out;
  };
  auto paired = labels();
  EXPECT_EQ(paired["pair/laptop"], kLabel);
  EXPECT_EQ(paired["attach/phone"], kLabel);
  ASSERT_FALSE(node.ShareRepo().empty());
  // The laptop's own agent session of the folder, once its login is known.
  const std::string own = node.NewSession({{"kind", "claude"}});
  ASSERT_FALSE(own.empty());
  json row;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       ::usleep(50000)) {
    row = node.Row(own);
    if (row.value("auth", "") == "subscription") break;
  }
  ASSERT_EQ(row.value("auth", ""), "subscription") << row.dump() << node.Stderr();

  auto drafted = node.Tool("wbtool_start", "workbench_start_session", {{"repo", "repo"}});
  ASSERT_TRUE(drafted) << node.Stderr();
  ASSERT_EQ((*drafted)["success"], true) << drafted->dump();
  json card = node.Recv("wb.draft");
  ASSERT_EQ(card["draft"]["draft_id"], (*drafted)["result"]["draft_id"]) << card.dump();
  node.Phone().Call({{"cmd", "release"}, {"draft", card["draft"]}, {"id", "rel-start"}});
  json reply = node.Recv("wb.reply", 20);
  ASSERT_EQ(reply["ok"], true) << reply.dump() << node.Stderr();
  EXPECT_EQ(reply["result"]["status"], "ok");
  const std::string started = reply["result"].value("sid", "");
  ASSERT_FALSE(started.empty()) << reply.dump();
  ASSERT_NO_FATAL_FAILURE(node.Adopt(started));
  EXPECT_TRUE(node.ScreenHas(started, "agent ready")) << "the agent runs in the session's own server";
  json made = node.Row(started);
  EXPECT_EQ(made["created_by"], "phone") << made.dump();
  EXPECT_EQ(made["seat"], true);
  EXPECT_EQ(made["auth"], "subscription");

  auto all = labels();
  EXPECT_EQ(all["session_start/companion_release"], kLabel);
  for (const auto& [what, label] : all) EXPECT_EQ(label, kLabel) << what;
  node.Stop();
}

}  // namespace revoke_e2e
}  // namespace
}  // namespace quiv::rader
