/*
 * Keeps one wake-word listener process running while nothing blocks it, and turns its detections
 * into talks. Kick wakes the loop thread, whose Reconcile compares the wanted state with the
 * current run, then starts, re-phrases or tears it down and reports the result. Each run has two
 * tasks: Feed carries microphone frames to the child and to a talk that has taken over, and
 * EventsOf reads the child's events and counts its crashes. A wake goes through Detect, which arms
 * the microphone before telling the daemon. The shared state sits behind mu_, and methods ending
 * in Locked expect the caller to hold it.
 */
#include "internal/wakeword/wakeword.h"

#include "pkg/nodeapi/methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/nodelink/caller.h"

namespace quiv::wakeword {

namespace method = nodeapi::method;
namespace event = nodeapi::event;
using Why = nodeapi::WakePauseReason;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kQueueFrames = 10;
// 1.5 seconds at 16 kHz: how far back a lead-in can reach when a candidate or wake event arrives.
constexpr size_t kRingSamples = 24000;
constexpr size_t kHoldMax = 48000;          // 3 s
// Longer than the default 10 s call timeout, so the held speech outlasts a slow answer from the
// daemon.
constexpr size_t kHoldMaxPending = 192000;  // 12 s while a detection is announced
constexpr int64_t kPrerollBefore = 8000;    // half a second

class ServiceMic final : public Mic {
 public:
  explicit ServiceMic(voicecap::Service* s) : s_(s) {}
  void AbortWake() override { s_->AbortWake(); }
  bool ArmWake(voicecap::WakeTurn t) override { return s_->ArmWake(std::move(t)); }
  void DisarmWake() override { (void)s_->DisarmWake(); }
  voicecap::Service::Listening Listen(voicecap::Consumer c) override { return s_->Listen(std::move(c)); }

 private:
  voicecap::Service* s_;
};

// Larger units appear only once reached, and the smaller ones then stay even at zero: 45 s gives
// "45s", 600 s gives "10m0s", 3600 s gives "1h0m0s".
std::string DurationText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", (s % 3600) / 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

}  // namespace

std::shared_ptr<Mic> MicOf(voicecap::Service* s) { return std::make_shared<ServiceMic>(s); }

// State of one child and its open microphone. The tasks share it by RunP, while callbacks given to
// the microphone hold it weakly. child and cancel are set before the run is published, q has its
// own lock, and the other changing fields are guarded by mu_.
struct Service::Run {
  std::shared_ptr<Child> child;
  voicecap::StopFn cancel;
  FrameQueue q{kQueueFrames};
  bool ready = false;
  // pending_phrase is what the child was asked to switch to; it becomes phrase only when the child
  // answers with a "phrase" event.
  std::string phrase, pending_phrase;
  clock::Time started;
  // Set once and never cleared: it tells Feed, EventsOf and late microphone callbacks that the run
  // is over.
  bool stopping = false;
  Ring ring{kRingSamples};
  int64_t sent = 0;
  // feeding is false while a hand talk or speech output keeps frames from the child; holding means
  // that new frames are appended to hold.
  bool feeding = true, holding = false;
  Samples hold;
  // True from the microphone's handoff until the talk ends, so a speech end is reported to the
  // daemon only for a talk that really took the sound.
  bool turn = false;
  voicecap::Consumer sink;
  // A wake is being announced by Detect. Until it is settled, further wakes only reset the child
  // and a speech end waits in end_pending.
  bool pending = false;
  std::optional<std::string> end_pending;
};

Service::Service(Options o) : o_(std::move(o)) {
  // Must not stay empty: CrashLocked indexes with size() - 1.
  if (o_.backoff.empty()) o_.backoff = {1s, 2s, 4s, 8s, 16s, 30s};
  if (o_.tries <= 0) o_.tries = 5;
  if (o_.window <= Duration::zero()) o_.window = 10min;
  if (o_.mic_retry <= Duration::zero()) o_.mic_retry = 15s;
  if (o_.stable <= Duration::zero()) o_.stable = 60s;
  if (o_.call_timeout <= Duration::zero()) o_.call_timeout = 10s;
  if (!o_.bundle) o_.bundle = [] { return true; };
  clock_ = o_.clock ? o_.clock : clock::Real();
  Listen(own_events_);
  // Started last, because the loop thread uses the options, the clock and the state prepared
  // above.
  loop_ = std::thread([this] { Loop(); });
}

