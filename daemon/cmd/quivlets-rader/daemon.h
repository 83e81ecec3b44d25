// The daemon's entry: start-up in its fixed order, the ready line, the wait for SIGINT or SIGTERM
// and the orderly shutdown. Run answers the process's exit code.
#pragma once

namespace quiv::rader {

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNewerSettings = 3;
inline constexpr int kExitRunning = 4;

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts later), so that a
// signal that arrives during start-up waits for the daemon to be ready. Call first thing in main.
void HoldStopSignals();

int Run(int argc, char** argv);

}  // namespace quiv::rader
