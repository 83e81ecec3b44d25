// The write, tidy and trash hands through the engine on real folders, approved with the user's own
// gesture, and directly where a change must land between approval and run.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/clock/manual.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"
#include "internal/hands/writehands/ops.h"
#include "internal/hands/writehands/writehands.h"

namespace quiv::writehands {
namespace {

using hands::Call;
using hands::Result;

// Moves each path into a bin folder, or, told so, answers OK and leaves it.
struct BinTrasher : Trasher {
  std::string bin;
  bool move = true;
  base::Result<std::vector<TrashRow>> Trash(const base::Context&,
                                            const std::vector<std::string>& paths) override {
    std::vector<TrashRow> rows;
    for (const auto& p : paths) {
      // The file keeps only its last name in the bin, so two paths with the same file name would
      // land on one another. A failed rename throws.
      if (move) std::filesystem::rename(p, bin + "/" + std::filesystem::path(p).filename().string());
      // The row claims success whether or not the file moved, which is what lets a test play a
      // Trash that says OK and does nothing.
      rows.push_back(TrashRow{p, true});
    }
    return rows;
  }
};

// A stream that gives out data_ first, then zeros_ zero bytes, then ends. The zeros let a test
// send more than a size cap without holding that much in memory.
class BytesStream : public Stream {
 public:
  BytesStream(std::string data, int64_t zeros) : data_(std::move(data)), zeros_(zeros) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // One read never mixes data and zeros. With 10 bytes of data and a buffer of 64, the first
    // read returns 10 and the zeros start with the next, so the reader must accept short reads.
    if (!data_.empty()) {
      size_t k = std::min(n, data_.size());
      std::copy_n(data_.data(), k, buf);
      data_.erase(0, k);
      return k;
    }
    // Once zeros_ is down to 0 this yields 0, which is how the stream signals its end.
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), zeros_));
    std::fill_n(buf, k, '\0');
    zeros_ -= static_cast<int64_t>(k);
    return k;
  }
  // The count sits behind a shared pointer, so a test can still read it after the stream is
  // destroyed.
  void Close() override { ++*closed; }
  std::shared_ptr<int> closed = std::make_shared<int>(0);

 private:
  std::string data_;
  int64_t zeros_;
};

// Attachments held in memory. The declared meta is kept apart from the bytes that are streamed, so
// an entry can misstate its size or its hash.
struct TestAttachments : Attachments {
  struct Entry {
    AttachmentMeta meta;
    std::string bytes;
    int64_t zeros = 0;
  };
  std::map<std::string, Entry> entries;
  std::shared_ptr<int> closed = std::make_shared<int>(0);
  base::Result<AttachmentMeta> Meta(const base::Context&, const std::string& id) override {
    auto it = entries.find(id);
    if (it == entries.end()) return base::Fail("no such attachment");
    return it->second.meta;
  }
  base::Result<std::unique_ptr<Stream>> Open(const base::Context&, const std::string& id) override {
    auto it = entries.find(id);
    if (it == entries.end()) return base::Fail("gone");
    auto s = std::make_unique<BytesStream>(it->second.bytes, it->second.zeros);
    // The stream's own counter is replaced by the shared one, so closings of every stream opened
    // here add up in one place.
    s->closed = closed;
    return std::unique_ptr<Stream>(std::move(s));
  }
};

using hands::GetFile;
using hands::PutFile;