Service::~Service() { Close(); }

void Service::Log(const std::string& s) {
  if (o_.logf) o_.logf("wakeword: " + s);
}

void Service::Go(std::function<void()> f) {
  std::lock_guard l(tasks_mu_);
  // Reap the tasks that have finished, so a long run keeps a short list.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set after the task's function has returned, so this join has next to nothing to
    // wait for.
    if (it->second->load()) {
      it->first.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.emplace_back(std::thread([f = std::move(f), done] {
                        f();
                        done->store(true);
                      }),
                      done);
}

base::Result<std::string> Service::CallNow(std::string_view method, std::string_view params) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), o_.call_timeout);
  return o_.call(ctx, method, params);
}

// Blocks for as long as the call takes, bounded by call_timeout, so callers must not hold mu_.
template <class M>
base::Result<typename M::Result> Service::CallTyped(const typename M::Params& params) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), o_.call_timeout);
  return nodelink::CallWith<M>(o_.call, ctx, params);
}

template <class M>
void Service::CallLog(const typename M::Params& params) {
  auto got = CallTyped<M>(params);
  // A bad result means that an answer did come but could not be read, so the message counts as
  // delivered.
  if (!got && !got.error().Is(nodeclient::kErrBadResult))
    Log(fmt::format("{} not delivered: {}", M::kName, got.error().Text()));
}

void Service::Kick() {
  {
    std::lock_guard l(mu_);
    kicked_ = true;
  }
  kick_cv_.notify_one();
}

void Service::Loop() {
  for (;;) {
    {
      std::unique_lock l(mu_);
      kick_cv_.wait(l, [this] { return kicked_ || done_; });
      if (done_) return;
      // Cleared before the pass, not after it: a Kick during Reconcile then causes another pass,
      // while several kicks before one pass merge into one.
      kicked_ = false;
    }
    Reconcile();
  }
}

// Returns the first reason that applies, so the order is the priority: with both a user pause and
// a call, the user pause is reported. With past_mic an earlier microphone refusal is skipped,
// which lets Reconcile try the microphone again although the state still shows the refusal.
std::optional<std::string> Service::BlockingLocked(bool past_mic) {
  if (!o_.bundle()) return std::string(Why::kModelMissing);
  if (!past_mic && !mic_why_.empty()) return mic_why_;
  if (!user_.empty()) return user_;
  if (!calls_.empty()) return std::string(Why::kCall);
  if (ext_mic_) return std::string(ext_mic_ours_ ? Why::kCall : Why::kMicInUse);
  if (locked_) return std::string(Why::kLocked);
  if (sleep_) return std::string(Why::kSleep);
  if (low_) return std::string(Why::kLowPower);
  return std::nullopt;
}

std::pair<std::string, std::string> Service::StateLocked() {
  using State = nodeapi::WakeStateName;
  if (!enabled_) return {std::string(State::kOff), ""};
  if (auto b = BlockingLocked(false)) return {std::string(State::kPaused), *b};
  // A child that has been spawned but has not yet said "ready" still counts as paused, with the
  // engine as the reason.
  if (!run_ || !run_->ready || run_->stopping)
    return {std::string(State::kPaused), std::string(Why::kEngine)};
  return {std::string(State::kListening), ""};
}

// Runs on the loop thread only. The decision is taken under the lock and carried out without it,
// so Start and TeardownIfCurrent check run_ again before they change it.
void Service::Reconcile() {
  std::string phrase;
  RunP r;
  bool should = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    should = enabled_ && link_ && !give_up_ && !back_off_ && !BlockingLocked(true);
    phrase = phrase_;
    r = run_;
  }
  if (should && !r) {
    Start(phrase);
  } else if (should && r) {
    std::string line;
    {
      std::lock_guard l(mu_);
      if (phrase != r->phrase && phrase != r->pending_phrase) {
        // Noted before the line is sent, so later passes do not send the same phrase again while
        // the child's answer is awaited.
        r->pending_phrase = phrase;
        line = SetPhraseLine(phrase);
      }
    }
    if (!line.empty()) {
      if (auto st = r->child->Control(line); !st) Log("could not send the new phrase: " + st.error().Text());
    }
  } else if (!should && r) {
    TeardownIfCurrent(r);
  }
  Report();
  if (o_.changed) o_.changed();
}

