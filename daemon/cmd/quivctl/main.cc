#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cmd/quivctl/ctl.h"

int main(int argc, char** argv) {
  // A reader that goes away must never kill a hook with a signal.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool hook = !args.empty() && (args[0] == "hook" || args[0] == "shellhook");
  if (hook) {
    // The hook commands never fail their caller, whatever goes wrong inside.
    std::set_terminate([] { std::_Exit(0); });
  }
  try {
    return quiv::quivctl::Run(args, 0, 1, 2);
  } catch (...) {
    return hook ? 0 : 1;
  }
}
