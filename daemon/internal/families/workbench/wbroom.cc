/*
 * Assembles the workbench room from the session manager, the hook machine, the Companion, the
 * consent and the phone link line, then passes sign-in, sleep, lock and stop events on to them.
 * SetUpWorkbench fills the options, Room::Enable checks them and runs Build, and
 * EnableWorkbenchLink adds the line afterwards. Build ends in a full room, or in a light one
 * holding only the reduced phone responder when no manager could be made. The parts need each
 * other before all of them exist, so their callbacks hold the room weakly and look its members up
 * when called. Shutdown takes the parts down in a fixed order, because several of them point into
 * the manager.
 */
#include "internal/families/workbench/wbroom.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/buildid/buildid.h"
#include "internal/core/node.h"
#include "internal/families/consent/consent_family.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/setup.h"
#include "internal/families/workbench/wbcompanion.h"
#include "internal/families/workbench/wblink.h"
#include "internal/hands/engine.h"
#include "internal/power/power.h"
#include "internal/session/memory.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/scope.h"

namespace quiv::families {
namespace {

// What the session manager sees of a grant: the room's view at the moment of the look-up.
class LateGrants final : public workbench::Grants {
 public:
  // The room owns the manager that receives this object, so a strong pointer back could keep both
  // alive for good. Once the room is gone, an id simply finds no grant.
  explicit LateGrants(std::weak_ptr<Room> room) : room_(std::move(room)) {}
  std::optional<workbench::Grant> Lookup(const std::string& id) const override {
    auto r = room_.lock();
    return r ? r->LateGrant(id) : std::nullopt;
  }

 private:
  std::weak_ptr<Room> room_;
};

// The consent through its slot: there from the moment the room finished building it.
class SlotConsent final : public CompanionConsent {
 public:
  // The Companion is built before the consent is finished, so the slot is asked again on each
  // call. Until it is filled the answers are the closed ones: not enabled, not paused, watch level
  // "off", no open seat, and records are dropped.
  explicit SlotConsent(std::shared_ptr<ConsentSetup> slot) : slot_(std::move(slot)) {}
  bool Present() override { return Get() != nullptr; }
  bool Enabled() override {
    auto c = Get();
    return c && c->Enabled();
  }
  bool Paused() override {
    auto c = Get();
    return c && c->Paused();
  }
  std::pair<std::string, base::Time> WatchLevel(const std::string& sid) override {
    auto c = Get();
    return c ? c->WatchLevel(sid) : std::pair<std::string, base::Time>{"off", {}};
  }
  bool SeatOpen(const std::string& sid) override {
    auto c = Get();
    return c && c->SeatFor(sid).has_value();
  }
  std::pair<bool, bool> L0Away(const std::string& sid) override {
    auto c = Get();
    return c ? c->L0Away(sid) : std::pair<bool, bool>{false, false};
  }
  void RecordRead(const std::string& sid, const std::string& tool, int64_t bytes, const std::string& outcome,
                  const std::string& reason) override {
    if (auto c = Get()) c->RecordRead(sid, tool, bytes, outcome, reason);
  }
  consent::Refusal Redeem(const std::string& token, const std::string& subject) override {
    auto c = Get();
    // With no consent to check the token, the gesture counts as missing and the request is
    // refused.
    if (!c) return consent::ConsentError{"gesture_required", consent::kGestureMsg};
    return c->Redeem(token, subject, true);
  }
  void Rec(const std::string& event, const std::string& actor, const std::string& subject,
           const std::string& outcome, const std::string& reason) override {
    if (auto c = Get()) c->Rec(event, actor, subject, "", 0, outcome, reason);
  }

