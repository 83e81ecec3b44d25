// Signing in and the account key in the real app, black-box, from a signed-out start: the phone
// number's door (not offered), Google in a "browser" (curl following the sign-in address to the
// loopback page) with no account and then with Ann's, whose landing is refused (a sign-out) and
// then confirmed; the account key brought by the test cloud's phone from the QR read off the
// screen; locked, unlocked, and forgotten by a held press (a short one does nothing); the session
// ended by the cloud; this computer added again from the phone's scan of its QR; and a sign-out
// from the tray, after which the rooms window opens on the sign-in view too. Each step saves a
// picture of the screen.
#include <fstream>
#include <thread>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "testing/cloud/phone.h"
#include "testing/desktop/qr_camera.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::KnownKey;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::apptest::Unhex;
using quiv::testing::Box;
using quiv::testing::Query;

constexpr const char* kAnnEmail = "ann@example.test";
constexpr const char* kAnnSub = "104857600000000000042";
constexpr const char* kLanding = "Ann's <b>home</b>";

class SignInEndToEnd : public quiv::apptest::FaceRig {
 protected:
  Query Button(const std::string& name) {
    return {.window = kPanelWindow, .role = "push button", .name = name};
  }
  Query Text(const std::string& part) { return {.window = kPanelWindow, .contains = part}; }
  // The daemon's own words, for a failing check.
  std::string DaemonSaid() {
    const std::string all = quiv::apptest::Slurp(root_ / "daemon.err");
    return "--- daemon\n" + all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
  }
  std::string Auth() {
    json st = Call("status.get");
    return st.contains("result") ? st["result"]["auth"].value("state", "") : st.dump();
  }
  // The key's state as the status snapshot carries it (signed in, or wiped).
  json KeyState() {
    json st = Call("status.get");
    return st.contains("result") ? st["result"].value("key", json::object()) : st;
  }
  std::string Key() { return KeyState().value("state", ""); }
  // The next Google account the provider's consent step hands out.
  void GoogleSays(const std::string& sub, const std::string& email) {
    cloud_->state().With([&](quiv::testcloud::Data& d) {
      d.next_google = {};
      d.next_google.sub = sub;
      d.next_google.email = email;
      d.oauth_deny = false;
    });
  }
  // The QR on the screen, read as the phone's camera reads it (looked at again while it paints).
  std::string ReadQr(const std::string& head) {
    std::string got;
    Until(
        [&] {
          auto shot = quiv::testing::Shot::Take(x_->Display());
          if (!shot) return false;
          for (const std::string& t : camera_.Read(*shot))
            if (t.rfind(head, 0) == 0) got = t;
          return !got.empty();
        },
        15s);
    return got;
  }
  // The two pictures on the screen are the phone's own for that code.
  void SamePictures(const quiv::testcloud::Scan& scan) {
    for (const std::string& e : scan.emoji) EXPECT_TRUE(Wait(Text(e), 5s)) << e << Why(kPanelWindow);
  }
  // A sealed box to the flow's one-time key holding the account's master key, as the phone sends it.
  static std::string SealedKey(const quiv::testcloud::Scan& scan) {
    return quiv::testcloud::Phone::Seal(quiv::testcloud::Phone::KeyEnvelope(Unhex(KnownKey("amk"))),
                                        scan.public_key);
  }

  ~SignInEndToEnd() override {
    if (!keys_dir_.empty()) fs::remove_all(keys_dir_);
  }

  quiv::testing::QrCamera camera_;
  fs::path keys_dir_;
};

