/*
 * Runs a two-party key agreement as a walk over token lists, one list per message. NewHandshake
 * picks the lists and seeds the running hash h_ and the chaining key ck_; Write and Read then take
 * turns, and each token feeds h_, ck_ or the message key k_. Both ends must feed the same bytes in
 * the same order, or the next authenticated decryption fails. Once the last message is through,
 * SAS and ChipSignatureInput draw on the final h_, ActionKey and Split on the final ck_.
 */
#include "internal/wbchan/handshake.h"

#include <sodium.h>

#include "internal/keys/primitives.h"
#include "internal/wbchan/labels.h"

namespace quiv::wbchan {

namespace {

const std::string kErrState = "wbchan: wrong handshake state";
const std::string kErrMalformed = "wbchan: malformed handshake message";
const std::string kErrAuth = "wbchan: authentication failed";

std::string HexLower(const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 0xf];
  }
  return s;
}

// Sixteen zero bytes, then the counter as 8 bytes big-endian: n = 258 sets byte 22 to 1 and byte
// 23 to 2.
std::array<std::uint8_t, 24> HandshakeNonce(std::uint64_t n) {
  std::array<std::uint8_t, 24> nonce{};
  for (int i = 23; i >= 16; --i, n >>= 8) nonce[i] = static_cast<std::uint8_t>(n);
  return nonce;
}

}  // namespace

Result<Handshake> NewHandshake(Config cfg) {
  keys::EnsureSodium();
  using T = Handshake::Token;
  // Even entries are the initiator's messages, odd ones the responder's; MyTurn relies on this.
  // Token order is part of the protocol, so a reordering breaks every peer.
  static const std::vector<std::vector<T>> kXX = {{T::E}, {T::E, T::EE, T::S, T::ES}, {T::S, T::SE, T::PSK}};
  static const std::vector<std::vector<T>> kKK = {{T::E, T::ES, T::SS}, {T::E, T::EE, T::SE}};

  const std::vector<std::vector<T>>* msgs = nullptr;
  std::string_view name;
  switch (cfg.pattern) {
    case Pattern::XXpsk3:
      if (cfg.psk.size() != kKeySize) return base::Fail("wbchan: pairing needs a 32-byte PSK");
      msgs = &kXX;
      name = kNameXXpsk3;
      break;
    case Pattern::KK:
      // The copy into the fixed 32-byte rs below has no bound of its own and relies on this check.
      if (cfg.remote_static.size() != kKeySize) {
        return base::Fail("wbchan: attach needs the pinned remote static key");
      }
      msgs = &kKK;
      name = kNameKK;
      break;
    default:
      return base::Fail("wbchan: unknown pattern");
  }
  std::optional<KeyPair> eph = std::move(cfg.ephemeral);
  // Moving from an optional leaves it engaged, and Key has no move of its own, so reset() is what
  // destroys and wipes this copy of the ephemeral key.
  cfg.ephemeral.reset();
  Handshake hs(std::move(cfg));
  hs.msgs_ = msgs;
  if (hs.cfg_.pattern == Pattern::KK) {
    PublicKey rs;
    std::copy(hs.cfg_.remote_static.begin(), hs.cfg_.remote_static.end(), rs.begin());
    hs.rs_ = rs;
  } else {
    hs.uses_psk_ = true;
  }
  if (eph) {
    hs.e_ = std::move(*eph);
  } else {
    auto kp = GenerateKeyPair();
    if (!kp) return base::Fail(kp.error());
    hs.e_ = std::move(*kp);
  }
  // Both pattern names are longer than 32 bytes, so they are hashed rather than zero-padded, as
  // Noise prescribes. The hash and the chaining key start out equal.
  crypto_generichash(hs.h_.data(), hs.h_.size(), reinterpret_cast<const unsigned char*>(name.data()),
                     name.size(), nullptr, 0);
  hs.ck_ = Key::From(hs.h_.data());
  hs.MixHash(hs.cfg_.prologue);
  // KK sends no static key, so both are hashed up front: the initiator's first, then the
  // responder's, whichever side this is.
  if (hs.cfg_.pattern == Pattern::KK) {
    const std::string_view own = View(hs.cfg_.static_key.Pub);
    const std::string_view peer = hs.cfg_.remote_static;
    hs.MixHash(hs.cfg_.initiator ? own : peer);
    hs.MixHash(hs.cfg_.initiator ? peer : own);
  }
  return hs;
}