// Opens the microphone first and the child second; frames arriving in between wait in the queue.
// Each failure undoes what was opened, then either waits for the microphone timer, counts as a
// crash, or gives up when the wall is incomplete.
void Service::Start(const std::string& phrase) {
  if (o_.preflight) {
    if (auto st = o_.preflight(); !st) return WallRefusal(st.error());
  }
  auto r = std::make_shared<Run>();
  r->started = clock_->Now();
  r->phrase = phrase;
  // The microphone keeps this callback, so a strong pointer would form a cycle through cancel and
  // could keep a finished run alive.
  std::weak_ptr<Run> wr = r;
  auto got = o_.mic->Listen([wr](voicecap::Frame f) {
    if (auto r = wr.lock()) r->q.Push(f);
  });
  if (!got.reason.empty()) {
    r->q.Close();
    {
      std::lock_guard l(mu_);
      // Any refusal other than a missing microphone is reported as no input; the log line keeps
      // the microphone's own word.
      mic_why_ = got.reason == Why::kNoMic ? Why::kNoMic : Why::kNoInput;
      if (mic_timer_) mic_timer_->Stop();
      mic_timer_ = clock_->AfterFunc(o_.mic_retry, [this] {
        {
          std::lock_guard l(mu_);
          mic_why_.clear();
        }
        Kick();
      });
    }
    Log("not listening: the microphone is " + got.reason);
    return;
  }
  r->cancel = got.release;
  auto child = o_.spawn(phrase);
  if (!child) {
    if (r->cancel) r->cancel();
    r->q.Close();
    if (child.error().Is(kErrSandbox)) return WallRefusal(child.error());
    Log("the listener would not start: " + child.error().Text());
    // A failed spawn uses up the same tries and back-off as a child that dies later.
    return Crash();
  }
  r->child = *child;
  {
    std::lock_guard l(mu_);
    // The lock was free while the microphone and child were opened, so this is checked again; the
    // losing run is taken down below without ever being published.
    if (closed_ || run_) {
      // Another run or Close came first.
      r->stopping = true;
    } else {
      mic_why_.clear();
      run_ = r;
      ++stats_.spawns;
    }
  }
  if (r->stopping) {
    if (r->cancel) r->cancel();
    r->q.Close();
    r->child->Kill();
    return;
  }
  Go([this, r] { Feed(r); });
  Go([this, r] { EventsOf(r); });
  Log("listening started (the microphone is open)");
}

// The caller must first have taken the run out of run_ under mu_, which leaves one caller to do
// this. stopping is set before anything is closed, so tasks that wake up see a deliberate end;
// closing the queue then ends Feed, and killing the child ends its events.
void Service::Teardown(const RunP& r) {
  bool pending = false;
  {
    std::lock_guard l(mu_);
    if (!r->stopping) {
      // Moves the run's counts into the totals, as GetStats adds the live counts only for the run
      // still in run_.
      stats_.samples_sent += r->sent;
      stats_.dropped_frames += r->q.Dropped();
      r->sent = 0;
    }
    r->stopping = true;
    r->sink = nullptr;
    r->holding = false;
    r->hold.clear();
    r->turn = false;
    pending = r->pending;
    r->ring.Reset();
  }
  if (r->cancel) r->cancel();
  r->q.Close();
  if (r->child) r->child->Kill();
  // With an announcement still open the wake is aborted, otherwise it is only disarmed. Both
  // happen with mu_ free, since the turn's callbacks take that lock.
  if (pending) {
    o_.mic->AbortWake();
  } else {
    o_.mic->DisarmWake();
  }
  Log("listening stopped (the microphone is closed)");
}

void Service::TeardownIfCurrent(const RunP& r) {
  {
    std::lock_guard l(mu_);
    if (run_ != r) return;
    run_.reset();
  }
  Teardown(r);
}

