/*
 * Turns logind's D-Bus signals into a small queue of events and answers one-off questions about
 * idle time and screen lock. New starts a LogindSource, which connects and subscribes on the
 * caller's thread, then leaves the bus to its own thread; the callbacks there go through the
 * Dispatcher into the EventQueue that a consumer drains. A sleep event carries the inhibitor
 * descriptor in its acknowledgement, and a wake makes the thread take a new one. IdleTime,
 * ScreenLocked and NewHold need no source: each opens a bus connection of its own and drops it on
 * return.
 */
#include "internal/power/power.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quiv::power {

// ---- events and the queue ----

Event::Event(std::string kind, std::function<void()> ack)
    : kind_(std::move(kind)), once_(std::make_shared<Once>()) {
  // A null ack becomes an empty function, so wake and screen events can be acknowledged like a
  // sleep.
  once_->ack = ack ? std::move(ack) : [] {};
}

// Takes the function out under the lock and runs it after unlocking. Of several racing callers one
// finds it and the rest find null, and an ack that calls Ack again does not deadlock.
void Event::Ack() const {
  std::function<void()> f;
  {
    std::lock_guard lk(once_->mu);
    f = std::move(once_->ack);
    once_->ack = nullptr;
  }
  if (f) f();
}

bool EventQueue::TryPush(Event e) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  // Close does not discard what is queued: after it, waiting events still come out in order, and
  // nullopt follows when they are gone.
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<Event> EventQueue::NextFor(std::chrono::nanoseconds real_timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, real_timeout, [&] { return closed_ || !q_.empty(); }) || q_.empty())
    return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t EventQueue::Size() {
  std::lock_guard lk(mu_);
  return q_.size();
}

Dispatcher::Dispatcher(std::shared_ptr<EventQueue> queue, std::shared_ptr<clock::Clock> clk)
    : queue_(std::move(queue)), clock_(clk ? std::move(clk) : clock::Real()) {}

void Dispatcher::Deliver(int code, std::function<void()> sleep_ack) {
  switch (code) {
    case 1: {
      Event ev(kSleep, std::move(sleep_ack));
      // The timer is armed before the event can be seen, so a consumer never finds a sleep that
      // nothing would acknowledge.
      auto timer = clock_->AfterFunc(kAutoAck, [ev] { ev.Ack(); });
      // With the queue full the event will reach nobody, so the timer is dropped and the sleep
      // acknowledged here. Should the timer have fired already, the shared Once keeps the ack to a
      // single run.
      if (!queue_->TryPush(ev)) {
        timer->Stop();
        ev.Ack();
      }
      return;
    }
    case 2:
      (void)queue_->TryPush(Event(kWake, nullptr));
      return;
    case 3:
      (void)queue_->TryPush(Event(kScreenLock, nullptr));
      return;
    case 4:
      (void)queue_->TryPush(Event(kScreenUnlock, nullptr));
      return;
    default:
      return;
  }
}

// ---- logind over sd-bus ----

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kWho = "quivlets-rader";

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
struct MsgDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Msg = std::unique_ptr<sd_bus_message, MsgDeleter>;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // r is the negative errno of the failed call; the server's own message is preferred, then the
  // error's name.
  std::string Text(int r) const {
    if (e.message) return e.message;
    if (e.name) return e.name;
    return base::ErrnoText(-r);
  }
};

base::Result<Bus> OpenBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Owned before r is checked, so a connection that failed halfway is freed on return.
  Bus bus(raw);
  if (r < 0) return base::Failf("power: no system bus: {}", base::ErrnoText(-r));
  return bus;
}

base::Status LogindPresent(sd_bus* bus) {
  BusError err;
  sd_bus_message* reply = nullptr;
  // GetNameOwner asks the bus daemon itself and fails when nobody owns the name, without starting
  // the service.
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", &err.e, &reply, "s", kLogind);
  Msg hold(reply);
  if (r < 0) return base::Failf("power: no logind on the bus: {}", err.Text(r));
  return {};
}

