// The argument checks: allowed names, whole numbers, texts, and the screening of paths to trash.
// A check stops at its first fault, before anything of the tool has happened.
#include <utf8proc.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/handscore/handscore.h"

namespace quiv::handscore {

namespace {

// Two codes for two kinds of fault: bad_args when the argument itself is malformed, path_protected
// when a well-formed path leads somewhere that must not be moved.
tl::unexpected<ToolError> Bad(std::string message) { return Refuse("bad_args", std::move(message)); }
tl::unexpected<ToolError> Protected(std::string message) {
  return Refuse("path_protected", std::move(message));
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
    // 0x20; the cast keeps "é" from being taken for a control character.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// JSON can carry a NUL inside a string, and code that treats the text as a C string would stop
// there and see less than was checked.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// substr shortens itself when s is the shorter one, so the comparison is simply false and never
// reads past the end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The path is `dir` itself or lies below it.
bool InFolder(std::string_view path, std::string_view dir) {
  // The next character must be a slash, so "/usr/bin" is in "/usr" but "/usrlocal" is not. With
  // "/" as dir only "/" itself matches, which is why callers treat a home of "/" apart.
  return StartsWith(path, dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Components of a standardised absolute path: one for each "/" but the root's alone.
size_t CountComponents(std::string_view p) {
  if (p == "/") return 0;
  // "/media/ann/disk" gives 3. This holds only without doubled or trailing slashes, hence for
  // standardised paths.
  return static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
}

std::string Lower(std::string_view s) {
  // Plain ASCII, byte by byte, needs no decoding; anything else goes through utf8proc one code
  // point at a time.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    // An invalid sequence is copied as it is, one byte at a time, so the loop moves on and the
    // text around it is still lowered.
    if (len <= 0) {
      out.push_back(s[static_cast<size_t>(i)]);
      ++i;
      continue;
    }
    // No code point takes more than four bytes in UTF-8, so the buffer cannot overflow.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += len;
  }
  return out;
}

}  // namespace

// Works on the text alone and follows no links: "/tmp//a/./b/" becomes "/tmp/a/b". A ".." is kept
// as it stands, so ScreenPath refuses those first.
std::string StandardizePath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") {
      // The first component gets a slash only in an absolute path; later ones get it as separator.
      if (!out.empty() || absolute) out += '/';
      out += c;
    }
    i = j + 1;
  }
  // Nothing was left over, as for "///", which is the root, or "./", which is the current folder.
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

const std::vector<std::string>& Validate::ProtectedPrefixes() {
  // Written without a trailing slash because InFolder compares whole components and must match the
  // folder itself too.
  static const std::vector<std::string> list = {
      "/usr", "/bin",  "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc",   "/var", "/boot",
      "/dev", "/proc", "/sys",  "/run", "/opt",   "/srv",   "/snap",   "/media", "/mnt"};
  return list;
}

const std::vector<std::string>& Validate::ExemptPrefixes() {
  // Written with a trailing slash on purpose: what lies below /mnt is open, but /mnt itself stays
  // protected. ScreenPlace then still refuses the disks mounted there.
  static const std::vector<std::string> list = {"/var/tmp/", "/media/", "/mnt/", "/run/media/"};
  return list;
}

const std::vector<std::string>& Validate::GuardedTexts() {
  // Entries must be in lower case, since they are looked for in a lowered path. They match
  // anywhere in it, so "/.ssh" also covers "/home/ann/old/.ssh-copy".
  static const std::vector<std::string> list = {"/library/keychains",
                                                "/.ssh",
                                                "/.gnupg",
                                                "/library/launchagents",
                                                "/library/launchdaemons",
                                                "/.quivlets",
                                                "/library/application support/quivlets",
                                                "/.local/share/keyrings",
                                                "/.config/quivlets-node",
                                                "/.local/state/quivlets-node",
                                                "/.local/share/trash"};
  return list;
}

Checked<bool> Validate::AllowedKeys(const Json& args, std::initializer_list<std::string_view> names) {
  // Arguments that are no object have no names to check and pass here; whatever a tool requires is
  // tested by its own check.
  if (!args.is_object()) return true;
  for (const auto& [key, value] : args.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end())
      return Bad("unknown argument \"" + CutChars(key, 40) + "\"");
  }
  return true;
}

