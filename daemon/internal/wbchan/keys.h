// X25519 key pairs of the phone channel, and the fixed-size secret that holds every key of the
// package: its bytes are wiped when it goes away, and it has no way to print itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::wbchan {

using base::Result;
using base::Status;

inline constexpr std::size_t kKeySize = 32;

// N secret bytes, zeroed on destruction and before reuse. Copies are explicit in intent (keys are
// copied into a handshake's config), each copy wiped in turn.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) = default;
  ~Secret() { Wipe(); }

  static Secret From(const std::uint8_t* p) {
    Secret s;
    for (std::size_t i = 0; i < N; ++i) s.b_[i] = p[i];
    return s;
  }
  static Secret From(std::string_view v) {  // v.size() must be N
    return From(reinterpret_cast<const std::uint8_t*>(v.data()));
  }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  static constexpr std::size_t size() { return N; }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), N}; }
  bool IsZero() const;
  void Wipe();

 private:
  std::array<std::uint8_t, N> b_{};
};

using Key = Secret<kKeySize>;
using PublicKey = std::array<std::uint8_t, kKeySize>;

inline std::string_view View(const PublicKey& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

struct KeyPair {
  Key Priv;       // the X25519 scalar as stored; clamping is the X25519 function's
  PublicKey Pub;  // X25519(Priv, base point)
};

// The pair of 32 private bytes.
Result<KeyPair> NewKeyPair(std::string_view priv);
// 32 bytes from the system's random source, then NewKeyPair.
Result<KeyPair> GenerateKeyPair();

namespace detail {
void WipeBytes(void* p, std::size_t n);
bool AllZero(const void* p, std::size_t n);
}  // namespace detail

template <std::size_t N>
bool Secret<N>::IsZero() const {
  return detail::AllZero(b_.data(), N);
}
template <std::size_t N>
void Secret<N>::Wipe() {
  detail::WipeBytes(b_.data(), N);
}

}  // namespace quiv::wbchan
