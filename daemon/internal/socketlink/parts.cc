// How the social link's record is put together: the supervisor around the record's Wire, and the parts, each
// with its own lock, which hold the record weakly (the record owns them).
#include <nlohmann/json.hpp>

#include "internal/socketlink/impl.h"

namespace quiv::socketlink {

using Json = nlohmann::json;

void Link::Impl::MakeSupervisor() {
  auto sc = linkloop::SupervisorFor("socket-vell", "socketlink", cfg);
  sc.dial = linkloop::AsDialer(cfg.dial, true);
  sc.ping_every = cfg.timing.ping_every;
  sc.ping_timeout = cfg.timing.ping_timeout;
  // The wire comes first because the supervisor is handed its bare pointer; the record keeps both.
  wire = std::make_unique<Wire>(this);
  sup = std::make_unique<linkloop::Supervisor>(std::move(sc), wire.get());
  linkloop::PresenceHooks h;
  h.stopped = [this] {
    // The wait precedes the flush, so that what finishing tasks still add to the ledger is there
    // when it runs.
    tasks.Wait();
    ledger->FlushSeen();
  };
  // A close or a wish for the link ends what a poll wanted of it.
  auto unpoll = [this] {
    std::lock_guard l(mu);
    poll_want = false;
  };
  h.wanting = unpoll;
  h.closing = [unpoll](Duration) { unpoll(); };
  h.now_wanted = [this] {
    if (cfg.changed) cfg.changed();
  };
  h.valid_device = ValidDeviceID;
  presence.Bind(sup.get(), cfg.device_id, std::move(h));
}

// The parts hold the record weakly: the record owns them.
void Link::Impl::MakeParts() {
  // shared_from_this needs a shared_ptr that already owns the record, so this cannot run from its
  // constructor.
  std::weak_ptr<Impl> w = shared_from_this();
  detail::LedgerConfig lc;
  lc.clock = cfg.clock;
  lc.seen = cfg.seen;
  lc.ack_delay = cfg.timing.ack_delay;
  lc.write = [w](const std::string& frame) -> std::optional<base::Status> {
    auto self = w.lock();
    if (!self) return std::nullopt;
    // The session is picked under mu but written to after the lock is released, so a slow write
    // does not hold up the record. An empty result means no write was tried, which differs from a
    // write that failed.
    SessPtr s;
    {
      std::lock_guard l(self->mu);
      if (self->sess && self->sess->up) s = self->sess;
    }
    if (!s) return std::nullopt;
    return self->WriteSess(s, frame);
  };
  auto activity = [w] {
    if (auto self = w.lock()) self->Activity();
  };
  lc.activity = activity;
  lc.ack_failed = [w](const base::Error& e) {
    if (auto self = w.lock()) self->Log("debug", "ack not written", "err", self->ScrubErr(e));
  };
  ledger = std::make_shared<detail::Ledger>(std::move(lc));
  detail::RequestsConfig rc;
  rc.mono = cfg.mono;
  rc.confirm_timeout = cfg.timing.confirm_timeout;
  rc.activity = activity;
  requests = std::make_shared<detail::Requests>(std::move(rc));
  detail::SenderConfig sc;
  sc.log = cfg.log;
  sc.requests = requests;
  sc.write = [w](const std::string& frame) -> base::Status {
    auto self = w.lock();
    // Unlike the ledger's write, this one has no empty result, so a record that is gone reads as a
    // link that is not up.
    if (!self) return base::Fail(kErrNotUp);
    return self->Write(frame);
  };
  // Callbacks rather than values, so the sender sees the session and user id as they are when it
  // asks.
  sc.up = Reader(false, [](Impl& m) { return m.sess && m.sess->up; });
  sc.self_id = Reader(std::string(), [](Impl& m) { return m.user_id; });
  sc.outbound_guard = cfg.outbound_guard;
  sc.policy = cfg.policy;
  sc.read_gate = cfg.read_gate;
  sc.clock = cfg.clock;
  sc.typing_every = cfg.timing.typing_every;
  sender = std::make_unique<detail::Sender>(sc);
  detail::KeyAsksConfig kc;
  kc.clock = cfg.clock;
  kc.mono = cfg.mono;
  kc.rand = cfg.rand;
  kc.timing = cfg.timing;
  kc.request = [w](const base::Context& ctx, const std::string& atom) -> base::Result<Frame> {
    auto self = w.lock();
    if (!self) return base::Fail(kErrNotUp);
    // The ask goes out through the sender, looked up in the record only when called. For atom "u7"
    // the payload is {"user_id":"u7"}.
    return self->sender->Request(ctx, true, "encryption_key_request", Json{{"user_id", atom}}.dump(), {});
  };
  kc.gave_up = [w](const std::string& atom) {
    if (auto self = w.lock()) self->Log("debug", "key ask gave up", "atom", atom);
  };
  key_asks = std::make_shared<detail::KeyAsks>(std::move(kc));
}

// Runs after MakeParts: ledger, requests and key_asks are copied here as pointers, and would be
// null if not yet made.
void Link::Impl::MakeReceiver() {
  std::weak_ptr<Impl> w = shared_from_this();
  detail::ReceiverConfig rc;
  rc.log = cfg.log;
  rc.opener = cfg.opener;
  rc.sink = cfg.sink;
  rc.policy = cfg.policy;
  rc.keys = cfg.keys;
  rc.own_keys = own_keys;
  rc.ledger = ledger;
  rc.requests = requests;
  rc.key_asks = key_asks;
  rc.self_id = Reader(std::string(), [](Impl& m) { return m.user_id; });
  rc.spawn = [w](std::function<void()> fn) {
    if (auto self = w.lock()) self->Spawn(std::move(fn));
  };
  rc.scrub = [w](const base::Error& e) {
    auto self = w.lock();
    return self ? self->ScrubErr(e) : e.Text();
  };
  // Copied, not moved, since the polls below reuse self_id and scrub from rc.
  receiver = std::make_shared<detail::Receiver>(rc);
  detail::PollsConfig pc;
  pc.log = cfg.log;
  pc.catch_up = cfg.catch_up;
  pc.keys = cfg.keys;
  pc.rest_keys = cfg.rest_keys;
  pc.mono = cfg.mono;
  pc.receiver = receiver;
  pc.requests = requests;
  pc.ledger = ledger;
  pc.self_id = rc.self_id;
  pc.line = Reader(detail::LinePtr(),
                   [](Impl& m) { return m.sess && m.sess->lanes ? m.sess->line : detail::LinePtr(); });
  // Looser than line: a session that is not up yet, or has no lanes, already counts as open and
  // keeps a hidden poll from starting.
  pc.open = Reader(false, [](Impl& m) { return m.sess != nullptr; });
  pc.scrub = rc.scrub;
  polls = std::make_unique<detail::Polls>(std::move(pc));
}

}  // namespace quiv::socketlink
