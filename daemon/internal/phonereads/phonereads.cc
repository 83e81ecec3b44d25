/*
 * Turns a workbench session into bounded JSON for a reader: transcript items on one side, git
 * changes on the other. PhoneItem maps one stored item to its reply form, and TranscriptReply and
 * PhoneItemsPush build lists from it. For changes, ListFiles merges two git diffs with the
 * untracked names into one sorted, capped list. ChangesReply reports that list, and DiffReply uses
 * it as the gate for which path may be read. Git runs through the injected runner, while untracked
 * files are read straight from disk by UntrackedPatch. Nothing is cached, so each reply reads the
 * folder afresh.
 */
#include "internal/phonereads/phonereads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/consent/sanitize.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"

namespace quiv::phonereads {
namespace {

using nlohmann::json;
using workbench::Item;

// The id git gives a tree with no entries. Diffing against it in place of HEAD lists every tracked
// file as added.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr size_t kMaxFiles = 300;
constexpr size_t kMaxPatch = 40960;
constexpr size_t kMaxUntracked = 256 * 1024;
constexpr size_t kMaxItems = 200;
// Limits the sum of Weigh's estimates in one transcript reply, not the exact size of the
// serialised JSON.
constexpr size_t kMaxWeight = 45056;

// The first n bytes of s, without a character cut in two.
std::string CutBytes(std::string_view s, size_t n) {
  // From here on s is longer than n, so reading s[n] below stays in bounds.
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  // Step back over continuation bytes, then drop the lead byte if its sequence does not fit.
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  // When s[n] is not a continuation byte, n already lies between two characters and the cut stands
  // as it is.
  if (lead < end || (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    size_t len = 0;
    base::DecodeRune(s, lead, len);
    // With "é" at bytes 4095 and 4096 and n = 4096, lead is 4095 and len is 2; 4097 passes the
    // limit, so the cut moves back to 4095.
    if (lead + len > end) end = lead;
  }
  return std::string(s.substr(0, end));
}

std::string CutMark(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The mark comes on top of the limit: a cut text can be n + 3 bytes long, as "…" takes three
  // bytes in UTF-8.
  return CutBytes(s, n) + "…";
}

// A path as the phone shows it: sanitised, on one line, and otherwise byte for byte the name git
// listed (a leading blank included), so that the phone can ask for its patch by it.
std::string PathLine(std::string_view path) {
  std::string s = CutMark(consent::Sanitize(path).first, 300);
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

// The worktree wins when the record has one; otherwise the session's working folder is read.
std::string Base(const std::string& rec_worktree, const std::string& rec_cwd) {
  return rec_worktree.empty() ? rec_cwd : rec_worktree;
}

// Adds the bytes of the long strings an item may hold. Numbers, ids and key names are not counted
// here; TranscriptReply allows a flat 64 bytes an item for them.
void Weigh(const json& it, size_t& w) {
  for (const char* k : {"text", "name", "mime"}) {
    if (it.contains(k) && it[k].is_string()) w += it[k].get_ref<const std::string&>().size();
  }
  if (it.contains("input") && it["input"].contains("summary"))
    w += it["input"]["summary"].get_ref<const std::string&>().size();
}

}  // namespace

// Sanitising comes before the cut, so the sanitiser sees the text whole and a secret is not halved
// by the limit before it can be recognised.
std::string Clean(std::string_view text, size_t n) { return CutMark(consent::Sanitize(text).first, n); }

std::string OneLine(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A blank is written only once a later character arrives, which drops leading and trailing
    // white space without a separate trim.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return CutMark(out, n);
}

// Keeps an id of 1 to 64 letters, digits, '-', '.', ':' or '_' as it is. Any other text, empty
// included, is replaced by "i" and the sequence number, such as "i3".
std::string PhoneID(std::string_view text, int64_t seq) {
  bool ok = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '_';
  });
  return ok ? std::string(text) : "i" + std::to_string(seq);
}

std::string TodoLine(const std::vector<workbench::Todo>& todos) {
  if (todos.empty()) return "Tasks changed";
  std::string line = "Tasks: ";
  for (size_t i = 0; i < todos.size(); ++i) {
    const auto& t = todos[i];
    // A status other than the two named here, "pending" for one, reads as "next".
    std::string word = t.status == "in_progress" ? "doing" : t.status == "completed" ? "done" : "next";
    if (i > 0) line += " · ";
    line += word + " " + OneLine(Clean(t.content, 80), 80);
  }
  // Each entry was already cut at 80 bytes; this second pass bounds the joined line however many
  // entries there are.
  return Clean(line, 400);
}

json PhoneItem(const Item& it) {
  // Only a proposed tool call offers its tool_use_id as the item's id. A result of that call gets
  // an id from its own seq and refers back through "for", so the two items do not share an id.
  json j = {
      {"seq", it.seq}, {"id", PhoneID(it.kind == "tool_proposed" ? it.tool_use_id : "", it.seq)}, {"rev", 1}};
  if (it.at != base::Time{}) j["at"] = base::FormatRFC3339(it.at);
  // Cutting twice does not double the "…": the second cut falls at or before the first mark,
  // removes it and adds its own.
  auto line = [](const std::string& s, size_t n) { return OneLine(Clean(s, n), n); };
  const std::string& k = it.kind;
  if (k == "message") {
    j["k"] = "message";
    // Only two roles are sent: anything but "user", a "system" message included, goes out as
    // "assistant".
    j["role"] = it.role == "user" ? "user" : "assistant";
    j["text"] = Clean(it.text, 4096);
    j["partial"] = false;
    j["queued"] = false;
  } else if (k == "thinking") {
    j["k"] = "thinking";
    j["text"] = Clean(it.text, 4096);
  } else if (k == "tool_proposed") {
    j["k"] = "tool_use";
    j["name"] = line(it.tool, 80);
    j["input"] = {{"summary", Clean(it.summary, 512)}};
  } else if (k == "tool_result") {
    j["k"] = "tool_result";
    j["text"] = Clean(it.text, 2048);
    j["error"] = it.is_error;
    // PhoneID with seq 0 serves as a validity test here: a refused or empty id comes back as "i0",
    // and the link to the call is then left out.
    if (PhoneID(it.tool_use_id, 0) != "i0") j["for"] = it.tool_use_id;
  } else if (k == "subagent") {
    j["k"] = "subagent";
    std::string name = line(it.tool, 80);
    j["name"] = name.empty() ? "helper" : name;
    j["status"] = "done";
    j["text"] = Clean(it.text.empty() ? it.summary : it.text, 600);
  } else if (k == "task") {
    j["k"] = "note";
    j["text"] = TodoLine(it.todos);
  } else if (k == "image") {
    j["k"] = "image";
    j["name"] = "image";
    j["mime"] = line(it.media_type, 40);
    if (it.bytes > 0) j["bytes"] = it.bytes;
  } else if (k == "turn_start") {
    j["k"] = "turn_start";
  } else if (k == "turn_end") {
    j["k"] = "turn_end";
    j["ok"] = true;
  } else {
    // A kind not named above still reaches the reader as a short note, so its sequence number is
    // not silently missing.
    j["k"] = "note";
    j["text"] = Clean(it.text.empty() ? it.summary : it.text, 400);
  }
  return j;
}

// Takes items in the order given, starting at from_seq itself, until the count or the weight limit
// is met. A follow-up request starts one past the last seq received.
json TranscriptReply(const std::vector<Item>& items, const std::string& health_state, int64_t from_seq) {
  json out = json::array();
  size_t total = 0;
  bool more = false;
  for (const auto& it : items) {
    if (it.seq < from_seq) continue;
    json p = PhoneItem(it);
    size_t w = 64;
    Weigh(p, w);
    // The weight limit does not apply to the first item. Without that, an item heavier than the
    // limit would give an empty page with has_more set, and the reader could never get past it.
    if (out.size() >= kMaxItems || (!out.empty() && total + w > kMaxWeight)) {
      more = true;
      break;
    }
    total += w;
    out.push_back(std::move(p));
  }
  return {{"items", std::move(out)},
          {"has_more", more},
          {"schema", health_state == "unknown_schema" ? "unknown" : "ok"}};
}

json PhoneItemsPush(const std::string& sid, const std::vector<Item>& items) {
  json list = json::array();
  for (const auto& it : items) list.push_back(PhoneItem(it));
  return {{"t", "wb.transcript.items"}, {"sid", sid}, {"items", std::move(list)}};
}

// The -z form is a flat run of fields, status then path: "M\0a.txt\0" gives one pair. The callers
// pass --no-renames because a rename record carries two paths and would shift the pairing.
std::vector<std::pair<std::string, std::string>> ParseNameStatus(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < out.size()) {
    size_t z = out.find('\0', i);
    // A last field without its closing NUL is still taken.
    if (z == std::string_view::npos) z = out.size();
    parts.push_back(out.substr(i, z - i));
    i = z + 1;
  }
  // A status left without a path at the end is dropped.
  for (size_t k = 0; k + 1 < parts.size(); k += 2) {
    if (parts[k].empty() || parts[k + 1].empty()) continue;
    char s = parts[k][0];
    pairs.emplace_back(std::string(parts[k + 1]), s == 'A' ? "added" : s == 'D' ? "deleted" : "modified");
  }
  return pairs;
}

