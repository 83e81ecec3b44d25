// Stand-ins the dm tests, fuzzers and benchmarks and the family's tests share: a key pair, an unlocked
// holder, a REST client over tables and a link that records pulses and answers as told.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/dm/engine.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

namespace quiv::dm::testutil {

// Both halves are raw key bytes, not base64. FakeREST::keys holds base64 text, so pub must be
// encoded before a test puts it there.
struct Pair {
  std::string priv, pub;
};
// The private half is the fill byte repeated 32 times, so two people in one test need two
// different fills. The public half is derived from it, and the dereference relies on that
// derivation succeeding.
inline Pair NewPair(char fill) {
  Pair p;
  p.priv = std::string(32, fill);
  p.pub = *keys::BoxPublicKey(p.priv);
  return p;
}

// A holder over a memory store, unlocked with `priv` under `atom`; null when it would not install.
inline std::shared_ptr<keys::MemoryHolder> HolderWith(const std::string& priv, int64_t atom) {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  // Derived from the same priv, so the installed record is a matching pair; a comparison with the
  // public half of NewPair then succeeds for the same private key.
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  if (!h->Install(atom, r)) return nullptr;
  return h;
}

// How often each call of a stand-in was made, by name; safe from the engines' tasks.
class CallCount {
 public:
  void Count(const std::string& what) {
    std::lock_guard l(mu_);
    calls_[what]++;
  }
  // Looking up a name that was not counted inserts it with 0, so a misspelt name reads as "no
  // calls" and does not fail by itself.
  int Calls(const std::string& what) {
    std::lock_guard l(mu_);
    return calls_[what];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> calls_;
};

// A REST stand-in: keys by atom, a block list, a history page, call counts.
class FakeREST : public REST, public CallCount {
 public:
  // Guards the fields below. They are public so that tests can set them directly; a test that does
  // so while engine tasks may be calling must hold mu.
  std::mutex mu;
  std::map<std::string, std::string> keys;  // atom -> base64
  std::vector<std::string> blocks;
  HistPage history;
  std::vector<Conv> convs;
  // The atoms asked for, in order. An atom is added before the answer is chosen, so asks that end
  // in an error are listed too.
  std::vector<std::string> key_asks;
  std::optional<base::Error> key_error;

  base::Result<std::vector<std::string>> Blocks(const base::Context&) override {
    Count("blocks");
    std::lock_guard l(mu);
    return blocks;
  }
  // The arguments are ignored: the whole list comes back whatever is asked for.
  base::Result<ConvPage> Conversations(const base::Context&, int, const std::string&) override {
    Count("conversations");
    std::lock_guard l(mu);
    return ConvPage{convs, false, ""};
  }
  base::Result<HistPage> History(const base::Context&, const std::string&, const std::string&,
                                 const std::string&, int) override {
    Count("history");
    std::lock_guard l(mu);
    return history;
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<Tally> Poll(const base::Context&, const std::string&) override { return Tally{}; }
  base::Result<Tally> PollVote(const base::Context&, const std::string&,
                               const std::vector<int64_t>&) override {
    return Tally{};
  }
  base::Result<KeyAnswer> PublicKey(const base::Context&, const std::string& atom) override {
    Count("key");
    std::lock_guard l(mu);
    key_asks.push_back(atom);
    // With key_error set, atom "42" still goes on to the table while the others fail. With a key
    // stored for "42", asking for "42" gives that key at version 1 and asking for "7" gives
    // key_error.
    if (key_error && atom != "42") return base::Fail(*key_error);
    auto it = keys.find(atom);
    if (it == keys.end()) return base::Fail(kErrNotFound);
    return KeyAnswer{it->second, 1};
  }
  base::Status PutMute(const base::Context&, const std::string&, bool) override { return {}; }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return {};
  }
  base::Result<std::string> SaveThought(const base::Context&, const Thought&) override {
    return std::string("1");
  }
};

// A link stand-in that records pulses and answers as told.
class FakeLink : public Link {
 public:
  std::mutex mu;
  bool up = true;
  std::vector<socketlink::SendPulse> sent;
  // When unset, Send confirms with the next id and the state "sent".
  std::function<base::Result<socketlink::Confirmation>(const socketlink::SendPulse&)> answer;
  int next_id = 1000;
  int retries = 0;

  base::Status Delete(const base::Context&, const std::string&) override { return {}; }
  base::Status Edit(const base::Context&, const std::string&, const std::string&, const std::string&, int64_t,
                    const std::string&, const std::string&) override {
    return {};
  }
  bool LinkUp() override {
    std::lock_guard l(mu);
    return up;
  }
  base::Status MarkRead(const std::string&, const std::string&, const std::string&) override { return {}; }
  base::Status PollVote(const std::string&) override { return {}; }
  base::Status React(const std::string&, const std::string&, bool) override { return {}; }
  // Answers with the running total of calls, not a number of pulses: the third call returns 3.
  int RetryPending(const base::Context&) override {
    std::lock_guard l(mu);
    return ++retries;
  }
  base::Result<socketlink::Confirmation> Send(const base::Context&, const socketlink::SendPulse& p) override {
    std::function<base::Result<socketlink::Confirmation>(const socketlink::SendPulse&)> a;
    std::string id;
    {
      // The pulse is recorded and the answer copied under mu, but the answer runs after the block,
      // so it may itself call Sent or LinkUp without deadlock. The id is used up even when an
      // answer is set: if the first Send is answered by a function, the second default
      // confirmation carries "1001".
      std::lock_guard l(mu);
      sent.push_back(p);
      a = answer;
      id = std::to_string(next_id++);
    }
    if (a) return a(p);
    return socketlink::Confirmation{id, p.temp_id, "", "sent"};
  }
  void Typing(const std::string&, bool, bool) override {}
  size_t Sent() {
    std::lock_guard l(mu);
    return sent.size();
  }
};

}  // namespace quiv::dm::testutil
