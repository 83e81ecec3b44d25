/*
 * Runs one microphone input and shares it among consumers: talk captures streamed to the daemon in
 * chunks, voice notes kept in memory and encoded, a level test and an outside listener. Acquire
 * opens the device for the first consumer and returns a function that gives the place back; the
 * last one to leave closes it. Frames travel from the backend through Fanout to a snapshot of the
 * consumers, while slow work runs on threads started by Go. Talks and notes exclude each other
 * through active_, guarded by mu_; the input itself is guarded by dmu_. When devices change,
 * Reconfigure reopens the input under the same consumers, limited to a number of reopens per time
 * window.
 */
#include "internal/voicecap/voicecap.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/nodeapi/methods.h"

#include "internal/base/encoding.h"

namespace quiv::voicecap {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A signal that closes once and can be waited on.
class Signal {
 public:
  // Returns true just for the call that closed it; later calls change nothing, so several enders
  // may race.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// An absent device becomes JSON null, so the keys in Info's JSON are present in every case.
json DeviceJson(const std::optional<Device>& d) {
  if (!d) return nullptr;
  return json{{"uid", d->uid}, {"name", d->name}};
}

}  // namespace

// State of one talk, shared by RunTalk, the sender thread, the frame consumer and the stop events.
// It is held by shared_ptr because a Fanout still walking an older snapshot can call the consumer
// after its release.
struct Service::Talk {
  std::string id;
  Signal stopped;
  // The frame queue and its small lock, which orders offers against closing.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::vector<int16_t>> queue;
  // Buffers the sender is done with, reused by the consumer so that the audio thread stops
  // allocating once the first frames have passed.
  std::vector<std::vector<int16_t>> spare;
  bool qclosed = false;
  std::atomic<uint64_t> skipped{0};
  Signal sent;  // the sender has sent or failed its last chunk
};

// One voice note. mu guards both pcm, filled on the delivery thread, and stop, which may be taken
// by the time limit, NoteStop, NoteCancel or NoteStart itself.
struct Service::NoteCap {
  std::mutex mu;
  std::vector<int16_t> pcm;
  size_t cap = 0;
  StopFn stop;
  std::shared_ptr<clock::Timer> timer;
  // Moves stop out under the lock and calls it outside, so the input is given back once however
  // many callers race, and the consumer, which also takes mu, is not blocked while the device
  // closes.
  void GiveBack() {
    StopFn s;
    {
      std::lock_guard lk(mu);
      s = std::move(stop);
      stop = nullptr;
    }
    if (s) s();
  }
};

// One microphone test. The consumer puts levels in the ring, a pump task reads them and calls
// level, and EndTest finishes both; done, guarded by the service's mu_, lets a single caller do
// the ending.
struct Service::MicTest {
  StopFn rel;
  std::shared_ptr<clock::Timer> timer;
  Signal stopped, emitted;
  std::function<void(double, bool)> level;
  bool done = false;
  // The level queue (room for 4) and the pump's wait.
  std::mutex lmu;
  std::condition_variable lcv;
  std::array<double, 4> levels{};  // a ring: nothing is allocated on the audio thread
  size_t head = 0, size = 0;
  // The consumer's running sums, touched only on the delivery thread.
  double sum = 0;
  int64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
};

// Maps loudness to 0..1 over a 60 dB range below full scale. An RMS of 3276.8 is -20 dB, so (-20 +
// 60) / 60 gives about 0.67; -60 dB and quieter gives 0. The negated test also sends NaN to 0.
double LevelOf(double mean_square) {
  if (!(mean_square > 0)) return 0;
  double v = (20 * std::log10(std::sqrt(mean_square) / 32768.0) + 60) / 60;
  return std::clamp(v, 0.0, 1.0);
}

std::string Info::JSON() const {
  json ds = json::array();
  for (const auto& d : devices) ds.push_back(DeviceJson(d));
  return json{{"devices", ds},
              {"default", DeviceJson(default_device)},
              {"chosen", chosen},
              {"chosen_name", chosen_name},
              {"using", DeviceJson(using_device)},
              {"fell_back", fell_back},
              {"fell_back_why", fell_back_why},
              {"silent", DeviceJson(silent)},
              {"open", open}}
      .dump();
}

// Zero or negative options take the defaults set here. dev_backend_ stays null when the backend
// cannot list and choose devices, and the code below then uses plain Start. The first empty
// snapshot must be stored before an input opens, since Fanout dereferences it unchecked.
Service::Service(Options o) : o_(std::move(o)) {
  if (o_.chunk_samples <= 0) o_.chunk_samples = 1600;
  if (o_.max_note <= Duration::zero()) o_.max_note = 60s;
  if (o_.call_timeout <= Duration::zero()) o_.call_timeout = 5s;
  if (o_.max_talk <= Duration::zero()) o_.max_talk = 125s;
  if (o_.silent_after <= Duration::zero()) o_.silent_after = 2s;
  if (o_.test_length <= Duration::zero()) o_.test_length = 5s;
  if (o_.reopen_max <= 0) o_.reopen_max = 3;
  if (o_.reopen_window <= Duration::zero()) o_.reopen_window = 5s;
  if (!o_.clock) o_.clock = clock::Real();
  dev_backend_ = dynamic_cast<DeviceBackend*>(o_.backend.get());
  snap_.store(std::make_shared<const std::vector<Consumer>>());
  Listen(own_events_);
}

// Close comes first because RunTalk blocks its task until the talk is stopped. The threads are
// joined outside tasks_mu_: a finishing task can call Go through Mic and would otherwise wait for
// the lock held here.
Service::~Service() {
  Close();
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& [t, done] : tasks) t.join();
}

