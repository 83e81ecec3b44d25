// The one reader of the daemon's state files: the small JSON files it keeps in its own folders and
// reads back at start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace quiv::base {

// The most a state file may hold unless its reader says otherwise. The daemon's state files are a
// few kilobytes; this only keeps a planted or runaway file from being taken into memory.
inline constexpr size_t kStateFileCap = 16u << 20;

// Reads a file the daemon keeps its own state in. Unlike ReadFile it never waits and never follows
// a link: the open is non-blocking and refuses a symbolic link at the last step, and only a regular
// file of at most max_bytes is read, so a named pipe, a device, a folder or a link planted in its
// place is an answer at once (an error that Is kErrNotRegular), not a hang. A missing file Is
// kErrNotExist; one larger than max_bytes Is kErrTooLarge. Every error text names the path.
Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes = kStateFileCap);

// Opens a log the daemon appends its own records to (created with `mode` when missing) without
// waiting and without following a link: a named pipe, a folder or a link in its place is an error
// that Is kErrNotRegular, so that an open for writing never blocks on a pipe that nobody reads.
Result<UniqueFd> OpenStateLogForAppend(const std::string& path, mode_t mode = 0600);

// What ReadStateFile found in a state file's place when it was not a regular file (a named pipe, a
// folder, a link, a device, a socket).
inline const Error kErrNotRegular = Error::Sentinel("not a regular file");
// A state file larger than its reader's cap.
inline const Error kErrTooLarge = Error::Sentinel("file is too large");

}  // namespace quiv::base
