// Screen lock, battery and power-saver state from the system bus: logind's session (Lock, Unlock and
// LockedHint), UPower's OnBattery and power-profiles-daemon's ActiveProfile. The change notices are
// read on a connection of their own, on a loop with an executor of its own, while someone watches.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/power/power.h"
#include "internal/syswatch/syswatch.h"

namespace quiv::syswatch {

namespace {

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kProfiles = "net.hadess.PowerProfiles";
constexpr const char* kProfilesPath = "/net/hadess/PowerProfiles";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

sd_bus* Open(const std::string& address) {
  sd_bus* b = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&b);
  } else {
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
  }
  if (r < 0) {
    sd_bus_unref(b);
    return nullptr;
  }
  return b;
}

bool BoolProp(const std::string& address, const char* dest, const char* path, const char* iface,
              const char* name) {
  sd_bus* b = Open(address);
  if (!b) return false;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int v = 0;
  int r = sd_bus_get_property_trivial(b, dest, path, iface, name, &e, 'b', &v);
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(b);
  return r >= 0 && v;
}

std::string StringProp(const std::string& address, const char* dest, const char* path, const char* iface,
                       const char* name) {
  sd_bus* b = Open(address);
  if (!b) return "";
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char* v = nullptr;
  int r = sd_bus_get_property_string(b, dest, path, iface, name, &e, &v);
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(b);
  std::string out = r >= 0 && v ? v : "";
  free(v);
  return out;
}

}  // namespace

struct Real::Impl {
  Options o;
  std::mutex mu;      // orders registrations with the loop's start and stop
  std::mutex reg_mu;  // the registry; the only lock the loop takes
  // A watch's callback runs on the default executor, posted when the system changed. Its entry is
  // held by each posted call, so a call posted before the watch was cancelled finds it retired and
  // does nothing; the retiring waits for a call already running, so once a cancel (or the watcher's
  // end) returns, the callback is neither running nor to run. Recursive: a callback may cancel its
  // own watch.
  struct Entry {
    std::recursive_mutex run;
    std::function<void()> fn;
    bool live = true;
  };
  std::map<int, std::shared_ptr<Entry>> fns;

  static void Retire(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::recursive_mutex> g(e->run);
    e->live = false;
  }
  int next = 1;
  sd_bus* bus = nullptr;
  std::vector<sd_bus_slot*> slots;
  int wake = -1;
  std::atomic<bool> stop{false};
  std::shared_ptr<clock::PoolExecutor> loop;
  std::atomic<int> on_battery{-1};

  bool OnBatteryNow() { return BoolProp(o.bus_address, kUPower, kUPowerPath, kUPower, "OnBattery"); }

  void Changed() {
    std::vector<std::shared_ptr<Entry>> copy;
    {
      std::lock_guard<std::mutex> l(reg_mu);
      for (auto& [id, e] : fns) copy.push_back(e);
    }
    for (auto& e : copy) {
      clock::DefaultExecutor()->Post([e] {
        std::lock_guard<std::recursive_mutex> g(e->run);
        if (e->live) e->fn();
      });
    }
  }

  static int OnLock(sd_bus_message*, void* ud, sd_bus_error*) {
    static_cast<Impl*>(ud)->Changed();
    return 0;
  }