void Service::Log(const std::string& s) const {
  if (o_.logf) o_.logf(s);
}

// Runs fn on its own thread and keeps the thread for joining. done is set after fn returns, so the
// join in the loop waits only for a thread that is about to exit, and a task that calls Go never
// joins itself.
void Service::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasks_mu_);
  // Join what has finished, so the list stays short over a long run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.emplace_back(std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done);
}

void Service::Mic() {
  if (o_.on_mic) Go(o_.on_mic);
}

// Asks the OS only when the answer is still undetermined. Request may take as long as the user
// does, so callers check afterwards whether their capture is still wanted.
std::string Service::Access() {
  std::string auth = o_.backend->Authorization();
  if (auth == "not_determined") {
    Log("voicecap: asking the OS for the microphone (first use)");
    auth = o_.backend->Request();
  }
  return auth;
}

bool Service::Authorized() { return o_.backend->Authorization() == "authorized"; }

// Blocks for up to call_timeout. A failure is only logged and does not end the talk; a reply that
// merely could not be read counts as delivered.
void Service::Status(const std::string& id, const std::string& state, const std::string& auth) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), o_.call_timeout);
  nodeapi::TalkCaptureStatusParams p;
  p.talk_id = id;
  p.state = state;
  p.authorization = auth;
  auto r = o_.link->Call<nodeapi::method::TalkCaptureStatus>(ctx, p);
  if (!r && !r.error().Is(nodeclient::kErrBadResult))
    Log(fmt::format("voicecap: status {} not delivered: {}", state, r.error().Text()));
}

// ---- daemon events ----

void Service::Listen(nodelink::Events& events) {
  events.On<nodeapi::event::TalkCapture>([this](const nodeapi::EventDataTalkCapture& ev) { OnCapture(ev); });
}

// Feeds events handed in directly to the same OnCapture handler that a subscribed link uses.
void Service::OnEvent(std::string_view name, std::string_view data) { own_events_.Deliver(name, data); }

void Service::OnCapture(const nodeapi::EventDataTalkCapture& ev) {
  using Op = nodeapi::EventDataTalkCaptureOp;
  if (ev.talk_id.empty()) return;
  const std::string talk_id = ev.talk_id;
  if (ev.op == Op::kStart) {
    // RunTalk lasts as long as the talk, so it gets its own task and the event thread returns at
    // once.
    Go([this, talk_id] { RunTalk(talk_id); });
  } else if (ev.op == Op::kStop) {
    std::shared_ptr<Talk> t;
    {
      std::lock_guard lk(mu_);
      t = talk_;
    }
    // The id must match, so a late stop for an earlier talk cannot end the current one.
    if (t && t->id == talk_id) t->stopped.Close();
  }
}

// A state other than "up" ends the running talk, as its chunks have nowhere to go. Voice notes are
// left alone because they stay in memory until NoteStop.
void Service::OnLink(std::string_view state) {
  if (state == "up") return;
  std::shared_ptr<Talk> t;
  {
    std::lock_guard lk(mu_);
    t = talk_;
  }
  if (t && !t->stopped.Closed()) {
    Log("voicecap: the daemon is gone; ending the talk capture");
    t->stopped.Close();
  }
}

// ---- talk captures ----

