/*
 * Keeps the atom, the laptop key and the pairing records in memory and mirrors them to one sealed
 * file. OpenStore reads the file through the Sealer, checks the JSON field by field and fills a
 * Store, which then answers reads from memory alone. A change edits memory under mu_, then
 * SaveLocked builds the complete JSON, seals it and hands it to WriteAtomic. For the key and the
 * records, a failed save undoes the edit, so memory does not run ahead of the file.
 */
#include "internal/wblink/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"
#include "internal/wbchan/transport.h"

namespace quiv::wblink {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// WriteAtomic builds its temporary names from these two and RemoveStrays recognises them by the
// same two, so a change here leaves behind strays that were written under the old names.
constexpr std::string_view kTmpPrefix = ".wblink-";
constexpr std::string_view kTmpSuffix = ".tmp";

tl::unexpected<base::Error> Damaged() { return base::Fail(std::string(kErrDamaged)); }

// Works on the text alone: "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives
// ".".
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Optional fields are left out while they hold their defaults, and PairingFrom restores the same
// defaults for missing keys. The ordered JSON type keeps the keys in the order they are added
// here.
OJson PairingJson(const Pairing& p) {
  OJson j = OJson::object();
  j["device"] = p.device;
  j["label"] = p.label;
  if (!p.platform.empty()) j["platform"] = p.platform;
  j["chip_pub"] = p.chip_pub;
  j["paired_at"] = p.paired_at;
  j["confirmed_at"] = p.confirmed_at;
  j["epoch"] = p.epoch;
  if (p.revoked) j["revoked"] = true;
  if (p.revoked_at != 0) j["revoked_at"] = p.revoked_at;
  if (!p.revoke_reason.empty()) j["revoke_reason"] = p.revoke_reason;
  return j;
}

// Copies one field into out. A missing or null key counts as success and leaves out at its
// default; only a value of the wrong type or range gives false.
template <class T>
bool Take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    // This branch has to stand before the unsigned one, because std::is_unsigned_v<bool> is true
    // and a JSON boolean would fail the number check there.
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_unsigned_v<T>) {
    // An epoch of 4294967296 is refused here; without the range check the conversion to 32 bits
    // would turn it into 0. A negative number is not stored as unsigned and fails the first test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) return false;
  } else {
    // The parser stores non-negative integers as unsigned 64-bit values, so one above INT64_MAX
    // still counts as an integer and would come out negative if converted.
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return false;
  }
  out = it->get<T>();
  return true;
}

std::optional<Pairing> PairingFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Pairing p;
  if (!Take(j, "device", p.device) || !Take(j, "label", p.label) || !Take(j, "platform", p.platform) ||
      !Take(j, "chip_pub", p.chip_pub) || !Take(j, "paired_at", p.paired_at) ||
      !Take(j, "confirmed_at", p.confirmed_at) || !Take(j, "epoch", p.epoch) ||
      !Take(j, "revoked", p.revoked) || !Take(j, "revoked_at", p.revoked_at) ||
      !Take(j, "revoke_reason", p.revoke_reason)) {
    return std::nullopt;
  }
  // The device id is the key of pairings_, so a record without one has no place in the map.
  if (p.device.empty()) return std::nullopt;
  return p;
}

bool IsLive(const Pairing& p, std::int64_t now) {
  return !p.revoked && !wbchan::PairingExpired(p.confirmed_at, now);
}

