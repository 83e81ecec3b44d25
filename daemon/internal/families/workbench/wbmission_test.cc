// The phone's missions and live terminal views over stand-in sessions on the manual clock: the live
// view's buffer and in-flight limits, its numbered chunks, flood recovery, one view per device and
// session; the missions' refusal order, resume ids, the names and makers of phone starts and the
// per-repo login memory.
#include "internal/families/workbench/wbmission.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/families/workbench/wblive.h"
#include "internal/workbench/config.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class FakePhone final : public consent::ConsentPhone {
 public:
  FakePhone(std::string device, bool ready = true) : device_(std::move(device)), ready_(ready) {}
  std::string DeviceID() const override { return device_; }
  std::string Scope() const override { return "drive"; }
  bool Ready() const override { return ready_; }
  void SetReady(bool r) { ready_ = r; }

 private:
  std::string device_;
  std::atomic<bool> ready_;
};

// One session's stand-in: its output subscribers, pane size and screen, and what was asked of it.
struct Term {
  std::map<int, std::function<void(std::string_view)>> subs;
  int next = 0;
  int subscribed = 0;
  int cancelled = 0;
  std::pair<int, int> size{80, 24};
  std::string screen = "$ ls";
  bool screen_fails = false;
  std::vector<std::pair<int, int>> resizes;

  void Print(std::string_view bytes) {
    auto copy = subs;
    for (auto& [_, fn] : copy) fn(bytes);
  }
};

struct LiveRig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::map<std::string, Term> terms;
  bool gate = true;
  // Every frame and answer, in order, with the phone's device in "to".
  std::vector<json> out;
  std::shared_ptr<PhoneLives> live;

  LiveRig() {
    terms["s1"];
    LiveConfig c;
    c.clock = clk;
    c.open_ok = [this](const std::string& sid) { return terms.count(sid) > 0; };
    c.subscribe = [this](const std::string& sid,
                         std::function<void(std::string_view)> fn) -> base::Result<std::function<void()>> {
      auto& t = terms.at(sid);
      int key = t.next++;
      t.subs[key] = std::move(fn);
      t.subscribed++;
      return std::function<void()>([this, sid, key] {
        terms.at(sid).subs.erase(key);
        terms.at(sid).cancelled++;
      });
    };
    c.pane_size = [this](const std::string& sid) -> base::Result<std::pair<int, int>> {
      return terms.at(sid).size;
    };
    c.screen = [this](const std::string& sid) -> base::Result<std::string> {
      if (terms.at(sid).screen_fails) return base::Fail("workbench: tmux capture-pane timed out");
      return terms.at(sid).screen;
    };
    c.resize = [this](const std::string& sid, int cols, int rows) -> base::Status {
      if (cols < 2 || cols > 500 || rows < 1 || rows > 300) return base::Fail("workbench: bad size");
      terms.at(sid).resizes.emplace_back(cols, rows);
      terms.at(sid).size = {cols, rows};
      return {};
    };
    c.read_gate = [this](const Phone&) { return gate; };
    c.send = [this](const Phone& p, const json& f) {
      json g = f;
      g["to"] = p->DeviceID();
      out.push_back(g);
    };
    c.reply = [this](const Phone& p, const std::string& id, const json& result) {
      out.push_back({{"to", p->DeviceID()}, {"t", "wb.reply"}, {"id", id}, {"ok", true}, {"result", result}});
    };
    c.fail = [this](const Phone& p, const std::string& id, const std::string& code) {
      out.push_back(
          {{"to", p->DeviceID()}, {"t", "wb.reply"}, {"id", id}, {"ok", false}, {"error", {{"code", code}}}});
    };
    live = std::make_shared<PhoneLives>(std::move(c));
  }

  std::vector<json> Take() { return std::exchange(out, {}); }
  std::vector<json> Frames(const std::string& t) {
    std::vector<json> got;
    for (const auto& f : out)
      if (f["t"] == t) got.push_back(f);
    return got;
  }
  PhoneLives::Figures Fig(const std::string& device = "d1") { return *live->FiguresOf(device, "s1"); }
};

LiveReq Req(std::string id, std::string sid = "s1") {
  LiveReq r;
  r.id = std::move(id);
  r.sid = std::move(sid);
  return r;
}

