/*
 * Checks batches of Memory edits before they enter the durable queue, and passes the node's
 * sign-in, link and shutdown events on to that queue. A send first meets the check given to
 * BindOwn, which can refuse it with the batch's own texts, and then Send, which looks at the
 * gesture and, for a forget, the witness. EnableMemory picks the transport, makes the verifier and
 * opens the queue, but delivery begins only with StartMemory. The bound handlers hold the family
 * weakly, so they answer with an error once it is gone.
 */
#include "internal/families/memory/memory_family.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {

// The bound is inclusive: a hold of 800 ms passes and one of 799 does not. A shortcut has no
// length to check.
constexpr std::int64_t kHoldMs = 800;
constexpr std::string_view kHeldRequired = "forgetting a line needs your hold at the laptop";

}  // namespace

// ver may be null, and Send then refuses every forget.
MemoryFamily::MemoryFamily(std::shared_ptr<wikiops::Service> svc, std::unique_ptr<nodewitness::Verifier> ver)
    : svc_(std::move(svc)), ver_(std::move(ver)) {}

// Defined here because the header only declares Verifier, and destroying the unique_ptr needs the
// full type.
MemoryFamily::~MemoryFamily() = default;

Out<m::WikiOpsSend> MemoryFamily::Send(rpc::Call& c) {
  // Empty params count as an empty object, so the caller is told to send an op and not that the
  // JSON is bad.
  const std::string raw = c.Params().empty() ? "{}" : c.Params();
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rpc::InvalidParams("params must be an object");
  // The batch's own bound and texts, not the contract's generic ones.
  if (auto it = j.find("ops"); it == j.end() || it->is_null() || (it->is_array() && it->empty()))
    return rpc::InvalidParams("send at least one op");
  nodeapi::WikiOpsSendParams p;
  if (auto st = nodeapi::DecodeValue(j, &p, nodeapi::DecodeMode::kParams); !st)
    return rpc::InvalidParams(st.error().Text());
  // A hold that gives no held_ms counts as 0 ms and is refused.
  const bool gesture =
      p.gesture && (p.gesture->kind == "shortcut" ||
                    (p.gesture->kind == "hold" && p.gesture->held_ms.value_or(0) >= kHoldMs));
  if (!gesture) return rpc::Fail("gesture_required", "a Memory edit needs your own hold or shortcut");
  const bool forget =
      std::any_of(p.ops.begin(), p.ops.end(), [](const nodeapi::WikiOp& op) { return op.kind == "forget"; });
  if (forget) {
    // The witness is checked against a single op id, so it could not vouch for a second op in the
    // same batch.
    if (p.ops.size() != 1) return rpc::InvalidParams("a forget goes alone, with its own held Bless");
    if (!p.witness) return rpc::Fail("held_required", kHeldRequired);
    // Never unchecked: without the socket's token there is no key to check a witness with.
    if (!ver_) return rpc::Fail("gesture_required", "no witness key");
    auto w = nodewitness::FromJson(j["witness"]);
    if (!w) return rpc::Fail("gesture_required", "not a witness");
    static constexpr std::string_view kKinds[] = {"hold"};
    if (auto st = ver_->Check(m::WikiOpsSend::kName, *w, p.ops[0].op_id, "", kKinds); !st) {
      // A Refusal brings its own reason and text; any other error is reduced to a general answer.
      if (const nodewitness::Refusal* r = st.error().As<nodewitness::Refusal>())
        return rpc::Fail(r->reason, r->why);
      return rpc::Fail("gesture_required", "not a witness");
    }
    // Passing the check is not enough, as the witness must also be marked as held.
    if (!w->held) return rpc::Fail("held_required", kHeldRequired);
  }
  auto sent = svc_->Send(c.Ctx(), std::move(p.ops));
  if (!sent) return tl::unexpected(sent.error());
  nodeapi::WikiOpsSendResult out;
  out.ops = std::move(*sent);
  return out;
}

