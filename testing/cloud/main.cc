// testcloud: the test cloud as a program, for black-box tests of the daemon's test build.
//
//   testcloud [--ca-file PATH] [--hosts-file PATH] [--models-dir DIR] [--threads N]
//             [--identity-api-key K] [--oauth-client-id ID] [--oauth-client-secret S]
//
// Prints its addresses as one JSON line on standard output, then serves until SIGINT or SIGTERM.
// "hosts" in that line maps the picture and storage names the test build dials to the addresses
// that serve them; --hosts-file writes the same map as the test build's --rig-hosts file.
// The "control" address serves the control API: POST /script, GET /log, POST /reset, POST /state/...
// The "models" service serves the files of --models-dir as POST /models/serve scripts them.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/files.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/testcloud.h"

int main(int argc, char** argv) {
  using quiv::testcloud::Cloud;
  quiv::testcloud::Config config;
  config.control_api = true;
  std::string ca_file, hosts_file;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    size_t dashes = flag.find_first_not_of('-');
    flag = (dashes == 1 || dashes == 2) ? flag.substr(dashes) : "?";
    std::string value;
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (flag != "help" && i + 1 < argc) {
      value = argv[++i];
    }
    if (flag == "ca-file") {
      ca_file = value;
    } else if (flag == "hosts-file") {
      hosts_file = value;
    } else if (flag == "models-dir") {
      config.models_dir = value;
    } else if (flag == "threads") {
      config.threads = std::atoi(value.c_str());
    } else if (flag == "identity-api-key") {
      config.identity_api_key = value;
    } else if (flag == "oauth-client-id") {
      config.oauth_client_id = value;
    } else if (flag == "oauth-client-secret") {
      config.oauth_client_secret = value;
    } else {
      std::fprintf(stderr,
                   "usage: testcloud [--ca-file PATH] [--hosts-file PATH] [--models-dir DIR] [--threads N] "
                   "[--identity-api-key K] [--oauth-client-id ID] [--oauth-client-secret S]\n");
      return flag == "help" ? 0 : 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cloud = Cloud::Start(config);
  if (!cloud) {
    std::fprintf(stderr, "testcloud: %s\n", cloud.error().what());
    return 1;
  }
  auto addresses = (*cloud)->Addresses();
  if (!ca_file.empty()) {
    if (auto st = quiv::base::WriteFileAtomic(ca_file, (*cloud)->CaPem(), 0644); !st) {
      std::fprintf(stderr, "testcloud: %s\n", st.error().what());
      return 1;
    }
    addresses["ca_file"] = ca_file;
  }
  addresses["hosts"] = quiv::testcloud::HostMap(**cloud);
  if (!hosts_file.empty()) {
    if (auto st = quiv::base::WriteFileAtomic(hosts_file, quiv::testcloud::HostMapText(**cloud), 0644); !st) {
      std::fprintf(stderr, "testcloud: %s\n", st.error().what());
      return 1;
    }
    addresses["hosts_file"] = hosts_file;
  }
  std::string line = addresses.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  cloud->reset();
  return 0;
}
