/*
 * Supplies the app's name, log file and configuration directory, treating each channel other than
 * exactly "release" as a test build with a name and log of its own.
 */
#include "internal/app/app.h"
#include "internal/paths/paths.h"

#ifndef QUIV_BUILD_CHANNEL
#define QUIV_BUILD_CHANNEL "test"
#endif

namespace quiv::app {

std::string_view BuildChannel() { return QUIV_BUILD_CHANNEL; }

std::string AppName(std::string_view channel) {
  return channel == "release" ? "Quivlets Node" : "Quivlets Node (test)";
}

std::string LogFileName(std::string_view channel) {
  return channel == "release" ? "shell.log" : "shell-test.log";
}

std::string SupportDir(std::string_view app_name, const Env& env) {
  auto config = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over like an unset one, and HOME decides.
  if (config && !config->empty() && (*config)[0] == '/') return paths::Join({*config, app_name});
  auto home = env("HOME");
  if (!home || home->empty()) return {};
  return paths::Join({*home, ".config", app_name});
}

}  // namespace quiv::app
