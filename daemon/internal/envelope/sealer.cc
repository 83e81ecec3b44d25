/*
 * Seals and opens texts behind the Sealer interface, either for one peer through the key holder or
 * for a room with keys kept in Channels. AddWrap opens a wrapped room key and files it by room and
 * epoch; sealing takes the newest epoch, opening the one asked for. The kept keys are shared state
 * under mu_, and GateLocked has to run under that lock before they are looked up, because it drops
 * them once the holder is locked or has changed. Sealed content is decoded through a buffer that
 * each thread reuses.
 */
#include "internal/envelope/sealer.h"

#include <algorithm>

#include "internal/base/base64_into.h"
#include "internal/base/random.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"

namespace quiv::envelope {

namespace {

// An error of the random source is passed up, so the zero-filled string is not used as a nonce by
// mistake.
Result<std::string> DrawNonce(const RandomSource& random) {
  std::string nonce(keys::kNonceSize, '\0');
  if (auto st = random(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()); !st) {
    return base::Fail(st.error());
  }
  return nonce;
}

// The box and nonce of a sealed text, strictly decoded (the rules of keys::DecodeB64) into the
// caller's room: the nonce into its 24 bytes, the box into a buffer of the thread kept from one
// opening to the next, so that a page of rows decodes without an allocation for each. A nonce other
// than 24 bytes is malformed. The box is not secret (it is what the service holds).
class SealedBytes {
 public:
  // Only one object at a time can have the thread's buffer. A second one made on the same thread
  // while the first is alive finds `busy` set and keeps box_ on its own_ string, so neither
  // overwrites the other's box.
  SealedBytes() {
    Scratch& s = TheScratch();
    if (!s.busy) {
      s.busy = true;
      box_ = &s.box;
    }
  }
  ~SealedBytes() {
    // An object that used own_ must not clear `busy`, since the flag belongs to the one that has
    // the buffer.
    if (box_ != &TheScratch().box) return;
    // A large box (a media body) does not stay in the thread's buffer.
    if (box_->capacity() > kKeep) std::string().swap(*box_);
    TheScratch().busy = false;
  }
  // A copy would share box_ with its source, and both destructors would release the same buffer.
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  // Both sizes are checked before anything is written, because nonce_ is a fixed array and an
  // oversized nonce would run past it. A 24-byte nonce is 32 base64 characters. box() and nonce()
  // are to be read only after success, and the next Decode overwrites what they show.
  Status Decode(std::string_view content, std::string_view iv) {
    const auto box_size = base::Base64StdDecodedSize(content), nonce_size = base::Base64StdDecodedSize(iv);
    if (!box_size || !nonce_size || *nonce_size != keys::kNonceSize) return base::Fail(keys::kErrMalformed);
    box_->resize(*box_size);
    if (!base::Base64StdDecodeInto(content, box_->data()) || !base::Base64StdDecodeInto(iv, nonce_))
      return base::Fail(keys::kErrMalformed);
    return {};
  }
  std::string_view box() const { return *box_; }
  std::string_view nonce() const { return {nonce_, sizeof nonce_}; }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  struct Scratch {
    std::string box;
    bool busy = false;
  };
  static Scratch& TheScratch() {
    thread_local Scratch s;
    return s;
  }
  std::string own_;
  std::string* box_ = &own_;
  char nonce_[keys::kNonceSize];
};

// Keeps its own copy of the DM, so it may outlive the DM that made it, but not the holder that the
// copy points to.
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

  // The version is ignored: the holder and the peer's public key alone decide what opens.
  Result<std::string> Open(std::string_view content, std::string_view iv, int64_t) override {
    SealedBytes sealed;
    if (auto st = sealed.Decode(content, iv); !st) return base::Fail(st.error());
    // Opened straight into the text that is given back: no copy of the plaintext on the way.
    std::string text;
    if (auto st = dm_.holder()->BoxOpenInto(sealed.box(), sealed.nonce(), peer_, text); !st)
      return base::Fail(st.error());
    return text;
  }

