// The room's part of the face reads and the parity methods: what they read through (the manager's
// records, the hook machine's items, the consent's switch and audit, the repository grants).
#include <climits>
#include <cstdlib>

#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/phoneapi.h"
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

  // The phone's reads: the same parity helpers, the hands' own view and audit, behind the consent's
  // read gate.
  PhoneAPIConfig pc;
  pc.consent = cons_;
  pc.resume = fc.resume;
  pc.complete = fc.complete;
  if (auto h = o_.hands) {
    std::weak_ptr<HandsFamily> wh = h;
    pc.hands_view = [wh]() -> base::Result<nlohmann::json> {
      auto hf = wh.lock();
      if (!hf) return base::Fail("hands are not wired");
      return nlohmann::json::parse(nodeapi::Encode(hf->View()));
    };
    pc.hands_audit = [wh](int64_t limit, base::Time before) -> base::Result<std::pair<nlohmann::json, bool>> {
      auto hf = wh.lock();
      if (!hf) return base::Fail("hands are not wired");
      auto page = hf->AuditTail(static_cast<int>(limit),
                                before == base::Time{} ? std::nullopt : std::optional<base::Time>(before));
      if (!page) return base::Fail(page.error());
      nlohmann::json rows = nlohmann::json::array();
      for (const auto& row : page->rows) rows.push_back(nlohmann::json::parse(nodeapi::Encode(row)));
      return std::make_pair(std::move(rows), page->more);
    };
  }
  phone_api_ = NewPhoneAPI(std::move(pc));
  reads_ = std::make_shared<FaceReads>(std::move(fc));
}

}  // namespace quiv::families
