// The room's part of the face reads and the parity methods: what they read through (the manager's
// records, the hook machine's items, the consent's switch and audit, the repository grants).
#include <climits>
#include <cstdlib>

#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/hands/engine.h"
#include "internal/workbench/gitsafe.h"

namespace quiv::families {

std::optional<std::string> Room::RepoGrantFolder(const std::string& id) const {
  for (const auto& g : HandsGrants()) {
    if (!g.repo || g.id != id) continue;
    // The folder as it was shared: a link put in its place later must not lead the list elsewhere.
    return g.real_path.empty() ? g.path : g.real_path;
  }
  return std::nullopt;
}

void Room::BuildReads() {
  std::weak_ptr<Room> weak = weak_from_this();
  FaceReadsConfig fc;
  fc.enabled = [weak] {
    auto r = weak.lock();
    return r && r->cons_ && r->cons_->Enabled();
  };
  fc.session = [weak](const std::string& sid) -> base::Result<workbench::Record> {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Get(sid);
  };
  fc.items = [weak](const std::string& sid) {
    auto r = weak.lock();
    return r ? r->mach_->Items(sid) : std::pair<std::vector<workbench::Item>, workbench::Health>{};
  };
  fc.audit = [weak](const std::string& sid, const std::string& kind, int64_t bytes,
                    const std::string& outcome, const std::string& why) {
    if (auto r = weak.lock()) r->cons_->RecordRead(sid, kind, bytes, outcome, why);
  };
  fc.git = workbench::DefaultGit;

  phonereads::Resume resume;
  resume.projects = mgr_->Cfg().home.empty() ? std::string() : mgr_->Cfg().home + "/.claude/projects";
  resume.grants = [weak](const std::string& id) -> base::Result<std::string> {
    auto r = weak.lock();
    auto folder = r ? r->RepoGrantFolder(id) : std::nullopt;
    if (!folder) return base::Fail(phonereads::kErrNoRepoGrant);
    return *folder;
  };
  resume.live = [weak](const std::string& claude_id) {
    auto r = weak.lock();
    return r && r->mgr_->Live(claude_id);
  };
  resume_ = resume;
  fc.resume = std::move(resume);

  phonereads::Completer comp;
  comp.sessions = fc.session;
  comp.home = mgr_->Cfg().home;
  comp.git = workbench::DefaultGit;
  fc.complete = std::move(comp);
  reads_ = std::make_shared<FaceReads>(std::move(fc));
}

}  // namespace quiv::families
