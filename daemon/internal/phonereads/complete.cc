/*
 * Answers two needs of a remote client: which recorded sessions can be resumed in a granted
 * folder, and how to complete a file path or slash command being typed. Resume::List turns the
 * folder into a project key, gathers session files by name and age, and peeks at their first lines
 * for a title and working folder. Completer::Complete finds the session's folder and hands the
 * text to Files or Slash, which collect candidates, score them and cut the list. Walks and reads
 * are bounded, and symbolic links met in a walk are skipped.
 */
#include "internal/phonereads/complete.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/consent/sanitize.h"
#include "internal/phonereads/text.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"

namespace quiv::phonereads {
namespace {

using nlohmann::json;

// Limits for peeking into a session file: 96 KiB or 40 lines, whichever ends first. Blank and
// unreadable lines count towards the 40.
constexpr size_t kPeekBytes = 98304;
constexpr int kPeekLines = 40;
constexpr int kWalkFiles = 200;
// Caps the paths taken from git as well as those from the folder walk.
constexpr size_t kMaxPaths = 20000;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Resolves links and dots. An empty result means the path does not exist or cannot be reached, so
// callers must test for it before comparing.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Bounded read through the regular-file opener: links and special files give nothing.
std::optional<std::string> ReadHead(const std::string& path, size_t limit) {
  auto fd = workbench::OpenRegular(path);
  if (!fd) return std::nullopt;
  std::string buf(limit, '\0');
  size_t got = 0;
  // read may return less than asked, so it is repeated until the limit, the end of the file or an
  // error. An error part way keeps what was read so far; nullopt is returned just when the file
  // cannot be opened.
  while (got < limit) {
    ssize_t n = read(fd->get(), buf.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Returns nothing for text that begins with one of these markers. PeekSession then still has an
// empty prompt and goes on to the next user line, so such text does not become the title.
std::string RealPrompt(std::string_view text) {
  std::string t = Trim(text);
  for (const char* p :
       {"<command-", "<local-command", "Caveat:", "<system-reminder", "<user-prompt-submit-hook"}) {
    if (t.rfind(p, 0) == 0) return {};
  }
  return t;
}

// Content is either a plain string or an array of blocks. In an array the first text block that
// survives RealPrompt is used. Types and keys are checked first because indexing a const json
// object with a missing key is not allowed.
std::string UserText(const json& message) {
  if (!message.is_object() || !message.contains("content")) return {};
  const json& c = message["content"];
  if (c.is_string()) return RealPrompt(c.get_ref<const std::string&>());
  if (c.is_array()) {
    for (const auto& b : c) {
      if (b.is_object() && b.value("type", json()).is_string() && b["type"] == "text" && b.contains("text") &&
          b["text"].is_string()) {
        std::string r = RealPrompt(b["text"].get_ref<const std::string&>());
        if (!r.empty()) return r;
      }
    }
  }
  return {};
}

// Gives an empty string for a missing key and for a value of another type, so odd records do not
// throw. The argument must be a json object.
std::string Str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Peek {
  std::string title, branch, cwd;
};

// Takes the first non-empty value found for each field. The title is the first real user prompt,
// or the summary if there is none; with neither, the session yields nullopt and is not listed.
std::optional<Peek> PeekSession(const std::string& file) {
  auto text = ReadHead(file, kPeekBytes);
  if (!text) return std::nullopt;
  std::string prompt, summary, cwd, branch;
  size_t i = 0;
  for (int line = 0; line < kPeekLines && i < text->size(); ++line) {
    size_t nl = text->find('\n', i);
    bool whole = nl != std::string::npos;
    std::string_view l(text->data() + i, (whole ? nl : text->size()) - i);
    i = whole ? nl + 1 : text->size();
    if (Trim(l).empty()) continue;
    // Parsing without exceptions: a bad line, such as the last one cut off by the byte limit,
    // gives a value that is not an object and is skipped.
    json j = json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    if (cwd.empty()) cwd = Str(j, "cwd");
    if (branch.empty()) branch = Str(j, "gitBranch");
    std::string type = Str(j, "type");
    // Only a literal true counts. A missing field or another type is treated as false.
    bool side = j.value("isSidechain", json(false)) == json(true);
    bool meta = j.value("isMeta", json(false)) == json(true);
    if (type == "user" && !side && !meta && prompt.empty() && j.contains("message"))
      prompt = UserText(j["message"]);
    if (type == "summary" && summary.empty()) summary = Str(j, "summary");
  }
  std::string title = prompt.empty() ? summary : prompt;
  if (title.empty()) return std::nullopt;
  // Title and branch are sanitised because they are shown. The working folder is returned as
  // recorded, since List compares it with the repository path.
  return Peek{OneLine(consent::Sanitize(title).first, 80), OneLine(consent::Sanitize(branch).first, 200),
              cwd};
}

// The first test works on the text alone, so a session whose folder has since been removed can
// still match. The second resolves links, for a folder recorded under another name. An empty
// folder does not match.
bool WithinResolved(const std::string& repo, const std::string& cwd) {
  if (cwd.empty()) return false;
  if (workbench::Within(repo, workbench::CleanPath(cwd))) return true;
  std::string r = Real(cwd);
  return !r.empty() && workbench::Within(repo, r);
}

// readdir gives no fixed order, so the names are sorted to make walks and their cut-offs
// repeatable. A folder that cannot be opened looks like an empty one.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct Cmd {
  std::string name, detail;
};

// Prefers the description in a leading "---" block and falls back to the first non-blank line of
// the body, with its leading "#" signs and spaces removed. For a file that begins "---",
// "description: 'Run it'", "---", the result is Run it. Without a closing line the whole text is
// treated as body.
std::string Describe(const std::string& file) {
  auto text = ReadHead(file, 8192);
  if (!text) return {};
  std::string_view t(*text);
  std::string desc;
  std::string_view body = t;
  if (t.rfind("---", 0) == 0) {
    size_t close = t.find("\n---", 3);
    if (close != std::string_view::npos) {
      std::string_view front = t.substr(3, close - 3);
      size_t i = 0;
      // The test is "<=" so that a last line without a newline is still handled. The loop ends
      // because i is always moved past the newline or past the end.
      while (i <= front.size()) {
        size_t nl = front.find('\n', i);
        if (nl == std::string_view::npos) nl = front.size();
        std::string_view line = front.substr(i, nl - i);
        i = nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (Trim(line.substr(0, colon)) == "description") {
          std::string v = Trim(line.substr(colon + 1));
          size_t b = v.find_first_not_of("\"'");
          desc = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of("\"'") - b + 1);
        }
      }
      // Skips the newline and the three dashes that close the block.
      body = t.substr(close + 4);
    }
  }
  if (desc.empty()) {
    size_t i = 0;
    while (i <= body.size()) {
      size_t nl = body.find('\n', i);
      if (nl == std::string_view::npos) nl = body.size();
      std::string l = Trim(body.substr(i, nl - i));
      i = nl + 1;
      size_t b = l.find_first_not_of("# ");
      l = b == std::string::npos ? std::string() : Trim(l.substr(b));
      if (!l.empty()) {
        desc = l;
        break;
      }
    }
  }
  return OneLine(consent::Sanitize(desc).first, 100);
}

// Accepts 1 to 64 bytes. The colon is allowed because Walk puts one between the folder and the
// name of a nested command. The cast is needed since isalnum is undefined for negative char
// values.
bool OkName(std::string_view n) {
  return !n.empty() && n.size() <= 64 && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
  });
}

// Walks a commands or skills folder: no links, no "node_modules" or dot folders, 200 files at most.
void Walk(const std::string& root, bool skills, const std::string& label, std::vector<Cmd>& out,
          std::unordered_set<std::string>& taken) {
  int files = 0;
  std::vector<std::string> stack = {""};
  while (!stack.empty() && files <= kWalkFiles) {
    std::string rel = stack.back();
    stack.pop_back();
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const auto& n : DirNames(dir)) {
      std::string path = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      // lstat looks at the entry itself, so a link is seen as a link and skipped. That also rules
      // out endless loops through linked folders.
      if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (n != "node_modules" && n[0] != '.') stack.push_back(r);
        continue;
      }
      // Entries that are not used as commands count too, so the limit bounds the work done and not
      // just the number of results.
      if (++files > kWalkFiles) return;
      std::string name;
      if (skills) {
        // A skill takes its name from the folder that holds SKILL.md: "a/b/SKILL.md" gives "b".
        // One directly in the root has no such folder and is skipped.
        if (n != "SKILL.md" || rel.empty()) continue;
        size_t s = rel.rfind('/');
        name = s == std::string::npos ? rel : rel.substr(s + 1);
      } else {
        // A command is named after its path, so "git/sync.md" becomes "git:sync". The length test
        // drops a file called just ".md".
        if (r.size() < 4 || r.compare(r.size() - 3, 3, ".md") != 0) continue;
        name = r.substr(0, r.size() - 3);
        std::replace(name.begin(), name.end(), '/', ':');
      }
      // The first use of a name wins. The name is checked before it is recorded, and the file is
      // read for its description only after both tests pass.
      if (!OkName(name) || !taken.insert(name).second) continue;
      out.push_back({name, label + Describe(path)});
    }
  }
}

