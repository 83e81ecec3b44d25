#include "internal/families/hands/hands_family.h"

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

const char* const kPermissionNames[] = {"screen_recording", "accessibility", "automation", "shortcuts"};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// The browser tools and their verbs; "laptop_browser_task" starts a task and has none.
bool BrowserTool(const std::string& tool, std::string* verb) {
  static const std::map<std::string, std::string> verbs = {
      {"laptop_browser_open", "open"},     {"laptop_browser_read", "read"},
      {"laptop_browser_click", "click"},   {"laptop_browser_type", "type"},
      {"laptop_browser_scroll", "scroll"}, {"laptop_browser_screenshot", "screenshot"},
      {"laptop_browser_end", "end"},       {"laptop_browser_task", ""}};
  auto it = verbs.find(tool);
  if (it == verbs.end()) return false;
  *verb = it->second;
  return true;
}

// The outcome "hands.done" reports for a finished status; nullopt for refused and declined.
std::optional<std::string> DoneOutcome(const std::string& status) {
  if (status == "ok" || status == "failed" || status == "changed" || status == "unconfirmed") return status;
  if (status == "cancelled") return std::string("killed");
  return std::nullopt;
}

std::string ClassOf(const std::string& tool) {
  auto spec = hands::Lookup(tool);
  return spec && !spec->cls.empty() ? Lower(spec->cls) : "act";
}

// The grant store's mode for the local API's word.
std::string StoreMode(const std::string& api_mode) {
  return api_mode == "read_write" ? "read-write" : "read";
}

constexpr const char* kTaskNote =
    "The atom blessed this task. Use the browser tools with this task_id; end it when the goal is done.";

// The captions of watched browser steps, by key.
const std::map<std::string, std::string>& CaptionTexts() {
  static const std::map<std::string, std::string> texts = {
      {"node.hands.caption.click", "Pressing something on the page"},
      {"node.hands.caption.open", "Opening {host}"},
      {"node.hands.caption.openNoHost", "Opening a page"},
      {"node.hands.caption.outside", "That was outside what you allowed. Nothing was done."},
      {"node.hands.caption.read", "Reading the page"},
      {"node.hands.caption.screenshot", "Looking at the page"},
      {"node.hands.caption.scroll", "Scrolling"},
      {"node.hands.caption.type", "Typing into a field"}};
  return texts;
}

std::optional<nodewitness::Witness> WitnessOf(const std::string& params) {
  auto j = nlohmann::json::parse(params.empty() ? "{}" : params, nullptr, false);
  if (!j.is_object() || !j.contains("witness")) return std::nullopt;
  auto w = nodewitness::FromJson(j["witness"]);
  if (!w) return std::nullopt;
  return *w;
}

}  // namespace

// ---- the engine's interfaces ----

