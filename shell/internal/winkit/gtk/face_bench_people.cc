// People's figures in the built face, on the real window shell under a private Xvfb, each against
// its floor in the same run and the same web view:
//   thread scroll: a thread of 10,000 messages (read in the daemon's pages of 50, as the room asks
//     for them) scrolled by 200 wheel steps, frame by frame: the median frame at most 1.2 times that
//     of scrolling a plain page of 10,000 lines the same way (the share of frames over 16.7 ms, at
//     most 1 % on a real display, is printed: under Xvfb the plain page has its own share);
//   a message to painted: a dm.received event to its row painted, against a no-op event through the
//     same client to the frame after it arrived: the median extra at most one frame (16.7 ms);
//   a 5 MiB picture: opened, read, put in a Blob and decoded in its image, from media.open's answer,
//     against the same media.read calls alone: at most 1.25 times.
// The window's page has a bound service of the bench's own in place of the app's: it answers the
// face's daemon calls from scripted tables (a thread list, the history pages, the picture's bytes)
// and, at the page's word, sends the events. A small script of the bench, loaded before the face,
// drives the room and measures in the page; it says its figures as one "face:log" line.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/winkit/gtk/gtk.h"
#include "testing/desktop/desktop.h"

namespace quiv::app {
// The built face (embed.cmake), as the app's program links it.
std::map<std::string, std::string, std::less<>> EmbeddedFace();
}  // namespace quiv::app

namespace quiv::winkitgtk {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kThread = 10'000;
constexpr int kPage = 50;
constexpr double kFrameMs = 1000.0 / 60;
constexpr double kSlowShare = 0.01;
constexpr double kScrollRatio = 1.2;
constexpr double kPictureRatio = 1.25;
constexpr size_t kChunk = 524'288;

// A PNG of random pixels, stored (deflate level 0) so that its size is what a camera's photo is:
// about 5 MiB, which the image must decode whole.
std::string NoisePng(int w, int h) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::mt19937 rng(7);
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (1 + 3 * w));
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < 3 * w; ++x) raw += static_cast<char>(rng() & 0xff);
  }
  uLongf zn = compressBound(raw.size());
  std::string z(zn, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
            0);
  z.resize(zn);
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string At(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:%02dZ", second / 3600 % 24, second / 60 % 60,
                second % 60);
  return buf;
}

json Peer(const char* id, const char* name) { return {{"atom_id", id}, {"name", name}}; }

json Message(const std::string& thread, int i, const json& from) {
  return {
      {"message_id", thread + "-" + std::to_string(i)},
      {"thread_id", thread},
      {"scope", "dm"},
      {"from", from},
      {"from_me", i % 3 == 0},
      {"at", At(i)},
      {"kind", "text"},
      {"text",
       "Message number " + std::to_string(i) +
           (i % 5 == 0 ? ", a longer one that wraps onto a second line of the thread on most widths" : "")},
      {"status", "read"},
      {"decrypt", "ok"}};
}

// The daemon as the bench plays it: the answers to the face's calls, by method.
class Tables {
 public:
  explicit Tables(std::string picture) : picture_(std::move(picture)) {}

  // The reply to one request, or null for a method the bench does not play (answered as unknown).
  json Answer(const std::string& method, const json& p) {
    if (method == "node.info") return {{"features", {"dm", "media"}}};
    if (method == "dm.threads.list") return {{"threads", Threads()}, {"more", false}};
    if (method == "dm.presence") return {{"online", json::array()}};
    if (method == "dm.history") return History(p.value("thread_id", ""), p.value("before", ""));
    if (method == "media.open") return {{"media", Picture()}, {"chunk_size", kChunk}, {"state", "ready"}};
    if (method == "media.read") {
      const size_t off = p.value("offset", size_t{0});
      const size_t len = std::min<size_t>(p.value("length", kChunk), kChunk);
      const std::string part = off < picture_.size() ? picture_.substr(off, len) : "";
      return {{"data", base::Base64StdEncode(part)}, {"eof", off + part.size() >= picture_.size()}};
    }
    for (const char* quiet : {"notify.viewing", "dm.read", "dm.typing", "media.close", "room.open"})
      if (method == quiet) return json::object();
    return nullptr;
  }

