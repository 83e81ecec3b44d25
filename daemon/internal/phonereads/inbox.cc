#include "internal/phonereads/inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/consent/sanitize.h"
#include "internal/phonereads/text.h"
#include "internal/workbench/gitsafe.h"

namespace quiv::phonereads {
namespace {

struct Kind {
  const char* ext;
  bool image;
  size_t max;
  bool (*test)(std::string_view);
};

bool Starts(std::string_view b, std::string_view p) { return b.substr(0, p.size()) == p; }
bool Png(std::string_view b) { return Starts(b, std::string_view("\x89PNG\r\n\x1a\n", 8)); }
bool Jpeg(std::string_view b) { return Starts(b, "\xFF\xD8\xFF"); }
bool Gif(std::string_view b) { return Starts(b, "GIF8"); }
bool Webp(std::string_view b) { return b.size() >= 12 && Starts(b, "RIFF") && b.substr(8, 4) == "WEBP"; }
bool Heic(std::string_view b) {
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return false;
  auto t = b.substr(8, 4);
  return t == "heic" || t == "heix" || t == "mif1";
}
bool Pdf(std::string_view b) { return Starts(b, "%PDF-"); }
bool Text(std::string_view b) { return base::IsValidUtf8(b) && b.find('\0') == std::string_view::npos; }

constexpr size_t kBig = 20u << 20, kSmall = 1u << 20;
const Kind kKinds[] = {
    {"png", true, kBig, Png},      {"jpg", true, kBig, Jpeg},      {"jpeg", true, kBig, Jpeg},
    {"gif", true, kBig, Gif},      {"webp", true, kBig, Webp},     {"heic", true, kBig, Heic},
    {"pdf", false, kBig, Pdf},     {"txt", false, kSmall, Text},   {"md", false, kSmall, Text},
    {"json", false, kSmall, Text}, {"csv", false, kSmall, Text},   {"log", false, kSmall, Text},
    {"diff", false, kSmall, Text}, {"patch", false, kSmall, Text},
};

std::string_view LastElement(std::string_view name) {
  size_t s = name.find_last_of("/\\");
  return s == std::string_view::npos ? name : name.substr(s + 1);
}

std::string Stamp(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Trims the inbox to its newest files, through the folder's own descriptor.
void Prune(int dirfd) {
  int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return;
  DIR* d = fdopendir(dup_fd);
  if (!d) {
    close(dup_fd);
    return;
  }
  std::vector<std::pair<timespec, std::string>> files;
  size_t entries = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    ++entries;
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      files.emplace_back(st.st_mtim, n);
  }
  closedir(d);
  if (entries <= kInboxKeep) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec
                                            : a.first.tv_nsec > b.first.tv_nsec;
  });
  for (size_t i = kInboxKeep; i < files.size(); ++i) unlinkat(dirfd, files[i].second.c_str(), 0);
}

}  // namespace

std::string NameWithExt(std::string_view name, std::string_view mime, std::string_view bytes) {
  std::string_view last = LastElement(name);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot != last.size() - 1) return std::string(name);
  const char* ext = nullptr;
  for (const auto& k : kKinds) {
    if (k.test == Text) continue;  // text has no signature of its own
    if (k.test(bytes)) {
      ext = k.ext;
      break;
    }
  }
  if (!ext) {
    std::string m = Lower(mime.substr(0, mime.find(';')));
    m.erase(0, m.find_first_not_of(" \t"));
    m.erase(m.find_last_not_of(" \t") + 1);
    static const std::pair<const char*, const char*> kTypes[] = {
        {"image/png", "png"},    {"image/jpeg", "jpg"},        {"image/jpg", "jpg"},
        {"image/gif", "gif"},    {"image/webp", "webp"},       {"image/heic", "heic"},
        {"image/heif", "heic"},  {"application/pdf", "pdf"},   {"text/plain", "txt"},
        {"text/markdown", "md"}, {"application/json", "json"}, {"text/csv", "csv"},
        {"text/x-diff", "diff"}, {"text/x-patch", "patch"}};
    for (auto [t, e] : kTypes)
      if (m == t) ext = e;
  }
  if (!ext) return std::string(name);
  std::string out(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out + "." + ext;
}

