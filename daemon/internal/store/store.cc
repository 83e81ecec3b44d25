/*
 * Keeps one settings record in memory and in a JSON file. Opening reads the file, migrates it,
 * decodes it, checks it and commits the result. A change takes mu_, copies file_, edits the copy,
 * writes the copy to disk and only then commits it, so a refused value or a failed write leaves
 * memory as it was. Readers work from an immutable snapshot behind the separate snap_mu_, so they
 * never wait for a disk write. The views are computed from that record on request, which lets the
 * quiet time run out without a write.
 */
#include "internal/store/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"

namespace quiv::store {

namespace {

using nlohmann::json;

// Stands in when there is no wake record or its phrase is empty, and fills the first record
// SetWake makes.
constexpr std::string_view kDefaultPhrase = "Alpha";
// Larger than any settings file this build writes by far; a file above it is not read at all.
constexpr std::uint64_t kMaxFileBytes = 64u << 20;
// Matters only while no canvas key is stored: CheckKeyChanges then keeps the other two keys from
// moving onto it.
constexpr std::string_view kCanvasDefault = "option+shift+space";

// "store: invalid value: <what>", recognisable as kErrInvalidValue.
template <class... Args>
tl::unexpected<base::Error> Refuse(fmt::format_string<Args...> f, Args&&... args) {
  std::string what = fmt::format(f, std::forward<Args>(args)...);
  return base::Fail(base::Error(fmt::format("{}: {}", kErrInvalidValue.Text(), what)).Mark(kErrInvalidValue));
}

// A full disk or quota becomes kErrDiskFull; anything else is the store's own failure.
base::Error MapWriteError(const base::Error& e) {
  // The kind of failure is told from the message text alone, so a replacement write_file must use
  // these lower-case phrases for its error to count as a full disk.
  const std::string& t = e.Text();
  if (t.find("no space left") != std::string::npos || t.find("disk quota exceeded") != std::string::npos) {
    return base::Error(fmt::format("{}: {}", kErrDiskFull.Text(), t)).Mark(kErrDiskFull);
  }
  return e.Wrap("store");
}

// Unicode white space, as the trimming and collapsing of labels, microphone names and wake phrases
// count it.
using base::IsSpaceRune;

// Runs of white space become one space; the ends are trimmed.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  // Set only once something has been written, which drops leading space; a trailing run sets it
  // too, but no rune follows to write the space out. "  hey   there " becomes "hey there".
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int r = base::DecodeRune(s, i, len);
    if (IsSpaceRune(r)) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      // Copies the source bytes of the rune instead of encoding it again, so everything but the
      // white space passes through unchanged.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Works byte by byte, so a non-ASCII character fails and the limit of 64 is in bytes. An empty id
// fails as well: no id is expressed by an absent optional.
bool IsVoiceID(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

// Judges each field on its own. PatchSettings also calls it ahead of CheckKeyChanges, so a
// malformed key is reported as such and not as a clash.
base::Status ValidateShape(const SettingsDisk& s) {
  const HotkeysDisk& h = s.hotkeys;
  for (const std::string* key : {&h.summon, &h.push_to_talk}) {
    if (!IsAccelerator(*key)) return Refuse("hotkey {}", base::Quote(*key));
  }
  if (h.immersive && !IsAccelerator(*h.immersive)) return Refuse("hotkey {}", base::Quote(*h.immersive));
  if (s.talk_style != "hold" && s.talk_style != "toggle")
    return Refuse("talk_style {}", base::Quote(s.talk_style));
  if (s.voice_mode != "local" && s.voice_mode != "sarvam")
    return Refuse("voice_mode {}", base::Quote(s.voice_mode));
  return {};
}

// Compares plain text on purpose: a file holding "Option+Space" and "option+space" still loads,
// where a comparison in normal form would make Open drop the whole record for the defaults.
base::Status ValidateClashes(const HotkeysDisk& h) {
  if (h.summon == h.push_to_talk) return Refuse("summon and push-to-talk share a key");
  if (h.immersive && (*h.immersive == h.summon || *h.immersive == h.push_to_talk)) {
    return Refuse("the canvas key shares a key with summon or push-to-talk");
  }
  return {};
}

// Shape first, then clashes by exact text.
base::Status Validate(const SettingsDisk& s) {
  if (auto v = ValidateShape(s); !v) return v;
  return ValidateClashes(s.hotkeys);
}

// Refuses a patch that moves a key onto another slot's key, compared in normal form, so "Option+Space"
// cannot sneak past "option+space". Only slots the patch changed can clash: a clash the file already
// held is left to the exact-text check.
base::Status CheckKeyChanges(const HotkeysDisk& old_keys, const HotkeysDisk& new_keys,
                             const HotkeysPatch& p) {
  struct Slot {
    const char* name;
    bool changed;
    std::string norm;
  };
  // A key counts as changed only if its normal form differs, so sending "alt+space" over a stored
  // "option+space" is no change.
  auto changed = [](const std::optional<std::string>& sent, std::string_view old_text) {
    return sent && NormalizeAccel(*sent) != NormalizeAccel(old_text);
  };
  std::vector<Slot> slots;
  slots.push_back({"summon", changed(p.summon, old_keys.summon), NormalizeAccel(new_keys.summon)});
  slots.push_back({"push-to-talk", changed(p.push_to_talk, old_keys.push_to_talk),
                   NormalizeAccel(new_keys.push_to_talk)});
  if (new_keys.immersive) {
    // With no canvas key stored, the old text is empty and normalises to an empty string, so
    // whatever accelerator is sent counts as a change, even the default one.
    slots.push_back({"canvas", changed(p.immersive, old_keys.immersive.value_or("")),
                     NormalizeAccel(*new_keys.immersive)});
  } else {
    const std::string canvas = NormalizeAccel(kCanvasDefault);
    // Only summon and push-to-talk are in the list here. A key that already sat on the default
    // before this patch is let through, so unrelated changes are not blocked by it.
    for (const Slot& s : slots) {
      if (s.changed && s.norm == canvas) return Refuse("that key is the canvas key's default");
    }
  }
  // The pairs are compared by their new values, so one patch may swap summon and push-to-talk:
  // both have changed, but they still differ from each other.
  for (size_t i = 0; i < slots.size(); ++i) {
    for (size_t j = i + 1; j < slots.size(); ++j) {
      if ((slots[i].changed || slots[j].changed) && slots[i].norm == slots[j].norm) {
        return Refuse("{} and {} share a key", slots[i].name, slots[j].name);
      }
    }
  }
  return {};
}

// The next local midnight after now, as RFC 3339 with the local offset.
std::string NextLocalMidnight(base::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may run past the end of the month, since mktime carries it over: the 32nd of January
  // becomes the 1st of February.
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at that midnight. Keeping today's flag
  // would put the result an hour off when the clocks change in between.
  tm.tm_isdst = -1;
  std::time_t midnight = std::mktime(&tm);
  std::tm local{};
  // Reads the instant back so that the offset is the one in force at midnight, not now, and so
  // that the text is a real local time where a clock change skips midnight.
  localtime_r(&midnight, &local);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf.data()) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  return fmt::format("{}{}{:02d}:{:02d}", buf.data(), sign, off / 3600, (off % 3600) / 60);
}

// Absent members leave the stored value alone, so a patch can turn a three-valued preference on or
// off but cannot make it absent again.
void ApplyNotifyPatch(NotifyDisk& n, const NotifyPrefsPatch& p, base::Time now) {
  if (p.draft_ready) n.draft_ready = *p.draft_ready;
  if (p.task_finished) n.task_finished = *p.task_finished;
  if (p.quiet_today) {
    if (*p.quiet_today) {
      // Quiet is stored as a deadline, not a flag, so it ends by itself at midnight. NotifyPrefsOf
      // turns it back into quiet_today.
      n.quiet_until = NextLocalMidnight(now);
    } else {
      n.quiet_until.reset();
    }
  }
  if (p.dm) n.dm = *p.dm;
  if (p.calls) n.calls = *p.calls;
  if (p.whispers) n.whispers = *p.whispers;
  if (p.hands) n.hands = *p.hands;
  if (p.workbench) n.workbench = *p.workbench;
}

// Version 0 kept the settings at the top level and the notification preferences under
// "notifications".
json MigrateV0(const json& v0) {
  // Moves every other top-level member under "settings", a "version" member included; Open sets
  // the top-level version afterwards.
  json settings = json::object();
  json notify = json::object();
  for (const auto& [key, value] : v0.items()) {
    if (key == "notifications") {
      notify = value;
    } else {
      settings[key] = value;
    }
  }
  json out = json::object();
  out["settings"] = std::move(settings);
  out["notify_prefs"] = std::move(notify);
  return out;
}

base::Result<json> ParseObject(const std::string& text) {
  try {
    // With exceptions turned off, bad syntax comes back as a discarded value; the catch is for
    // what can still be thrown, such as a failed allocation. Open looks members up by name, so an
    // array or a bare number is refused too.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Fail("store: not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return base::Failf("store: {}", e.what());
  }
}

}  // namespace

// ---- Pure rules --------------------------------------------------------------------------------------

bool IsValidDeviceID(std::string_view id) {
  constexpr std::string_view kPrefix = "node-";
  // At least one character must follow the prefix, so "node-" alone is refused, and the longest
  // valid id has 5 + 48 = 53 characters.
  if (id.size() <= kPrefix.size() || id.size() > kPrefix.size() + 48 ||
      id.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  return std::all_of(id.begin() + kPrefix.size(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Draws on base::RandomHex directly, while the store's own ids come from MakeDeviceID, which uses
// the replaceable random source and can report its failure.
std::string NewDeviceID() { return "node-" + base::RandomHex(8); }

// Checks form only: 1 to 48 printable ASCII characters with no space. Whether the parts name real
// keys is not looked at, so "foo+bar" passes.
bool IsAccelerator(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

// Gives different spellings of one key the same text: lower case, one name per modifier, and
// modifiers in a fixed order ahead of the rest. "Shift+Alt+V" becomes "option+shift+v". A repeated
// modifier collapses into one, while other parts keep the order they came in. The result is for
// comparing; the settings store the text as sent.
std::string NormalizeAccel(std::string_view text) {
  bool ctrl = false, option = false, shift = false, cmd = false;
  std::vector<std::string> keys;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t start = 0;
  for (;;) {
    size_t plus = lower.find('+', start);
    std::string part(base::TrimSpace(
        std::string_view(lower).substr(start, plus == std::string::npos ? plus : plus - start)));
    if (part == "alt" || part == "opt" || part == "option") {
      option = true;
    } else if (part == "cmd" || part == "command" || part == "meta" || part == "super") {
      cmd = true;
    } else if (part == "ctrl" || part == "control") {
      ctrl = true;
    } else if (part == "shift") {
      shift = true;
    } else {
      // Empty parts are kept as well, so a plus used as the key survives: "option++" splits into
      // "option" and two empty parts, which join back to "option++".
      keys.push_back(std::move(part));
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::vector<std::string> parts;
  if (ctrl) parts.emplace_back("ctrl");
  if (option) parts.emplace_back("option");
  if (shift) parts.emplace_back("shift");
  if (cmd) parts.emplace_back("cmd");
  parts.insert(parts.end(), keys.begin(), keys.end());
  return fmt::format("{}", fmt::join(parts, "+"));
}

// Has three outcomes: an error for a bad provider or voice id, an empty optional meaning that no
// choice should be stored, and a choice to store.
base::Result<std::optional<VoiceChoice>> NormalizeVoice(std::string_view provider,
                                                        const std::optional<std::string>& voice) {
  if (provider != "google" && provider != "sarvam" && provider != "groq") {
    return Refuse("speech provider {}", base::Quote(provider));
  }
  if (voice && !IsVoiceID(*voice)) return Refuse("voice id");
  // Sarvam without a voice id counts as no choice, so sending it in a patch clears the stored
  // voice.
  if (provider == "sarvam" && !voice) return std::optional<VoiceChoice>();
  return std::optional<VoiceChoice>(VoiceChoice{std::string(provider), voice});
}

// ---- Opening -------------------------------------------------------------------------------------------

Store::Store(Options opts) : opts_(std::move(opts)) {
  path_ = opts_.config_dir + "/" + std::string(kFileName);
  // Gives readers a snapshot of the defaults from the start, because Open can hand out a store
  // without a Commit, for example when there is no file yet.
  snap_ = std::make_shared<const File>(file_);
  // A clock wins over a now function if both are given; the real clock is used only when neither
  // is.
  if (opts_.clock) {
    opts_.now = [c = opts_.clock] { return c->Now(); };
  } else if (!opts_.now) {
    opts_.now = [c = clock::Real()] { return c->Now(); };
  }
  if (!opts_.write_file) {
    opts_.write_file = [](const std::string& path, std::string_view data) {
      return base::WriteFileAtomic(path, data, 0600);
    };
  }
  if (!opts_.random_bytes) {
    opts_.random_bytes = [](size_t n) -> base::Result<std::string> { return base::RandomBytes(n); };
  }
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& config_dir,
                                                 std::shared_ptr<clock::Clock> clock) {
  Options opts;
  opts.config_dir = config_dir;
  opts.clock = std::move(clock);
  return Open(std::move(opts));
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& config_dir,
                                                 std::function<base::Time()> now) {
  Options opts;
  opts.config_dir = config_dir;
  opts.now = std::move(now);
  return Open(std::move(opts));
}

// A missing file gives the defaults, and unusable content gives the defaults after being moved
// aside. A newer version, an unreadable version field, a shape that does not decode and other read
// errors fail the opening and leave the file in place.
base::Result<std::unique_ptr<Store>> Store::Open(Options opts) {
  if (opts.config_dir.empty()) return base::Fail("store: no config folder");
  std::unique_ptr<Store> st(new Store(std::move(opts)));
  if (auto made = base::MakePrivateDir(st->opts_.config_dir); !made)
    return base::Fail(made.error().Wrap("store"));

  // Content that cannot be used is moved aside, never overwritten: it may still hold the device id,
  // the wipe note and the cursor, and a person can recover them from the set-aside copy. A file too
  // large to read is as unusable as a damaged one.
  auto set_aside = [&]() -> base::Result<std::unique_ptr<Store>> {
    auto moved = base::SetAside(st->path_, st->opts_.now());
    if (!moved)
      return base::Fail(moved.error().Wrap("store: unreadable settings and could not set them aside"));
    st->set_aside_ = *moved;
    // st is captured by reference, so it has to be moved out explicitly. It is empty afterwards,
    // and the caller must return straight away.
    return std::move(st);
  };
  // Anything but a regular file in its place (a named pipe, a folder, a link) is a read error at
  // once, never a wait.
  auto text = base::ReadStateFile(st->path_, kMaxFileBytes);
  if (!text) {
    // On a first start nothing is written; the file appears with the first change.
    if (text.error().Is(base::kErrNotExist)) return st;
    if (text.error().Is(base::kErrTooLarge)) return set_aside();
    // Going on with the defaults here would let the next write replace a file that may be sound
    // but could not be read just now.
    return base::Fail(text.error().Wrap("store"));
  }
  auto parsed = ParseObject(*text);
  if (!parsed) return set_aside();
  json obj = std::move(*parsed);

  uint64_t version = 0;
  // A missing or null version counts as 0 and so leads to the migration. A negative number, a
  // fraction or a string is an error, not a guess.
  if (auto it = obj.find("version"); it != obj.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      version = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      version = static_cast<uint64_t>(it->get<int64_t>());
    } else {
      return base::Fail("store: settings have an unreadable version field");
    }
  }
  // Checked before anything is written, so the newer build finds its file untouched.
  if (version > static_cast<uint64_t>(kFileVersion)) {
    return base::Fail(base::Error(fmt::format("{} (file v{}, this build reads up to v{})",
                                              kErrNewerBuild.Text(), version, kFileVersion))
                          .Mark(kErrNewerBuild));
  }

  bool migrated = false;
  if (version < static_cast<uint64_t>(kFileVersion)) {
    std::string backup = fmt::format("{}.v{}.bak", st->path_, version);
    // The original text is saved before the migration touches anything, and the opening stops if
    // that fails.
    if (auto w = st->opts_.write_file(backup, *text); !w) return base::Fail(MapWriteError(w.error()));
    // Each pass must lift obj by exactly one version. Raising kFileVersion needs a step for each
    // version in between, or older files stop at this error.
    while (version < static_cast<uint64_t>(kFileVersion)) {
      if (version != 0) return base::Failf("store: no migration from v{}", version);
      obj = MigrateV0(obj);
      ++version;
    }
    migrated = true;
  }
  obj["version"] = kFileVersion;

  auto decoded = DecodeFile(obj);
  if (!decoded) return base::Fail(decoded.error().Wrap("store: settings do not fit this version's shape"));
  File f = std::move(*decoded);
  f.version = kFileVersion;

  SettingsDisk& s = f.settings;
  if (s.read_aloud_voice) {
    auto v = NormalizeVoice(s.read_aloud_voice->provider, s.read_aloud_voice->voice);
    // A bad voice choice costs only itself: it is dropped here, so the rest of the record is kept.
    s.read_aloud_voice = v ? *v : std::nullopt;
  }
  if (s.calls_seen_at && !base::ParseRFC3339(*s.calls_seen_at)) s.calls_seen_at.reset();

  // A record that fails validation is replaced by the defaults. Its file is moved aside so the device
  // id, wipe note and cursor stay recoverable; when even that fails the file stays where it is and the
  // start-up goes on with the defaults, as for any invalid record.
  if (!Validate(s)) {
    (void)base::SetAside(st->path_, st->opts_.now());
    // Resets the whole record, not just the settings. The device id is then empty, so the next
    // DeviceID call makes a new one.
    f = File{};
  }
  // Only a migration writes during opening. The small repairs above stay in memory until the next
  // change is saved.
  if (migrated) {
    if (auto w = st->opts_.write_file(st->path_, EncodeFileText(f)); !w)
      return base::Fail(MapWriteError(w.error()));
  }
  // mu_ is not needed yet, since no other caller has the store before it is returned.
  st->Commit(std::move(f));
  return st;
}

void Store::CleanStale() {
  // Keeps this store's own writes out while temporary files are removed; otherwise the file of a
  // write under way could be deleted before it is put in place.
  std::lock_guard lock(mu_);
  DIR* dir = ::opendir(opts_.config_dir.c_str());
  if (!dir) return;
  // The names are gathered first and removed after the folder is closed, so the folder does not
  // change while it is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // ".settings-*.tmp" is the name of earlier builds' temporary files; ".settings.json…tmp-*" that of
    // the atomic writer's, for the file and for its version backup.
    bool old_form = name.starts_with(".settings-") && name.ends_with(".tmp");
    bool new_form = name.starts_with(".settings.json") && name.find(".tmp-") != std::string_view::npos;
    if (old_form || new_form) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    std::string full = opts_.config_dir + "/" + name;
    struct stat sb;
    // lstat looks at the entry itself, so for a link the link is removed and its target left
    // alone. Folders are skipped, and a failed removal is ignored.
    if (::lstat(full.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    ::unlink(full.c_str());
  }
}

// ---- Writing -------------------------------------------------------------------------------------------

void Store::Commit(File next) {
  // Callers other than Open must hold mu_, which guards file_. The new snapshot is built before
  // snap_mu_ is taken, so readers are held up only for a pointer swap, and those still holding the
  // old snapshot keep it intact.
  file_ = std::move(next);
  auto snap = std::make_shared<const File>(file_);
  std::lock_guard lock(snap_mu_);
  snap_ = std::move(snap);
}

std::shared_ptr<const File> Store::Current() const {
  std::lock_guard lock(snap_mu_);
  return snap_;
}

// The caller must hold mu_ and call Commit only after success; file_ is not touched here.
base::Status Store::WriteLocked(const File& next) {
  if (auto w = opts_.write_file(path_, EncodeFileText(next)); !w) return base::Fail(MapWriteError(w.error()));
  return {};
}

base::Result<std::string> Store::MakeDeviceID() {
  auto bytes = opts_.random_bytes(8);
  if (!bytes) return base::Fail(bytes.error().Wrap("store"));
  // The source can be replaced through the options, so its length is checked: 8 bytes make the 16
  // hex digits after the prefix.
  if (bytes->size() != 8) return base::Fail("store: the random source gave too few bytes");
  return "node-" + base::HexEncode(*bytes);
}

// ---- Settings ------------------------------------------------------------------------------------------

NotifyPrefs Store::NotifyPrefsOf(const NotifyDisk& n) const {
  store::NotifyPrefs out;
  out.draft_ready = n.draft_ready;
  out.task_finished = n.task_finished;
  if (n.quiet_until) {
    // A deadline that has passed or does not parse simply reads as not quiet; the stored text
    // stays until a patch changes it. A midnight stored at +01:00 is handed out as 23:00 UTC of
    // the day before.
    if (auto until = base::ParseRFC3339(*n.quiet_until); until && *until > opts_.now()) {
      out.quiet_today = true;
      out.quiet_until = base::FormatRFC3339(*until);
    }
  }
  out.dm = n.dm;
  out.calls = n.calls;
  out.whispers = n.whispers;
  out.hands = n.hands;
  out.workbench = n.workbench;
  return out;
}

Settings Store::SettingsOf(const File& f) const {
  const SettingsDisk& s = f.settings;
  store::Settings out;
  out.hotkeys = Hotkeys{s.hotkeys.summon, s.hotkeys.push_to_talk, s.hotkeys.immersive};
  out.talk_style = s.talk_style;
  out.launch_at_login = s.launch_at_login;
  out.voice_mode = s.voice_mode;
  out.read_aloud = s.read_aloud;
  out.notifications = NotifyPrefsOf(f.notify_prefs);
  out.device_label = s.device_label;
  out.call_dnd = s.call_dnd;
  out.mic_uid = s.mic_uid;
  out.mic_name = s.mic_name;
  out.read_aloud_voice = s.read_aloud_voice;
  out.calls_seen_at = s.calls_seen_at;
  // Stored the other way round, so the plain false default on disk means that outside pictures are
  // shown.
  out.outside_pictures = !s.outside_pictures_off;
  return out;
}

Settings Store::Settings() const {
  const std::shared_ptr<const File> snap = Current();
  return SettingsOf((*snap));
}

base::Result<Settings> Store::PatchSettings(const SettingsPatch& p) {
  std::lock_guard lock(mu_);
  // Everything below edits this copy, so a refusal halfway through discards the fields already
  // applied.
  File next = file_;
  SettingsDisk& s = next.settings;
  if (p.hotkeys) {
    if (p.hotkeys->summon) s.hotkeys.summon = *p.hotkeys->summon;
    if (p.hotkeys->push_to_talk) s.hotkeys.push_to_talk = *p.hotkeys->push_to_talk;
    if (p.hotkeys->immersive) s.hotkeys.immersive = *p.hotkeys->immersive;
  }
  if (p.talk_style) s.talk_style = *p.talk_style;
  if (p.launch_at_login) s.launch_at_login = *p.launch_at_login;
  if (p.voice_mode) s.voice_mode = *p.voice_mode;
  if (p.read_aloud) s.read_aloud = *p.read_aloud;
  if (p.call_dnd) s.call_dnd = *p.call_dnd;
  if (p.outside_pictures) s.outside_pictures_off = !*p.outside_pictures;
  if (p.calls_seen_at) s.calls_seen_at = *p.calls_seen_at;
  // The uid goes first because the name depends on it. Clearing the uid clears the name, and a
  // name sent in the same patch is then ignored, so no name is left without a microphone.
  if (p.mic_uid) {
    s.mic_uid = std::string(base::TrimSpace(*p.mic_uid));
    if (s.mic_uid.empty()) s.mic_name.clear();
  }
  if (p.mic_name && !s.mic_uid.empty()) s.mic_name = std::string(base::TrimSpace(*p.mic_name));
  if (p.read_aloud_voice) {
    auto v = NormalizeVoice(p.read_aloud_voice->provider, p.read_aloud_voice->voice);
    if (!v) return base::Fail(v.error());
    s.read_aloud_voice = *v;
  }
  if (p.device_label) {
    std::string label(base::TrimSpace(*p.device_label));
    // Counts runes after trimming, not bytes, so accented or non-Latin labels get the full 60.
    size_t n = base::RuneCount(label);
    if (n < 1 || n > 60) return Refuse("device_label must be 1 to 60 characters");
    s.device_label = std::move(label);
  }
  if (p.notifications) ApplyNotifyPatch(next.notify_prefs, *p.notifications, opts_.now());

  if (auto v = ValidateShape(s); !v) return base::Fail(v.error());
  if (p.hotkeys) {
    // file_ still holds the old keys here, because Commit comes last; that is what tells a moved
    // key from one merely sent again.
    if (auto c = CheckKeyChanges(file_.settings.hotkeys, s.hotkeys, *p.hotkeys); !c)
      return base::Fail(c.error());
  }
  if (auto v = Validate(s); !v) return base::Fail(v.error());

  if (auto w = WriteLocked(next); !w) return base::Fail(w.error());
  Commit(std::move(next));
  // Built from file_ while mu_ is still held, so the answer reflects this patch and not a later
  // one.
  return SettingsOf(file_);
}

NotifyPrefs Store::NotifyPrefs() const {
  const std::shared_ptr<const File> snap = Current();
  return NotifyPrefsOf((*snap).notify_prefs);
}

base::Result<NotifyPrefs> Store::PatchNotifyPrefs(const NotifyPrefsPatch& p) {
  std::lock_guard lock(mu_);
  File next = file_;
  ApplyNotifyPatch(next.notify_prefs, p, opts_.now());
  if (auto w = WriteLocked(next); !w) return base::Fail(w.error());
  Commit(std::move(next));
  return NotifyPrefsOf(file_.notify_prefs);
}

bool Store::CallDnd() const {
  const std::shared_ptr<const File> snap = Current();
  return (*snap).settings.call_dnd;
}

Store::TalkView Store::Talk() const {
  const std::shared_ptr<const File> snap = Current();
  // Both values come from one snapshot, so a patch that changes them together is never seen half
  // applied.
  return TalkView{snap->settings.voice_mode, snap->settings.read_aloud};
}

bool Store::OutsidePictures() const {
  const std::shared_ptr<const File> snap = Current();
  return !(*snap).settings.outside_pictures_off;
}

// ---- Device id -----------------------------------------------------------------------------------------

base::Result<std::string> Store::DeviceID() {
  std::lock_guard lock(mu_);
  // A valid id is returned without writing; an empty or malformed one is replaced. The new id is
  // handed out only once it is on disk, so a caller never gets one that a restart would lose.
  if (IsValidDeviceID(file_.device_id)) return file_.device_id;
  auto id = MakeDeviceID();
  if (!id) return base::Fail(id.error());
  File next = file_;
  next.device_id = *id;
  if (auto w = WriteLocked(next); !w) return base::Fail(w.error());
  Commit(std::move(next));
  return file_.device_id;
}

base::Result<Rotation> Store::RotateDeviceID() {
  std::lock_guard lock(mu_);
  auto id = MakeDeviceID();
  if (!id) return base::Fail(id.error());
  File next = file_;
  next.device_id = *id;
  if (auto w = WriteLocked(next); !w) return base::Fail(w.error());
  // Must be filled before Commit, which overwrites the old id in file_. The old id is passed on as
  // stored, and is empty if none was ever made.
  Rotation r{file_.device_id, next.device_id};
  Commit(std::move(next));
  return r;
}

// ---- Key wipe ------------------------------------------------------------------------------------------

std::optional<KeyWipeNote> Store::KeyWipe() const {
  const std::shared_ptr<const File> snap = Current();
  if (!(*snap).key_wipe) return std::nullopt;
  KeyWipeNote note{(*snap).key_wipe->reason, base::Time{}};
  // If the stored time does not parse, the note is still returned with a zero time, so the reason
  // is not lost.
  if (auto at = base::ParseRFC3339((*snap).key_wipe->at)) note.at = *at;
  return note;
}

base::Status Store::SetKeyWipe(std::string_view reason, base::Time at) {
  std::lock_guard lock(mu_);
  File next = file_;
  // An empty reason means clearing the note, and clearing what is not there skips the write.
  if (reason.empty()) {
    if (!file_.key_wipe) return {};
    next.key_wipe.reset();
  } else {
    next.key_wipe = KeyWipeDisk{std::string(reason), base::FormatRFC3339Nano(at)};
  }
  if (auto w = WriteLocked(next); !w) return w;
  Commit(std::move(next));
  return {};
}

// ---- Wake ----------------------------------------------------------------------------------------------

WakeChoice Store::Wake() const {
  const std::shared_ptr<const File> snap = Current();
  if (!(*snap).wake) return WakeChoice{false, std::string(kDefaultPhrase)};
  const WakeDisk& w = *(*snap).wake;
  return WakeChoice{w.enabled, w.phrase.empty() ? std::string(kDefaultPhrase) : w.phrase};
}

base::Status Store::SetWake(std::optional<bool> enabled, std::optional<std::string> phrase) {
  std::lock_guard lock(mu_);
  // Starts from the stored record, so sending only one of the two values keeps the other.
  WakeDisk w = file_.wake.value_or(WakeDisk{false, std::string(kDefaultPhrase)});
  if (enabled) w.enabled = *enabled;
  if (phrase) {
    std::string p = CollapseSpace(*phrase);
    // Measured after collapsing, so a phrase of nothing but spaces is refused as empty.
    if (p.empty() || p.size() > 40) return Refuse("a wake phrase is 1 to 40 characters");
    w.phrase = std::move(p);
  }
  File next = file_;
  next.wake = std::move(w);
  if (auto wr = WriteLocked(next); !wr) return wr;
  Commit(std::move(next));
  return {};
}

// ---- Sync cursor ---------------------------------------------------------------------------------------

std::optional<Cursor> Store::SyncCursor(std::string_view atom) const {
  const std::shared_ptr<const File> snap = Current();
  const auto& c = (*snap).sync_cursor;
  // A cursor counts only for the atom it was saved under. SetSyncSeen can create a record with ms
  // at 0, which holds a seen list but no position yet, so it reads as no cursor here.
  if (!c || c->atom.empty() || c->atom != atom || c->ms <= 0) return std::nullopt;
  return Cursor{c->ms, c->failed};
}

std::optional<std::vector<std::string>> Store::SyncSeen(std::string_view atom) const {
  const std::shared_ptr<const File> snap = Current();
  const auto& c = (*snap).sync_cursor;
  // Unlike SyncCursor this does not look at ms, so a seen list saved before the first cursor is
  // found. An empty list means a record exists; nullopt means none does for this atom.
  if (!c || c->atom.empty() || c->atom != atom) return std::nullopt;
  return c->seen;
}

base::Status Store::SetSyncCursor(std::string_view atom, int64_t ms,
                                  const std::map<std::string, int64_t>& failed) {
  std::lock_guard lock(mu_);
  const auto& cur = file_.sync_cursor;
  SyncCursorDisk rec{std::string(atom), ms, failed, {}};
  if (cur && cur->atom == atom) {
    // Saving the same position again returns without touching the disk.
    if (cur->ms == ms && cur->failed == failed) return {};
    // The seen list is carried over only for the same atom; moving to another atom starts with an
    // empty one.
    rec.seen = cur->seen;
  }
  File next = file_;
  next.sync_cursor = std::move(rec);
  if (auto w = WriteLocked(next); !w) return w;
  Commit(std::move(next));
  return {};
}

base::Status Store::SetSyncSeen(std::string_view atom, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  const auto& cur = file_.sync_cursor;
  // For the same atom the position and failures are kept; for another atom the record starts over
  // at 0.
  SyncCursorDisk rec = (cur && cur->atom == atom) ? *cur : SyncCursorDisk{std::string(atom), 0, {}, {}};
  // An empty list for a new atom equals the fresh record's, so nothing is written and the other
  // atom's record stays in place.
  if (rec.seen == ids) return {};
  rec.seen = ids;
  File next = file_;
  next.sync_cursor = std::move(rec);
  if (auto w = WriteLocked(next); !w) return w;
  Commit(std::move(next));
  return {};
}

base::Status Store::ClearSyncCursor() {
  std::lock_guard lock(mu_);
  if (!file_.sync_cursor) return {};
  File next = file_;
  next.sync_cursor.reset();
  if (auto w = WriteLocked(next); !w) return w;
  Commit(std::move(next));
  return {};
}

// Returns a full copy, so the caller may change it without affecting the store.
File Store::Snapshot() const {
  const std::shared_ptr<const File> snap = Current();
  return (*snap);
}

}  // namespace quiv::store
