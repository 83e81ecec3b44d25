/*
 * Drives the op queue and its REST transport against hand-made partners, with no network. The
 * queue tests share a fixture that opens a Service on its own folder, with a manual clock and
 * executor, a scripted droplet and a link flag the test can flip. They act through Send, Flush or
 * the loop, then check the states, the events and the file on disk. One test instead forks a child
 * that sends until it is killed, and compares the file with the acknowledged ids. The transport
 * tests leave the Service out and let a function play the proxy, checking the params that go up
 * and how answers and errors are read.
 */
#include "internal/wikiops/wikiops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/rpc/error.h"
#include "internal/wikipage/wikipage.h"

namespace quiv::wikiops {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A droplet by hand: posts answer from a queue of scripted outcomes (else "pending" with the next
// sequence number), lists answer the records set, probes the capability set.
struct FakeDroplet : Transport {
  // Held by each of the three calls. Tests set and read the fields directly, between passes.
  std::mutex mu;
  // Used from the front, one per post; an entry may be an error as well as a result.
  std::deque<base::Result<Result>> post_script;
  std::vector<std::pair<std::string, std::int64_t>> posted;  // op id, page version
  std::vector<Answer> records;
  std::vector<std::int64_t> list_cursors;
  base::Result<std::string> cap = std::string("yes");
  int probes = 0;
  std::int64_t seq = 0;

  base::Result<Result> List(const base::Context&, std::int64_t after) override {
    std::lock_guard l(mu);
    // The cursor is recorded but filters nothing: the same records come back whatever it is, so a
    // test checks the cursor on its own.
    list_cursors.push_back(after);
    Result r;
    r.Ops = records;
    return r;
  }
  base::Result<Result> Post(const base::Context&, const nodeapi::WikiOp& op, std::int64_t version) override {
    std::lock_guard l(mu);
    posted.emplace_back(op.op_id, version);
    // A scripted outcome leaves seq alone, so the first unscripted post gets 1 however many
    // scripted ones came before it.
    if (!post_script.empty()) {
      auto r = post_script.front();
      post_script.pop_front();
      return r;
    }
    Result r;
    r.Ops.push_back({op.op_id, "waiting", "", std::nullopt, ++seq, 0});
    return r;
  }
  base::Result<std::string> Probe(const base::Context&) override {
    std::lock_guard l(mu);
    ++probes;
    return cap;
  }
};

// Sixteen lowercase hex digits, the form Validate accepts: Id(1) is 0000000000000001 and Id(500)
// is 00000000000001f4.
std::string Id(int n) { return fmt::format("{:016x}", n); }

// The base version of 3 is what a post carries unless an earlier op on the same page raised it.
nodeapi::WikiOp Append(int n, std::string text = "a new line", std::string page = "entities/ann") {
  nodeapi::WikiOp op;
  op.op_id = Id(n);
  op.kind = "append";
  op.page_id = std::move(page);
  op.base_version = 3;
  op.text = std::move(text);
  return op;
}
// Sets no text, which suits close, forget and protect; an amend has to add its own.
nodeapi::WikiOp OnLine(int n, std::string kind, std::string line = "L0123abcd") {
  nodeapi::WikiOp op;
  op.op_id = Id(n);
  op.kind = std::move(kind);
  op.page_id = "entities/ann";
  op.line_id = std::move(line);
  return op;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("wikiops-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    Reopen();
  }
  void TearDown() override {
    // Stops the loop before the service and its folder go, as the callbacks point into this
    // fixture.
    if (svc_) svc_->Stop();
    svc_.reset();
    fs::remove_all(dir_);
  }
  // Plays a restart: a new Service on the same folder, while the clock, executor, droplet and
  // recorded events carry over. What the new one knows about earlier ops can therefore come only
  // from the file.
  void Reopen() {
    if (svc_) svc_->Stop();
    Config cfg;
    cfg.Dir = dir_.string();
    cfg.Clock = clk_;
    cfg.T = droplet_;
    // Read at each call, so a test changes the link by setting secure_, without reopening.
    cfg.Secure = [this] { return secure_.load(); };
    cfg.Emit = [this](std::string_view name, std::string data) {
      std::lock_guard l(ev_mu_);
      // Parsing throws on data that is not JSON, so a malformed event can't pass unnoticed.
      events_.push_back(json{{"event", name}, {"data", json::parse(data)}});
    };
    cfg.Executor = exec_;
    auto s = Service::Open(std::move(cfg));
    // Ends only this helper, not the test that called it.
    ASSERT_TRUE(s) << s.error();
    svc_ = *s;
  }
  // Sends and expects success.
  std::vector<std::string> Send(std::vector<nodeapi::WikiOp> ops) {
    auto r = svc_->Send(base::Context(), std::move(ops));
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> states;
    if (r)
      for (auto& o : *r) states.push_back(o.state.str());
    return states;
  }
  // Gives the refusal's message, or "accepted" when the batch went in, so that a wrong success
  // shows up in the comparison.
  std::string Refusal(std::vector<nodeapi::WikiOp> ops) {
    auto r = svc_->Send(base::Context(), std::move(ops));
    if (r) return "accepted";
    return rpc::AsError(r.error()).message;
  }
  // An id the queue doesn't know gives an empty string.
  std::string StateOf(const std::string& id) {
    auto st = svc_->Status(base::Context(), {id});
    return st.ops.empty() ? "" : st.ops[0].state.str();
  }
  // Reads the disk, not the service. A missing or broken file gives a discarded value instead of
  // an exception.
  json File() {
    std::ifstream in(dir_ / "wiki-ops.json");
    return json::parse(in, nullptr, false);
  }

  fs::path dir_;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<FakeDroplet> droplet_ = std::make_shared<FakeDroplet>();
  // Atomic because the service reads it through its callback, which may run outside the test's own
  // calls.
  std::atomic<bool> secure_{true};
  std::shared_ptr<Service> svc_;
  std::mutex ev_mu_;
  std::vector<json> events_;
};

// Each fault of an op, with the text a user sees.
TEST(Validate, EveryFaultHasItsText) {
  // Each case starts from a valid append and changes one thing, so the text it expects can come
  // from that fault alone.
  auto with = [](auto edit) {
    nodeapi::WikiOp op = Append(1);
    edit(op);
    return op;
  };
  struct Case {
    nodeapi::WikiOp op;
    std::string fault;
  } cases[] = {
      {with([](auto& o) { o.op_id = "ABCDEF0123456789"; }), "op_id is not an id"},
      {with([](auto& o) { o.op_id = "0123456789abcde"; }), "op_id is not an id"},
      {with([](auto& o) { o.page_id = "notes/x"; }),
       "that page is not one the laptop edits (people and the threads index)"},
      {with([](auto& o) { o.base_version = -1; }), "base_version"},
      {with([](auto& o) { o.kind = "rewrite"; }), "unknown kind"},
      {with([](auto& o) { o.text.reset(); }), "text is required"},
      {with([](auto& o) { o.text = " \t "; }), "text is empty"},
      {with([](auto& o) { o.text = std::string(2000, 'a') + " "; }), "text is too long"},
      {with([](auto& o) { o.text = "two\nlines"; }), "text must be one line"},
      {with([](auto& o) { o.text = std::string("nul\0here", 8); }), "text must be one line"},
      {with([](auto& o) { o.text = "bad \xff byte"; }), "text must be one line"},
      {with([](auto& o) { o.text = "hide <!-- this"; }), "text may not carry a comment opener"},
      {with([](auto& o) { o.line_id = "L0123abcd"; }), "append names no line"},
      {OnLine(1, "close", "L0123ABCD"), "line_id names the exact line"},
      {with([](auto& o) {
         // Replaces the whole op, since only an op on a line can show that forget refuses text.
         o = OnLine(1, "forget");
         o.text = "x";
       }),
       "this op takes no text"},
  };
  // By reference and not const, because Validate rewrites the op it checks.
  for (auto& c : cases) {
    auto st = Validate(c.op);
    ASSERT_FALSE(st) << c.fault;
    EXPECT_EQ(rpc::AsError(st.error()).Text(), "invalid params: " + c.fault);
  }
  // 1998 letters with a space on each side make 2000 bytes, which pass and come back trimmed. The
  // case above has 2000 letters and one space, 2001 bytes, and is too long.
  nodeapi::WikiOp ok = Append(1, " " + std::string(1998, 'b') + " ");
  ASSERT_TRUE(Validate(ok));
  EXPECT_EQ(*ok.text, std::string(1998, 'b'));
}

// A people page is kept under its entities id, so both spellings of one op share a fingerprint; the
// fingerprint escapes as a standard encoder does.
TEST(Validate, PeoplePagesShareTheFingerprintOfTheirEntity) {
  auto a = Append(1, "Ann & <Bo>", "people/ann.md"), b = Append(1, "Ann & <Bo>", "entities/ann");
  ASSERT_TRUE(Validate(a));
  ASSERT_TRUE(Validate(b));
  EXPECT_EQ(a.page_id, "entities/ann");
  EXPECT_EQ(Fingerprint(a), Fingerprint(b));
  EXPECT_EQ(Fingerprint(a).size(), 64u);
  // This op skips Validate because it is already in normal form. It differs from b in its op_id
  // alone, so the id is part of what is hashed.
  EXPECT_NE(Fingerprint(a), Fingerprint(Append(2, "Ann & <Bo>", "entities/ann")));
}

TEST_F(QueueTest, BatchRefusalsQueueNothing) {
  std::vector<nodeapi::WikiOp> fifty_one;
  // Ids 0 to 50 are distinct and each op is valid, so the count of 51 is the only thing to refuse.
  for (int i = 0; i < 51; ++i) fifty_one.push_back(Append(i));
  EXPECT_EQ(Refusal({}), "invalid params: send 1 to 50 ops");
  EXPECT_EQ(Refusal(fifty_one), "invalid params: send 1 to 50 ops");
  EXPECT_EQ(Refusal({Append(1), Append(1, "other")}), "invalid params: op_id twice in one batch");
  // The first op is good, yet it isn't queued either: one bad op refuses the batch whole.
  EXPECT_EQ(Refusal({Append(2), Append(3, "")}), "invalid params: text is empty");
  // Neither opening an empty queue nor a refused batch writes the file.
  EXPECT_FALSE(fs::exists(dir_ / "wiki-ops.json"));
  EXPECT_TRUE(svc_->Status(base::Context(), {}).ops.empty());
}

TEST_F(QueueTest, TheSameOpTwiceAnswersItsStateAndAnotherEditUnderItsIdIsRefused) {
  EXPECT_EQ(Send({Append(1)}), std::vector<std::string>{"queued"});
  // A known op and a new one may share a batch; each answers in its place, and the known one isn't
  // queued again.
  EXPECT_EQ(Send({Append(1), Append(2)}), (std::vector<std::string>{"queued", "queued"}));
  // The id is known but the text gives another fingerprint, so this is a conflict and not a
  // repeat.
  EXPECT_EQ(Refusal({Append(1, "other words")}), "invalid_state");
  EXPECT_EQ(svc_->String(), "wikiops(open=2 total=2)");
}

TEST_F(QueueTest, TwoHundredOpenOpsAtMost) {
  secure_ = false;  // nothing goes up
  svc_->Bind("42");
  // The capability comes from a probe; on a plain link none is made, so the file says yes.
  {
    Service::File f;
    f.atom_id = "42";
    f.cap = "yes";
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "wiki-ops.json").string(), Service::EncodeFile(f)));
    Reopen();
  }
  // Batches start at 0, 50, 100 and 150. The last is cut to 49 ops, which leaves 199 open, one
  // below the limit, with no batch above 50.
  for (int i = 0; i < 199; i += 50) {
    std::vector<nodeapi::WikiOp> batch;
    for (int j = i; j < std::min(199, i + 50); ++j) batch.push_back(Append(j));
    Send(batch);
  }
  // 199 and 2 would make 201, so both are refused, though one of them would fit.
  EXPECT_EQ(Refusal({Append(500), Append(501)}), "invalid_state");
  // Op 500 takes the last place. Op 0 is queued already, so it needs no place and the total stops
  // at 200.
  EXPECT_EQ(Send({Append(500), Append(0)}), (std::vector<std::string>{"queued", "queued"}));
  EXPECT_EQ(svc_->String(), "wikiops(open=200 total=200)");
}