// h becomes BLAKE2b-256(h ‖ data). The old h_ is absorbed before final overwrites it in place.
void Handshake::MixHash(std::string_view data) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, h_.size());
  crypto_generichash_update(&st, h_.data(), h_.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_generichash_final(&st, h_.data(), h_.size());
  sodium_memzero(&st, sizeof st);
}

// The old chaining key is the HKDF salt. Of the 64 output bytes, 0..31 become the new ck_ and
// 32..63 the new k_. The nonce counter may restart at 0 only because the key is new.
Status Handshake::MixKey(std::string_view ikm) {
  const keys::SecureBytes prk = keys::HkdfExtract(ck_.view(), ikm);
  auto okm = keys::HkdfExpand(prk.view(), {}, 64);
  if (!okm) return base::Fail(okm.error().Wrap("wbchan: key mix"));
  ck_ = Key::From(okm->data());
  k_ = Key::From(okm->data() + 32);
  has_k_ = true;
  n_ = 0;
  return {};
}

Status Handshake::MixKeyAndHash(std::string_view ikm) {
  const keys::SecureBytes prk = keys::HkdfExtract(ck_.view(), ikm);
  auto okm = keys::HkdfExpand(prk.view(), {}, 96);
  if (!okm) return base::Fail(okm.error().Wrap("wbchan: key mix"));
  ck_ = Key::From(okm->data());
  // Of the 96 bytes, the middle 32 go into the hash and the last 32 become the key, so the PSK
  // affects the transcript as well as the keys.
  MixHash(okm->view().substr(32, 32));
  k_ = Key::From(okm->data() + 64);
  has_k_ = true;
  n_ = 0;
  return {};
}

Result<std::string> Handshake::EncryptAndHash(std::string_view pt) {
  if (!has_k_) {
    MixHash(pt);
    return std::string(pt);
  }
  // The associated data is the hash before this ciphertext; the ciphertext is mixed in only
  // afterwards. DecryptAndHash must keep the same order.
  const std::string ad = HexLower(h_.data(), h_.size());
  const auto nonce = HandshakeNonce(n_);
  std::string ct(pt.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), &clen,
                                             reinterpret_cast<const unsigned char*>(pt.data()), pt.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                             nullptr, nonce.data(), k_.data());
  // The counter matters across messages: in XXpsk3 the second message's payload uses nonce 0 and
  // the third message's static key uses nonce 1 under the same key.
  n_ += 1;
  MixHash(ct);
  return ct;
}

Result<std::string> Handshake::DecryptAndHash(std::string_view ct) {
  if (!has_k_) {
    MixHash(ct);
    return std::string(ct);
  }
  // Without this check, a 15-byte input would wrap the size computed below, 15 - 16, to a huge
  // value.
  if (ct.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return base::Fail(kErrAuth);
  const std::string ad = HexLower(h_.data(), h_.size());
  const auto nonce = HandshakeNonce(n_);
  std::string pt(ct.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(pt.data()), &mlen, nullptr,
                                                 reinterpret_cast<const unsigned char*>(ct.data()), ct.size(),
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 nonce.data(), k_.data()) != 0) {
    return base::Fail(kErrAuth);
  }
  n_ += 1;
  MixHash(ct);
  return pt;
}

