// Figures of the consent against their floors in the same run (medians):
// - Sanitize and Redact of 8 MiB of agent output (the stand-in agent's lines, ANSI colour, secrets
//   sprinkled) against one RE2 PartialMatch pass of a single literal over the same buffer;
// - a sealed save (encode, HMAC, exclusive temporary file, fsyncs, rename, the generation stored in a
//   file store) against the same stores of the same bytes in the same order, and beside a bare write,
//   fsync, rename and folder fsync of the file alone;
// - one pass over a megabyte of each worst shape against a quarter of it (a linear pass takes four
//   times as long, a quadratic one sixteen) and against a plain byte loop over the megabyte;
// - AuditTail of a full log (five files of about 1 MiB) against reading and splitting the same files.
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/consent/consent.h"
#include "internal/consent/sanitize.h"
#include "internal/consent/worst_shapes.h"

namespace {

using namespace quiv;
namespace fs = std::filesystem;

// The medians of a subject and its floor, run in turns, so that both see the same machine: on a
// shared disk the fsync time alone moves tenfold from one minute to the next.
std::pair<double, double> MediansMs(int runs, const std::function<void()>& subject,
                                    const std::function<void()>& floor) {
  std::vector<double> a, b;
  auto time = [](const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < runs; i++) {
    a.push_back(time(subject));
    b.push_back(time(floor));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

std::string AgentOutput(size_t size) {
  const std::vector<std::string> lines = {
      "\x1b[1;32m●\x1b[0m agent: prompt taken",
      "\x1b[36mRead\x1b[0m(src/internal/consent/consent_state.cc)",
      "  ⎿  Read 212 lines (ctrl+r to expand)",
      "\x1b[33mBash\x1b[0m(git log --oneline -5)",
      "  ⎿  3f786850e387550fdab836ed7e6dc881de23001b consent: the sealed file",
      "Allow Bash?\r\n\x1b[2K❯ 1. Yes\n  2. No",
      "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwx' https://api.example.test/v1/items",
      "\x1b[31merror\x1b[0m: expected ';' after expression at consent.cc:42:7",
      "The tests pass; 33 of 33 in 12.4 s. Next: the family over the socket.",
  };
  std::string out;
  for (size_t i = 0; out.size() < size; i++) out += lines[i % lines.size()] + "\n";
  return out;
}

class NoSessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string&) const override { return base::Fail("none"); }
  std::vector<workbench::Record> List() const override { return {}; }
  base::Status SendBytes(const std::string&, std::string_view) override { return {}; }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("none");
  }
  base::Status Stop(const std::string&) override { return {}; }
};

class NoPrompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  base::Status Approve(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return false; }
  void ExpectCompanionText(const std::string&, const std::string&) override {}
  std::string Mode(const std::string&) const override { return ""; }
  std::pair<workbench::Approval, bool> PendingByID(const std::string&) const override { return {{}, false}; }
  std::vector<workbench::Approval> PendingPrompts(const std::string&) const override { return {}; }
  uint64_t PromptGen(const std::string&) const override { return 0; }
  void RefreshChoices(const std::string&) override {}
  int ReleaseHolds(const std::string&) override { return 0; }
  bool TakeDialog(const std::string&) override { return false; }
  bool TypingPaused(const std::string&) const override { return false; }
};

class NoWitness final : public consent::Witness {
 public:
  bool Take(const std::string&, const std::string&, bool) override { return false; }
};

