// Figures of the face reads against plain git on the same repository in the same run: the changes of
// 60 changed files beside `git diff --numstat HEAD`, and file completion in a folder of 10,000 files
// beside `git ls-files`, each a median of 20. Run by hand:
//   family_workbench_test --gtest_also_run_disabled_tests --gtest_filter='FaceReadsBench.*'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/families/workbench/facereads.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/proc.h"

namespace quiv::families {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Runs f n times and returns the element at n / 2 of the sorted times: for 20 runs that is index
// 10, the upper of the two middle values. n must be at least 1, or the index falls outside an
// empty vector.
template <class F>
double MedianMs(int n, F f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = Steady::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Runs git with a fixed identity and neither system nor global settings, so the machine's own
// configuration cannot change the figures. The assertion returns from this helper only: a failed
// command marks the test failed, but the caller carries on.
void Plain(const std::string& dir, const std::string& home, std::vector<std::string> args) {
  workbench::ProcSpec s;
  s.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
           "LC_ALL=C"};
  s.dir = dir;
  auto r = workbench::Run(s, std::chrono::minutes(2), base::Context(), 64u << 20);
  ASSERT_TRUE(r && r->Ok()) << args[0];
}

TEST(FaceReadsBench, DISABLED_ChangesAndCompletionAgainstPlainGit) {
  char tmpl[] = "/tmp/facereads-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  workbench::SetGitWorkDir(root + "/gitwork");
  std::string repo = root + "/repo";
  fs::create_directories(repo);
  Plain(repo, root, {"init", "-q"});
  // Spreads the files over 100 folders of 100 each: file 9900 lands in d99 as f9900.txt.
  for (int i = 0; i < 10000; ++i) {
    std::string d = repo + "/d" + std::to_string(i / 100);
    fs::create_directories(d);
    std::ofstream(d + "/f" + std::to_string(i) + ".txt") << "line\n" << i << "\n";
  }
  Plain(repo, root, {"add", "-A"});
  Plain(repo, root, {"commit", "-qm", "base"});
  // File i * 100 lies in folder di, because 5900 / 100 is 59, so this appends one line to the
  // first file of each of 60 folders.
  for (int i = 0; i < 60; ++i)
    std::ofstream(repo + "/d" + std::to_string(i) + "/f" + std::to_string(i * 100) + ".txt", std::ios::app)
        << "more\n";

  workbench::Record rec;
  rec.sid = "s1";
  rec.kind = "claude";
  rec.cwd = repo;
  FaceReadsConfig fc;
  fc.enabled = [] { return true; };
  // Holds rec by reference and ignores the sid, so rec must live as long as the reads do.
  fc.session = [&](const std::string&) -> base::Result<workbench::Record> { return rec; };
  phonereads::Completer comp;
  // Copied from fc before fc is moved into the reads below. The git, items and audit fields stay
  // unset: changes then use the default runner, and no row is written.
  comp.sessions = fc.session;
  comp.home = root;
  comp.git = workbench::DefaultGit;
  fc.complete = std::move(comp);
  auto reads = std::make_shared<FaceReads>(std::move(fc));
  std::map<std::string, rpc::Handler> handlers;
  auto keep = std::make_shared<const int>(0);
  Binder b([&](std::string m, rpc::Handler h) { handlers[m] = std::move(h); }, keep);
  reads->BindParity(b);
  reads->BindReads(b);
  // Calls the bound handler directly, so the time includes decoding and encoding but no transport.
  // An unbound method throws from at().
  auto call = [&](const std::string& method, const std::string& params) {
    rpc::Call c(rpc::Call::Context{}, method, params, rpc::ClientInfo{});
    auto r = handlers.at(method)(c);
    ASSERT_TRUE(r.has_value());
  };
  call("wb.changes.get", R"({"sid":"s1"})");  // the shadow folder and the attribute verdict, once
  double ours = MedianMs(20, [&] { call("wb.changes.get", R"({"sid":"s1"})"); });
  // This side pays for starting a git process on each run too, so the ratio compares whole reads.
  double plain = MedianMs(20, [&] { Plain(repo, root, {"diff", "--numstat", "HEAD"}); });
  std::printf(
      "wb.changes.get (60 changed of 10,000): %.1f ms, git diff --numstat HEAD %.1f ms, ratio %.2f (goal "
      "1.5)\n",
      ours, plain, ours / plain);
  // The names beginning with f99 are f99, f990 to f999 and f9900 to f9999, 111 of the 10,000
  // files.
  double comp_ours =
      MedianMs(20, [&] { call("wb.complete", R"({"sid":"s1","kind":"file","prefix":"f99"})"); });
  double comp_plain = MedianMs(20, [&] { Plain(repo, root, {"ls-files"}); });
  std::printf("wb.complete file (10,000 files): %.1f ms, git ls-files %.1f ms, ratio %.2f (goal 2)\n",
              comp_ours, comp_plain, comp_ours / comp_plain);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quiv::families