TEST_F(QueueTest, ThePhonesCapabilityGatesNewOps) {
  droplet_->cap = std::string("no");
  EXPECT_EQ(Refusal({Append(1)}), "phone_update_needed");
  EXPECT_EQ(svc_->Status(base::Context(), {}).cap, "no");
  // Probes are at most every 30 s.
  droplet_->cap = std::string("yes");
  EXPECT_EQ(Refusal({Append(1)}), "phone_update_needed");
  // Two refused sends and a status call made one probe between them, so the second refusal came
  // from the remembered "no".
  EXPECT_EQ(droplet_->probes, 1);
  // One second past the 30, so the next send probes again and learns the new "yes".
  clk_->Advance(31s);
  EXPECT_EQ(Send({Append(1)}), std::vector<std::string>{"queued"});
  EXPECT_EQ(File()["cap"], "yes");
  // A droplet without Memory edits: refused for five minutes, retryable.
  droplet_->cap = base::Fail(kErrNoEdits);
  clk_->Advance(31s);
  auto r = svc_->Send(base::Context(), {Append(2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::AsError(r.error()).message, "not_available_yet");
  // Retryable tells the caller that the same send may succeed later, unlike the
  // phone_update_needed above.
  EXPECT_TRUE(rpc::AsError(r.error()).problem->retryable);
}

// On a plain link nothing is posted and nothing expires; the link turning secure starts a pass.
TEST_F(QueueTest, APlainLinkHoldsOpsUntilTheLinkTurnsSecure) {
  Send({Append(1)});  // probed on the secure link: cap yes
  secure_ = false;
  // Tells the service that the link is plain, so that the later call is a change to secure, which
  // is what wakes the loop.
  svc_->LinkChanged();
  svc_->Run(base::Context());
  // The loop's pass runs only when the manual executor is driven, here on the test's own thread.
  exec_->RunUntilIdle();
  EXPECT_TRUE(droplet_->posted.empty());
  // Far past the 72 hours a queued op may wait, so the state below shows that expiry is held back
  // on a plain link.
  clk_->Advance(100h);
  exec_->RunUntilIdle();
  EXPECT_EQ(StateOf(Id(1)), "queued");
  clk_->Set(clk_->Now() - 100h + 1s);  // back within the 72 hours, so the op stays good
  secure_ = true;
  // Setting the flag alone starts nothing; the service has to be told.
  svc_->LinkChanged();
  exec_->RunUntilIdle();
  ASSERT_EQ(droplet_->posted.size(), 1u);
  EXPECT_EQ(StateOf(Id(1)), "waiting");
}

TEST_F(QueueTest, APassGoesOnPastARejectionAndBuildsOnEarlierVersions) {
  // Three of the ops share entities/ann, and op 3 goes to another page, to show that a raised
  // version stays with its page.
  Send({OnLine(1, "close"), Append(2), Append(3, "x", "entities/bo"), Append(4)});
  // The script covers the first two posts: op 1 is refused and op 2 lands with version 9. Ops 3
  // and 4 get the droplet's usual "waiting".
  droplet_->post_script.push_back(base::Fail(MakeRejected({"target_changed", std::nullopt})));
  Result landed;
  landed.Ops.push_back({Id(2), "landed", "", std::nullopt, 7, 9});
  droplet_->post_script.push_back(landed);
  svc_->Flush(base::Context());
  // All four went up in one pass, so the rejection of op 1 didn't stop it.
  ASSERT_EQ(droplet_->posted.size(), 4u);
  EXPECT_EQ(StateOf(Id(1)), "rejected");
  EXPECT_EQ(StateOf(Id(2)), "landed");
  // The next op on the same page goes up on the version the landed one produced; another page not.
  EXPECT_EQ(droplet_->posted[2], std::make_pair(Id(3), std::int64_t{3}));
  // Op 4 was written against version 3 but goes up on 9, the version op 2 produced.
  EXPECT_EQ(droplet_->posted[3], std::make_pair(Id(4), std::int64_t{9}));
  std::vector<std::string> seen;
  for (auto& e : events_)
    seen.push_back(e["data"]["op_id"].get<std::string>() + ":" + e["data"]["state"].get<std::string>());
  // One event per op, in the order of the posts. The list that followed was empty and announced
  // nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{Id(1) + ":rejected", Id(2) + ":landed", Id(3) + ":waiting",
                                            Id(4) + ":waiting"}));
  EXPECT_EQ(events_[0]["data"]["reject"], "target_changed");
  // The op's words leave the file once it went up.
  json file = File();
  for (auto& e : file["ops"]) EXPECT_FALSE(e["op"].contains("text")) << e.dump();
  // A landed op never moves again; the waiting ones follow the droplet's list.
  droplet_->records = {{Id(2), "rejected", "declined", std::nullopt, 7, 0},
                       {Id(3), "rejected", "stale_base", nodeapi::WikiLine{"L00000000", "old"}, 2, 0},
                       {Id(4), "landed", "", std::nullopt, 3, 10}};
  // Nothing is queued any more, so this pass only polls. The record that calls op 2 rejected must
  // have no effect.
  svc_->Flush(base::Context());
  EXPECT_EQ(StateOf(Id(2)), "landed");
  auto st = svc_->Status(base::Context(), {Id(3)});
  ASSERT_EQ(st.ops.size(), 1u);
  EXPECT_EQ(st.ops[0].reject->str(), "stale_base");
  EXPECT_EQ(st.ops[0].current->text, "old");
  EXPECT_EQ(StateOf(Id(4)), "landed");
  // Compares the whole object, so a landed op's event carries neither a reject reason nor a line.
  EXPECT_EQ(events_.back()["data"], json({{"op_id", Id(4)}, {"state", "landed"}}));
}

