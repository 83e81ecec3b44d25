/*
 * Keeps three things in step: the real window behind PanelWin, the state machine m_ and the frame
 * file behind store_. Showing and snapping push the machine's state out to the window, while
 * OnMoved reads the window's frame back into the machine. Because the controller's own moves also
 * come back as move events, Settling opens a 350 ms span in which OnMoved ignores them. State
 * changes pass through Changed, which tells the page at once and puts off the save, and Flush
 * writes without waiting. The adapters at the end run their window calls through RunSync.
 */
#include "internal/app/panelctl.h"

#include <algorithm>

#include "internal/app/bridge_gen.h"

namespace quiv::app {

namespace {

using std::chrono::milliseconds;

const char* TF(bool b) { return b ? "true" : "false"; }

}  // namespace

// The reason is copied out only after matching a fixed word, so the JSON needs no escaping. Show()
// passes an empty reason, which matches nothing, so ShowFor then sends no open event.
std::optional<std::string> PanelOpenJSON(std::string_view reason) {
  static constexpr std::string_view kReasons[] = {"talk",   "notify", "reopen",  "summon",
                                                  "drafts", "launch", "settings"};
  for (auto r : kReasons) {
    if (r == reason) return "{\"reason\":\"" + std::string(r) + "\"}";
  }
  return std::nullopt;
}

// Screens keep their order within each group: B, A (primary), C gives A, B, C. With no primary the
// order is unchanged, and no screens give an empty list.
std::vector<panelframe::Rect> WorkAreas(const std::vector<winkit::Screen>& screens) {
  std::vector<panelframe::Rect> primary, rest;
  for (const auto& s : screens) {
    const winkit::Rect& a = s.work_area.width == 0 || s.work_area.height == 0 ? s.bounds : s.work_area;
    (s.primary ? primary : rest).push_back({a.x, a.y, a.width, a.height});
  }
  primary.insert(primary.end(), rest.begin(), rest.end());
  return primary;
}

// Members are built in the order the header declares them: c_ first, as store_ takes its path,
// then store_, as the machine's first state is loaded from it.
PanelCtl::PanelCtl(PanelCtlConfig c)
    : c_(std::move(c)),
      store_{c_.path},
      m_(
          [this] {
            panelframe::State s = store_.Load();
            // Only a frame with both sides 0 gets the default size. A width of 0 beside a height
            // of 600 is instead raised to kMinWidth below.
            if (s.w == 0 && s.h == 0) s.w = 380, s.h = 560;
            s.w = std::max(s.w, panelframe::kMinWidth);
            s.h = std::max(s.h, panelframe::kMinHeight);
            return s;
          }(),
          [this](const panelframe::State& s) { Changed(s); }) {}

PanelCtl::~PanelCtl() {
  std::lock_guard<std::mutex> l(mu_);
  if (save_) save_->Stop();
}

void PanelCtl::Settling() {
  std::lock_guard<std::mutex> l(mu_);
  ignore_until_ = c_.clock->Now() + milliseconds(350);
}

// The visibility is read before anything is shown, so a panel already on screen is placed again
// but does not fade in a second time. Settling is called both before the moves and after Show, so
// that the 350 ms run from the last of them.
void PanelCtl::ShowFor(std::string_view reason) {
  summons_.fetch_add(1);
  panelframe::State s = m_.Current();
  auto areas = Areas();
  const bool was_visible = c_.win->Visible();
  if (!was_visible) {
    c_.win->Prepare();
  } else if (c_.win->Lent()) {
    c_.win->Settle();
  }
  Settling();
  if (s.detached) {
    panelframe::Rect f = panelframe::Fit(s.Frame(), areas);
    panelframe::Rect a = panelframe::Pick(f, areas);
    c_.win->SetMaxSize(a.w, a.h);
    c_.win->SetSize(f.w, f.h);
    c_.win->SetPosition(f.x, f.y);
  } else {
    panelframe::Rect a = panelframe::Pick({}, areas);
    c_.win->SetMaxSize(a.w, a.h);
    Place(s, a);
  }
  c_.win->SetFloating(m_.Floating());
  if (auto open = PanelOpenJSON(reason); open && c_.emit) c_.emit(bound::event::kPanelOpen, *open);
  c_.win->Show();
  if (!was_visible) c_.win->FadeIn(!s.detached);
  Settling();
  panelframe::Rect f = c_.win->Frame();
  Log(std::string("panel: shown attached=") + TF(!s.detached) + " detached=" + TF(s.detached) + " at " +
      std::to_string(f.x) + "," + std::to_string(f.y) + " size " + std::to_string(f.w) + "x" +
      std::to_string(f.h));
}

// The minimum size wins over the area: a saved width of 900 in an area 700 wide gives 700, but an
// area narrower than kMinWidth still gives kMinWidth.
void PanelCtl::Place(const panelframe::State& s, const panelframe::Rect& area) {
  std::int64_t w = std::max(panelframe::kMinWidth, std::min(s.w, std::max(area.w, panelframe::kMinWidth)));
  std::int64_t h = std::max(panelframe::kMinHeight, std::min(s.h, std::max(area.h, panelframe::kMinHeight)));
  c_.win->SetSize(w, h);
  if (auto st = c_.tray->Place(); !st) {
    Log("panel: not placed under the icon: " + st.error().Text());
    if (auto c = m_.IconCenter(); c.anchored) {
      // Used when the tray gives no place but an icon centre is known. With an area from 0 to 1440
      // and a panel 380 wide, a centre at 1400 gives min(1052, 1210) = 1052, and a centre at 100
      // gives 8. An area 390 wide has no room for both 8-point margins, so x is the area's left
      // edge.
      std::int64_t x = area.x + area.w - w - 8 < area.x + 8
                           ? area.x
                           : std::max(area.x + 8, std::min(area.x + area.w - w - 8, c.x - w / 2));
      c_.win->SetPosition(x, c_.win->Frame().y);
    }
  }
  // The position is read back from the window, because the tray placer sets it without returning
  // it.
  panelframe::Rect f = c_.win->Frame();
  m_.Anchor(f.x, f.y, w);
  m_.Moved({f.x, f.y, w, h}, true);
}

void PanelCtl::OnMoved() {
  {
    // The lock is let go before the machine is called: Moved can lead to Changed, which takes mu_
    // again, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> l(mu_);
    if (c_.clock->Now() < ignore_until_) return;
  }
  if (!c_.win->Visible()) return;
  panelframe::Rect f = c_.win->Frame();
  panelframe::State s = m_.Current();
  const bool resized = f.w != s.w || f.h != s.h;
  // A resize of an attached panel shifts its corner as well, so the anchor is renewed before Moved
  // judges the new frame.
  if (resized && !s.detached) m_.Reanchor(f.x, f.y);
  if (m_.Moved(f, resized)) {
    Log("panel: detached at " + std::to_string(f.x) + "," + std::to_string(f.y));
    c_.win->SetFloating(m_.Floating());
  }
}

void PanelCtl::OnBlur() {
  if (m_.HideOnBlur()) Hide();
}

// Flushing here writes the frame now instead of leaving it to the 500 ms timer.
void PanelCtl::Hide() {
  c_.win->Hide();
  Flush();
}

void PanelCtl::Toggle() {
  if (!c_.win->Visible()) {
    ShowFor("summon");
    return;
  }
  // An attached panel is hidden whether or not it has the focus. A detached one may lie behind
  // other windows, so without the focus it is brought forward by the Show below, and only a
  // focused one is hidden.
  if (!m_.Current().detached || c_.win->Focused()) {
    Hide();
    return;
  }
  c_.win->Show();
}

// The area is picked from the window's present frame, where ShowFor picks for an attached panel
// with an empty one. The state is read after m_.Snap so that Place works from the snapped one.
void PanelCtl::Snap() {
  m_.Snap();
  panelframe::State s = m_.Current();
  Settling();
  panelframe::Rect f = c_.win->Frame();
  panelframe::Rect a = panelframe::Pick(f, Areas());
  Place(s, a);
  c_.win->SetFloating(m_.Floating());
  Settling();
  EmitState();
  Changed(m_.Current());
}

void PanelCtl::SetPinned(bool on) {
  m_.SetPinned(on);
  c_.win->SetFloating(m_.Floating());
  EmitState();
}

void PanelCtl::EmitState() {
  if (c_.emit) c_.emit(bound::event::kPanelFrame, m_.Current().FaceJSON());
}

// Each change restarts the wait, so changes at 0, 300 and 600 ms lead to one save at about 1100
// ms.
void PanelCtl::Changed(const panelframe::State& s) {
  if (c_.emit) c_.emit(bound::event::kPanelFrame, s.FaceJSON());
  std::lock_guard<std::mutex> l(mu_);
  if (save_) save_->Stop();
  save_ = c_.clock->AfterFunc(milliseconds(500), [this] { Flush(); });
}

void PanelCtl::Flush() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (save_) save_->Stop();
    save_.reset();
  }
  // A separate lock keeps the file write from holding up OnMoved and Changed, which need mu_. The
  // state is read under it, so a save that had to wait writes the newest frame.
  std::lock_guard<std::mutex> l(save_mu_);
  if (auto st = store_.Save(m_.Current()); !st) Log("panel: frame not saved: " + st.error().Text());
}

