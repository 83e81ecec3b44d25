// Outside programs for the acting hands, always run by argv and never through a shell: ExecRunner
// runs one command line with a fixed environment, a time limit, a cap on the output it keeps and a
// process group of its own that is killed on every way out; ArgvOpener runs the desktop's opener on
// top of it to open a link, open a file with its default application or show a file in its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::acthand {

inline constexpr int64_t kDefaultMaxOutput = 65536;
inline constexpr std::chrono::seconds kDefaultTimeout{60};
// How long the output of an ended child is still read while something it started holds the pipe.
inline constexpr std::chrono::seconds kWaitDelay{2};

struct Spec {
  std::vector<std::string> argv;  // a name without "/" is looked up on the daemon's PATH
  std::string dir;                // empty: the daemon's own
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  clock::Duration timeout{0};     // below 1 ns: 60 s
  int64_t max_output = 0;         // below 1: 65,536
  std::string name;               // the kill's name; empty: "child"
};

struct Out {
  int exit_code = 0;
  std::string output;  // standard output and error in the order written, invalid UTF-8 runs as U+FFFD
  int64_t output_bytes = 0;
  bool truncated = false;
  bool timed_out = false;
  bool cancelled = false;
  std::string signal;
  int64_t duration_ms = 0;
};
nlohmann::json ToJson(const Out& o);

class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<Out> Run(const base::Context& ctx, const Spec& spec) = 0;
};

class ExecRunner : public Runner {
 public:
  // Given a name and a kill, registers the kill and returns its removal.
  using Killers = std::function<std::function<void()>(const std::string& name, std::function<void()> kill)>;

  explicit ExecRunner(Killers killers = nullptr, std::shared_ptr<clock::Clock> clk = nullptr);
  base::Result<Out> Run(const base::Context& ctx, const Spec& spec) override;

 private:
  Killers killers_;
  std::shared_ptr<clock::Clock> clk_;
};

// The Node's file opener.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual base::Status OpenFile(const base::Context& ctx, const std::string& kind,
                                const std::string& path) = 0;
  virtual base::Status OpenURI(const base::Context& ctx, const std::string& kind,
                               const std::string& link) = 0;
  virtual base::Status Reveal(const base::Context& ctx, const std::string& kind, const std::string& path) = 0;
};

inline constexpr const char* kDefaultOpener = "/usr/bin/xdg-open";

class ArgvOpener : public FileOpener {
 public:
  // Asks the file manager to show one file:// item; an error sends Reveal to the folder instead.
  using ShowItems = std::function<base::Status(const base::Context& ctx, const std::string& uri)>;

  // bin empty: kDefaultOpener; show_items null: the session bus's file manager.
  ArgvOpener(std::shared_ptr<Runner> runner, std::string bin = "", ShowItems show_items = nullptr);

  base::Status OpenFile(const base::Context& ctx, const std::string& kind, const std::string& path) override;
  base::Status OpenURI(const base::Context& ctx, const std::string& kind, const std::string& link) override;
  base::Status Reveal(const base::Context& ctx, const std::string& kind, const std::string& path) override;

  // The opener's environment: PATH and LANG, and what a desktop opener needs from the daemon's own.
  static std::vector<std::string> Environment();
  // The file:// address of an absolute path.
  static std::string FileURI(const std::string& path);

 private:
  base::Status RunOpener(const base::Context& ctx, std::vector<std::string> args);

  std::shared_ptr<Runner> runner_;
  std::string bin_;
  ShowItems show_items_;
};

// ShowItems over the session bus (org.freedesktop.FileManager1).
base::Status BusShowItems(const base::Context& ctx, const std::string& uri);

}  // namespace quiv::acthand