TEST_F(QueueTest, StaleAndLostOpsAreRejected) {
  Send({Append(1), Append(2)});
  droplet_->post_script.push_back(base::Fail(kErrUnreachable));  // the first post fails: the pass ends
  svc_->Flush(base::Context());
  // An unreachable droplet is no verdict: the op keeps its state for a later pass.
  EXPECT_EQ(StateOf(Id(1)), "queued");
  // One second past the 72 hours. The script is empty by now, so a post would have answered
  // "waiting"; the rejection shows that the op expires before it can go up.
  clk_->Advance(72h + 1s);
  svc_->Flush(base::Context());
  EXPECT_EQ(StateOf(Id(1)), "rejected");
  EXPECT_EQ(svc_->Status(base::Context(), {Id(1)}).ops[0].reject->str(), "stale_base");

  Send({Append(3)});
  svc_->Flush(base::Context());  // goes up: waiting with a sequence number, then missing from the list
  EXPECT_EQ(StateOf(Id(3)), "waiting");
  // Nothing in the droplet's records names op 3, so only its age can end it. At exactly 15 days it
  // isn't over the limit yet.
  clk_->Advance(24h * 15);
  svc_->Flush(base::Context());
  EXPECT_EQ(StateOf(Id(3)), "waiting");  // exactly 15 days: not yet
  clk_->Advance(1s);
  svc_->Flush(base::Context());
  EXPECT_EQ(StateOf(Id(3)), "rejected");
  EXPECT_EQ(svc_->Status(base::Context(), {Id(3)}).ops[0].reject->str(), "declined");
}

