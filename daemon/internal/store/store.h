// The daemon's one settings file, settings.json in the config folder: the user's settings and
// notification preferences, this laptop's device id, the note of the last key wipe, the wake phrase and
// the social link's catch-up cursor. One Store lives for the daemon's run; nothing else touches the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "internal/store/records.h"

namespace quiv::store {

// A value was refused; every refusal wraps it.
inline const base::Error kErrInvalidValue = base::Error::Sentinel("store: invalid value");
// The disk or the user's quota was full while writing.
inline const base::Error kErrDiskFull = base::Error::Sentinel("store: disk full");
// The file's version is higher than this build reads. The daemon stops with exit code 3 on it.
inline const base::Error kErrNewerBuild =
    base::Error::Sentinel("store: settings were written by a newer Quivlets Node");

// The file format this build reads and writes.
inline constexpr int kFileVersion = 1;
inline constexpr std::string_view kFileName = "settings.json";

// ---- Device ids ------------------------------------------------------------------------------------
// One rule for the whole system: ids are made as "node-" and 16 lower-case hex digits (8 random bytes)
// and accepted as "node-" followed by 1 to 48 of a-z, 0-9 and "-".
bool IsValidDeviceID(std::string_view id);
// A fresh id from the system's secure random source.
std::string NewDeviceID();

// ---- Pure rules --------------------------------------------------------------------------------------
// The normal form of an accelerator, used only to compare keys: modifiers ctrl, option, shift, cmd (each
// once, in that order), then the key parts in their order, joined with "+".
std::string NormalizeAccel(std::string_view text);
// Checks a reading-voice choice. "sarvam" without a voice is the default and gives no record.
base::Result<std::optional<VoiceChoice>> NormalizeVoice(std::string_view provider,
                                                        const std::optional<std::string>& voice);
// 1 to 48 bytes, each a printable ASCII character from "!" to "~".
bool IsAccelerator(std::string_view text);

// ---- The store -----------------------------------------------------------------------------------------

struct Options {
  std::string config_dir;
  // The store's clock, read only for quiet-today and to name a set-aside file. When empty, `now` is
  // used, and when that is empty too, the system clock.
  std::shared_ptr<clock::Clock> clock;
  std::function<base::Time()> now;
  // Writes a whole file atomically (temporary file in the same folder, fsync, chmod 0600, rename,
  // fsync of the folder). Defaults to base::WriteFileAtomic; replaceable so tests can make writes fail.
  std::function<base::Status(const std::string& path, std::string_view data)> write_file;
  // The secure random source for device ids; defaults to the system's. Replaceable so tests can make
  // it fail.
  std::function<base::Result<std::string>(size_t n)> random_bytes;
};

struct Rotation {
  std::string old_id;  // possibly empty
  std::string new_id;
};

struct KeyWipeNote {
  std::string reason;
  base::Time at;
};

struct WakeChoice {
  bool enabled = false;
  std::string phrase;
};

struct Cursor {
  int64_t ms = 0;
  std::map<std::string, int64_t> failed;
};

class Store {
 public:
  // Opens settings.json in opts.config_dir (made with mode 0700 when missing). A missing file gives
  // the defaults and writes nothing. Content that cannot be parsed or that fails validation is set
  // aside as "settings.json.corrupt-<unix seconds>" and the store starts from the defaults; only for
  // unparsable content is a failure to set it aside an error. A file too large to read counts as
  // unparsable. A file of a later version fails with an
  // error that Is kErrNewerBuild and is left untouched.
  static base::Result<std::unique_ptr<Store>> Open(Options opts);
  static base::Result<std::unique_ptr<Store>> Open(const std::string& config_dir,
                                                   std::shared_ptr<clock::Clock> clock);
  static base::Result<std::unique_ptr<Store>> Open(const std::string& config_dir,
                                                   std::function<base::Time()> now);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  // Where Open set an unreadable file aside ("" when it did not; a file that failed validation is
  // set aside without a word).
  const std::string& SetAsideAs() const { return set_aside_; }

  // Removes temporary files that a write cut short left in the config folder. Errors are ignored.
  void CleanStale();

  // The user's settings as the local API shows them; every part is a copy.
  store::Settings Settings() const;
  // Applies a patch under the lock: refusals wrap kErrInvalidValue and change nothing; a failed write
  // changes nothing either.
  base::Result<store::Settings> PatchSettings(const SettingsPatch& patch);

  store::NotifyPrefs NotifyPrefs() const;
  base::Result<store::NotifyPrefs> PatchNotifyPrefs(const NotifyPrefsPatch& patch);

  bool CallDnd() const;
  bool OutsidePictures() const;
  // What the status shows of the settings, read from the readers' snapshot: no copy of the rest and
  // no time conversion, so a status call costs none.
  struct TalkView {
    std::string voice_mode;
    bool read_aloud = false;
  };
  TalkView Talk() const;

  // The stored device id when it is valid, else a new one that is written first.
  base::Result<std::string> DeviceID();
  base::Result<Rotation> RotateDeviceID();

  std::optional<KeyWipeNote> KeyWipe() const;
  // A non-empty reason records the wipe (time kept in UTC); an empty one removes the note.
  base::Status SetKeyWipe(std::string_view reason, base::Time at);

  // (false, "Alpha") when nothing is stored; "Alpha" when no phrase is.
  WakeChoice Wake() const;
  base::Status SetWake(std::optional<bool> enabled, std::optional<std::string> phrase);

  // Present only for a stored cursor of the same (non-empty) atom with ms above 0.
  std::optional<Cursor> SyncCursor(std::string_view atom) const;
  std::optional<std::vector<std::string>> SyncSeen(std::string_view atom) const;
  base::Status SetSyncCursor(std::string_view atom, int64_t ms, const std::map<std::string, int64_t>& failed);
  base::Status SetSyncSeen(std::string_view atom, const std::vector<std::string>& ids);
  base::Status ClearSyncCursor();

  // A copy of the whole record (for diagnostics and tests).
  File Snapshot() const;

 private:
  explicit Store(Options opts);

  base::Status WriteLocked(const File& next);
  store::Settings SettingsOf(const File& f) const;
  store::NotifyPrefs NotifyPrefsOf(const NotifyDisk& n) const;
  base::Result<std::string> MakeDeviceID();

  // Makes next the record and the readers' snapshot; with mu_ held, after the file was written.
  void Commit(File next);
  std::shared_ptr<const File> Current() const;

  Options opts_;
  std::string path_;
  std::string set_aside_;
  // Writers hold mu_ across their write (and its fsync); readers take only snap_mu_ for a pointer copy,
  // so a read never waits behind a write.
  mutable std::mutex mu_;
  File file_;  // guarded by mu_
  mutable std::mutex snap_mu_;
  std::shared_ptr<const File> snap_;  // guarded by snap_mu_; never null once opened
};

// The file's JSON: members in the order of the format, absent optional members left out.
nlohmann::ordered_json EncodeFile(const File& f);
std::string EncodeFileText(const File& f);
// Decodes on top of the defaults; unknown members are ignored; a member of the wrong JSON type fails.
base::Result<File> DecodeFile(const nlohmann::json& obj);

}  // namespace quiv::store