// Built once and shared. Slash starts from a copy and records these names first, so a command file
// with the same name does not replace one of them.
const std::vector<Cmd>& BuiltIns() {
  static const std::vector<Cmd> k = {
      {"add-dir", "add a working folder"},
      {"agents", "manage subagents"},
      {"clear", "start a fresh conversation"},
      {"compact", "summarise the conversation"},
      {"config", "open settings"},
      {"context", "show context use"},
      {"cost", "show usage"},
      {"doctor", "check the install"},
      {"export", "export the conversation"},
      {"help", "show help"},
      {"hooks", "hook settings"},
      {"init", "write a CLAUDE.md"},
      {"mcp", "manage MCP servers"},
      {"memory", "edit memory files"},
      {"model", "choose the model"},
      {"permissions", "permission rules"},
      {"plugin", "manage plugins"},
      {"pr-comments", "read PR comments"},
      {"resume", "resume a conversation"},
      {"review", "review a pull request"},
      {"rewind", "go back to an earlier point"},
      {"security-review", "review the changes for security"},
      {"status", "show status"},
      {"statusline", "set the status line"},
      {"terminal-setup", "set up the terminal"},
      {"todos", "show the task list"},
      {"usage", "show plan limits"},
      {"vim", "toggle vim mode"},
  };
  return k;
}