class HandsFamily::Surface : public hands::Surface {
 public:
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
    : n_(std::move(n)), o_(std::move(o)), ctx_(base::Context::WithCancel(base::Context::Background())) {}

HandsFamily::~HandsFamily() { ctx_.Cancel(); }

base::Result<std::shared_ptr<HandsFamily>> EnableHands(const std::shared_ptr<Node>& node, HandsOptions o) {
  if (!node || !o.road) return base::Fail("core: hands need the droplet link");
  if (!o.tools) o.tools = std::make_shared<ToolProxy>();
  if (o.home.empty()) o.home = HomeFolder();
  if (!o.os) o.os = std::make_shared<NullOS>();
  if (!o.clock) o.clock = clock::Real();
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
    browserhand::ControllerConfig bc = *f->o_.browser;
    bc.engine = f->eng_.get();
    if (!bc.active_turn) bc.active_turn = [road = f->o_.road] { return road->ActiveTurn(); };
    if (bc.state_dir.empty()) bc.state_dir = f->o_.dir;
    std::weak_ptr<HandsFamily> weak = f;
    bc.on_end = [weak](const std::string& task_id, const std::string& word) {
      auto h = weak.lock();
      if (h && h->o_.neighbours.watch_end)
        h->o_.neighbours.watch_end(task_id, HandsFamily::WatchEndReason(word));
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
    if (auto st = f->o_.register_hands(f->eng_.get()); !st) {
      f->ctx_.Cancel();
      (void)f->eng_->Close();
      return base::Fail(st.error());
    }
  }
  node->AddModule(f);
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

template <class E>
void HandsFamily::Emit(const typename E::Data& d) {
  if (auto n = n_.lock()) n->Emit<E>(d);
}

void HandsFamily::CardShown(const hands::Card& c) {
  const auto& nb = o_.neighbours;
  if (nb.watch_card_shown) nb.watch_card_shown(c);
  Emit<ev::HandsApprovalRequest>(nodeapi::EventDataHandsApprovalRequest{ToCard(c)});
  if (nb.notify_card) nb.notify_card(c.id);
  Publish();
}

void HandsFamily::CardGone(const std::string& card_id, const std::string& outcome) {
  const auto& nb = o_.neighbours;
  if (nb.watch_card_gone) nb.watch_card_gone(card_id, outcome);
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
  eng_->Pause(by, reason);
  const auto& nb = o_.neighbours;
  if (nb.watch_stop_all) nb.watch_stop_all(reason == "esc" ? "esc" : "stop_everything");
  if (o_.road) {
    if (std::string turn = o_.road->ActiveTurn(); !turn.empty()) (void)o_.road->Abort(turn);
  }
  if (nb.voice_stop) nb.voice_stop();
  if (scope == "all" && o_.pause_workbench) o_.pause_workbench(reason);
  {
    std::lock_guard<std::mutex> l(mu_);
    reason_ = reason;
  }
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
  if (closed_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    reason_ = "restart";
  }
  eng_->Pause("shutdown", "shutdown");
  if (o_.neighbours.watch_close) o_.neighbours.watch_close();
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
  if (eng_->Busy() || (b && b->Busy())) s.busy = true;
  return s;
}

std::string HandsFamily::HandsCaps() { return eng_->Registered() > 0 ? "hands,phone_see" : ""; }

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

// ---- module hooks ----

void HandsFamily::AddFeatures(std::vector<std::string>& f) { f.push_back("hands"); }

void HandsFamily::AddStatus(nodeapi::Status& s, const StatusFacts&) { s.hands = StatusHands(); }

void HandsFamily::SignedOut(SignOutKind) { Pause("other", "hands", "signed_out", nullptr); }

void HandsFamily::LinksDown() { Pause("other", "hands", "signed_out", nullptr); }

void HandsFamily::Stop() { Shutdown(); }

void HandsFamily::DeviceIDChanged(const std::string& id) { eng_->SetDeviceID(id); }

void HandsFamily::LinkDownHalt() { eng_->Cancel(); }

std::shared_ptr<browserhand::Controller> HandsFamily::Browser() const { return std::atomic_load(&browser_); }

bool HandsFamily::HasBrowser() const { return Browser() != nullptr; }

void HandsFamily::TurnEnded(const std::string& turn_id) {
  if (turn_id.empty() || !Browser()) return;
  // Ending a task closes its Chrome, which takes a while: never on the link's task.
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  auto run = [weak, turn_id] {
    auto f = weak.lock();
    if (!f) return;
    if (auto b = f->Browser()) b->EndForTurn(turn_id);
  };
  if (o_.executor) {
    o_.executor->Post(run);
  } else {
    run();
  }
}

// ---- records ----

nodeapi::HandsCard HandsFamily::ToCard(const hands::Card& c) {
  nodeapi::HandsCard out;
  out.card_id = c.id;
  out.kind = c.kind == "plan" || c.kind == "task" || c.kind == "checkpoint" ? c.kind : "single";
  out.tool = c.tool;
  out.class_ = Lower(c.cls);
  out.delete_class = c.del;
  out.held_required = c.need == "held";
  out.tainted = c.tainted;
  if (c.tainted) out.taint_reason = "outside_text";
  out.copy_key = c.copy_key;
  out.args = c.args;
  for (const auto& it : c.items) out.items.push_back(nodeapi::HandsCardItem{it.copy_key, it.args});
  if (c.task) out.task = nodeapi::HandsCardTask{c.task->goal, c.task->sites};
  out.origin = c.phone_asked ? "phone_watch_live" : "laptop";
  out.phone_approvable = c.phone_approvable && !c.del;
  out.digest = c.digest;
  out.expires_at = base::FormatRFC3339(c.expires_at);
  return out;
}

nodeapi::HandsGrant HandsFamily::ToGrant(const hands::Grant& g) {
  nodeapi::HandsGrant out;
  out.grant_id = g.id;
  out.path = g.path;
  out.mode = g.mode == "read-write" ? "read_write" : "read";
  out.repo = g.repo;
  out.search = g.search;
  nodeapi::HandsGrantIndex idx;
  if (g.last_indexed) {
    idx.state = "ready";
    idx.indexed_at = base::FormatRFC3339(*g.last_indexed);
  } else {
    idx.state = "none";
  }
  out.index = idx;
  out.created_at = base::FormatRFC3339(g.added_at);
  return out;
}

std::optional<nodeapi::HandsAuditRow> HandsFamily::ToAuditRow(const hands::Row& r) {
  if (r.kind == "control" || r.kind == "begin") return std::nullopt;
  nodeapi::HandsAuditRow out;
  out.at = base::FormatRFC3339Nano(r.ts);
  out.tool = r.tool;
  out.class_ = r.cls.empty() ? "act" : Lower(r.cls);
  if (!r.grant.empty()) out.grant_id = r.grant;
  const std::string& o = r.outcome;
  if (o == "ok" || o == "failed" || o == "changed" || o == "declined") {
    out.outcome = o;
  } else if (o == "cancelled") {
    out.outcome = "killed";
  } else if (o == "unconfirmed") {
    out.outcome = r.reason == "expired" ? "expired" : "unconfirmed";
  } else {
    out.outcome = "refused";
  }
  if (r.approval == "phone") {
    out.origin = "phone_watch_live";
  } else if (r.origin == "app_ws" && r.via.empty()) {
    out.origin = "laptop";
  } else {
    out.origin = "other";
  }
  const std::string& a = r.approval;
  out.approved_by = a == "tap" || a == "held" || a == "plan" || a == "bless" ? "laptop"
                    : a == "phone"                                           ? "phone"
                                                                             : "none";
  out.tainted = r.tainted;
  if (r.bytes > 0) out.bytes = r.bytes;
  return out;
}

std::optional<std::string> HandsFamily::ReasonOf(const base::Error& e) {
  if (e.Is(nodewitness::kErrRefused)) return std::string("gesture_required");
  std::string r = hands::ReasonOf(e);
  if (r.empty() || !hands::AsRefusal(e)) return std::nullopt;
  static const std::map<std::string, std::string> map = {{"paused", "hands_paused"},
                                                         {"changed", "card_changed"},
                                                         {"expired", "card_expired"},
                                                         {"bad_args", "invalid_state"},
                                                         {"hardline", "invalid_state"},
                                                         {"unknown_card", "invalid_state"},
                                                         {"not_a_bless", "gesture_required"},
                                                         {"gesture_required", "gesture_required"},
                                                         {"phone_cannot_approve", "gesture_required"},
                                                         {"hold_required", "held_required"},
                                                         {"delete_needs_laptop", "held_required"},
                                                         {"insecure_link", "insecure_link"}};
  auto it = map.find(r);
  return it == map.end() ? std::string("internal") : it->second;
}

base::Error HandsFamily::HandsFail(const base::Error& e) {
  std::string reason = ReasonOf(e).value_or("internal");
  return rpc::MakeFail(reason, "hands: " + e.Text()).ToBase();
}

std::string HandsFamily::ErrKind(const base::Error& e) {
  if (e.Text() == kErrNotOwned) return "not_owned";
  if (e.Text() == kErrLinkNotUp) return "insecure";
  return "link";
}

// ---- dispatch ----

void HandsFamily::Submit(const ToolCall& call) {
  if (closed_) return;
  if (!o_.executor) {
    Dispatch(call);
    return;
  }
  {
    std::lock_guard<std::mutex> l(pool_mu_);
    if (running_ >= kHandsRunning) {
      if (queued_.size() >= kHandsQueued) {
        if (o_.log)
          o_.log->Warn("hands", "too many tool calls at once; this one is dropped", "call", call.call_id,
                       "tool", call.tool);
        return;
      }
      queued_.push_back(call);
      return;
    }
    ++running_;
  }
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  o_.executor->Post([weak, call] {
    auto f = weak.lock();
    if (!f) return;
    f->Dispatch(call);
    f->RunPool();
  });
}

// Runs what waits, in arrival order, on this task, then gives the place back.
void HandsFamily::RunPool() {
  while (true) {
    ToolCall next;
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      if (queued_.empty() || closed_) {
        --running_;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    // A call that waited may have fallen out of the link's list of calls it can still answer: its
    // answer could never be delivered, so it does not run at all.
    if (!o_.road->Owns(next.call_id)) {
      RefuseUnowned(next);
      continue;
    }
    Dispatch(next);
  }
}

void HandsFamily::RefuseUnowned(const ToolCall& call) {
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "hand";
  row.call = call.call_id;
  row.tool = call.tool;
  row.origin = call.turn_origin;
  row.outcome = "refused";
  row.reason = "not_owned";
  (void)eng_->AuditLog()->AppendRow(row);
}

hands::Result HandsFamily::DispatchBrowser(const std::string& verb, const hands::Call& call) {
  auto b = Browser();
  if (!b) {
    std::string word = eng_->Admit(call);
    hands::Row row;
    row.ts = o_.clock->Now();
    row.kind = "browser_refusal";
    row.call = call.id;
    row.tool = call.tool;
    row.cls = "ACT";
    row.outcome = "refused";
    row.reason = word.empty() ? "no_browser" : word;
    (void)eng_->AuditLog()->AppendRow(row);
    hands::Result r;
    r.call_id = call.id;
    r.status = "refused";
    r.reason = row.reason;
    return r;
  }
  if (verb.empty()) {
    auto started = b->HandleTask(ctx_, call);
    hands::Result r = std::move(started.second);
    if (r.status == "ok" && r.data.is_string()) {
      r.data = nlohmann::json{{"task_id", r.data.get<std::string>()}, {"note", kTaskNote}};
    }
    // No phone bridge yet to show the new session's tab to.
    return r;
  }
  hands::Result r = b->Follow(ctx_, verb, call);
  CaptionStep(verb, r, call);
  PictureAnswer(r);
  return r;
}

bool HandsFamily::PictureAnswer(hands::Result& r) {
  if (!r.data.is_object()) return true;
  auto png = r.data.find("png");
  if (png == r.data.end() || !png->is_string()) return true;
  // The browser hands the picture over as Base64 already (DevTools' own form).
  std::string b64 = png->get<std::string>();
  if (b64.size() > kMaxBrowserPicture) {
    r.status = "failed";
    r.reason = "too_large";
    r.data = nullptr;
    return false;
  }
  std::string mime = r.data.value("mime", std::string("image/png"));
  r.data = nlohmann::json{{"image", {{"mime", mime}, {"data", std::move(b64)}}}};
  return true;
}

std::optional<std::string> HandsFamily::Caption(const std::string& verb, const hands::Result& r,
                                                const std::string& args) {
  bool outside = r.status == "refused" && r.reason == "outside_plan";
  if (r.status != "ok" && !outside) return std::nullopt;
  std::string key;
  std::string host;
  if (verb == "read" || verb == "type" || verb == "click" || verb == "scroll" || verb == "screenshot") {
    key = "node.hands.caption." + verb;
  } else if (verb == "open") {
    key = "node.hands.caption.openNoHost";
    auto j = nlohmann::json::parse(args.empty() ? "{}" : args, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("url"); it != j.end() && it->is_string()) {
        if (auto u = egress::ParseUrl(it->get<std::string>()); u && !u->Hostname().empty()) {
          key = "node.hands.caption.open";
          host = u->Hostname();
        }
      }
    }
  } else {
    return std::nullopt;
  }
  if (outside) key = "node.hands.caption.outside";
  auto it = CaptionTexts().find(key);
  if (it == CaptionTexts().end()) return std::nullopt;
  std::string text = it->second;
  if (auto at = text.find("{host}"); at != std::string::npos) text.replace(at, 6, host);
  return text;
}

void HandsFamily::CaptionStep(const std::string& verb, const hands::Result& r, const hands::Call& call) {
  const auto& caption = o_.neighbours.watch_caption;
  if (!caption) return;
  auto j = nlohmann::json::parse(call.args.empty() ? "{}" : call.args, nullptr, false);
  if (!j.is_object()) return;
  auto id = j.find("task_id");
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) return;
  if (auto text = Caption(verb, r, call.args)) caption(id->get<std::string>(), *text);
}

std::string HandsFamily::WatchEndReason(const std::string& word) {
  if (word == "idle") return "timeout";
  if (word == "stopped") return "stop_everything";
  if (word == "superseded") return "stopped_laptop";
  return "done";
}

void HandsFamily::Dispatch(const ToolCall& in) {
  hands::Call c;
  c.id = in.call_id;
  c.tool = in.tool;
  c.args = in.args;
  c.turn_id = in.turn_id;
  c.turn_origin = in.turn_origin;
  c.origin_device = in.origin_device;
  c.target_device = in.target_device;
  c.server_tainted = in.tainted;
  c.hints.requires_approval = in.requested;

  std::string verb;
  hands::Result r = BrowserTool(in.tool, &verb) ? DispatchBrowser(verb, c) : eng_->Handle(ctx_, c);
  if (r.silent) return;
  if (auto outcome = DoneOutcome(r.status)) {
    nodeapi::EventDataHandsDone d;
    if (!r.card_id.empty()) d.card_id = r.card_id;
    d.tool = in.tool;
    d.outcome = *outcome;
    d.class_ = ClassOf(in.tool);
    Emit<ev::HandsDone>(d);
  }
  std::optional<std::string> data;
  if (r.status == "ok") data = r.data.is_null() ? std::string("{}") : r.data.dump();
  if (auto st = o_.road->SendToolResult(in.call_id, r.status, r.reason, data); !st) {
    if (o_.log) o_.log->Warn("hands", "the answer did not leave", "why", ErrKind(st.error()));
  }
  Publish();
}

// ---- the hands.* methods ----

base::Status HandsFamily::WitnessCheck(const rpc::Call& c) {
  auto j = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
  return ver_->CheckParams(c.Method(), j);
}

void HandsFamily::Bind(Binder& b) {
  std::weak_ptr<HandsFamily> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };
  auto stopping = [] { return rpc::Fail("internal", "the node is stopping"); };
  b.Bind<m::HandsList>(weak, &HandsFamily::HandsList);
  b.Bind<m::HandsGrant>(weak, &HandsFamily::HandsGrant);
  b.Bind<m::HandsGrantUpdate>(weak, &HandsFamily::HandsGrantUpdate);
  b.Bind<m::HandsRevoke>(weak, &HandsFamily::HandsRevoke);
  b.NotBuilt<m::HandsIndexRefresh>("not_available_yet");
  b.Bind<m::HandsBrowserOpen>(weak, &HandsFamily::HandsBrowserOpen);
  b.Bind<m::HandsPermissionCheck>(weak, &HandsFamily::HandsPermissionCheck);
  b.Bind<m::HandsPause>(weak, &HandsFamily::HandsPause);
  b.Bind<m::HandsResume>(weak, &HandsFamily::HandsResume);
  b.Bind<m::HandsApprove>(weak, &HandsFamily::HandsApprove);
  b.Bind<m::HandsDecline>(weak, &HandsFamily::HandsDecline);
  b.BindOwn<m::HandsAuditTail>([self, stopping](rpc::Call& c) -> Out<m::HandsAuditTail> {
    auto f = self();
    if (!f) return stopping();
    // The contract's decoder reads the params, except that a "before" text that does not parse
    // means no bound (read here, apart) and a limit outside 1..500 the default; a wrong type is
    // refused as for every method.
    nlohmann::json j = nodeapi::RawJson{std::string(c.Params())}.Parse();  // depth-bounded
    std::optional<base::Time> before;
    if (j.is_object()) {
      if (auto it = j.find("before"); it != j.end() && it->is_string()) {
        if (auto t = base::ParseRFC3339(it->get<std::string>())) before = *t;
        j.erase(it);
      }
    }
    nodeapi::HandsAuditTailParams p;
    auto st = j.is_discarded() ? nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams)
                               : nodeapi::DecodeValue(j, &p, nodeapi::DecodeMode::kParams);
    if (!st) return rpc::InvalidParams(st.error().Text());
    int limit = p.limit && *p.limit >= 1 && *p.limit <= 500 ? static_cast<int>(*p.limit) : 50;
    auto page = f->AuditTail(limit, before);
    if (!page) return rpc::Fail("internal", "the action log could not be read", true);
    nodeapi::HandsAuditTailResult r;
    r.rows = std::move(page->rows);
    r.more = page->more;
    return r;
  });
}

