// The phone channel: sealed records kept until the phone acknowledges them, sent through the link's
// sender, retried while the relay's queue is full, resent after the relay comes back, rekeyed on a
// byte and time budget, and closed with a reason told to the phone and the hooks.
#include <nlohmann/json.hpp>

#include "internal/wbchan/chip.h"
#include "internal/wblink/link.h"

namespace quiv::wblink {

std::string Channel::Route() const {
  std::lock_guard l(mu_);
  return route_;
}

Scope Channel::ScopeOf() const {
  std::lock_guard l(mu_);
  return scope_;
}

bool Channel::Ready() const {
  std::lock_guard l(mu_);
  return state_ == State::kReady;
}

wbchan::Key Channel::MacKey() const {
  std::lock_guard l(mu_);
  return action_key_;
}

wbchan::Key Channel::ActionKey() const { return MacKey(); }

bool Channel::VerifyChip(std::string_view msg, std::string_view sig) const {
  std::string pub;
  {
    std::lock_guard l(mu_);
    pub = chip_pub_;
  }
  return wbchan::VerifyChipSignature(pub, msg, sig);
}

Channel::Held Channel::Buffered() const {
  std::lock_guard l(mu_);
  Held h;
  h.records = buf_.size();
  for (const auto& b : buf_) {
    h.bytes += b.bytes.size();
    h.footprint += b.bytes.capacity() + sizeof(BufFrame);
  }
  return h;
}

base::Status Channel::Send(std::string_view payload) {
  std::lock_guard l(mu_);
  if (state_ != State::kReady) return base::Fail(std::string(kErrNotReady));
  return SealSendLocked(wbchan::kKindData, payload);
}

void Channel::Close(const std::string& reason) {
  CloseWith(reason, !reason.empty() && reason != "closed", true);
}

base::Status Channel::SealSendLocked(std::uint8_t kind, std::string_view body) {
  if (!tr_) return base::Fail(std::string(kErrNotReady));
  if (kind == wbchan::kKindData && tr_->NeedsRekey(clk_->Now() - rekeyed_at_)) {
    if (auto st = SealOne(wbchan::kKindRekey, tr_->RekeyBody()); !st) return st;
    rekeyed_at_ = clk_->Now();
  }
  if (auto st = SealOne(kind, body); !st) return st;
  return FlushLocked();
}

base::Status Channel::SealOne(std::uint8_t kind, std::string_view body) {
  const std::uint64_t seq = tr_->SendSeq();
  auto rec = tr_->Seal(kind, body);
  if (!rec) return base::Fail(rec.error());
  buf_bytes_ += rec->size();
  buf_.push_back(BufFrame{seq, std::move(*rec), false});
  while (buf_.size() > kMaxBuffered || buf_bytes_ > kMaxBufferedBytes) {
    buf_bytes_ -= buf_.front().bytes.size();
    evicted_ = buf_.front().seq + 1;
    buf_.pop_front();
  }
  return {};
}

base::Status Channel::FlushLocked() {
  auto link = link_.lock();
  if (!link) return {};
  for (auto& b : buf_) {
    if (b.sent) continue;
    Frame f;
    f.t = "wb.relay";
    f.to = To();
    f.k = "data";
    f.ct = b.bytes;
    auto st = link->cfg_.relay->Send(std::move(f));
    if (!st) {
      if (st.error().Text() == kErrQueueFull) {
        ArmRetryLocked();
        return st;
      }
      return {};  // the relay is down: the record waits for it
    }
    b.sent = true;
  }
  return {};
}

void Channel::ArmRetryLocked() {
  if (retry_ || state_ == State::kClosed) return;
  std::weak_ptr<Channel> weak = weak_from_this();
  retry_ = clk_->AfterFunc(kRetryWait, [weak] {
    auto ch = weak.lock();
    if (!ch) return;
    std::lock_guard l(ch->mu_);
    ch->retry_.reset();
    if (ch->state_ == State::kReady) (void)ch->FlushLocked();
  });
}

void Channel::RelayUpNotice() {
  Lock l(mu_);
  if (state_ != State::kReady) return;
  if (evicted_ != 0) {
    l.unlock();
    CloseWith("unreachable", true, true);
    return;
  }
  for (auto& b : buf_) b.sent = false;
  if (SealOne(wbchan::kKindResume, tr_->ResumeBody())) (void)FlushLocked();
}

void Channel::Prune(std::uint64_t upto) {
  while (!buf_.empty() && buf_.front().seq < upto) {
    buf_bytes_ -= buf_.front().bytes.size();
    buf_.pop_front();
  }
  if (evicted_ != 0 && upto >= evicted_) evicted_ = 0;
}

std::string Channel::PairingGone() {
  auto link = link_.lock();
  if (!link) return "revoked";
  auto p = link->cfg_.store->Get(device_);
  if (!p || p->revoked) return "revoked";
  if (wbchan::PairingExpired(p->confirmed_at, link->Now())) return "expired";
  return "";
}

void Channel::Check(bool lost) {
  {
    std::lock_guard l(mu_);
    if (state_ != State::kReady) return;
  }
  if (lost) {
    CloseWith("lost", false, true);
    return;
  }
  if (std::string why = PairingGone(); !why.empty()) {
    Close(why);
    return;
  }
  auto link = link_.lock();
  if (!link) return;
  auto p = link->cfg_.store->Get(device_);
  if (p && p->epoch != open_epoch_) Close("refused");
}

bool Channel::Matches(std::string_view record) const {
  std::lock_guard l(mu_);
  if (state_ == State::kClosed || !tr_ || record.size() < 12) return false;
  std::uint64_t seq = 0;
  for (int i = 4; i < 12; ++i) seq = seq << 8 | static_cast<std::uint8_t>(record[i]);
  return seq == tr_->RecvSeq() && tr_->CanOpen(record);
}

void Channel::CloseWith(const std::string& reason, bool bye, bool notify) {
  Lock l(mu_);
  if (state_ == State::kClosed) return;
  const bool was_ready = state_ == State::kReady;
  if (bye && was_ready) {
    nlohmann::json b = {{"reason", reason}, {"t", "bye"}};
    (void)SealSendLocked(wbchan::kKindData, b.dump());
  }
  state_ = State::kClosed;
  if (timer_) timer_->Stop();
  timer_.reset();
  buf_.clear();
  buf_bytes_ = 0;
  tr_.reset();
  if (retry_) retry_->Stop();
  retry_.reset();
  l.unlock();
  auto link = link_.lock();
  if (!link) return;
  link->DropChannel(this);
  if (was_ready && notify) {
    link->Emit("wb.remote.detached", {{"device", device_}, {"reason", reason}});
    if (link->cfg_.hooks.detached) link->cfg_.hooks.detached(shared_from_this(), reason);
  }
}

}  // namespace quiv::wblink
