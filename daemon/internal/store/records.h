// The records of the settings store: the file as it lies on disk (File and its parts) and the views
// the store hands out (Settings, NotifyPrefs) with the patches it applies. The views carry the local
// API's member names so the Node can turn them into the contract's records one to one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quiv::store {

// ---- The file -----------------------------------------------------------------------------------------

struct HotkeysDisk {
  std::string summon = "option+space";
  std::string push_to_talk = "option+shift+v";
  std::optional<std::string> immersive;  // absent: the canvas key is "option+shift+space"
  bool operator==(const HotkeysDisk&) const = default;
};

// A chosen reading voice (provider "google", "sarvam" or "groq"; voice id optional).
struct VoiceChoice {
  std::string provider;
  std::optional<std::string> voice;
  bool operator==(const VoiceChoice&) const = default;
};

struct SettingsDisk {
  HotkeysDisk hotkeys;
  std::string talk_style = "toggle";
  bool launch_at_login = false;
  std::string voice_mode = "sarvam";
  bool read_aloud = false;
  std::optional<std::string> device_label;
  bool call_dnd = false;
  bool outside_pictures_off = false;
  std::string mic_uid;
  std::string mic_name;
  std::optional<std::string> calls_seen_at;
  std::optional<VoiceChoice> read_aloud_voice;
  bool operator==(const SettingsDisk&) const = default;
};

struct NotifyDisk {
  bool draft_ready = true;
  bool task_finished = true;
  std::optional<std::string> quiet_until;  // RFC 3339 with the local offset
  // Three-valued: absent stays absent; the notifier decides what absent means.
  std::optional<bool> dm;
  std::optional<bool> calls;
  std::optional<bool> whispers;
  std::optional<bool> hands;
  std::optional<bool> workbench;
  bool operator==(const NotifyDisk&) const = default;
};

struct KeyWipeDisk {
  std::string reason;
  std::string at;  // RFC 3339 in UTC, fraction digits only as needed
  bool operator==(const KeyWipeDisk&) const = default;
};

struct WakeDisk {
  bool enabled = false;
  std::string phrase;
  bool operator==(const WakeDisk&) const = default;
};

struct SyncCursorDisk {
  std::string atom;
  int64_t ms = 0;
  std::map<std::string, int64_t> failed;
  std::vector<std::string> seen;
  bool operator==(const SyncCursorDisk&) const = default;
};

struct File {
  int64_t version = 1;
  std::string device_id;
  SettingsDisk settings;
  NotifyDisk notify_prefs;
  std::optional<KeyWipeDisk> key_wipe;
  std::optional<WakeDisk> wake;
  std::optional<SyncCursorDisk> sync_cursor;
  bool operator==(const File&) const = default;
};

// ---- The views ----------------------------------------------------------------------------------------

struct Hotkeys {
  std::string summon;
  std::string push_to_talk;
  std::optional<std::string> immersive;
  bool operator==(const Hotkeys&) const = default;
};

struct NotifyPrefs {
  bool draft_ready = true;
  bool task_finished = true;
  bool quiet_today = false;
  std::optional<std::string> quiet_until;  // RFC 3339 in UTC, whole seconds; only while quiet
  std::optional<bool> dm;
  std::optional<bool> calls;
  std::optional<bool> whispers;
  std::optional<bool> hands;
  std::optional<bool> workbench;
  bool operator==(const NotifyPrefs&) const = default;
};

struct Settings {
  Hotkeys hotkeys;
  std::string talk_style;
  bool launch_at_login = false;
  std::string voice_mode;
  bool read_aloud = false;
  NotifyPrefs notifications;
  std::optional<std::string> device_label;
  bool call_dnd = false;
  std::string mic_uid;
  std::string mic_name;
  std::optional<VoiceChoice> read_aloud_voice;
  std::optional<std::string> calls_seen_at;
  bool outside_pictures = true;
  bool operator==(const Settings&) const = default;
};

struct HotkeysPatch {
  std::optional<std::string> summon;
  std::optional<std::string> push_to_talk;
  std::optional<std::string> immersive;
};

struct NotifyPrefsPatch {
  std::optional<bool> draft_ready;
  std::optional<bool> task_finished;
  std::optional<bool> quiet_today;
  std::optional<bool> dm;
  std::optional<bool> calls;
  std::optional<bool> whispers;
  std::optional<bool> hands;
  std::optional<bool> workbench;
};

// Nested hotkeys and notifications merge field by field; read_aloud_voice is replaced whole.
struct SettingsPatch {
  std::optional<HotkeysPatch> hotkeys;
  std::optional<std::string> talk_style;
  std::optional<bool> launch_at_login;
  std::optional<std::string> voice_mode;
  std::optional<bool> read_aloud;
  std::optional<NotifyPrefsPatch> notifications;
  std::optional<std::string> device_label;
  std::optional<bool> call_dnd;
  std::optional<std::string> mic_uid;
  std::optional<std::string> mic_name;
  std::optional<VoiceChoice> read_aloud_voice;
  std::optional<std::string> calls_seen_at;
  std::optional<bool> outside_pictures;
};

// JSON of the views with the local API's member names (absent optionals left out), and of the
// patches (unknown members ignored; a member of the wrong type fails with "store: ...").
nlohmann::json ToJson(const Settings& s);
nlohmann::json ToJson(const NotifyPrefs& n);
nlohmann::json ToJson(const VoiceChoice& v);
base::Result<SettingsPatch> SettingsPatchFromJson(const nlohmann::json& j);
base::Result<NotifyPrefsPatch> NotifyPrefsPatchFromJson(const nlohmann::json& j);

}  // namespace quiv::store
