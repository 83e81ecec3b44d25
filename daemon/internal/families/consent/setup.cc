/*
 * Builds the workbench consent in two steps, because the manager and the hook machine need
 * callbacks into the consent while the consent needs both of them. The hooks and the pause
 * function look the consent up in a slot at each call, so they can be handed out early and answer
 * false or do nothing until Finish fills it. Finish wires the consent to the hands, the secret
 * store, the node and the manager, stores it in the slot, and only then restores the last run's
 * sessions and makes the family. The slot's mutex guards just the pointer, not the calls made
 * through it.
 */
#include "internal/families/consent/setup.h"

#include <charconv>

#include "internal/base/random.h"
#include "internal/consent/consent.h"
#include "internal/core/node.h"
#include "internal/families/consent/consent_family.h"
#include "internal/families/hands/hands_family.h"
#include "internal/power/power.h"

namespace quiv::families {
namespace {

// The hands engine's gesture tokens, as the consent takes them.
class HandsWitness final : public consent::Witness {
 public:
  explicit HandsWitness(std::weak_ptr<HandsFamily> h) : h_(std::move(h)) {}
  // Refuses the token when the hands family is gone or has no engine, so a consent without hands
  // accepts no gesture.
  bool Take(const std::string& token, const std::string& subject, bool needs_hold) override {
    auto h = h_.lock();
    return h && h->Engine() && h->Engine()->Take(token, subject, needs_hold);
  }

 private:
  std::weak_ptr<HandsFamily> h_;
};

// Returns the stored key if it is 32 bytes long; a missing entry or one of another length, say 31
// bytes, is replaced by a fresh random key. Any other read error is returned, since writing then
// could replace a good key that just could not be read. The fresh key is returned only once it is
// stored, so the next start reads the same one.
base::Result<std::string> LinkKey(secrets::Store& store) {
  auto got = store.Get("wb-link-key");
  if (got && got->size() == 32) return got->str();
  if (!got && !got.error().Is(secrets::kErrNotFound)) return base::Fail(got.error());
  std::string fresh = base::RandomBytes(32);
  if (auto st = store.Set("wb-link-key", fresh); !st) return base::Fail(st.error());
  return fresh;
}

// The hands' folder grants marked as code folders, seen as workbench repository grants.
class RepoGrants final : public workbench::Grants {
 public:
  explicit RepoGrants(std::weak_ptr<HandsFamily> h) : h_(std::move(h)) {}
  // Asks the hands' grants at each call and keeps no copy. An unknown id and a folder not marked
  // as a code folder give the same empty answer.
  std::optional<workbench::Grant> Lookup(const std::string& id) const override {
    auto h = h_.lock();
    if (!h || !h->Engine() || !h->Engine()->Grants()) return std::nullopt;
    auto g = h->Engine()->Grants()->Get(id);
    if (!g || !g->repo) return std::nullopt;
    return workbench::Grant{g->id, g->real_path.empty() ? g->path : g->real_path, "", false};
  }

