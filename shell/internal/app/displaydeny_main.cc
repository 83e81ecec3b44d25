/*
 * Turns screen capture off in a window's web view and acts on what the page then answers about
 * getDisplayMedia. OnEvent drives the ordinary windows: Apply at navigation, Check at runtime
 * ready, then Probe leads to Verdict and, after a reload that did not help, to StillExposed. The
 * call window has its own path through CallDoc, CallReady and CallVerdict. Both keep their memory
 * in maps keyed by window ID, and mu_ is released before a window is reloaded or hidden, since
 * those calls can wait for the main thread.
 */
#include "internal/app/displaydeny_main.h"

namespace quiv::app {

void WinkitDenyWin::Hide() {
  app_->RunSync([this] { w_->Hide(); });
}

winkit::NativeHandle WinkitDenyWin::NativeWindow() {
  winkit::NativeHandle h = nullptr;
  app_->RunSync([&] { h = w_->Native(); });
  return h;
}

void WinkitDenyWin::Reload() {
  app_->RunSync([this] { w_->SetURL(w_->URL()); });
}

void DisplayDeny::OnEvent(const std::string& name, const std::shared_ptr<DenyWin>& w, winkit::WindowEvent e) {
  switch (e) {
    case winkit::WindowEvent::kNavigationStart:
      Apply(*w);
      break;
    case winkit::WindowEvent::kRuntimeReady:
      Check(name, w);
      break;
    case winkit::WindowEvent::kShown:
      Shown(*w);
      break;
    default:
      break;
  }
}

void DisplayDeny::Apply(DenyWin& w) {
  OnMain([&] {
    // The result is dropped here; Check sets it again once the runtime is ready and logs a failure
    // then.
    if (winkit::NativeHandle h = w.NativeWindow(); h && c_.deny) c_.deny(h);
  });
}

void DisplayDeny::Check(const std::string& name, const std::shared_ptr<DenyWin>& w) {
  winkit::NativeHandle h = nullptr;
  int result = -1;
  OnMain([&] {
    h = w->NativeWindow();
    if (h) result = c_.deny ? c_.deny(h) : -1;
  });
  if (!h) return;
  // A failed deny is logged but does not end the check, because the page's own answer decides what
  // follows. A missing deny function also counts as -1.
  if (result != 1) {
    Log("capture: the " + name + " window's screen capture could not be turned off here (" +
        std::to_string(result) + ")");
  }
  // The callback shares ownership of the window, so it outlives a late answer; the policy is held
  // by a bare pointer and must outlive its probes.
  Probe(h, [this, name, w](int r) { Verdict(name, *w, r); });
}

void DisplayDeny::Probe(winkit::NativeHandle h, std::function<void(int)> verdict) {
  if (!c_.probe) return;
  c_.probe(h, [this, verdict = std::move(verdict)](int r) {
    auto run = [verdict, r] { verdict(r); };
    if (c_.after) {
      c_.after(run);
    } else {
      run();
    }
  });
}

void DisplayDeny::Shown(DenyWin& w) {
  bool refused;
  {
    std::lock_guard<std::mutex> l(mu_);
    // find, unlike the index operator, adds no entry for a window that was never refused.
    auto it = refused_.find(w.ID());
    refused = it != refused_.end() && it->second;
  }
  if (refused) w.Hide();
}

// Handles one answer: 0 needs nothing, 1 means the page has the function, and other values are
// logged and left. The reload mark is not cleared by a 0, so answers 1, 0, 1 give a reload,
// nothing, then StillExposed.
void DisplayDeny::Verdict(const std::string& name, DenyWin& w, int result) {
  if (result == 0) return;
  if (result != 1) {
    Log("capture: cannot tell whether the " + name + " window's page has getDisplayMedia (" +
        std::to_string(result) + ")");
    return;
  }
  bool before;
  {
    std::lock_guard<std::mutex> l(mu_);
    before = reloaded_[w.ID()];
    reloaded_[w.ID()] = true;
  }
  if (!before) {
    Log("capture: the " + name +
        " window's page had getDisplayMedia before the setting reached it; reloading it once");
    w.Reload();
    return;
  }
  StillExposed(name, w);
}

void DisplayDeny::StillExposed(const std::string& name, DenyWin& w) {
  // The order matters: a hold spares every window, then the panel is spared by name, and what
  // remains is refused.
  if (c_.held && c_.held()) {
    Log("capture: the " + name +
        " window still has getDisplayMedia after a reload (this WebKit does not honour the setting); every "
        "screen request it makes is refused before any picker (the hold)");
    return;
  }
  if (name == "panel") {
    Log("capture: the " + name +
        " window still has getDisplayMedia after a reload and the hold is NOT on: only the system picker "
        "stands in its way; it stays (the app must open)");
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the window is hidden, so a show that comes in between is caught by Shown.
    refused_[w.ID()] = true;
  }
  Log("capture: the " + name +
      " window still has getDisplayMedia after a reload and the hold is NOT on: refused (hidden) for this "
      "launch");
  w.Hide();
}

void DisplayDeny::CallDoc(DenyWin& w, bool offered) {
  bool native = false;
  int result = -1;
  OnMain([&] {
    winkit::NativeHandle h = w.NativeWindow();
    if (!h) return;
    native = true;
    // Picks the function for the wanted setting; an empty one leaves -1, which is logged below.
    auto& fn = offered ? c_.permit : c_.deny;
    result = fn ? fn(h) : -1;
  });
  if (!native || result == 1) return;
  Log(std::string("capture: the call window's screen setting could not be set to ") +
      (offered ? "true" : "false") + " here (" + std::to_string(result) +
      "); the hold still answers every request");
}

void DisplayDeny::CallReady(const std::shared_ptr<DenyWin>& w, bool offered) {
  if (!c_.probe) return;
  winkit::NativeHandle h = nullptr;
  OnMain([&] { h = w->NativeWindow(); });
  if (!h) return;
  Probe(h, [this, w, offered](int r) { CallVerdict(*w, offered, r); });
}

void DisplayDeny::CallVerdict(DenyWin& w, bool offered, int result) {
  // Neither 0 nor 1: the page could not be asked; nothing to go on.
  if (result != 0 && result != 1) return;
  // With offered true, 1 agrees and 0 does not; with offered false it is the other way round.
  const bool agrees = (result == 1) == offered;
  bool reload = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool& reloaded = call_reloaded_[w.ID()];
    if (agrees) {
      // Agreement clears the mark, so a later disagreement earns a new reload, unlike in Verdict.
      reloaded = false;
      return;
    }
    // Read before the mark is set: the first disagreement reloads, the next one in a row is just
    // logged.
    reload = !reloaded;
    reloaded = true;
  }
  const std::string has = offered ? "lacks getDisplayMedia" : "has getDisplayMedia";
  if (reload) {
    Log("capture: the call window's page " + has +
        " against its rule (the rule reached it late); reloading it once");
    w.Reload();
    return;
  }
  Log("capture: the call window's page still " + has + " after a reload" +
      (offered ? "; it cannot send the screen until a page load agrees" : "; the hold answers its requests"));
}

}  // namespace quiv::app