TEST(PhoneLive, BufferAndInFlightLimits) {
  LiveRig rig;
  auto phone = std::make_shared<FakePhone>("d1");
  rig.live->Open(phone, Req("o1"), false);
  auto answer = rig.Take();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["result"],
            json({{"cols", 80}, {"rows", 24}, {"seq", 0}, {"ansi", "$ ls"}, {"wheel", false}}));

  // 1 MiB waits for the flush; one byte more floods, and the buffer is given up.
  rig.terms["s1"].Print(std::string(kLiveBuffer, 'a'));
  EXPECT_EQ(rig.Fig().buffered, kLiveBuffer);
  EXPECT_FALSE(rig.Fig().flooded);
  rig.terms["s1"].Print("b");
  EXPECT_EQ(rig.Fig().buffered, 0u);
  EXPECT_TRUE(rig.Fig().flooded);
  rig.clk->Advance(kLiveCoalesce);
  EXPECT_TRUE(rig.Take().empty());

  // Nothing in flight: the next acknowledgement of the last frame sends the screen.
  rig.live->Ack(phone, Req(""));
  auto snap = rig.Take();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0], json({{"to", "d1"},
                           {"t", "wb.live.snap"},
                           {"sid", "s1"},
                           {"seq", 0},
                           {"cols", 80},
                           {"rows", 24},
                           {"ansi", "$ ls"},
                           {"why", "flood"}}));
  EXPECT_FALSE(rig.Fig().flooded);

  // 100,000 bytes in one window go out as 40,960 + 40,960 + 18,080, numbered on.
  // Plain words: Sanitize leaves them as they are (hex-like runs would be redacted as blobs).
  std::string lines;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "row " + std::to_string(1000 + i) + " the quick brown fox jumps over the lazy dog";
    line.resize(99, '.');
    lines += line + "\n";
  }
  rig.terms["s1"].Print(lines);
  rig.clk->Advance(kLiveCoalesce);
  auto frames = rig.Take();
  ASSERT_EQ(frames.size(), 3u);
  std::string joined;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["t"], "wb.live.out");
    EXPECT_EQ(frames[i]["seq"], i + 1);
    auto raw = base::Base64StdDecode(frames[i]["b64"].get<std::string>());
    ASSERT_TRUE(raw);
    sizes.push_back(raw->size());
    joined += *raw;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{40960, 40960, 18080}));
  EXPECT_EQ(joined, lines);

  // 60 more frames bring 63 in flight; a flush of more than one chunk then sends one and floods.
  for (int i = 0; i < 60; ++i) {
    rig.terms["s1"].Print("x\n");
    rig.clk->Advance(kLiveCoalesce);
  }
  EXPECT_EQ(rig.Fig().seq - rig.Fig().acked, 63u);
  rig.Take();
  rig.terms["s1"].Print(std::string(50000, 'y'));
  rig.clk->Advance(kLiveCoalesce);
  auto last = rig.Take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["seq"], 64);
  EXPECT_TRUE(rig.Fig().flooded);
  // Flooded, output is dropped; an acknowledgement short of the last frame sends nothing, one past it
  // or backwards moves nothing; the acknowledgement of the last frame brings the screen.
  rig.terms["s1"].Print("lost");
  EXPECT_EQ(rig.Fig().buffered, 0u);
  for (int64_t upto : {63, 65, 10}) {
    auto r = Req("");
    r.upto = upto;
    rig.live->Ack(phone, r);
  }
  EXPECT_EQ(rig.Fig().acked, 63u);
  EXPECT_TRUE(rig.Take().empty());
  // A failed screen keeps it flooded; the next acknowledgement tries again.
  rig.terms["s1"].screen_fails = true;
  auto r = Req("");
  r.upto = 64;
  rig.live->Ack(phone, r);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_TRUE(rig.Fig().flooded);
  rig.terms["s1"].screen_fails = false;
  rig.live->Ack(phone, r);
  auto snaps = rig.Take();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["t"], "wb.live.snap");
  EXPECT_EQ(snaps[0]["seq"], 64);
  // Output flows again, numbered on from the snapshot.
  rig.terms["s1"].Print("z");
  rig.clk->Advance(kLiveCoalesce);
  auto again = rig.Take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["seq"], 65);
}

