/*
 * Answers three kinds of call on granted folders (list, read and search), turning JSON arguments
 * into JSON output. Prepare checks the arguments and names the paths a call will touch. Run then
 * receives those paths already resolved to grants and hands them to one of three methods by kind.
 * Each method opens the granted folder again and reaches what lies below it through that handle
 * and a relative path, so a folder that was moved fails the call. Reading and searching share one
 * bounded file reader and one test for text, while listing and searching leave out hidden names,
 * unprintable names and hardline places. Register puts the hands on an engine.
 */
#include "internal/hands/seehands/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/hands/confined.h"
#include "internal/hands/seehands/look.h"

namespace quiv::seehands {

namespace {

constexpr const char* kMoved = "seehands: the granted folder is not where it was";

base::Error Bad(std::string msg) { return hands::Refuse("bad_args", std::move(msg)); }

// Validity is checked first so that DecodeRune, which sets len on each pass, steps over whole
// characters. The refused ranges are control characters, line and paragraph separators and the
// bidirectional controls, which could break or reorder the line a name is shown on.
bool NameOK(std::string_view name) {
  if (name.empty() || !base::IsValidUtf8(name)) return false;
  for (size_t i = 0, len = 1; i < name.size(); i += len) {
    int r = base::DecodeRune(name, i, len);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || (r >= 0x2028 && r <= 0x202e) ||
        (r >= 0x2066 && r <= 0x2069)) {
      return false;
    }
  }
  return true;
}

bool Hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

// NUL is valid UTF-8, so it needs its own test to sort out binary data.
bool AsText(std::string_view b) { return b.find('\0') == std::string_view::npos && base::IsValidUtf8(b); }

// An empty or "." part means the base itself, and the root gets no second slash: "/" and "etc"
// give "/etc", not "//etc".
std::string Join(const std::string& a, std::string_view b) {
  if (b.empty() || b == ".") return a;
  if (a == "/") return "/" + std::string(b);
  return a + "/" + std::string(b);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

struct ReadResult {
  std::string bytes;
  int64_t size = 0;
  bool truncated = false;
};

// Compared by identity in Read, which turns this one failure into an ordinary "not_a_file" answer
// and passes other errors on.
const base::Error kErrNotRegular = base::Error::Sentinel("seehands: not a regular file");

// Reads a regular file below the folder; a pipe or link swapped in after the look never blocks or
// redirects the read.
base::Result<ReadResult> ReadRegular(const hands::Folder& dir, std::string_view rel, size_t limit) {
  // Lstat does not follow a link, so a link is refused here. The device and inode it reports are
  // also what the opened file is compared with below.
  auto before = dir.Lstat(rel);
  if (!before) return base::Fail(before.error());
  if (!S_ISREG(before->st_mode)) return base::Fail(kErrNotRegular);
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here if one took the file's
  // place after the Lstat.
  auto fd = dir.OpenAt(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat after;
  // The type, device and inode come from the open descriptor, so they describe the very file that
  // will be read, whatever the name points to by now.
  if (::fstat(fd->get(), &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before->st_dev ||
      after.st_ino != before->st_ino) {
    return base::Fail("seehands: the file changed while it was opened");
  }
  ReadResult r;
  r.size = after.st_size;
  // The one extra byte tells an exact fit from a longer file: with a limit of 262144, a file of
  // 262144 bytes leaves got at the limit, while one of 262145 pushes it over and sets truncated.
  std::string buf(limit + 1, '\0');
  size_t got = 0;
  while (got < limit + 1) {
    ssize_t n = ::read(fd->get(), buf.data() + got, limit + 1 - got);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", rel, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  if (got > limit) {
    buf.resize(limit);
    r.truncated = true;
  }
  r.bytes = std::move(buf);
  return r;
}

// Makes one matched line fit to show: invalid bytes are repaired first so decoding is sound, then
// control characters except tab are dropped, which also removes the "\r" of a CRLF line. Trimming
// comes last, so spaces that stood next to a dropped character go too.
std::string Snippet(std::string_view line) {
  std::string kept;
  std::string valid = base::ToValidUtf8(line);
  for (size_t i = 0, len = 1; i < valid.size(); i += len) {
    int r = base::DecodeRune(valid, i, len);
    if (r != '\t' && (r < 0x20 || (r >= 0x7f && r <= 0x9f))) continue;
    kept.append(valid, i, len);
  }
  std::string out(base::TrimSpace(kept));
  // The limit counts bytes, so substr may split a character; CutRune then drops the partial one
  // and the snippet ends slightly under 160 bytes.
  if (out.size() > kSnippetMax) out = CutRune(out.substr(0, kSnippetMax));
  return out;
}

struct Hit {
  std::string path, match, snippet;
  int line = 0;
};

// State for the walk of one granted folder. The pointers are borrowed and must outlive the walk.
// Hardline checks use the path built on real, while hits are reported under stored. The query must
// already be lowercase, because only the names and lines are lowered here.
struct Searcher {
  const base::Context* ctx;
  const hands::Hardline* hl;
  const hands::Folder* dir;
  std::string real;
  std::string stored;
  std::string query;
  std::vector<Hit> hits;
  int visited = 0;
  bool stopped = false;

  // Asking has a side effect: a true answer also records that the walk was cut short, which Search
  // reports as truncated. Call it only where stopping would leave work undone.
  bool Done() {
    if (hits.size() >= kMaxHits || visited >= kMaxVisited || ctx->Done()) {
      stopped = true;
      return true;
    }
    return false;
  }

  void File(const std::string& rel, std::string_view name) {
    std::string reported = Join(stored, rel);
    // A name match returns before the file is opened, so a file gives at most one hit and one too
    // large to read can still be found by name.
    if (hands::LowerText(name).find(query) != std::string::npos) {
      hits.push_back(Hit{reported, "name", "", 0});
      return;
    }
    auto sb = dir->Lstat(rel);
    // The file size decides whether the content is looked at, yet only the first kReadLimit bytes
    // of it are searched.
    if (!sb || sb->st_size > kSearchFileMax) return;
    auto rr = ReadRegular(*dir, rel, kReadLimit);
    if (!rr) return;
    // The cut must come before AsText, or a character split at the read limit would make a long
    // text file count as binary.
    std::string text = rr->truncated ? CutRune(std::move(rr->bytes)) : std::move(rr->bytes);
    if (!AsText(text)) return;
    std::string_view rest = text;
    int n = 0;
    while (true) {
      ++n;
      size_t j = rest.find('\n');
      // On the last line j is npos, and substr then takes the whole remainder. Lines count from 1,
      // so "one\ntwo\nthe report" matches "report" at n = 3.
      std::string_view line = rest.substr(0, j);
      if (hands::LowerText(line).find(query) != std::string::npos) {
        hits.push_back(Hit{reported, "text", Snippet(line), n});
        return;
      }
      if (j == std::string_view::npos) return;
      rest = rest.substr(j + 1);
    }
  }

  void Walk(const std::string& rel, int depth) {
    // The starting folder has depth 0, so folders up to 12 levels below it are still listed.
    if (depth > kMaxDepth || Done()) return;
    auto entries = dir->List(rel, kListRead, nullptr);
    if (!entries) return;
    // Directory order is arbitrary; sorting makes it predictable which hits are kept when the
    // limit is reached.
    std::sort(entries->begin(), entries->end(),
              [](const hands::DirEntry& a, const hands::DirEntry& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (Done()) return;
      if (Hidden(e.name) || !NameOK(e.name)) continue;
      std::string child = rel.empty() || rel == "." ? e.name : rel + "/" + e.name;
      // This runs before the type is known, so a protected folder is skipped with everything below
      // it.
      if (hl->Check(Join(real, child)).first) continue;
      auto sb = dir->Lstat(child);
      if (!sb) continue;
      // Links are not followed, so the walk cannot loop or leave the granted folder through one.
      if (S_ISLNK(sb->st_mode)) continue;
      if (S_ISDIR(sb->st_mode)) {
        Walk(child, depth + 1);
      } else if (S_ISREG(sb->st_mode)) {
        ++visited;
        File(child, e.name);
      }
    }
  }
};

}  // namespace

// Looks back over at most four bytes, the longest UTF-8 sequence, for the byte that starts the
// last character, and removes that character only if it is incomplete. For "ab\xC3" the lead wants
// two bytes and has one, so "ab" remains.
std::string CutRune(std::string s) {
  size_t n = s.size();
  if (n == 0) return s;
  size_t start = n;
  for (size_t k = 1; k <= 4 && k <= n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[n - k]);
    if (c < 0x80 || c > 0xBF) {
      start = n - k;
      break;
    }
  }
  if (start == n) return s;
  unsigned char lead = static_cast<unsigned char>(s[start]);
  // ASCII bytes and 0xC0 or 0xC1 want 0, which means there is nothing to complete and the string
  // stays whole.
  size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  size_t have = n - start;
  if (want == 0 || have >= want) return s;
  // The bytes present must fit the sequence so far.
  if (have >= 2) {
    unsigned char b = static_cast<unsigned char>(s[start + 1]);
    // Some leads narrow the second byte: 0xE0 and 0xF0 exclude overlong forms, 0xED surrogates and
    // 0xF4 values above U+10FFFF. "\xE0\x80" falls below 0xA0, so it is broken rather than cut off
    // and is kept for AsText to reject.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (b < lo || b > hi) return s;
  }
  if (have >= 3) {
    unsigned char c = static_cast<unsigned char>(s[start + 2]);
    if (c < 0x80 || c > 0xBF) return s;
  }
  s.resize(start);
  return s;
}

Files::Files(std::string tool, std::string kind, hands::GrantStore* grants,
             std::shared_ptr<const hands::Hardline> hl)
    : tool_(std::move(tool)), kind_(std::move(kind)), grants_(grants), hl_(std::move(hl)) {}

base::Result<hands::Prepared> Files::Prepare(const base::Context&, const hands::Call& call,
                                             const hands::Env&) {
  auto j = nlohmann::json::parse(call.args, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(Bad("the arguments are not an object"));
  std::string path, query;
  // A path that is not a string counts as missing: list and read refuse it, while a search falls
  // back to the folders shared for search.
  if (auto it = j.find("path"); it != j.end() && it->is_string()) path = it->get<std::string>();
  if (auto it = j.find("query"); it != j.end() && it->is_string()) query = it->get<std::string>();
  hands::Prepared p;
  p.kind = kind_;
  if (kind_ == "file_list" || kind_ == "file_read") {
    if (path.empty()) return base::Fail(Bad("a path is required"));
    p.paths.push_back(hands::PathUse{path});
    return p;
  }
  std::string q(base::TrimSpace(query));
  // The length is in bytes after trimming: 200 pass, 201 are refused.
  if (q.empty() || q.size() > kQueryMax || q.find('\0') != std::string::npos || !base::IsValidUtf8(q)) {
    return base::Fail(Bad("the query is empty or too long"));
  }
  p.text = q;
  p.search_index = true;
  if (!path.empty()) {
    p.paths.push_back(hands::PathUse{path});
    return p;
  }
  // Without a path, the search covers each grant that has search switched on.
  for (const auto& g : grants_->List()) {
    if (g.search) p.paths.push_back(hands::PathUse{g.path});
  }
  if (p.paths.empty())
    return base::Fail(hands::Refuse("search_not_granted", "no folder is shared for search"));
  return p;
}

base::Status Files::Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) {
  if (job.resolved.empty()) return base::Fail("no path");
  // The path as the caller wrote it is echoed in the answer, so "~/Documents" comes back
  // unexpanded.
  std::string raw = job.prep.paths.empty() ? "" : job.prep.paths[0].raw;
  if (kind_ == "file_list") return List(job.resolved[0], raw, out);
  if (kind_ == "file_read") return Read(job.resolved[0], raw, out);
  return Search(ctx, job, out);
}

base::Status Files::List(const hands::Resolved& r, const std::string& raw, hands::Output& out) {
  auto dir = hands::Folder::Open(r.grant.real_path, kMoved);
  if (!dir) return base::Fail(dir.error());
  auto target = dir->OpenAt(r.rel, O_RDONLY | O_NONBLOCK);
  if (!target) return base::Fail(target.error());
  struct stat sb;
  // A path that is no folder is a normal answer with a reason, not an error.
  if (::fstat(target->get(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    out.data = {{"path", raw}, {"listed", false}, {"reason", "not_a_folder"}};
    return {};
  }
  target->reset();
  bool complete = true;
  auto entries = dir->List(r.rel, kListRead, &complete);
  if (!entries) return base::Fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const hands::DirEntry& a, const hands::DirEntry& b) { return a.name < b.name; });
  nlohmann::json list = nlohmann::json::array();
  int64_t skipped = 0;
  // A folder not read to its end counts as truncated even if no entry is left to show after
  // filtering.
  bool truncated = !complete;
  for (const auto& e : *entries) {
    if (Hidden(e.name)) continue;
    if (!NameOK(e.name)) {
      ++skipped;
      continue;
    }
    if (hl_->Check(Join(r.real, e.name)).first) continue;
    // Tested after the filters, so only a 501st entry fit to be shown sets truncated.
    if (list.size() >= kListReturn) {
      truncated = true;
      break;
    }
    std::string child = r.rel == "." ? e.name : r.rel + "/" + e.name;
    nlohmann::json entry = {{"name", e.name}};
    auto st = dir->Lstat(child);
    // An entry that vanished since the folder was read is still listed, as "other".
    std::string kind = "other";
    if (st) {
      if (S_ISLNK(st->st_mode)) {
        kind = "link";
      } else if (S_ISDIR(st->st_mode)) {
        kind = "folder";
      } else if (S_ISREG(st->st_mode)) {
        kind = "file";
      }
    }
    entry["kind"] = kind;
    if (kind == "file" && st) {
      entry["size"] = static_cast<int64_t>(st->st_size);
      entry["modified"] = base::FormatRFC3339(base::FromUnixSeconds(st->st_mtim.tv_sec));
    }
    list.push_back(std::move(entry));
  }
  int64_t n = static_cast<int64_t>(list.size());
  out.data = {{"path", raw}, {"listed", true}, {"entries", std::move(list)}, {"truncated", truncated}};
  if (skipped > 0) out.data["skipped_names"] = skipped;
  out.tainting = n > 0;
  out.bytes = n;
  out.objects = n;
  return {};
}

base::Status Files::Read(const hands::Resolved& r, const std::string& raw, hands::Output& out) {
  auto dir = hands::Folder::Open(r.grant.real_path, kMoved);
  if (!dir) return base::Fail(dir.error());
  auto rr = ReadRegular(*dir, r.rel, kReadLimit);
  if (!rr) {
    if (rr.error().Is(kErrNotRegular)) {
      out.data = {{"path", raw}, {"read", false}, {"reason", "not_a_file"}};
      return {};
    }
    return base::Fail(rr.error());
  }
  std::string bytes = rr->truncated ? CutRune(std::move(rr->bytes)) : std::move(rr->bytes);
  out.objects = 1;
  if (!AsText(bytes)) {
    out.data = {{"path", raw}, {"read", false}, {"reason", "not_text"}, {"size", rr->size}};
    return {};
  }
  out.data = {
      {"path", raw}, {"read", true}, {"text", bytes}, {"size", rr->size}, {"truncated", rr->truncated}};
  // The hash covers the returned bytes, so it is given only when they are the whole file.
  if (!rr->truncated) out.data["sha256"] = Sha256Hex(bytes);
  out.tainting = !bytes.empty();
  out.bytes = static_cast<int64_t>(bytes.size());
  return {};
}

base::Status Files::Search(const base::Context& ctx, const hands::Job& job, hands::Output& out) {
  // One deadline spans all folders. When it passes, Done stops the walk and the hits found so far
  // are returned as truncated.
  base::Context sctx = base::Context::WithTimeout(ctx, std::chrono::seconds(20));
  std::string query = hands::LowerText(job.prep.text);
  std::vector<Hit> hits;
  bool truncated = false;
  int64_t scanned = 0;
  std::vector<std::string> searched;
  for (const auto& r : job.resolved) {
    if (hits.size() >= kMaxHits) break;
    // Two paths can resolve to the same place; searching it once avoids duplicate hits.
    if (std::find(searched.begin(), searched.end(), r.real) != searched.end()) continue;
    searched.push_back(r.real);
    auto dir = hands::Folder::Open(r.grant.real_path, kMoved);
    if (!dir) return base::Fail(dir.error());
    // This is aggregate initialization, so the values must keep the order of Searcher's fields.
    Searcher s{&sctx, hl_.get(), &*dir, r.grant.real_path, r.grant.path, query};
    s.Walk(r.rel, 0);
    // Each folder may bring up to 50 hits of its own, so the merged list can overflow: after 30
    // from the first, only 20 of the second's 30 are kept.
    bool all_fit = true;
    for (auto& h : s.hits) {
      if (hits.size() >= kMaxHits) {
        truncated = true;
        all_fit = false;
        break;
      }
      hits.push_back(std::move(h));
    }
    if (all_fit && s.stopped) truncated = true;
    scanned += s.visited;
  }
  nlohmann::json list = nlohmann::json::array();
  int64_t bytes = 0;
  for (const auto& h : hits) {
    nlohmann::json m = {{"path", h.path}, {"match", h.match}};
    if (h.match == "text") {
      m["line"] = h.line;
      m["snippet"] = h.snippet;
      bytes += static_cast<int64_t>(h.snippet.size());
    }
    list.push_back(std::move(m));
  }
  out.data = {
      {"query", job.prep.text}, {"hits", std::move(list)}, {"truncated", truncated}, {"scanned", scanned}};
  out.tainting = !hits.empty();
  out.bytes = bytes;
  out.objects = static_cast<int64_t>(hits.size());
  return {};
}

base::Status Register(hands::Engine* engine, std::shared_ptr<Screen> screen,
                      std::shared_ptr<Clipboard> clipboard) {
  if (!engine) return base::Fail("seehands: no engine");
  static const std::pair<const char*, const char*> kTools[] = {
      {"laptop_files_list", "file_list"},
      {"laptop_files_read", "file_read"},
      {"laptop_files_search", "file_search"},
  };
  for (const auto& [tool, kind] : kTools) {
    // Files uses both pointers without checking them, so a hand is not built unless they exist.
    if (!engine->Grants() || !engine->HardlinePlaces()) {
      return base::Fail("seehands: grants and hardline are required");
    }
    auto hand = std::make_shared<Files>(tool, kind, engine->Grants(), engine->HardlinePlaces());
    if (auto st = engine->Register(tool, hand); !st) return st;
  }
  if (screen) {
    if (auto st = engine->Register("laptop_screen_look", std::make_shared<ScreenLook>(std::move(screen)));
        !st) {
      return st;
    }
  }
  if (clipboard) {
    return engine->Register("laptop_clipboard_read", std::make_shared<ClipboardRead>(std::move(clipboard)));
  }
  return {};
}

}  // namespace quiv::seehands
