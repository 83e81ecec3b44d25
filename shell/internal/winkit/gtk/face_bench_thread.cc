// A People thread in the real app, each figure against its floor in the same run, in one app start
// against the test daemon and the test cloud (Bo's thread of 10,000 messages, Cy's of 50, both
// served in pages of 50 and sealed to the account's key):
//   scroll: 200 XTest wheel steps up Bo's thread from its newest (older pages loading as it goes),
//     frame by frame, against a plain page of 10,000 rows of the same look laid over the thread in the
//     same web view and scrolled by the same steps: the median frame at most 1.1 x the floor's; the
//     share of frames over 16.7 ms, at most the floor's + 2 points on a real display, is printed as a
//     figure to read (Xvfb paints in software, and its own share moves from one machine to the next);
//   open: a click on Bo's row to his newest row painted in view, against the same for Cy's thread of
//     50: medians of 5, at most 1.5 x;
//   send: Enter in the composer to the sent row painted in view, against a key that changes nothing
//     (Shift) to its next frame: 10 of each, interleaved, the median extra at most one frame (16.7 ms).
// The page-side figures come from a script of the bench's own that the test build loads into its
// pages before the face (QUIVLETS_RIG_PAGE_SCRIPT); it says them as "face:log" lines.
//
// Run as root on a machine with Xvfb (the shell's install folder must be root-owned), as `make
// bench` does; it prints the figures, a missed floor as MISSED, and fails only when a figure cannot
// be taken at all.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "internal/winkit/gtk/face_bench_page.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/social.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::facebench::Median;
using quiv::testing::Query;

constexpr int kLong = 10000;
constexpr int kShort = 50;
constexpr int kWheelSteps = 200;
constexpr int kOpens = 5;
constexpr int kSends = 10;
constexpr double kFrameMs = 1000.0 / 60;
constexpr const char* kBo = "7";
constexpr const char* kCy = "8";

// The page's part, active in the rooms window. It says "bench: open {...}", "bench: send {...}",
// "bench: key {...}", "bench: scroll {...}" and "bench: plain ready" as face:log lines.
constexpr const char* kRigScript = R"JS(
(function () {
  "use strict";
  const W = window.winkit;
  if (!W || !location.hash.startsWith("#/rooms")) return;
  const ROWS = @ROWS@;
  const say = (s) => W.send("face:log", "bench: " + s);
  const now = () => performance.now();
  const fix = (v, n) => Number(v.toFixed(n));
  const inView = (text) => {
    const l = document.querySelector(".pp-messages");
    if (!l) return false;
    const lb = l.getBoundingClientRect();
    for (const r of l.querySelectorAll("[data-row]")) {
      if (!r.textContent.includes(text)) continue;
      const b = r.getBoundingClientRect();
      if (b.height > 0 && b.top >= lb.top - 1 && b.bottom <= lb.bottom + 1) return true;
    }
    return false;
  };
  // From `t0` to the start of the frame that paints `text` in view: the first frame whose callbacks
  // find it laid out there (the floor's key is timed to the start of its next frame the same way).
  function until(text, t0, what, extra) {
    const tick = () => {
      if (now() - t0 > 10000) return say(what + " " + JSON.stringify({ ...extra, ms: -1 }));
      if (!inView(text)) return requestAnimationFrame(tick);
      say(what + " " + JSON.stringify({ ...extra, ms: fix(now() - t0, 2) }));
    };
    requestAnimationFrame(tick);
  }
  // Open: a press on a thread's row in the list, to its newest ("Newest from <name>") in view.
  window.addEventListener("pointerdown", (e) => {
    const b = e.target instanceof Element ? e.target.closest(".pp-list .pp-open") : null;
    const name = b ? (b.getAttribute("aria-label") || "").split(",")[0].trim() : "";
    if (name === "Bo" || name === "Cy") until("Newest from " + name, now(), "open", { name });
  }, { capture: true, passive: true });
  // Send: Enter in the composer with text, to its row in view; a Shift alone, to its next frame.
  window.addEventListener("keydown", (e) => {
    const t0 = now();
    const box = e.target instanceof HTMLTextAreaElement ? e.target : null;
    if (e.key === "Enter" && box && box.value.startsWith("bench send ")) until(box.value, t0, "send", {});
    else if (e.key === "Shift") requestAnimationFrame(() => say("key " + JSON.stringify({ ms: fix(now() - t0, 2) })));
  }, { capture: true, passive: true });

  // The wheel over the thread's list (or the plain page over it).
  let plain = null;
  quivWheel(say, (at) => {
    const el = at.closest("#bench-plain") || at.closest(".pp-messages");
    return el && { what: el.id === "bench-plain" ? "plain" : "thread", el };
  }, ended);
  async function ended(r, figures) {
    const row = r.el.querySelector("[role=listitem]");
    say("scroll " + JSON.stringify({ ...figures,
      rows: r.what === "plain" ? ROWS : Number(row && row.getAttribute("aria-setsize")) || 0 }));
    if (r.what === "thread") {
      // The same look as the thread's rows: a name over a bubble of text, in the list's own box.
      const lb = r.el.getBoundingClientRect();
      const rows = [];
      for (let i = 0; i < ROWS; i++)
        rows.push('<div style="display:flex;gap:8px;padding:6px 4px"><span style="width:28px;height:28px;border-radius:50%;' +
          'background:#212b43;flex:none"></span><div style="max-width:72%;padding:8px 12px;border-radius:12px;background:#161d2e">' +
          '<b style="display:block;font-size:0.85em">Bo</b>Older note ' + i + ' from a long thread, as a plain page draws it<br>' +
          '<span style="font-size:0.8em;color:#a3abc0">4:38 PM</span></div></div>');
      // From its end, as the thread was scrolled from its newest.
      plain = await quivPlainPage(say, `position:fixed;left:${lb.left}px;top:${lb.top}px;width:${lb.width}px;height:${lb.height}px;` +
        "overflow:auto;background:#0b0f1a;color:#e6e9f2;z-index:99999;padding:8px;box-sizing:border-box",
        rows.join(""), (p) => (p.scrollTop = p.scrollHeight));
    } else if (plain) {
      plain.remove();
      plain = null;
    }
  }
})();
)JS";