  json Picture() const {
    return {{"media_id", "pic-5mib"},  {"kind", "image"}, {"mime", "image/png"},
            {"size", picture_.size()}, {"width", 1400},   {"height", 1250}};
  }

 private:
  json Threads() const {
    auto row = [](const char* id, const char* peer, const char* name, int last) {
      return json{{"thread_id", id},    {"scope", "dm"},       {"peer", Peer(peer, name)},
                  {"preview", "hello"}, {"last_at", At(last)}, {"unread", 0},
                  {"muted", false}};
    };
    return json::array({row("t-big", "atom-bo", "Bo", kThread), row("t-pic", "atom-cy", "Cy", 20),
                        row("t-ev", "atom-di", "Di", 10)});
  }

  json History(const std::string& thread, const std::string& before) {
    json out = json::array();
    if (thread == "t-pic") {
      json m = Message(thread, 1, Peer("atom-cy", "Cy"));
      m["kind"] = "image";
      m.erase("text");
      m["from_me"] = false;
      m["media"] = json::array({Picture()});
      out.push_back(m);
      return {{"messages", out}, {"more", false}};
    }
    const int n = thread == "t-big" ? kThread : 20;
    const json from = thread == "t-big" ? Peer("atom-bo", "Bo") : Peer("atom-di", "Di");
    // Messages are one a second: "before" names the second the page ends at.
    int end = n;
    if (!before.empty()) {
      int h = 0, mi = 0, s = 0;
      if (std::sscanf(before.c_str(), "2026-01-01T%d:%d:%dZ", &h, &mi, &s) == 3) end = h * 3600 + mi * 60 + s;
    }
    const int start = std::max(0, end - kPage);
    for (int i = start; i < end; ++i) out.push_back(Message(thread, i, from));
    return {{"messages", out}, {"more", start > 0}};
  }

  std::string picture_;
};