// Temporary files of saves that never reached their rename (a process killed half-way).
void RemoveStrays(const std::string& dir) {
  // A folder that cannot be opened is passed over, as on a first start, when the first save has
  // yet to create it.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The two ends together are 12 characters, and the strict comparison asks for at least one
    // more between them. The match is by name alone, so an opening must not overlap a save in the
    // same folder: that save would lose its temporary file and fail at the rename.
    if (name.size() > kTmpPrefix.size() + kTmpSuffix.size() &&
        name.substr(0, kTmpPrefix.size()) == kTmpPrefix &&
        name.substr(name.size() - kTmpSuffix.size()) == kTmpSuffix) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Replaces the file in one step: the data is written in full to a new file beside it, flushed, and
// only then renamed over the old one. Up to the rename, a failure removes the temporary file and
// leaves the old content in place.
Status WriteAtomic(const std::string& path, std::string_view data) {
  const std::string dir = DirOf(path);
  if (auto s = base::MakePrivateDir(dir); !s) return s;
  // The temporary file shares the target's folder because rename is atomic only within one file
  // system.
  const std::string tmp = dir + "/" + std::string(kTmpPrefix) + base::RandomHex(8) + std::string(kTmpSuffix);
  // O_EXCL refuses a name that already exists, so a save cannot write into a file or link that it
  // did not create.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::PathError("open", tmp, errno).Wrap("wblink"));
  // errno is copied before anything else, since closing and unlinking may overwrite it and the
  // error would then name the wrong cause.
  auto fail = [&](std::string_view op) {
    const int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError(op, tmp, err).Wrap("wblink"));
  };
  if (!base::WriteAll(fd.get(), data)) return fail("write");
  // The data has to reach the disk before the rename does; in the other order a power loss could
  // leave the final name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("sync");
  // The mode given to open is reduced by the umask, while fchmod sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  // release() gives up ownership first, so the descriptor is closed once, here, where a late write
  // error can still be seen.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("close", tmp, err).Wrap("wblink"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", tmp, err).Wrap("wblink"));
  }
  // Flushing the folder makes the rename itself durable. By now the new content is in place, so a
  // failure here is not reported.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace

// ---- keySealer ------------------------------------------------------------------------------------

Result<std::unique_ptr<keySealer>> NewKeySealer(std::string_view key) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return base::Fail("wblink: sealer key must be 32 bytes");
  }
  keys::EnsureSodium();
  return std::make_unique<keySealer>(keys::SecureBytes::LockedFrom(key));
}

// The result is nonce, ciphertext and tag in one string: 10 bytes of plain text give 24 + 10 + 16
// = 50. A nonce must not repeat under one key, so each call draws 24 random bytes, and sealing the
// same text twice gives different results.
Result<std::string> keySealer::Seal(std::string_view plain) {
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(p, kNonce);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      p + kNonce, &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(kStoreAD.data()), kStoreAD.size(), nullptr, p, key_.data());
  return out;
}

Result<keys::SecureBytes> keySealer::Open(std::string_view sealed) {
  // Without this check the size computed for the plain text would wrap around to a huge number. 39
  // bytes are refused, while 40 are just enough for an empty text.
  if (sealed.size() < kNonce + kTag) return base::Fail(std::string(kErrCannotOpen));
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  keys::SecureBytes out(sealed.size() - kNonce - kTag);
  unsigned long long n = 0;
  // The tag covers the ciphertext and the associated text, so a wrong key, another associated text
  // and a changed byte end in the same error.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, p + kNonce, sealed.size() - kNonce,
                                                 reinterpret_cast<const unsigned char*>(kStoreAD.data()),
                                                 kStoreAD.size(), p, key_.data()) != 0) {
    return base::Fail(std::string(kErrCannotOpen));
  }
  return out;
}

// ---- Store ----------------------------------------------------------------------------------------

Result<std::unique_ptr<Store>> OpenStore(const std::string& path, std::shared_ptr<Sealer> sealer) {
  // The constructor is private, and make_unique could not reach it; OpenStore can because it is a
  // friend.
  std::unique_ptr<Store> st(new Store(path, std::move(sealer)));
  RemoveStrays(DirOf(path));
  // Whatever stands in the file's place is left as it is: a named pipe, a folder or a link there is
  // an error at once, and the phone link stays off until someone removes it.
  auto bytes = base::ReadStateFile(path, kStoreReadCap);
  if (!bytes) {
    // Nothing is written for a missing file; the first save creates it.
    if (bytes.error().Is(base::kErrNotExist)) return st;
    if (bytes.error().Is(base::kErrTooLarge)) return Damaged();
    return base::Fail(bytes.error());
  }
  // The sealer parameter was moved into the store above, so it has to be reached through st from
  // here on.
  auto plain = st->sealer_->Open(*bytes);
  if (!plain) return base::Fail(plain.error());

  // With exceptions switched off, a syntax error or trailing text yields a discarded value, which
  // the next line tests.
  Json j = Json::parse(plain->view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Damaged();
  // The parsed tree holds its own copy of the private key's text. The Wiper clears it on each
  // return below, and being declared after j it runs before j is destroyed.
  auto wipe = [&j] {
    if (auto it = j.find("laptop_priv"); it != j.end() && it->is_string())
      keys::Wipe(it->get_ref<std::string&>());
  };
  struct Wiper {
    std::function<void()> f;
    ~Wiper() { f(); }
  } wiper{wipe};
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return Damaged();
  if (!Take(j, "atom", st->atom_)) return Damaged();
  auto priv = j.find("laptop_priv");
  if (priv != j.end() && !priv->is_null()) {
    if (!priv->is_string()) return Damaged();
    const std::string& text = priv->get_ref<const std::string&>();
    if (!text.empty()) {
      wbchan::Key raw;
      std::size_t n = 0;
      // No characters are skipped and no end pointer is passed, so the whole text has to decode.
      // 43 characters give 32 bytes; 42 give only 31 and fail the length test, and a trailing "="
      // is refused because the variant has no padding.
      if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &n, nullptr,
                            sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
          n != raw.size()) {
        return Damaged();
      }
      // The file holds only the private half; the public half is worked out from it again.
      auto kp = wbchan::NewKeyPair(raw.view());
      if (!kp) return Damaged();
      st->key_ = std::move(*kp);
    }
  }
  auto list = j.find("pairings");
  if (list != j.end() && !list->is_null()) {
    if (!list->is_array()) return Damaged();
    for (const auto& e : *list) {
      auto p = PairingFrom(e);
      if (!p) return Damaged();
      st->pairings_[p->device] = std::move(*p);  // a later record of the same device wins
    }
  }
  return st;
}

