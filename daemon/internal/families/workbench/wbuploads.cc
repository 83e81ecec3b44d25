/*
 * Assembles files that arrive in chunks: Take checks a chunk against the upload held under its
 * device and id, appends it, and moves the finished file out to the caller. Forget, DropDevice,
 * Sweep and Close move what they drop into a local list under mu_ and pass it to Free once the
 * lock is released. Take and Sweep each arm a one-shot timer, so sweeping goes on only while
 * uploads are held.
 */
#include "internal/families/workbench/wbuploads.h"

#include <iterator>
#include <utility>
#include <vector>

#include "internal/base/memory.h"

namespace quiv::families {

namespace {

std::string Key(const std::string& device, const std::string& upload_id) { return device + "/" + upload_id; }

// The slash must follow the id directly: device "d" owns "d/m4" but not "dd/m4".
bool OfDevice(const std::string& key, const std::string& device) {
  return key.size() > device.size() && key.compare(0, device.size(), device) == 0 &&
         key[device.size()] == '/';
}

}  // namespace

PhoneUploads::PhoneUploads(std::shared_ptr<clock::Clock> clock, std::function<void()> give_back)
    : clock_(std::move(clock)),
      give_back_(give_back ? std::move(give_back) : std::function<void()>(base::GiveBackMemory)) {}

void PhoneUploads::Free(std::vector<Upload>& gone) {
  std::size_t bytes = 0;
  // Must be summed before the clear; capacity counts what a buffer reserved, which can exceed the
  // bytes received.
  for (const auto& u : gone) bytes += u.buf.capacity();
  gone.clear();
  if (bytes > 0 && give_back_) give_back_();
}

PhoneUploads::Taken PhoneUploads::Take(Chunk c) {
  Taken out;
  const auto now = clock_->Now();
  const std::string key = Key(c.device, c.upload_id);
  std::vector<Upload> gone;
  struct FreeAfter {
    PhoneUploads* self;
    std::vector<Upload>& gone;
    ~FreeAfter() { self->Free(gone); }
  } free_after{this, gone};  // destroyed after the lock below is released
  std::lock_guard l(mu_);
  if (closed_) {
    out.why = "bad_message";
    return out;
  }
  // Runs before the lookup, so an expired upload neither takes up one of the phone's places nor
  // accepts a late chunk.
  SweepLocked(now, gone);
  auto it = uploads_.find(key);
  if (it == uploads_.end()) {
    size_t mine = 0;
    for (const auto& [k, _] : uploads_) mine += OfDevice(k, c.device) ? 1 : 0;
    if (c.offset != 0 || c.size < 1) {
      out.why = "bad_message";
    } else if (mine >= kMaxPhoneUploads) {
      out.why = "too_long";
    } else {
      it = uploads_.emplace(key, Upload{c.sid, c.name, c.mime, c.size, "", now}).first;
    }
  } else if (static_cast<size_t>(c.offset) != it->second.buf.size() || it->second.sid != c.sid ||
             it->second.name != c.name || it->second.mime != c.mime ||
             (c.has_size && c.size != it->second.size)) {
    // The upload stays as it was: with 4 bytes held, a chunk at offset 8 is refused and one at
    // offset 4 still fits.
    out.why = "bad_message";
  }
  if (out.why.empty()) {
    auto& u = it->second;
    const size_t total = u.buf.size() + c.bytes.size();
    // Unlike a mismatch above, this ends the upload. With size 10 and 8 bytes held, 3 more are
    // always too many, and 2 more are accepted only as the last chunk.
    if (total > static_cast<size_t>(u.size) || (!c.last && total == static_cast<size_t>(u.size))) {
      out.why = "bad_message";
      gone.push_back(std::move(it->second));
      uploads_.erase(it);
    } else {
      u.buf += c.bytes;
      u.at = now;
      out.received = u.buf.size();
      if (c.last) {
        if (out.received != static_cast<size_t>(u.size)) {
          out.why = "bad_message";
        } else {
          out.file = std::move(u.buf);
          out.done = true;
        }
        // A last chunk ends the upload even when the file came out short; u refers into this entry
        // and is dead from here.
        uploads_.erase(it);
      }
    }
  }
  ArmLocked();
  return out;
}

void PhoneUploads::Forget(const std::string& device, const std::string& upload_id) {
  std::vector<Upload> gone;
  {
    std::lock_guard l(mu_);
    if (auto it = uploads_.find(Key(device, upload_id)); it != uploads_.end()) {
      gone.push_back(std::move(it->second));
      uploads_.erase(it);
    }
  }
  Free(gone);
}

void PhoneUploads::DropDevice(const std::string& device) {
  std::vector<Upload> gone;
  {
    std::lock_guard l(mu_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (!OfDevice(it->first, device)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = uploads_.erase(it);
    }
  }
  Free(gone);
}

void PhoneUploads::Sweep() {
  const auto now = clock_->Now();
  std::vector<Upload> gone;
  {
    std::lock_guard l(mu_);
    // The timer has fired; left in place, it would make ArmLocked return early and sweeping would
    // end.
    sweep_.reset();
    SweepLocked(now, gone);
    ArmLocked();
  }
  Free(gone);
}

void PhoneUploads::SweepLocked(base::Time now, std::vector<Upload>& gone) {
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    // Exactly 120 seconds idle is still kept, so such an upload goes at the following sweep.
    if (now - it->second.at <= kUploadIdle) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second));
    it = uploads_.erase(it);
  }
}

void PhoneUploads::ArmLocked() {
  if (closed_ || sweep_ || uploads_.empty()) return;
  // A weak pointer, so a pending timer does not keep the store alive.
  std::weak_ptr<PhoneUploads> weak = weak_from_this();
  sweep_ = clock_->AfterFunc(kUploadSweep, [weak] {
    if (auto u = weak.lock()) u->Sweep();
  });
}

size_t PhoneUploads::HeldBytes() {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& [_, u] : uploads_) n += u.buf.size();
  return n;
}

size_t PhoneUploads::Count() {
  std::lock_guard l(mu_);
  return uploads_.size();
}

void PhoneUploads::Close() {
  std::vector<Upload> gone;
  std::shared_ptr<clock::Timer> sweep;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [_, u] : uploads_) gone.push_back(std::move(u));
    uploads_.clear();
    sweep = std::move(sweep_);
  }
  // A sweep already waiting for mu_ finds no uploads, and closed_ stops it from arming another.
  if (sweep) sweep->Stop();
  Free(gone);
}

}  // namespace quiv::families
