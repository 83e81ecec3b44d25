// The phones' chunked "file.put" uploads in progress, by device and upload id. They live in memory
// only and never longer than they can still finish: an upload goes with its last chunk, a refused
// chunk, its phone's channel closing, its device's pairing ending, or two minutes without a chunk,
// which a sweep every minute on the injected clock finds even when no phone sends again.
//
// Locks: mu_ guards the uploads, the sweep's timer and the closed flag; no callback runs under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/clock/clock.h"

namespace quiv::families {

inline constexpr size_t kMaxPhoneUploads = 4;  // in progress at once, per phone
inline constexpr std::chrono::seconds kUploadIdle{120};
inline constexpr std::chrono::seconds kUploadSweep{60};

class PhoneUploads : public std::enable_shared_from_this<PhoneUploads> {
 public:
  // give_back: run after uploads were dropped unfinished, once their bytes are freed, so that the
  // memory they held goes back to the system (a detached phone's four 10 MiB uploads stay resident
  // otherwise); the allocator's trim when none is given.
  explicit PhoneUploads(std::shared_ptr<clock::Clock> clock, std::function<void()> give_back = {});

  // One chunk of a message that names an upload id.
  struct Chunk {
    std::string device, upload_id, sid, name, mime;
    int64_t size = 0;
    bool has_size = false;
    int64_t offset = 0;
    bool last = false;
    std::string bytes;
  };
  // A refusal word ("bad_message", "too_long"); else the bytes so far and, after the last chunk, the
  // whole file (the upload is then forgotten).
  struct Taken {
    std::string why;
    bool done = false;
    size_t received = 0;
    std::string file;
  };
  Taken Take(Chunk c);
  void Forget(const std::string& device, const std::string& upload_id);
  // Every upload of that phone.
  void DropDevice(const std::string& device);
  // Forgets the uploads whose latest chunk is more than kUploadIdle old.
  void Sweep();
  // The bytes the unfinished uploads hold, and how many there are.
  size_t HeldBytes();
  size_t Count();
  // Drops every upload and stops the sweep; later chunks are refused "bad_message".
  void Close();

 private:
  struct Upload {
    std::string sid, name, mime;
    int64_t size = 0;
    std::string buf;
    base::Time at{};
  };
  // Moves the uploads that are due out into `gone` (freed, and the memory given back, after mu_).
  void SweepLocked(base::Time now, std::vector<Upload>& gone);
  // Frees what was dropped, outside mu_, and gives the memory back when bytes were held.
  void Free(std::vector<Upload>& gone);
  // Arms the next sweep while uploads are held and none is armed.
  void ArmLocked();

  std::shared_ptr<clock::Clock> clock_;
  std::function<void()> give_back_;
  std::mutex mu_;
  std::map<std::string, Upload> uploads_;  // by device id, "/" and upload id
  std::shared_ptr<clock::Timer> sweep_;
  bool closed_ = false;
};

}  // namespace quiv::families
