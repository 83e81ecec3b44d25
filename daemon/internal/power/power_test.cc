/*
 * Checks the dispatcher alone on a manual clock, then the whole package against a private bus on
 * which FakeLogind owns logind's name. The Logind fixture starts the bus, then the fake, then
 * builds options that point New and the one-off queries at that bus, with a clock the test
 * advances. FakeLogind does its bus work and keeps its state on one thread; tests reach it by jobs
 * handed over with Do, which waits for them. Inhibitors are pipes, so a test can see whether the
 * taker still holds one.
 */
#include "internal/power/power.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "testing/bus/private_bus.h"

extern char** environ;

namespace quiv::power {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the dispatcher on the manual clock ----

TEST(Dispatcher, FiveSleepsWithoutReader) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto q = std::make_shared<EventQueue>();
  Dispatcher d(q, clk);
  int acks[5] = {0, 0, 0, 0, 0};
  // The queue holds 4, so sleeps 0 to 3 wait on their timers and sleep 4 is acknowledged inside
  // Deliver.
  for (int i = 0; i < 5; ++i) d.Deliver(1, [&acks, i] { ++acks[i]; });
  EXPECT_EQ(q->Size(), 4u);
  EXPECT_EQ(acks[4], 1);  // no room: acknowledged at once
  for (int i = 0; i < 4; ++i) EXPECT_EQ(acks[i], 0);
  clk->Advance(4999ms);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(acks[i], 0);
  // 4999 ms plus 1 ms reaches the 5 s of kAutoAck. The events stay queued after their timers ran,
  // as nobody reads them, so the wake and lock below find no room.
  clk->Advance(1ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(acks[i], 1) << i;
  // Other kinds are dropped when full.
  d.Deliver(2);
  d.Deliver(3);
  EXPECT_EQ(q->Size(), 4u);
  clk->Advance(10s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(acks[i], 1) << i;
}

TEST(Dispatcher, ConsumerAckBeforeTimer) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto q = std::make_shared<EventQueue>();
  Dispatcher d(q, clk);
  int acks = 0;
  d.Deliver(1, [&] { ++acks; });
  auto ev = q->NextFor(1s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind(), "sleep");
  clk->Advance(2s);
  ev->Ack();
  ev->Ack();
  EXPECT_EQ(acks, 1);
  // 2 s and 3 s add up to the timer's 5 s; by then the ack is already gone, so the count stays 1.
  clk->Advance(3s);
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(clk->Pending(), 0u);
}

TEST(Dispatcher, KindsAndUnknownCodes) {
  auto q = std::make_shared<EventQueue>();
  Dispatcher d(q, std::make_shared<clock::ManualClock>());
  d.Deliver(2);
  d.Deliver(3);
  d.Deliver(4);
  d.Deliver(9);
  EXPECT_EQ(q->NextFor(1s)->Kind(), "wake");
  EXPECT_EQ(q->NextFor(1s)->Kind(), "screen_lock");
  auto last = q->NextFor(1s);
  EXPECT_EQ(last->Kind(), "screen_unlock");
  last->Ack();  // does nothing, harmlessly
  // Code 9 queued nothing, so after the three known kinds the wait times out.
  EXPECT_FALSE(q->NextFor(1ms));
  q->Close();
  // Returns at once, the queue being closed and empty; while open, this call would block.
  EXPECT_FALSE(q->Next());
}

// ---- a private bus with a logind of our own ----

using quiv::testing::PrivateBus;

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// Answers the logind calls the power package makes, on its own thread.
class FakeLogind {
 public:
  // The name is owned when the constructor returns, so a source opened next passes LogindPresent.
  // The fallback covers the paths under the manager's, the session's too. From the thread's start
  // until it is joined, only it uses bus_.
  explicit FakeLogind(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    EXPECT_GE(sd_bus_add_fallback(bus_, nullptr, "/org/freedesktop/login1", &FakeLogind::OnCall, this), 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeLogind() {
    // Set by a job, so stop_ is written and read on the same thread. The join must come before the
    // connection and the descriptors are freed.
    Do([this](sd_bus*) { stop_ = true; });
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(wake_);
    for (auto& i : inhibitors_) ::close(i.read_end);
  }

  // Runs f on the fake's thread and waits for it.
  void Do(std::function<void(sd_bus*)> f) {
    // The job refers to f and done by reference, which holds because Do does not return before the
    // job has run. Calling Do from inside a job would wait forever, as the thread it waits for is
    // its own.
    std::promise<void> done;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([&] {
        f(bus_);
        done.set_value();
      });
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    done.get_future().wait();
  }

  // Without arg the signal has an empty body, as Lock and Unlock do.
  void Emit(const char* path, const char* iface, const char* member, std::optional<bool> arg) {
    Do([&](sd_bus* b) {
      if (arg)
        sd_bus_emit_signal(b, path, iface, member, "b", *arg ? 1 : 0);
      else
        sd_bus_emit_signal(b, path, iface, member, "");
    });
  }
  void EmitLockedHint(bool v) {
    Do([&](sd_bus* b) {
      sd_bus_message* m = nullptr;
      sd_bus_message_new_signal(b, &m, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
      sd_bus_message_append(m, "s", "org.freedesktop.login1.Session");
      sd_bus_message_open_container(m, 'a', "{sv}");
      // A property put before LockedHint makes OnProps skip a value it does not want.
      sd_bus_message_append(m, "{sv}", "Active", "b", 1);
      sd_bus_message_append(m, "{sv}", "LockedHint", "b", v ? 1 : 0);
      sd_bus_message_close_container(m);
      sd_bus_message_append(m, "as", 0);
      sd_bus_send(b, m, nullptr);
      sd_bus_message_unref(m);
    });
  }

  void SetActive(std::optional<bool> active) {
    Do([&](sd_bus*) { active_ = active; });
  }

  // Inhibitors of this what and mode still held by their taker.
  int Held(const std::string& what, const std::string& mode) {
    int n = 0;
    Do([&](sd_bus*) {
      for (auto& i : inhibitors_) {
        if (i.what != what || i.mode != mode) continue;
        pollfd p{i.read_end, POLLIN, 0};
        // The fake never writes to the pipe, so poll reports nothing while a write end is open and
        // a hang-up once the last one is closed.
        if (::poll(&p, 1, 0) == 0) ++n;  // no hang-up yet
      }
    });
    return n;
  }
  // Counts released ones too, unlike Held, so a rise shows that a new inhibitor was asked for.
  int Taken(const std::string& what) {
    int n = 0;
    Do([&](sd_bus*) {
      for (auto& i : inhibitors_) n += i.what == what;
    });
    return n;
  }
  // Waits (bounded, real time) until n inhibitors of `what` were taken: the source takes its next one
  // on its own thread.
  bool WaitTaken(const std::string& what, int n) {
    // 500 tries 10 ms apart, so at least 5 s pass before giving up.
    for (int i = 0; i < 500; ++i) {
      if (Taken(what) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void SetSession(bool present, bool idle, uint64_t idle_since_us, bool locked) {
    Do([&](sd_bus*) {
      session_ = present;
      idle_ = idle;
      idle_since_ = idle_since_us;
      locked_ = locked;
    });
  }

 private:
  struct Inhibitor {
    std::string what, mode, why;
    int read_end;
  };

  void Loop() {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard lk(mu_);
        jobs.swap(jobs_);
      }
      // Jobs run without mu_, so other threads can queue more meanwhile. After a batch the loop
      // goes back to the bus before it polls, because the jobs may have queued signals to send.
      for (auto& j : jobs) j();
      if (stop_) break;
      if (!jobs.empty()) continue;
      pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_, POLLIN, 0}};
      ::poll(p, 2, 1000);
      // Resets the eventfd so that the next poll can block; it is non-blocking, so a poll ended by
      // the bus or the 1 s limit does not hang here.
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
  }

  // Plays the manager and the one session. Errors set here go back to the caller as D-Bus errors,
  // and returning 0 leaves the call unhandled.
  static int OnCall(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* f = static_cast<FakeLogind*>(self);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
      const char *what, *who, *why, *mode;
      sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
      // The taker gets the write end and the fake keeps the read end, where the taker's close
      // shows as a hang-up. The reply carries its own duplicate, so the fake must close p[1], or
      // Held would go on counting an inhibitor that was released.
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
      f->inhibitors_.push_back({what, mode, why, p[0]});
      int r = sd_bus_reply_method_return(m, "h", p[1]);
      ::close(p[1]);
      return r;
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID")) {
      if (!f->session_) return sd_bus_error_set(err, "org.freedesktop.login1.NoSessionForPID", "no session");
      return sd_bus_reply_method_return(m, "o", kSessionPath);
    }
    // GetUser has no answer here, so without session_ the search in FindSession fails altogether.
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetUser"))
      return sd_bus_error_set(err, "org.freedesktop.login1.NoSuchUser", "no user");
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") && f->session_ &&
        std::string_view(sd_bus_message_get_path(m)) == kSessionPath) {
      const char *iface, *name;
      sd_bus_message_read(m, "ss", &iface, &name);
      std::string_view n(name);
      if (n == "IdleHint") return sd_bus_reply_method_return(m, "v", "b", f->idle_ ? 1 : 0);
      if (n == "LockedHint") return sd_bus_reply_method_return(m, "v", "b", f->locked_ ? 1 : 0);
      if (n == "IdleSinceHint") return sd_bus_reply_method_return(m, "v", "t", f->idle_since_);
      if (n == "Active" && f->active_) return sd_bus_reply_method_return(m, "v", "b", *f->active_ ? 1 : 0);
      return sd_bus_error_set(err, "org.freedesktop.DBus.Error.UnknownProperty", "unknown");
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  bool stop_ = false;
  // The fake's state, touched only on its thread.
  std::vector<Inhibitor> inhibitors_;
  bool session_ = true, idle_ = false, locked_ = false;
  std::optional<bool> active_;  // none: the property is not offered
  uint64_t idle_since_ = 0;
};

class Logind : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus_->Address().empty());
    fake_ = std::make_unique<FakeLogind>(bus_->Address());
    clk_ = std::make_shared<clock::ManualClock>();
    opts_ = Options{bus_->Address(), clk_};
  }
  void TearDown() override {
    // The fake is a client of the bus, so it goes first.
    fake_.reset();
    bus_.reset();
  }
  std::unique_ptr<Source> Open() {
    auto src = New(opts_);
    EXPECT_TRUE(src) << src.error().Text();
    return src ? std::move(*src) : nullptr;
  }
  std::string NextKind(Source& s) {
    auto ev = s.Events()->NextFor(10s);
    return ev ? ev->Kind() : "(none)";
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeLogind> fake_;
  std::shared_ptr<clock::ManualClock> clk_;
  Options opts_;
};

constexpr const char* kMgrPath = "/org/freedesktop/login1";
constexpr const char* kMgr = "org.freedesktop.login1.Manager";
constexpr const char* kSess = "org.freedesktop.login1.Session";

TEST_F(Logind, SleepAcknowledgedThenWake) {
  auto src = Open();
  ASSERT_TRUE(src);
  EXPECT_EQ(fake_->Held("sleep", "delay"), 1);
  fake_->Emit(kMgrPath, kMgr, "PrepareForSleep", true);
  auto ev = src->Events()->NextFor(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind(), "sleep");
  EXPECT_EQ(fake_->Held("sleep", "delay"), 1);  // the machine waits for us
  ev->Ack();
  EXPECT_EQ(fake_->Held("sleep", "delay"), 0);
  fake_->Emit(kMgrPath, kMgr, "PrepareForSleep", false);
  EXPECT_EQ(NextKind(*src), "wake");
  // The source queues the wake before its loop takes the next inhibitor, so the event alone does
  // not prove that one is held.
  ASSERT_TRUE(fake_->WaitTaken("sleep", 2));  // ready for the next sleep
  EXPECT_EQ(fake_->Held("sleep", "delay"), 1);
  src->Close();
  EXPECT_EQ(fake_->Held("sleep", "delay"), 0);
  EXPECT_FALSE(src->Events()->Next());  // the consumer's loop ends
}

TEST_F(Logind, SleepAutoAcknowledgedAfterFiveSeconds) {
  auto src = Open();
  ASSERT_TRUE(src);
  fake_->Emit(kMgrPath, kMgr, "PrepareForSleep", true);
  auto ev = src->Events()->NextFor(10s);
  ASSERT_TRUE(ev);
  // The timer was armed before the event became visible, so having read it the test can advance
  // the clock: 4900 ms leaves the lock held, and 100 ms more makes the 5 s.
  clk_->Advance(4900ms);
  EXPECT_EQ(fake_->Held("sleep", "delay"), 1);
  clk_->Advance(100ms);
  EXPECT_EQ(fake_->Held("sleep", "delay"), 0);
  ev->Ack();  // late: nothing more happens
}

TEST_F(Logind, LockAndUnlock) {
  auto src = Open();
  ASSERT_TRUE(src);
  // The fake starts unlocked and the source read that in Start, so Lock is a change.
  fake_->Emit(kSessionPath, kSess, "Lock", std::nullopt);
  EXPECT_EQ(NextKind(*src), "screen_lock");
  fake_->EmitLockedHint(true);  // the same lock, seen again: not reported twice
  fake_->Emit(kSessionPath, kSess, "Unlock", std::nullopt);
  EXPECT_EQ(NextKind(*src), "screen_unlock");
  fake_->EmitLockedHint(true);  // a locker that only sets the hint
  EXPECT_EQ(NextKind(*src), "screen_lock");
  fake_->EmitLockedHint(false);
  EXPECT_EQ(NextKind(*src), "screen_unlock");
  EXPECT_FALSE(src->Events()->NextFor(50ms));
}

TEST_F(Logind, SecondSourceRefusedUntilClosed) {
  auto src = Open();
  ASSERT_TRUE(src);
  auto again = New(opts_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "power: already registered in this process");
  EXPECT_TRUE(again.error().Is(kErrAlreadyRegistered));
  // Close alone frees the slot, while src still exists. Its later destruction closes nothing
  // again, so it cannot free the slot that third holds.
  src->Close();
  auto third = New(opts_);
  EXPECT_TRUE(third) << third.error().Text();
}

TEST_F(Logind, IdleTimeAndScreenState) {
  fake_->SetSession(true, false, 0, false);
  auto idle = IdleTime(opts_);
  ASSERT_TRUE(idle) << idle.error().Text();
  EXPECT_EQ(*idle, 0ns);
  // Both sides use the manual clock, which does not move in between, so the answer is exactly 90
  // s.
  auto since = clk_->Now() - 90s;
  uint64_t us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count());
  fake_->SetSession(true, true, us, true);
  idle = IdleTime(opts_);
  ASSERT_TRUE(idle) << idle.error().Text();
  EXPECT_EQ(*idle, 90s);
  EXPECT_EQ(ScreenLocked(opts_), std::make_pair(true, true));
  EXPECT_EQ(DisplayAsleep(opts_), std::make_pair(false, false));
  fake_->SetSession(true, true, 0, false);
  EXPECT_FALSE(IdleTime(opts_));  // idle, but since when is not known
  EXPECT_EQ(ScreenLocked(opts_), std::make_pair(false, true));
  fake_->SetSession(false, false, 0, false);
  idle = IdleTime(opts_);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Text().rfind("power: idle time unavailable", 0), 0u) << idle.error().Text();
  EXPECT_EQ(ScreenLocked(opts_), std::make_pair(false, false));
}

