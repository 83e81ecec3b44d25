// The face reads and the parity methods as the local server sees them, on real git repositories
// read through the safe runner: the answers, each refusal with its audit row (or none), and no
// program a hostile repository names ever running.
#include "internal/families/workbench/facereads.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/rpc/error.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Creates missing parent folders and replaces an existing file, so it serves both to create and to
// modify. Binary mode and the string's own length keep NUL bytes intact.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The command goes through a shell unquoted, so arguments with spaces or semicolons must bring
// their own quotes. HOME points at the repository to keep the user's git settings out. Output is
// discarded, so a failure shows only the command.
void Sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + dir +
                     "' git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + cmd +
                     " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// One recorded audit call. The fields stand in the order of the audit callback's parameters
// because rows are built by position.
struct Row {
  std::string sid, kind;
  int64_t bytes;
  std::string outcome, why;
};

// Gives each test its own temporary tree, one session record per folder, and the handlers bound to
// a recording wire. Tests change enabled_ and health_ between calls and read rows_ afterwards; the
// configured callbacks capture the fixture, so such changes take effect on the next call.
class FaceReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/facereads-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Keeps the runner's work folder inside the temporary root, so TearDown removes it as well.
    workbench::SetGitWorkDir(root_ + "/gitwork");
    // A repository with every kind of change: modified, added, deleted, binary, renamed, untracked.
    repo_ = root_ + "/repo";
    fs::create_directories(repo_);
    Sh(repo_, "init -q");
    Put(repo_ + "/keep.txt", "one\ntwo\n");
    Put(repo_ + "/gone.txt", "bye\n");
    Put(repo_ + "/old.txt", "moved\n");
    // The length is given because the text starts with a NUL, at which a plain C string would end
    // and leave the file empty. The NUL also makes git treat the file as binary.
    Put(repo_ + "/pic.bin", std::string("\x00\x01\x02", 3));
    Sh(repo_, "add -A");
    Sh(repo_, "commit -qm base");
    // Replaces the second line and appends a third, which counts as 2 lines added and 1 removed.
    Put(repo_ + "/keep.txt", "one\nTWO\nthree\n");
    fs::remove(repo_ + "/gone.txt");
    // A staged rename; the tests expect it as old.txt deleted and new.txt added, not as one
    // renamed entry.
    Sh(repo_, "mv old.txt new.txt");
    Put(repo_ + "/pic.bin", std::string("\x00\x03\x04\x05", 4));
    Put(repo_ + "/added.txt", "fresh\n");
    // Staging is what separates added.txt, reported as added, from notes.md below, which is never
    // staged and is reported as untracked.
    Sh(repo_, "add added.txt");
    Put(repo_ + "/notes.md", "untracked\n");
    fs::create_directories(root_ + "/outside");
    Put(root_ + "/outside/secret.txt", "outside\n");
    // The link sits inside the repository while its target lies outside, so following it would
    // bring in text from beyond the session's folder.
    fs::create_symlink(root_ + "/outside/secret.txt", repo_ + "/link.txt");

    plain_ = root_ + "/plain";
    fs::create_directories(plain_);
    Put(plain_ + "/a.txt", "a\n");

    // A repository whose settings would run programs on read, each leaving a marker.
    hostile_ = root_ + "/hostile";
    fs::create_directories(hostile_);
    Sh(hostile_, "init -q");
    Put(hostile_ + "/a.txt", "a\n");
    Sh(hostile_, "add -A");
    Sh(hostile_, "commit -qm base");
    // The file differs from its commit, so a diff has content to read and a reason to consult the
    // diff driver named below.
    Put(hostile_ + "/a.txt", "b\n");
    Put(hostile_ + "/.gitattributes", "*.txt diff=x\n");
    // The settings come after add and commit on purpose: those commands would consult the
    // fsmonitor themselves, leave the marker during setup, and make TearDown fail without any read
    // being at fault.
    Sh(hostile_, "config core.fsmonitor 'touch " + root_ + "/fsmonitor-ran; false'");
    Sh(hostile_, "config diff.x.textconv 'touch " + root_ + "/textconv-ran; cat'");
    // One whose attributes name a content filter: refused outright.
    filter_ = root_ + "/filter";
    fs::create_directories(filter_);
    Sh(filter_, "init -q");
    Put(filter_ + "/a.txt", "a\n");
    Sh(filter_, "add -A");
    Sh(filter_, "commit -qm base");
    // Attribute and filter also follow the commit, since git add would run the clean command on
    // a.txt.
    Put(filter_ + "/.gitattributes", "*.txt filter=x\n");
    Sh(filter_, "config filter.x.clean 'touch " + root_ + "/filter-ran; cat'");
    // One whose objects are gone: git itself cannot read it.
    broken_ = root_ + "/broken";
    fs::create_directories(broken_);
    Sh(broken_, "init -q");
    Put(broken_ + "/a.txt", "a\n");
    Sh(broken_, "add -A");
    Sh(broken_, "commit -qm base");
    Put(broken_ + "/a.txt", "b\n");
    fs::remove_all(broken_ + "/.git/objects");
    // The empty folder is put back because git does not recognise a repository without an objects
    // folder. The case would then turn from git_unreadable into not_a_repository.
    fs::create_directories(broken_ + "/.git/objects");
    // Needs no repository: the git callback below recognises this folder by its path and fails
    // before git is started.
    slow_ = root_ + "/slow";
    fs::create_directories(slow_);

    for (auto& [sid, dir] : std::map<std::string, std::string>{{"s-repo", repo_},
                                                               {"s-plain", plain_},
                                                               {"s-hostile", hostile_},
                                                               {"s-filter", filter_},
                                                               {"s-broken", broken_},
                                                               {"s-slow", slow_}}) {
      workbench::Record r;
      r.sid = sid;
      r.kind = "claude";
      r.cwd = dir;
      recs_[sid] = r;
    }
    // Sequence numbers start at 1 and the roles alternate: 1 and 3 are the user's, 2 is the
    // assistant's.
    for (int i = 1; i <= 3; ++i) {
      workbench::Item it;
      it.seq = i;
      it.kind = "message";
      it.role = i % 2 ? "user" : "assistant";
      it.text = "line " + std::to_string(i);
      items_.push_back(it);
    }

    FaceReadsConfig fc;
    fc.enabled = [this] { return enabled_; };
    fc.session = [this](const std::string& sid) -> base::Result<workbench::Record> {
      auto it = recs_.find(sid);
      if (it == recs_.end()) return base::Fail(workbench::kErrNoSession);
      return it->second;
    };
    // Ignores the sid, so all sessions share one transcript and whatever health_ holds at the time
    // of the call.
    fc.items = [this](const std::string&) {
      workbench::Health h;
      h.state = health_;
      return std::make_pair(items_, h);
    };
    fc.audit = [this](const std::string& sid, const std::string& kind, int64_t bytes,
                      const std::string& outcome, const std::string& why) {
      rows_.push_back({sid, kind, bytes, outcome, why});
    };
    // The one failure no real repository makes on demand: a read past its deadline.
    fc.git = [this](const std::string& dir,
                    const std::vector<std::string>& args) -> base::Result<std::string> {
      if (dir == slow_) return base::Fail(workbench::kErrTooSlow);
      return workbench::DefaultGit(dir, args);
    };
    phonereads::Resume resume;
    // This folder does not exist yet; the resume test creates it by writing session files below
    // it.
    resume.projects = root_ + "/home/.claude/projects";
    // Only g-repo is granted. Any other id gives the one error that ResumeList turns into
    // grant_required.
    resume.grants = [this](const std::string& id) -> base::Result<std::string> {
      if (id == "g-repo") return repo_;
      return base::Fail(phonereads::kErrNoRepoGrant);
    };
    resume.live = [](const std::string&) { return false; };
    fc.resume = std::move(resume);
    phonereads::Completer comp;
    // The session lookup and the git callback are copied out of fc, so both must be set before
    // this point and fc moved only afterwards.
    comp.sessions = fc.session;
    comp.home = root_ + "/home";
    comp.git = fc.git;
    fc.complete = std::move(comp);
    reads_ = std::make_shared<FaceReads>(std::move(fc));
    // The wire is captured by value, so the registering callback shares ownership of it and does
    // not depend on the fixture.
    Binder b([w = wire_](std::string m, rpc::Handler h) { w->Register(std::move(m), std::move(h)); }, keep_);
    reads_->BindParity(b);
    reads_->BindReads(b);
  }
  void TearDown() override {
    // Runs after every test, so any read of the hostile or filter repository is checked without a
    // line in the test itself. It must precede remove_all, which would delete the markers.
    for (const char* m : {"fsmonitor-ran", "textconv-ran", "filter-ran"})
      EXPECT_FALSE(fs::exists(root_ + "/" + m)) << m;
    fs::remove_all(root_);
  }

  struct Answer : familykit::Answer {
    // An application error gives its reason, such as not_found; any other error gives its number
    // as text, so a failed comparison still prints something useful.
    std::string Code() const {
      return error.code == rpc::kAppError && error.problem ? error.problem->reason
                                                           : std::to_string(error.code);
    }
  };
  Answer Call(const std::string& method, const json& params) {
    familykit::CallOptions o;
    o.kind = "app";
    o.peer_verified = false;
    o.gate = false;  // the reads alone, without a Node
    Answer a;
    // The harness returns the base answer; assigning through a base reference fills that part of
    // the derived one, which adds only Code.
    static_cast<familykit::Answer&>(a) = familykit::FamilyHarness(nullptr, wire_).Call(method, params, o);
    return a;
  }

  std::string root_, repo_, plain_, hostile_, filter_, broken_, slow_;
  std::map<std::string, workbench::Record> recs_;
  std::vector<workbench::Item> items_;
  std::string health_ = "ok";
  bool enabled_ = true;
  std::vector<Row> rows_;
  // The binder is given only weak pointers to the reads, so this member keeps the object alive for
  // the calls.
  std::shared_ptr<FaceReads> reads_;
  std::shared_ptr<const int> keep_ = std::make_shared<const int>(0);
  std::shared_ptr<core::RecordingWire> wire_ = std::make_shared<core::RecordingWire>();
};

