// What the real-app benches of a scrolled list share: the page-side wheel recorder (every frame from
// the first wheel step over the list, or over a plain page laid over it, until a quarter second after
// the last step, when the steps have stopped for 600 ms) and the bench side that reads what the
// page's script said and turns the wheel.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"

namespace quiv::facebench {

// Defines `quivWheel(say, pick, ended)`: `pick(element)` gives the list a step landed on ({what, el})
// or null; `ended(r, figures)` is handed the recording and its figures (frames, slow, median, worst,
// wheels, moved; travelled: the distance the wheel moved the view, without the offsets the page wrote
// itself, and writes: how many it wrote) once the steps stopped. Put before a bench's own page script.
// Also `quivPlainPage(say, style, html, place)`: the floor, a plain page (id "bench-plain") of the
// given look over the view, placed by `place(page)`, said "plain ready" once drawn twice.
inline constexpr const char* kWheelRecorderJs = R"JS(
async function quivPlainPage(say, style, html, place) {
  const plain = document.createElement("div");
  plain.id = "bench-plain";
  plain.style.cssText = style;
  plain.innerHTML = html;
  document.body.appendChild(plain);
  place(plain);
  await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(r));
  say("plain ready");
  return plain;
}
function quivWheel(say, pick, ended) {
  "use strict";
  const now = () => performance.now();
  const fix = (v, n) => Number(v.toFixed(n));
  let rec = null;
  let strayed = false;
  window.addEventListener("wheel", (e) => {
    const t = now();
    if (!rec) {
      const at = e.target instanceof Element ? e.target : null;
      const got = at && pick(at);
      if (!got) {
        if (!strayed) say("wheel elsewhere " + (at ? at.tagName + "." + at.className : "(none)"));
        strayed = true;
        return;
      }
      const r = { what: got.what, el: got.el, last: t, wheels: 0, top: got.el.scrollTop, frames: [],
        travelled: 0, writes: 0 };
      rec = r;
      // The page's own writes of the offset are told apart from the wheel's moves.
      const own = Object.getOwnPropertyDescriptor(Element.prototype, "scrollTop");
      let wrote = 0;
      let seen = r.el.scrollTop;
      Object.defineProperty(r.el, "scrollTop", { configurable: true, get() { return own.get.call(this); },
        set(v) { const was = own.get.call(this); own.set.call(this, v); wrote += own.get.call(this) - was; r.writes++; } });
      r.unwatch = () => delete r.el.scrollTop;
      let prev = null;
      const step = (ft) => {
        if (prev !== null) r.frames.push([prev, ft]);
        prev = ft;
        const at = r.el.scrollTop;
        r.travelled += Math.abs(at - seen - wrote);
        seen = at;
        wrote = 0;
        if (now() - r.last > 600) done(r);
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }
    rec.wheels++;
    rec.last = t;
  }, { capture: true, passive: true });
  function done(r) {
    rec = null;
    r.unwatch();
    const gaps = r.frames.filter(([a]) => a <= r.last + 250).map(([a, b]) => b - a);
    const sorted = [...gaps].sort((x, y) => x - y);
    void ended(r, { what: r.what, frames: gaps.length, slow: gaps.filter((g) => g > 1000 / 60 + 0.5).length,
      median: fix(sorted[sorted.length >> 1] || 0, 2), worst: fix(sorted[sorted.length - 1] || 0, 1),
      wheels: r.wheels, moved: Math.round(Math.abs(r.top - r.el.scrollTop)), travelled: Math.round(r.travelled),
      writes: r.writes });
  }
}
)JS";

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class PageBench : public quiv::apptest::FaceRig {
 protected:
  // What the page's script said as "bench: <what> <rest>", one rest a line, oldest first.
  std::vector<std::string> Said(const std::string& what) {
    const std::string log = Log(), mark = "bench: " + what + " ";
    std::vector<std::string> out;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      out.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return out;
  }
  std::vector<nlohmann::json> SaidJson(const std::string& what) {
    std::vector<nlohmann::json> out;
    for (const auto& l : Said(what)) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  // Scrolls by wheel steps, up or down, at about one a frame where the pointer is.
  void Wheel(int steps, bool up) {
    const int button = up ? 4 : 5;
    for (int i = 0; i < steps; ++i) {
      input_->Press(button);
      input_->Release(button);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  }
  // The same wheel steps over the part's list (the pointer already on it) and then over the plain
  // page the script lays over it once the first has been said: the page's two "scroll" records, the
  // part's first, empty when one did not come (the failure is recorded here).
  std::vector<nlohmann::json> WheelPartThenPlain(int steps, bool up, const std::string& shot,
                                                 std::chrono::milliseconds plain_wait) {
    using namespace std::chrono_literals;
    Wheel(steps, up);
    if (!Until([&] { return !Said("scroll").empty(); }, 30s)) {
      ADD_FAILURE() << "no scroll record\n" << Log();
      return {};
    }
    if (!shot.empty()) Shoot(shot, WindowOf(quiv::apptest::kRoomsWindow));
    if (!Logged("bench: plain ready", 1, plain_wait)) {
      ADD_FAILURE() << "no plain page\n" << Log();
      return {};
    }
    std::this_thread::sleep_for(500ms);
    Wheel(steps, up);
    if (!Until([&] { return Said("scroll").size() >= 2; }, 30s)) {
      ADD_FAILURE() << "no scroll record for the plain page\n" << Log();
      return {};
    }
    return SaidJson("scroll");
  }
};

}  // namespace quiv::facebench
