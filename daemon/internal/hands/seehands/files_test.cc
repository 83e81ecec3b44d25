// The see hands through the engine on real folders: listing and reading limits, search by name and
// text, protected names, and folders or files swapped under the hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"

namespace quiv::seehands {
namespace {

using hands::Call;
using hands::Result;

void Write(const std::string& p, std::string_view data) { hands::PutFile(p, data); }

class FilesTest : public ::testing::Test {
 protected:
  // Each test starts with its own home, a resumed engine and one grant on Documents that allows
  // reading and search.
  void SetUp() override {
    home_ = root_ / "home/ada";
    docs_ = home_ + "/Documents";
    std::filesystem::create_directories(docs_);
    hands::Config cfg = hands::LaptopConfig(home_, clk_);
    cfg.surface = surface_;
    auto e = hands::Engine::New(cfg);
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
    ASSERT_TRUE(Register(engine_.get()));
    // Only the three file tools, since no screen or clipboard source is passed to Register.
    EXPECT_EQ(engine_->Registered(), 3);
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(engine_->Resume(*t));
    auto g = engine_->Grants()->Add(docs_, "read", true);
    ASSERT_TRUE(g) << g.error();
    grant_ = *g;
  }

  // Builds a call with a fresh id. Untainted calls also get a fresh turn, so an earlier result
  // cannot make a later call wait for a card.
  Call MakeCall(const std::string& tool, nlohmann::json args, bool tainted = false) {
    Call c;
    c.id = "c" + std::to_string(++next_);
    c.tool = tool;
    c.args = args.dump();
    c.turn_id = tainted ? "tainted" : "turn-" + c.id;  // a listing with entries taints its turn
    c.server_tainted = tainted;
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    return c;
  }

  // Covers calls that the engine must answer with "ok"; the hand may still say in its data that
  // nothing was listed or read.
  Result Do(const std::string& tool, nlohmann::json args) {
    Result r = engine_->Handle({}, MakeCall(tool, std::move(args)));
    EXPECT_EQ(r.status, "ok") << r.reason;
    return r;
  }

  // A tainted call waits for its card; `meanwhile` runs before the approval.
  Result WithCard(const std::string& tool, nlohmann::json args, const std::function<void()>& meanwhile) {
    Call c = MakeCall(tool, std::move(args), true);
    Result r;
    // Handle does not return until the card is answered, so it runs on its own thread while this
    // one plays the user. The result is read only after join, which makes the shared r free of
    // races.
    std::thread t([&] { r = engine_->Handle({}, c); });
    hands::Card card = surface_->Wait();
    meanwhile();
    auto tok = engine_->IssueWitness(card.id, "shortcut", 0);
    // The approval carries the digest of the card that was shown, so a change made by `meanwhile`
    // is met by the engine after the user has agreed.
    EXPECT_TRUE(engine_->Approve(card.id, card.digest, "laptop", *tok));
    t.join();
    return r;
  }

