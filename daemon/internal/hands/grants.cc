#include "internal/hands/grants.h"

#include <errno.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"
#include "internal/base/text.h"
#include "internal/hands/audit.h"
#include "internal/hands/records.h"
#include "internal/paths/paths.h"

namespace quiv::hands {

namespace {

// "contains": equal, or path begins with folder followed by "/".
bool Inside(std::string_view folder, std::string_view path) {
  if (folder == path) return true;
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

nlohmann::ordered_json GrantToJson(const Grant& g) {
  nlohmann::ordered_json j;
  j["id"] = g.id;
  j["path"] = g.path;
  j["realpath"] = g.real_path;
  j["mode"] = g.mode;
  j["search"] = g.search;
  if (g.repo) j["repo"] = true;
  j["added_at"] = base::FormatRFC3339Nano(g.added_at);
  if (g.last_indexed) j["last_indexed"] = base::FormatRFC3339Nano(*g.last_indexed);
  return j;
}

base::Result<Grant> GrantFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("not an object");
  Grant g;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  str("id", g.id);
  str("path", g.path);
  str("realpath", g.real_path);
  str("mode", g.mode);
  if (auto it = j.find("search"); it != j.end() && !it->is_null()) g.search = it->get<bool>();
  if (auto it = j.find("repo"); it != j.end() && !it->is_null()) g.repo = it->get<bool>();
  if (auto it = j.find("added_at"); it != j.end() && !it->is_null()) {
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) return base::Fail(t.error());
    g.added_at = *t;
  }
  if (auto it = j.find("last_indexed"); it != j.end() && !it->is_null()) {
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) return base::Fail(t.error());
    g.last_indexed = *t;
  }
  return g;
}

bool Exists(const std::string& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

}  // namespace

std::string NewID(std::string_view prefix) { return std::string(prefix) + base::RandomHex(8); }

base::Result<std::string> RealpathLoose(const std::string& path) {
  std::string cur = path;
  std::vector<std::string> stripped;
  while (true) {
    std::string real = RealPath(cur);
    if (!real.empty()) {
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) {
        real = real == "/" ? "/" + *it : real + "/" + *it;
      }
      return real;
    }
    if (Exists(cur)) return base::Fail(Refuse("symlink_refused", "a link on that path points nowhere"));
    size_t slash = cur.rfind('/');
    std::string parent = slash == 0 ? "/" : (slash == std::string::npos ? "." : cur.substr(0, slash));
    if (parent == cur) return base::Fail(Refuse("bad_args", "path not reachable"));
    stripped.push_back(cur.substr(slash + 1));
    cur = parent;
  }
}

