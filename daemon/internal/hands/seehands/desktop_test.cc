// The desktop sources without a display server: the clipboard against stand-in wl-paste and xclip
// programs (shell scripts that answer from files beside them), the screen against a stand-in portal
// on a private session bus.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hands/oshands/oshands.h"
#include "internal/hands/seehands/desktop.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"
#include "testing/bus/private_bus.h"

namespace quiv::seehands {
namespace {

// Records its arguments, then answers --list-types / -target TARGETS from "types" (or says nothing
// is copied when there is none) and a read from "text", exiting with "code" when that file exists.
constexpr const char* kStandIn = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/args"
if [ -f "$here/code" ]; then echo "stand-in: broken" >&2; exit "$(cat "$here/code")"; fi
case "$*" in
  *--list-types*|*TARGETS*)
    if [ -f "$here/types" ]; then cat "$here/types"; else echo "Nothing is copied" >&2; exit 1; fi ;;
  *) cat "$here/text" ;;
esac
)sh";

class DesktopClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"wl-paste", "xclip"}) {
      hands::PutFile(dir_ / name, kStandIn);
      ASSERT_EQ(::chmod((dir_ / name).c_str(), 0755), 0);
    }
  }
  DesktopClipboardConfig Wayland() {
    DesktopClipboardConfig c;
    c.wayland_display = "wayland-0";
    c.x_display = ":0";
    c.wl_paste = dir_ / "wl-paste";
    c.xclip = dir_ / "xclip";
    c.env = {"PATH=/usr/bin:/bin"};
    c.timeout = std::chrono::seconds(60);  // a bound for a fault only, far above a loaded machine
    return c;
  }
  void Offer(const std::string& types, const std::string& text) {
    hands::PutFile(dir_ / "types", types);
    hands::PutFile(dir_ / "text", text);
  }
  std::string Args() { return hands::GetFile(dir_ / "args"); }

  hands::TestDir dir_;
};

TEST_F(DesktopClipboardTest, WaylandReadsTheTextTypeUnlessConcealed) {
  Offer("image/png\nTEXT\ntext/plain;charset=utf-8\n", "copied\twords\n");
  auto clip = DesktopClipboard(Wayland()).Read({});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->text, "copied\twords\n");
  EXPECT_FALSE(clip->truncated);
  EXPECT_EQ(Args(), "--list-types\n--no-newline --type text/plain;charset=utf-8\n");

  // A password manager's copy: the types say so and the secret itself is never asked for.
  std::filesystem::remove(dir_ / "args");
  Offer("text/plain\nx-kde-passwordManagerHint\n", "hunter2");
  clip = DesktopClipboard(Wayland()).Read({});
  ASSERT_FALSE(clip);
  EXPECT_TRUE(clip.error().Is(oshands::kErrClipboardConcealed)) << clip.error();
  EXPECT_EQ(Args(), "--list-types\n");
}

TEST_F(DesktopClipboardTest, X11ReadsUtf8String) {
  DesktopClipboardConfig c = Wayland();
  c.wayland_display.clear();
  Offer("TARGETS\nSTRING\nUTF8_STRING\r\n", "é");
  auto clip = DesktopClipboard(c).Read({});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->text, "é");
  EXPECT_EQ(Args(), "-selection clipboard -o -target TARGETS\n-selection clipboard -o -target UTF8_STRING\n");
}

TEST_F(DesktopClipboardTest, LongClipsAreCutAndRefusalsAreRecognised) {
  Offer("text/plain\n", std::string(300000, 'a'));
  auto clip = DesktopClipboard(Wayland()).Read({});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(clip->truncated);
  EXPECT_LE(clip->text.size(), kLookTextLimit + 1);
  EXPECT_GE(clip->text.size(), kLookTextLimit);

  struct Case {
    const char* name;
    std::function<void(DesktopClipboardConfig&)> set;
    const base::Error* want;  // null: a plain failure
  } cases[] = {
      {"nothing copied", [&](auto&) { std::filesystem::remove(dir_ / "types"); },
       &oshands::kErrClipboardEmpty},
      {"no text type", [&](auto&) { Offer("image/png\n", "\x89PNG"); }, &oshands::kErrClipboardEmpty},
      {"no program", [&](auto& c) { c.wl_paste = dir_ / "missing"; }, &oshands::kErrUnsupported},
      {"no display", [&](auto& c) { c.wayland_display = c.x_display = ""; }, &oshands::kErrUnsupported},
      {"program fails", [&](auto&) { hands::PutFile(dir_ / "code", "3"); }, nullptr},
  };
  for (const auto& c : cases) {
    Offer("text/plain\n", "x");
    std::filesystem::remove(dir_ / "code");
    DesktopClipboardConfig cfg = Wayland();
    c.set(cfg);
    auto got = DesktopClipboard(cfg).Read({});
    ASSERT_FALSE(got) << c.name;
    for (const auto* e :
         {&oshands::kErrClipboardEmpty, &oshands::kErrUnsupported, &oshands::kErrClipboardConcealed}) {
      EXPECT_EQ(got.error().Is(*e), e == c.want) << c.name << ": " << got.error();
    }
  }
}

TEST(DesktopClipboardTypes, TextTypeChoice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DesktopClipboard::TextType(V{"STRING", "text/plain", "text/plain;charset=utf-8"}),
            "text/plain;charset=utf-8");
  EXPECT_EQ(DesktopClipboard::TextType(V{"STRING", "UTF8_STRING"}), "UTF8_STRING");
  EXPECT_EQ(DesktopClipboard::TextType(V{"text/html", "image/png"}), "");
  EXPECT_EQ(DesktopClipboard::TextType(V{}), "");
}

