/*
 * Connects the watch hub to the rest of the node. EnableWatchLive builds the hub from callbacks
 * into the consent, the hands and the phone line, then builds the bridge that handles phone
 * messages, and last gives the hands callbacks back into both. Bind exposes the hub to local
 * clients, so the hub has to exist before it runs. The callbacks hold their targets weakly or look
 * them up at each call, and they answer with a refusal, an empty result or nothing when a target
 * is gone.
 */
#include "internal/families/watch/watch_family.h"

#include <algorithm>

#include "internal/consent/consent.h"
#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/logring/logger.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::families {

namespace method = nodeapi::method;

WatchFamily::WatchFamily(WatchInputs in) : in_(std::move(in)) {}

// Null when no lookup was given or the lookup finds no consent. Callers ask again at each use
// rather than keeping the result.
std::shared_ptr<consent::Consent> WatchFamily::Consent() const {
  return in_.consent ? in_.consent() : nullptr;
}

// A hub error keeps its own reason and message, so clients can act on the reason; other errors get
// one general text that does not pass on their details.
base::Error WatchFamily::WatchFail(const base::Error& e) {
  if (const auto* r = watch::AsError(e)) return rpc::MakeFail(r->reason, r->msg).ToBase();
  return rpc::MakeFail("invalid_state", "Watch live could not do that").ToBase();
}

WatchOptions WatchFamily::LiveWatchOptions() {
  WatchOptions o;
  auto line = in_.line;
  // Resolves the line at each call, so the callbacks below follow a line that is made or replaced
  // later. No line reads as no channel, link down and device not attached.
  auto current = [line]() -> std::shared_ptr<PhoneLine> { return line ? line() : nullptr; };
  auto sink = std::make_shared<watch::LinkSink>();
  sink->channels = [current](const std::string& device) -> std::shared_ptr<watch::Channel> {
    auto l = current();
    return l ? l->ChannelOf(device) : nullptr;
  };
  sink->up_fn = [current] {
    auto l = current();
    return l && l->Up();
  };
  std::weak_ptr<WatchFamily> weak = weak_from_this();
  // Frames may go out only while the line, this family and the consent exist, the device has a
  // channel and its read check passes. It is evaluated on every call, so losing one of these takes
  // effect at the next one.
  sink->allow = [current, weak](const std::string& device) {
    auto l = current();
    auto self = weak.lock();
    return l && self && self->Consent() && l->ChannelOf(device) && l->ReadOK(device);
  };
  o.sink = sink;
  o.sealer = std::make_shared<watch::ChannelSealer>();
  std::weak_ptr<HandsFamily> hands = in_.hands;
  o.has_browser = [hands] {
    auto h = hands.lock();
    return h && h->HasBrowser();
  };
  o.end_task = [weak](const std::string& task_id) {
    if (auto self = weak.lock()) self->EndBrowserTask(task_id);
  };
  o.paired = [current](const std::string& device) {
    auto l = current();
    return l && l->Attached(device);
  };
  o.no_face_drive = true;
  return o;
}