Out<m::HandsList> HandsFamily::HandsList(rpc::Call&, nodeapi::HandsListParams&) { return View(); }

nodeapi::HandsListResult HandsFamily::View() {
  auto st = StatusHands();
  nodeapi::HandsListResult r;
  r.state.paused = st.paused;
  r.state.pause_reason = st.pause_reason;
  r.state.link_secure = st.link_secure;
  r.state.hands_on = st.link_secure && eng_->Registered() > 0;
  r.permissions = Permissions();
  for (const auto& g : eng_->Grants()->List()) r.grants.push_back(ToGrant(g));
  for (const auto& c : eng_->Pending()) r.cards.push_back(ToCard(c));
  return r;
}

Out<m::HandsGrant> HandsFamily::HandsGrant(rpc::Call& c, nodeapi::HandsGrantParams& p) {
  if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  bool search = p.search.value_or(false), repo = p.repo.value_or(false);
  auto* store = eng_->Grants();
  auto g = store->Add(p.path, StoreMode(p.mode.str()), search);
  if (!g) return base::Fail(HandsFail(g.error()));
  if (g->repo != repo) {
    g = store->Update(g->id, std::nullopt, std::nullopt, repo);
    if (!g) return base::Fail(HandsFail(g.error()));
  }
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "grant";
  row.outcome = "granted";
  row.approval = "dialog";
  row.grant = g->id;
  (void)eng_->AuditLog()->AppendRow(row);
  c.After([weak = weak_from_this()] {
    if (auto h = weak.lock()) h->Publish();
  });
  return nodeapi::HandsGrantResult{ToGrant(*g)};
}

