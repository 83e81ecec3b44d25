#include "internal/winkit/gtk/gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/app/canvaswin.h"
#include "internal/app/displaydeny_main.h"
#include "internal/clock/executor.h"
#include "internal/displaydeny/displaydeny.h"
#include "internal/holdmon/holdmon.h"
#include "internal/shellspin/frames.h"
#include "testing/desktop/desktop.h"

// Last: Xlib's macros (Status among them) would shadow the project's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

namespace quiv::winkitgtk {
namespace {

// ---- The tray pictures on a light panel and a dark one.

struct Pixels {
  int w = 0, h = 0;
  std::vector<guchar> rgba;
};

Pixels Decode(const std::string& png) {
  Pixels out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* src = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (src) {
    GdkPixbuf* pic = gdk_pixbuf_add_alpha(src, FALSE, 0, 0, 0);
    out.w = gdk_pixbuf_get_width(pic);
    out.h = gdk_pixbuf_get_height(pic);
    const int stride = gdk_pixbuf_get_rowstride(pic);
    const guchar* px = gdk_pixbuf_get_pixels(pic);
    for (int y = 0; y < out.h; ++y)
      out.rgba.insert(out.rgba.end(), px + y * stride, px + y * stride + out.w * 4);
    g_object_unref(pic);
  }
  g_object_unref(loader);
  return out;
}

double Luminance(double r, double g, double b) {
  auto lin = [](double c) {
    c /= 255;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The share of the picture's opaque pixels (alpha at least half) that, laid on `ground`, stand at
// 3:1 or more against it.
double ShareAtThreeToOne(const Pixels& p, const guchar ground[3]) {
  const double lg = Luminance(ground[0], ground[1], ground[2]);
  int opaque = 0, standing = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    const int a = p.rgba[i + 3];
    if (a < 128) continue;
    ++opaque;
    double c[3];
    for (int k = 0; k < 3; ++k) c[k] = (p.rgba[i + k] * a + ground[k] * (255 - a)) / 255.0;
    const double l = Luminance(c[0], c[1], c[2]);
    const double ratio = (std::max(l, lg) + 0.05) / (std::min(l, lg) + 0.05);
    if (ratio >= 3) ++standing;
  }
  return opaque == 0 ? 0 : static_cast<double>(standing) / opaque;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(TrayPicture, EveryPictureReadsOnALightPanelAndADarkOne) {
  const guchar light[3] = {0xf6, 0xf5, 0xf4}, dark[3] = {0x1e, 0x1e, 0x1e};
  const auto dir = std::filesystem::temp_directory_path() / ("quiv-tray-" + std::to_string(::getpid()));
  const std::string run = std::string(QUIV_PYTHON) + " " + QUIV_TRAY_SCRIPT + " " + dir.string();
  ASSERT_EQ(std::system(run.c_str()), 0) << run;
  // The pictures as the item shows them: a template through the shell's drawing, a colour one as it is.
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const std::string png = ReadAll(e.path());
    const bool templ = name.rfind("tray-template", 0) == 0 || name.rfind("tray-unread", 0) == 0;
    shown.emplace_back(name, templ ? TrayPicture(png) : png);
  }
  std::filesystem::remove_all(dir);
  ASSERT_EQ(shown.size(), 10u);
  // The turning frames go through the same drawing as the resting template.
  for (bool dot : {false, true})
    for (int i : {1, 9, 18, 27})
      shown.emplace_back("turning frame " + std::to_string(i) + (dot ? " with the dot" : ""),
                         TrayPicture(shellspin::EncodePNG(shellspin::TurnDraw(i, dot))));
  for (const auto& [name, png] : shown) {
    ASSERT_FALSE(png.empty()) << name;
    const Pixels p = Decode(png);
    ASSERT_GT(p.w, 0) << name;
    EXPECT_GE(ShareAtThreeToOne(p, light), 0.25) << name << " on a light panel";
    EXPECT_GE(ShareAtThreeToOne(p, dark), 0.25) << name << " on a dark panel";
  }
}

TEST(AssetsTest, OnlyExactNamesOfTheTreeAreServed) {
  const Assets tree{{"index.html", "<p>hi</p>"}, {"tray/open.png", "PNG"}, {"app.js", "1"}};
  const std::string long_name = "quivlets://localhost/" + std::string(1025, 'a');
  struct Case {
    std::string uri;
    int status;
    std::string_view mime;
  } cases[] = {
      {"quivlets://localhost/", 200, "text/html"},
      {"quivlets://localhost/index.html?x=1#top", 200, "text/html"},
      {"quivlets://localhost/tray/open.png", 200, "image/png"},
      {"quivlets://localhost/app.js", 200, "text/javascript"},
      {"quivlets://localhost/missing.txt", 404, ""},
      {"quivlets://elsewhere/index.html", 404, ""},
      {"https://localhost/index.html", 404, ""},
      {"quivlets://localhost/tray/../index.html", 404, ""},
      {"quivlets://localhost/tray/%2e%2e/index.html", 404, ""},
      {"quivlets://localhost/tray/%2E%2E/index.html", 404, ""},
      {"quivlets://localhost/tray%2fopen.png", 404, ""},
      {std::string("quivlets://localhost/index.html\0x", 33), 404, ""},
      {long_name, 404, ""},
      {"quivlets://localhost//etc/passwd", 404, ""},
  };
  for (const auto& c : cases) {
    AssetAnswer a = LookupAsset(tree, c.uri);
    EXPECT_EQ(a.status, c.status) << c.uri.substr(0, 60);
    if (c.status == 200) EXPECT_EQ(a.mime, c.mime) << c.uri;
  }
}

TEST(NavigationTest, OnlyTheAppsPagesLoadAndOnlyAPressedWebLinkLeaves) {
  struct Case {
    std::string uri;
    bool press;
    Navigation want;
  };
  const Case cases[] = {
      {"quivlets://localhost/", false, Navigation::kLoad},
      {"quivlets://localhost/#/rooms/memory", false, Navigation::kLoad},
      {"quivlets://localhost/#/call?end=hangup&n=2", true, Navigation::kLoad},
      {"http://127.0.0.1:8080/trap", false, Navigation::kRefuse},  // a script's click, a refresh, assign
      {"https://news.example.com/a?b=c", true, Navigation::kOpenOutside},
      {"HTTPS://news.example.com/", true, Navigation::kOpenOutside},
      {"http://127.0.0.1:8080/trap", true, Navigation::kOpenOutside},
      {"quivlets://evil.example/", false, Navigation::kRefuse},
      {"quivlets://localhost.evil/", true, Navigation::kRefuse},
      {"file:///etc/passwd", true, Navigation::kRefuse},
      {"data:text/html,<p>x</p>", true, Navigation::kRefuse},
      {"javascript:alert(1)", true, Navigation::kRefuse},
      {"about:blank", false, Navigation::kRefuse},
      {"blob:quivlets://localhost/1234", false, Navigation::kRefuse},
      {"ftp://example.com/", true, Navigation::kRefuse},
      {"mailto:ann@example.com", true, Navigation::kRefuse},
      {"http://example.com/a b", true, Navigation::kRefuse},
      {"https://example.com/" + std::string(5000, 'a'), true, Navigation::kRefuse},
      {"", true, Navigation::kRefuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JudgeNavigation(c.uri, c.press), c.want) << c.uri.substr(0, 60) << " press " << c.press;
  EXPECT_TRUE(FacePage("quivlets://localhost/index.html"));
  EXPECT_FALSE(FacePage("quivlets://localhostx/"));
  EXPECT_FALSE(FacePage("http://localhost/"));
}

TEST(PageMessageTest, CallsEventsAndWhatIsNeither) {
  auto call = ParsePageMessage(R"({"method":"Bridge.Status","args":[1,"x"]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, PageMessage::kCall);
  EXPECT_EQ(call->service, "Bridge");
  EXPECT_EQ(call->method, "Status");
  EXPECT_EQ(call->args, R"([1,"x"])");
  auto dotted = ParsePageMessage(R"({"method":"main.Bridge.Send","args":["x"]})");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->service, "main.Bridge");
  EXPECT_EQ(dotted->method, "Send");
  auto ev = ParsePageMessage(R"({"event":"node:tx","data":{"a":1}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, PageMessage::kEvent);
  EXPECT_EQ(ev->data, R"({"a":1})");
  EXPECT_EQ(ParsePageMessage(R"({"ready":true})")->kind, PageMessage::kReady);

  for (std::string bad : {"5", "null", "[]", R"({"method":3,"args":[]})", R"({"method":"a.b"})",
                          R"({"method":"a.b","args":{}})", R"({"event":""})", "{", ""}) {
    auto r = ParsePageMessage(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "winkit: not a call") << bad;
  }
  EXPECT_EQ(ParsePageMessage(R"({"method":"nodot","args":[]})").error().Text(),
            "winkit: no such method nodot");
  // Over a mebibyte is refused before any parsing.
  std::string big = R"({"method":"a.b","args":[")" + std::string(1 << 20, 'x') + R"("]})";
  EXPECT_EQ(ParsePageMessage(big).error().Text(), "winkit: not a call");
}

TEST(EventTextTest, UTF8GoesAsItIsAndAnythingElseAsAJsonString) {
  struct Case {
    std::string data, text;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      // A text that would close a call in a script is only an argument's text.
      {"1); alert(1); (", "1); alert(1); ("},
      {"\"\\ \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9", "\"\\ \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9"},
      {"", ""},
      // What a GVariant string cannot hold: bytes that are not UTF-8, a NUL.
      {"ab\xff-\xc3", R"("ab\ufffd-\ufffd")"},
      {"{\"a\":\"\xfe\"}", R"("{\"a\":\"\ufffd\"}")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventText(c.data), c.text) << c.data;
}

// --- the real shell under Xvfb, one display, one bus and one app for every case below ---

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
winkit.on("back", (d) => winkit.send("got", d));
winkit.call("echo.say", "hi", 2).then((r) => winkit.send("said", r), (e) => winkit.send("said", String(e)));
winkit.call("nope.x").then(() => winkit.send("err", "answered"), (e) => winkit.send("err", e.message));
window.webkit.messageHandlers.winkit.postMessage(5).then(
    () => winkit.send("bad", "answered"), (e) => winkit.send("bad", e.message));
fetch("/missing.txt").then((r) => winkit.send("status", r.status), (e) => winkit.send("status", String(e)));
</script></body></html>)HTML";

// A page that fakes every kind of press it can: none of them may reach the hold monitor.
constexpr const char* kHoldPage = R"HTML(<!doctype html><html><body style="margin:0">
<button id="b" style="position:absolute;left:0;top:0;width:200px;height:150px">b</button><script>
const b = document.getElementById("b");
b.focus();
b.click();
for (const t of ["mousedown", "mouseup", "click"]) b.dispatchEvent(new MouseEvent(t, {bubbles: true, clientX: 5, clientY: 5}));
for (const t of ["keydown", "keyup"]) document.dispatchEvent(new KeyboardEvent(t, {key: "Enter", ctrlKey: true, bubbles: true}));
winkit.send("faked", "done");
</script></body></html>)HTML";

// Asks for the microphone at once and says what it got.
constexpr const char* kMediaPage = R"HTML(<!doctype html><html><body><script>
navigator.mediaDevices.getUserMedia({audio: true}).then(
    (s) => { s.getTracks().forEach((t) => t.stop()); winkit.send("media", "allowed"); },
    (e) => winkit.send("media", "denied"));
</script></body></html>)HTML";

// The face's policy: an inline script and a fetch to another origin are refused.
constexpr const char* kPolicyPage = R"HTML(<!doctype html><html><head>
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'">
<script src="policy.js"></script></head><body><script>winkit.send("inline", "ran");</script></body></html>)HTML";
constexpr const char* kPolicyScript = R"JS(
document.addEventListener("securitypolicyviolation", (e) => winkit.send("violation", e.violatedDirective));
fetch("http://127.0.0.1:9/").then(() => winkit.send("fetch", "answered"), () => winkit.send("fetch", "refused"));
)JS";

// Says whether the page has getDisplayMedia when it loads.
constexpr const char* kDenyPage = R"HTML(<!doctype html><html><body><script>
winkit.send("gdm", typeof (navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia));
</script></body></html>)HTML";

