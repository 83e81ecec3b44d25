#include "internal/app/markers.h"

#include <sys/stat.h>

#include "internal/base/files.h"

namespace quiv::app {

bool FileMarker::Asked() {
  if (stamp_.empty()) {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0;
  }
  // A stamp is a few bytes: a bigger file is no stamp of ours.
  auto got = base::ReadFile(path_, 4096);
  return got && *got == stamp_;
}

base::Status FileMarker::MarkAsked() { return base::WriteFileAtomic(path_, stamp_, 0600); }

namespace {

std::shared_ptr<callmedia::Marker> In(std::string_view support_dir, std::string_view name,
                                      std::string stamp) {
  if (support_dir.empty()) return std::make_shared<callmedia::MemMarker>();
  // The folder is made on first use; a marker that cannot be written is asked again next time.
  ::mkdir(std::string(support_dir).c_str(), 0700);
  return std::make_shared<FileMarker>(std::string(support_dir) + "/" + std::string(name), std::move(stamp));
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