// An inhibitor lock: a descriptor that holds it until closed.
base::Result<int> Inhibit(sd_bus* bus, const char* what, const std::string& why, const char* mode) {
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "Inhibit", &err.e, &reply, "ssss", what,
                             kWho, why.c_str(), mode);
  Msg hold(reply);
  if (r < 0) return base::Failf("power: inhibit {}: {}", what, err.Text(r));
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  if (r < 0) return base::Failf("power: inhibit {}: {}", what, base::ErrnoText(-r));
  // The descriptor read from the reply belongs to the message and is closed with it, so the lock
  // needs a copy that outlives hold. The copy is 3 or above, clear of the standard streams, and
  // close-on-exec, since a child that inherited it would keep the lock alive.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return base::Failf("power: inhibit {}: {}", what, base::ErrnoText(errno));
  return own;
}

base::Result<std::string> ReadPath(sd_bus_message* reply) {
  const char* path = nullptr;
  int r = sd_bus_message_read(reply, "o", &path);
  if (r < 0 || !path) return base::Failf("power: bad logind answer: {}", base::ErrnoText(-r));
  return std::string(path);
}

// The session whose console we answer for: this process's, else the user's display session.
base::Result<std::string> FindSession(sd_bus* bus) {
  {
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetSessionByPID", &err.e, &reply, "u",
                               static_cast<uint32_t>(::getpid()));
    Msg hold(reply);
    if (r >= 0) return ReadPath(reply);
  }
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetUser", &err.e, &reply, "u",
                             static_cast<uint32_t>(::getuid()));
  Msg hold(reply);
  if (r < 0) return base::Failf("power: no login session: {}", err.Text(r));
  auto user = ReadPath(reply);
  if (!user) return user;
  BusError perr;
  sd_bus_message* prop = nullptr;
  // Display is a pair of session id and object path; a path of "/" means the user has no such
  // session.
  r = sd_bus_get_property(bus, kLogind, user->c_str(), kUser, "Display", &perr.e, &prop, "(so)");
  Msg hold2(prop);
  if (r < 0) return base::Failf("power: no login session: {}", perr.Text(r));
  const char* id = nullptr;
  const char* path = nullptr;
  r = sd_bus_message_read(prop, "(so)", &id, &path);
  if (r < 0 || !path || std::string_view(path) == "/") return base::Fail("power: no login session");
  return std::string(path);
}

base::Result<bool> BoolProperty(sd_bus* bus, const std::string& session, const char* name) {
  BusError err;
  // sd-bus stores a D-Bus boolean as an int, so the target must not be a bool.
  int value = 0;
  int r = sd_bus_get_property_trivial(bus, kLogind, session.c_str(), kSession, name, &err.e, 'b', &value);
  if (r < 0) return base::Failf("power: {}: {}", name, err.Text(r));
  return value != 0;
}

base::Result<uint64_t> U64Property(sd_bus* bus, const std::string& session, const char* name) {
  BusError err;
  uint64_t value = 0;
  int r = sd_bus_get_property_trivial(bus, kLogind, session.c_str(), kSession, name, &err.e, 't', &value);
  if (r < 0) return base::Failf("power: {}: {}", name, err.Text(r));
  return value;
}

// The one open source of the process.
std::mutex g_mu;
// Set when a source has started and cleared by its Close, both under g_mu.
bool g_open = false;

class LogindSource : public Source {
 public:
  LogindSource(Options opts) : opts_(std::move(opts)) {
    queue_ = std::make_shared<EventQueue>(kQueueCapacity);
    dispatch_ = std::make_unique<Dispatcher>(queue_, opts_.clock);
  }
  ~LogindSource() override { Close(); }

