/*
 * Turns readings of which processes capture sound into a settled busy flag with a change callback.
 * Start opens a new generation and kicks off a tick; each tick reads the source, updates the state
 * and arms the timer for the next, while a watching source can kick one early. mu_ guards the
 * state and tick_mu_ keeps ticks from overlapping. Callbacks carry their generation and drop out
 * once it is stale.
 */
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/syswatch/syswatch.h"

namespace quiv::syswatch {

bool NeverCounted(const std::string& bundle) {
  // The system's own listeners: accessibility hearing, the speech service, and speech-dispatcher.
  return bundle == "com.apple.accessibility.heard" || bundle == "com.apple.CoreSpeech" ||
         bundle == "speech-dispatcher";
}

// An eighth of the hold, kept within 5 to 250 ms: a hold of 400 ms gives 50 ms, one of 4 s gives
// 250 ms.
Duration Settle(Duration hold) {
  return std::clamp<Duration>(hold / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

MicUse::MicUse(MicUseOptions o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = clock::Real();
  if (!o_.executor) o_.executor = clock::DefaultExecutor();
  if (o_.poll <= Duration::zero()) o_.poll = std::chrono::seconds(1);
  if (o_.rescan <= Duration::zero()) o_.rescan = std::chrono::seconds(20);
}

MicUse::~MicUse() { Close(); }

void MicUse::Start() {
  std::uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_) return;
    running_ = true;
    watching_ = false;
    gen = ++gen_;
    busy_ = raw_ = false;
    since_ = o_.clock->Now();
  }
  // Watch is called without mu_, because its callback goes to Kick, which takes that lock. A
  // source that cannot watch leaves watching_ false, and ticks then follow o_.poll.
  if (auto* w = dynamic_cast<Watcher*>(o_.src.get())) {
    auto [cancel, ok] = w->Watch([this, gen] { Kick(gen); });
    bool keep = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (running_ && gen_ == gen && ok) {
        watching_ = true;
        cancel_watch_ = cancel;
        keep = true;
      }
    }
    // Close may have run during Watch and could not see this registration, so it is cancelled
    // here.
    if (!keep && cancel) cancel();
  }
  Kick(gen);
}

void MicUse::Kick(std::uint64_t gen) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_ || gen != gen_) return;
    if (timer_) timer_->Stop();
    timer_.reset();
    // Counted before posting, so Close also waits for a tick that is queued but not yet begun.
    ++inflight_;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> l(mu_);
    // Notified under the lock: once it is released, Close may return and the object may be
    // destroyed.
    if (--inflight_ == 0) idle_.notify_all();
  };
  clock::PostOrElse(
      *o_.executor,
      [this, gen, done] {
        Tick(gen);
        done();
      },
      done);
}

void MicUse::Arm(std::uint64_t gen, Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  if (!running_ || gen != gen_) return;
  if (timer_) timer_->Stop();
  timer_ = o_.clock->AfterFunc(d, [this, gen] {
    {
      std::lock_guard<std::mutex> l2(mu_);
      if (!running_ || gen != gen_) return;
      ++inflight_;
    }
    Tick(gen);
    std::lock_guard<std::mutex> l2(mu_);
    if (--inflight_ == 0) idle_.notify_all();
  });
}

void MicUse::Tick(std::uint64_t gen) {
  std::lock_guard<std::mutex> t(tick_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_ || gen != gen_) return;
  }
  auto [reading, who] = ReadOnce();
  clock::Time now = o_.clock->Now();
  bool changed = false, busy = false;
  Duration next{};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_ || gen != gen_) return;
    // Set only while someone captures, so Who() keeps the last name after the microphone is free.
    if (reading) who_ = who;
    if (reading != raw_) {
      raw_ = reading;
      since_ = now;
    }
    // A change counts only after it has lasted the whole hold, and each flip restarts the time.
    // With a hold of 2 s, capture seen at 0 s, gone at 1 s and back at 1.5 s makes busy_ true at
    // 3.5 s at the earliest.
    if (raw_ != busy_ && now - since_ >= o_.hold) {
      busy_ = raw_;
      changed = true;
    }
    busy = busy_;
    // A watcher reports changes but not the end of a hold, so short ticks run while a change is
    // pending; otherwise the slower rescan is enough.
    next = watching_ ? (raw_ != busy_ ? Settle(o_.hold) : o_.rescan) : o_.poll;
  }
  // Called without mu_, so the callback may use Busy() and Who().
  if (changed && o_.on_change) o_.on_change(busy);
  Arm(gen, next);
}

std::pair<bool, std::string> MicUse::ReadOnce() {
  if (!o_.src) return {false, ""};
  for (const Proc& p : o_.src->Capturing()) {
    if (p.pid <= 0 || NeverCounted(p.bundle) || (o_.self && o_.self(p.pid))) continue;
    return {true, p.bundle};
  }
  return {false, ""};
}

// Must not be called from on_change: that tick is itself counted in inflight_, so the wait would
// never end.
void MicUse::Close() {
  std::shared_ptr<clock::Timer> timer;
  Cancel cancel;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!running_) return;
    running_ = false;
    ++gen_;
    // Moved out so that stopping and cancelling happen without mu_, which the callbacks take
    // themselves.
    timer = std::move(timer_);
    cancel = std::move(cancel_watch_);
    cancel_watch_ = nullptr;
  }
  if (timer) timer->Stop();
  if (cancel) cancel();
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return inflight_ == 0; });
  busy_ = raw_ = false;
}

std::string MicUse::Who() {
  std::lock_guard<std::mutex> l(mu_);
  return who_;
}

bool MicUse::Busy() {
  std::lock_guard<std::mutex> l(mu_);
  return busy_;
}

// Climbs the parent chain from `pid`, comparing at most 16 processes including `pid` itself. With
// self 100, a process 300 whose parent is 200, a child of 100, matches after two reads.
bool SelfOrChild(int pid) {
  const int self = static_cast<int>(::getpid());
  if (pid == self) return true;
  for (int step = 0; step < 16 && pid > 1; ++step) {
    if (pid == self) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;  // gone meanwhile
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (!(rest >> state >> ppid)) return false;
    pid = ppid;
  }
  return false;
}

}  // namespace quiv::syswatch