// A missing key gives def, which is not held against min and max. A key that is present must be a
// whole number, so null or "5" is refused, while 300.0 counts as 300.
Checked<int64_t> Validate::Int(const Json& args, const std::string& key, int64_t min, int64_t max,
                               int64_t def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  const Json& v = *it;
  int64_t n = 0;
  // is_number_integer is also true for unsigned values, so those are kept out here and get their
  // own range test below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared while still unsigned: a value of 2^63 or more would turn negative in the cast and
    // could slip under max.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Bad(key + " must be a whole number");
    n = static_cast<int64_t>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 itself does not fit; every double below it that is whole does.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return Bad(key + " must be a whole number");
    n = static_cast<int64_t>(d);
  } else {
    return Bad(key + " must be a whole number");
  }
  // Both ends are allowed, and the message names them so the caller can correct the value.
  if (n < min || n > max) return Bad(fmt::format("{} must be between {} and {}", key, min, max));
  return n;
}

Checked<LookArgs> Validate::Look(const Json& args) {
  if (auto ok = AllowedKeys(args, {"prefer", "max_edge"}); !ok) return tl::unexpected(ok.error());
  LookArgs out;
  if (auto it = args.find("prefer"); it != args.end()) {
    std::optional<LookPrefer> p;
    // A prefer that is no string leaves p empty and so ends in the same refusal as an unknown
    // word.
    if (it->is_string()) p = ParseLookPrefer(it->get_ref<const std::string&>());
    if (!p) return Bad("prefer must be auto, text or picture");
    out.prefer = *p;
  }
  auto edge = Int(args, "max_edge", Limits::kMinEdge, Limits::kMaxEdge, Limits::kDefaultMaxEdge);
  if (!edge) return tl::unexpected(edge.error());
  // The cast to int comes after Int has held the value within the edge limits.
  out.max_edge = static_cast<int>(*edge);
  return out;
}

// An absent capture_id is a success that holds an empty optional, which is different from the
// refusal of a malformed one.
Checked<std::optional<std::string>> Validate::Ocr(const Json& args) {
  if (auto ok = AllowedKeys(args, {"capture_id"}); !ok) return tl::unexpected(ok.error());
  auto it = args.find("capture_id");
  if (it == args.end()) return std::optional<std::string>();
  // One message for each fault of the id. Only its form is checked here, 1 to 64 ASCII letters,
  // digits or hyphens; nothing tells yet whether such a capture exists.
  auto bad = [] { return Bad("capture_id is not one this helper issued"); };
  if (!it->is_string()) return bad();
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty() || id.size() > 64) return bad();
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return bad();
  return std::optional<std::string>(id);
}

Checked<int> Validate::ClipboardRead(const Json& args) {
  if (auto ok = AllowedKeys(args, {"max_bytes"}); !ok) return tl::unexpected(ok.error());
  // The limit serves as the default as well, so a call without max_bytes asks for as much as is
  // allowed.
  auto n = Int(args, "max_bytes", 1, Limits::kMaxTextBytes, Limits::kMaxTextBytes);
  if (!n) return tl::unexpected(n.error());
  return static_cast<int>(*n);
}

Checked<PasteArgs> Validate::Paste(const Json& args) {
  if (auto ok = AllowedKeys(args, {"text", "restore_after_ms"}); !ok) return tl::unexpected(ok.error());
  PasteArgs out;
  auto it = args.find("text");
  // The order matters: the text may be looked at only once the key is known to exist and to hold a
  // string.
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return Bad("text must be a non-empty string");
  out.text = it->get<std::string>();
  if (out.text.size() > static_cast<size_t>(Limits::kMaxPasteBytes))
    return Bad(fmt::format("text is longer than {} bytes", Limits::kMaxPasteBytes));
  // Only a NUL is refused, not the other control characters, since pasted text may well hold tabs
  // and line breaks.
  if (HasNul(out.text)) return Bad("text holds a NUL");
  auto ms =
      Int(args, "restore_after_ms", Limits::kMinRestoreMs, Limits::kMaxRestoreMs, Limits::kDefaultRestoreMs);
  if (!ms) return tl::unexpected(ms.error());
  out.restore_after_ms = static_cast<int>(*ms);
  return out;
}