void Service::Report() {
  std::string text, state, reason;
  {
    std::lock_guard l(mu_);
    if (!enabled_ || !link_ || closed_) return;
    std::tie(state, reason) = StateLocked();
    text = state + "|" + reason;
    if (text == reported_) return;
    // Stored before the call so that a second caller does not send the same state. A failed call
    // clears it again, unless a newer state has replaced it meanwhile, and a later pass then
    // retries.
    reported_ = text;
    ++stats_.reported;
  }
  nodeapi::WakeReportParams p;
  p.state = state;
  if (state == nodeapi::WakeStateName::kPaused) p.reason = reason;
  auto got = CallTyped<method::WakeReport>(p);
  if (!got && !got.error().Is(nodeclient::kErrBadResult)) {
    Log(fmt::format("{} {} not delivered: {}", method::WakeReport::kName, text, got.error().Text()));
    std::lock_guard l(mu_);
    if (reported_ == text) reported_.clear();
  }
}

// Counts one crash and returns true when the limit is passed. With the defaults, crashes one to
// five within 10 minutes wait 1, 2, 4, 8 and 16 s, and the sixth gives up. Crashes older than the
// window drop out of the count, but the back-off step stays until a stable run or a reset.
bool Service::CrashLocked() {
  const auto now = clock_->Now();
  std::erase_if(crashes_, [&](clock::Time t) { return now - t >= o_.window; });
  crashes_.push_back(now);
  if (crashes_.size() > static_cast<size_t>(o_.tries)) {
    give_up_ = true;
    return true;
  }
  auto d = o_.backoff[std::min(backoff_n_, o_.backoff.size() - 1)];
  ++backoff_n_;
  if (restart_at_) restart_at_->Stop();
  // Keeps Reconcile from starting a child on some unrelated kick before the timer has fired.
  back_off_ = true;
  restart_at_ = clock_->AfterFunc(d, [this] {
    {
      std::lock_guard l(mu_);
      back_off_ = false;
    }
    Kick();
  });
  return false;
}

void Service::GaveUpLog(bool gave_up) {
  if (gave_up)
    Log(fmt::format("the listener stopped {} times in {}; staying paused", o_.tries + 1,
                    DurationText(o_.window)));
}

void Service::Crash() {
  bool gave_up;
  {
    std::lock_guard l(mu_);
    gave_up = CrashLocked();
  }
  GaveUpLog(gave_up);
  Kick();
}

// No timer is set here. give_up_ holds until the link goes down, wake is switched from off to on,
// or Resume is called.
void Service::WallRefusal(const base::Error& e) {
  {
    std::lock_guard l(mu_);
    give_up_ = true;
  }
  Log("the listener will not start, its wall could not be completed (no retries until something changes): " +
      e.Text());
  Kick();
}

// Sends each frame to the lead-in or the talk's consumer, and to the child as well. It ends when
// the queue closes, the run stops or a write fails; a dead child is dealt with by EventsOf.
void Service::Feed(RunP r) {
  std::vector<char> buf;
  buf.reserve(3200);
  for (;;) {
    auto f = r->q.Pop();
    if (!f) return;
    bool resumed = false;
    voicecap::Consumer sink;
    {
      std::lock_guard l(mu_);
      if (r->stopping) return;
      // Frames are still taken from the queue but thrown away, so nothing stale is left for the
      // child afterwards. Clear keeps the ring's stream position, which goes on counting only
      // samples meant for the child.
      if (hand_talk_ || speaking_) {
        if (r->feeding) {
          r->feeding = false;
          r->ring.Clear();
          r->holding = false;
          r->hold.clear();
        }
        continue;
      }
      resumed = !r->feeding;
      r->feeding = true;
      r->ring.Push(*f);
      r->sent += static_cast<int64_t>(f->size());
      if (!r->sink && r->holding) {
        const size_t cap = r->pending ? kHoldMaxPending : kHoldMax;
        // An overlong lead-in is dropped whole, not trimmed, so a later handoff gets either an
        // unbroken piece of sound or none.
        if (r->hold.size() + f->size() > cap) {
          r->holding = false;
          r->hold.clear();
        } else {
          r->hold.insert(r->hold.end(), f->begin(), f->end());
        }
      }
      // Copied so that the consumer runs without mu_. A frame put into hold in this step finds no
      // sink here, so it is not delivered twice.
      sink = r->sink;
    }
    // The child missed the sound in between, so it is reset before the first frame after the gap.
    if (resumed) (void)r->child->Control(ResetLine());
    if (sink) sink(*f);
    buf.resize(f->size() * 2);
    for (size_t i = 0; i < f->size(); ++i) {
      // Written low byte first whatever the machine's byte order: -2 is 0xfffe and goes out as fe,
      // ff.
      const auto u = static_cast<uint16_t>((*f)[i]);
      buf[2 * i] = static_cast<char>(u & 0xff);
      buf[2 * i + 1] = static_cast<char>(u >> 8);
    }
    if (!r->child->Write(buf)) return;
  }
}