TEST_F(FaceReadsTest, ChangesAndPatchesOfARealRepository) {
  auto ch = Call("wb.changes.get", {{"sid", "s-repo"}});
  ASSERT_TRUE(ch.ok) << ch.error.message;
  std::map<std::string, json> by;
  // Indexed by path so that the checks do not depend on the order git lists the files in.
  for (auto& f : ch.result["files"]) by[f["path"]] = f;
  EXPECT_EQ(by["keep.txt"]["status"], "modified");
  EXPECT_EQ(by["keep.txt"]["added"], 2);
  EXPECT_EQ(by["keep.txt"]["removed"], 1);
  EXPECT_EQ(by["added.txt"]["status"], "added");
  EXPECT_EQ(by["gone.txt"]["status"], "deleted");
  EXPECT_EQ(by["old.txt"]["status"], "deleted");
  EXPECT_EQ(by["new.txt"]["status"], "added");
  EXPECT_EQ(by["pic.bin"]["binary"], true);
  EXPECT_EQ(by["notes.md"]["status"], "untracked");
  EXPECT_EQ(ch.result["branch"], "main");
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].kind, "face_changes");
  EXPECT_EQ(rows_[0].outcome, "ok");
  // The audited size must equal the length of the serialised answer, which ties the row to what
  // the client received.
  EXPECT_EQ(rows_[0].bytes, static_cast<int64_t>(ch.result.dump().size()));

  auto d = Call("wb.diff.get", {{"sid", "s-repo"}, {"path", "keep.txt"}});
  ASSERT_TRUE(d.ok);
  EXPECT_NE(d.result["patch"].get<std::string>().find("+TWO\n"), std::string::npos);
  auto u = Call("wb.diff.get", {{"sid", "s-repo"}, {"path", "notes.md"}});
  ASSERT_TRUE(u.ok);
  // An untracked file has no old side, so its patch starts at -0,0 and shows the whole file as
  // added, here a single line.
  EXPECT_EQ(u.result["patch"], "@@ -0,0 +1,1 @@\n+untracked\n");
  auto bin = Call("wb.diff.get", {{"sid", "s-repo"}, {"path", "pic.bin"}});
  ASSERT_TRUE(bin.ok);
  EXPECT_EQ(bin.result["binary"], true);
  // A binary change is told by its flag alone; the patch stays empty.
  EXPECT_EQ(bin.result["patch"], "");
  // An untracked link to a file outside the folder shows git's view of a link, never the file.
  auto l = Call("wb.diff.get", {{"sid", "s-repo"}, {"path", "link.txt"}});
  if (l.ok) EXPECT_EQ(l.result["patch"].get<std::string>().find("outside"), std::string::npos);
  // One row for the changes and one for each of the four diffs. The link's diff counts whether it
  // was answered or refused, since both leave a row.
  ASSERT_EQ(rows_.size(), 5u);
  EXPECT_EQ(rows_[1].kind, "face_diff");

  // The hostile repository is read without any of its programs (TearDown checks the markers).
  auto h = Call("wb.changes.get", {{"sid", "s-hostile"}});
  // Reading the folder without its programs and refusing it are both accepted; what must not
  // happen is a marker file.
  EXPECT_TRUE(h.ok || h.Code() == "git_runs_program") << h.Code();
  auto hd = Call("wb.diff.get", {{"sid", "s-hostile"}, {"path", "a.txt"}});
  EXPECT_TRUE(hd.ok || hd.Code() == "git_runs_program") << hd.Code();
}