  // Connects and subscribes on the calling thread, then hands the bus to the source's thread.
  base::Status Start() {
    auto bus = OpenBus(opts_.bus_address);
    if (!bus) return base::Fail(bus.error());
    if (auto st = LogindPresent(bus->get()); !st) return st;
    // Callbacks run only inside sd_bus_process, so a signal arriving during the rest of Start
    // waits until Run picks it up.
    int r = sd_bus_match_signal(bus->get(), nullptr, kLogind, kManagerPath, kManager, "PrepareForSleep",
                                &LogindSource::OnPrepare, this);
    if (r < 0) return base::Failf("power: subscribe: {}", base::ErrnoText(-r));
    if (auto s = FindSession(bus->get())) {
      session_ = *s;
      sd_bus_match_signal(bus->get(), nullptr, kLogind, session_.c_str(), kSession, "Lock",
                          &LogindSource::OnLock, this);
      sd_bus_match_signal(bus->get(), nullptr, kLogind, session_.c_str(), kSession, "Unlock",
                          &LogindSource::OnUnlock, this);
      sd_bus_match_signal(bus->get(), nullptr, kLogind, session_.c_str(), "org.freedesktop.DBus.Properties",
                          "PropertiesChanged", &LogindSource::OnProps, this);
      // Read after subscribing, so a change in between is not lost: its signal is still queued,
      // and Screen drops it if it matches this state. If the read fails, locked_ stays empty and
      // the first notice is reported whatever it says.
      if (auto locked = BoolProperty(bus->get(), session_, "LockedHint")) locked_ = *locked;
    }
    // Without the delay inhibitor sleep and wake still arrive; the machine just does not wait.
    if (auto fd = Inhibit(bus->get(), "sleep", "lock the account key before sleep", "delay"))
      inhibit_fd_ = *fd;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::Failf("power: eventfd: {}", base::ErrnoText(errno));
    bus_ = std::move(*bus);
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    // The thread uses the bus, wake_ and inhibit_fd_ without a lock, so it must have ended before
    // any of them is released. After a failed Start there is no thread to join.
    if (thread_.joinable()) thread_.join();
    bus_.reset();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    if (inhibit_fd_ >= 0) ::close(inhibit_fd_);
    inhibit_fd_ = -1;
    // When Start fails, New destroys the source while still holding g_mu; registered_ is false
    // then, so Close does not lock that mutex a second time.
    if (registered_) {
      std::lock_guard lk(g_mu);
      g_open = false;
    }
    queue_->Close();
  }

  void MarkRegistered() { registered_ = true; }

  std::shared_ptr<EventQueue> Events() override { return queue_; }

 private:
  // Handles messages until there are none, then takes a due inhibitor, and only then sleeps in
  // poll on the bus and wake_. It returns when Close writes wake_; a bus failure ends the loop and
  // closes the queue, so the consumer's Next finishes.
  void Run() {
    sd_bus* bus = bus_.get();
    for (;;) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      if (want_inhibit_ && inhibit_fd_ < 0) {
        // Cleared before the call, so a refused inhibitor is not asked for again until the next
        // wake. The blocking call may have read in other messages, hence another pass through
        // sd_bus_process before poll.
        want_inhibit_ = false;
        if (auto fd = Inhibit(bus, "sleep", "lock the account key before sleep", "delay")) inhibit_fd_ = *fd;
        continue;
      }
      pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_, POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(bus, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // sd-bus gives its deadline as absolute CLOCK_MONOTONIC microseconds, while poll wants
        // milliseconds from now. Rounding up avoids spinning with a zero timeout just before the
        // deadline: 1500 us left gives (1500 + 999) / 1000 = 2 ms. A deadline already past gives
        // 0, and a distant one is cut to 60 s.
        uint64_t n = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout = usec <= n ? 0 : static_cast<int>(std::min<uint64_t>((usec - n + 999) / 1000, 60000));
      }
      if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) return;
    }
    // The bus went away: no more events will come.
    queue_->Close();
  }

  // Passes ownership of the descriptor to the event's ack, which runs at most once and so closes
  // it once. The member becomes -1 so that Close cannot close it again and Run sees that a new one
  // is needed after the wake.
  void Sleep() {
    int fd = inhibit_fd_;
    inhibit_fd_ = -1;
    dispatch_->Deliver(1, [fd] {
      if (fd >= 0) ::close(fd);
    });
  }

  // Lock signals and LockedHint changes both end here, and a state equal to the last is dropped:
  // Lock followed by LockedHint true gives one screen_lock.
  void Screen(bool locked) {
    if (locked_ && *locked_ == locked) return;
    locked_ = locked;
    dispatch_->Deliver(locked ? 3 : 4);
  }

  static int OnPrepare(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<LogindSource*>(self);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    if (start) {
      s->Sleep();
    } else {
      s->dispatch_->Deliver(2);
      // Only noted here; Run takes the inhibitor once this callback has returned.
      s->want_inhibit_ = true;
    }
    return 0;
  }
  static int OnLock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindSource*>(self)->Screen(true);
    return 0;
  }
  static int OnUnlock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindSource*>(self)->Screen(false);
    return 0;
  }
  static int OnProps(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::string_view(iface) != kSession) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    // Each entry must be read or skipped in full before it can be exited, so the values of other
    // properties are skipped too. The loop ends when the array has no more entries.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (name && std::string_view(name) == "LockedHint") {
        int v = 0;
        if (sd_bus_message_read(m, "v", "b", &v) < 0) return 0;
        static_cast<LogindSource*>(self)->Screen(v != 0);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  Options opts_;
  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<Dispatcher> dispatch_;
  Bus bus_;
  std::string session_;
  std::optional<bool> locked_;  // the last screen state reported (or read at start)
  int inhibit_fd_ = -1;         // touched only by the source's thread after Start, and by Close after it
  bool want_inhibit_ = false;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  bool registered_ = false;  // holds the process-wide slot
};

