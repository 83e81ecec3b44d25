// The six page verbs against one real headless Chromium shared by the suite, on fixture pages of our
// loopback server under made-up hosts: the page as text, clicks behind their checkpoints, downloads,
// typing and its refusals, scrolling and the masked screenshot.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/clock/manual.h"
#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/session.h"
#include "internal/hands/browserhand/testchrome.h"
#include "internal/hands/browserhand/watchsource.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"
#include "internal/watch/hub.h"
#include "testing/httpd/httpd.h"

namespace quiv::browserhand {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The last three rows sit on the 80-byte limit: 96 letters shrink to 76 to leave room for ".pdf",
// a 12-byte extension is still kept, and one of 13 bytes is not.
TEST(SafeFileNameTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\win\\boot.ini", "boot.ini"},
      {"a/b/", "b"},
      {"", "download"},
      {"...", "download"},
      {" .hidden", "hidden"},
      {"Zahlung für Köln.txt", "Zahlung f_r K_ln.txt"},
      {"счёт.pdf", "____.pdf"},
      {"a$b%c.txt", "a_b_c.txt"},
      {std::string(96, 'x') + ".pdf", std::string(76, 'x') + ".pdf"},
      {std::string(90, 'x') + ".abcdefghijk", std::string(68, 'x') + ".abcdefghijk"},
      {std::string(90, 'x') + ".abcdefghijkl", std::string(80, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileName(in), want) << in;
}

// The sentence is what a person approves and what Click compares, so its exact wording is pinned:
// trimmed name, amounts in order, form target without its query, and a page title cut at 80
// characters.
TEST(ClaimTest, Sentences) {
  Facts f;
  f.name = "  Pay now ";
  f.amounts = {"$1,299.00", "€5"};
  f.form_action = "https://shop.example.test/checkout/pay?x=1";
  f.page_title = std::string(90, 't');
  EXPECT_EQ(
      Claim(f),
      "Press “Pay now”. Amounts on the page: $1,299.00, €5. Sends to shop.example.test/checkout/pay. Page: " +
          std::string(80, 't') + "….");
  Facts none;
  // A form action that is not an address is left out, and a control with neither name nor label
  // still gets a readable sentence.
  none.form_action = "not a url";
  EXPECT_EQ(Claim(none), "Press “(no label)”.");
  none.label = std::string(130, 'l');
  EXPECT_EQ(Claim(none), "Press “" + std::string(120, 'l') + "…”.");
  none.label = "ok";
  // The sentence as a whole is limited too. These amounts alone make 600 characters, and 501 come
  // out.
  none.amounts.assign(4, std::string(150, '9'));
  EXPECT_EQ(base::RuneCount(Claim(none)), 501u);
}

// The helpers return a value together with whether the property was there, so a property that is
// false can be told from one that is missing: "disabled" gives (false, true), "selected" gives
// (false, false).
TEST(AxTest, Properties) {
  json node = json::parse(R"({"properties": [
    {"name": "checked", "value": {"type": "tristate", "value": "mixed"}},
    {"name": "disabled", "value": {"type": "boolean", "value": false}},
    {"name": "expanded", "value": {"type": "booleanOrUndefined", "value": "true"}},
    {"name": "level", "value": {"type": "integer", "value": 2}},
    {"name": "busy", "value": {"type": "token", "value": "x"}}]})");
  // "mixed" counts as checked, and further down the string "true" counts like the boolean.
  EXPECT_EQ(AxBool(node, "checked"), std::make_pair(true, true));
  EXPECT_EQ(AxBool(node, "disabled"), std::make_pair(false, true));
  EXPECT_EQ(AxBool(node, "expanded"), std::make_pair(true, true));
  EXPECT_EQ(AxBool(node, "busy"), std::make_pair(false, true));
  EXPECT_EQ(AxBool(node, "selected"), std::make_pair(false, false));
  EXPECT_EQ(AxInt(node, "level"), std::make_pair(int64_t{2}, true));
  // A property that is present but holds no number is reported as not found.
  EXPECT_EQ(AxInt(node, "busy").second, false);
  EXPECT_EQ(AxString(json::parse(R"({"type": "string", "value": "a\"b"})")), "a\"b");
  EXPECT_EQ(AxString(json::parse(R"({"type": "number", "value": 5})")), "5");
  EXPECT_EQ(AxString(json::parse(R"({"type": "boolean", "value": true})")), "true");
  EXPECT_EQ(AxString(json()), "");
}

TEST(OpenPathTest, Cut) {
  EXPECT_EQ(OpenPath("https://a.example/checkout/pay"), "/checkout/pay");
  // The leading slash is one of the 120 characters, so 119 letters remain before the ellipsis.
  EXPECT_EQ(OpenPath("https://a.example/" + std::string(130, 'p')), "/" + std::string(119, 'p') + "…");
  EXPECT_EQ(OpenPath("no url"), "");
}

