// What the direct-message engine asks of the media engine: references for received media and GIFs,
// and the outgoing attachments of a send. The media engine lives in its own package and implements
// this; without one the engine builds placeholder references and refuses sends with media.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pkg/nodeapi/types.h"

namespace quiv::envelope {
class Sealer;
}

namespace quiv::dm {

// One received message as the media engine describes it.
struct DescribeIn {
  std::string scope;  // "dm" or "channel"
  std::string message_id, sender_id, iv, message_type;
  std::string uri, pulse_metadata;     // raw JSON
  envelope::Sealer* sealer = nullptr;  // none unless the sender key is 32 bytes
  std::string opened;
};

// The type word, uri and pulse metadata an outgoing set puts on the pulse.
struct OutgoingParts {
  std::string message_type;
  std::string uri, pulse_metadata;  // raw JSON
};

// Attachments taken for one send.
class Outgoing {
 public:
  virtual ~Outgoing() = default;
  // The file body line, with the caption under it, that becomes the sealed body when the set is one
  // file.
  virtual std::optional<std::string> FileBody(std::string_view caption) = 0;
  virtual base::Result<OutgoingParts> Parts(envelope::Sealer& sealer, const std::string& nonce,
                                            const std::string& own_atom, bool companion) = 0;
  virtual std::vector<nodeapi::MediaRef> Refs() = 0;
  // The media type word of the set ("image", "video", "voice", "file").
  virtual std::string Type() = 0;
};

class Media {
 public:
  virtual ~Media() = default;
  virtual std::vector<nodeapi::MediaRef> Describe(const DescribeIn& in) = 0;
  virtual std::optional<nodeapi::MediaRef> DescribeGif(const std::string& scope,
                                                       const std::string& message_id,
                                                       const std::string& gif_url) = 0;
  virtual base::Result<std::shared_ptr<Outgoing>> Take(const std::vector<std::string>& media_ids) = 0;
  virtual void Sent(Outgoing& set, const std::string& scope, const std::string& message_id) = 0;
};

}  // namespace quiv::dm