// A time `seconds` after 2026-01-01 00:00 UTC, as the cloud writes its timestamps.
std::string Stamp(long seconds) {
  std::time_t at = 1767225600 + seconds;
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

class ThreadBench : public quiv::facebench::PageBench {
 protected:
  // Waits for one more line of `what` than there were; its figure (ms), or -1.
  double Next(const std::string& what, size_t had) {
    if (!Until([&] { return Said(what).size() > had; }, 15s)) return -1;
    return SaidJson(what)[had].value("ms", -1.0);
  }
  // A thread of `n` messages from a peer, oldest first, the newest "Newest from <name>".
  void Thread(quiv::testcloud::ScriptedPeer& peer, const std::string& name, int n, const std::string& me,
              const std::string& pub, int64_t last_ms) {
    std::vector<json> rows;
    for (int i = 0; i < n; ++i) {
      const std::string text =
          i + 1 == n ? "Newest from " + name
                     : "Older note " + std::to_string(i) + " from " + name +
                           (i % 3 == 0 ? ", a longer one that takes a second line in the bubble" : "");
      rows.push_back(peer.Row(me, pub, text, std::to_string(100000 + i), Stamp(i * 60L)));
    }
    std::lock_guard<std::mutex> l(tables_->mu);
    tables_->history[peer.Atom()] = std::move(rows);
    tables_->conversations.push_back(quiv::testcloud::ConversationRow(
        peer, me, pub, name, 0, "Newest from " + name, std::to_string(100000 + n - 1), last_ms));
  }

  std::shared_ptr<quiv::testcloud::DMTables> tables_;
  quiv::testcloud::ScriptedPeer bo_{kBo}, cy_{kCy};
  fs::path keys_;
};

TEST_F(ThreadBench, ScrollOpenAndSendAgainstTheirFloors) {
  std::string script = std::string(quiv::facebench::kWheelRecorderJs) + kRigScript;
  script.replace(script.find("@ROWS@"), 6, std::to_string(kLong));
  const fs::path rig =
      fs::temp_directory_path() / ("quiv-bench-thread-" + std::to_string(::getpid()) + ".js");
  std::ofstream(rig) << script;
  fs::permissions(rig, quiv::apptest::kReadAndRun);
  char tmpl[] = "/tmp/quiv-bench-thread-keys-XXXXXX";
  keys_ = ::mkdtemp(tmpl);
  struct Gone {
    fs::path p, k;
    ~Gone() {
      fs::remove(p);
      fs::remove_all(k);
    }
  } gone{rig, keys_};

  quiv::apptest::RigOptions o;
  o.account = [this](quiv::testcloud::Account& a) {
    quiv::apptest::UseKnownAccount(a);
    tables_ = quiv::testcloud::InstallDMRoutes(*cloud_);
    bo_.Publish(*cloud_);
    cy_.Publish(*cloud_);
    Thread(bo_, "Bo", kLong, a.id, a.encryption_key_b64, 1767825600000);
    Thread(cy_, "Cy", kShort, a.id, a.encryption_key_b64, 1767825500000);
    opts_.daemon_args = {"--key-file", (keys_ / "key.json").string(), "--socket-url",
                         cloud_->Url("social", true)};
  };
  o.app_env = {"QUIVLETS_RIG_PAGE_SCRIPT=" + rig.string()};
  ASSERT_NO_FATAL_FAILURE(Launch(std::move(o)));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_NO_FATAL_FAILURE(HandOffKnownKey());
  ASSERT_TRUE(Logged("the pages load the rig's script", 1)) << Log();
  ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
  ASSERT_TRUE(Until([&] {
    auto b = input_->WindowBox(kRoomsWindow);
    return b && b->w == 1040 && b->h == 700;
  }));
  ASSERT_TRUE(OpenRoom("People")) << Why(kRoomsWindow);

  // Open: Cy's and Bo's in turn, each from the other's (the first of each not counted: its chunk
  // and its first page come then).
  std::vector<double> open_long, open_short;
  for (int round = 0; round <= kOpens; ++round) {
    for (const char* name : {"Cy", "Bo"}) {
      const size_t had = Said("open").size();
      // A thread's row is named by the name, then what is known of it ("Bo, 7:01 AM: …").
      const Query row{.window = kRoomsWindow, .role = "push button", .contains = std::string(name) + ", "};
      ASSERT_TRUE(ClickOn(row, 30s)) << Why(kRoomsWindow);
      const double ms = Next("open", had);
      ASSERT_GE(ms, 0) << name << " never showed its newest\n" << Log();
      if (round > 0) (std::string(name) == "Bo" ? open_long : open_short).push_back(ms);
    }
  }
  // Send: in Bo's thread (open now), Enter against Shift, interleaved.
  std::vector<double> sends, keys;
  const Query composer{.window = kRoomsWindow, .name = "Message Bo"};
  for (int i = 0; i < kSends; ++i) {
    const size_t had_send = Said("send").size(), had_key = Said("key").size();
    ASSERT_NO_FATAL_FAILURE(TypeInto(composer, "bench send " + std::to_string(i)));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(input_->Key("Shift_L"));
    const double k = Next("key", had_key);
    ASSERT_TRUE(input_->Key("Return"));
    const double s = Next("send", had_send);
    ASSERT_GE(s, 0) << "the sent row never showed\n" << Log();
    ASSERT_GE(k, 0) << Log();
    sends.push_back(s);
    keys.push_back(k);
    std::this_thread::sleep_for(300ms);
  }

  // Scroll: from the newest, up, over the thread's list; then the plain page over it the same way.
  auto list = Wait({.window = kRoomsWindow, .role = "list", .name = "Messages with Bo"});
  ASSERT_TRUE(list) << Why(kRoomsWindow);
  input_->RaiseWindow(kRoomsWindow);
  input_->Move(list->box.CentreX(), list->box.CentreY());
  std::this_thread::sleep_for(500ms);
  Shoot("bench-thread-newest", WindowOf(kRoomsWindow));
  auto scrolls = WheelPartThenPlain(kWheelSteps, true, "bench-thread-scrolled", 60s);
  ASSERT_EQ(scrolls.size(), 2u);
  const json& th = scrolls[0];
  const json& pl = scrolls[1];
  ASSERT_EQ(th.value("what", ""), "thread") << th.dump();
  ASSERT_EQ(pl.value("what", ""), "plain") << pl.dump();
  auto share = [](const json& j) {
    return 100 * j.value("slow", 0.0) / std::max(1.0, j.value("frames", 1.0));
  };
  const double slow_extra = share(th) - share(pl);
  const double median_ratio = th.value("median", 0.0) / std::max(0.01, pl.value("median", 0.0));
  std::printf(
      "thread scroll (%d wheel steps up from the newest of %d messages in pages of 50, %d reached the page, "
      "travelled %d px, %d offsets written by the page, %d messages loaded): %d frames, %d over 16.7 ms "
      "(%.1f %%), "
      "median %.2f ms, worst %.1f ms; floor, a plain page of %d rows of the same look: travelled %d px, %d "
      "frames, "
      "%d over (%.1f %%), median %.2f ms, worst %.1f ms: median frame ratio %.2f (goal at most 1.1); share "
      "over 16.7 ms extra %.1f points (a figure to read: this display paints in software, and the budget "
      "of at most 2 points is judged on a real one)\n",
      kWheelSteps, kLong, th.value("wheels", 0), th.value("travelled", 0), th.value("writes", 0),
      th.value("rows", 0), th.value("frames", 0), th.value("slow", 0), share(th), th.value("median", 0.0),
      th.value("worst", 0.0), kLong, pl.value("travelled", 0), pl.value("frames", 0), pl.value("slow", 0),
      share(pl), pl.value("median", 0.0), pl.value("worst", 0.0), median_ratio, slow_extra);
  const double ol = Median(open_long), os = Median(open_short);
  std::printf(
      "thread open, a click to the newest row painted: %d messages %.1f ms, %d messages %.1f ms (medians of "
      "%d): "
      "ratio %.2f (goal at most 1.5)\n",
      kLong, ol, kShort, os, kOpens, ol / std::max(0.01, os));
  const double ms = Median(sends), mk = Median(keys);
  std::printf(
      "thread send, Enter to the sent row painted: median %.1f ms; a key that changes nothing to its next "
      "frame: "
      "median %.1f ms: extra %.1f ms (goal at most %.1f ms)\n",
      ms, mk, ms - mk, kFrameMs);
}

}  // namespace