TEST_F(FaceReadsTest, RefusalsAndTheirAuditRows) {
  // One refused call with its expected error and audit reason. The off flag turns the workbench
  // off for that case alone.
  struct Case {
    const char* name;
    const char* method;
    json params;
    bool off;
    std::string code, message;
    bool retryable;
    std::string audit_why;  // empty: no row
  };
  // Shared by the malformed paths and the missing file, so the client cannot tell from the answer
  // which check refused it.
  const std::string not_change = "that file is not among the changes";
  // The path new.txt/../keep.txt would resolve to a changed file, yet is refused for its ".."
  // element. The NUL case passes a length of 10, 8 for keep.txt plus the NUL and the x, because a
  // plain literal would be cut to the valid name keep.txt.
  Case cases[] = {
      {"workbench off",
       "wb.changes.get",
       {{"sid", "s-repo"}},
       true,
       "workbench_off",
       "Workbench is off",
       false,
       ""},
      {"off before the lookup",
       "wb.transcript.get",
       {{"sid", "nope"}},
       true,
       "workbench_off",
       "Workbench is off",
       false,
       ""},
      {"unknown sid",
       "wb.diff.get",
       {{"sid", "nope"}, {"path", "keep.txt"}},
       false,
       "not_found",
       "no such session",
       false,
       ""},
      {"not a change",
       "wb.diff.get",
       {{"sid", "s-repo"}, {"path", "nothere.txt"}},
       false,
       "not_found",
       not_change,
       false,
       "not_a_change"},
      {"unchanged file",
       "wb.diff.get",
       {{"sid", "s-repo"}, {"path", "new.txt/../keep.txt"}},
       false,
       "not_found",
       not_change,
       false,
       "not_a_change"},
      {"climbs out",
       "wb.diff.get",
       {{"sid", "s-repo"}, {"path", "../outside/secret.txt"}},
       false,
       "not_found",
       not_change,
       false,
       "not_a_change"},
      {"absolute",
       "wb.diff.get",
       {{"sid", "s-repo"}, {"path", root_ + "/repo/keep.txt"}},
       false,
       "not_found",
       not_change,
       false,
       "not_a_change"},
      {"NUL",
       "wb.diff.get",
       {{"sid", "s-repo"}, {"path", std::string("keep.txt\0x", 10)}},
       false,
       "not_found",
       not_change,
       false,
       "not_a_change"},
      {"line feed",
       "wb.diff.get",
       {{"sid", "s-repo"}, {"path", "keep.txt\nx"}},
       false,
       "not_found",
       not_change,
       false,
       "not_a_change"},
      {"runs a program",
       "wb.changes.get",
       {{"sid", "s-filter"}},
       false,
       "git_runs_program",
       "this folder's git settings run a program on read; Quivlets will not run it",
       false,
       "repo_runs_program"},
      {"too slow",
       "wb.changes.get",
       {{"sid", "s-slow"}},
       false,
       "git_slow",
       "reading this folder's changes took too long",
       true,
       "git_slow"},
      {"unreadable",
       "wb.changes.get",
       {{"sid", "s-broken"}},
       false,
       "git_unreadable",
       "git could not read this folder's changes",
       false,
       "git_unreadable"},
      {"not a repository",
       "wb.changes.get",
       {{"sid", "s-plain"}},
       false,
       "invalid_state",
       "that folder is not a git repository",
       false,
       "not_a_repository"},
      {"diff outside a repository",
       "wb.diff.get",
       {{"sid", "s-plain"}, {"path", "a.txt"}},
       false,
       "invalid_state",
       "that folder is not a git repository",
       false,
       "not_a_repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows and switch are set afresh for each case, so the order of the table does not matter and
    // a row can only come from the call below.
    rows_.clear();
    enabled_ = !c.off;
    auto a = Call(c.method, c.params);
    ASSERT_FALSE(a.ok);
    // The problem is optional, so it is asserted before the checks below dereference it.
    ASSERT_TRUE(a.error.problem);
    EXPECT_EQ(a.Code(), c.code);
    EXPECT_EQ(a.error.problem->message, c.message);
    EXPECT_EQ(a.error.problem->retryable, c.retryable);
    if (c.audit_why.empty()) {
      // The switch and the session lookup refuse before an audit callback exists, hence no row at
      // all.
      EXPECT_TRUE(rows_.empty());
    } else {
      ASSERT_EQ(rows_.size(), 1u);
      EXPECT_EQ(rows_[0].outcome, "refused");
      EXPECT_EQ(rows_[0].why, c.audit_why);
      // Refused rows carry the constant that FaceGitFail passes, whatever the length of the
      // message.
      EXPECT_EQ(rows_[0].bytes, 4);
    }
  }
  // An empty id is no identifier at all: the contract's decoding refuses it before any lookup.
  rows_.clear();
  enabled_ = true;
  auto empty = Call("wb.transcript.get", {{"sid", ""}});
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.error.code, rpc::kInvalidParams);
  EXPECT_TRUE(rows_.empty());
}

