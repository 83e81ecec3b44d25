// A phone's "file.put": a file for a session, whole or in chunks, stored in the session's inbox folder
// and its path typed into the session. Installed in the consent's catalogue, so it runs on the
// sending phone's queue, one message after another.
#include "internal/base/encoding.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/phonereads/inbox.h"

namespace quiv::families {
namespace {

// Counted in base64 text, before decoding: 81924 characters are 20481 groups of four, so one
// message carries at most 61443 bytes.
constexpr size_t kMaxChunkChars = 81924;
constexpr int64_t kMaxFile = 20 << 20;

// An inbox error with no word of its own reads as "unknown_session". "too_long" is the word for
// the record; the phone gets "too_big" for it.
std::string PutWord(const base::Error& e) {
  using namespace phonereads;
  if (e.Is(kErrFileTooBig)) return "too_long";
  if (e.Is(kErrFileName) || e.Is(kErrFileKind) || e.Is(kErrFileBytes)) return "file_refused";
  if (e.Is(kErrNoInboxFolder)) return "no_worktree";
  if (e.Is(kErrInboxWrite)) return "write_failed";
  return "unknown_session";
}

}  // namespace

void Room::PhoneFilePut(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& body) {
  auto v = consent::StrictObject(
      body, {"t", "id", "sid", "upload_id", "name", "mime", "size", "offset", "data", "last"});
  std::string t, id, sid, upload_id, name, mime, data;
  int64_t size = 0, offset = 0;
  bool last = false, has_size = false;
  // Nothing here may rely on id, since parsing may have stopped before it was read. The reply uses
  // a loosely found id instead, or an empty one when that is longer than a reply may carry.
  if (!v || !consent::GetStr(*v, "t", &t) || !consent::GetStr(*v, "id", &id) ||
      !consent::GetStr(*v, "sid", &sid) || !consent::GetStr(*v, "upload_id", &upload_id) ||
      !consent::GetStr(*v, "name", &name) || !consent::GetStr(*v, "mime", &mime) ||
      !consent::GetStr(*v, "data", &data) || !consent::GetInt(*v, "size", &size, &has_size) ||
      !consent::GetInt(*v, "offset", &offset) || !consent::GetBool(*v, "last", &last) || sid.empty() ||
      data.empty() || size < 0 || offset < 0 || upload_id.size() > 64) {
    std::string loose = consent::LooseID(body);
    return consent::WbReplyErr(ph, loose.size() <= consent::kMaxReplyID ? loose : "", "bad_message");
  }
  const std::string dev = ph->DeviceID();
  // A refusal from here on also forgets the partial upload, so a refusal in the middle of a
  // chunked file costs the phone the chunks already taken.
  auto refuse = [&](const std::string& word) {
    cons_->Rec("typed", "phone", sid, dev, 0, "refused", "file:" + word);
    consent::WbReplyErr(ph, id, word == "too_long" ? "too_big" : word);
    if (!upload_id.empty()) uploads_->Forget(dev, upload_id);
  };
  if (data.size() > kMaxChunkChars || size > kMaxFile) return refuse("too_long");
  auto bytes = base::Base64StdDecode(data);
  if (!bytes) return refuse("bad_message");
  // An empty answer from the gate means allowed; otherwise the answer is itself the word sent to
  // the phone.
  if (auto why = cons_->Gate(ph, consent::GateKind::kAct); !why.empty()) return refuse(why);
  auto rec = mgr_->Get(sid);
  if (!rec || rec->Finished()) return refuse("unknown_session");
  if (mach_->TypingPaused(sid)) return refuse("tainted");
  if (rec->kind == "claude" && rec->state == "running") return refuse("session_starting");
  // The prompt generation is read before the check for pending prompts and handed to TypeIntoAs
  // later, which ties the typing to the prompt state seen here and not to one that arose while the
  // file was being stored.
  uint64_t gen = mach_->PromptGen(sid);
  if (!mach_->PendingPrompts(sid).empty() || rec->state == "needs_you") return refuse("prompt_pending");
  std::string file = std::move(*bytes);
  if (!upload_id.empty()) {
    PhoneUploads::Chunk chunk;
    chunk.device = dev;
    chunk.upload_id = upload_id;
    chunk.sid = sid;
    chunk.name = name;
    chunk.mime = mime;
    chunk.size = size;
    chunk.has_size = has_size;
    chunk.offset = offset;
    chunk.last = last;
    chunk.bytes = std::move(file);
    auto taken = uploads_->Take(std::move(chunk));
    if (!taken.why.empty()) return refuse(taken.why);
    // Until the last chunk completes the file, the phone only learns how much has arrived; nothing
    // is stored, typed or recorded yet.
    if (!taken.done) return consent::PhoneReply(ph, id, {{"received", taken.received}});
    file = std::move(taken.file);
  }
  phonereads::Inbox inbox;
  inbox.sessions = [this](const std::string& s) { return mgr_->Get(s); };
  inbox.clock = o_.clock;
  auto stored = inbox.PutMime(sid, name, mime, file);
  if (!stored) return refuse(PutWord(stored.error()));
  bool typed = false;
  std::string held;
  // The file is already stored, so a failure to type its path is not a refusal: the reply still
  // carries the path, with typed false. Only a path that TypedPath will not give as text adds a
  // held_reason.
  if (auto text = phonereads::TypedPath(stored->path)) {
    auto r = cons_->TypeIntoAs(sid, gen, *text, {}, false, false);
    typed = r && r->sent;
  } else {
    held = "path_unsafe";
  }
  cons_->Bump(dev, static_cast<int64_t>(stored->bytes));
  cons_->Rec("typed", "phone", sid, dev, static_cast<int64_t>(stored->bytes), "ok", "file");
  nlohmann::json result = {{"path", stored->path}, {"typed", typed},         {"name", stored->name},
                           {"rel", stored->rel},   {"bytes", stored->bytes}, {"image", stored->image}};
  if (!held.empty()) result["held_reason"] = held;
  consent::PhoneReply(ph, id, result);
}

}  // namespace quiv::families
