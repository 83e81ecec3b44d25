/*
 * Builds a node's status, feature list and settings answers from three sources: its own facts, the
 * store and the modules added to it. A change reaches clients through Publish, which encodes a
 * fresh status, compares it with the text last sent and emits it on the wire. Hold and Release
 * bracket a group of changes so that they end in one comparison. Settings cross between the
 * contract's records and the store's types as JSON, in both directions. Wiring comes first: the
 * module list is read without a lock, so it must be complete before calls start.
 */
#include "internal/core/node.h"

#include <algorithm>

#include "internal/buildid/buildid.h"
#include "internal/core/linkproxy.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::core {

namespace {

nodeapi::SanctuaryLanding LandingRecord(const Landing& l) {
  return nodeapi::SanctuaryLanding{l.name, l.masked_email, l.confirmed};
}

// A record decoded from the store's JSON: the store speaks the local API's shapes.
template <class T>
base::Result<T> FromStoreJson(const nlohmann::json& j) {
  // A failed decode becomes an error that names the store, so the caller never sees a half-filled
  // record.
  T out;
  if (auto st = nodeapi::DecodeValue(j, &out, nodeapi::DecodeMode::kLenient); !st)
    return base::Fail("core: the settings store gave an unexpected shape: " + st.error().Text());
  return out;
}

// A contract patch record as the store's patch: the store keeps its own reading (and its own texts)
// of what a patch may change.
template <class T>
nlohmann::json StoreJsonOf(const T& rec) {
  // With exceptions turned off, text that does not parse gives a discarded JSON value instead of a
  // throw.
  return nlohmann::json::parse(nodeapi::Encode(rec), nullptr, false);
}

}  // namespace

std::shared_ptr<Node> Node::New(Options o) {
  auto n = std::make_shared<Node>(std::move(o));
  // The callback holds the node weakly: the node owns the controller, so a strong capture would
  // form a cycle and neither would be freed. This also needs a node that is already shared, which
  // is why the controller is not made in the constructor.
  std::weak_ptr<Node> weak = n;
  n->pres_ = NewPresence(presence::Config{n->pres_clk_, n->links_, n->o_.executor, [weak] {
                                            if (auto self = weak.lock()) self->Publish();
                                          }});
  return n;
}

// The clock default comes first because started_ and the skewed clock are both taken from it. An
// absent feature list gets the defaults, while an empty one is kept as it is. pres_ is still null
// when this returns; New fills it, and StatusRecord needs it.
Node::Node(Options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = clock::Real();
  if (!o_.features) o_.features = std::vector<std::string>{"presence", "diag"};
  started_ = o_.clock->Now();
  pres_clk_ = std::make_shared<clock::SkewedClock>(o_.clock);
  links_ = o_.links ? o_.links : std::make_shared<LinkProxy>(o_.executor);
}

void Node::AddModule(std::shared_ptr<Module> m) {
  if (m) modules_.push_back(std::move(m));
}

void Node::SetSession(SessionHooks hooks) { sess_ = std::move(hooks); }

void Node::KeyTurned(const Module* from, bool unlocked, std::string_view reason) {
  if (!registered_) return;
  EachModule([&](Module& m) {
    if (&m == from) return;
    if (unlocked)
      m.KeyUnlocked();
    else
      m.KeyLocked(reason);
  });
}

void Node::SetServer(std::shared_ptr<Wire> wire) {
  std::lock_guard<std::mutex> l(srv_mu_);
  srv_ = std::move(wire);
}

// Returns a copy of the pointer, so a caller keeps the wire alive while emitting even if SetServer
// swaps it, and srv_mu_ is free again by then.
std::shared_ptr<Wire> Node::Server() {
  std::lock_guard<std::mutex> l(srv_mu_);
  return srv_;
}