// --- the window shell's side ---

void WinkitPanelWin::FadeIn(bool attached) {
  app_.RunSync([&] {
    if (!motion_ || !w_.Native()) return;
    motion_->Open(w_.Native(), attached, reduce_ && reduce_(), nullptr);
  });
}

bool WinkitPanelWin::Focused() {
  bool f = false;
  // The lambda fills a local by reference, so RunSync must have finished it before the return; the
  // other getters rely on this too.
  app_.RunSync([&] { f = w_.Focused(); });
  return f;
}

panelframe::Rect WinkitPanelWin::Frame() {
  winkit::Rect r;
  app_.RunSync([&] { r = w_.Bounds(); });
  return {r.x, r.y, r.width, r.height};
}

void WinkitPanelWin::Hide() {
  app_.RunSync([&] { w_.Hide(); });
  Settle();
}

bool WinkitPanelWin::Lent() {
  bool lent = false;
  app_.RunSync([&] { lent = motion_ && motion_->Lent(w_.Native()); });
  return lent;
}

winkit::NativeHandle WinkitPanelWin::Native() {
  winkit::NativeHandle h = nullptr;
  app_.RunSync([&] { h = w_.Native(); });
  return h;
}

void WinkitPanelWin::Prepare() {
  app_.RunSync([&] {
    if (motion_ && w_.Native()) motion_->Prepare(w_.Native());
  });
}

