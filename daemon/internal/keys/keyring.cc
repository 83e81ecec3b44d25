/*
 * Turns a key record into sealed base64 text and back, and decides whether a recovered master key
 * really restores an account's keys. Opening decodes the text, derives a subkey from amk,
 * decrypts, then parses the JSON in place; sealing runs the same path backwards. The three keyring
 * numbers go in as associated data, so text opens under the numbers it was sealed with. Prove sits
 * on top: it checks amk against the signing key, opens the keyring, then compares its public key
 * with the published one. Key material is held in SecureBytes throughout, and the parser's views
 * must not outlive the plaintext they point into.
 */
#include "internal/keys/keyring.h"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <map>

namespace quiv::keys {

namespace {

constexpr int64_t kMaxKeyringNumber = 2147483647;
constexpr size_t kMaxCreated = 64;
// Bounds the recursion in SkipValue, so deeply nested input fails instead of exhausting the stack.
// A top-level member's value counts as depth 1.
constexpr int kMaxDepth = 256;

bool PrintableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A strict reader of the plain keyring's JSON, working in place over the plaintext so that no key
// text is copied into memory that is freed without being zeroed. It checks the full grammar of
// every value and records each member of the top-level object as its raw span (last one wins).
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : s_(text) {}

  // The views stored in members point into the reader's text, so that text must stay alive and
  // unzeroed while they are used. When this returns false, members may already hold the entries
  // read before the error.
  bool ReadObject(std::map<std::string, std::string_view>& members) {
    SkipSpace();
    if (!Eat('{')) return false;
    SkipSpace();
    if (Eat('}')) return Rest();
    for (;;) {
      SkipSpace();
      std::string key;
      if (!ReadString(&key)) return false;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      const size_t start = i_;
      if (!SkipValue(1)) return false;
      // The span starts after the space following the colon and stops right after the value, so
      // callers can compare it directly with text such as null. A repeated name overwrites the
      // earlier span and does not raise the member count.
      members[std::move(key)] = s_.substr(start, i_ - start);
      SkipSpace();
      if (Eat(',')) continue;
      if (Eat('}')) return Rest();
      return false;
    }
  }

  // Whether nothing but space followed the object that was read.
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }

  // Decodes the JSON string that is all of `raw` into `out` (zeroed if anything fails).
  static bool DecodeString(std::string_view raw, SecureBytes& out) {
    // Decoded text is never longer than its escaped form.
    SecureBytes buf(raw.size());
    PlainReader r(raw);
    size_t n = 0;
    // The string must end exactly where raw ends. A number, a literal or an object fails at once
    // because it has no opening quote.
    if (!r.ReadStringInto(buf.data(), &n) || r.i_ != raw.size()) return false;
    buf.Truncate(n);
    out = std::move(buf);
    return true;
  }