void Service::RunTalk(std::string id) {
  // The talk goes through fixed steps: claim the microphone, report "starting", get permission,
  // open or take over the input, report "started", stream until stopped, release, drain, then free
  // the claim. Each early way out after the claim must call finish, or active_ would refuse later
  // talks and notes.
  auto t = std::make_shared<Talk>();
  t->id = id;
  {
    std::unique_lock lk(mu_);
    if (closed_ || active_ != Active::kNone) {
      lk.unlock();
      Log("voicecap: a talk was asked for while the microphone is in use");
      Status(id, "unavailable", o_.backend->Authorization());
      return;
    }
    // The refusal works once: after AbortWake, a start 1 s later is turned away and clears the
    // mark, so another start at 1.2 s goes through.
    if (abort_until_ && o_.clock->Now() < *abort_until_) {
      abort_until_.reset();
      lk.unlock();
      Log("voicecap: a talk capture after the stop key was refused");
      Status(id, "unavailable", o_.backend->Authorization());
      return;
    }
    active_ = Active::kTalk;
    talk_ = t;
  }
  // Clears the claim only if this talk still holds it, so it cannot free a later capture.
  auto finish = [&] {
    std::lock_guard lk(mu_);
    if (talk_ == t) {
      talk_.reset();
      active_ = Active::kNone;
    }
  };
  Status(id, "starting", o_.backend->Authorization());
  std::optional<WakeTurn> turn;
  {
    std::lock_guard lk(mu_);
    turn = std::move(armed_);
    armed_.reset();
  }
  const bool wake = turn.has_value();
  // A wake turn brings an input that is already open, so the user is not asked and the answer
  // serves only for the status reports.
  std::string auth = wake ? o_.backend->Authorization() : Access();
  if (t->stopped.Closed()) {
    Log("voicecap: the talk ended before the microphone opened");
    return finish();
  }
  if (!wake && auth != "authorized") {
    Log(fmt::format("voicecap: microphone not allowed (authorization={})", auth));
    Status(id, "denied", auth);
    return finish();
  }
  {
    std::lock_guard lk(t->qmu);
    // With room for every spare buffer reserved here, push_back in Sender never reallocates while
    // it holds qmu, which the audio thread needs.
    t->spare.reserve(kTalkQueue + 1);
  }
  Consumer consumer = [t](Frame f) {
    std::lock_guard lk(t->qmu);
    if (t->qclosed) return;
    // A full queue drops the newest frame rather than making the audio thread wait; the number
    // dropped is logged at the end.
    if (t->queue.size() >= kTalkQueue) {
      t->skipped.fetch_add(1);
      return;
    }
    std::vector<int16_t> copy;
    if (!t->spare.empty()) {
      copy = std::move(t->spare.back());
      t->spare.pop_back();
    }
    copy.assign(f.begin(), f.end());
    t->queue.push_back(std::move(copy));
    t->qcv.notify_one();
  };
  StopFn release;
  if (wake) {
    // The listener's input passes to this talk's consumer without being reopened; release then
    // comes from the turn instead of Acquire.
    if (turn->handoff) turn->handoff(consumer);
    release = turn->release;
  } else {
    auto r = Acquire(consumer);
    if (!r) {
      Log(fmt::format("voicecap: could not open the microphone: {}", r.error().Text()));
      Status(id, "unavailable", auth);
      return finish();
    }
    release = *r;
  }
  Log("voicecap: capturing for a talk");
  if (o_.on_talk) o_.on_talk(true, wake);
  // Sent before the sender thread starts, so the daemon hears "started" ahead of the first chunk.
  // Frames arriving meanwhile wait in the queue.
  Status(id, "started", auth);
  std::thread sender([this, t] { Sender(t); });
  auto timer = o_.clock->AfterFunc(o_.max_talk, [this, t] {
    if (t->stopped.Closed()) return;
    Log("voicecap: the talk ran past its limit; ending the capture");
    t->stopped.Close();
  });
  t->stopped.Wait();
  timer->Stop();
  // Release first, then close the queue, then join: frames queued before the close are still sent,
  // and later ones are ignored by the consumer.
  if (release) release();
  {
    std::lock_guard lk(t->qmu);
    t->qclosed = true;
    t->qcv.notify_all();
  }
  sender.join();
  // The microphone is free before the end is told: whoever hears it (the log, on_talk) may arm the
  // next wake turn at once, and must not find this capture still holding it.
  finish();
  if (auto n = t->skipped.load())
    Log(fmt::format("voicecap: {} frames skipped while the daemon was slow", n));
  Log("voicecap: talk capture ended");
  if (o_.on_talk) o_.on_talk(false, wake);
}

