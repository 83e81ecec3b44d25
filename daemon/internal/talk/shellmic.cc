/*
 * Lends the shell's microphone to the voice engine, one capture at a time, by sending events out
 * and taking calls back in. OpenFor puts a Cap in cur_, emits "start" and blocks on the Cap's
 * condition variable until a state queued by Status, or the opening timer, decides the outcome.
 * From "started" on, Chunk decodes numbered frames and passes them to the sink, until the stream's
 * Close releases the Cap and emits "stop". A state that ends a running capture, or the loss of its
 * connection, goes to on_lost instead. mu_ guards cur_ and the fields that change in it; events,
 * logs and callbacks run with it unlocked.
 */
#include "internal/talk/shellmic.h"

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/rpc/error.h"

namespace quiv::talk {

namespace {
using namespace std::chrono_literals;
constexpr std::size_t kStateQueue = 8;
}  // namespace

struct ShellMic::Cap {
  std::string id;
  Sink sink;
  std::deque<std::string> states;  // at most kStateQueue, while the capture opens
  std::condition_variable cv;
  std::shared_ptr<clock::Timer> timer;
  std::uint64_t timer_gen = 0;  // the timer that counts now
  bool starting = false;
  bool timed_out = false;
  // Set by Status as soon as "started" arrives, so frames that come before OpenFor has woken are
  // accepted.
  bool live = false;
  // Set by OpenFor when it takes "started" off the queue; from then on an ending is a loss, not a
  // failed opening.
  bool opened = false;
  bool closed = false;
  std::int64_t next_seq = 0;
  bool gapped = false;
};

// Holds the mic weakly, so Close after the mic is gone does nothing. Destroying the stream does
// not close the capture: the owner must call Close, or cur_ stays taken.
class ShellStream final : public Stream {
 public:
  ShellStream(std::weak_ptr<ShellMic> mic, std::shared_ptr<ShellMic::Cap> cap)
      : mic_(std::move(mic)), cap_(std::move(cap)) {}
  void Close() override {
    if (auto m = mic_.lock()) m->CloseStream(cap_);
  }

 private:
  std::weak_ptr<ShellMic> mic_;
  std::shared_ptr<ShellMic::Cap> cap_;
};

ShellMic::ShellMic(ShellMicConfig c) : c_(std::move(c)) {
  if (c_.ack_wait <= clock::Duration::zero()) c_.ack_wait = 3s;
  if (c_.start_wait <= clock::Duration::zero()) c_.start_wait = 120s;
}

void ShellMic::SetOnLost(std::function<void()> on_lost) {
  std::lock_guard<std::mutex> l(mu_);
  c_.on_lost = std::move(on_lost);
}

base::Result<std::shared_ptr<Stream>> ShellMic::Open(Sink sink) {
  std::string id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = fmt::format("cap-{}", ++n_);
  }
  return OpenFor(id, std::move(sink));
}

base::Result<std::shared_ptr<Stream>> ShellMic::OpenFor(const std::string& id, Sink sink) {
  auto cap = std::make_shared<Cap>();
  cap->id = id;
  cap->sink = std::move(sink);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cur_) return base::Fail(kErrNoMic);
    cur_ = cap;
  }
  // cur_ is set before this event goes out, so a quick answer finds its capture and waits in
  // states. mu_ is free here because Status locks it.
  EmitCapture(id, "start");
  std::unique_lock<std::mutex> l(mu_);
  Arm(cap, c_.ack_wait);
  base::Error failed(kErrNoMic);
  for (;;) {
    cap->cv.wait(l, [&] { return cap->timed_out || !cap->states.empty(); });
    // A queued state wins over a timeout that fired at the same time; only an empty queue counts
    // as no answer.
    if (cap->states.empty()) {
      bool starting = cap->starting;
      l.unlock();
      Log(starting ? "talk: the microphone prompt was not answered in time"
                   : "talk: no shell answered the microphone request",
          "capture", id);
      failed = kErrNoMic;
      break;
    }
    std::string state = std::move(cap->states.front());
    cap->states.pop_front();
    if (state == "starting") continue;  // Status moved the wait on already
    if (state == "started") {
      cap->opened = true;
      Disarm(cap);
      l.unlock();
      return std::shared_ptr<Stream>(std::make_shared<ShellStream>(weak_from_this(), cap));
    }
    l.unlock();
    if (state == "denied") {
      Log("talk: microphone refused by the OS (the shell read the permission)", "capture", id);
      failed = kErrMicDenied;
    } else {
      Log("talk: the shell could not open the microphone", "capture", id, "state", state);
      failed = kErrNoMic;
    }
    break;
  }
  {
    // The scope ends before Release, which locks mu_ itself; the mutex is not recursive.
    std::lock_guard<std::mutex> g(mu_);
    Disarm(cap);
  }
  Release(cap);
  EmitCapture(id, "stop");
  return base::Fail(failed);
}

