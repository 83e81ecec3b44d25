// The byte layouts of the picture cache's three kinds of file (the key file "k", the index "i" and
// the entry files under "e") and the stateless functions that derive its subkeys, name its entries,
// seal and open its files, pad entry plaintexts and encode its index. Nothing here keeps state,
// touches the disk or takes a lock; every function that handles plaintext zeroes its own copies.
//
// Every file is magic (five bytes: four letters and the version byte 1), a fresh 24-byte nonce and
// an XChaCha20-Poly1305 ciphertext with its tag, so it is 45 bytes longer than its plaintext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/keys/secure.h"

namespace quiv::pixcache {

using base::Result;
using base::Status;

// The one answer for every file or entry that cannot be used, whatever the reason.
inline const base::Error kErrDoesNotOpen = base::Error::Sentinel("pixcache: does not open");

inline constexpr std::string_view kKeyMagic{"QVpk\x01", 5};
inline constexpr std::string_view kIndexMagic{"QVpi\x01", 5};
inline constexpr std::string_view kEntryMagic{"QVpe\x01", 5};
inline constexpr size_t kFileOverhead = 5 + 24 + 16;

// Labels of the additional data and contexts of the subkeys. They are part of the file format: a
// change makes every existing cache unreadable, so they are fixed by known-answer tests.
inline constexpr std::string_view kKeyFileLabel = "quivpix-key1";
inline constexpr std::string_view kIndexLabel = "quivpix-idx1";
inline constexpr std::string_view kEntryLabel = "quivpix-ent1";
inline constexpr std::string_view kNameContext = "quivpix-name-v1";
inline constexpr std::string_view kSealContext = "quivpix-seal-v1";
inline constexpr std::string_view kIndexContext = "quivpix-index-v1";
static_assert(kKeyFileLabel.size() == 12 && kIndexLabel.size() == 12 && kEntryLabel.size() == 12);
static_assert(kNameContext.size() == 15 && kSealContext.size() == 15 && kIndexContext.size() == 16);

inline constexpr size_t kEntryHead = 16;
inline constexpr uint32_t kMaxSide = 32768;
inline constexpr size_t kIndexMaxRows = 16384;
inline constexpr size_t kIndexRecord = 29;

// The five classes the cache stores: faces and the four art letters.
bool ValidClass(char c);
// 1 for "image/jpeg", 2 for "image/png", 0 for anything else.
int MimeCode(std::string_view mime);
std::string_view MimeText(int code);

struct Subkeys {
  keys::SecureBytes name, seal, index;
  void Wipe() {
    name.Reset();
    seal.Reset();
    index.Reset();
  }
};

struct IndexEntry {
  char cls = 0;
  int64_t size = 0;
  int64_t used = 0;
};
using IndexTable = std::map<std::string, IndexEntry, std::less<>>;

struct EntryPicture {
  std::string mime;
  uint32_t width = 0, height = 0;
  keys::SecureBytes data;
  char cls = 0;
};

Result<Subkeys> DeriveSubkeys(std::string_view data_key);
// 32 lower-case hexadecimal characters. The two identity strings are length-prefixed, so the pair
// ("ab", "c") and ("a", "bc") name different entries.
std::string EntryName(std::string_view name_key, char cls, std::string_view first, std::string_view second);

Result<std::string> SealFile(std::string_view magic, std::string_view key, std::string_view plaintext,
                             std::string_view additional_data);
Result<keys::SecureBytes> OpenFile(std::string_view magic, std::string_view key, std::string_view file,
                                   std::string_view additional_data);

// The additional data of each kind of file.
std::string KeyFileAD(std::string_view atom, std::string_view device);
std::string EntryAD(std::string_view entry_name);

// Padmé: rounds a length up so that its size leaks at most O(log log L) bits.
size_t Padme(size_t length);

Result<std::string> SealEntry(std::string_view seal_key, std::string_view entry_name, char cls, int mime_code,
                              uint32_t width, uint32_t height, std::string_view picture);
Result<EntryPicture> OpenEntryAny(std::string_view seal_key, std::string_view entry_name,
                                  std::string_view file);
Result<EntryPicture> OpenEntry(std::string_view seal_key, std::string_view entry_name, char expected_class,
                               std::string_view file);

// The plaintext of the index. Rows whose name is not 32 hex characters are skipped.
keys::SecureBytes EncodeIndex(const IndexTable& table);
Result<IndexTable> DecodeIndex(std::string_view plaintext);

Result<keys::SecureBytes> NewDataKey();
Result<std::string> NewNonce();
void Zero(std::string& bytes);
void Zero(void* bytes, size_t n);

// Whether a path has the shape of a picture cache folder: absolute and clean, ending in
// "<one of the node's folder names>/pictures", neither of those two directly below the root.
bool ValidDir(std::string_view dir);

}  // namespace quiv::pixcache
