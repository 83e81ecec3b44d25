/*
 * Opens, reuses and puts away one large window for rooms, and reports whether it is visible,
 * focused or minimised. Show either brings the window up plainly or starts a flight from the
 * panel: the window is staged, Run starts the motion and Landed finishes it. Flights are tracked
 * by number under mu_, so putting the window away makes a running flight stale and its landing
 * leaves the window alone. Landed and Report take mu_ themselves, so Show unlocks before it
 * reaches either.
 */
#include "internal/app/roomswin.h"

#include <algorithm>

#include "internal/app/app.h"
#include "internal/app/bridge_gen.h"

namespace quiv::app {

namespace {

// Backslash-escapes quotes and backslashes, so a refused id stays readable in the log: a"b becomes
// "a\"b".
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

bool CleanRoomID(std::string_view id) {
  if (id.empty()) return true;
  // The empty id has already returned, so id[0] exists. The limit counts the first letter: "a"
  // plus 31 digits passes, "a" plus 32 letters is 33 long and fails.
  if (id.size() > 32 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool LookView::Looking() const {
  // An unset probe counts as false. The results go into locals first, so every set probe is asked
  // even when an earlier one already decides the answer.
  auto ask = [](const std::function<bool()>& f) { return f && f(); };
  const bool pv = ask(panel_visible), pf = ask(panel_focused), pc = ask(panel_on_companion);
  const bool rc = ask(rooms_on_companion), cl = ask(canvas_looking);
  return (pv && pf && pc) || rc || cl;
}

// --- the motion on the UI thread ---

bool NativeRoomsMotion::Grow(winkit::NativeHandle w, winkit::NativeHandle card, bool grow, bool card_fade,
                             std::function<void(bool)> then, const winmotion::Rect& to) {
  bool ok = false;
  // Capturing by reference works only because on_main_ waits for the closure; the locals would be
  // gone otherwise.
  on_main_([&] { ok = m_->Grow(w, card, grow, card_fade, then, to); });
  return ok;
}

bool NativeRoomsMotion::SameScreen(winkit::NativeHandle a, winkit::NativeHandle b) {
  bool ok = false;
  on_main_([&] { ok = m_->SameScreen(a, b); });
  return ok;
}

void NativeRoomsMotion::Settle(winkit::NativeHandle w) {
  on_main_([&] { m_->Settle(w); });
}

bool NativeRoomsMotion::Stage(winkit::NativeHandle w, winkit::NativeHandle card, bool grow,
                              winmotion::Rect& out) {
  bool ok = false;
  on_main_([&] { ok = m_->Stage(w, card, grow, out); });
  return ok;
}

// --- the window ---

struct RoomsWin::Flight {
  std::uint64_t seq = 0;
  std::string room;
  bool grow = false;
  ExploreCard card;
  // The frame filled in by Stage, handed to the motion as its target and applied again on landing.
  winmotion::Rect staged;
  bool popover = false;
  // The card's summons count when the motion starts; a different count on landing means the panel
  // was shown again in between.
  std::int64_t summoned = 0;
};

winkit::Window* RoomsWin::Build(const std::string& room, bool out_of_sight, std::function<void()> on_ready) {
  // Under mu_. A window built for a motion is made hidden, so it never shows before it is staged.
  winkit::WindowOptions o = RoomsOptions(c_.goos, room);
  o.hidden = out_of_sight;
  winkit::Window* w = nullptr;
  c_.app->RunSync([&] { w = c_.app->NewWindow(o); });
  // Closing only puts the window away, since w_ keeps pointing at it for the next Show.
  w->OnClosing([this, w] {
    Task([this, w] { PutAway(w); });
    return true;
  });
  auto tell = [this, w](winkit::WindowEvent e) {
    if (c_.on_event) c_.on_event(w, e);
  };
  w->On(winkit::WindowEvent::kRuntimeReady, [on_ready, tell] {
    if (on_ready) on_ready();
    tell(winkit::WindowEvent::kRuntimeReady);
  });
  w->On(winkit::WindowEvent::kNavigationStart, [tell] { tell(winkit::WindowEvent::kNavigationStart); });
  w->On(winkit::WindowEvent::kShown, [this, w, tell] {
    tell(winkit::WindowEvent::kShown);
    Emit(bound::event::kRooms, "shown");
    Report(w, false);
  });
  w->On(winkit::WindowEvent::kHidden, [this, w] {
    Emit(bound::event::kRooms, "hidden");
    if (c_.on_hide) c_.on_hide();
    // The gone flag reports all three states as false without asking the window.
    Report(w, true);
  });
  for (auto e : {winkit::WindowEvent::kFocus, winkit::WindowEvent::kLostFocus,
                 winkit::WindowEvent::kMinimised, winkit::WindowEvent::kUnminimised})
    w->On(e, [this, w] { Report(w, false); });
  if (c_.on_built) c_.on_built(w);
  return w;
}

void RoomsWin::Show(const std::string& room, const ExploreCard* card_in) {
  if (!CleanRoomID(room)) {
    Log("rooms: refused room id " + Quoted(room));
    return;
  }
  std::unique_lock<std::mutex> l(mu_);
  // Set before the flight check, so a Show during a flight still leaves its room for Landed to
  // announce.
  room_ = room;
  if (flight_ != 0) {
    l.unlock();
    Log("rooms: asked for " + Quoted(room) + " while growing");
    return;
  }
  // Without a motion the card is dropped and the window takes the plain path.
  const ExploreCard* card = c_.motion ? card_in : nullptr;
  const bool reduce = card && c_.motion->Reduce();
  winkit::App* app = c_.app;
  auto card_native = [&] { return card && card->window ? card->window() : nullptr; };

  if (w_) {
    winkit::Window* w = w_;
    enum { kNone, kGrow, kFade } entrance = kNone;
    if (card) {
      bool visible = false, minimised = false, full = false;
      app->RunSync([&] {
        visible = w->Visible();
        minimised = w->Minimised();
        full = w->Fullscreen();
      });
      // Only a hidden window gets an entrance; one that is visible, minimised or fullscreen is
      // just brought to the front.
      if (!visible && !minimised && !full) {
        winkit::NativeHandle wn = nullptr;
        app->RunSync([&] { wn = w->Native(); });
        entrance = reduce || !c_.motion->SameScreen(wn, card_native()) ? kFade : kGrow;
      }
    }
    if (entrance != kNone) {
      auto f = std::make_shared<Flight>();
      f->seq = ++seq_;
      // Claimed before the lock is released, so a concurrent Show sees the flight and starts no
      // second one.
      flight_ = f->seq;
      f->room = room;
      f->grow = entrance == kGrow;
      f->card = *card;
      l.unlock();
      Emit(bound::event::kRoomsGo, room);
      winkit::NativeHandle wn = nullptr;
      app->RunSync([&] { wn = w->Native(); });
      if (!c_.motion->Stage(wn, card_native(), f->grow, f->staged)) {
        // Run has not set popover yet, so this landing shows the window and leaves the card
        // untouched.
        Landed(w, f, true);
        return;
      }
      Log("rooms: window comes up on " + Quoted(room) + " by a " + (f->grow ? "growth" : "fade"));
      ReportLater(w, false);
      Run(w, f);
      return;
    }
    app->RunSync([&] {
      w->Unminimise();
      w->Show();
      w->Focus();
    });
    Emit(bound::event::kRoomsGo, room);
    Log("rooms: window shown on " + Quoted(room));
    l.unlock();
    ReportLater(w, false);
    return;
  }

  if (card) {
    // Whichever comes first, the page's ready mark or the page wait, starts the entrance.
    struct Start {
      std::atomic<bool> done{false};
    };
    auto start = std::make_shared<Start>();
    auto f = std::make_shared<Flight>();
    f->room = room;
    f->card = *card;
    // Build needs its ready callback before the window and its staged frame exist; the slot is
    // filled once staging is done.
    auto go_slot = std::make_shared<std::function<void(bool)>>();
    winkit::Window* w = Build(room, true, [start, go_slot] {
      if (!start->done.exchange(true) && *go_slot) (*go_slot)(true);
    });
    w_ = w;
    f->seq = ++seq_;
    flight_ = f->seq;
    l.unlock();
    winkit::NativeHandle wn = nullptr;
    app->RunSync([&] { wn = w->Native(); });
    f->grow = !(reduce || !c_.motion->SameScreen(wn, card_native()));
    Log("rooms: window built on " + Quoted(room) + ", out of sight for its first " +
        (f->grow ? "growth" : "fade"));
    if (!c_.motion->Stage(wn, card_native(), f->grow, f->staged)) {
      // Uses up the start, so a later ready mark cannot run a motion on a window that has already
      // landed.
      start->done.store(true);
      Landed(w, f, true);
      return;
    }
    ReportLater(w, false);
    *go_slot = [this, w, f](bool ready) {
      Task([this, w, f, ready] {
        if (!ready) {
          Log("rooms: the first page was not up in " + std::to_string(c_.page_wait.count()) +
              "ms: a fade at its own frame");
          // The frame staged for the growth is kept; only the kind of motion changes.
          f->grow = false;
        }
        Run(w, f);
      });
    };
    if (c_.clock) {
      c_.clock->AfterFunc(c_.page_wait, [start, go_slot] {
        if (!start->done.exchange(true)) (*go_slot)(false);
      });
    }
    return;
  }

  winkit::Window* w = Build(room, false, nullptr);
  w_ = w;
  l.unlock();
  Log("rooms: window built on " + Quoted(room));
  ReportLater(w, false);
}

void RoomsWin::Run(winkit::Window* w, std::shared_ptr<Flight> f) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The window may have been put away while the page loaded; the flight's number is then out of
    // date.
    if (seq_ != f->seq) return;
  }
  // Read here and not in Show, so a summons during the page wait does not count as one during the
  // motion.
  f->summoned = f->card.summons ? f->card.summons() : 0;
  f->popover = f->card.popover && f->card.popover();
  winkit::NativeHandle wn = nullptr, cn = nullptr;
  c_.app->RunSync([&] { wn = w->Native(); });
  if (f->card.window) cn = f->card.window();
  bool started = c_.motion->Grow(
      wn, cn, f->grow, f->popover, [this, w, f](bool ok) { Landed(w, f, ok); }, f->staged);
  // A motion that does not start counts as finished, so the window still appears.
  if (!started) Landed(w, f, true);
}

void RoomsWin::Landed(winkit::Window* w, std::shared_ptr<Flight> f, bool ok) {
  bool superseded;
  std::string last;
  {
    std::lock_guard<std::mutex> l(mu_);
    // If flight 4 is put away, seq_ becomes 5. The late landing of 4 must then not clear flight_,
    // which may already belong to flight 6.
    superseded = seq_ != f->seq;
    if (!superseded) flight_ = 0;
    last = room_;
  }
  const bool meanwhile = f->popover && f->card.summons && f->card.summons() != f->summoned;
  // A card summoned again is left as it is. Otherwise an interrupted flight restores its opacity,
  // a normal landing hides it, and a card that stopped being a popover during the motion is
  // restored instead.
  if (f->popover && !meanwhile) {
    if (!ok || superseded) {
      if (f->card.settle) f->card.settle();
    } else if (f->card.popover && f->card.popover()) {
      if (f->card.hide) f->card.hide();
    } else if (f->card.settle) {
      f->card.settle();
    }
  }
  if (!ok || superseded) return;
  // The flight ends at the window's own frame; a motion that did not run to its end (no frame clock,
  // a page that never drew) must not leave it at the card's.
  const winmotion::Rect& to = f->staged;
  c_.app->RunSync([&] {
    // An empty frame means nothing usable was staged, so the window keeps its bounds.
    if (to.w > 0 && to.h > 0) {
      winkit::Rect want{int(to.x), int(to.y), int(to.w), int(to.h)};
      if (w->Bounds() != want) w->SetBounds(want);
    }
    if (!meanwhile) {
      w->Show();
      w->Focus();
    }
  });
  // The room changed during the flight: with Show("alpha") and then Show("beta"), the pages are
  // told "beta" here.
  if (last != f->room) Emit(bound::event::kRoomsGo, last);
  Log("rooms: window shown on " + Quoted(f->room) +
      " (the card summoned meanwhile keeps the focus: " + (meanwhile ? "true" : "false") + ")");
  ReportLater(w, false);
}

void RoomsWin::Hide() {
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (w) PutAway(w);
}

void RoomsWin::PutAway(winkit::Window* w) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Makes the running flight stale, while clearing flight_ lets the next Show start a new one at
    // once.
    ++seq_;
    flight_ = 0;
  }
  winkit::NativeHandle wn = nullptr;
  c_.app->RunSync([&] {
    w->Hide();
    wn = w->Native();
  });
  if (c_.motion) c_.motion->Settle(wn);
  if (c_.on_hide) c_.on_hide();
  ReportLater(w, true);
}

