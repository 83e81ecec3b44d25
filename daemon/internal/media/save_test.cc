/*
 * Exercises Engine::Save against a fake network and a save callback that records what it was given
 * instead of touching a disk. SaveRig joins the two to a real engine, a manual clock and a pool
 * executor, and its helpers turn a made-up message into a media id that can be opened and saved.
 * Tests that need a download in flight hold it in StoreNet, then wait on the count of gets and of
 * pending timers rather than sleeping. The save record is checked through SavedFile and through
 * the saved mark on described and opened media.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/envelope/envelope_test_util.h"
#include "internal/keys/holder.h"
#include "internal/media/body.h"
#include "internal/media/engine.h"
#include "internal/media/media_test_util.h"
#include "internal/rpc/error.h"

namespace quiv::media {
namespace {

using namespace std::chrono_literals;

// Received objects by their gs address; a held download waits until it is released.
class StoreNet : public Net {
 public:
  // The get is counted before it blocks, so WaitGets can return while the download is still held.
  // Cancelling wakes the wait, and the context is checked again afterwards so that a cancelled
  // download never returns bytes.
  base::Result<Blob> Get(const base::Context& ctx, const std::string& url, int64_t, Intake* intake) override {
    std::unique_lock l(mu);
    ++gets;
    cv.notify_all();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    cv.wait(l, [&] { return !hold || ctx.Done(); });
    if (ctx.Done()) return base::Fail(base::Error("egress: canceled").Mark(kErrUnreachable));
    auto it = objects.find(url);
    if (it == objects.end()) return base::Fail(kErrGone);
    return BlobOf(it->second, "", intake);
  }
  // An id with no stored object yields empty bytes here, not an error.
  base::Result<Blob> GiphyFull(const base::Context&, const std::string& id, int64_t) override {
    std::lock_guard l(mu);
    return Blob{keys::SecureBytes::From(objects["gif:" + id]), "image/gif"};
  }
  // These tests only receive media, so the policy, put and upload address calls answer
  // unreachable.
  base::Result<bool> Policy(const base::Context&) override { return base::Fail(kErrUnreachable); }
  base::Status Put(const base::Context&, const std::string&, const std::string&,
                   const egress::BodySource&) override {
    return base::Fail(kErrUnreachable);
  }
  // The fixed prefix makes the signed address predictable: Received stores its object under the
  // same "signed:" key that Get looks up.
  base::Result<std::string> Sign(const base::Context&, const std::string& gs) override {
    return "signed:" + gs;
  }
  base::Result<UploadTarget> UploadURL(const base::Context&, const std::string&, const std::string&,
                                       const std::string&) override {
    return base::Fail(kErrUnreachable);
  }
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  // The count runs over the whole life of the net, so a test's second download waits for 2, not 1.
  void WaitGets(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return gets >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> objects;
  // Guarded by mu; a test may set it without the lock only before a download can be running.
  bool hold = false;
  int gets = 0;
};

// One call of the save callback. The bytes are copied because Save resets its buffer as soon as
// the callback returns.
struct Written {
  nodeapi::MediaSaveParams params;
  std::string bytes;
};

// The save callback captures this rig, so the rig must stay in place for as long as its engine can
// save.
struct SaveRig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> ex = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<StoreNet> net = std::make_shared<StoreNet>();
  std::shared_ptr<keys::MemoryHolder> holder{
      envelope::testutil::UnlockedHolder(base::RandomBytes(32)).release()};
  std::shared_ptr<Engine> engine;
  base::Context bg;
  std::mutex mu;
  std::vector<Written> writes;
  std::string suffix;                  // added to the name the callback reports as written
  std::function<void()> during_write;  // runs inside the save callback

  explicit SaveRig(bool with_save = true) {
    Config c;
    c.clock = clk;
    c.executor = ex;
    c.holder = holder;
    c.net = net;
    if (with_save) {
      c.save = [this](const base::Context&, const nodeapi::MediaSaveParams& p,
                      std::string_view bytes) -> base::Result<std::string> {
        // Runs before mu is taken, and Save has released the engine's mutex by now, so the hook
        // may call back into the engine.
        if (during_write) during_write();
        std::lock_guard l(mu);
        writes.push_back({p, std::string(bytes)});
        // The reported name may differ from the requested one, as when a write has to pick a free
        // name.
        return p.name + suffix;
      };
      // The stamp values are arbitrary; the tests read back only its set flag.
      c.stamp = [](const nodeapi::MediaSaveParams&, const std::string& name) {
        return FileStamp{7, name.size(), 3, 0, true};
      };
    }
    engine = Engine::New(c);
  }
  ~SaveRig() {
    // Downloads still blocked on hold are let go first, so no Get is left waiting while the engine
    // stops and the executor drains.
    net->Release();
    engine->Stop();
    ex->Drain();
  }
  // A received file message; its name comes from the body's file line.
  std::string Received(const std::string& msg, const std::string& name, const std::string& bytes) {
    // The message id makes the address unique. Describing the message starts no download, so an
    // item that was only received is known to the engine but not held.
    const std::string gs = "gs://" + Hosts().bucket + "/" + msg;
    net->objects["signed:" + gs] = bytes;
    const std::string body = name.empty() ? "" : EncodeFileBody(name, static_cast<int64_t>(bytes.size()), "");
    auto refs = engine->Describe({"dm", msg, "77", "", "file", "[\"" + gs + "\"]", "", nullptr, body});
    EXPECT_EQ(refs.size(), 1u);
    return refs.empty() ? "" : refs[0].media_id;
  }
  std::string Opened(const std::string& msg, const std::string& name, const std::string& bytes) {
    const std::string id = Received(msg, name, bytes);
    // Open can answer "fetching" before the file has landed, so it is asked again until the state
    // changes.
    auto o = engine->Open(bg, id);
    while (o && o->state == "fetching") o = engine->Open(bg, id);
    EXPECT_TRUE(o) << Reason(o.error());
    return id;
  }
  // The grant, gesture and hold time are fixed so that the first test can check that they reach
  // the callback unchanged.
  base::Result<SaveResult> Save(const std::string& id, const std::string& name) {
    return engine->Save(bg, id, "g-1", name, "hold", 900, std::nullopt);
  }
};

TEST(MediaSave, NamesAreCheckedBeforeAnythingIsWritten) {
  SaveRig rig;
  const std::string pdf = rig.Opened("100", "report.pdf", "%PDF-1.4");
  const std::string bare = rig.Opened("101", "README", "read me");
  const std::string exe = rig.Opened("102", "setup.exe", "MZ");
  const std::string rtl = "\xe2\x80\x8f";  // U+200F
  // A blank name becomes "file" plus the received name's extension: three spaces on report.pdf
  // give "file.pdf", while README has no dot and stays "file". The direction mark is ignored when
  // looking for a leading dot or a blank name, so it cannot change either outcome.
  struct Case {
    std::string id, name, want;  // want: the name handed to the write, or the refusal
  } cases[] = {
      {pdf, " .zshrc", "invalid_state: that place is protected"},
      {pdf, rtl + "\t.bashrc", "invalid_state: that place is protected"},
      {pdf, "...", "invalid_state: that place is protected"},
      {pdf, "   ", "file.pdf"},
      {pdf, rtl + " " + rtl, "file.pdf"},
      {bare, "\t", "file"},
      {exe, "  ", "invalid params: that kind of file is only shared, never saved from here"},
      {exe, "notes.txt", "notes.txt"},
      {pdf, "tool.EXE", "invalid params: that kind of file is only shared, never saved from here"},
      {pdf, "", "invalid params: name is not a file name"},
      {pdf, "a/b.pdf", "invalid params: name is not a file name"},
      {pdf,
       "a\x01"
       "b.pdf",
       "invalid params: name is not a file name"},
      {pdf, "a\\b.pdf", "invalid params: name is not a file name"},
      {pdf, " Report " + rtl + "Final.pdf. ", "Report Final.pdf"},
  };
  for (const auto& c : cases) {
    // A refusal must leave this count as it was, and a success must raise it by exactly one.
    const size_t before = rig.writes.size();
    auto r = rig.Save(c.id, c.name);
    if (!r) {
      EXPECT_EQ(Reason(r.error()), c.want) << c.name;
      EXPECT_EQ(rig.writes.size(), before) << c.name;
      continue;
    }
    EXPECT_EQ(r->name, c.want) << c.name;
    ASSERT_EQ(rig.writes.size(), before + 1);
    EXPECT_EQ(rig.writes.back().params.name, c.want);
  }
  // The write gets the decrypted bytes and the call's own grant, gesture and witness.
  ASSERT_FALSE(rig.writes.empty());
  // The first write comes from the three-space case, because the cases before it are refused.
  EXPECT_EQ(rig.writes[0].bytes, "%PDF-1.4");
  EXPECT_EQ(rig.writes[0].params.grant_id, "g-1");
  EXPECT_EQ(rig.writes[0].params.media_id, pdf);
  EXPECT_EQ(rig.writes[0].params.gesture->kind.str(), "hold");
  EXPECT_EQ(rig.writes[0].params.gesture->held_ms.value_or(0), 900);

  // With no save callback, a good name is still refused, after the name checks and before the item
  // is looked up.
  SaveRig none(false);
  const std::string id = none.Opened("100", "report.pdf", "%PDF-1.4");
  EXPECT_EQ(Reason(none.Save(id, "report.pdf").error()),
            "not_available_yet: saving to a folder needs hands on this laptop");
}

TEST(MediaSave, OnlyAHeldNonGifItemIsSaved) {
  SaveRig rig;
  // The explicit length of 10 keeps the zero bytes, at which a plain C string would end.
  rig.net->objects["gif:abc"] = std::string("GIF89a\x02\x00\x02\x00", 10) + "rest";
  auto gif = rig.engine->DescribeGif("dm", "200", "https://media.giphy.com/media/abc/giphy.gif");
  ASSERT_TRUE(gif);
  auto o = rig.engine->Open(rig.bg, gif->media_id);
  while (o && o->state == "fetching") o = rig.engine->Open(rig.bg, gif->media_id);
  ASSERT_TRUE(o) << Reason(o.error());
  EXPECT_EQ(Reason(rig.Save(gif->media_id, "funny.gif").error()),
            "invalid params: a GIF is only shared, never saved from here");
  // Never opened, so there is no fetch to wait for and Save answers at once.
  const std::string unopened = rig.Received("201", "a.pdf", "x");
  EXPECT_EQ(Reason(rig.Save(unopened, "a.pdf").error()), "not_found: that file is not here yet");
  EXPECT_EQ(Reason(rig.Save("dm:999:0", "a.pdf").error()), "not_found: that media is not here");
  // The key is checked before anything else, so the id that just gave not_found now gives
  // key_locked.
  rig.holder->Lock();
  EXPECT_EQ(Reason(rig.Save(unopened, "a.pdf").error()), "key_locked: the key is locked");
  EXPECT_TRUE(rig.writes.empty());
}

TEST(MediaSave, AFileStillArrivingIsSavedWhenItLandsOrBusyAfterTheWait) {
  SaveRig rig;
  // No other thread uses the net yet, so the lock is not needed.
  rig.net->hold = true;
  const std::string id = rig.Received("300", "clip.pdf", "late bytes");
  std::thread opener([&] { (void)rig.engine->Open(rig.bg, id); });
  // The fetch must be under way before Save looks for it, or Save would answer "not here yet".
  rig.net->WaitGets(1);
  // Starts as a failure, so a save that never stored its result cannot pass.
  base::Result<SaveResult> saved = base::Fail("unset");
  std::thread saver([&] { saved = rig.Save(id, "clip.pdf"); });
  // Releasing only once both timers are armed makes sure the save went down its waiting path.
  ASSERT_TRUE(rig.clk->WaitForPending(2));  // the open's wait and the save's
  rig.net->Release();
  saver.join();
  opener.join();
  ASSERT_TRUE(saved) << Reason(saved.error());
  EXPECT_EQ(saved->name, "clip.pdf");
  ASSERT_EQ(rig.writes.size(), 1u);
  EXPECT_EQ(rig.writes[0].bytes, "late bytes");

  {
    std::lock_guard l(rig.net->mu);
    rig.net->hold = true;
  }
  const std::string slow = rig.Received("301", "slow.pdf", "never");
  std::thread opener2([&] { (void)rig.engine->Open(rig.bg, slow); });
  rig.net->WaitGets(2);
  base::Result<SaveResult> busy = base::Fail("unset");
  std::thread saver2([&] { busy = rig.Save(slow, "slow.pdf"); });
  ASSERT_TRUE(rig.clk->WaitForPending(2));
  rig.clk->Advance(29s);  // past the open's wait, short of the save's
  opener2.join();
  // The rig leaves the save wait at its default, and 29 s + 1 s = 30 s must reach it.
  rig.clk->Advance(1s);
  saver2.join();
  EXPECT_EQ(Reason(busy.error()), "busy: the file has not finished arriving");
  EXPECT_TRUE(rpc::AsError(busy.error()).problem->retryable);

  // A caller that leaves gets offline; the download goes on.
  auto leaving = base::Context::WithCancel(base::Context());
  base::Result<SaveResult> left = base::Fail("unset");
  // Calls the engine directly, since the rig's Save passes its own context, which is never
  // cancelled.
  std::thread saver3(
      [&] { left = rig.engine->Save(leaving, slow, "g-1", "slow.pdf", "hold", 900, std::nullopt); });
  // The earlier open has given up by now, so the one pending timer belongs to this save.
  ASSERT_TRUE(rig.clk->WaitForPending(1));
  leaving.Cancel();
  saver3.join();
  EXPECT_EQ(Reason(left.error()), "offline: the file was not finished");
  // Still just the write from the first part: neither the busy nor the abandoned save reached the
  // callback.
  EXPECT_EQ(rig.writes.size(), 1u);
}

TEST(MediaSave, TheRecordFollowsTheLatestSaveAndTheKey) {
  SaveRig rig;
  const std::string id = rig.Opened("400", "photo.pdf", "bytes");
  EXPECT_EQ(Reason(rig.engine->SavedFile(id).error()),
            "not_saved_here: that file was not saved on this laptop");
  ASSERT_TRUE(rig.Save(id, "photo.pdf"));
  auto rec = rig.engine->SavedFile(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->grant_id, "g-1");
  EXPECT_EQ(rec->name, "photo.pdf");
  EXPECT_TRUE(rec->stamp.set);
  // The mark reaches what the clients are shown.
  auto o = rig.engine->Open(rig.bg, id);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->media.saved);
  const std::string gs = "gs://" + Hosts().bucket + "/400";
  // Describes the same message afresh, with the address and body that Received built; 5 is the
  // length of "bytes". The mark must come from the save record, not from the earlier reference.
  auto again = rig.engine->Describe(
      {"dm", "400", "77", "", "file", "[\"" + gs + "\"]", "", nullptr, EncodeFileBody("photo.pdf", 5, "")});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].saved);

  // The record takes the name the callback reports, and a second save replaces the first record.
  rig.suffix = " (2)";
  ASSERT_TRUE(rig.Save(id, "photo.pdf"));
  EXPECT_EQ(rig.engine->SavedFile(id)->name, "photo.pdf (2)");
  rig.engine->ForgetSaved(id);
  EXPECT_EQ(Reason(rig.engine->SavedFile(id).error()),
            "not_saved_here: that file was not saved on this laptop");
  EXPECT_FALSE(rig.engine->Open(rig.bg, id)->media.saved);

  // Forgetting drops only the record; the item is still held, so it can be saved again.
  ASSERT_TRUE(rig.Save(id, "photo.pdf"));
  rig.holder->Lock();
  rig.engine->KeyChanged();
  EXPECT_EQ(Reason(rig.engine->SavedFile(id).error()), "key_locked: the key is locked");
  // Unlocking the same key does not bring the record back.
  ASSERT_TRUE(rig.holder->Unlock());
  rig.engine->KeyChanged();
  EXPECT_EQ(Reason(rig.engine->SavedFile(id).error()),
            "not_saved_here: that file was not saved on this laptop");

  // A lock during the write leaves the file written but keeps no record of it.
  const std::string next = rig.Opened("401", "late.pdf", "bytes");
  // The key is open again by the time the write returns, so checking it then would show nothing.
  // Save notices through the context it noted before the write, which the lock has ended.
  rig.during_write = [&] {
    rig.holder->Lock();
    rig.engine->KeyChanged();
    ASSERT_TRUE(rig.holder->Unlock());
    rig.engine->KeyChanged();
  };
  auto r = rig.Save(next, "late.pdf");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->saved);
  EXPECT_EQ(Reason(rig.engine->SavedFile(next).error()),
            "not_saved_here: that file was not saved on this laptop");
}

}  // namespace
}  // namespace quiv::media