Out<m::HandsGrantUpdate> HandsFamily::HandsGrantUpdate(rpc::Call& c, nodeapi::HandsGrantUpdateParams& p) {
  auto* store = eng_->Grants();
  auto g = store->Get(p.grant_id);
  if (!g) return rpc::Fail("not_found", "no such folder");
  std::optional<std::string> mode;
  if (p.mode) mode = StoreMode(p.mode->str());
  bool mode_widens = mode && *mode == "read-write" && g->mode != "read-write";
  bool widens = mode_widens || (!mode_widens && p.search.value_or(false) && !g->search);
  if (widens) {
    if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  }
  auto up = store->Update(p.grant_id, mode, p.search, p.repo);
  if (!up) return base::Fail(HandsFail(up.error()));
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "grant_update";
  row.outcome = "changed";
  row.grant = up->id;
  (void)eng_->AuditLog()->AppendRow(row);
  c.After([weak = weak_from_this()] {
    if (auto h = weak.lock()) h->Publish();
  });
  return nodeapi::HandsGrantUpdateResult{ToGrant(*up)};
}

Out<m::HandsRevoke> HandsFamily::HandsRevoke(rpc::Call& c, nodeapi::HandsRevokeParams& p) {
  auto* store = eng_->Grants();
  auto g = store->Get(p.grant_id);
  if (!g) return rpc::Fail("not_found", "no such folder");
  if (auto st = store->Revoke(p.grant_id); !st) return base::Fail(HandsFail(st.error()));
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "revoke";
  row.outcome = "revoked";
  row.grant = g->id;
  (void)eng_->AuditLog()->AppendRow(row);
  c.After([weak = weak_from_this()] {
    if (auto h = weak.lock()) h->Publish();
  });
  return nodeapi::HandsRevokeResult{g->last_indexed.has_value()};
}

