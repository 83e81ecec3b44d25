#include "internal/core/presence.h"

namespace quiv::core {

namespace {

class Presence : public PresenceController {
 public:
  explicit Presence(presence::Config cfg) : c_(presence::Controller::New(std::move(cfg))) {}

  void SetFace(bool attached) override { c_->SetFace(attached); }
  std::string SetPanel(bool visible) override { return c_->SetPanel(visible); }
  std::string SetWindow(const std::string& id, const std::string& room, bool visible, bool focused,
                        bool minimized) override {
    return c_->SetWindow(id, room, visible, focused, minimized);
  }
  void CloseWindow(const std::string& id) override { c_->CloseWindow(id); }
  void SetSignedIn(bool signed_in) override { c_->SetSignedIn(signed_in); }
  void Wake() override { c_->Wake(); }
  void Sleep(std::function<void()> done) override { c_->Sleep(std::move(done)); }
  void Quit() override { c_->Quit(); }
  void Poke() override { c_->Poke(); }
  PresenceState State() override {
    presence::Snapshot s = c_->State();
    PresenceState out;
    out.face_attached = s.face;
    out.panel_showing = s.panel;
    out.asleep = s.asleep;
    out.declared = std::move(s.declared);
    out.link = std::move(s.link);
    for (auto& w : s.windows)
      out.windows.push_back(PresenceWindow{std::move(w.id), std::move(w.room), w.visible, w.focused});
    return out;
  }

 private:
  std::shared_ptr<presence::Controller> c_;
};

}  // namespace

std::shared_ptr<PresenceController> NewPresence(presence::Config cfg) {
  return std::make_shared<Presence>(std::move(cfg));
}

}  // namespace quiv::core