// The cursor of a poll: the smallest sequence number less one; an op without a number counts only
// when it comes after every op that has one.
TEST_F(QueueTest, ThePollCursor) {
  Send({Append(1), Append(2), Append(3)});
  Result no_seq;
  // An empty state with no sequence number: the op counts as sent, but the poll can't look for it
  // by number.
  no_seq.Ops.push_back({Id(1), "", "", std::nullopt, 0, 0});
  droplet_->post_script = {no_seq, Result{{{Id(2), "", "", std::nullopt, 8, 0}}},
                           Result{{{Id(3), "", "", std::nullopt, 5, 0}}}};
  svc_->Flush(base::Context());
  EXPECT_EQ(StateOf(Id(1)), "sent");
  ASSERT_EQ(droplet_->list_cursors.size(), 1u);
  // The numbers known are 8 and 5; the smallest less one is 4, so that record 5 still lies after
  // the cursor. Op 1 has no number but comes before the others, so it doesn't pull the cursor to
  // 0. The poll follows the posts, as it already uses their numbers.
  EXPECT_EQ(droplet_->list_cursors[0], 4);
  Send({Append(4)});
  droplet_->post_script = {Result{{{Id(4), "", "", std::nullopt, 0, 0}}}};
  svc_->Flush(base::Context());
  // Op 4 has no number and comes after the ops that have one, so the list is read from its start.
  EXPECT_EQ(droplet_->list_cursors.back(), 0);
}

