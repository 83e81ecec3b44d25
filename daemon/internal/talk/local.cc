/*
 * Holds one started speech engine behind a mutex and lends it out as a shared pointer, so a caller
 * may still hold an engine that Engine or Drop has since closed.
 */
#include "internal/talk/local.h"

#include "internal/childbox/childbox.h"
#include "internal/rpc/error.h"

namespace quiv::talk {

Local::Local(std::shared_ptr<Models> models, Opener open, std::function<bool()> available)
    : models_(std::move(models)), open_(std::move(open)), available_(std::move(available)) {}

bool Local::Available() const { return open_ && (!available_ || available_()); }

base::Result<std::shared_ptr<LocalEngine>> Local::Engine() {
  // Runs before mu_ is taken: it may hash the whole file, and Drop should not wait for that.
  auto path = models_->Verify();
  if (!path) return base::Fail(path.error());
  std::lock_guard<std::mutex> l(mu_);
  if (eng_ && path_ == *path && eng_->Alive()) return eng_;
  if (eng_) {
    eng_->Close();
    eng_.reset();
    path_.clear();
  }
  base::Result<std::shared_ptr<LocalEngine>> opened =
      open_ ? open_(*path) : base::Result<std::shared_ptr<LocalEngine>>(base::Fail(kErrNoOnDevice));
  if (!opened) {
    const base::Error& e = opened.error();
    // Only these two sandbox errors become voice_unavailable; other opener errors, and
    // kErrNoOnDevice, become model_missing.
    if (e.Is(childbox::kErrProtected) || e.Is(childbox::kErrIncomplete))
      return rpc::Fail("voice_unavailable",
                       "the speech engine's sandbox could not be completed: " + e.Text());
    return rpc::Fail("model_missing", e.Text());
  }
  eng_ = *opened;
  path_ = *path;
  return eng_;
}

void Local::Drop() {
  std::shared_ptr<LocalEngine> eng;
  {
    std::lock_guard<std::mutex> l(mu_);
    eng = std::move(eng_);
    eng_.reset();
    path_.clear();
  }
  // Closed after mu_ is released, so a slow close holds up no Engine call.
  if (eng) eng->Close();
}

}  // namespace quiv::talk
