// The room's part of the face reads and the parity methods: what they read through (the manager's
// records, the hook machine's items, the consent's switch and audit, the repository grants).
#include <climits>
#include <cstdlib>

#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/phoneapi.h"
#include "internal/families/workbench/wblink.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/families/workbench/wbtext.h"
#include "internal/hands/engine.h"
#include "internal/phonereads/refusal.h"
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
      return ShapeJson(hf->View());
    };
    pc.hands_audit = [wh](int64_t limit, base::Time before) -> base::Result<std::pair<nlohmann::json, bool>> {
      auto hf = wh.lock();
      if (!hf) return base::Fail("hands are not wired");
      auto page = hf->AuditTail(static_cast<int>(limit),
                                before == base::Time{} ? std::nullopt : std::optional<base::Time>(before));
      if (!page) return base::Fail(page.error());
      nlohmann::json rows = nlohmann::json::array();
      for (const auto& row : page->rows) rows.push_back(ShapeJson(row));
      return std::make_pair(std::move(rows), page->more);
    };
  }
  phone_api_ = NewPhoneAPI(std::move(pc));
  cons_->SetPhoneHandler("file.put", [weak](const std::shared_ptr<consent::ConsentPhone>& ph,
                                            const std::string&, const std::string& body) {
    if (auto r = weak.lock()) r->PhoneFilePut(ph, body);
  });
  // The repository reads answer through the mission slot until the room's mission handler takes it
  // over (it offers them to PhoneRepoRead first).
  cons_->SetMission([weak](const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                           const std::string& body) {
    auto r = weak.lock();
    return r && r->PhoneRepoRead(ph, type, body);
  });
  reads_ = std::make_shared<FaceReads>(std::move(fc));
}

}  // namespace quiv::families

namespace quiv::families {

void Room::BuildSubs() {
  std::weak_ptr<Room> weak = weak_from_this();
  SubsConfig sc;
  sc.clock = o_.clock;
  sc.admit = [weak](const Phone& phone) {
    auto r = weak.lock();
    return r && phone && phone->Ready() && r->PushGate(phone);
  };
  sc.send = [](const Phone& phone, const nlohmann::json& frame) { consent::SendTo(phone, frame); };
  sc.same = SameChannel;
  subs_ = std::make_shared<ReadSubs>(std::move(sc));
}

bool Room::PhoneRepoRead(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                         const std::string& body) {
  if (type != "wb.transcript.get" && type != "wb.changes.get" && type != "wb.diff.get") return false;
  if (!mgr_ || !cons_) return false;
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object()) return false;
  std::string id, sid, path;
  int64_t from_seq = 0;
  if (!consent::GetStr(v, "id", &id) || !consent::GetStr(v, "sid", &sid) ||
      !consent::GetStr(v, "path", &path) || !consent::GetInt(v, "from_seq", &from_seq))
    return false;
  std::weak_ptr<Room> weak = weak_from_this();
  auto run = [weak, ph, type, id, sid, path, from_seq] {
    auto r = weak.lock();
    if (!r) return;
    if (!r->cons_->Enabled()) return consent::WbReplyErr(ph, id, "workbench_off");
    auto rec = sid.empty() ? base::Result<workbench::Record>(base::Fail(workbench::kErrNoSession))
                           : r->mgr_->Get(sid);
    if (!rec) return consent::WbReplyErr(ph, id, "not_found");
    // Text of a screen or a repository never reaches a log; the audit row holds the kind, size, outcome.
    auto answer = [&](const char* kind, const nlohmann::json& result) {
      std::string text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      r->cons_->RecordRead(sid, kind, static_cast<int64_t>(text.size()), "ok", "");
      consent::PhoneReply(ph, id, result);
    };
    auto refuse = [&](const char* kind, const base::Error& e) {
      auto why = phonereads::RefusalOf(e);
      r->cons_->RecordRead(sid, kind, 4, "refused", why.audit_why);
      consent::WbReplyErr(ph, id, why.audit_why == "not_a_change" ? "not_found" : "invalid_state");
    };
    if (type == "wb.transcript.get") {
      auto [items, health] = r->mach_->Items(sid);
      nlohmann::json reply = phonereads::TranscriptReply(items, health.state, from_seq);
      // Subscribed before the answer leaves, so that no item falls between the two.
      const auto& got = reply["items"];
      int64_t reply_last = got.empty() ? 0 : got.back().value("seq", int64_t{0});
      int64_t session_last = items.empty() ? 0 : items.back().seq;
      r->subs_->Transcript(ph, sid, reply_last, reply.value("has_more", false), session_last);
      return answer("phone_transcript", reply);
    }
    phonereads::PhoneReads reads(workbench::DefaultGit);
    if (type == "wb.changes.get") {
      auto out = reads.ChangesReply(*rec);
      if (!out) return refuse("phone_changes", out.error());
      r->subs_->Changes(ph, sid);
      return answer("phone_changes", *out);
    }
    auto out = reads.DiffReply(path, *rec);
    if (!out) return refuse("phone_diff", out.error());
    answer("phone_diff", *out);
  };
  // Git reads take their time: each on a task of its own, never on the phone's delivering task.
  if (o_.executor) {
    o_.executor->Post(std::move(run));
  } else {
    run();
  }
  return true;
}

}  // namespace quiv::families