Out<m::HandsBrowserOpen> HandsFamily::HandsBrowserOpen(rpc::Call&, nodeapi::HandsBrowserOpenParams& p) {
  auto browser = Browser();
  if (!browser)
    return rpc::Fail(
        "not_available_yet",
        "The Companion's browser needs Google Chrome or Chromium on this Mac, and none was found.");
  if (eng_->Paused()) return rpc::Fail("hands_paused", "turn hands on to open the Companion's browser");
  auto st = browser->OpenLogin(p.url.value_or(""));
  if (!st) {
    const base::Error& e = st.error();
    if (e.Is(browserhand::kErrLoginURL)) return rpc::InvalidParams("url must be an http or https page");
    if (e.Is(browserhand::kErrTaskRunning))
      return rpc::Fail("not_available_yet", "The Companion's browser is in use; stop the task first.");
    if (e.Is(browserhand::kErrPaused))
      return rpc::Fail("hands_paused", "turn hands on to open the Companion's browser");
    return rpc::Fail("not_available_yet", "The Companion's browser can't open just now.", true);
  }
  hands::Row row;
  row.ts = o_.clock->Now();
  row.kind = "control";
  row.tool = "browser_login";
  row.outcome = "opened";
  (void)eng_->AuditLog()->AppendRow(row);
  return nodeapi::HandsBrowserOpenResult{true};
}