TEST(PhoneLive, GateAndReadinessFloodInsteadOfQueueing) {
  LiveRig rig;
  auto phone = std::make_shared<FakePhone>("d1");
  rig.live->Open(phone, Req("o1"), false);
  rig.Take();
  rig.gate = false;
  rig.terms["s1"].Print("secret output");
  rig.clk->Advance(kLiveCoalesce);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_TRUE(rig.Fig().flooded);
  // The gate still refuses: the acknowledgement leaves it flooded.
  rig.live->Ack(phone, Req(""));
  EXPECT_TRUE(rig.Take().empty());
  rig.gate = true;
  phone->SetReady(false);
  rig.live->Ack(phone, Req(""));
  ASSERT_EQ(rig.Frames("wb.live.snap").size(), 1u);
  rig.Take();
  rig.terms["s1"].Print("more");
  rig.clk->Advance(kLiveCoalesce);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_TRUE(rig.Fig().flooded);
}

TEST(PhoneLive, TerminalTextIsSanitised) {
  LiveRig rig;
  auto phone = std::make_shared<FakePhone>("d1");
  const std::string key = "sk-ant-api03-" + std::string(90, 'A') + "AA";
  rig.terms["s1"].screen = "token " + key + "\n";
  rig.live->Open(phone, Req("o1"), false);
  auto answer = rig.Take();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["result"]["ansi"].get<std::string>().find(key), std::string::npos);
  rig.terms["s1"].Print("\x1b]52;c;aGVsbG8=\x07key " + key + "\r\n");
  rig.clk->Advance(kLiveCoalesce);
  auto frames = rig.Take();
  ASSERT_EQ(frames.size(), 1u);
  auto raw = base::Base64StdDecode(frames[0]["b64"].get<std::string>());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find(key), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("\x1b]52"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("key "), std::string::npos) << *raw;
}

TEST(PhoneLive, OneViewPerDeviceAndSession) {
  LiveRig rig;
  auto phone = std::make_shared<FakePhone>("d1");
  auto other_channel = std::make_shared<FakePhone>("d1");
  auto second = std::make_shared<FakePhone>("d2", false);
  rig.live->Open(phone, Req("o1"), false);
  // Wheel mode fits the pane to the phone and remembers the laptop's size.
  auto w = Req("w1");
  w.on = true;
  w.cols = 100;
  w.rows = 30;
  rig.live->Wheel(phone, w);
  rig.Take();
  // A resync from the same channel keeps the subscription and answers the unchanged number.
  rig.terms["s1"].Print("x");
  rig.clk->Advance(kLiveCoalesce);
  rig.live->Open(phone, Req("r1"), true);
  auto resync = rig.Take();
  ASSERT_EQ(resync.size(), 2u);
  EXPECT_EQ(resync[1]["result"]["seq"], 1);
  EXPECT_EQ(resync[1]["result"]["wheel"], true);
  EXPECT_EQ(rig.terms["s1"].subscribed, 1);
  // A second open ends the first view (its pane size back) before the new one starts.
  rig.live->Open(other_channel, Req("o2"), false);
  EXPECT_EQ(rig.terms["s1"].subscribed, 2);
  EXPECT_EQ(rig.terms["s1"].cancelled, 1);
  EXPECT_EQ(rig.terms["s1"].resizes.back(), std::make_pair(80, 24));
  auto reopened = rig.Take();
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0]["result"],
            json({{"cols", 80}, {"rows", 24}, {"seq", 0}, {"ansi", "$ ls"}, {"wheel", false}}));
  EXPECT_EQ(rig.live->Views(), 1u);

  // Resize only in wheel mode, within the terminal's bounds; close answers with or without a view.
  auto rs = Req("z1");
  rs.cols = 120;
  rs.rows = 40;
  rig.live->Resize(other_channel, rs);
  w.cols = 0;
  w.rows = 0;
  rig.live->Wheel(other_channel, w);
  auto wide = rs;
  wide.cols = 501;
  rig.live->Resize(other_channel, wide);
  rig.live->Resize(other_channel, rs);
  rig.live->Resize(other_channel, Req("z2", "s9"));
  rig.live->Close(second, Req("c1"));
  auto answers = rig.Take();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0]["error"]["code"], "invalid_state");
  EXPECT_EQ(answers[1]["result"], json({{"cols", 80}, {"rows", 24}, {"wheel", true}}));
  EXPECT_EQ(answers[2]["error"]["code"], "bad_input");
  EXPECT_EQ(answers[3]["result"], json({{"cols", 120}, {"rows", 40}}));
  EXPECT_EQ(answers[4]["error"]["code"], "not_found");
  EXPECT_EQ(answers[5]["result"], json::object());

  // Removed: the ready phone hears why, the one whose channel is not ready only loses its view.
  rig.live->Open(second, Req("o3"), false);
  rig.Take();
  EXPECT_EQ(rig.live->Views(), 2u);
  rig.live->EndSession("s1", "removed");
  EXPECT_EQ(rig.Take(),
            (std::vector<json>{{{"to", "d1"}, {"t", "wb.live.end"}, {"sid", "s1"}, {"reason", "removed"}}}));
  EXPECT_EQ(rig.live->Views(), 0u);
  EXPECT_TRUE(rig.terms["s1"].subs.empty());
  EXPECT_EQ(rig.terms["s1"].size, std::make_pair(80, 24));
  // No such session, or a screen that cannot be read: not_found, and no view is left.
  rig.live->Open(phone, Req("o4", "nope"), false);
  rig.terms["s1"].screen_fails = true;
  rig.live->Open(phone, Req("o5"), false);
  auto refused = rig.Take();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["error"]["code"], "not_found");
  EXPECT_EQ(refused[1]["error"]["code"], "not_found");
  EXPECT_EQ(rig.live->Views(), 0u);
  EXPECT_TRUE(rig.terms["s1"].subs.empty());
}

