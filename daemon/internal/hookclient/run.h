// The two hook commands of quivctl. Both never fail their caller: whatever happens they return 0 and
// print nothing but a decision, so an agent or a shell whose hook finds no daemon carries on as if the
// hook did not exist.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::hookclient {

struct HookWord {
  std::string_view word;
  std::string_view event;
  std::chrono::seconds budget;
};
// The 15 hook words; nullptr for a word that is not one (matched exactly).
const HookWord* EventForSlug(std::string_view word);
inline constexpr size_t kMaxHookInput = 33554432;  // 32 MiB
inline constexpr size_t kMaxSessionID = 128;

// The seam between the hook logic and the socket.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual base::Result<nlohmann::json> Hook(const base::Context& ctx, const nlohmann::json& params) = 0;
  virtual void Close() = 0;
};
using Dialer = std::function<base::Result<std::unique_ptr<Caller>>(const base::Context& ctx)>;

// Runs `quivctl hook <word>`: reads the document from in_fd, writes a decision to out_fd. Always 0.
int Run(std::string_view word, int in_fd, int out_fd, Dialer dial = nullptr,
        std::shared_ptr<clock::Clock> clk = nullptr);

class ShellCaller {
 public:
  virtual ~ShellCaller() = default;
  virtual base::Status Shellhook(const base::Context& ctx, const nlohmann::json& params) = 0;
  virtual void Close() = 0;
};
using ShellDialer = std::function<base::Result<std::unique_ptr<ShellCaller>>(const base::Context& ctx)>;
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

inline constexpr size_t kMaxShellArgs = 8;
inline constexpr size_t kMaxSid = 64;
inline constexpr size_t kMaxCommandBytes = 1048576;

// Runs `quivctl shellhook <args...>`. Never sends the command text, only its digest. Always 0.
int RunShell(const std::vector<std::string>& args, int in_fd, ShellDialer dial = nullptr,
             EnvReader env = nullptr);

// The params of the wb.shellhook call for the given arguments and standard input, or nullopt when
// the run ends without a call. Exposed for tests.
std::optional<nlohmann::json> ShellParams(const std::vector<std::string>& args, int in_fd,
                                          const EnvReader& env);

}  // namespace quiv::hookclient
