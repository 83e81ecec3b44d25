#include "internal/envelope/sealer.h"

#include <algorithm>

#include "internal/base/random.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"

namespace quiv::envelope {

namespace {

Result<std::string> DrawNonce(const RandomSource& random) {
  std::string nonce(keys::kNonceSize, '\0');
  if (auto st = random(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()); !st) {
    return base::Fail(st.error());
  }
  return nonce;
}

// Content and nonce of a sealed text, strictly decoded; a nonce other than 24 bytes is malformed.
// (Out-parameters: GCC 12 warns falsely about moving short strings through a returned record.)
Status DecodeSealed(std::string_view content, std::string_view iv, std::string& box, std::string& nonce) {
  auto b = keys::DecodeB64(content);
  if (!b) return base::Fail(keys::kErrMalformed);
  auto n = keys::DecodeB64(iv);
  if (!n || n->size() != keys::kNonceSize) return base::Fail(keys::kErrMalformed);
  box = std::move(*b);
  nonce = std::move(*n);
  return {};
}

class DmSealer final : public Sealer {
 public:
  DmSealer(const DM& dm, std::string peer) : dm_(dm), peer_(std::move(peer)) {}

  Result<Sealed> Seal(std::string_view text) override {
    auto nonce = DrawNonce(dm_.random());
    if (!nonce) return base::Fail(nonce.error());
    auto box = dm_.holder()->BoxSeal(text, *nonce, peer_);
    if (!box) return base::Fail(box.error());
    return Sealed{keys::EncodeB64(*box), keys::EncodeB64(*nonce), dm_.own_version()};
  }

  Result<std::string> Open(std::string_view content, std::string_view iv, int64_t) override {
    std::string box, nonce;
    if (auto st = DecodeSealed(content, iv, box, nonce); !st) return base::Fail(st.error());
    auto plain = dm_.holder()->BoxOpen(box, nonce, peer_);
    if (!plain) return base::Fail(plain.error());
    return plain->str();
  }

 private:
  DM dm_;
  std::string peer_;
};

class RoomSealer final : public Sealer {
 public:
  RoomSealer(Channels* channels, std::string room) : channels_(channels), room_(std::move(room)) {}
  Result<Sealed> Seal(std::string_view text) override { return channels_->SealRoom(room_, text); }
  Result<std::string> Open(std::string_view content, std::string_view iv, int64_t ev) override {
    return channels_->OpenRoom(room_, content, iv, ev);
  }

