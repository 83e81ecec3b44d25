#include "internal/families/calls/setup.h"

#include "internal/calls/http.h"
#include "internal/core/dm.h"
#include "internal/core/node.h"
#include "internal/dm/engine.h"
#include "internal/store/store.h"

namespace quiv::families {

std::shared_ptr<CallsSlot> CallsInto(core::DMOptions& dmo) {
  auto slot = std::make_shared<CallsSlot>();
  dmo.outbound_guard = [slot](const socketlink::Frame& f) { return slot->Guard(f); };
  dmo.hold_open = [slot] { return slot->HoldOpen(); };
  dmo.call_sink = [slot](std::shared_ptr<socketlink::Sink> inner) { return slot->Wrap(std::move(inner)); };
  return slot;
}

base::Result<std::shared_ptr<CallsFamily>> SetupCalls(const std::shared_ptr<core::Node>& node,
                                                      const std::shared_ptr<CallsSlot>& slot,
                                                      const std::shared_ptr<core::DMFamily>& dm,
                                                      CallsOptions o) {
  if (!dm || !dm->SocialLink()) return std::shared_ptr<CallsFamily>();
  if (!o.auth || o.api_base.empty()) return base::Fail("core: calls need a session and api-vell's address");
  auto log = o.log;
  auto pins = calls::OpenPins(o.dir.empty() ? "" : o.dir + "/call-pins.json", o.clock,
                              [log](const std::string& msg, const std::vector<std::string>& kv) {
                                if (log) log->LogKV("warn", "calls", msg, kv);
                              });
  if (!pins) return base::Fail(pins.error());
  std::weak_ptr<core::Node> weak = node;
  std::weak_ptr<dm::Engine> dme = dm->Engine();
  calls::Config c;
  c.clock = o.clock;
  c.log = o.log;
  c.holder = o.holder;
  c.wire = calls::WireOf(dm->SocialLink());
  c.rest = std::make_shared<calls::HTTP>(o.api_base, o.auth, o.http);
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
  auto store = o.store;
  c.quiet = [store] { return store && store->Settings().call_dnd; };
  c.changed = [weak] {
    if (auto n = weak.lock()) {
      n->PokePresence();
      n->Publish();
    }
  };
  c.executor = o.executor;
  auto engine = calls::Engine::New(std::move(c));
  if (auto a = node->SignedInAtom(); a && !a->id.empty()) engine->Pins()->ForAtom(a->id);
  slot->Store(engine);
  engine->Start();
  auto family = std::make_shared<CallsFamily>(engine);
  node->AddModule(family);
  return family;
}

}  // namespace quiv::families