  // Members are destroyed in reverse order, so the engine goes before the folder it works on.
  hands::TestDir root_;
  std::string home_, docs_;
  int next_ = 0;
  hands::Grant grant_;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<hands::WaitingSurface> surface_ = std::make_shared<hands::WaitingSurface>();
  std::unique_ptr<hands::Engine> engine_;
};

// Seven entries are made and four may appear. The key file is a hardline name, .env is hidden, and
// the name with U+2028 is refused by NameOK.
TEST_F(FilesTest, ListingShowsVisibleEntriesOnly) {
  Write(docs_ + "/a.txt", "hello");
  Write(docs_ + "/id_rsa", "key");
  Write(docs_ + "/.env", "SECRET=1");
  Write(docs_ + "/bad\u2028name", "x");
  std::filesystem::create_directory(docs_ + "/sub");
  ::symlink("a.txt", (docs_ + "/lnk").c_str());
  ::mkfifo((docs_ + "/pipe").c_str(), 0600);
  Result r = Do("laptop_files_list", {{"path", "~/Documents"}});
  const auto& d = r.data;
  EXPECT_EQ(d["path"], "~/Documents");
  EXPECT_EQ(d["listed"], true);
  EXPECT_EQ(d["truncated"], false);
  // Only the unprintable name is counted; hidden and protected entries are dropped without a trace
  // in the answer.
  EXPECT_EQ(d["skipped_names"], 1);
  ASSERT_EQ(d["entries"].size(), 4u) << d.dump();
  // Entries come sorted by bytes: a.txt, lnk, pipe, sub. The link is reported as a link rather
  // than as the file it points to.
  EXPECT_EQ(d["entries"][0]["name"], "a.txt");
  EXPECT_EQ(d["entries"][0]["kind"], "file");
  EXPECT_EQ(d["entries"][0]["size"], 5);
  EXPECT_EQ(d["entries"][0]["modified"].get<std::string>().back(), 'Z');
  EXPECT_EQ(d["entries"][1]["kind"], "link");
  EXPECT_EQ(d["entries"][2]["kind"], "other");
  EXPECT_EQ(d["entries"][3]["kind"], "folder");
  EXPECT_FALSE(d["entries"][3].contains("size"));

  // Listing a file succeeds as a call and gives the reason in its data, while an empty path or
  // arguments that are no object are refused as bad_args.
  Result file = Do("laptop_files_list", {{"path", docs_ + "/a.txt"}});
  EXPECT_EQ(file.data,
            (nlohmann::json{{"path", docs_ + "/a.txt"}, {"listed", false}, {"reason", "not_a_folder"}}));
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_list", {{"path", ""}})).reason, "bad_args");
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_list", nlohmann::json::array())).reason, "bad_args");
}

TEST_F(FilesTest, ListingLimits) {
  std::filesystem::create_directories(docs_ + "/many");
  // The names are padded with zeros so that sorting by name equals sorting by number. With 501
  // files the last one kept is f0499, and f0500 sets truncated.
  for (int i = 0; i < 501; ++i) Write(fmt::format("{}/many/f{:04d}", docs_, i), "");
  Result r = Do("laptop_files_list", {{"path", docs_ + "/many"}});
  EXPECT_EQ(r.data["entries"].size(), 500u);
  EXPECT_EQ(r.data["entries"][499]["name"], "f0499");
  EXPECT_EQ(r.data["truncated"], true);

  // Only hidden names: nothing listed, and not truncated while the folder is read whole.
  std::filesystem::create_directories(docs_ + "/hidden");
  for (int i = 0; i < 10; ++i) Write(fmt::format("{}/hidden/.h{}", docs_, i), "");
  Result h = Do("laptop_files_list", {{"path", docs_ + "/hidden"}});
  EXPECT_TRUE(h.data["entries"].empty());
  EXPECT_EQ(h.data["truncated"], false);
  EXPECT_FALSE(h.data.contains("skipped_names"));
  // A folder with as many names as a listing reads counts as cut short even when all are hidden.
  for (size_t i = 10; i < kListRead; ++i) {
    int fd = ::open(fmt::format("{}/hidden/.h{}", docs_, i).c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
  }
  Result full = Do("laptop_files_list", {{"path", docs_ + "/hidden"}});
  EXPECT_TRUE(full.data["entries"].empty());
  EXPECT_EQ(full.data["truncated"], true);
}

TEST_F(FilesTest, ReadingLimitsAndText) {
  // A file of exactly the limit is complete: it is not truncated and has a hash, which is 32 bytes
  // or 64 hex digits.
  Write(docs_ + "/exact", std::string(kReadLimit, 'a'));
  Result exact = Do("laptop_files_read", {{"path", docs_ + "/exact"}});
  EXPECT_EQ(exact.data["read"], true);
  EXPECT_EQ(exact.data["truncated"], false);
  EXPECT_EQ(exact.data["size"], kReadLimit);
  EXPECT_EQ(exact.data["sha256"].get<std::string>().size(), 64u);

  Write(docs_ + "/over", std::string(kReadLimit - 1, 'a') + "é");  // é starts at the last allowed byte
  Result over = Do("laptop_files_read", {{"path", docs_ + "/over"}});
  // The file has 262145 bytes. The first 262144 end in the first half of é, CutRune drops that
  // byte, and 262143 remain as text, while size still gives the whole file.
  EXPECT_EQ(over.data["truncated"], true);
  EXPECT_EQ(over.data["size"], kReadLimit + 1);
  EXPECT_EQ(over.data["text"].get<std::string>().size(), kReadLimit - 1);
  EXPECT_FALSE(over.data.contains("sha256"));

  // The length is passed explicitly because the NUL would otherwise end the literal after "ab".
  Write(docs_ + "/bin", std::string("ab\0cd", 5));
  Result bin = Do("laptop_files_read", {{"path", docs_ + "/bin"}});
  EXPECT_EQ(bin.data,
            (nlohmann::json{{"path", docs_ + "/bin"}, {"read", false}, {"reason", "not_text"}, {"size", 5}}));

  std::filesystem::create_directory(docs_ + "/dir");
  EXPECT_EQ(Do("laptop_files_read", {{"path", docs_ + "/dir"}}).data["reason"], "not_a_file");
  // A protected file named directly is refused with a reason, unlike in a listing, where it is
  // just absent.
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_read", {{"path", docs_ + "/.env"}})).reason,
            "hardline");
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_read", {{"path", docs_ + "/id_rsa"}})).reason,
            "hardline");
}

// Covers tails with one of two, two of three and three of four bytes present, which are cut,
// against complete, broken and empty input, which comes back unchanged.
TEST(CutRune, DropsOnlyAnIncompleteTail) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab\xC3", "ab"},           {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"a\xE6\xBC", "a"},         {"a\xF0\x9F\x98", "a"},
      {"a\xE0\x80", "a\xE0\x80"},  // an impossible second byte: left whole
      {"a\xBF\xBF", "a\xBF\xBF"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutRune(c.in), c.out) << base::HexEncode(c.in);
}

