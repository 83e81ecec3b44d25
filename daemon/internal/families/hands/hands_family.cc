/*
 * Builds the hands engine and, when configured, a browser controller, and connects them to the
 * Node, the road and the neighbouring families. Calls come in from the road through the tool
 * proxy; the engine reports cards and busy changes back through small adapter objects, which
 * become events, neighbour callbacks and a fresh status. The phone test, the neighbours and the
 * browser pointer are swapped atomically, so a reader works on the copy it loaded. Shutdown
 * pauses, drains, drops the browser and closes the engine, in that order.
 */
#include "internal/families/hands/hands_family.h"

#include "internal/families/hands/hands_emit.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/core/node.h"
#include "internal/egress/url.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {

namespace {

namespace m = nodeapi::method;
namespace ev = nodeapi::event;

// Permissions() walks this list, so it fixes the order of the answer; a name checked but not
// listed here is cached yet not shown.
const char* const kPermissionNames[] = {"screen_recording", "accessibility", "automation", "shortcuts"};

// A non-empty HOME wins over the password database; with neither, the result is an empty string.
std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

// ---- the engine's interfaces ----

class HandsFamily::Surface : public hands::Surface {
 public:
  // The family owns the engine and the engine is given this object, so a shared pointer here could
  // make a cycle that keeps both alive. The phone browser and busy adapters are weak for the same
  // reason.
  explicit Surface(std::weak_ptr<HandsFamily> f) : f_(std::move(f)) {}
  void Show(const hands::Card& c) override {
    if (auto f = f_.lock()) f->CardShown(c);
  }
  void Drop(const std::string& id, const std::string& outcome) override {
    if (auto f = f_.lock()) f->CardGone(id, outcome);
  }

 private:
  std::weak_ptr<HandsFamily> f_;
};

class HandsFamily::LinkSecure : public hands::Link {
 public:
  explicit LinkSecure(std::shared_ptr<ToolRoad> road) : road_(std::move(road)) {}
  // A missing road counts as not secure.
  bool Secure() override { return road_ && road_->Secure(); }

 private:
  std::shared_ptr<ToolRoad> road_;
};

class HandsFamily::PhoneBrowser : public hands::PhoneBrowser {
 public:
  explicit PhoneBrowser(std::weak_ptr<HandsFamily> f) : f_(std::move(f)) {}
  std::pair<bool, std::string> Ready() override {
    auto f = f_.lock();
    if (!f) return {false, "pair_workbench"};
    // The loaded copy keeps the test function alive while it runs, even if SetPhoneBrowser
    // replaces it meanwhile. An unset pointer and an empty function give the same answer.
    auto test = std::atomic_load(&f->phone_);
    if (!test || !*test) return {false, "pair_workbench"};
    return (*test)();
  }

 private:
  std::weak_ptr<HandsFamily> f_;
};

class HandsFamily::Busy : public hands::OnBusy {
 public:
  explicit Busy(std::weak_ptr<HandsFamily> f) : f_(std::move(f)) {}
  void Changed() override {
    if (auto f = f_.lock()) f->Publish();
  }