TEST(PhoneLive, ScreenCut) {
  // The last 49,152 bytes of a 60,000-byte screen hold their first line feed at offset 10.
  std::string screen(60000, 'a');
  screen[60000 - kLiveScreenCap + 10] = '\n';
  EXPECT_EQ(LiveScreenCut(screen).size(), 49141u);
  std::string small = "short\nscreen";
  EXPECT_EQ(LiveScreenCut(small), small);
  // No line feed in the tail: the tail as it is, less a character cut in half at its start.
  std::string wide = std::string(1, 'b') + "\xc3\xa9" + std::string(kLiveScreenCap - 1, 'c');
  EXPECT_EQ(LiveScreenCut(wide), std::string(kLiveScreenCap - 1, 'c'));
}

// ---- missions ----

struct MissionRig {
  LiveRig live;
  std::vector<workbench::Record> records;
  std::vector<workbench::Spec> started;
  std::vector<std::string> stopped;
  base::Error start_error = base::Error("");
  bool fail_start = false;
  bool enabled = true;
  bool with_resume = true;
  std::vector<phonereads::ResumeItem> resumable;
  std::shared_ptr<PhoneMissions> m;
  std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>("d1");

  MissionRig() {
    MissionConfig c;
    c.enabled = [this] { return enabled; };
    c.list = [this] { return records; };
    c.get = [this](const std::string& sid) -> base::Result<workbench::Record> {
      for (const auto& r : records)
        if (r.sid == sid) return r;
      return base::Fail(workbench::kErrNoSession);
    };
    c.start = [this](const workbench::Spec& spec) -> base::Result<workbench::Record> {
      started.push_back(spec);
      if (fail_start) return base::Fail(start_error);
      workbench::Record r;
      r.sid = "new" + std::to_string(started.size());
      r.name = spec.name;
      r.kind = spec.kind;
      r.created_by = spec.created_by;
      r.grant_id = spec.grant_id;
      return r;
    };
    c.stop = [this](const std::string& sid) -> base::Status {
      stopped.push_back(sid);
      return base::Fail(workbench::kErrNoSession);
    };
    c.rename = [](const std::string&, const std::string&) -> base::Status { return {}; };
    c.session = [](const workbench::Record& r) {
      return json{{"sid", r.sid}, {"name", r.name}, {"created_by", r.created_by}};
    };
    c.repo_grants = [] {
      hands::Grant a;
      a.id = "g1";
      a.path = "/home/ann/web";
      a.real_path = "/srv/web";
      a.repo = true;
      hands::Grant b;
      b.id = "g2";
      b.path = "/home/ann/api/";
      b.repo = true;
      return std::vector<hands::Grant>{a, b};
    };
    c.sandbox_off = [](const std::string& id) { return id == "g2"; };
    c.resume_list = [this](const std::string&) -> base::Result<std::vector<phonereads::ResumeItem>> {
      if (!with_resume) return base::Fail("phonereads: no such repo grant");
      return resumable;
    };
    c.live = live.live;
    c.reply = [this](const Phone&, const std::string& id, const json& result) {
      live.out.push_back({{"id", id}, {"ok", true}, {"result", result}});
    };
    c.fail = [this](const Phone&, const std::string& id, const std::string& code) {
      live.out.push_back({{"id", id}, {"ok", false}, {"code", code}});
    };
    m = std::make_shared<PhoneMissions>(std::move(c));
  }