std::vector<std::string> Node::Features() {
  std::vector<std::string> f = *o_.features;
  std::vector<std::string> earned;
  EachModule([&](Module& m) { m.AddFeatures(earned); });
  // Photos are only ever asked for by the windows of direct messages and rooms.
  auto earned_has = [&](std::string_view n) {
    return std::find(earned.begin(), earned.end(), n) != earned.end();
  };
  // Done before the option names are joined in, so "avatars" given in the options stays.
  if (!earned_has("dm") && !earned_has("channels")) std::erase(earned, std::string("avatars"));
  // Families register in start-up order, but faces read the list in one fixed order whatever the
  // entry's steps are (the voice family earns "wake" before the memory family's name and "speak"
  // after the workbench's); a name outside the table keeps its family's place after the known ones.
  static constexpr std::string_view kOrder[] = {
      "chat",        "answer_cards", "keys",        "add_laptop",   "rooms",
      "comms",       "devices",      "health",      "drafts.email", "drafts.whatsapp",
      "notify",      "hands",        "watch_live",  "wake",         "memory_edit",
      "stream_post", "dm",           "channels",    "media",        "avatars",
      "pictures",    "calls",        "group_calls", "call_upgrade", "call_screen_send",
      "workbench",   "talk.sarvam",  "speak",       "talk.local"};
  // A known name ranks by its index, "chat" 0 and "talk.local" 28; an unknown one gets 29, the
  // table's size. Equal ranks keep their order because the sort is stable.
  auto rank = [](const std::string& n) {
    auto it = std::find(std::begin(kOrder), std::end(kOrder), n);
    return static_cast<size_t>(it - std::begin(kOrder));
  };
  std::stable_sort(earned.begin(), earned.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  f.insert(f.end(), std::make_move_iterator(earned.begin()), std::make_move_iterator(earned.end()));
  // A name given in the options and also earned by a family is advertised once.
  std::vector<std::string> out;
  for (auto& n : f)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  return out;
}

std::string Node::AuthState() {
  std::lock_guard<std::mutex> l(mu_);
  return auth_.state.empty() ? "signed_out" : auth_.state;
}

nodeapi::Status Node::StatusRecord() {
  nodeapi::Status s;
  s.contract = std::string(nodeapi::kContractVersion);
  s.daemon_version = std::string(buildid::kVersion);
  s.build = o_.build;
  s.network = "online";
  s.droplet.state = "unknown";
  s.talk.state = "idle";
  s.speak.state = "idle";

  StatusFacts facts;
  {
    std::lock_guard<std::mutex> l(mu_);
    facts.auth_state = auth_.state.empty() ? "signed_out" : auth_.state;
    facts.asleep = asleep_;
    facts.faces = faces_;
    s.auth.state = facts.auth_state;
    // An expired session still shows its atom but not its landing, which is hidden as soon as the
    // state leaves signed_in.
    if (auth_.atom && (facts.auth_state == "signed_in" || facts.auth_state == "expired"))
      s.auth.atom = AtomRecord(*auth_.atom);
    if (auth_.landing && facts.auth_state == "signed_in") s.auth.landing = LandingRecord(*auth_.landing);
  }

  // The presence controller, the store and the modules each take their own lock only.
  PresenceState ps = pres_->State();
  s.presence.panel_visible = ps.panel_showing && facts.faces > 0;
  s.presence.asleep = facts.asleep;
  s.presence.face_attached = facts.faces > 0;
  s.presence.declared = ps.declared;
  s.presence.link = ps.link;
  auto wins = ps.windows;
  // Publish compares encoded text, so the same windows in another order would otherwise count as a
  // change.
  std::sort(wins.begin(), wins.end(),
            [](const PresenceWindow& a, const PresenceWindow& b) { return a.window_id < b.window_id; });
  for (const auto& w : wins) s.presence.windows.push_back({w.window_id, w.room, w.visible, w.focused});

  s.talk.mode = "sarvam";
  if (o_.store) {
    store::Store::TalkView talk = o_.store->Talk();
    s.talk.mode = std::move(talk.voice_mode);
    s.speak.read_aloud = talk.read_aloud;
  }
  // Modules run last and may overwrite what was set above; where two set the same member, the one
  // added later wins.
  EachModule([&](Module& m) { m.AddStatus(s, facts); });
  return s;
}

nlohmann::json Node::Status() {
  return nlohmann::json::parse(nodeapi::Encode(StatusRecord()), nullptr, false);
}

void Node::Publish() {
  auto srv = Server();
  if (!srv) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (holds_ > 0) return;
  }
  // Modules are told before the comparison, so they hear of a publication even when the text
  // proves unchanged. pub_mu_ is not taken yet; AddStatus runs with it held, so an AddStatus that
  // called Publish on the same thread would deadlock.
  EachModule([](Module& m) { m.Published(); });
  std::lock_guard<std::mutex> p(pub_mu_);
  std::string text = nodeapi::Encode(StatusRecord());
  {
    std::lock_guard<std::mutex> l(mu_);
    if (text == last_sent_) return;
    last_sent_ = text;
  }
  // Emitted under the publication lock so that two publications leave in the order they compared.
  srv->Emit(nodeapi::event::StatusChanged::kName, rpc::Reply::Raw(std::move(text)));
}