// Approves every card the moment it is shown, unless told to hold them.
struct Approver : hands::Surface {
  // Filled in after the engine exists, since the engine's configuration already needs the surface.
  // Not owned; the suite deletes the engine.
  hands::Engine* engine = nullptr;
  // Atomic because the test thread sets it while a card may be shown on another thread.
  std::atomic<bool> hold{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. Cards are never removed, so a test can still look one up after its step has
  // ended.
  std::vector<hands::Card> shown;
  void Show(const hands::Card& c) override {
    {
      std::lock_guard<std::mutex> l(mu);
      shown.push_back(c);
      cv.notify_all();
    }
    // Outside the lock, after the card is recorded: a waiting test can see it whether or not it
    // gets approved here.
    if (!hold) Approve(c);
  }
  void Approve(const hands::Card& c) {
    // Runs on its own thread so that Show returns to the engine first. The engine pointer and the
    // card are copied, because the thread outlives this call.
    std::thread([e = engine, c] {
      auto w = e->IssueWitness(c.id, "shortcut", 0);
      // Approval needs a witness issued for this card and the digest of the card as shown.
      if (w) (void)e->Approve(c.id, c.digest, "laptop", *w);
    }).detach();
  }
  void Drop(const std::string&, const std::string&) override {}
  // Waits up to 60 seconds and gives nothing on a timeout. A card shown before the call is found
  // at once, since the predicate is tested before the first wait.
  std::optional<hands::Card> WaitFor(const std::string& id) {
    std::unique_lock<std::mutex> l(mu);
    std::optional<hands::Card> out;
    cv.wait_for(l, 60s, [&] {
      for (const auto& c : shown) {
        if (c.id == id) out = c;
      }
      return out.has_value();
    });
    return out;
  }
  // Does not wait. Meant for use after Do has returned, when the card of that step has already
  // been shown.
  std::optional<hands::Card> Find(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& c : shown) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
};

// All tests share one browser tab, engine, task and server. Each test therefore opens the page it
// needs first and must not count on what the previous one left in the tab.
class VerbsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string chrome = Chromium();
    // Leaves `sess_` null, which SetUp takes as the sign to skip each test.
    if (chrome.empty()) return;
    auto h = quiv::testing::Httpd::Start();
    ASSERT_TRUE(h) << h.error();
    // Held as raw statics so that TearDownTestSuite decides the order in which they go, not the
    // end of the process.
    server_ = std::move(*h).release();
    dir_ = new hands::TestDir();
    std::string home = *dir_ / "home";
    std::filesystem::create_directories(home);
    hands::Config cfg;
    cfg.dir = home + "/.config/quivlets";
    cfg.home = home;
    cfg.device_id = "laptop";
    cfg.link = std::make_shared<hands::SecureLink>();
    approver_ = std::make_shared<Approver>();
    cfg.surface = approver_;
    auto e = hands::Engine::New(cfg);
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e).release();
    approver_->engine = engine_;
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(engine_->Resume(*t));

    LaunchConfig lc;
    lc.chrome_path = chrome;
    lc.dirs = DirsFor(*dir_ / "state");
    lc.headless = true;
    // Chromium refuses to start as root with its sandbox on, which is common in containers.
    lc.no_sandbox = geteuid() == 0;
    lc.hosts = {"shop.example.test"};
    // The second host resolves to our own server but is not in `hosts`. A request that got past
    // the wall would thus land here and be counted, instead of vanishing in a failed lookup.
    lc.resolve = {{"shop.example.test", "127.0.0.1"}, {"cdn.other.test", "127.0.0.1"}};
    lc.extra_flags = {"--disable-gpu"};
    auto s = Launch({}, {}, lc);
    ASSERT_TRUE(s) << s.error();
    // A pointer to the shared pointer, so that the suite's hold on the session can be dropped at a
    // chosen moment.
    sess_ = new std::shared_ptr<Session>(*s);

    hands::Call c;
    c.id = "plan";
    c.tool = "laptop_browser_task";
    c.args = R"({"goal": "buy socks", "hosts": ["shop.example.test"]})";
    c.turn_id = "turn1";
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    auto [task, res] = engine_->StartBrowserTask({}, c, "buy socks", {"shop.example.test"});
    ASSERT_TRUE(task) << res.status << " " << res.reason;
    (*sess_)->Bind(task);
  }
  static void TearDownTestSuite() {
    // The session closes first, while the engine, the server and the directory with the browser's
    // state are still there.
    if (sess_) (*sess_)->Close();
    delete sess_;
    sess_ = nullptr;
    delete engine_;
    engine_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!sess_) GTEST_SKIP() << "no chromium installed";
  }

  // Only for use in a test body: SetUp has skipped the test when there is no session.
  Session& S() { return **sess_; }
  static std::string Base() { return "http://shop.example.test:" + std::to_string(server_->Port()); }
  std::string NextID() { return "call" + std::to_string(++next_id_); }

  // Goes through the same entry as a real call, with the arguments as JSON text. A test passes its
  // own id when it wants to find the card afterwards. The 90 seconds leave room for Click's own
  // limit of 60.
  hands::Result Do(const std::string& verb, json args = json::object(), std::string id = "") {
    if (id.empty()) id = NextID();
    auto ctx = base::Context::WithTimeout({}, 90s);
    return S().Do(ctx, id, verb, args.dump());
  }
  // Serves `body` at `path` and opens it.
  void Show(const std::string& path, const std::string& body) {
    // Serving the same path again replaces the page, which lets a test start over with a fresh
    // document.
    server_->Page(path, "text/html", body);
    auto r = Do("open", {{"url", Base() + path}});
    ASSERT_EQ(r.status, "ok") << r.reason;
  }
  std::string Read() {
    auto r = Do("read");
    EXPECT_EQ(r.status, "ok") << r.reason;
    return r.data.is_object() ? r.data.value("text", std::string()) : "";
  }
  json Eval(const std::string& expr) {
    auto ctx = base::Context::WithTimeout({}, 20s);
    auto v = S().Eval(ctx, expr);
    // A failed evaluation comes back as null and does not fail the test by itself.
    return v ? *v : json();
  }

  static quiv::testing::Httpd* server_;
  static hands::TestDir* dir_;
  static std::shared_ptr<Approver> approver_;
  static hands::Engine* engine_;
  static std::shared_ptr<Session>* sess_;
  // Shared by the whole suite so that no id repeats; Find returns the first card with an id and
  // would otherwise hand back one from an earlier test.
  static std::atomic<int> next_id_;
};

quiv::testing::Httpd* VerbsTest::server_ = nullptr;
hands::TestDir* VerbsTest::dir_ = nullptr;
std::shared_ptr<Approver> VerbsTest::approver_;
hands::Engine* VerbsTest::engine_ = nullptr;
std::shared_ptr<Session>* VerbsTest::sess_ = nullptr;
std::atomic<int> VerbsTest::next_id_{0};

