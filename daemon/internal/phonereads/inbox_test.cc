// The inbox on a real repository: naming by the bytes, the kinds and sizes, names that climb out, a
// folder swapped for a link, the exclude line and the typed path.
#include "internal/phonereads/inbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/manual.h"
#include "internal/workbench/config.h"
#include "internal/workbench/proc.h"

namespace quiv::phonereads {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "inbox-XXXXXX").string();
    root = fs::canonical(mkdtemp(t.data()));
    repo = root + "/repo";
    fs::create_directories(repo);
    workbench::ProcSpec spec;
    spec.argv = {"git", "init", "-q"};
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + root, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    spec.dir = repo;
    ASSERT_TRUE(workbench::Run(spec, std::chrono::seconds(10)).has_value());
    clk = std::make_shared<clock::ManualClock>(base::FromUnixSeconds(1767225600));  // 2026-01-01T00:00:00Z
    inbox.clock = clk;
    inbox.sessions = [this](const std::string& sid) -> base::Result<workbench::Record> {
      if (sid != "s1") return base::Fail(workbench::kErrNoSession);
      workbench::Record r;
      r.kind = "claude";
      r.cwd = repo;
      return r;
    };
  }
  void TearDown() override { fs::remove_all(root); }

  std::string root, repo;
  std::shared_ptr<clock::ManualClock> clk;
  Inbox inbox;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg";

TEST_F(InboxTest, NamesKindsAndSizes) {
  auto jpg = inbox.PutMime("s1", "IMG_0001", "", kJpeg);
  ASSERT_TRUE(jpg.has_value()) << jpg.error();
  EXPECT_EQ(jpg->name.substr(0, 16), "20260101-000000-");
  EXPECT_EQ(jpg->name.substr(22), "-IMG_0001.jpg");
  EXPECT_EQ(jpg->name.substr(16, 6), jpg->sha256.substr(0, 6));
  EXPECT_EQ(jpg->rel, ".quivlets-inbox/" + jpg->name);
  EXPECT_EQ(jpg->path, repo + "/" + jpg->rel);
  EXPECT_TRUE(jpg->image);
  EXPECT_EQ(Read(jpg->path), kJpeg);
  struct stat st;
  ASSERT_EQ(stat(jpg->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((repo + "/.quivlets-inbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto typed = TypedPath(jpg->path);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->substr(typed->size() - 5), ".jpg ");

  struct Case {
    std::string name;
    std::string bytes;
    base::Error want;
  } refused[] = {
      {"shot.jpg", kPng, kErrFileBytes}, {"notes.txt", std::string(2u << 20, 'a'), kErrFileTooBig},
      {"a.exe", "MZ", kErrFileKind},     {"noext", "???", kErrFileName},
      {"empty.txt", "", kErrFileBytes},  {"nul.txt", std::string("a\0b", 3), kErrFileBytes},
  };
  for (const auto& c : refused) {
    auto r = inbox.PutMime("s1", c.name, "", c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error();
  }
  EXPECT_TRUE(inbox.PutMime("s1", "big.png", "", kPng + std::string(2u << 20, 'p')).has_value());
  EXPECT_FALSE(inbox.PutMime("nope", "a.txt", "", "a").has_value());

  // Names that climb out stay inside with their stem; odd stems are cleaned.
  auto climb = inbox.PutMime("s1", "../../notes.txt", "", "hi\n");
  ASSERT_TRUE(climb.has_value());
  EXPECT_EQ(climb->name.substr(22), "-notes.txt");
  EXPECT_EQ(fs::path(climb->path).parent_path(), repo + "/.quivlets-inbox");
  EXPECT_EQ(CleanFileName("my notes.md")->first, "my_notes");
  EXPECT_EQ(CleanFileName("%%%.md")->first, "file");
  EXPECT_EQ(NameWithExt("scan", "application/pdf; x=y", "no signature"), "scan.pdf");

  // The same bytes twice in one second under one name: stored once, both succeed.
  auto again = inbox.PutMime("s1", "../../notes.txt", "", "hi\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path, climb->path);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(repo + "/.quivlets-inbox")) {
    EXPECT_EQ(e.path().filename().string().rfind(".put-", 0), std::string::npos) << "a temporary file stayed";
    ++files;
  }
  EXPECT_EQ(files, 3u);

  // The exclude line, once.
  std::string ex = Read(repo + "/.git/info/exclude");
  EXPECT_EQ(ex.find("/.quivlets-inbox/\n"), ex.rfind("/.quivlets-inbox/\n"));
  EXPECT_NE(ex.find("# Quivlets Node: files sent from your phone\n/.quivlets-inbox/\n"), std::string::npos);
}

TEST_F(InboxTest, AFolderSwappedForALinkWritesNothingOutside) {
  std::string outside = root + "/outside";
  fs::create_directories(outside);
  inbox.on_checked = [&](const std::string& dir) {
    fs::rename(dir, dir + ".moved");
    fs::create_directory_symlink(outside, dir);
  };
  auto r = inbox.PutMime("s1", "a.txt", "", "a\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrNoInboxFolder));
  EXPECT_TRUE(fs::is_empty(outside));
  // A link that is there from the start is refused the same way.
  inbox.on_checked = nullptr;
  r = inbox.PutMime("s1", "a.txt", "", "a\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrNoInboxFolder));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(TypedPathTest, EscapesAndRefusals) {
  EXPECT_EQ(TypedPath("/tmp/my dir/a(1).txt"), "/tmp/my\\ dir/a\\(1\\).txt ");
  EXPECT_EQ(TypedPath("/tmp/é.txt"), "/tmp/é.txt ");
  EXPECT_FALSE(TypedPath("/tmp/a\nb").has_value());
  EXPECT_FALSE(TypedPath("/tmp/a\u200bb").has_value());
}

}  // namespace
}  // namespace quiv::phonereads
