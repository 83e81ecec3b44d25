#include "internal/keystore/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/keystore/choose.h"
#include "internal/keystore/keystore_test_util.h"

namespace quiv::keystore {
namespace {

using namespace std::chrono_literals;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The stand-in helper copied into a folder of its own, its mode in the file beside it.
struct StandIn {
  // Declared before bin, which is built from it; both are ready when the constructor body writes
  // the files.
  std::string dir = TempDir("keywrap");
  std::string bin = dir + "/quivlets-keywrap";
  explicit StandIn(const std::string& mode = "ok") {
    WriteFile(bin, ReadFile(KEYWRAP_STANDIN), 0755);
    SetMode(mode);
  }
  // Takes effect at the next start, so one sealer can meet different behaviours in turn.
  void SetMode(const std::string& mode) const { WriteFile(bin + ".mode", mode + "\n"); }
  std::string Log() const { return ReadFile(bin + ".log"); }
  int Starts() const {
    const std::string log = Log();
    // Each start adds one line to the log, so newlines count processes.
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // Only bin is filled in: the time-outs, environment and real clock stay at their defaults unless
  // a test changes them.
  HelperSealer Sealer() const {
    HelperSealer s;
    s.bin = bin;
    return s;
  }
};

TEST(FindHelper, OnlyAnExecutableRegularFileBesideTheProgram) {
  const std::string dir = TempDir("find");
  const std::string program = dir + "/quivlets-rader";
  const std::string helper = dir + "/quivlets-keywrap";
  EXPECT_EQ(FindHelper(program), "");
  WriteFile(helper, "#!/bin/sh\n", 0644);
  EXPECT_EQ(FindHelper(program), "");
  ::chmod(helper.c_str(), 0744);
  // The owner's execute bit alone is enough.
  EXPECT_EQ(FindHelper(program), helper);
  ::unlink(helper.c_str());
  // A folder with mode 0755 has execute bits, so only the regular-file check can turn it away.
  ASSERT_EQ(::mkdir(helper.c_str(), 0755), 0);
  EXPECT_EQ(FindHelper(program), "");
  ::rmdir(helper.c_str());
  // Links are followed.
  const std::string elsewhere = TempDir("find-target") + "/real-helper";
  WriteFile(elsewhere, "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink(elsewhere.c_str(), helper.c_str()), 0);
  // The answer is the link's own path, not the target's.
  EXPECT_EQ(FindHelper(program), helper);
  EXPECT_EQ(FindHelper(""), "");
}

TEST(HelperSealer, RoundTripThroughTheHelper) {
  StandIn helper;
  HelperSealer sealer = helper.Sealer();
  std::vector<std::string> logged;
  sealer.logf = [&](std::string_view line) { logged.emplace_back(line); };
  auto probe = sealer.Probe();
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->enclave);
  EXPECT_TRUE(probe->presence);

  // The length is given because the text holds a zero byte: 7 for "payload", 1 for the zero, 10
  // for "with bytes" and 1 for \xff make 19. It shows that arbitrary bytes survive the base64 and
  // JSON steps.
  const std::string payload = std::string("payload\0with bytes\xff", 19);
  auto sealed = sealer.Seal(payload);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_NE(sealed->sealed.view(), payload);
  EXPECT_EQ(sealed->params, R"({"presence":true})");
  EXPECT_THAT(logged, ::testing::ElementsAre(
                          "the Enclave key was made with userPresence (Touch ID or login to open)"));
  auto opened = sealer.Open(sealed->sealed.view(), sealed->params);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), payload);

  // One process per request; the wrap asks for presence, the unwrap gives the user a reason.
  const std::string log = helper.Log();
  // One each for Probe, Seal and Open.
  EXPECT_EQ(helper.Starts(), 3);
  EXPECT_THAT(log, ::testing::HasSubstr("op=probe "));
  EXPECT_THAT(log, ::testing::HasSubstr("op=wrap env=PATH=/usr/bin:/bin fds=0,1,2 reason= presence=1"));
  EXPECT_THAT(log,
              ::testing::HasSubstr(
                  "op=unwrap env=PATH=/usr/bin:/bin fds=0,1,2 reason=unlock your Quivlets key on this laptop "
                  "presence=0"));

