/*
 * Turns key records into sealed JSON envelopes in a blob and back. A write goes through
 * EncodePayload, the sealer's Seal, EncodeEnvelope and the blob's Save; a read takes the same path
 * in reverse, and both reset the intermediate buffers as they go. Successful operations record
 * whether a key is stored and for which atom in a cache under a mutex, and Probe answers from it
 * without loading the blob again. When Probe cannot load or parse, it keeps the time of the
 * failure instead, which for kProbeRetry stops further loads by Probe and makes Ready fail.
 */
#include "internal/keystore/vault.h"

#include <charconv>
#include <cstring>
#include <map>

#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"

namespace quiv::keystore {

namespace {

// Checked on encoding and on decoding, so a record with a key of another length neither gets
// written nor comes back.
constexpr size_t kKeySize = 32;

// Appends into a buffer sized in advance, so that key text never passes through a std::string.
class Writer {
 public:
  explicit Writer(keys::SecureBytes* out) : out_(out) {}
  void Put(std::string_view s) {
    // There is no bounds check: the buffer must have been sized by a counting pass over the same
    // text. With a null buffer only the count advances.
    if (out_ != nullptr) std::memcpy(out_->data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  // A JSON string's content.
  void PutEscaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        Put("\\");
        Put(std::string_view(&c, 1));
      } else if (u < 0x20) {
        const char esc[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xf]};
        Put(std::string_view(esc, sizeof esc));
      } else {
        Put(std::string_view(&c, 1));
      }
    }
  }
  size_t size() const { return n_; }

 private:
  keys::SecureBytes* out_;
  size_t n_ = 0;
};

// Runs `write` once to count and once into a buffer of that size.
template <class F>
keys::SecureBytes Build(F write) {
  // Both runs must put exactly the same bytes, so `write` may depend only on values that stay
  // fixed between them; a longer second run would write past the buffer.
  Writer count(nullptr);
  write(count);
  keys::SecureBytes out(count.size());
  Writer w(&out);
  write(w);
  return out;
}

bool ReadInt(std::string_view raw, int64_t* out) {
  if (raw.empty()) return false;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), *out);
  // The whole text must be consumed: "1.0" stops at the dot and is refused. A quoted number fails
  // at its first character, and a value beyond 64 bits comes back as a range error.
  return ec == std::errc() && end == raw.data() + raw.size();
}

// A member that must be a JSON string, decoded; absent reads as empty.
bool ReadText(const std::map<std::string, std::string_view>& m, const char* name, keys::SecureBytes* out) {
  auto it = m.find(name);
  if (it == m.end()) {
    *out = keys::SecureBytes();
    return true;
  }
  return keys::DecodeJsonString(it->second, *out);
}

// A 32-byte key from a member holding strict base64, into locked memory.
bool ReadKey(const std::map<std::string, std::string_view>& m, const char* name, keys::SecureBytes* out) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  keys::SecureBytes text;
  if (!keys::DecodeJsonString(it->second, text)) return false;
  auto bytes = keys::DecodeB64Secret(text.view());
  // The length is checked after decoding, and *out is assigned only once every check has passed.
  if (!bytes || bytes->size() != kKeySize) return false;
  *out = keys::SecureBytes::LockedFrom(bytes->view());
  return true;
}

}  // namespace

// ---- Sealers ---------------------------------------------------------------------------------------

Result<keys::SecureBytes> Plain::Open(std::string_view sealed, std::string_view) {
  return keys::SecureBytes::From(sealed);
}

// The empty params make EncodeEnvelope leave that member out.
Result<Sealed> Plain::Seal(std::string_view payload) { return Sealed{keys::SecureBytes::From(payload), ""}; }

Result<keys::SecureBytes> Passphrase::Open(std::string_view, std::string_view) {
  return base::Fail(keys::kErrNotAvailableYet);
}

Result<Sealed> Passphrase::Seal(std::string_view) { return base::Fail(keys::kErrNotAvailableYet); }

Status Passphrase::Prime(std::string_view passphrase) {
  // Counted in bytes, not characters. A refused passphrase leaves the earlier one in place.
  if (passphrase.size() < 8) return base::Fail(keys::kErrMalformed);
  std::lock_guard<std::mutex> l(mu_);
  pass_.Reset();
  pass_ = keys::SecureBytes::LockedFrom(passphrase);
  return {};
}

bool Passphrase::Primed() {
  std::lock_guard<std::mutex> l(mu_);
  return !pass_.empty();
}

// ---- Formats -----------------------------------------------------------------------------------------

keys::SecureBytes EncodeEnvelope(int64_t atom, std::string_view kind, std::string_view params,
                                 std::string_view sealed) {
  // The base64 text needs no escaping and kind gets it, but params is copied in raw, so the caller
  // must pass valid JSON or nothing.
  const keys::SecureBytes b64 = keys::EncodeB64Secret(sealed);
  const std::string atom_text = std::to_string(atom);
  return Build([&](Writer& w) {
    w.Put("{\"v\":1,\"atom\":");
    w.Put(atom_text);
    w.Put(",\"kind\":\"");
    w.PutEscaped(kind);
    w.Put("\"");
    if (!params.empty()) {
      w.Put(",\"params\":");
      w.Put(params);
    }
    w.Put(",\"sealed\":\"");
    w.Put(b64.view());
    w.Put("\"}");
  });
}

