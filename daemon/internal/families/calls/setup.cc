/*
 * Joins the call engine to the Node in two steps that share one CallsSlot through the kit.
 * SetUpCallHooks fills the kit with link hooks that read a still empty slot, so it has to run
 * before the social link is built. SetUpCalls needs that link as the engine's wire; it gathers the
 * engine's config, builds the engine, stores it in the slot and adds the family to the Node.
 */
#include "internal/families/calls/setup.h"

#include "internal/calls/http.h"
#include "internal/core/node.h"
#include "internal/dm/engine.h"
#include "internal/families/calls/calls_family.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/dm/dmlink.h"
#include "internal/families/key/key_family.h"
#include "internal/power/power.h"
#include "internal/store/store.h"

namespace quiv::families {

base::Status SetUpCallHooks(Kit& kit) {
  auto slot = std::make_shared<CallsSlot>();
  kit.call_guard = [slot](const socketlink::Frame& f) { return slot->Guard(f); };
  kit.call_hold_open = [slot] { return slot->HoldOpen(); };
  kit.call_sink = [slot](std::shared_ptr<socketlink::Sink> inner) { return slot->Wrap(std::move(inner)); };
  kit.calls_slot = slot;
  return {};
}

base::Status SetUpCalls(Kit& kit) {
  auto& slot = kit.calls_slot;
  auto& dm = kit.dm;
  auto& node = kit.node;
  // Without the slot, the DM family or its link, this succeeds and adds no call family; a missing
  // session or address past this point is an error.
  if (!slot || !dm || !dm->SocialLink()) return {};
  if (!kit.memory || kit.api_url.empty())
    return base::Fail("core: calls need a session and api-vell's address");
  auto log = kit.log;
  // An empty config dir passes an empty path, not "/call-pins.json" at the filesystem root.
  auto pins = calls::OpenPins(kit.config_dir.empty() ? "" : kit.config_dir + "/call-pins.json", kit.clock,
                              [log](const std::string& msg, const std::vector<std::string>& kv) {
                                if (log) log->LogKV("warn", "calls", msg, kv);
                              });
  if (!pins) return base::Fail(pins.error());
  // The Node is handed the family, which owns the engine; a shared pointer in the engine's
  // callbacks would close an ownership cycle.
  std::weak_ptr<core::Node> weak = node;
  std::weak_ptr<quiv::dm::Engine> dme = dm->Engine();
  calls::Config c;
  c.clock = kit.clock;
  c.log = kit.log;
  c.holder = kit.key_holder;
  c.wire = calls::WireOf(dm->SocialLink());
  auto http = std::make_shared<calls::HTTP>(kit.api_url, std::make_shared<SocketAuth>(kit.memory));
  c.rest = http;
  // Group calls are on: the same client serves their routes.
  c.group.rest = http;
  c.group.livekit_origin = kit.livekit_origin;
  std::weak_ptr<KeyFamily> keyf = kit.keys;
  c.group.touch = [keyf] {
    if (auto k = keyf.lock()) k->TouchKey();
  };
  // Idle duty reads the Node's idle reader; without one (a test build without its rig file) or
  // without a session to read (power's mark), there is nothing to read and idle duty is off.
  c.group.idle = [weak]() -> base::Result<clock::Duration> {
    auto n = weak.lock();
    if (!n) return base::Fail(calls::kErrNoIdleSource);
    auto idle = n->IdleTime();
    // The second case is matched by its exact text, so rewording that message would let the error
    // through without the mark.
    if (!idle && (idle.error().Is(power::kErrNoIdleSource) || idle.error().Text() == "core: no idle reader"))
      return base::Fail(idle.error().Mark(calls::kErrNoIdleSource));
    return idle;
  };
  c.pins = *pins;
  c.device_id = node->DeviceID();
  c.self = [weak]() -> std::optional<calls::SelfAtom> {
    auto n = weak.lock();
    auto a = n ? n->SignedInAtom() : std::nullopt;
    if (!a || a->id.empty()) return std::nullopt;
    return calls::SelfAtom{a->id, a->name};
  };
  c.peer = [dme](const std::string& atom) {
    auto e = dme.lock();
    return e ? e->Peer(atom) : nodeapi::Peer{};
  };
  c.know = [dme](const std::string& atom) {
    if (auto e = dme.lock()) e->KnowWithin(atom, std::chrono::milliseconds(700));
  };
  c.emit = [weak](std::string_view event, const std::string& data) {
    if (auto n = weak.lock()) n->EmitRaw(event, data);
  };
  auto store = kit.settings;
  // Read on each call, so a changed setting applies without a new engine; no store means not
  // quiet.
  c.quiet = [store] { return store && store->Settings().call_dnd; };
  c.changed = [weak] {
    if (auto n = weak.lock()) {
      n->PokePresence();
      n->Publish();
    }
  };
  c.executor = kit.executor;
  auto engine = calls::Engine::New(std::move(c));
  // Someone may already be signed in before the family joins the Node, so the pins are set to that
  // atom here.
  if (auto a = node->SignedInAtom(); a && !a->id.empty()) engine->Pins()->ForAtom(a->id);
  // From here the link's hooks reach the engine; an earlier return leaves the guard refusing call
  // frames.
  slot->Store(engine);
  auto family = std::make_shared<CallsFamily>(engine);
  node->AddModule(family);
  return {};
}

}  // namespace quiv::families