// The family must already be owned by a shared_ptr, because the callbacks take weak_from_this. The
// phone test is settled first since the hub's gate and the hands share it, and the neighbours come
// last because they need the hub.
std::shared_ptr<watch::Hub> WatchFamily::EnableWatchLive(WatchOptions o) {
  std::weak_ptr<WatchFamily> weak = weak_from_this();
  auto consent = [weak]() -> std::shared_ptr<consent::Consent> {
    auto self = weak.lock();
    return self ? self->Consent() : nullptr;
  };
  std::function<std::pair<bool, std::string>()> phone = o.phone;
  if (!phone) {
    phone = [consent]() -> std::pair<bool, std::string> {
      auto c = consent();
      // Having no consent gives the same reason that the paired gate below looks for.
      if (!c) return {false, "pair_workbench"};
      return c->PhoneBrowser();
    };
  }
  // The hands engine asks the same test before a phone-originated browser turn may act.
  if (in_.hands) in_.hands->SetPhoneBrowser(phone);

  watch::Config cfg;
  cfg.clock = in_.clock;
  cfg.executor = in_.executor;
  cfg.gate.workbench_on = [consent] { return consent() != nullptr; };
  // A missing check counts as not secure.
  cfg.gate.secure = [secure = in_.secure] { return secure && secure(); };
  bool has_sink = o.sink != nullptr;
  // Without a consent no device is paired. After that the given check decides. With neither a
  // check nor a sink, the phone test stands in: {false, "pair_workbench"} means not paired, while
  // {true, ""} or a false with another reason means paired. A sink without a check pairs nothing.
  cfg.gate.paired = [consent, paired = o.paired, phone, has_sink](const std::string& device) {
    if (!consent()) return false;
    if (paired) return paired(device);
    if (!has_sink) return !(phone().first == false && phone().second == "pair_workbench");
    return false;
  };
  cfg.gate.phone = phone;
  // The device is ignored here; driving depends only on whether the consent is enabled.
  cfg.gate.drive_on = [consent](const std::string&) {
    auto c = consent();
    return c && c->Enabled();
  };
  std::weak_ptr<core::Node> node = in_.node;
  // The bridge is read when an event comes, so events before it exists go to local clients only.
  cfg.emit = [node, weak](const std::string& event, const watch::EventData& data) {
    if (auto n = node.lock())
      n->EmitRaw(event, std::visit([](const auto& d) { return nodeapi::Encode(d); }, data));
    if (auto self = weak.lock())
      if (auto b = self->Bridge()) b->Event(event, data);
  };
  cfg.on_checkpoint = [weak](const std::string& task_id, const hands::Card& card) {
    if (auto self = weak.lock())
      if (auto b = self->Bridge()) b->Checkpoint(task_id, card);
  };
  cfg.on_checkpoint_gone = [weak](const std::string& task_id, const hands::Card& card,
                                  const std::string& outcome) {
    if (auto self = weak.lock())
      if (auto b = self->Bridge()) b->CheckpointGone(task_id, card, outcome);
  };
  std::weak_ptr<HandsFamily> hands = in_.hands;
  // An absent hands family or engine gives an empty list, not an error.
  cfg.cards = [hands] {
    std::vector<nodeapi::HandsCard> out;
    auto h = hands.lock();
    if (!h || !h->Engine()) return out;
    for (const auto& c : h->Engine()->Pending()) out.push_back(HandsFamily::ToCard(c));
    return out;
  };
  cfg.audit = [log = in_.log](const std::string& event, const std::string& task_id) {
    if (log) log->Info("watch", event, "task", task_id);
  };
  cfg.sink = o.sink;
  cfg.sealer = o.sealer;
  cfg.has_browser = o.has_browser;
  cfg.end_task = o.end_task;
  cfg.frame_every = o.frame_every;
  cfg.takeover_ttl = o.takeover_ttl;
  hub_ = watch::Hub::New(std::move(cfg));
  no_face_drive_ = o.no_face_drive;

  WatchPhoneDeps deps;
  deps.hub = hub_;
  deps.has_hands = [hands] {
    auto h = hands.lock();
    return h && h->Engine();
  };
  deps.pending = [hands] {
    auto h = hands.lock();
    return h && h->Engine() ? h->Engine()->Pending() : std::vector<hands::Card>{};
  };
  // The digest goes to the engine together with the id. When the hands are gone this returns an
  // error, whereas decline below just answers false.
  deps.approve = [hands](const std::string& id, const std::string& digest) -> base::Status {
    auto h = hands.lock();
    if (!h || !h->Engine()) return base::Fail("core: the hands are gone");
    return h->Engine()->Approve(id, digest, "phone", "");
  };
  deps.decline = [hands](const std::string& id) {
    auto h = hands.lock();
    return h && h->Engine() && h->Engine()->Decline(id).has_value();
  };
  auto line = in_.line;
  deps.channel = [line](const std::string& device) -> std::shared_ptr<watch::Channel> {
    auto l = line ? line() : nullptr;
    return l ? l->ChannelOf(device) : nullptr;
  };
  deps.has_consent = [consent] { return consent() != nullptr; };
  deps.read_ok = [line](const std::string& device) {
    auto l = line ? line() : nullptr;
    return l && l->ReadOK(device);
  };
  deps.spend_nonce = in_.spend_nonce;
  // Stored atomically because callbacks may load the pointer through Bridge on another thread, and
  // a plain shared_ptr must not be written and read at the same time.
  std::atomic_store(&bridge_, std::make_shared<WatchPhone>(std::move(deps)));

  if (in_.hands) {
    // The hands keep only a weak hub, so these callbacks do not extend its life and do nothing
    // once it is gone. An attached source goes to the bridge, the other calls straight to the hub.
    std::weak_ptr<watch::Hub> hub = hub_;
    HandsNeighbours nb;
    nb.watch_card_shown = [hub](const hands::Card& c) {
      if (auto h = hub.lock()) h->CardShown(c);
    };
    nb.watch_card_gone = [hub](const std::string& id, const std::string& outcome) {
      if (auto h = hub.lock()) h->CardGone(id, outcome);
    };
    nb.watch_stop_all = [hub](const std::string& reason) {
      if (auto h = hub.lock()) h->StopAll(reason);
    };
    nb.watch_close = [hub] {
      if (auto h = hub.lock()) h->Close();
    };
    nb.watch_end = [hub](const std::string& id, const std::string& reason) {
      if (auto h = hub.lock()) h->End(id, reason);
    };
    nb.watch_caption = [hub](const std::string& id, const std::string& text) {
      if (auto h = hub.lock()) h->Caption(id, text, 0);
    };
    nb.watch_attached = [weak](const std::string& id, std::shared_ptr<watch::Source> src) {
      if (auto self = weak.lock())
        if (auto b = self->Bridge()) b->Attached(id, std::move(src));
    };
    in_.hands->SetWatchNeighbours(nb);
  }
  return hub_;
}