Out<m::HandsPermissionCheck> HandsFamily::HandsPermissionCheck(rpc::Call& c,
                                                               nodeapi::HandsPermissionCheckParams& p) {
  if (eng_->Paused()) return rpc::Fail("hands_paused", "turn hands on to check this");
  return nodeapi::HandsPermissionCheckResult{CheckPermission(c.Ctx(), p.permission)};
}

Out<m::HandsPause> HandsFamily::HandsPause(rpc::Call& c, nodeapi::HandsPauseParams& p) {
  std::string reason = p.reason ? p.reason->str() : c.Client().kind == "cli" ? "quivctl" : "stop_button";
  std::string scope = p.scope ? p.scope->str() : "hands";
  Pause(reason, scope, reason, &c);
  return nodeapi::HandsPauseResult{true};
}

Out<m::HandsResume> HandsFamily::HandsResume(rpc::Call& c, nodeapi::HandsResumeParams&) {
  if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  auto w = WitnessOf(c.Params());
  std::string kind = w && w->kind == "shortcut" ? "shortcut" : "hold";
  int64_t held = w && w->held ? w->held_ms : 0;
  auto token = eng_->IssueWitness("resume", kind, held);
  if (!token) return base::Fail(HandsFail(token.error()));
  if (auto st = eng_->Resume(*token); !st) return base::Fail(HandsFail(st.error()));
  if (o_.helper) o_.helper->Resume();
  c.After([weak = weak_from_this()] {
    auto h = weak.lock();
    if (!h) return;
    nodeapi::EventDataHandsPaused d;
    d.paused = false;
    d.reason = "other";
    d.scope = "hands";
    h->Emit<ev::HandsPaused>(d);
    h->Publish();
  });
  return nodeapi::HandsResumeResult{false};
}