// Regroups frames of whatever size into chunks of chunk_samples. With 1600 and frames of 512, the
// fourth frame brings 2048 samples: 1600 are sent and 448 wait. What remains at the end goes out
// as a shorter last chunk.
void Service::Sender(std::shared_ptr<Talk> t) {
  std::vector<int16_t> buf;
  int64_t seq = 0;
  int failures = 0;
  const size_t n = static_cast<size_t>(o_.chunk_samples);
  auto send = [&](size_t count) {
    std::string bytes(count * 2, '\0');
    for (size_t i = 0; i < count; ++i) {
      // Written low byte first whatever the machine's order: -2 is 0xFFFE and becomes FE FF.
      auto v = static_cast<uint16_t>(buf[i]);
      bytes[2 * i] = static_cast<char>(v & 0xff);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(count));
    auto ctx = base::Context::WithTimeout(base::Context::Background(), o_.call_timeout);
    nodeapi::TalkCaptureChunkParams chunk;
    chunk.talk_id = t->id;
    chunk.seq = seq;
    chunk.pcm = base::Base64StdEncode(bytes);
    auto r = o_.link->Call<nodeapi::method::TalkCaptureChunk>(ctx, chunk);
    // Advances for a failed chunk too, so lost audio shows as a gap in the numbering and the
    // chunks after it keep their place.
    ++seq;
    // A chunk the daemon answered was taken, whatever its answer reads as.
    if (r || r.error().Is(nodeclient::kErrBadResult)) {
      failures = 0;
      return;
    }
    Log(fmt::format("voicecap: a frame was not delivered: {}", r.error().Text()));
    ++failures;
    // An "invalid_state" answer ends the talk at once; other errors need three in a row, since a
    // delivered chunk resets the count.
    if (r.error().Text().find("invalid_state") != std::string::npos || failures >= 3) {
      Log("voicecap: the daemon stopped listening; ending the talk capture");
      t->stopped.Close();
      failures = 0;
    }
  };
  for (;;) {
    std::vector<int16_t> frame;
    {
      std::unique_lock lk(t->qmu);
      t->qcv.wait(lk, [&] { return !t->queue.empty() || t->qclosed; });
      // The queue is empty here only if it was closed as well, so closing never discards queued
      // frames.
      if (t->queue.empty()) break;
      frame = std::move(t->queue.front());
      t->queue.pop_front();
    }
    buf.insert(buf.end(), frame.begin(), frame.end());
    {
      std::lock_guard lk(t->qmu);
      if (t->spare.size() < kTalkQueue) t->spare.push_back(std::move(frame));
    }
    while (buf.size() >= n) send(n);
  }
  while (!buf.empty()) send(std::min(n, buf.size()));
  t->sent.Close();
}

// ---- wake turns and the listener ----

bool Service::ArmWake(WakeTurn turn) {
  // Refused while a capture holds the microphone. The turn waits in armed_ until the next RunTalk
  // takes it, and arming lifts a refusal left by AbortWake.
  std::lock_guard lk(mu_);
  if (closed_ || active_ != Active::kNone) return false;
  armed_ = std::move(turn);
  abort_until_.reset();
  return true;
}

// Drops the waiting turn and also covers a start already on its way from the daemon, by refusing
// one talk within the next 1.5 s.
void Service::AbortWake() {
  std::lock_guard lk(mu_);
  armed_.reset();
  abort_until_ = o_.clock->Now() + 1500ms;
}

// An error means that the turn was still waiting, so no talk had picked it up.
base::Status Service::DisarmWake() {
  std::lock_guard lk(mu_);
  bool was = armed_.has_value();
  armed_.reset();
  if (was) return base::Fail("voicecap: the wake turn was never taken");
  return {};
}

// Never prompts for permission and does not claim active_, so a listener can share the input with
// a running talk or note.
Service::Listening Service::Listen(Consumer c) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {nullptr, "unavailable"};
  }
  if (o_.backend->Authorization() != "authorized") return {nullptr, "no_mic"};
  auto r = Acquire(std::move(c));
  if (!r) {
    Log(fmt::format("voicecap: the wake listener could not open the microphone: {}", r.error().Text()));
    return {nullptr, "unavailable"};
  }
  return {*r, ""};
}

// ---- voice notes ----

