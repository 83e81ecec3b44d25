// What the laptop's own face reads of a workbench session (its transcript, the files it changed and
// one file's patch) and the two composer helpers it shares with the phone (the past agent sessions
// of a granted repository and completion). The room binds them in their slots of its method table.
// Every read runs inside the call, bounded by the safe git runner's limits, and leaves one audit
// row holding only its kind, size and outcome; nothing here starts a push or keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/module.h"
#include "internal/phonereads/complete.h"
#include "internal/phonereads/phonereads.h"
#include "internal/workbench/item.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/records.h"

namespace quiv::families {

struct FaceReadsConfig {
  // The workbench switch; off refuses every read before its session is looked up.
  std::function<bool()> enabled;
  std::function<base::Result<workbench::Record>(const std::string& sid)> session;
  std::function<std::pair<std::vector<workbench::Item>, workbench::Health>(const std::string& sid)> items;
  // One row per read: kind "face_transcript", "face_changes" or "face_diff"; why only when refused.
  std::function<void(const std::string& sid, const std::string& kind, int64_t bytes,
                     const std::string& outcome, const std::string& why)>
      audit;
  phonereads::GitFn git;  // unset: the daemon's safe git runner
  // The parity methods, each bound only when present.
  std::optional<phonereads::Resume> resume;
  std::optional<phonereads::Completer> complete;
};

class FaceReads : public std::enable_shared_from_this<FaceReads> {
 public:
  explicit FaceReads(FaceReadsConfig cfg);

  // wb.resume.list and wb.complete, in that order (each only when configured).
  void BindParity(core::Binder& b);
  // wb.transcript.get, wb.changes.get and wb.diff.get, in that order.
  void BindReads(core::Binder& b);

  core::Out<nodeapi::method::WbTranscriptGet> TranscriptGet(rpc::Call& c, nodeapi::WbTranscriptGetParams& p);
  core::Out<nodeapi::method::WbChangesGet> ChangesGet(rpc::Call& c, nodeapi::WbChangesGetParams& p);
  core::Out<nodeapi::method::WbDiffGet> DiffGet(rpc::Call& c, nodeapi::WbDiffGetParams& p);
  core::Out<nodeapi::method::WbResumeList> ResumeList(rpc::Call& c, nodeapi::WbResumeListParams& p);
  core::Out<nodeapi::method::WbComplete> Complete(rpc::Call& c, nodeapi::WbCompleteParams& p);

 private:
  using Audit = std::function<void(int64_t bytes, const std::string& outcome, const std::string& why)>;
  // The switch, then the session; neither refusal is audited.
  base::Result<workbench::Record> FaceSession(const std::string& sid);
  Audit AuditFor(const std::string& sid, const std::string& kind);

  FaceReadsConfig cfg_;
  phonereads::PhoneReads reads_;
};

// A git read's failure, audited as refused and mapped to the refusal the face is given.
tl::unexpected<base::Error> FaceGitFail(
    const std::function<void(int64_t, const std::string&, const std::string&)>& audit, const base::Error& e);

// Whether a path a client names could be a change of the session's folder at all: relative, no "."
// or ".." element, no NUL or line break. Git's own listing is the final word.
bool PlainRelativePath(std::string_view path);

}  // namespace quiv::families