TEST_F(QueueTest, ClearAndAnotherAtomEmptyTheQueue) {
  svc_->Bind("42");
  Send({Append(1)});
  // Binding the same atom again keeps the queue; only another one empties it.
  svc_->Bind("42");
  EXPECT_EQ(svc_->String(), "wikiops(open=1 total=1)");
  svc_->Bind("43");
  EXPECT_EQ(svc_->String(), "wikiops(open=0 total=0)");
  clk_->Advance(31s);  // the capability is asked again
  Send({Append(2)});
  svc_->Clear();
  EXPECT_FALSE(fs::exists(dir_ / "wiki-ops.json"));
  // On a plain link the status can't probe, so "unknown" shows what Clear left. On a secure link
  // the droplet would answer "yes".
  secure_ = false;
  auto st = svc_->Status(base::Context(), {});
  EXPECT_TRUE(st.ops.empty());
  EXPECT_EQ(st.cap, "unknown");
  EXPECT_FALSE(st.secure);
}

TEST_F(QueueTest, TheFileAndItsLeftovers) {
  svc_->Bind("42");
  Send({OnLine(1, "close", "L0123abcd")});
  EXPECT_EQ(Refusal({OnLine(2, "amend")}), "invalid params: text is required");
  auto op = OnLine(2, "amend");
  op.text = "new words";
  Send({op});
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "wiki-ops.json").c_str(), &st), 0);
  // Only the owner may read the file or enter the folder, as the queue holds the user's words.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  json f = File();
  EXPECT_EQ(f["version"], 1);
  EXPECT_EQ(f["atom_id"], "42");
  EXPECT_EQ(f["ops"][0]["op"]["op_id"], Id(1));
  // The manual clock hasn't been moved, so this is its starting time.
  EXPECT_EQ(f["ops"][0]["queued_at"], "2026-01-01T00:00:00Z");
  // A restart keeps the queue and the capability, and sweeps what an interrupted write left.
  std::ofstream(dir_ / ".wiki-ops-abc.tmp") << "x";
  std::ofstream(dir_ / "wiki-ops.json.bad") << "x";
  Reopen();
  EXPECT_FALSE(fs::exists(dir_ / ".wiki-ops-abc.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "wiki-ops.json.bad"));
  // With probes shut off, the "yes" below can come only from the file.
  secure_ = false;
  EXPECT_EQ(svc_->Status(base::Context(), {}).ops.size(), 2u);
  EXPECT_EQ(svc_->Status(base::Context(), {}).cap, "yes");
  // A file of another version, or one that does not decode, is removed and the queue starts empty.
  std::string far = File().dump();
  // Changes just the year of the first time stamp, from 2026 to 9401, so the JSON stays well
  // formed and the date alone makes the file unreadable. It is built here because the loop
  // overwrites the file.
  far.replace(far.find("2026-01-01T00:00:00Z"), 4, "9401");
  // In order: another version, text that is not JSON, an op that is a number, and the far date.
  for (std::string bad : {std::string(R"({"version":2,"ops":null})"), std::string("{not json"),
                          std::string(R"({"version":1,"ops":[{"op":1}]})"), far}) {
    std::ofstream(dir_ / "wiki-ops.json", std::ios::trunc) << bad;
    Reopen();
    EXPECT_TRUE(svc_->Status(base::Context(), {}).ops.empty()) << bad;
    EXPECT_FALSE(fs::exists(dir_ / "wiki-ops.json")) << bad;
  }
}

// What is not a file cannot be read: Open fails at once with an error naming it (no wait on a named
// pipe, no read of a link without end) and leaves it; a file past the size cap is removed as one
// that does not decode.
TEST_F(QueueTest, WhatIsNotAFileFailsOpenAndStays) {
  // The service goes first, so that nothing holds or rewrites the path while other things are put
  // there.
  svc_->Stop();
  svc_.reset();
  const fs::path path = dir_ / "wiki-ops.json";
  fs::remove(path);
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* says;
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is a named pipe"},
      {"a folder", [&] { fs::create_directory(path); }, "is a folder"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    Config cfg;
    cfg.Dir = dir_.string();
    cfg.Clock = clk_;
    auto s = Service::Open(std::move(cfg));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "wikiops: open " + path.string() + ": " + c.says + ", not a regular file");
    // Looks at the link itself; a plain exists would follow it to its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    // Open left the thing in place, so the test clears the path, or the next one couldn't be made
    // there.
    fs::remove(path);
  }
  std::ofstream(path) << R"({"version":1,"ops":null})";
  // Grows a file that starts as valid JSON to 96 MiB, filled up with zero bytes.
  fs::resize_file(path, std::uintmax_t{96} << 20);
  Reopen();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(svc_->Status(base::Context(), {}).ops.empty());
}

