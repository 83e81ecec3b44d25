// A session's recent terminal output: a fixed-capacity circular buffer addressed by absolute offset
// (a byte's position in everything ever written), so a reader that remembers where it stopped can ask
// for what came after and learn whether part of it was already overwritten.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quiv::workbench {

class Ring {
 public:
  explicit Ring(int64_t max);
  void Write(std::string_view p);
  // Every held byte from `off` on, and whether `off` was still held.
  std::pair<std::string, bool> Since(uint64_t off) const;
  uint64_t Total() const;
  std::string Bytes() const;
  // Wipes the held bytes and the storage; the total stays.
  void Reset();
  // The storage's size now (for tests and figures): it grows with what is held, up to the capacity.
  size_t StorageBytes() const;

 private:
  std::pair<std::string, bool> SinceLocked(uint64_t off) const;
  void Regrow(size_t cap);
  mutable std::mutex mu_;
  int64_t max_;
  std::string buf_;  // the n_ bytes held, in order, until they first fill max_; then max_ bytes
  int64_t start_ = 0;
  int64_t n_ = 0;
  uint64_t total_ = 0;
};

}  // namespace quiv::workbench
