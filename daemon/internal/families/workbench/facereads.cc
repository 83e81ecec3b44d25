/*
 * Answers workbench calls as typed contract records, drawing on session items, git reads of the
 * session's folder, or the resume and completion helpers. The transcript, changes and diff reads
 * share one path: FaceSession checks the switch and finds the record, AuditFor ties an audit
 * callback to it, a builder's JSON passes through AsRecord, and the encoded size goes into the
 * row. Git failures leave through FaceGitFail, which audits before it refuses. The resume list and
 * completion fill their records field by field instead. Binding hands out weak pointers, so a
 * shared_ptr must already own the object.
 */
#include "internal/families/workbench/facereads.h"

#include "internal/families/workbench/wbtext.h"
#include "internal/phonereads/refusal.h"
#include "internal/rpc/error.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"

namespace quiv::families {
namespace m = nodeapi::method;
namespace {

// A reply builder's JSON as the contract's record. The builders already cut and sanitised every
// text; the record only gives the answer its typed shape.
template <class R>
base::Result<R> AsRecord(const nlohmann::json& j) {
  R out;
  // The decoder's own error is dropped; the client sees only a retryable internal refusal.
  if (auto st = nodeapi::DecodeValue(j, &out, nodeapi::DecodeMode::kLenient); !st)
    return rpc::Fail("internal", "the read could not be answered", true);
  return out;
}

}  // namespace

bool PlainRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  for (char c : path)
    if (c == '\0' || c == '\n' || c == '\r') return false;
  size_t i = 0;
  // The bound is <= so that a trailing slash gets one more pass: "a/" has size 2, i becomes 2, and
  // the empty part refuses it. "a/b" ends with i at 4, past its size of 3, and is accepted.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = slash + 1;
  }
  return true;
}

tl::unexpected<base::Error> FaceGitFail(
    const std::function<void(int64_t, const std::string&, const std::string&)>& audit, const base::Error& e) {
  // The row and the client get different words for one error: a folder with a content filter is
  // audited as repo_runs_program but answered as git_runs_program.
  auto r = phonereads::RefusalOf(e);
  audit(4, "refused", r.audit_why);
  return rpc::Fail(r.reason, r.message, r.retryable);
}

// Members initialise in declaration order, so cfg_ must stay declared before reads_. The git
// runner is taken from cfg_ because cfg has been moved from by then.
FaceReads::FaceReads(FaceReadsConfig cfg) : cfg_(std::move(cfg)), reads_(cfg_.git) {}

void FaceReads::BindParity(Binder& b) {
  std::weak_ptr<FaceReads> self = weak_from_this();
  // ResumeList and Complete dereference their optionals unchecked; binding them only when
  // configured is what makes that valid.
  if (cfg_.resume) b.Bind<m::WbResumeList>(self, &FaceReads::ResumeList);
  if (cfg_.complete) b.Bind<m::WbComplete>(self, &FaceReads::Complete);
}

void FaceReads::BindReads(Binder& b) {
  std::weak_ptr<FaceReads> self = weak_from_this();
  b.Bind<m::WbTranscriptGet>(self, &FaceReads::TranscriptGet);
  b.Bind<m::WbChangesGet>(self, &FaceReads::ChangesGet);
  b.Bind<m::WbDiffGet>(self, &FaceReads::DiffGet);
}

base::Result<workbench::Record> FaceReads::FaceSession(const std::string& sid) {
  // An unset switch counts as off, and an unset session lookup below as an unknown session.
  if (!cfg_.enabled || !cfg_.enabled()) return rpc::Fail("workbench_off", "Workbench is off");
  if (sid.empty() || !cfg_.session) return rpc::Fail("not_found", kNoSession);
  auto rec = cfg_.session(sid);
  if (!rec) return rpc::Fail("not_found", kNoSession);
  return rec;
}

FaceReads::Audit FaceReads::AuditFor(const std::string& sid, const std::string& kind) {
  // The callback copies sid and kind but holds a bare this, so it must not outlive the object; the
  // handlers use it only within their call.
  return [this, sid, kind](int64_t bytes, const std::string& outcome, const std::string& why) {
    if (cfg_.audit) cfg_.audit(sid, kind, bytes, outcome, why);
  };
}

