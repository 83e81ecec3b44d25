// The unit tests' rig: an engine on a manual clock and executor, a real key holder, a fake social
// link that runs every frame through the engine's guard as the real link does, a directory in memory
// and the friend's phone.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/calls/engine.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"
#include "internal/socketlink/link.h"
#include "testing/callpeer/callpeer.h"
#include "testing/keys/memory_backend.h"

namespace quiv::calls::testrig {

using Json = nlohmann::json;

// A holder over a memory store, unlocked with `priv` under `atom`.
inline std::shared_ptr<keys::MemoryHolder> HolderWith(const std::string& priv, int64_t atom) {
  auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  // Derived from priv so that the two halves match. The result is dereferenced without a check, so
  // priv must be a key that BoxPublicKey accepts, such as the 32 bytes Rig passes.
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(h->Install(atom, r));
  return h;
}

// SendCall refuses while `up` is false or no guard is set, then asks the guard, and records a
// frame only when the guard lets it through. A test can therefore take an empty `sent` as proof
// that nothing went out.
class FakeWire : public Wire {
 public:
  bool up = true;
  std::function<base::Status(const socketlink::Frame&)> guard;
  std::vector<socketlink::Frame> sent;  // what passed the guard
  std::deque<std::string> replies;      // data of the answers to RequestCall; empty: no answer
  std::function<void()> before_reply;   // runs inside RequestCall, before it answers
  std::mutex mu;

  bool LinkUp() override { return up; }
  base::Status SendCall(const std::string& type, const std::string& raw) override {
    if (!up) return base::Fail(socketlink::kErrNotUp);
    if (!guard) return base::Fail(socketlink::kErrNoGuard);
    // The guard runs before mu is taken, so the engine code behind it never runs with this fake's
    // lock held.
    if (auto st = guard(socketlink::Frame{type, "", raw, 0}); !st) return st;
    std::lock_guard l(mu);
    sent.push_back({type, "", raw, 0});
    return {};
  }
  base::Result<socketlink::Frame> RequestCall(const base::Context&, const std::string& raw) override {
    // The request goes out through SendCall, so it is guarded and recorded even when no reply is
    // queued and the caller then gets a deadline error.
    if (auto st = SendCall("call_signal", raw); !st) return base::Fail(st.error());
    // Called without mu held, so the hook may itself send frames or read Sent.
    if (before_reply) before_reply();
    std::lock_guard l(mu);
    if (replies.empty()) return base::Fail(base::kErrDeadlineExceeded);  // the 12 s bound ran out
    std::string d = replies.front();
    replies.pop_front();
    return socketlink::Frame{"call_signal", "r1", d, 0};
  }
  // Returns the payloads in sending order. Each matching one is parsed here, so a frame whose data
  // is not JSON throws in the test.
  std::vector<Json> Sent(const std::string& type) {
    std::lock_guard l(mu);
    std::vector<Json> out;
    for (auto& f : sent)
      if (f.type == type) out.push_back(Json::parse(f.data));
    return out;
  }
};

// `down` is looked at first and fails both methods as unreachable, even for an atom that has a
// key. With `down` false, an atom missing from `keys` is not found, which the engine's gate
// answers differently.
class FakeREST : public REST {
 public:
  std::map<std::string, std::string> keys;  // atom -> base64
  bool down = false;
  std::vector<HistRow> rows;
  // The limit and the time are ignored: a test gets back exactly the rows it set.
  base::Result<std::vector<HistRow>> History(const base::Context&, int, std::optional<Time>) override {
    if (down) return base::Fail(kErrUnreachable);
    return rows;
  }
  base::Result<std::pair<std::string, std::int64_t>> PublicKey(const base::Context&,
                                                               const std::string& a) override {
    if (down) return base::Fail(kErrUnreachable);
    auto it = keys.find(a);
    if (it == keys.end()) return base::Fail(kErrNotFound);
    return std::make_pair(it->second, std::int64_t{1});
  }
};

struct Event {
  std::string name;
  Json data;
};

// The guard, self and emit callbacks capture `this`, so the rig must stay in place and outlive
// whatever still calls into its engine.
class Rig {
 public:
  explicit Rig(Config extra = {}) : me_priv(32, 'm'), phone('f') {
    holder = HolderWith(me_priv, 42);
    me_pub = *keys::BoxPublicKey(me_priv);
    rest->keys["7"] = keys::EncodeB64(phone.pub);
    // The lambda reads `engine` when it is called, so it can be set before the engine is made; a
    // frame sent before the constructor's end would meet a null pointer.
    wire->guard = [this](const socketlink::Frame& f) { return engine->Guard(f); };
    // A caller's `extra` keeps its rest client and the fields not set below, such as pins or peer;
    // clock, holder, wire, device id, executor, self, emit and log are overwritten.
    Config c = std::move(extra);
    c.clock = clk;
    c.holder = holder;
    c.wire = wire;
    if (!c.rest) c.rest = rest;  // a test may give the real client
    c.device_id = "laptop-1";
    c.executor = exec;
    // Asked anew at each call, so a test can flip signed_out halfway. The id is the same atom 42
    // the holder was installed for.
    c.self = [this]() -> std::optional<SelfAtom> {
      if (signed_out) return std::nullopt;
      return SelfAtom{"42", "Me"};
    };
    c.emit = [this](std::string_view name, const std::string& data) {
      std::lock_guard l(mu);
      events.push_back({std::string(name), Json::parse(data)});
    };
    c.log = nullptr;
    engine = Engine::New(std::move(c));
  }

  // An incoming one-to-one ring from the friend, delivered.
  std::string Ring(const std::string& id = "aaaaaaaa-0000-4000-8000-000000000001") {
    Signal(R"({"event":"incoming","callId":")" + id +
           R"(","from":"7","callerDeviceId":"phone-1","callType":"audio"})");
    return id;
  }
  void Signal(const std::string& data) { engine->Frame(socketlink::Frame{"call_signal", "", data, 0}); }
  // A placed call the friend answered from phone-1, in "connecting".
  std::string Placed(const std::string& id = "bbbbbbbb-0000-4000-8000-000000000002") {
    // Queued before Place, because RequestCall takes its answer from this list and fails with a
    // deadline when it is empty.
    wire->replies.push_back(R"({"event":"invite_ack","callId":")" + id + R"("})");
    auto r = engine->Place(base::Context(), "7", "audio");
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    Signal(R"({"event":"answered","callId":")" + id + R"(","deviceId":"phone-1"})");
    return id;
  }
  std::vector<Event> Events(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk->Now().time_since_epoch()).count();
  }

  std::string me_priv, me_pub;
  callpeer::Phone phone;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  std::shared_ptr<FakeREST> rest = std::make_shared<FakeREST>();
  std::shared_ptr<Engine> engine;
  bool signed_out = false;
  std::mutex mu;
  std::vector<Event> events;
};

// The reason word of a refusal.
inline std::string Reason(const base::Error& e) {
  // An error that carries no problem gives its message instead, so a failed comparison still shows
  // what went wrong.
  auto r = rpc::AsError(e);
  return r.problem ? r.problem->reason : r.message;
}

}  // namespace quiv::calls::testrig