class InhibitHold : public Hold {
 public:
  explicit InhibitHold(int fd) : fd_(fd) {}
  ~InhibitHold() override { Release(); }
  void Release() override {
    // The exchange hands the descriptor to one caller, so Release and the destructor close it once
    // between them.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

}  // namespace

base::Result<std::unique_ptr<Source>> New(Options opts) {
  // Held through Start, so two simultaneous calls cannot both find the slot free. g_open is set
  // only on success, and a failed attempt leaves it clear.
  std::lock_guard lk(g_mu);
  if (g_open) return base::Fail(kErrAlreadyRegistered);
  auto src = std::make_unique<LogindSource>(std::move(opts));
  if (auto st = src->Start(); !st) return base::Fail(st.error());
  g_open = true;
  src->MarkRegistered();
  return std::unique_ptr<Source>(std::move(src));
}

base::Result<std::chrono::nanoseconds> IdleTime(const Options& opts) {
  auto bus = OpenBus(opts.bus_address);
  // This failure and the next carry kErrNoIdleSource: there is no session to ask. Later ones do
  // not, so a caller can tell a missing source from a failed read.
  if (!bus) return base::Fail(bus.error().Wrap("power: idle time unavailable").Mark(kErrNoIdleSource));
  auto session = FindSession(bus->get());
  if (!session)
    return base::Fail(session.error().Wrap("power: idle time unavailable").Mark(kErrNoIdleSource));
  auto idle = BoolProperty(bus->get(), *session, "IdleHint");
  if (!idle) return base::Fail(idle.error().Wrap("power: idle time unavailable"));
  if (!*idle) return std::chrono::nanoseconds(0);
  auto since = U64Property(bus->get(), *session, "IdleSinceHint");
  if (!since) return base::Fail(since.error().Wrap("power: idle time unavailable"));
  // Without this check a missing timestamp would count as idle since 1970.
  if (*since == 0) return base::Fail("power: idle time unavailable: no IdleSinceHint");
  auto clk = opts.clock ? opts.clock : clock::Real();
  auto now = clk->Now();
  // IdleSinceHint is in microseconds since the epoch, on the wall clock. A start at or after now,
  // as when the clock was set back, gives 0 rather than a negative time.
  auto at = base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::microseconds(*since)));
  if (at >= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
}

std::pair<bool, bool> ScreenLocked(const Options& opts) {
  auto bus = OpenBus(opts.bus_address);
  if (!bus) return {false, false};
  auto session = FindSession(bus->get());
  if (!session) return {false, false};
  auto locked = BoolProperty(bus->get(), *session, "LockedHint");
  if (!locked) return {false, false};
  // A session switched away from its seat (another user's session in front) counts as locked: nobody
  // at this console is this user. A session whose Active state cannot be read is judged by its hint.
  auto active = BoolProperty(bus->get(), *session, "Active");
  return {*locked || (active && !*active), true};
}

std::pair<bool, bool> DisplayAsleep(const Options&) { return {false, false}; }

base::Result<std::unique_ptr<Hold>> NewHold(const std::string& reason, const Options& opts) {
  auto bus = OpenBus(opts.bus_address);
  if (!bus) return base::Fail(bus.error());
  // logind ties the lock to the descriptor, not to the connection, so the hold outlives the bus
  // that closes on return.
  auto fd = Inhibit(bus->get(), "idle", reason, "block");
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<Hold>(std::make_unique<InhibitHold>(*fd));
}

}  // namespace quiv::power
