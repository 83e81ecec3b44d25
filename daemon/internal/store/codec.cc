// JSON of the settings file and of the store's views and patches.
#include <limits>

#include "internal/base/text.h"
#include "internal/store/records.h"
#include "internal/store/store.h"

namespace quiv::store {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Translates between JSON and the store's structs: EncodeFile and DecodeFile handle the settings
// file, the ToJson overloads build the views, and the two FromJson functions read patches. Reading
// goes through Member for plain values and Object for nested ones, and both end in a Read overload
// or a callback. The first failure stops the decoding and is returned with the dotted path of the
// offending member, such as "settings.hotkeys.summon". Members that no reader asks for are
// ignored.
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

base::Error WrongType(std::string_view path, const char* want, const json& got) {
  return base::Errorf("{}: want {}, got {}", path, want, TypeName(got));
}

std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// Each Read fills `out` from a member that is present and not null (null reads as absent, so the
// default stays), and fails when the member has the wrong JSON type.
base::Status Read(const json& v, std::string_view path, std::string& out) {
  if (!v.is_string()) return base::Fail(WrongType(path, "string", v));
  out = v.get<std::string>();
  return {};
}

base::Status Read(const json& v, std::string_view path, bool& out) {
  if (!v.is_boolean()) return base::Fail(WrongType(path, "boolean", v));
  out = v.get<bool>();
  return {};
}

base::Status Read(const json& v, std::string_view path, int64_t& out) {
  // The parser stores non-negative numbers as unsigned, and is_number_integer is true for those
  // too, so this test has to come first. Without it 9223372036854775808, one above the largest
  // int64_t, would be converted to a negative number instead of failing.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Failf("{}: number {} does not fit a 64-bit integer", path, u);
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // Negative integers get past this test. A number with a fraction or exponent is held as floating
  // point and is refused, even 1.0; the message then reads "want integer, got number".
  if (!v.is_number_integer()) return base::Fail(WrongType(path, "integer", v));
  out = v.get<int64_t>();
  return {};
}

// Replaces the whole list rather than appending, and only after each item has been read, so a
// failure leaves out as it was. The rule that null reads as absent does not reach the items: ["a",
// null] fails at index 1 with "want string, got null".
base::Status Read(const json& v, std::string_view path, std::vector<std::string>& out) {
  if (!v.is_array()) return base::Fail(WrongType(path, "array", v));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (auto st = Read(v[i], fmt::format("{}[{}]", path, i), s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

// Built aside and moved in at the end, like the list above. A null value inside the object is an
// error here, not a skipped entry.
base::Status Read(const json& v, std::string_view path, std::map<std::string, int64_t>& out) {
  if (!v.is_object()) return base::Fail(WrongType(path, "object", v));
  std::map<std::string, int64_t> m;
  for (const auto& [k, item] : v.items()) {
    int64_t n = 0;
    if (auto st = Read(item, Join(path, k), n); !st) return st;
    m[k] = n;
  }
  out = std::move(m);
  return {};
}

// Gives an optional the reading rules of its inner type, and sets it only on success. The plain
// overloads must stay above this template: their arguments are std and nlohmann types, so a call
// from a template finds only what was declared before it.
template <class T>
base::Status Read(const json& v, std::string_view path, std::optional<T>& out) {
  T value{};
  if (auto st = Read(v, path, value); !st) return st;
  out = std::move(value);
  return {};
}

// Reads obj[key] into out when the member is present and not null.
template <class T>
base::Status Member(const json& obj, std::string_view path, const char* key, T& out) {
  // obj has to be an object already. On any other type find returns end(), and an array, for
  // example, would pass as an object with no members; this is why the callers check is_object
  // first.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return Read(*it, Join(path, key), out);
}

// Runs fn(member) for an object member that is present and not null.
template <class Fn>
base::Status Object(const json& obj, std::string_view path, const char* key, Fn fn) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The joined path goes to fn, so that errors deeper down name the full route. An empty object
  // still runs fn, which is how {} differs from an absent member.
  std::string where = Join(path, key);
  if (!it->is_object()) return base::Fail(WrongType(where, "object", *it));
  return fn(*it, where);
}

// Leaves the enclosing function or lambda with the error. Inside a callback it ends only the
// callback; Object hands that status on, and the outer QUIV_TRY returns it again. Lambdas that use
// it spell out base::Status as their return type, since "return {}" gives nothing to deduce from.
#define QUIV_TRY(expr)                       \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// Fills v member by member, so a failure can leave it half filled. Callers pass a fresh local and
// move it into place only on success.
base::Status ReadVoice(const json& o, std::string_view path, VoiceChoice& v) {
  QUIV_TRY(Member(o, path, "provider", v.provider));
  QUIV_TRY(Member(o, path, "voice", v.voice));
  return {};
}

// Hotkeys are written straight into s, since that struct is always there, so after an error s may
// be partly changed. The voice is optional and is therefore read into a local first: it becomes
// set only if its whole object could be read.
base::Status ReadSettingsDisk(const json& o, std::string_view path, SettingsDisk& s) {
  QUIV_TRY(Object(o, path, "hotkeys", [&](const json& h, const std::string& p) -> base::Status {
    QUIV_TRY(Member(h, p, "summon", s.hotkeys.summon));
    QUIV_TRY(Member(h, p, "push_to_talk", s.hotkeys.push_to_talk));
    QUIV_TRY(Member(h, p, "immersive", s.hotkeys.immersive));
    return {};
  }));
  QUIV_TRY(Member(o, path, "talk_style", s.talk_style));
  QUIV_TRY(Member(o, path, "launch_at_login", s.launch_at_login));
  QUIV_TRY(Member(o, path, "voice_mode", s.voice_mode));
  QUIV_TRY(Member(o, path, "read_aloud", s.read_aloud));
  QUIV_TRY(Member(o, path, "device_label", s.device_label));
  QUIV_TRY(Member(o, path, "call_dnd", s.call_dnd));
  QUIV_TRY(Member(o, path, "outside_pictures_off", s.outside_pictures_off));
  QUIV_TRY(Member(o, path, "mic_uid", s.mic_uid));
  QUIV_TRY(Member(o, path, "mic_name", s.mic_name));
  QUIV_TRY(Member(o, path, "calls_seen_at", s.calls_seen_at));
  QUIV_TRY(Object(o, path, "read_aloud_voice", [&](const json& v, const std::string& p) -> base::Status {
    VoiceChoice choice;
    QUIV_TRY(ReadVoice(v, p, choice));
    s.read_aloud_voice = std::move(choice);
    return {};
  }));
  return {};
}

// The file keeps quiet_until, while a patch carries quiet_today in its place; see ReadNotifyPatch.
base::Status ReadNotifyDisk(const json& o, std::string_view path, NotifyDisk& n) {
  QUIV_TRY(Member(o, path, "draft_ready", n.draft_ready));
  QUIV_TRY(Member(o, path, "task_finished", n.task_finished));
  QUIV_TRY(Member(o, path, "quiet_until", n.quiet_until));
  QUIV_TRY(Member(o, path, "dm", n.dm));
  QUIV_TRY(Member(o, path, "calls", n.calls));
  QUIV_TRY(Member(o, path, "whispers", n.whispers));
  QUIV_TRY(Member(o, path, "hands", n.hands));
  QUIV_TRY(Member(o, path, "workbench", n.workbench));
  return {};
}

// Keeps three states apart: true and false are both written, and only an unset value leaves the
// key out. Testing *v instead would turn a stored false into "not set" on the next read.
void PutOpt(ordered_json& o, const char* key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}

// The same for the views, which use plain json; the file uses ordered_json, and the two are
// separate types.
void PutOpt(json& o, const char* key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}

}  // namespace

// ---- The file -----------------------------------------------------------------------------------------

ordered_json EncodeFile(const File& f) {
  // An ordered_json keeps its members in the order they are added, so the order of the statements
  // below is the order of keys in the file.
  ordered_json out = ordered_json::object();
  out["version"] = f.version;
  if (!f.device_id.empty()) out["device_id"] = f.device_id;

  const SettingsDisk& s = f.settings;
  ordered_json settings = ordered_json::object();
  ordered_json hotkeys = ordered_json::object();
  hotkeys["summon"] = s.hotkeys.summon;
  hotkeys["push_to_talk"] = s.hotkeys.push_to_talk;
  if (s.hotkeys.immersive) hotkeys["immersive"] = *s.hotkeys.immersive;
  settings["hotkeys"] = std::move(hotkeys);
  settings["talk_style"] = s.talk_style;
  settings["launch_at_login"] = s.launch_at_login;
  settings["voice_mode"] = s.voice_mode;
  settings["read_aloud"] = s.read_aloud;
  if (s.device_label) settings["device_label"] = *s.device_label;
  // From here on, members that are false, empty or unset are left out. DecodeFile leaves an absent
  // member at its default, so what comes back for them is whatever default SettingsDisk gives;
  // changing such a default changes the meaning of files already written.
  if (s.call_dnd) settings["call_dnd"] = true;
  if (s.outside_pictures_off) settings["outside_pictures_off"] = true;
  if (!s.mic_uid.empty()) settings["mic_uid"] = s.mic_uid;
  if (!s.mic_name.empty()) settings["mic_name"] = s.mic_name;
  if (s.calls_seen_at) settings["calls_seen_at"] = *s.calls_seen_at;
  if (s.read_aloud_voice) {
    ordered_json v = ordered_json::object();
    v["provider"] = s.read_aloud_voice->provider;
    if (s.read_aloud_voice->voice) v["voice"] = *s.read_aloud_voice->voice;
    settings["read_aloud_voice"] = std::move(v);
  }
  out["settings"] = std::move(settings);

  const NotifyDisk& n = f.notify_prefs;
  ordered_json notify = ordered_json::object();
  notify["draft_ready"] = n.draft_ready;
  notify["task_finished"] = n.task_finished;
  if (n.quiet_until) notify["quiet_until"] = *n.quiet_until;
  PutOpt(notify, "dm", n.dm);
  PutOpt(notify, "calls", n.calls);
  PutOpt(notify, "whispers", n.whispers);
  PutOpt(notify, "hands", n.hands);
  PutOpt(notify, "workbench", n.workbench);
  out["notify_prefs"] = std::move(notify);

  if (f.key_wipe) {
    ordered_json w = ordered_json::object();
    w["reason"] = f.key_wipe->reason;
    w["at"] = f.key_wipe->at;
    out["key_wipe"] = std::move(w);
  }
  // The wake object is written whenever f.wake is set, even with enabled false, so "set but off"
  // stays distinct from "not set".
  if (f.wake) {
    ordered_json w = ordered_json::object();
    w["enabled"] = f.wake->enabled;
    if (!f.wake->phrase.empty()) w["phrase"] = f.wake->phrase;
    out["wake"] = std::move(w);
  }
  if (f.sync_cursor) {
    const SyncCursorDisk& c = *f.sync_cursor;
    ordered_json w = ordered_json::object();
    w["atom"] = c.atom;
    w["ms"] = c.ms;
    // Empty failed and seen collections are dropped, and the cursor read back then has the empty
    // ones of a new SyncCursorDisk.
    if (!c.failed.empty()) {
      ordered_json failed = ordered_json::object();
      for (const auto& [k, v] : c.failed) failed[k] = v;
      w["failed"] = std::move(failed);
    }
    if (!c.seen.empty()) w["seen"] = c.seen;
    out["sync_cursor"] = std::move(w);
  }
  return out;
}

std::string EncodeFileText(const File& f) {
  // Texts are repaired rather than refused at this last step: the file must always be writable.
  return EncodeFile(f).dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Returns either a complete File or an error, never a partly read one: f is local and is dropped
// on failure. The version is read but not compared with anything here.
base::Result<File> DecodeFile(const json& o) {
  File f;
  if (!o.is_object()) return base::Fail(WrongType("settings file", "object", o));
  // The steps sit in a lambda because QUIV_TRY returns a base::Status, while the function itself
  // returns a Result.
  auto decode = [&]() -> base::Status {
    QUIV_TRY(Member(o, "", "version", f.version));
    QUIV_TRY(Member(o, "", "device_id", f.device_id));
    QUIV_TRY(Object(o, "", "settings",
                    [&](const json& s, const std::string& p) { return ReadSettingsDisk(s, p, f.settings); }));
    QUIV_TRY(Object(o, "", "notify_prefs", [&](const json& n, const std::string& p) {
      return ReadNotifyDisk(n, p, f.notify_prefs);
    }));
    QUIV_TRY(Object(o, "", "key_wipe", [&](const json& w, const std::string& p) -> base::Status {
      // Read into a local and moved over last, so f.key_wipe is set only when its object is
      // present and well formed. An empty object does set it, with the defaults of KeyWipeDisk.
      // The wake and sync_cursor members below follow the same pattern.
      KeyWipeDisk k;
      QUIV_TRY(Member(w, p, "reason", k.reason));
      QUIV_TRY(Member(w, p, "at", k.at));
      f.key_wipe = std::move(k);
      return {};
    }));
    QUIV_TRY(Object(o, "", "wake", [&](const json& w, const std::string& p) -> base::Status {
      WakeDisk k;
      QUIV_TRY(Member(w, p, "enabled", k.enabled));
      QUIV_TRY(Member(w, p, "phrase", k.phrase));
      f.wake = std::move(k);
      return {};
    }));
    QUIV_TRY(Object(o, "", "sync_cursor", [&](const json& w, const std::string& p) -> base::Status {
      SyncCursorDisk c;
      QUIV_TRY(Member(w, p, "atom", c.atom));
      QUIV_TRY(Member(w, p, "ms", c.ms));
      QUIV_TRY(Member(w, p, "failed", c.failed));
      QUIV_TRY(Member(w, p, "seen", c.seen));
      f.sync_cursor = std::move(c);
      return {};
    }));
    return {};
  };
  if (auto st = decode(); !st) return base::Fail(st.error());
  return f;
}

// ---- The views ----------------------------------------------------------------------------------------

json ToJson(const VoiceChoice& v) {
  json o = json::object();
  o["provider"] = v.provider;
  if (v.voice) o["voice"] = *v.voice;
  return o;
}

// quiet_today is always present in the view, and quiet_until only when it has a value. The
// optional switches follow PutOpt, so a missing key means unset, not false.
json ToJson(const NotifyPrefs& n) {
  json o = json::object();
  o["draft_ready"] = n.draft_ready;
  o["task_finished"] = n.task_finished;
  o["quiet_today"] = n.quiet_today;
  if (n.quiet_until) o["quiet_until"] = *n.quiet_until;
  PutOpt(o, "dm", n.dm);
  PutOpt(o, "calls", n.calls);
  PutOpt(o, "whispers", n.whispers);
  PutOpt(o, "hands", n.hands);
  PutOpt(o, "workbench", n.workbench);
  return o;
}

// Unlike the file, the view always carries call_dnd, mic_uid and mic_name, even when false or
// empty. It also says outside_pictures where the file has outside_pictures_off; the value is
// copied as it stands, so it must already have the sense of the view when it gets here.
json ToJson(const Settings& s) {
  json o = json::object();
  json hotkeys = json::object();
  hotkeys["summon"] = s.hotkeys.summon;
  hotkeys["push_to_talk"] = s.hotkeys.push_to_talk;
  if (s.hotkeys.immersive) hotkeys["immersive"] = *s.hotkeys.immersive;
  o["hotkeys"] = std::move(hotkeys);
  o["talk_style"] = s.talk_style;
  o["launch_at_login"] = s.launch_at_login;
  o["voice_mode"] = s.voice_mode;
  o["read_aloud"] = s.read_aloud;
  o["notifications"] = ToJson(s.notifications);
  if (s.device_label) o["device_label"] = *s.device_label;
  o["call_dnd"] = s.call_dnd;
  o["mic_uid"] = s.mic_uid;
  o["mic_name"] = s.mic_name;
  if (s.read_aloud_voice) o["read_aloud_voice"] = ToJson(*s.read_aloud_voice);
  if (s.calls_seen_at) o["calls_seen_at"] = *s.calls_seen_at;
  o["outside_pictures"] = s.outside_pictures;
  return o;
}

namespace {

// Reads quiet_today but not quiet_until, so a patch that sends quiet_until has no effect through
// this function. The path is empty for a patch of its own and "notifications" inside a settings
// patch.
base::Status ReadNotifyPatch(const json& o, std::string_view path, NotifyPrefsPatch& p) {
  QUIV_TRY(Member(o, path, "draft_ready", p.draft_ready));
  QUIV_TRY(Member(o, path, "task_finished", p.task_finished));
  QUIV_TRY(Member(o, path, "quiet_today", p.quiet_today));
  QUIV_TRY(Member(o, path, "dm", p.dm));
  QUIV_TRY(Member(o, path, "calls", p.calls));
  QUIV_TRY(Member(o, path, "whispers", p.whispers));
  QUIV_TRY(Member(o, path, "hands", p.hands));
  QUIV_TRY(Member(o, path, "workbench", p.workbench));
  return {};
}

}  // namespace

base::Result<NotifyPrefsPatch> NotifyPrefsPatchFromJson(const json& j) {
  if (!j.is_object()) return base::Fail(WrongType("store: notify prefs patch", "object", j));
  NotifyPrefsPatch p;
  // Errors from the members get "store" through Wrap; the type check above skips that step and has
  // the prefix written in its path.
  if (auto st = ReadNotifyPatch(j, "", p); !st) return base::Fail(st.error().Wrap("store"));
  return p;
}

// A null member counts as absent, so {"device_label": null} gives the same patch as {} and cannot
// be used to clear the label.
base::Result<SettingsPatch> SettingsPatchFromJson(const json& j) {
  if (!j.is_object()) return base::Fail(WrongType("store: settings patch", "object", j));
  SettingsPatch p;
  auto decode = [&]() -> base::Status {
    QUIV_TRY(Object(j, "", "hotkeys", [&](const json& h, const std::string& path) -> base::Status {
      // p.hotkeys becomes set even for an empty object; which keys were sent shows only in the
      // members of hp.
      HotkeysPatch hp;
      QUIV_TRY(Member(h, path, "summon", hp.summon));
      QUIV_TRY(Member(h, path, "push_to_talk", hp.push_to_talk));
      QUIV_TRY(Member(h, path, "immersive", hp.immersive));
      p.hotkeys = std::move(hp);
      return {};
    }));
    QUIV_TRY(Member(j, "", "talk_style", p.talk_style));
    QUIV_TRY(Member(j, "", "launch_at_login", p.launch_at_login));
    QUIV_TRY(Member(j, "", "voice_mode", p.voice_mode));
    QUIV_TRY(Member(j, "", "read_aloud", p.read_aloud));
    QUIV_TRY(Object(j, "", "notifications", [&](const json& n, const std::string& path) -> base::Status {
      NotifyPrefsPatch np;
      QUIV_TRY(ReadNotifyPatch(n, path, np));
      p.notifications = std::move(np);
      return {};
    }));
    QUIV_TRY(Member(j, "", "device_label", p.device_label));
    QUIV_TRY(Member(j, "", "call_dnd", p.call_dnd));
    QUIV_TRY(Member(j, "", "mic_uid", p.mic_uid));
    QUIV_TRY(Member(j, "", "mic_name", p.mic_name));
    QUIV_TRY(Object(j, "", "read_aloud_voice", [&](const json& v, const std::string& path) -> base::Status {
      // This is a whole VoiceChoice, not a patch of one. If only "voice" is sent, provider has the
      // default of a new VoiceChoice, not the value stored before.
      VoiceChoice choice;
      QUIV_TRY(ReadVoice(v, path, choice));
      p.read_aloud_voice = std::move(choice);
      return {};
    }));
    QUIV_TRY(Member(j, "", "calls_seen_at", p.calls_seen_at));
    QUIV_TRY(Member(j, "", "outside_pictures", p.outside_pictures));
    return {};
  };
  if (auto st = decode(); !st) return base::Fail(st.error().Wrap("store"));
  return p;
}

#undef QUIV_TRY

}  // namespace quiv::store