std::string Service::NoteStart() {
  auto n = std::make_shared<NoteCap>();
  {
    std::lock_guard lk(mu_);
    if (closed_ || active_ != Active::kNone) {
      Log("voicecap: a voice note was asked for while the microphone is in use");
      return "mic_unavailable";
    }
    active_ = Active::kNote;
    note_ = n;
  }
  // Access and Acquire can take time, and NoteStop or NoteCancel may remove note_ meanwhile;
  // NoteStart looks again after each.
  auto current = [&] {
    std::lock_guard lk(mu_);
    return note_ == n;
  };
  auto drop = [&] {
    std::lock_guard lk(mu_);
    if (note_ == n) {
      note_.reset();
      active_ = Active::kNone;
    }
  };
  std::string auth = Access();
  if (!current()) {
    Log("voicecap: the voice note ended before the microphone opened");
    return "mic_unavailable";
  }
  if (auth != "authorized") {
    Log(fmt::format("voicecap: microphone not allowed for a voice note (authorization={})", auth));
    drop();
    return "mic_denied";
  }
  // Counts whole seconds of max_note: the default 60 s at 16000 samples a second reserves 960000
  // samples. The consumer cuts frames to the room left, so the vector never grows past this.
  n->cap = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(o_.max_note).count()) * kRate;
  n->pcm.reserve(n->cap);  // the whole note at once: appending never allocates on the audio thread
  auto r = Acquire([n](Frame f) {
    std::lock_guard lk(n->mu);
    size_t room = n->cap > n->pcm.size() ? n->cap - n->pcm.size() : 0;
    n->pcm.insert(n->pcm.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min(room, f.size())));
  });
  if (!r) {
    Log(fmt::format("voicecap: could not open the microphone for a voice note: {}", r.error().Text()));
    drop();
    return "mic_unavailable";
  }
  {
    std::lock_guard lk(n->mu);
    // Stored before the check below. A cancel that came earlier found no stop to call, so this
    // thread gives the input back; one that comes later finds it. GiveBack tolerates both doing
    // so.
    n->stop = *r;
  }
  if (!current()) {
    n->GiveBack();
    Log("voicecap: the voice note ended before the microphone opened");
    return "mic_unavailable";
  }
  // At the limit only the microphone is given back. note_ stays, so the recording can still be
  // fetched with NoteStop.
  n->timer = o_.clock->AfterFunc(o_.max_note, [n] { n->GiveBack(); });
  Log("voicecap: capturing a voice note");
  return "";
}

Service::Stopped Service::NoteStop() {
  std::shared_ptr<NoteCap> n;
  {
    std::lock_guard lk(mu_);
    n = std::move(note_);
    note_.reset();
    if (n) active_ = Active::kNone;
  }
  // Here the fault is empty and only the error is set, unlike the failures below, which also carry
  // a fault code.
  if (!n) return {{}, "", base::Error("voicecap: no voice note is recording")};
  if (n->timer) n->timer->Stop();
  n->GiveBack();
  std::vector<int16_t> pcm;
  {
    std::lock_guard lk(n->mu);
    pcm.swap(n->pcm);
  }
  // 4000 samples are 250 ms; anything shorter counts as no recording. The silence check needs
  // 8000, half a second, and looks for exact zeros, so a single non-zero sample passes it.
  if (pcm.size() < 4000) return {{}, "mic_unavailable", base::Error("voicecap: nothing was recorded")};
  if (pcm.size() >= 8000 && std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; })) {
    Log("voicecap: the voice note was only silence");
    return {{}, "mic_silent", base::Error("voicecap: the microphone delivered only silence")};
  }
  auto e = o_.encoder->Encode(pcm, kRate);
  if (!e) {
    Log(fmt::format("voicecap: the voice note could not be encoded: {}", e.error().Text()));
    return {{}, "mic_unavailable", e.error()};
  }
  // The length comes from the sample count, not the clock: 24000 samples * 1000 / 16000 is 1500
  // ms.
  return {{e->mime, std::move(e->data), static_cast<int64_t>(pcm.size()) * 1000 / kRate}, "", std::nullopt};
}

void Service::NoteCancel() {
  std::shared_ptr<NoteCap> n;
  {
    std::lock_guard lk(mu_);
    n = std::move(note_);
    note_.reset();
    if (n) active_ = Active::kNone;
  }
  if (!n) return;
  if (n->timer) n->timer->Stop();
  {
    std::lock_guard lk(n->mu);
    n->pcm.clear();
  }
  n->GiveBack();
}

// ---- the microphone test ----

