/*
 * Finds a peer's public key from the cache, from another caller's ask already under way, or by
 * asking the service itself. The caller that asks registers a shared Call, lets the lock go for
 * the tries, then stores the outcome and wakes the others in one locked step. One condition
 * variable serves both the waiting callers and the pauses between tries.
 */
#include "internal/socketlink/keyasks.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/socketlink/await.h"
#include "internal/socketlink/fields.h"

namespace quiv::socketlink::detail {

namespace {

// Answers beyond this many leave, the expired first, then the oldest.
constexpr std::size_t kKeyCacheCap = 1024;

}  // namespace

// True only when the whole time passed with the context still live; Await returning true means the
// context ended first.
bool KeyAsks::Pause(const base::Context& ctx, Duration d) {
  std::unique_lock l(mu_);
  return !Await(
             l, cv_, shared_from_this(), [&] { return ctx.Done(); }, cfg_.clock.get(), d, &ctx) &&
         !ctx.Done();
}

// Makes up to key_ask_retries + 1 tries, so five with the default of 4. Must be called without the
// lock, since Pause takes it.
base::Result<PublicKeyAnswer> KeyAsks::Ask(const base::Context& ctx, const std::string& atom) {
  const Timing& t = cfg_.timing;
  Duration jitter =
      Duration(static_cast<Duration::rep>(static_cast<double>(t.key_ask_jitter.count()) * cfg_.rand()));
  if (jitter.count() > 0 && !Pause(ctx, jitter)) return base::Fail(*ctx.Err());
  if (ctx.Done()) return base::Fail(*ctx.Err());
  Duration backoff = t.key_ask_backoff_min;
  base::Error last = kErrNoKey;
  for (int i = 0; i <= t.key_ask_retries; ++i) {
    if (i > 0) {
      Duration b = std::min(backoff, t.key_ask_backoff_max);
      // The spread is added after the cap, so a wait can exceed key_ask_backoff_max. With a
      // back-off of 2 s and rand() at 0.5 the wait is 2.5 s.
      Duration d = Duration(
          static_cast<Duration::rep>((1.0 + kKeyAskSpread * cfg_.rand()) * static_cast<double>(b.count())));
      if (!Pause(ctx, d)) return base::Fail(*ctx.Err());
      backoff *= 2;
    }
    auto r = cfg_.request(ctx, atom);
    if (!r) {
      // A link that is down or an ended context makes further tries pointless; this exit skips
      // gave_up.
      if (r.error().Is(kErrNotUp) || ctx.Done()) return base::Fail(r.error());
      last = r.error();
      continue;
    }
    auto d = ParseData(r->data);
    std::string key = Str(d, "public_key");
    auto ok = d.find("success");
    if (ok != d.end() && ok->is_boolean() && ok->get<bool>() && !key.empty()) {
      PublicKeyAnswer a;
      a.key = key;
      if (auto v = d.find("key_version"); v != d.end() && v->is_number_integer())
        a.version = v->get<std::int64_t>();
      return a;
    }
    // A reply without success or without a key is retried like a failed request.
    last = kErrNoKey;
  }
  if (cfg_.gave_up) cfg_.gave_up(atom);
  return base::Fail(last);
}

void KeyAsks::CacheLocked(const std::string& atom, Entry e) {
  // Only a new atom joins order_, so refreshing an answer keeps its old place and order_ holds no
  // duplicates.
  if (cache_.insert_or_assign(atom, std::move(e)).second) order_.push_back(atom);
  if (cache_.size() <= kKeyCacheCap) return;
  Time now = cfg_.clock->Now();
  for (auto it = order_.begin(); it != order_.end() && cache_.size() > kKeyCacheCap;) {
    auto c = cache_.find(*it);
    if (c == cache_.end() || c->second.until <= now) {
      if (c != cache_.end()) cache_.erase(c);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  while (cache_.size() > kKeyCacheCap && !order_.empty()) {
    cache_.erase(order_.front());
    order_.pop_front();
  }
}

// A remembered "no key" counts as cached too.
bool KeyAsks::Cached(const std::string& atom) {
  std::lock_guard l(mu_);
  auto c = cache_.find(atom);
  return c != cache_.end() && c->second.until > cfg_.clock->Now();
}

base::Result<PublicKeyAnswer> KeyAsks::PublicKey(const base::Context& ctx, const std::string& atom) {
  if (atom.empty()) return base::Fail(kErrNoKey);
  std::shared_ptr<Call> call;
  {
    std::unique_lock l(mu_);
    auto c = cache_.find(atom);
    if (c != cache_.end() && c->second.until > cfg_.clock->Now()) return c->second.result;
    auto in = inflight_.find(atom);
    if (in != inflight_.end()) {
      // The copy keeps the Call alive after the asking caller erases it from inflight_.
      auto other = in->second;
      Await(
          l, cv_, shared_from_this(), [&] { return other->done; }, cfg_.mono.get(), std::nullopt, &ctx);
      if (!other->done) return base::Fail(ctx.Err() ? *ctx.Err() : base::kErrCanceled);
      // Waiters share the asking caller's outcome, including a failure caused by that caller's own
      // context.
      return other->result;
    }
    call = std::make_shared<Call>();
    inflight_[atom] = call;
  }
  auto r = Ask(ctx, atom);
  std::lock_guard l(mu_);
  inflight_.erase(atom);
  Time now = cfg_.clock->Now();
  if (r) {
    // Other errors than "no key" are not cached, so the next caller asks afresh.
    CacheLocked(atom, Entry{r, now + cfg_.timing.key_ask_ttl});
  } else if (r.error().Is(kErrNoKey)) {
    CacheLocked(atom, Entry{base::Fail(kErrNoKey), now + cfg_.timing.key_ask_backoff_max});
  }
  call->result = r;
  call->done = true;
  cv_.notify_all();
  return r;
}

}  // namespace quiv::socketlink::detail