void MemoryFamily::Bind(Binder& b) {
  // A shared pointer in the handlers would keep the family alive for as long as they stay bound.
  std::weak_ptr<MemoryFamily> weak = weak_from_this();
  b.BindOwn<m::WikiOpsSend>(
      [weak](rpc::Call& c) -> Out<m::WikiOpsSend> {
        auto self = weak.lock();
        if (!self) return rpc::Fail("internal", "the node is stopping");
        return self->Send(c);
      },
      [](const rpc::Call& c) -> base::Result<std::string> {
        // The batch's own bound and each op's own texts before the contract's generic ones.
        auto j = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
        // Params that are not an object go on unchanged, since there are no ops to judge here.
        if (!j.is_object()) return c.Params();
        if (auto it = j.find("ops"); it == j.end() || it->is_null() || (it->is_array() && it->empty()))
          return rpc::InvalidParams("send at least one op");
        // The text spells out 50 while the test uses kMaxBatch, so a change to one needs a change
        // to the other.
        if (auto it = j.find("ops"); it->is_array() && it->size() > wikiops::kMaxBatch)
          return rpc::InvalidParams("send 1 to 50 ops");
        // A failed decode is not reported here. Validate sees only a decoded copy, and the raw
        // params are what is returned.
        nodeapi::WikiOpsSendParams p;
        if (nodeapi::DecodeValue(j, &p, nodeapi::DecodeMode::kParams))
          for (nodeapi::WikiOp& op : p.ops)
            if (auto st = wikiops::Validate(op); !st) return tl::unexpected(st.error());
        return c.Params();
      });
  b.Bind<m::WikiOpsStatus>([weak](rpc::Call& c, nodeapi::WikiOpsStatusParams& p) -> Out<m::WikiOpsStatus> {
    auto self = weak.lock();
    if (!self) return rpc::Fail("internal", "the node is stopping");
    auto st = self->svc_->Status(c.Ctx(), p.op_ids);
    nodeapi::WikiOpsStatusResult out;
    out.ops = std::move(st.ops);
    out.phone_can_apply = nodeapi::WikiOpsStatusResultPhoneCanApply(st.cap);
    out.secure = st.secure;
    return out;
  });
}

void MemoryFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("memory_edit"); }

// Every status publication tells the queue the link may have changed.
void MemoryFamily::Published() { svc_->LinkChanged(); }

void MemoryFamily::SignedIn(const SignInChange& change) {
  // An empty id leaves the queue's binding as it was.
  if (!change.atom_id.empty()) svc_->Bind(change.atom_id);
}

void MemoryFamily::SignedOut(SignOutKind kind) {
  // Other kinds of sign-out keep the waiting edits.
  if (kind == SignOutKind::kSignedOut) svc_->Clear();
}

void MemoryFamily::LinksDown() { svc_->Clear(); }

void MemoryFamily::Stop() {
  loop_.Cancel();
  svc_->Stop();
}

void MemoryFamily::StartMemory() {
  // The exchange lets just one caller through, even if two arrive at once. The flag is never
  // reset, so the loop can't be started again after Stop.
  if (started_.exchange(true)) return;
  svc_->Run(loop_);
}

base::Result<std::shared_ptr<MemoryFamily>> EnableMemory(MemoryOptions o) {
  if (!o.secure) return base::Fail("core: Memory edits need the droplet link");
  std::shared_ptr<wikiops::Transport> t = o.transport;
  // A transport given directly wins, and call is used only without one.
  if (!t && o.call) t = std::make_shared<wikiops::RESTTransport>(o.call);
  if (!t) return base::Fail("core: Memory edits need the rooms' REST door");
  std::unique_ptr<nodewitness::Verifier> ver;
  if (!o.token.empty()) {
    // Only the verifier falls back to the real clock here; the queue's config gets o.clock as it
    // stands, even when null.
    auto clk = o.clock ? o.clock : clock::Real();
    auto made = nodewitness::Verifier::New(o.token, [clk] { return clk->Now(); });
    if (!made) return base::Fail(made.error());
    ver = std::move(*made);
  }
  wikiops::Config cfg;
  cfg.Dir = o.dir;
  cfg.Clock = o.clock;
  cfg.Log = o.log;
  cfg.T = std::move(t);
  cfg.Secure = o.secure;
  cfg.Emit = o.emit;
  cfg.Executor = o.executor;
  auto svc = wikiops::Service::Open(std::move(cfg));
  if (!svc) return base::Fail(svc.error());
  return std::make_shared<MemoryFamily>(std::move(*svc), std::move(ver));
}

}  // namespace quiv::families