// Asks to share the screen and says how that ended.
constexpr const char* kSharePage = R"HTML(<!doctype html><html><body><script>
winkit.send("gdm", typeof (navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia));
navigator.mediaDevices.getDisplayMedia({video: true}).then(
    (s) => { s.getTracks().forEach((t) => t.stop()); winkit.send("share", "granted"); },
    (e) => winkit.send("share", "refused:" + e.name));
</script></body></html>)HTML";

// Says each "table" event back in the order it came: its place, its kind and its value, or for a long
// one its length and a hash of its text. Anything that runs a daemon's text as code says "ran".
constexpr const char* kEventPage = R"HTML(<!doctype html><html><body><script>
window.alert = () => winkit.send("ran", "alert");
let n = 0;
winkit.on("table", (d) => {
  const text = typeof d === "string" ? d : JSON.stringify(d);
  const r = { n: n++, kind: typeof d };
  if (text.length <= 4096) r.value = d;
  else {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
    r.length = text.length;
    r.hash = h;
  }
  winkit.send("table", r);
});
</script></body></html>)HTML";

class Shell : public ::testing::Environment {
 public:
  void SetUp() override {
    auto x = testing::Xvfb::Start();
    if (!x) {
      reason = x.error().Text();
      return;
    }
    auto bus = testing::SessionBus::Start();
    if (!bus) {
      reason = bus.error().Text();
      return;
    }
    xvfb = std::move(*x);
    session = std::move(*bus);
    ::setenv("DISPLAY", xvfb->Display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->Address().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    executor = std::make_shared<clock::PoolExecutor>();
    winkit::AppOptions options;
    options.name = "winkit test";
    options.services.push_back(winkit::BoundService{
        "echo", nullptr, nullptr,
        [](std::string_view method, std::string_view args,
           std::string_view window) -> base::Result<std::string> {
          return nlohmann::json{{"method", method}, {"args", nlohmann::json::parse(args)}, {"window", window}}
              .dump();
        }});
    options.on_error = [this](const base::Error& e) {
      std::lock_guard<std::mutex> l(mu);
      errors.push_back(e.Text());
    };
    // The built face, every file of it, under "face/", when the build made it.
#ifdef QUIV_FACE_BUILT
    std::error_code walk;
    for (auto it = std::filesystem::recursive_directory_iterator(QUIV_FACE_BUILT, walk);
         !walk && it != std::filesystem::recursive_directory_iterator(); it.increment(walk)) {
      if (!it->is_regular_file()) continue;
      std::ifstream f(it->path(), std::ios::binary);
      face["face/" + std::filesystem::relative(it->path(), QUIV_FACE_BUILT).generic_string()] =
          std::string(std::istreambuf_iterator<char>(f), {});
    }
#endif
    GtkOptions gtk{"com.quivlets.node.test.winkit",
                   executor,
                   {{"index.html", kPage},
                    {"events.html", kEventPage},
                    {"hold.html", kHoldPage},
                    {"media.html", kMediaPage},
                    {"policy.html", kPolicyPage},
                    {"policy.js", kPolicyScript},
                    {"deny.html", kDenyPage},
                    {"share.html", kSharePage},
                    {"canvas.html", "<!doctype html><body>canvas</body>"}},
                   ""};
    gtk.mock_capture = true;
    for (auto& [k, v] : face)
      if (!v.empty()) gtk.assets[k] = v;
    auto made = NewApp(std::move(options), std::move(gtk));
    if (!made) {
      reason = made.error().Text();
      return;
    }
    app = std::move(*made);
  }
  void TearDown() override {
    if (executor) executor->Drain();
    app.reset();
    session.reset();
    xvfb.reset();
  }

  std::string reason;
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::SessionBus> session;
  std::shared_ptr<clock::PoolExecutor> executor;
  std::unique_ptr<winkit::App> app;
  std::map<std::string, std::string> face;
  std::mutex mu;
  std::vector<std::string> errors;
};

Shell* shell = static_cast<Shell*>(::testing::AddGlobalTestEnvironment(new Shell));

// Turns the main loop on the test's (main) thread until `done` or the deadline.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(6)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  guint tick = g_timeout_add(
      10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// A motion of one step that lands at once, `lift` points up, driven from `from` to `to`: true once
// its end was told and the window reads `want`.
bool OneStep(winmotion::Motion& motion, winmotion::Native& driver, clock::ManualExecutor& tasks,
             winkit::Window* w, double lift, const winmotion::Rect& from, const winmotion::Rect& to,
             const winkit::Rect& want) {
  std::vector<bool> thens;
  auto id = motion.Begin(
      w->Native(), nullptr,
      [lift](winmotion::Duration) {
        winmotion::Step s;
        s.way = 1;
        s.lift = lift;
        s.done = true;
        return s;
      },
      false, [&](bool landed) { thens.push_back(landed); });
  if (!driver.Drive(id, w->Native(), nullptr, false, false, false, from, to)) return false;
  return Pump([&] {
    tasks.RunUntilIdle();
    return !thens.empty() && w->Bounds() == want;
  });
}

// A small window of the test's app showing one of its pages.
winkit::Window* SmallWindow(winkit::App& app, const char* name, const char* url) {
  winkit::WindowOptions o;
  o.name = name;
  o.url = url;
  o.size = {200, 150};
  return app.NewWindow(o);
}

#define NEED_SHELL() \
  if (!shell->app) GTEST_SKIP() << "no display server for the real shell: " << shell->reason

TEST(GtkShellTest, APageOfTheSchemeCallsTheShellAndHearsBack) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  std::mutex mu;
  std::map<std::string, std::string> heard;
  for (const char* name : {"said", "err", "bad", "status", "got"}) {
    app.OnPageEvent(name, [&, name](const winkit::PageEvent& e) {
      EXPECT_FALSE(app.OnMainThread());
      std::lock_guard<std::mutex> l(mu);
      heard[name] = e.data + " from " + e.sender;
    });
  }
  winkit::Window* w = SmallWindow(app, "probe", "/");
  ASSERT_NE(w, nullptr);
  w->On(winkit::WindowEvent::kRuntimeReady, [&] {
    EXPECT_FALSE(app.OnMainThread());
    app.Emit("probe", "back", R"({"n":1})");
    app.Emit("nobody", "back", R"({"n":2})");
  });
  bool all = Pump([&] {
    std::lock_guard<std::mutex> l(mu);
    return heard.size() == 5;
  });
  std::lock_guard<std::mutex> l(mu);
  ASSERT_TRUE(all) << heard.size() << " of 5 heard";
  EXPECT_EQ(heard["said"], R"({"args":["hi",2],"method":"say","window":"probe"} from probe)");
  EXPECT_EQ(heard["err"], R"("winkit: no such method nope.x" from probe)");
  EXPECT_EQ(heard["bad"], R"("winkit: not a call" from probe)");
  EXPECT_EQ(heard["status"], "404 from probe");
  EXPECT_EQ(heard["got"], R"({"n":1} from probe)");
  w->Destroy();
  EXPECT_EQ(app.FindWindow("probe"), nullptr);
}