TEST_F(Logind, ScreenLockedCountsASessionOffTheConsole) {
  struct Case {
    const char* name;
    bool locked;
    std::optional<bool> active;
    std::pair<bool, bool> want;  // (locked, known)
  } cases[] = {
      {"unlocked, no Active property", false, std::nullopt, {false, true}},
      {"locked, no Active property", true, std::nullopt, {true, true}},
      {"unlocked in front", false, true, {false, true}},
      {"unlocked, another session in front", false, false, {true, true}},
      {"locked, another session in front", true, false, {true, true}},
  };
  // Active false makes the answer locked whatever the hint; true or absent leaves it to the hint.
  for (const auto& c : cases) {
    fake_->SetSession(true, false, 0, c.locked);
    fake_->SetActive(c.active);
    EXPECT_EQ(ScreenLocked(opts_), c.want) << c.name;
  }
  fake_->SetSession(false, false, 0, false);
  fake_->SetActive(false);
  EXPECT_EQ(ScreenLocked(opts_), std::make_pair(false, false));  // no session: not known
}

TEST_F(Logind, SourceWithoutSessionStillGetsSleep) {
  // Sleep is the manager's signal, matched before the session is looked up, so only lock events
  // depend on a session.
  fake_->SetSession(false, false, 0, false);
  auto src = Open();
  ASSERT_TRUE(src);
  fake_->Emit(kMgrPath, kMgr, "PrepareForSleep", true);
  EXPECT_EQ(NextKind(*src), "sleep");
}

