/*
 * Runs one talk at a time, from the opening of the microphone to the sending of its text. Start
 * opens the capture, Feed collects its samples, Stop closes it, and Finish joins, rewrites and
 * sends the words. Cloud talks are cut into segments that one worker loop transcribes in order,
 * while local talks stay whole until Finish. The current Run is shared under mu_, which is
 * released before events go out, speech is transcribed or a stream is closed. Ends may race, so
 * End lets the first one through and ignores the rest.
 */
#include <algorithm>
#include <cmath>
#include <deque>

#include "internal/apivell/apivell.h"
#include "internal/base/random.h"
#include "internal/base/unicode_space.h"
#include "internal/rpc/error.h"
#include "internal/talk/problem.h"
#include "internal/talk/talk.h"

namespace quiv::talk {

namespace {

using namespace std::chrono_literals;

// Zero and negative durations both count as unset.
clock::Duration OrDefault(clock::Duration d, clock::Duration fallback) { return d < 1ns ? fallback : d; }

// Fractions are dropped: 25.9 s gives 25, and a duration under one second gives 0.
std::size_t WholeSeconds(clock::Duration d) {
  return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Overwrites the samples before giving the memory back. The fill has to come first, because after
// clear there are no elements left to overwrite.
void Zero(Samples& s) {
  std::fill(s.begin(), s.end(), std::int16_t{0});
  s.clear();
  s.shrink_to_fit();
}

}  // namespace

// The state of one talk. Posted tasks hold it by shared_ptr, so it can outlive its place in run_;
// late work checks ended or ctx to find out that the talk is over.
struct Engine::Run {
  std::string id;
  std::string mode;
  base::Context ctx;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<clock::Timer> timer;
  // Moves once, from "listening" to "transcribing" in Stop. "sending" and the end states exist
  // just as events, so State() still says "transcribing" while the text is being sent.
  std::string state = "listening";
  bool opening = true;  // the capture is still opening
  // For a cloud talk the segment being filled, shorter than seg_samples_ between batches; for a
  // local talk the whole recording.
  Samples cur;
  std::size_t total = 0;
  // Segments queued so far, which is also the number of the newest one; numbering starts at 1.
  int cuts = 0;
  struct Job {
    int n = 0;
    Samples pcm;
  };
  std::deque<Job> jobs;
  // Once set, no further segment is queued, so an empty queue means that the worker is done.
  bool jobs_closed = false;
  // Set under mu_ before the loop is posted, which keeps a talk to one worker and its segments in
  // order.
  bool worker_running = false;
  // The cloud talk's end waits for the worker to have taken every segment.
  std::optional<bool> finish_send;
  bool ended = false;
  bool have_level = false;
  clock::Time last_level{};
  // This sum, n_samples and peak cover the samples since the last level event and are reset
  // together.
  double sum_sq = 0;
  std::size_t n_samples = 0;
  double peak = 0;
  std::map<int, std::string> texts;
  // Feed drops batches from here on. Stop sets it after closing the stream, not before.
  bool sealed = false;
  // Set by the first nonzero sample; Stop reads it to tell a dead microphone from a quiet room.
  bool heard = false;
  std::shared_ptr<LocalEngine> local;
};

std::shared_ptr<Engine> Engine::New(Config c) { return std::make_shared<Engine>(std::move(c)); }

Engine::Engine(Config c) : c_(std::move(c)) {
  c_.max_dur = OrDefault(c_.max_dur, 120s);
  c_.seg_dur = OrDefault(c_.seg_dur, 25s);
  c_.level_gap = OrDefault(c_.level_gap, 50ms);
  if (!c_.mode) c_.mode = [] { return std::string("sarvam"); };
  cap_samples_ = WholeSeconds(c_.max_dur) * kSampleRate;
  // A talk makes at most cap/segment + 1 segments; keep that under the worker's bound by raising the
  // segment length, never by dropping audio.
  std::size_t seg_s = std::max<std::size_t>(1, WholeSeconds(c_.seg_dur));
  while (WholeSeconds(c_.max_dur) / seg_s + 1 > static_cast<std::size_t>(kMaxSegments)) ++seg_s;
  // With the defaults this is 120 / 25 + 1 = 5 segments at most, the last one being the part cut
  // at Stop.
  seg_samples_ = seg_s * kSampleRate;
}

std::string Engine::State() {
  std::lock_guard<std::mutex> l(mu_);
  return run_ ? run_->state : std::string("idle");
}

// Claims run_ before opening the capture, so that a second Start is refused and Cancel can reach
// the talk while the microphone is still opening.
base::Result<Started> Engine::Start(std::optional<std::string> want) {
  std::string mode = want ? *want : c_.mode();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return rpc::Fail("invalid_state", "the node is stopping");
    if (run_) return rpc::Fail("busy", "a talk is already going");
  }
  auto r = std::make_shared<Run>();
  if (mode == "local") {
    if (!c_.local) return rpc::Fail("model_missing", "no local engine in this build");
    auto eng = c_.local();
    if (!eng) return base::Fail(eng.error());
    r->local = *eng;
  } else {
    if (!c_.cloud) return rpc::Fail("voice_unavailable", "speech is not wired in this build");
    // Whatever mode was asked for, other than "local", runs as a cloud talk under this name.
    mode = "sarvam";
  }
  r->id = "talk_" + base::RandomHex(8);
  r->mode = mode;
  r->ctx = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard<std::mutex> l(mu_);
    // The lock was released while the engine was made, so another Start or a Close may have got in
    // since the first check.
    if (run_ || closed_) {
      r->ctx.Cancel();
      return rpc::Fail("busy", "a talk is already going");
    }
    run_ = r;
  }
  // The sink holds weak pointers, so the capture does not keep the engine or the talk alive, and a
  // batch that comes after them does nothing.
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<Run> weak_run = r;
  // Called without mu_, because the sink and a Cancel during the opening both take it.
  auto opened = c_.capture->OpenFor(r->id, [weak, weak_run](std::span<const std::int16_t> batch) {
    auto self = weak.lock();
    auto run = weak_run.lock();
    if (self && run) self->Feed(run, batch);
  });
  if (!opened) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A Cancel during the opening may have cleared run_ already, and a newer talk may have taken
      // its place.
      if (run_ == r) run_.reset();
      r->ended = true;
      r->jobs_closed = true;
    }
    r->ctx.Cancel();
    if (opened.error().Is(kErrMicDenied)) {
      Log("talk refused: microphone permission denied", "reason", "mic_denied");
      return rpc::Fail("mic_denied", "microphone permission denied");
    }
    Log("talk refused: no usable microphone", "reason", "mic_unavailable");
    return rpc::Fail("mic_unavailable", "no usable microphone");
  }
  std::shared_ptr<Stream> stream = *opened;
  {
    std::unique_lock<std::mutex> l(mu_);
    r->opening = false;
    // Whoever ended the talk found r->stream still empty, so closing the new stream falls to
    // Start.
    if (r->ended) {
      l.unlock();
      // Ended while the microphone opened (cancelled, or the capture was lost): no "listening".
      stream->Close();
      return rpc::Fail("invalid_state", "the talk ended before it began");
    }
    r->stream = stream;
    std::string id = r->id;
    // The time limit ends the recording as a normal Stop that sends. If the talk has already
    // stopped, Stop refuses and the answer is dropped.
    r->timer = c_.clock->AfterFunc(c_.max_dur, [weak, id] {
      if (auto self = weak.lock()) (void)self->Stop(id, true);
    });
  }
  Log("talk started", "mode", mode);
  EmitState(*r, "listening", "", std::nullopt);
  Changed();
  return Started{r->id, mode, std::chrono::duration_cast<std::chrono::milliseconds>(c_.max_dur).count()};
}