// The first letter of a token names the initiator's key, the second the responder's. For ES the
// initiator combines its ephemeral private key with rs_, the responder its static private key with
// re_, and both reach the same secret.
Status Handshake::DhToken(Token t) {
  const bool ini = cfg_.initiator;
  const Key* priv = nullptr;
  const PublicKey* pub = nullptr;
  switch (t) {
    case Token::EE:
      priv = &e_.Priv, pub = re_ ? &*re_ : nullptr;
      break;
    case Token::ES:
      priv = ini ? &e_.Priv : &cfg_.static_key.Priv,
      pub = ini ? (rs_ ? &*rs_ : nullptr) : (re_ ? &*re_ : nullptr);
      break;
    case Token::SE:
      priv = ini ? &cfg_.static_key.Priv : &e_.Priv,
      pub = ini ? (re_ ? &*re_ : nullptr) : (rs_ ? &*rs_ : nullptr);
      break;
    case Token::SS:
      priv = &cfg_.static_key.Priv, pub = rs_ ? &*rs_ : nullptr;
      break;
    default:
      return base::Fail(kErrState);
  }
  if (pub == nullptr) return base::Fail(kErrState);
  Key shared;
  // crypto_scalarmult answers -1 for an all-zero result (a peer key of small order).
  if (crypto_scalarmult(shared.data(), priv->data(), pub->data()) != 0 || shared.IsZero()) {
    return base::Fail("wbchan: all-zero DH output");
  }
  return MixKey(shared.view());
}

bool Handshake::Done() const { return msgs_ != nullptr && idx_ == msgs_->size(); }

// With an n-byte payload, the XXpsk3 messages are 48 + n, 96 + n and 64 + n bytes: 32 for an
// ephemeral key, 48 for an encrypted static key, 16 for the payload's tag. idx_ moves only after
// everything has succeeded.
Result<std::string> Handshake::Write(std::string_view payload) {
  if (Done() || !MyTurn()) return base::Fail(kErrState);
  std::string out;
  for (Token t : (*msgs_)[idx_]) {
    switch (t) {
      case Token::E:
        out.append(View(e_.Pub));
        MixHash(View(e_.Pub));
        // Noise's rule for PSK patterns: the ephemeral public key also enters the chaining key.
        // Read does the same with the peer's key.
        if (uses_psk_) {
          if (auto s = MixKey(View(e_.Pub)); !s) return base::Fail(s.error());
        }
        break;
      case Token::S: {
        auto ct = EncryptAndHash(View(cfg_.static_key.Pub));
        if (!ct) return ct;
        out.append(*ct);
        break;
      }
      case Token::PSK:
        if (auto s = MixKeyAndHash(cfg_.psk.view()); !s) return base::Fail(s.error());
        break;
      default:
        if (auto s = DhToken(t); !s) return base::Fail(s.error());
    }
  }
  auto ct = EncryptAndHash(payload);
  if (!ct) return ct;
  out.append(*ct);
  idx_ += 1;
  return out;
}

Result<std::string> Handshake::Read(std::string_view message) {
  if (Done() || MyTurn()) return base::Fail(kErrState);
  std::string_view rest = message;
  for (Token t : (*msgs_)[idx_]) {
    switch (t) {
      case Token::E: {
        if (rest.size() < kKeySize) return base::Fail(kErrMalformed);
        PublicKey re;
        std::copy(rest.begin(), rest.begin() + kKeySize, re.begin());
        rest.remove_prefix(kKeySize);
        re_ = re;
        MixHash(View(re));
        if (uses_psk_) {
          if (auto s = MixKey(View(re)); !s) return base::Fail(s.error());
        }
        break;
      }
      case Token::S: {
        // 48 bytes once a key exists, else 32. Either way DecryptAndHash returns exactly the 32
        // bytes that rs holds.
        const std::size_t n = has_k_ ? kKeySize + crypto_aead_xchacha20poly1305_ietf_ABYTES : kKeySize;
        if (rest.size() < n) return base::Fail(kErrMalformed);
        auto pt = DecryptAndHash(rest.substr(0, n));
        if (!pt) return pt;
        rest.remove_prefix(n);
        PublicKey rs;
        std::copy(pt->begin(), pt->end(), rs.begin());
        rs_ = rs;
        break;
      }
      case Token::PSK:
        if (auto s = MixKeyAndHash(cfg_.psk.view()); !s) return base::Fail(s.error());
        break;
      default:
        if (auto s = DhToken(t); !s) return base::Fail(s.error());
    }
  }
  // Whatever is left is the payload, so extra or missing bytes at the end fail authentication.
  auto payload = DecryptAndHash(rest);
  if (!payload) return payload;
  idx_ += 1;
  return payload;
}