void Texts() {
  std::string text = AgentOutput(8u << 20);
  RE2 literal("needle-that-is-not-there");
  auto pass = [&] { (void)RE2::PartialMatch(text, literal); };
  // Each against the floor of its own turns: the machine's speed can change between the two.
  auto [sanitize_ms, floor_ms] = MediansMs(
      5, [&] { (void)consent::Sanitize(text); }, pass);
  auto [redact_ms, redact_floor_ms] = MediansMs(
      5, [&] { (void)consent::Redact(text); }, pass);
  auto mibs = [&](double ms) { return 8.0 / (ms / 1000.0); };
  std::printf("Sanitize 8 MiB: %.1f MiB/s; literal pass %.1f MiB/s; ratio %.2f (bound 10)\n",
              mibs(sanitize_ms), mibs(floor_ms), sanitize_ms / floor_ms);
  std::printf("Redact 8 MiB: %.1f MiB/s; literal pass %.1f MiB/s; ratio %.2f (bound 8)\n", mibs(redact_ms),
              mibs(redact_floor_ms), redact_ms / redact_floor_ms);
  for (int which = 0; which < consent::testing::kWorstShapes; which++) {
    const std::string big = consent::testing::WorstShape(1u << 20, which);
    const std::string quarter = consent::testing::WorstShape(1u << 18, which);
    auto [big_ms, quarter_ms] = MediansMs(
        7, [&] { (void)consent::Sanitize(big); }, [&] { (void)consent::Sanitize(quarter); });
    double loop_ms = MediansMs(
                         7,
                         [&] {
                           // One multiply and add per byte, each waiting for the last.
                           uint64_t h = 0;
                           for (unsigned char c : big) h = h * 1099511628211ULL + c;
                           volatile uint64_t sink = h;
                           (void)sink;
                         },
                         [] {})
                         .first;
    std::printf(
        "Sanitize 1 MiB of shape %d: %.2f ms; 256 KiB %.2f ms, ratio %.2f (bound 12); byte loop %.2f ms, "
        "ratio %.1f (bound 40)\n",
        which, big_ms, quarter_ms, big_ms / quarter_ms, loop_ms, big_ms / loop_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "--text" measures the text figures alone, "--tail" the audit tail alone and many times over (for a
  // profiler).
  bool text_only = argc > 1 && std::string(argv[1]) == "--text";
  bool tail_only = argc > 1 && std::string(argv[1]) == "--tail";
  if (!tail_only) Texts();
  if (text_only) return 0;

  // Saves.
  fs::path dir = fs::temp_directory_path() / ("consent-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  NoSessions sessions;
  NoPrompts prompts;
  consent::ConsentConfig cfg;
  cfg.dir = (dir / "c").string();
  cfg.clock = std::make_shared<clock::ManualClock>();
  // As the daemon builds it: the generation's store runs on the Node's pool.
  cfg.executor = std::make_shared<clock::PoolExecutor>();
  cfg.witness = std::make_shared<NoWitness>();
  cfg.sessions = &sessions;
  cfg.prompts = &prompts;
  cfg.link = std::make_shared<consent::NoPhones>();
  cfg.seal_key = [] { return base::Result<std::string>(std::string(32, 'k')); };
  std::string gen_file = (dir / "gen").string();
  cfg.seal_gen = [gen_file]() -> base::Result<uint64_t> {
    auto d = base::ReadFile(gen_file);
    if (!d) return base::Fail(d.error());
    return std::stoull(*d);
  };
  cfg.set_seal_gen = [gen_file](uint64_t g) { return base::WriteFileAtomic(gen_file, std::to_string(g)); };
  auto c = consent::NewConsent(cfg);
  if (!c) return 1;
  (void)(*c)->SetLockPolicy(false, "");
  std::string bytes = base::ReadFile(cfg.dir + "/" + consent::kConsentFile).value_or("{}");
  std::string bare = (dir / "bare.json").string();
  auto synced_rename = [&] {
    std::string tmp = bare + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)base::WriteAll(fd, bytes);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), bare.c_str());
  };
  auto bare_save = [&] {
    synced_rename();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  };
  // The save's floor is the same stores as the save makes, in its order, without the consent's own
  // work (the encoding, the seal, the audit row): the file's write, sync and rename, and then its
  // generation's store (a file's, with its own two syncs, on a worker of its own as the daemon's
  // keychain write is, beside the save's so that the save's own generation is left as it is) with the
  // folder's sync made meanwhile. A bare write of the file alone is printed beside it: it does one
  // store where a save that outlives a power loss must make two in turn.
  const std::string floor_gen = (dir / "floor-gen").string();
  clock::PoolExecutor floor_pool;
  auto safe_save = [&] {
    synced_rename();
    std::mutex mu;
    std::condition_variable cv;
    bool stored = false;
    floor_pool.Post([&] {
      (void)base::WriteFileAtomic(floor_gen, "1");
      std::lock_guard<std::mutex> l(mu);
      stored = true;
      cv.notify_one();
    });
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return stored; });
  };
  const int saves = tail_only ? 1 : 100;
  auto [save_ms, floor_ms] = MediansMs(
      saves, [&] { (void)(*c)->SetLockPolicy(false, ""); }, safe_save);
  std::printf(
      "sealed save (with its audit row): %.3f ms; the same file's write, sync and rename, then its "
      "generation's store beside the folder's sync %.3f ms; ratio %.2f (bound 1.5)\n",
      save_ms, floor_ms, save_ms / floor_ms);
  auto [save2_ms, bare_ms] = MediansMs(
      saves, [&] { (void)(*c)->SetLockPolicy(false, ""); }, bare_save);
  std::printf(
      "  beside a bare write+fsync+rename+folder fsync of the file alone (one store, %.3f ms), the save is\n"
      "  %.2f times it\n",
      bare_ms, save2_ms / bare_ms);

  // The audit tail of a full log.
  for (int i = 0; i < 30000; i++) (*c)->Rec("typed", "phone", "s" + std::to_string(i), "", 12, "ok", "");
  auto [tail_ms, split_ms] = MediansMs(
      tail_only ? 200 : 5, [&] { (void)(*c)->AuditTail(0); },
      [&] {
        size_t n = 0;
        for (const char* f : {"workbench-audit.4.jsonl", "workbench-audit.3.jsonl", "workbench-audit.2.jsonl",
                              "workbench-audit.1.jsonl", "workbench-audit.jsonl"}) {
          auto d = base::ReadFile(cfg.dir + "/" + f);
          if (!d) continue;
          for (char ch : *d) n += ch == '\n';
        }
        if (n == 0) std::printf("(no audit lines)\n");
      });
  std::printf("AuditTail of the full log: %.2f ms; read and split %.2f ms; ratio %.2f (bound 3)\n", tail_ms,
              split_ms, tail_ms / split_ms);
  (*c)->Close();
  fs::remove_all(dir);
  return 0;
}
