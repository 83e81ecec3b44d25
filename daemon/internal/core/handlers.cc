// The gate, the handler table and the handlers the Node serves itself.
#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/unicode_space.h"
#include "internal/core/node.h"

namespace quiv::core {

namespace {

using rpc::Call;
namespace m = nodeapi::method;
namespace ev = nodeapi::event;

// The longest a HoldForCall hold lasts when the after-reply action has not released it first.
constexpr auto kHoldLimit = std::chrono::seconds(2);

// A handler's params decoded as the contract's record, without the record's checks: for handlers whose
// values are judged by their own rules (the settings store's).
template <class T>
base::Result<T> DecodeTypesOnly(const Call& c) {
  T p;
  if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
    return base::Fail(rpc::MakeInvalidParams(st.error().Text()).ToBase());
  return p;
}

}  // namespace

// A name the catalogue does not know is refused while signed out, because FindMethod gives null
// for it; hello passes without a lookup.
bool Node::SignedOutAllowed(std::string_view method) {
  if (method == "hello") return true;
  const nodeapi::MethodInfo* info = nodeapi::FindMethod(method);
  return info && info->Has(nodeapi::kMarkSignedOut);
}

bool Node::GestureMarked(std::string_view method) {
  const nodeapi::MethodInfo* info = nodeapi::FindMethod(method);
  return info && info->Has(nodeapi::kMarkGesture);
}

bool Node::GesturePresent(const std::string& params) {
  // Exceptions are off, so malformed or empty text gives a discarded value and the answer false
  // instead of a throw. {"gesture":{"kind":"hold"}} passes; {"gesture":"hold"} does not, since the
  // gesture must be an object.
  auto j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto g = j.find("gesture");
  if (g == j.end() || !g->is_object()) return false;
  auto k = g->find("kind");
  if (k == g->end() || !k->is_string()) return false;
  const auto& kind = k->get_ref<const std::string&>();
  return kind == "hold" || kind == "shortcut";
}

base::Status Node::Gate(const rpc::Call& call) {
  const std::string& method = call.Method();
  // Sign-in is judged first, so a call refused here touches no module and is not asked for a
  // gesture.
  if (AuthState() != "signed_in" && !SignedOutAllowed(method))
    return rpc::Fail("not_signed_in", method + " needs a signed-in sanctuary");
  // Calls that do not count as use: the modules are not told Touched for these, nor for any diag.
  // method. A call refused below for want of a gesture has already touched them.
  static const std::set<std::string_view> no_touch = {"hello",      "key.state",    "node.info",
                                                      "status.get", "presence.set", "room.presence"};
  if (!no_touch.count(method) && !method.starts_with("diag.")) EachModule([](Module& mod) { mod.Touched(); });
  // Every method the catalogue marks G needs the atom's own hold or shortcut; a family may ask more of
  // the gesture as a second check of its own (dm.share's hold, key.forget's long hold).
  if (GestureMarked(method) && !GesturePresent(call.Params()))
    return rpc::Fail("gesture_required", "a send needs the atom's own hold or shortcut");
  return {};
}

// Takes one hold now and gives it back exactly once, after the reply or when kHoldLimit has
// passed, whichever comes first.
void Node::HoldForCall(rpc::Call& call) {
  Hold();
  // Both copies of release share this flag. The first exchange returns false and releases; the
  // second finds true and returns, so the Node's holds are not released twice for one call.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Weak, so that a pending timer does not keep the Node alive.
  std::weak_ptr<Node> weak = weak_from_this();
  auto release = [weak, once] {
    if (once->exchange(true)) return;
    if (auto self = weak.lock()) self->Release();
  };
  call.After(release);
  o_.clock->AfterFunc(kHoldLimit, release);
}

// The first module with an answer wins, so the order of modules_ decides if several could report a
// link.
std::optional<LinkFacts> Node::LinkOf() {
  for (const auto& mod : modules_)
    if (auto f = mod->Link()) return f;
  return std::nullopt;
}

std::optional<std::string> Node::KeyStateOf() {
  for (const auto& mod : modules_)
    if (auto k = mod->KeyStateWord()) return k;
  return std::nullopt;
}

base::Status Node::RoomGate(const std::string& room) {
  const nodeapi::RoomInfo* row = nodeapi::FindRoom(room);
  // A room without a catalogue row is let through; the checks below run in order and the first
  // refusal is the answer.
  if (!row) return {};
  auto features = Features();
  if (std::find(features.begin(), features.end(), row->feature) == features.end())
    return rpc::Fail("not_found", "this laptop does not carry the " + room + " room");
  std::optional<LinkFacts> link = LinkOf();
  // With no link facts at all the Companion checks are skipped, but a secure room is still refused
  // below. A link in state "none" is refused before its cloud flag is looked at.
  if (row->companion && link) {
    if (link->state == "none")
      return rpc::Fail("needs_companion",
                       "the " + room + " room needs the Companion, and none is connected on this laptop");
    if (row->droplet && link->cloud)
      return rpc::Fail(
          "needs_companion",
          "the " + room + " room lives on your own droplet; the cloud Companion does not carry it");
  }
  if (row->secure && (!link || !link->secure))
    return rpc::Fail("insecure_link", "the " + room + " room opens only over the encrypted link");
  if (row->keyed) {
    std::optional<std::string> ks = KeyStateOf();
    // Only these two words refuse. Any other key state passes, and so does none, which is the case
    // when no module reports one.
    if (ks && (*ks == "locked" || *ks == "mismatch"))
      return rpc::Fail("key_locked", "unlock the key to open the " + room + " room");
  }
  return {};
}

void Node::Register(const std::vector<std::string>& catalogue) {
  auto srv = Server();
  // SetServer has to come first: without a server nothing is bound and registered_ is left as it
  // was.
  if (!srv) return;
  Binder b([srv](std::string method, rpc::Handler h) { srv->Register(std::move(method), std::move(h)); },
           weak_from_this());
  BindOwn(b);
  BindAuth(b);
  BindDiag(b);
  if (o_.build == "test") BindTestRig(b);
  // A module binds after the Node's own handlers, so a family may replace one of the Node's by
  // binding the same name.
  EachModule([&](Module& mod) { mod.Bind(b); });
  // Runs after every module has bound, so Has sees their methods and the placeholder goes only to
  // names nobody serves. Each of those then answers not_available_yet instead of being unknown to
  // the server.
  for (const auto& method : catalogue) {
    if (method == "hello" || b.Has(method)) continue;
    b.Placeholder(method, "not_available_yet");
  }
  // Bound leaves placeholders out, so Built lists only methods with a real handler.
  built_.assign(b.Bound().begin(), b.Bound().end());
  registered_ = true;
}

std::vector<std::string> Node::Built() const { return built_; }

// Sends the event after the reply. Given settings go out as they are; with nullopt the whole
// record is read when the action runs, and no event is sent if that read fails. The publish step
// does not depend on either.
void Node::AnnounceSettings(rpc::Call& call, std::optional<nodeapi::Settings> settings, bool publish) {
  std::weak_ptr<Node> w = weak_from_this();
  call.After([w, settings = std::move(settings), publish] {
    auto n = w.lock();
    if (!n) return;
    if (settings) {
      n->Emit<ev::SettingsChanged>(*settings);
    } else if (auto all = n->SettingsRecord()) {
      n->Emit<ev::SettingsChanged>(*all);
    }
    if (publish) n->Publish();
  });
}

void Node::BindOwn(Binder& b) {
  // The binder keeps the Node alive for the length of a call, so a raw pointer is safe inside.
  Node* n = this;

  b.Bind<m::NodeInfo>([n](Call& c, m::NodeInfo::Params&) -> Out<m::NodeInfo> {
    nodeapi::HelloResult h = n->Hello(c.Client());
    return nodeapi::NodeInfoResult{std::move(h.contract),
                                   {h.daemon.version, h.daemon.build, h.daemon.platform},
                                   std::move(h.features),
                                   std::move(h.status),
                                   std::nullopt};
  });
  b.Bind<m::StatusGet>([n](Call&, m::StatusGet::Params&) -> Out<m::StatusGet> { return n->StatusRecord(); });
  b.Bind<m::PresenceSet>([n](Call& c, m::PresenceSet::Params& p) -> Out<m::PresenceSet> {
    n->HoldForCall(c);
    std::string declared = n->pres_->SetPanel(p.panel_visible);
    if (p.panel_visible) n->EachModule([](Module& mod) { mod.PanelShown(); });
    return nodeapi::PresenceSetResult{declared};
  });
  b.Bind<m::RoomPresence>([n](Call& c, m::RoomPresence::Params& p) -> Out<m::RoomPresence> {
    n->HoldForCall(c);
    // An absent minimized counts as false.
    WindowFact w{p.window_id, p.room, p.visible, p.focused, p.minimized.value_or(false)};
    std::string declared;
    // The panel's visibility is set through presence.set, so here its report goes to the modules
    // only and the declared presence is read back unchanged by SetWindow. For other windows the
    // presence is updated first, so a module that reads it in WindowSeen finds the new state.
    if (w.window_id == "panel") {
      n->EachModule([&](Module& mod) { mod.WindowSeen(w); });
      declared = n->pres_->State().declared;
    } else {
      declared = n->pres_->SetWindow(w.window_id, w.room, w.visible, w.focused, w.minimized);
      n->EachModule([&](Module& mod) { mod.WindowSeen(w); });
    }
    n->IdleSync();
    return nodeapi::RoomPresenceResult{declared};
  });
  b.Bind<m::RoomOpen>([n](Call& c, m::RoomOpen::Params& p) -> Out<m::RoomOpen> {
    if (auto st = n->RoomGate(p.room); !st) return tl::unexpected(st.error());
    // "new" gets a random id of its own; any other choice shares the one window "rooms". The same
    // id goes into the reply and the event, so the caller can match them.
    std::string wid = p.window_or_default() == "new" ? "w-" + base::RandomHex(6) : "rooms";
    nodeapi::EventDataRoomNavigate nav{p.room, p.params, wid, "shell"};
    std::weak_ptr<Node> w = n->weak_from_this();
    // The event waits for the reply, so the caller learns the window id before the navigation is
    // announced. The Node is held weakly because the action runs after the handler has returned.
    c.After([w, nav = std::move(nav)] {
      if (auto self = w.lock()) self->Emit<ev::RoomNavigate>(nav);
    });
    return nodeapi::RoomOpenResult{wid, p.room};
  });
  b.Bind<m::RoomClose>([n](Call&, m::RoomClose::Params& p) -> Out<m::RoomClose> {
    // Presence forgets the window before the modules hear of it, and the idle state is synced
    // last, once all of them have dropped it.
    n->pres_->CloseWindow(p.window_id);
    n->EachModule([&](Module& mod) { mod.WindowClosed(p.window_id); });
    n->IdleClosed(p.window_id);
    n->IdleSync();
    return nodeapi::RoomCloseResult{};
  });
  b.Bind<m::SettingsGet>([n](Call&, m::SettingsGet::Params&) -> Out<m::SettingsGet> {
    auto s = n->SettingsRecord();
    if (!s) return tl::unexpected(StoreErr(s.error()));
    return s;
  });
  // The store judges a patch's values, with its own texts; the contract only its shape.
  b.BindOwn<m::SettingsSet>(
      [n](Call& c) -> Out<m::SettingsSet> {
        // This reads the call's raw params again, not the trimmed text that the reading below gave
        // the binder for its check.
        auto p = DecodeTypesOnly<m::SettingsSet::Params>(c);
        if (!p) return tl::unexpected(p.error());
        const nodeapi::SettingsPatch& patch = p->patch;
        // Judged before the patch is stored, so a refused switch to the local voice leaves every
        // setting as it was, including others in the same patch.
        if (patch.voice_mode && *patch.voice_mode == "local") {
          if (!n->local_ready_) return rpc::Fail("model_missing", "the local model is not on this machine");
          if (auto st = n->local_ready_(); !st) return tl::unexpected(st.error());
        }
        auto s = n->PatchSettings(patch);
        if (!s) return tl::unexpected(StoreErr(s.error()));
        // Modules hear of the patch only once it is stored, and before the reply; the settings
        // event follows after it.
        n->EachModule([&](Module& mod) { mod.SettingsChanged(patch); });
        n->AnnounceSettings(c, *s, true);
        return s;
      },
      [](const Call& c) -> base::Result<std::string> {
        // The texts the store trims are judged as it keeps them.
        auto j = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
        // Text that does not parse is not an object either, so it goes back untouched and the
        // binder and handler answer for it.
        if (!j.is_object() || !j.contains("patch") || !j["patch"].is_object()) return c.Params();
        for (const char* key : {"device_label", "mic_uid", "mic_name"}) {
          auto it = j["patch"].find(key);
          // Values that are not strings stay as they are. A device_label of "  Den " is judged as
          // "Den", so its length counts as 3 and not 6.
          if (it != j["patch"].end() && it->is_string())
            *it = std::string(base::TrimSpace(it->get<std::string>()));
        }
        return j.dump();
      });
  b.Bind<m::NotifyPrefsGet>([n](Call&, m::NotifyPrefsGet::Params&) -> Out<m::NotifyPrefsGet> {
    auto s = n->NotifyRecord();
    if (!s) return tl::unexpected(StoreErr(s.error()));
    return s;
  });
  b.BindOwn<m::NotifyPrefsSet>([n](Call& c) -> Out<m::NotifyPrefsSet> {
    auto p = DecodeTypesOnly<m::NotifyPrefsSet::Params>(c);
    if (!p) return tl::unexpected(p.error());
    auto s = n->PatchNotify(*p);
    if (!s) return tl::unexpected(StoreErr(s.error()));
    // The stored record holds the notification preferences alone, so nullopt makes the
    // announcement read the full settings; no publish is asked for.
    n->AnnounceSettings(c, std::nullopt, false);
    return s;
  });
}

// Until this is set, a settings patch that asks for the local voice is refused with model_missing.
void Node::SetLocalReady(std::function<base::Status()> ready) { local_ready_ = std::move(ready); }

void Node::BindDiag(Binder& b) {
  Node* n = this;
  b.Bind<m::DiagInfo>([n](Call&, m::DiagInfo::Params&) -> Out<m::DiagInfo> { return n->DiagInfo(); });
  b.Bind<m::DiagLogsTail>([n](Call&, m::DiagLogsTail::Params& p) -> Out<m::DiagLogsTail> {
    nodeapi::DiagLogsTailResult r;
    // Without a log the reply is an empty list, not an error. An absent level is passed to Tail as
    // empty text.
    if (n->o_.log) {
      std::string level = p.level ? p.level->str() : std::string();
      for (const auto& l : n->o_.log->Tail(static_cast<int>(p.lines_or_default()), level))
        r.lines.push_back({l.at, l.level, l.module, l.msg});
    }
    return r;
  });
}

}  // namespace quiv::core
