#include "internal/app/markers.h"

#include "internal/notifier/notifier.h"

namespace quiv::app {

namespace {

std::shared_ptr<callmedia::Marker> In(std::string_view support_dir, std::string_view name,
                                      std::string stamp) {
  if (support_dir.empty()) return std::make_shared<notifier::MemMarker>();
  // The folder is made when the flag is first written; a marker that cannot be written is asked
  // again next time.
  return std::make_shared<notifier::FileMarker>(std::string(support_dir) + "/" + std::string(name),
                                                std::move(stamp));
}

}  // namespace

std::shared_ptr<callmedia::Marker> NotifyMarker(std::string_view support_dir) {
  return In(support_dir, "notify-asked", "");
}

std::shared_ptr<callmedia::Marker> NotifyFailMarker(std::string_view support_dir, std::string_view channel,
                                                    std::string_view version) {
  return In(support_dir, "notify-ask-failed", std::string(channel) + "-" + std::string(version));
}

std::shared_ptr<callmedia::Marker> CallMediaMarker(std::string_view support_dir) {
  return In(support_dir, "call-media-asked", "");
}

}  // namespace quiv::app
