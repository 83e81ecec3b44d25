/*
 * Connects the update controller with the pages and checks the daemon's age at start-up. Host
 * passes controller changes to the pages and tray, and turns page requests into controller calls
 * that answer in short words. StaleCycle asks the daemon for its uptime, retrying on a timer, then
 * lets the coordinator decide on a restart; every way out goes through Finish. Both work through
 * pointers and functions in their Config and own neither the controller nor the coordinator.
 */
#include "internal/updatehost/updatehost.h"

#include "pkg/nodeapi/methods.h"

#include <nlohmann/json.hpp>

#include "internal/upkit/upkit.h"

namespace quiv::updatehost {

bool Host::Off() const { return !c_.ctl || c_.ctl->Get().state == "off"; }

std::function<void()> Host::Start() {
  if (!c_.ctl) return [] {};
  updater::Controller* ctl = c_.ctl;
  // The callback keeps plain pointers to the host and the controller, so unsubscribe before either
  // is destroyed.
  return ctl->Subscribe([this, ctl](const updater::Snapshot&) {
    Emit("node:update", ctl->StateJSON());
    // The menu is refreshed beside the change, never in its way.
    if (c_.tray) {
      if (c_.task) {
        c_.task(c_.tray);
      } else {
        c_.tray();
      }
    }
  });
}

void Host::SetUpdated(std::string_view version, std::string_view notes) {
  std::string j = updater::UpdatedJSON(version, notes);
  if (j.empty()) return;
  {
    // The lock covers only the copy and ends before Emit, so an emit function that calls Resay
    // does not wait on a mutex its own thread holds.
    std::lock_guard<std::mutex> l(mu_);
    updated_ = j;
  }
  Emit("node:updated", j);
}

void Host::Resay() {
  if (c_.ctl) Emit("node:update", c_.ctl->StateJSON());
  std::string j;
  {
    std::lock_guard<std::mutex> l(mu_);
    j = updated_;
  }
  if (!j.empty()) Emit("node:updated", j);
}

base::Status Host::Check() {
  if (Off() || !c_.check) return base::Fail(kErrOff);
  // Marked before the check starts, so an end reported while the check is still running already
  // counts as asked for.
  c_.ctl->Asked();
  auto st = c_.check();
  // A check that did not happen was not asked for: a later automatic check stays quiet.
  if (!st) c_.ctl->NotAsked();
  return st;
}

base::Status Host::Install(const base::Context& ctx) {
  if (Off()) return base::Fail(kErrOff);
  auto st = c_.ctl->InstallNow(ctx);
  std::string word = upkit::InstallWord(st);
  if (word.empty()) return {};
  if (word == "update_not_now") return base::Fail(kErrNotNow);
  if (word == "update_failed") return base::Fail(kErrFailed);
  // Other words go out unchanged, such as "update_busy:call", so the page learns what is in the
  // way.
  return base::Fail(word);
}

base::Status Host::SetAuto(bool on) {
  if (Off() || !c_.set_auto) return base::Fail(kErrOff);
  return c_.set_auto(on);
}

base::Status Gone(const base::Context& ctx, const std::string& socket, std::chrono::milliseconds limit) {
  auto bounded = base::Context::WithTimeout(ctx, limit);
  return updater::GoneProbe(bounded, socket);
}

namespace {
constexpr double kTenYears = 10.0 * 366 * 24 * 3600;
}  // namespace

std::optional<long long> UptimeOf(std::string_view result) {
  // Parsing without exceptions: bad text gives a discarded value, which is not an object and so
  // yields no uptime.
  auto j = nlohmann::json::parse(result, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("uptime_s");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Written as !(v >= 0) so that NaN fails too. The upper limit is 316,224,000 seconds, and
  // checking it first keeps the cast in range; 7.9 becomes 7.
  if (!(v >= 0) || v > kTenYears) return std::nullopt;
  return static_cast<long long>(v);
}

std::optional<long long> UptimeOf(const nodeapi::DiagInfoResult& info) {
  const auto v = static_cast<double>(info.uptime_s);
  if (!(v >= 0) || v > kTenYears) return std::nullopt;
  return info.uptime_s;
}

void StaleCycle::Run() {
  // Without a program, caller or coordinator there is nothing to compare, but done must still be
  // told.
  if (c_.program.empty() || !c_.call || !c_.coord) return Finish();
  auto changed =
      c_.changed_at ? c_.changed_at(c_.program) : base::Result<clock::Time>(base::Fail("no reader"));
  if (!changed) return Finish();
  Try(1, *changed);
}

void StaleCycle::Try(int n, clock::Time changed) {
  // The step and the timer callback hold a shared pointer, so the cycle outlives a caller that
  // drops its own after Run.
  auto self = shared_from_this();
  auto step = [self, n, changed] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), self->c_.wait);
    auto got = self->c_.call->Call<nodeapi::method::DiagInfo>(ctx, {});
    // An answer that does not read as the daemon's diagnostics holds no uptime: no check this run.
    if (!got && got.error().Is(nodeclient::kErrBadResult)) return self->Finish();
    if (!got) {
      // Tries count from 1, so 30 tries have 29 pauses between them: 58 seconds at the default 2
      // seconds, plus the time spent in calls.
      if (n >= self->c_.tries) return self->Finish();  // the daemon never answered: no check this run
      std::lock_guard<std::mutex> l(self->mu_);
      self->timer_ =
          self->c_.clock->AfterFunc(self->c_.between, [self, n, changed] { self->Try(n + 1, changed); });
      return;
    }
    auto up = UptimeOf(*got);
    if (!up) return self->Finish();
    // The start time is worked out from now: an uptime of 600 seconds with a program changed 60
    // seconds ago puts the start 540 seconds before the change.
    const clock::Time started = self->c_.clock->Now() - std::chrono::seconds(*up);
    auto [cycled, st] = self->c_.coord->CycleIfStale(base::Context::Background(), started, changed);
    if (!st) {
      self->Log("update: stale daemon: " + st.error().Text());
    } else if (cycled) {
      self->Log("update: the daemon was older than the installed bundle; the helper is cycled");
    }
    self->Finish();
  };
  if (c_.task) {
    c_.task(std::move(step));
  } else {
    step();
  }
}

void StaleCycle::Finish() {
  if (c_.done) c_.done();
}

}  // namespace quiv::updatehost