TEST_F(VerbsTest, ReadRendersThePageAsText) {
  Show("/read",
       "<html><head><title>Read me</title></head><body><h2>Socks</h2><div><div>Loose words</div></div><a "
       "href='/x'>Go there</a>"
       "<input type=checkbox checked aria-label=Agree><input type=password id=pw aria-label=Secret>"
       "<input type=search aria-label=Find value=wool><button disabled>Later</button></body></html>");
  // Set by script, so the value exists only in the live field and not in the markup. If the read
  // leaked it, the check below would find it.
  Eval("document.getElementById('pw').value = 'hunter2'");
  std::string text = Read();
  // The expected text also shows the numbering: controls get references in page order, the
  // disabled button included, while the heading and loose text get none. The two nested divs leave
  // no trace.
  EXPECT_EQ(text,
            "- heading \"Socks\" [level=2]\n"
            "- text \"Loose words\"\n"
            "- link \"Go there\" [ref=e1]\n"
            "- checkbox \"Agree\" [checked] [ref=e2]\n"
            "- textbox \"Secret\" [secret: the atom types this] [ref=e3]\n"
            "- searchbox \"Find\" value=\"wool\" [ref=e4]\n"
            "  - text \"wool\"\n"
            "- button \"Later\" [disabled] [ref=e5]\n");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // A second read numbers from e1 again.
  EXPECT_EQ(Read(), text);
  // Spaces around a reference are ignored. Five controls were numbered, so e6 is unknown.
  auto [backend, found] = S().RefNode(" e4 ");
  EXPECT_TRUE(found);
  EXPECT_GT(backend, 0);
  EXPECT_FALSE(S().RefNode("e6").second);
  EXPECT_FALSE(S().RefNode("").second);
  // A field the user typed into from the phone is secret from then on.
  S().MarkAtomTouched(backend);
  // The mark outlives a new read, and the field's value "wool" is gone from its line.
  EXPECT_NE(Read().find("- searchbox \"Find\" [secret: the atom types this] [ref=e4]"), std::string::npos);
}

TEST_F(VerbsTest, ReadLimits) {
  std::string fields = "<html><body>";
  for (int i = 1; i <= 100; ++i)
    fields += "<input type=text aria-label='f" + std::to_string(i) + "' value=v>";
  Show("/fields", fields + "</body></html>");
  std::string text = Read();
  for (int i = 1; i <= 100; ++i) {
    // Past the 80th text field the read no longer shows values and reports the field as secret,
    // though these are all plain inputs. The references go on to e100.
    std::string want = "- textbox \"f" + std::to_string(i) + "\"" +
                       (i <= 80 ? " value=\"v\"" : " [secret: the atom types this]") + " [ref=e" +
                       std::to_string(i) + "]\n";
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  std::string many = "<html><body>";
  for (int i = 0; i < 5000; ++i) many += "<p>x</p>";
  Show("/many", many + "</body></html>");
  auto r = Do("read");
  ASSERT_EQ(r.status, "ok");
  std::string t = r.data.value("text", std::string());
  // 5000 paragraphs stop at 3000 lines, and the result says that it was cut.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 3000);
  EXPECT_EQ(r.data.value("truncated", false), true);

  // Nesting deeper than any recursive walk could go.
  // Containers that are skipped do not indent, however deep.
  std::string deep =
      "<html><body><script>let d = document.body; for (let i = 0; i < 1000; i++) { const e = "
      "document.createElement('div'); d.appendChild(e); d = e; } d.textContent = "
      "'bottom';</script></body></html>";
  Show("/deep", deep);
  EXPECT_EQ(Read(), "- text \"bottom\"\n");

  std::string frames = "<html><body><button>Main</button>";
  for (int i = 1; i <= 8; ++i) {
    server_->Page("/f" + std::to_string(i), "text/html", "<button>B" + std::to_string(i) + "</button>");
    frames += "<iframe src='/f" + std::to_string(i) + "'></iframe>";
  }
  Show("/frames", frames + "</body></html>");
  text = Read();
  // Only the main page's button has a reference. Buttons inside frames are shown without one, so
  // they can be read but not clicked, which the search for e2 at the end confirms.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "- button \"Main\" [ref=e1]\n");
  size_t headers = 0;
  for (size_t at = 0; (at = text.find("- iframe (read only):\n", at)) != std::string::npos; ++at) ++headers;
  // Seven of the eight frames are read; the text of the last does not appear at all.
  EXPECT_EQ(headers, 7u) << text;
  for (int i = 1; i <= 7; ++i)
    EXPECT_NE(text.find("button \"B" + std::to_string(i) + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("B8"), std::string::npos);
  EXPECT_EQ(text.find("[ref=e2]"), std::string::npos);
}

// The button has type=button, so pressing it submits nothing and the counter in the window
// survives for the test to read.
const char* kPayPage =
    "<html><head><meta charset=utf-8><title>Checkout</title></head><body><form action='/paid'><p>Total "
    "€12.00</p>"
    "<button type=button id=pay onclick='window.clicks = (window.clicks || 0) + 1'>Pay €12.00</button>"
    "</form></body></html>";

TEST_F(VerbsTest, ClickWaitsForTheCheckpointAndRechecksTheControl) {
  Show("/pay", kPayPage);
  std::string text = Read();
  ASSERT_NE(text.find("- button \"Pay €12.00\" [ref=e1]"), std::string::npos) << text;
  std::string id = NextID();
  // Returns only once the step has ended; the approver has approved the card on its own thread by
  // then.
  auto r = Do("click", {{"ref", "e1"}}, id);
  EXPECT_EQ(r.status, "ok") << r.reason;
  auto card = approver_->Find(id);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->kind, "checkpoint");
  std::string lines;
  for (const auto& l : card->lines) lines += l + "\n";
  EXPECT_NE(lines.find("Press “Pay €12.00”."), std::string::npos) << lines;
  // The amount appears twice because the page holds it twice, in the paragraph and in the button.
  EXPECT_NE(lines.find("€12.00, €12.00"), std::string::npos) << lines;
  // Exactly one click, though the control was read twice.
  EXPECT_EQ(Eval("window.clicks"), 1);
  // The click dropped the references.
  EXPECT_EQ(Do("click", {{"ref", "e1"}}).reason, "stale_ref");

  // The label changes while the card waits: nothing is clicked.
  Show("/pay", kPayPage);
  Read();
  // Has to be set before the click, or the approver would let the card through at once.
  approver_->hold = true;
  id = NextID();
  hands::Result changed;
  // The call blocks until the card is approved, so it needs a thread of its own while the test
  // changes the page.
  std::thread t([&] { changed = Do("click", {{"ref", "e1"}}, id); });
  auto held = approver_->WaitFor(id);
  ASSERT_TRUE(held);
  // Changes the label the sentence was built from. The class stays a payment, so only the
  // comparison of the sentences can catch it.
  Eval("document.getElementById('pay').textContent = 'Pay €15.00'");
  approver_->hold = false;
  // Approves the card as it was first shown; the run then reads the control again and stops.
  approver_->Approve(*held);
  t.join();
  EXPECT_EQ(changed.status, "changed");
  EXPECT_EQ(changed.reason, "changed");
  // The page was loaded afresh, so the earlier click is not counted and null means no click
  // reached this one.
  EXPECT_TRUE(Eval("window.clicks").is_null());
}

TEST_F(VerbsTest, ClickCoveredBlankTargetAndStale) {
  Show("/covered",
       "<html><body><button id=b onclick='window.clicks=1'>Look</button><div style='position:fixed;inset:0;"
       "background:#fff'></div></body></html>");
  Read();
  auto r = Do("click", {{"ref", "e1"}});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "covered");
  // The handler never ran, so the press was withheld and did not merely land on the overlay.
  EXPECT_TRUE(Eval("window.clicks").is_null());

  server_->Page("/next", "text/html", "<html><head><title>Next</title></head><body>n</body></html>");
  Show("/blank", "<html><body><a href='/next' target='_blank'>Next page</a></body></html>");
  Read();
  // Taken before the click, because the counter runs on through the whole suite.
  int64_t windows = S().Counts()["window_blocked"];
  r = Do("click", {{"ref", "e1"}});
  ASSERT_EQ(r.status, "ok") << r.reason;
  // The link asks for a new window, yet the page opens in this same tab and no blocked window is
  // counted.
  EXPECT_EQ(r.data.value("url", std::string()), Base() + "/next");
  EXPECT_EQ(r.data.value("title", std::string()), "Next");
  EXPECT_EQ(S().Counts()["window_blocked"], windows);

  Show("/blank", "<html><body><a href='/next'>Next page</a></body></html>");
  Read();
  // A relative address, resolved against the page in the tab. Opening drops the references even
  // though the page is the same.
  ASSERT_EQ(Do("open", {{"url", "/blank"}}).status, "ok");
  EXPECT_EQ(Do("click", {{"ref", "e1"}}).reason, "stale_ref");
}

