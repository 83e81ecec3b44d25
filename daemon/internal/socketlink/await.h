// One blocking wait of the link's parts: on a lock and its condition, bounded by a time on a given
// clock and by a context, and woken by whichever comes first.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/clock/clock.h"

namespace quiv::socketlink::detail {

// Blocks (l held on entry and exit) until pred holds, `d` passes on clk, or ctx ends; returns pred()
// after. `keep` holds what owns the lock and condition alive for the timers that may still fire.
bool Await(std::unique_lock<std::mutex>& l, std::condition_variable& cv, std::shared_ptr<void> keep,
           const std::function<bool()>& pred, clock::Clock* clk, std::optional<clock::Duration> d,
           const base::Context* ctx);

}  // namespace quiv::socketlink::detail