void ShellMic::Arm(const std::shared_ptr<Cap>& cap, clock::Duration d) {
  Disarm(cap);
  // Read after Disarm has raised it. If the first wait got 1 and "starting" re-arms with 2, a late
  // callback carrying 1 sees the mismatch and leaves the new wait alone.
  std::uint64_t gen = cap->timer_gen;
  std::weak_ptr<ShellMic> self = weak_from_this();
  std::weak_ptr<Cap> weak = cap;
  cap->timer = c_.clock->AfterFunc(d, [self, weak, gen] {
    auto m = self.lock();
    auto k = weak.lock();
    if (!m || !k) return;
    std::lock_guard<std::mutex> l(m->mu_);
    if (k->timer_gen != gen) return;
    k->timed_out = true;
    k->cv.notify_all();
  });
}

void ShellMic::Disarm(const std::shared_ptr<Cap>& cap) {
  // Stop may come too late for a callback already waiting on mu_; the raised generation makes that
  // one return without effect.
  ++cap->timer_gen;
  cap->timed_out = false;
  if (cap->timer) cap->timer->Stop();
  cap->timer.reset();
}

base::Status ShellMic::Status(const std::string& id, const std::string& state, const std::string&) {
  bool lost = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!cur_ || cur_->id != id) return rpc::Fail("invalid_state", "no such capture");
    std::shared_ptr<Cap> cap = cur_;
    auto hand = [&] {
      if (cap->states.size() < kStateQueue) cap->states.push_back(state);
      cap->cv.notify_all();
    };
    if (state == "started") {
      cap->live = true;
      hand();
    } else if (state == "starting") {
      // The first "starting" gives the person the start wait (the OS may be asking them).
      if (!cap->opened && !cap->starting) {
        cap->starting = true;
        Arm(cap, c_.start_wait);
      }
      hand();
    } else {
      bool was_live = cap->live;
      cap->live = false;
      if (cap->closed) return {};
      // Before any "started", the state is the answer OpenFor is waiting for; after it, the
      // capture is lost.
      if (!was_live && !cap->opened) {
        hand();
      } else {
        lost = MarkLost(cap);
      }
    }
  }
  if (lost) Lost(id, "the shell ended the capture", state);
  return {};
}

base::Status ShellMic::Chunk(const std::string& id, std::int64_t seq, std::string_view pcm) {
  auto bytes = base::Base64StdDecode(pcm);
  if (!bytes || bytes->size() % 2 != 0) return rpc::InvalidParams("pcm must be base64 of 16-bit samples");
  Sink sink;
  bool gap = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cur_ && cur_->id == id && cur_->live) {
      // Repeated or late frames are dropped but answered as success. With frames 0, 1, 4, 3: 4 is
      // a gap and moves next_seq to 5, then 3 is dropped. Only the first gap of a capture is
      // logged.
      if (seq < cur_->next_seq) return {};
      if (seq > cur_->next_seq && !cur_->gapped) {
        cur_->gapped = true;
        gap = true;
      }
      cur_->next_seq = seq + 1;
      sink = cur_->sink;
    } else if (!cur_ && id == last_ && !last_.empty()) {
      return {};  // in flight when the capture stopped
    } else {
      return rpc::Fail("invalid_state", "no capture is listening");
    }
  }
  if (gap) Log("talk: the shell skipped microphone frames", "capture", id);
  if (bytes->size() >= 2 && sink) {
    Samples s = SamplesOf(*bytes);
    sink(s);
    std::fill(s.begin(), s.end(), std::int16_t{0});
  }
  std::fill(bytes->begin(), bytes->end(), '\0');
  return {};
}

void ShellMic::Seen(std::uint64_t conn) {
  std::lock_guard<std::mutex> l(mu_);
  conn_ = conn;
}

void ShellMic::Detached(std::uint64_t conn) {
  std::string id;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A capture still opening is left to its timer, and a connection other than the last one seen
    // does not matter.
    if (!cur_ || !cur_->opened || cur_->closed || conn != conn_) return;
    if (!MarkLost(cur_)) return;
    id = cur_->id;
  }
  Lost(id, "the shell went away", "");
}

// Changes nothing: the capture stays in cur_, and keeps a new OpenFor out, until its stream is
// closed.
bool ShellMic::MarkLost(const std::shared_ptr<Cap>& cap) { return cap == cur_ && !cap->closed; }

void ShellMic::Lost(const std::string& id, const std::string& reason, const std::string& state) {
  Log("talk: " + reason, "capture", id, "state", state);
  std::function<void()> on_lost;
  {
    std::lock_guard<std::mutex> l(mu_);
    on_lost = c_.on_lost;
  }
  if (on_lost) on_lost();
}

void ShellMic::Release(const std::shared_ptr<Cap>& cap) {
  std::lock_guard<std::mutex> l(mu_);
  if (cur_ == cap) {
    cur_.reset();
    // Lets Chunk quietly accept frames of this capture that were still on their way.
    last_ = cap->id;
  }
  cap->live = false;
  cap->closed = true;
}

void ShellMic::CloseStream(const std::shared_ptr<Cap>& cap) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cap->closed) return;
  }
  Release(cap);
  EmitCapture(cap->id, "stop");
}

void ShellMic::EmitCapture(const std::string& id, const char* op) {
  if (!c_.emit) return;
  nodeapi::EventDataTalkCapture ev;
  ev.talk_id = id;
  ev.op = op;
  c_.emit("talk.capture", nodeapi::Encode(ev));
}

}  // namespace quiv::talk