TEST_F(VerbsTest, DownloadsAreStoredUnderFreeNames) {
  std::string bytes(100000, '\0');
  // 7 and 256 share no factor, so every byte value occurs, NUL and line ends included. The 100000
  // bytes are more than HashFile's 65536-byte buffer, so the digest is built from more than one
  // read.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  server_->Page("/file.bin", "application/octet-stream", bytes);
  Show("/dl", "<html><body><a href='/file.bin' download='report.bin'>Get the file</a></body></html>");
  // The link's `download` attribute gives the name, not the address. The same name three times
  // makes the rename move on to the prefixes 1 and 2.
  const char* want[] = {"report.bin", "1-report.bin", "2-report.bin"};
  for (const char* name : want) {
    Read();
    auto r = Do("click", {{"ref", "e1"}});
    ASSERT_EQ(r.status, "ok") << r.reason;
    EXPECT_EQ(r.data.value("name", std::string()), name);
    EXPECT_EQ(r.data.value("bytes", 0), 100000);
    EXPECT_EQ(r.data.value("sha256", std::string()), base::Sha256Hex(bytes));
    std::string path = r.data.value("path", std::string());
    struct stat st {};
    // The file is there under the reported path, not left under the browser's own name.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100000);
  }
}

TEST_F(VerbsTest, TypeRefusesSecretsAndCountsCharacters) {
  Show("/type",
       "<html><head><meta charset=utf-8></head><body><input type=password aria-label=pw><input "
       "autocomplete=one-time-code aria-label=code>"
       "<input id=t aria-label=plain value=old><input id=u aria-label=other></body></html>");
  std::string text = Read();
  ASSERT_NE(text.find("[ref=e4]"), std::string::npos) << text;
  // Both a password and a one-time code field are refused, the second even with `replace` set.
  EXPECT_EQ(Do("type", {{"ref", "e1"}, {"text", "x"}}).reason, "secret_field");
  EXPECT_EQ(Do("type", {{"ref", "e2"}, {"text", "x"}, {"replace", true}}).reason, "secret_field");
  std::u8string euro = u8"€";
  // 3997 letters, one euro sign and two more letters: 4000 characters in 4002 bytes. It passes
  // only when characters are counted, and one letter more is refused.
  std::string four(std::string(3997, 'a') + std::string(euro.begin(), euro.end()) + "bc");
  ASSERT_EQ(base::RuneCount(four), 4000u);
  auto r = Do("type", {{"ref", "e4"}, {"text", four}});
  EXPECT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data.value("typed", 0), 4000);
  EXPECT_EQ(Do("type", {{"ref", "e4"}, {"text", four + "d"}}).reason, "bad_args");
  EXPECT_EQ(Do("type", {{"ref", "e4"}, {"text", "a\rb"}}).reason, "bad_args");
  EXPECT_EQ(Do("type", {{"ref", "e4"}, {"text", ""}}).reason, "bad_args");
  // The old value is replaced. "new€" is 4 characters though it takes 6 bytes.
  r = Do("type", {{"ref", "e3"}, {"text", "new€"}, {"replace", true}});
  EXPECT_EQ(r.status, "ok") << r.reason;
  EXPECT_EQ(r.data.value("typed", 0), 4);
  EXPECT_EQ(Eval("document.getElementById('t').value"), "new€");
  // Without `replace` the text joins what is there.
  r = Do("type", {{"ref", "e3"}, {"text", "!"}});
  EXPECT_EQ(Eval("document.getElementById('t').value"), "new€!");
  // Typed into from the phone: refused from then on.
  S().MarkAtomTouched(S().RefNode("e3").first);
  EXPECT_EQ(Do("type", {{"ref", "e3"}, {"text", "x"}}).reason, "secret_field");
}

