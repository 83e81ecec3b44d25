// Temporary folders of tests that are gone when the test ends, passing or failing: a run of the
// suite leaves nothing in the machine's temp folder.
//
// TestTempDir makes a folder that the running test owns: it is removed after the test's fixture is
// destroyed (so a process the fixture stops no longer writes into it). Made outside a test (in a
// suite's set-up, or before the tests run) it lives until the end of that suite or of the program.
// TempTree is the same folder as a plain object, removed when it goes out of scope. WhenTestEnds and
// WhenProgramEnds run other clean-ups the same way (a server the binary's tests share).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quiv::testkit {

// Removes a tree without throwing. Folders a test made read-only or mode 000 on purpose are made
// writable again first: without that, a user who is not root cannot empty them. A helper the test
// started may still be taking its own files away while the tree goes (a file gone under the walk),
// so the walk is tried again a few times.
inline void RemoveTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto reopen = [](const fs::path& dir, auto& self) -> void {
    std::error_code ec;
    ::chmod(dir.c_str(), S_IRWXU);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::directory) self(it->path(), self);
    }
  };
  for (int i = 0; i < 50; ++i) {
    if (fs::symlink_status(root, ec).type() == fs::file_type::directory) reopen(root, reopen);
    fs::remove_all(root, ec);
    if (!ec) return;
    ::usleep(10000);
  }
}

// A fresh folder `<temp>/<tag>-XXXXXX`; empty when it cannot be made (a failure is recorded).
inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "testkit: cannot make a temporary folder " << tmpl;
    return {};
  }
  return tmpl;
}

class TempTree {
 public:
  explicit TempTree(const std::string& tag) : path_(MakeTempDir(tag)) {}
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    if (!path_.empty()) RemoveTree(path_);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

namespace tmptree_detail {

// Runs each test's clean-ups at the end of that test, each suite's at its end, the rest at the end
// of the program; only in the process that asked: a forked child that runs on is not their owner.
class Sweeper : public ::testing::EmptyTestEventListener {
 public:
  enum Scope { kTest, kSuite, kProgram };
  void Own(std::function<void()> done, Scope scope) {
    std::lock_guard lock(mu_);
    owned_.push_back({std::move(done), scope, ::getpid()});
  }
  void OnTestEnd(const ::testing::TestInfo&) override { Sweep(kTest); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { Sweep(kSuite); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Sweep(kProgram); }

 private:
  struct Owned {
    std::function<void()> done;
    Scope scope;
    pid_t pid;
  };
  void Sweep(Scope upto) {
    std::vector<Owned> due;
    {
      std::lock_guard lock(mu_);
      for (auto it = owned_.begin(); it != owned_.end();) {
        if (it->scope <= upto) {
          due.push_back(std::move(*it));
          it = owned_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The latest first, as destructors would run.
    for (auto it = due.rbegin(); it != due.rend(); ++it) {
      if (it->pid == ::getpid()) it->done();
    }
  }
  std::mutex mu_;
  std::vector<Owned> owned_;
};

// The listener list owns the sweeper; it is added once, the first time something is owned.
inline Sweeper& TheSweeper() {
  static Sweeper* sweeper = [] {
    auto* s = new Sweeper;
    ::testing::UnitTest::GetInstance()->listeners().Append(s);
    return s;
  }();
  return *sweeper;
}

}  // namespace tmptree_detail

// Runs `done` when the running test ends, after its fixture is destroyed; asked outside a test, at
// the end of the suite being set up, or else at the end of the program.
inline void WhenTestEnds(std::function<void()> done) {
  using tmptree_detail::Sweeper;
  auto* unit = ::testing::UnitTest::GetInstance();
  const Sweeper::Scope scope = unit->current_test_info()    ? Sweeper::kTest
                               : unit->current_test_suite() ? Sweeper::kSuite
                                                            : Sweeper::kProgram;
  tmptree_detail::TheSweeper().Own(std::move(done), scope);
}

// Runs `done` after the last test: for what the binary's tests share and keep to the end.
inline void WhenProgramEnds(std::function<void()> done) {
  tmptree_detail::TheSweeper().Own(std::move(done), tmptree_detail::Sweeper::kProgram);
}

// Removes `path` with everything in it when the running test ends: for a folder a test makes at a
// place of its own choosing.
inline void RemoveWhenTestEnds(std::string path) {
  WhenTestEnds([path = std::move(path)] { RemoveTree(path); });
}

// A fresh folder `<temp>/<tag>-XXXXXX` removed with everything in it when the running test ends.
inline std::string TestTempDir(const std::string& tag) {
  std::string dir = MakeTempDir(tag);
  if (!dir.empty()) RemoveWhenTestEnds(dir);
  return dir;
}

}  // namespace quiv::testkit