// The bridge is looked up for each message, so the handler can be taken before EnableWatchLive has
// run. Messages that find no bridge are dropped.
std::function<void(PhoneChannel&, const std::string&, std::string&)> WatchFamily::PhoneHandler() {
  std::weak_ptr<WatchFamily> weak = weak_from_this();
  return [weak](PhoneChannel& ch, const std::string& type, std::string& bytes) {
    auto self = weak.lock();
    auto b = self ? self->Bridge() : nullptr;
    if (b) b->Handle(ch, type, bytes);
  };
}

// The task is ended first, then the cards still pending are declined. For task "t1", a card with
// id "t1" and a card "c2" of kind "checkpoint" are both declined, while a card "c3" of another
// kind stays. Checkpoints are not matched against the task id.
void WatchFamily::EndBrowserTask(const std::string& task_id) {
  auto h = in_.hands;
  if (!h) return;
  h->EndBrowserTask(task_id);
  if (!h->Engine()) return;
  for (const auto& c : h->Engine()->Pending())
    if (c.id == task_id || c.kind == "checkpoint") (void)h->Engine()->Decline(c.id);
}

// Advertised only once a phone link line exists: before it no phone can ever watch, although the
// methods answer (and refuse viewing as "relay_off").
void WatchFamily::AddFeatures(std::vector<std::string>& f) {
  if (hub_ && hub_->Offered() && in_.line && in_.line()) f.push_back("watch_live");
}

void WatchFamily::Stop() {
  if (hub_) hub_->Close();
}

// ---- methods ----

// A method that answers "not_available_yet" while watch live is not offered, asked at every call and
// before its params are read.
template <class M>
void WatchFamily::BindDark(core::Binder& b, std::function<bool()> offered, core::TypedHandler<M> h) {
  auto dark = [offered](const rpc::Call& c) -> base::Result<std::string> {
    if (!offered())
      return rpc::Fail("not_available_yet", std::string(M::kName) + " is not built in this version");
    return c.Params();
  };
  // The dark function copied offered when it was made, which is why the original can be moved
  // here; building it after this move would capture a moved-from function.
  b.BindOwn<M>(
      [offered = std::move(offered), h = std::move(h)](rpc::Call& c) -> core::Out<M> {
        if (!offered())
          return rpc::Fail("not_available_yet", std::string(M::kName) + " is not built in this version");
        typename M::Params p;
        if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
          return rpc::InvalidParams(st.error().Text());
        if (auto st = nodeapi::Check(p); !st) return rpc::InvalidParams(st.error().Text());
        return h(c, p);
      },
      std::move(dark));
}