// Every name below dir, recursively, that a failed write might have left.
std::vector<std::string> Temps(const std::string& dir) {
  std::vector<std::string> out;
  // The walk also enters hidden folders such as .quivlets-trash, but it does not follow symlinks
  // to folders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (n.rfind(".hands-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Reads the grant's journal, one JSON object to a line, in the order written. A missing journal
// gives an empty list, and a line that is not JSON throws and so fails the test.
std::vector<nlohmann::json> Journal(const std::string& grant) {
  std::vector<nlohmann::json> rows;
  std::ifstream f(grant + "/.quivlets-trash/journal.jsonl");
  for (std::string line; std::getline(f, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

// lstat looks at the name itself and not at what a link points to. The mask keeps the setuid,
// setgid and sticky bits beside the nine permission bits, so a test can see that they are gone.
mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class WriteHandsTest : public ::testing::Test {
 protected:
  // Sets up the engine on a fresh home, resumes it with a tap witness and grants Documents for
  // reading and writing. No hands are registered yet: a test calls Build for that, with the Deps
  // it wants.
  void SetUp() override {
    home_ = root_ / "home/ada";
    docs_ = home_ + "/Documents";
    std::filesystem::create_directories(docs_);
    hands::Config cfg = hands::LaptopConfig(home_, clk_);
    cfg.surface = surface_;
    auto e = hands::Engine::New(cfg);
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(engine_->Resume(*t));
    auto g = engine_->Grants()->Add(docs_, "read-write", false);
    ASSERT_TRUE(g) << g.error();
    grant_ = *g;
  }

  // The daemon's registration unless a test brings its own Trash and attachments.
  void Build(Deps d = {}) {
    // Register gets the Deps as given, without grants. The copy in deps_ is completed with the
    // engine's own grants, because Direct builds hands from it and NewWriter refuses to work
    // without them.
    ASSERT_TRUE(Register(engine_.get(), d));
    deps_ = d;
    deps_.grants = engine_->Grants();
  }

  Call MakeCall(const std::string& tool, nlohmann::json args, bool tainted = false) {
    Call c;
    c.id = "c" + std::to_string(++next_);
    c.tool = tool;
    c.args = args.dump();
    // The turn id comes from the call id, so the calls of one test belong to different turns, such
    // as turn-c1 and turn-c2.
    c.turn_id = "turn-" + c.id;
    c.server_tainted = tainted;
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    return c;
  }

  // Runs the call; when it shows a card, `meanwhile` runs and the card is approved with the gesture
  // it needs. A call refused before any card returns at once.
  Result Do(const std::string& tool, nlohmann::json args, const std::function<void()>& meanwhile = {},
            bool tainted = false) {
    Call c = MakeCall(tool, std::move(args), tainted);
    Result r;
    std::atomic<bool> ended{false};
    // Handle does not return while its card waits for an answer, so it runs on a thread of its own
    // and this thread plays the user.
    std::thread t([&] {
      r = engine_->Handle({}, c);
      ended = true;
      // ended is set before the lock is taken. The waiting thread therefore either sees it when it
      // checks its condition or is already asleep and gets the notice, so the wake-up can not be
      // lost.
      std::lock_guard<std::mutex> l(surface_->mu);
      surface_->cv.notify_all();
    });
    hands::Card card;
    {
      std::unique_lock<std::mutex> l(surface_->mu);
      // Two things end the wait: a card was shown, or the call finished without one.
      surface_->cv.wait(l, [&] { return !surface_->shown.empty() || ended; });
      if (!surface_->shown.empty()) {
        card = surface_->shown.back();
        // The list is emptied so that the next Do does not take this card for its own.
        surface_->shown.clear();
      }
    }
    if (!card.id.empty()) {
      // A call that is refused before any card leaves the previous card here, so a test should
      // read last_card_ only after a call that showed one.
      last_card_ = card;
      if (meanwhile) meanwhile();
      // A card that needs "held" gets a hold of 900, any other card a shortcut with 0. The witness
      // is issued for this card's id, and the approval also carries the card's digest.
      bool held = card.need == "held";
      auto tok = engine_->IssueWitness(card.id, held ? "hold" : "shortcut", held ? 900 : 0);
      EXPECT_TRUE(engine_->Approve(card.id, card.digest, "laptop", *tok));
    }
    // The join comes before r is returned because the other thread writes it.
    t.join();
    return r;
  }

  // Builds the hand that Direct drives, from deps_ as it is at that moment. A test can therefore
  // change deps_ after Build, and only the directly driven hands notice.
  std::shared_ptr<hands::Hand> HandFor(const std::string& tool) {
    if (tool == "laptop_files_tidy") return std::make_shared<Tidy>(deps_);
    if (tool == "laptop_files_trash") return std::make_shared<TrashHand>(deps_);
    return *NewWriter(tool, deps_);
  }

  // Declares directly, lets `between` change the world, then runs what was declared.
  base::Status Direct(const std::string& tool, nlohmann::json args, const std::function<void()>& between,
                      hands::Output& out, const base::Context& ctx = {}) {
    auto hand = HandFor(tool);
    hands::Job job;
    job.call = MakeCall(tool, std::move(args));
    // A refusal at the declaration and a failure of the run come back the same way, so a caller
    // can check the full error text of either one.
    auto prep = hand->Prepare({}, job.call, {});
    if (!prep) return base::Fail(prep.error());
    job.prep = *prep;
    // Paths are resolved before between runs, as they would be at approval. The run then meets a
    // world that no longer matches what it was given. The entries follow the order of prep->paths.
    for (const auto& p : prep->paths) job.resolved.push_back(*engine_->Grants()->Resolve(p.raw, true));
    if (between) between();
    return hand->Run(ctx, job, out);
  }

  std::string D(const std::string& rel) { return docs_ + "/" + rel; }

  // Declared first and so destroyed last: the folder outlives the engine, which is declared at the
  // end and goes first.
  hands::TestDir root_;
  std::string home_, docs_;
  int next_ = 0;
  hands::Grant grant_;
  Deps deps_;
  hands::Card last_card_;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<hands::WaitingSurface> surface_ = std::make_shared<hands::WaitingSurface>();
  std::unique_ptr<hands::Engine> engine_;
};

// Reduces a status to one word, "ok" or the reason of its error, so that a mismatch shows both in
// the test's output.
std::string Why(const base::Status& st) { return st ? "ok" : hands::ReasonOf(st.error()); }

TEST_F(WriteHandsTest, DaemonRegistrationOffersWhatItCanDo) {
  Build();
  // The four are write, edit, append and tidy. Save needs attachments and trash needs a Trasher,
  // so without them those two calls end in no_hand.
  EXPECT_EQ(engine_->Registered(), 4);
  EXPECT_EQ(Do("laptop_files_save", {{"path", "~/Documents/x"}, {"attachment_id", "a"}}).reason, "no_hand");
  EXPECT_EQ(Do("laptop_files_trash", {{"path", "~/Documents/x"}}).reason, "no_hand");
  EXPECT_EQ(Register(nullptr, {}).error().Text(), "writehands: no engine");
  EXPECT_EQ(NewWriter("laptop_files_tidy", deps_).error().Text(),
            "writehands: laptop_files_tidy is not a write tool");
  EXPECT_EQ(NewWriter("laptop_files_save", {}).error().Text(), "writehands: save needs the attachment route");
  EXPECT_EQ(NewWriter("laptop_files_write", {}).error().Text(), "writehands: grants are required");
}

TEST_F(WriteHandsTest, NewFileInMissingFolders) {
  Build();
  Result r = Do("laptop_files_write", {{"path", "~/Documents/a/b/new.txt"}, {"content", "one\ntwo\n"}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["replaced"], false);
  EXPECT_FALSE(r.data.contains("kept"));
  EXPECT_EQ(r.data["path"], docs_ + "/a/b/new.txt");
  EXPECT_EQ(r.data["bytes"], 8);
  EXPECT_EQ(r.data["sha256"], base::Sha256Hex("one\ntwo\n"));
  EXPECT_EQ(GetFile(D("a/b/new.txt")), "one\ntwo\n");
  // Both folders made on the way get 0755 and the new file gets 0644.
  EXPECT_EQ(Mode(D("a")), 0755u);
  EXPECT_EQ(Mode(D("a/b")), 0755u);
  EXPECT_EQ(Mode(D("a/b/new.txt")), 0644u);
  EXPECT_TRUE(Temps(docs_).empty());
  // Nothing was replaced, so there was nothing to keep and the trash folder is not even made.
  EXPECT_FALSE(std::filesystem::exists(D(".quivlets-trash")));
  ASSERT_EQ(last_card_.items.size() > 0, true);
}

TEST_F(WriteHandsTest, ReplacingKeepsTheOldVersionAndThePermissionBits) {
  Build();
  std::string old(10240, 'o');
  PutFile(D("r.txt"), old);
  ASSERT_EQ(::chmod(D("r.txt").c_str(), 04640), 0);
  // The access time is left alone and the modification time goes to a known second in the past, so
  // that the kept copy can be recognised by it further down.
  struct timespec t[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, D("r.txt").c_str(), t, 0), 0);
  Result r = Do("laptop_files_write", {{"path", "~/Documents/r.txt"}, {"content", "new"}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["replaced"], true);
  EXPECT_EQ(r.data["kept"], "grant");
  EXPECT_EQ(GetFile(D("r.txt")), "new");
  EXPECT_EQ(Mode(D("r.txt")), 0640u);  // the nine bits, not the setuid bit
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(D(".quivlets-trash"))) {
    // The journal lives in the same folder as the kept copies, so it is left out of the count.
    if (e.path().filename() != "journal.jsonl") copies.push_back(e.path().string());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(GetFile(copies[0]), old);
  struct stat cs;
  ASSERT_EQ(::stat(copies[0].c_str(), &cs), 0);
  // The copy carries the old file's modification time, not the time of the replacement.
  EXPECT_EQ(cs.st_mtim.tv_sec, 1600000000);
  auto rows = Journal(docs_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["op"], "replace");
  // The journal names files relative to the granted folder, hence "r.txt" and not the full path.
  EXPECT_EQ(rows[0]["path"], "r.txt");
  EXPECT_EQ(rows[0]["kept"]["where"], "grant");
  EXPECT_EQ(rows[0]["kept"]["name"], std::filesystem::path(copies[0]).filename().string());
  // Only a move has a "from"; a replacement happens in place.
  EXPECT_FALSE(rows[0].contains("from"));
  EXPECT_TRUE(Temps(docs_).empty());
}

TEST_F(WriteHandsTest, ABigFileIsNotReplacedWithoutAWayToKeepIt) {
  Build();
  int fd = ::open(D("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  // ftruncate sets the length, one byte over the cap for keeping a copy, without writing the
  // content. Build got no Trasher, so there is no other place for the old version.
  ASSERT_EQ(::ftruncate(fd, kKeepMax + 1), 0);
  ::close(fd);
  struct stat before;
  ::stat(D("big.bin").c_str(), &before);
  Result r = Do("laptop_files_write", {{"path", "~/Documents/big.bin"}, {"content", "small"}});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "cannot_keep_old");
  struct stat after;
  ::stat(D("big.bin").c_str(), &after);
  // Equal signatures show that the old file was left alone, without reading the whole of it.
  EXPECT_EQ(SigOf(after), SigOf(before));
  EXPECT_TRUE(Temps(docs_).empty());
}

TEST_F(WriteHandsTest, ASignatureChangeAfterApprovalWritesNothing) {
  Build();
  // Each case alters the file in its own way between declaration and run. A whole-file write must
  // notice every one of them, even when the bytes are the same as before.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"size", [](const std::string& p) { std::ofstream(p, std::ios::app) << "!"; }},
      {"time",
       [](const std::string& p) {
         struct timespec t[2] = {{0, UTIME_OMIT}, {1500000000, 1}};
         ::utimensat(AT_FDCWD, p.c_str(), t, 0);
       }},
      {"inode",
       [](const std::string& p) {
         struct stat st;
         ::stat(p.c_str(), &st);
         // The twin has the same bytes and mode, and the next lines give it the old times. Renamed
         // over the original, it leaves the inode as the difference that this case is about.
         std::filesystem::copy_file(p, p + ".twin");
         struct timespec t[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (p + ".twin").c_str(), t, 0);
         std::filesystem::rename(p + ".twin", p);
       }},
      {"mode", [](const std::string& p) { ::chmod(p.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Content and mode are put back for every case, since the one before may have changed either.
    PutFile(D("s.txt"), "same old");
    ::chmod(D("s.txt").c_str(), 0644);
    hands::Output out;
    auto st = Direct(
        "laptop_files_write", {{"path", "~/Documents/s.txt"}, {"content", "new"}},
        [&] { c.change(D("s.txt")); }, out);
    EXPECT_EQ(Why(st), "changed");
    // Only the first eight characters are compared because the size case has added a "!" after
    // them.
    EXPECT_EQ(GetFile(D("s.txt")).substr(0, 8), "same old");
    EXPECT_TRUE(Temps(docs_).empty());
  }
  // Through the engine, a change while the card waits is caught as well.
  Result r = Do("laptop_files_write", {{"path", "~/Documents/s.txt"}, {"content", "new"}},
                [&] { std::ofstream(D("s.txt"), std::ios::app) << "more"; });
  EXPECT_EQ(r.status, "changed");

  // An edit and an append compare content: a bare touch does not stop them.
  PutFile(D("t.txt"), "alpha beta\n");
  // Moves the modification time and leaves the bytes alone, which would stop a whole-file write,
  // as the "time" case shows.
  auto touch = [&] {
    struct timespec t[2] = {{0, UTIME_NOW}, {1400000000, 0}};
    ::utimensat(AT_FDCWD, D("t.txt").c_str(), t, 0);
  };
  hands::Output out;
  EXPECT_EQ(
      Why(Direct("laptop_files_edit",
                 {{"path", "~/Documents/t.txt"}, {"old_text", "beta"}, {"new_text", "gamma"}}, touch, out)),
      "ok");
  EXPECT_EQ(
      Why(Direct("laptop_files_append", {{"path", "~/Documents/t.txt"}, {"content", "more\n"}}, touch, out)),
      "ok");
  // Both changes went through in spite of the touch: "beta" became "gamma", then "more" was added
  // at the end.
  EXPECT_EQ(GetFile(D("t.txt")), "alpha gamma\nmore\n");
  // Here the content itself is different when the run begins, so the append stops.
  EXPECT_EQ(Why(Direct(
                "laptop_files_append", {{"path", "~/Documents/t.txt"}, {"content", "x"}},
                [&] { PutFile(D("t.txt"), "other text\n"); }, out)),
            "changed");
}

TEST_F(WriteHandsTest, EditChecksTheBaseAndThePassage) {
  Build();
  std::string text = "one\ntwo\nthree\n";
  PutFile(D("e.txt"), text);
  // The hash is sent in capitals to show that base_hash is compared without regard to letter case.
  std::string upper = base::Sha256Hex(text);
  // toupper is defined only for values that fit an unsigned char, hence the cast before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result ok =
      Do("laptop_files_edit",
         {{"path", "~/Documents/e.txt"}, {"old_text", "two"}, {"new_text", "2"}, {"base_hash", upper}});
  ASSERT_EQ(ok.status, "ok") << ok.reason;
  EXPECT_EQ(ok.data["kept"], "grant");
  EXPECT_EQ(GetFile(D("e.txt")), "one\n2\nthree\n");
  bool removed = false, added = false;
  // The card must show the change as a removed line "two" and an added line "2". The flags gather
  // over all items because other items may stand between them.
  for (const auto& item : last_card_.items) {
    removed |= item.copy_key == "node.hands.card.diff_del" && item.args.at("text") == "two";
    added |= item.copy_key == "node.hands.card.diff_add" && item.args.at("text") == "2";
  }
  EXPECT_TRUE(removed && added);

  // The passage "one" is still there, but the first edit changed the file, so the hash of the
  // earlier text no longer fits and the edit is turned down.
  Result stale =
      Do("laptop_files_edit",
         {{"path", "~/Documents/e.txt"}, {"old_text", "one"}, {"new_text", "1"}, {"base_hash", upper}});
  EXPECT_EQ(stale.status, "changed");
  // No base_hash is sent here. A passage that can not be found counts as a changed file, not as a
  // bad argument.
  EXPECT_EQ(
      Do("laptop_files_edit", {{"path", "~/Documents/e.txt"}, {"old_text", "absent"}, {"new_text", "x"}})
          .status,
      "changed");

  PutFile(D("twice.txt"), "a x b x c");
  nlohmann::json args = {{"path", "~/Documents/twice.txt"}, {"old_text", "x"}, {"new_text", "y"}};
  // "x" occurs twice in "a x b x c", so the hand can not tell which one is meant and must not pick
  // one. The engine gives the reason, and the direct call below gives the full text.
  Result twice = Do("laptop_files_edit", args);
  EXPECT_EQ(twice.status, "refused");
  EXPECT_EQ(twice.reason, "bad_args");
  hands::Output out;
  auto direct = Direct("laptop_files_edit", args, {}, out);
  EXPECT_EQ(direct.error().Text(), "bad_args: that passage is in the file more than once; name more of it");
  PutFile(D("twice.txt"), "a x b");
  // The same arguments pass once the passage occurs a single time.
  EXPECT_EQ(Do("laptop_files_edit", args).status, "ok");
  EXPECT_EQ(GetFile(D("twice.txt")), "a y b");

  struct Refused {
    nlohmann::json args;
    std::string text;
  } refused[] = {
      {{{"path", "~/Documents/none.txt"}, {"old_text", "a"}, {"new_text", "b"}},
       "not_found: that file is not there"},
      {{{"path", "~/Documents/e.txt"}, {"new_text", "b"}}, "bad_args: the passage to change is required"},
      {{{"path", "~/Documents/e.txt"}, {"old_text", "b"}, {"new_text", "b"}}, "bad_args: nothing to change"},
      {{{"path", "~/Documents/e.txt"}, {"old_text", "b"}, {"new_text", std::string("a\0b", 3)}},
       "bad_args: text only"},
      {{{"path", "~/Documents"}, {"old_text", "a"}, {"new_text", "b"}}, "bad_args: a file, not the folder"},
      {{{"path", ""}}, "bad_args: a path is required"},
      {{{"path", 3}}, "bad_args: the arguments are not an object"},
      {nlohmann::json::array(), "bad_args: the arguments are not an object"},
  };
  // Every row must fail with exactly its text. A path of the wrong type gets the same answer as
  // arguments that are an array, and a zero byte in the new text makes it not text.
  for (const auto& c : refused) {
    auto st = Direct("laptop_files_edit", c.args, {}, out);
    ASSERT_FALSE(st) << c.args.dump();
    EXPECT_EQ(st.error().Text(), c.text);
  }
  // A folder below the grant is refused as not a plain file, a different answer from the one for
  // the granted folder itself in the table above.
  std::filesystem::create_directory(D("folder"));
  EXPECT_EQ(Direct("laptop_files_write", {{"path", "~/Documents/folder"}, {"content", "x"}}, {}, out)
                .error()
                .Text(),
            "bad_args: that is not a plain file");
  // The bytes ff fe are not valid UTF-8, so the file does not count as text and can not be edited.
  PutFile(D("bin.dat"), std::string("\xff\xfe", 2));
  EXPECT_EQ(Direct("laptop_files_edit",
                   {{"path", "~/Documents/bin.dat"}, {"old_text", "a"}, {"new_text", "b"}}, {}, out)
                .error()
                .Text(),
            "bad_args: that file is not text");
}

TEST_F(WriteHandsTest, AppendMakesMissingFilesAndKeepsToTheCaps) {
  Build();
  // Neither the folder log nor the file exists yet, so the append makes both and reports that
  // nothing was replaced.
  Result r = Do("laptop_files_append", {{"path", "~/Documents/log/a.txt"}, {"content", "first\n"}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data["replaced"], false);
  EXPECT_EQ(GetFile(D("log/a.txt")), "first\n");
  ASSERT_EQ(Do("laptop_files_append", {{"path", "~/Documents/log/a.txt"}, {"content", "second\n"}}).status,
            "ok");
  EXPECT_EQ(GetFile(D("log/a.txt")), "first\nsecond\n");
  EXPECT_FALSE(std::filesystem::exists(D(".quivlets-trash")));  // the old content is inside the new file

  // 1,536 KiB is more than one call may carry, whatever the size of the file it goes to.
  Result big = Do("laptop_files_append",
                  {{"path", "~/Documents/log/a.txt"}, {"content", std::string(1536 * 1024, 'x')}});
  EXPECT_EQ(big.status, "refused");
  EXPECT_EQ(big.reason, "too_large");
  hands::Output out;
  EXPECT_EQ(Direct("laptop_files_append",
                   {{"path", "~/Documents/log/a.txt"}, {"content", std::string(1536 * 1024, 'x')}}, {}, out)
                .error()
                .Text(),
            "too_large: too much text for one call");
  // An empty append is refused and not treated as a success that changes nothing.
  EXPECT_EQ(Direct("laptop_files_append", {{"path", "~/Documents/log/a.txt"}, {"content", ""}}, {}, out)
                .error()
                .Text(),
            "bad_args: nothing to add");

  // A file at the read cap takes one full call more and lands at exactly the file cap.
  PutFile(D("full.txt"), std::string(kReadMax, 'f'));
  // The file may be as large as kReadMax before the append, and the call may bring kTextMax, so
  // this pair is the largest that passes.
  ASSERT_EQ(Why(Direct("laptop_files_append",
                       {{"path", "~/Documents/full.txt"}, {"content", std::string(kTextMax, 'g')}}, {}, out)),
            "ok");
  EXPECT_EQ(std::filesystem::file_size(D("full.txt")), static_cast<uintmax_t>(kAppendMax));
  // The file is now past the read cap, so even one more byte is refused.
  EXPECT_EQ(Direct("laptop_files_append", {{"path", "~/Documents/full.txt"}, {"content", "h"}}, {}, out)
                .error()
                .Text(),
            "too_large: that file is too large to change here");
}

TEST_F(WriteHandsTest, ATaintedTurnWritesOnlyUnderTodaysFolder) {
  Build();
  // The last argument marks the call as tainted. The same path would be open to an untainted call,
  // since it lies in the granted folder.
  Result outside = Do("laptop_files_write", {{"path", "~/Documents/x.txt"}, {"content", "x"}}, {}, true);
  EXPECT_EQ(outside.status, "refused");
  EXPECT_EQ(outside.reason, "subfolder_required");
  // WriteDir is relative to the grant, so it fits both the "~/Documents/" path sent to the hand
  // and D() for reading the file back.
  std::string rel = engine_->WriteDir() + "/x.txt";
  Result inside = Do("laptop_files_write", {{"path", "~/Documents/" + rel}, {"content", "x"}}, {}, true);
  ASSERT_EQ(inside.status, "ok") << inside.reason;
  EXPECT_EQ(GetFile(D(rel)), "x");
  // The approved card says that the turn is tainted, so the surface that shows it has that to go
  // on.
  EXPECT_TRUE(last_card_.tainted);
}

TEST_F(WriteHandsTest, FoldersSwappedUnderTheHand) {
  Build();
  std::filesystem::create_directories(D("a/b"));
  // The outside folder has a b of its own. After the swap, a/b still leads to a real folder, and a
  // hand that simply followed the path would write there.
  std::filesystem::create_directories(root_ / "outside/b");
  hands::Output out;
  auto st = Direct(
      "laptop_files_write", {{"path", "~/Documents/a/b/c.txt"}, {"content", "x"}},
      [&] {
        // The real folder gives way to a link that leads out of the grant, after the path was
        // resolved and before the run.
        std::filesystem::remove_all(D("a"));
        std::filesystem::create_directory_symlink(root_ / "outside", D("a"));
      },
      out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("would leave the granted folder"), std::string::npos) << st.error();
  EXPECT_FALSE(std::filesystem::exists(root_ / "outside/b/c.txt"));

  PutFile(D("f.txt"), "x");
  for (const char* tool : {"laptop_files_write", "laptop_files_append"}) {
    auto moved = Direct(
        tool, {{"path", "~/Documents/f.txt"}, {"content", "y"}},
        [&] {
          // The granted folder itself moves away and a link to it takes its place. The file can
          // still be reached under the old path, yet the run must refuse.
          std::filesystem::rename(docs_, home_ + "/Elsewhere");
          std::filesystem::create_directory_symlink(home_ + "/Elsewhere", docs_);
        },
        out);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Text(), "writehands: the granted folder is not where it was");
    // remove takes away the link and not the folder behind it. The folder then goes back, so the
    // second tool starts from the same layout.
    std::filesystem::remove(docs_);
    std::filesystem::rename(home_ + "/Elsewhere", docs_);
  }
  EXPECT_EQ(GetFile(D("f.txt")), "x");
}

TEST_F(WriteHandsTest, ADiskThatFillsLeavesNoTemporaryFile) {
  Build();
  std::string small = home_ + "/Small";
  std::filesystem::create_directory(small);
  // Mounting needs rights that a test run may lack, and then the test is skipped.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs here";
  struct Unmount {
    std::string p;
    // The destructor also runs when an ASSERT leaves the test early, so the mount is gone before
    // the fixture clears its folder. MNT_DETACH works even while something still has the mount in
    // use.
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  ASSERT_TRUE(engine_->Grants()->Add(small, "read-write", false));
  // A text of the full permitted size passes the checks on the arguments but does not fit on the
  // 256 KiB disk, so the failure comes while writing.
  Result r =
      Do("laptop_files_write", {{"path", "~/Small/full.txt"}, {"content", std::string(kTextMax, 'z')}});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "disk_full");
  EXPECT_TRUE(Temps(small).empty());
  // Neither a temporary file nor a partly written target may remain after the disk has filled.
  EXPECT_FALSE(std::filesystem::exists(small + "/full.txt"));
}

TEST_F(WriteHandsTest, SaveStreamsAnAttachmentAndChecksItsHash) {
  auto att = std::make_shared<TestAttachments>();
  std::string photo = "\x89PNG bytes";
  // Meta comes first, then the bytes, then the zeros that follow them. "lie" declares 5 bytes and
  // the hash of another text but streams 10 bytes. "huge" declares more than the cap, while "long"
  // declares 10 and streams more than the cap.
  att->entries["p1"] = {{static_cast<int64_t>(photo.size()), base::Sha256Hex(photo)}, photo, 0};
  att->entries["a|b"] = {{static_cast<int64_t>(photo.size()), ""}, photo, 0};
  att->entries["lie"] = {{5, base::Sha256Hex("other")}, photo, 0};
  att->entries["huge"] = {{kAttachMax + 1, ""}, "", 0};
  att->entries["long"] = {{10, ""}, "", kAttachMax + 1};
  // The third place in Deps is the attachments, which adds save to the four hands registered
  // without it.
  Build(Deps{nullptr, nullptr, att, nullptr});
  EXPECT_EQ(engine_->Registered(), 5);
  Result r = Do("laptop_files_save", {{"path", "~/Documents/in/p.png"}, {"attachment_id", "p1"}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(GetFile(D("in/p.png")), photo);
  EXPECT_EQ(r.data["sha256"], base::Sha256Hex(photo));
  // The stream was closed exactly once, neither left open nor closed twice.
  EXPECT_EQ(*att->closed, 1);
  EXPECT_EQ(Do("laptop_files_save", {{"path", "~/Documents/in/q.png"}, {"attachment_id", "a|b"}}).status,
            "ok");

  // What arrives does not match what was declared, so the save fails and, as checked at the end,
  // leaves no file under the target name.
  Result lie = Do("laptop_files_save", {{"path", "~/Documents/in/lie.png"}, {"attachment_id", "lie"}});
  EXPECT_EQ(lie.status, "failed");
  EXPECT_EQ(lie.reason, "hand_failed");
  Result huge = Do("laptop_files_save", {{"path", "~/Documents/in/h.png"}, {"attachment_id", "huge"}});
  EXPECT_EQ(huge.reason, "too_large");
  // Its declared size is fine, so only counting the bytes as they stream in can catch this one.
  Result lng = Do("laptop_files_save", {{"path", "~/Documents/in/l.png"}, {"attachment_id", "long"}});
  EXPECT_EQ(lng.status, "failed");
  EXPECT_EQ(lng.reason, "too_large");
  EXPECT_EQ(Do("laptop_files_save", {{"path", "~/Documents/in/x.png"}, {"attachment_id", "nope"}}).reason,
            "bad_args");
  EXPECT_EQ(Do("laptop_files_save", {{"path", "~/Documents/in/x.png"}}).reason, "bad_args");
  // None of the failed saves may leave a file under its target name.
  for (const char* gone : {"lie.png", "h.png", "l.png", "x.png"})
    EXPECT_FALSE(std::filesystem::exists(D("in/") + gone));
  EXPECT_TRUE(Temps(docs_).empty());
}

TEST_F(WriteHandsTest, SaveBytesTakesTheNextFreeNameAndMarksIt) {
  Build();
  PutFile(D("pics/photo.jpg"), "1");
  PutFile(D("pics/photo (2).jpg"), "2");
  auto res = engine_->Grants()->Resolve("~/Documents/pics/photo.jpg", true);
  ASSERT_TRUE(res);
  // SaveBytes is called without a card or a job. It never replaces a file: "photo.jpg" and "photo
  // (2).jpg" are taken, so the bytes go to "photo (3).jpg".
  auto name = SaveBytes("3", *res);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "photo (3).jpg");
  EXPECT_EQ(GetFile(D("pics/photo (3).jpg")), "3");
  EXPECT_EQ(Mode(D("pics/photo (3).jpg")), 0644u);
  char value[128];
  ssize_t n = ::getxattr(D("pics/photo (3).jpg").c_str(), kMarkAttr, value, sizeof value);
  // A file system without extended attributes answers ENOTSUP, and the check is passed over. Any
  // other failure to read the mark fails the test.
  if (n >= 0 || errno != ENOTSUP) {
    ASSERT_GT(n, 0);
    // The value comes back without a closing zero byte, so the string is built from the returned
    // length.
    std::string v(value, static_cast<size_t>(n));
    EXPECT_EQ(v.substr(0, 5), "0081;");
    EXPECT_EQ(v.substr(v.size() - 15), ";Quivlets Node;");
  }

  // The stem has 303 characters, too long for a file name. With 255 allowed and 4 for ".jpg", 251
  // remain, and the last of those is a space. The expected name ends after the 250 x's, so the
  // space is dropped too.
  std::string stem = std::string(250, 'x') + " . " + std::string(50, 'y');
  auto lr = engine_->Grants()->Resolve("~/Documents/pics/" + stem + ".jpg", true);
  ASSERT_TRUE(lr) << lr.error();
  auto fitted = SaveBytes("long", *lr);
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(*fitted, std::string(250, 'x') + ".jpg");
  EXPECT_EQ(GetFile(D("pics/" + *fitted)), "long");
  EXPECT_TRUE(Temps(docs_).empty());
}

TEST_F(WriteHandsTest, TidyMovesAndKeepsWhatItLandsOn) {
  Build();
  PutFile(D("a.txt"), "a");
  PutFile(D("b.txt"), "b");
  PutFile(D("c.txt"), "c");
  // b.txt is the target of one move and the source of the other, so the result would depend on the
  // order. The whole tidy is refused before anything moves, and the three files stay for the calls
  // below.
  Result both = Do("laptop_files_tidy", {{"moves",
                                          {{{"from", "~/Documents/a.txt"}, {"to", "~/Documents/b.txt"}},
                                           {{"from", "~/Documents/b.txt"}, {"to", "~/Documents/c.txt"}}}}});
  EXPECT_EQ(both.reason, "bad_args");
  hands::Output out;
  EXPECT_EQ(Direct("laptop_files_tidy",
                   {{"moves",
                     {{{"from", "~/Documents/a.txt"}, {"to", "~/Documents/b.txt"}},
                      {{"from", "~/Documents/b.txt"}, {"to", "~/Documents/c.txt"}}}}},
                   {}, out)
                .error()
                .Text(),
            "bad_args: a file can not be both moved and landed on in one tidy");

  Result r =
      Do("laptop_files_tidy", {{"moves",
                                {{{"from", "~/Documents/a.txt"}, {"to", "~/Documents/b.txt"}},
                                 {{"from", "~/Documents/c.txt"}, {"to", "~/Documents/new/dir/c.txt"}}}}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  // The old b.txt was kept in the grant's trash folder, but it is not counted as trashed: that
  // number is for files named in the "trash" list.
  EXPECT_EQ(r.data, (nlohmann::json{{"moved", 2}, {"trashed", 0}}));
  EXPECT_EQ(GetFile(D("b.txt")), "a");
  EXPECT_FALSE(std::filesystem::exists(D("a.txt")));
  EXPECT_EQ(GetFile(D("new/dir/c.txt")), "c");
  EXPECT_EQ(Mode(D("new")), 0755u);
  auto rows = Journal(docs_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["op"], "move");
  EXPECT_EQ(rows[0]["from"], "a.txt");
  EXPECT_EQ(rows[0]["path"], "b.txt");
  EXPECT_EQ(rows[0]["kept"]["where"], "grant");
  // The journal row gives the name under which the old content can be found again.
  EXPECT_EQ(GetFile(D(".quivlets-trash/") + rows[0]["kept"]["name"].get<std::string>()), "b");
  EXPECT_FALSE(rows[1].contains("kept"));
  // Both rows carry the same group, which ties the moves of one tidy together.
  EXPECT_EQ(rows[0]["group"], rows[1]["group"]);

  nlohmann::json many = {{"moves", nlohmann::json::array()}, {"trash", nlohmann::json::array()}};
  // 150 moves and 51 files for the trash make 201, one over the limit, though neither list passes
  // it alone. The files do not exist, and the limit is still the error that is reported.
  for (int i = 0; i < 150; ++i) {
    many["moves"].push_back(
        {{"from", "~/Documents/m" + std::to_string(i)}, {"to", "~/Documents/n" + std::to_string(i)}});
  }
  for (int i = 0; i < 51; ++i) many["trash"].push_back("~/Documents/t" + std::to_string(i));
  EXPECT_EQ(Direct("laptop_files_tidy", many, {}, out).error().Text(),
            "bad_args: a tidy carries at most 200 files; send the rest as another");
  // Tidy itself is registered without a Trasher; only its trash part is refused.
  Result trash = Do("laptop_files_tidy", {{"trash", {"~/Documents/b.txt"}}});
  EXPECT_EQ(trash.status, "refused");
  EXPECT_EQ(trash.reason, "trash_unavailable");
  EXPECT_EQ(Direct("laptop_files_tidy", {{"moves", nlohmann::json::array()}}, {}, out).error().Text(),
            "bad_args: nothing to tidy");
  // A move onto itself names the same file as source and target, so it fails the rule that a file
  // is named once.
  EXPECT_EQ(Direct("laptop_files_tidy",
                   {{"moves", {{{"from", "~/Documents/b.txt"}, {"to", "~/Documents/b.txt"}}}}}, {}, out)
                .error()
                .Text(),
            "bad_args: each file is named once");
}

// A clock that cancels a run's context at its nth reading.
struct CancellingClock : clock::Clock {
  base::Context ctx;
  int at = 0, seen = 0;
  std::shared_ptr<clock::ManualClock> inner = std::make_shared<clock::ManualClock>();
  clock::Time Now() override {
    // The count is raised before it is compared, so the first reading is number 1 and the default
    // at of 0 never cancels. The time is still returned for the reading that cancels.
    if (++seen == at) ctx.Cancel();
    return inner->Now();
  }
  std::shared_ptr<clock::Timer> AfterFunc(clock::Duration d, std::function<void()> f) override {
    return inner->AfterFunc(d, std::move(f));
  }
};

TEST_F(WriteHandsTest, ACancelledTidyReportsHowFarItGot) {
  Build();
  nlohmann::json args = {{"moves", nlohmann::json::array()}};
  for (int i = 0; i < 5; ++i) {
    PutFile(D("f" + std::to_string(i)), "x");
    args["moves"].push_back(
        {{"from", "~/Documents/f" + std::to_string(i)}, {"to", "~/Documents/g" + std::to_string(i)}});
  }
  auto clk = std::make_shared<CancellingClock>();
  // The clock and the run hold the same context, so the Cancel made inside Now is what the run
  // sees.
  clk->ctx = base::Context::WithCancel({});
  clk->at = 4;  // the run's own reading, then one per move: cancelled once the third move is recorded
  // Set after Build, so only the hand that Direct makes reads this clock. The engine's own
  // readings do not add to the count.
  deps_.clock = clk;
  hands::Output out;
  auto st = Direct("laptop_files_tidy", args, {}, out, clk->ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled));
  // The output is filled in although the run ends with an error, so the caller learns that three
  // of the five files moved.
  EXPECT_EQ(out.data, (nlohmann::json{{"moved", 3}, {"trashed", 0}}));
  EXPECT_EQ(Journal(docs_).size(), 3u);
  // g2 is the target of the third move and f3 the source of the fourth, so the two checks mark the
  // exact point where the run stopped.
  EXPECT_TRUE(std::filesystem::exists(D("g2")));
  EXPECT_TRUE(std::filesystem::exists(D("f3")));
}

TEST_F(WriteHandsTest, TrashGoesThroughTheTrasherAndCountsOnlyWhatLeft) {
  auto bin = std::make_shared<BinTrasher>();
  // The bin lies outside the granted folder but under the same root.
  bin->bin = root_ / "Trash";
  std::filesystem::create_directory(bin->bin);
  // The second place in Deps is the Trasher, which adds the trash hand to the usual four.
  Build(Deps{nullptr, bin, nullptr, nullptr});
  EXPECT_EQ(engine_->Registered(), 5);
  PutFile(D("old1.txt"), "1");
  PutFile(D("old2.txt"), "2");
  PutFile(D("keep.txt"), "k");
  // "path" and "paths" may come together, and the hand takes the files of both.
  Result r =
      Do("laptop_files_trash", {{"path", "~/Documents/old1.txt"}, {"paths", {"~/Documents/old2.txt"}}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  // Trashing asks for the stronger gesture, so Do answered this card with a hold.
  EXPECT_EQ(last_card_.need, "held");
  EXPECT_EQ(r.data, (nlohmann::json{{"trashed", 2}}));
  EXPECT_TRUE(std::filesystem::exists(bin->bin + "/old1.txt"));

  hands::Output out;
  // The same file in "path" and in "paths" counts as named twice, so the two lists are checked as
  // one.
  EXPECT_EQ(Direct("laptop_files_trash",
                   {{"path", "~/Documents/keep.txt"}, {"paths", {"~/Documents/keep.txt"}}}, {}, out)
                .error()
                .Text(),
            "bad_args: each file is named once");
  EXPECT_EQ(Direct("laptop_files_trash", nlohmann::json::object(), {}, out).error().Text(),
            "bad_args: a path is required");

  PutFile(D("x.txt"), "x");
  Result tidy =
      Do("laptop_files_tidy", {{"moves", {{{"from", "~/Documents/x.txt"}, {"to", "~/Documents/y.txt"}}}},
                               {"trash", {"~/Documents/keep.txt"}}});
  ASSERT_EQ(tidy.status, "ok") << tidy.reason;
  EXPECT_EQ(tidy.data, (nlohmann::json{{"moved", 1}, {"trashed", 1}}));

  bin->move = false;  // answers OK and leaves the file
  PutFile(D("stays.txt"), "s");
  Result liar = Do("laptop_files_tidy", {{"trash", {"~/Documents/stays.txt"}}});
  EXPECT_EQ(liar.status, "failed");
  EXPECT_EQ(liar.reason, "hand_failed");
  // The Trasher's word is not enough: the file is still in place, so it is not counted and the
  // call fails.
  EXPECT_EQ(liar.data, (nlohmann::json{{"moved", 0}, {"trashed", 0}}));
  EXPECT_TRUE(std::filesystem::exists(D("stays.txt")));

  // With a way to the Trash, a big file's replacement goes there.
  bin->move = true;
  // The same oversized file as in the test without a Trasher, where the write failed with
  // cannot_keep_old.
  int fd = ::open(D("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::ftruncate(fd, kKeepMax + 1), 0);
  ::close(fd);
  Result big = Do("laptop_files_write", {{"path", "~/Documents/big.bin"}, {"content", "small"}});
  ASSERT_EQ(big.status, "ok") << big.reason;
  EXPECT_EQ(big.data["kept"], "system_trash");
  EXPECT_EQ(GetFile(D("big.bin")), "small");
  auto rows = Journal(docs_);
  ASSERT_FALSE(rows.empty());
  // Unlike a copy kept in the grant, this entry has no name, only the place.
  EXPECT_EQ(rows.back()["kept"], (nlohmann::json{{"where", "system_trash"}}));
}

}  // namespace
}  // namespace quiv::writehands
