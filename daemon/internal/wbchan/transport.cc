/*
 * Turns message bodies into sealed records and back, with a separate key chain for each direction.
 * Seal builds a record in one buffer, encrypts it there and then moves the sending direction
 * forward. Open has OpenOn work out the direction that follows and stores it only on success, so a
 * refused record leaves the receiving state alone. Epoch and sequence number enter the associated
 * data on both sides, which therefore stay in step only if records arrive once and in order.
 * Beside this stand small stateless helpers for big-endian fields, time limits and the pairing
 * text.
 */
#include "internal/wbchan/transport.h"

#include <sodium.h>

#include <limits>
#include <optional>

#include "internal/keys/primitives.h"
#include "internal/wbchan/labels.h"
#include "internal/wbchan/qr.h"

namespace quiv::wbchan {

namespace {

constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// kRecordOverhead in the header counts on this size: 4 + 8 + 1 + 16 = 29.
static_assert(kTag == 16);

// Fills from the last byte backwards, so the result is big-endian on any host: 65537 becomes 00 01
// 00 01.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
// The prefix stays the same for a whole chain, so a nonce is unique under its key only while no
// sequence number is used twice.
std::array<std::uint8_t, 24> Nonce(const Chain& c, const std::uint8_t* seq8) {
  std::array<std::uint8_t, 24> n;
  std::copy(c.npfx.begin(), c.npfx.end(), n.begin());
  std::copy(seq8, seq8 + 8, n.begin() + 16);
  return n;
}
std::string EpochBody(std::uint32_t epoch) {
  std::string b(4, '\0');
  PutU32(reinterpret_cast<std::uint8_t*>(b.data()), epoch);
  return b;
}

}  // namespace

namespace detail {

Chain ChainFrom(const std::uint8_t* okm48) {
  Chain c;
  c.key = Key::From(okm48);
  std::copy(okm48 + 32, okm48 + 48, c.npfx.begin());
  return c;
}

// Only the old key goes in, not the old prefix. Both ends compute the same new chain without
// exchanging any secret.
Result<Chain> NextChain(const Chain& c) {
  auto okm = keys::HkdfExpand(c.key.view(), labels::kRekey, 48);
  if (!okm) return base::Fail(okm.error().Wrap("wbchan: rekey"));
  return ChainFrom(okm->data());
}

std::string FrameAD(std::string_view dir, std::uint32_t epoch, std::uint64_t seq) {
  std::string ad;
  // 28 covers two spaces, an epoch of up to 10 digits and 16 hex digits.
  ad.reserve(labels::kFrame.size() + dir.size() + 28);
  ad.append(labels::kFrame);
  ad.append(dir);
  ad.push_back(' ');
  ad.append(std::to_string(epoch));
  ad.push_back(' ');
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[16];
  for (int i = 15; i >= 0; --i, seq >>= 4) hex[i] = kHex[seq & 0xf];
  ad.append(hex, 16);
  return ad;
}

}  // namespace detail

Result<std::string> Transport::Seal(std::uint8_t kind, std::string_view body) {
  if (body.size() > kMaxBody) return base::Fail("wbchan: frame length out of bounds");
  // The largest value is never used, so the increment below cannot wrap to 0 and repeat a nonce.
  if (send_.seq == std::numeric_limits<std::uint64_t>::max()) return base::Fail("wbchan: sequence exhausted");
  if (kind == kKindRekey && body != EpochBody(send_.epoch + 1)) return base::Fail("wbchan: bad rekey frame");
  // The next chain is derived before anything is sealed, so a failure here returns with send_
  // unchanged.
  std::optional<Chain> next;
  if (kind == kKindRekey) {
    auto c = detail::NextChain(send_.c);
    if (!c) return base::Fail(c.error());
    next = std::move(*c);
  }

  const std::size_t pt_len = 1 + body.size();
  // The plaintext is laid out in place (its bytes written once, no zeroing first) and sealed over
  // itself (libsodium allows it); the tag's room follows it.
  std::string rec;
  rec.reserve(12 + pt_len + kTag);
  // Length (4), sequence number (8) and kind (1), filled in below.
  rec.append(13, '\0');
  rec.append(body);
  rec.append(kTag, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(rec.data());
  // Counts what follows the field itself: an empty body gives 8 + 1 + 16 = 25 in a record of 29
  // bytes.
  PutU32(p, static_cast<std::uint32_t>(8 + pt_len + kTag));
  PutU64(p + 4, send_.seq);
  p[12] = kind;
  const std::string ad = detail::FrameAD(send_.dir, send_.epoch, send_.seq);
  // Reads the sequence bytes out of the record, so PutU64 must have run first.
  const auto nonce = Nonce(send_.c, p + 4);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + 12, &clen, p + 12, pt_len,
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                             nullptr, nonce.data(), send_.c.key.data());
  send_.seq += 1;
  send_.bytes += rec.size();
  // The rekey record itself went out under the old chain and epoch. The sequence number runs on,
  // while the byte count starts again.
  if (next) {
    send_.c = std::move(*next);
    next->key.Wipe();
    send_.epoch += 1;
    send_.bytes = 0;
  }
  return rec;
}

// With a null `next` the same checks run but no new state is built. `next` may already be written
// when a later check fails, so callers use it only on success.
Result<Opened> Transport::OpenOn(const Dir& d, std::string_view record, Dir* next) {
  if (record.size() < kRecordOverhead) return base::Fail("wbchan: frame length out of bounds");
  const auto* p = reinterpret_cast<const std::uint8_t*>(record.data());
  const std::uint32_t len = GetU32(p);
  if (len > kMaxLengthField || len != record.size() - 4)
    return base::Fail("wbchan: frame length out of bounds");
  const std::uint64_t seq = GetU64(p + 4);
  if (seq != d.seq) return base::Fail("wbchan: unexpected sequence number");

  // At least 17 after the size check, so the body holds at least the kind byte.
  const std::size_t ct_len = record.size() - 12;
  Opened out;
  out.body.resize(ct_len - kTag);
  const std::string ad = detail::FrameAD(d.dir, d.epoch, seq);
  const auto nonce = Nonce(d.c, p + 4);
  unsigned long long mlen = 0;
  // The kind byte lands in body[0] and is taken off below.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.body.data()), &mlen, nullptr, p + 12, ct_len,
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce.data(), d.c.key.data()) != 0) {
    return base::Fail("wbchan: authentication failed");
  }
  out.kind = static_cast<std::uint8_t>(out.body[0]);
  out.body.erase(0, 1);
  if (next) *next = d;
  if (out.kind == kKindRekey) {
    // Even an authentic rekey must name the epoch that follows: in epoch 0, only 00 00 00 01
    // passes.
    if (out.body != EpochBody(d.epoch + 1)) return base::Fail("wbchan: bad rekey frame");
    if (next) {
      auto c = detail::NextChain(d.c);
      if (!c) return base::Fail(c.error());
      next->c = std::move(*c);
      next->epoch = d.epoch + 1;
    }
  }
  if (next) next->seq = d.seq + 1;
  return out;
}