 private:
  // What follows the object: nothing, or something that is not a further value (a closing brace
  // or bracket left over counts as nothing).
  bool Rest() {
    SkipSpace();
    return i_ == s_.size() || s_[i_] == '}' || s_[i_] == ']';
  }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    // Near the end of the text substr returns a shorter piece, which compares unequal, so no
    // separate length check is needed.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  // Checks the form without converting. For 01 it accepts the 0 and leaves the 1, which the caller
  // then rejects because it expects a comma or a closing bracket; 1. and 1e fail here for lack of
  // digits.
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // no leading zeros
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool SkipValue(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    const char c = s_[i_];
    // With both pointers null the string is checked and stepped over, and nothing is copied.
    if (c == '"') return ReadStringInto(nullptr, nullptr);
    if (c == '{') {
      ++i_;
      SkipSpace();
      // The empty object is handled before the loop, because inside it a name must follow each
      // comma. That is what makes a trailing comma, as in {"a":1,}, an error.
      if (Eat('}')) return true;
      for (;;) {
        SkipSpace();
        if (!ReadStringInto(nullptr, nullptr)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
        if (!SkipValue(depth + 1)) return false;
        SkipSpace();
        if (Eat(',')) continue;
        return Eat('}');
      }
    }
    if (c == '[') {
      ++i_;
      SkipSpace();
      if (Eat(']')) return true;
      for (;;) {
        SkipSpace();
        if (!SkipValue(depth + 1)) return false;
        SkipSpace();
        if (Eat(',')) continue;
        return Eat(']');
      }
    }
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  // Makes two passes over the same string: the first counts the decoded bytes, then i_ is put back
  // and the second writes into a buffer of exactly that size.
  bool ReadString(std::string* out) {
    // Keys are short and not secret.
    const size_t start = i_;
    size_t n = 0;
    if (!ReadStringInto(nullptr, &n)) return false;
    out->assign(n, '\0');
    i_ = start;
    return ReadStringInto(reinterpret_cast<uint8_t*>(out->data()), &n);
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves i_ forward only when all four digits are valid. The subtraction cannot wrap, since i_
  // does not pass the end of the text.
  bool Hex4(uint32_t* v) {
    if (s_.size() - i_ < 4) return false;
    uint32_t x = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      x = x << 4 | static_cast<uint32_t>(h);
    }
    i_ += 4;
    *v = x;
    return true;
  }

  // Reads one JSON string at i_. With `out`, writes the decoded bytes there; with `len`, counts them.
  bool ReadStringInto(uint8_t* out, size_t* len) {
    if (!Eat('"')) return false;
    size_t n = 0;
    auto put = [&](uint8_t b) {
      if (out != nullptr) out[n] = b;
      ++n;
    };
    // Encodes one code point as UTF-8 in one to four bytes. For example 0xe9 takes the second
    // branch: 0xc0 | 3 gives 0xc3 and 0x80 | 0x29 gives 0xa9.
    auto put_rune = [&](uint32_t r) {
      if (r < 0x80) {
        put(static_cast<uint8_t>(r));
      } else if (r < 0x800) {
        put(static_cast<uint8_t>(0xc0 | r >> 6));
        put(static_cast<uint8_t>(0x80 | (r & 0x3f)));
      } else if (r < 0x10000) {
        put(static_cast<uint8_t>(0xe0 | r >> 12));
        put(static_cast<uint8_t>(0x80 | (r >> 6 & 0x3f)));
        put(static_cast<uint8_t>(0x80 | (r & 0x3f)));
      } else {
        put(static_cast<uint8_t>(0xf0 | r >> 18));
        put(static_cast<uint8_t>(0x80 | (r >> 12 & 0x3f)));
        put(static_cast<uint8_t>(0x80 | (r >> 6 & 0x3f)));
        put(static_cast<uint8_t>(0x80 | (r & 0x3f)));
      }
    };
    while (i_ < s_.size()) {
      // The unsigned cast keeps bytes from 0x80 up out of the control character test below; they
      // are copied through as they are.
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') {
        if (len != nullptr) *len = n;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        put(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          put('"');
          break;
        case '\\':
          put('\\');
          break;
        case '/':
          put('/');
          break;
        case 'b':
          put('\b');
          break;
        case 'f':
          put('\f');
          break;
        case 'n':
          put('\n');
          break;
        case 'r':
          put('\r');
          break;
        case 't':
          put('\t');
          break;
        case 'u': {
          uint32_t r = 0;
          if (!Hex4(&r)) return false;
          if (r >= 0xd800 && r < 0xdc00) {
            // A high surrogate pairs with a following low one; alone it is U+FFFD.
            const size_t save = i_;
            uint32_t lo = 0;
            if (s_.substr(i_, 2) == "\\u" && (i_ += 2, Hex4(&lo)) && lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              i_ = save;
              r = 0xfffd;
            }
          } else if (r >= 0xdc00 && r < 0xe000) {
            r = 0xfffd;
          }
          put_rune(r);
          break;
        }
        default:
          return false;
      }
    }
    // The text ran out before a closing quote.
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A 32-byte key from a JSON string holding strict base64, into locked memory.
bool ReadKey(std::string_view raw, SecureBytes& out) {
  SecureBytes text;
  if (!PlainReader::DecodeString(raw, text)) return false;
  auto bytes = DecodeB64Secret(text.view());
  if (!bytes || bytes->size() != kKeySize) return false;
  out = SecureBytes::LockedFrom(bytes->view());
  return true;
}

// Both reading and writing apply this rule. Limiting the text to printable ASCII is also what lets
// PutEscaped handle just the quote and the backslash.
bool ValidCreated(std::string_view created) {
  return !created.empty() && created.size() <= kMaxCreated && PrintableAscii(created);
}

// Appends into a buffer sized in advance, so the plain keyring never passes through a std::string.
class Writer {
 public:
  explicit Writer(SecureBytes& out) : out_(out) {}
  void Put(std::string_view s) {
    // With no buffer behind out_ this only counts, which is how PlainKeyring learns the size. With
    // a buffer, the caller must have made it large enough for everything put.
    if (out_.data() != nullptr) std::memcpy(out_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  void PutEscaped(std::string_view s) {
    for (char c : s) {
      if (c == '"' || c == '\\') Put("\\");
      Put(std::string_view(&c, 1));
    }
  }
  size_t size() const { return n_; }

 private:
  SecureBytes& out_;
  size_t n_ = 0;
};

// Runs twice per keyring, once to count and once to write, so its output must depend on nothing
// but its arguments. The key arguments are already base64, which needs no escaping in JSON.
void WritePlain(Writer& w, const Record& r, const SecureBytes& priv, const SecureBytes& pub,
                const SecureBytes* ctx, const SecureBytes& health) {
  w.Put("{\"v\":1,\"privateKeyB64\":\"");
  w.Put(priv.view());
  w.Put("\",\"publicKeyB64\":\"");
  w.Put(pub.view());
  w.Put("\",\"contextKeyB64\":");
  if (ctx != nullptr) {
    w.Put("\"");
    w.Put(ctx->view());
    w.Put("\"");
  } else {
    w.Put("null");
  }
  w.Put(",\"healthKeyB64\":\"");
  w.Put(health.view());
  w.Put("\",\"created\":\"");
  w.PutEscaped(r.created);
  w.Put("\"}");
}

}  // namespace

// ---- Record -------------------------------------------------------------------------------------

Record Record::Clone() const {
  // Gives the copy its own locked buffers, so wiping either record leaves the other intact. A
  // missing context key stays missing.
  Record r;
  r.v = v;
  r.private_key = SecureBytes::LockedFrom(private_key.view());
  r.public_key = SecureBytes::LockedFrom(public_key.view());
  if (context_key) r.context_key = SecureBytes::LockedFrom(context_key->view());
  r.health_key = SecureBytes::LockedFrom(health_key.view());
  r.created = created;
  return r;
}

// Recomputes the public key from the private one and compares. The size check comes first because
// the scalar multiplication reads a full key from the pointer it is given.
bool Record::Consistent() const {
  if (private_key.size() != kKeySize) return false;
  EnsureSodium();
  unsigned char derived[kKeySize];
  const bool made = crypto_scalarmult_base(derived, private_key.data()) == 0;
  const bool equal = made && public_key.Equals(std::string_view(reinterpret_cast<char*>(derived), kKeySize));
  sodium_memzero(derived, sizeof derived);
  return equal;
}

void Record::Wipe() {
  private_key.Wipe();
  public_key.Wipe();
  if (context_key) context_key->Wipe();
  health_key.Wipe();
}

bool Consistent(const Record* record) { return record != nullptr && record->Consistent(); }

void Wipe(Record* record) {
  if (record != nullptr) record->Wipe();
}

// ---- Strict JSON of other key formats -----------------------------------------------------------

bool ReadJsonMembers(std::string_view text, std::map<std::string, std::string_view>& members) {
  PlainReader r(text);
  // ReadObject tolerates a leftover closing brace or bracket; AtEnd rules that out here.
  return r.ReadObject(members) && r.AtEnd();
}

bool DecodeJsonString(std::string_view raw, SecureBytes& out) { return PlainReader::DecodeString(raw, out); }

// ---- Keyring ------------------------------------------------------------------------------------

Result<std::string> KeyringAD(int64_t atom, int64_t amk_generation, int64_t version) {
  // Each number must lie in 1 to 2147483647. The dots keep different triples apart: 1, 12, 1 ends
  // in 1.12.1 while 11, 2, 1 ends in 11.2.1.
  for (int64_t n : {atom, amk_generation, version}) {
    if (n < 1 || n > kMaxKeyringNumber) return base::Fail(kErrMalformed);
  }
  return std::string(kKeyringADLabel) + std::to_string(atom) + "." + std::to_string(amk_generation) + "." +
         std::to_string(version);
}

Result<Record> ParsePlainKeyring(std::string_view plain) {
  for (unsigned char c : plain) {
    if (c >= 0x80) return base::Fail(kErrDoesNotOpen);
  }
  std::map<std::string, std::string_view> members;
  if (!PlainReader(plain).ReadObject(members)) return base::Fail(kErrDoesNotOpen);
  static constexpr std::string_view kNames[] = {
      "v", "privateKeyB64", "publicKeyB64", "contextKeyB64", "healthKeyB64", "created"};
  // Six distinct names, with each expected one present, means there are no unknown members.
  if (members.size() != std::size(kNames)) return base::Fail(kErrDoesNotOpen);
  for (std::string_view name : kNames) {
    if (members.find(std::string(name)) == members.end()) return base::Fail(kErrDoesNotOpen);
  }

  // v: any JSON number equal to 1 (1, 1.0, 1e0).
  const std::string_view v = members["v"];
  // Turns away strings, literals, arrays and objects, so "v":"1" in quotes is refused.
  if (v.empty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return base::Fail(kErrDoesNotOpen);
  // from_chars, not strtod: strtod follows the process's numeric locale, under which "1.0" can stop
  // at the full stop and a good keyring would not open.
  double v_num = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), v_num);
  // The conversion must use the whole span, and a value out of range such as 1e999 is refused
  // through ec.
  if (ec != std::errc() || end != v.data() + v.size() || v_num != 1.0) return base::Fail(kErrDoesNotOpen);

  // On failure the partial record is destroyed here, which zeroes every key already decoded.
  Record r;
  r.v = 1;
  if (!ReadKey(members["privateKeyB64"], r.private_key) || !ReadKey(members["publicKeyB64"], r.public_key)) {
    return base::Fail(kErrDoesNotOpen);
  }
  const std::string_view ctx = members["contextKeyB64"];
  // Compares the raw span, so this matches the bare literal. A quoted "null" goes to ReadKey,
  // where it cannot yield a full key.
  if (ctx != "null") {
    SecureBytes key;
    if (!ReadKey(ctx, key)) return base::Fail(kErrDoesNotOpen);
    r.context_key = std::move(key);
  }
  if (!ReadKey(members["healthKeyB64"], r.health_key)) return base::Fail(kErrDoesNotOpen);
  SecureBytes created;
  if (!PlainReader::DecodeString(members["created"], created) || !ValidCreated(created.view())) {
    return base::Fail(kErrDoesNotOpen);
  }
  r.created = created.str();
  return r;
}

Result<Record> OpenKeyring(std::string_view text, int64_t atom, int64_t amk_generation, int64_t version,
                           std::string_view amk) {
  auto ad = KeyringAD(atom, amk_generation, version);
  if (!ad) return base::Fail(ad.error());
  auto sealed = DecodeB64(text);
  // The substr calls below rely on this length; one starting past the end would throw.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return base::Fail(kErrDoesNotOpen);
  auto key = KDFDeriveFromKey(kKeySize, kLabelSubkeyId, kKeyringLabel, amk);
  if (!key) return base::Fail(key.error());
  const std::string_view bytes(*sealed);
  auto plain = AEADOpen(bytes.substr(kNonceSize), *ad, bytes.substr(0, kNonceSize), key->view());
  key->Reset();
  if (!plain) return base::Fail(kErrDoesNotOpen);
  auto rec = ParsePlainKeyring(plain->view());
  // Parsing has to finish first, because its member views point into this buffer. The record holds
  // its own copies by now.
  plain->Reset();
  return rec;
}

Result<SecureBytes> PlainKeyring(const Record& record) {
  // Checks what ParsePlainKeyring will demand, so a record that could not be read back is not
  // sealed.
  if (record.v != 1 || record.private_key.size() != kKeySize || record.public_key.size() != kKeySize ||
      record.health_key.size() != kKeySize ||
      (record.context_key && record.context_key->size() != kKeySize) || !ValidCreated(record.created)) {
    return base::Fail(kErrMalformed);
  }
  const SecureBytes priv = EncodeB64Secret(record.private_key.view());
  const SecureBytes pub = EncodeB64Secret(record.public_key.view());
  SecureBytes ctx;
  if (record.context_key) ctx = EncodeB64Secret(record.context_key->view());
  const SecureBytes health = EncodeB64Secret(record.health_key.view());
  SecureBytes none;
  Writer count(none);
  WritePlain(count, record, priv, pub, record.context_key ? &ctx : nullptr, health);
  SecureBytes out(count.size());
  Writer w(out);
  WritePlain(w, record, priv, pub, record.context_key ? &ctx : nullptr, health);
  return out;
}

// The subkey depends on amk alone, as the three numbers enter just the associated data. Keyrings
// sealed under one amk therefore share a key, and the caller must supply a fresh nonce for each.
Result<std::string> SealKeyring(const Record& record, int64_t atom, int64_t amk_generation, int64_t version,
                                std::string_view amk, std::string_view nonce) {
  auto ad = KeyringAD(atom, amk_generation, version);
  if (!ad) return base::Fail(ad.error());
  if (nonce.size() != kNonceSize) return base::Fail(kErrMalformed);
  auto plain = PlainKeyring(record);
  if (!plain) return base::Fail(plain.error());
  auto key = KDFDeriveFromKey(kKeySize, kLabelSubkeyId, kKeyringLabel, amk);
  if (!key) return base::Fail(key.error());
  auto sealed = AEADSeal(plain->view(), *ad, nonce, key->view());
  if (!sealed) return base::Fail(sealed.error());
  // The nonce goes in front in the clear, where OpenKeyring expects it.
  return EncodeB64(std::string(nonce) + *sealed);
}

// ---- Prove --------------------------------------------------------------------------------------

std::string_view OutcomeName(ProveOutcome outcome) {
  switch (outcome) {
    case ProveOutcome::kRestored:
      return "restored";
    case ProveOutcome::kStale:
      return "stale";
    case ProveOutcome::kRefused:
      return "refused";
    case ProveOutcome::kTryLater:
      return "try_later";
  }
  // Reached for a value outside the enum, which is reported as a refusal.
  return "refused";
}

namespace {
ProveResult Refused(std::string_view reason) {
  ProveResult r;
  r.outcome = ProveOutcome::kRefused;
  r.reason = std::string(reason);
  return r;
}
}  // namespace

// Takes amk by reference and wipes it on every return, so the caller cannot use it afterwards.
// Only kRestored carries a record; kStale carries the created text, and kRefused a reason.
ProveResult Prove(SecureBytes& amk, int64_t atom, std::string_view cloud_sign_public,
                  std::optional<std::string_view> keyring_text, int64_t amk_generation,
                  PublishedKeyState published_state, std::string_view published_key) {
  struct WipeOnExit {
    SecureBytes& b;
    ~WipeOnExit() { b.Wipe(); }
  } wipe_amk{amk};

  if (cloud_sign_public.empty()) return Refused(kReasonSignKey);
  auto sign = DeriveSign(amk.view());
  if (!sign) return Refused(kReasonSignKey);
  sign->private_key.Reset();
  // A wrong amk is caught here, before the keyring is touched, so it gets a different reason from
  // a keyring that fails to open.
  if (!ConstantTimeEqual(sign->public_key, cloud_sign_public)) return Refused(kReasonSignKey);

  if (!keyring_text || keyring_text->empty()) return Refused(kReasonKeyring);
  auto rec = OpenKeyring(*keyring_text, atom, amk_generation, kKeyringVersion, amk.view());
  if (!rec) return Refused(kReasonKeyring);
  if (!rec->Consistent()) {
    rec->Wipe();
    return Refused(kReasonKeyring);
  }

  switch (published_state) {
    case PublishedKeyState::kPresent:
      break;
    case PublishedKeyState::kNone:
      rec->Wipe();
      return Refused(kReasonNoServerKey);
    // Any other state leaves the published key unknown, so the answer is to try later instead of a
    // refusal.
    default: {
      rec->Wipe();
      ProveResult r;
      r.outcome = ProveOutcome::kTryLater;
      return r;
    }
  }
  ProveResult r;
  if (rec->public_key.Equals(published_key)) {
    r.outcome = ProveOutcome::kRestored;
    r.record = std::move(*rec);
  } else {
    // The keyring opened and is consistent, but its public key is not the published one. Its keys
    // are wiped and not handed back.
    r.outcome = ProveOutcome::kStale;
    r.created = rec->created;
    rec->Wipe();
  }
  return r;
}

}  // namespace quiv::keys
