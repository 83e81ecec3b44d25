// Measures the add-this-laptop door against the in-process test cloud over TLS on the real clock:
// from the phone's deposit (session and key) to the key unlocked, through an immediate take (what
// auth.add_laptop.take calls), and the settling of the key alone (the "proving" state to "done": open
// the box, the two proof lookups, the three proofs and the install). Median and worst of 20 flows.
// Run: bench/bench_handoff [--quick].
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/egress/egress.h"
#include "internal/handoff/handoff.h"
#include "internal/handoff/rest.h"
#include "internal/keys/errors.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/keys/memory_backend.h"

namespace {

using namespace quiv;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The key store, in memory.
using MemoryBackend = testkeys::MemoryBackend;

// The session the add door opens.
class Session : public handoff::Session {
 public:
  // Returns a copy under the lock, because the service reads the session from executor threads
  // while main replaces it between flows.
  nodeapi::Atom Atom() override {
    std::lock_guard lk(m_);
    return atom_;
  }
  // Always fails, so an unauthorized answer surfaces as an error instead of being hidden by a
  // retry inside the measured time.
  base::Status Refresh(const base::Context&) override { return base::Fail("session: no refresh here"); }
  std::string Token() override {
    std::lock_guard lk(m_);
    return token_;
  }
  // Called by the add door with the new session, and by main with an empty token, which means
  // signed out.
  void Set(std::string token, nodeapi::Atom atom) {
    std::lock_guard lk(m_);
    token_ = std::move(token);
    atom_ = std::move(atom);
  }

 private:
  std::mutex m_;
  std::string token_;
  nodeapi::Atom atom_;
};

// When each flow reached "proving" and "done".
class Watch {
 public:
  // Runs on whichever thread emits progress. All three end states wake Wait, so a flow that fails
  // cannot leave main hanging.
  void Seen(const nodeapi::HandoffProgress& p) {
    std::lock_guard lk(m_);
    if (p.state == "proving") proving_ = Steady::now();
    if (p.state == "done" || p.state == "failed" || p.state == "expired") {
      done_ = Steady::now();
      ok_ = p.state == "done";
      cv_.notify_all();
    }
  }
  // Must run before the next flow opens, or Wait would return at once with the previous flow's
  // end.
  void Reset() {
    std::lock_guard lk(m_);
    done_.reset();
    proving_.reset();
  }
  // The ends of one flow: (proving, done, done ok).
  std::tuple<Steady::time_point, Steady::time_point, bool> Wait() {
    std::unique_lock lk(m_);
    // The predicate also covers a flow that ended before main began to wait.
    cv_.wait(lk, [&] { return done_.has_value(); });
    // A flow that never reached "proving" gets its end time for both, which makes its settling
    // time 0.
    return {proving_.value_or(*done_), *done_, ok_};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Steady::time_point> proving_, done_;
  bool ok_ = false;
};

// Reads a fixture value as text whether it is stored as a string or a number: 7 comes back as "7",
// which std::stoll can parse. The name must exist in the object.
std::string Field(const nlohmann::json& v, const char* name) {
  const auto& f = v[name];
  return f.is_string() ? f.get<std::string>() : f.dump();
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the times by value because it sorts them, and needs at least one. The median is the
// element at size / 2: the third of 5, or the eleventh of 20, the upper of the two middle ones.
void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s median %7.2f ms   max %7.2f ms   (%zu flows)\n", what, ms[ms.size() / 2], ms.back(),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int flows = argc > 1 && std::string(argv[1]) == "--quick" ? 5 : 20;
  std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const nlohmann::json fx = nlohmann::json::parse(ss.str())["keyring"];
  auto unhex = [](const std::string& h) { return base::HexDecode(h).value_or(""); };

  auto started = testcloud::Cloud::Start();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().Text().c_str());
    return 1;
  }
  auto& cloud = *started;
  // The account's public keys and keyring come from the same fixture as the key the phone deposits
  // below; they must belong together for the proofs to pass.
  testcloud::Account a;
  a.id = Field(fx, "atom");
  a.first_name = "Ada";
  a.sign_public_key_b64 = base::Base64StdEncode(unhex(Field(fx, "sign_pub")));
  a.keyring = Field(fx, "text");
  a.amk_generation = std::stoll(Field(fx, "gen"));
  a.encryption_key_b64 = base::Base64StdEncode(unhex(Field(fx, "pub")));
  const std::string user = cloud->state().AddAccount(a);