TEST_F(QueueTest, TheWaitBetweenPasses) {
  // An empty queue has nothing to send or follow, so the loop hardly wakes.
  EXPECT_EQ(svc_->PollWait(), 1h);
  Send({Append(1)});
  EXPECT_EQ(svc_->PollWait(), 15s);
  svc_->Flush(base::Context());  // waiting
  EXPECT_EQ(svc_->PollWait(), 15s);
  clk_->Advance(10min);
  // The waits grow with the age of the waiting op: 15 s when fresh, 2 minutes after 10, and 15
  // minutes after 6 h 10 min.
  EXPECT_EQ(svc_->PollWait(), 2min);
  clk_->Advance(6h);
  EXPECT_EQ(svc_->PollWait(), 15min);
}

// A loop of sends in a child killed at random points: every open afterwards reads the file (or finds
// none), and no op that was acknowledged is lost.
TEST_F(QueueTest, SendsSurviveSigkill) {
  // The parent keeps no service of its own, so the child is the only writer of the file.
  svc_.reset();
  {
    Service::File f;
    // The child's config has no transport and can't probe, so the file has to supply the
    // capability.
    f.cap = "yes";
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "wiki-ops.json").string(), Service::EncodeFile(f)));
  }
  // The fixed seed repeats the same wanted counts in each run; where the kill falls within a send
  // still varies.
  std::mt19937 rng(7);
  int next = 0;
  std::set<std::string> acked;
  for (int round = 0; round < 10; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int first = next;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Config cfg;
      cfg.Dir = dir_.string();
      cfg.Clock = std::make_shared<clock::ManualClock>();
      auto s = Service::Open(std::move(cfg));
      // _exit leaves without running the parent's test cleanup in the child. Codes 3, 4 and 5 tell
      // a failed open, send and pipe write apart.
      if (!s) ::_exit(3);
      // Has no end of its own; the parent's kill stops it.
      for (int i = first;; ++i) {
        auto r = (*s)->Send(base::Context(), {Append(i, "line " + std::to_string(i))});
        if (!r) ::_exit(4);
        // The id goes out only after Send has returned, so an id in the pipe means an acknowledged
        // op. A write this small to a pipe is not split, so the parent never reads half an id.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    const int want = std::uniform_int_distribution<int>(1, 15)(rng);
    int got = 0, id = 0;
    while (got < want && ::read(fds[0], &id, sizeof id) == sizeof id) {
      acked.insert(Id(id));
      next = id + 1;
      ++got;
    }
    // The child is somewhere in its next send.
    ::kill(pid, SIGKILL);
    // Ids written before the kill may still be in the pipe and count as acknowledged. The loop
    // ends at end of file, because the parent has closed its write end and the child's closes with
    // its death.
    while (::read(fds[0], &id, sizeof id) == sizeof id) {
      acked.insert(Id(id));
      next = id + 1;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exited by itself had a failure of its own, and the status shows its code.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    auto text = base::ReadFile((dir_ / "wiki-ops.json").string());
    ASSERT_TRUE(text) << text.error();
    auto f = Service::DecodeFile(*text);
    ASSERT_TRUE(f) << "round " << round;
    std::set<std::string> kept;
    for (auto& e : f->ops) kept.insert(e.op.op_id);
    // Checked one way only: the file may hold one op more, when the kill came after the write and
    // before the id was sent.
    for (auto& a : acked) ASSERT_TRUE(kept.count(a)) << a << " lost in round " << round;
    // Ids run from 0 without gaps, so the number of ops kept is the next free id, even when the
    // last one was never acknowledged.
    next = static_cast<int>(f->ops.size());
    // Stops short of the 200 open ops, where Send would refuse and the child would exit with 4.
    if (f->ops.size() > 150) break;
  }
  EXPECT_FALSE(acked.empty());
}

// ---- the transport, over a proxy by hand ----

struct FakeProxy {
  std::vector<std::pair<std::string, restproxy::Params>> calls;
  // Must be set before the first call, as calling an empty std::function throws.
  std::function<base::Result<std::string>(std::string_view, const restproxy::Params&)> answer;
  RowCaller Caller() {
    // Captures this, so the proxy has to outlive the transport that uses the caller.
    return [this](const base::Context&, std::string_view row, const restproxy::Params& p) {
      calls.emplace_back(std::string(row), p);
      return answer(row, p);
    };
  }
};

base::Error ProxyErr(int status, std::string body, std::string reason = "bad_request") {
  restproxy::Error e;
  e.reason = std::move(reason);
  e.status = status;
  e.body = std::move(body);
  return restproxy::ToBase(e);
}

// Puts rejections and plain errors into one string, so that a single table can hold both kinds.
std::string Describe(const base::Error& e) {
  if (const Rejected* r = AsRejected(e)) return "rejected:" + r->Why;
  return e.Text();
}

TEST(Transport, MapErr) {
  struct Case {
    base::Error in;
    std::string want;
  } cases[] = {
      {MakeRejected({"page_gone", std::nullopt}), "rejected:page_gone"},
      {base::Error("egress: connection refused"), kErrUnreachable.Text()},
      {ProxyErr(0, "", "needs_secure_link"), kErrInsecure.Text()},
      {ProxyErr(400, ""), "rejected:declined"},
      {ProxyErr(413, ""), "rejected:declined"},
      {ProxyErr(422, "{}"), "rejected:declined"},
      {ProxyErr(403, ""), kErrInsecure.Text()},
      {ProxyErr(404, R"({"error":"not_on_droplet"})"), "rejected:not_on_droplet"},
      {ProxyErr(404, R"({"error":"page_gone"})"), "rejected:page_gone"},
      {ProxyErr(404, R"({"error":"no such route"})"), kErrNoEdits.Text()},
      {ProxyErr(404, "<html>"), kErrNoEdits.Text()},
      {ProxyErr(409, R"({"error":"target_changed"})"), "rejected:target_changed"},
      {ProxyErr(409, R"({"error":"version"})"), "rejected:stale_base"},
      {ProxyErr(401, ""), kErrUnreachable.Text()},
      {ProxyErr(429, ""), kErrUnreachable.Text()},
      {ProxyErr(503, ""), kErrUnreachable.Text()},
  };
  for (auto& c : cases) EXPECT_EQ(Describe(MapErr(c.in)), c.want) << c.in.Text();
  // The table compares text only; this checks that the error is the sentinel itself, which callers
  // test with Is.
  EXPECT_TRUE(MapErr(ProxyErr(503, "")).Is(kErrUnreachable));
}

TEST(Transport, PostsNameTheTargetLineByItsText) {
  FakeProxy p;
  // The two dogs lines differ in spacing and in the mark at the end, yet share one line id. That
  // gives the ambiguous target below, while the chess line has an id of its own.
  const std::string body = "# Ann\n- likes tea\n-  walks  dogs ✅ done\n- walks dogs\n- plays chess\n";
  std::string post_answer;
  int post_status = 200;
  p.answer = [&](std::string_view row, const restproxy::Params& params) -> base::Result<std::string> {
    if (row == "wiki.ops.page")
      return json{{"page", {{"body", body}, {"version", 12}, {"status", "active"}}}}.dump();
    if (post_status != 200) return base::Fail(ProxyErr(post_status, R"({"error":"version"})"));
    // The param is JSON text, so it is parsed before it is echoed. Post accepts only an answer
    // that names its own op.
    json in = json::parse(params.at("op_id"));
    return post_answer.empty()
               ? json{{"op", {{"seq", 4}, {"op_id", in}, {"state", "pending"}}}, {"page_version", 13}}.dump()
               : post_answer;
  };
  RESTTransport t(p.Caller());
  // An append with a known version goes up without reading the page, and names no target.
  auto r = t.Post(base::Context(), Append(1, "new"), 5);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].first, "wiki.ops.post");
  EXPECT_EQ(json::parse(p.calls[0].second.at("ops")), json::parse(R"([{"kind":"append","line":"new"}])"));
  EXPECT_EQ(p.calls[0].second.at("base_version"), "5");
  EXPECT_EQ(r->Ops[0].State, "waiting");
  EXPECT_EQ(r->Ops[0].PageVersion, 13);
  // Two lines of one key: no post.
  p.calls.clear();
  const std::string dogs = wikipage::LineID("- walks dogs");
  auto two = t.Post(base::Context(), OnLine(2, "close", dogs), 0);
  ASSERT_FALSE(two);
  EXPECT_EQ(Describe(two.error()), "rejected:target_changed");
  // The one call is the page read; the ambiguity is found before anything is posted.
  EXPECT_EQ(p.calls.size(), 1u);
  // One match: its raw text is the target, and the page's version is used.
  p.calls.clear();
  const std::string chess = wikipage::LineID("- plays chess");
  ASSERT_TRUE(t.Post(base::Context(), OnLine(3, "forget", chess), 0));
  // Call 0 read the page and call 1 is the post. The target is the raw line with its "- ", not the
  // id.
  EXPECT_EQ(json::parse(p.calls[1].second.at("ops")),
            json::parse(R"([{"kind":"forget","target":"- plays chess"}])"));
  EXPECT_EQ(p.calls[1].second.at("base_version"), "12");
  // A 409 of another word: stale, with the line as it stood.
  post_status = 409;
  auto stale = t.Post(base::Context(), OnLine(4, "protect", chess), 0);
  ASSERT_FALSE(stale);
  ASSERT_TRUE(AsRejected(stale.error()));
  EXPECT_EQ(AsRejected(stale.error())->Current->text, "plays chess");
  EXPECT_EQ(AsRejected(stale.error())->Current->line_id, chess);
  // With version 3 given, the append reads no page, so there is no line to attach to the
  // rejection.
  auto stale_append = t.Post(base::Context(), Append(5), 3);
  ASSERT_FALSE(stale_append);
  EXPECT_FALSE(AsRejected(stale_append.error())->Current);
  // An answer about another op: not reached.
  post_status = 200;
  post_answer = R"({"op":{"seq":1,"op_id":"ffffffffffffffff","state":"pending"},"page_version":2})";
  auto other = t.Post(base::Context(), Append(6), 3);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kErrUnreachable));
}