// The caller must hold mu_, as the mutex is not recursive and is not taken here. Memory is only
// read, so undoing the edit after a failure is left to the caller.
Status Store::SaveLocked() {
  // Laid out by hand so that the private key's text lives only in wiped buffers.
  OJson list = nullptr;
  // With no records the list stays null and is written as "pairings":null, which OpenStore accepts
  // as an empty list.
  if (!pairings_.empty()) {
    list = OJson::array();
    for (const auto& [device, p] : pairings_) list.push_back(PairingJson(p));
  }
  keys::SecureBytes priv_text;
  if (key_ && !key_->Priv.IsZero()) {
    // 32 bytes encode to 43 characters, and the encoded length also counts the closing zero byte,
    // 44 in all. Truncate drops that zero, which would otherwise land inside the JSON string.
    priv_text = keys::SecureBytes(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
    sodium_bin2base64(priv_text.chars(), priv_text.size(), key_->Priv.data(), 32,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    priv_text.Truncate(43);
  }
  std::string head;
  try {
    // dump() adds quotes and escapes to the atom and throws on invalid UTF-8. The key's text needs
    // no escaping, as its alphabet has neither quotes nor backslashes.
    head = "{\"v\":1,\"atom\":" + OJson(atom_).dump() + ",\"laptop_priv\":\"";
  } catch (const std::exception&) {
    return base::Fail("wblink: the atom is not valid UTF-8");
  }
  std::string tail;
  try {
    tail = "\",\"pairings\":" + list.dump() + "}";
  } catch (const std::exception&) {
    return base::Fail("wblink: a pairing's text is not valid UTF-8");
  }
  keys::SecureBytes plain(head.size() + priv_text.size() + tail.size());
  std::copy(head.begin(), head.end(), plain.chars());
  std::copy(priv_text.view().begin(), priv_text.view().end(), plain.chars() + head.size());
  std::copy(tail.begin(), tail.end(), plain.chars() + head.size() + priv_text.size());
  auto sealed = sealer_->Seal(plain.view());
  if (!sealed) return base::Fail(sealed.error());
  return WriteAtomic(path_, *sealed);
}

Result<wbchan::KeyPair> Store::LaptopKey() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto kp = wbchan::GenerateKeyPair();
  if (!kp) return base::Fail(kp.error());
  // SaveLocked writes the members, so the key must be in place before the save. It is handed out
  // only once saved; otherwise a caller could use a key that is gone after a restart.
  key_ = std::move(*kp);
  if (auto s = SaveLocked(); !s) {
    key_.reset();  // the next call makes a new key
    return base::Fail(s.error());
  }
  return *key_;
}

// An empty atom_ means the store is not bound yet. The first atom is taken and saved, and a
// different one later is refused.
Status Store::BindAtom(std::string_view atom) {
  std::lock_guard lock(mu_);
  if (atom_ == atom) return {};
  if (!atom_.empty()) return base::Fail("wblink: this pairing store belongs to another atom");
  atom_ = std::string(atom);
  return SaveLocked();
}

std::string Store::Atom() const {
  std::lock_guard lock(mu_);
  return atom_;
}

// Returns a copy, so the caller can use the record after the lock is released. The map's
// transparent comparator lets a string_view be looked up without building a string.
std::optional<Pairing> Store::Get(std::string_view device) const {
  std::lock_guard lock(mu_);
  auto it = pairings_.find(device);
  if (it == pairings_.end()) return std::nullopt;
  return it->second;
}

std::vector<Pairing> Store::List() const {
  std::vector<Pairing> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [device, p] : pairings_) out.push_back(p);
  }
  // The lock is already released: the sorting works on copies and does not hold up other callers.
  std::stable_sort(out.begin(), out.end(), [](const Pairing& a, const Pairing& b) {
    return a.paired_at != b.paired_at ? a.paired_at < b.paired_at : a.device < b.device;
  });
  return out;
}

