/*
 * Turns pictures, keys and index tables into the cache's byte layouts and back. DeriveSubkeys
 * splits one data key into a name key for EntryName, a seal key for the entry functions and an
 * index key. SealEntry builds a padded plaintext and passes it to SealFile, which adds magic and
 * nonce; OpenEntryAny goes back through OpenFile and then checks the head. An entry's name is part
 * of its additional data, so a file moved to another name does not open. EncodeIndex and
 * DecodeIndex handle plaintext only and leave sealing to their caller.
 */
#include "internal/pixcache/format.h"

#include <sodium.h>

#include <bit>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/keys/primitives.h"

namespace quiv::pixcache {

namespace {

// Stores the highest byte first: 480 becomes 00 00 01 e0.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before the shift, because a byte of 128 or more shifted by 24 as a plain
  // int would reach the sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, uint32_t(v >> 32));
  PutU32(p + 4, uint32_t(v));
}

uint64_t GetU64(const uint8_t* p) { return (uint64_t(GetU32(p)) << 32) | GetU32(p + 4); }

void AppendLengthPrefixed(std::string& out, std::string_view s) {
  uint8_t len[4];
  PutU32(len, uint32_t(s.size()));
  out.append(reinterpret_cast<const char*>(len), 4);
  out.append(s);
}

}  // namespace

bool ValidClass(char c) { return c == 'a' || c == 'f' || c == 'n' || c == 't' || c == 'y'; }

int MimeCode(std::string_view mime) {
  if (mime == "image/jpeg") return 1;
  if (mime == "image/png") return 2;
  return 0;
}

std::string_view MimeText(int code) {
  if (code == 1) return "image/jpeg";
  if (code == 2) return "image/png";
  return {};
}

Result<Subkeys> DeriveSubkeys(std::string_view data_key) {
  Subkeys sk;
  auto name = keys::HkdfSha256(data_key, {}, kNameContext, 32);
  if (!name) return base::Fail(name.error());
  sk.name = std::move(*name);
  auto seal = keys::HkdfSha256(data_key, {}, kSealContext, 32);
  // A failure here or below wipes the subkeys already derived, so the caller gets either all three
  // or none.
  if (!seal) {
    sk.Wipe();
    return base::Fail(seal.error());
  }
  sk.seal = std::move(*seal);
  auto index = keys::HkdfSha256(data_key, {}, kIndexContext, 32);
  if (!index) {
    sk.Wipe();
    return base::Fail(index.error());
  }
  sk.index = std::move(*index);
  return sk;
}

std::string EntryName(std::string_view name_key, char cls, std::string_view first, std::string_view second) {
  // For class t with "ab" and "c" the message is t, 00000002, ab, 00000001, c. Only the first 16
  // bytes of the MAC are kept, which is the name size an index row holds.
  std::string msg(1, cls);
  AppendLengthPrefixed(msg, first);
  AppendLengthPrefixed(msg, second);
  keys::SecureBytes mac = keys::HmacSha256(name_key, msg);
  Zero(msg);
  return base::HexEncode(mac.view().substr(0, 16));
}

Result<std::string> NewNonce() {
  std::string nonce(24, '\0');
  base::RandomFill(nonce.data(), nonce.size());
  return nonce;
}

Result<keys::SecureBytes> NewDataKey() {
  keys::SecureBytes key = keys::SecureBytes::Locked(32);
  base::RandomFill(key.data(), key.size());
  return key;
}

void Zero(void* bytes, size_t n) {
  // An empty buffer may have a null pointer, so it is skipped. sodium_memzero is used because a
  // compiler may drop a plain memset on memory that is not read again.
  if (n > 0) sodium_memzero(bytes, n);
}

void Zero(std::string& bytes) { Zero(bytes.data(), bytes.size()); }

