/*
 * Decides from heartbeats, the reduce-motion flag, the link and the sign-in state whether the mark
 * turns. Each input changes its flags under mu_, and ApplyLocked compares them with state_ and
 * queues native steps. Drain then runs these after the lock is dropped, so every method that may
 * queue a step ends with it. Answers from the native layer come back through Started.
 */
#include "internal/shellspin/spin.h"

#include "pkg/nodeapi/methods.h"

#include <nlohmann/json.hpp>

namespace quiv::shellspin {

Spin::Spin(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
  Listen(own_events_);
}

Spin::~Spin() {
  std::lock_guard<std::mutex> l(mu_);
  *alive_ = false;
  if (quiet_) quiet_->Stop();
}

void Spin::Later(std::function<void()> fn) { pending_.push_back(std::move(fn)); }

// The native steps run outside the lock, one drainer at a time, in the order they were decided.
void Spin::Drain() {
  std::unique_lock<std::mutex> l(mu_);
  // A native layer may answer inside Start, which leads through Started back to here. That inner
  // call returns, and the loop already running takes the steps it queued, so order is kept.
  if (draining_) return;
  draining_ = true;
  while (!pending_.empty()) {
    auto fn = std::move(pending_.front());
    pending_.pop_front();
    l.unlock();
    fn();
    l.lock();
  }
  draining_ = false;
}

const std::vector<Frame>& Spin::FramesLocked(bool dot) {
  auto it = frames_.find(dot);
  // Both this callback and the resting-icon one run under mu_, so they must not call back into the
  // spinner.
  if (it == frames_.end()) it = frames_.emplace(dot, c_.frames ? c_.frames(dot) : std::vector<Frame>{}).first;
  return it->second;
}

void Spin::SetWorking(bool on) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (quiet_) {
      quiet_->Stop();
      quiet_.reset();
    }
    // By two when on, so no earlier timer ever holds the new value.
    beat_ += on ? 2 : 1;
    if (on) {
      const long beat = beat_;
      std::weak_ptr<bool> alive = alive_;
      quiet_ = c_.clock->AfterFunc(kSilence, [this, beat, alive] {
        if (auto a = alive.lock(); a && *a) Silence(beat);
      });
    }
    working_ = on;
    ApplyLocked();
  }
  Drain();
}

void Spin::Silence(long beat) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A timer that fired just as a newer heartbeat took the lock carries an old number, say 2
    // against a beat_ of 4, and must not stop the mark.
    if (beat != beat_ || !working_ || !*alive_) return;
    Log("tray: no word from the panel for 2m0s: the mark stops turning");
    working_ = false;
    quiet_.reset();
    ApplyLocked();
  }
  Drain();
}

void Spin::Stop(const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (working_) Log("tray: the mark stops turning: " + reason);
    if (quiet_) {
      quiet_->Stop();
      quiet_.reset();
    }
    ++beat_;
    working_ = false;
    ApplyLocked();
  }
  Drain();
}

void Spin::OnLink(const std::string& state) {
  if (state != "up") Stop("the daemon link is " + state);
}

void Spin::Listen(nodelink::Events& events) {
  events.On<nodeapi::event::StatusChanged>([this](const nodeapi::Status& st) { OnStatus(st); });
}

void Spin::OnStatus(const nodeapi::Status& st) {
  // An empty state says nothing about sign-in, so it does not count as a sign-out.
  const auto& s = st.auth.state;
  if (!s.empty() && s != nodeapi::StatusAuthState::kSignedIn) Stop("signed out");
}

void Spin::OnEvent(const std::string& name, const std::string& data) { own_events_.Deliver(name, data); }

void Spin::SetReduce(bool on) {
  {
    std::lock_guard<std::mutex> l(mu_);
    reduce_ = on;
    ApplyLocked();
  }
  Drain();
}

bool Spin::Rest(bool dot) {
  bool turning = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    dot_ = dot;
    // A start not yet answered counts as turning. Its queued Start runs before this swap, and if
    // it fails, Started shows the resting icon for the new dot_.
    turning = state_ != State::kStill;
    if (turning && c_.native) {
      std::vector<Frame> frames = FramesLocked(dot);
      Native* n = c_.native;
      Later([n, frames = std::move(frames)] { n->Frames(frames); });
    }
  }
  Drain();
  return turning;
}

bool Spin::Turning() {
  std::lock_guard<std::mutex> l(mu_);
  return state_ != State::kStill;
}

void Spin::ApplyLocked() {
  const bool wanted = working_ && !reduce_;
  Native* n = c_.native;
  if (wanted && state_ == State::kStill) {
    const long attempt = ++try_;
    // Set before the native layer answers, so heartbeats arriving meanwhile do not queue a second
    // start.
    state_ = State::kStarting;
    std::vector<Frame> frames = FramesLocked(dot_);
    std::weak_ptr<bool> alive = alive_;
    if (n) {
      Later([this, n, attempt, alive, frames = std::move(frames)] {
        n->Start(frames, [this, attempt, alive](bool ok) {
          if (auto a = alive.lock(); a && *a) Started(attempt, ok);
        });
      });
    }
  } else if (!wanted && state_ != State::kStill) {
    // Makes a pending answer stale: start 1, this stop 2, next start 3, so a late answer to 1
    // fails the check in Started.
    ++try_;
    state_ = State::kStill;
    std::string rest = c_.rest ? c_.rest(dot_) : std::string();
    if (n) {
      Later([n, rest] {
        n->Stop(rest);
        n->Rest(rest);
      });
    }
  }
  // Only an end to the wish to turn lets the failure line be logged again; repeated failing
  // heartbeats log it once.
  if (!wanted) missed_ = false;
}

void Spin::Started(long attempt, bool ok) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (attempt != try_ || state_ != State::kStarting) return;
    if (ok) {
      state_ = State::kTurning;
      missed_ = false;
    } else {
      // working_ stays true, so the next heartbeat finds the mark still and tries again.
      state_ = State::kStill;
      std::string rest = c_.rest ? c_.rest(dot_) : std::string();
      Native* n = c_.native;
      if (n) Later([n, rest] { n->Rest(rest); });
      if (!missed_) {
        missed_ = true;
        Log("tray: the menu-bar mark cannot turn (its button was not found: the item is hidden): it stays "
            "still");
      }
    }
  }
  Drain();
}

}  // namespace quiv::shellspin