Result<Envelope> ParseEnvelope(std::string_view text) {
  // Checked before parsing, so an oversized blob costs no work. Trailing spaces count towards the
  // limit.
  if (text.size() > kMaxEnvelope) return base::Fail(keys::kErrGateRefused);
  std::map<std::string, std::string_view> m;
  if (!keys::ReadJsonMembers(text, m)) return base::Fail(keys::kErrGateRefused);
  int64_t v = 0;
  Envelope env;
  // The count test comes first because indexing the map would insert a missing name.
  if (!m.count("v") || !ReadInt(m["v"], &v) || v != 1) return base::Fail(keys::kErrGateRefused);
  if (!m.count("atom") || !ReadInt(m["atom"], &env.atom) || env.atom < 1)
    return base::Fail(keys::kErrGateRefused);
  keys::SecureBytes kind, sealed_text;
  if (!m.count("kind") || !keys::DecodeJsonString(m["kind"], kind) || kind.empty())
    return base::Fail(keys::kErrGateRefused);
  if (!m.count("sealed") || !keys::DecodeJsonString(m["sealed"], sealed_text) || sealed_text.empty())
    return base::Fail(keys::kErrGateRefused);
  auto sealed = keys::DecodeB64Secret(sealed_text.view());
  // Text that decodes to no bytes is refused as well as text that does not decode.
  if (!sealed || sealed->empty()) return base::Fail(keys::kErrGateRefused);
  env.kind = kind.str();
  // A params of null is treated like an absent one. Anything else is kept as raw JSON for the
  // sealer to read.
  if (auto it = m.find("params"); it != m.end() && it->second != "null") env.params = std::string(it->second);
  env.sealed = std::move(*sealed);
  return env;
}

Result<keys::SecureBytes> EncodePayload(const keys::Record& r) {
  // The sizes are checked before any text is built, so ParsePayload's length rule holds for
  // whatever this returns.
  if (r.private_key.size() != kKeySize || r.public_key.size() != kKeySize ||
      r.health_key.size() != kKeySize || (r.context_key && r.context_key->size() != kKeySize)) {
    return base::Fail(keys::kErrMalformed);
  }
  const keys::SecureBytes priv = keys::EncodeB64Secret(r.private_key.view());
  const keys::SecureBytes pub = keys::EncodeB64Secret(r.public_key.view());
  keys::SecureBytes ctx;
  // Stays empty without a context key; the member is then written as null, not left out.
  if (r.context_key) ctx = keys::EncodeB64Secret(r.context_key->view());
  const keys::SecureBytes health = keys::EncodeB64Secret(r.health_key.view());
  return Build([&](Writer& w) {
    w.Put("{\"v\":1,\"private\":\"");
    w.Put(priv.view());
    w.Put("\",\"public\":\"");
    w.Put(pub.view());
    w.Put("\",\"context\":");
    if (r.context_key) {
      w.Put("\"");
      w.Put(ctx.view());
      w.Put("\"");
    } else {
      w.Put("null");
    }
    w.Put(",\"health\":\"");
    w.Put(health.view());
    w.Put("\",\"created\":\"");
    w.PutEscaped(r.created);
    w.Put("\"}");
  });
}

Result<keys::Record> ParsePayload(std::string_view text) {
  std::map<std::string, std::string_view> m;
  if (!keys::ReadJsonMembers(text, m)) return base::Fail(keys::kErrGateRefused);
  int64_t v = 0;
  if (!m.count("v") || !ReadInt(m["v"], &v) || v != 1) return base::Fail(keys::kErrGateRefused);
  // On failure the partial record is destroyed here, which zeroes every key already decoded.
  keys::Record r;
  if (!ReadKey(m, "private", &r.private_key) || !ReadKey(m, "public", &r.public_key) ||
      !ReadKey(m, "health", &r.health_key)) {
    return base::Fail(keys::kErrGateRefused);
  }
  // Only null or an absent member means there is no context key. A present but bad one fails the
  // whole payload instead of being dropped.
  if (auto it = m.find("context"); it != m.end() && it->second != "null") {
    keys::SecureBytes ctx;
    if (!ReadKey(m, "context", &ctx)) return base::Fail(keys::kErrGateRefused);
    r.context_key = std::move(ctx);
  }
  // An absent created reads as empty, but one that is not a string is an error.
  keys::SecureBytes created;
  if (!ReadText(m, "created", &created)) return base::Fail(keys::kErrGateRefused);
  r.created = created.str();
  return r;
}

// ---- Vault -----------------------------------------------------------------------------------------

Vault::Vault(Options options)
    : sealer_(std::move(options.sealer)),
      blob_(std::move(options.blob)),
      label_(std::move(options.label)),
      now_(std::move(options.now)) {}