  json Ask(const std::string& type, json body) {
    body["t"] = type;
    live.out.clear();
    EXPECT_TRUE(m->Handle(phone, type, body.dump())) << type;
    EXPECT_EQ(live.out.size(), 1u) << type;
    json got = live.out.empty() ? json() : live.out[0];
    // The live kinds answer through the views' own reply path.
    if (got.contains("error")) got["code"] = got["error"]["code"];
    return got;
  }
};

TEST(PhoneMissions, RefusalsInOrder) {
  MissionRig rig;
  const std::string uuid = "0f8e7d6c-5b4a-4392-8170-6a5b4c3d2e1f";
  struct Case {
    std::string type;
    json body;
    std::string code;
  } cases[] = {
      {"wb.session.new", {{"id", "n1"}, {"kind", "bash"}}, "bad_input"},
      {"wb.session.new", {{"id", "n2"}, {"kind", "claude"}}, "grant_required"},
      {"wb.session.resume",
       {{"id", "r1"}, {"repo_grant_id", "g1"}, {"claude_session_id", "0F8E7D6C-5B4A-4392-8170-6A5B4C3D2E1F"}},
       "bad_input"},
      {"wb.session.resume",
       {{"id", "r2"}, {"repo_grant_id", "g1"}, {"claude_session_id", "0f8e7d6c-5b4a-9392-8170-6a5b4c3d2e1f"}},
       "bad_input"},
      {"wb.session.resume",
       {{"id", "r3"}, {"repo_grant_id", "g1"}, {"claude_session_id", "0f8e7d6c-5b4a-4392-c170-6a5b4c3d2e1f"}},
       "bad_input"},
      {"wb.session.resume", {{"id", "r4"}, {"claude_session_id", uuid}}, "bad_input"},
      {"wb.session.resume",
       {{"id", "r5"}, {"repo_grant_id", "g1"}, {"claude_session_id", uuid}},
       "not_found"},
      {"wb.session.stop", {{"id", "s1"}, {"sid", ""}}, "not_found"},
      {"wb.session.rename", {{"id", "m1"}, {"sid", "a"}}, "bad_input"},
      {"wb.session.rename", {{"id", "m2"}, {"sid", "a"}, {"name", "bad\x01name"}}, "bad_input"},
      {"wb.live.resize", {{"id", "z1"}, {"sid", "s1"}, {"cols", 100}, {"rows", 30}}, "not_found"},
  };
  for (const auto& c : cases) {
    json got = rig.Ask(c.type, c.body);
    EXPECT_EQ(got["code"], c.code) << c.type << " " << c.body.dump();
    EXPECT_EQ(got["id"], c.body["id"]);
  }
  EXPECT_TRUE(rig.started.empty());
  // The empty sid never reached the manager.
  EXPECT_TRUE(rig.stopped.empty());
  EXPECT_EQ(rig.Ask("wb.session.stop", {{"id", "s2"}, {"sid", "gone"}})["code"], "not_found");
  EXPECT_EQ(rig.stopped, std::vector<std::string>{"gone"});
  // Without the repos' past sessions, resuming is not there yet; a grant it cannot read is refused.
  rig.with_resume = false;
  EXPECT_EQ(rig.Ask("wb.session.resume",
                    {{"id", "r6"}, {"repo_grant_id", "g1"}, {"claude_session_id", uuid}})["code"],
            "grant_required");

  // Not missions, or not decodable: left to the caller.
  EXPECT_FALSE(rig.m->Handle(rig.phone, "wb.sessions.purge", R"({"t":"wb.sessions.purge","id":"x"})"));
  // The repository reads go to their own reader when there is one.
  EXPECT_FALSE(rig.m->Handle(rig.phone, "wb.changes.get", R"({"t":"wb.changes.get","id":"x","sid":"a"})"));
  EXPECT_FALSE(rig.m->Handle(rig.phone, "wb.session.new", R"({"t":"wb.session.new","id":7})"));
  EXPECT_FALSE(rig.m->Handle(rig.phone, "wb.session.new", "not json"));
  EXPECT_FALSE(rig.m->Handle(rig.phone, "wb.session.new", std::string(100, '[') + std::string(100, ']')));

  // The session list: off refuses, an empty workbench lists nothing.
  rig.enabled = false;
  EXPECT_EQ(rig.Ask("wb.sessions.list", {{"id", "l1"}})["code"], "workbench_off");
  rig.enabled = true;
  EXPECT_EQ(rig.Ask("wb.sessions.list", {{"id", "l2"}})["result"], json({{"sessions", json::array()}}));
}