std::string Service::Test(std::function<void(double, bool)> level) {
  // Ends a running test first, so its final level call is made before the new one begins.
  TestStop();
  if (Access() != "authorized") return "mic_denied";
  auto t = std::make_shared<MicTest>();
  t->level = std::move(level);
  // The pump keeps the caller's level function off the audio thread. That function must not call
  // Test or TestStop during a reading: EndTest waits for emitted, which is closed only after the
  // function has returned.
  Go([t] {
    for (;;) {
      std::optional<double> v;
      {
        std::unique_lock lk(t->lmu);
        t->lcv.wait(lk, [&] { return t->size > 0 || t->stopped.Closed(); });
        if (t->stopped.Closed()) break;
        v = t->levels[t->head];
        t->head = (t->head + 1) % t->levels.size();
        --t->size;
      }
      if (!t->stopped.Closed() && t->level) t->level(*v, false);
    }
    t->emitted.Close();
  });
  // stopped has its own mutex, so the notify is made under lmu; otherwise it could fall between
  // the pump's check and its sleep and be lost.
  auto wake_pump = [t] {
    std::lock_guard lk(t->lmu);
    t->lcv.notify_all();
  };
  auto r = Acquire([t](Frame f) {
    // Squares summed as integers (exact, and the loop vectorises); the running sum stays exact in a
    // double for far longer than a level's window.
    int64_t squares = 0;
    for (int16_t s : f) squares += int32_t{s} * s;
    t->sum += static_cast<double>(squares);
    t->count += static_cast<int64_t>(f.size());
    auto now = std::chrono::steady_clock::now();
    // The first frame with samples gives a level at once, later ones come at least 100 ms apart,
    // each averaged over what arrived since the last.
    if (t->count > 0 && (!t->last || now - *t->last >= 100ms)) {
      double v = LevelOf(t->sum / static_cast<double>(t->count));
      t->sum = 0;
      t->count = 0;
      t->last = now;
      std::lock_guard lk(t->lmu);
      if (t->size < t->levels.size()) {
        // With head 3 and size 2 the new level lands in slot (3 + 2) % 4 = 1. When four are
        // waiting, the new level is dropped.
        t->levels[(t->head + t->size) % t->levels.size()] = v;
        ++t->size;
      }
      t->lcv.notify_all();
    }
  });
  if (!r) {
    t->stopped.Close();
    wake_pump();
    t->emitted.Wait();
    Log(fmt::format("voicecap: the microphone test could not open the input: {}", r.error().Text()));
    return "mic_unavailable";
  }
  {
    std::lock_guard lk(mu_);
    t->rel = *r;
    test_ = t;
  }
  t->timer = o_.clock->AfterFunc(o_.test_length, [this, t] { EndTest(t); });
  return "";
}

// Called by the timer and by TestStop; the first one through does the work. Waiting for emitted
// makes level(0, true) the last call, after the pump has finished.
void Service::EndTest(const std::shared_ptr<MicTest>& t) {
  {
    std::lock_guard lk(mu_);
    if (t->done) return;
    t->done = true;
    if (test_ == t) test_.reset();
  }
  t->stopped.Close();
  {
    std::lock_guard lk(t->lmu);
    t->lcv.notify_all();
  }
  if (t->timer) t->timer->Stop();
  if (t->rel) t->rel();
  t->emitted.Wait();
  if (t->level) t->level(0, true);
}

void Service::TestStop() {
  std::shared_ptr<MicTest> t;
  {
    std::lock_guard lk(mu_);
    t = test_;
  }
  if (t) EndTest(t);
}

// closed_ is set first, so new talks, notes and listeners are refused while the running ones are
// ended. It does not wait for the talk's task; the destructor does.
void Service::Close() {
  std::shared_ptr<Talk> t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = talk_;
  }
  if (t) t->stopped.Close();
  NoteCancel();
  TestStop();
}

// ---- the shared input ----

std::string Service::Signature(const std::vector<Device>& ds) {
  std::vector<std::string> uids;
  for (const auto& d : ds) uids.push_back(d.uid);
  std::sort(uids.begin(), uids.end());
  std::string s;
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i) s.push_back('\0');
    s += uids[i];
  }
  return s;
}

// Call with dmu_ held. A new vector replaces the old one instead of changing it, so the audio
// thread can walk its copy without taking dmu_.
void Service::RebuildSnapLocked() {
  auto v = std::make_shared<std::vector<Consumer>>();
  v->reserve(subs_.size());
  for (const auto& [k, c] : subs_) v->push_back(c);
  snap_.store(std::move(v));
}

void Service::ResetSilence() {
  std::lock_guard lk(sil_mu_);
  zeros_ = 0;
  silent_ = false;
}

// Returns true only when the silent state flips, so Mic is not called for every frame. With 2 s at
// 16000 samples a second, it turns silent at 32000 zeros in a row; one non-zero sample turns it
// back.
bool Service::SilenceWatch(Frame f) {
  bool any = std::any_of(f.begin(), f.end(), [](int16_t s) { return s != 0; });
  std::lock_guard lk(sil_mu_);
  if (any) {
    zeros_ = 0;
    if (silent_) {
      silent_ = false;
      return true;
    }
    return false;
  }
  zeros_ += static_cast<int64_t>(f.size());
  const auto limit = static_cast<int64_t>(std::chrono::duration<double>(o_.silent_after).count() * kRate);
  if (!silent_ && zeros_ >= limit) {
    silent_ = true;
    return true;
  }
  return false;
}

void Service::Fanout(Frame f) {
  if (SilenceWatch(f)) Mic();
  auto snap = snap_.load();
  for (const auto& c : *snap) c(f);
}

