// Save, Load and Delete of the key envelope through the real Secret Service (gnome-keyring in a
// private session bus and home folder, so no desktop keyring is touched), and a key holder's unlock
// end to end (a fresh vault's probe, read, open and check), each as median and p99 of 200 runs,
// against the 4 s bound the daemon puts on every keyring call.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/random.h"
#include "internal/keys/holder.h"
#include "internal/keystore/choose.h"

namespace quiv::keystore {
namespace {

// Set by the session script, it tells the second start of this program to measure instead of
// setting up.
constexpr const char* kInSession = "QUIV_KEYSTORE_BENCH_IN_SESSION";
constexpr int kRuns = 200;

// Single-quotes a word for the shell. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Needs at least one sample. With 200 sorted runs the median is index 100, the upper of the two
// middle values, and p99 is index 198, the second slowest. Dividing by 40 gives the percentage of
// 4000 ms, so 20 ms prints as 0.50%.
void Report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%-28s median %8.3f ms   p99 %8.3f ms   (bound 4000 ms: p99 is %.2f%% of it)\n",
              (std::string(name) + ":").c_str(), median, p99, p99 / 40.0);
}

// `before` runs ahead of every sample and outside its timing. One failed run ends the program, so
// the figures hold successful calls only.
template <class F>
std::vector<double> Time(F f, const std::function<void()>& before = {}) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    if (before) before();
    const auto start = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return ms;
}

keys::Record MakeRecord() {
  const std::string priv = base::RandomBytes(32);
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  // Computed from the private key so that the two form a matching pair; the other keys are random.
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(base::RandomBytes(32));
  r.health_key = keys::SecureBytes::LockedFrom(base::RandomBytes(32));
  r.created = "2025-06-01T00:00:00Z";
  return r;
}

int InSession() {
  auto executor = std::make_shared<clock::PoolExecutor>();
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/tmp/keystore-bench-XXXXXX";
  const std::string config = ::mkdtemp(tmpl);
  ChooseOptions o;
  o.config_dir = config;
  o.service = "com.quivlets.node.bench";
  o.executor = executor;
  Choice choice = ChooseVault(o);
  // The first three measurements call the blob directly with an envelope encoded once beforehand,
  // so they time the store and not the encoding.
  Blob& blob = choice.vault->BlobOf();
  keys::Record rec = MakeRecord();
  auto envelope = EncodeEnvelope(1, "plain", "", EncodePayload(rec)->view());

  std::printf("key store: %s (%s), %d runs each\n", choice.vault->Store().c_str(), choice.why.c_str(), kRuns);
  Report("Save", Time([&] { return static_cast<bool>(blob.Save(envelope.view())); }));
  // Relies on the item the Save runs left behind, so it must come after them and before the Delete
  // runs.
  Report("Load", Time([&] { return static_cast<bool>(blob.Load()); }));
  // Each Delete gets a freshly saved item, and that save is not timed.
  Report("Delete",
         Time([&] { return static_cast<bool>(blob.Delete()); }, [&] { (void)blob.Save(envelope.view()); }));
  // The Delete runs left the store empty, and the unlock below needs a record to find.
  if (!choice.vault->Write(7, rec)) return 1;
  // A new vault and holder for every run, so no state carries over from the run before. Finding
  // the holder locked first shows that the record was seen but not yet opened.
  Report("holder unlock end to end", Time([&] {
           Choice fresh = ChooseVault(o);
           keys::MemoryHolder holder(fresh.vault,
                                     keys::MemoryHolderOptions{std::chrono::seconds(10), {}, executor});
           return holder.State() == keys::State::kLocked && holder.Unlock() &&
                  holder.State() == keys::State::kUnlocked;
         }));
  (void)choice.vault->Erase();
  executor->Drain();
  return 0;
}

}  // namespace
}  // namespace quiv::keystore

// Plays two roles: the first start builds a private home and session and runs itself again inside
// it; the second finds the variable set and does the measuring.
int main(int, char** argv) {
  if (std::getenv(quiv::keystore::kInSession)) return quiv::keystore::InSession();
  char tmpl[] = "/tmp/keystore-bench-home-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string home = dir + "/home", run = dir + "/run", script = dir + "/in-session.sh";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(run.c_str(), 0700);
  {
    // The inner block closes the stream, so the script is fully on disk before the shell reads it.
    std::ofstream f(script);
    f << "set -u\nexport HOME=\"$1\" XDG_RUNTIME_DIR=\"$2\" XDG_DATA_HOME=\"$1/.local/share\" "
         "XDG_CONFIG_HOME=\"$1/.config\"\n"
         "printf '%s' quiv-bench-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null || "
         "exit 97\n"
         "export "
      << quiv::keystore::kInSession << "=1\nexec \"$3\"\n";
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  // readlink adds no terminator, which is why one byte of the buffer was held back.
  self[n] = '\0';
  const std::string cmd = "dbus-run-session -- /bin/sh " + quiv::keystore::Quote(script) + " " +
                          quiv::keystore::Quote(home) + " " + quiv::keystore::Quote(run) + " " +
                          quiv::keystore::Quote(self);
  const int rc = std::system(cmd.c_str());
  // The folder is removed whether or not the run succeeded; the result was kept in rc first.
  std::system(("rm -rf " + quiv::keystore::Quote(dir)).c_str());
  return rc == 0 ? 0 : 1;
}
