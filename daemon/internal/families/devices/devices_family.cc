#include "internal/families/devices/devices_family.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/core/node.h"
#include "internal/families/restproxy/restproxy_family.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::families {

namespace m = nodeapi::method;
using nlohmann::json;

namespace {

constexpr std::string_view kThisLaptopLabel = "This laptop";
constexpr std::string_view kWipeReason = "device_removed";

// A row of the server's list, as far as it could be read.
struct ServerRow {
  std::string device_id, kind, label, platform, created_at, last_seen_at;
  bool current = false;
  std::optional<bool> can_remove;
};

// The HTTP status the server refused with; 0 when the failure was not the server's answer.
int StatusOf(const base::Error& e) {
  const restproxy::Error* re = restproxy::AsError(e);
  return re ? re->status : 0;
}

// A string field of a server row: absent or null reads as empty; any other type makes the row
// unreadable.
bool StringField(const json& row, const char* key, std::string& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool BoolField(const json& row, const char* key, std::optional<bool>& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The server's answer: an object whose "devices" key holds the rows (absent or null: none).
std::optional<std::vector<ServerRow>> DecodeList(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::vector<ServerRow> rows;
  auto list = j.find("devices");
  if (list == j.end() || list->is_null()) return rows;
  if (!list->is_array()) return std::nullopt;
  for (const json& r : *list) {
    if (!r.is_object()) return std::nullopt;
    ServerRow row;
    std::optional<bool> current;
    if (!StringField(r, "device_id", row.device_id) || !StringField(r, "kind", row.kind) ||
        !StringField(r, "label", row.label) || !StringField(r, "platform", row.platform) ||
        !StringField(r, "created_at", row.created_at) || !StringField(r, "last_seen_at", row.last_seen_at) ||
        !BoolField(r, "current", current) || !BoolField(r, "can_remove", row.can_remove))
      return std::nullopt;
    row.current = current.value_or(false);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A server time as whole seconds in UTC; an empty or unreadable one is left out.
std::optional<std::string> Ts(const std::string& t) {
  if (t.empty()) return std::nullopt;
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  return base::FormatRFC3339(*parsed);
}

std::string Quoted(std::string_view s) { return json(std::string(s)).dump(); }

}  // namespace

void DevicesFamily::Bind(core::Binder& b) {
  std::weak_ptr<DevicesFamily> self = weak_from_this();
  b.Bind<m::DevicesList>(self, &DevicesFamily::List);
  b.Bind<m::DevicesRemove>(self, &DevicesFamily::Remove);
  // The label is trimmed before its length is judged, so the contract's own bound does not speak
  // first.
  b.BindOwn<m::DevicesRename>(
      [self](rpc::Call& c) -> core::Out<m::DevicesRename> {
        auto f = self.lock();
        if (!f) return rpc::Fail("internal", "the node is stopping");
        return f->Rename(c);
      },
      [](const rpc::Call& c) -> base::Result<std::string> {
        // The label as its length is judged: trimmed, and told in the rename's own words.
        auto j = json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
        if (!j.is_object()) return c.Params();
        auto label = j.find("label");
        if (label == j.end() || !label->is_string()) return c.Params();
        const std::string trimmed(base::TrimSpace(label->get<std::string>()));
        const std::size_t chars = base::RuneCount(trimmed);
        if (chars < 1 || chars > kLabelChars) return rpc::InvalidParams("label must be 1 to 60 characters");
        *label = trimmed;
        return j.dump();
      });
}

void DevicesFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("devices"); }

nodeapi::DeviceRow DevicesFamily::ThisLaptop(core::Node& node) const {
  nodeapi::DeviceRow row;
  row.device_id = node.DeviceID();
  row.label = std::string(kThisLaptopLabel);
  if (auto s = node.SettingsRecord(); s && s->device_label && !base::TrimSpace(*s->device_label).empty())
    row.label = *s->device_label;
  row.kind = nodeapi::DeviceKind::kLaptop;
  row.platform = nodeapi::PlatformWord().str();
  row.this_device = true;
  row.state = nodeapi::DeviceRowState::kOnline;
  row.holds_key =
      cfg_.holds_key && cfg_.holds_key() ? nodeapi::DeviceRowHoldsKey::kYes : nodeapi::DeviceRowHoldsKey::kNo;
  return row;
}

core::Out<m::DevicesList> DevicesFamily::List(rpc::Call& c, nodeapi::DevicesListParams&) {
  auto node = cfg_.node.lock();
  if (!node || !cfg_.call) return rpc::Fail("internal", "the node is stopping");
  nodeapi::DevicesListResult out;
  auto answer = cfg_.call(c.Ctx(), "devices.list", {});
  if (!answer) {
    // A server that keeps no device rows: the list is this laptop alone.
    if (StatusOf(answer.error()) == 404) {
      out.devices.push_back(ThisLaptop(*node));
      out.server_has_devices = false;
      return out;
    }
    return base::Fail(RestFail(answer.error()));
  }
  auto rows = DecodeList(*answer);
  if (!rows) return rpc::Fail("api_error", "the device list was not readable", true);

  const std::string self_id = node->DeviceID();
  bool listed_self = false;
  std::size_t unnamed = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ServerRow& r = (*rows)[i];
    // A device the local API could never name back (devices.remove takes an ID) is left out.
    if (base::RuneCount(r.device_id) > kDeviceIDChars) {
      ++unnamed;
      continue;
    }
    if (!self_id.empty() && r.device_id == self_id) {
      // The server's own label wins over the settings'; the row keeps its place.
      nodeapi::DeviceRow me = ThisLaptop(*node);
      if (!r.label.empty()) me.label = base::CutRunes(r.label, kLabelChars);
      me.created_at = Ts(r.created_at);
      me.last_seen_at = Ts(r.last_seen_at);
      me.can_remove = r.can_remove;
      out.devices.push_back(std::move(me));
      listed_self = true;
      continue;
    }
    // The server's word for the device the call came from, without an id to know it by.
    if (r.current && r.device_id.empty()) continue;
    nodeapi::DeviceRow row;
    row.device_id = r.device_id.empty() ? "phone-push-" + std::to_string(i) : r.device_id;
    row.kind =
        r.kind == "laptop" || r.kind == "phone" ? nodeapi::DeviceKind(r.kind) : nodeapi::DeviceKind::kOther;
    row.label = r.label.empty() ? std::string("Device") : base::CutRunes(r.label, kLabelChars);
    if (!r.platform.empty()) row.platform = base::CutRunes(r.platform, kPlatformChars);
    row.this_device = false;
    row.created_at = Ts(r.created_at);
    row.last_seen_at = Ts(r.last_seen_at);
    row.can_remove = r.can_remove;
    row.holds_key = nodeapi::DeviceRowHoldsKey::kUnknown;
    row.state = nodeapi::DeviceRowState::kUnknown;
    out.devices.push_back(std::move(row));
  }
  if (unnamed > 0 && cfg_.log)
    cfg_.log->Warn("devices", "device rows left out: their id is longer than a device id may be", "rows",
                   std::to_string(unnamed));
  if (!listed_self) out.devices.insert(out.devices.begin(), ThisLaptop(*node));
  out.server_has_devices = true;
  return out;
}

core::Out<m::DevicesRemove> DevicesFamily::Remove(rpc::Call& c, nodeapi::DevicesRemoveParams& p) {
  // The gate lets any hold or shortcut through; removing a device takes a real hold.
  if (!p.gesture || p.gesture->kind != nodeapi::GestureKind::kHold || !p.gesture->held_ms ||
      *p.gesture->held_ms < kRemoveHoldMs)
    return rpc::Fail("gesture_required", "removing a device needs your own hold");
  auto node = cfg_.node.lock();
  if (!node || !cfg_.call) return rpc::Fail("internal", "the node is stopping");

  // This laptop leaves by wiping its own key; the server hears of it from this laptop's next call.
  if (p.device_id == node->DeviceID()) {
    if (cfg_.wipe && cfg_.wipe(std::string(kWipeReason))) return nodeapi::DevicesRemoveResult{};
    return rpc::Fail("invalid_state", "this laptop holds no key to remove; sign out to leave");
  }

  auto answer = cfg_.call(c.Ctx(), "devices.remove", {{"device_id", Quoted(p.device_id)}});
  if (answer) return nodeapi::DevicesRemoveResult{};
  switch (StatusOf(answer.error())) {
    case 404:
      return rpc::Fail("not_found", "no such device");
    case 409:
      return rpc::Fail("invalid_state", "this is the device you are on; sign out instead");
    default:
      return base::Fail(RestFail(answer.error()));
  }
}

core::Out<m::DevicesRename> DevicesFamily::Rename(rpc::Call& c) {
  nodeapi::DevicesRenameParams p;
  if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
    return rpc::InvalidParams(st.error().Text());
  const std::string label(base::TrimSpace(p.label));
  const std::size_t chars = base::RuneCount(label);
  if (chars < 1 || chars > kLabelChars) return rpc::InvalidParams("label must be 1 to 60 characters");
  auto node = cfg_.node.lock();
  if (!node || !cfg_.call) return rpc::Fail("internal", "the node is stopping");
  const std::string self_id = node->DeviceID();
  if (p.device_id && *p.device_id != self_id)
    return rpc::Fail("invalid_state", "only this laptop can be renamed from here");

  auto answer = cfg_.call(c.Ctx(), "devices.register",
                          {{"device_id", Quoted(self_id)},
                           {"kind", Quoted("laptop")},
                           {"label", Quoted(label)},
                           {"platform", Quoted(nodeapi::PlatformWord().str())}});
  // 404: a server without device rows; the name is kept here alone.
  if (!answer && StatusOf(answer.error()) != 404) {
    if (StatusOf(answer.error()) == 403)
      return rpc::Fail("invalid_state", "this laptop was removed; add it again");
    return base::Fail(RestFail(answer.error()));
  }

  nodeapi::SettingsPatch patch;
  patch.device_label = label;
  auto settings = node->PatchSettings(patch);
  if (!settings) return rpc::Fail("internal", "the name could not be kept");
  node->AnnounceSettings(c, *settings, true);
  return nodeapi::DevicesRenameResult{ThisLaptop(*node)};
}

}  // namespace quiv::families
