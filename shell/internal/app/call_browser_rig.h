// The real app and a friend whose phone runs a browser's WebRTC stack, for the call tests and the
// call benchmark: the phone is testing/callpeer/chromephone.py (Debian's Chromium headless over its
// DevTools protocol, sealing its signals itself); the sound runs through a private PulseAudio as in
// call_e2e. `LaunchWithPhone` starts everything, signed in and unlocked, with the friend known.
#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/call_pulse.h"
#include "internal/app/face_rig.h"
#include "testing/callpeer/callphone.h"
#include "testing/cloud/social.h"

namespace quiv::apptest {

inline constexpr const char* kCallWindow = "Quivlets";
inline constexpr const char* kFriend = "Bea";
// The one id ties the seeded peer, the sender of the thread and the phone's atom together; they
// must agree for the cloud and the phone to speak of the same friend.
inline constexpr const char* kFriendId = "7";
// The phone is started with this tone, and SoundBothWays listens for the same one at the speaker.
inline constexpr int kPhoneHz = 660;

class BrowserCallRig : public FaceRig {
 protected:
  using json = nlohmann::json;

  // False when this machine has no Chromium (the caller skips).
  static bool HaveChromium() { return std::filesystem::exists("/usr/bin/chromium"); }
  // The ASSERTs here return from this function only, so a caller must wrap it in
  // ASSERT_NO_FATAL_FAILURE or it goes on with phone_ still null.
  void LaunchWithPhone() {
    // First, because the server's address goes into the environment of both the daemon and the app
    // below.
    ASSERT_TRUE(pulse_.Start()) << "no private PulseAudio";
    quiv::apptest::RigOptions o;
    o.account = quiv::apptest::UseKnownAccount;
    // The socket's URL needs a cloud to ask, so these arguments are added in the callback, and to
    // opts_, since o is moved into Launch.
    o.cloud = [this](quiv::testcloud::Cloud& c) {
      quiv::testcloud::SocialSocket::Sync s;
      s.sync_timestamp = 1767225600000;
      c.Social().SetSync(std::move(s));
      opts_.daemon_args.insert(opts_.daemon_args.end(), {"--socket-url", c.Url("social", true), "--key-file",
                                                         (keys_.path / "key.json").string()});
    };
    o.cloud_config.control_api = true;
    o.daemon_env = {"PULSE_SERVER=" + pulse_.Server()};
    o.app_env = {"PULSE_SERVER=" + pulse_.Server(), "QUIVLETS_RIG_CALL_IP=127.0.0.1"};
    ASSERT_NO_FATAL_FAILURE(Launch(std::move(o)));
    ASSERT_NO_FATAL_FAILURE(WaitReady());
    ASSERT_NO_FATAL_FAILURE(Unlock());
    ASSERT_TRUE(Until([&] { return At(Call("status.get"), "/result/dm_link/state") == "open"; }, 30s))
        << Call("status.get").dump();
    ASSERT_TRUE(Control("/dm/peer", {{"atom", kFriendId}}).value("ok", false));
    ASSERT_TRUE(Control("/dm/thread",
                        {{"from", kFriendId},
                         {"to", user_},
                         {"name", kFriend},
                         {"last_ms", 1767225600000},
                         {"messages",
                          {{{"text", "call me?"}, {"message_id", "5001"}, {"timestamp", "1767225600000"}}}}})
                    .value("ok", false));
    // KnownKey gives hex, while the phone is handed its laptop's public key as standard Base64.
    phone_ = std::make_unique<quiv::callpeer::CallPhone>(quiv::callpeer::CallPhoneOptions{
        .control = cloud_->Url("control"),
        .atom = kFriendId,
        .laptop = user_,
        .laptop_pub = quiv::base::Base64StdEncode(Unhex(KnownKey("pub"))),
        .hz = kPhoneHz,
        .script = QUIV_CHROMEPHONE,
    });
    {
      auto ready = phone_->Ready(60s);
      ASSERT_TRUE(ready.value("ok", false)) << ready.dump();
    }
  }
  // The body travels in a file, so its quotes never meet the shell. The temporary stream closes at
  // the end of its statement, before curl reads. Each call overwrites the same file, so calls must
  // not overlap.
  json Control(const std::string& path, const json& body) {
    const std::filesystem::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    FILE* p = ::popen(
        ("curl -s -X POST --data-binary @" + f.string() + " " + cloud_->Url("control") + path).c_str(), "r");
    std::string out;
    if (p) {
      char b[4096];
      while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    // With exceptions off, an empty or malformed reply comes back as a discarded value.
    return json::parse(out, nullptr, false);
  }
  // Plays the approving phone: the app opens a handoff, its qr goes back unchanged through the
  // control API with the account's amk, and the key's state is polled, as an accepted approval is
  // not yet an unlocked app.
  void Unlock() {
    json open = FaceCall("key.handoff.open", {{"label", "Desk"}});
    ASSERT_TRUE(open.contains("result")) << open.dump();
    json ok = Control("/phone/approve", {{"qr", open["result"]["qr"]},
                                         {"amk", quiv::base::Base64StdEncode(Unhex(KnownKey("amk")))}});
    ASSERT_TRUE(ok.value("ok", false)) << ok.dump();
    ASSERT_TRUE(Until([&] { return At(FaceCall("key.state"), "/result/key/state") == "unlocked"; }))
        << FaceCall("key.state").dump();
  }
  bool Shows(const std::string& name, std::chrono::milliseconds wait = 20s) {
    return Wait({.window = kCallWindow, .name = name}, wait).has_value();
  }
  bool Press(const std::string& button) {
    input_->RaiseWindow(kCallWindow);
    return ClickOn({.window = kCallWindow, .role = "push button", .name = button});
  }
  json PhoneWait(quiv::callpeer::CallPhone& phone, const std::string& what, int ms = 20000) {
    // The outer wait is 10 s longer than the phone's own, so its answer on a timeout still
    // arrives: 30000 ms there is 40000 ms here.
    return phone.Call({{"cmd", "wait"}, {"for", what}, {"timeout_ms", ms}},
                      std::chrono::milliseconds(ms + 10000));
  }
  std::string CallLines() {
    // The app's lines come first, then the daemon's, so the order is not by time; the newline
    // keeps the two logs' touching lines apart.
    std::istringstream in(Log() + "\n" + quiv::apptest::Slurp(root_ / "daemon.err"));
    std::string line, out;
    while (std::getline(in, line))
      if (line.find("call") != std::string::npos || line.find("rtc") != std::string::npos) out += line + "\n";
    return out;
  }
  // Only sound since `from` counts, so a time taken after a restart leaves out what was heard
  // before it. Each way needs 1000 ms of tone within 20 s; EXPECT lets the speaker be tried even
  // when the microphone's way fails.
  void SoundBothWays(quiv::callpeer::CallPhone& phone, int64_t from) {
    EXPECT_TRUE(Until([&] { return phone.Heard(kMicHz, from) >= 1000; }, 20s))
        << "the phone heard " << phone.Heard(kMicHz, from) << " ms of this computer's microphone\n"
        << phone.Call({{"cmd", "state"}}).dump() << "\n"
        << CallLines();
    EXPECT_TRUE(Until([&] { return pulse_.SpeakerHeard(kPhoneHz, from) >= 1000; }, 20s))
        << "the speaker carried " << pulse_.SpeakerHeard(kPhoneHz, from) << " ms of the phone\n"
        << CallLines();
  }
  quiv::apptest::Pulse pulse_;
  struct KeyDir {
    KeyDir() {
      char tmpl[] = "/tmp/quiv-call-key-XXXXXX";
      // mkdtemp fills in the X's in place, hence the writable array; on failure path stays empty
      // and the destructor removes nothing.
      if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~KeyDir() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::filesystem::path path;
  } keys_;
  // Null until LaunchWithPhone has nearly finished; declared last, so it is destroyed before keys_
  // and pulse_.
  std::unique_ptr<quiv::callpeer::CallPhone> phone_;
};

}  // namespace quiv::apptest