std::vector<std::pair<std::string, NumStat>> ParseNumstat(std::string_view out) {
  std::vector<std::pair<std::string, NumStat>> rows;
  size_t i = 0;
  auto num = [](std::string_view s) -> int64_t {
    // Eighteen digits always fit an int64_t, so the sum below cannot overflow. Longer or
    // non-numeric fields count as 0.
    if (s.empty() || s.size() > 18) return 0;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  while (i < out.size()) {
    size_t z = out.find('\0', i);
    if (z == std::string_view::npos) z = out.size();
    std::string_view rec = out.substr(i, z - i);
    i = z + 1;
    size_t t1 = rec.find('\t');
    if (t1 == std::string_view::npos) continue;
    // Only the first two tabs separate fields; any later tab belongs to the path, which -z leaves
    // unquoted.
    size_t t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view a = rec.substr(0, t1), r = rec.substr(t1 + 1, t2 - t1 - 1), p = rec.substr(t2 + 1);
    if (p.empty()) continue;
    NumStat ns;
    // git writes "-" in place of line counts for a binary file, so the counts stay 0 and the flag
    // is set.
    if (a == "-") {
      ns.binary = true;
    } else {
      ns.added = num(a);
      ns.removed = num(r);
    }
    rows.emplace_back(std::string(p), ns);
  }
  return rows;
}

base::Error TypedEnd(const base::Error& e) {
  for (const auto* s : {&workbench::kErrRunsProgram, &workbench::kErrNotGitFolder, &workbench::kErrTooSlow,
                        &workbench::kErrGitFailed, &workbench::kErrTooLarge}) {
    // Returns e itself rather than the sentinel it matched, so any context wrapped around it is
    // kept.
    if (e.Is(*s)) return e;
  }
  return workbench::kErrGitFailed;
}

PhoneReads::PhoneReads(GitFn git) : git_(std::move(git)) {
  if (!git_) git_ = workbench::DefaultGit;
}

base::Result<std::string> PhoneReads::Git(const std::string& dir, const std::vector<std::string>& args) {
  return git_(dir, args);
}

base::Result<PhoneReads::Files> PhoneReads::ListFiles(const std::string& folder) {
  // Asked first, so that a folder git cannot read fails here with its typed error before any diff
  // is tried.
  if (auto r = Git(folder, {"rev-parse", "--is-inside-work-tree"}); !r)
    return base::Fail(TypedEnd(r.error()));
  // HEAD does not resolve before the first commit. The comparison is between this base and the
  // working tree, so staged and unstaged edits show up together.
  std::string base = Git(folder, {"rev-parse", "--verify", "--quiet", "HEAD"}) ? "HEAD" : kEmptyTree;
  // --relative limits the list to this folder and names paths from it. --no-ext-diff and
  // --no-textconv keep git from starting configured diff programs.
  auto names = Git(folder, {"diff", "--name-status", "-z", "--relative", "--no-renames", "--no-ext-diff",
                            "--no-textconv", base, "--"});
  if (!names) return base::Fail(TypedEnd(names.error()));
  auto nums = Git(folder, {"diff", "--numstat", "-z", "--relative", "--no-renames", "--no-ext-diff",
                           "--no-textconv", base, "--"});
  std::unordered_map<std::string, NumStat> stats;
  // Line counts are an extra: if this second diff fails, the files are still listed, with zero
  // counts.
  if (nums)
    for (auto& [p, ns] : ParseNumstat(*nums)) stats[p] = ns;
  Files out;
  for (auto& [p, st] : ParseNameStatus(*names)) {
    ChangedFile f{p, st};
    if (auto it = stats.find(p); it != stats.end()) {
      f.added = it->second.added;
      f.removed = it->second.removed;
      f.binary = it->second.binary;
    }
    out.files.push_back(std::move(f));
  }
  // The diffs leave out files git does not track, so they are added here with zero counts and
  // without ignored ones. A failure just leaves them out.
  if (auto others = Git(folder, {"ls-files", "--others", "--exclude-standard", "-z"})) {
    std::string_view all(*others);
    size_t i = 0;
    while (i < all.size()) {
      size_t z = all.find('\0', i);
      if (z == std::string_view::npos) z = all.size();
      if (z > i) out.files.push_back(ChangedFile{std::string(all.substr(i, z - i)), "untracked"});
      i = z + 1;
    }
  }
  // Byte order of the path decides which files survive the cap. Stability keeps the diff's entry
  // ahead of an untracked one of the same path, and DiffReply takes the first match.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
  if (out.files.size() > kMaxFiles) {
    out.more = static_cast<int64_t>(out.files.size() - kMaxFiles);
    out.files.resize(kMaxFiles);
  }
  return out;
}

base::Result<json> PhoneReads::ChangesReply(const workbench::Record& rec) {
  std::string folder = Base(rec.worktree, rec.cwd);
  auto files = ListFiles(folder);
  if (!files) return base::Fail(files.error());
  json list = json::array();
  int64_t added = 0, removed = 0;
  for (const auto& f : files->files) {
    json j = {{"path", PathLine(f.path)}, {"status", f.status}, {"added", f.added}, {"removed", f.removed}};
    if (f.binary) j["binary"] = true;
    // The totals cover only the listed files, not those counted in "more".
    added += f.added;
    removed += f.removed;
    list.push_back(std::move(j));
  }
  json out = {{"files", std::move(list)}, {"added", added}, {"removed", removed}};
  if (files->more > 0) out["more"] = files->more;
  std::string branch = rec.branch;
  if (auto b = Git(folder, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    std::string v = *b;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    // git answers "HEAD" when no branch is checked out, and fails before the first commit; in both
    // cases the record's branch stays.
    if (!v.empty() && v != "HEAD") branch = v;
  }
  if (!branch.empty()) out["branch"] = OneLine(Clean(branch, 120), 120);
  return out;
}

base::Result<json> PhoneReads::DiffReply(const std::string& path, const workbench::Record& rec) {
  std::string folder = Base(rec.worktree, rec.cwd);
  // The list is read before the path is looked at, so a folder's own error takes precedence over
  // kErrNotAChange.
  auto files = ListFiles(folder);
  if (!files) return base::Fail(files.error());
  if (path.empty() || path.size() > 1024 || path.find('\0') != std::string::npos ||
      path.find('\n') != std::string::npos)
    return base::Fail(kErrNotAChange);
  // Only an exact match with a listed path goes on to a read. A file beyond the cap of 300 is
  // therefore refused too.
  auto it = std::find_if(files->files.begin(), files->files.end(),
                         [&](const ChangedFile& f) { return f.path == path; });
  if (it == files->files.end()) return base::Fail(kErrNotAChange);
  json out = {{"path", PathLine(path)}};
  if (it->binary) {
    out["patch"] = "";
    out["binary"] = true;
    return out;
  }
  std::string patch;
  if (it->status == "untracked") {
    auto p = UntrackedPatch(folder, path);
    if (!p) return base::Fail(p.error());
    patch = std::move(*p);
  } else {
    std::string base = Git(folder, {"rev-parse", "--verify", "--quiet", "HEAD"}) ? "HEAD" : kEmptyTree;
    auto p = Git(folder, {"diff", "--relative", "--no-renames", "--no-ext-diff", "--no-textconv",
                          "--unified=3", base, "--", path});
    if (!p) return base::Fail(TypedEnd(p.error()));
    patch = std::move(*p);
  }
  // The whole patch is sanitised before it is cut, and the limit then applies to the text actually
  // sent.
  std::string text = consent::Sanitize(patch).first;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (text.size() > kMaxPatch) {
    text = CutBytes(text, kMaxPatch);
    // Drops the partial last line so the patch ends on a whole one. A single line longer than the
    // limit has no newline to go back to and stays cut within the line.
    size_t nl = text.rfind('\n');
    if (nl != std::string::npos && nl != 0) text.resize(nl + 1);
    out["truncated"] = true;
  }
  out["patch"] = std::move(text);
  return out;
}

// Refuses with kErrNotAChange when the path leaves the folder or is not a regular file. Content
// that cannot be shown as text gives an empty patch instead of an error.
base::Result<std::string> UntrackedPatch(const std::string& folder, const std::string& path) {
  std::string full = workbench::CleanPath(folder + "/" + path);
  std::string top = workbench::CleanPath(folder);
  if (path.empty() || path[0] == '/' || !workbench::Within(top, full) || full == top)
    return base::Fail(kErrNotAChange);
  struct stat st;
  // lstat does not follow a link in the last position, so a link is refused here even if it points
  // to a regular file.
  if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(kErrNotAChange);
  // A folder on the way swapped for a link must not lead the read out of the session's folder.
  char rtop[PATH_MAX], real[PATH_MAX];
  if (!realpath(top.c_str(), rtop) || !realpath(full.c_str(), real) || !workbench::Within(rtop, real))
    return base::Fail(kErrNotAChange);
  auto fd = workbench::OpenRegular(full);
  if (!fd) return base::Fail(kErrNotAChange);
  // One byte more than the limit tells a file of exactly 256 KiB, which is shown, from a longer
  // one, which is not.
  std::string buf(kMaxUntracked + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd->get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  if (got > kMaxUntracked || !base::IsValidUtf8(buf) || buf.find('\0') != std::string::npos)
    return std::string();
  // The closing newline ends the last line and does not start another: without this, "x\ny\n"
  // would give a third, empty "+" line.
  if (!buf.empty() && buf.back() == '\n') buf.pop_back();
  if (buf.empty()) return std::string();
  std::vector<std::string_view> lines;
  std::string_view all(buf);
  size_t i = 0;
  // The test is <= so that an empty last line counts: "x\n" at this point gives "x" and "". The
  // views point into buf, which must stay unchanged until the patch is built.
  while (i <= all.size()) {
    size_t nl = all.find('\n', i);
    if (nl == std::string_view::npos) nl = all.size();
    lines.push_back(all.substr(i, nl - i));
    i = nl + 1;
  }
  std::string out = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (auto l : lines) out.append("+").append(l).append("\n");
  return out;
}

}  // namespace quiv::phonereads