// Registers nothing when there is no hub. The handlers hold the hub weakly, so a call that arrives
// after it is destroyed gets the "node is stopping" error.
void WatchFamily::Bind(core::Binder& b) {
  if (!hub_) return;
  std::weak_ptr<watch::Hub> weak = hub_;
  auto offered = [weak] {
    auto h = weak.lock();
    return h && h->Offered();
  };
  bool no_face = no_face_drive_;
  // With local driving switched off, the two methods bound with this answer "not_available_yet"
  // even while the viewing methods are offered.
  auto drive_offered = [offered, no_face] { return !no_face && offered(); };
  std::weak_ptr<WatchFamily> self = weak_from_this();
  auto hub = [weak] { return weak.lock(); };
  auto gone = [] { return rpc::Fail("internal", "the node is stopping"); };

  BindDark<method::WatchTaskList>(
      b, offered,
      [self, hub, gone](rpc::Call&, nodeapi::WatchTaskListParams&) -> core::Out<method::WatchTaskList> {
        auto f = self.lock();
        auto h = hub();
        if (!f || !h) return gone();
        // Checked here because the list has no device and no start request for the hub's gate to
        // judge.
        if (!f->Consent()) return rpc::Fail("workbench_off", "Workbench is not available on this laptop");
        auto [tasks, cards] = h->List();
        nodeapi::WatchTaskListResult r;
        r.tasks = std::move(tasks);
        r.cards = std::move(cards);
        // Keeps the first 20 cards: 23 pending cards become 20, and 20 stay as they are. The tasks
        // are not cut.
        if (r.cards.size() > 20) r.cards.resize(20);
        return r;
      });
  BindDark<method::WatchStart>(
      b, offered, [hub, gone](rpc::Call&, nodeapi::WatchStartParams& p) -> core::Out<method::WatchStart> {
        auto h = hub();
        if (!h) return gone();
        auto v = h->Start(p.task_id, p.device_id);
        if (!v) return base::Fail(WatchFail(v.error()));
        return nodeapi::WatchStartResult{*v};
      });
  BindDark<method::WatchStop>(
      b, offered, [hub, gone](rpc::Call&, nodeapi::WatchStopParams& p) -> core::Out<method::WatchStop> {
        auto h = hub();
        if (!h) return gone();
        // A stop from a local client that gives no reason is recorded as coming from the laptop.
        auto v = h->Stop(p.task_id, p.reason ? p.reason->str() : "laptop");
        if (!v) return base::Fail(WatchFail(v.error()));
        return nodeapi::WatchStopResult{*v};
      });
  BindDark<method::WatchFrameAck>(
      b, offered,
      [hub, gone](rpc::Call&, nodeapi::WatchFrameAckParams& p) -> core::Out<method::WatchFrameAck> {
        auto h = hub();
        if (!h) return gone();
        if (auto st = h->Ack(p.task_id, p.seq); !st) return base::Fail(WatchFail(st.error()));
        return nodeapi::WatchFrameAckResult{};
      });
  BindDark<method::WatchTakeoverEnd>(
      b, offered,
      [hub, gone](rpc::Call&, nodeapi::WatchTakeoverEndParams& p) -> core::Out<method::WatchTakeoverEnd> {
        auto h = hub();
        if (!h) return gone();
        auto v = h->TakeoverEnd(p.task_id, p.takeover_id.value_or(""));
        if (!v) return base::Fail(WatchFail(v.error()));
        return nodeapi::WatchTakeoverEndResult{*v};
      });
  BindDark<method::WatchTakeoverStart>(
      b, drive_offered,
      [hub, gone](rpc::Call&, nodeapi::WatchTakeoverStartParams& p) -> core::Out<method::WatchTakeoverStart> {
        auto h = hub();
        if (!h) return gone();
        auto id = h->TakeoverStart(p.task_id, p.device_id);
        if (!id) return base::Fail(WatchFail(id.error()));
        nodeapi::WatchTakeoverStartResult r;
        r.takeover_id = *id;
        r.state = nodeapi::WatchTakeoverState("granted");
        return r;
      });
  BindDark<method::WatchInput>(
      b, drive_offered,
      [hub, gone](rpc::Call&, nodeapi::WatchInputParams& p) -> core::Out<method::WatchInput> {
        auto h = hub();
        if (!h) return gone();
        // Absent optional fields become an empty string or zero, so the hub gets one plain struct
        // for every kind of input.
        watch::InputArgs in;
        in.task_id = p.task_id;
        in.takeover_id = p.takeover_id.value_or("");
        in.mask_id = p.mask_id.value_or("");
        in.kind = p.kind.str();
        in.key = p.key.value_or("");
        in.x = p.x.value_or(0);
        in.y = p.y.value_or(0);
        in.dx = p.dx.value_or(0);
        in.dy = p.dy.value_or(0);
        // Swapped, not copied, so the params do not keep a second copy of the text.
        if (p.text) in.text.swap(*p.text);
        auto st = h->Input(in);
        // The text of a masked field lives only as long as the call.
        std::fill(in.text.begin(), in.text.end(), '\0');
        if (!st) return base::Fail(WatchFail(st.error()));
        return nodeapi::WatchInputResult{};
      });
}

}  // namespace quiv::families
