// What a paired phone hears without asking, end to end: the test build signed in at the test cloud,
// two scripted phones paired and attached through the test relay (one driving, one watching), and the
// stand-in agent in a real tmux session in a git repository. Session changes reach both phones; a
// prompt reaches only the driving one, unasked, again after it attached anew, and its end too; the
// transcript items and the changes nudge reach only a phone that read them, and never a channel that
// has gone; a read the phone grants shows on the session as the phone's.
#include "blackbox_rig.h"
#include "internal/base/digest.h"
#include "internal/workbench/manager.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/phone/phone.h"

namespace quiv::rader {
namespace {
namespace phonepush_e2e {

// One scripted phone with a session of its own at the test cloud.
struct Phone {
  std::unique_ptr<quiv::phonekit::ScriptedPhone> p;
  std::string device;

  void Send(const json& msg) {
    ASSERT_EQ(p->Call({{"cmd", "send"}, {"msg", msg}})["ok"], true) << msg.dump();
  }
  // The next message of type t that came (those of other types stay queued); null when none came.
  json Recv(const std::string& t, double timeout = 10) {
    return p->Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}}).value("msg", json());
  }
  // The answer to a read, by its id.
  json Ask(const json& msg) {
    Send(msg);
    for (int i = 0; i < 8; ++i) {
      json m = Recv("wb.reply");
      if (m.is_null() || m["id"] == msg["id"]) return m;
    }
    return nullptr;
  }
  // Everything that is queued or arrives within timeout, of any type.
  std::vector<json> All(double timeout) {
    json r = p->Call({{"cmd", "recv_all"}, {"timeout", timeout}});
    return r.value("msgs", json::array()).get<std::vector<json>>();
  }
};

bool Has(const std::vector<json>& msgs, const std::string& t) {
  for (const auto& m : msgs)
    if (m.value("t", "") == t) return true;
  return false;
}

class PhonePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the terminal servers' socket paths below it must fit a socket address.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("pp-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    node_.reset();
    RemoveTree(root_);
  }

  // Ann's account at the test cloud, her session restored by the test build, the phone link pointed
  // at the test relay, the agent's session taken back at start; a face through the installed shell.
  void Up() {
    node_ = std::make_unique<phone_e2e::AnnsNode>(root_);
    ASSERT_NO_FATAL_FAILURE(node_->Start({workbench::Spec{"claude", "agent", "g"}}));
    agent_ = node_->made.at(0).sid;
    ASSERT_FALSE(agent_.empty());
    relay_ = node_->relay;
    token_ = node_->c->Tok();
    FaceConn().call_limit = 20s;
  }

  json Call(const std::string& method, const json& params = json::object()) {
    return node_->c->Call(method, params);
  }
  Conn& FaceConn() { return node_->c->Face(); }
  Daemon& D() { return node_->c->D(); }
  phone_e2e::CloudProgram& Cloud() { return node_->cloud; }
  WbOnDaemon& Sessions() { return *node_->wb; }

  // Pairs one more phone through the laptop's methods (the phone's yes, then the laptop's hold) and
  // attaches it in the scope asked for; the first confirmation switches phone use on.
  void PairAndAttach(Phone& ph, const std::string& label, const std::string& scope) {
    ASSERT_NO_FATAL_FAILURE(phone_e2e::PairOne(*node_->c, Cloud(), root_, relay_, label, ph.p, ph.device));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         Call("wb.state")["result"]["enabled"] != true && std::chrono::steady_clock::now() < until;)
      ::usleep(20000);
    ASSERT_EQ(Call("wb.state")["result"]["enabled"], true);
    ASSERT_NO_FATAL_FAILURE(Attach(ph, scope));
  }
  void Attach(Phone& ph, const std::string& scope) {
    json ready = ph.p->Call({{"cmd", "attach"}, {"scope", scope}, {"timeout", 10}});
    ASSERT_EQ(ready["ready"], scope) << ready.dump() << D().Stderr();
  }
  void Git(const std::string& args) {
    const std::string cmd =
        "cd '" + (root_ / "repo").string() + "' && HOME='" + root_.string() +
        "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + args +
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  }

  fs::path root_;
  std::unique_ptr<phone_e2e::AnnsNode> node_;
  std::string relay_, token_, agent_;
};