 private:
  // Null both when the room was given no slot and when the slot is still empty, so callers need a
  // single test.
  std::shared_ptr<consent::Consent> Get() { return slot_ ? slot_->Get() : nullptr; }
  std::shared_ptr<ConsentSetup> slot_;
};

}  // namespace

// Makes only the parts that need no pointer to the room: weak_from_this yields nothing usable
// until a shared_ptr owns the object, so the callbacks are wired in Build.
Room::Room(WorkbenchOptions o)
    : o_(std::move(o)),
      node_(o_.node),
      late_(std::make_shared<LateLink>()),
      uploads_(std::make_shared<PhoneUploads>(o_.clock)) {}

Room::~Room() = default;

// An error here means a missing precondition or a failed Build. A missing tmux or a failed manager
// is no error: the caller then gets a light room and can tell by Full().
base::Result<std::shared_ptr<Room>> Room::Enable(WorkbenchOptions o) {
  if (!o.hands)
    return base::Fail("core: Workbench needs the hands engine (its witness and its folder grants)");
  if (o.dir.empty() || o.run_dir.empty()) return base::Fail("core: Workbench needs Dir and RunDir");
  // Both clocks are filled in before the constructor runs, since it already hands the node's clock
  // to the uploads.
  if (!o.flush_clock) o.flush_clock = clock::Real();
  if (!o.clock) o.clock = clock::Real();
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // Build, which calls weak_from_this in its first line.
  std::shared_ptr<Room> room(new Room(std::move(o)));
  if (auto st = room->Build(); !st) return base::Fail(st.error());
  return room;
}

// Starts from the hands' own grant and lays the consent's sandbox choice and the login of an
// earlier phone start over it. It is worked out afresh at each look-up, so a changed choice counts
// from the next one.
std::optional<workbench::Grant> Room::LateGrant(const std::string& id) const {
  auto g = HandsRepoGrants(o_.hands)->Lookup(id);
  if (!g) return std::nullopt;
  // Read through the slot and not from cons_, which is still null while Finish takes the last
  // run's sessions back. The consent can only switch the opt-out on here; it never clears one that
  // the grant already carries.
  auto cons = o_.consent ? o_.consent->Get() : nullptr;
  if (cons && cons->SandboxOff(id)) g->sandbox_opt_out = true;
  // A grant that names no login holds a phone start to the one the laptop ran on before it.
  if (g->expected_login.empty() && missions_) g->expected_login = missions_->PhoneLoginFor(id);
  return g;
}

// The order matters: manager, subscriptions, machine, Companion, consent, then what needs the
// consent. A step that fails after the manager exists closes the machine before the manager,
// because the machine was built on a reference to it.
base::Status Room::Build() {
  std::weak_ptr<Room> weak = weak_from_this();
  // Git reads keep their shadow folders under the node's cache, not the shared temporary folder.
  if (!o_.git_work_dir.empty()) workbench::SetGitWorkDir(o_.git_work_dir);
  // The hooks are taken before the consent itself exists, and any of them may be empty.
  ConsentHooks hooks = o_.consent ? o_.consent->Hooks() : ConsentHooks{};
  consent_event_ = hooks.on_event;

  workbench::Config cfg;
  cfg.run_dir = o_.run_dir;
  cfg.config_dir = o_.dir;
  cfg.protected_places.push_back(o_.dir);
  for (const auto& p : o_.protected_places) cfg.protected_places.push_back(p);
  if (!o_.git_work_dir.empty()) cfg.protected_places.push_back(o_.git_work_dir);
  cfg.home = o_.home;
  cfg.tmux_source = o_.tmux_source;
  cfg.claude_bin = o_.claude_bin;
  cfg.shell_breaker_ms = o_.shell_breaker_ms;
  cfg.quivctl_path = o_.quivctl;
  // Under the user manager the sessions' servers live in scopes of their own, so that a stop or
  // restart of the daemon's unit leaves them running.
  cfg.scope_runner = workbench::ScopeRunner(workbench::OwnUserUnit(), buildid::kLabel, std::getenv("PATH"));
  cfg.hook_env = o_.hook_env;
  cfg.grants = std::make_shared<LateGrants>(weak);
  cfg.store = std::make_shared<workbench::FileStore>(o_.dir + "/workbench-sessions.json");
  cfg.clock = o_.clock;
  cfg.executor = o_.executor;
  cfg.on_event = [weak](const workbench::Event& e) {
    if (auto r = weak.lock()) r->OnManagerEvent(e);
  };
  cfg.log = o_.log;
  // Calling an empty std::function throws, so a missing hook is replaced by one that answers
  // false, meaning no automatic seat.
  cfg.auto_seat = hooks.auto_mode ? hooks.auto_mode : [] { return false; };
  cfg.auto_sealed = hooks.auto_seat ? hooks.auto_seat : [](const std::string&) { return false; };
  auto m = workbench::Manager::New(std::move(cfg));
  if (!m) {
    // A missing tmux and any other failure are kept apart: the first only sets missing_, the
    // second sets broken_ and keeps and logs the error text.
    if (m.error().Is(workbench::kErrNoTmux)) {
      missing_ = true;
    } else {
      broken_ = true;
      why_ = m.error().Text();
      if (o_.log) o_.log->Info("workbench", "Workbench is unavailable: " + why_);
    }
    // The light room: the reduced phone responder answers the phone (presence and the hands' kill
    // switch), and the local methods give their light answers.
    consent::LiteConfig lc;
    lc.clock = o_.clock;
    lc.link = late_;
    lc.version = o_.version;
    // An unknown idle time becomes zero here, which reads the same as input this very moment. The
    // presence_idle hook below returns a flag as well: {0, false} is unknown, {0, true} is truly
    // no idle time.
    lc.idle = [] {
      auto t = power::IdleTime();
      return t ? *t : std::chrono::nanoseconds(0);
    };
    lc.presence_idle = []() -> std::pair<std::chrono::nanoseconds, bool> {
      auto t = power::IdleTime();
      if (!t) return {std::chrono::nanoseconds(0), false};
      return {*t, true};
    };
    lc.link_state = [weak] {
      auto r = weak.lock();
      return r ? r->LinkState() : std::string("off");
    };
    lc.pause_hands = [weak](const std::string& who, const std::string&) {
      if (auto r = weak.lock()) r->PauseHands(who, "hands");
    };
    lite_ = std::make_shared<consent::Lite>(std::move(lc));
    // Ends the light build as a success. mgr_ and cons_ stay null and built_ stays false, so
    // everything past this point may rely on a manager.
    return {};
  }
  // The subscriptions are made before the machine, whose on_item callback reaches the phones that
  // follow a transcript.
  mgr_ = std::move(*m);
  BuildSubs();

  workbench::MachineConfig mc;
  mc.away = hooks.away ? hooks.away : [](const std::string&) { return false; };
  mc.auto_seat = hooks.auto_seat ? hooks.auto_seat : [](const std::string&) { return false; };
  mc.on_audit = hooks.on_audit;
  mc.on_needs_you = [weak](const workbench::Approval& a) {
    if (auto r = weak.lock()) r->OnNeedsYou(a);
  };
  mc.on_gone = [weak](const std::string& pending_id, const std::string& sid, const std::string& reason) {
    if (auto r = weak.lock()) r->OnGone(pending_id, sid, reason);
  };
  mc.on_item = [weak](const std::string& sid, const workbench::Item& item) {
    if (auto r = weak.lock()) r->OnTranscriptItem(sid, item);
  };
  mach_ = workbench::NewMachine(*mgr_, std::move(mc));
  // The tap before the consent, so that the sessions taken back at start reach it too.
  if (auto st = BuildCompanion(); !st) {
    mach_->Close();
    mgr_->Close();
    return st;
  }

  // Checked only now because a light room, which has already returned, does not need the slot.
  if (!o_.consent) {
    mach_->Close();
    mgr_->Close();
    return base::Fail("core: Workbench needs the consent's slot");
  }
  ConsentInputs in;
  in.node = o_.node;
  in.hands = o_.hands;
  in.manager = mgr_.get();
  in.machine = mach_;
  in.dir = o_.dir;
  in.secrets = o_.secrets;
  in.clock = o_.clock;
  in.executor = o_.executor;
  in.log = o_.log;
  in.version = o_.version;
  // The line is added after Build, by EnableWorkbenchLink. Until then this answers "off" and the
  // paired count below is 0.
  in.link_state = [weak] {
    auto r = weak.lock();
    return r ? r->LinkState() : std::string("off");
  };
  in.paired = [weak] {
    auto r = weak.lock();
    return r ? r->Paired() : 0;
  };
  in.pause_hands = [weak](const std::string& why, const std::string& scope) {
    if (auto r = weak.lock()) r->PauseHands(why, scope);
  };
  in.on_stop = [weak](const std::string& reason) {
    if (auto r = weak.lock()) r->OnConsentStop(reason);
  };
  in.on_seat = [weak](const std::string& sid) {
    if (auto r = weak.lock()) r->OnSeat(sid);
  };
  in.phone_fresh = [weak](const std::shared_ptr<consent::ConsentPhone>& p) {
    if (auto r = weak.lock()) r->PhoneFresh(p);
  };
  in.link = late_;
  in.wipe_watch = [weak](const std::string& sid) {
    auto r = weak.lock();
    if (r && r->co_) r->co_->Tap()->Wipe(sid);
  };
  in.on_read_grants = [weak] {
    if (auto r = weak.lock()) r->OnReadGrants();
  };
  in.label = [weak](const std::string& device) {
    auto r = weak.lock();
    return r ? r->DeviceLabel(device) : std::string();
  };
  // Finish also takes the last run's sessions back: seats checked against the sealed list, what
  // still runs reattached, the machine seeded, the seat list pruned.
  auto fam = o_.consent->Finish(in);
  // The Companion stops first, since it holds the machine and a bare pointer to the manager that
  // are closed after it.
  if (!fam) {
    co_->Stop();
    mach_->Close();
    mgr_->Close();
    return base::Fail(fam.error());
  }
  consent_family_ = *fam;
  cons_ = consent_family_->Consent();
  // From here on the steps use cons_, so none of them can move above its assignment.
  BuildDrafts();

  // Holds a bare pointer to the manager, so Shutdown closes the shell hooks before the manager.
  shell_ = std::make_shared<workbench::ShellHooks>(mgr_.get(), o_.clock);
  shell_->Attach(*mgr_);
  // Must come before BuildMissions: it puts the repository reads into the consent's mission slot,
  // which the mission handler then takes over. Swapped, the reads would replace that handler.
  BuildReads();
  BuildMissions();
  // The phones hear nothing of what the sessions taken back at start reported while the room was
  // still being built.
  built_ = true;
  return {};
}

// Listed in both forms: a face that reads it asks wb.state, which says why a light room cannot start
// sessions, and the CLI hears the light room's own refusal instead of "not part of this node".
void Room::AddFeatures(std::vector<std::string>& f) { f.push_back("workbench"); }

void Room::ClientGone(const rpc::ClientInfo& c, bool) { DropClient(c.id); }

void Room::SignedIn(const core::SignInChange& change) {
  // The consent signs the old account out first, then the line binds to the new atom.
  if (consent_family_) consent_family_->SignedIn(change);
  if (line_) line_->Bind(change.atom_id);
}
// The other way round from SignedIn: the line is told before the consent.
void Room::SignedOut(core::SignOutKind kind) {
  if (line_) line_->SignedOut();
  if (consent_family_) consent_family_->SignedOut(kind);
}

// Narrows the line's state to three words. A held line in any state but "open" reads "connecting",
// even if State() itself says "off"; LinkState below gives the state unchanged.
std::string Room::RelayWord() const {
  if (!line_ || !line_->Held()) return "off";
  return line_->State() == "open" ? "open" : "connecting";
}
std::string Room::LinkState() const { return line_ ? line_->State() : "off"; }
int Room::Paired() const { return line_ ? line_->Paired() : 0; }

// Succeeds without making a line when there is neither an address nor a resolver, or when the room
// has neither a consent nor a light responder. Line() is then null, and callers have to test it.
base::Status Room::EnableWorkbenchLink(WorkbenchLinkOptions o) {
  if (o.relay_url.empty() && !o.resolve) return {};
  if (!cons_ && !lite_) {
    if (o_.log)
      o_.log->Info("workbench", "the phone link stays off: Workbench is not running on this laptop");
    return {};
  }
  // With only a resolver there is no address to check yet.
  if (!o.relay_url.empty()) {
    if (auto st = wblink::CheckURL(o.relay_url, o.allow_plain_loopback); !st) return st;
  }
  if (!o.auth || o.dir.empty() || (!o.sealer && !o.secrets))
    return base::Fail("core: the phone link needs Auth, Dir and a way to seal the pairing store");
  std::weak_ptr<Room> weak = weak_from_this();
  // The room owns the line, so each hook holds the room weakly. The consent and the light
  // responder are fetched per call; a given room has only one of them, and the other hook returns
  // null.
  LineHooks h;
  h.consent = [weak] {
    auto r = weak.lock();
    return r ? r->cons_ : nullptr;
  };
  h.lite = [weak] {
    auto r = weak.lock();
    return r ? r->lite_ : nullptr;
  };
  h.hands = [weak] {
    auto r = weak.lock();
    return r ? r->o_.hands : nullptr;
  };
  h.late = late_;
  h.tool_call = [weak](std::string_view raw) {
    if (auto r = weak.lock(); r && r->co_) r->co_->OnToolCall(raw);
  };
  h.detached = [weak](const std::shared_ptr<consent::ConsentPhone>& ph) {
    if (auto r = weak.lock()) r->DropPhoneChannel(ph);
  };
  h.event = [weak](const std::string& name, const nlohmann::json& fields) {
    if (auto r = weak.lock()) r->OnLinkEvent(name, fields);
  };
  h.paired = [weak] {
    if (auto r = weak.lock()) r->EnableAfterPair();
  };
  h.companion_want = [weak] {
    auto r = weak.lock();
    return r && r->CompanionWant();
  };
  h.status = [weak] {
    if (auto r = weak.lock()) r->PublishStatus();
  };
  h.relay_up = [weak] {
    if (auto r = weak.lock()) r->PushL0();
  };
  line_ = std::make_shared<WbLine>(std::move(h), std::move(o), o_.clock, o_.log);
  return {};
}

// Runs before the consent and the line exist, so the Companion gets the consent through its slot
// and the line through callbacks. While there is no line, sending and relay_up answer false and
// the atom is empty.
base::Status Room::BuildCompanion() {
  std::weak_ptr<Room> weak = weak_from_this();
  CompanionDeps d;
  d.sessions = mgr_.get();
  d.machine = mach_;
  d.consent = std::make_shared<SlotConsent>(o_.consent);
  d.clock = o_.clock;
  d.executor = o_.executor;
  d.log = o_.log;
  d.git = [](const std::string& dir, const std::vector<std::string>& args) {
    return workbench::DefaultGit(dir, args);
  };
  d.send = [weak](const std::string& type, const std::string& body) {
    auto r = weak.lock();
    return r && r->line_ && r->line_->SendRaw(type, body);
  };
  d.relay_up = [weak] {
    auto r = weak.lock();
    return r && r->line_ && r->line_->RelayUp();
  };
  d.atom = [weak] {
    auto r = weak.lock();
    return r && r->line_ ? r->line_->Atom() : std::string();
  };
  d.event = [weak](const std::string& name, const nlohmann::json& data) {
    auto r = weak.lock();
    if (!r) return;
    if (auto n = r->node_.lock()) n->EmitRaw(name, data.dump());
  };
  // Only a repository grant counts as known; the id of any other folder grant is answered false.
  d.grant_known = [weak](const std::string& grant) {
    auto r = weak.lock();
    return r && r->RepoGrantFolder(grant).has_value();
  };
  d.on_read_grants = [weak] {
    if (auto r = weak.lock()) r->OnReadGrants();
  };
  auto co = Companion::Build(std::move(d));
  if (!co) return base::Fail(co.error());
  co_ = *co;
  return {};
}

bool Room::CompanionWant() { return co_ && co_->Want(); }

// The task holds the Companion weakly, so a queued push does nothing once the Companion is gone.
// Without an executor it runs on the caller's own thread.
void Room::PushL0() {
  if (!co_) return;
  std::weak_ptr<Companion> weak = co_;
  auto task = [weak] {
    if (auto c = weak.lock()) c->PushL0();
  };
  if (o_.executor) {
    o_.executor->Post(std::move(task));
  } else {
    task();
  }
}

// Spawned on the line, so it can run after Shutdown has begun; the shut_ test stops it then.
// Without a line there is nothing to re-evaluate, and nothing is pushed either.
void Room::OnReadGrants() {
  if (!line_) return;
  std::weak_ptr<Room> weak = weak_from_this();
  line_->Spawn([weak] {
    auto r = weak.lock();
    if (!r || r->shut_) return;
    r->line_->Eval();
    if (r->co_) r->co_->PushL0();
  });
}
// Somebody has to call `done`. It goes to the consent or to the light responder, whichever this
// room has, and with neither it is called at once so that the caller is not left waiting.
void Room::Sleep(std::function<void()> done) {
  if (consent_family_) {
    consent_family_->Sleep(std::move(done));
  } else if (lite_) {
    lite_->Sleep(done);
  } else {
    done();
  }
}
void Room::Wake() {
  if (consent_family_) consent_family_->Wake();
  if (lite_) lite_->Wake();
}
void Room::ScreenLocked() {
  if (consent_family_) consent_family_->ScreenLocked();
  if (lite_) lite_->SetLocked(true);
}
void Room::ScreenUnlocked() {
  if (consent_family_) consent_family_->ScreenUnlocked();
  if (lite_) lite_->SetLocked(false);
}

// The scope argument is ignored: whatever the caller names, this pauses the hands only. The reason
// goes along twice, as the word HandsPauseReason makes of it and as it came.
void Room::PauseHands(const std::string& reason, const std::string&) {
  if (o_.hands) o_.hands->Pause(HandsPauseReason(reason), "hands", reason, nullptr);
}

void Room::OnConsentStop(const std::string& reason) {
  // Answers held for the Companion and folder watches never outlive remote access; the status
  // changes only at sign-out.
  if (co_) {
    co_->DropAnswers();
    co_->Repo()->EndAll(reason);
  }
  // Drafts and read asks are dropped as "paused" whatever the reason was; after "signed_out" the
  // folder watches end with "signed_out", but these still with "paused".
  if (drafts_) drafts_->Drop("paused");
  if (asks_) asks_->Drop("", "paused");
  if (reason != "signed_out") return;
  std::weak_ptr<core::Node> node = node_;
  auto publish = [node] {
    if (auto n = node.lock()) n->Publish();
  };
  // Posted where possible, so that the node does not publish from inside the consent's own
  // callback.
  if (o_.executor) {
    o_.executor->Post(publish);
  } else {
    publish();
  }
}

void Room::Shutdown() {
  // The exchange lets one caller through. A second one returns at once, even if the first is still
  // closing parts, so its return does not mean that the room is down.
  if (shut_.exchange(true)) return;
  // The line first: its channels close with "shutdown" while the consent still hears them.
  if (line_) line_->Shutdown();
  if (co_) co_->Stop();
  DropClient(0);
  // The uploads come from the constructor and are never null; the other parts are tested because a
  // light room lacks most of them.
  uploads_->Close();
  if (lives_) lives_->EndAll();
  if (subs_) subs_->Close();
  // Machine, consent and shell hooks all work on the manager, so it closes last.
  if (mach_) mach_->Close();
  if (cons_) cons_->Close();
  if (shell_) shell_->Close();
  if (mgr_) mgr_->Close();
}

// Joins the room to the node only after both the room and its link were accepted. On an earlier
// error the node never learns of the room, and no stop callback is registered.
base::Status SetUpWorkbench(Kit& kit) {
  WorkbenchOptions o;
  o.dir = kit.config_dir;
  o.run_dir = kit.socket_dir;
  o.protected_places = {kit.socket_dir, kit.token_file};
  // Without a cache folder this stays empty, and Build then leaves the git work folder at its
  // default.
  if (!kit.cache_dir.empty()) o.git_work_dir = kit.cache_dir + "/git-reads";
  o.quivctl = kit.quivctl;
  o.tmux_source = kit.wb_tmux;
  o.claude_bin = kit.wb_claude_bin;
  o.shell_breaker_ms = kit.wb_shell_breaker_ms;
  // The folders that let the hooks find this daemon's socket folder.
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    if (const char* v = std::getenv(name); v && *v) o.hook_env[name] = v;
  }
  o.node = kit.node;
  o.hands = kit.hands;
  o.consent = kit.consent_slot;
  o.secrets = kit.secrets;
  o.clock = kit.rig_clock ? kit.rig_clock : kit.clock;
  o.flush_clock = kit.clock;
  o.executor = kit.executor;
  o.log = kit.log;
  o.emit_to = kit.emit_to;
  auto room = Room::Enable(std::move(o));
  if (!room) return base::Fail(room.error());
  WorkbenchLinkOptions lo;
  lo.relay_url = kit.wb_relay_url;
  lo.resolve = kit.wb_resolve;
  lo.allow_plain_loopback = kit.wb_allow_plain_loopback;
  if (auto mem = kit.memory) {
    std::weak_ptr<session::Memory> wm = mem;
    // The token is read at each call, so a sign-in or sign-out after start is seen. No memory, no
    // credentials and an empty token all give {"", false}. With no session memory in the kit, auth
    // stays unset and a configured link is refused.
    lo.auth = [wm]() -> std::pair<std::string, bool> {
      auto m = wm.lock();
      auto c = m ? m->GetCreds() : std::nullopt;
      if (!c || c->token.empty()) return {"", false};
      return {c->token, true};
    };
  }
  lo.dir = kit.config_dir;
  lo.secrets = kit.secrets;
  char host[256] = {0};
  // One byte is held back because gethostname may leave a cut-off name without its end; the zeroed
  // array then still ends the string after 255 characters. If the call fails, the label is left as
  // it was.
  if (::gethostname(host, sizeof host - 1) == 0) lo.label = host;
  if (auto st = (*room)->EnableWorkbenchLink(std::move(lo)); !st)
    return base::Fail(base::Error::WithPayload(st.error().Text(), LinkRefusal{}));
  // Watch live reaches the phones through the line, when there is one.
  if ((*room)->Line()) {
    auto wl = WatchLineOf((*room)->Line());
    kit.phone_line = [wl] { return wl; };
  }
  // Past the last step that can fail. The stop callback below holds the room strongly, and shut_
  // makes the second of the two stops do nothing.
  kit.node->AddModule(*room);
  // The Node's shutdown stops the room; this is the same stop for a run that never reached it.
  kit.on_stop([r = *room] { r->Shutdown(); });
  return {};
}

}  // namespace quiv::families