// The page's driver: opens the threads, scrolls, asks for events and reads the picture, then says
// its figures. Loaded as a file of the page's own origin before the face's module.
constexpr const char* kDriver = R"JS(
(function () {
  const W = window.winkit;
  const say = (s) => W.send("face:log", "bench:" + s);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const median = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[s.length >> 1] : 0; };
  async function until(fn, ms, what) {
    const t = performance.now();
    for (;;) { const v = fn(); if (v) return v; if (performance.now() - t > ms) throw new Error("timed out waiting for " + what); await sleep(5); }
  }
  const named = (name) => [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") || b.textContent) === name);
  // A conversation's row by the name it shows (its button's accessible name also holds the time and
  // the last words).
  const rowOf = (name) => [...document.querySelectorAll("button.pp-open")].find((b) => b.querySelector(".pp-name")?.textContent === name);
  const mine = new Map();
  const arrived = new Map();
  const waiting = new Map();
  let opened = null;
  W.on("node:rx", (d) => {
    const m = typeof d === "string" ? JSON.parse(d) : d;
    if (!m) return;
    if (typeof m.id === "string" && mine.has(m.id)) { const f = mine.get(m.id); mine.delete(m.id); f(m); return; }
    const tag = m.params && m.params.data && m.params.data.bench_tag;
    if (tag) {
      arrived.set(tag, performance.now());
      const w = waiting.get(tag);
      if (w) { waiting.delete(tag); w(); }
    }
    if (m.result && m.result.chunk_size && m.result.media && opened) { const f = opened; opened = null; f(performance.now()); }
  });
  let n = 0;
  function ask(method, params) {
    const id = "bench-" + (++n);
    return new Promise((res) => { mine.set(id, res); W.call("main.Bridge.Send", JSON.stringify({ jsonrpc: "2.0", id, method, params })); });
  }
  const isOpen = (name) => rowOf(name)?.closest("li")?.classList.contains("open");
  async function open(name) {
    const b = await until(() => rowOf(name), 30000, "the row of " + name);
    b.click();
    await until(() => isOpen(name) && document.querySelector(".pp-messages [data-row]"), 30000, "the thread of " + name);
  }
  // Leaves the open thread: by "Back to the list" where the thread takes the window, or, where the
  // list stays beside it, by opening the conversation `away`.
  async function back(away) {
    const b = named("Back to the list");
    if (b) {
      b.click();
      await until(() => !document.querySelector(".pp-messages"), 10000, "the list again");
      return;
    }
    await open(away);
  }
  async function scrollFrames(el) {
    el.scrollTop = 0;
    for (let i = 0; i < 10; i++) await frame();
    const out = [];
    let last = await frame();
    for (let i = 0; i < 200; i++) { el.scrollTop += 120; const t = await frame(); out.push(t - last); last = t; }
    return out;
  }
  async function scroll() {
    await open("Bo");
    const list = document.querySelector(".pp-messages");
    // Older pages come as the list nears its top, fifty at a time. The list keeps the rows in view
    // where they are when a page comes in, so the top is asked for again, and told as a scroll: at
    // the top already, setting it moves nothing and the page sends no scroll event of its own. A
    // message's row tells the thread's size (a day's line, the top row at the top, tells none).
    await until(() => { list.scrollTop = 0; list.dispatchEvent(new Event("scroll")); const r = list.querySelector("[aria-setsize]"); return r && r.getAttribute("aria-setsize") === "10000"; }, 120000, "the thread's 10,000 rows");
    const face = await scrollFrames(list);
    const plain = document.createElement("div");
    plain.style.cssText = "position:fixed;inset:0;overflow:auto;background:#0b0f1a;z-index:9";
    const lines = [];
    for (let i = 0; i < 10000; i++) lines.push("<p>Line number " + i + "</p>");
    plain.innerHTML = lines.join("");
    document.body.appendChild(plain);
    const floor = await scrollFrames(plain);
    plain.remove();
    await back("Di");
    return { face, floor };
  }
  function painted(text) {
    return new Promise((res) => {
      const hit = () => [...document.querySelectorAll(".pp-text")].some((p) => p.textContent === text);
      const mo = new MutationObserver(() => { if (hit()) { mo.disconnect(); res(); } });
      mo.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  }
  async function events() {
    await open("Di");
    const received = [], noop = [];
    for (let i = 0; i < 30; i++) {
      const tag = "pushed " + i;
      const seen = painted(tag);
      void ask("bench.push", { kind: "received", tag });
      await seen; const t1 = await frame();
      received.push(t1 - arrived.get(tag));
      const nt = "noop " + i;
      const came = new Promise((res) => waiting.set(nt, res));
      void ask("bench.push", { kind: "noop", tag: nt });
      await came; const t2 = await frame();
      noop.push(t2 - arrived.get(nt));
    }
    await back("Bo");
    return { received, noop };
  }
  async function picture() {
    const face = [], floor = [];
    for (let i = 0; i < 7; i++) {
      const t0 = new Promise((r) => (opened = r));
      await open("Cy");
      const start = await t0;
      const img = await until(() => { const im = document.querySelector("img.pp-pic"); return im && im.src.startsWith("blob:") ? im : null; }, 60000, "the picture");
      await img.decode();
      face.push(performance.now() - start);
      await back("Di");
      const o = await ask("media.open", { media_id: "pic-5mib" });
      const f0 = performance.now();
      let off = 0;
      for (;;) {
        const r = await ask("media.read", { media_id: "pic-5mib", offset: off, length: o.result.chunk_size });
        off += atob(r.result.data).length;
        if (r.result.eof) break;
      }
      floor.push(performance.now() - f0);
      await ask("media.close", { media_id: "pic-5mib" });
    }
    return { face, floor };
  }
  (async () => {
    try {
      const s = await scroll();
      const e = await events();
      const p = await picture();
      const over = (a) => a.filter((t) => t > 1000 / 60 + 0.5).length;
      const slow = over(s.face), slowFloor = over(s.floor);
      say("result " + JSON.stringify({
        scroll: { median: median(s.face), floor: median(s.floor), slow, slow_floor: slowFloor, frames: s.face.length },
        event: { received: median(e.received), noop: median(e.noop), rounds: e.received.length },
        picture: { median: median(p.face), floor: median(p.floor), rounds: p.face.length },
      }));
    } catch (err) {
      say("failed " + (err && err.message ? err.message : String(err)));
    }
  })();
})();
)JS";

int Run() {
  auto face = app::EmbeddedFace();
  auto index = face.find("index.html");
  if (index == face.end()) {
    std::printf("no face in this build (QUIV_SHELL_FACE is OFF): nothing to measure\n");
    return 0;
  }
  // The face's own page with the driver loaded first (a script of the page's origin, as the page's
  // rules allow).
  std::string page = index->second;
  const size_t head = page.find("<script");
  if (head == std::string::npos) {
    std::fprintf(stderr, "bench_face_people: the face's page has no script\n");
    return 1;
  }
  page.insert(head, "<script src=\"./people-bench.js\"></script>\n");
  face.emplace("people-bench.html", page);
  face.emplace("people-bench.js", kDriver);

  auto x = testing::Xvfb::Start("1280x900x24");
  auto bus = testing::SessionBus::Start();
  if (!x || !bus) {
    std::fprintf(stderr, "bench_face_people: no Xvfb or dbus-daemon\n");
    return 1;
  }
  ::setenv("DISPLAY", (*x)->Display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  Tables tables(NoisePng(1400, 1250));
  std::printf("picture: %.2f MiB PNG, 1400x1250\n",
              static_cast<double>(tables.Picture()["size"].get<size_t>()) / (1 << 20));
  winkit::App* app_ptr = nullptr;
  int seq = 0;
  winkit::BoundService svc;
  svc.name = "main.Bridge";
  svc.start = [] { return base::Status(); };
  svc.stop = [] {};
  svc.call = [&](std::string_view method, std::string_view args,
                 std::string_view) -> base::Result<std::string> {
    auto a = json::parse(args, nullptr, false);
    if (method == "Attach") {
      app_ptr->EmitAll("node:link", "up");
      return std::string("null");
    }
    if (method == "BlessMode") return std::string("\"hold+shortcut\"");
    if (method != "Send") return std::string("null");
    if (!a.is_array() || a.empty() || !a[0].is_string()) return base::Fail("bench: bad arguments for Send");
    auto line = json::parse(a[0].get<std::string>(), nullptr, false);
    if (!line.is_object()) return base::Fail("bench: that is not a JSON-RPC request");
    const std::string m = line.value("method", "");
    const json p = line.value("params", json::object());
    json reply = {{"jsonrpc", "2.0"}, {"id", line["id"]}};
    if (m == "bench.push") {
      const std::string tag = p.value("tag", "");
      json data;
      std::string name;
      if (p.value("kind", "") == "received") {
        json msg = Message("t-ev", 100 + seq, Peer("atom-di", "Di"));
        msg["text"] = tag;
        msg["from_me"] = false;
        msg["at"] = At(3600 + seq);
        data = {{"thread_id", "t-ev"}, {"message", msg}, {"bench_tag", tag}};
        name = "dm.received";
      } else {
        data = {{"bench_tag", tag}};
        name = "bench.noop";
      }
      ++seq;
      app_ptr->EmitAll("node:rx", json{{"jsonrpc", "2.0"},
                                       {"method", name},
                                       {"params", {{"seq", seq}, {"at", At(seq)}, {"data", data}}}}
                                      .dump());
      reply["result"] = json::object();
    } else if (json r = tables.Answer(m, p); !r.is_null()) {
      reply["result"] = r;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    app_ptr->EmitAll("node:rx", reply.dump());
    return std::string("null");
  };

  auto executor = std::make_shared<clock::PoolExecutor>();
  winkit::AppOptions options;
  options.name = "face bench (people)";
  options.services = {svc};
  GtkOptions gtk{"com.quivlets.node.bench.people", executor, std::move(face), ""};
  auto made = NewApp(std::move(options), std::move(gtk));
  if (!made) {
    std::fprintf(stderr, "bench_face_people: %s\n", made.error().Text().c_str());
    return 1;
  }
  winkit::App& app = **made;
  app_ptr = &app;
  std::mutex mu;
  std::string result;
  app.OnPageEvent("face:log", [&](const winkit::PageEvent& e) {
    auto s = json::parse(e.data, nullptr, false);
    if (!s.is_string()) return;
    const std::string text = s.get<std::string>();
    if (!text.starts_with("bench:")) return;
    std::lock_guard<std::mutex> l(mu);
    result = text.substr(6);
  });
  winkit::WindowOptions o = app::RoomsOptions("linux", "exchanges");
  o.url = "/people-bench.html#/rooms/exchanges";
  o.hidden = false;
  winkit::Window* w = app.NewWindow(o);
  const auto deadline = Clock::now() + 300s;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!result.empty()) break;
    }
    if (Clock::now() > deadline) break;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  std::string got;
  {
    std::lock_guard<std::mutex> l(mu);
    got = result;
  }
  executor->Drain();
  w->Destroy();
  executor->Drain();
  if (!got.starts_with("result ")) {
    std::fprintf(stderr, "bench_face_people: the page's driver %s\n",
                 got.empty() ? "said nothing in 300 s" : got.c_str());
    return 1;
  }
  auto r = json::parse(got.substr(7), nullptr, false);
  if (!r.is_object()) return 1;
  int rc = 0;
  const json& s = r["scroll"];
  const double sm = s.value("median", 0.0), sf = s.value("floor", 0.0);
  const double slow = s.value("slow", 0.0) / std::max(1.0, s.value("frames", 1.0));
  // The share of long frames is a real display's figure: under Xvfb frames come on a timer, and the
  // plain page itself has its share over one frame. It is printed beside the median's goal.
  const bool scroll_ok = sm <= kScrollRatio * sf;
  std::printf(
      "thread scroll (10,000 messages, 200 wheel steps): median frame %.2f ms, plain page of 10,000 lines "
      "%.2f ms, ratio %.2f (goal <= %.2f): %s; frames over 16.7 ms %.1f %%, the plain page's own %.1f %% "
      "(at most %.0f %% on a real display)\n",
      sm, sf, sm / std::max(sf, 1e-3), kScrollRatio, scroll_ok ? "met" : "MISSED", 100 * slow,
      100 * s.value("slow_floor", 0.0) / std::max(1.0, s.value("frames", 1.0)), 100 * kSlowShare);
  const json& e = r["event"];
  const double er = e.value("received", 0.0), en = e.value("noop", 0.0);
  const bool event_ok = er - en <= kFrameMs;
  std::printf(
      "dm.received to its row painted: median %.2f ms, a no-op event through the same client %.2f ms, extra "
      "%.2f ms (goal <= %.1f ms, one frame; %d rounds): %s\n",
      er, en, er - en, kFrameMs, e.value("rounds", 0), event_ok ? "met" : "MISSED");
  const json& p = r["picture"];
  const double pm = p.value("median", 0.0), pf = p.value("floor", 0.0);
  const bool pic_ok = pm <= kPictureRatio * pf;
  std::printf(
      "5 MiB picture opened, read, in a Blob and decoded: median %.1f ms, the same media.read calls alone "
      "%.1f ms, ratio %.2f (goal <= %.2f; %d rounds): %s\n",
      pm, pf, pm / std::max(pf, 1e-3), kPictureRatio, p.value("rounds", 0), pic_ok ? "met" : "MISSED");
  // A missed floor is a figure to read, not a failed run: the benchmarks after this one still run.
  return rc;
}

}  // namespace
}  // namespace quiv::winkitgtk

int main() {
  // Each figure is written as it comes, whatever ends the run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return quiv::winkitgtk::Run();
}
