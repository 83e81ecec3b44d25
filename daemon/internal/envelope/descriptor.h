// The media descriptor: the JSON document that says where each sealed object of a message lies,
// its media key, sizes, type, preview and file name. It travels sealed for the conversation and is
// bound to the message that carries it (the body's nonce and the sender's atom id), so a
// descriptor lifted into another message does not open there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/envelope/error.h"
#include "internal/envelope/jsonmap.h"

namespace quiv::envelope {

inline constexpr size_t kMaxMediaItems = 32;
inline constexpr int64_t kMaxMediaSize = 4294967296;
inline constexpr int64_t kMaxDimension = 100000;
inline constexpr double kMaxDurationSec = 604800;
inline constexpr size_t kMaxPreview = 4096;

// One sealed object in storage.
struct MediaObject {
  std::string gs_uri;
  std::string enc = "ss1";
  std::string media_key;  // strict standard base64 of 32 bytes
  int64_t chunk = 65536;
  int64_t size = 0;
  int64_t csize = 0;
  std::string mime_type;
};

struct MediaItem {
  std::string type;  // "file", "audio", "image", "video"
  MediaObject object;
  int64_t width = 0;  // 0: absent
  int64_t height = 0;
  std::optional<double> duration_sec;
  std::string name;     // "file" items only
  std::string preview;  // standard base64
  std::optional<MediaObject> thumb;
};

struct Binding {
  std::string n;
  std::string from;
};

struct MediaDescriptor {
  int64_t v = 1;
  Binding bind;
  std::vector<MediaItem> items;
};

Result<MediaDescriptor> DecodeMediaDescriptor(std::string_view text);
Result<std::string> EncodeMediaDescriptor(int64_t version, std::string_view bind_nonce,
                                          std::string_view bind_sender, const std::vector<MediaItem>& items);

struct BindingText {
  std::string nonce;
  std::string sender;
  bool ok = false;
};
BindingText MediaBinding(std::string_view body_nonce, const Json& sender_id);
Status CheckBinding(const MediaDescriptor& d, std::string_view body_nonce, const Json& sender_id);

bool IsSafeMediaFileName(std::string_view name);
std::string CleanMediaName(std::string_view name);
bool IsNameMark(char32_t c);

// Rules shared with the media engine.
bool IsMediaObjectPath(std::string_view uri);
bool IsMediaType(std::string_view mime);

}  // namespace quiv::envelope