std::vector<CompleteItem> Slash(const std::string& folder, const std::string& home, const std::string& query,
                                size_t limit) {
  // The order of the steps sets the precedence: built-ins, then the project's commands and skills,
  // then those in the home folder.
  std::vector<Cmd> cands = BuiltIns();
  std::unordered_set<std::string> taken;
  for (const auto& c : cands) taken.insert(c.name);
  if (!folder.empty()) {
    Walk(folder + "/.claude/commands", false, "project · ", cands, taken);
    Walk(folder + "/.claude/skills", true, "skill · ", cands, taken);
  }
  if (!home.empty()) {
    Walk(home + "/.claude/commands", false, "yours · ", cands, taken);
    Walk(home + "/.claude/skills", true, "your skill · ", cands, taken);
  }
  std::string q = Lower(query);
  // Holds pointers into cands, so cands must not grow from here on.
  std::vector<std::pair<int, const Cmd*>> scored;
  for (const auto& c : cands) {
    std::string n = Lower(c.name);
    // Lower is better: 0 for the exact name, 1 for a prefix, 2 for a match further in, and -1 for
    // none. For "co", "compact" scores 1 and "pr-comments" 2. An empty query gives everything 1,
    // which leaves plain name order.
    int s = q.empty() ? 1 : n == q ? 0 : n.rfind(q, 0) == 0 ? 1 : n.find(q) != std::string::npos ? 2 : -1;
    if (s >= 0) scored.emplace_back(s, &c);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
  });
  std::vector<CompleteItem> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i)
    out.push_back({"/" + scored[i].second->name, scored[i].second->detail});
  return out;
}

// Refuses names with control characters, invisible formatting characters or bytes that do not
// decode, since a displayed path could then differ from the real one. Stopping on a zero length
// also keeps the loop from standing still.
bool OkPathText(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    size_t len = 0;
    int r = base::DecodeRune(p, i, len);
    if (len == 0) return false;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || consent::IsInvisibleFormat(static_cast<char32_t>(r)))
      return false;
    i += len;
  }
  return true;
}

// The fallback when git lists nothing. It knows no ignore rules, so it leaves out common folders
// of generated files by name, at any depth. Links are skipped, and the walk stops at kMaxPaths.
std::vector<std::string> WalkFiles(const std::string& folder) {
  static const std::unordered_set<std::string> kSkip = {".git",   "dist",         ".next",          "build",
                                                        "vendor", "node_modules", ".quivlets-inbox"};
  std::vector<std::string> out;
  std::vector<std::string> stack = {""};
  while (!stack.empty() && out.size() < kMaxPaths) {
    std::string rel = stack.back();
    stack.pop_back();
    std::string dir = rel.empty() ? folder : folder + "/" + rel;
    for (const auto& n : DirNames(dir)) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (lstat((dir + "/" + n).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!kSkip.count(n)) stack.push_back(r);
        continue;
      }
      out.push_back(r);
      if (out.size() >= kMaxPaths) break;
    }
  }
  return out;
}

