// What the watch-live hub needs of a watched task: the source that captures its page and takes the
// phone's input, and the records of one captured frame; and the three steps every frame passes on its
// way to a phone: Paint blacks out the masked fields, a Sealer seals the picture, a Sink delivers it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quiv::watch {

// One rectangle to paint over a shot, in fractions of the viewport.
struct Mask {
  std::string id;    // "m" and an index for a secret field, "f" and an index for an opaque frame
  std::string kind;  // "password", "otp", "card" or "other"
  double x = 0, y = 0, w = 0, h = 0;
  std::string label;
};

struct Shot {
  std::string jpeg;
  std::vector<Mask> masks;
  std::string host;
};

// The phone's input would act on a control that deletes; the hub tells it apart by identity.
inline const base::Error kErrDeleteClass = base::Error::Sentinel("watch: delete-class control");
inline const base::Error kErrFrameTooBig = base::Error::Sentinel("watch: frame does not fit the channel");
inline const base::Error kErrReadWindowClosed =
    base::Error::Sentinel("watch: the phone's reading window is closed");
inline const base::Error kErrNoReadyChannel = base::Error::Sentinel("watch: no ready channel for that phone");
inline const base::Error kErrNotDeviceKey = base::Error::Sentinel("watch: not a device key");
inline const base::Error kErrNotJPEG = base::Error::Sentinel("watch: frame is not a JPEG");

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Shot> Capture(const base::Context& ctx) = 0;
  virtual void HandBack() = 0;
  // A key name of the phone's keyboard, or one character.
  virtual base::Status Key(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status Scroll(const base::Context& ctx, double dx, double dy) = 0;
  virtual void TakeOver() = 0;
  // x and y in fractions of the viewport.
  virtual base::Status Tap(const base::Context& ctx, double x, double y) = 0;
  virtual base::Status Type(const base::Context& ctx, const std::string& text) = 0;
  virtual base::Status TypeMasked(const base::Context& ctx, const std::string& field_id,
                                  const std::string& text) = 0;
};

// ---- painting ----

// A picture that declares more pixels than this is refused before anything is decoded, so a page
// cannot make the daemon allocate by a header's word.
inline constexpr int64_t kMaxFramePixels = 16000000;

struct Painted {
  std::string jpeg;
  int w = 0, h = 0;
};

// Decodes the JPEG, blacks out each mask with one extra pixel on every side and encodes it again at
// `quality` (1 to 100; anything else is 60). A mask with a value that is not finite, or with no width
// or height, blacks out the whole picture: a field whose place is unknown is not shown at all.
base::Result<Painted> Paint(std::string_view jpeg, const std::vector<Mask>& masks, int quality);

// ---- sealing ----

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Result<std::string> Seal(const std::string& device, const std::string& task_id, int64_t seq,
                                         std::string_view plain) = 0;
};

// The label both ends derive the frame key with and open the associated data with.
inline constexpr std::string_view kFrameLabel = "quivlets-watch-frame-1";
static_assert(kFrameLabel.size() == 22);

// Seals each frame to the phone's public key (the device id): a fresh X25519 key per frame, HKDF-SHA256
// to a key, XChaCha20-Poly1305 with the task and seq as associated data. Output: ephemeral public (32)
// || nonce (24) || ciphertext and tag.
class BoxSealer final : public Sealer {
 public:
  base::Result<std::string> Seal(const std::string& device, const std::string& task_id, int64_t seq,
                                 std::string_view plain) override;
};

// The phone channel seals everything it carries already: the frame passes unchanged.
class ChannelSealer final : public Sealer {
 public:
  base::Result<std::string> Seal(const std::string&, const std::string&, int64_t,
                                 std::string_view plain) override {
    return std::string(plain);
  }
};

// ---- delivery ----

// One frame as the hub hands it to a sink: "sealed" in unpadded base64url.
struct Frame {
  std::string task_id;
  int64_t seq = 0;
  std::string ts;
  std::string sealed;
  int64_t w = 0, h = 0;
  std::vector<Mask> masks;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Frame(const std::string& device, const watch::Frame& frame) = 0;
  virtual bool Up() = 0;
};

// Offered by a sink that can tell whether a phone can receive at all; a stream whose phone is absent
// drops its viewer.
class Presence {
 public:
  virtual ~Presence() = default;
  virtual bool Has(const std::string& device) = 0;
};

// One phone's channel, as the phone link's channel offers it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool Ready() = 0;
  virtual base::Status Send(std::string_view payload) = 0;
};

// A "watch.frame" part holds at most this many characters of base64, and a frame at most four parts.
inline constexpr size_t kFramePartChars = 40960;
inline constexpr size_t kMaxFrameParts = 4;

// Sends each frame to the phone over its channel as one to four "watch.frame" messages.
class LinkSink final : public Sink, public Presence {
 public:
  std::function<std::shared_ptr<Channel>(const std::string& device)> channels;
  std::function<bool()> up_fn;                           // unset: always up
  std::function<bool(const std::string& device)> allow;  // unset: always

  bool Up() override;
  bool Has(const std::string& device) override;
  base::Status Frame(const std::string& device, const watch::Frame& frame) override;
};

// The "watch.frame" messages of one sealed frame (in standard base64), in order; kErrFrameTooBig past
// four parts.
base::Result<std::vector<std::string>> FrameParts(const std::string& task_id, int64_t seq, int64_t w,
                                                  int64_t h, std::string_view sealed_bytes);

}  // namespace quiv::watch
