/*
 * Keeps the user's posts in an outbox service and sends them to the droplet over the companion
 * link. EnableStream builds the family, gives the service its callbacks for sending, link
 * security, key readiness and events, and routes the link's replies back to it; StartStream then
 * sets the service running. Posts come in through Post, or through Mirror for a thought sent as a
 * message, and each change of state goes out as a node event. The callbacks hold the family and
 * the node weakly, so a call arriving during teardown finds nothing and returns a harmless answer.
 */
#include "internal/families/stream/stream_family.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/dm/engine.h"
#include "internal/dm/rest.h"
#include "internal/gateway/frames.h"
#include "internal/gateway/manager.h"
#include "internal/restproxy/proxy.h"
#include "pkg/nodeapi/types.h"

namespace quiv::families {
namespace m = nodeapi::method;

namespace {

// How long the droplet is given to say whether it holds the Stream's key.
constexpr auto kKeyBound = std::chrono::seconds(15);

nodeapi::EventDataStreamKept KeptData(const stream::Kept& k) {
  nodeapi::EventDataStreamKept d;
  d.post_id = k.post_id;
  d.state = nodeapi::EventDataStreamKeptState(k.state);
  d.kind = nodeapi::EventDataStreamKeptKind(k.kind);
  if (k.problem) {
    nodeapi::Problem p;
    p.reason = nodeapi::Reason(k.problem->reason);
    p.message = k.problem->message;
    p.retryable = k.problem->retryable;
    d.problem = std::move(p);
  }
  return d;
}

}  // namespace

// Reduces every link failure to two outcomes: kErrNotAllowed when the link refuses the frame type
// itself, kErrLinkNotNow for all else, including a read-only link, which is turned away before
// anything is sent.
base::Status SendOverLink(gateway::Manager& mgr, bool read_only, const std::string& id,
                          const stream::Json& data) {
  if (read_only) return base::Fail(stream::kErrLinkNotNow);
  // The dump and parse carry the data across from the stream's JSON type to the gateway's.
  auto st = mgr.SendStreamEventID(id, gateway::Json::parse(data.dump()));
  if (st) return {};
  const auto& e = st.error();
  // The link refusing the frame type for good, not merely for want of encryption.
  if (e.Is(gateway::kErrNotAllowed) && e.Text().find("needs the encrypted link") == std::string::npos)
    return base::Fail(stream::kErrNotAllowed);
  return base::Fail(stream::kErrLinkNotNow);
}

// Asks for an export of one row just to read its key_ready flag. False means the droplet answered
// without a ready key; an error means no usable answer came.
base::Result<bool> StreamKeyReady(restproxy::Proxy& proxy, clock::Clock& clock, const base::Context& ctx) {
  auto bounded = base::Context::WithCancel(ctx);
  auto timer = clock.AfterFunc(kKeyBound, [bounded] { bounded.Cancel(); });
  auto answer = proxy.Call(bounded, "stream.export", "", {{"limit", "1"}});
  timer->Stop();
  // Read before the Cancel below, which would make every call look timed out. If the caller's own
  // context ended, that is not a timeout either, and the proxy's error is passed on.
  const bool out_of_time = bounded.Done() && !ctx.Done();
  bounded.Cancel();
  if (!answer) {
    if (out_of_time)
      return base::Fail("families: the droplet did not say within 15 s whether it holds the key");
    return base::Fail(answer.error());
  }
  // The false turns off exceptions, so malformed text comes back as a discarded value and is
  // reported as an error.
  auto doc = nlohmann::json::parse(*answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return base::Fail("families: the Stream's export is not a JSON object");
  auto it = doc.find("key_ready");
  // An absent or null flag counts as not ready, while a wrong type such as "yes" is an error.
  if (it == doc.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return base::Fail("families: the Stream's export holds a key_ready that is not true or false");
  return it->get<bool>();
}

StreamFamily::StreamFamily(std::weak_ptr<Node> node, std::shared_ptr<gateway::Manager> companion,
                           std::shared_ptr<clock::Executor> executor, std::shared_ptr<logring::Logger> log,
                           std::shared_ptr<clock::Clock> clock)
    : node_(std::move(node)),
      mgr_(std::move(companion)),
      executor_(std::move(executor)),
      log_(std::move(log)),
      clock_(std::move(clock)) {
  if (!executor_) executor_ = clock::DefaultExecutor();
  if (!clock_) clock_ = clock::Real();
}

void StreamFamily::UseRest(const std::shared_ptr<restproxy::Proxy>& proxy) {
  std::lock_guard<std::mutex> l(rest_mu_);
  rest_ = proxy;
}

base::Result<bool> StreamFamily::KeyReady(const base::Context& ctx) {
  std::shared_ptr<restproxy::Proxy> proxy;
  {
    // The lock covers only the copy of the pointer. The call that follows can take up to 15 s, and
    // UseRest must not wait on it.
    std::lock_guard<std::mutex> l(rest_mu_);
    proxy = rest_.lock();
  }
  if (!proxy) return base::Fail("families: the REST proxy the droplet's key is asked through is not up");
  return StreamKeyReady(*proxy, *clock_, ctx);
}

void StreamFamily::Bind(Binder& b) { b.Bind<m::StreamPost>(weak_from_this(), &StreamFamily::Post); }

void StreamFamily::AddFeatures(std::vector<std::string>& f) { f.push_back("stream_post"); }

// Every status publication wakes the outbox, without waiting.
void StreamFamily::Published() {
  if (svc_) svc_->Kick();
}

void StreamFamily::SignedIn(const SignInChange& change) {
  // A change without an atom id leaves the service's binding as it was.
  if (!change.atom_id.empty()) svc_->Bind(change.atom_id);
}

void StreamFamily::SignedOut(SignOutKind kind) {
  // Other kinds of sign-out leave the service's contents alone.
  if (kind == SignOutKind::kSignedOut) svc_->Clear();
}

void StreamFamily::LinksDown() { svc_->Clear(); }

void StreamFamily::Stop() {
  loop_.Cancel();
  svc_->Stop();
}

void StreamFamily::StartStream() {
  // The exchange lets only the first caller through, so the service's loop is never run twice.
  if (started_.exchange(true)) return;
  svc_->Run(loop_);
}

// True only for a cloud droplet whose node does not offer stream_post. Without a manager, as when
// a custom send is supplied, posting stays open.
bool StreamFamily::ReadOnly() {
  if (!mgr_) return false;
  if (!mgr_->GetSnapshot().droplet.cloud) return false;
  return !mgr_->NodeFeature("stream_post");
}

// Copies a sent message into the Stream, as best effort: each missing precondition ends it
// quietly. The friends list is fetched on the executor with a 10 s limit, and the service is held
// weakly so that a queued task does not keep it alive.
void StreamFamily::Mirror(const dm::MirrorIn& in, const std::shared_ptr<dm::REST>& friends) {
  if (!svc_ || !dynamic_cast<dm::FriendLister*>(friends.get()) || ReadOnly()) return;
  auto node = node_.lock();
  if (!node) return;
  auto atom = node->SignedInAtom();
  if (!atom || atom->id.empty()) return;
  std::weak_ptr<stream::Service> weak = svc_;
  executor_->Post([weak, friends, in, own = atom->id, log = log_] {
    auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(10));
    auto* lister = dynamic_cast<dm::FriendLister*>(friends.get());
    auto rows = lister ? lister->Friends(ctx) : base::Fail("stream: no friends list");
    if (!rows) {
      if (log)
        log->Log("info", "stream", "a sent thought was not mirrored: the friends list could not be read");
      return;
    }
    std::vector<stream::Friend> list;
    list.reserve(rows->size());
    for (const auto& r : *rows) {
      int64_t id = 0;
      auto [p, ec] = std::from_chars(r.id.data(), r.id.data() + r.id.size(), id);
      // The whole id must be a number: "42" is kept, while "", "42a" and a value too large for
      // int64 are skipped without losing the other friends.
      if (r.id.empty() || ec != std::errc() || p != r.id.data() + r.id.size()) continue;
      stream::Friend f;
      f.id = id;
      f.nickname = r.nickname;
      f.username = r.username;
      list.push_back(std::move(f));
    }
    if (auto svc = weak.lock()) svc->MirrorSent(in.message_id, in.thread_id, in.text, in.at, own, list);
  });
}

Out<m::StreamPost> StreamFamily::Post(rpc::Call&, nodeapi::StreamPostParams& p) {
  std::string via = p.via.str();
  if (via != "typed" && via != "voice") return rpc::InvalidParams("via is typed or voice");
  if (ReadOnly())
    return rpc::Fail(
        "not_available_yet",
        "your Stream can be read from this laptop, but a thought is put down from your phone or your "
        "own droplet");
  // The result carries the outbox key and state at the time of posting; later changes arrive
  // through the emit callback.
  auto posted = svc_->Post(p.text, via, p.talk_id.value_or(std::string()));
  if (!posted) return tl::unexpected(posted.error());
  nodeapi::StreamPostResult r;
  r.post_id = posted->key;
  r.state = nodeapi::StreamPostResultState(posted->state);
  return r;
}

base::Result<std::shared_ptr<StreamFamily>> EnableStream(const std::shared_ptr<Node>& node, StreamOptions o) {
  if (!o.send && !o.companion) return base::Fail("core: the Stream needs the droplet link");
  auto family = std::make_shared<StreamFamily>(node, o.companion, o.executor, o.log, o.clock);
  std::weak_ptr<StreamFamily> weak = family;
  std::weak_ptr<Node> weak_node = node;
  stream::Config c;
  c.dir = o.dir;
  c.clock = o.clock;
  c.executor = o.executor;
  c.log = o.log;
  c.node_id = [weak_node] {
    auto n = weak_node.lock();
    return n ? n->DeviceID() : std::string();
  };
  if (o.send) {
    c.send = std::move(o.send);
  } else {
    // The family owns the service and the service owns this callback, so a strong pointer here
    // would form a cycle. A family already gone counts as read-only, which yields kErrLinkNotNow.
    c.send = [weak, mgr = o.companion](const std::string& id, const stream::Json& data) {
      auto f = weak.lock();
      return SendOverLink(*mgr, !f || f->ReadOnly(), id, data);
    };
  }
  if (o.secure)
    c.secure = std::move(o.secure);
  else
    c.secure = [mgr = o.companion] { return mgr && mgr->LinkSecure(); };
  c.emit = [weak_node](const stream::Kept& k) {
    if (auto n = weak_node.lock()) n->Emit<nodeapi::event::StreamKept>(KeptData(k));
  };
  if (o.ready) {
    c.ready = std::move(o.ready);
  } else if (o.ask_key) {
    c.ready = [weak](const base::Context& ctx) -> base::Result<bool> {
      auto f = weak.lock();
      if (!f) return base::Fail("families: the Stream is stopping");
      return f->KeyReady(ctx);
    };
  }
  auto svc = stream::Service::Open(std::move(c));
  if (!svc) return base::Fail(svc.error());
  // Set before AddModule, because handlers such as SignedIn and Post use the service without a
  // null check.
  family->SetService(*svc);
  if (o.companion) {
    std::weak_ptr<stream::Service> ws = *svc;
    o.companion->SetStreamReply([ws](const std::string& id, bool ok, const std::string& message) {
      auto s = ws.lock();
      // True tells the link the reply is dealt with. With id "sp-7" that holds even when the
      // service is gone or no longer knows it; any other id is claimed only if the service took
      // it.
      bool taken = s && s->Reply(id, ok, message);
      // A late answer to one of the Stream's frames goes no further.
      return taken || id.rfind("sp-", 0) == 0;
    });
  }
  node->AddModule(family);
  return family;
}

}  // namespace quiv::families
