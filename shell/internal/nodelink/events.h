// The daemon's events as the app's parts hear them: typed, by the traits of pkg/nodeapi/methods.h.
// A part says `events.On<nodeapi::event::StatusChanged>(fn)`; the link's reading task hands each
// event to Deliver, which decodes its data once, with the contract's lenient decoder, and hands that
// one record to every listener of the event in the order they were added. An event whose data does
// not decode reaches no listener; an event no listener hears is not decoded at all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/nodeclient/client.h"

namespace quiv::nodelink {

class Events {
 public:
  template <nodeclient::EventTrait E>
  using Listener = std::function<void(const typename E::Data&)>;
  // One that also keeps the data's text as it came (to hand it on as the daemon wrote it).
  template <nodeclient::EventTrait E>
  using RawListener = std::function<void(const typename E::Data&, std::string_view data)>;

  // Adds a listener of E after those already there. Safe while events are delivered: a delivery
  // that began before keeps the listeners it found.
  template <nodeclient::EventTrait E>
  void On(Listener<E> fn) {
    OnRaw<E>([fn = std::move(fn)](const typename E::Data& d, std::string_view) { fn(d); });
  }
  template <nodeclient::EventTrait E>
  void OnRaw(RawListener<E> fn) {
    std::lock_guard lk(mu_);
    auto next = std::make_shared<Typed<E>>();
    if (auto it = slots_.find(E::kName); it != slots_.end()) {
      next->fns = static_cast<const Typed<E>&>(*it->second).fns;
    }
    next->fns.push_back(std::move(fn));
    slots_.insert_or_assign(std::string(E::kName), std::move(next));
  }

  // One event from the daemon: its name and the raw JSON of its data ("" when absent; absent or
  // null data reads as no record). Listeners run on the caller's thread, no lock held.
  void Deliver(std::string_view name, std::string_view data) const {
    std::shared_ptr<const Slot> slot;
    {
      std::lock_guard lk(mu_);
      auto it = slots_.find(name);
      if (it == slots_.end()) return;
      slot = it->second;
    }
    slot->Deliver(data);
  }

  // Whether some listener hears the event.
  bool Hears(std::string_view name) const {
    std::lock_guard lk(mu_);
    return slots_.find(name) != slots_.end();
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
    virtual void Deliver(std::string_view data) const = 0;
  };
  template <class E>
  struct Typed final : Slot {
    std::vector<RawListener<E>> fns;
    void Deliver(std::string_view data) const override {
      if (data.empty() || data == "null") return;
      auto d = nodeclient::DecodeResult<typename E::Data>(data);
      if (!d) return;
      for (const auto& f : fns) f(*d, data);
    }
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Slot>, std::less<>> slots_;
};

}  // namespace quiv::nodelink
