#include "internal/linkloop/presence.h"

namespace quiv::linkloop {

void Presence::Bind(Supervisor* sup, std::string device_id, PresenceHooks hooks) {
  sup_ = sup;
  configured_ = std::move(device_id);
  hooks_ = std::move(hooks);
}

void Presence::Start() {
  {
    std::lock_guard l(mu_);
    if (started_) return;
    started_ = true;
    ctx_ = base::Context::WithCancel(base::Context::Background());
  }
  // The loop lives as long as the link: it runs on the supervisor's own worker, not the shared pool's.
  sup_->Start();
}

void Presence::Stop() {
  base::Context ctx;
  {
    std::lock_guard l(mu_);
    if (!started_) return;
    ctx = ctx_;
  }
  ctx.Cancel();
  sup_->Stop();
  if (hooks_.stopped) hooks_.stopped();
}

void Presence::Want(bool summon) {
  bool was = sup_->Wanted();
  if (hooks_.wanting) hooks_.wanting();
  if (summon) {
    sup_->Summon();
  } else {
    sup_->Open();
  }
  if (!was && hooks_.now_wanted) hooks_.now_wanted();
}

void Presence::Open() { Want(false); }

void Presence::Summon() { Want(true); }

void Presence::Resume() {
  if (hooks_.resuming) hooks_.resuming();
  sup_->Resume();
}

void Presence::Close(Duration grace) {
  if (hooks_.closing) hooks_.closing(grace);
  sup_->Close(grace);
}

void Presence::SetDeviceID(const std::string& id) {
  if (hooks_.valid_device ? !hooks_.valid_device(id) : id.empty()) return;
  {
    std::lock_guard l(mu_);
    const std::string& cur = dev_.empty() ? configured_ : dev_;
    if (id == cur) return;
    dev_ = id;
  }
  // A session filed under the old id ends by choice, and the link dials again at once.
  sup_->Redial();
}

std::string Presence::DeviceID() const {
  std::lock_guard l(mu_);
  return dev_.empty() ? configured_ : dev_;
}

base::Context Presence::TasksContext() const {
  std::lock_guard l(mu_);
  return ctx_;
}

bool Presence::Started() const {
  std::lock_guard l(mu_);
  return started_;
}

}  // namespace quiv::linkloop
