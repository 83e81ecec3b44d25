/*
 * Saves received media items into a granted folder and then opens or reveals the saved copies, all
 * through one node with the hands and media families enabled together. The fixture grants one
 * folder read-write and another read-only, and puts a map of objects and a shell script in place
 * of the network and the opener. A test first has Received fetch an item's bytes, then saves it
 * with a newly minted witness, and only then clicks on it, since a click looks for an earlier
 * save. Results are read from the answers, the folders and the audit rows. The last test feeds
 * hands errors straight to SaveFail and needs no node.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/media/media_family.h"
#include "internal/hands/acthand/run.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"
#include "internal/hands/writehands/writehands.h"
#include "internal/keys/holder.h"
#include "internal/logring/ring.h"
#include "internal/media/body.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
// The hands family gets this token and Witness signs with a key made from it, so the two must stay
// the same. It is also the text looked for in the opener's environment.
constexpr const char* kToken = "media-save-token";

// Received objects by their signed address; nothing else of the account API is used here.
class ObjectNet : public media::Net {
 public:
  base::Result<media::Blob> Get(const base::Context&, const std::string& url, int64_t,
                                media::Intake* intake) override {
    // Received fills the map under the same mutex, because a fetch may run on another thread.
    std::lock_guard l(mu);
    auto it = objects.find(url);
    if (it == objects.end()) return base::Fail(media::kErrGone);
    return media::BlobOf(it->second, "", intake);
  }
  base::Result<media::Blob> GiphyFull(const base::Context&, const std::string&, int64_t) override {
    return base::Fail(media::kErrGone);
  }
  base::Result<bool> Policy(const base::Context&) override { return base::Fail(media::kErrUnreachable); }
  base::Status Put(const base::Context&, const std::string&, const std::string&,
                   const egress::BodySource&) override {
    return base::Fail(media::kErrUnreachable);
  }
  base::Result<std::string> Sign(const base::Context&, const std::string& gs) override { return "s:" + gs; }
  base::Result<media::UploadTarget> UploadURL(const base::Context&, const std::string&, const std::string&,
                                              const std::string&) override {
    return base::Fail(media::kErrUnreachable);
  }
  std::mutex mu;
  std::map<std::string, std::string> objects;
};

class MediaSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    docs_ = home_ + "/Documents";
    pics_ = home_ + "/Pictures";
    fs::create_directories(docs_);
    fs::create_directories(pics_);
    fs::create_directories(dir_.path() + "/elsewhere");
    log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
    Options o;
    o.clock = clk_;
    o.log = log_;
    node_ = Node::New(o);
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);

    // The stand-in opener writes down what it was started with.
    bin_ = dir_.path() + "/opener";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run. Each argument goes on its own line of args, which lets a test
    // see both how many there were and what they held.
    std::ofstream(bin_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_.path() << "/args\nenv > "
                        << dir_.path() << "/env\n";
    ::chmod(bin_.c_str(), 0755);
    // Opening runs the script, while revealing calls the function given here, which only records
    // the URI in shown_.
    opener_ = std::make_shared<acthand::ArgvOpener>(std::make_shared<acthand::ExecRunner>(), bin_,
                                                    [this](const base::Context&, const std::string& uri) {
                                                      shown_.push_back(uri);
                                                      return base::Status{};
                                                    });

    HandsOptions ho;
    ho.dir = home_ + "/.config/quivlets";
    ho.home = home_;
    ho.token = kToken;
    ho.road = std::make_shared<NeverConnectedRoad>();
    ho.clock = clk_;
    ho.log = log_;
    // The write hands take their grants from this same engine, so the folders granted below are
    // the ones a save is checked against.
    ho.register_hands = [this](hands::Engine* eng) -> base::Status {
      if (auto st = seehands::Register(eng); !st) return st;
      writehands::Deps d;
      d.grants = eng->Grants();
      d.clock = clk_;
      return writehands::Register(eng, d);
    };
    auto hf = EnableHands(node_, std::move(ho));
    ASSERT_TRUE(hf) << hf.error().Text();
    hands_ = *hf;
    auto g = hands_->Engine()->Grants()->Add(docs_, "read-write", false);
    ASSERT_TRUE(g) << g.error().Text();
    grant_ = g->id;
    auto ro = hands_->Engine()->Grants()->Add(pics_, "read", false);
    ASSERT_TRUE(ro) << ro.error().Text();
    read_only_ = ro->id;

    MediaOptions mo;
    mo.net = net_;
    mo.holder = holder_;
    mo.clock = clk_;
    mo.executor = exec_;
    mo.saves.hands = [this] { return saving_hands_; };
    mo.saves.opener = [this] { return opener_; };
    // The function above reads the member when it is called, not when it is made, so setting it
    // here is early enough.
    saving_hands_ = hands_;
    media_ = EnableMedia(node_, mo);
    ASSERT_TRUE(media_);
    node_->Register({"media.open", "media.save", "media.saved.open"});
  }
  // SetUp may stop at a failed assertion before either family exists, hence the null checks. The
  // families stop before the executor is drained, so that they are no longer handing it work.
  void TearDown() override {
    if (media_) media_->Stop();
    if (hands_) hands_->Shutdown();
    exec_->Drain();
  }

  // A received file, opened so that its bytes are held.
  std::string Received(const std::string& msg, const std::string& name, const std::string& bytes) {
    const std::string gs = "gs://" + media::Hosts().bucket + "/" + msg;
    {
      // The lock ends with this block, before Open starts a fetch that takes the same mutex in
      // Get.
      std::lock_guard l(net_->mu);
      net_->objects["s:" + gs] = bytes;
    }
    auto refs =
        media_->engine()->Describe({"dm", msg, "77", "", "file", "[\"" + gs + "\"]", "", nullptr,
                                    media::EncodeFileBody(name, static_cast<int64_t>(bytes.size()), "")});
    EXPECT_EQ(refs.size(), 1u);
    // Open is asked again until the state leaves "fetching". A failed Open also ends the loop, and
    // the check after it reports that.
    auto o = media_->engine()->Open(bg_, refs[0].media_id);
    while (o && o->state == "fetching") o = media_->engine()->Open(bg_, refs[0].media_id);
    EXPECT_TRUE(o);
    return refs[0].media_id;
  }

  // Mints a witness bound to one method and one subject, held for 900 ms and stamped with the
  // node's own clock.
  json Witness(const std::string& method, const std::string& subject, const std::string& kind = "hold") {
    auto key = nodewitness::Key(kToken);
    return nodewitness::ToJson(nodewitness::Mint(*key, method, subject, kind, 900, "", clk_->Now()));
  }
  // Each call mints a new witness, so sending the same returned params twice is a replay, while
  // calling this twice is not. An empty grant means the read-write folder.
  json SaveParams(const std::string& id, const std::string& name, std::string grant = "") {
    return {{"media_id", id},
            {"grant_id", grant.empty() ? grant_ : grant},
            {"name", name},
            {"gesture", {{"kind", "hold"}, {"held_ms", 900}}},
            {"witness", Witness("media.save", id)}};
  }
  familykit::Answer Call(const std::string& method, const json& params) {
    familykit::FamilyHarness::Options o;
    o.gate = false;
    o.check_schema = false;
    o.run_after = false;
    return familykit::FamilyHarness(node_, wire_).Call(method, params, o);
  }
  familykit::Answer Save(const std::string& id, const std::string& name, const std::string& grant = "") {
    return Call("media.save", SaveParams(id, name, grant));
  }
  // Unlike a save, this carries no witness, only the kind of click.
  familykit::Answer Click(const std::string& id, const std::string& how, const std::string& kind = "click") {
    return Call("media.saved.open", {{"media_id", id}, {"how", how}, {"click", {{"kind", kind}}}});
  }
  // Directory order is not fixed, so the names are sorted before they are compared. Dot files are
  // listed too, which means a leftover hidden file would fail an exact comparison.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps only the "media.save" rows among the last 100. If the log can't be read the list is
  // empty, so a count of zero alone does not prove that nothing was logged.
  std::vector<hands::Row> SaveRows() {
    std::vector<hands::Row> out;
    auto rows = hands_->Engine()->AuditLog()->Recent(100);
    if (rows) {
      for (auto& r : *rows)
        if (r.tool == "media.save") out.push_back(r);
    }
    return out;
  }
  // A file that can't be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so this first one outlives the node and the families
  // that use paths inside it.
  hands::TestDir dir_;
  std::string home_, docs_, pics_, bin_, grant_, read_only_;
  std::shared_ptr<clock::Clock> clk_ = clock::Real();
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<ObjectNet> net_ = std::make_shared<ObjectNet>();
  std::shared_ptr<keys::MemoryHolder> holder_{
      envelope::testutil::UnlockedHolder(std::string(32, 'k')).release()};
  std::shared_ptr<logring::RingLogger> log_;
  std::shared_ptr<Node> node_;
  // What the media family reaches at each call; a test may take either away.
  std::shared_ptr<acthand::FileOpener> opener_;
  // Kept apart from hands_ so that a test can take the hands away from saving while TearDown still
  // has the family to shut down.
  std::shared_ptr<HandsFamily> saving_hands_;
  std::shared_ptr<RecordingWire> wire_;
  std::shared_ptr<HandsFamily> hands_;
  std::shared_ptr<MediaFamily> media_;
  std::vector<std::string> shown_;
  base::Context bg_;
};

TEST_F(MediaSaveTest, SavesOnceWithAWitnessAndNeverReplaces) {
  const std::string bytes = "%PDF-1.7 the peer's own bytes";
  const std::string id = Received("100", "report.pdf", bytes);
  // The params are kept in a variable because the same witness is sent a second time below.
  auto p = SaveParams(id, "report.pdf");
  familykit::Answer a = Call("media.save", p);
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, json({{"saved", true}, {"name", "report.pdf"}}));
  EXPECT_EQ(Read(docs_ + "/report.pdf"), bytes);
  EXPECT_EQ(fs::status(docs_ + "/report.pdf").permissions(), fs::perms(0644));
  auto rows = SaveRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "control");
  EXPECT_EQ(rows[0].outcome, "saved");
  EXPECT_EQ(rows[0].approval, "hold");
  EXPECT_EQ(rows[0].grant, grant_);
  // The row does not give the size away: 29 bytes were written, yet bytes is 0.
  EXPECT_TRUE(rows[0].call.empty() && rows[0].reason.empty() && rows[0].bytes == 0);

  // The same witness again, one made for another item or method, none, or a tap: refused, nothing new.
  EXPECT_EQ(Call("media.save", p).error.problem->reason, "gesture_required");
  auto other = p;
  // This witness is new and validly signed, so the refusal comes from its subject and not from
  // reuse. The next one has the right subject and the wrong method.
  other["witness"] = Witness("media.save", "dm:1:0");
  EXPECT_EQ(Call("media.save", other).error.problem->reason, "gesture_required");
  other["witness"] = Witness("hands.resume", id);
  EXPECT_EQ(Call("media.save", other).error.problem->reason, "gesture_required");
  other.erase("witness");
  familykit::Answer none = Call("media.save", other);
  EXPECT_EQ(none.error.problem->reason, "gesture_required");
  EXPECT_EQ(none.error.problem->message.rfind("hands: ", 0), 0u) << none.Why();
  // The witness is good here and only the gesture is wrong, which shows that a save needs both.
  // The case after it leaves the gesture out altogether.
  other = SaveParams(id, "report.pdf");
  other["gesture"]["kind"] = "tap";
  EXPECT_FALSE(Call("media.save", other).ok);
  other = SaveParams(id, "report.pdf");
  other.erase("gesture");
  EXPECT_EQ(Call("media.save", other).error.problem->reason, "gesture_required");

  // Bad names and grants are refused before anything is written.
  EXPECT_EQ(Save(id, "a/b.pdf").Why(), "invalid params: name is not a file name");
  EXPECT_EQ(Save(id, "a\nb.pdf").Why(), "invalid params: name is not a file name");
  // An unknown grant and a read-only one share the reason grant_required but differ in their text,
  // so the whole answer is compared.
  EXPECT_EQ(Save(id, "report.pdf", "g-0000000000000000").Why(),
            "grant_required: choose a folder you have granted");
  EXPECT_EQ(Save(id, "report.pdf", read_only_).Why(),
            "grant_required: that folder is not granted for saving");
  // The space in front does not hide a dot name: it is still refused as protected.
  EXPECT_EQ(Save(id, " .zshrc").Why(), "invalid_state: that place is protected");
  EXPECT_EQ(Names(docs_), std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(Names(pics_).empty());
  // Refused saves add no "media.save" row, so the count is still that of the one good save.
  EXPECT_EQ(SaveRows().size(), 1u);

  // Taken names give the next free one, up to "(99)".
  a = Save(id, "report.pdf");
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result["name"], "report (2).pdf");
  EXPECT_EQ(Read(docs_ + "/report.pdf"), bytes);
  // The plain name and "(2)" are already taken, so filling 3 to 99 uses up all 99 candidates. The
  // next save must then fail and not overwrite one of them.
  for (int n = 3; n <= 99; ++n) hands::PutFile(docs_ + "/report (" + std::to_string(n) + ").pdf", "other");
  EXPECT_EQ(Save(id, "report.pdf").Why(), "internal: the file could not be saved");
  EXPECT_EQ(Read(docs_ + "/report (99).pdf"), "other");
  EXPECT_EQ(SaveRows().size(), 2u);
  // The save that ran out of names must clean up after itself as well, so no ".hands-" entry may
  // remain in the folder.
  for (const auto& n : Names(docs_)) EXPECT_EQ(n.find(".hands-"), std::string::npos) << n;
}

// Puts a file at the chosen name while the save is under way. The save has to notice this at the
// last step and move on to "scan (2).pdf", since a check made only at the start would have found
// the name free.
TEST_F(MediaSaveTest, AFileMadeAtTheNameDuringTheWriteIsLeftAlone) {
  const std::string id = Received("150", "scan.pdf", "%PDF-1.4 scan");
  int looks = 0;
  writehands::SetSaveRaceHook([&](const std::string& rel) {
    // Only the first look plants a file. Planting one at each look could take every later
    // candidate too.
    if (looks++ == 0) hands::PutFile(docs_ + "/" + rel, "made meanwhile");
  });
  familykit::Answer a = Save(id, "scan.pdf");
  // The hook refers to locals of this test, so it is removed before an assertion can return early
  // and leave it pointing at them.
  writehands::SetSaveRaceHook(nullptr);
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result["name"], "scan (2).pdf");
  EXPECT_EQ(Read(docs_ + "/scan.pdf"), "made meanwhile");
  EXPECT_EQ(Read(docs_ + "/scan (2).pdf"), "%PDF-1.4 scan");
  EXPECT_EQ(Names(docs_), (std::vector<std::string>{"scan (2).pdf", "scan.pdf"}));
}

TEST_F(MediaSaveTest, LinksAreNeverFollowedAndNamesFit) {
  const std::string id = Received("200", "photo.jpg", "\xff\xd8\xff jpeg");
  const std::string outside = dir_.path() + "/elsewhere/victim.jpg";
  hands::PutFile(outside, "keep me");
  fs::create_symlink(outside, docs_ + "/out.jpg");
  EXPECT_EQ(Save(id, "out.jpg").Why(), "invalid_state: that place is protected");
  hands::PutFile(docs_ + "/inside.jpg", "mine");
  // This link leads to a file inside the granted folder and is refused all the same: being a link
  // is enough, wherever it points.
  fs::create_symlink(docs_ + "/inside.jpg", docs_ + "/alias.jpg");
  EXPECT_EQ(Save(id, "alias.jpg").Why(), "invalid_state: that place is protected");
  // A check that follows links would see no file here and call the name free, and writing through
  // the link would then create a file outside the grant.
  fs::create_symlink(dir_.path() + "/elsewhere/nothing.jpg", docs_ + "/dangling.jpg");
  EXPECT_EQ(Save(id, "dangling.jpg").Why(), "invalid_state: that place is protected");
  EXPECT_EQ(Read(outside), "keep me");
  EXPECT_EQ(Read(docs_ + "/inside.jpg"), "mine");
  EXPECT_FALSE(fs::exists(dir_.path() + "/elsewhere/nothing.jpg"));

  // A long CJK name is cut to what a file name may hold, its extension kept.
  std::string cjk;
  // 100 characters of 3 bytes each make 300 bytes, or 304 with the extension, which is past the
  // 255 allowed below.
  for (int i = 0; i < 100; ++i) cjk += "\xe5\x86\x99";  // U+5199
  familykit::Answer a = Save(id, cjk + ".jpg");
  ASSERT_TRUE(a.ok) << a.Why();
  const std::string got = a.result["name"];
  EXPECT_LE(got.size(), 255u);
  EXPECT_EQ(got.substr(got.size() - 4), ".jpg");
  EXPECT_EQ(Read(docs_ + "/" + got), "\xff\xd8\xff jpeg");

  // Whatever the umask, nothing saved can run.
  for (mode_t mask : {mode_t(077), mode_t(000)}) {
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // loop.
    const mode_t old = ::umask(mask);
    a = Save(id, "mask.jpg");
    ::umask(old);
    ASSERT_TRUE(a.ok) << a.Why();
    // The second pass finds "mask.jpg" taken and gets another name, so the path is built from the
    // answer. A mask of 077 would cut a plain 0644 create down to 0600, so the exact mode shows
    // that the mask has no say.
    EXPECT_EQ(fs::status(docs_ + "/" + a.result["name"].get<std::string>()).permissions(), fs::perms(0644));
  }

  // The granted folder swapped for a link: nothing is written through it.
  fs::rename(docs_, home_ + "/Documents.old");
  fs::create_directories(dir_.path() + "/elsewhere/docs");
  fs::create_symlink(dir_.path() + "/elsewhere/docs", docs_);
  // The grant was made while this path was a real folder, so the folder has to be looked at again
  // at each save.
  EXPECT_EQ(Save(id, "swap.jpg").Why(), "invalid_state: that place is protected");
  EXPECT_TRUE(Names(dir_.path() + "/elsewhere/docs").empty());
}

TEST_F(MediaSaveTest, ASavedFileOpensOnlyWhileItIsTheOneWritten) {
  const std::string id = Received("300", "notes.pdf", "%PDF-1.4 notes");
  EXPECT_EQ(Click(id, "open").Why(), "not_saved_here: that file was not saved on this laptop");
  ASSERT_TRUE(Save(id, "notes.pdf").ok);
  EXPECT_TRUE(Call("media.open", {{"media_id", id}}).result["media"]["saved"].get<bool>());

  EXPECT_EQ(Call("media.saved.open", {{"media_id", id}, {"how", "open"}}).Why(),
            "invalid params: opening a file needs a click");
  EXPECT_EQ(Click("", "open").error.code, rpc::kInvalidParams);
  EXPECT_EQ(Click(id, "print").error.code, rpc::kInvalidParams);
  EXPECT_EQ(Click(id, "open", "tap").error.code, rpc::kInvalidParams);

  familykit::Answer a = Click(id, "open");
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, json({{"how", "open"}}));
  // The file is read right after the answer, so the test relies on the opener having run by then.
  // Its one argument is the full path.
  EXPECT_EQ(Read(dir_.path() + "/args"), docs_ + "/notes.pdf\n");
  const std::string env = Read(dir_.path() + "/env");
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find(kToken), std::string::npos);
  // "key" counts as a click too, unlike "tap" above. A reveal goes to the function and not to the
  // script, so shown_ gets its only entry here.
  a = Click(id, "reveal", "key");
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(shown_, std::vector<std::string>{"file://" + docs_ + "/notes.pdf"});

  // Each way the file stops being the one written forgets it.
  struct Move {
    const char* what;
    std::function<void(const std::string& path)> change;
  } moves[] = {
      {"renamed", [](const std::string& p) { fs::rename(p, p + ".moved"); }},
      {"replaced",
       [](const std::string& p) {
         // The new content is 14 bytes long, just like the old, so size alone can't tell them
         // apart. The file has to be recognised by more than its path and length.
         fs::remove(p);
         hands::PutFile(p + ".tmp", "%PDF-1.4 other");
         fs::rename(p + ".tmp", p);
       }},
      {"resized", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"a link",
       [this](const std::string& p) {
         // The link leads to the very file that was saved, with the same bytes and size. Only a
         // look at the path itself, without following it, shows the change.
         fs::rename(p, dir_.path() + "/elsewhere/kept.pdf");
         fs::create_symlink(dir_.path() + "/elsewhere/kept.pdf", p);
       }},
      {"a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  int n = 0;
  for (const auto& m : moves) {
    // Each change gets an item and a file name of its own, so a record forgotten in one round has
    // no effect on the next.
    const std::string mid =
        Received(std::to_string(400 + n), "m" + std::to_string(n) + ".pdf", "%PDF-1.4 notes");
    a = Save(mid, "m" + std::to_string(n) + ".pdf");
    ASSERT_TRUE(a.ok) << a.Why();
    m.change(docs_ + "/" + a.result["name"].get<std::string>());
    // The order of these two clicks matters. The first finds the file changed and drops the
    // record, so the second is answered as if nothing had been saved.
    EXPECT_EQ(Click(mid, "open").Why(), "file_moved: the file is not where it was saved") << m.what;
    EXPECT_EQ(Click(mid, "reveal").Why(), "not_saved_here: that file was not saved on this laptop") << m.what;
    ++n;
  }

  // A kind that runs is revealed but never opened.
  const std::string sh = Received("500", "tool.sh", "#!/bin/sh\necho hi\n");
  a = Save(sh, "tool.sh");
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(fs::status(docs_ + "/tool.sh").permissions(), fs::perms(0644));
  // This refusal keeps the record, unlike the changes above, which is why the reveal after it
  // still works.
  EXPECT_EQ(Click(sh, "open").Why(), "not_openable: that kind of file does not open from here");
  EXPECT_TRUE(Click(sh, "reveal").ok);

  // A revoked grant, and a locked key.
  const std::string last = Received("501", "last.pdf", "%PDF-1.4");
  ASSERT_TRUE(Save(last, "last.pdf").ok);
  holder_->Lock();
  // Locking the holder does not by itself tell the media family, so the test passes the news on,
  // and does the same after unlocking.
  media_->KeyLocked("manual");
  EXPECT_EQ(Click(last, "open").Why(), "key_locked: the key is locked");
  ASSERT_TRUE(holder_->Unlock());
  media_->KeyUnlocked();
  // The file is still on disk, but the lock dropped the record of the save and unlocking does not
  // bring it back. A new item is saved below for that reason.
  EXPECT_EQ(Click(last, "open").Why(), "not_saved_here: that file was not saved on this laptop");
  const std::string again = Received("502", "again.pdf", "%PDF-1.4");
  ASSERT_TRUE(Save(again, "again.pdf").ok);
  ASSERT_TRUE(hands_->Engine()->Grants()->Revoke(grant_));
  // The file has not moved. Without its grant the folder is out of reach, and that gives the same
  // answer as a missing file.
  EXPECT_EQ(Click(again, "open").Why(), "file_moved: the file is not where it was saved");
}

TEST_F(MediaSaveTest, NothingWithoutTheOpenerOrTheHands) {
  const std::string id = Received("600", "a.pdf", "%PDF-1.4");
  ASSERT_TRUE(Save(id, "a.pdf").ok);
  // The opener goes first while the hands are still there, which brings out the opener's own
  // message. Once the hands are gone too, their message wins, so the hands are checked before the
  // opener.
  opener_ = nullptr;
  EXPECT_EQ(Click(id, "reveal").Why(), "not_available_yet: opening a file is not available here");
  saving_hands_ = nullptr;
  EXPECT_EQ(Click(id, "reveal").Why(), "not_available_yet: opening a file needs hands on this laptop");
  EXPECT_EQ(Save(id, "b.pdf").Why(), "not_available_yet: saving to a folder needs hands on this laptop");
  EXPECT_FALSE(fs::exists(docs_ + "/b.pdf"));
}

// Many hands errors become a few fixed answers: path refusals say the place is protected, and
// grant refusals say the folder is not granted. An error that is already an rpc one passes through
// unchanged. Anything else becomes a plain internal error, so a path in its text, as in the last
// case, does not reach the caller.
TEST(MediaSaveFail, HandsRefusalsBecomeTheSaveAnswers) {
  struct Case {
    base::Error in;
    std::string want;
  } cases[] = {
      {hands::Refuse("dotdot", "a path may not climb"), "invalid_state: that place is protected"},
      {hands::Refuse("bad_args", "x"), "invalid_state: that place is protected"},
      {hands::Refuse("hardline", "x"), "invalid_state: that place is protected"},
      {hands::Refuse("denied_target", "x"), "invalid_state: that place is protected"},
      {hands::Refuse("symlink_escape", "x"), "invalid_state: that place is protected"},
      {hands::Refuse("symlink_refused", "x"), "invalid_state: that place is protected"},
      {hands::Refuse("outside_grant", "x"), "grant_required: that folder is not granted for saving"},
      {hands::Refuse("read_only_grant", "x"), "grant_required: that folder is not granted for saving"},
      {hands::Refuse("unknown_card", "x"), "grant_required: that folder is not granted for saving"},
      {hands::Fail("failed", "disk_full"), "disk_full: the disk is full; nothing was saved"},
      {rpc::MakeFail("not_available_yet", "as it was").ToBase(), "not_available_yet: as it was"},
      {base::Error("writehands: no free name"), "internal: the file could not be saved"},
      {hands::Refuse("too_large", "/home/me/secret name.pdf"), "internal: the file could not be saved"},
  };
  for (const auto& c : cases) {
    const rpc::Error e = rpc::AsError(SaveFail(c.in));
    // The problem is read just below, so a missing one has to stop the test here.
    ASSERT_TRUE(e.problem) << c.want;
    EXPECT_EQ(e.problem->reason + ": " + e.problem->message, c.want);
    // None of these may invite a retry, not even a full disk.
    EXPECT_FALSE(e.problem->retryable);
  }
}

}  // namespace
}  // namespace quiv::families