Out<m::WbTranscriptGet> FaceReads::TranscriptGet(rpc::Call&, nodeapi::WbTranscriptGetParams& p) {
  auto rec = FaceSession(p.sid);
  if (!rec) return base::Fail(rec.error());
  auto audit = AuditFor(rec->sid, "face_transcript");
  std::vector<workbench::Item> items;
  workbench::Health health;
  // Without an items source the transcript is empty with a default health, not a refusal.
  if (cfg_.items) std::tie(items, health) = cfg_.items(rec->sid);
  auto out = AsRecord<nodeapi::WbTranscriptGetResult>(
      phonereads::TranscriptReply(items, health.state, p.from_seq.value_or(0)));
  if (!out) return out;
  // Measured on the encoded typed record, not on the builder's JSON, so the row holds the size of
  // what is answered.
  audit(static_cast<int64_t>(nodeapi::Encode(*out).size()), "ok", "");
  return out;
}

Out<m::WbChangesGet> FaceReads::ChangesGet(rpc::Call&, nodeapi::WbChangesGetParams& p) {
  auto rec = FaceSession(p.sid);
  if (!rec) return base::Fail(rec.error());
  auto audit = AuditFor(rec->sid, "face_changes");
  auto reply = reads_.ChangesReply(*rec);
  if (!reply) return FaceGitFail(audit, reply.error());
  auto out = AsRecord<nodeapi::WbChangesGetResult>(*reply);
  if (!out) return out;
  audit(static_cast<int64_t>(nodeapi::Encode(*out).size()), "ok", "");
  return out;
}

Out<m::WbDiffGet> FaceReads::DiffGet(rpc::Call&, nodeapi::WbDiffGetParams& p) {
  auto rec = FaceSession(p.sid);
  if (!rec) return base::Fail(rec.error());
  auto audit = AuditFor(rec->sid, "face_diff");
  // A name that cannot be one of the folder's changes never reaches git as a path.
  if (!PlainRelativePath(p.path)) return FaceGitFail(audit, phonereads::kErrNotAChange);
  // A well-formed path can still be refused here when it is not among the folder's changes.
  auto reply = reads_.DiffReply(p.path, *rec);
  if (!reply) return FaceGitFail(audit, reply.error());
  auto out = AsRecord<nodeapi::WbDiffGetResult>(*reply);
  if (!out) return out;
  audit(static_cast<int64_t>(nodeapi::Encode(*out).size()), "ok", "");
  return out;
}

Out<m::WbResumeList> FaceReads::ResumeList(rpc::Call&, nodeapi::WbResumeListParams& p) {
  auto list = cfg_.resume->List(p.repo_grant_id);
  if (!list) {
    if (list.error().Is(phonereads::kErrNoRepoGrant))
      return rpc::Fail("grant_required", "that folder was not granted at the laptop");
    return rpc::Fail("internal", "the past sessions could not be read", true);
  }
  // The resume list cleaned and cut every title and branch as it read them.
  nodeapi::WbResumeListResult out;
  for (auto& it : *list) {
    nodeapi::WbResumeListResultSessionsItem s;
    s.claude_session_id = it.claude_session_id;
    // An empty title or branch stays unset, so the answer omits the field instead of carrying an
    // empty string.
    if (!it.title.empty()) s.title = it.title;
    s.updated_at = base::FormatRFC3339(it.updated_at);
    if (!it.branch.empty()) s.branch = it.branch;
    out.sessions.push_back(std::move(s));
  }
  return out;
}

Out<m::WbComplete> FaceReads::Complete(rpc::Call&, nodeapi::WbCompleteParams& p) {
  // An absent limit is passed as 0, which leaves the number of items to the completer's default.
  auto items = cfg_.complete->Complete(p.sid, p.kind.str(), p.prefix, static_cast<int>(p.limit.value_or(0)));
  if (!items) return rpc::Fail("not_found", kNoSession);
  nodeapi::WbCompleteResult out;
  for (auto& it : *items) {
    nodeapi::WbCompleteResultItemsItem i;
    i.text = std::move(it.text);
    if (!it.detail.empty()) i.detail = std::move(it.detail);
    out.items.push_back(std::move(i));
  }
  return out;
}

}  // namespace quiv::families
