/*
 * Holds the receive pipeline's id tables and turns single acks into batched frames. Seen and
 * MarkSeen deal with ids, while Repeat and Announced decide whether a pulse stays in the pending
 * set. The store, the frame writer and the callbacks are called after mu_ is released, so they can
 * call back into the ledger without a deadlock. Timers hold only weak pointers, so a waiting save
 * or flush does not keep the ledger alive; shared_from_this needs the ledger to be owned by a
 * shared_ptr.
 */
#include "internal/socketlink/ledger.h"

#include <algorithm>

namespace quiv::socketlink::detail {

using namespace std::chrono_literals;

namespace {

// Ids remembered as seen, and how many of the newest are saved.
constexpr std::size_t kSeenCap = 2048, kSeenSaved = 512;
constexpr std::size_t kAnnouncedCap = 2048, kPendingCap = 256;
// Acks per frame; a full batch is written without waiting for the delay.
constexpr std::size_t kAckBatch = 100;
constexpr Duration kSeenSaveAfter = 2s;

}  // namespace

bool Ledger::Seen(const std::string& id) {
  std::lock_guard l(mu_);
  return seen_.Has(id);
}

void Ledger::MarkSeen(const std::string& id) {
  bool schedule = false;
  {
    std::lock_guard l(mu_);
    if (!seen_.Has(id)) seen_.Put(id, true, kSeenCap);
    // One timer serves a burst: ids marked at 0 s, 0.5 s and 1.9 s share the save at 2 s.
    // FlushSeen clears the flag in the locked section that copies the ids, so a mark made after
    // the copy arms a new timer.
    if (cfg_.seen && !seen_save_) {
      seen_save_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    std::weak_ptr<Ledger> w = shared_from_this();
    cfg_.clock->AfterFunc(kSeenSaveAfter, [w] {
      if (auto self = w.lock()) self->FlushSeen();
    });
  }
}

void Ledger::FlushSeen() {
  if (!cfg_.seen) return;
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    seen_save_ = false;
    std::size_t n = seen_.order.size();
    // With 2048 ids this starts at 1536 and saves the last 512; with 300 it starts at 0, and the
    // test keeps the unsigned subtraction from wrapping.
    std::size_t from = n > kSeenSaved ? n - kSeenSaved : 0;
    ids.assign(seen_.order.begin() + static_cast<std::ptrdiff_t>(from), seen_.order.end());
  }
  cfg_.seen->SetSeen(ids);
}

void Ledger::LoadSeen() {
  if (!cfg_.seen) return;
  {
    std::lock_guard l(mu_);
    if (seen_loaded_) return;
    // Set before the store is read, so a second caller returns at once, even while the first is
    // still loading.
    seen_loaded_ = true;
  }
  auto ids = cfg_.seen->Seen();
  std::lock_guard l(mu_);
  for (const auto& id : ids) {
    if (!id.empty() && !seen_.Has(id)) seen_.Put(id, true, kSeenCap);
  }
}

bool Ledger::Repeat(const Pulse& p, const std::string& state) {
  std::lock_guard l(mu_);
  auto it = announced_.m.find(p.message_id);
  if (it == announced_.m.end() || it->second != state) return false;
  pending_.Put(p.message_id, p, kPendingCap);
  pending_.m[p.message_id] = p;
  return true;
}

bool Ledger::Announced(const Pulse& p, const std::string& state) {
  std::lock_guard l(mu_);
  announced_.Put(p.message_id, state, kAnnouncedCap);
  if (state != "ok") {
    pending_.Put(p.message_id, p, kPendingCap);
    pending_.m[p.message_id] = p;
    return false;
  }
  pending_.Erase(p.message_id);
  return true;
}

std::vector<Pulse> Ledger::Pending() {
  std::lock_guard l(mu_);
  std::vector<Pulse> out;
  out.reserve(pending_.order.size());
  // at() throws if order names an id the map lacks, so the two must change together.
  for (const auto& id : pending_.order) out.push_back(pending_.m.at(id));
  return out;
}

std::size_t Ledger::PendingCount() {
  std::lock_guard l(mu_);
  return pending_.m.size();
}

void Ledger::QueueAck(const std::string& id) {
  bool flush = false;
  {
    std::lock_guard l(mu_);
    acks_.push_back(id);
    // With a 50 ms delay the first ack arms the timer, the next 98 wait for it and the 100th
    // flushes at once. The timer then stays armed and sends whatever has been queued since.
    if (cfg_.ack_delay.count() <= 0 || acks_.size() >= kAckBatch) {
      flush = true;
    } else if (!ack_timer_) {
      std::weak_ptr<Ledger> w = shared_from_this();
      ack_timer_ = cfg_.clock->AfterFunc(cfg_.ack_delay, [w] {
        auto self = w.lock();
        if (!self) return;
        {
          std::lock_guard l(self->mu_);
          self->ack_timer_.reset();
        }
        self->FlushAcks();
      });
    }
  }
  if (cfg_.activity) cfg_.activity();
  if (flush) FlushAcks();
}

void Ledger::FlushAcks() {
  for (;;) {
    std::vector<std::string> ids;
    {
      std::lock_guard l(mu_);
      if (acks_.empty()) break;
      // Batches are cut off the queue under the lock, so two flushes at once cannot take the same
      // entry; 250 acks leave as 100, 100 and 50.
      std::size_t n = std::min(acks_.size(), kAckBatch);
      ids.assign(acks_.begin(), acks_.begin() + static_cast<std::ptrdiff_t>(n));
      acks_.erase(acks_.begin(), acks_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    auto frame = EncodeAck(ids);
    if (!frame) continue;
    auto st = cfg_.write(*frame);
    if (!st) break;
    if (!*st) {
      if (cfg_.ack_failed) cfg_.ack_failed(st->error());
      std::lock_guard l(mu_);
      // The ids taken stay owed, in front, for a later flush.
      acks_.insert(acks_.begin(), ids.begin(), ids.end());
      break;
    }
  }
  if (cfg_.activity) cfg_.activity();
}

void Ledger::DropAcks() {
  std::lock_guard l(mu_);
  if (ack_timer_) ack_timer_->Stop();
  ack_timer_.reset();
  acks_.clear();
}

bool Ledger::AcksOwed() {
  std::lock_guard l(mu_);
  return !acks_.empty();
}

}  // namespace quiv::socketlink::detail
