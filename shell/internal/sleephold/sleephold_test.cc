#include "internal/sleephold/sleephold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/bus/private_bus.h"

namespace quiv::sleephold {
namespace {

// A logind of the test's own on a private bus: Inhibit hands out the write end of a pipe and keeps
// the read end, so a hold still open shows as a pipe without a hang-up. A reason of "refuse" is
// refused, as a logind that denies the inhibitor would.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    EXPECT_GE(sd_bus_add_object(bus_, nullptr, "/org/freedesktop/login1", &FakeLogind::OnCall, this), 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeLogind() {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(wake_);
    for (auto& i : taken_) ::close(i.read_end);
  }
  struct Taken {
    std::string what, why, mode;
    int read_end;
  };
  std::vector<Taken> All() {
    std::lock_guard lk(mu_);
    return taken_;
  }
  // Inhibitors whose holder has not closed them, once that count is `want` (the bus may still hold
  // its copy of a descriptor for a moment after the reply went out), else after 5 s.
  int Held(int want) {
    int n = 0;
    for (int round = 0; round < 500; ++round) {
      n = 0;
      std::vector<pollfd> open;
      for (auto& t : All()) {
        pollfd p{t.read_end, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
          ++n;
          open.push_back(p);
        }
      }
      if (n == want) return n;
      ::poll(open.data(), open.size(), 10);  // wakes at the next hang-up
    }
    return n;
  }

 private:
  void Loop() {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_, POLLIN, 0}};
      ::poll(p, 2, 1000);
    }
  }
  static int OnCall(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* f = static_cast<FakeLogind*>(self);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) return 0;
    const char *what, *who, *why, *mode;
    sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (std::string_view(why) == "refuse")
      return sd_bus_error_set(err, "org.freedesktop.DBus.Error.AccessDenied", "no");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lk(f->mu_);
      f->taken_.push_back({what, why, mode, p[0]});
    }
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }

  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Taken> taken_;
};

class SleepHoldTest : public ::testing::Test {
 protected:
  quiv::testing::PrivateBus bus_;
  FakeLogind logind_{bus_.Address()};
  Holder holder_{Logind(bus_.Address())};
};

TEST_F(SleepHoldTest, OneBlockingInhibitorPerHoldReleasedOnce) {
  for (bool display : {false, true}) {
    SCOPED_TRACE(display);
    size_t before = logind_.All().size();
    Release release = holder_.Hold("A call is up", display);
    auto all = logind_.All();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().what, "idle:sleep");
    EXPECT_EQ(all.back().mode, "block");
    EXPECT_EQ(all.back().why, "A call is up");
    EXPECT_EQ(logind_.Held(1), 1);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { release(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(logind_.Held(0), 0);
  }
}

TEST_F(SleepHoldTest, ARefusedInhibitorIsSilent) {
  Release r = holder_.Hold("refuse", false);
  EXPECT_EQ(logind_.All().size(), 0u);
  r();
  r();
  // No logind at all: the same.
  Holder nowhere(Logind("unix:path=/nonexistent/bus"));
  nowhere.Hold("A call is up", true)();
}

// A release closes exactly its own descriptor, never a number another part of the program reused.
TEST_F(SleepHoldTest, ReleaseClosesOnlyItsOwnDescriptor) {
  Release a = holder_.Hold("one", false);
  Release b = holder_.Hold("two", false);
  a();
  a();
  EXPECT_EQ(logind_.Held(1), 1);
  b();
  EXPECT_EQ(logind_.Held(0), 0);
}

}  // namespace
}  // namespace quiv::sleephold
