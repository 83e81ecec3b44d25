/*
 * Fans each presence call out to up to two links, the Companion first and the social link second.
 * Every operation starts from a copy of both pointers taken under the lock, so a slow link call
 * never blocks a setter. Questions are answered by either side, while the optional operations go
 * to the social side once it offers them. The two closes overlap, and the caller waits for both.
 */
#include "internal/core/linkproxy.h"

#include "internal/clock/latch.h"

namespace quiv::core {

void LinkProxy::SetCompanion(std::shared_ptr<presence::Link> side) {
  std::lock_guard<std::mutex> l(mu_);
  sides_.companion = std::move(side);
}

void LinkProxy::SetSocial(std::shared_ptr<presence::Link> side) {
  std::lock_guard<std::mutex> l(mu_);
  sides_.social = std::move(side);
}

// The returned copies share ownership, so a side replaced in the middle of a call stays alive
// until that call ends.
LinkProxy::Sides LinkProxy::Read() {
  std::lock_guard<std::mutex> l(mu_);
  return sides_;
}

bool LinkProxy::Busy() {
  auto s = Read();
  if (s.companion && s.companion->Busy()) return true;
  return s.social && s.social->Busy();
}

bool LinkProxy::LinkOpen() {
  auto s = Read();
  if (s.companion && s.companion->LinkOpen()) return true;
  return s.social && s.social->LinkOpen();
}

void LinkProxy::Open() {
  auto s = Read();
  if (s.companion) s.companion->Open();
  if (s.social) s.social->Open();
}

void LinkProxy::Summon() {
  auto s = Read();
  if (s.companion) s.companion->Summon();
  if (s.social) s.social->Summon();
}

void LinkProxy::Declare(const std::string& word) {
  auto s = Read();
  if (s.companion) s.companion->Declare(word);
  if (s.social) s.social->Declare(word);
}

bool LinkProxy::Offers(Extra e) {
  auto s = Read();
  return s.social && s.social->Offers(e);
}

void LinkProxy::Close(clock::Duration grace) { CloseBoth(grace, false); }

void LinkProxy::CloseHidden(clock::Duration grace) { CloseBoth(grace, true); }

// The social close is wrapped in a closure that holds its own side, so it can run here or on the
// executor.
void LinkProxy::CloseBoth(clock::Duration grace, bool hidden) {
  auto s = Read();
  std::function<void()> social;
  if (s.social) {
    social = [side = s.social, grace, hidden] {
      if (hidden && side->Offers(Extra::kCloseHidden))
        side->CloseHidden(grace);
      else
        side->Close(grace);
    };
  }
  if (!s.companion || !social) {
    // One side: no second task to wait for.
    if (s.companion) s.companion->Close(grace);
    if (social) social();
    return;
  }
  clock::Latch closed;
  auto ex = ex_ ? ex_ : clock::DefaultExecutor();
  // The social close runs as a task of its own while this one closes the Companion side; a task the
  // executor drops (at shutdown) runs here instead, so the close always happens.
  clock::PostOrElse(
      *ex,
      [social, closed] {
        social();
        closed.Open();
      },
      [social, closed] {
        social();
        closed.Open();
      });
  s.companion->Close(grace);
  // The latch opens only after the social close returned, so neither close is still running when
  // the caller continues.
  closed.Wait();
}

void LinkProxy::PollOnce() {
  auto s = Read();
  if (s.social && s.social->Offers(Extra::kPollOnce)) s.social->PollOnce();
}

void LinkProxy::CatchUpOnce() {
  auto s = Read();
  if (s.social && s.social->Offers(Extra::kCatchUpOnce)) s.social->CatchUpOnce();
}

}  // namespace quiv::core
