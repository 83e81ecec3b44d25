/*
 * Speaks replies, requested texts and a preview line, one reading at a time. Speak, Read and
 * Preview each check their own conditions and then go through Begin, which ends the reading in
 * progress before it posts Run to the executor. Run cleans and cuts the text, and Synthesize tasks
 * hand their clips back through the shared Job, where Run picks them up in chunk order and passes
 * each to Play. Cancellation, clips, ticks and the end of playback all wake the same condition
 * variable. The remembered replies and reading times sit apart, under their own lock.
 */
#include "internal/speak/speak.h"

#include <condition_variable>

#include "internal/apivell/apivell.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/talk/talk.h"

namespace quiv::speak {

namespace {

constexpr int kMaxRate = 192000;
// 16u << 20 is 16,777,216 bytes; an answer of exactly that size still passes, because the test in
// Synthesize is "greater than".
constexpr std::size_t kMaxAnswer = 16u << 20;  // a speech answer's bytes, at most
constexpr clock::Duration kMinute = std::chrono::seconds(60);

// The outcome of one chunk's synthesis: when err is set, pcm stays empty and rate 0, so Run looks
// at err first.
struct Clip {
  std::vector<std::int16_t> pcm;
  int rate = 0;
  std::optional<base::Error> err;
};

// An error that carries no VoiceError becomes a fixed, retryable problem, so its own text does not
// reach clients.
nodeapi::Problem ProblemOf(const base::Error& err) {
  nodeapi::Problem p;
  if (const apivell::VoiceError* v = apivell::AsVoiceError(err)) {
    p.reason = v->reason;
    p.message = v->message;
    p.retryable = v->retryable;
    p.quota = v->quota;
    return p;
  }
  p.reason = "voice_unavailable";
  p.message = "speech failed";
  p.retryable = true;
  return p;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// One reading. Its task waits on `cv` for whatever comes first: a clip, a level tick, the end of the
// playback, the end of the reading.
struct Speaker::Job {
  std::string label;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<nodeapi::SpeechVoice> preview;
  std::shared_ptr<audio::Playback> pb;  // guarded by the Speaker's mu_

  // Guards clips, ticks, played and ended. Stop may take it while holding mu_ (through the cancel
  // callback), so mu_ must not be taken while m is held.
  std::mutex m;
  std::condition_variable cv;
  // Keyed by chunk index; Run erases each entry as it takes the clip.
  std::map<std::size_t, Clip> clips;
  int ticks = 0;
  bool played = false;
  bool ended = false;
  base::Context::Registration on_cancel;

  void Wake() {
    // Taking m first closes the gap between a waiter testing its predicate and going to sleep;
    // without it the cancellation could be missed.
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  }
};

// Instances must be owned by a shared_ptr, since Begin and Synthesize call shared_from_this to
// keep the Speaker alive in their tasks.
std::shared_ptr<Speaker> Speaker::New(Config c) { return std::make_shared<Speaker>(std::move(c)); }

Speaker::Speaker(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
  if (!c_.executor) c_.executor = clock::DefaultExecutor();
  if (c_.level_gap <= clock::Duration::zero()) c_.level_gap = std::chrono::milliseconds(50);
}

std::string Speaker::State() {
  std::lock_guard<std::mutex> l(mu_);
  return cur_ ? "speaking" : "idle";
}

void Speaker::Speak(const std::string& turn_id, const std::string& text) {
  if (!c_.read_aloud || !c_.read_aloud()) return;
  if (Blank(text) || !c_.synth || !c_.player) return;
  Begin(turn_id, text, std::nullopt);
}

base::Status Speaker::Read(const std::string& turn_id, const std::string& text, const std::string&) {
  if (turn_id.empty() && Blank(text)) return base::Fail(kErrNothing);
  // The limit is charged before the lookup and the length check, so a reading refused as not held
  // or too long still uses one of the ten. One with neither turn nor text does not.
  if (!AllowRead()) return base::Fail(kErrTooMany);
  std::string body = text;
  // Text that is not blank wins over the remembered reply; turn_id then serves only as the label.
  if (!turn_id.empty() && Blank(text)) {
    auto kept = Recall(turn_id);
    if (!kept) return base::Fail(kErrNotHeld);
    body = std::move(*kept);
  }
  if (Blank(body)) return base::Fail(kErrNothing);
  if (base::RuneCount(body) > kMaxPoints) return base::Fail(kErrTooLong);
  if (c_.synth && c_.player) Begin(turn_id.empty() ? "read" : turn_id, body, std::nullopt);
  return {};
}

void Speaker::Preview(const nodeapi::SpeechVoice& voice) {
  if (!c_.synth || !c_.player) return;
  Begin("preview", std::string(kPreviewLine), voice);
}

// Must not be called from the reading's own task, for instance inside emit for a level event: it
// would wait for an end that only that task can bring.
void Speaker::Stop() {
  std::shared_ptr<Job> job;
  std::shared_ptr<audio::Playback> pb;
  {
    std::lock_guard<std::mutex> l(mu_);
    job = cur_;
    if (job) {
      job->ctx.Cancel();
      pb = job->pb;
    }
  }
  // pb is null while a clip is still being synthesised or the player is opening. The cancelled
  // context covers that case, as Play tests it and stops the playback itself.
  if (pb) pb->Stop();
  if (!job) return;
  std::unique_lock<std::mutex> l(job->m);
  job->cv.wait(l, [&] { return job->ended; });
}

bool Speaker::AllowRead() {
  clock::Time now = c_.clock->Now();
  std::lock_guard<std::mutex> l(kept_mu_);
  while (!reads_.empty() && reads_.front() <= now - kMinute) reads_.pop_front();
  // Only times less than 60 s old are left by now. A refused request adds no time, so repeated
  // attempts do not prolong the wait.
  if (reads_.size() >= static_cast<std::size_t>(kReadsPerMinute)) return false;
  reads_.push_back(now);
  return true;
}

std::optional<std::string> Speaker::Recall(const std::string& turn_id) {
  std::lock_guard<std::mutex> l(kept_mu_);
  auto it = kept_.find(turn_id);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

void Speaker::RememberIn(const std::string& turn_id, const std::string& text, std::uint64_t generation) {
  if (turn_id.empty() || Blank(text)) return;
  std::lock_guard<std::mutex> l(kept_mu_);
  // Refuses a reply from a turn that began before a Forget: its generation is old even if Open has
  // since cleared closed_.
  if (closed_ || generation != gen_) return;
  // A turn already held gets its new text but keeps its place in order_, so each id is queued
  // once. With 64 held, a new id t64 pushes out the oldest, t0.
  if (!kept_.count(turn_id)) order_.push_back(turn_id);
  kept_[turn_id] = text;
  while (order_.size() > kKept) {
    kept_.erase(order_.front());
    order_.pop_front();
  }
}

std::uint64_t Speaker::Generation() {
  std::lock_guard<std::mutex> l(kept_mu_);
  return gen_;
}

void Speaker::Forget() {
  {
    std::lock_guard<std::mutex> l(kept_mu_);
    kept_.clear();
    order_.clear();
    closed_ = true;
    ++gen_;
  }
  // Called with kept_mu_ released, because it blocks until the reading's task has ended.
  Stop();
}

void Speaker::Open() {
  std::lock_guard<std::mutex> l(kept_mu_);
  closed_ = false;
}

// Leaves gen_ and closed_ as they are, so later replies are still accepted and a current reading
// goes on.
void Speaker::DropKept() {
  std::lock_guard<std::mutex> l(kept_mu_);
  kept_.clear();
  order_.clear();
}

void Speaker::Begin(const std::string& label, const std::string& text,
                    std::optional<nodeapi::SpeechVoice> preview) {
  // Held from the Stop until the new job is posted; otherwise two starts could both see the old
  // reading end and overwrite each other's cur_.
  std::lock_guard<std::mutex> start(start_mu_);
  Stop();
  auto job = std::make_shared<Job>();
  job->label = label;
  job->preview = std::move(preview);
  // The callback is stored in the job's own registration, so a strong pointer would form a cycle.
  std::weak_ptr<Job> weak = job;
  job->on_cancel = job->ctx.OnCancel([weak] {
    if (auto j = weak.lock()) j->Wake();
  });
  {
    std::lock_guard<std::mutex> l(mu_);
    cur_ = job;
  }
  auto self = shared_from_this();
  clock::PostOrElse(
      *c_.executor, [self, job, text] { self->Run(job, text); },
      [self, job] {
        {
          std::lock_guard<std::mutex> l(self->mu_);
          if (self->cur_ == job) self->cur_.reset();
        }
        std::lock_guard<std::mutex> l(job->m);
        // Run will not happen on this path, so the job is marked ended here; a Stop already
        // holding it would otherwise wait forever.
        job->ended = true;
        job->cv.notify_all();
      });
}

void Speaker::EmitState(const std::string& state, const std::string& label,
                        const std::optional<nodeapi::Problem>& p) {
  nodeapi::EventDataSpeakState ev;
  ev.state = state;
  ev.turn_id = label;
  ev.problem = p;
  if (c_.emit) c_.emit("speak.state", nodeapi::Encode(ev));
  if (c_.changed) c_.changed();
}

void Speaker::Synthesize(const std::shared_ptr<Job>& job, std::size_t index, std::string chunk) {
  auto self = shared_from_this();
  // Each branch leaves a Clip under index, failures included, because Run waits for that entry or
  // a cancellation. Stop does not wait for this work; the captured job stays valid for a late
  // result.
  auto work = [self, job, index, chunk = std::move(chunk)]() mutable {
    Clip clip;
    auto wav = self->c_.synth->Speech(job->ctx, chunk, job->preview);
    std::fill(chunk.begin(), chunk.end(), '\0');
    if (!wav) {
      clip.err = wav.error();
    } else if (wav->size() > kMaxAnswer) {
      clip.err = base::Error("speak: the speech answer is too large");
    } else {
      auto parsed = talk::ParseWAV(*wav);
      if (!parsed) {
        clip.err = parsed.error();
      } else if (parsed->rate <= 0 || parsed->rate > kMaxRate) {
        clip.err = base::Error("speak: the speech answer's rate cannot be played");
      } else {
        clip.pcm = std::move(parsed->pcm);
        clip.rate = parsed->rate;
      }
    }
    std::lock_guard<std::mutex> l(job->m);
    job->clips[index] = std::move(clip);
    job->cv.notify_all();
  };
  clock::PostOrElse(*c_.executor, std::move(work), [job, index] {
    std::lock_guard<std::mutex> l(job->m);
    job->clips[index] = Clip{{}, 0, base::Error("speak: stopping")};
    job->cv.notify_all();
  });
}

void Speaker::Run(const std::shared_ptr<Job>& job, const std::string& text) {
  EmitState("speaking", job->label, std::nullopt);
  std::optional<nodeapi::Problem> problem;
  auto finish = [&] {
    {
      // cur_ is cleared before the idle event so that a callback asking State() gets "idle". ended
      // comes last, so a Stop waiting on this job returns after that event.
      std::lock_guard<std::mutex> l(mu_);
      if (cur_ == job) cur_.reset();
    }
    EmitState("idle", job->label, problem);
    std::lock_guard<std::mutex> l(job->m);
    job->ended = true;
    job->clips.clear();
    job->cv.notify_all();
  };
  std::vector<std::string> chunks = Chunks(Plain(text));
  if (!chunks.empty()) Synthesize(job, 0, chunks[0]);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Clip clip;
    {
      std::unique_lock<std::mutex> l(job->m);
      job->cv.wait(l, [&] { return job->ctx.Done() || job->clips.count(i) > 0; });
      // Cancellation wins even when the clip is ready.
      if (job->ctx.Done()) break;
      clip = std::move(job->clips[i]);
      job->clips.erase(i);
    }
    std::fill(chunks[i].begin(), chunks[i].end(), '\0');
    // Requested before Play blocks on the current clip, so synthesis overlaps playback; at most
    // one clip is waiting beyond the one playing.
    if (i + 1 < chunks.size()) Synthesize(job, i + 1, chunks[i + 1]);
    if (clip.err) {
      // An error after cancellation is just the result of stopping, so idle is then reported
      // without a problem.
      if (!job->ctx.Done()) {
        problem = ProblemOf(*clip.err);
        if (c_.log) c_.log->Info("voice", "speech failed", "reason", problem->reason.str());
      }
      break;
    }
    if (!Play(job, std::move(clip.pcm), clip.rate)) {
      if (!job->ctx.Done()) {
        nodeapi::Problem p;
        p.reason = "voice_unavailable";
        p.message = "the speaker could not play";
        p.retryable = true;
        problem = p;
      }
      break;
    }
  }
  for (auto& ch : chunks) std::fill(ch.begin(), ch.end(), '\0');
  finish();
}

// Blocks until the clip ends or the reading is cancelled. The player receives a copy of pcm; this
// one is kept for Level and zeroed at the end.
bool Speaker::Play(const std::shared_ptr<Job>& job, std::vector<std::int16_t> pcm, int rate) {
  auto got = c_.player->Play(pcm, rate);
  if (!got) {
    if (c_.log) c_.log->Info("voice", "the speaker could not play", "err", got.error().Text());
    return false;
  }
  std::shared_ptr<audio::Playback> pb = *got;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cur_ != job) {
      pb->Stop();
      return false;
    }
    job->pb = pb;
  }
  {
    // The flags are shared by all chunks of the reading and must be reset before OnRaise is
    // registered, or the end of this playback could be wiped out.
    std::lock_guard<std::mutex> l(job->m);
    job->played = false;
    job->ticks = 0;
  }
  std::weak_ptr<Job> weak = job;
  pb->Done()->OnRaise([weak] {
    if (auto j = weak.lock()) {
      std::lock_guard<std::mutex> l(j->m);
      j->played = true;
      j->cv.notify_all();
    }
  });
  const clock::Time started = c_.clock->Now();
  // A repeating tick of the injected clock, stopped on the way out.
  auto ticking = std::make_shared<std::atomic<bool>>(true);
  auto timer_mu = std::make_shared<std::mutex>();
  auto timer = std::make_shared<std::shared_ptr<clock::Timer>>();
  std::shared_ptr<clock::Clock> clk = c_.clock;
  clock::Duration gap = c_.level_gap;
  // The function re-arms itself through a weak pointer; holding itself strongly, it would never be
  // freed.
  auto arm_ptr = std::make_shared<std::function<void()>>();
  *arm_ptr = [weak, ticking, timer_mu, timer, clk, gap,
              arm_weak = std::weak_ptr<std::function<void()>>(arm_ptr)] {
    std::lock_guard<std::mutex> tl(*timer_mu);
    if (!ticking->load()) return;
    *timer = clk->AfterFunc(gap, [weak, ticking, arm_weak] {
      if (!ticking->load()) return;
      if (auto j = weak.lock()) {
        std::lock_guard<std::mutex> l(j->m);
        ++j->ticks;
        j->cv.notify_all();
      }
      if (auto again = arm_weak.lock()) (*again)();
    });
  };
  (*arm_ptr)();
  bool ok = false;
  for (;;) {
    int ticks = 0;
    bool played = false;
    {
      std::unique_lock<std::mutex> l(job->m);
      job->cv.wait(l, [&] { return job->ticks > 0 || job->played || job->ctx.Done(); });
      ticks = job->ticks;
      job->ticks = 0;
      played = job->played;
    }
    if (job->ctx.Done()) break;
    if (played) {
      ok = true;
      break;
    }
    // Ticks that piled up while this task was busy each yield an event, with the position read
    // from the clock at sending time.
    for (int t = 0; t < ticks; ++t) {
      double elapsed = std::chrono::duration<double>(c_.clock->Now() - started).count();
      nodeapi::EventDataSpeakLevel ev;
      ev.rms = Level(pcm, rate, elapsed);
      if (c_.emit) c_.emit("speak.level", nodeapi::Encode(ev));
    }
  }
  {
    // Under timer_mu, a concurrent re-arm either has already stored its timer, which is stopped
    // here, or sees ticking false and arms nothing.
    std::lock_guard<std::mutex> tl(*timer_mu);
    ticking->store(false);
    if (*timer) (*timer)->Stop();
  }
  pb->Stop();
  std::fill(pcm.begin(), pcm.end(), std::int16_t{0});
  // A cancellation that arrives just as playback ends still counts as not played, and Run then
  // reports no problem.
  return ok && !job->ctx.Done();
}

}  // namespace quiv::speak