std::vector<CompleteItem> Files(const GitFn& git, const std::string& folder, std::string query,
                                size_t limit) {
  if (folder.empty()) return {};
  // A leading "./" is dropped because the listed paths do not carry one: "./src" is matched as
  // "src".
  if (query.size() > 1 && query.rfind("./", 0) == 0) query = query.substr(2);
  // Listed paths are relative to the folder, so an absolute query or one that climbs out gets an
  // empty list straight away.
  if ((!query.empty() && query[0] == '/') || query.rfind("..", 0) == 0 ||
      query.find("/../") != std::string::npos || query.find('\0') != std::string::npos)
    return {};
  std::vector<std::string> paths;
  if (git) {
    // NUL-separated: names come back as they are, never quoted or trimmed.
    if (auto out = git(folder, {"ls-files", "--cached", "--others", "--exclude-standard", "-z"})) {
      size_t i = 0;
      while (i < out->size() && paths.size() < kMaxPaths) {
        size_t z = out->find('\0', i);
        if (z == std::string::npos) z = out->size();
        // Empty pieces are dropped, such as the one after a final separator.
        if (z > i) paths.push_back(out->substr(i, z - i));
        i = z + 1;
      }
    }
  }
  // Used when there is no git function, when the call fails, and also when git succeeds but lists
  // no files.
  if (paths.empty()) paths = WalkFiles(folder);
  std::string q = Lower(query);
  struct Scored {
    int score;
    std::string path;
  };
  std::vector<Scored> scored;
  std::unordered_set<std::string> seen;
  for (auto& p : paths) {
    // Secret-looking names are held back whichever way the list was made, so even an exact query
    // does not offer them.
    if (!OkPathText(p) || SecretName(p) || p.rfind(".git/", 0) == 0) continue;
    std::string lp = Lower(p);
    size_t slash = lp.rfind('/');
    std::string_view last =
        slash == std::string::npos ? std::string_view(lp) : std::string_view(lp).substr(slash + 1);
    // Lower is better. For "ma", "main.cc" scores 0, "src/main.cc" 1 because its last part starts
    // with the query, and "src/gamma.c" 3. An empty query gives each path 2.
    int s = q.empty()                         ? 2
            : lp.rfind(q, 0) == 0             ? 0
            : last.substr(0, q.size()) == q   ? 1
            : lp.find(q) != std::string::npos ? 3
                                              : -1;
    // Git lists a file with a merge conflict once per stage, so repeats are dropped here. The set
    // takes its own copy of the path before the next line moves it.
    if (s < 0 || !seen.insert(p).second) continue;
    scored.push_back({s, std::move(p)});
  }
  // Among equal scores shorter paths come first, then alphabetical order. As the paths are unique,
  // the result does not depend on the order of the input.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  });
  std::vector<CompleteItem> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) {
    CompleteItem it{"@" + scored[i].path, ""};
    struct stat st;
    // Sizes are read just for the entries that are returned. A tracked file deleted from the
    // folder is still offered, with an empty detail.
    if (lstat((folder + "/" + scored[i].path).c_str(), &st) == 0)
      it.detail = HumanSize(static_cast<uint64_t>(st.st_size));
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

// Division rounds down: 1536 bytes give "1 KB" and 1048575 give "1023 KB".
std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return "under 1 KB";
  if (bytes >= 1048576) return std::to_string(bytes / 1048576) + " MB";
  return std::to_string(bytes / 1024) + " KB";
}

// Judges the last path element, ignoring case: "conf/.ENV.local" matches through the ".env."
// prefix. The key prefixes are broad, so "id_rsa.pub" is held back too.
bool SecretName(std::string_view path) {
  size_t s = path.rfind('/');
  std::string n = Lower(s == std::string_view::npos ? path : path.substr(s + 1));
  auto ends = [&](std::string_view e) {
    return n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0;
  };
  return n == ".env" || n == ".npmrc" || n == ".netrc" || n == ".pypirc" || n == "credentials" ||
         n.rfind(".env.", 0) == 0 || n.rfind("id_rsa", 0) == 0 || n.rfind("id_ed25519", 0) == 0 ||
         ends(".pem") || ends(".key") || ends(".p12");
}

// Replaces each byte that is not an ASCII letter or digit, so "/home/u/my.app" becomes
// "-home-u-my-app" and a two-byte letter becomes two dashes. Different folders can share a name:
// "/a/b-c" and "/a/b/c" both give "-a-b-c". List therefore checks the recorded folder as well.
std::string ProjectName(std::string_view folder) {
  std::string out(folder);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) c = '-';
  return out;
}