TEST_F(SignInEndToEnd, APersonSignsInBringsTheKeyLocksItForgetsItAndAddsThisComputerFromThePhone) {
  ASSERT_TRUE(camera_.Ready()) << "libzbar.so.0 is not installed";
  char tmpl[] = "/tmp/quiv-signin-keys-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  keys_dir_ = tmpl;
  ASSERT_NO_FATAL_FAILURE(Launch({
      .account =
          [](quiv::testcloud::Account& a) {
            quiv::apptest::UseKnownAccount(a);
            a.google_sub = kAnnSub;
            a.email = kAnnEmail;
            a.sanctuary_name = kLanding;
            a.masked_email = "a**@example.test";
          },
      // Google's sign-in against this cloud: its identity service, its provider and the app's
      // client, and a key file of the test build's own.
      .cloud =
          [this](quiv::testcloud::Cloud& c) {
            opts_.daemon_args.insert(opts_.daemon_args.end(),
                                     {"--auth-emulator", c.IdentityBase(true), "--google-idp",
                                      c.Url("oauth", true), "--key-file", (keys_dir_ / "key.json").string()});
            opts_.daemon_env.insert(opts_.daemon_env.end(),
                                    {"QUIVLETS_NODE_FIREBASE_API_KEY=" + c.config().identity_api_key,
                                     "QUIVLETS_NODE_GOOGLE_CLIENT_ID=" + c.config().oauth_client_id,
                                     "QUIVLETS_NODE_GOOGLE_CLIENT_SECRET=" + c.config().oauth_client_secret});
          },
      .signed_in = false,
  }));
  // The browser: it writes the address down and follows it, as a person's browser would, to the
  // loopback page that hands the sign-in back to the daemon.
  std::ofstream(opener_, std::ios::trunc)
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (root_ / "opened.txt").string()
      << "\nexec /usr/bin/curl -s -L --max-time 20 --cacert " << (root_ / "ca.pem").string() << " -o "
      << (root_ / "page.html").string() << " \"$1\"\n";
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  const Box panel = WindowOf(kPanelWindow);
  EXPECT_EQ(Auth(), "signed_out");
  ASSERT_TRUE(Wait({.window = kPanelWindow, .role = "heading", .name = "Sign in to Quivlets"}))
      << Why(kPanelWindow);

  {
    SCOPED_TRACE("the phone number's door: not offered, so it says so and hides");
    ASSERT_TRUE(ClickOn(Button("Use a phone number"))) << Why(kPanelWindow);
    ASSERT_NO_FATAL_FAILURE(TypeInto({.window = kPanelWindow, .name = "Phone number"}, "0044 7700 900123"));
    ASSERT_TRUE(ClickOn(Button("Send code"))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("Signing in with a phone number isn't offered yet."))) << Why(kPanelWindow);
    EXPECT_TRUE(look_->WaitGone(Button("Use a phone number"), 5s)) << Why(kPanelWindow);
    // The number stayed in its call: nowhere on the page afterwards.
    EXPECT_FALSE(look_->Find(Text("7700"))) << Why(kPanelWindow);
    EXPECT_GE(Shoot("signin-01-phone-door", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("Google, with no account for the address: it says what to do");
    GoogleSays("104857600000000000099", "river@example.com");
    ASSERT_TRUE(ClickOn(Button("Continue with Google"))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("There's no Quivlets account for"), 40s))
        << Why(kPanelWindow) << quiv::apptest::Slurp(root_ / "page.html");
    EXPECT_TRUE(Wait(Text("Create your account on your phone first."), 5s)) << Why(kPanelWindow);
    EXPECT_NE(Opened().find(cloud_->Url("oauth", true)), std::string::npos) << Opened();
    EXPECT_EQ(Auth(), "signed_out");
    EXPECT_GE(Shoot("signin-02-no-account", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("Google into Ann's account: the landing refused is a sign-out");
    GoogleSays(kAnnSub, kAnnEmail);
    ASSERT_TRUE(ClickOn(Button("Continue with Google"))) << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .role = "heading", .name = "Is this your account?"}, 40s))
        << Why(kPanelWindow) << quiv::apptest::Slurp(root_ / "page.html");
    // The account's name with markup in it is drawn as the characters it has.
    EXPECT_TRUE(Wait(Text(kLanding), 5s)) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("a**@example.test"), 5s)) << Why(kPanelWindow);
    EXPECT_EQ(Auth(), "signed_in");
    EXPECT_GE(Shoot("signin-03-landing", panel), kPaintedInk);
    const size_t logouts = cloud_->Requests("api", "/auth/logout", "POST").size();
    ASSERT_TRUE(ClickOn(Button("No, sign out"))) << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .role = "heading", .name = "Sign in to Quivlets"}))
        << Why(kPanelWindow);
    EXPECT_TRUE(Until([&] { return Auth() == "signed_out"; })) << Log() << DaemonSaid();
    EXPECT_EQ(cloud_->Requests("api", "/auth/logout", "POST").size(), logouts + 1);
    EXPECT_GE(Shoot("signin-04-signed-out", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("Google again, the landing confirmed: the conversation, and the key to bring");
    ASSERT_TRUE(ClickOn(Button("Continue with Google"))) << Why(kPanelWindow);
    ASSERT_TRUE(ClickOn(Button("Yes, that's me"), 40s)) << Why(kPanelWindow);
    // The panel's chip for the key, and its sheet over the conversation on a press.
    ASSERT_TRUE(
        ClickOn({.window = kPanelWindow, .role = "push button", .contains = "No account key here"}, 30s))
        << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("Bring your account key from your phone to read and send messages here."), 10s))
        << Why(kPanelWindow);
    json st = Call("status.get");
    EXPECT_EQ(st["result"]["auth"]["state"], "signed_in") << st.dump();
    EXPECT_EQ(st["result"]["auth"]["landing"].value("confirmed", false), true) << st.dump();
    EXPECT_EQ(Key(), "none");
    EXPECT_GE(Shoot("signin-05-signed-in-no-key", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("the key brought by the phone from the QR on the screen");
    ASSERT_TRUE(ClickOn(Button("Bring the key from my phone"))) << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .name = "QR code"})) << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow, .contains = "Waiting for your phone", .showing = false}))
        << Why(kPanelWindow);
    EXPECT_GE(Shoot("signin-06-key-qr", panel), kPaintedInk);
    const std::string qr = ReadQr("ZVK-HANDOFF.");
    ASSERT_FALSE(qr.empty()) << "no hand-off QR on the screen";
    // The text is on the screen only as a picture.
    EXPECT_FALSE(look_->Find(Text(qr.substr(qr.size() - 16)))) << Why(kPanelWindow);
    auto scan = quiv::testcloud::Phone::Read(qr);
    ASSERT_TRUE(scan) << scan.error().Text();
    SamePictures(*scan);
    quiv::testcloud::Phone phone(cloud_->state());
    ASSERT_TRUE(phone.DepositKeyOnly(*scan, SealedKey(*scan)));
    EXPECT_TRUE(Wait(Text("Your account key is on this computer"), 40s)) << Why(kPanelWindow);
    EXPECT_TRUE(Until([&] { return Key() == "unlocked"; }));
    EXPECT_TRUE(Wait(Text("Kept in a test file"), 5s)) << Why(kPanelWindow);
    EXPECT_GE(Shoot("signin-07-key-brought", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("locked now, then unlocked again");
    ASSERT_TRUE(ClickOn(Button("Lock now"))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("You locked it."))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("Your account key is locked"), 5s)) << Why(kPanelWindow);
    EXPECT_EQ(Key(), "locked");
    EXPECT_GE(Shoot("signin-08-locked", panel), kPaintedInk);
    ASSERT_TRUE(ClickOn(Button("Unlock"))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Button("Lock now"))) << Why(kPanelWindow);
    EXPECT_TRUE(Until([&] { return Key() == "unlocked"; }));
    EXPECT_GE(Shoot("signin-09-unlocked", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("forgotten by a held press; a short one does nothing");
    const Query forget = Button("Forget this computer's key");
    ASSERT_TRUE(HoldOn(forget, 250ms)) << Why(kPanelWindow);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Key(), "unlocked");
    ASSERT_TRUE(HoldOn(forget, 1400ms)) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(Text("This computer's key was forgotten"))) << Why(kPanelWindow);
    json k = KeyState();
    EXPECT_EQ(k.value("state", ""), "none") << k.dump();
    EXPECT_GE(Shoot("signin-10-forgotten", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("the session ended by the cloud: sign in again");
    cloud_->Script("api", "POST", "/auth/refresh-token", quiv::testcloud::Scripted::Once(401));
    json r = FaceCall("session.refresh");
    EXPECT_EQ(r["error"]["message"], "session_expired") << r.dump();
    EXPECT_TRUE(Wait(Text("Your session ended. Sign in again."))) << Why(kPanelWindow);
    EXPECT_EQ(Auth(), "expired");
    EXPECT_GE(Shoot("signin-11-expired", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("this computer added from the phone's scan of its QR, the same two pictures on both");
    ASSERT_TRUE(ClickOn(Button("Use your phone"))) << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .name = "QR code"})) << Why(kPanelWindow);
    // The help under the code may sit below the panel's fold: it is there, if not in view.
    EXPECT_TRUE(Wait(
        {.window = kPanelWindow, .contains = "Check that it shows the same two pictures.", .showing = false},
        5s))
        << Why(kPanelWindow);
    EXPECT_GE(Shoot("signin-12-add-qr", panel), kPaintedInk);
    const std::string qr = ReadQr("ZVK-ADD.");
    ASSERT_FALSE(qr.empty()) << "no add-this-computer QR on the screen";
    auto scan = quiv::testcloud::Phone::Read(qr);
    ASSERT_TRUE(scan) << scan.error().Text();
    SamePictures(*scan);
    const std::string token = cloud_->state().IssueSession(user_);
    quiv::testcloud::Phone phone(cloud_->state());
    ASSERT_TRUE(phone.ApproveAdd(
        *scan,
        quiv::testcloud::Phone::Seal(quiv::testcloud::Phone::SessionText(token, "\"" + user_ + "\""),
                                     scan->public_key),
        SealedKey(*scan)));
    EXPECT_TRUE(Wait(Text("This computer is added"), 40s)) << Why(kPanelWindow);
    EXPECT_GE(Shoot("signin-13-added", panel), kPaintedInk);
    ASSERT_TRUE(ClickOn(Button("Continue"))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow, .name = "Message your Companion"}, 30s)) << Why(kPanelWindow);
    EXPECT_EQ(Auth(), "signed_in");
    EXPECT_TRUE(Until([&] { return Key() == "unlocked"; }));
    EXPECT_GE(Shoot("signin-14-added-conversation", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("signed out from the tray: asked once, and the key stays on the phone");
    const size_t logouts = cloud_->Requests("api", "/auth/logout", "POST").size();
    ClickTrayItem("Sign out");
    auto sheet = Wait({.window = kPanelWindow, .role = "dialog", .name = "Sign out"});
    ASSERT_TRUE(sheet) << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow,
                      .contains = "Sign out of Quivlets on this computer? Your key stays on your phone.",
                      .showing = false},
                     5s))
        << Why(kPanelWindow);
    EXPECT_GE(Shoot("signin-15-sign-out-sheet", panel), kPaintedInk);
    ASSERT_TRUE(ClickOn(Button("Sign out"))) << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .role = "heading", .name = "Sign in to Quivlets"}))
        << Why(kPanelWindow);
    EXPECT_TRUE(Until([&] { return Auth() == "signed_out"; })) << Log() << DaemonSaid();
    EXPECT_EQ(cloud_->Requests("api", "/auth/logout", "POST").size(), logouts + 1);
    EXPECT_GE(Shoot("signin-16-signed-out-from-tray", panel), kPaintedInk);
  }
  {
    SCOPED_TRACE("signed out, the rooms window's home is the sign-in view too");
    ASSERT_TRUE(ClickOn(Button("Open your rooms"))) << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .role = "heading", .name = "Sign in to Quivlets"}))
        << Why(kRoomsWindow);
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .role = "push button", .name = "Continue with Google"}, 5s))
        << Why(kRoomsWindow);
    EXPECT_GE(Shoot("signin-17-rooms-signed-out", WindowOf(kRoomsWindow)), kPaintedInk);
  }
}

}  // namespace