  static int OnProps(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<Impl*>(ud);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface) return 0;
    std::string which = iface;
    if (which == kUPower) {
      // Only a real change between battery and mains counts; UPower repeats itself often.
      int now = self->OnBatteryNow() ? 1 : 0;
      if (self->on_battery.exchange(now) != now) self->Changed();
    } else if (which == kProfiles || which == "org.freedesktop.login1.Session") {
      self->Changed();
    }
    return 0;
  }

  // Under mu, for the first registration.
  void StartLocked() {
    bus = Open(o.bus_address);
    if (!bus) return;
    on_battery.store(OnBatteryNow() ? 1 : 0);
    sd_bus_slot* s = nullptr;
    if (sd_bus_match_signal(bus, &s, kUPower, kUPowerPath, kProps, "PropertiesChanged", &OnProps, this) >= 0)
      slots.push_back(s);
    if (sd_bus_match_signal(bus, &s, kProfiles, kProfilesPath, kProps, "PropertiesChanged", &OnProps, this) >=
        0)
      slots.push_back(s);
    if (sd_bus_match_signal(bus, &s, kLogin, nullptr, "org.freedesktop.login1.Session", "Lock", &OnLock,
                            this) >= 0)
      slots.push_back(s);
    if (sd_bus_match_signal(bus, &s, kLogin, nullptr, "org.freedesktop.login1.Session", "Unlock", &OnLock,
                            this) >= 0)
      slots.push_back(s);
    if (sd_bus_match_signal(bus, &s, kLogin, nullptr, kProps, "PropertiesChanged", &OnProps, this) >= 0)
      slots.push_back(s);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop.store(false);
    clock::PoolOptions one;
    one.max_workers = 1;
    loop = std::make_shared<clock::PoolExecutor>(one);
    loop->Post([this] { Run(); });
  }

  void Run() {
    sd_bus* b = bus;
    while (!stop.load()) {
      int r = sd_bus_process(b, nullptr);
      if (r < 0) return;
      if (r > 0) continue;
      struct pollfd p[2] = {{sd_bus_get_fd(b), static_cast<short>(sd_bus_get_events(b)), 0},
                            {wake, POLLIN, 0}};
      ::poll(p, 2, 1000);
    }
  }

  // Under mu, after the last registration went.
  void StopLocked() {
    if (!loop) return;
    stop.store(true);
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    loop->Drain();
    loop.reset();
    for (auto* s : slots) sd_bus_slot_unref(s);
    slots.clear();
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
    ::close(wake);
    wake = -1;
  }
};

Real::Real(Options o) : impl_(std::make_shared<Impl>()) { impl_->o = std::move(o); }

Real::~Real() {
  std::vector<std::shared_ptr<Impl::Entry>> gone;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    {
      std::lock_guard<std::mutex> r(impl_->reg_mu);
      for (auto& [id, e] : impl_->fns) gone.push_back(e);
      impl_->fns.clear();
    }
    impl_->StopLocked();
  }
  // Outside the watcher's locks: a callback running now may still ask it something.
  for (auto& e : gone) Impl::Retire(e);
}

Cancel Real::Watch(std::function<void()> fn) {
  int id = 0;
  auto entry = std::make_shared<Impl::Entry>();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    bool first = false;
    {
      std::lock_guard<std::mutex> r(impl_->reg_mu);
      first = impl_->fns.empty();
      id = impl_->next++;
      entry->fn = std::move(fn);
      impl_->fns[id] = entry;
    }
    if (first) impl_->StartLocked();
  }
  std::weak_ptr<Impl> weak = impl_;
  auto once = std::make_shared<std::once_flag>();
  return [weak, id, once, entry] {
    std::call_once(*once, [&] {
      if (auto impl = weak.lock()) {
        std::lock_guard<std::mutex> l(impl->mu);
        bool empty = false;
        {
          std::lock_guard<std::mutex> r(impl->reg_mu);
          impl->fns.erase(id);
          empty = impl->fns.empty();
        }
        if (empty) impl->StopLocked();
      }
      // Outside the watcher's locks: a callback running now may still ask it something.
      Impl::Retire(entry);
    });
  };
}

bool Real::Locked() {
  power::Options po;
  po.bus_address = impl_->o.bus_address;
  return power::ScreenLocked(po).first;
}

bool Real::OnBattery() { return impl_->OnBatteryNow(); }

bool Real::LowPower() {
  return StringProp(impl_->o.bus_address, kProfiles, kProfilesPath, kProfiles, "ActiveProfile") ==
         "power-saver";
}

}  // namespace quiv::syswatch