 private:
  std::weak_ptr<HandsFamily> f_;
};

// No permission source and no folder picker.
class NullOS : public hands::OS {
 public:
  std::string Permission(const std::string&) override { return "unknown"; }
  base::Result<hands::Pick> PickFolder(const base::Context&) override {
    return base::Fail("core: no folder picker in this build");
  }
};

// ---- enabling ----

HandsFamily::HandsFamily(std::weak_ptr<Node> n, HandsOptions o)
    : n_(std::move(n)),
      o_(std::move(o)),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      nb_(std::make_shared<const HandsNeighbours>(o_.neighbours)) {}

HandsFamily::~HandsFamily() { ctx_.Cancel(); }

// Needs a Node and a road; a missing proxy, home, OS or clock gets a default. Everything that can
// fail comes before the family joins the Node, so a failure leaves no half-built module there.
base::Result<std::shared_ptr<HandsFamily>> EnableHands(const std::shared_ptr<Node>& node, HandsOptions o) {
  if (!node || !o.road) return base::Fail("core: hands need the droplet link");
  if (!o.tools) o.tools = std::make_shared<ToolProxy>();
  if (o.home.empty()) o.home = HomeFolder();
  if (!o.os) o.os = std::make_shared<NullOS>();
  if (!o.clock) o.clock = clock::Real();
  // The clock is held separately because o is moved into the family below, while the verifier goes
  // on asking for the time.
  auto clk = o.clock;
  auto ver = nodewitness::Verifier::New(o.token, [clk] { return clk->Now(); });
  if (!ver) return base::Fail(ver.error());

  auto f = std::make_shared<HandsFamily>(node, std::move(o));
  f->ver_ = std::move(*ver);
  hands::Config cfg;
  cfg.dir = f->o_.dir;
  cfg.home = f->o_.home;
  cfg.device_id = node->DeviceID();
  cfg.clock = f->o_.clock;
  cfg.link = std::make_shared<HandsFamily::LinkSecure>(f->o_.road);
  cfg.os = f->o_.os;
  cfg.surface = std::make_shared<HandsFamily::Surface>(f);
  cfg.phone_browser = std::make_shared<HandsFamily::PhoneBrowser>(f);
  cfg.phone_acting = f->o_.phone_acting;
  cfg.protected_places = f->o_.protected_places;
  cfg.card_ttl = f->o_.card_ttl;
  cfg.on_busy = std::make_shared<HandsFamily::Busy>(f);
  auto eng = hands::Engine::New(std::move(cfg));
  if (!eng) {
    f->ctx_.Cancel();
    return base::Fail(eng.error());
  }
  f->eng_ = std::move(*eng);
  if (f->o_.browser) {
    // Works on a copy, so the hooks filled in here do not change the configuration in the options.
    browserhand::ControllerConfig bc = *f->o_.browser;
    // A raw pointer, so the controller must go before the engine does; Shutdown keeps that order.
    bc.engine = f->eng_.get();
    if (!bc.active_turn) bc.active_turn = [road = f->o_.road] { return road->ActiveTurn(); };
    if (bc.state_dir.empty()) bc.state_dir = f->o_.dir;
    std::weak_ptr<HandsFamily> weak = f;
    bc.on_end = [weak](const std::string& task_id, const std::string& word) {
      auto h = weak.lock();
      if (!h) return;
      if (auto nb = h->Neighbours(); nb->watch_end) nb->watch_end(task_id, HandsFamily::WatchEndReason(word));
    };
    bc.on_change = [weak] {
      if (auto h = weak.lock()) h->Publish();
    };
    if (!bc.on_launch_failed && f->o_.log)
      bc.on_launch_failed = [log = f->o_.log](const std::string& why) {
        log->Log("warn", "hands", "the browser did not start", "err", why);
      };
    if (!bc.clock) bc.clock = f->o_.clock;
    if (!bc.executor) bc.executor = f->o_.executor;
    f->browser_ = std::make_shared<browserhand::Controller>(std::move(bc));
  }
  if (f->o_.register_hands) {
    // Hands are registered before the road learns of the family, so its capabilities already count
    // them when first asked for.
    if (auto st = f->o_.register_hands(f->eng_.get()); !st) {
      f->ctx_.Cancel();
      (void)f->eng_->Close();
      return base::Fail(st.error());
    }
  }
  node->AddModule(f);
  // The family goes into the proxy before the road takes the proxy as its sink, so a call arriving
  // at once finds someone to deliver to.
  f->o_.tools->Set(f);
  std::weak_ptr<HandsFamily> weak = f;
  f->o_.road->TakeSink(f->o_.tools, [weak] {
    auto h = weak.lock();
    return h ? h->HandsCaps() : std::string();
  });
  return f;
}

// ---- cards, pause, status ----

void HandsFamily::Publish() {
  if (auto n = n_.lock()) n->Publish();
}

void HandsFamily::CardShown(const hands::Card& c) {
  // Holding the loaded set keeps its callbacks alive through the whole method, even if a setter
  // swaps in another. The watch hears of the card before the local clients do.
  auto held = Neighbours();
  const auto& nb = *held;
  if (nb.watch_card_shown) nb.watch_card_shown(c);
  Emit<ev::HandsApprovalRequest>(nodeapi::EventDataHandsApprovalRequest{ToCard(c)});
  if (nb.notify_card) nb.notify_card(c.id);
  Publish();
}

void HandsFamily::CardGone(const std::string& card_id, const std::string& outcome) {
  auto held = Neighbours();
  const auto& nb = *held;
  if (nb.watch_card_gone) nb.watch_card_gone(card_id, outcome);
  // Outcomes other than these three reach the clients as "killed"; an outcome of "cancelled", for
  // example, would be sent that way.
  std::string reason =
      outcome == "approved" || outcome == "declined" || outcome == "expired" ? outcome : "killed";
  nodeapi::EventDataHandsCardGone d;
  d.card_id = card_id;
  d.reason = reason;
  Emit<ev::HandsCardGone>(d);
  if (nb.notify_card_gone) nb.notify_card_gone(card_id);
  Publish();
}

void HandsFamily::Pause(const std::string& reason, const std::string& scope, const std::string& by,
                        rpc::Call* call) {
  // The engine is paused first, so the hands are already held while the neighbours are told one by
  // one. The event goes last, after the reason is stored, so the status published with it can
  // carry that reason.
  eng_->Pause(by, reason);
  auto held = Neighbours();
  const auto& nb = *held;
  // The watch knows two words only: a reason of "other" reaches it as "stop_everything".
  if (nb.watch_stop_all) nb.watch_stop_all(reason == "esc" ? "esc" : "stop_everything");
  if (o_.road) {
    if (std::string turn = o_.road->ActiveTurn(); !turn.empty()) (void)o_.road->Abort(turn);
  }
  if (nb.voice_stop) nb.voice_stop();
  if (scope == "all" && o_.pause_workbench) o_.pause_workbench(reason);
  {
    // The lock covers just this assignment; the road and the neighbours are called outside it.
    std::lock_guard<std::mutex> l(mu_);
    reason_ = reason;
  }
  // The announcement may run after the reply, when the family could be gone, so it holds a weak
  // pointer and then does nothing.
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  auto announce = [weak, reason, scope] {
    auto f = weak.lock();
    if (!f) return;
    nodeapi::EventDataHandsPaused d;
    d.paused = true;
    d.reason = reason;
    d.scope = scope;
    f->Emit<ev::HandsPaused>(d);
    f->Publish();
  };
  if (call) {
    call->After(std::move(announce));
  } else {
    announce();
  }
}

void HandsFamily::Shutdown() {
  // The exchange lets only the first caller through, so a repeated Stop is harmless.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    reason_ = "restart";
  }
  eng_->Pause("shutdown", "shutdown");
  if (auto nb = Neighbours(); nb->watch_close) nb->watch_close();
  // Work in progress gets up to two seconds to finish before the context is cancelled.
  eng_->Drain(std::chrono::seconds(2));
  ctx_.Cancel();
  // The last holder waits for its Chrome to close, before the engine's log closes.
  std::atomic_store(&browser_, std::shared_ptr<browserhand::Controller>());
  (void)eng_->Close();
}