// Picks the uid to open, where an empty one means the default, and says why a chosen device is
// passed over: "gone" if it is not listed, "open" if it failed before. A failure is remembered
// only while the device list stays the same. OpenLocked calls this with dmu_ held and mu_ is taken
// here, so never take dmu_ while holding mu_.
Service::Resolved Service::Resolve() {
  Device pref;
  {
    std::lock_guard lk(mu_);
    pref = pref_;
  }
  if (pref.uid.empty()) return {"", ""};
  if (!dev_backend_) return {"", "gone"};
  auto ds = dev_backend_->Devices();
  std::lock_guard lk(fail_mu_);
  if (std::none_of(ds.begin(), ds.end(), [&](const Device& d) { return d.uid == pref.uid; })) {
    fail_uid_.clear();
    fail_sig_.clear();
    return {"", "gone"};
  }
  if (fail_uid_ == pref.uid) {
    if (Signature(ds) == fail_sig_) return {"", "open"};
    fail_uid_.clear();
    fail_sig_.clear();
  }
  return {pref.uid, ""};
}

base::Status Service::OpenLocked() {
  // The new number goes into on_change, so a change reported by an earlier input no longer matches
  // and Reconfigure ignores it. Call with dmu_ held.
  const uint64_t gen = ++gen_;
  ResetSilence();
  auto on_frames = [this](Frame f) { Fanout(f); };
  if (!dev_backend_) {
    auto r = o_.backend->Start(on_frames);
    if (!r) return base::Fail(r.error());
    stop_ = *r;
    opened_ = {};
    return {};
  }
  auto on_change = [this, gen](const std::string& reason) {
    Go([this, gen, reason] { Reconfigure(gen, reason); });
  };
  Resolved res = Resolve();
  auto r = dev_backend_->StartOn(res.uid, on_frames, on_change);
  if (!r && !res.uid.empty()) {
    Log(fmt::format("voicecap: the chosen microphone would not open ({}); using the default microphone",
                    r.error().Text()));
    // Listed after the failure, so that the signature describes the devices with which the open
    // failed; Resolve skips this microphone until that list changes or SetMic clears the record.
    auto ds = dev_backend_->Devices();
    {
      std::lock_guard lk(fail_mu_);
      fail_uid_ = res.uid;
      fail_sig_ = Signature(ds);
    }
    r = dev_backend_->StartOn("", on_frames, on_change);
  } else if (r && !res.uid.empty()) {
    std::lock_guard lk(fail_mu_);
    fail_uid_.clear();
    fail_sig_.clear();
  }
  if (!r) return base::Fail(r.error());
  stop_ = r->stop;
  opened_ = r->opened;
  return {};
}

// Opens the input before the consumer is registered, so a failed open leaves no subscriber behind.
// While the input is down but others still wait for it, a newcomer is refused and a retry is made
// sure of.
base::Result<StopFn> Service::Acquire(Consumer c) {
  bool opened = false;
  uint64_t id;
  {
    std::lock_guard lk(dmu_);
    if (subs_.empty()) {
      if (auto s = OpenLocked(); !s) return base::Fail(s.error());
      down_ = false;
      opened = true;
    } else if (down_) {
      ArmRetryLocked();
      return base::Fail("voicecap: no microphone is open");
    }
    id = ++next_sub_;
    subs_.emplace(id, std::move(c));
    RebuildSnapLocked();
  }
  if (opened) Mic();
  // Shared by copies of the returned function, so releasing twice, even through different copies,
  // counts once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return StopFn([this, id, once] {
    if (once->exchange(true)) return;
    StopFn stop;
    {
      std::lock_guard lk(dmu_);
      subs_.erase(id);
      RebuildSnapLocked();
      if (subs_.empty()) {
        stop = std::move(stop_);
        stop_ = nullptr;
        // Makes changes still queued for this input stale. The device is stopped after dmu_ is let
        // go, so others are not held up by its closing.
        ++gen_;
        down_ = false;
        opened_ = {};
        reopens_.clear();
        ResetSilence();
        if (retry_) {
          retry_->Stop();
          retry_.reset();
        }
      }
    }
    if (stop) {
      stop();
      Mic();
    }
  });
}

// Call with dmu_ held. One retry waits at a time. When it fires it reads the current gen_, since
// failed opens advance it too, and passes "config" to force a reopen.
void Service::ArmRetryLocked() {
  if (retry_) return;
  retry_ = o_.clock->AfterFunc(2s, [this] {
    uint64_t gen;
    {
      std::lock_guard lk(dmu_);
      retry_.reset();
      if (!down_ || subs_.empty()) return;
      gen = gen_;
    }
    Reconfigure(gen, "config");
  });
}