void Node::Hold() {
  std::lock_guard<std::mutex> l(mu_);
  ++holds_;
}

// With two holds open, the first call takes 2 to 1 and stays silent, the second reaches 0 and
// publishes. An extra call leaves the count at 0 and still publishes. mu_ is let go first because
// Publish takes it again.
void Node::Release() {
  bool publish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (holds_ > 0) --holds_;
    publish = holds_ == 0;
  }
  if (publish) Publish();
}

nodeapi::HelloResult Node::Hello(const rpc::ClientInfo&) {
  nodeapi::HelloResult h;
  h.contract = std::string(nodeapi::kContractVersion);
  h.daemon.version = std::string(buildid::kVersion);
  h.daemon.build = o_.build;
  h.daemon.platform = nodeapi::PlatformWord();
  for (auto& f : Features()) h.features.emplace_back(std::move(f));
  h.status = StatusRecord();
  return h;
}

std::string Node::HelloText(const rpc::ClientInfo& client) { return nodeapi::Encode(Hello(client)); }

nodeapi::DiagInfoResult Node::DiagInfo() {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->Now() - started_).count();
  nodeapi::DiagInfoResult d;
  d.build = o_.build;
  d.build_tags = o_.build_tags;
  d.daemon_version = std::string(buildid::kVersion);
  d.contract = std::string(nodeapi::kContractVersion);
  d.platform = nodeapi::PlatformWord();
  d.socket_path = o_.socket_path;
  // A clock set back to before the start would give a negative uptime; it reads 0 instead.
  d.uptime_s = std::max<int64_t>(0, up);
  if (!o_.droplet_override.empty()) d.droplet_override = o_.droplet_override;
  return d;
}

base::Result<nodeapi::Settings> Node::SettingsRecord() {
  if (!o_.store) return base::Fail("core: no settings store");
  return FromStoreJson<nodeapi::Settings>(store::ToJson(o_.store->Settings()));
}

// The answer is built from what the store returns after the write, not from the patch. Marking a
// decode error kErrInvalidValue is what makes StoreErr answer it as invalid params.
base::Result<nodeapi::Settings> Node::PatchSettings(const nodeapi::SettingsPatch& patch) {
  if (!o_.store) return base::Fail("core: no settings store");
  auto p = store::SettingsPatchFromJson(StoreJsonOf(patch));
  // A patch that does not decode is the caller's fault, like a refused value.
  if (!p) return base::Fail(p.error().Mark(store::kErrInvalidValue));
  auto s = o_.store->PatchSettings(*p);
  if (!s) return base::Fail(s.error());
  return FromStoreJson<nodeapi::Settings>(store::ToJson(*s));
}

base::Result<nodeapi::NotifyPrefs> Node::NotifyRecord() {
  if (!o_.store) return base::Fail("core: no settings store");
  return FromStoreJson<nodeapi::NotifyPrefs>(store::ToJson(o_.store->NotifyPrefs()));
}

base::Result<nodeapi::NotifyPrefs> Node::PatchNotify(const nodeapi::NotifyPrefsPatch& patch) {
  if (!o_.store) return base::Fail("core: no settings store");
  auto p = store::NotifyPrefsPatchFromJson(StoreJsonOf(patch));
  if (!p) return base::Fail(p.error().Mark(store::kErrInvalidValue));
  auto s = o_.store->PatchNotifyPrefs(*p);
  if (!s) return base::Fail(s.error());
  return FromStoreJson<nodeapi::NotifyPrefs>(store::ToJson(*s));
}

// The error's mark picks the answer. Disk-full and unmarked errors are both sent as retryable,
// with the store's text kept.
base::Error Node::StoreErr(const base::Error& e) {
  if (e.Is(store::kErrInvalidValue)) return rpc::MakeInvalidParams(e.Text()).ToBase();
  const char* reason = e.Is(store::kErrDiskFull) ? "disk_full" : "internal";
  return rpc::MakeFail(reason, e.Text(), true).ToBase();
}

}  // namespace quiv::core
