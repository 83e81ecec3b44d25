// The cache's disk operations: every open refuses a link at its last part, every removal walks by
// descriptors and never follows a link or leaves the device it started on, and key files are zeroed
// only when the cache alone owns their bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::pixcache::disk {

enum class ReadResult { kOk, kMissing, kBad };

// Reads a regular file of at most `limit` bytes; a link, folder, special file or a larger file is kBad.
ReadResult ReadSmall(const std::string& path, size_t limit, std::string* out);
// Writes path.w (created exclusively, mode 0600), optionally synchronised, sets its times to the
// fixed time, renames it over path and sets the folder's times; any failure removes path.w.
base::Status WriteAtomic(const std::string& path, std::string_view data, bool sync);
// Sets a file's or folder's times to 2001-01-01 00:00:00 UTC without following a link.
void SetFixedTime(const std::string& path);
// Zeroes a key file in place when it is a regular file of ours with one link; never follows a link.
void OverwriteKey(const std::string& path);
// Removes path with everything below it, walking by descriptors; a link is removed, not followed,
// and no folder on another device is entered. Errors are ignored; true when path is gone.
bool RemoveTree(const std::string& path);
// Zeroes k and k.w, then removes the folder with RemoveTree.
bool DestroyCacheDir(const std::string& dir);
// Whether the parent folder of path is absent or a real folder (not a link).
bool ParentIsFolderOrAbsent(const std::string& path);
// lstat kinds.
bool IsRealFolder(const std::string& path);
bool Exists(const std::string& path);
void Remove(const std::string& path);

}  // namespace quiv::pixcache::disk
