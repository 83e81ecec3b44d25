#include "internal/workbench/ring.h"

#include <algorithm>

namespace quiv::workbench {

Ring::Ring(int64_t max) : max_(max > 0 ? max : 2097152) {}

void Ring::Regrow(size_t cap) {
  // A fresh string reserved to the size asked: growing one in place may take twice its old size.
  std::string fresh;
  fresh.reserve(cap);
  fresh.append(buf_);
  buf_.swap(fresh);
}

void Ring::Write(std::string_view p) {
  std::lock_guard<std::mutex> l(mu_);
  total_ += p.size();
  if (p.empty()) return;
  const auto len = static_cast<int64_t>(p.size());
  if (len >= max_) {
    if (buf_.capacity() < static_cast<size_t>(max_)) Regrow(static_cast<size_t>(max_));
    buf_.assign(p.substr(p.size() - static_cast<size_t>(max_)));
    start_ = 0;
    n_ = max_;
    return;
  }
  // Until it first fills, the storage holds exactly the bytes written, in order, and grows with them
  // (doubling, never past the capacity): an idle session's few screens cost what they are.
  if (static_cast<int64_t>(buf_.size()) < max_) {
    if (n_ + len <= max_) {
      if (static_cast<int64_t>(buf_.capacity()) < n_ + len)
        Regrow(static_cast<size_t>(
            std::min(max_, std::max<int64_t>(n_ + len, 2 * static_cast<int64_t>(buf_.capacity())))));
      buf_.append(p);
      n_ += len;
      return;
    }
    // It fills now: from here on the circle of the whole capacity.
    if (buf_.capacity() < static_cast<size_t>(max_)) Regrow(static_cast<size_t>(max_));
    buf_.resize(static_cast<size_t>(max_), '\0');
  }
  // Place in at most two copies rather than byte by byte: the end result is the same.
  int64_t pos = (start_ + n_) % max_;
  int64_t first = std::min(len, max_ - pos);
  buf_.replace(static_cast<size_t>(pos), static_cast<size_t>(first), p.substr(0, static_cast<size_t>(first)));
  if (first < len) {
    buf_.replace(0, static_cast<size_t>(len - first), p.substr(static_cast<size_t>(first)));
  }
  int64_t grow = std::min(len, max_ - n_);
  n_ += grow;
  start_ = (start_ + (len - grow)) % max_;
}

std::pair<std::string, bool> Ring::Since(uint64_t off) const {
  std::lock_guard<std::mutex> l(mu_);
  return SinceLocked(off);
}

std::pair<std::string, bool> Ring::SinceLocked(uint64_t off) const {
  uint64_t low = total_ - static_cast<uint64_t>(n_);
  if (off < low) return {{}, false};
  if (off >= total_) return {{}, true};
  auto count = static_cast<int64_t>(total_ - off);
  int64_t from = (start_ + static_cast<int64_t>(off - low)) % max_;
  std::string out;
  out.reserve(static_cast<size_t>(count));
  int64_t first = std::min(count, max_ - from);
  out.append(buf_, static_cast<size_t>(from), static_cast<size_t>(first));
  if (first < count) out.append(buf_, 0, static_cast<size_t>(count - first));
  return {out, true};
}

uint64_t Ring::Total() const {
  std::lock_guard<std::mutex> l(mu_);
  return total_;
}

std::string Ring::Bytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return SinceLocked(total_ - static_cast<uint64_t>(n_)).first;
}

size_t Ring::StorageBytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return buf_.capacity();
}

void Ring::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  std::fill(buf_.begin(), buf_.end(), '\0');
  std::string().swap(buf_);
  start_ = 0;
  n_ = 0;
}

}  // namespace quiv::workbench