TEST_F(FaceReadsTest, TranscriptFromTheTopPastTheEndAndAnUnknownSchema) {
  // Without from_seq the read starts at 0, below the first sequence number, and so returns all
  // three items.
  auto top = Call("wb.transcript.get", {{"sid", "s-repo"}});
  ASSERT_TRUE(top.ok);
  ASSERT_EQ(top.result["items"].size(), 3u);
  EXPECT_EQ(top.result["items"][0]["seq"], 1);
  EXPECT_EQ(top.result["items"][0]["text"], "line 1");
  EXPECT_EQ(top.result["has_more"], false);
  EXPECT_EQ(top.result["schema"], "ok");
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].kind, "face_transcript");
  EXPECT_EQ(rows_[0].bytes, static_cast<int64_t>(top.result.dump().size()));

  // A start beyond the last item, 99 against 3, is an empty answer and not an error.
  auto past = Call("wb.transcript.get", {{"sid", "s-repo"}, {"from_seq", 99}});
  ASSERT_TRUE(past.ok);
  EXPECT_TRUE(past.result["items"].empty());
  EXPECT_EQ(past.result["has_more"], false);

  // An unrecognised schema changes only the reported state, from unknown_schema to unknown; the
  // items are still served. from_seq is inclusive, so starting at 2 gives items 2 and 3.
  health_ = "unknown_schema";
  auto unk = Call("wb.transcript.get", {{"sid", "s-repo"}, {"from_seq", 2}});
  ASSERT_TRUE(unk.ok);
  EXPECT_EQ(unk.result["schema"], "unknown");
  EXPECT_EQ(unk.result["items"].size(), 2u);
}

