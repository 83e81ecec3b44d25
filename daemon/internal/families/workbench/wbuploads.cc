#include "internal/families/workbench/wbuploads.h"

#include <iterator>
#include <utility>

namespace quiv::families {

namespace {

std::string Key(const std::string& device, const std::string& upload_id) { return device + "/" + upload_id; }

bool OfDevice(const std::string& key, const std::string& device) {
  return key.size() > device.size() && key.compare(0, device.size(), device) == 0 &&
         key[device.size()] == '/';
}

}  // namespace

PhoneUploads::Taken PhoneUploads::Take(Chunk c) {
  Taken out;
  const auto now = clock_->Now();
  const std::string key = Key(c.device, c.upload_id);
  std::lock_guard l(mu_);
  if (closed_) {
    out.why = "bad_message";
    return out;
  }
  SweepLocked(now);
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
    out.why = "bad_message";
  }
  if (out.why.empty()) {
    auto& u = it->second;
    const size_t total = u.buf.size() + c.bytes.size();
    if (total > static_cast<size_t>(u.size) || (!c.last && total == static_cast<size_t>(u.size))) {
      out.why = "bad_message";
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
        uploads_.erase(it);
      }
    }
  }
  ArmLocked();
  return out;
}

void PhoneUploads::Forget(const std::string& device, const std::string& upload_id) {
  std::lock_guard l(mu_);
  uploads_.erase(Key(device, upload_id));
}

void PhoneUploads::DropDevice(const std::string& device) {
  std::lock_guard l(mu_);
  for (auto it = uploads_.begin(); it != uploads_.end();)
    it = OfDevice(it->first, device) ? uploads_.erase(it) : std::next(it);
}

void PhoneUploads::Sweep() {
  const auto now = clock_->Now();
  std::lock_guard l(mu_);
  sweep_.reset();
  SweepLocked(now);
  ArmLocked();
}

void PhoneUploads::SweepLocked(base::Time now) {
  for (auto it = uploads_.begin(); it != uploads_.end();)
    it = now - it->second.at > kUploadIdle ? uploads_.erase(it) : std::next(it);
}

void PhoneUploads::ArmLocked() {
  if (closed_ || sweep_ || uploads_.empty()) return;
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
  std::lock_guard l(mu_);
  closed_ = true;
  uploads_.clear();
  if (sweep_) sweep_->Stop();
  sweep_.reset();
}

}  // namespace quiv::families