nodeapi::StatusHands HandsFamily::StatusHands() {
  nodeapi::StatusHands s;
  s.paused = eng_->Paused();
  if (s.paused) {
    std::lock_guard<std::mutex> l(mu_);
    s.pause_reason = reason_;
  }
  s.grants = static_cast<int64_t>(eng_->Grants()->List().size());
  s.pending_cards = static_cast<int64_t>(eng_->Pending().size());
  s.link_secure = o_.road && o_.road->Secure();
  auto b = Browser();
  s.browser = b ? "ready" : "none";
  // Set only when true; otherwise the field stays as the record was created.
  if (eng_->Busy() || (b && b->Busy())) s.busy = true;
  return s;
}

bool HandsFamily::Offered() { return eng_->Registered() > 0; }

std::string HandsFamily::HandsCaps() { return Offered() ? "hands,phone_see" : ""; }

// Answers from the cache alone and asks the system nothing; a permission not checked yet is listed
// as "unknown".
std::vector<nodeapi::HandsPermission> HandsFamily::Permissions() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<nodeapi::HandsPermission> out;
  for (const char* name : kPermissionNames) {
    auto it = perms_.find(name);
    if (it != perms_.end()) {
      out.push_back(it->second);
    } else {
      nodeapi::HandsPermission p;
      p.permission = name;
      p.state = "unknown";
      out.push_back(p);
    }
  }
  return out;
}