void WinkitPanelWin::Settle() {
  app_.RunSync([&] {
    if (motion_ && w_.Native()) motion_->Settle(w_.Native());
  });
}

void WinkitPanelWin::SetFloating(bool on) {
  app_.RunSync([&] { w_.SetAlwaysOnTop(on); });
}

void WinkitPanelWin::SetMaxSize(std::int64_t, std::int64_t) {
  // The seam has no maximum size; SetSize and the fitting of the frame keep the panel inside its
  // work area instead.
}

void WinkitPanelWin::SetPosition(std::int64_t x, std::int64_t y) {
  app_.RunSync([&] {
    // SetBounds takes position and size together, so the present size is read in the same
    // main-thread call and passed back unchanged. SetSize does the same with the position.
    winkit::Rect r = w_.Bounds();
    w_.SetBounds({static_cast<int>(x), static_cast<int>(y), r.width, r.height});
  });
}

void WinkitPanelWin::SetSize(std::int64_t w, std::int64_t h) {
  app_.RunSync([&] {
    winkit::Rect r = w_.Bounds();
    w_.SetBounds({r.x, r.y, static_cast<int>(w), static_cast<int>(h)});
  });
}

void WinkitPanelWin::Show() {
  app_.RunSync([&] {
    w_.Show();
    w_.Focus();
  });
}

bool WinkitPanelWin::Visible() {
  bool v = false;
  app_.RunSync([&] { v = w_.Visible(); });
  return v;
}

// On a 1440 by 900 screen with its work area at y 25 and 875 high, a 380 by 560 panel with the
// pointer at 1400,10 goes to 1052,31. With the pointer at 1400,890 it goes to 1052,334, and with
// no pointer to 1060,25.
winkit::Rect WinkitTrayPlacer::Where(const std::vector<winkit::Screen>& screens, std::optional<Point> pointer,
                                     winkit::Size size) {
  if (screens.empty()) return {0, 0, size.width, size.height};
  const winkit::Screen* primary = &screens[0];
  for (const auto& s : screens) {
    if (s.primary) {
      primary = &s;
      break;
    }
  }
  auto area_of = [](const winkit::Screen& s) {
    return s.work_area.width == 0 || s.work_area.height == 0 ? s.bounds : s.work_area;
  };
  if (!pointer) {
    winkit::Rect a = area_of(*primary);
    return {a.x + a.width - size.width, a.y, size.width, size.height};
  }
  const winkit::Screen* on = primary;
  for (const auto& s : screens) {
    // Tested against the full bounds, since a pointer on a menu bar or taskbar is outside the work
    // area. The right and bottom edges are excluded, so a point on the border of two screens
    // belongs to one; a point on none keeps the primary.
    if (pointer->x >= s.bounds.x && pointer->x < s.bounds.x + s.bounds.width && pointer->y >= s.bounds.y &&
        pointer->y < s.bounds.y + s.bounds.height) {
      on = &s;
      break;
    }
  }
  winkit::Rect a = area_of(*on);
  int lo = a.x + 8, hi = a.x + a.width - size.width - 8;
  // std::clamp is undefined when hi is below lo, which happens when the panel and its margins are
  // wider than the area, so that case takes the left edge.
  int x = hi < lo ? a.x : std::clamp(pointer->x - size.width / 2, lo, hi);
  bool upper = pointer->y < on->bounds.y + on->bounds.height / 2;
  int y = upper ? a.y + 6 : a.y + a.height - size.height - 6;
  return {x, y, size.width, size.height};
}

base::Status WinkitTrayPlacer::Place() {
  auto screens = app_.Screens();
  auto pointer = pointer_ ? pointer_() : std::nullopt;
  app_.RunSync([&] {
    winkit::Rect b = w_.Bounds();
    w_.SetBounds(Where(screens, pointer, {b.width, b.height}));
  });
  return {};
}

}  // namespace quiv::app
