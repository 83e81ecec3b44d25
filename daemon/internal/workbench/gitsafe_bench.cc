// Figures of the safe git runner against plain git in the same repository and the same run: a
// 50,000-file repository with 20 changed files (status, diff --numstat, the index copy's share, the
// attribute scan cold beside ls-files -z) and a full diff of one 5,000-line file. Run by hand:
//   workbench_test --gtest_also_run_disabled_tests --gtest_filter='GitSafeBench.*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/workbench/gitsafe.h"
#include "internal/workbench/proc.h"

namespace quiv::workbench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The two medians of a and b run in turns, so that a machine whose load drifts weighs on both alike.
template <class A, class B>
std::pair<double, double> PairedMs(int n, A a, B b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < n; ++i) {
    // One clock reading both ends a's sample and starts b's, so nothing is run between the two
    // halves of a round.
    auto t0 = Steady::now();
    a();
    auto t1 = Steady::now();
    b();
    auto t2 = Steady::now();
    ta.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    tb.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  return {Median(ta), Median(tb)};
}

// Takes its rounds back to back, with no partner run between them. The clock stops before
// push_back, so growing the vector is not counted, and n must be at least 1 for Median.
template <class F>
double MedianMs(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = Steady::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
  }
  return Median(t);
}

// The test must set home before the first Plain call, because Spec copies it into git's
// environment.
struct Bench {
  std::string root, home;
  ProcSpec Spec(const std::string& dir, std::vector<std::string> args) {
    ProcSpec s;
    s.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    // System and global git settings are shut out, so the figures do not depend on how the
    // machine's user has set up git.
    s.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
             "LC_ALL=C"};
    s.dir = dir;
    return s;
  }
  // Without input the command goes through Run; with input it is spawned here, fed and reaped by
  // hand. The assertions require a void function, and a failing one leaves only this helper, not
  // the calling test.
  void Plain(const std::string& dir, std::vector<std::string> args, const std::string& in = "") {
    if (in.empty()) {
      auto r = Run(Spec(dir, args), std::chrono::minutes(2), base::Context(), 64u << 20);
      ASSERT_TRUE(r && r->Ok()) << args[0];
      return;
    }
    ProcSpec s = Spec(dir, args);
    s.pipe_in = true;
    auto c = Spawn(s);
    ASSERT_TRUE(c.has_value());
    base::WriteAll(c->in.get(), in);
    // End of input tells git that no more is coming; with the pipe still open it would wait, and
    // the read loop below would not end.
    c->in.reset();
    std::string drain;
    char buf[4096];
    while (read(c->out.get(), buf, sizeof buf) > 0) {
    }
    int st = 0;
    waitpid(c->pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
};

TEST(GitSafeBench, DISABLED_FiftyThousandFilesAndOneLongDiff) {
  Bench b;
  std::string t = (fs::temp_directory_path() / "gitsafe-bench-XXXXXX").string();
  b.root = mkdtemp(t.data());
  b.home = b.root;
  std::string r = b.root + "/repo";
  fs::create_directories(r);
  b.Plain(r, {"init", "-q"});
  // One commit of 50,000 files in 500 folders, through fast-import.
  std::string fi = "commit refs/heads/master\ncommitter t <t@example.com> 1700000000 +0000\ndata 4\nbig\n";
  // File i lands in folder i / 100, so file 12345 is d123/f12345.txt and each of the 500 folders
  // holds 100 files.
  for (int i = 0; i < 50000; ++i) {
    std::string body = "file " + std::to_string(i) + "\n";
    // The data count covers the body alone: "file 7\n" is announced as 7 bytes, and the newline
    // added after it is outside the count.
    fi += "M 100644 inline d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt\ndata " +
          std::to_string(body.size()) + "\n" + body + "\n";
  }
  std::string long_file;
  for (int i = 0; i < 5000; ++i) long_file += "line " + std::to_string(i) + " of the long file\n";
  fi += "M 100644 inline long.txt\ndata " + std::to_string(long_file.size()) + "\n" + long_file + "\n";
  b.Plain(r, {"fast-import", "--quiet"}, fi);
  // fast-import writes objects and the branch but no index or work tree; the checkout creates
  // both.
  b.Plain(r, {"checkout", "-q", "-f", "master"});
  for (int i = 0; i < 20; ++i) {
    // The two factors keep folder and file in step: i = 19 appends to d133/f13300.txt, a tracked
    // file, since 13300 / 100 is 133.
    std::ofstream(r + "/d" + std::to_string(i * 7) + "/f" + std::to_string(i * 700) + ".txt", std::ios::app)
        << "x\n";
  }
  std::string changed;
  // Even lines are replaced and odd ones kept, so 2,500 separate lines differ. The text is written
  // to long.txt only after the small-change reads are timed.
  for (int i = 0; i < 5000; i += 2)
    changed +=
        "changed " + std::to_string(i) + "\n" + "line " + std::to_string(i + 1) + " of the long file\n";
  // Settle the index so plain git does not rewrite it on every run.
  b.Plain(r, {"status", "--porcelain"});

  GitRunnerConfig c;
  c.work_dir = b.root + "/work";
  GitRunner runner(c);
  const int n = 15;
  auto plain = [&](std::vector<std::string> args) { return MedianMs(n, [&] { b.Plain(r, args); }); };
  // Ours and plain git in turns.
  auto paired = [&](std::vector<std::string> args) {
    return PairedMs(
        n, [&] { ASSERT_TRUE(runner.Git(r, args).has_value()); }, [&] { b.Plain(r, args); });
  };
  // An untimed read first, so that preparing the work folder and listing the tracked folders do
  // not fall into the first timed round.
  ASSERT_TRUE(runner.Git(r, {"status"}).has_value());
  auto [st_ours, st_plain] = paired({"status", "--porcelain"});
  auto [ns_ours, ns_plain] = paired({"diff", "--numstat"});
  std::string idx = r + "/.git/index";
  double copy = MedianMs(n, [&] {
    base::UniqueFd s(open(idx.c_str(), O_RDONLY)),
        d(open((b.root + "/idx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ssize_t left = static_cast<ssize_t>(fs::file_size(idx));
    // copy_file_range may copy less than it was asked for, hence the loop over what is left.
    while (left > 0) {
      ssize_t k = copy_file_range(s.get(), nullptr, d.get(), nullptr, static_cast<size_t>(left), 0);
      if (k <= 0) break;
      left -= k;
    }
  });
  double scan_cold = MedianMs(5, [&] {
    // A new runner has no verdict and no folder list, so each round pays for the whole scan;
    // rev-parse itself adds little.
    GitRunner fresh(c);
    ASSERT_TRUE(fresh.Git(r, {"rev-parse", "HEAD"}).has_value());
  });
  double rev_plain = plain({"rev-parse", "HEAD"});
  double ls_plain = plain({"ls-files", "-z"});
  std::ofstream(r + "/long.txt") << changed;
  auto [long_ours, long_plain] = paired({"diff", "--", "long.txt"});
  std::printf("status --porcelain: %.1f ms, plain %.1f ms, ratio %.2f (goal 1.25)\n", st_ours, st_plain,
              st_ours / st_plain);
  std::printf("diff --numstat: %.1f ms, plain %.1f ms, ratio %.2f (goal 1.25)\n", ns_ours, ns_plain,
              ns_ours / ns_plain);
  std::printf("index copy (%ju bytes): %.2f ms, %.0f%% of the status read\n",
              static_cast<uintmax_t>(fs::file_size(idx)), copy, 100 * copy / st_ours);
  std::printf(
      "cold attribute scan + rev-parse: %.1f ms; plain rev-parse %.1f ms, plain ls-files -z %.1f ms\n",
      scan_cold, rev_plain, ls_plain);
  std::printf("diff of a 5,000-line file: %.1f ms, plain %.1f ms, ratio %.2f (goal 1.15)\n", long_ours,
              long_plain, long_ours / long_plain);
  fs::remove_all(b.root);
}

}  // namespace
}  // namespace quiv::workbench

namespace quiv::workbench {
namespace {

// The cold attribute scan alone, on a repository named by GITSAFE_BENCH_REPO (for profiling by hand).
TEST(GitSafeBench, DISABLED_ColdScanOfAGivenRepository) {
  const char* repo = getenv("GITSAFE_BENCH_REPO");
  // The skip returns from the test before a temporary folder is made.
  if (!repo) GTEST_SKIP() << "GITSAFE_BENCH_REPO names no repository";
  std::string t = (fs::temp_directory_path() / "gitsafe-scan-XXXXXX").string();
  std::string work = mkdtemp(t.data());
  GitRunnerConfig c;
  c.work_dir = work + "/work";
  double cold = MedianMs(5, [&] {
    GitRunner fresh(c);
    ASSERT_TRUE(fresh.Git(repo, {"rev-parse", "HEAD"}).has_value());
  });
  GitRunner warm(c);
  // This read fills the verdict cache before the hot rounds; a verdict is reused only within its
  // second, so they measure the cached path while they fit in it.
  ASSERT_TRUE(warm.Git(repo, {"rev-parse", "HEAD"}).has_value());
  double hot = MedianMs(5, [&] { ASSERT_TRUE(warm.Git(repo, {"rev-parse", "HEAD"}).has_value()); });
  std::printf("rev-parse with a cold scan %.1f ms, with the verdict cached %.1f ms\n", cold, hot);
  fs::remove_all(work);
}

}  // namespace
}  // namespace quiv::workbench