Out<m::HandsApprove> HandsFamily::HandsApprove(rpc::Call& c, nodeapi::HandsApproveParams& p) {
  if (!o_.road || !o_.road->Secure())
    return rpc::Fail("insecure_link", "hands run only over the encrypted link");
  if (eng_->Paused()) return rpc::Fail("hands_paused", "hands are paused");
  if (auto st = WitnessCheck(c); !st) return base::Fail(HandsFail(st.error()));
  auto w = WitnessOf(c.Params());
  std::string kind = w && w->kind == "shortcut" ? "shortcut" : "hold";
  int64_t held = w && w->held ? w->held_ms : 0;
  auto token = eng_->IssueWitness(p.card_id, kind, held);
  if (!token) return base::Fail(HandsFail(token.error()));
  if (auto st = eng_->Approve(p.card_id, p.digest, "laptop", *token); !st)
    return base::Fail(HandsFail(st.error()));
  nodeapi::HandsApproveResult r;
  r.card_id = p.card_id;
  r.state = "approved";
  return r;
}

Out<m::HandsDecline> HandsFamily::HandsDecline(rpc::Call&, nodeapi::HandsDeclineParams& p) {
  if (auto st = eng_->Decline(p.card_id); !st) return rpc::Fail("not_found", "that is no longer waiting");
  return nodeapi::HandsDeclineResult{};
}

base::Result<HandsFamily::AuditPage> HandsFamily::AuditTail(int limit, std::optional<base::Time> before) {
  auto page = eng_->AuditLog()->Tail(
      limit, before, [](const hands::Row& r) { return r.kind != "control" && r.kind != "begin"; });
  if (!page) return base::Fail(page.error());
  AuditPage out;
  for (const auto& row : page->rows)
    if (auto a = ToAuditRow(row)) out.rows.push_back(*a);
  out.more = page->more;
  return out;
}

PhoneHandsViewFn PhoneHandsView(std::weak_ptr<HandsFamily> hands) {
  return [hands = std::move(hands)]() -> base::Result<nodeapi::HandsListResult> {
    auto h = hands.lock();
    if (!h || !h->Engine()) return base::Fail("families: hands are not wired");
    return h->View();
  };
}

PhoneHandsAuditFn PhoneHandsAudit(std::weak_ptr<HandsFamily> hands) {
  return [hands = std::move(hands)](
             int limit, std::optional<base::Time> before) -> base::Result<HandsFamily::AuditPage> {
    auto h = hands.lock();
    if (!h || !h->Engine()) return base::Fail("families: hands are not wired");
    return h->AuditTail(limit, before);
  };
}

}  // namespace quiv::families