TEST_F(VerbsTest, OpenDeclaresPaymentsAndStopsAtTheWall) {
  server_->Page("/checkout/pay", "text/html", "<html><head><title>Pay</title></head><body>p</body></html>");
  std::string id = NextID();
  // The path alone puts this address in a class above plain navigation, so the open has to show a
  // card first.
  auto r = Do("open", {{"url", Base() + "/checkout/pay"}}, id);
  EXPECT_EQ(r.status, "ok") << r.reason;
  auto card = approver_->Find(id);
  ASSERT_TRUE(card);
  std::string lines;
  for (const auto& l : card->lines) lines += l + "\n";
  EXPECT_NE(lines.find("Open shop.example.test/checkout/pay."), std::string::npos) << lines;

  // The first address is allowed and only its redirect leaves the plan, so this can't be refused
  // up front.
  server_->Redirect("/away", "http://cdn.other.test:" + std::to_string(server_->Port()) + "/x");
  r = Do("open", {{"url", Base() + "/away"}});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "blocked_by_wall");
  // The other host resolves to this server, so zero hits means that the redirected request was
  // never sent.
  EXPECT_EQ(server_->HitsFor("cdn.other.test"), 0u);
  EXPECT_EQ(Do("open", {{"url", "http://cdn.other.test/"}}).reason, "outside_plan");
  // An empty address stays empty when resolved and is refused like a foreign one.
  EXPECT_EQ(Do("open", {{"url", ""}}).reason, "outside_plan");
}

