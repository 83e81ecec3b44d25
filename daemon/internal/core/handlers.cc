// The gate, the handler table and the handlers the Node serves itself.
#include <algorithm>
#include <array>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/core/node.h"
#include "internal/core/params.h"

namespace quiv::core {

namespace {

using rpc::Call;
using rpc::HandlerResult;

constexpr auto kHoldLimit = std::chrono::seconds(2);

// The placeholder local model while voice is not built.
nlohmann::json PlaceholderModel() {
  return {{"model_id", "whisper-base.en"}, {"state", "absent"}, {"size_bytes", 147964211}};
}
constexpr int64_t kModelSize = 147964211;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Propagates a Result's error out of a handler.
#define QUIV_TRY(var, expr)                             \
  auto var##_r = (expr);                                \
  if (!var##_r) return tl::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

struct GateRow {
  const char* room;
  const char* feature;
  bool secure, keyed, companion, droplet_only;
};

constexpr std::array<GateRow, 20> kRoomGate = {{
    {"circle", "rooms", false, false, false, false},
    {"constellation", "rooms", false, false, false, false},
    {"exchanges", "dm", false, true, false, false},
    {"spaces", "channels", false, true, false, false},
    {"companion", "chat", false, false, true, false},
    {"postbox", "rooms", true, true, true, false},
    {"agents", "rooms", true, false, true, true},
    {"connectors", "rooms", true, false, true, false},
    {"workbench", "workbench", true, false, true, true},
    {"hands", "hands", true, false, true, true},
    {"whispers", "rooms", false, false, true, false},
    {"memory", "rooms", true, true, true, false},
    {"stream", "rooms", true, true, true, false},
    {"news", "rooms", false, false, false, false},
    {"entertainment", "rooms", false, false, false, false},
    {"sky", "rooms", true, true, true, false},
    {"money", "rooms", true, true, true, false},
    {"health", "health", false, true, false, false},
    {"devices", "devices", false, false, false, false},
    {"mail", "comms", true, true, true, false},
}};

}  // namespace

bool Node::SignedOutAllowed(std::string_view m) {
  static const std::set<std::string_view> exact = {"hello",        "node.info",     "status.get",
                                                   "presence.set", "room.presence", "hands.pause"};
  if (exact.count(m)) return true;
  for (std::string_view p : {"auth.", "settings.", "talk.mode.", "talk.model.", "notify.prefs.", "diag."})
    if (StartsWith(m, p)) return true;
  return false;
}

bool Node::GesturePresent(const std::string& params) {
  auto j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto g = j.find("gesture");
  if (g == j.end() || !g->is_object()) return false;
  auto k = g->find("kind");
  if (k == g->end() || !k->is_string()) return false;
  const auto& kind = k->get_ref<const std::string&>();
  return kind == "hold" || kind == "shortcut";
}

rpc::Handler Node::NotBuilt(std::string reason) {
  return [reason = std::move(reason)](Call& c) -> HandlerResult {
    return rpc::Fail(reason, c.Method() + " is not built in this version");
  };
}

base::Status Node::Gate(const rpc::Call& call) {
  const std::string& m = call.Method();
  if (AuthState() != "signed_in" && !SignedOutAllowed(m))
    return rpc::Fail("not_signed_in", m + " needs a signed-in sanctuary");
  static const std::set<std::string_view> no_touch = {"hello",      "key.state",    "node.info",
                                                      "status.get", "presence.set", "room.presence"};
  if (!no_touch.count(m) && !StartsWith(m, "diag.") && fam_.keys) fam_.keys->Touch();
  if ((m == "drafts.bless" || m == "dm.share") && !GesturePresent(call.Params()))
    return rpc::Fail("gesture_required", "a send needs the atom's own hold or shortcut");
  return {};
}

void Node::HoldForCall(rpc::Call& call) {
  Hold();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Node> weak = weak_from_this();
  auto release = [weak, once] {
    if (once->exchange(true)) return;
    if (auto self = weak.lock()) self->Release();
  };
  call.After(release);
  o_.clock->AfterFunc(kHoldLimit, release);
}

base::Status Node::RoomGate(const std::string& room) {
  const GateRow* row = nullptr;
  for (const auto& r : kRoomGate)
    if (room == r.room) row = &r;
  if (!row) return {};
  auto features = Features();
  if (std::find(features.begin(), features.end(), row->feature) == features.end())
    return rpc::Fail("not_found", "this laptop does not carry the " + room + " room");
  std::optional<LinkSnapshot> snap;
  if (fam_.companion) snap = fam_.companion->Snapshot();
  if (row->companion && snap) {
    if (snap->state == "none")
      return rpc::Fail("needs_companion",
                       "the " + room + " room needs the Companion, and none is connected on this laptop");
    if (row->droplet_only && snap->cloud)
      return rpc::Fail(
          "needs_companion",
          "the " + room + " room lives on your own droplet; the cloud Companion does not carry it");
  }
  if (row->secure && (!snap || !snap->secure))
    return rpc::Fail("insecure_link", "the " + room + " room opens only over the encrypted link");
  if (row->keyed && fam_.keys) {
    std::string ks = fam_.keys->StateRecord().value("state", "");
    if (ks == "locked" || ks == "mismatch")
      return rpc::Fail("key_locked", "unlock the key to open the " + room + " room");
  }
  return {};
}

void Node::Register(const std::vector<std::string>& catalogue) {
  auto srv = Server();
  if (!srv) return;
  std::set<std::string> done;
  auto reg = [&](const std::string& m, rpc::Handler h) {
    srv->Register(m, std::move(h));
    done.insert(m);
  };
  reg_ = reg;
  RegisterOwn();
  if (!fam_.voice) RegisterVoicePlaceholders();
  RegisterAuth();
  RegisterDiag();
  if (o_.build == "test") RegisterTestRig();
  reg_ = nullptr;
  for (const auto& m : catalogue) {
    if (m == "hello" || done.count(m)) continue;
    srv->Register(m, NotBuilt("not_available_yet"));
  }
}

void Node::RegisterOwn() {
  std::weak_ptr<Node> weak = weak_from_this();
  auto self = [weak]() { return weak.lock(); };

  reg_("node.info", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    return rpc::Reply(n->Hello(c.Client()));
  });
  reg_("status.get", [self](Call&) -> HandlerResult {
    auto n = self();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    return rpc::Reply(n->Status());
  });
  reg_("presence.set", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(visible, p.Bool("panel_visible"));
    n->HoldForCall(c);
    std::string declared = n->pres_->SetPanel(visible.value_or(false));
    if (visible.value_or(false) && n->fam_.notifier) n->fam_.notifier->PanelShown();
    return rpc::Reply(nlohmann::json{{"declared", declared}});
  });
  reg_("room.presence", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(id, p.String("window_id"));
    QUIV_TRY(room, p.String("room"));
    QUIV_TRY(visible, p.Bool("visible"));
    QUIV_TRY(focused, p.Bool("focused"));
    QUIV_TRY(minimized, p.Bool("minimized"));
    std::string wid = id.value_or(""), rm = room.value_or("");
    if (wid.empty()) return rpc::InvalidParams("window_id is required");
    n->HoldForCall(c);
    std::string declared;
    if (wid == "panel") {
      if (n->fam_.windows)
        n->fam_.windows->Record(wid, rm, visible.value_or(false), focused.value_or(false),
                                minimized.value_or(false));
      declared = n->pres_->State().declared;
    } else {
      declared = n->pres_->SetWindow(wid, rm, visible.value_or(false), focused.value_or(false),
                                     minimized.value_or(false));
      if (n->fam_.windows)
        n->fam_.windows->Record(wid, rm, visible.value_or(false), focused.value_or(false),
                                minimized.value_or(false));
      if (n->fam_.idle) n->fam_.idle->Resync();
    }
    return rpc::Reply(nlohmann::json{{"declared", declared}});
  });
  reg_("room.open", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(room, p.String("room"));
    QUIV_TRY(params, p.Object("params"));
    QUIV_TRY(window, p.String("window"));
    if (!room || room->empty()) return rpc::InvalidParams("room is required");
    if (window && *window != "main" && *window != "new")
      return rpc::InvalidParams("window must be \"main\" or \"new\"");
    if (params) {
      for (const auto& [k, v] : params->items())
        if (!v.is_string()) return rpc::InvalidParams("params." + k + ": expected string");
    }
    if (auto st = n->RoomGate(*room); !st) return tl::unexpected(st.error());
    std::string wid = (window && *window == "new") ? "w-" + base::RandomHex(6) : "rooms";
    nlohmann::json ev = {{"room", *room}, {"window_id", wid}, {"source", "shell"}};
    if (params) ev["params"] = *params;
    std::weak_ptr<Node> w = n;
    c.After([w, ev] {
      if (auto n = w.lock()) n->Emit("room.navigate", ev);
    });
    return rpc::Reply(nlohmann::json{{"window_id", wid}, {"room", *room}});
  });
  reg_("room.close", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(id, p.String("window_id"));
    if (!id || id->empty()) return rpc::InvalidParams("window_id is required");
    n->pres_->CloseWindow(*id);
    if (n->fam_.windows) n->fam_.windows->Close(*id);
    if (n->fam_.idle) {
      n->fam_.idle->WindowClosed(*id);
      n->fam_.idle->Resync();
    }
    return rpc::Reply(nlohmann::json::object());
  });
  reg_("settings.get", [self](Call&) -> HandlerResult {
    auto n = self();
    if (!n || !n->o_.store) return rpc::Fail("internal", "no settings store");
    auto s = n->SettingsJson();
    if (!s) return tl::unexpected(StoreErr(s.error()));
    return rpc::Reply(*s);
  });
  reg_("settings.set", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n || !n->o_.store) return rpc::Fail("internal", "no settings store");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(patch, p.Object("patch"));
    if (!patch) return rpc::InvalidParams("patch is required");
    auto vm = patch->find("voice_mode");
    if (vm != patch->end() && vm->is_string() && vm->get<std::string>() == "local") {
      if (!n->fam_.voice) return rpc::Fail("model_missing", "the local model is not on this machine");
      if (auto st = n->fam_.voice->LocalReady(); !st) return tl::unexpected(st.error());
    }
    auto s = n->PatchSettingsJson(*patch);
    if (!s) return tl::unexpected(StoreErr(s.error()));
    if (n->fam_.voice) {
      auto ra = patch->find("read_aloud");
      if (ra != patch->end() && ra->is_boolean() && !ra->get<bool>()) n->fam_.voice->StopSpeaker();
      if (patch->contains("read_aloud_voice")) n->fam_.voice->ClearFallbackNotice();
    }
    std::weak_ptr<Node> w = n;
    nlohmann::json settings = *s;
    c.After([w, settings] {
      if (auto n = w.lock()) {
        n->Emit("settings.changed", settings);
        n->Publish();
      }
    });
    return rpc::Reply(std::move(settings));
  });
  reg_("notify.prefs.get", [self](Call&) -> HandlerResult {
    auto n = self();
    if (!n || !n->o_.store) return rpc::Fail("internal", "no settings store");
    auto s = n->NotifyJson();
    if (!s) return tl::unexpected(StoreErr(s.error()));
    return rpc::Reply(*s);
  });
  reg_("notify.prefs.set", [self](Call& c) -> HandlerResult {
    auto n = self();
    if (!n || !n->o_.store) return rpc::Fail("internal", "no settings store");
    QUIV_TRY(p, Params::Of(c.Params()));
    auto s = n->PatchNotifyJson(p.Json());
    if (!s) return tl::unexpected(StoreErr(s.error()));
    std::weak_ptr<Node> w = n;
    c.After([w] {
      auto n = w.lock();
      if (!n) return;
      if (auto all = n->SettingsJson()) n->Emit("settings.changed", *all);
    });
    return rpc::Reply(*s);
  });
}