TEST_F(FaceReadsTest, ResumeListAndCompletion) {
  // Session files are looked up in a folder named after the repository's path, so the test derives
  // the name with the same function.
  std::string key = phonereads::ProjectName(repo_);
  std::string dir = root_ + "/home/.claude/projects/" + key + "/";
  // One with a prompt and a branch; one whose summary is only blanks and that names no branch.
  Put(dir + "11111111-1111-4111-8111-111111111111.jsonl", json({{"type", "user"},
                                                                {"cwd", repo_},
                                                                {"gitBranch", "main"},
                                                                {"message", {{"content", "fix the build"}}}})
                                                                  .dump() +
                                                              "\n");
  Put(dir + "22222222-2222-4222-a222-222222222222.jsonl",
      json({{"type", "summary"}, {"cwd", repo_}, {"summary", "   "}}).dump() + "\n");
  auto r = Call("wb.resume.list", {{"repo_grant_id", "g-repo"}});
  ASSERT_TRUE(r.ok);
  std::map<std::string, json> by;
  // Keyed by session id, as the order of the list is not what is tested here.
  for (auto& s : r.result["sessions"]) by[s["claude_session_id"]] = s;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by["11111111-1111-4111-8111-111111111111"]["title"], "fix the build");
  EXPECT_EQ(by["11111111-1111-4111-8111-111111111111"]["branch"], "main");
  auto bare = by["22222222-2222-4222-a222-222222222222"];
  // Exactly two fields, the id and the time: the blank summary and the missing branch must be
  // absent, not sent as empty strings.
  EXPECT_EQ(bare.size(), 2u) << bare.dump();
  EXPECT_TRUE(bare.contains("updated_at"));
  // The closing Z marks the time as UTC.
  EXPECT_EQ(bare["updated_at"].get<std::string>().back(), 'Z');

  auto g = Call("wb.resume.list", {{"repo_grant_id", "g-other"}});
  ASSERT_FALSE(g.ok);
  EXPECT_EQ(g.Code(), "grant_required");
  EXPECT_EQ(g.error.problem->message, "that folder was not granted at the laptop");
  EXPECT_FALSE(g.error.problem->retryable);

  // Completion: at most the default without a limit; nothing outside the session's folder.
  for (int i = 0; i < 30; ++i) Put(repo_ + "/many/f" + std::to_string(i) + ".txt", "x\n");
  auto c = Call("wb.complete", {{"sid", "s-repo"}, {"kind", "file"}, {"prefix", "many/"}});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.result["items"].size(), 20u);
  // Each suggestion is an @ followed by the path relative to the session's folder. Only the start
  // is compared, which leaves open which file comes first.
  EXPECT_EQ(c.result["items"][0]["text"].get<std::string>().rfind("@many/f", 0), 0u);
  // secret.txt does exist in the outside folder, so a completion that climbed there would show its
  // name. The call must still succeed; an empty list passes.
  for (const char* prefix : {"../outside/", "/etc/", "@../"}) {
    auto out = Call("wb.complete", {{"sid", "s-repo"}, {"kind", "file"}, {"prefix", prefix}});
    ASSERT_TRUE(out.ok);
    for (auto& it : out.result["items"])
      EXPECT_EQ(it["text"].get<std::string>().find("secret"), std::string::npos) << prefix;
  }
  for (json p : {json{{"sid", "nope"}, {"kind", "file"}, {"prefix", ""}},
                 json{{"sid", "s-repo"}, {"kind", "other"}, {"prefix", ""}}}) {
    auto bad = Call("wb.complete", p);
    ASSERT_FALSE(bad.ok);
    // The unknown session and the unknown kind need not fail at the same stage. A refusal without
    // a problem record is accepted, while one that has it must read as an unknown session.
    if (bad.error.problem) {
      EXPECT_EQ(bad.Code(), "not_found");
      EXPECT_EQ(bad.error.problem->message, "no such session");
    }
  }
}

}  // namespace
}  // namespace quiv::families
