/*
 * Runs catch-ups in two ways around a callback that takes each pulse CatchUp finds. Both claim the
 * running flag through Begin and release it through End, tag pulses as "sync", skip those Requests
 * knows as sent, and look up the key. Over the socket a pulse is then fed to the session's lanes;
 * over REST it is processed on the spot.
 */
#include "internal/socketlink/polls.h"

#include <nlohmann/json.hpp>

namespace quiv::socketlink::detail {

using namespace std::chrono_literals;

namespace {

// A hidden poll over REST gives up after this.
constexpr Duration kRestPollBound = 60s;

}  // namespace

bool Polls::Begin() {
  std::lock_guard l(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void Polls::End() {
  std::lock_guard l(mu_);
  running_ = false;
}

bool Polls::Running() {
  std::lock_guard l(mu_);
  return running_;
}

void Polls::LogError(const base::Error& e) {
  if (const auto* pe = e.As<PartialError>()) {
    Log("warn", "catch-up skipped a conversation and will retry it", "conversations",
        nlohmann::json(pe->hashes).dump(), "why", nlohmann::json(pe->why).dump());
    return;
  }
  Log("warn", "catch-up did not finish", "err", cfg_.scrub(e));
}

bool Polls::OverSocket(const base::Context& ctx, const Creds& creds) {
  if (!Begin()) return false;
  std::string self_id = cfg_.self_id();
  auto child = base::Context::WithCancel(ctx);
  auto deliver = [&](Pulse p) {
    p.source = "sync";
    p.echo = !self_id.empty() && p.sender_id == self_id;
    if (cfg_.requests->Sent(p.message_id)) return;
    LinePtr line = cfg_.line();
    // Looked up before the feed, so that a key found here spares Process a fetch on the lane.
    cfg_.receiver->ResolveKeyWith(child, p, cfg_.keys.get());
    if (!line) {
      child.Cancel();
      return;
    }
    auto receiver = cfg_.receiver;
    if (!line->lanes->Feed(child, [receiver, p, child] { receiver->Process(child, p); })) child.Cancel();
  };
  auto st = cfg_.catch_up->Run(child, creds, deliver);
  if (!st && !child.Done()) LogError(st.error());
  child.Cancel();
  End();
  return true;
}

void Polls::OverRest(const base::Context& ctx, const Creds& creds) {
  // The open check comes first, so the flag is claimed only by a poll that goes on to release it.
  if (cfg_.open() || !Begin()) return;
  std::string self_id = cfg_.self_id();
  cfg_.ledger->LoadSeen();
  auto bound = base::Context::WithCancel(ctx);
  auto t = cfg_.mono->AfterFunc(kRestPollBound, [bound] { bound.Cancel(); });
  int count = 0;
  auto deliver = [&](Pulse p) {
    p.source = "sync";
    p.echo = !self_id.empty() && p.sender_id == self_id;
    if (cfg_.requests->Sent(p.message_id)) return;
    ++count;
    cfg_.receiver->ResolveKeyWith(bound, p, cfg_.rest_keys.get());
    cfg_.receiver->Process(bound, p);
  };
  auto st = cfg_.catch_up->Run(bound, creds, deliver);
  // Read before the Cancel below, which would make it true every time and hide real errors.
  bool timed_out = bound.Done();
  t->Stop();
  bound.Cancel();
  if (count > 0) Log("info", "hidden poll read over REST", "messages", count);
  if (!st && !timed_out) LogError(st.error());
  End();
}

}  // namespace quiv::socketlink::detail