// FNV-1a over the text's bytes, as the page hashes an ASCII text's code units.
uint32_t Fnv(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

TEST(GtkShellTest, AnEventsDataReachesThePageAsItsValueOrItsTextAndNeverAsCode) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  using nlohmann::json;
  // Base64 of a mebibyte's worth, as a session's output comes.
  std::string b64;
  for (size_t i = 0; b64.size() < (1u << 20); ++i)
    b64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
  const std::string big_line =
      R"({"jsonrpc":"2.0","method":"wb.session.output","params":{"data":")" + b64 + R"("}})";
  const std::string odd =
      "say \"hi\" \\ back\\slash \xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 </script>";
  struct Case {
    std::string data;
    std::string kind;  // what typeof says in the page
    json value;        // what the page holds (for a long one: the text it was made of)
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"wb.session.output","params":{"seq":3,"data":"eA=="}})", "object",
       json::parse(R"({"jsonrpc":"2.0","method":"wb.session.output","params":{"seq":3,"data":"eA=="}})")},
      {R"([1,"two",null,true])", "object", json::array({1, "two", nullptr, true})},
      {R"("quoted")", "string", "quoted"},
      {"42", "number", 42},
      {"1); alert(1); (", "string", "1); alert(1); ("},
      {R"(1); winkit.send("ran", "code"); (0)", "string", R"(1); winkit.send("ran", "code"); (0)"},
      {"x\"}); winkit.send(\"ran\", \"close\"); ({\"", "string",
       "x\"}); winkit.send(\"ran\", \"close\"); ({\""},
      {odd, "string", odd},
      {json{{"t", odd}}.dump(), "object", json{{"t", odd}}},
      {"ab\xff-\xc3", "string", "ab\xef\xbf\xbd-\xef\xbf\xbd"},
      {"{\"a\":\"\xfe\"}", "string", "{\"a\":\"\xef\xbf\xbd\"}"},
      {std::string("a\0b", 3), "string", std::string("a\0b", 3)},
      {"", "string", ""},
      {big_line, "object", big_line},
      {b64, "string", b64},
      // Two events in a row, after all of the above, each in its place.
      {"1", "number", 1},
      {"2", "number", 2},
  };
  const size_t n = std::size(cases);
  std::mutex mu;
  std::map<int, json> heard;
  std::vector<std::string> ran;
  app.OnPageEvent("table", [&](const winkit::PageEvent& e) {
    json r = json::parse(e.data);
    std::lock_guard<std::mutex> l(mu);
    heard[r.value("n", -1)] = r;
  });
  app.OnPageEvent("ran", [&](const winkit::PageEvent& e) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(e.data);
  });
  winkit::Window* w = SmallWindow(app, "events", "/events.html");
  ASSERT_NE(w, nullptr);
  w->On(winkit::WindowEvent::kRuntimeReady, [&] {
    // From a thread of the app's own, as the link's reader emits; to this window alone and to all.
    for (size_t i = 0; i < n; ++i) {
      if (i % 2)
        app.EmitAll("table", cases[i].data);
      else
        app.Emit("events", "table", cases[i].data);
    }
  });
  bool all = Pump(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return heard.size() == n;
      },
      std::chrono::seconds(20));
  // Anything run as code would have said so before the last event came back; a little longer still.
  Pump([] { return false; }, std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_TRUE(all) << heard.size() << " of " << n << " heard";
  EXPECT_TRUE(ran.empty()) << ran.front();
  for (size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(heard.count(static_cast<int>(i))) << "event " << i << " not in its place";
    const json& r = heard[static_cast<int>(i)];
    EXPECT_EQ(r["kind"], c.kind) << i;
    if (r.contains("hash")) {
      const std::string& text = c.value.get_ref<const std::string&>();
      EXPECT_EQ(r["length"], text.size()) << i;
      EXPECT_EQ(r["hash"], Fnv(text)) << i;
    } else {
      EXPECT_EQ(r["value"], c.value) << i;
    }
  }
  w->Destroy();
}