TEST_F(FilesTest, SearchByNameAndText) {
  Write(docs_ + "/ANNUAL_REPORT.txt", "nothing");
  // The word stands on two lines, but only the first match is reported. The tab survives in the
  // snippet and the \x01 is dropped.
  Write(docs_ + "/notes.txt", "one\ntwo\nthe report\tis due\x01\nanother report");
  Write(docs_ + "/deep/er/x.md", "Report here");
  Write(docs_ + "/.hidden/report", "report");
  Write(docs_ + "/id_rsa", "report");
  // Over the size limit by the length of the word, so its content is never searched, while the
  // next large file is found by name alone.
  Write(docs_ + "/big.txt", std::string(kSearchFileMax, 'x') + "report");
  Write(docs_ + "/big_report.bin", std::string(kSearchFileMax + 1, 'x'));
  Result r = Do("laptop_files_search", {{"query", "  RePort "}});
  // The echoed query is trimmed but keeps its case; only the comparison is made in lowercase.
  EXPECT_EQ(r.data["query"], "RePort");
  EXPECT_EQ(r.data["truncated"], false);
  // The five are the two large files, the annual report, the notes and x.md. A large file counts
  // as visited even though its content is skipped; the hidden folder and the protected key are
  // passed over before the count.
  EXPECT_EQ(r.data["scanned"], 5);
  // The order is that of the walk, sorted by bytes, so the uppercase name comes first.
  nlohmann::json want = nlohmann::json::array({
      {{"path", docs_ + "/ANNUAL_REPORT.txt"}, {"match", "name"}},
      {{"path", docs_ + "/big_report.bin"}, {"match", "name"}},
      {{"path", docs_ + "/deep/er/x.md"}, {"match", "text"}, {"line", 1}, {"snippet", "Report here"}},
      {{"path", docs_ + "/notes.txt"}, {"match", "text"}, {"line", 3}, {"snippet", "the report\tis due"}},
  });
  EXPECT_EQ(r.data["hits"], want) << r.data.dump(1);

  Result sub = Do("laptop_files_search", {{"query", "report"}, {"path", docs_ + "/deep"}});
  EXPECT_EQ(sub.data["hits"].size(), 1u);
  // The search walks folders, so a path to a file gives no hits and scans nothing, even though the
  // file contains the word.
  Result file = Do("laptop_files_search", {{"query", "report"}, {"path", docs_ + "/notes.txt"}});
  EXPECT_TRUE(file.data["hits"].empty());
  EXPECT_EQ(file.data["scanned"], 0);

  // One byte over the limit, only whitespace, and a NUL inside the query are all refused alike.
  for (std::string q : {std::string(201, 'q'), std::string(" \t "), std::string("a\0b", 3)}) {
    EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_search", {{"query", q}})).reason, "bad_args");
  }
  // With search switched off on the only grant, Prepare finds no folder to offer. Naming the path
  // skips that step in Prepare, yet the call must be refused for the same reason.
  ASSERT_TRUE(engine_->Grants()->Update(grant_.id, std::nullopt, false, std::nullopt));
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_search", {{"query", "x"}})).reason,
            "search_not_granted");
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_search", {{"query", "x"}, {"path", docs_}})).reason,
            "search_not_granted");
}