// Handles events until the child's queue is closed and empty. If the run is then still the current
// one, nobody asked for the end and it counts as a crash.
void Service::EventsOf(RunP r) {
  while (auto e = r->child->Events().Pop()) Handle(r, *e);
  Duration lived;
  bool gave_up;
  {
    // The crash is counted in the same step that drops the run, so no pass in between can see
    // neither a run nor a back-off and start a child at once.
    std::lock_guard l(mu_);
    if (r->stopping || run_ != r) return;
    run_.reset();
    lived = clock_->Now() - r->started;
    // A run that lasted long enough wipes the earlier crashes first, so this one starts again at
    // the shortest back-off.
    if (lived >= o_.stable) {
      crashes_.clear();
      backoff_n_ = 0;
    }
    ++stats_.crashes;
    gave_up = CrashLocked();
  }
  Teardown(r);
  Log("the listener stopped by itself after " +
      DurationText(std::chrono::round<std::chrono::seconds>(lived)));
  GaveUpLog(gave_up);
  Kick();
  Report();
  if (o_.changed) o_.changed();
}

// Fills hold with the sound from half a second before the given time. At 2000 ms that is sample
// 32000 - 8000 = 24000; at 300 ms the result is negative and is raised to the oldest sample in the
// ring. From here Feed appends the new frames.
void Service::PrerollLocked(Run& r, int64_t ms) {
  if (r.sink || r.pending || r.stopping) return;
  int64_t start = std::max<int64_t>(0, ms) * 16000 / 1000 - kPrerollBefore;
  start = std::max(start, r.ring.Start());
  r.hold = r.ring.From(start);
  r.holding = true;
}

// Runs on the task that reads the child's events. Daemon calls are passed to tasks of their own,
// since a slow answer here would let the 32-place event queue fill up.
void Service::Handle(const RunP& r, const Event& e) {
  if (o_.tap) o_.tap(e);
  if (e.ev == "ready") {
    {
      std::lock_guard l(mu_);
      r->ready = true;
    }
    Kick();
  } else if (e.ev == "candidate") {
    std::lock_guard l(mu_);
    ++stats_.candidates;
    if (e.at_ms) PrerollLocked(*r, *e.at_ms);
  } else if (e.ev == "reject") {
    std::lock_guard l(mu_);
    ++stats_.rejects;
    // While a wake is being announced, hold belongs to that wake and a reject must not empty it.
    if (!r->pending) {
      r->holding = false;
      r->hold.clear();
    }
  } else if (e.ev == "wake") {
    bool reset = false;
    const int64_t at = std::max<int64_t>(0, e.at_ms.value_or(0));
    const std::string phrase = e.phrase.value_or("");
    {
      std::lock_guard l(mu_);
      ++stats_.wakes;
      // A candidate usually has the lead-in running already; taking it again would throw away what
      // was gathered since.
      if (!r->holding && !r->pending) PrerollLocked(*r, at);
      if (r->pending || r->turn) {
        reset = true;
      } else {
        r->pending = true;
      }
    }
    if (reset) {
      (void)r->child->Control(ResetLine());
    } else {
      Go([this, r, phrase, at] { Detect(r, phrase, at); });
    }
  } else if (e.ev == "speech_end") {
    const std::string reason = e.reason.value_or("");
    {
      std::lock_guard l(mu_);
      ++stats_.speech_ends;
      if (r->pending) {
        // It is not yet known whether a talk will take the sound, so Detect deals with this once
        // the daemon has answered.
        r->end_pending = reason;
        return;
      }
    }
    Go([this, r, reason] {
      bool turn = false;
      {
        std::lock_guard l(mu_);
        turn = r->turn;
      }
      if (turn) CallLog<method::WakeSpeechEnd>({.reason = reason});
      (void)r->child->Control(ResetLine());
    });
  } else if (e.ev == "phrase") {
    std::lock_guard l(mu_);
    if (!r->pending_phrase.empty()) {
      r->phrase = r->pending_phrase;
      r->pending_phrase.clear();
    }
  } else if (e.ev == "error" && e.code == "bad_phrase") {
    std::string phrase;
    {
      std::lock_guard l(mu_);
      // With no change under way, the phrase refused is the one the child was started with.
      phrase = r->pending_phrase.empty() ? phrase_ : r->pending_phrase;
      r->pending_phrase.clear();
    }
    Log("the listener cannot listen for that phrase; asking the daemon to put the old one back");
    Go([this, phrase] { CallLog<method::WakePhraseRejected>({.phrase = phrase}); });
  }
}