TEST(PhoneMissions, StartsNamesAndLogins) {
  MissionRig rig;
  json got =
      rig.Ask("wb.session.new", {{"id", "n1"}, {"kind", "shell"}, {"repo_grant_id", "g1"}, {"name", "   "}});
  EXPECT_EQ(got["result"]["session"], json({{"sid", "new1"}, {"name", "Shell"}, {"created_by", "phone"}}));
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.started[0].kind, "shell");
  EXPECT_EQ(rig.started[0].grant_id, "g1");
  EXPECT_TRUE(rig.started[0].cwd.empty());
  EXPECT_FALSE(rig.started[0].worktree);
  EXPECT_FALSE(rig.started[0].seat);
  got = rig.Ask("wb.session.new", {{"id", "n2"},
                                   {"kind", "claude"},
                                   {"repo_grant_id", "g1"},
                                   {"name", " Fix it "},
                                   {"worktree", "yes"},
                                   {"extra", {1, 2}}});
  EXPECT_EQ(got["result"]["session"]["name"], "Fix it");
  EXPECT_TRUE(rig.started[1].worktree);

  // A resumed session is named by its title, or "Claude" when the title is empty or not a name.
  const std::string a = "0f8e7d6c-5b4a-4392-8170-6a5b4c3d2e1f", b = "1f8e7d6c-5b4a-1392-b170-6a5b4c3d2e1f",
                    c = "2f8e7d6c-5b4a-8392-a170-6a5b4c3d2e1f";
  const std::string d = "3f8e7d6c-5b4a-8392-9170-6a5b4c3d2e1f";
  rig.resumable = {{a, "", "main", {}},
                   {b, "line\nbreak", "main", {}},
                   {c, std::string(70, 'x'), "main", {}},
                   {d, "Fix the login page", "main", {}}};
  std::vector<std::string> names;
  for (const auto& id : {a, b, c, d}) {
    got = rig.Ask("wb.session.resume", {{"id", "r"}, {"repo_grant_id", "g1"}, {"claude_session_id", id}});
    names.push_back(got["result"]["session"]["name"]);
    EXPECT_EQ(rig.started.back().resume_claude_id, id);
    EXPECT_EQ(rig.started.back().kind, "claude");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Claude", "Claude", "Claude", "Fix the login page"}));

  // The login memory: the laptop's latest own agent session of the repo; phone starts do not count.
  auto rec = [](std::string sid, std::string grant, std::string by, std::string auth, int at) {
    workbench::Record r;
    r.sid = std::move(sid);
    r.kind = "claude";
    r.grant_id = std::move(grant);
    r.created_by = std::move(by);
    r.auth = std::move(auth);
    r.since = base::Time{} + std::chrono::seconds(at);
    return r;
  };
  rig.records = {rec("a", "g1", "laptop", "subscription", 10), rec("b", "g1", "laptop", "api_key", 20),
                 rec("c", "g1", "phone", "subscription", 30), rec("d", "g2", "phone", "api_key", 40),
                 rec("e", "g1", "laptop", "unknown", 50)};
  EXPECT_EQ(rig.m->LaptopLogin("g1"), "api_key");
  EXPECT_EQ(rig.m->LaptopLogin("g2"), "");
  EXPECT_EQ(rig.m->PhoneLoginFor("g1"), "");  // remembered before the records existed
  rig.Ask("wb.session.new", {{"id", "n3"}, {"kind", "claude"}, {"repo_grant_id", "g1"}});
  EXPECT_EQ(rig.m->PhoneLoginFor("g1"), "api_key");
  EXPECT_EQ(rig.Ask("wb.repos.list", {{"id", "p"}})["result"]["repos"],
            json::parse(R"([{"repo_grant_id":"g1","name":"web","auth":"api_key","sandbox":"on"},
                            {"repo_grant_id":"g2","name":"api","auth":"unknown","sandbox":"off"}])"));

  // A start the manager refuses answers its word.
  rig.fail_start = true;
  rig.start_error = workbench::LoginMismatchError("subscription", "api_key");
  EXPECT_EQ(rig.Ask("wb.session.new", {{"id", "n4"}, {"kind", "claude"}, {"repo_grant_id", "g1"}})["code"],
            "login_mismatch");
}