// The check runs before mu_ is taken, so a slow one does not hold up the status. A failed check
// also replaces the cached entry: "unknown", with no time of checking, even if an earlier check
// had succeeded.
nodeapi::HandsPermission HandsFamily::CheckPermission(const base::Context& ctx, const std::string& name) {
  nodeapi::HandsPermission p;
  p.permission = name;
  p.state = "unknown";
  if (o_.permissions) {
    if (auto st = o_.permissions->Check(ctx, name)) {
      p.state = *st;
      p.checked_at = base::FormatRFC3339(o_.clock->Now());
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  perms_[name] = p;
  return p;
}

void HandsFamily::SetPhoneBrowser(PhoneTest test) {
  std::atomic_store(&phone_, std::make_shared<const PhoneTest>(std::move(test)));
}

void HandsFamily::SetWatchNeighbours(const HandsNeighbours& watch) {
  // Published sets are const, so a change is made on a copy that is then swapped in. The voice and
  // notify callbacks carry over from the current set.
  auto nb = std::make_shared<HandsNeighbours>(*Neighbours());
  nb->watch_card_shown = watch.watch_card_shown;
  nb->watch_card_gone = watch.watch_card_gone;
  nb->watch_stop_all = watch.watch_stop_all;
  nb->watch_close = watch.watch_close;
  nb->watch_end = watch.watch_end;
  nb->watch_caption = watch.watch_caption;
  nb->watch_attached = watch.watch_attached;
  std::atomic_store(&nb_, std::shared_ptr<const HandsNeighbours>(std::move(nb)));
}

void HandsFamily::SetVoiceStop(std::function<void()> stop) {
  // The same copy and swap, which keeps the watch callbacks already set.
  auto nb = std::make_shared<HandsNeighbours>(*Neighbours());
  nb->voice_stop = std::move(stop);
  std::atomic_store(&nb_, std::shared_ptr<const HandsNeighbours>(std::move(nb)));
}

// ---- module hooks ----

void HandsFamily::AddFeatures(std::vector<std::string>& f) {
  if (Offered()) f.push_back("hands");
}

void HandsFamily::AddStatus(nodeapi::Status& s, const StatusFacts&) { s.hands = StatusHands(); }

// Scope "hands" leaves the workbench running, and with no call to wait for the event goes out at
// once.
void HandsFamily::SignedOut(SignOutKind) { Pause("other", "hands", "signed_out", nullptr); }

void HandsFamily::LinksDown() { Pause("other", "hands", "signed_out", nullptr); }

void HandsFamily::Stop() { Shutdown(); }

void HandsFamily::DeviceIDChanged(const std::string& id) { eng_->SetDeviceID(id); }

// Unlike Pause, this stores no reason and sends no event of its own.
void HandsFamily::LinkDownHalt() { eng_->Cancel(); }

// The returned copy keeps the controller alive for the caller even if Shutdown clears the member
// meanwhile.
std::shared_ptr<browserhand::Controller> HandsFamily::Browser() const { return std::atomic_load(&browser_); }

bool HandsFamily::HasBrowser() const { return Browser() != nullptr; }

void HandsFamily::EndBrowserTask(const std::string& task_id) {
  if (auto b = Browser()) b->End(task_id);
}

void HandsFamily::TurnEnded(const std::string& turn_id) {
  if (turn_id.empty() || !Browser()) return;
  // Ending a task closes its Chrome, which takes a while: never on the link's task.
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  auto run = [weak, turn_id] {
    auto f = weak.lock();
    if (!f) return;
    // The browser is fetched again here, since Shutdown may have cleared it between posting and
    // running.
    if (auto b = f->Browser()) b->EndForTurn(turn_id);
  };
  if (o_.executor) {
    o_.executor->Post(run);
  } else {
    run();
  }
}

}  // namespace quiv::families
