// The network operations the media engine needs: the account API's media routes (policy, signed
// download and upload URLs, the GIF proxy) and the storage service's signed object URLs. HTTP
// (http.h) implements them; tests give a scripted Net.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/egress.h"
#include "internal/keys/secure.h"

namespace quiv::media {

// The plain failures of the media network calls; the engine maps them to local API problems.
inline const base::Error kErrUnreachable = base::Error::Sentinel("media: unreachable");
inline const base::Error kErrGone = base::Error::Sentinel("media: that object is gone or not yours to read");
inline const base::Error kErrRefused = base::Error::Sentinel("media: refused");
inline const base::Error kErrNotSignedIn = base::Error::Sentinel("media: not signed in");
inline const base::Error kErrTooLarge = base::Error::Sentinel("media: too large");

// Downloaded bytes and the reply's declared type. The bytes are the user's own private data: they
// live in a zeroing buffer.
struct Blob {
  keys::SecureBytes data;
  std::string content_type;
};

struct UploadTarget {
  std::string upload_url;
  std::string gs_uri;
};

// Takes a download's bytes piece by piece as they arrive and makes what is kept of them (a sealed
// object opens through one, so its ciphertext is never held whole).
class Intake {
 public:
  virtual ~Intake() = default;
  virtual base::Status Take(std::string_view piece) = 0;
  virtual base::Result<keys::SecureBytes> Finish() = 0;
};

class Net {
 public:
  virtual ~Net() = default;
  // Reads a signed storage URL, at most `cap` bytes, through `intake` when one is given (its refusal
  // is answered as it is); without one the bytes are kept as they came.
  virtual base::Result<Blob> Get(const base::Context& ctx, const std::string& url, int64_t cap,
                                 Intake* intake) = 0;
  base::Result<Blob> Get(const base::Context& ctx, const std::string& url, int64_t cap) {
    return Get(ctx, url, cap, nullptr);
  }
  // The full GIF through the account API's proxy, at most `cap` bytes.
  virtual base::Result<Blob> GiphyFull(const base::Context& ctx, const std::string& id, int64_t cap) = 0;
  // Whether outgoing media must be sealed.
  virtual base::Result<bool> Policy(const base::Context& ctx) = 0;
  // Writes `body` to a signed storage URL as the source reads it.
  virtual base::Status Put(const base::Context& ctx, const std::string& url, const std::string& content_type,
                           const egress::BodySource& body) = 0;
  // A signed URL from which a storage object can be read.
  virtual base::Result<std::string> Sign(const base::Context& ctx, const std::string& gs_uri) = 0;
  // A signed URL to PUT a new object to, and that object's gs:// address.
  virtual base::Result<UploadTarget> UploadURL(const base::Context& ctx, const std::string& kind,
                                               const std::string& file_name,
                                               const std::string& content_type) = 0;
};

// Bytes already in hand as a download's answer: through `intake` when one is given, as they are
// otherwise. Stand-ins for the storage use it, so every road a body can take is the real one.
inline base::Result<Blob> BlobOf(std::string_view bytes, std::string content_type, Intake* intake) {
  if (!intake) return Blob{keys::SecureBytes::From(bytes), std::move(content_type)};
  if (auto st = intake->Take(bytes); !st) return base::Fail(st.error());
  auto kept = intake->Finish();
  if (!kept) return base::Fail(kept.error());
  return Blob{std::move(*kept), std::move(content_type)};
}

}  // namespace quiv::media
