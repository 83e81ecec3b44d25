/*
 * Turns a sealed frame into JSON messages and sends them over a device's channel. LinkSink::Frame
 * passes its checks first, then decodes the base64url text, has FrameParts encode the bytes again
 * as standard base64 and cut them up, and sends the pieces in order. The link, the channel and the
 * permission are asked for through callbacks on each call, so a change takes effect with the next
 * frame.
 */
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/watch/watch.h"

namespace quiv::watch {

// Without a channel lookup the link counts as down; without an up_fn it counts as up.
bool LinkSink::Up() {
  if (!channels) return false;
  return up_fn ? up_fn() : true;
}

bool LinkSink::Has(const std::string& device) {
  if (!Up()) return false;
  auto ch = channels(device);
  return ch && ch->Ready();
}

base::Result<std::vector<std::string>> FrameParts(const std::string& task_id, int64_t seq, int64_t w,
                                                  int64_t h, std::string_view sealed_bytes) {
  std::string text = base::Base64StdEncode(sealed_bytes);
  // Rounds up: with a part size of 10, 25 characters give (25 + 9) / 10 = 3 parts. Empty text
  // still gives one.
  size_t parts = std::max<size_t>(1, (text.size() + kFramePartChars - 1) / kFramePartChars);
  if (parts > kMaxFrameParts) return base::Fail(kErrFrameTooBig);
  // Keys in this order, no spaces: the phone reads the message as written.
  std::string id = nlohmann::json(task_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<std::string> out;
  out.reserve(parts);
  for (size_t i = 0; i < parts; ++i) {
    // The last slice is simply shorter. Base64 has no quotes or backslashes, so it needs no JSON
    // escaping.
    std::string_view slice = std::string_view(text).substr(i * kFramePartChars, kFramePartChars);
    std::string m;
    m.reserve(slice.size() + id.size() + 96);
    m.append("{\"data\":\"").append(slice).append("\",\"h\":").append(std::to_string(h));
    // A frame that fits one message carries neither field; otherwise part counts from 0.
    if (parts > 1) {
      m.append(",\"part\":").append(std::to_string(i)).append(",\"parts\":").append(std::to_string(parts));
    }
    m.append(",\"seq\":")
        .append(std::to_string(seq))
        .append(",\"t\":\"watch.frame\",\"task_id\":")
        .append(id);
    m.append(",\"w\":").append(std::to_string(w)).append("}");
    out.push_back(std::move(m));
  }
  return out;
}

base::Status LinkSink::Frame(const std::string& device, const watch::Frame& frame) {
  if (!Up()) return base::Fail(kErrNoReadyChannel);
  auto ch = channels(device);
  if (!ch || !ch->Ready()) return base::Fail(kErrNoReadyChannel);
  if (allow && !allow(device)) return base::Fail(kErrReadWindowClosed);
  auto bytes = base::Base64RawUrlDecode(frame.sealed);
  if (!bytes) return base::Fail("watch: the sealed frame is not base64url");
  auto parts = FrameParts(frame.task_id, frame.seq, frame.w, frame.h, *bytes);
  if (!parts) return base::Fail(parts.error());
  // The first failed send ends the frame, and parts already sent are not recalled.
  for (const auto& m : *parts)
    if (auto st = ch->Send(m); !st) return st;
  return {};
}

}  // namespace quiv::watch