// Replaces the whole record of the device, a tombstone included. The earlier record is kept aside
// so that a failed save can restore it, or erase the entry if there was none.
Status Store::Put(Pairing p) {
  std::lock_guard lock(mu_);
  std::optional<Pairing> before;
  if (auto it = pairings_.find(p.device); it != pairings_.end()) before = it->second;
  const std::string device = p.device;
  pairings_[device] = std::move(p);
  if (auto s = SaveLocked(); !s) {
    if (before) {
      pairings_[device] = std::move(*before);
    } else {
      pairings_.erase(device);
    }
    return s;
  }
  return {};
}

// The change runs under mu_, so it must not call back into the store, which would deadlock. It
// must also leave the device field alone, since the record stays filed under the old key. The file
// is rewritten even if the change did nothing.
Status Store::Mutate(std::string_view device, const std::function<void(Pairing&)>& change) {
  std::lock_guard lock(mu_);
  auto it = pairings_.find(device);
  if (it == pairings_.end()) return base::Fail("wblink: no such pairing");
  Pairing before = it->second;
  change(it->second);
  if (auto s = SaveLocked(); !s) {
    it->second = std::move(before);
    return s;
  }
  return {};
}

// The record stays in the map as a tombstone until PruneTombstones drops it. Revoking again
// overwrites the time and the reason.
Status Store::Revoke(std::string_view device, std::int64_t now, std::string_view reason) {
  return Mutate(device, [&](Pairing& p) {
    p.revoked = true;
    p.revoked_at = now;
    p.revoke_reason = std::string(reason);
  });
}

Status Store::Reconfirm(std::string_view device, std::int64_t now) {
  return Mutate(device, [&](Pairing& p) {
    // Confirming a revoked device leaves its record as it was and still reports success if the
    // save succeeds.
    if (!p.revoked) p.confirmed_at = now;
  });
}

int Store::LiveCount(std::int64_t now) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(pairings_.begin(), pairings_.end(),
                                        [now](const auto& e) { return IsLive(e.second, now); }));
}

void Store::PruneTombstones(std::int64_t now, std::size_t keep, std::int64_t max_age) {
  std::lock_guard lock(mu_);
  std::vector<std::string> marked;
  // These pointers lead into the map, which stays valid because nothing is erased until the device
  // names have been copied into marked.
  std::vector<const Pairing*> tombs;
  for (const auto& [device, p] : pairings_) {
    if (p.revoked) {
      // Tombstones past max_age go at once and do not use up places in keep; only the younger ones
      // compete for those.
      if (now - p.revoked_at > max_age) {
        marked.push_back(device);
      } else {
        tombs.push_back(&p);
      }
    } else if (!IsLive(p, now) && p.confirmed_at <= now &&
               now - (p.confirmed_at + wbchan::kPairingLife) > max_age) {
      marked.push_back(device);
    }
  }
  std::stable_sort(tombs.begin(), tombs.end(),
                   [](const Pairing* a, const Pairing* b) { return a->revoked_at > b->revoked_at; });
  // The list is sorted newest first, so with 20 tombstones and keep at 16 the entries 16 to 19,
  // the four oldest, are marked.
  for (std::size_t i = keep; i < tombs.size(); ++i) marked.push_back(tombs[i]->device);
  // With nothing to drop the file is not rewritten.
  if (marked.empty()) return;
  std::vector<Pairing> removed;
  for (const auto& d : marked) {
    auto it = pairings_.find(d);
    if (it == pairings_.end()) continue;
    removed.push_back(std::move(it->second));
    pairings_.erase(it);
  }
  if (!SaveLocked()) {
    for (auto& p : removed) pairings_[p.device] = std::move(p);
  }
}

}  // namespace quiv::wblink