Result<std::string> SealFile(std::string_view magic, std::string_view key, std::string_view plaintext,
                             std::string_view additional_data) {
  // Each call draws a new nonce, since one nonce must not serve two messages under the same key.
  // Sealing the same plaintext twice therefore gives different files.
  auto nonce = NewNonce();
  if (!nonce) return base::Fail(nonce.error());
  auto sealed = keys::AEADSeal(plaintext, additional_data, *nonce, key);
  if (!sealed) return base::Fail(sealed.error());
  std::string out;
  out.reserve(magic.size() + nonce->size() + sealed->size());
  out.append(magic).append(*nonce).append(*sealed);
  return out;
}

Result<keys::SecureBytes> OpenFile(std::string_view magic, std::string_view key, std::string_view file,
                                   std::string_view additional_data) {
  // The 40 bytes are the 24-byte nonce and the 16-byte tag. This check also keeps the substr
  // offsets below within the file.
  if (file.size() < magic.size() + 40) return base::Fail(kErrDoesNotOpen);
  if (file.substr(0, magic.size()) != magic) return base::Fail(kErrDoesNotOpen);
  auto opened =
      keys::AEADOpen(file.substr(magic.size() + 24), additional_data, file.substr(magic.size(), 24), key);
  if (!opened) return base::Fail(kErrDoesNotOpen);
  return std::move(*opened);
}

std::string KeyFileAD(std::string_view atom, std::string_view device) {
  return fmt::format("{}|{}|{}", kKeyFileLabel, atom, device);
}

std::string EntryAD(std::string_view entry_name) { return fmt::format("{}|{}", kEntryLabel, entry_name); }

// Rounds up to a multiple of 2^(e - s). For 1016, e is 9 and s is 4, so the step is 32 and the
// result is 1024. Lengths up to 7 come back unchanged, and 0 must return early because it has no
// highest set bit.
size_t Padme(size_t length) {
  if (length < 2) return length;
  const unsigned e = std::bit_width(length) - 1;  // highest set bit
  const unsigned s = std::bit_width(e);           // bit length of e
  if (e <= s) return length;
  const size_t mask = (size_t{1} << (e - s)) - 1;
  return (length + mask) & ~mask;
}

Result<std::string> SealEntry(std::string_view seal_key, std::string_view entry_name, char cls, int mime_code,
                              uint32_t width, uint32_t height, std::string_view picture) {
  if (!ValidClass(cls) || MimeText(mime_code).empty() || picture.empty() || picture.size() > UINT32_MAX) {
    return base::Fail("pixcache: not a picture the cache keeps");
  }
  // A 1000-byte picture needs 1016 bytes with its head and is padded to 1024, so eight zero bytes
  // follow it. The true length stored in the head lets the reader drop them.
  keys::SecureBytes plain(Padme(picture.size() + kEntryHead));  // zero-filled, zeroed when dropped
  uint8_t* p = plain.data();
  p[0] = 1;
  p[1] = uint8_t(cls);
  p[2] = uint8_t(mime_code);
  p[3] = 0;
  PutU32(p + 4, width);
  PutU32(p + 8, height);
  PutU32(p + 12, uint32_t(picture.size()));
  std::memcpy(p + kEntryHead, picture.data(), picture.size());
  return SealFile(kEntryMagic, seal_key, plain.view(), EntryAD(entry_name));
}

Result<EntryPicture> OpenEntryAny(std::string_view seal_key, std::string_view entry_name,
                                  std::string_view file) {
  auto plain = OpenFile(kEntryMagic, seal_key, file, EntryAD(entry_name));
  if (!plain) return base::Fail(kErrDoesNotOpen);
  const uint8_t* p = plain->data();
  const size_t n = plain->size();
  // A valid tag does not prove that the head makes sense, so its fields are still checked. Testing
  // n first makes the reads up to p[15] valid and keeps n - kEntryHead from wrapping below.
  if (n < kEntryHead || p[0] != 1) return base::Fail(kErrDoesNotOpen);
  if (!ValidClass(char(p[1]))) return base::Fail(kErrDoesNotOpen);
  if (p[2] != 1 && p[2] != 2) return base::Fail(kErrDoesNotOpen);
  const uint32_t width = GetU32(p + 4), height = GetU32(p + 8), length = GetU32(p + 12);
  if (length == 0 || length > n - kEntryHead) return base::Fail(kErrDoesNotOpen);
  if (width == 0 || width > kMaxSide || height == 0 || height > kMaxSide) return base::Fail(kErrDoesNotOpen);
  EntryPicture out;
  out.mime = std::string(MimeText(p[2]));
  out.width = width;
  out.height = height;
  out.cls = char(p[1]);
  out.data = keys::SecureBytes::From(plain->view().substr(kEntryHead, length));
  return out;
}