  egress::Options eo;
  eo.timeout = 5s;
  // The test cloud's certificate comes from its own authority, which the client has to be told to
  // accept.
  eo.extra_roots_pem = cloud->CaPem();
  auto client =
      std::make_shared<apivell::Client>(cloud->Url("api", true), std::make_shared<egress::HttpClient>(eo));
  // One object serves both doors: it is the key-only API and the add door's API.
  auto rest = std::make_shared<handoff::RestAPI>(client);
  auto session = std::make_shared<Session>();
  auto holder = std::make_shared<keys::MemoryHolder>(std::make_shared<MemoryBackend>());
  auto exec = std::make_shared<clock::PoolExecutor>();
  Watch watch;
  handoff::Options o;
  o.api = rest;
  o.session = session;
  o.holder = holder;
  // Kept in a variable of its own because it must be stopped by hand at the end.
  auto real_clock = std::make_shared<clock::RealClock>(exec);
  o.clock = real_clock;
  o.executor = exec;
  handoff::AddOptions add;
  add.api = rest;
  // Captures session by reference, which holds because svc is declared later and therefore
  // destroyed first; the same goes for watch below.
  add.open = [&](const std::string& t, const std::string&, const nodeapi::Atom& atom) -> base::Status {
    session->Set(t, atom);
    return {};
  };
  add.signed_in = [](const nodeapi::Atom&, const std::string&, std::uint64_t) {};
  add.device_id = [] { return std::string("bench-laptop"); };
  add.rotate = []() -> base::Result<std::string> { return std::string("bench-laptop-2"); };
  add.default_label = [] { return std::string(); };
  add.landing = [] { return false; };
  // A constant, since nothing here signs out in the middle of a flow.
  add.generation = [] { return std::uint64_t{1}; };
  o.add = std::move(add);
  handoff::Service svc(std::move(o));
  svc.Bind([&](const nodeapi::HandoffProgress& p) { watch.Seen(p); }, nullptr);

  std::vector<double> to_unlocked, settle;
  testcloud::Phone phone(cloud->state());
  for (int i = 0; i < flows; ++i) {
    // Signs out and drops the key so that each round measures a first-time add rather than a
    // repeat.
    session->Set("", {});
    (void)holder->Forget();
    watch.Reset();
    auto open = svc.OpenAddLaptop(base::Context::Background(), "Bench");
    if (!open) {
      std::fprintf(stderr, "%s\n", open.error().Text().c_str());
      return 1;
    }
    // The phone learns the mailbox and the public key from the QR text alone, as a real one would.
    auto scan = testcloud::Phone::Read(open->qr);
    if (!scan) return 1;
    const std::string token = cloud->state().IssueSession(user, "bench-phone");
    // Both boxes are sealed before the timer starts, so the phone's own encryption is not
    // measured.
    const std::string box =
        testcloud::Phone::Seal(testcloud::Phone::SessionText(token, user), scan->public_key);
    const std::string key =
        testcloud::Phone::Seal(testcloud::Phone::KeyEnvelope(unhex(Field(fx, "amk"))), scan->public_key);
    const auto t0 = Steady::now();
    if (!phone.ApproveAdd(*scan, box, key)) return 1;
    // Takes at once; otherwise the result would mostly show the wait for the next poll.
    if (auto took = svc.TakeNow(open->flow_id); !took) {
      std::fprintf(stderr, "%s\n", took.error().Text().c_str());
      return 1;
    }
    auto [proving, done, ok] = watch.Wait();
    // "done" alone is not enough, because a flow whose key was skipped ends that way too.
    if (!ok || holder->State() != keys::State::kUnlocked) {
      std::fprintf(stderr, "flow %d did not end unlocked\n", i);
      return 1;
    }
    // The end time was taken when the progress arrived, so main's own wake-up is not counted.
    to_unlocked.push_back(Ms(done - t0));
    settle.push_back(Ms(done - proving));
    // Lets leftover tasks, such as mailbox deletions, finish so that they do not slow the next
    // round.
    svc.WaitIdle();
  }
  Report("deposit to unlocked through an immediate take", to_unlocked);
  Report("settle alone (proving to done)", settle);
  // The service closes first, while the clock and the executor its tasks depend on still run; the
  // executor is drained last.
  svc.Close();
  real_clock->Stop();
  exec->Drain();
  return 0;
}
