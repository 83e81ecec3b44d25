// The account's key record, the sealed keyring in which the cloud keeps it, and Prove, which turns
// an account master key (AMK) handed over by the phone and the cloud's answers into an outcome.
//
// Sealed keyring: standard padded base64 of nonce(24) || XChaCha20-Poly1305(plain keyring) with the
// key KDFDeriveFromKey(32, 1, kKeyringLabel, AMK) and the additional data KeyringAD(atom, amk
// generation, keyring version). Plain keyring: one ASCII JSON object with exactly the keys
// v, privateKeyB64, publicKeyB64, contextKeyB64 (base64 or null), healthKeyB64, created.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/keys/primitives.h"
#include "internal/keys/secure.h"

namespace quiv::keys {

// First part of the keyring's additional data: 12 printable characters ending in a full stop.
inline constexpr std::string_view kKeyringADLabel = "quivkeyring.";
static_assert(kKeyringADLabel.size() == 12 && kKeyringADLabel.back() == '.');
// The only keyring version this build reads.
inline constexpr int64_t kKeyringVersion = 1;

// The account's key record. Keys live in locked memory; whoever holds a Record calls Wipe (or lets
// it be destroyed, which zeroes it) before dropping it. `created` is not secret.
struct Record {
  int64_t v = 1;            // format version, always 1
  SecureBytes private_key;  // X25519 private key of the account (32)
  SecureBytes public_key;   // its public key, as the cloud publishes it (32)
  std::optional<SecureBytes>
      context_key;         // opens the Companion's context blobs (32); absent in older keyrings
  SecureBytes health_key;  // opens health archives (32)
  std::string created;     // when the keyring was made, 1..64 printable ASCII characters

  Record() = default;
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;

  // A deep copy, keys in fresh locked memory.
  Record Clone() const;
  // The private key is 32 bytes and X25519(base point, private) equals the public key.
  bool Consistent() const;
  // Zeroes the four keys in place (sizes stay, so a wiped record is visibly all zeros).
  void Wipe();
};

// Pointer forms: an absent record is not consistent, and Wipe leaves it alone.
bool Consistent(const Record* record);
void Wipe(Record* record);

// "<kKeyringADLabel><atom>.<amk generation>.<version>"; each number 1..2147483647, else kErrMalformed.
Result<std::string> KeyringAD(int64_t atom, int64_t amk_generation, int64_t version);

// Opens a sealed keyring into a Record the caller owns. kErrMalformed for a number out of range or an
// AMK that is not 32 bytes; kErrDoesNotOpen for everything else (bad base64, too short, wrong key
// or additional data, a plain keyring that breaks its format).
Result<Record> OpenKeyring(std::string_view text, int64_t atom, int64_t amk_generation, int64_t version,
                           std::string_view amk);

// Parses a plain keyring (the JSON text); any failure is kErrDoesNotOpen. Exposed for tests.
Result<Record> ParsePlainKeyring(std::string_view plain);

// The plain keyring of a record in its canonical form: compact JSON, keys in the order above.
// kErrMalformed for a record that breaks the format (sizes, v, created).
Result<SecureBytes> PlainKeyring(const Record& record);
// Seals a record as a keyring under the AMK with the given 24-byte nonce (callers draw it at random).
// The laptop never makes keyrings for the cloud; this serves tests and tools.
Result<std::string> SealKeyring(const Record& record, int64_t atom, int64_t amk_generation, int64_t version,
                                std::string_view amk, std::string_view nonce);

// ---- Strict JSON for the other formats that carry keys ----------------------------------------------

// Reads one JSON object that is all of `text` (space around it allowed), checking the full grammar of
// every value, into the raw span of each top-level member (the last of a repeated name wins). Nothing
// is copied, so a key inside stays only where the caller keeps it.
bool ReadJsonMembers(std::string_view text, std::map<std::string, std::string_view>& members);
// Decodes a raw member span that is one JSON string into `out`; false (and `out` untouched) otherwise.
bool DecodeJsonString(std::string_view raw, SecureBytes& out);

// ---- Proving an AMK ------------------------------------------------------------------------------

// What the cloud said about the account's published encryption key.
enum class PublishedKeyState : int {
  kUnknown = 0,  // the cloud's answer was not had
  kNone = 1,     // the cloud has no encryption key for the account
  kPresent = 2,  // the key is given
};

enum class ProveOutcome {
  kRestored,  // the record is the account's current one: install it
  kStale,     // the keyring opened but the cloud publishes another key
  kRefused,   // see the reason
  kTryLater,  // the keyring opened but the published key is unknown
};

// "restored", "stale", "refused", "try_later".
std::string_view OutcomeName(ProveOutcome outcome);

inline constexpr std::string_view kReasonSignKey = "sign_key";
inline constexpr std::string_view kReasonKeyring = "keyring";
inline constexpr std::string_view kReasonNoServerKey = "no_server_key";

struct ProveResult {
  ProveOutcome outcome = ProveOutcome::kRefused;
  std::string reason;            // kRefused only: kReasonSignKey, kReasonKeyring or kReasonNoServerKey
  std::string created;           // kStale only: the keyring's created text
  std::optional<Record> record;  // kRestored only; the caller installs it and then zeroes it
};

// Proves that the AMK belongs to the account and that its keyring is the one the cloud publishes.
// `amk` is zeroed before returning, on every path; no secret outlives the call except the record of
// a kRestored result. Never fails: every failure is an outcome with a reason.
ProveResult Prove(SecureBytes& amk, int64_t atom, std::string_view cloud_sign_public,
                  std::optional<std::string_view> keyring_text, int64_t amk_generation,
                  PublishedKeyState published_state, std::string_view published_key);

}  // namespace quiv::keys