namespace {

// A standardised path in one of the system's places and in none of the places left open there.
bool SystemPlace(const std::string& p) {
  // "/var/log" is in /var and counts as the system's; "/var/tmp/x" is in /var too but starts with
  // an exempt prefix, so it does not.
  const auto& exempt = Validate::ExemptPrefixes();
  for (const auto& prefix : Validate::ProtectedPrefixes()) {
    if (InFolder(p, prefix) &&
        std::none_of(exempt.begin(), exempt.end(), [&](const std::string& e) { return StartsWith(p, e); }))
      return true;
  }
  return false;
}

// Steps that screen a place: the root and the home folder, the system's places, whole disks, the
// guarded texts, the hidden items directly in the home folder. `p` and `h` are standardised. With
// `own_home`, a path inside the home folder is the user's wherever that folder really lies (a home
// under /home that is a link into /var/home), so the system's places and disks are not held
// against it.
Checked<std::string> ScreenPlace(const std::string& p, const std::string& h, bool own_home) {
  // p and h are compared as whole texts, so both have to be standardised the same way before they
  // come here.
  if (p == "/" || p == h) return Protected("that folder cannot be moved to the Trash");
  size_t n = CountComponents(p);
  // Only the system's places and the disks are waived for the user's own home. The guarded texts
  // and the hidden items below apply in either case.
  if (!(own_home && h != "/" && InFolder(p, h))) {
    if (SystemPlace(p)) return Protected("that place belongs to the system");
    // The counts mark the disk and the folders above it: /media/ann/DISK has 3 components and is
    // refused, /media/ann/DISK/a has 4 and goes on. Under /run/media the disk is the fourth, under
    // /mnt the second.
    if ((StartsWith(p, "/media/") && n <= 3) || (StartsWith(p, "/run/media/") && n <= 4) ||
        (StartsWith(p, "/mnt/") && n <= 2))
      return Protected("a whole disk is not moved to the Trash");
  }
  // The lowered copy is for comparing only, so "/Library/Keychains" is found however it is
  // written; the path returned keeps its case.
  std::string lower = Lower(p);
  for (const auto& g : Validate::GuardedTexts())
    if (lower.find(g) != std::string::npos) return Protected("that place is guarded");
  // With a home of /home/ann, "/home/ann/.config" has 3 components, one more than the home, and is
  // refused; "/home/ann/.config/x" has 4 and passes this rule. The size test keeps both indexes
  // inside the text.
  if (h != "/" && StartsWith(p, h) && p.size() > h.size() + 1 && p[h.size()] == '/' &&
      p[h.size() + 1] == '.' && n == CountComponents(h) + 1)
    return Protected("a hidden folder in your home is not moved by a hand");
  return p;
}

}  // namespace