// Keeps what fits under the cap, cuts full cloud segments and gathers the level. Event and worker
// wait until mu_ is released, since PumpWorker locks it again.
void Engine::Feed(const std::shared_ptr<Run>& r, std::span<const std::int16_t> batch) {
  std::optional<nodeapi::EventDataTalkLevel> level;
  bool queued = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (r->ended || r->sealed) return;
    // With 1,000 samples of room, a batch of 1,600 keeps its first 1,000; the next batch keeps
    // none and returns before the level is touched.
    std::size_t room = cap_samples_ > r->total ? cap_samples_ - r->total : 0;
    std::span<const std::int16_t> kept = batch.first(std::min(room, batch.size()));
    if (kept.empty()) return;
    if (r->mode == "local") {
      r->cur.insert(r->cur.end(), kept.begin(), kept.end());
    } else {
      std::span<const std::int16_t> rest = kept;
      while (!rest.empty()) {
        // Fills the segment exactly. With 399,000 of 400,000 samples in cur, a batch of 1,600
        // gives 1,000 to this segment and 600 to the next.
        std::size_t take = std::min(rest.size(), seg_samples_ - r->cur.size());
        // Reserved once per segment, because cur is a fresh vector after each cut.
        if (r->cur.capacity() < seg_samples_) r->cur.reserve(seg_samples_);
        r->cur.insert(r->cur.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
        if (r->cur.size() == seg_samples_) {
          r->jobs.push_back({++r->cuts, std::move(r->cur)});
          r->cur = Samples();
          queued = true;
        }
      }
    }
    r->total += kept.size();
    double peak = r->peak;
    double sum = 0;
    for (std::int16_t s : kept) {
      // Scaled to 0..1, where -32768 gives exactly 1.0.
      double v = std::abs(static_cast<double>(s)) / 32768.0;
      sum += v * v;
      peak = std::max(peak, v);
      if (s != 0) r->heard = true;
    }
    r->sum_sq += sum;
    r->n_samples += kept.size();
    r->peak = peak;
    clock::Time now = c_.clock->Now();
    // The first batch reports at once; later ones add up until level_gap has passed. n_samples
    // cannot be zero below, as kept is not empty.
    if (!r->have_level || now - r->last_level >= c_.level_gap) {
      nodeapi::EventDataTalkLevel ev;
      ev.talk_id = r->id;
      ev.rms = std::min(1.0, std::sqrt(r->sum_sq / static_cast<double>(r->n_samples)));
      ev.peak = std::min(1.0, r->peak);
      level = ev;
      r->have_level = true;
      r->last_level = now;
      r->sum_sq = 0;
      r->n_samples = 0;
      r->peak = 0;
    }
  }
  if (level) Emit("talk.level", nodeapi::Encode(*level));
  if (queued) PumpWorker(r);
}