// A missing lookup, an unknown grant and a folder that cannot be resolved give the same error. The
// folder is resolved first, because both the project key and the later comparison rest on its real
// path.
base::Result<std::vector<ResumeItem>> Resume::List(const std::string& grant_id) const {
  if (!grants) return base::Fail(kErrNoRepoGrant);
  auto folder = grants(grant_id);
  if (!folder || folder->empty()) return base::Fail(kErrNoRepoGrant);
  std::string repo = Real(*folder);
  if (repo.empty()) return base::Fail(kErrNoRepoGrant);
  size_t lim = limit > 0 ? static_cast<size_t>(limit) : 50;
  static const RE2 kId("^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string key = ProjectName(repo);
  std::vector<ResumeItem> items;
  for (const auto& proj : DirNames(projects)) {
    // The second form takes in sessions started in subfolders: for "/home/u/app" it accepts
    // "-home-u-app-sub". It also lets through the neighbour "/home/u/app-two", which
    // WithinResolved later rejects by its recorded folder.
    if (proj != key && proj.rfind(key + "-", 0) != 0) continue;
    std::string pdir = projects + "/" + proj;
    struct stat pst;
    if (lstat(pdir.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) continue;
    struct Cand {
      std::string id;
      base::Time mod;
    };
    std::vector<Cand> cands;
    for (const auto& n : DirNames(pdir)) {
      if (n.size() <= 6 || n.compare(n.size() - 6, 6, ".jsonl") != 0) continue;
      std::string id = n.substr(0, n.size() - 6);
      // Only lower-case ids in UUID form pass, so the id that goes back to the client and into the
      // path below holds nothing but hex digits and dashes.
      if (!RE2::FullMatch(id, kId)) continue;
      struct stat st;
      if (lstat((pdir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      cands.push_back(
          {id, base::Time(std::chrono::duration_cast<base::Time::duration>(
                   std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.mod > b.mod; });
    // Keeps the newest files before any is opened. With the default limit of 50, at most 100 are
    // peeked at per project folder. The spare half makes up for sessions dropped below, though
    // older ones beyond it are not looked for.
    if (cands.size() > 2 * lim) cands.resize(2 * lim);
    for (const auto& c : cands) {
      // Sessions that are still live are left out, and asking first saves reading their files.
      if (live && live(c.id)) continue;
      auto p = PeekSession(pdir + "/" + c.id + ".jsonl");
      if (!p || !WithinResolved(repo, p->cwd)) continue;
      items.push_back({c.id, p->title, p->branch, c.mod});
    }
  }
  // Each project folder was sorted by itself, so the merged list is sorted again before the final
  // cut.
  std::stable_sort(items.begin(), items.end(),
                   [](const ResumeItem& a, const ResumeItem& b) { return a.updated_at > b.updated_at; });
  if (items.size() > lim) items.resize(lim);
  return items;
}

// The session is looked up first, so an unknown one is an error even when the text is too long.
// Text over 300 bytes gives an empty list whatever the kind; after that, an unknown kind is an
// error.
base::Result<std::vector<CompleteItem>> Completer::Complete(const std::string& sid, const std::string& kind,
                                                            const std::string& prefix, int limit) const {
  if (!sessions) return base::Fail(workbench::kErrNoSession);
  auto rec = sessions(sid);
  if (!rec) return base::Fail(rec.error());
  if (prefix.size() > 300) return std::vector<CompleteItem>{};
  std::string folder = rec->cwd;
  struct stat st;
  // The worktree is used if it still exists as a folder; otherwise completion falls back to the
  // session's own folder.
  if (!rec->worktree.empty() && stat(rec->worktree.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    folder = rec->worktree;
  // Zero or a negative limit means 20, and larger requests are held to 50, so 120 becomes 50.
  size_t lim = limit <= 0 ? 20 : std::min(limit, 50);
  if (kind == "file") return Files(git, folder, prefix.rfind("@", 0) == 0 ? prefix.substr(1) : prefix, lim);
  if (kind == "slash") {
    if (rec->kind != "claude") return std::vector<CompleteItem>{};
    // The leading "/" is optional here, as "@" is for files. Both are put back on the results.
    return Slash(folder, home, prefix.rfind("/", 0) == 0 ? prefix.substr(1) : prefix, lim);
  }
  return base::Fail(kErrBadKind);
}

}  // namespace quiv::phonereads