TEST(GtkShellTest, TheClosingHookCancelsARealClose) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  winkit::WindowOptions o;
  o.name = "closer";
  o.size = {100, 100};
  winkit::Window* w = app.NewWindow(o);
  ASSERT_NE(w, nullptr);
  std::atomic<int> asked{0};
  std::atomic<bool> cancel{true};
  w->OnClosing([&] {
    EXPECT_FALSE(app.OnMainThread());
    ++asked;
    return cancel.load();
  });
  gtk_window_close(static_cast<GtkWindow*>(w->Native()));
  ASSERT_TRUE(Pump([&] { return asked == 1; }));
  Pump([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(app.FindWindow("closer"), w);
  EXPECT_TRUE(w->Visible());
  cancel = false;
  gtk_window_close(static_cast<GtkWindow*>(w->Native()));
  EXPECT_TRUE(Pump([&] { return app.FindWindow("closer") == nullptr; }));
  EXPECT_EQ(asked, 2);
}

TEST(GtkShellTest, PostAndRunSyncFromAWorkerRunOnTheMainThread) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  std::atomic<int> on_main{0}, ran{0};
  std::thread worker([&] {
    EXPECT_FALSE(app.OnMainThread());
    app.Post([&] {
      on_main += app.OnMainThread();
      ++ran;
    });
    app.RunSync([&] {
      on_main += app.OnMainThread();
      ++ran;
    });
    // Posted first, so it ran before the synchronous one.
    EXPECT_EQ(ran, 2);
  });
  bool done = Pump([&] { return ran == 2; });
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(on_main, 2);
  // On the main thread RunSync is inline and Post is later.
  int order = 0;
  app.Post([&] { order = order * 10 + 2; });
  app.RunSync([&] { order = order * 10 + 1; });
  EXPECT_EQ(order, 1);
  EXPECT_TRUE(Pump([&] { return order == 12; }));
}