TEST_F(VerbsTest, ScrollAndScreenshot) {
  Show("/tall", "<html><body style='margin:0'><div style='height:5000px'>tall</div></body></html>");
  EXPECT_EQ(Do("scroll", {{"direction", "UP"}}).reason, "bad_args");
  EXPECT_EQ(Do("scroll", {{"direction", "bottom"}}).status, "ok");
  double bottom = Eval("window.scrollY").get<double>();
  // The page is 5000 pixels high, so this holds for any window lower than 2000.
  EXPECT_GT(bottom, 3000);
  EXPECT_EQ(Do("scroll", {{"direction", "up"}}).status, "ok");
  EXPECT_LT(Eval("window.scrollY").get<double>(), bottom);
  EXPECT_EQ(Do("scroll", {{"direction", "top"}}).status, "ok");
  EXPECT_EQ(Eval("window.scrollY"), 0);
  EXPECT_EQ(Do("scroll", {{"direction", "down"}}).status, "ok");
  EXPECT_GT(Eval("window.scrollY").get<double>(), 0);

  Show("/pw", "<html><body><input type=password id=p></body></html>");
  // Fills the password field by script and returns the screenshot as text.
  auto shot = [&](const char* value) {
    Eval(std::string("document.getElementById('p').value = '") + value + "'");
    auto r = Do("screenshot");
    EXPECT_EQ(r.status, "ok") << r.reason;
    EXPECT_EQ(r.data.value("mime", std::string()), "image/png");
    return r.data.value("png", std::string());
  };
  // Two different passwords of equal length on an otherwise still page. Equal pictures mean that
  // nothing of the value can be seen.
  std::string a = shot("aaaaaa"), b = shot("zyxwvu");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST_F(VerbsTest, VerbsNeedAnAllowedPage) {
  ASSERT_EQ(Do("open", {{"url", "about:blank"}}).reason, "outside_plan");
  auto ctx = base::Context::WithTimeout({}, 20s);
  // The verb refuses about:blank, so the tab is sent there directly through the client.
  ASSERT_TRUE(S().Client()->Call(ctx, "Page.navigate", {{"url", "about:blank"}}, S().TabSession()));
  S().Settle(ctx);
  for (const char* verb : {"read", "screenshot"}) EXPECT_EQ(Do(verb).reason, "no_page") << verb;
  // The page is tested before the reference, so the answer is not "stale_ref".
  EXPECT_EQ(Do("click", {{"ref", "e1"}}).reason, "no_page");
  // The direction is tested before the page; with a valid one the missing page shows.
  EXPECT_EQ(Do("scroll", {{"direction", "sideways"}}).reason, "bad_args");
  EXPECT_EQ(Do("scroll", {{"direction", "up"}}).reason, "no_page");
}

TEST(WatchSourceRules, TextIdsKeysAndMasks) {
  EXPECT_TRUE(PhoneTextOK("a"));
  EXPECT_TRUE(PhoneTextOK(std::string(256, 'x')));
  // One past the limit of 256.
  EXPECT_FALSE(PhoneTextOK(std::string(257, 'x')));
  std::string euros;
  // A euro sign of three bytes: 256 of them are 768 bytes and still pass, since characters are
  // counted.
  for (int i = 0; i < 256; ++i) euros += "\xe2\x82\xac";
  EXPECT_TRUE(PhoneTextOK(euros)) << "256 characters of three bytes each";
  EXPECT_FALSE(PhoneTextOK(""));
  EXPECT_FALSE(PhoneTextOK("a\rb"));
  // The length is given because the text holds a NUL, which would otherwise end it after the first
  // letter.
  EXPECT_FALSE(PhoneTextOK(std::string("a\0b", 3)));
  EXPECT_FALSE(PhoneTextOK("\xff"));

  EXPECT_EQ(MaskedFieldIndex("m0"), 0);
  EXPECT_EQ(MaskedFieldIndex("m10000"), 10000);
  // Digits are read up to the first other character, and the rest is ignored. 10000 is the highest
  // index; -1 stands for everything that is no field id.
  EXPECT_EQ(MaskedFieldIndex("m12x"), 12);
  EXPECT_EQ(MaskedFieldIndex("m10001"), -1);
  EXPECT_EQ(MaskedFieldIndex("10"), -1);
  EXPECT_EQ(MaskedFieldIndex("m"), -1);
  EXPECT_EQ(MaskedFieldIndex("f1"), -1);

  for (const char* k : {"Enter", "Tab", "Backspace", "Escape", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft",
                        "ArrowRight", "PageUp", "PageDown", "Home", "End"})
    EXPECT_NE(KeyByName(k), nullptr) << k;
  // Key names match exactly, including their case.
  EXPECT_EQ(KeyByName("enter"), nullptr);
  EXPECT_EQ(KeyByName("F1"), nullptr);

  Facts f;
  f.tag = "INPUT";
  // Tag and type are compared without regard to case. An input without a type counts as text, a
  // checkbox does not, and a div only when it is editable.
  EXPECT_TRUE(IsTextEntry(f));
  f.type = "Checkbox";
  EXPECT_FALSE(IsTextEntry(f));
  f.tag = "div";
  f.type = "";
  EXPECT_FALSE(IsTextEntry(f));
  f.editable = true;
  EXPECT_TRUE(IsTextEntry(f));

  auto m = MasksOf(json{{"host", "a.test"},
                        {"vw", 1000},
                        {"vh", 800},
                        {"rects",
                         {{{"id", "m0"},
                           {"kind", "password"},
                           {"x", 100},
                           {"y", 80},
                           {"w", 200},
                           {"h", 40},
                           {"label", "pw"}}}}});
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->first, "a.test");
  ASSERT_EQ(m->second.size(), 1u);
  // Masks are fractions of the window: 100 of 1000 wide is 0.1, and 40 of 800 high is 0.05.
  EXPECT_DOUBLE_EQ(m->second[0].x, 0.1);
  EXPECT_DOUBLE_EQ(m->second[0].h, 0.05);
  // A window of zero width can't be scaled by, so it is an error instead of a mask without
  // meaning.
  EXPECT_EQ(MasksOf(json{{"vw", 0}, {"vh", 800}}).error().Text(), "browserhand: no viewport");
  auto merged = MergeMasks({{"m0", "password", 0.1, 0.1, 0.1, 0.1, "a"},
                            {"f0", "other", 0.5, 0.5, 0.2, 0.2, ""},
                            {"m0", "other", 0.4, 0.3, 0.1, 0.1, "b"}});
  // The two m0 boxes become the smallest box around both: from 0.1 to 0.5 across gives a width of
  // 0.4, from 0.1 to 0.4 down gives a height of 0.3.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].id, "m0");
  EXPECT_EQ(merged[0].kind, "password");
  EXPECT_EQ(merged[0].label, "a");
  EXPECT_DOUBLE_EQ(merged[0].x, 0.1);
  EXPECT_DOUBLE_EQ(merged[0].w, 0.4);
  EXPECT_DOUBLE_EQ(merged[0].h, 0.3);
}