 private:
  std::weak_ptr<HandsFamily> h_;
};

}  // namespace

// The pause words the hands take; the rest become "other".
std::string HandsPauseReason(const std::string& why) {
  // The match is exact: "tray" stays "tray", while "Tray" or "signed_out" becomes "other".
  for (const char* w : {"esc", "tray", "phone", "quivctl", "kill_switch", "stop_button"})
    if (why == w) return why;
  return "other";
}

std::shared_ptr<workbench::Grants> HandsRepoGrants(std::weak_ptr<HandsFamily> hands) {
  return std::make_shared<RepoGrants>(std::move(hands));
}

// The slot has to be owned by a shared_ptr, because Hooks and PauseWorkbench build their callbacks
// on weak_from_this.
std::shared_ptr<ConsentSetup> ConsentSetup::New() { return std::make_shared<ConsentSetup>(); }

std::shared_ptr<consent::Consent> ConsentSetup::Get() {
  std::lock_guard<std::mutex> l(mu_);
  return consent_;
}

ConsentHooks ConsentSetup::Hooks() {
  std::weak_ptr<ConsentSetup> weak = weak_from_this();
  // The lookup happens when a hook is called, not when it is made. It gives null before Finish has
  // stored the consent and after the slot itself is gone, and the weak reference keeps the hooks
  // from holding the slot alive.
  auto get = [weak]() -> std::shared_ptr<consent::Consent> {
    auto s = weak.lock();
    return s ? s->Get() : nullptr;
  };
  ConsentHooks h;
  h.away = [get](const std::string& sid) {
    auto c = get();
    return c && c->Away(sid);
  };
  h.auto_mode = [get] {
    auto c = get();
    return c && c->AutoMode();
  };
  h.auto_seat = [get](const std::string& sid) {
    auto c = get();
    return c && c->AutoSeat(sid);
  };
  h.on_event = [get](const workbench::Event& e) {
    if (auto c = get()) c->OnManagerEvent(e);
  };
  h.on_audit = [get](const workbench::AuditNote& n) {
    if (auto c = get()) c->OnMachineAudit(n);
  };
  h.recover_later = true;
  return h;
}

std::function<void(const std::string&)> ConsentSetup::PauseWorkbench() {
  std::weak_ptr<ConsentSetup> weak = weak_from_this();
  return [weak](const std::string& reason) {
    auto s = weak.lock();
    if (auto c = s ? s->Get() : nullptr) c->Pause("workbench", reason);
  };
}

base::Result<std::shared_ptr<ConsentFamily>> ConsentSetup::Finish(const ConsentInputs& in) {
  // Node, manager and machine are the hard requirements. A missing secret store is reported later,
  // by the seal callbacks when they are called.
  if (!in.node || !in.manager || !in.machine)
    return base::Fail("core: consent needs the manager and the machine");
  std::shared_ptr<HandsFamily> hands = in.hands;
  std::weak_ptr<HandsFamily> weak_hands = hands;
  std::weak_ptr<core::Node> weak_node = in.node;
  auto store = in.secrets;
  auto log = in.log;

  consent::ConsentConfig cfg;
  cfg.dir = in.dir;
  cfg.clock = in.clock;
  cfg.executor = in.executor;
  cfg.work = in.executor;
  cfg.witness = std::make_shared<HandsWitness>(weak_hands);
  // The consent gets plain pointers to the manager and the machine, and some callbacks below
  // capture the manager the same way, so both must outlive their use here.
  cfg.sessions = in.manager;
  cfg.prompts = in.machine.get();
  cfg.link = in.link ? in.link : std::make_shared<consent::NoPhones>();
  // Not known when logind does not answer: then nobody counts as away by idleness.
  cfg.idle = [] {
    auto t = power::IdleTime();
    return t ? *t : std::chrono::nanoseconds(0);
  };
  // Unlike the plain idle time above, this keeps "unknown" apart from a real zero: no answer gives
  // {0, false}, a user active this moment gives {0, true}.
  cfg.presence_idle = []() -> std::pair<std::chrono::nanoseconds, bool> {
    auto t = power::IdleTime();
    if (!t) return {std::chrono::nanoseconds(0), false};
    return {*t, true};
  };
  cfg.local_client = [m = in.manager](const std::string& sid) { return m->LocalClientAttached(sid); };
  cfg.version = in.version;
  cfg.link_state = in.link_state ? in.link_state : [] { return std::string("off"); };
  cfg.pause_hands = in.pause_hands;
  if (!cfg.pause_hands) {
    // Passes the mapped word as the reason and the consent's own word beside it, so "signed_out"
    // pauses with "other" and the original word still goes along.
    cfg.pause_hands = [weak_hands](const std::string& why, const std::string&) {
      if (auto h = weak_hands.lock()) h->Pause(HandsPauseReason(why), "hands", why, nullptr);
    };
  }
  cfg.on_stop = in.on_stop;
  cfg.on_seat = in.on_seat;
  cfg.on_watch = in.on_seat;
  cfg.wipe_watch = in.wipe_watch;
  cfg.on_read_grants = in.on_read_grants;
  cfg.label = in.label;
  cfg.phone_fresh = in.phone_fresh;
  cfg.event = [weak_node](const std::string& name, const nlohmann::json& data) {
    if (auto n = weak_node.lock()) n->EmitRaw(name, data.dump());
  };
  cfg.holder = std::make_shared<consent::PowerHolder>();
  cfg.grants = in.grants ? in.grants : HandsRepoGrants(weak_hands);
  cfg.paired = in.paired ? in.paired : [] { return 0; };
  cfg.keep_seats = [m = in.manager](const std::function<bool(const std::string&)>& keep) {
    return m->KeepSeats(keep);
  };
  // Flattens the pairs into one alternating list: {{"a","1"},{"b","2"}} becomes a, 1, b, 2.
  cfg.log = [log](const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv) {
    if (!log) return;
    std::vector<std::string> flat;
    for (const auto& [k, v] : kv) {
      flat.push_back(k);
      flat.push_back(v);
    }
    log->LogKV("info", "workbench", msg, flat);
  };
  cfg.seal_key = [store]() -> base::Result<std::string> {
    if (!store) return base::Fail("core: no secret store");
    auto k = LinkKey(*store);
    if (!k) return base::Fail(k.error());
    std::string key = SealKeyFrom(*k);
    std::fill(k->begin(), k->end(), '\0');
    return key;
  };
  cfg.seal_gen = [store]() -> base::Result<uint64_t> {
    if (!store) return base::Fail("core: no secret store");
    auto got = store->Get("wb-consent-gen");
    if (!got) return base::Fail(got.error());
    uint64_t v = 0;
    auto text = got->view();
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be one number that fits 64 bits: "12" gives 12, while "12x" stops
    // before the end and "-1" or an empty text does not parse. A missing entry is an error too,
    // not generation 0.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
      return base::Fail("core: the consent generation is not a decimal number");
    return v;
  };
  cfg.set_seal_gen = [store](uint64_t g) -> base::Status {
    if (!store) return base::Fail("core: no secret store");
    return store->Set("wb-consent-gen", std::to_string(g));
  };

  auto made = consent::NewConsent(std::move(cfg));
  if (!made) return base::Fail(made.error());
  std::shared_ptr<consent::Consent> c = *made;
  {
    // Stored before the recovery below, so that whatever the manager or the machine asks through
    // the hooks meanwhile is answered by the consent.
    std::lock_guard<std::mutex> l(mu_);
    consent_ = c;
  }
  // The sessions of the last run: seats the sealed list does not name lose their mark, what still
  // runs is taken back, the machine learns its modes, and the list keeps only live seat sessions.
  auto dropped = in.manager->KeepSeats([c](const std::string& sid) { return c->SealedSeat(sid); });
  if (!dropped.empty() && log)
    log->Info("workbench", "sessions recovered without their seat: the sealed list does not name them", "n",
              std::to_string(dropped.size()));
  (void)in.manager->Recover();
  (void)in.machine->SeedRecovered(in.manager->List());
  // Runs after Recover, because an entry stays only if the manager knows its session, the session
  // has a seat and it is not finished. Asked earlier, a session not yet taken back could lose its
  // entry.
  c->PruneSeats([m = in.manager](const std::string& sid) {
    auto r = m->Get(sid);
    return r && r->seat && !r->Finished();
  });
  if (hands) hands->SetPhoneBrowser([c] { return c->PhoneBrowser(); });
  return std::make_shared<ConsentFamily>(in.node, c, in.manager, in.machine, weak_hands, in.clock);
}

// Does nothing if no consent was ever stored. The pointer stays in the slot afterwards, so Get
// still returns the closed consent.
void ConsentSetup::Close() {
  if (auto c = Get()) c->Close();
}

base::Status SetUpConsent(Kit& kit) {
  auto slot = ConsentSetup::New();
  kit.pause_workbench = slot->PauseWorkbench();
  // Built by the workbench room over its manager and machine, once the hands are set up.
  kit.consent_slot = slot;
  return {};
}

}  // namespace quiv::families
