// The app's three remembered "asked" flags in its support folder: notification permission asked,
// asking for it failed (stamped with the build, so a new build asks again), and the call media
// question asked. Without a support folder each is kept in memory and forgotten at exit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/callmedia/callmedia.h"

namespace quiv::app {

// A file marker: asked when the file exists and, with a stamp, holds exactly the stamp.
class FileMarker final : public callmedia::Marker {
 public:
  FileMarker(std::string path, std::string stamp) : path_(std::move(path)), stamp_(std::move(stamp)) {}
  bool Asked() override;
  base::Status MarkAsked() override;

 private:
  const std::string path_;
  const std::string stamp_;
};

std::shared_ptr<callmedia::Marker> NotifyMarker(std::string_view support_dir);
std::shared_ptr<callmedia::Marker> NotifyFailMarker(std::string_view support_dir, std::string_view channel,
                                                    std::string_view version);
std::shared_ptr<callmedia::Marker> CallMediaMarker(std::string_view support_dir);

}  // namespace quiv::app