base::Time Vault::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// Replaces the cached answer and clears any failure time. It takes mu_ itself, so a caller must
// not already hold it.
void Vault::Known(bool found, int64_t atom) {
  std::lock_guard<std::mutex> l(mu_);
  probed_ = true;
  p_found_ = found;
  p_atom_ = found ? atom : 0;
  p_err_at_ = base::Time{};
}

Status Vault::Write(int64_t atom, const keys::Record& record) {
  auto payload = EncodePayload(record);
  if (!payload) return base::Fail(keys::kErrMalformed);
  auto sealed = sealer_->Seal(payload->view());
  // The plain payload is dropped before the result is looked at, so it goes on failure too.
  payload->Reset();
  if (!sealed) return base::Fail(sealed.error());
  keys::SecureBytes env = EncodeEnvelope(atom, sealer_->Kind(), sealed->params, sealed->sealed.view());
  sealed->sealed.Reset();
  auto st = blob_->Save(env.view());
  env.Reset();
  if (!st) return st;
  // Reached only after a successful Save; a failed write leaves the cached answer as it was.
  Known(true, atom);
  return {};
}

Result<keys::StoredKey> Vault::Read() {
  auto loaded = blob_->Load();
  if (!loaded) return base::Fail(loaded.error());
  auto env = ParseEnvelope(loaded->view());
  // The envelope owns copies of its fields, so the loaded text can go before it is used.
  loaded->Reset();
  if (!env) return base::Fail(env.error());
  // Compared before Open, so a sealer is not handed bytes that another kind wrapped, and the user
  // is not asked in vain.
  if (env->kind != sealer_->Kind()) return base::Fail(keys::kErrOtherStoreKind);
  auto payload = sealer_->Open(env->sealed.view(), env->params);
  env->sealed.Reset();
  if (!payload) return base::Fail(payload.error());
  auto rec = ParsePayload(payload->view());
  payload->Reset();
  if (!rec) return base::Fail(rec.error());
  // Recorded only when the payload has parsed as well. A failed read changes neither the cached
  // answer nor the failure time.
  Known(true, env->atom);
  return keys::StoredKey{env->atom, std::move(*rec)};
}

keys::ProbeResult Vault::Probe() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (probed_) return keys::ProbeResult{p_atom_, p_found_};
    // A zero time means no failure is on record. The comparison is strict: after 4999 ms the probe
    // still holds back, at 5000 ms it loads again.
    if (p_err_at_ != base::Time{} && Now() - p_err_at_ < kProbeRetry) return keys::ProbeResult{};
  }
  // The lock is released by now, because a load may be slow and Known needs the same mutex.
  auto loaded = blob_->Load();
  if (!loaded) {
    // An empty store is a definite answer and is cached like a found key; other errors may pass,
    // so only their time is kept.
    if (loaded.error().Is(keys::kErrNothingStored)) {
      Known(false, 0);
    } else {
      std::lock_guard<std::mutex> l(mu_);
      p_err_at_ = Now();
    }
    return keys::ProbeResult{};
  }
  auto env = ParseEnvelope(loaded->view());
  loaded->Reset();
  if (!env) {
    std::lock_guard<std::mutex> l(mu_);
    p_err_at_ = Now();
    return keys::ProbeResult{};
  }
  // Only the atom is wanted, so the sealed bytes go unopened and the kind is not compared with the
  // sealer's.
  env->sealed.Reset();
  Known(true, env->atom);
  return keys::ProbeResult{env->atom, true};
}

Status Vault::Erase() {
  // If the delete fails the key may still be there, so the cached answer stays.
  if (auto st = blob_->Delete(); !st) return st;
  Known(false, 0);
  return {};
}

Status Vault::Ready() {
  if (auto* pass = dynamic_cast<Passphrase*>(sealer_.get()); pass != nullptr && !pass->Primed())
    return base::Fail(keys::kErrNeedsPassphrase);
  std::lock_guard<std::mutex> l(mu_);
  // Judged from memory alone, without touching the blob. A vault that has never been probed counts
  // as ready.
  if (!probed_ && p_err_at_ != base::Time{} && Now() - p_err_at_ < kProbeRetry)
    return base::Fail(keys::kErrStoreUnavailable);
  return {};
}

// A sealer that does not say is assumed to ask the user.
bool Vault::NeedsPerson() { return sealer_->NeedsPerson().value_or(true); }

void Vault::Locked() { sealer_->Locked(); }

std::string Vault::Store() {
  // Only a Chain can hold the key in a fallback; for any other blob the cast gives null and the
  // label stands.
  if (auto* chain = dynamic_cast<Chain*>(blob_.get()); chain != nullptr && chain->InFile())
    return std::string(kStoreFile);
  return label_;
}

std::string Vault::Attention() {
  if (auto* chain = dynamic_cast<Chain*>(blob_.get())) return chain->Attention();
  return "";
}

Status Vault::Prime(std::string_view passphrase) {
  if (auto* pass = dynamic_cast<Passphrase*>(sealer_.get())) return pass->Prime(passphrase);
  return base::Fail(keys::kErrMalformed);
}

}  // namespace quiv::keystore