 private:
  Channels* channels_;
  std::string room_;
};

}  // namespace

RandomSource SystemRandom() {
  return [](uint8_t* out, size_t n) -> Status {
    base::RandomFill(out, n);
    return {};
  };
}

DM::DM(keys::Holder* holder, int64_t own_version, RandomSource random)
    : holder_(holder), own_version_(own_version), random_(std::move(random)) {}

std::unique_ptr<Sealer> DM::Peer(std::string_view peer_public) const {
  return std::make_unique<DmSealer>(*this, std::string(peer_public));
}

Result<std::unique_ptr<Sealer>> DM::Companion(const base::Context& ctx, Directory* directory) const {
  if (directory == nullptr) return base::Fail(keys::kErrMalformed);
  auto key = directory->PublicKey(ctx, kCompanionAtom);
  if (!key) return base::Fail(key.error());
  if (key->size() != keys::kKeySize) return base::Fail(keys::kErrMalformed);
  return Peer(*key);
}

Channels::Channels(keys::Holder* holder, RandomSource random) : holder_(holder), random_(std::move(random)) {}

Channels::~Channels() { Wipe(); }

std::unique_ptr<Sealer> Channels::Room(std::string_view room_id) {
  return std::make_unique<RoomSealer>(this, std::string(room_id));
}

void Channels::ZeroAllLocked() {
  for (auto& [room, epochs] : keys_) {
    for (auto& [epoch, key] : epochs) key.Wipe();
  }
  keys_.clear();  // each SecureBytes zeroes again as it is freed
}

Status Channels::GateLocked() {
  const uint64_t gen = holder_->Generation();
  const int64_t atom = holder_->AtomID();
  const keys::State state = holder_->State();
  if (state != keys::State::kUnlocked) {
    ZeroAllLocked();
    return base::Fail(keys::kErrLocked);
  }
  if (!keys_.empty() && (gen != gen_ || atom != atom_)) ZeroAllLocked();
  if (keys_.empty()) {
    gen_ = gen;
    atom_ = atom;
  }
  return {};
}

Result<int64_t> Channels::AddWrap(std::string_view room_id, const Wrap& wrap) {
  if (room_id.empty() || wrap.key_version < 1) return base::Fail(keys::kErrMalformed);
  const uint64_t gen = holder_->Generation();
  const int64_t atom = holder_->AtomID();
  auto box = keys::DecodeB64(wrap.encrypted_key);
  auto iv = keys::DecodeB64(wrap.iv);
  auto sender = keys::DecodeB64(wrap.sender_public_key);
  if (!box || !iv || !sender || iv->size() != keys::kNonceSize || sender->size() != keys::kKeySize) {
    return base::Fail(keys::kErrMalformed);
  }
  auto plain = holder_->BoxOpen(*box, *iv, *sender);
  if (!plain) return base::Fail(plain.error());
  auto decoded = keys::DecodeB64Secret(plain->view());
  plain->Reset();
  if (!decoded || decoded->size() != keys::kKeySize) return base::Fail(keys::kErrDoesNotOpen);
  keys::SecureBytes block = keys::SecureBytes::From(decoded->view());
  decoded->Reset();

  std::lock_guard lk(mu_);
  if (auto st = GateLocked(); !st) return base::Fail(st.error());  // `block` zeroes itself
  if (gen != gen_ || atom != atom_) return base::Fail(keys::kErrLocked);
  auto& epochs = keys_[std::string(room_id)];
  auto it = epochs.find(wrap.key_version);
  if (it != epochs.end()) {
    const bool same = it->second.Equals(block.view());
    block.Reset();
    if (!same) return base::Fail(kErrEpochConflict);
    return wrap.key_version;
  }
  epochs.emplace(wrap.key_version, std::move(block));
  return wrap.key_version;
}

std::vector<int64_t> Channels::Epochs(std::string_view room_id) {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  if (!GateLocked()) return out;
  auto it = keys_.find(room_id);
  if (it == keys_.end()) return out;
  for (const auto& [epoch, key] : it->second) out.push_back(epoch);  // std::map: ascending
  return out;
}

void Channels::Wipe() {
  std::lock_guard lk(mu_);
  ZeroAllLocked();
}

Result<Sealed> Channels::SealRoom(std::string_view room_id, std::string_view text) {
  std::lock_guard lk(mu_);
  if (auto st = GateLocked(); !st) return base::Fail(st.error());
  auto nonce = DrawNonce(random_);
  if (!nonce) return base::Fail(nonce.error());
  auto it = keys_.find(room_id);
  if (it == keys_.end() || it->second.empty()) return base::Fail(kErrNoEpochKey);
  const auto& [epoch, key] = *it->second.rbegin();
  auto box = keys::SecretboxEasy(text, *nonce, key.view());
  if (!box) return base::Fail(box.error());
  return Sealed{keys::EncodeB64(*box), keys::EncodeB64(*nonce), epoch};
}

Result<std::string> Channels::OpenRoom(std::string_view room_id, std::string_view content,
                                       std::string_view iv, int64_t ev) {
  std::string box, nonce;
  if (auto st = DecodeSealed(content, iv, box, nonce); !st) return base::Fail(st.error());
  std::lock_guard lk(mu_);
  if (auto st = GateLocked(); !st) return base::Fail(st.error());
  auto it = keys_.find(room_id);
  if (it == keys_.end() || it->second.empty()) return base::Fail(kErrNoEpochKey);
  const keys::SecureBytes* key = nullptr;
  if (ev <= 0) {
    key = &it->second.rbegin()->second;
  } else if (auto e = it->second.find(ev); e != it->second.end()) {
    key = &e->second;
  }
  if (key == nullptr) return base::Fail(kErrNoEpochKey);
  auto plain = keys::SecretboxOpen(box, nonce, key->view());
  if (!plain) return base::Fail(keys::kErrDoesNotOpen);
  return plain->str();
}

}  // namespace quiv::envelope