// Arms the microphone, announces the wake and then settles what happened meanwhile. Arming comes
// first because the handoff may arrive before the daemon's answer does.
void Service::Detect(RunP r, std::string phrase, int64_t at_ms) {
  voicecap::WakeTurn t;
  std::weak_ptr<Run> wr = r;
  t.handoff = [this, wr](voicecap::Consumer c) {
    auto r = wr.lock();
    if (!r) return;
    std::lock_guard l(mu_);
    if (r->stopping) return;
    // The held sound is delivered and the sink set under one lock, so Feed cannot slip a newer
    // frame in between and the consumer gets the samples in order.
    if (!r->hold.empty() && c) c(r->hold);
    r->hold.clear();
    r->holding = false;
    r->sink = std::move(c);
    r->turn = true;
  };
  t.release = [this, wr] {
    auto r = wr.lock();
    if (!r) return;
    bool stopping = false;
    {
      std::lock_guard l(mu_);
      r->sink = nullptr;
      r->turn = r->holding = false;
      r->hold.clear();
      stopping = r->stopping;
    }
    // A stopping run's child is being killed, so only a live one is reset to listen for the next
    // wake.
    if (!stopping) (void)r->child->Control(ResetLine());
  };
  if (!o_.mic->ArmWake(std::move(t))) {
    {
      std::lock_guard l(mu_);
      ++stats_.refused;
    }
    return NotTakenUp(r, "the microphone is in use by a talk or a voice note");
  }
  {
    std::lock_guard l(mu_);
    ++stats_.detected;
  }
  nodeapi::WakeDetectedParams p;
  // A phrase of more than 40 bytes is sent as empty, not cut.
  p.phrase = phrase.size() <= 40 ? phrase : std::string();
  p.at_ms = at_ms;
  auto got = CallTyped<method::WakeDetected>(p);
  // An answer that came took the wake up, whatever its record reads as.
  if (!got && got.error().Is(nodeclient::kErrBadResult)) got = nodeapi::WakeDetectedResult{};
  std::optional<std::string> end;
  {
    std::lock_guard l(mu_);
    // pending is cleared and end_pending taken in one step, so a speech end is handled either
    // below or by its own task in Handle, not by both.
    r->pending = false;
    end = std::move(r->end_pending);
    r->end_pending.reset();
  }
  if (!got) {
    std::string reason;
    if (auto* ce = got.error().As<nodelink::CallError>()) reason = ce->reason;
    if (reason.empty()) reason = "an error";
    {
      std::lock_guard l(mu_);
      ++stats_.refused;
    }
    return NotTakenUp(r, "the daemon said " + reason);
  }
  bool stopping = false, turn = false;
  {
    std::lock_guard l(mu_);
    stopping = r->stopping;
    turn = r->turn;
  }
  if (end) {
    // Without a handoff there is no talk to end, and the child only needs its reset.
    if (turn) {
      CallLog<method::WakeSpeechEnd>({.reason = *end});
    } else {
      (void)r->child->Control(ResetLine());
    }
  }
  if (!stopping && o_.show_panel) o_.show_panel();
}

// Puts everything back to plain listening. The microphone is disarmed before mu_ is taken, since
// the turn's callbacks lock it themselves.
void Service::NotTakenUp(const RunP& r, const std::string& why) {
  o_.mic->DisarmWake();
  {
    std::lock_guard l(mu_);
    r->pending = false;
    r->holding = false;
    r->hold.clear();
    r->end_pending.reset();
  }
  (void)r->child->Control(ResetLine());
  Log("a wake was not taken up: " + why);
}