base::Result<std::unique_ptr<GrantStore>> GrantStore::Open(const std::string& dir,
                                                           std::shared_ptr<clock::Clock> clk,
                                                           std::shared_ptr<const Hardline> hl) {
  if (auto st = base::MakePrivateDir(dir); !st) return base::Fail(st.error());
  // A grants file cut off by a kill mid-write is never renamed in: it goes before anything is read.
  RemoveWriteLeftovers(dir);
  std::unique_ptr<GrantStore> s(new GrantStore());
  s->file_ = dir + "/" + kGrantsFile;
  s->clk_ = clk ? std::move(clk) : clock::Real();
  s->hl_ = std::move(hl);
  auto data = base::ReadStateFile(s->file_);
  if (!data) {
    if (data.error().Is(base::kErrNotExist)) return s;
    return base::Fail(data.error());
  }
  auto j = nlohmann::json::parse(*data, nullptr, false);
  auto unreadable = [](std::string_view why) {
    return base::Fail(base::Errorf("hands: grants file unreadable: {}", why));
  };
  if (j.is_discarded() || !j.is_object()) return unreadable("not a JSON object");
  try {
    int64_t version = 0;
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) version = it->get<int64_t>();
    if (version > 1) return base::Fail("hands: grants were written by a newer Quivlets Node");
    if (auto it = j.find("grants"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return unreadable("grants is not a list");
      for (const auto& gj : *it) {
        auto g = GrantFromJson(gj);
        if (!g) return unreadable(g.error().Text());
        s->grants_.push_back(std::move(*g));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return unreadable(e.what());
  }
  return s;
}

base::Status GrantStore::PersistLocked() {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["grants"] = nlohmann::ordered_json::array();
  for (const auto& g : grants_) j["grants"].push_back(GrantToJson(g));
  return WriteAtomic(file_, j.dump(2) + "\n");
}

std::vector<Grant> GrantStore::List() const {
  std::lock_guard<std::mutex> l(mu_);
  return grants_;
}

std::optional<Grant> GrantStore::Get(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& g : grants_) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

base::Result<Grant> GrantStore::Add(const std::string& raw, const std::string& mode, bool search) {
  if (mode != "read" && mode != "read-write") {
    return base::Fail(Refuse("bad_args", "mode must be read or read-write"));
  }
  std::string clean = paths::Clean(raw);
  if (clean.empty() || clean[0] != '/')
    return base::Fail(Refuse("bad_args", "the dialog gave a relative path"));
  std::string real = RealPath(clean);
  if (real.empty()) return base::Fail(Refuse("bad_args", "that folder is not reachable"));
  if (!base::IsValidUtf8(real) || !base::IsValidUtf8(clean)) {
    return base::Fail(Refuse("bad_args", "path not reachable"));
  }
  struct stat sb;
  if (::stat(real.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return base::Fail(Refuse("bad_args", "that is not a folder"));
  }
  std::string home_real = RealPath(hl_->Home());
  if (home_real.empty()) home_real = hl_->Home();
  if (real == "/" || real == home_real)
    return base::Fail(Refuse("hardline", "grant a folder, not everything"));
  if (hl_->Contains(real) || hl_->Contains(clean)) {
    return base::Fail(Refuse("hardline", "that folder holds protected ground; pick a narrower folder"));
  }
  if (hl_->Check(real).first || hl_->Check(clean).first) {
    return base::Fail(Refuse("hardline", "that folder is protected"));
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& g : grants_) {
    if (g.real_path != real) continue;
    Grant before = g;
    g.mode = mode;
    g.search = search;
    if (auto st = PersistLocked(); !st) {
      g = before;
      return base::Fail(st.error());
    }
    return g;
  }
  Grant g;
  g.id = NewID("g-");
  g.path = clean;
  g.real_path = real;
  g.mode = mode;
  g.search = search;
  g.added_at = clk_->Now();
  grants_.push_back(g);
  if (auto st = PersistLocked(); !st) {
    grants_.pop_back();
    return base::Fail(st.error());
  }
  return g;
}

base::Result<Grant> GrantStore::Update(const std::string& id, std::optional<std::string> mode,
                                       std::optional<bool> search, std::optional<bool> repo) {
  if (mode && *mode != "read" && *mode != "read-write") {
    return base::Fail(Refuse("bad_args", "mode must be read or read-write"));
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& g : grants_) {
    if (g.id != id) continue;
    Grant before = g;
    if (mode) g.mode = *mode;
    if (search) g.search = *search;
    if (repo) g.repo = *repo;
    if (auto st = PersistLocked(); !st) {
      g = before;
      return base::Fail(st.error());
    }
    return g;
  }
  return base::Fail(Refuse("unknown_card", "no such grant"));
}

base::Status GrantStore::Revoke(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  for (size_t i = 0; i < grants_.size(); ++i) {
    if (grants_[i].id != id) continue;
    auto before = grants_;
    grants_.erase(grants_.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto st = PersistLocked(); !st) {
      grants_ = std::move(before);
      return st;
    }
    return {};
  }
  return base::Fail(Refuse("unknown_card", "no such grant"));
}

base::Result<Resolved> GrantStore::Resolve(const std::string& raw_in, bool write) const {
  if (raw_in.empty() || raw_in.find('\0') != std::string::npos)
    return base::Fail(Refuse("bad_args", "empty path"));
  std::string raw = raw_in;
  if (raw == "~" || raw.rfind("~/", 0) == 0) raw = hl_->Home() + raw.substr(1);
  if (raw.empty() || raw[0] != '/') {
    return base::Fail(Refuse("bad_args", "a path must be absolute or start with ~/"));
  }
  for (size_t i = 0; i <= raw.size();) {
    size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    if (raw.compare(i, j - i, "..") == 0 && j - i == 2) {
      return base::Fail(Refuse("dotdot", "a path may not climb"));
    }
    i = j + 1;
  }
  std::string clean = paths::Clean(raw);
  auto real_r = RealpathLoose(clean);
  if (!real_r) return base::Fail(real_r.error());
  const std::string& real = *real_r;
  if (!base::IsValidUtf8(real) || !base::IsValidUtf8(clean)) {
    return base::Fail(Refuse("bad_args", "path not reachable"));
  }
  std::vector<Grant> list = List();
  bool lexical = false;
  for (const auto& g : list) {
    if (Inside(g.path, clean) || Inside(g.real_path, clean)) {
      lexical = true;
      break;
    }
  }
  const Grant* best = nullptr;
  for (const auto& g : list) {
    if (!Inside(g.real_path, real)) continue;
    if (!best || g.real_path.size() > best->real_path.size()) best = &g;
  }
  if (!best) {
    if (lexical) return base::Fail(Refuse("symlink_escape", "that path leaves the folder"));
    return base::Fail(Refuse("outside_grant", "that path is not in a folder you granted"));
  }
  std::string rel = ".";
  if (real != best->real_path) {
    rel = real.substr(best->real_path == "/" ? 1 : best->real_path.size() + 1);
    size_t i = 0;
    while (i <= rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      if (j > i && rel[i] == '.') {
        return base::Fail(Refuse("hardline", "hidden files and folders are not reachable"));
      }
      i = j + 1;
    }
  }
  if (hl_->Check(real).first || hl_->Check(clean).first) {
    return base::Fail(Refuse("hardline", "that path is protected"));
  }
  if (write && best->mode != "read-write") {
    return base::Fail(Refuse("read_only_grant", "that folder is granted for reading only"));
  }
  return Resolved{*best, real, rel};
}

}  // namespace quiv::hands
