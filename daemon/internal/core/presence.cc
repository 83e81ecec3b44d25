#include "internal/core/presence.h"

namespace quiv::core {

namespace {
// Nothing is declared without a Companion link to declare to.
constexpr const char* kDeclared = "none";
}  // namespace

void MinimalPresence::Changed() {
  if (changed_) changed_();
}

void MinimalPresence::SetFace(bool attached) {
  {
    std::lock_guard<std::mutex> l(mu_);
    face_ = attached;
    if (!attached) {
      panel_ = false;
      windows_.clear();
    }
  }
  Changed();
}

std::string MinimalPresence::SetPanel(bool visible) {
  {
    std::lock_guard<std::mutex> l(mu_);
    panel_ = visible;
  }
  Changed();
  return kDeclared;
}

std::string MinimalPresence::SetWindow(const std::string& id, const std::string& room, bool visible,
                                       bool focused, bool minimized) {
  {
    std::lock_guard<std::mutex> l(mu_);
    windows_[id] = Window{room, visible, focused, minimized};
  }
  Changed();
  return kDeclared;
}

void MinimalPresence::CloseWindow(const std::string& id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    windows_.erase(id);
  }
  Changed();
}

void MinimalPresence::SetSignedIn(bool signed_in) {
  {
    std::lock_guard<std::mutex> l(mu_);
    signed_in_ = signed_in;
  }
  Changed();
}

void MinimalPresence::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    asleep_ = false;
  }
  Changed();
}

void MinimalPresence::Sleep(std::function<void()> done) {
  {
    std::lock_guard<std::mutex> l(mu_);
    asleep_ = true;
  }
  Changed();
  if (done) done();
}

void MinimalPresence::Quit() {
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
    asleep_ = true;
  }
  Changed();
}

PresenceState MinimalPresence::State() {
  std::lock_guard<std::mutex> l(mu_);
  PresenceState s;
  s.face_attached = face_;
  s.panel_showing = panel_ && face_;
  s.asleep = asleep_;
  s.declared = kDeclared;
  s.link = "closed";
  for (const auto& [id, w] : windows_)
    s.windows.push_back(PresenceWindow{id, w.room, w.visible && !w.minimized, w.focused});
  return s;
}

}  // namespace quiv::core