// Owns the portal's name on the bus and answers each Screenshot request on the request path the
// caller's name and token make, with the Response it is set to give.
class StandInPortal {
 public:
  StandInPortal(const std::string& address, uint32_t code, std::string uri)
      : code_(code), uri_(std::move(uri)) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Screenshot", "sa{sv}", "o", OnScreenshot, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.Screenshot", vtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0), 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StandInPortal() {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(wake_);
  }
  // A code that makes the portal take the request and never answer it, like a dialog left open.
  static constexpr uint32_t kSilent = 99;
  int Requests() const { return requests_; }
  void WaitAsked() { asked_.get_future().wait(); }
  bool Interactive() const { return interactive_; }

 private:
  static int OnScreenshot(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<StandInPortal*>(data);
    ++self->requests_;
    const char* parent = nullptr;
    sd_bus_message_read(m, "s", &parent);
    std::string token;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::string_view(key) == "handle_token") {
        const char* v = nullptr;
        sd_bus_message_read(m, "v", "s", &v);
        token = v;
      } else if (std::string_view(key) == "interactive") {
        int b = 0;
        sd_bus_message_read(m, "v", "b", &b);
        self->interactive_ = b != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    sd_bus* bus = sd_bus_message_get_bus(m);
    if (self->code_ == kSilent) {
      self->asked_.set_value();
      return sd_bus_reply_method_return(m, "o", path.c_str());
    }
    // The answer goes out before the reply: a caller that listens only after asking misses it.
    sd_bus_message* sig = nullptr;
    sd_bus_message_new_signal(bus, &sig, path.c_str(), "org.freedesktop.portal.Request", "Response");
    sd_bus_message_append(sig, "u", self->code_);
    if (self->uri_.empty()) {
      sd_bus_message_append(sig, "a{sv}", 0);
    } else {
      sd_bus_message_append(sig, "a{sv}", 1, "uri", "s", self->uri_.c_str());
    }
    sd_bus_send(bus, sig, nullptr);
    sd_bus_message_unref(sig);
    return sd_bus_reply_method_return(m, "o", path.c_str());
  }

  void Loop() {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
  }

  sd_bus* bus_ = nullptr;
  uint32_t code_;
  std::string uri_;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> interactive_{false};
  std::promise<void> asked_;
  std::thread thread_;
};

TEST(PortalScreen, AnswersOfThePortal) {
  testing::PrivateBus bus;
  hands::TestDir dir;
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";
  hands::PutFile(dir / "shot 1.png", png);
  PortalScreenConfig cfg;
  cfg.bus_address = bus.Address();

  {
    StandInPortal portal(bus.Address(), 0, acthand::ArgvOpener::FileURI(dir / "shot 1.png"));
    auto look = PortalScreen(cfg).LookAt({});
    ASSERT_TRUE(look) << look.error();
    EXPECT_EQ(look->mode, "picture");
    EXPECT_EQ(look->mime, "image/png");
    EXPECT_EQ(look->image, png);
    EXPECT_EQ(portal.Requests(), 1);
    EXPECT_TRUE(portal.Interactive());
  }
  struct Case {
    uint32_t code;
    std::string uri;
    const base::Error* want;  // null: a plain failure
  } cases[] = {
      {1, "", &kErrPickerClosed},
      {2, "", &kErrLookNotAllowed},
      {0, "", nullptr},
      {0, "https://example.test/shot.png", nullptr},
      {0, acthand::ArgvOpener::FileURI(dir / "missing.png"), nullptr},
  };
  for (const auto& c : cases) {
    StandInPortal portal(bus.Address(), c.code, c.uri);
    auto look = PortalScreen(cfg).LookAt({});
    ASSERT_FALSE(look) << c.code << " " << c.uri;
    for (const auto* e : {&kErrPickerClosed, &kErrLookNotAllowed, &kErrNoWayToLook}) {
      EXPECT_EQ(look.error().Is(*e), e == c.want) << c.code << " " << c.uri << ": " << look.error();
    }
  }
  {
    // A dialog left open: the look waits for it until the call is cancelled.
    StandInPortal portal(bus.Address(), StandInPortal::kSilent, "");
    base::Context ctx = base::Context::WithCancel({});
    base::Result<Look> look;
    std::thread t([&] { look = PortalScreen(cfg).LookAt(ctx); });
    portal.WaitAsked();
    ctx.Cancel();
    t.join();
    ASSERT_FALSE(look);
    EXPECT_TRUE(look.error().Is(base::kErrCanceled)) << look.error();
  }
  // Nobody owns the portal's name on this bus.
  auto none = PortalScreen(cfg).LookAt({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoWayToLook)) << none.error();
  cfg.bus_address = "unix:path=" + (dir / "no-bus");
  EXPECT_TRUE(PortalScreen(cfg).LookAt({}).error().Is(kErrNoWayToLook));
}

TEST(PortalScreen, FileAddressesAndPictureTypes) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///home/ada/Pictures/Screenshot%20from%202026.png",
       "/home/ada/Pictures/Screenshot from 2026.png"},
      {"file:///tmp/a.png", "/tmp/a.png"},
      {"file://host/tmp/a.png", ""},
      {"https://a.test/a.png", ""},
      {"file:///tmp/%zz", ""},
      {"file:///tmp/%4", ""},
      {"file:///tmp/a%00b", ""},
      {"file://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PortalScreen::PathOfFileURI(c.uri), c.path) << c.uri;
  EXPECT_EQ(PortalScreen::Sniff(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(PortalScreen::Sniff("\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(PortalScreen::Sniff("GIF89a"), "");
  EXPECT_EQ(PortalScreen::Sniff(""), "");
}

}  // namespace
}  // namespace quiv::seehands
