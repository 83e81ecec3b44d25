// People's notices and media in the built face, black-box: a message notice shown by the desktop's
// notification server (the tray host on the private session bus), clicked and answered from the
// panel's reply sheet; a photo from Bo shown, saved into a folder shared through the real folder chooser by
// a real hold, and shown in its folder; a file attached through the web view's own file chooser and
// sent, sealed, as media. One app start; each step saves a picture that must carry ink.
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/social.h"
#include "testing/cloud/storage.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::testing::Query;

constexpr const char* kPanel = "Companion";
constexpr const char* kRooms = "Quivlets";
constexpr const char* kOpenRooms = "Open your rooms";
constexpr const char* kComposer = "Message Bo";
constexpr const char* kReplyTo = "Reply to Bo";
constexpr const char* kWebChooser = "Select Files";
constexpr const char* kFolderChooser = "Share a folder with your Companion";
constexpr const char* kBo = "7";
constexpr const char* kCompanionAtom = "1";
constexpr const char* kPhotoGs = "gs://quivlets-test/media/image/trail.jpg";

// The plain bytes of a media object sealed with libsodium's secret stream (a 24-byte header, then
// 64 KiB pieces), opened with the media key as the recipient would; none when it does not open.
std::optional<std::string> OpenSealedObject(const std::string& object, const std::string& key) {
  constexpr size_t kPiece = 65536;
  crypto_secretstream_xchacha20poly1305_state st;
  if (key.size() != crypto_secretstream_xchacha20poly1305_KEYBYTES ||
      object.size() < crypto_secretstream_xchacha20poly1305_HEADERBYTES ||
      crypto_secretstream_xchacha20poly1305_init_pull(
          &st, reinterpret_cast<const unsigned char*>(object.data()),
          reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return std::nullopt;
  std::string out;
  size_t at = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
  unsigned char tag = 0;
  while (at < object.size() && tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
    const size_t n = std::min(object.size() - at, kPiece + crypto_secretstream_xchacha20poly1305_ABYTES);
    std::string piece(n, '\0');
    unsigned long long got = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(
            &st, reinterpret_cast<unsigned char*>(piece.data()), &got, &tag,
            reinterpret_cast<const unsigned char*>(object.data() + at), n, nullptr, 0) != 0)
      return std::nullopt;
    out.append(piece.data(), got);
    at += n;
  }
  if (tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL || at != object.size()) return std::nullopt;
  return out;
}

class PeopleMediaEndToEnd : public quiv::apptest::FaceRig {
 protected:
  quiv::apptest::RigOptions Options() {
    quiv::apptest::RigOptions o;
    o.account = [this](quiv::testcloud::Account& a) {
      quiv::apptest::UseKnownAccount(a);
      me_ = a.id;
      pub_ = a.encryption_key_b64;
      tables_ = quiv::testcloud::InstallDMRoutes(*cloud_);
      bo_.Publish(*cloud_);
      companion_.Publish(*cloud_);
      // Seven messages from Bo: the reply sheet shows the last five of them.
      std::lock_guard<std::mutex> l(tables_->mu);
      tables_->keep_sends = true;
      auto& rows = tables_->history[kBo];
      for (int i = 1; i <= 7; ++i)
        rows.push_back(bo_.Row(me_, pub_, "Trail note " + std::to_string(i), std::to_string(5000 + i),
                               "2026-12-18T07:0" + std::to_string(i) + ":00Z"));
      tables_->conversations.insert(
          tables_->conversations.begin(),
          quiv::testcloud::ConversationRow(bo_, me_, pub_, "Bo", 0, "Trail note 7", "5007", 1797577620000));
      opts_.daemon_args = {"--key-file", (keys_ / "key.json").string(), "--socket-url",
                           cloud_->Url("social", true)};
    };
    return o;
  }

  void SetUp() override {
    quiv::apptest::FaceRig::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/quiv-people-media-keys-XXXXXX";
    keys_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!keys_.empty()) fs::remove_all(keys_);
  }

  // A message Bo sends now: pushed over the social socket and kept in the conversation's history,
  // as the service keeps it.
  void BoSends(const std::string& text, const std::string& id, const json& fields = json::object()) {
    const std::string at = "2026-12-18T08:" + id.substr(id.size() - 2) + ":00Z";
    {
      std::lock_guard<std::mutex> l(tables_->mu);
      json row = bo_.Row(me_, pub_, text, id, at);
      if (fields.is_object()) row.update(fields);
      tables_->history[kBo].push_back(row);
    }
    ASSERT_TRUE(cloud_->Social().Push(bo_.Pulse(me_, pub_, text, id, at, fields)));
  }

  // The sends that reached the cloud for Bo, each with what Bo reads in it.
  struct Sent {
    json data;
    std::string text;
  };
  std::vector<Sent> SentToBo() {
    std::vector<Sent> out;
    for (const auto& f : cloud_->Social().FramesOf("send_pulse")) {
      const json& d = f["data"];
      out.push_back({d, bo_.Open(d.value("message", ""), d.value("iv", ""), d.value("sender_public_key", ""))
                            .value_or("(does not open)")});
    }
    return out;
  }

  // What the daemon says of the newest media in Bo's thread, for a failing check.
  std::string MediaWhy() {
    json threads = FaceCall("dm.threads.list", {{"limit", 30}});
    std::string out = "threads: " + threads.dump() + "\n";
    if (!threads.contains("result") || threads["result"]["threads"].empty()) return out;
    const std::string id = threads["result"]["threads"][0].value("thread_id", "");
    json hist = FaceCall("dm.history", {{"thread_id", id}, {"limit", 3}});
    out += "history: " + hist.dump() + "\n";
    if (hist.contains("result"))
      for (const auto& m : hist["result"]["messages"])
        if (m.contains("media"))
          for (const auto& r : m["media"])
            out += "open: " + FaceCall("media.open", {{"media_id", r.value("media_id", "")}}).dump() + "\n";
    return out + quiv::apptest::Slurp(root_ / "daemon.err");
  }

  // Types into the text box `q`; a window just raised may take the first press as its focus.
  void TypeIntoBox(const Query& q, const std::string& text, bool enter) {
    bool focused = false;
    for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
      ASSERT_TRUE(ClickOn(q)) << Why(q.window);
      focused = Focused(q);
    }
    ASSERT_TRUE(focused) << Why(q.window);
    ASSERT_TRUE(input_->Type(text));
    if (enter) ASSERT_TRUE(input_->Key("Return"));
  }

  // Clicks `q` until the chooser of that title is up (a window just shown may take the first press
  // as its focus); then types a path into its location field and presses Return.
  void ChooseThrough(const Query& q, const std::string& chooser, const std::string& path,
                     const std::string& shot) {
    std::optional<quiv::testing::Box> up;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      ASSERT_TRUE(ClickOn(q)) << Why(q.window);
      Until([&] { return (up = input_->WindowBox(chooser)).has_value(); }, 10s);
    }
    ASSERT_TRUE(up) << Why();
    EXPECT_TRUE(Wait({.window = chooser, .role = "push button", .name = "Cancel"}, 10s)) << Why(chooser);
    EXPECT_GE(Shoot(shot, *up), kPaintedInk);
    ASSERT_NO_FATAL_FAILURE(ChooseIn(chooser, path));
  }

  std::vector<fs::path> FilesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  fs::path keys_;
  std::string me_, pub_;
  std::shared_ptr<quiv::testcloud::DMTables> tables_;
  quiv::testcloud::ScriptedPeer bo_{kBo}, companion_{kCompanionAtom};
};

