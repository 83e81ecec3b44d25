// Sealed media on the wire: a message's media descriptor sealed into pulse_metadata.media_sealed,
// placeholder object paths in its plain `uri`, and a last search of the outgoing payload for any
// media key, object path, preview or file name that would travel outside the seal. On receipt the
// descriptor is opened, decoded and checked against the message that carries it; each downloaded
// object opens with its own media key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/envelope/descriptor.h"
#include "internal/envelope/jsonmap.h"
#include "internal/envelope/sealer.h"
#include "internal/keys/secure.h"

namespace quiv::envelope {

// The placeholder bucket every placeholder path names (a setting; this is its default).
inline constexpr std::string_view kDefaultPlaceholderBucket = "quivlets-sealed-media";
inline constexpr int kMaxWireDepth = 32;

struct SealedMedia {
  int64_t v = 1;
  std::string c;
  std::string n;
  int64_t ev = 0;  // left out of the wire form when 0
  OrderedJson ToJson() const;
};

// "gs://<bucket>/media/sealed/v1/<file>".
std::string SealedPlaceholderURI(std::string_view bucket, std::string_view file);

Result<SealedMedia> SealMedia(Sealer& sealer, const std::vector<MediaItem>& items,
                              std::string_view bind_nonce, std::string_view bind_sender);
Result<Json> ApplySealedMedia(const Json& payload, const std::vector<MediaItem>& items,
                              const SealedMedia& sealed, std::string_view bucket = kDefaultPlaceholderBucket);
Result<Json> SealMediaWire(Sealer& sealer, const Json& payload, const std::vector<MediaItem>& items,
                           std::string_view bind_nonce, std::string_view bind_sender,
                           std::string_view bucket = kDefaultPlaceholderBucket);
bool HasSealedMedia(const Json& pulse_metadata);
Result<MediaDescriptor> OpenMedia(Sealer* sealer, const Json& pulse_metadata, std::string_view body_nonce,
                                  const Json& sender_id);
Result<keys::SecureBytes> OpenObject(const MediaObject& object, std::string_view data);

}  // namespace quiv::envelope