std::string ResolveExisting(const std::string& path) {
  // Climbs from the whole path until a part resolves, then puts the rest back. If /home/ann/l
  // links to /data and "new" does not exist, /home/ann/l/new/x becomes /data/new/x. The path must
  // be absolute, since the climb ends at "/".
  std::string head = path;
  std::string rest;  // the part below head, as written
  for (;;) {
    // Given a null buffer, realpath allocates the result, which is ours to free once it has been
    // copied.
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string real(r);
      ::free(r);
      // A root followed by the rest would start with two slashes, so the rest then stands alone.
      return real == "/" && !rest.empty() ? rest : real + rest;
    }
    // Not even the root resolved, so the path goes back as it was given and the climb ends.
    if (head == "/") return path;
    size_t slash = head.rfind('/');
    rest = head.substr(slash) + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string RealFolderPath(const std::string& path) {
  // Only the folder above is resolved: with /tmp/l linking to /data, "/tmp/l/a" becomes "/data/a",
  // and if a is a link itself it is not followed.
  size_t slash = path.rfind('/');
  std::string folder = ResolveExisting(slash == 0 ? "/" : path.substr(0, slash));
  return (folder == "/" ? "" : folder) + path.substr(slash);
}

// Judges the path as written, without touching the disk. The form is checked before the place, so
// ScreenPlace never gets a relative path or one with a ".." component.
Checked<std::string> Validate::ScreenPath(const std::string& path, const std::string& home) {
  if (path.empty() || path.size() > static_cast<size_t>(Limits::kMaxPathBytes))
    return Bad("a path is empty or too long");
  if (path.front() != '/') return Bad("a path is not absolute");
  if (HasControl(path)) return Bad("a path holds a control character");
  // Only a whole component counts: "/a/../b" is refused, while "/a/..b" and "/a/x..y" are ordinary
  // names.
  for (size_t i = 0; (i = path.find("..", i)) != std::string::npos; i += 2)
    if ((i == 0 || path[i - 1] == '/') && (i + 2 == path.size() || path[i + 2] == '/'))
      return Bad("a path holds ..");
  // own_home is false, so a path written out under a system place is refused even if the home lies
  // there.
  return ScreenPlace(StandardizePath(path), StandardizePath(home), false);
}

Checked<ScreenedPath> Validate::ScreenTrashPath(const std::string& path, const std::string& home) {
  // The written form comes first, so a malformed path is refused before any link is looked up.
  auto given = ScreenPath(path, home);
  if (!given) return tl::unexpected(given.error());
  // A link anywhere above the item leads the move elsewhere: that place is screened as well, against
  // the home folder where it really is. The item's own name is kept, since moving a link moves only
  // the link. The home folder counts as the user's where it really lies only when it is named in an
  // open place: a home named inside a system place opens nothing there.
  std::string real = RealFolderPath(*given);
  std::string h = StandardizePath(home);
  // For a home /home/ann that links to /var/home/ann, an item there resolves to /var/home/ann/a.
  // "/home/ann" is no system place, so own_home is true and lying under /var is not held against
  // it.
  auto where = ScreenPlace(real, ResolveExisting(h), !SystemPlace(h));
  if (!where) return tl::unexpected(where.error());
  return ScreenedPath{std::move(*given), std::move(real)};
}

// All or nothing: the first bad path refuses the whole list, so no tool ever gets just the good
// part of it.
Checked<std::vector<ScreenedPath>> Validate::Trash(const Json& args, const std::string& home) {
  if (auto ok = AllowedKeys(args, {"paths"}); !ok) return tl::unexpected(ok.error());
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array() || it->empty()) return Bad("paths must be a non-empty list");
  // Counts the entries as sent, before duplicates are dropped.
  if (it->size() > static_cast<size_t>(Limits::kMaxTrashPaths))
    return Bad(fmt::format("more than {} paths", Limits::kMaxTrashPaths));
  std::vector<ScreenedPath> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return Bad("a path is not a string");
    auto p = ScreenTrashPath(v.get_ref<const std::string&>(), home);
    if (!p) return tl::unexpected(p.error());
    // Compared by where the item really lies, so two spellings that reach one item through a link
    // give one entry, the first. Moving it twice would fail the second time.
    if (std::none_of(out.begin(), out.end(), [&](const ScreenedPath& s) { return s.real == p->real; }))
      out.push_back(std::move(*p));
  }
  return out;
}

// With no allowed names, any key in the object is refused.
Checked<bool> Validate::None(const Json& args) { return AllowedKeys(args, {}); }

Checked<ShortcutsRunArgs> Validate::ShortcutsRun(const Json& args) {
  if (auto ok = AllowedKeys(args, {"name", "input", "timeout_sec"}); !ok) return tl::unexpected(ok.error());
  ShortcutsRunArgs out;
  auto it = args.find("name");
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return Bad("name must be a non-empty string");
  out.name = it->get<std::string>();
  // The name is limited in graphemes, the characters a reader sees, while the input below is
  // limited in bytes.
  if (GraphemeCount(out.name) > static_cast<size_t>(Limits::kMaxShortcutName)) return Bad("name is too long");
  // A name with a leading hyphen would read as an option on a command line. front() is valid
  // because an empty name was refused above.
  if (HasControl(out.name) || out.name.front() == '-') return Bad("name is not a shortcut's name");
  // Input may be left out or be empty; both are accepted.
  if (auto in = args.find("input"); in != args.end()) {
    if (!in->is_string()) return Bad("input must be text");
    const auto& text = in->get_ref<const std::string&>();
    if (text.size() > static_cast<size_t>(Limits::kMaxShortcutInputBytes)) return Bad("input is too long");
    if (HasNul(text)) return Bad("input holds a NUL");
    out.input = text;
  }
  auto t = Int(args, "timeout_sec", 1, Limits::kMaxShortcutTimeoutSec, Limits::kDefaultShortcutTimeoutSec);
  if (!t) return tl::unexpected(t.error());
  out.timeout_sec = static_cast<int>(*t);
  return out;
}

// Without a request the optional is empty. With one, the single accepted word is returned, so the
// tool never meets another.
Checked<std::optional<std::string>> Validate::Permissions(const Json& args) {
  if (auto ok = AllowedKeys(args, {"request"}); !ok) return tl::unexpected(ok.error());
  auto it = args.find("request");
  if (it == args.end()) return std::optional<std::string>();
  if (!it->is_string() || it->get_ref<const std::string&>() != "accessibility")
    return Bad("request must be accessibility");
  return std::optional<std::string>("accessibility");
}

}  // namespace quiv::handscore