TEST_F(PeopleMediaEndToEnd, NoticeAnsweredPhotoSavedFileSent) {
  ASSERT_NO_FATAL_FAILURE(Launch(Options()));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_NO_FATAL_FAILURE(HandOffKnownKey());

  // Bo writes while no thread is open: the daemon's notice is shown by the desktop's server.
  ASSERT_NO_FATAL_FAILURE(BoSends("Are you coming?", "5008"));
  std::vector<json> shown;
  ASSERT_TRUE(Until([&] { return !(shown = Notices()).empty(); }, 30s)) << Log();
  EXPECT_EQ(shown[0]["body"], "A thought arrived from Bo.") << shown[0].dump();
  EXPECT_GE(Shoot("people-media-01-notice", WindowOf(kPanel)), kPaintedInk);

  // The person clicks it: the panel shows the reply sheet with Bo's name and his last five messages.
  ActOnNotice(shown[0]["id"].get<std::uint32_t>(), "default");
  auto sheet = Wait({.window = kPanel, .role = "dialog", .name = kReplyTo}, 30s);
  ASSERT_TRUE(sheet) << Why(kPanel);
  EXPECT_TRUE(Wait({.window = kPanel, .contains = "Are you coming?"}, 20s)) << Why(kPanel);
  for (const char* kept : {"Trail note 4", "Trail note 5", "Trail note 6", "Trail note 7"})
    EXPECT_TRUE(look_->Find({.window = kPanel, .contains = kept})) << kept << "\n" << Why(kPanel);
  for (const char* older : {"Trail note 1", "Trail note 2", "Trail note 3"})
    EXPECT_FALSE(look_->Find({.window = kPanel, .contains = older}))
        << older << " is not among the last five";
  EXPECT_GE(Shoot("people-media-02-reply-sheet", WindowOf(kPanel)), kPaintedInk);

  // A reply typed there goes as the notice's reply and reaches Bo sealed to him.
  ASSERT_NO_FATAL_FAILURE(
      TypeIntoBox({.window = kPanel, .role = "entry", .name = kReplyTo}, "Leaving now", true));
  ASSERT_TRUE(Until([&] { return !SentToBo().empty(); }, 30s)) << Why(kPanel);
  EXPECT_EQ(SentToBo()[0].text, "Leaving now");
  EXPECT_TRUE(Wait({.window = kPanel, .name = "Sent"}, 10s)) << Why(kPanel);
  EXPECT_GE(Shoot("people-media-03-reply-sent", WindowOf(kPanel)), kPaintedInk);

  // The rooms window's People: Bo's thread, opened again, holds the reply and his pushed message.
  ASSERT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = kOpenRooms})) << Why(kPanel);
  ASSERT_TRUE(Wait({.window = kRooms, .role = "push button", .contains = "People"}, 30s)) << Why(kRooms);
  input_->RaiseWindow(kRooms);
  bool listed = false;
  for (int i = 0; i < 3 && !listed; ++i) {
    ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "People"})) << Why(kRooms);
    listed = Wait({.window = kRooms, .role = "push button", .contains = "Bo, "}, 10s).has_value();
  }
  ASSERT_TRUE(listed) << Why(kRooms);
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .contains = "Bo, "})) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .name = kComposer}, 30s)) << Why(kRooms);
  EXPECT_TRUE(Wait({.window = kRooms, .contains = "Are you coming?"}, 20s)) << Why(kRooms);
  EXPECT_TRUE(Wait({.window = kRooms, .contains = "Leaving now"}, 20s)) << Why(kRooms);
  EXPECT_GE(Shoot("people-media-04-thread", WindowOf(kRooms)), kPaintedInk);

  // A photo from Bo (an older phone's link into the account's bucket) is drawn as a picture.
  const std::string photo =
      quiv::apptest::Slurp(std::string(QUIV_SOURCE_DIR) + "/testing/pictures/photo.jpg");
  ASSERT_GT(photo.size(), 1000u);
  quiv::testcloud::StorageOf(*cloud_).Put(kPhotoGs, {photo, "image/jpeg"});
  ASSERT_NO_FATAL_FAILURE(
      BoSends("", "5020", {{"message_type", "photo"}, {"uri", json::array({std::string(kPhotoGs)})}}));
  auto picture = Wait({.window = kRooms, .role = "image", .name = "Photo"}, 30s);
  ASSERT_TRUE(picture) << Why(kRooms) << MediaWhy();
  EXPECT_TRUE(Until([&] {
    auto p = look_->Find({.window = kRooms, .role = "image", .name = "Photo"});
    return p && p->box.w > 32 && p->box.h > 32;
  })) << "the picture has its size once decoded\n"
      << Why(kRooms);
  EXPECT_GE(Shoot("people-media-05-photo", WindowOf(kRooms)), kPaintedInk);

  // "Save…": a folder shared through the real chooser, a short press saves nothing, a 900 ms hold
  // saves the photo there.
  const fs::path folder = root_ / "Saved Photos";
  fs::create_directories(folder);
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Save…"})) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .role = "push button", .name = "Share a folder…"}, 20s)) << Why(kRooms);
  ASSERT_NO_FATAL_FAILURE(ChooseThrough({.window = kRooms, .role = "push button", .name = "Share a folder…"},
                                        kFolderChooser, FromHome(folder), "people-media-06-folder-chooser"));
  ASSERT_TRUE(Wait({.window = kRooms, .contains = fs::canonical(folder).string()}, 20s)) << Why(kRooms);
  const Query hold{.window = kRooms, .role = "push button", .name = "Hold to save"};
  ASSERT_TRUE(Until([&] {
    auto b = look_->Find(hold);
    return b && b->enabled;
  })) << Why(kRooms);
  ASSERT_TRUE(HoldOn(hold, 150ms)) << Why(kRooms);
  std::this_thread::sleep_for(1500ms);  // what a short press would have started, given time to land
  EXPECT_TRUE(FilesIn(folder).empty()) << "a short press saved";
  EXPECT_FALSE(look_->Find({.window = kRooms, .contains = "Saved as"})) << Why(kRooms);
  ASSERT_TRUE(HoldOn(hold, 900ms)) << Why(kRooms);
  ASSERT_TRUE(Wait({.window = kRooms, .contains = "Saved as"}, 20s))
      << Why(kRooms) << quiv::apptest::Slurp(root_ / "daemon.err");
  std::vector<fs::path> saved;
  ASSERT_TRUE(Until([&] { return !(saved = FilesIn(folder)).empty(); }));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(quiv::apptest::Slurp(saved[0]) == photo) << "the saved file is Bo's photo";
  EXPECT_GE(Shoot("people-media-07-saved", WindowOf(kRooms)), kPaintedInk);

  // "Show in folder": the desktop's opener is handed the folder.
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Show in folder"})) << Why(kRooms);
  EXPECT_TRUE(Until([&] { return Opened() == fs::canonical(folder).string() + "\n"; }))
      << Opened() << Why(kRooms);
  EXPECT_GE(Shoot("people-media-08-shown-in-folder", WindowOf(kRooms)), kPaintedInk);
  ASSERT_TRUE(ClickOn({.window = kRooms, .role = "push button", .name = "Close"})) << Why(kRooms);

  // "Attach…": a file chosen in the web view's own chooser goes up sealed, and the message names it.
  const fs::path notes = root_ / "trail-notes.txt";
  const std::string notes_text = "Bring water, a map and a torch.\n";
  std::ofstream(notes) << notes_text;
  const size_t stored_before = quiv::testcloud::StorageOf(*cloud_).Objects().size();
  ASSERT_NO_FATAL_FAILURE(ChooseThrough({.window = kRooms, .role = "push button", .name = "Attach…"},
                                        kWebChooser, notes.string(), "people-media-09-file-chooser"));
  std::map<std::string, quiv::testcloud::StoredObject> objects;
  ASSERT_TRUE(Until(
      [&] {
        objects = quiv::testcloud::StorageOf(*cloud_).Objects();
        return objects.size() > stored_before;
      },
      30s))
      << Why(kRooms);
  EXPECT_TRUE(Wait({.window = kRooms, .contains = "trail-notes.txt"}, 20s)) << Why(kRooms);
  ASSERT_NO_FATAL_FAILURE(
      TypeIntoBox({.window = kRooms, .role = "entry", .name = kComposer}, "Notes attached", true));
  ASSERT_TRUE(Until([&] { return SentToBo().size() >= 2; }, 30s)) << Why(kRooms);
  const Sent with = SentToBo().back();
  // A file message's body opens with its file line, then the words typed.
  EXPECT_EQ(with.text, "\xF0\x9F\x93\x84 trail-notes.txt \xC2\xB7 32 B\nNotes attached");
  EXPECT_EQ(with.data.value("message_type", ""), "file");
  // Bo opens the sealed description of the media, finds the object the cloud stores and opens it
  // to the bytes the person chose.
  std::string gs, media_key;
  for (const auto& [at, obj] : objects)
    if (at != kPhotoGs) gs = at;
  ASSERT_FALSE(gs.empty());
  // Where the object is stored is only in the sealed description.
  EXPECT_EQ(with.data.dump().find(gs), std::string::npos) << with.data.dump();
  json meta = with.data.value("pulse_metadata", json());
  if (meta.is_string()) meta = json::parse(meta.get<std::string>(), nullptr, false);
  ASSERT_TRUE(meta.is_object() && meta.contains("media_sealed")) << with.data.dump();
  const json& sealed = meta["media_sealed"];
  auto desc_text =
      bo_.Open(sealed.value("c", ""), sealed.value("n", ""), with.data.value("sender_public_key", ""));
  ASSERT_TRUE(desc_text) << "Bo opens the media's description\n" << with.data.dump();
  json desc = json::parse(*desc_text, nullptr, false);
  const std::string d = desc.dump();
  EXPECT_NE(d.find(gs), std::string::npos) << d;
  EXPECT_NE(d.find("trail-notes.txt"), std::string::npos) << d;
  // The media key is the first "media_key" of the description.
  std::function<void(const json&)> find_key = [&](const json& v) {
    if (!media_key.empty()) return;
    if (v.is_object()) {
      if (v.contains("media_key") && v["media_key"].is_string()) media_key = v["media_key"];
      for (const auto& [k, x] : v.items()) find_key(x);
    } else if (v.is_array()) {
      for (const auto& x : v) find_key(x);
    }
  };
  find_key(desc);
  auto key = quiv::base::Base64StdDecode(media_key);
  ASSERT_TRUE(key) << d;
  EXPECT_EQ(OpenSealedObject(objects[gs].bytes, *key).value_or("(does not open)"), notes_text);
  EXPECT_TRUE(Wait({.window = kRooms, .contains = "trail-notes.txt"}, 10s)) << Why(kRooms);
  EXPECT_GE(Shoot("people-media-10-file-sent", WindowOf(kRooms)), kPaintedInk);
}

}  // namespace