TEST_F(PhonePushTest, PromptsSessionsTranscriptAndChangesReachThePhonesUnasked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  ASSERT_NO_FATAL_FAILURE(Up());
  Phone drive, watch;
  ASSERT_NO_FATAL_FAILURE(PairAndAttach(drive, "Ann's phone", "drive"));
  ASSERT_NO_FATAL_FAILURE(PairAndAttach(watch, "Ann's tablet", "watch"));
  ASSERT_NO_FATAL_FAILURE(Git("init -q"));
  std::ofstream(root_ / "repo" / "keep.txt") << "one\n";
  ASSERT_NO_FATAL_FAILURE(Git("add -A"));
  ASSERT_NO_FATAL_FAILURE(Git("commit -qm base"));
  ASSERT_TRUE(Sessions().ScreenHas(agent_, "agent ready"));

  // A session change reaches both phones, driving or watching, without their asking.
  Sessions().Type(agent_, "hook-start");
  ASSERT_TRUE(Sessions().ScreenHas(agent_, "agent: started"));
  for (Phone* ph : {&drive, &watch}) {
    json st = ph->Recv("wb.session.state");
    ASSERT_TRUE(st.is_object()) << ph->device;
    EXPECT_EQ(st["session"]["sid"], agent_) << st.dump();
    EXPECT_EQ(st["session"]["kind"], "claude");
  }

  // The driving phone reads the transcript to its end and the changes: from then on it hears each
  // new item and, a second after a tool's result, that the changes may have moved.
  json tr = drive.Ask({{"t", "wb.transcript.get"}, {"id", "t1"}, {"sid", agent_}});
  ASSERT_EQ(tr["ok"], true) << tr.dump();
  EXPECT_EQ(tr["result"]["has_more"], false);
  json ch = drive.Ask({{"t", "wb.changes.get"}, {"id", "c1"}, {"sid", agent_}});
  ASSERT_EQ(ch["ok"], true) << ch.dump();
  EXPECT_EQ(ch["result"]["files"], json::array());
  Sessions().Type(agent_, "prompt fix the build");
  ASSERT_TRUE(Sessions().ScreenHas(agent_, "agent: prompt taken"));
  json items = drive.Recv("wb.transcript.items");
  ASSERT_TRUE(items.is_object()) << "no transcript push";
  EXPECT_EQ(items["sid"], agent_);
  ASSERT_EQ(items["items"].size(), 1u) << items.dump();
  EXPECT_EQ(items["items"][0]["k"], "message");
  EXPECT_EQ(items["items"][0]["role"], "user");
  EXPECT_EQ(items["items"][0]["text"], "fix the build");
  const int64_t first = items["items"][0]["seq"];

  // A file changes under a tool the person allows at the terminal: the tool's card (for the phone,
  // not held) reaches the driving phone only, never the face; its use and result follow on in the
  // transcript; then one nudge.
  std::ofstream(root_ / "repo" / "keep.txt") << "one\ntwo\n";
  Sessions().Type(agent_, R"(tool Edit {"file_path":"keep.txt"} {"ok":true})");
  json card = drive.Recv("wb.needs_you");
  ASSERT_TRUE(card.is_object()) << "no card for the phone";
  EXPECT_EQ(card["approval"]["sid"], agent_);
  EXPECT_EQ(card["approval"]["tool_name"], "Edit");
  ASSERT_TRUE(Sessions().ScreenHas(agent_, "Allow Edit?"));
  Sessions().Type(agent_, "1");
  ASSERT_TRUE(Sessions().ScreenHas(agent_, "agent: tool done"));
  json gone = drive.Recv("wb.needs_you.gone");
  ASSERT_TRUE(gone.is_object()) << "the card's end did not reach the phone";
  EXPECT_EQ(gone["pending_id"], card["approval"]["pending_id"]);
  std::vector<std::string> kinds;
  int64_t last = first;
  for (int i = 0; i < 2; ++i) {
    json more = drive.Recv("wb.transcript.items");
    ASSERT_TRUE(more.is_object()) << "item " << i;
    EXPECT_EQ(more["items"][0]["seq"], last + 1) << more.dump();
    last = more["items"][0]["seq"];
    kinds.push_back(more["items"][0]["k"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_use", "tool_result"}));
  json changed = drive.Recv("wb.changes.changed");
  ASSERT_TRUE(changed.is_object()) << "no changes nudge";
  EXPECT_EQ(changed, json({{"t", "wb.changes.changed"}, {"sid", agent_}}));
  ch = drive.Ask({{"t", "wb.changes.get"}, {"id", "c2"}, {"sid", agent_}});
  ASSERT_EQ(ch["result"]["files"].size(), 1u) << ch.dump();
  EXPECT_EQ(ch["result"]["files"][0]["path"], "keep.txt");
  EXPECT_EQ(FaceConn().Seen("wb.needs_you").size(), 0u) << "the face heard a prompt that is not held";
  // The watching phone read nothing and drives nothing: by now it would have had all of it.
  std::vector<json> heard = watch.All(0.5);
  for (const char* t : {"wb.transcript.items", "wb.changes.changed", "wb.needs_you", "wb.needs_you.gone"})
    EXPECT_FALSE(Has(heard, t)) << t << " reached the watching phone";

  // Now the watching phone reads too; the screen locks and the next prompt is held: it reaches the
  // driving phone within the turn that held it, as it reaches the face.
  json wtr = watch.Ask({{"t", "wb.transcript.get"}, {"id", "w1"}, {"sid", agent_}});
  ASSERT_EQ(wtr["ok"], true) << wtr.dump();
  json wch = watch.Ask({{"t", "wb.changes.get"}, {"id", "w2"}, {"sid", agent_}});
  ASSERT_EQ(wch["ok"], true) << wch.dump();
  ASSERT_TRUE(Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  Sessions().Type(agent_, R"(tool Bash {"command":"ls"} {"ok":true})");
  auto held = FaceConn().Event("wb.needs_you", 20s);
  ASSERT_TRUE(held) << D().Stderr();
  const json face_card = (*held)["params"]["data"]["approval"];
  const std::string pid = face_card["pending_id"], digest = face_card["digest"];
  json pushed;
  for (int i = 0; i < 4 && (pushed.is_null() || pushed["approval"]["pending_id"] != pid); ++i)
    pushed = drive.Recv("wb.needs_you");
  ASSERT_TRUE(pushed.is_object()) << "the held prompt did not reach the phone";
  EXPECT_EQ(pushed["approval"], face_card) << "the phone's card is the face's";

  // The driving phone goes and attaches again: the held prompt is sent to it again at once, and its
  // old channel's subscriptions are gone with it.
  drive.Send({{"t", "bye"}});
  ASSERT_TRUE(FaceConn().Event("wb.remote.detached", 20s));
  ASSERT_NO_FATAL_FAILURE(Attach(drive, "drive"));
  json again = drive.Recv("wb.needs_you");
  ASSERT_TRUE(again.is_object()) << "no replay after the new attach";
  EXPECT_EQ(again["approval"]["pending_id"], pid);

  // Allowed at the laptop: the card's end reaches the driving phone; the tool's result follows on in
  // the watching phone's transcript and then its changes nudge; the driving phone, whose new channel
  // read nothing, hears neither.
  ASSERT_TRUE(Call("wb.approve", {{"pending_id", pid},
                                  {"digest", digest},
                                  {"witness", HandsWitness(token_, "wb.approve", pid, "hold", 900, digest)}})
                  .contains("result"));
  json end = drive.Recv("wb.needs_you.gone");
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(
      end,
      json(
          {{"t", "wb.needs_you.gone"}, {"pending_id", pid}, {"sid", agent_}, {"reason", "answered_laptop"}}));
  json witem = watch.Recv("wb.transcript.items");
  ASSERT_TRUE(witem.is_object()) << "no transcript push to the watching phone";
  EXPECT_EQ(watch.Recv("wb.changes.changed"), json({{"t", "wb.changes.changed"}, {"sid", agent_}}));
  heard = drive.All(0.5);
  for (const char* t : {"wb.transcript.items", "wb.transcript.reset", "wb.changes.changed"})
    EXPECT_FALSE(Has(heard, t)) << t << " reached a channel that read nothing";
  heard = watch.All(0.5);
  for (const char* t : {"wb.needs_you", "wb.needs_you.gone"})
    EXPECT_FALSE(Has(heard, t)) << t << " reached the watching phone";
  ASSERT_TRUE(Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));

  // The Companion asks to read the agent and the driving phone grants it: the session shows the read
  // as one the phone opened.
  const std::string hash = quiv::base::Sha256Hex(std::string("wb-sid", 6) + '\0' + agent_).substr(0, 16);
  json call = {{"t", "client_tool_call"},
               {"call_id", "wbtool_ask"},
               {"tool_name", "workbench_watch_request"},
               {"args", {{"sid", hash}, {"level", "L2"}, {"ttl_minutes", 30}}},
               {"args_sha256", "sha-wbtool_ask"}};
  ASSERT_EQ(Cloud().Post("/relay/send", {{"to", "laptop"}, {"frame", call}}).value("ok", false), true);
  json ask = drive.Recv("wb.read.ask");
  ASSERT_TRUE(ask.is_object()) << "no read ask on the phone";
  json open = Call("wb.sessions.list")["result"]["sessions"][0];
  EXPECT_FALSE(open.contains("read_open")) << open.dump();
  drive.p->Call({{"cmd", "grant"}, {"ask", ask["ask"]}, {"id", "gr-1"}, {"ttl_s", 600}});
  json granted = drive.Recv("wb.reply");
  ASSERT_EQ(granted["ok"], true) << granted.dump();
  open = Call("wb.sessions.list")["result"]["sessions"][0];
  EXPECT_EQ(open["sid"], agent_);
  EXPECT_EQ(open["read_open"]["level"], "L2") << open.dump();
  EXPECT_EQ(open["read_open"]["from_phone"], true) << open.dump();
  EXPECT_EQ(D().Stop(), 0) << D().Stderr();
}

}  // namespace phonepush_e2e
}  // namespace
}  // namespace quiv::rader