TEST(Transport, PagesTheDropletDoesNotHold) {
  FakeProxy p;
  std::function<base::Result<std::string>()> page;
  // Looks page up at each call, so the loop below can swap the answer without building a new
  // transport.
  p.answer = [&](std::string_view, const restproxy::Params&) { return page(); };
  RESTTransport t(p.Caller());
  struct Case {
    std::function<base::Result<std::string>()> page;
    std::string want;
  } cases[] = {
      {[] { return base::Fail(ProxyErr(404, R"({"error":"page not found"})", "not_found")); },
       "rejected:not_on_droplet"},
      {[] { return base::Fail(ProxyErr(404, R"({"error":"nope"})", "not_found")); }, kErrNoEdits.Text()},
      {[]() -> base::Result<std::string> { return R"({"page":null})"; }, "rejected:not_on_droplet"},
      {[]() -> base::Result<std::string> {
         return R"({"page":{"body":"- a","version":1,"status":"archived"}})";
       },
       "rejected:not_on_droplet"},
      {[]() -> base::Result<std::string> { return "<html>"; }, kErrUnreachable.Text()},
  };
  for (auto& c : cases) {
    page = c.page;
    // An op on a line always reads the page first, and each case fails there, so the function
    // never has to answer a post.
    auto r = t.Post(base::Context(), OnLine(1, "close"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(Describe(r.error()), c.want);
  }
}

TEST(Transport, ListPagesAndRecords) {
  FakeProxy p;
  int pages = 0;
  // Works as a switch: 0 echoes the cursor back, and any other value moves it on by 200 per page.
  std::int64_t next_after = 0;
  std::size_t per_page = 200;
  p.answer = [&](std::string_view, const restproxy::Params& params) -> base::Result<std::string> {
    ++pages;
    json ops = json::array();
    for (std::size_t i = 0; i < per_page; ++i)
      ops.push_back({{"op_id", Id(static_cast<int>(i))}, {"seq", i}});
    if (per_page > 0) {
      // The first two records are replaced to show a rejection and a landing; the rest carry no
      // state and come out with an empty one.
      ops[0] = {
          {"op_id", Id(0)}, {"state", "rejected"}, {"reason", "nope"}, {"current_line", "- * tea  time"}};
      ops[1] = {{"op_id", Id(1)}, {"state", "applied"}, {"applied_version", 4}};
    }
    std::int64_t after = std::stoll(params.at("after"));
    return json{
        {"ops", ops}, {"next_after", next_after == 0 ? after : after + 200}, {"phone_can_apply", "yes"}}
        .dump();
  };
  RESTTransport t(p.Caller());
  // 200 records whose next_after equals the cursor: one page.
  auto one = t.List(base::Context(), 10);
  ASSERT_TRUE(one);
  // The page is full, so only the cursor standing still at 10 ends the call.
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(one->Ops.size(), 200u);
  EXPECT_EQ(one->Phone, "yes");
  EXPECT_EQ(one->Ops[0].Reject, "declined");
  ASSERT_TRUE(one->Ops[0].Current);
  // Only the leading "- " is taken off; the star and the double space stay.
  EXPECT_EQ(one->Ops[0].Current->text, "* tea  time");
  EXPECT_EQ(one->Ops[0].Current->line_id, wikipage::LineID("- * tea  time"));
  EXPECT_EQ(one->Ops[1].State, "landed");
  EXPECT_EQ(one->Ops[1].PageVersion, 4);
  EXPECT_EQ(one->Ops[2].State, "");
  // Always full pages that move on: 25 pages, then the call ends with what it read.
  pages = 0;
  next_after = 1;
  auto many = t.List(base::Context(), 0);
  ASSERT_TRUE(many);
  EXPECT_EQ(pages, 25);
  // 25 pages of 200. The same ids return on each page and are kept, as List doesn't remove
  // repeats.
  EXPECT_EQ(many->Ops.size(), 5000u);
  // A record of the wrong shape: the whole answer is unreadable.
  p.answer = [](std::string_view, const restproxy::Params&) -> base::Result<std::string> {
    // A seq that is text fails the record, and one bad record fails the whole list.
    return R"({"ops":[{"seq":"x"}],"next_after":0})";
  };
  auto bad = t.List(base::Context(), 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrUnreachable));
}

}  // namespace
}  // namespace quiv::wikiops