void RoomsWin::Report(winkit::Window* w, bool gone) {
  if (!c_.sink || !w) return;
  std::string room;
  {
    std::lock_guard<std::mutex> l(mu_);
    room = room_;
  }
  bool visible = false, focused = false, minimised = false;
  if (!gone) {
    c_.app->RunSync([&] {
      visible = w->Visible();
      minimised = w->Minimised();
      focused = w->Focused();
    });
  }
  // Called without mu_ held, so the sink may call back into this class.
  c_.sink(room, visible, focused, minimised);
}

void RoomsWin::ReportLater(winkit::Window* w, bool gone) {
  // With no task runner set this runs inline and takes mu_, so callers must have released it.
  Task([this, w, gone] { Report(w, gone); });
}

bool RoomsWin::RoomsShowing() {
  winkit::Window* w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  if (!w) return false;
  bool out = false;
  c_.app->RunSync([&] { out = w->Visible() && !w->Minimised(); });
  return out;
}

bool RoomsWin::KeyOnCompanion() {
  winkit::Window* w;
  std::string room;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
    room = room_;
  }
  // room_ is the room last asked for, which during a flight can be ahead of what the pages were
  // told.
  if (!w || room != "companion") return false;
  bool visible = false, focused = false;
  c_.app->RunSync([&] {
    visible = w->Visible();
    focused = w->Focused();
  });
  return visible && focused;
}

}  // namespace quiv::app