Result<EntryPicture> OpenEntry(std::string_view seal_key, std::string_view entry_name, char expected_class,
                               std::string_view file) {
  auto got = OpenEntryAny(seal_key, entry_name, file);
  if (!got) return got;
  // The class is known only after decryption; on a mismatch the picture is released before the
  // common error is returned.
  if (got->cls != expected_class) {
    got->data.Reset();
    return base::Fail(kErrDoesNotOpen);
  }
  return got;
}

keys::SecureBytes EncodeIndex(const IndexTable& table) {
  // Room is reserved for the whole table and cut to the used part at the end, because rows may be
  // skipped. A row holds 16 name bytes, the class at 16, the size at 17 and the last use at 21, 29
  // bytes in all.
  keys::SecureBytes out(5 + kIndexRecord * std::min(table.size(), size_t{UINT32_MAX}));
  uint8_t* p = out.data();
  p[0] = 1;
  uint32_t count = 0;
  size_t at = 5;
  for (const auto& [name, e] : table) {
    if (count == UINT32_MAX) break;
    auto raw = base::HexDecode(name);
    if (!raw || raw->size() != 16 || name.size() != 32) continue;
    std::memcpy(p + at, raw->data(), 16);
    p[at + 16] = uint8_t(e.cls);
    PutU32(p + at + 17, uint32_t(e.size));
    PutU64(p + at + 21, uint64_t(e.used));
    at += kIndexRecord;
    ++count;
  }
  // The count is written last so that it leaves out skipped rows; DecodeIndex demands that it
  // match the length exactly.
  PutU32(p + 1, count);
  out.Truncate(at);
  return out;
}

Result<IndexTable> DecodeIndex(std::string_view plaintext) {
  if (plaintext.size() < 5 || plaintext[0] != 1) return base::Fail(kErrDoesNotOpen);
  const auto* p = reinterpret_cast<const uint8_t*>(plaintext.data());
  const uint32_t count = GetU32(p + 1);
  // Two rows need exactly 5 + 2 * 29 = 63 bytes. Because the length must match, the loop below
  // cannot read past the plaintext.
  if (count > kIndexMaxRows || plaintext.size() != 5 + kIndexRecord * size_t{count}) {
    return base::Fail(kErrDoesNotOpen);
  }
  IndexTable table;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = p + 5 + kIndexRecord * i;
    const char cls = char(r[16]);
    if (!ValidClass(cls)) continue;
    IndexEntry e;
    e.cls = cls;
    e.size = GetU32(r + 17);
    e.used = int64_t(GetU64(r + 21));
    table[base::HexEncode(std::string_view(reinterpret_cast<const char*>(r), 16))] = e;
  }
  return table;
}

bool ValidDir(std::string_view dir) {
  if (dir.size() < 2 || dir.front() != '/' || dir.back() == '/') return false;
  std::vector<std::string_view> parts;
  size_t at = 1;
  // Each turn takes the text up to the next slash, or to the end for the last part. A double slash
  // shows up as an empty part and is refused.
  while (at <= dir.size()) {
    size_t slash = dir.find('/', at);
    if (slash == std::string_view::npos) slash = dir.size();
    std::string_view part = dir.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    at = slash + 1;
  }
  // The parent and the grandparent must not be the root: at least one folder above the parent.
  if (parts.size() < 3 || parts.back() != "pictures") return false;
  const std::string_view parent = parts[parts.size() - 2];
  return parent == "Quivlets Node" || parent == "Quivlets Node (test)" || parent == "quivlets-node" ||
         parent == "quivlets-node-test" || parent == "cache";
}

}  // namespace quiv::pixcache