TEST(GtkShellTest, TheFrameClockDriverMovesARealWindowOverItsRun) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  winkit::WindowOptions o;
  o.name = "mover";
  o.size = {120, 90};
  winkit::Window* w = app.NewWindow(o);
  ASSERT_NE(w, nullptr);
  w->SetBounds({10, 10, 120, 90});
  Pump([&] { return w->Bounds() == winkit::Rect{10, 10, 120, 90}; }, std::chrono::seconds(2));
  auto driver = NewMotionDriver();
  auto tasks = std::make_shared<clock::ManualExecutor>();
  winmotion::Motion motion(driver.get(), tasks);
  winmotion::SetDefault(&motion);
  std::vector<bool> thens;
  const auto span = std::chrono::milliseconds(220);
  auto id = motion.Begin(
      w->Native(), nullptr,
      [span](winmotion::Duration e) {
        winmotion::Step s;
        s.way = std::min(1.0, double(e.count()) / double(std::chrono::nanoseconds(span).count()));
        s.done = e >= span;
        return s;
      },
      false, [&](bool landed) { thens.push_back(landed); });
  ASSERT_TRUE(
      driver->Drive(id, w->Native(), nullptr, false, false, false, {10, 10, 120, 90}, {150, 100, 160, 120}));
  bool half_way = false;
  ASSERT_TRUE(Pump([&] {
    tasks->RunUntilIdle();
    winkit::Rect b = w->Bounds();
    if (b.x > 10 && b.x < 150) half_way = true;
    return !thens.empty();
  }));
  winmotion::SetDefault(nullptr);
  EXPECT_EQ(thens, std::vector<bool>{true});
  // Its 220 ms run on the frame clock passes through the places between; how long it takes on this
  // machine is the benchmark's to say.
  EXPECT_TRUE(half_way) << "the window jumped instead of moving";
  EXPECT_TRUE(Pump(
      [&] {
        return w->Bounds() == winkit::Rect{150, 100, 160, 120};
      },
      std::chrono::seconds(2)))
      << w->Bounds().x << "," << w->Bounds().y << " " << w->Bounds().width << "x" << w->Bounds().height;
  w->Destroy();
}

// A window that a motion moved while shown, hidden and put back where it was placed before, shows
// there again and not where the motion left it.
TEST(GtkShellTest, AWindowPutBackWhereItWasShowsThereAfterAMotionMovedIt) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  winkit::WindowOptions o;
  o.name = "dropper";
  o.size = {120, 90};
  o.frameless = true;
  o.hidden = true;
  winkit::Window* w = app.NewWindow(o);
  ASSERT_NE(w, nullptr);
  const winkit::Rect placed{30, 40, 120, 90};
  auto driver = NewMotionDriver();
  auto tasks = std::make_shared<clock::ManualExecutor>();
  winmotion::Motion motion(driver.get(), tasks);
  winmotion::SetDefault(&motion);
  for (int show = 1; show <= 2; ++show) {
    SCOPED_TRACE("show " + std::to_string(show));
    w->SetBounds(placed);
    w->Show();
    ASSERT_TRUE(Pump([&] { return w->Bounds() == placed; }))
        << w->Bounds().x << "," << w->Bounds().y << " " << w->Bounds().width << "x" << w->Bounds().height;
    // The panel's drop, stopped where it starts: 8 points up.
    ASSERT_TRUE(
        OneStep(motion, *driver, *tasks, w, 8, {30, 40, 120, 90}, {30, 40, 120, 90}, {30, 32, 120, 90}))
        << w->Bounds().x << "," << w->Bounds().y;
    w->Hide();
  }
  winmotion::SetDefault(nullptr);
  w->Destroy();
}

// A window a motion moved while it was shown keeps that place once hidden: the rooms window's growth
// begins where the panel is, and the window must come up again where the growth took it.
TEST(GtkShellTest, AWindowHiddenAfterAMotionMovedItKeepsThePlaceItHad) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  winkit::WindowOptions o;
  o.name = "grower";
  o.size = {120, 90};
  o.frameless = true;
  o.hidden = true;
  winkit::Window* w = app.NewWindow(o);
  ASSERT_NE(w, nullptr);
  auto driver = NewMotionDriver();
  auto tasks = std::make_shared<clock::ManualExecutor>();
  winmotion::Motion motion(driver.get(), tasks);
  winmotion::SetDefault(&motion);
  const winkit::Rect grown{20, 24, 160, 120};
  // Staged at the card's place while hidden, then moved to its own by a motion while shown.
  w->SetBounds({200, 150, 120, 90});
  w->Show();
  ASSERT_TRUE(Pump([&] { return w->Bounds() == winkit::Rect{200, 150, 120, 90}; }));
  ASSERT_TRUE(OneStep(motion, *driver, *tasks, w, 0, {200, 150, 120, 90}, {20, 24, 160, 120}, grown))
      << w->Bounds().x << "," << w->Bounds().y;
  w->Hide();
  EXPECT_EQ(w->Bounds().x, grown.x);
  EXPECT_EQ(w->Bounds().y, grown.y);
  w->Show();
  EXPECT_TRUE(Pump([&] { return w->Bounds() == grown; })) << w->Bounds().x << "," << w->Bounds().y;
  winmotion::SetDefault(nullptr);
  w->Destroy();
}

// While another client holds the keyboard (as the summon key's grab does from its press to its
// release), a window shown and given the focus holds the X input focus although GDK counts it as
// inactive: it reads as focused, and no longer once it is hidden.
TEST(GtkShellTest, AWindowFocusedDuringAnotherClientsKeyboardGrabIsFocused) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  winkit::WindowOptions o;
  o.name = "summoned";
  o.size = {100, 80};
  o.frameless = true;
  o.hidden = true;
  winkit::Window* w = app.NewWindow(o);
  ASSERT_NE(w, nullptr);
  w->SetBounds({0, 0, 100, 80});
  // Its own connection, whose close also ends the grab should a check below stop the test early.
  std::unique_ptr<Display, int (*)(Display*)> conn(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(conn, nullptr);
  Display* d = conn.get();
  const ::Window root = DefaultRootWindow(d);
  ASSERT_EQ(XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(d, False);
  const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->Native())));
  auto focus = [&] {
    ::Window at = 0;
    int revert = 0;
    XGetInputFocus(d, &at, &revert);
    return at;
  };
  w->Show();
  w->Focus();
  ASSERT_TRUE(Pump([&] { return focus() == xid; })) << focus();
  EXPECT_FALSE(gtk_window_is_active(static_cast<GtkWindow*>(w->Native())));
  EXPECT_TRUE(w->Focused());
  XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(Pump([&] { return gtk_window_is_active(static_cast<GtkWindow*>(w->Native())); }));
  EXPECT_TRUE(w->Focused());
  w->Hide();
  EXPECT_TRUE(Pump([&] { return !w->Focused(); }));
  EXPECT_NE(focus(), xid);
  w->Destroy();
}