// Posts a worker unless one is running or nothing is queued. A running worker finds new jobs by
// itself.
void Engine::PumpWorker(const std::shared_ptr<Run>& r) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (r->worker_running || r->jobs.empty()) return;
    r->worker_running = true;
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  c_.executor->Post([weak, r] {
    if (auto self = weak.lock()) self->WorkerLoop(r);
  });
}

void Engine::WorkerLoop(const std::shared_ptr<Run>& r) {
  std::weak_ptr<Engine> weak = weak_from_this();
  for (;;) {
    Run::Job job;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The empty check and the clearing of worker_running share one lock. A job queued before it
      // is taken here, and one queued after it finds no worker and posts a new one.
      if (r->jobs.empty()) {
        r->worker_running = false;
        // The talk's end waited for the last segment.
        if (r->jobs_closed && r->finish_send) {
          bool send = *r->finish_send;
          r->finish_send.reset();
          c_.executor->Post([weak, r, send] {
            if (auto self = weak.lock()) self->Finish(r, {}, send);
          });
        }
        return;
      }
      job = std::move(r->jobs.front());
      r->jobs.pop_front();
    }
    // After a cancel the remaining jobs are wiped without being transcribed.
    if (r->ctx.Done()) {
      Zero(job.pcm);
      continue;
    }
    std::string wav = WAV(job.pcm);
    Zero(job.pcm);
    auto text = c_.cloud->Transcribe(r->ctx, wav, job.n);
    std::fill(wav.begin(), wav.end(), '\0');
    if (!text) {
      // If ctx is done the talk has already ended, and the error is likely just its echo.
      // Otherwise FailRun ends the talk and clears the queue, so the next pass leaves the loop.
      if (!r->ctx.Done()) FailRun(r, text.error());
      continue;
    }
    bool partial = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      r->texts[job.n] = *text;
      // The text is kept in either case, but once Stop has run it shows up only in the final
      // transcript.
      partial = r->state == "listening" && !r->ended && !text->empty();
    }
    if (partial) {
      nodeapi::EventDataTalkTranscript ev{r->id, *text, job.n, false};
      Emit("talk.transcript", nodeapi::Encode(ev));
    }
  }
}