TEST_F(Logind, HoldBlocksIdleUntilReleased) {
  auto hold = NewHold("a coding session is running", opts_);
  ASSERT_TRUE(hold) << hold.error().Text();
  // NewHold has dropped its bus connection by now, so this shows that the descriptor alone keeps
  // the lock.
  EXPECT_EQ(fake_->Held("idle", "block"), 1);
  (*hold)->Release();
  // The hang-up reaches the bus's side of the inhibitor's pipe on its own time.
  for (int i = 0; i < 500 && fake_->Held("idle", "block") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake_->Held("idle", "block"), 0);
  (*hold)->Release();
}

TEST(NoLogind, NewFailsWithoutBusOrLogind) {
  // No bus listens at this path, so OpenBus fails before logind is asked for.
  auto none = New(Options{"unix:path=/nonexistent/quiv-bus", nullptr});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("power: no system bus", 0), 0u) << none.error().Text();
  EXPECT_FALSE(IdleTime(Options{"unix:path=/nonexistent/quiv-bus", nullptr}));
  EXPECT_FALSE(NewHold("x", Options{"unix:path=/nonexistent/quiv-bus", nullptr}));
  PrivateBus bus;  // a bus, but nobody owns the logind name
  auto empty = New(Options{bus.Address(), nullptr});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text().rfind("power: no logind on the bus", 0), 0u) << empty.error().Text();
  // A failed New leaves the process-wide slot free.
  auto again = New(Options{bus.Address(), nullptr});
  ASSERT_FALSE(again);
  // The attempt still fails for want of logind, and must not fail for a taken slot.
  EXPECT_FALSE(again.error().Is(kErrAlreadyRegistered));
}

}  // namespace
}  // namespace quiv::power