// Last: it ends the loop for good. The tray item shows at the desktop's host with the copy table's
// labels, and a click on "Quit Quivlets" there ends the loop.
// What a page hears, by event name.
class Heard {
 public:
  void Listen(winkit::App& app, std::initializer_list<const char*> names) {
    for (const char* n : names) {
      app.OnPageEvent(n, [this, n](const winkit::PageEvent& e) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(std::string(n) + " " + e.data + " " + e.sender);
      });
    }
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    return std::find(seen_.begin(), seen_.end(), s) != seen_.end();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class HoldSink final : public holdmon::Sink {
 public:
  void Down(std::string_view w, holdmon::SteadyTime, double x, double y) override { Add("down", w, x, y); }
  void Up(std::string_view w, holdmon::SteadyTime, double x, double y) override { Add("up", w, x, y); }
  void Key(std::string_view w, holdmon::SteadyTime) override { Add("key", w, 0, 0); }
  void Add(const char* k, std::string_view w, double x, double y) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::string(k) + " " + std::string(w) + " " + std::to_string(int(x)) + "," +
                   std::to_string(int(y)));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(GtkShellTest, OnlyRealInputReachesTheHoldMonitor) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  Heard heard;
  heard.Listen(app, {"faked"});
  winkit::WindowOptions o;
  o.name = "panel";
  o.url = "/hold.html";
  o.size = {200, 150};
  o.frameless = true;
  winkit::Window* panel = app.NewWindow(o);
  o.name = "call";
  winkit::Window* call = app.NewWindow(o);
  ASSERT_TRUE(panel && call);
  call->SetBounds({300, 0, 200, 150});
  panel->SetBounds({0, 200, 200, 150});
  holdmon::ResetForTest();
  holdmon::SetNative([](holdmon::NativeHandle h) { return AttachHoldMonitor(h); });
  HoldSink sink;
  holdmon::Register("panel", panel->Native());  // the call window is never registered
  ASSERT_TRUE(holdmon::Begin(&sink));
  ASSERT_TRUE(Pump([&] { return heard.All().size() == 2; })) << heard.All().size();
  EXPECT_TRUE(heard.Has("faked \"done\" panel"));
  Pump([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(sink.Seen().empty()) << sink.Seen()[0];

  // Real presses from XTest: the call window's reaches nobody, the panel's is seen with y 0 at the
  // top edge of its content.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto origin = [](winkit::Window* w) {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->Native())), &x, &y);
    return std::pair<int, int>{x, y};
  };
  auto click = [&](std::pair<int, int> at) {
    XTestFakeMotionEvent(d, -1, at.first, at.second, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
  };
  auto [cx, cy] = origin(call);
  click({cx + 10, cy + 10});
  auto [px, py] = origin(panel);
  click({px + 12, py});
  ASSERT_TRUE(Pump([&] { return sink.Seen().size() >= 2; })) << sink.Seen().size();
  EXPECT_EQ(sink.Seen(), (std::vector<std::string>{"down panel 12,0", "up panel 12,0"}));

  // Control-Return typed into the focused panel is the shortcut.
  XSetInputFocus(d, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel->Native()))),
                 RevertToParent, CurrentTime);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), ret = XKeysymToKeycode(d, XK_Return);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, ret, True, CurrentTime);
  XTestFakeKeyEvent(d, ret, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
  EXPECT_TRUE(Pump([&] { return sink.Seen().size() >= 3; })) << sink.Seen().size();
  if (sink.Seen().size() >= 3) EXPECT_EQ(sink.Seen()[2], "key panel 0,0");
  XCloseDisplay(d);
  holdmon::End();
  holdmon::ResetForTest();
  panel->Destroy();
  call->Destroy();
}