void Node::RegisterVoicePlaceholders() {
  std::weak_ptr<Node> weak = weak_from_this();
  reg_("talk.mode.get", [weak](Call&) -> HandlerResult {
    auto n = weak.lock();
    std::string mode = (n && n->o_.store) ? n->o_.store->Settings().voice_mode : "sarvam";
    return rpc::Reply(nlohmann::json{{"mode", mode}, {"local_model", PlaceholderModel()}});
  });
  reg_("talk.mode.set", [weak](Call& c) -> HandlerResult {
    auto n = weak.lock();
    if (!n || !n->o_.store) return rpc::Fail("internal", "no settings store");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(mode, p.String("mode"));
    if (!mode) return rpc::InvalidParams("mode is required");
    if (*mode == "local") return rpc::Fail("model_missing", "the local model is not on this machine");
    auto s = n->PatchSettingsJson(nlohmann::json{{"voice_mode", *mode}});
    if (!s) return tl::unexpected(StoreErr(s.error()));
    nlohmann::json settings = *s;
    std::weak_ptr<Node> w = n;
    c.After([w, settings] {
      if (auto n = w.lock()) {
        n->Emit("settings.changed", settings);
        n->Publish();
      }
    });
    return rpc::Reply(
        nlohmann::json{{"mode", settings.value("voice_mode", *mode)}, {"local_model", PlaceholderModel()}});
  });
  for (const char* m : {"talk.model.status", "talk.model.cancel", "talk.model.delete"})
    reg_(m, [](Call&) -> HandlerResult { return rpc::Reply(PlaceholderModel()); });
  reg_("talk.model.download", [](Call& c) -> HandlerResult {
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(consent, p.Object("consent"));
    bool granted = false;
    bool right_size = false;
    if (consent) {
      auto g = consent->find("granted");
      granted = g != consent->end() && g->is_boolean() && g->get<bool>();
      auto sz = consent->find("size_bytes");
      right_size =
          sz != consent->end() && sz->is_number() && sz->get<double>() == static_cast<double>(kModelSize);
    }
    if (granted && right_size) return rpc::Fail("download_failed", "model download arrives with voice", true);
    return rpc::Fail("consent_required", "consent must show the real size");
  });
  reg_("talk.start", NotBuilt("mic_unavailable"));
  reg_("talk.stop", NotBuilt("invalid_state"));
  reg_("talk.cancel", NotBuilt("invalid_state"));
}

void Node::RegisterDiag() {
  std::weak_ptr<Node> weak = weak_from_this();
  reg_("diag.info", [weak](Call&) -> HandlerResult {
    auto n = weak.lock();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    return rpc::Reply(n->DiagInfo());
  });
  reg_("diag.logs.tail", [weak](Call& c) -> HandlerResult {
    auto n = weak.lock();
    if (!n) return rpc::Fail("internal", "the node is stopping");
    QUIV_TRY(p, Params::Of(c.Params()));
    QUIV_TRY(lines, p.Int("lines"));
    QUIV_TRY(level, p.String("level"));
    int count = 100;
    if (lines) count = static_cast<int>(std::clamp<int64_t>(*lines, -1, 500));
    nlohmann::json arr = nlohmann::json::array();
    if (n->o_.log) {
      for (const auto& l : n->o_.log->Tail(count, level.value_or("")))
        arr.push_back({{"at", l.at}, {"level", l.level}, {"module", l.module}, {"msg", l.msg}});
    }
    return rpc::Reply(nlohmann::json{{"lines", std::move(arr)}});
  });
}

}  // namespace quiv::core
