// The screen-look and clipboard-read hands, and the picture fitting the look needs. Both stand on a
// source handed to Register; without one the tool is not offered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/hands/engine.h"

namespace quiv::seehands {

inline constexpr size_t kLookTextLimit = 262144;
inline constexpr size_t kAppLimit = 120;
inline constexpr size_t kTitleLimit = 200;
inline constexpr size_t kPictureLimit = 900000;  // Base64 characters
inline constexpr int kLookJpegQuality = 78;
inline constexpr int kMaxEncodings = 8;
// Read from the header, before any decoding: a source cannot make us hold more than this.
inline constexpr uint64_t kMaxPicturePixels = 100'000'000;

// The user's refusals a screen source reports; recognised anywhere in an error's chain.
inline const base::Error kErrPickerClosed = base::Error::Sentinel("seehands: the picker was closed");
inline const base::Error kErrLookNotAllowed =
    base::Error::Sentinel("seehands: the system would not let the look happen");
inline const base::Error kErrNoWayToLook =
    base::Error::Sentinel("seehands: no way to look at the screen here");

struct Look {
  std::string mode;  // "text", "ocr" or "picture"
  std::string text;
  bool truncated = false;
  std::string image;
  std::string mime;
  std::string app;
  std::string title;
  std::vector<std::string> picture_because;
};

struct Clip {
  std::string text;
  bool truncated = false;
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual base::Result<Look> LookAt(const base::Context& ctx) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual base::Result<Clip> Read(const base::Context& ctx) = 0;
};

class ScreenLook : public hands::Hand {
 public:
  explicit ScreenLook(std::shared_ptr<Screen> s) : s_(std::move(s)) {}
  base::Result<hands::Prepared> Prepare(const base::Context& ctx, const hands::Call& call,
                                        const hands::Env& env) override;
  base::Status Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) override;

 private:
  std::shared_ptr<Screen> s_;
};

class ClipboardRead : public hands::Hand {
 public:
  explicit ClipboardRead(std::shared_ptr<Clipboard> c) : c_(std::move(c)) {}
  base::Result<hands::Prepared> Prepare(const base::Context& ctx, const hands::Call& call,
                                        const hands::Env& env) override;
  base::Status Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) override;

 private:
  std::shared_ptr<Clipboard> c_;
};

// Control characters become spaces, the text is cut to `limit` bytes on a character boundary and
// trimmed.
std::string Clean(std::string_view text, size_t limit);

// RGBA with 16 bits a channel, colour premultiplied by alpha; four values a pixel, rows packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> px;
};

struct Fitted {
  std::string bytes;
  std::string mime;
};

// The picture itself when its Base64 form fits `limit` characters; otherwise JPEGs of ever halved
// copies flattened onto white, at most kMaxEncodings of them.
base::Result<Fitted> FitPicture(std::string_view bytes, std::string_view mime, size_t limit);
base::Result<Picture> DecodePicture(std::string_view bytes, std::string_view mime);
// Transparency over opaque white.
Picture Flatten(const Picture& p);
Picture Halve(const Picture& p);
base::Result<std::string> EncodeJpeg(const Picture& opaque, int quality);
// Base64 length with padding: four characters for every started three bytes.
inline size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace quiv::seehands