TEST(GtkShellTest, CaptureFollowsTheWindowsTableAndThePolicyHolds) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  Heard heard;
  heard.Listen(app, {"media", "inline", "fetch", "violation"});
  winkit::WindowOptions o;
  o.name = "panel";
  o.url = "/media.html";
  o.size = {100, 100};
  o.media = {{"", winkit::Decision::kDeny, winkit::Decision::kDeny}};
  winkit::Window* panel = app.NewWindow(o);
  o.name = "call";
  winkit::Window* call = app.NewWindow(o);
  ASSERT_TRUE(Pump([&] { return heard.Has("media \"denied\" panel") && heard.Has("media \"denied\" call"); }))
      << heard.All().size();
  // The table is read at each request: allowed once allow(true) ran, denied after allow(false).
  call->SetMedia({{"", winkit::Decision::kAllow, winkit::Decision::kDeny}});
  call->SetURL("/media.html?2");
  ASSERT_TRUE(Pump([&] { return heard.Has("media \"allowed\" call"); })) << heard.All().size();
  call->SetMedia({{"", winkit::Decision::kDeny, winkit::Decision::kDeny}});
  call->SetURL("/media.html?3");
  ASSERT_TRUE(Pump([&] { return heard.All().size() == 4; }));
  EXPECT_EQ(heard.All().back(), "media \"denied\" call");
  // Off by default, and an app page.
  EXPECT_EQ(call->Inspectable(), 0);
  EXPECT_EQ(call->URL(), "quivlets://localhost/media.html?3");

  o.name = "policy";
  o.url = "/policy.html";
  o.media = {};
  winkit::Window* policy = app.NewWindow(o);
  ASSERT_TRUE(Pump([&] { return heard.Has("fetch \"refused\" policy"); })) << heard.All().size();
  Pump([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(heard.Has("inline \"ran\" policy"));
  EXPECT_TRUE(heard.Has("violation \"connect-src\" policy"));
  panel->Destroy();
  call->Destroy();
  policy->Destroy();
}

// The real canvas over GDK, on the display under the XTest pointer, covering it, with the
// unprotected line logged once. (Xvfb's RandR can add a monitor only without an output of its own,
// and GDK lists no such monitor: a second display is not seen here, so the choice between two is
// the controller table's.)
TEST(GtkShellTest, TheCanvasCoversTheDisplayUnderThePointer) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::mutex mu;
  std::vector<std::string> logs;
  app::ImmHostConfig hc;
  hc.app = &app;
  hc.natives = ImmNatives();
  hc.task = [](std::function<void()> fn) { shell->executor->Post(std::move(fn)); };
  hc.logf = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(l);
  };
  auto canvas = std::make_unique<app::ImmersiveWin>(
      hc, [] { return clock::Time{}; }, nullptr);
  auto logged = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    return std::count(logs.begin(), logs.end(), line);
  };
  auto frame = [&]() -> immwin::Rect {
    winkit::Window* w = app.FindWindow("immersive");
    auto f = w ? immwin::Screens(ImmNatives()).Frame(w->Native()) : std::nullopt;
    return f ? *f : immwin::Rect{};
  };
  // The frame functions on the probe window, and null handles.
  const immwin::Screens natives(ImmNatives());
  immwin::NativeHandle probe = ImmNatives()->probe();
  ASSERT_NE(probe, nullptr);
  gtk_widget_show(GTK_WIDGET(probe));
  EXPECT_TRUE(natives.SetFrame(probe, {30, 40, 50, 60}));
  EXPECT_TRUE(Pump(
      [&] {
        return natives.Frame(probe) == immwin::Rect{30, 40, 50, 60};
      },
      std::chrono::seconds(2)));
  EXPECT_EQ(natives.SharingType(probe), -1);
  ImmNatives()->probe_free(probe);
  EXPECT_FALSE(natives.SetFrame(nullptr, {0, 0, 1, 1}));
  EXPECT_FALSE(natives.Frame(nullptr));
  EXPECT_EQ(natives.SharingType(nullptr), -1);
  EXPECT_EQ(natives.ChromeNow(nullptr), 0);
  const std::vector<immwin::Display> displays = natives.List();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0], (immwin::Display{"0", {0, 0, 320, 240}, true}));
  XTestFakeMotionEvent(d, -1, 200, 100, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(Pump([&] { return immwin::Screens(ImmNatives()).PointerAt() == std::make_pair(200, 100); }));
  // The controller is called from tasks, never on the main thread (it waits for the main thread
  // while holding its operation lock).
  auto off_main = [&](std::function<void()> fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }));
    t.join();
  };
  for (const char* entry : {"key", "tray"}) {
    off_main([&] { canvas->Enter(entry); });
    EXPECT_TRUE(Pump([&] { return frame() == displays[0].bounds && canvas->Ctl().Shown(); }))
        << frame().x << "," << frame().y << " " << frame().w << "x" << frame().h << " shown "
        << canvas->Ctl().Shown();
    EXPECT_EQ(logged(std::string("canvas: shown on display 0 (") + entry + ")"), 1);
    off_main([&] { canvas->Close("hidden"); });
  }
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : logs) std::cout << "[ note ] " << l << "\n";
  }
  // The built face's canvas page: it shows the state it is sent, and its "Leave" (40 x 40, 16 pixels
  // in from the top-right corner) asks for CloseImmersive (which this test's shell does not bind).
  if (shell->face.count("face/index.html")) {
    Heard heard;
    heard.Listen(app, {"face:log"});
    winkit::Window* w = app.FindWindow("immersive");
    ASSERT_NE(w, nullptr);
    w->SetURL("/face/index.html#/immersive");
    // The page runtime is ready before the face's script has run, and the face paints (and says
    // "ready") only in a shown window: the canvas is shown once for the face to come up, then
    // again for the check.
    off_main([&] { canvas->Enter("key"); });
    EXPECT_TRUE(Pump([&] { return heard.Has(R"(face:log "ready" immersive)"); }))
        << ::testing::PrintToString(heard.All());
    off_main([&] { canvas->Close("hidden"); });
    off_main([&] { canvas->Enter("tray"); });
    // (The page parses the event's text itself: its keys come in the order the app wrote them.)
    const std::string shown =
        R"(face:log "canvas: shown {\"state\":\"shown\",\"entry\":\"tray\",\"power\":\"ac\"}" immersive)";
    EXPECT_TRUE(Pump([&] { return heard.Has(shown); })) << ::testing::PrintToString(heard.All());
    const immwin::Rect f = frame();
    bool left = false;
    for (int i = 0; i < 3 && !left; ++i) {  // a bare X server may drop a click on a window still settling
      XTestFakeMotionEvent(d, -1, f.x + f.w - 36, f.y + 36, CurrentTime);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XSync(d, False);
      left = Pump(
          [&] {
            for (const auto& h : heard.All())
              if (h.starts_with("face:log \"canvas: leave")) return true;
            return false;
          },
          std::chrono::seconds(1));
    }
    EXPECT_TRUE(left) << heard.All().size();
    EXPECT_TRUE(heard.Has(
        R"(face:log "canvas: leave: winkit: no such method main.Bridge.CloseImmersive" immersive)"));
    off_main([&] { canvas->Close("hidden"); });
  } else {
    std::cout << "[ note ] the built face is not in this build: its canvas page is not checked\n";
  }
  EXPECT_EQ(logged("canvas: this display server cannot keep a window out of screen capture; the canvas shows "
                   "unprotected, like the other windows"),
            1);
  EXPECT_EQ(logged("canvas: sharing_type=-1 mode=borderless"), 1);
  XCloseDisplay(d);
  // The window goes first (its handlers with it); then the work it posted and queued runs out while
  // the loop turns, before the canvas goes (the shared executor is not drained: that would end it).
  if (auto* w = app.FindWindow("immersive")) w->Destroy();
  Pump([] { return false; }, std::chrono::milliseconds(200));
}

