// The manager's operations for the hook machine: agent session ids, folders, record changes with
// the save and event rules that follow from them, and the wait for a session's first hook.
#include <set>

#include "internal/workbench/manager.h"
#include "internal/workbench/sess.h"

namespace quiv::workbench {

// Works on the text alone and never asks the file system, so symlinks stay unresolved.
// "/a/./b//../c" becomes "/a/c" and "a/.." becomes ".", while an empty path stays empty.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  bool abs = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t b = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view el = path.substr(b, i - b);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..", so "../../a" stays
      // whole. In an absolute path with nothing left to cancel it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

// Only the folder is cleaned here; the path is compared as given. The slash test after the prefix
// keeps "/a/bc" out of "/a/b".
bool Within(std::string_view folder, std::string_view path) {
  std::string f = CleanPath(folder);
  if (path == f) return true;
  // The root already ends in its slash, so the general test below would look for a second one and
  // refuse "/a".
  if (f == "/") return !path.empty() && path.front() == '/';
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

std::pair<std::string, bool> Manager::LookupClaude(const std::string& claude_id) const {
  if (claude_id.empty()) return {"", false};
  // Lock order: the manager's mutex first, then a session's, held together during the scan. Taking
  // them the other way round elsewhere could deadlock.
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [sid, s] : sessions_) {
    std::lock_guard<std::mutex> sl(s->mu);
    if (s->rec.kind == "claude" && s->rec.claude_session_id == claude_id) return {sid, true};
  }
  return {"", false};
}

base::Status Manager::Rebind(const std::string& sid, const std::string& claude_id) {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->rec.claude_session_id = claude_id;
  }
  Persist();
  return {};
}

std::vector<std::string> Manager::ClaudeSessionsAt(const std::string& folder) const {
  if (folder.empty()) return {};
  std::string dir = CleanPath(folder);
  std::vector<std::shared_ptr<Sess>> all;
  {
    // The shared pointers are copied under the manager's mutex, which is then released. Each
    // session is locked by itself afterwards, and the copy keeps it alive meanwhile.
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : all) {
    Record r;
    {
      std::lock_guard<std::mutex> l(s->mu);
      r = s->rec;
    }
    if (r.kind != "claude" || r.Finished()) continue;
    bool in = (!r.cwd.empty() && Within(r.cwd, dir)) || (!r.worktree.empty() && Within(r.worktree, dir));
    if (in && seen.insert(r.sid).second) out.push_back(r.sid);
  }
  return out;
}

base::Result<Record> Manager::UpdateRecord(const std::string& sid,
                                           const std::function<void(Record&)>& change) {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  Record before, after;
  std::shared_ptr<clock::Timer> stop_watch;
  {
    std::lock_guard<std::mutex> l(s->mu);
    before = s->rec;
    // The callback runs with the session's mutex held, so it must not call anything that locks the
    // same session, such as Rebind or LookupClaude.
    change(s->rec);
    after = s->rec;
    // Moving the timer out empties the field under the lock, so two concurrent updates cannot both
    // stop it.
    if (s->watch && (s->rec.watched || s->rec.state != kStateRunning)) stop_watch = std::move(s->watch);
  }
  if (stop_watch && stop_watch->Stop()) TaskLeave();
  // Saving and announcing depend on different fields: a change of mode alone is saved without an
  // event, a change of needs alone is announced without a save. A new state does both, the save
  // first.
  if (before.state != after.state || before.watched != after.watched || before.mode != after.mode ||
      before.claude_session_id != after.claude_session_id)
    Persist();
  if (before.state != after.state || before.needs != after.needs || before.pending_id != after.pending_id ||
      before.tainted != after.tainted || before.source != after.source ||
      before.confidence != after.confidence)
    Emit({sid, "state", after.state});
  return after;
}

void Manager::RearmWatch(const std::string& sid) {
  if (auto s = Find(sid)) ArmWatch(s);
}

}  // namespace quiv::workbench