// Two folders with 30 matches each pass the limit together but not alone, so this exercises the
// merge in Search rather than the limit inside one walk.
TEST_F(FilesTest, SearchStopsAtFiftyHitsAcrossGrants) {
  std::string more = home_ + "/More";
  std::filesystem::create_directories(more);
  ASSERT_TRUE(engine_->Grants()->Add(more, "read", true));
  for (int i = 0; i < 30; ++i) Write(fmt::format("{}/hit{:02d}", docs_, i), "");
  for (int i = 0; i < 30; ++i) Write(fmt::format("{}/hit{:02d}", more, i), "");
  Result r = Do("laptop_files_search", {{"query", "hit"}});
  ASSERT_EQ(r.data["hits"].size(), kMaxHits);
  EXPECT_EQ(r.data["hits"][0]["path"], docs_ + "/hit00");
  // The first folder fills places 0 to 29 and the second 30 to 49, which makes its twentieth file,
  // hit19, the last.
  EXPECT_EQ(r.data["hits"][49]["path"], more + "/hit19");
  EXPECT_EQ(r.data["truncated"], true);
}

TEST_F(FilesTest, SwapsUnderTheHand) {
  // A link retargeted between the card and the approval is a different card.
  Write(docs_ + "/a.txt", "a");
  Write(docs_ + "/b.txt", "b");
  ::symlink("a.txt", (docs_ + "/current").c_str());
  Result changed = WithCard("laptop_files_read", {{"path", docs_ + "/current"}}, [&] {
    ::unlink((docs_ + "/current").c_str());
    ::symlink("b.txt", (docs_ + "/current").c_str());
  });
  // The approved card named a.txt as the target; after the swap the same path leads to b.txt, so
  // the approval no longer fits.
  EXPECT_EQ(changed.status, "changed");

  // A file swapped for a pipe reads as no file, and nothing blocks.
  Result fifo = WithCard("laptop_files_read", {{"path", docs_ + "/a.txt"}}, [&] {
    ::unlink((docs_ + "/a.txt").c_str());
    ASSERT_EQ(::mkfifo((docs_ + "/a.txt").c_str(), 0600), 0);
  });
  EXPECT_EQ(fifo.status, "ok");
  // ReadRegular sees the pipe in its Lstat and gives up before opening it, which Read reports as
  // an ordinary answer.
  EXPECT_EQ(fifo.data["reason"], "not_a_file");

  // The granted folder replaced by a link after the approval: the hand itself refuses.
  auto resolved = engine_->Grants()->Resolve(docs_ + "/b.txt", false);
  // The resolution is taken while the folder is still in place. Handing it straight to Run below
  // leaves out the engine's own resolving, so only the hand can notice the swap.
  ASSERT_TRUE(resolved);
  // The folder keeps its contents under a new name, and a link at the old path leads to it, so
  // following the link would find the same files.
  std::filesystem::rename(docs_, home_ + "/Elsewhere");
  ::symlink((home_ + "/Elsewhere").c_str(), docs_.c_str());
  for (const char* tool : {"laptop_files_read", "laptop_files_list", "laptop_files_search"}) {
    Files hand(tool,
               tool == std::string("laptop_files_read")   ? "file_read"
               : tool == std::string("laptop_files_list") ? "file_list"
                                                          : "file_search",
               engine_->Grants(), engine_->HardlinePlaces());
    hands::Job job;
    // The kind on the job stays "file_read" for all three, because Run chooses by the kind given
    // to the constructor.
    job.prep.kind = "file_read";
    job.prep.text = "b";
    job.prep.paths = {{docs_ + "/b.txt"}};
    job.resolved = {*resolved};
    hands::Output out;
    auto st = hand.Run({}, job, out);
    ASSERT_FALSE(st) << tool;
    // The three methods open the granted folder first and return that error unchanged, so the text
    // is the same for each tool.
    EXPECT_EQ(st.error().Text(), "seehands: the granted folder is not where it was");
  }
  // Through the engine the moved folder no longer resolves to its grant at all.
  EXPECT_EQ(engine_->Handle({}, MakeCall("laptop_files_read", {{"path", docs_ + "/b.txt"}})).reason,
            "symlink_escape");
}

TEST(Register, NeedsAnEngine) { EXPECT_EQ(Register(nullptr).error().Text(), "seehands: no engine"); }

}  // namespace
}  // namespace quiv::seehands