Result<Opened> Transport::Open(std::string_view record) {
  Dir next;
  auto r = OpenOn(recv_, record, &next);
  if (!r) return r;
  // Reached only on success; this is where a rekey takes effect for receiving.
  recv_ = std::move(next);
  return r;
}

bool Transport::CanOpen(std::string_view record) const { return OpenOn(recv_, record, nullptr).has_value(); }

bool Transport::NeedsRekey(std::chrono::nanoseconds since) const { return RekeyDue(send_.bytes, since); }

std::string Transport::RekeyBody() const { return EpochBody(send_.epoch + 1); }

std::string Transport::ResumeBody() const {
  std::string b(8, '\0');
  PutU64(reinterpret_cast<std::uint8_t*>(b.data()), recv_.seq);
  return b;
}

Result<std::uint64_t> ParseResume(std::string_view body) {
  if (body.size() != 8) return base::Fail("wbchan: malformed handshake message");
  return GetU64(reinterpret_cast<const std::uint8_t*>(body.data()));
}

bool RekeyDue(std::uint64_t bytes, std::chrono::nanoseconds since) {
  return bytes >= kRekeyBytes || since >= kRekeyAge;
}

bool PairingExpired(std::int64_t confirmed, std::int64_t now) {
  // now - confirmed > life, without overflow for far-apart values.
  return now < confirmed || static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(confirmed) >
                                static_cast<std::uint64_t>(kPairingLife);
}

// The order test comes first, so the unsigned difference is the true distance.
bool PSKValid(std::int64_t issued, std::int64_t now) {
  return now >= issued && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(issued) <=
                              static_cast<std::uint64_t>(kPSKLife);
}

Result<keys::SecureBytes> FormatQR(std::string_view laptop_pub, std::string_view psk) {
  if (laptop_pub.size() != kKeySize || psk.size() != kKeySize) {
    return base::Fail("wbchan: the pairing code needs a 32-byte key and a 32-byte PSK");
  }
  keys::EnsureSodium();
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  const std::size_t enc = sodium_base64_ENCODED_LEN(kKeySize, kVariant);  // 44 with the NUL
  // 9 + 2 * 44 = 97: the 96 characters and a final NUL.
  keys::SecureBytes out(kQRPrefix.size() + 2 * enc);
  char* p = out.chars();
  std::copy(kQRPrefix.begin(), kQRPrefix.end(), p);
  p += kQRPrefix.size();
  sodium_bin2base64(p, enc, reinterpret_cast<const unsigned char*>(laptop_pub.data()), kKeySize, kVariant);
  // Steps back onto the NUL, which the full stop overwrites at index 9 + 43 = 52.
  p += enc - 1;
  *p++ = '.';
  sodium_bin2base64(p, enc, reinterpret_cast<const unsigned char*>(psk.data()), kKeySize, kVariant);
  out.Truncate(kQRSize);
  return out;
}

}  // namespace quiv::wbchan