// The watch source on the suite's Chromium: masks over secret fields (at both places of a field
// that moves) and opaque frames, taps scaled into the page, the delete-class refusals, keys, and
// masked typing that fills a field and marks it touched.
TEST_F(VerbsTest, WatchSourceMasksTapsAndTypes) {
  auto src = NewWatchSource(*sess_);
  auto ctx = base::Context::WithTimeout({}, 90s);
  // The password reports a new place on every measurement, as a field that moves would.
  Show("/watch",
       "<!doctype html><meta charset=utf-8><title>W</title><body style='margin:0'>"
       "<input type=password id=pw aria-label=Secret style='position:absolute;left:10px;top:10px;width:100px;"
       "height:20px'>"
       "<input type=password id=zero style='display:none'>"
       "<input autocomplete=one-time-code id=otp style='position:absolute;left:10px;top:50px'>"
       "<iframe id=far src='http://cdn.other.test/x' style='position:absolute;left:300px;top:100px;"
       "width:300px;height:200px;border:0'></iframe>"
       "<iframe src='http://cdn.other.test/y' style='position:absolute;left:700px;top:0;width:10px;"
       "height:10px;border:0'></iframe>"
       "<script>const pw = document.getElementById('pw'); let n = 0; const real = pw.getBoundingClientRect;"
       "pw.getBoundingClientRect = function() { const r = real.call(this); n++;"
       " return n % 2 ? r : new DOMRect(r.left + 200, r.top + 100, r.width, r.height); };</script>");
  auto shot = src->Capture(ctx);
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_GE(shot->jpeg.size(), 2u);
  // FF D8 is how every JPEG begins.
  EXPECT_EQ(static_cast<unsigned char>(shot->jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(shot->jpeg[1]), 0xD8);
  EXPECT_EQ(shot->host, "shop.example.test");
  std::map<std::string, watch::Mask> by;
  for (const auto& m : shot->masks) by[m.id] = m;
  ASSERT_TRUE(by.count("m0")) << "the password";
  EXPECT_EQ(by["m0"].kind, "password");
  EXPECT_EQ(by["m0"].label, "Secret");
  // Needed to turn the masks' fractions back into page pixels.
  json vp = Eval("[window.innerWidth, window.innerHeight]");
  double vw = vp[0].get<double>(), vh = vp[1].get<double>();
  EXPECT_NEAR(by["m0"].x * vw, 10, 1);
  // The field's real box, and the same box 200 to the right and 100 down.
  json box = Eval(
      "(() => { const r = Element.prototype.getBoundingClientRect.call("
      "document.getElementById('pw')); return [r.right, r.bottom]; })()");
  // The script moves every second measurement by 200 and 100 pixels, so the mask must reach from
  // the real left edge to the right edge of the moved box.
  EXPECT_NEAR((by["m0"].x + by["m0"].w) * vw, box[0].get<double>() + 200, 1) << "covers both places";
  EXPECT_NEAR((by["m0"].y + by["m0"].h) * vh, box[1].get<double>() + 100, 1);
  EXPECT_FALSE(by.count("m1")) << "a field without a size has no mask";
  // The hidden password keeps index 1 for itself. If it were skipped in the count, a field id
  // could point at the wrong field.
  ASSERT_TRUE(by.count("m2")) << "its index is kept";
  EXPECT_EQ(by["m2"].kind, "otp");
  ASSERT_TRUE(by.count("f0")) << "the opaque 300x200 frame";
  EXPECT_NEAR(by["f0"].w * vw, 300, 1);
  EXPECT_FALSE(by.count("f1")) << "a 10x10 frame is not masked";

  // A tap at the middle clicks the middle; a tap outside the frame is refused.
  Show("/tap",
       "<!doctype html><meta charset=utf-8><title>T</title><body style='margin:0'>"
       "<button id=b style='width:100vw;height:100vh'>Go</button>"
       "<script>document.getElementById('b').onclick = (e) => { window.at = [e.clientX, e.clientY]; "
       "};</script>");
  ASSERT_TRUE(src->Tap(ctx, 0.5, 0.5));
  json at = Eval("window.at || null");
  ASSERT_TRUE(at.is_array()) << at.dump();
  EXPECT_NEAR(at[0].get<double>(), vw / 2, 1);
  EXPECT_NEAR(at[1].get<double>(), vh / 2, 1);
  // Positions are fractions, so anything above 1 lies outside the picture.
  EXPECT_EQ(src->Tap(ctx, 1.01, 0.5).error().Text(), "browserhand: tap outside the frame");

  // A delete-class button is never tapped; Enter through a delete-class submit is refused.
  Show("/account",
       "<!doctype html><meta charset=utf-8><title>D</title><body style='margin:0'>"
       "<form action='/x'><input id=q aria-label=Name style='width:100vw;height:50vh'>"
       "<button id=b style='width:100vw;height:50vh'>Delete account</button></form>"
       "<script>document.getElementById('b').onclick = (e) => { e.preventDefault(); window.hit = 1; "
       "};</script>");
  // The button fills the lower half of the window, so 0.75 is its middle.
  auto tap = src->Tap(ctx, 0.5, 0.75);
  ASSERT_FALSE(tap);
  EXPECT_TRUE(tap.error().Is(watch::kErrDeleteClass)) << tap.error();
  EXPECT_TRUE(Eval("window.hit || null").is_null());
  Eval("document.getElementById('q').focus()");
  // Enter in this field would submit the form through its delete button, so the key is judged by
  // what it would set off.
  auto enter = src->Key(ctx, "Enter");
  ASSERT_FALSE(enter);
  EXPECT_TRUE(enter.error().Is(watch::kErrDeleteClass)) << enter.error();
  // Neither a named key nor a single character.
  EXPECT_EQ(src->Key(ctx, "xy").error().Text(), "browserhand: unknown key");
  ASSERT_TRUE(src->Key(ctx, "z"));
  EXPECT_EQ(Eval("document.getElementById('q').value"), "z");
  Eval("document.activeElement.blur()");
  // Backspace needs a focused field, while Escape is accepted without one.
  EXPECT_EQ(src->Key(ctx, "Backspace").error().Text(), "browserhand: no field has the focus");
  EXPECT_TRUE(src->Key(ctx, "Escape"));

  Show("/tall", "<!doctype html><meta charset=utf-8><title>L</title><body style='height:20000px'>x</body>");
  ASSERT_TRUE(src->Scroll(ctx, 0, 5000));
  // One scroll is limited: 5000 pixels are asked for and 2000 are moved, though the page is 20000
  // high.
  EXPECT_EQ(Eval("window.scrollY"), 2000);

  // Plain typing into a password is refused; masked typing fills it and marks it touched.
  Show("/masked",
       "<!doctype html><meta charset=utf-8><title>M</title><body>"
       "<input type=password id=pw aria-label=Secret value=old></body>");
  Eval("document.getElementById('pw').focus()");
  EXPECT_EQ(src->Type(ctx, "hunter2").error().Text(), "browserhand: secret_field");
  // The first id is out of range and so no id at all; the second is well formed, but the page has
  // no such field.
  EXPECT_EQ(src->TypeMasked(ctx, "m10001", "x").error().Text(), "browserhand: not a field id");
  EXPECT_EQ(src->TypeMasked(ctx, "m5", "x").error().Text(), "browserhand: stale_ref");
  ASSERT_TRUE(src->TypeMasked(ctx, "m0", "hunter2"));
  EXPECT_EQ(Eval("document.getElementById('pw').value"), "hunter2");
  // The mark sits on the element itself, and the read below leaves the value out.
  EXPECT_EQ(Eval("document.getElementById('pw').getAttribute('data-quivlets-secret')"), "1");
  std::string text = Read();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// The watch hub over this real tab: the frames a phone gets have every secret field black, a
// one-time-code field is handed over and typed into through the hub, and a tap on a delete-class
// control is refused as needing a hold.
TEST_F(VerbsTest, WatchHubFramesKeepSecretFieldsBlack) {
  // Keeps every frame it is given, so the test can decode them later.
  struct Sink : watch::Sink {
    std::vector<watch::Frame> frames;
    base::Status Frame(const std::string&, const watch::Frame& f) override {
      frames.push_back(f);
      return {};
    }
    bool Up() override { return true; }
  };
  auto sink = std::make_shared<Sink>();
  // Time and queued work move only when the test says so, which makes the number of frames exact.
  auto clk = std::make_shared<clock::ManualClock>();
  auto ex = std::make_shared<clock::ManualExecutor>();
  std::vector<std::string> events;
  watch::Config c;
  c.clock = clk;
  c.executor = ex;
  c.sink = sink;
  c.sealer = std::make_shared<watch::ChannelSealer>();
  // Every gate is open, so whatever is refused below is refused because of the page and not the
  // setup.
  c.gate.workbench_on = c.gate.secure = [] { return true; };
  c.gate.paired = c.gate.drive_on = [](const std::string&) { return true; };
  c.gate.phone = [] { return std::pair<bool, std::string>{true, ""}; };
  // Records the name and the full encoded data, so that the search for the code at the end covers
  // everything emitted.
  c.emit = [&](const std::string& name, const watch::EventData& d) {
    events.push_back(name + std::visit([](const auto& v) { return nodeapi::Encode(v); }, d));
  };
  auto hub = watch::Hub::New(std::move(c));
  hands::Card card;
  card.id = "plan";
  card.kind = "task";
  card.task = hands::CardTaskInfo{"sign in", {"shop.example.test"}};
  hub->CardShown(card);
  // The plan's card is shown and approved before the tab is attached and the watch is started.
  hub->CardGone("plan", "approved");
  hub->Attach("plan", NewWatchSource(*sess_));
  // Bright red everywhere; the code is typed into the page in large white text, so a missed pixel
  // shows.
  Show("/login",
       "<!doctype html><meta charset=utf-8><title>L</title><body style='margin:0;background:#f00'>"
       "<input autocomplete=one-time-code id=otp style='position:absolute;left:40px;top:160px;width:300px;"
       "height:60px;font-size:40px;background:#fff'>"
       "<input type=password id=pw value=hunter2 style='position:absolute;left:40px;top:40px;width:300px;"
       "height:60px;font-size:40px;background:#fff'>"
       "<button id=del style='position:absolute;left:0;top:300px;width:100vw;height:100px'>Delete account"
       "</button><script>document.getElementById('del').onclick = (e) => { e.preventDefault(); "
       "window.hit = 1; };</script>");
  ASSERT_TRUE(hub->Start("plan", "phone"));
  // Moves the clock by 250 ms, then runs what has become due.
  auto tick = [&] {
    clk->Advance(std::chrono::milliseconds(250));
    ex->RunUntilIdle();
  };
  tick();
  ASSERT_EQ(sink->frames.size(), 1u);
  // The code field comes first in the page, so it is m0 although it stands below the password.
  ASSERT_TRUE(hub->Input({"plan", "", "phone", "m0", "text", "", "914273"}))
      << "the code field is handed over first";
  // The first frame is acknowledged before the next tick asks for a second.
  ASSERT_TRUE(hub->Ack("plan", 1));
  tick();
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(Eval("document.getElementById('otp').value"), "914273");

  // The first frame was taken with the code field empty, the second after the code went in; both
  // have to be black there.
  for (const auto& f : sink->frames) {
    auto jpeg = base::Base64RawUrlDecode(f.sealed);
    ASSERT_TRUE(jpeg);
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &w,
                                  &h, &ss, &cs),
              0);
    std::vector<unsigned char> px(size_t(w) * h * 3);
    // Three bytes per pixel, with rows packed at w * 3, which the index below relies on.
    ASSERT_EQ(tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), px.data(),
                            w, w * 3, h, TJPF_RGB, 0),
              0);
    tjDestroy(t);
    EXPECT_EQ(f.w, w);
    EXPECT_EQ(f.h, h);
    std::set<std::string> kinds;
    for (const auto& m : f.masks) {
      kinds.insert(m.kind);
      // The brightness, four pixels in from the edge: JPEG's halved colour planes bleed the red page's
      // colour (not its light) a few pixels into the black, while a white field showing through would
      // be bright.
      int worst = 0;
      for (int y = int(m.y * h) + 4; y < int((m.y + m.h) * h) - 4; ++y)
        for (int x = int(m.x * w) + 4; x < int((m.x + m.w) * w) - 4; ++x) {
          const unsigned char* p = &px[(size_t(y) * w + x) * 3];
          // Weighted brightness from 0 to 255. Pure red gives 76 and white 255, so the limit of 24
          // catches either one showing through.
          worst = std::max(worst, (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
        }
      EXPECT_LT(worst, 24) << m.id << " shows through";
    }
    // Without this a frame with no masks would pass, since the loop above would have nothing to
    // test.
    EXPECT_EQ(kinds, (std::set<std::string>{"password", "otp"}));
    // A pixel near the corner is still red, so the frame is not simply black all over.
    EXPECT_GT(px[(size_t(5) * w + 5) * 3], 200) << "the page itself is seen";
  }
  for (const auto& e : events) EXPECT_EQ(e.find("914273"), std::string::npos) << e;

  auto tk = hub->TakeoverStart("plan", "phone");
  ASSERT_TRUE(tk);
  // 350 pixels down is the middle of the button, which spans 300 to 400; dividing by the window's
  // height gives the fraction a tap needs.
  auto tap = hub->Input(
      {"plan", *tk, "phone", "", "tap", "", "", 0.5, 350.0 / Eval("window.innerHeight").get<double>()});
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().Text(), "held_required: a delete needs your hold at the laptop");
  // The refusal came before the tap: the button's handler never ran.
  EXPECT_TRUE(Eval("window.hit || null").is_null());
  hub->Close();
  // Ending the takeover still succeeds after the hub is closed.
  ASSERT_TRUE(hub->TakeoverEnd("plan", ""));
}

}  // namespace
}  // namespace quiv::browserhand
