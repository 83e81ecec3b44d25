// Process identity and spawning with disclaimed responsibility.
//
// These are code-signature and privacy-attribution operations of the Mac. Linux has neither code
// signatures of running processes nor a "responsible process" for privacy permissions, so here each
// one gives its documented answer for a system that lacks the facility: no code object, no
// requirement met, disclaiming unavailable, no responsible process, and a spawn that refuses to start
// anything rather than start it without the disclaim. Only the executable path is real
// (/proc/<pid>/exe). Nothing in the daemon calls these yet.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace quiv::procid {

// Failure codes of Identity.
inline constexpr int kNoCode = 1;
inline constexpr int kNoStaticCode = 3;
inline constexpr int kNoSigningInfo = 4;
inline constexpr int kInvalidStaticCode = 5;
// Spawn's answer when responsibility cannot be disclaimed.
inline constexpr int kNoDisclaim = -1000;

// The code-signing identifier and team of pid (or of the daemon itself): 0, or a failure code; the
// buffers are written only on success. Here always kNoCode.
int Identity(pid_t pid, bool self, char* identifier, std::size_t identifier_size, char* team,
             std::size_t team_size);
// The executable path of pid into buf (NUL-terminated): its length in bytes, or 0 or less on failure
// (also when the path does not fit).
int Path(pid_t pid, char* buf, std::size_t size);
// 1 when pid's code satisfies the maker-anchored requirement for team; here always 0.
int Satisfies(pid_t pid, const char* team);
// 1 when spawning with disclaimed responsibility is possible; here 0.
int DisclaimAvailable();
// The pid responsible for pid, or -1; here -1.
pid_t Responsible(pid_t pid);
// Starts path with disclaimed responsibility: 0 and *child, or an error number; here kNoDisclaim,
// and nothing is started.
int Spawn(const char* path, char* const argv[], char* const envp[], int in, int out, int err, pid_t* child);

// The daemon's own executable (/proc/self/exe).
base::Result<std::string> SelfPath();
// The executable of pid, as text.
base::Result<std::string> PathOf(pid_t pid);

}  // namespace quiv::procid