// Both ends get the same four bytes when their final hashes agree, that is, when they saw the same
// transcript.
Result<std::array<std::uint8_t, 4>> Handshake::SAS() const {
  if (!Done()) return base::Fail(kErrState);
  const keys::SecureBytes prk = keys::HkdfExtract(labels::kSasSalt, View(h_));
  auto okm = keys::HkdfExpand(prk.view(), labels::kSasInfo, 4);
  if (!okm) return base::Fail(okm.error().Wrap("wbchan: sas"));
  std::array<std::uint8_t, 4> sas;
  std::copy(okm->data(), okm->data() + 4, sas.begin());
  return sas;
}

Key ActionKeyFromCK(const Key& ck) {
  const keys::SecureBytes prk = keys::HkdfExtract(labels::kActionSalt, ck.view());
  auto okm = keys::HkdfExpand(prk.view(), labels::kActionInfo, 32);
  // Expand fails only for sizes outside 1..8160 or an empty key; neither can happen here.
  return okm ? Key::From(okm->data()) : Key();
}

Result<Key> Handshake::ActionKey() const {
  if (!Done()) return base::Fail(kErrState);
  return ActionKeyFromCK(ck_);
}

Result<std::string> Handshake::ChipSignatureInput() const {
  if (!Done()) return base::Fail(kErrState);
  std::string in(labels::kChipSignature);
  in.append(View(h_));
  return in;
}

// In XXpsk3 this can be filled before Done(), even if a later step of the same message fails, so
// rely on it only after the handshake has finished.
std::string Handshake::RemoteStatic() const { return rs_ ? std::string(View(*rs_)) : std::string(); }

Result<Transport> Handshake::Split() {
  if (!Done() || split_) return base::Fail(kErrState);
  // Set before the derivation, so a failed attempt also uses up the one call. A second Transport
  // would start from the same chains and counters.
  split_ = true;
  const keys::SecureBytes prk = keys::HkdfExtract(ck_.view(), labels::kSplit);
  auto i2r = keys::HkdfExpand(prk.view(), labels::kI2R, 48);
  auto r2i = keys::HkdfExpand(prk.view(), labels::kR2I, 48);
  if (!i2r || !r2i) return base::Fail("wbchan: split failed");
  Transport::Dir a{detail::ChainFrom(i2r->data()), "i2r", 0, 0, 0};
  Transport::Dir b{detail::ChainFrom(r2i->data()), "r2i", 0, 0, 0};
  // The sending direction comes first, the receiving one second, so the two ends pass a and b in
  // opposite order.
  if (cfg_.initiator) return Transport(std::move(a), std::move(b));
  return Transport(std::move(b), std::move(a));
}

std::string Prologue(std::string_view atom, std::string_view aid, std::string_view purpose) {
  std::string p(labels::kStem);
  for (std::string_view s : {atom, aid, purpose}) {
    // A field longer than 65,535 bytes cannot be written; it is cut so the length stays true.
    const std::size_t n = std::min<std::size_t>(s.size(), 0xffff);
    // The length prefixes keep field borders distinct: "ab", "c" and "a", "bc" give different
    // prologues. A 300-byte field starts with 0x01 0x2c, an empty one is just two zero bytes.
    p.push_back(static_cast<char>(n >> 8));
    p.push_back(static_cast<char>(n & 0xff));
    p.append(s.substr(0, n));
  }
  return p;
}

}  // namespace quiv::wbchan