  // Seal still succeeds when the helper reports no presence; only the logged line and the
  // parameters differ.
  helper.SetMode("no_presence");
  logged.clear();
  ASSERT_TRUE(sealer.Seal("x"));
  EXPECT_THAT(logged,
              ::testing::ElementsAre(::testing::StartsWith("the Enclave key was made WITHOUT userPresence")));
}

TEST(HelperSealer, TheChildSeesOnlyPathAndThreeDescriptors) {
  StandIn helper;
  // A descriptor of ours without close-on-exec must not leak into the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Below 3 it would be one of the numbers the child has anyway, and the test would prove nothing.
  ASSERT_GE(leaky, 3);
  ::setenv("QUIV_KEYWRAP_SECRET_ENV", "must not pass", 1);
  ASSERT_TRUE(helper.Sealer().Probe());
  ::unsetenv("QUIV_KEYWRAP_SECRET_ENV");
  ::close(leaky);
  // The space after the 2 matters: a leaked fourth descriptor would make the list longer and break
  // the match.
  EXPECT_THAT(helper.Log(), ::testing::HasSubstr(" env=PATH=/usr/bin:/bin fds=0,1,2 "));
}

TEST(HelperSealer, BrokenAndRefusingHelpers) {
  enum class Call { kProbe, kSeal, kOpen };
  struct Case {
    const char* mode;
    Call call;
    const base::Error* want;  // null: success
  };
  // no_enclave goes through both Probe and Seal because they reach the same error by different
  // routes: Probe folds every failure into one, while Seal asks Refusal. The cancel and
  // unavailable rows cover both of Refusal's outcomes through Open.
  const std::vector<Case> cases = {
      {"no_enclave", Call::kProbe, &keys::kErrStoreUnavailable},
      {"no_enclave", Call::kSeal, &keys::kErrStoreUnavailable},
      {"two_lines", Call::kProbe, nullptr},
      {"silent", Call::kProbe, &keys::kErrStoreUnavailable},
      {"fail", Call::kOpen, &keys::kErrStoreUnavailable},
      {"garbage", Call::kProbe, &keys::kErrStoreUnavailable},
      {"huge", Call::kProbe, &keys::kErrStoreUnavailable},
      {"bad_data", Call::kSeal, &keys::kErrStoreUnavailable},
      {"cancel", Call::kOpen, &keys::kErrGateRefused},
      {"unavailable", Call::kOpen, &keys::kErrStoreUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StandIn helper(c.mode);
    HelperSealer sealer = helper.Sealer();
    // Starts as success and is replaced only when the call fails, so a null `want` can be checked
    // against it.
    Status st;
    switch (c.call) {
      case Call::kProbe:
        if (auto r = sealer.Probe(); !r) st = base::Fail(r.error());
        break;
      case Call::kSeal:
        if (auto r = sealer.Seal("payload"); !r) st = base::Fail(r.error());
        break;
      case Call::kOpen:
        if (auto r = sealer.Open("wrapped", ""); !r) st = base::Fail(r.error());
        break;
    }
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error();
      // The two errors must stay distinguishable, since a user's no and a missing store are
      // different answers for the caller.
      if (c.want == &keys::kErrGateRefused) {
        EXPECT_FALSE(st.error().Is(keys::kErrStoreUnavailable));
      }
    }
    // A failure is not retried with a second process.
    EXPECT_EQ(helper.Starts(), 1);
  }
  // A program that is not there at all.
  HelperSealer missing;
  // The folder is new and empty, so there is nothing to execute.
  missing.bin = TempDir("nohelper") + "/quivlets-keywrap";
  EXPECT_TRUE(missing.Probe().error().Is(keys::kErrStoreUnavailable));
}

TEST(HelperSealer, AHangIsKilledAtTheTimeOutAndReaped) {
  StandIn helper("hang");
  auto clk = std::make_shared<clock::ManualClock>();
  HelperSealer sealer = helper.Sealer();
  sealer.clock = clk;
  sealer.probe_timeout = 2s;
  // Probe blocks until the child is gone, so it needs a thread of its own while this one moves the
  // clock.
  auto probe = std::async(std::launch::async, [&] { return sealer.Probe(); });
  // Both conditions are needed: the log line supplies the pid, and the pending timer ensures that
  // the advance below counts from the moment it was armed.
  ASSERT_TRUE(testutil::SpinUntil([&] { return helper.Starts() == 1 && clk->Pending() == 1; }));
  std::smatch m;
  const std::string log = helper.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("pid=([0-9]+)")));
  const pid_t pid = std::stoi(m[1]);
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // 1 ms short of the 2 s limit, the call must still be waiting; the next millisecond reaches it
  // and fires the kill.
  clk->Advance(1999ms);
  EXPECT_EQ(probe.wait_for(0s), std::future_status::timeout);
  clk->Advance(1ms);
  auto got = probe.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(keys::kErrStoreUnavailable));
  // Gone and reaped: not even a zombie is left of it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ChooseVault, AHelperThatProbesWithAnEnclaveGivesTheEnclaveVault) {
  struct Case {
    const char* mode;
    std::string store;
    std::string why;
  };
  // A helper that starts is not enough: in the last two modes the choice falls back to the Secret
  // Service, and `why` reads as if there were no helper.
  const std::vector<Case> cases = {
      {"ok", "keychain_enclave",
       "Secure Enclave wrap, userPresence can be asked for (the wrap logs whether it took)"},
      {"no_presence", "keychain_enclave",
       "Secure Enclave wrap, WITHOUT userPresence (sealed to this Mac only)"},
      {"no_hardware", "secret_service",
       "Secret Service login collection with a 4 s bound (no key-wrap helper)"},
      {"no_enclave", "secret_service",
       "Secret Service login collection with a 4 s bound (no key-wrap helper)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StandIn helper(c.mode);
    ChooseOptions o;
    o.config_dir = TempDir("choose-helper");
    o.helper = helper.bin;
    // Gives the fallback cases an in-memory keyring in place of the desktop's.
    o.keyring = std::make_shared<secrets::MemoryStore>();
    Choice choice = ChooseVault(o);
    EXPECT_EQ(choice.vault->Store(), c.store);
    EXPECT_EQ(choice.why, c.why);
    // Choosing a vault costs one probe and no more.
    EXPECT_EQ(helper.Starts(), 1);
  }

  // The enclave vault keeps the wrapped key in key.enclave and opens it through the helper.
  StandIn helper;
  ChooseOptions o;
  o.config_dir = TempDir("choose-enclave");
  o.helper = helper.bin;
  Choice choice = ChooseVault(o);
  ASSERT_EQ(choice.vault->Label(), "keychain_enclave");
  EXPECT_TRUE(choice.vault->NeedsPerson());
  keys::Record rec = testutil::MakeRecord();
  ASSERT_TRUE(choice.vault->Write(11, rec));
  const std::string file = o.config_dir + "/key.enclave";
  // The params text that Seal built stands in the envelope as a JSON object, next to the atom
  // number given to Write.
  EXPECT_THAT(ReadFile(file),
              ::testing::StartsWith(R"({"v":1,"atom":11,"kind":"enclave","params":{"presence":true},)"));
  auto read = choice.vault->Read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(testutil::SameRecord(read->record, rec));
  // The probe in ChooseVault, the wrap in Write and the unwrap in Read.
  EXPECT_EQ(helper.Starts(), 3);

  // A plain envelope in the enclave's file is refused without starting the helper.
  WriteFile(file, R"({"v":1,"atom":11,"kind":"plain","sealed":"YWI="})");
  EXPECT_TRUE(choice.vault->Read().error().Is(keys::kErrOtherStoreKind));
  EXPECT_EQ(helper.Starts(), 3);
  // A user who cancels gets the gate's no.
  ASSERT_TRUE(choice.vault->Write(11, rec));
  helper.SetMode("cancel");
  EXPECT_TRUE(choice.vault->Read().error().Is(keys::kErrGateRefused));
  // Two more than before: the wrap of the second Write and the unwrap that was cancelled.
  EXPECT_EQ(helper.Starts(), 5);
  ASSERT_TRUE(choice.vault->Erase());
  EXPECT_FALSE(Exists(file));
}

TEST(ChooseVault, AnEmptyHelperPathStartsNothing) {
  ChooseOptions o;
  o.config_dir = TempDir("choose-none");
  o.keyring = std::make_shared<secrets::MemoryStore>();
  Choice choice = ChooseVault(o);
  EXPECT_EQ(choice.vault->Store(), "secret_service");
  // With WNOHANG and -1 this asks about any child at all. ECHILD means there is none, running or
  // unreaped, so it also relies on earlier tests in the same process having reaped theirs.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quiv::keystore