// Capture denial on real WebKitGTK: the self-check's six values, a watched page that ends without
// getDisplayMedia, and a permitted page whose screen request reaches the shell's own handler.
TEST(GtkShellTest, CaptureDenialOnThisWebKit) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  const auto t0 = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
  };
  const DenyCheck c = DenySelfCheck(4.0);
  std::cout << "[ note ] self-check took " << ms() << " ms\n";
  std::cout << "[ note ] self-check: timed_out=" << c.timed_out << " first=" << c.first << " deny=" << c.deny
            << " after_deny=" << c.after_deny << " after_reload=" << c.after_reload << " late=" << c.late
            << "\n";
  EXPECT_EQ(c.timed_out, 0);
  EXPECT_EQ(c.first, 1);  // on by default
  EXPECT_EQ(c.deny, 1);
  EXPECT_EQ(c.after_reload, 0);  // the proof that this WebKit honours the setting
  EXPECT_NE(c.late, -1);

  displaydeny::SetNative(DenyNatives());
  Heard heard;
  heard.Listen(app, {"gdm", "share"});
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<int> verdicts;
  app::DisplayDenyConfig dc;
  dc.deny = [](winkit::NativeHandle h) { return displaydeny::Deny(h); };
  dc.permit = [](winkit::NativeHandle h) { return displaydeny::Permit(h); };
  dc.held = [] { return true; };
  dc.probe = [&app](winkit::NativeHandle h, std::function<void(int)> done) {
    app.RunSync([&] { displaydeny::Probe(h, std::move(done)); });
  };
  dc.on_main = [&app](const std::function<void()>& fn) { app.RunSync(fn); };
  dc.logf = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(l);
  };
  app::DisplayDeny deny(dc);
  winkit::WindowOptions o;
  o.name = "panel";
  o.size = {100, 100};
  winkit::Window* panel = app.NewWindow(o);
  auto dw = std::make_shared<app::WinkitDenyWin>(&app, panel);
  panel->On(winkit::WindowEvent::kNavigationStart,
            [&] { deny.OnEvent("panel", dw, winkit::WindowEvent::kNavigationStart); });
  panel->On(winkit::WindowEvent::kRuntimeReady,
            [&] { deny.OnEvent("panel", dw, winkit::WindowEvent::kRuntimeReady); });
  panel->SetURL("/deny.html");
  // The probe's own answer after the policy ran: the page has no getDisplayMedia.
  EXPECT_TRUE(Pump([&] { return heard.Has("gdm \"undefined\" panel"); })) << heard.All().size();
  int probe = -2;
  app.RunSync([&] { displaydeny::Probe(panel->Native(), [&](int r) { probe = r; }); });
  EXPECT_TRUE(Pump([&] { return probe != -2; }));
  EXPECT_EQ(probe, 0);
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : logs) std::cout << "[ note ] " << l << "\n";
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("still has") != std::string::npos; }),
              0);
  }

  std::cout << "[ note ] the panel's check done at " << ms() << " ms\n";
  // The call window's rule with permit (the same web view, to spare a web process): its page has
  // getDisplayMedia, and its screen request goes to the shell's own handler, if it comes at all.
  std::atomic<int> asked{0};
  ASSERT_TRUE(app.OnScreenRequest([&](winkit::NativeHandle) {
    ++asked;
    return false;
  }));
  winkit::Window* call = panel;
  auto cw = dw;
  // As the call window does: the page asked once its runtime is ready, reloaded once where the rule
  // reached it late.
  call->On(winkit::WindowEvent::kRuntimeReady, [&] { deny.CallReady(cw, true); });
  call->On(winkit::WindowEvent::kNavigationStart, [&] { deny.CallDoc(*cw, true); });
  call->SetURL("/share.html");
  EXPECT_TRUE(Pump([&] { return heard.Has("gdm \"function\" panel"); })) << heard.All().size();
  const bool ended = Pump([&] {
    for (const auto& h : heard.All())
      if (h.starts_with("share ")) return true;
    return false;
  });
  std::cout << "[ note ] the call page's screen request: " << (ended ? "ended" : "never ended")
            << ", the shell's handler asked " << asked << " time(s)\n";
  if (asked > 0) EXPECT_FALSE(heard.Has("share \"granted\" panel"));
  std::cout << "[ note ] the call page done at " << ms() << " ms\n";
  app.OnScreenRequest(nullptr);
  panel->Destroy();
  Pump([] { return false; }, std::chrono::milliseconds(200));
  displaydeny::SetNative(nullptr);
}

TEST(GtkShellTest, TheTrayShowsAtTheHostAndItsQuitEndsTheLoop) {
  NEED_SHELL();
  winkit::App& app = *shell->app;
  const std::string host = std::string(QUIV_BIN_DIR) + "/desktop-host";
  if (::access(host.c_str(), X_OK) != 0) GTEST_SKIP() << "desktop-host is not built";
  int to_host[2], from_host[2];
  ASSERT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_host, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_host[0], 0);
    ::dup2(from_host[1], 1);
    ::execl(host.c_str(), host.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_host[0]);
  ::close(from_host[1]);
  FILE* out = ::fdopen(from_host[0], "r");
  auto next = [&]() -> nlohmann::json {
    char line[65536];
    if (!::fgets(line, sizeof line, out)) return nullptr;
    return nlohmann::json::parse(line, nullptr, false);
  };
  ASSERT_EQ(next(), (nlohmann::json{{"ready", true}}));

  std::atomic<bool> started{false};
  std::vector<std::string> clicked;
  app.On(winkit::AppEvent::kStarted, [&](const winkit::AppEventInfo&) { started = true; });
  winkit::Tray* tray = app.NewTray();
  winkit::Menu menu;
  const char* labels[] = {"Status", "", "Open",     "Rooms",   "Canvas",   "Drafts", "Quiet",        "Wake",
                          "Hands",  "", "Settings", "Updates", "Sign out", "",       "Quit Quivlets"};
  for (const char* l : labels) {
    winkit::MenuItem item;
    item.id = *l ? l : "sep";
    item.label = l;
    item.separator = !*l;
    item.checkbox = std::string_view(l) == "Quiet";
    menu.items.push_back(item);
  }
  std::mutex mu;
  std::condition_variable cv;
  menu.on_click = [&](const std::string& id) {
    {
      std::lock_guard<std::mutex> l(mu);
      clicked.push_back(id);
    }
    cv.notify_all();
    if (id == "Quit Quivlets") app.Quit();
  };
  tray->SetMenu(std::move(menu));
  tray->SetTooltip("Companion");

  std::vector<std::string> seen;
  std::string title;
  bool shown_at_host = false;
  std::thread reader([&] {
    for (nlohmann::json j = next(); !j.is_null(); j = next()) {
      if (j.contains("item") && title.empty()) title = j["item"]["title"];
      if (j.contains("menu") && j["menu"].size() == 15 && seen.empty()) {
        for (auto& m : j["menu"]) seen.push_back(m["separator"] ? "-" : std::string(m["label"]));
        // The host has the item: the tray says it is shown (the turning mark needs it).
        for (int i = 0; i < 50 && !shown_at_host; ++i) {
          app.RunSync([&] { shown_at_host = tray->Shown(); });
          if (!shown_at_host) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string click = R"({"click":"Quit Quivlets"})"
                                  "\n";
        [[maybe_unused]] ssize_t n = ::write(to_host[1], click.data(), click.size());
      }
    }
  });
  // A guard, so a tray that never shows fails the test instead of hanging it.
  std::thread guard([&] {
    for (int i = 0; i < 60 && clicked.empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.Quit();
  });
  auto st = app.Run();
  guard.join();
  ::close(to_host[1]);  // the host ends at the end of its input
  reader.join();
  ::fclose(out);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(started);
  // The item's title is the app's name, whatever status its tooltip carries.
  EXPECT_EQ(title, "Quivlets");
  EXPECT_TRUE(shown_at_host);
  EXPECT_EQ(seen, (std::vector<std::string>{"Status", "-", "Open", "Rooms", "Canvas", "Drafts", "Quiet",
                                            "Wake", "Hands", "-", "Settings", "Updates", "Sign out", "-",
                                            "Quit Quivlets"}));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(clicked, std::vector<std::string>{"Quit Quivlets"});
  // The loop is gone: a RunSync from a worker returns instead of waiting for ever.
  std::thread([&] { app.RunSync([] {}); }).join();
}

}  // namespace
}  // namespace quiv::winkitgtk