void Service::SwitchWatch() {
  // Held across the callback so that on and off reach the watcher in order. Where both locks are
  // needed, this one comes before mu_.
  std::lock_guard wl(watch_mu_);
  bool on = false;
  {
    std::lock_guard l(mu_);
    on = enabled_ && link_ && !closed_;
  }
  if (!mic_watch_ || on == watch_on_) return;
  watch_on_ = on;
  mic_watch_(on);
  // With the watcher off no release would be heard, so an old busy mark would block listening for
  // good.
  if (!on) OtherAppMic(false);
}

void Service::OnLink(const std::string& state) {
  {
    std::lock_guard l(mu_);
    link_ = state == "up";
    // Makes the next pass send the state again, even if it has not changed since the last report.
    reported_.clear();
    if (!link_) {
      calls_.clear();
      crashes_.clear();
      backoff_n_ = 0;
      give_up_ = false;
    }
  }
  Kick();
  SwitchWatch();
}

void Service::Listen(nodelink::Events& events) {
  events.On<event::WakeState>([this](const nodeapi::WakeState& w) { SetWake(w.enabled, w.phrase); });
  events.On<event::CallState>([this](const nodeapi::EventDataCallState& c) {
    using State = nodeapi::CallStateName;
    if (c.call_id.empty()) return;
    // An outgoing call counts in every state but ended; for other roles only connecting, active
    // and ending count, so their remaining states leave the listener running.
    const bool up = c.state == State::kConnecting || c.state == State::kActive || c.state == State::kEnding ||
                    (c.role == nodeapi::CallRole::kCaller && c.state != State::kEnded);
    bool flip = false;
    {
      std::lock_guard l(mu_);
      const bool was = !calls_.empty();
      if (up) {
        calls_.insert(c.call_id);
      } else {
        calls_.erase(c.call_id);
      }
      // Only the first call to begin and the last one to end change what blocks listening, so
      // others need no pass.
      flip = was != !calls_.empty();
    }
    if (flip) Kick();
  });
  events.On<event::SpeakState>([this](const nodeapi::EventDataSpeakState& sp) {
    std::lock_guard l(mu_);
    // No kick is needed: the run stays up and Feed reads this flag on each frame.
    speaking_ = sp.state == nodeapi::EventDataSpeakStateState::kSpeaking;
  });
  // ReadWake waits for the daemon, so it gets its own task instead of holding up event delivery.
  events.On<event::AuthChanged>([this](const nodeapi::EventDataAuthChanged&) { Go([this] { ReadWake(); }); });
}

void Service::OnEvent(const std::string& name, const std::string& data) { own_events_.Deliver(name, data); }

void Service::ReadWake() {
  auto got = CallTyped<method::WakeGet>({});
  if (!got && got.error().Is(nodeclient::kErrBadResult)) return;  // an answer not read changes nothing
  // When the setting cannot be fetched, wake is switched off; the empty phrase leaves the known
  // one in place.
  if (!got) return SetWake(false, "");
  SetWake(got->enabled, got->phrase);
}

void Service::SetWake(bool enabled, const std::string& phrase) {
  bool changed = false;
  {
    std::lock_guard l(mu_);
    changed = enabled != enabled_ || (!phrase.empty() && phrase != phrase_);
    // Switching from off to on is a fresh start: the crash history and a give-up are forgotten and
    // the state is reported anew.
    if (enabled && !enabled_) {
      give_up_ = false;
      crashes_.clear();
      backoff_n_ = 0;
      reported_.clear();
    }
    enabled_ = enabled;
    if (!phrase.empty()) phrase_ = phrase;
  }
  SwitchWatch();
  if (changed) {
    Kick();
    if (o_.changed) o_.changed();
  }
}

void Service::Sleep(bool on) {
  bool ch;
  {
    std::lock_guard l(mu_);
    ch = sleep_ != on;
    sleep_ = on;
  }
  if (ch) Kick();
}

void Service::Locked(bool on) {
  bool ch;
  {
    std::lock_guard l(mu_);
    ch = locked_ != on;
    locked_ = on;
  }
  if (ch) Kick();
}

void Service::LowPower(bool on) {
  bool ch;
  {
    std::lock_guard l(mu_);
    ch = low_ != on;
    low_ = on;
  }
  if (ch) Kick();
}

