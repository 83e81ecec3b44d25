// The key vault: the backend of the key holder. It keeps the account's key record sealed in a blob as
// a versioned JSON envelope, opens it again (which may ask the user, through a key-wrap helper), tells
// without opening whether a key is stored and for which atom, erases it, and says where the key lives
// and whether the keyring needs the user's attention.
//
// Envelope (what the blob keeps): {"v":1,"atom":<id>,"kind":<sealer kind>,"params":<JSON, left out
// when empty>,"sealed":<base64>}. Payload (what is sealed): {"v":1,"private":..,"public":..,
// "context":<base64 or null>,"health":..,"created":".."}. Byte fields are strict standard padded
// base64. A stored envelope or payload that breaks these rules is never opened: it reads as
// keys::kErrGateRefused, the same answer as a refusal by the helper.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/keys/holder.h"
#include "internal/keys/keyring.h"
#include "internal/keys/secure.h"
#include "internal/keystore/blob.h"

namespace quiv::keystore {

// Key-store words of the local API that the vaults here report.
inline constexpr std::string_view kStoreEnclave = "keychain_enclave";
inline constexpr std::string_view kStoreSecretService = "secret_service";
inline constexpr std::string_view kStoreRigFile = "rig_file";
inline constexpr std::string_view kStoreFake = "fake";
// A chain whose fallback holds the key (only a chain with a real file behind it ever says this).
inline constexpr std::string_view kStoreFile = "file_0600";

struct Sealed {
  keys::SecureBytes sealed;  // the wrapped payload
  std::string params;        // raw JSON, or empty
};

// What wraps the payload.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // A short name written into the envelope ("enclave", "plain").
  virtual std::string Kind() const = 0;
  virtual Result<keys::SecureBytes> Open(std::string_view sealed, std::string_view params) = 0;
  virtual Result<Sealed> Seal(std::string_view payload) = 0;
  // Whether opening asks the user; none when the sealer does not say.
  virtual std::optional<bool> NeedsPerson() const { return std::nullopt; }
  // Told when the key leaves memory.
  virtual void Locked() {}
};

// No wrap at all: the blob's own protection (the keyring) is what keeps the key.
class Plain final : public Sealer {
 public:
  std::string Kind() const override { return "plain"; }
  Result<keys::SecureBytes> Open(std::string_view sealed, std::string_view params) override;
  Result<Sealed> Seal(std::string_view payload) override;
  std::optional<bool> NeedsPerson() const override { return false; }
};

// A passphrase-derived wrap, declared for the shape of the store. Only Prime and Primed work; no vault
// is built with it, and Seal and Open answer keys::kErrNotAvailableYet.
class Passphrase final : public Sealer {
 public:
  uint32_t t = 0;
  uint32_t m = 0;
  uint8_t p = 0;

  std::string Kind() const override { return "passphrase"; }
  Result<keys::SecureBytes> Open(std::string_view sealed, std::string_view params) override;
  Result<Sealed> Seal(std::string_view payload) override;
  // keys::kErrMalformed for fewer than 8 bytes; otherwise keeps a copy (zeroing the one before).
  Status Prime(std::string_view passphrase);
  bool Primed();

 private:
  std::mutex mu_;
  keys::SecureBytes pass_;
};

// ---- The formats, exposed for the fuzz target and the tests ---------------------------------------------

struct Envelope {
  int64_t atom = 0;
  std::string kind;
  std::string params;  // raw JSON, or empty
  keys::SecureBytes sealed;
};

// The largest envelope a reader looks at; a real one is a few hundred bytes.
inline constexpr size_t kMaxEnvelope = 65536;

keys::SecureBytes EncodeEnvelope(int64_t atom, std::string_view kind, std::string_view params,
                                 std::string_view sealed);
// keys::kErrGateRefused for anything but a well-formed envelope with v 1, an atom above 0, and a kind
// and sealed bytes that are not empty.
Result<Envelope> ParseEnvelope(std::string_view text);
// keys::kErrMalformed for a record of the wrong sizes.
Result<keys::SecureBytes> EncodePayload(const keys::Record& record);
// keys::kErrGateRefused unless v is 1, private, public and health are 32 bytes and context is null,
// absent or 32 bytes.
Result<keys::Record> ParsePayload(std::string_view text);

// ---- The vault ---------------------------------------------------------------------------------------

class Vault final : public keys::Backend,
                    public keys::Prober,
                    public keys::Readier,
                    public keys::Cleaner,
                    public keys::PersonGate {
 public:
  // How long a failed probe keeps Probe from touching the blob and Ready answering well.
  static constexpr std::chrono::seconds kProbeRetry{5};

  struct Options {
    std::shared_ptr<Sealer> sealer;
    std::shared_ptr<Blob> blob;
    std::string label;                // a key-store word
    std::function<base::Time()> now;  // the system clock when empty
  };
  explicit Vault(Options options);

  Status Erase() override;
  Result<keys::StoredKey> Read() override;
  Status Write(int64_t atom, const keys::Record& record) override;
  keys::ProbeResult Probe() override;
  Status Ready() override;
  bool NeedsPerson() override;
  void Locked() override;

  // Where the key lives: kStoreFile while a chain's fallback holds it, else the label.
  std::string Store();
  const std::string& Label() const { return label_; }
  // The chain's attention word, or empty.
  std::string Attention();
  // Passes a passphrase to a Passphrase sealer; keys::kErrMalformed for any other.
  Status Prime(std::string_view passphrase);

  Sealer& SealerOf() { return *sealer_; }
  Blob& BlobOf() { return *blob_; }

 private:
  base::Time Now() const;
  void Known(bool found, int64_t atom);

  const std::shared_ptr<Sealer> sealer_;
  const std::shared_ptr<Blob> blob_;
  const std::string label_;
  const std::function<base::Time()> now_;

  std::mutex mu_;  // guards the probe cache only; never held while the blob or the sealer works
  bool probed_ = false;
  int64_t p_atom_ = 0;
  bool p_found_ = false;
  base::Time p_err_at_{};
};

}  // namespace quiv::keystore