TEST(PhoneMissions, StartFailureWords) {
  struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"workbench: no such repo grant", "grant_required"},
      {"workbench: that folder is outside the repo grant", "grant_required"},
      {"workbench: the repo grant records no expected login; start it at the laptop first", "login_mismatch"},
      {"workbench: unknown session kind", "bad_input"},
      {"workbench: bad session name", "bad_input"},
      {"workbench: that session cannot be resumed", "bad_input"},
      {"workbench: claude was not found on this laptop", "invalid_state"},
  };
  for (const auto& c : cases) EXPECT_EQ(MissionStartFail(base::Error(c.text)), c.word) << c.text;
  EXPECT_EQ(MissionStartFail(workbench::LoginMismatchError("api_key", "unknown")), "login_mismatch");
}

TEST(PhoneMissions, LiveKindsReachTheViews) {
  MissionRig rig;
  json got = rig.Ask("wb.live.open", {{"id", "o1"}, {"sid", "s1"}});
  EXPECT_EQ(got["result"]["seq"], 0);
  got = rig.Ask("wb.live.resize", {{"id", "z"}, {"sid", "s1"}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(got["code"], "invalid_state");
  got = rig.Ask("wb.live.wheel", {{"id", "w"}, {"sid", "s1"}, {"on", true}, {"cols", 501}, {"rows", 30}});
  EXPECT_EQ(got["code"], "bad_input");
  got = rig.Ask("wb.live.wheel", {{"id", "w"}, {"sid", "s1"}, {"on", true}});
  EXPECT_EQ(got["result"]["wheel"], true);
  got = rig.Ask("wb.live.resize", {{"id", "z"}, {"sid", "s1"}, {"cols", 501}, {"rows", 30}});
  EXPECT_EQ(got["code"], "bad_input");
  got = rig.Ask("wb.live.close", {{"id", "c"}, {"sid", "s1"}});
  EXPECT_EQ(got["result"], json::object());
  got = rig.Ask("wb.live.close", {{"id", "c"}, {"sid", "s1"}});
  EXPECT_EQ(got["result"], json::object());
  rig.live.out.clear();
  EXPECT_TRUE(rig.m->Handle(rig.phone, "wb.live.ack", R"({"t":"wb.live.ack","sid":"s1","upto":3})"));
  EXPECT_TRUE(rig.live.out.empty());
  EXPECT_EQ(rig.m->MissionPhones().size(), 1u);
  rig.m->DropPhone(rig.phone);
  EXPECT_TRUE(rig.m->MissionPhones().empty());
}

}  // namespace
}  // namespace quiv::families
