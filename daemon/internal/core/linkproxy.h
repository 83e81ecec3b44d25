// The link proxy: the one presence::Link through which the presence controller drives both cloud
// links, the Companion link and the social link. A side is absent until its wiring sets it; an absent
// side is skipped. The sides are read under the proxy's lock and called outside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/clock/executor.h"
#include "internal/presence/controller.h"

namespace quiv::core {

class LinkProxy : public presence::Link {
 public:
  // The closes of the two sides run in parallel as tasks of executor (the default one when null).
  explicit LinkProxy(std::shared_ptr<clock::Executor> executor = nullptr) : ex_(std::move(executor)) {}

  void SetCompanion(std::shared_ptr<presence::Link> side);
  void SetSocial(std::shared_ptr<presence::Link> side);

  bool Busy() override;
  void Close(clock::Duration grace) override;
  void Declare(const std::string& word) override;
  bool LinkOpen() override;
  void Open() override;
  void Summon() override;
  // The optional operations are the social side's: the Companion link has none of them.
  bool Offers(Extra e) override;
  void CloseHidden(clock::Duration grace) override;
  void PollOnce() override;
  void CatchUpOnce() override;

 private:
  struct Sides {
    std::shared_ptr<presence::Link> companion, social;
  };
  Sides Read();
  // Companion's close and social's (hidden or not) at once; returns when both returned.
  void CloseBoth(clock::Duration grace, bool hidden);

  std::shared_ptr<clock::Executor> ex_;
  std::mutex mu_;
  Sides sides_;
};

// A presence surface over any link type that has the six presence operations (and, optionally,
// the social link's three).
template <class L, bool kExtras>
class LinkSide : public presence::Link {
 public:
  explicit LinkSide(std::shared_ptr<L> link) : l_(std::move(link)) {}
  bool Busy() override { return l_->Busy(); }
  void Close(clock::Duration grace) override { l_->Close(grace); }
  void Declare(const std::string& word) override { l_->Declare(word); }
  bool LinkOpen() override { return l_->LinkOpen(); }
  void Open() override { l_->Open(); }
  void Summon() override { l_->Summon(); }
  bool Offers(Extra) override { return kExtras; }
  void CloseHidden(clock::Duration grace) override {
    if constexpr (kExtras)
      l_->CloseHidden(grace);
    else
      l_->Close(grace);
  }
  void PollOnce() override {
    if constexpr (kExtras) l_->PollOnce();
  }
  void CatchUpOnce() override {
    if constexpr (kExtras) l_->CatchUpOnce();
  }

 private:
  std::shared_ptr<L> l_;
};

}  // namespace quiv::core