void Service::SetMicWatch(std::function<void(bool)> f) {
  {
    std::lock_guard wl(watch_mu_);
    mic_watch_ = std::move(f);
    // Lets SwitchWatch turn the new watcher on even if the previous one was already on.
    watch_on_ = false;
  }
  SwitchWatch();
}

void Service::OtherAppMic(bool busy) {
  bool ch;
  {
    std::lock_guard l(mu_);
    // A microphone seen busy during a call is taken to be that call's own, so "call" stays the
    // reason until it is released, even if the call ends first.
    if (busy && !calls_.empty()) ext_mic_ours_ = true;
    if (!busy) ext_mic_ours_ = false;
    ch = ext_mic_ != busy;
    ext_mic_ = busy;
  }
  if (ch) Kick();
}

void Service::TalkActive(bool active, bool wake) {
  // A hand talk only sets a flag that makes Feed withhold frames; the child and the microphone
  // stay open.
  if (!wake) {
    std::lock_guard l(mu_);
    hand_talk_ = active;
    return;
  }
  if (active) return;
  RunP r;
  {
    std::lock_guard l(mu_);
    r = run_;
    if (!r) return;
    r->sink = nullptr;
    r->turn = r->holding = false;
    r->hold.clear();
    if (r->stopping) return;
  }
  (void)r->child->Control(ResetLine());
}

std::pair<bool, bool> Service::Enabled() {
  std::lock_guard l(mu_);
  return {enabled_, !user_.empty()};
}

// A talk started by key needs no wake lead-in, so it is dropped, unless a wake talk already has
// the sound.
void Service::KeyTalk() {
  {
    std::lock_guard l(mu_);
    if (run_ && !run_->turn) {
      run_->holding = false;
      run_->hold.clear();
    }
  }
  o_.mic->DisarmWake();
}

void Service::Pause(const std::string& word) {
  if (word != Why::kUser && word != Why::kEsc) return;
  RunP r;
  {
    std::lock_guard l(mu_);
    // Esc replaces a plain user pause, but a user pause does not replace Esc.
    if (user_.empty() || word == Why::kEsc) user_ = word;
    // Taken out in the same step that sets the block, so the microphone closes at once without
    // waiting for the loop's next pass.
    r = std::move(run_);
  }
  if (r) Teardown(r);
  Kick();
  if (o_.changed) o_.changed();
}

void Service::Resume() {
  bool was = false;
  {
    std::lock_guard l(mu_);
    was = !user_.empty();
    user_.clear();
    give_up_ = false;
    crashes_.clear();
    backoff_n_ = 0;
  }
  if (was) {
    Kick();
    if (o_.changed) o_.changed();
  }
}

Status Service::GetStatus() {
  std::lock_guard l(mu_);
  Status s;
  s.enabled = enabled_;
  s.phrase = phrase_;
  std::tie(s.state, s.reason) = StateLocked();
  s.user_paused = !user_.empty();
  return s;
}

Stats Service::GetStats() {
  std::lock_guard l(mu_);
  // The live run's counts go into a copy; adding them to stats_ would count them again at
  // Teardown.
  Stats s = stats_;
  if (run_) {
    s.samples_sent += run_->sent;
    s.dropped_frames += run_->q.Dropped();
  }
  s.hand_talk = hand_talk_;
  s.speaking = speaking_;
  return s;
}

// A second caller waits until the first has finished. It joins the loop and every task, so it must
// not be called from any of them.
void Service::Close() {
  std::call_once(close_once_, [this] {
    RunP r;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      if (restart_at_) restart_at_->Stop();
      if (mic_timer_) mic_timer_->Stop();
      r = std::move(run_);
    }
    SwitchWatch();
    // Must come before the joins: it is what releases Feed and EventsOf from their waits.
    if (r) Teardown(r);
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    kick_cv_.notify_all();
    if (loop_.joinable()) loop_.join();
    // A running task may start another through Go, so the list is swapped out and joined in rounds
    // until it stays empty. Joining without tasks_mu_ lets those tasks reach Go.
    for (;;) {
      std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> t;
      {
        std::lock_guard l(tasks_mu_);
        t.swap(tasks_);
      }
      if (t.empty()) break;
      for (auto& [th, done] : t) th.join();
    }
  });
}

}  // namespace quiv::wakeword