// re_mu_ lets one change through at a time, and a second one queued with the same gen finds it
// outdated after the first reopened. Take re_mu_ before dmu_.
void Service::Reconfigure(uint64_t gen, const std::string& reason) {
  std::lock_guard re(re_mu_);
  std::unique_lock lk(dmu_);
  if (gen != gen_ || subs_.empty()) return;
  // Unless the reason is "config", an input already on the wanted device is kept and only on_mic
  // is told, so plugging in an unrelated device does not interrupt a recording.
  if (reason != "config" && stop_ && !down_) {
    if (!dev_backend_) return;
    std::string want = Resolve().uid;
    if (want.empty()) want = dev_backend_->DefaultDevice().uid;
    if (opened_.uid == want) {
      lk.unlock();
      Mic();
      return;
    }
  }
  const auto now = o_.clock->Now();
  std::erase_if(reopens_, [&](clock::Time t) { return now - t >= o_.reopen_window; });
  // With 3 reopens per 5 s, changes at 0, 1 and 2 s reopen the input and one at 3 s closes it
  // instead. The retry at 5 s finds the first entry expired and opens it again.
  if (static_cast<int>(reopens_.size()) < o_.reopen_max) {
    reopens_.push_back(now);
    StopFn stop = std::move(stop_);
    stop_ = nullptr;
    lk.unlock();
    // The old input must be stopped before the next opens, as the real engine allows one at a
    // time. dmu_ is free meanwhile, so the last consumer may leave; hence the second check of gen_
    // and subs_.
    if (stop) stop();
    lk.lock();
    if (gen_ != gen || subs_.empty()) return;
    if (auto s = OpenLocked(); !s) {
      // The consumers stay subscribed while the input is down and get frames again once a retry
      // succeeds.
      down_ = true;
      opened_ = {};
      ArmRetryLocked();
      lk.unlock();
      Log(fmt::format("voicecap: the input could not be reopened ({}); waiting for a microphone",
                      s.error().Text()));
      Mic();
      return;
    }
    down_ = false;
    lk.unlock();
    Log(fmt::format("voicecap: the input follows a change ({})", reason));
    Mic();
    return;
  }
  StopFn stop = std::move(stop_);
  stop_ = nullptr;
  ++gen_;
  down_ = true;
  opened_ = {};
  ArmRetryLocked();
  const size_t n = reopens_.size();
  lk.unlock();
  if (stop) stop();
  Log(fmt::format("voicecap: the input changed {} times in {}s; waiting a moment before opening it again", n,
                  std::chrono::duration_cast<std::chrono::seconds>(o_.reopen_window).count()));
  Mic();
}

void Service::SetMic(const std::string& uid, const std::string& name) {
  {
    std::lock_guard lk(mu_);
    if (pref_.uid == uid && pref_.name == name) return;
    pref_ = {uid, name};
  }
  {
    // Choosing a microphone forgets its earlier failure, so it is tried again even with an
    // unchanged device list.
    std::lock_guard lk(fail_mu_);
    fail_uid_.clear();
    fail_sig_.clear();
  }
  uint64_t gen;
  {
    std::lock_guard lk(dmu_);
    gen = gen_;
  }
  Go([this, gen] { Reconfigure(gen, "devices"); });
  Mic();
}

// True while there are consumers, even if the input is down; GetInfo's open also needs a running
// input.
bool Service::Open() {
  std::lock_guard lk(dmu_);
  return !subs_.empty();
}

Info Service::GetInfo() {
  Info in;
  Device pref;
  {
    std::lock_guard lk(mu_);
    pref = pref_;
  }
  in.chosen = pref.uid;
  in.chosen_name = pref.name;
  if (!dev_backend_) return in;
  in.devices = dev_backend_->Devices();
  Device def = dev_backend_->DefaultDevice();
  if (!def.uid.empty()) in.default_device = def;
  Resolved res = Resolve();
  in.fell_back_why = res.why;
  in.fell_back = !res.why.empty();
  Device opened;
  {
    // The locks are taken one after another, not together, so a change in between can show in only
    // part of the result.
    std::lock_guard lk(dmu_);
    in.open = !subs_.empty() && static_cast<bool>(stop_);
    opened = opened_;
  }
  bool silent;
  {
    std::lock_guard lk(sil_mu_);
    silent = silent_;
  }
  silent = silent && Authorized();
  // An open input reports the device really in use. Otherwise this predicts what the next open
  // would try: the default after a fallback or with no choice made, else the chosen device.
  if (in.open && !opened.uid.empty()) {
    in.using_device = opened;
  } else if (in.fell_back || pref.uid.empty()) {
    in.using_device = in.default_device;
  } else {
    for (const auto& d : in.devices) {
      if (d.uid == pref.uid) in.using_device = d;
    }
  }
  if (silent && in.using_device) in.silent = in.using_device;
  return in;
}

}  // namespace quiv::voicecap