// Works in two locked steps with the closing of the stream between them: the first claims the
// stop, so a second Stop is refused, and the second seals the recording and hands it on.
base::Status Engine::Stop(const std::string& talk_id, bool send) {
  std::shared_ptr<Run> r;
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!run_ || run_->id != talk_id || run_->state != "listening" || run_->opening)
      return rpc::Fail("invalid_state", "no such recording");
    r = run_;
    r->state = "transcribing";
    if (r->timer) r->timer->Stop();
    stream = r->stream;
  }
  // Feed accepts batches until sealed is set below, so samples that arrive while the stream closes
  // still count.
  if (stream) stream->Close();
  EmitState(*r, "transcribing", "", std::nullopt);
  Changed();
  std::weak_ptr<Engine> weak = weak_from_this();
  std::unique_lock<std::mutex> l(mu_);
  r->sealed = true;
  // A Cancel may have ended the talk while the lock was released.
  if (r->ended) return {};
  // Holds when each kept sample was exactly zero and there are enough of them to judge; a single
  // nonzero sample is enough to go on.
  if (c_.silence_hint && !r->heard && r->total >= kSilenceFloor) {
    Zero(r->cur);
    r->jobs_closed = true;
    std::size_t total = r->total;
    l.unlock();
    Log("talk: the microphone delivered only silence", "samples", total);
    c_.executor->Post([weak, r] {
      if (auto self = weak.lock())
        self->Abort(r, "failed", MakeProblem("mic_silent", "the microphone delivered only silence", true));
    });
    return {};
  }
  Samples taken;
  bool finish_now = true;
  if (r->mode == "local") {
    taken = std::move(r->cur);
    r->cur = Samples();
  } else {
    // A rest shorter than kShortFinal is not worth a request and is wiped below.
    if (!r->jobs_closed && r->cur.size() >= kShortFinal) {
      r->jobs.push_back({++r->cuts, std::move(r->cur)});
    }
    Zero(r->cur);
    r->cur = Samples();
    finish_now = !r->worker_running && r->jobs.empty();
    // Set under the same lock as jobs_closed, because the worker needs to see both before it posts
    // Finish.
    if (!finish_now) r->finish_send = send;
  }
  r->jobs_closed = true;
  l.unlock();
  if (finish_now) {
    // The lambda is mutable so that the samples can be moved on into Finish.
    c_.executor->Post([weak, r, send, taken = std::move(taken)]() mutable {
      if (auto self = weak.lock()) self->Finish(r, std::move(taken), send);
    });
  } else {
    PumpWorker(r);
  }
  return {};
}

// Runs once the whole recording is in: pcm carries a local talk, while a cloud talk's words are
// already in texts.
void Engine::Finish(const std::shared_ptr<Run>& r, Samples pcm, bool send) {
  std::string text;
  int segment = 1;
  if (r->mode == "local") {
    if (pcm.size() >= kShortFinal) {
      auto got = r->local->Transcribe(r->ctx, pcm);
      Zero(pcm);
      if (!got) {
        if (!r->ctx.Done()) FailRun(r, got.error());
        return;
      }
      text = *got;
    }
    Zero(pcm);
  } else {
    std::lock_guard<std::mutex> l(mu_);
    // Goes by segment number and skips blanks: "  one ", "" and "two" become "one two".
    for (int n = 1; n <= r->cuts; ++n) {
      auto it = r->texts.find(n);
      if (it == r->texts.end()) continue;
      std::string_view t = base::TrimSpace(it->second);
      if (t.empty()) continue;
      if (!text.empty()) text += ' ';
      text += t;
    }
    segment = std::max(1, r->cuts);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (r->ended || r->ctx.Done()) return;
  }
  text = std::string(base::TrimSpace(text));
  if (!text.empty() && c_.rewrite) {
    auto re = c_.rewrite(r->id, text);
    // A failed rewrite keeps the original words, but a blank one empties the text and the talk
    // ends as "empty".
    if (re) {
      text = std::string(base::TrimSpace(*re));
    } else {
      Log("talk rewrite failed; sent unchanged");
    }
  }
  if (text.empty()) {
    Log("talk ended empty");
    End(r, "empty", "", std::nullopt);
    return;
  }
  // Goes out before send is looked at, so the words are reported even when they are not sent.
  nodeapi::EventDataTalkTranscript ev{r->id, text, segment, true};
  Emit("talk.transcript", nodeapi::Encode(ev));
  if (!send) {
    End(r, "cancelled", "", std::nullopt);
    return;
  }
  EmitState(*r, "sending", "", std::nullopt);
  auto sent = c_.send(text, r->id);
  std::fill(text.begin(), text.end(), '\0');
  if (!sent) {
    FailRun(r, sent.error());
    return;
  }
  End(r, "sent", sent->turn_id, std::nullopt);
  // Released after End has emitted "sent", so that the turn's own events follow it.
  if (sent->release) sent->release();
}

