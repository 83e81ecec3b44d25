/*
 * Encodes a frame set to PNGs once and shows them one after another with a timer that each tick
 * arms anew. Calls from outside pass through Post, so the turn's state changes in posted steps, or
 * inline when no post function is given. mu_ guards that state and the cache, and a step that
 * comes after destruction finds alive_ false and returns.
 */
#include "internal/shellspin/layer.h"

namespace quiv::shellspin {

TrayLayer::TrayLayer(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
}

TrayLayer::~TrayLayer() {
  std::lock_guard<std::mutex> l(mu_);
  *alive_ = false;
  if (timer_) timer_->Stop();
}

std::shared_ptr<const std::vector<std::string>> TrayLayer::Encoded(const std::vector<Frame>& frames) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [set, pngs] : cache_) {
    if (set == frames) return pngs;
  }
  auto pngs = std::make_shared<std::vector<std::string>>();
  for (const Frame& f : frames) {
    std::string p = EncodePNG(f);
    // One frame that fails to encode rejects the whole set, and nothing is cached, so a later call
    // tries again.
    if (p.empty()) return nullptr;
    pngs->push_back(std::move(p));
  }
  // An empty set is refused too: Start reads element 0, and Tick and Frames divide by the size.
  if (pngs->empty()) return nullptr;
  cache_.emplace_back(frames, pngs);
  return pngs;
}

void TrayLayer::Start(const std::vector<Frame>& frames, std::function<void(bool)> done) {
  auto answer = [this, done](bool ok) {
    if (!done) return;
    if (c_.task) {
      c_.task([done, ok] { done(ok); });
    } else {
      done(ok);
    }
  };
  auto pngs = Encoded(frames);
  if (!pngs) return answer(false);
  std::weak_ptr<bool> alive = alive_;
  Post([this, alive, pngs, answer] {
    if (auto a = alive.lock(); !a || !*a) return;
    if (c_.shown && !c_.shown()) return answer(false);
    long run = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (turning_) {
        // Already turning: the present set, phase and timer stay, and the answer is still yes.
        run = -1;
      } else {
        turning_ = true;
        run = ++run_;
        pngs_ = pngs;
        index_ = 0;
      }
    }
    if (run > 0) {
      if (c_.set) c_.set((*pngs)[0]);
      std::lock_guard<std::mutex> l(mu_);
      timer_ = c_.clock->AfterFunc(kFrameEvery, [this, alive, run] {
        if (auto a = alive.lock(); a && *a) Tick(run);
      });
    }
    answer(true);
  });
}

void TrayLayer::Tick(long run) {
  std::weak_ptr<bool> alive = alive_;
  Post([this, alive, run] {
    if (auto a = alive.lock(); !a || !*a) return;
    std::string png;
    {
      std::lock_guard<std::mutex> l(mu_);
      // A tick queued before a stop ends here. If run 1 is stopped, run_ becomes 2 and the next
      // start makes it 3, so run 1 no longer matches.
      if (!turning_ || run != run_ || !pngs_) return;
      index_ = (index_ + 1) % static_cast<int>(pngs_->size());
      png = (*pngs_)[index_];
      timer_ = c_.clock->AfterFunc(kFrameEvery, [this, alive, run] {
        if (auto a = alive.lock(); a && *a) Tick(run);
      });
    }
    // Called after mu_ is released, so a callback that enters the layer again does not deadlock.
    if (c_.set) c_.set(png);
  });
}

void TrayLayer::Frames(const std::vector<Frame>& frames) {
  auto pngs = Encoded(frames);
  if (!pngs) return;
  std::weak_ptr<bool> alive = alive_;
  Post([this, alive, pngs] {
    if (auto a = alive.lock(); !a || !*a) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!turning_) return;
    // The index stays: the turn goes on from the same phase in the other set.
    pngs_ = pngs;
    // Keeps the index inside a shorter set: 20 in a set of 12 becomes 8.
    index_ %= static_cast<int>(pngs_->size());
  });
}

void TrayLayer::Stop(const std::string& png) {
  std::weak_ptr<bool> alive = alive_;
  Post([this, alive, png] {
    if (auto a = alive.lock(); !a || !*a) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!turning_) return;
      turning_ = false;
      ++run_;
      if (timer_) timer_->Stop();
      timer_.reset();
    }
    if (!png.empty() && c_.set) c_.set(png);
  });
}

void TrayLayer::Rest(const std::string& png) {
  if (png.empty() || !c_.set) return;
  std::weak_ptr<bool> alive = alive_;
  Post([this, alive, png] {
    if (auto a = alive.lock(); a && *a) c_.set(png);
  });
}

int TrayLayer::Index() {
  std::lock_guard<std::mutex> l(mu_);
  return index_;
}

}  // namespace quiv::shellspin