base::Result<std::pair<std::string, std::string>> CleanFileName(std::string_view name) {
  if (!base::IsValidUtf8(name) || name.size() >= 256) return base::Fail(kErrFileName);
  std::string_view last = LastElement(name);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == last.size() - 1) return base::Fail(kErrFileName);
  std::string ext = Lower(last.substr(dot + 1));
  std::string stem(last.substr(0, dot));
  for (char& c : stem)
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      if (c != '-' && c != '_') c = '_';
  size_t b = stem.find_first_not_of("_-");
  stem = b == std::string::npos ? std::string() : stem.substr(b, stem.find_last_not_of("_-") - b + 1);
  if (stem.size() > 60) stem.resize(60);
  if (stem.empty()) stem = "file";
  return std::make_pair(stem, ext);
}

std::optional<std::string> TypedPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t len = 0;
    int r = base::DecodeRune(path, i, len);
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) ||
        consent::IsInvisibleFormat(static_cast<char32_t>(r)))
      return std::nullopt;
    if (r < 0x80 && !std::isalnum(r) &&
        std::string_view("/.-_~+:@").find(static_cast<char>(r)) == std::string_view::npos)
      out += '\\';
    out.append(path.substr(i, len));
    i += len;
  }
  return out + " ";
}

base::Result<StoredFile> Inbox::PutMime(const std::string& sid, const std::string& name_in,
                                        const std::string& mime, std::string_view bytes) const {
  std::string name = NameWithExt(name_in, mime, bytes);
  if (!sessions) return base::Fail(kErrNoInboxFolder);
  auto rec = sessions(sid);
  if (!rec) return base::Fail(rec.error());
  auto clean = CleanFileName(name);
  if (!clean) return base::Fail(clean.error());
  auto& [stem, ext] = *clean;
  const Kind* kind = nullptr;
  for (const auto& k : kKinds)
    if (ext == k.ext) kind = &k;
  if (!kind) return base::Fail(kErrFileKind);
  if (bytes.empty()) return base::Fail(kErrFileBytes);
  if (bytes.size() > kind->max) return base::Fail(kErrFileTooBig);
  if (!kind->test(bytes)) return base::Fail(kErrFileBytes);

  std::string folder = rec->cwd;
  struct stat st;
  if (!rec->worktree.empty() && stat(rec->worktree.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    folder = rec->worktree;
  char real[PATH_MAX];
  if (folder.empty() || !realpath(folder.c_str(), real)) return base::Fail(kErrNoInboxFolder);
  std::string top = real;
  std::string dir = top + "/" + kInboxFolder;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(kErrNoInboxFolder);
  struct stat before;
  if (lstat(dir.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return base::Fail(kErrNoInboxFolder);
  if (on_checked) on_checked(dir);
  base::UniqueFd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!dirfd || fstat(dirfd.get(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino)
    return base::Fail(kErrNoInboxFolder);
  if (fchmod(dirfd.get(), 0700) != 0) return base::Fail(kErrNoInboxFolder);

  std::string sha = base::Sha256Hex(bytes);
  base::Time now = clock ? clock->Now() : std::chrono::system_clock::now();
  std::string file = Stamp(now) + "-" + sha.substr(0, 6) + "-" + stem + "." + ext;
  std::string tmp = ".put-" + base::RandomHex(8);
  {
    base::UniqueFd fd(
        openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(kErrInboxWrite);
    bool ok = base::WriteAll(fd.get(), bytes) && fchmod(fd.get(), 0600) == 0;
    ok = close(fd.release()) == 0 && ok;
    if (ok && linkat(dirfd.get(), tmp.c_str(), dirfd.get(), file.c_str(), 0) != 0 && errno != EEXIST)
      ok = false;
    unlinkat(dirfd.get(), tmp.c_str(), 0);
    if (!ok) return base::Fail(kErrInboxWrite);
  }
  workbench::ExcludeLine(top, "# Quivlets Node: files sent from your phone", "/.quivlets-inbox/");
  Prune(dirfd.get());
  return StoredFile{
      dir + "/" + file, std::string(kInboxFolder) + "/" + file, file, bytes.size(), kind->image, sha};
}

}  // namespace quiv::phonereads