void Engine::FailRun(const std::shared_ptr<Run>& r, const base::Error& err) {
  nodeapi::Problem p = ProblemOf(err);
  Log("talk failed", "reason", p.reason.str());
  Abort(r, "failed", std::move(p));
}

// Ends a talk early from whatever state it is in. While the capture is still opening there is no
// stream here, and Start closes it later.
void Engine::Abort(const std::shared_ptr<Run>& r, const std::string& state,
                   std::optional<nodeapi::Problem> problem) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (r->ended) return;
    stream = std::move(r->stream);
    r->stream.reset();
    if (r->timer) r->timer->Stop();
    r->sealed = true;
    r->jobs_closed = true;
  }
  // Cancelled before the stream is closed, so that a transcription in progress can notice early.
  r->ctx.Cancel();
  if (stream) stream->Close();
  End(r, state, "", std::move(problem));
}

// The common last step of a talk. The first caller sets ended, wipes the audio and frees run_ for
// the next Start; later callers return without an event.
void Engine::End(const std::shared_ptr<Run>& r, const std::string& state, const std::string& turn_id,
                 std::optional<nodeapi::Problem> problem) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (r->ended) return;
    r->ended = true;
    Zero(r->cur);
    for (auto& j : r->jobs) Zero(j.pcm);
    r->jobs.clear();
    r->finish_send.reset();
    if (run_ == r) run_.reset();
  }
  r->ctx.Cancel();
  EmitState(*r, state, turn_id, problem);
  Changed();
}

// Unlike Stop, this also reaches a talk that is still opening or already transcribing.
base::Status Engine::Cancel(const std::string& talk_id) {
  std::shared_ptr<Run> r;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!run_ || run_->id != talk_id || run_->ended) return rpc::Fail("invalid_state", "no such talk");
    r = run_;
  }
  Abort(r, "cancelled", std::nullopt);
  return {};
}

void Engine::CancelCurrent() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard<std::mutex> l(mu_);
    r = run_;
  }
  if (r) Abort(r, "cancelled", std::nullopt);
}

void Engine::MicLost() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard<std::mutex> l(mu_);
    r = run_;
  }
  if (!r) return;
  Log("talk: the microphone was lost mid-talk", "reason", "mic_unavailable");
  Abort(r, "failed", MakeProblem("mic_unavailable", "the microphone stopped", true));
}

void Engine::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before the cancel, so that no new talk can slip in between the two.
    closed_ = true;
  }
  CancelCurrent();
}

void Engine::Reopen() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = false;
}

// The state comes as an argument because Run::state does not follow the talk past "transcribing".
void Engine::EmitState(const Run& r, const std::string& state, const std::string& turn_id,
                       const std::optional<nodeapi::Problem>& problem) {
  nodeapi::EventDataTalkState ev;
  ev.talk_id = r.id;
  ev.state = state;
  ev.mode = r.mode;
  if (!turn_id.empty()) ev.turn_id = turn_id;
  ev.problem = problem;
  Emit("talk.state", nodeapi::Encode(ev));
}

void Engine::Emit(std::string_view event, std::string json) {
  if (c_.emit) c_.emit(event, std::move(json));
}

void Engine::Changed() {
  if (c_.changed) c_.changed();
}

// Picks the most specific problem: a voice error's own, then one carried by an application error,
// then a refused session, then a general failure. The last two are marked retryable.
nodeapi::Problem ProblemOf(const base::Error& err) {
  if (const apivell::VoiceError* v = apivell::AsVoiceError(err)) return v->Problem();
  rpc::Error e = rpc::AsError(err);
  if (e.code == rpc::kAppError && e.problem) {
    nodeapi::Problem p = MakeProblem(e.problem->reason, e.problem->message, e.problem->retryable);
    p.retry_after_ms = e.problem->retry_after_ms;
    return p;
  }
  if (err.Is(apivell::kErrUnauthorized))
    return MakeProblem("voice_unavailable", "the speech proxy did not accept the session", true);
  return MakeProblem("voice_unavailable", "transcription failed", true);
}

}  // namespace quiv::talk