 private:
  DM dm_;
  std::string peer_;
};

// Holds no key, only the room id and a pointer, so keys added or wiped later take effect on the
// next call. The Channels must outlive it.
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

// Peer takes a key of whatever length, so the size of the directory's answer is checked here
// first. An error of the lookup itself is passed on unchanged.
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

// The caller holds mu_. Pointers and iterators into keys_ are dead afterwards.
void Channels::ZeroAllLocked() {
  for (auto& [room, epochs] : keys_) {
    for (auto& [epoch, key] : epochs) key.Wipe();
  }
  keys_.clear();  // each SecureBytes zeroes again as it is freed
}

// Ties the kept keys to one generation and atom of the holder; the caller holds mu_. If keys were
// kept at generation 4 and the holder is now unlocked at 5, they are dropped, gen_ becomes 5 and
// the gate succeeds. The caller then finds no key and reports kErrNoEpochKey, not kErrLocked.
Status Channels::GateLocked() {
  const keys::Holder::Look look = holder_->LookNow();
  const uint64_t gen = look.generation;
  const int64_t atom = look.atom;
  const keys::State state = look.state;
  if (state != keys::State::kUnlocked) {
    ZeroAllLocked();
    return base::Fail(keys::kErrLocked);
  }
  if (!keys_.empty() && (gen != gen_ || atom != atom_)) ZeroAllLocked();
  // Keys that are still here match the current look, so the stamp needs setting only when there
  // are none.
  if (keys_.empty()) {
    gen_ = gen;
    atom_ = atom;
  }
  return {};
}

Result<int64_t> Channels::AddWrap(std::string_view room_id, const Wrap& wrap) {
  // Epochs start at 1, since 0 or less means "the newest" when a text is opened.
  if (room_id.empty() || wrap.key_version < 1) return base::Fail(keys::kErrMalformed);
  // Taken before the box is opened, which happens without mu_, and compared again under the lock.
  // If the holder moves from generation 4 to 5 in between, the key opened under 4 is refused
  // instead of being filed under 5.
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
  // The box holds the key as base64 text, so there is a second decoding. Each intermediate form is
  // reset as soon as the next one exists.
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
  // Adding the same key again succeeds and changes nothing. A different key for a held epoch is
  // refused, and the first one stays.
  if (it != epochs.end()) {
    const bool same = it->second.Equals(block.view());
    block.Reset();
    if (!same) return base::Fail(kErrEpochConflict);
    return wrap.key_version;
  }
  epochs.emplace(wrap.key_version, std::move(block));
  return wrap.key_version;
}

// An empty list can mean a locked holder as well as a room without keys.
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
  // The map ascends, so with epochs 1, 2 and 5 the text is sealed under 5, and that number goes
  // out with it so that the reader can pick the same key. The key is a reference into keys_, so
  // mu_ stays held until the box is made.
  const auto& [epoch, key] = *it->second.rbegin();
  auto box = keys::SecretboxEasy(text, *nonce, key.view());
  if (!box) return base::Fail(box.error());
  return Sealed{keys::EncodeB64(*box), keys::EncodeB64(*nonce), epoch};
}

namespace {

// The key of epoch `ev` among a room's (not empty), the newest for 0 or less; none when that epoch is
// not held.
const keys::SecureBytes* EpochKey(const std::map<int64_t, keys::SecureBytes>& epochs, int64_t ev) {
  // rbegin() needs a map with at least one entry, which callers check first. The pointer returned
  // is good only while mu_ is held. With epochs 1, 2 and 5, asking for 3 gives null and does not
  // fall back to a neighbour.
  if (ev <= 0) return &epochs.rbegin()->second;
  auto e = epochs.find(ev);
  return e == epochs.end() ? nullptr : &e->second;
}

// A decoded box opened with that key, straight into the text that is given back: no copy of the
// plaintext on the way.
Result<std::string> OpenWith(const SealedBytes& sealed, const keys::SecureBytes* key) {
  if (key == nullptr) return base::Fail(kErrNoEpochKey);
  std::string text;
  if (!keys::SecretboxOpenInto(sealed.box(), sealed.nonce(), key->view(), text))
    return base::Fail(keys::kErrDoesNotOpen);
  return text;
}

}  // namespace

Result<std::string> Channels::OpenRoom(std::string_view room_id, std::string_view content,
                                       std::string_view iv, int64_t ev) {
  // Decoding comes before the lock, so it does not hold up other callers, and a malformed text is
  // reported as such even when the holder is locked.
  SealedBytes sealed;
  if (auto st = sealed.Decode(content, iv); !st) return base::Fail(st.error());
  std::lock_guard lk(mu_);
  if (auto st = GateLocked(); !st) return base::Fail(st.error());
  auto it = keys_.find(room_id);
  if (it == keys_.end() || it->second.empty()) return base::Fail(kErrNoEpochKey);
  return OpenWith(sealed, EpochKey(it->second, ev));
}

// Gives one result for each row, in the order of the rows; a row that fails does not stop the
// rest. The lock is taken and the gate asked once, so the whole page is judged by the same state
// of the holder.
std::vector<Result<std::string>> Channels::OpenRoomPage(std::string_view room_id,
                                                        const std::vector<SealedRow>& rows) {
  std::vector<Result<std::string>> out;
  out.reserve(rows.size());
  if (rows.empty()) return out;
  SealedBytes sealed;
  std::lock_guard lk(mu_);
  const Status gate = GateLocked();
  // Looked up after the gate, which may have just emptied keys_.
  auto room = keys_.find(room_id);
  const bool have_room = room != keys_.end() && !room->second.empty();
  const keys::SecureBytes* key = nullptr;
  int64_t key_ev = 0;
  bool looked = false;
  for (const SealedRow& r : rows) {
    // A malformed row is malformed whatever keys are held, as OpenRoom tells it before it looks.
    if (auto st = sealed.Decode(r.content, r.iv); !st) {
      out.emplace_back(base::Fail(st.error()));
      continue;
    }
    if (!gate) {
      out.emplace_back(base::Fail(gate.error()));
      continue;
    }
    if (!have_room) {
      out.emplace_back(base::Fail(kErrNoEpochKey));
      continue;
    }
    // All values of 0 or less become 0, so that neighbouring rows asking for the newest key share
    // one lookup.
    const int64_t ev = r.ev <= 0 ? 0 : r.ev;
    // `looked` is needed because key_ev starts at 0, itself a valid request. Rows with ev 2, 2, 0,
    // -1 cause two lookups, at the first and the third. A null result is remembered too, and
    // OpenWith turns it into kErrNoEpochKey for each such row.
    if (!looked || ev != key_ev) {
      looked = true;
      key_ev = ev;
      key = EpochKey(room->second, ev);
    }
    out.push_back(OpenWith(sealed, key));
  }
  return out;
}

}  // namespace quiv::envelope
